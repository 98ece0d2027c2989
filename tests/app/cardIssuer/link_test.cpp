// The issuer link and the card model in this process against the simulated
// issuer on a pseudo-terminal, watched through their bus topics.
//
// The tasks run for the life of the process, so every test needs a process of
// its own; ctest runs each test that way.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/card/card.h"
#include "app/cardIssuer/cardIssuer.h"
#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
#include "harness/harness.h"
#include "sim/card_sim.h"
#include "util/log/log.h"

namespace veltora::cardIssuer {
namespace {

using namespace std::chrono_literals;
using sim::Bytes;

class Recorder {
 public:
  void text(const std::string& topic, const std::string& value) {
    std::lock_guard<std::mutex> g(lock_);
    texts_.push_back({topic, value});
  }
  std::vector<std::string> of(const std::string& topic) const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    for (const auto& [t, v] : texts_)
      if (t == topic) out.push_back(v);
    return out;
  }
  std::size_t count(const std::string& topic, const std::string& value) const {
    auto v = of(topic);
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), value));
  }
  bool has(const std::string& topic, const std::string& part) const {
    for (const auto& v : of(topic))
      if (v.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> texts_;
};

Recorder& rec() {
  static Recorder* r = new Recorder;
  return *r;
}

sim::IcCard stationCard() {
  sim::IcCard c;
  c.balance = 12345;
  c.user = 12345;
  c.number = 3;
  c.precision = 3;
  c.holder = "Han Mei";
  return c;
}

class IssuerLink : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool started = false;
    if (started) GTEST_SKIP() << "the link runs once per process; ctest gives each test its own";
    started = true;
    setenv("VELTORA_PORTS_FILE", ports_.c_str(), 1);
    log::detail::SetErrorFile(dir_.path() + "/err.log");
    // No database beside the test binary: the card model's lookups fail and count as "none".
    database::Close();
    eventbus::Init();
    eventbus::NotificationBusSubscribe(eventbus::IssuerCardStatus, [](const std::string& v) { rec().text("status", v); });
    eventbus::NotificationBusSubscribe(eventbus::CardViewResult, [](const std::string& v) { rec().text("result", v); });
    eventbus::NotificationBusSubscribe(eventbus::CardViewStatus, [](const std::string& v) { rec().text("view.status", v); });
    eventbus::UserActionBusSubscribe(eventbus::CardViewInfo, [](const std::string& v) { rec().text("info", v); });
    eventbus::UserActionBusSubscribe(eventbus::CardViewRecord, [](const std::string& v) { rec().text("record", v); });
    eventbus::ConfigBusSubscribe(eventbus::InitIssuerConfig, [](const std::string& v) { rec().text("version", v); });
    eventbus::ConfigBusSubscribe(eventbus::InitImportConfig, [](const std::string& v) { rec().text("import", v); });
    cardIssuer::Init();
    card::Init();
    cardIssuer::Run();
    card::Run();
  }

  static void config(const char* type, const char* value) {
    eventbus::ConfigBusPublish(eventbus::InitCardConfig,
                               std::string(R"({"type": ")") + type + R"(","value": ")" + value + R"("})");
  }
  static void operate(const std::string& json) { eventbus::UserActionBusPublish(eventbus::ViewCardOperate, json); }
  bool linked() {
    return test::WaitFor([this] { return issuer_.Count(0x50) >= 1 && issuer_.Count(0x3E) >= 3; }, 30s);
  }
  // Forwarded card commands of one code (byte 2, after the sequence byte and 0x67).
  std::size_t commands(std::uint8_t code) {
    std::size_t n = 0;
    for (const auto& c : issuer_.Commands()) n += c.size() > 2 && c[2] == code;
    return n;
  }
  // A linked issuer of a station of precision 3 with `card` read.
  bool stationCardIn(const sim::IcCard& card) {
    config("user_id", "12345");
    config("precision", "3");
    if (!linked()) return false;
    issuer_.Insert(card);
    return info("With card");
  }
  bool info(const std::string& part, std::size_t times = 1) {
    return test::WaitFor([&] {
      std::size_t n = 0;
      for (const auto& v : rec().of("info")) n += v.find(part) != std::string::npos;
      return n >= times;
    });
  }

  test::TempDir dir_;
  std::string ports_ = dir_.path() + "/ports.txt";
  sim::CardIssuerSim issuer_{ports_};
};

