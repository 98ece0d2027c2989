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
  EXPECT_EQ(rec().of("record").back(), R"({"data":[],"seq":8})");
}

}  // namespace
}  // namespace veltora::cardIssuer

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(rc);
}
