// The gun runtime with its tasks running: coming on line, offline detection,
// bus credits, the monitor report and the bus handlers.
#include <nlohmann/json.hpp>

#include "dataAccess/database/database.h"
#include "fixture.h"

namespace veltora::guninfo::test {
namespace {

using namespace std::chrono_literals;
using veltora::test::WaitFor;

// The stand-in box answers price reads with 7.000 and acknowledges writes.
std::vector<Bytes> priceAndAcks(const Bytes& req) {
  // req[0] is the gun address and req[1] the function. A 0x04 read of register 8 gets 7000,
  // reported as 7.000. A 0x11 write is acknowledged with a CRC-framed reply, and anything else
  // gets no reply.
  if (req[1] == 0x04 && req[3] == 0x08) return {ReadReply(req[0], 8, 7000)};
  if (req[1] == 0x11) return {WithCrc({req[0], 0x11, req[2], req[3], 0x00, 0x01})};
  return {};
}

// Substring match, so a part of the JSON can be checked without matching the whole report.
bool hasReportWith(const std::vector<std::string>& reports, const std::string& part) {
  for (const auto& r : reports)
    if (r.find(part) != std::string::npos) return true;
  return false;
}

class Runtime : public GunFixture {};

// Until login the gun reads its price and is reported, but it stays "init". Three seconds later no
// 0x17 transaction read has gone to it.
TEST_F(Runtime, IdleGunReadsItsPriceAndIsReportedButReadsNoTransactionBeforeLogin) {
  respond(priceAndAcks);
  start();
  publish(StatusList({Entry(1, 0, 1, 0, 5)}));
  ASSERT_TRUE(WaitFor([this] { return hasReportWith(reports(), "\"Price\":\"7.000\""); }, 10s));
  // Address 1, function 0x04, register 0x0008, count 1, then the two CRC bytes.
  EXPECT_EQ(sentTo(1, 0x04).at(0).frame, (Bytes{0x01, 0x04, 0x00, 0x08, 0x00, 0x01, 0xB0, 0x08}));
  const std::string expected =
      R"({"data":[{"GunNum":1,"Liter":"0.000","Preset":"0.000","Price":"7.000","Sale":"0.000","Status":"1-0"}],"type":"online"})";
  EXPECT_TRUE(hasReportWith(reports(), expected)) << reports().back();
  EXPECT_EQ(gunInfo[0].runState.load(), "init");
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(sentTo(1, 0x17).empty());
  EXPECT_EQ(gunInfo[0].runState.load(), "init");
}

// After login an empty board makes the gun ready without any 0x17 read. The first 0x11 write
// carries 150 in byte 3, the generation stays kGenerationPending and the next index is 1.
TEST_F(Runtime, LoginWithEmptyBoardMakesTheGunReadyAndSetsItsClock) {
  respond(priceAndAcks);
  start();
  publish(StatusList({Entry(1, 0, 1, 0, 0)}));
  ASSERT_TRUE(WaitFor([] { return gunInfo[0].isGetPriceOK.load(); }, 10s));
  login();
  ASSERT_TRUE(WaitFor([] { return gunInfo[0].runState.load() == "ready"; }, 10s));
  ASSERT_TRUE(WaitFor([this] { return !sentTo(1, 0x11).empty(); }, 10s));
  const Bytes clock = sentTo(1, 0x11).at(0).frame;
  EXPECT_EQ(clock[3], 150);
  EXPECT_EQ(gunDetailCoverCount[0].load(), kGenerationPending);
  EXPECT_EQ(gunInfo[0].currentIndex.load(), 1u);
  EXPECT_TRUE(sentTo(1, 0x17).empty());
}

// Each list without gun 1 raises offlineCnt by one. Three keep it online, and a list that has it
// resets the count. The fourth missing list takes it offline and clears the price and
// isGetPriceOK, while enable and gun 2 stay as they were.
TEST_F(Runtime, GunGoesOfflineWithTheFourthListThatLacksIt) {
  respond(priceAndAcks);
  start();
  publish(StatusList({Entry(1, 0, 1, 0, 0), Entry(2, 0, 1, 0, 0)}));
  ASSERT_TRUE(WaitFor([] { return gunInfo[0].isGetPriceOK.load(); }, 10s));
  for (int k = 1; k <= 3; ++k) {
    publish(StatusList({Entry(2, 0, 1, 0, 0)}));
    ASSERT_TRUE(WaitFor([k] { return gunInfo[0].offlineCnt.load() == k; }, 5s)) << k;
    EXPECT_TRUE(gunInfo[0].online.load());
  }
  // Present once in between: the count starts again.
  publish(StatusList({Entry(1, 0, 1, 0, 0), Entry(2, 0, 1, 0, 0)}));
  ASSERT_TRUE(WaitFor([] { return gunInfo[0].offlineCnt.load() == 0; }, 5s));
  for (int k = 1; k <= 4; ++k) {
    publish(StatusList({Entry(2, 0, 1, 0, 0)}));
    ASSERT_TRUE(WaitFor([k] { return k == 4 ? !gunInfo[0].online.load() : gunInfo[0].offlineCnt.load() == k; }, 5s));
  }
  EXPECT_EQ(gunInfo[0].runState.load(), "offline");
  EXPECT_FALSE(gunInfo[0].isGetPriceOK.load());
  EXPECT_DOUBLE_EQ(gunInfo[0].Price.load(), 0.0);
  EXPECT_TRUE(gunInfo[0].enable.load());
  EXPECT_TRUE(gunInfo[1].online.load());
}

// Each round brings the box to ready and the gun to a read price, then leaves ready with one of
// the three words. noGun holds the previous count of monitor statuses, so the wait sees the new
// "NoGun".
TEST_F(Runtime, BoxLeavingReadyTakesEveryGunOfflineAndReportsNoGun) {
  respond(priceAndAcks);
  start();
  std::size_t noGun = 0;
  for (const char* word : {"init", "allOffline", "uartErr"}) {
    boxState("ready");
    publish(StatusList({Entry(1, 0, 1, 0, 0)}));
    ASSERT_TRUE(WaitFor([] { return gunInfo[0].isGetPriceOK.load(); }, 10s)) << word;
    const auto before = reports().size();
    boxState(word);
    ASSERT_TRUE(WaitFor([this, noGun] { return monitorStatus().size() > noGun; }, 5s)) << word;
    noGun = monitorStatus().size();
    EXPECT_EQ(monitorStatus().back(), "NoGun");
    EXPECT_FALSE(gunInfo[0].online.load()) << word;
    EXPECT_EQ(gunInfo[0].runState.load(), "offline") << word;
    // Only the move to "init" is also expected to send a new report.
    if (std::string(word) == "init") {
      EXPECT_TRUE(WaitFor([this, before] { return reports().size() > before; }, 5s));
    }
  }
  // The last word taken over is "uartErr".
  EXPECT_EQ(ccBoxState.load(), "uartErr");
  boxState("allOffline");  // not ready: changes nothing, and never becomes the state
  EXPECT_EQ(ccBoxState.load(), "uartErr");
}

class SixGuns : public GunFixture {
  // Gun numbers 1 to 6, so all six guns are enabled.
  std::vector<std::string> gunCfg() override { return {"1", "2", "3", "4", "5", "6"}; }
};

// With five places per bus, the first five price reads go to addresses 1 to 5 before 4.5 s. The
// sixth waits for the queue time-out, and the bus still shows length 5 afterwards.
TEST_F(SixGuns, FivePlacesPerBusHoldTheSixthGunUntilTheQueueTimeOut) {
  start();
  std::vector<Bytes> entries;
  for (int gun = 1; gun <= 6; ++gun) entries.push_back(Entry(gun, 0, 1, 0, 0));
  const auto t0 = Clock::now();
  publish(StatusList(entries));
  // The time-out frees a place only after ~5 s without grants on a queue whose
  // length has not changed since it last looked: here the second look, ~10 s.
  ASSERT_TRUE(WaitFor([this] { return sent().size() >= 6; }, 20s));
  auto s = sent();
  int early = 0;
  for (const auto& f : s) {
    EXPECT_EQ(f.frame[1], 0x04);
    // 4.5 s lies between the immediate grants and the first time-out, about 5 s in.
    if (f.at - t0 < 4500ms) {
      ++early;
      EXPECT_LE(f.frame[0], 5);
    }
  }
  EXPECT_EQ(early, 5);
  EXPECT_GE(s[5].at - t0, 4500ms);
  EXPECT_EQ(rs485Bus[0].length(), 5);
}

class TwoGuns : public GunFixture {
  // Only 1 and 32 are valid numbers here; 0, 33, text and negative values are skipped.
  std::vector<std::string> gunCfg() override { return {"1", "0", "33", "x", "-1", "32"}; }
};

TEST_F(TwoGuns, GunConfigEnablesOnlyValidNumbers) {
  guninfo::Init();
  // Gun n sits at index n − 1, so guns 1 and 32 are indexes 0 and 31.
  for (int i = 0; i < kGunCount; ++i) EXPECT_EQ(gunInfo[i].enable.load(), i == 0 || i == 31) << i;
}

class NoGuns : public GunFixture {
  std::vector<std::string> gunCfg() override { return {}; }
};

TEST_F(NoGuns, ReportWithoutEnabledGunsHasNullData) {
  guninfo::Init();
  // With no enabled gun the data is JSON null, not an empty array.
  EXPECT_EQ(packGunInfoReport(), R"({"data":null,"type":"online"})");
}

// The last detail was priced at 7.0 while the gun now shows 7.5. The first report still carries
// sale 10.000 and the card object; from the second report on, sale and litres read 0.000.
TEST_F(Runtime, ReportShowsCardAndDropsOldAmountsAfterAPriceChange) {
  guninfo::Init();
  GunModelUpdate(StatusList({Entry(1, 0, 1, 5, 0)}));
  gunInfo[0].cardId.store("12345678");
  gunInfo[0].cardMoney.store("10.000");
  gunInfo[0].cardNum = 3;
  gunInfo[0].cardType = 1;
  gunInfo[0].Price = 7.5;
  gunInfo[0].sale = 10;
  gunInfo[0].litre = 2;
  GunDetailDefine d;
  d.Price = 7.0;
  gunInfo[0].detail.store(d);
  auto first = nlohmann::json::parse(packGunInfoReport());
  EXPECT_EQ(first["data"][0]["Card"].dump(), R"({"card_id":"12345678","card_money":"10.000","card_num":3,"card_type":1})");
  EXPECT_EQ(first["data"][0]["Sale"], "10.000");
  auto second = nlohmann::json::parse(packGunInfoReport());
  EXPECT_EQ(second["data"][0]["Sale"], "0.000");
  EXPECT_EQ(second["data"][0]["Liter"], "0.000");
}

TEST_F(Runtime, OperationsOnlyRaiseFlagsForValidEnabledGuns) {
  guninfo::Init();
  boxState("ready");
  // Publishes an operation with gun_num and par_add as text.
  auto op = [](const std::string& type, const std::string& gun) {
    nlohmann::json j = {{"type", type}, {"data", {{"gun_num", gun}, {"par_add", "8"}}}};
    eventbus::NotificationBusPublish(eventbus::ViewGunOperate, j.dump());
  };
  for (const char* gun : {"0", "33", "x", "", "2"}) op("read_parameter", gun);  // gun 2 is not enabled
  op("unknown", "1");
  eventbus::NotificationBusPublish(eventbus::ViewGunOperate, "not json");
  eventbus::NotificationBusPublish(eventbus::ViewGunOperate, R"({"type":"read_parameter","data":""})");
  // gun_num as a JSON number instead of text.
  eventbus::NotificationBusPublish(eventbus::ViewGunOperate, R"({"type":"read_parameter","data":{"gun_num":1}})");
  for (const char* type : {"read_parameter", "set_parameter"})
    for (const char* address : {"8abc", "8 ", "-8", "", "65536"}) {  // would otherwise read register 0 or wrap
      nlohmann::json j = {{"type", type}, {"data", {{"gun_num", "1"}, {"par_add", address}}}};
      eventbus::NotificationBusPublish(eventbus::ViewGunOperate, j.dump());
    }
  // None of the malformed requests may leave a flag raised on any gun.
  for (auto& g : gunInfo)
    EXPECT_FALSE(g.NeedReadParaFlag || g.NeedSetParaFlag || g.NeedControlFlag || g.NeedPresetFlag || g.NeedResetFlag);
  // Pointers to the flag members let one loop check that each type raises its own flag on gun 1.
  const struct {
    const char* type;
    std::atomic<bool> InfoDefine::*flag;
  } kinds[] = {{"read_parameter", &InfoDefine::NeedReadParaFlag}, {"set_parameter", &InfoDefine::NeedSetParaFlag},
               {"gun_control", &InfoDefine::NeedControlFlag},     {"gun_preset", &InfoDefine::NeedPresetFlag},
               {"gun_reset", &InfoDefine::NeedResetFlag}};
  for (const auto& k : kinds) {
    op(k.type, "1");
    EXPECT_TRUE((gunInfo[0].*k.flag).load()) << k.type;
  }
  // The body kept for the read carries the address text as published.
  EXPECT_EQ(operationBody(0, Operation::readParameter).load().ParAdd, "8");
}

// Requests made before the box is ready arm nothing, and so do requests naming gun 0, 33, text or
// the disabled gun 2. exchange(false) reads and clears the flag, so the publish right after shows
// the 15 s window keeps it from re-arming.
TEST_F(Runtime, TankReadIsArmedOncePer15Seconds) {
  guninfo::Init();
  eventbus::NotificationBusPublish(eventbus::LiquidBoxControl, "1");
  EXPECT_FALSE(gunInfo[0].NeedReadLiquidFlag.load());  // box not ready
  boxState("ready");
  for (const char* p : {"0", "33", "abc", "2"}) eventbus::NotificationBusPublish(eventbus::LiquidBoxControl, p);
  for (auto& g : gunInfo) EXPECT_FALSE(g.NeedReadLiquidFlag.load());
  eventbus::NotificationBusPublish(eventbus::LiquidBoxControl, "1");
  EXPECT_TRUE(gunInfo[0].NeedReadLiquidFlag.exchange(false));
  eventbus::NotificationBusPublish(eventbus::LiquidBoxControl, "1");
  EXPECT_FALSE(gunInfo[0].NeedReadLiquidFlag.load());
}

TEST_F(Runtime, LoginTextsAndGunListChanges) {
  guninfo::Init();
  eventbus::ConfigBusPublish(eventbus::InitGunConfig, R"({"id":"7","name":"op","userId":12})");  // not all texts
  EXPECT_EQ(logInUserId.load(), "");
  eventbus::ConfigBusPublish(eventbus::InitGunConfig, R"({"id":"7","name":"op","userId":"12","permissions":"x"})");
  EXPECT_EQ(logInUserId.load(), "7");
  EXPECT_EQ(logInUser.load(), "op");
  EXPECT_EQ(cardUserId.load(), 12);
  // A non-numeric userId leaves the stored 12.
  eventbus::ConfigBusPublish(eventbus::InitGunConfig, R"({"userId":"x1"})");
  EXPECT_EQ(cardUserId.load(), 12);
  // The new gun_cfg row for gun 5 is picked up by the "add" update, which enables index 4.
  database::SysInfo row;
  row.Type = "gun_cfg";
  row.Data = "5";
  ASSERT_TRUE(database::MasterDb().Insert(row).ok());
  eventbus::ConfigBusPublish(eventbus::InitGunConfig, R"({"update_gun_config":"add"})");
  EXPECT_TRUE(gunInfo[4].enable.load());
}

}  // namespace
}  // namespace veltora::guninfo::test