TEST_F(IssuerLink, AnnouncesThePortAndVersionOnceTheUserNumberIsKnown) {
  ASSERT_TRUE(test::WaitFor([] { return rec().count("status", "issuerNotReady") >= 1; }));
  EXPECT_TRUE(issuer_.Raw().empty());
  config("user_id", "12345");
  ASSERT_TRUE(linked());
  EXPECT_EQ(rec().of("version"), (std::vector<std::string>{"", "123456"}));
  EXPECT_EQ(rec().of("import"), std::vector<std::string>{R"({"type":"cardUart","value":")" + issuer_.path() + R"("})"});
  EXPECT_EQ(rec().count("status", "issuerReady"), 1u);
  // No card and the first reply's state 1: reported once, not again for the same state.
  ASSERT_TRUE(test::WaitFor([] { return rec().count("status", "NoCard") == 1; }));

  issuer_.Unplug();
  ASSERT_TRUE(test::WaitFor([] { return rec().count("result", "UnplugCardReader") == 1; }));
  EXPECT_EQ(rec().of("import").back(), R"({"type":"cardUart","value":""})");
  EXPECT_EQ(rec().count("status", "NoCard"), 2u);
  EXPECT_TRUE(test::WaitFor([] { return rec().of("version").back().empty(); }));  // the link starts again
  issuer_.Plug();
  ASSERT_TRUE(test::WaitFor([] { return rec().count("status", "issuerReady") == 2; }));
  EXPECT_GE(GetCounters().reconnects, 1u);
}

TEST_F(IssuerLink, LostKeyBringsANewKeyAndTheSequenceStartsAgain) {
  config("user_id", "12345");
  ASSERT_TRUE(linked());
  issuer_.Insert(stationCard());
  ASSERT_TRUE(info("Init card"));
  issuer_.ForgetKey();
  ASSERT_TRUE(test::WaitFor([this] { return issuer_.Count(0x50) >= 2; }));
  auto firstKey = issuer_.Key();
  issuer_.Remove();
  ASSERT_TRUE(test::WaitFor([] { return rec().count("view.status", "NoCard") >= 2; }));
  issuer_.Insert(stationCard());
  ASSERT_TRUE(info("Init card", 2));
  auto commands = issuer_.Commands();
  ASSERT_GE(commands.size(), 2u);
  // Each read is sequence 0: the first after each key (the simulator reads them with the newest key).
  EXPECT_EQ(commands.front()[0], 0x00);
  EXPECT_EQ(commands.back()[0], 0x00);
  EXPECT_EQ(commands.back(), (Bytes{0x00, 0x67, 0x3C, 0x00, 0x00, 0x00, 0x18, 0x58, 0x03}));
  EXPECT_EQ(issuer_.Key(), firstKey);
}

