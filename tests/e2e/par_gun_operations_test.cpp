// Gun operations from the front end against the simulated box, through the
// real service: the price set by the administrator reaches the gun and comes
// back, refusals write no frame, reads answer in the login's number form, and
// an operation that timed out never reaches the gun later.
#include <time.h>

#include <thread>

#include "par_forecourt.h"

namespace veltora::test {
namespace {

// A board timestamp as the local text of the station (Asia/Shanghai, UTC+8):
// the instant is the board value less the zone's offset, and its local text
// adds the offset back, so the text is the board value read as UTC.
std::string boardTimeText(std::uint32_t board) {
  time_t t = static_cast<time_t>(board);
  tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

json reply(int code, const std::string& msg, json data = "") { return {{"code", code}, {"data", data}, {"msg", msg}}; }

using ParE2E = Forecourt;

TEST_F(ParE2E, ThePriceSetByTheAdministratorReachesTheGunAndComesBack) {
  auto ws = monitor();
  // The forecourt as it stands, with the price read at start.
  json shown = readUntil(*ws, [](const json& m) { return firstGun(m).value("Price", "") == "7.250"; });
  ASSERT_TRUE(shown.is_object()) << station_.err();

  EXPECT_EQ(par("get", {{"gun_num", "1"}, {"par_add", "8"}}), reply(1000, "成功", "7.250"));
  const std::uint32_t clock = box_.GunCopy(1).clock;
  ASSERT_NE(clock, 0u);
  EXPECT_EQ(par("get", {{"gun_num", "1"}, {"par_add", "150"}}), reply(1000, "成功", boardTimeText(clock)));

  HttpReply set = post("/webapi/v1/par/set", R"({"gun_num":"1","par_add":"8","par_num":"6.5"})");
  EXPECT_EQ(set.body, R"({"code":1000,"data":"","msg":"成功"})");
  auto writes = writesTo(box_, 1, 8);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].bytes, (sim::Bytes{0x01, 0x11, 0x00, 0x08, 0x00, 0x01, 0x04, 0x00, 0x00, 0x19, 0x64, 0xA9, 0x84}));
  EXPECT_EQ(box_.GunCopy(1).price, 6500u);
  for (const std::string& file : {master(), backup()})
    EXPECT_EQ(countOf(file, "SELECT COUNT(*) FROM sys_log WHERE log_type = 'update_price' AND account_name = 'admin'"), 1)
        << file;

  // The gun manager reads the price back, and the feed shows it.
  shown = readUntil(*ws, [](const json& m) { return firstGun(m).value("Price", "") == "6.500"; });
  EXPECT_TRUE(shown.is_object()) << station_.err();
}

TEST_F(ParE2E, AnOperatorReadsWithTheCommaButMayNotSetThePrice) {
  std::string nonce = "add" + std::to_string(++nonce_);
  json add = {{"app_id", "e2e"}, {"time", "1"}, {"nonce_str", nonce}, {"sign", Sign("e2e", "1", nonce)},
              {"account", "op1"}, {"password", "pw1234"}, {"account_name", "Op"}, {"permissions", "user"}};
  ASSERT_EQ(call("user", "add_user", add).value("code", 0), 1000);
  ASSERT_EQ(logIn("op1", "pw1234", {{"Accept-Language", "US"}, {"Accept-Separator", ","}}).value("code", 0), 1000);

  EXPECT_EQ(par("get", {{"gun_num", "1"}, {"par_add", "8"}}), reply(1000, "SUCCESS", "7,250"));
  const std::size_t written = box_.Count(1, 0x11);
  EXPECT_EQ(par("set", {{"gun_num", "1"}, {"par_add", "8"}, {"par_num", "6.5"}}),
            reply(1001, "Insufficient Account Authority"));
  EXPECT_EQ(par("set", {{"gun_num", "1"}, {"par_add", "8abc"}, {"par_num", "6.5"}}), reply(1001, "Operation Err"));
  // The next read is served after the refusals: none of them reached the gun.
  EXPECT_EQ(par("get", {{"gun_num", "1"}, {"par_add", "8"}}).value("data", ""), "7,250");
  EXPECT_EQ(box_.Count(1, 0x11), written);
  EXPECT_EQ(box_.GunCopy(1).price, 7250u);
  EXPECT_EQ(countOf(master(), "SELECT COUNT(*) FROM sys_log WHERE log_type = 'update_price'"), 0);
}

TEST_F(ParE2E, AFuellingGunRefusesAPriceAndAResetWithoutAFrame) {
  auto ws = monitor();
  box_.Edit(1, [](sim::Gun& g) {
    g.state = 2;
    g.value = 1500;
  });
  ASSERT_TRUE(readUntil(*ws, [](const json& m) { return firstGun(m).value("Status", "") == "2-0"; }).is_object());
  const std::size_t written = box_.Count(1, 0x11);
  EXPECT_EQ(par("set", {{"gun_num", "1"}, {"par_add", "8"}, {"par_num", "6.5"}}), reply(1001, "操作错误"));
  EXPECT_EQ(par("dev_rst", {{"gun_num", "1"}, {"rst_time", "3"}}), reply(1001, "操作错误"));
  EXPECT_EQ(box_.Count(1, 0x11), written);
  EXPECT_EQ(countOf(master(), "SELECT COUNT(*) FROM sys_log WHERE log_type = 'update_price'"), 0);
}

TEST_F(ParE2E, AGunThatNeverAnswersTimesOutAndGetsNoFurtherFrame) {
  box_.SetSilent(0x11, true);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(par("gun_set", {{"gun_num", "1"}, {"gun_status", "2"}}), reply(1001, "操作超时"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5900ms);
  EXPECT_EQ(writesTo(box_, 1, 200).size(), 1u);
  box_.SetSilent(0x11, false);
  EXPECT_FALSE(WaitFor([this] { return writesTo(box_, 1, 200).size() > 1; }, 3s));
}

// Gun 1 drops off line; its control waits in vain and is withdrawn: when the
// gun is back and ready, the control is not sent behind the operator's back.
TEST_F(ParE2E, AnOperationNotStartedWithinItsWaitNeverRuns) {
  auto ws = monitor();
  box_.Edit(2, [](sim::Gun& g) { g.present = true; });  // keeps the status lists coming
  box_.Edit(1, [](sim::Gun& g) { g.present = false; });
  ASSERT_TRUE(readUntil(*ws, [](const json& m) { return firstGun(m).value("Status", "") == "0-0"; }).is_object());

  EXPECT_EQ(par("gun_set", {{"gun_num", "1"}, {"gun_status", "3"}}), reply(1001, "操作超时"));
  const std::size_t clockSets = writesTo(box_, 1, 150).size();
  box_.Edit(1, [](sim::Gun& g) { g.present = true; });
  ASSERT_TRUE(WaitFor([&] { return writesTo(box_, 1, 150).size() > clockSets; }, 60s)) << station_.err();
  // A control would be chosen before a read: once a read is answered, a
  // control still pending would have been sent.
  EXPECT_EQ(par("get", {{"gun_num", "1"}, {"par_add", "8"}}).value("code", 0), 1000);
  EXPECT_TRUE(writesTo(box_, 1, 201).empty());
  EXPECT_TRUE(writesTo(box_, 1, 200).empty());
}

}  // namespace
}  // namespace veltora::test