TEST_F(IssuerLink, OperationsRunOneAtATimeAndAnswerWithTheirNumber) {
  config("user_id", "12345");
  config("precision", "3");
  ASSERT_TRUE(linked());
  // Queued while no card is ready: dropped, never run on the card that comes.
  operate(R"({"seq":9,"type":"charge_card","value":"50"})");
  issuer_.Insert(stationCard());
  ASSERT_TRUE(info(R"("card_money":"12.345")"));
  EXPECT_NE(rec().of("info").back().find(R"("msg":"With card")"), std::string::npos);

  issuer_.SetReplyDelay(150ms);
  operate(R"({"seq":1,"type":"charge_card","value":"10"})");
  ASSERT_TRUE(test::WaitFor([this] { return commands(0x42) == 1; }))
      << ::testing::PrintToString(rec().of("status")) << ::testing::PrintToString(rec().of("result"));
  operate(R"({"seq":2,"type":"charge_card","value":"20"})");  // replaced while queued
  operate(R"({"seq":3,"type":"charge_card","value":"-1.5"})");
  ASSERT_TRUE(test::WaitFor([] { return rec().count("result", "ConsumptionOK 3") == 1; }))
      << ::testing::PrintToString(rec().of("result")) << ::testing::PrintToString(rec().of("status"))
      << GetCounters().timeouts << " " << GetCounters().forwardsDropped << " " << issuer_.Commands().size();
  EXPECT_EQ(rec().count("result", "RechargeCardOK 1"), 1u);
  EXPECT_EQ(rec().count("result", "RechargeCardOK 2"), 0u);
  // The dropped and the replaced operation are answered as not carried out.
  EXPECT_EQ(rec().count("result", "NotApplied 9"), 1u);
  EXPECT_TRUE(test::WaitFor([] { return rec().count("result", "NotApplied 2") == 1; }));
  EXPECT_FALSE(rec().has("result", "RechargeCardOK 9"));
  issuer_.SetReplyDelay(0ms);
  // The read after the operation reports the card again, with no number.
  ASSERT_TRUE(info(R"("card_money":"20.845")"));
  EXPECT_GE(rec().count("result", "ReadCardOK"), 1u);
  EXPECT_EQ(issuer_.CardCopy()->balance, 20845u);

  operate(R"({"seq":4,"type":"remote_charge_card","time":1700000000,"value":"1"})");
  ASSERT_TRUE(test::WaitFor([] { return rec().count("result", "RechargeCardOK 4") == 1; }));
  operate(R"({"seq":5,"type":"remote_charge_card","time":1700000000,"value":"1"})");
  ASSERT_TRUE(test::WaitFor([] { return rec().count("result", "chargeRepeat 5") == 1; }));
  // The remote recharge carried its own time.
  auto card = issuer_.CardCopy();
  EXPECT_EQ(card->records.front().time, 1700000000u);

  // An operation whose requester stopped waiting before it could begin is dropped (and said so).
  issuer_.SetReplyDelay(150ms);
  std::size_t sent = commands(0x42);
  operate(R"({"seq":10,"type":"charge_card","value":"1"})");
  ASSERT_TRUE(test::WaitFor([this, sent] { return commands(0x42) > sent; }));
  operate(R"({"seq":11,"timeout":50,"type":"charge_card","value":"1"})");
  ASSERT_TRUE(test::WaitFor([] { return rec().count("result", "RechargeCardOK 10") == 1; }));
  operate(R"({"seq":12,"timeout":2000,"type":"charge_card","value":"1"})");
  ASSERT_TRUE(test::WaitFor([] { return rec().count("result", "RechargeCardOK 12") == 1; }));
  EXPECT_FALSE(rec().has("result", "RechargeCardOK 11"));
  EXPECT_EQ(rec().count("result", "NotApplied 11"), 1u);
}

TEST_F(IssuerLink, RecordReadsThatGoUnansweredEndWithReadRecordErr) {
  config("user_id", "12345");
  ASSERT_TRUE(linked());
  issuer_.Insert(stationCard());
  ASSERT_TRUE(info("Init card"));
  issuer_.SetSilent(0x45, true);
  operate(R"({"seq":7,"type":"read_record","value":""})");
  ASSERT_TRUE(test::WaitFor([] { return rec().count("result", "ReadRecordErr 7") == 1; }));
  // One index, tried three times (the link may still carry the last try).
  EXPECT_TRUE(test::WaitFor([this] { return issuer_.Count(0x45) == 3; }));
  EXPECT_TRUE(rec().of("record").empty());
  issuer_.SetSilent(0x45, false);
  operate(R"({"seq":8,"type":"read_record","value":""})");
  ASSERT_TRUE(test::WaitFor([] { return !rec().of("record").empty(); }));
  EXPECT_EQ(rec().of("record").back(), R"({"complete":true,"data":[],"raw":[],"seq":8})");
}

using Wrong = sim::CardIssuerSim::Wrong;

std::string charge(int seq, const std::string& value, const std::string& type = "charge_card",
                   const std::string& extra = "") {
  return R"({"seq":)" + std::to_string(seq) + extra + R"(,"type":")" + type + R"(","value":")" + value + R"("})";
}
bool answered(const std::string& word, int seq) {
  return test::WaitFor([w = word + " " + std::to_string(seq)] { return rec().count("result", w) == 1; });
}

// A forward reply counts only for the command on the line, with its code and
// the sequence byte it was sent under; the card model then reads the card and
// its records and finds that nothing was done.
TEST_F(IssuerLink, ForwardRepliesCountOnlyForTheirCommandAndNumber) {
  ASSERT_TRUE(stationCardIn(stationCard()));

  issuer_.AnswerWrongly(0x42, Wrong::otherSequence);
  operate(charge(1, "1"));
  ASSERT_TRUE(answered("NotApplied", 1));
  EXPECT_EQ(GetCounters().lateAnswersDropped, 1u);

  operate(charge(2, "2"));
  ASSERT_TRUE(answered("RechargeCardOK", 2));
  // The same charge at once, lost before it reaches the card: the record of
  // the first is not taken for it.
  issuer_.Lose(0x42, sim::CardIssuerSim::Loss::command);
  operate(charge(3, "2"));
  ASSERT_TRUE(answered("NotApplied", 3));

  issuer_.AnswerWrongly(0x42, Wrong::replay);  // the answer of charge 2 once more
  operate(charge(4, "3"));
  ASSERT_TRUE(answered("NotApplied", 4));

  // An answer written after the wait, while the next charge is on the line.
  issuer_.AnswerWrongly(0x42, Wrong::late, 1, 2000ms);
  operate(charge(5, "4"));
  ASSERT_TRUE(answered("NotApplied", 5));
  issuer_.Lose(0x42, sim::CardIssuerSim::Loss::command);
  operate(charge(6, "5"));
  ASSERT_TRUE(answered("NotApplied", 6));
  EXPECT_TRUE(test::WaitFor([] { return GetCounters().lateAnswersDropped >= 3; }));

  EXPECT_EQ(issuer_.CardCopy()->balance, 14345u);
  for (int seq : {1, 3, 4, 5, 6}) EXPECT_EQ(rec().count("result", "RechargeCardOK " + std::to_string(seq)), 0u);
  EXPECT_EQ(commands(0x42), 6u);
}

// An issuer that numbers its replies on its own: after three such replies in
// a row its numbers are taken, and a number already taken is still dropped.
TEST_F(IssuerLink, AnIssuerWithItsOwnNumbersIsHeldToNewNumbers) {
  ASSERT_TRUE(stationCardIn(stationCard()));
  issuer_.SetOwnNumbering(true);

  // The charge and the read after it are answered under foreign numbers.
  operate(charge(1, "1"));
  ASSERT_TRUE(test::WaitFor([this] { return commands(0x3C) >= 2; }));
  operate(charge(2, "2"));
  ASSERT_TRUE(answered("RechargeCardOK", 2));
  operate(charge(3, "3"));
  ASSERT_TRUE(answered("RechargeCardOK", 3));
  EXPECT_EQ(rec().count("result", "RechargeCardOK 1"), 0u);

  const auto dropped = GetCounters().lateAnswersDropped;
  issuer_.AnswerWrongly(0x42, Wrong::replay);
  operate(charge(4, "4"));
  ASSERT_TRUE(answered("NotApplied", 4));
  EXPECT_GT(GetCounters().lateAnswersDropped, dropped);
  EXPECT_EQ(issuer_.CardCopy()->balance, 12345u + 1000 + 2000 + 3000);
}

// With the first answer to each index lost, each record comes once and in
// order, and the third failure of the read ends it.
TEST_F(IssuerLink, RecordRepliesAreTakenForTheirIndexOnly) {
  config("user_id", "12345");
  ASSERT_TRUE(linked());
  auto card = stationCard();
  for (std::uint32_t i = 1; i <= 4; ++i) card.records.push_back({i * 1000, 1, 1, 0, 1700000000u + i});
  issuer_.Insert(card);
  ASSERT_TRUE(info("Init card"));

  // A record reply while no record read waits answers nothing.
  Bytes stray = {0x67, 0x45, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 1, 1, 0, 0, 0, 0, 0, 0x65, 0x53, 0xF1, 0x01, 0, 0, 0};
  issuer_.SendRaw(sim::WithCrc(stray));
  ASSERT_TRUE(test::WaitFor([] { return GetCounters().lateAnswersDropped == 1; }));

  issuer_.ClearLog();
  issuer_.LoseRecordAnswers(1);
  operate(R"({"seq":9,"type":"read_record","value":""})");
  ASSERT_TRUE(test::WaitFor([] { return !rec().of("record").empty(); }));
  const std::string raw = R"([{"amount":1000,"type":1,"terminal":1,"time":1700000001},)"
                          R"({"amount":2000,"type":1,"terminal":1,"time":1700000002}])";
  const std::string got = rec().of("record").back();
  EXPECT_EQ(got.substr(got.find(R"(,"raw":)")), R"(,"raw":)" + raw + R"(,"seq":9})");
  // The read stopped at the third index: the two records come, marked as a part.
  EXPECT_NE(got.find(R"({"complete":false,"data":[{"money":"1.000",)"), std::string::npos) << got;
  EXPECT_NE(got.find(R"(},{"money":"2.000",)"), std::string::npos) << got;
  std::vector<int> asked;
  for (const auto& f : issuer_.Frames())
    if (f.bytes[1] == 0x45) asked.push_back(f.bytes[4] << 8 | f.bytes[5]);
  EXPECT_EQ(asked, (std::vector<int>{1, 1, 2, 2, 3}));
}

// The issuer's "already applied" event counts only for a remote top-up on
// the line, and only when the card's records hold that top-up.
TEST_F(IssuerLink, ChargeRepeatOnlyWhenTheCardHoldsTheTopUp) {
  const std::uint32_t held = 1700000000, other = 1700000100;
  auto card = stationCard();
  card.records = {{1000, 1, 1, 0, held}};
  ASSERT_TRUE(stationCardIn(card));
  auto remote = [](int seq, std::uint32_t time) {
    return charge(seq, "1", "remote_charge_card", R"(,"time":)" + std::to_string(time));
  };

  issuer_.AnswerWrongly(0x42, Wrong::repeatEvent);
  operate(remote(1, held));
  ASSERT_TRUE(answered("chargeRepeat", 1));

  issuer_.AnswerWrongly(0x42, Wrong::repeatEvent);
  operate(remote(2, other));
  ASSERT_TRUE(answered("NotApplied", 2));

  issuer_.AnswerWrongly(0x42, Wrong::repeatEvent);  // during a local recharge
  operate(charge(3, "1"));
  ASSERT_TRUE(answered("NotApplied", 3));
  EXPECT_EQ(issuer_.CardCopy()->balance, 12345u);

  // The card model's own repeat rule asks the records too: the same remote
  // time again, not on the card, is topped up as usual.
  operate(remote(4, other));
  ASSERT_TRUE(answered("RechargeCardOK", 4));
  const std::size_t sent = commands(0x42);
  operate(remote(5, other));
  ASSERT_TRUE(answered("chargeRepeat", 5));
  EXPECT_EQ(commands(0x42), sent);
  EXPECT_EQ(issuer_.CardCopy()->balance, 13345u);
  EXPECT_EQ(rec().count("result", "chargeRepeat"), 0u);
  for (int seq : {2, 3}) EXPECT_EQ(rec().count("result", "chargeRepeat " + std::to_string(seq)), 0u);
}

}  // namespace
}  // namespace veltora::cardIssuer

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(rc);
}
