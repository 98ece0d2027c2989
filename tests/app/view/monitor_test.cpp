// The "monitor" feed in process: its bus handlers fed through the real buses,
// the socket a stand-in connection registered in the real hub.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/view/api.h"
#include "app/view/hub.h"
#include "dataAccess/eventbus/eventbus.h"
#include "harness/harness.h"
#include "helpers.h"

namespace veltora::view {
namespace {

using namespace std::chrono_literals;

using Conn = RecordingConn;

// The text the feed sends for a "NoGun" status.
const std::string kNoGun = R"({"data":"","type":"online"})";
// The text the feed sends for a "newDetail" status.
const std::string kDetail = R"({"data":"update","type":"detail"})";

std::string gunReport(int i) { return R"({"data":[{"GunNum":1,"Sale":")" + std::to_string(i) + R"("}],"type":"online"})"; }
void publishGunReport(const std::string& text) { eventbus::UserActionBusPublish(eventbus::GunMonitorReport, text); }
void status(const char* word) { eventbus::NotificationBusPublish(eventbus::BoxMonitorStatus, word); }

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    eventbus::Init();
    monitorEventBusInit();
    ForgetAllSockets();
  }
  void TearDown() override { ForgetAllSockets(); }

  std::shared_ptr<Conn> registerMonitor() {
    auto conn = std::make_shared<Conn>();
    parseSocketMessage(conn, "monitor");
    return conn;
  }
  // Waits up to 10 seconds for at least n messages on the connection.
  static bool waitSent(const Conn& c, std::size_t n) {
    return test::WaitFor([&c, n] { return c.sent().size() >= n; }, 10s);
  }
};

// Forty gun reports, plus a report with null data at index 20 and a liquid report inserted at
// index 30, give 42 messages in all. The liquid report goes through its own topic, picked because
// its text contains "liquid". All 42 must still arrive in publish order.
TEST_F(Monitor, ReportsGoOutAsReceivedInTheirOrder) {
  publishGunReport(gunReport(-1));  // no socket yet: dropped
  auto conn = registerMonitor();
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) expected.push_back(gunReport(i));
  expected.insert(expected.begin() + 20, R"({"data":null,"type":"online"})");
  expected.insert(expected.begin() + 30, R"({"data":[{"LiquidNum":2}],"type":"liquid"})");
  for (const auto& text : expected) {
    if (text.find("liquid") != std::string::npos) eventbus::UserActionBusPublish(eventbus::LiquidMonitorReport, text);
    else publishGunReport(text);
  }
  ASSERT_TRUE(waitSent(*conn, expected.size()));
  EXPECT_EQ(conn->sent(), expected);
}

// A status published before registration sends nothing. After registration, "NoGun" sends kNoGun,
// while an unknown word like "whatever" sends nothing.
TEST_F(Monitor, NoGunOnlyWhileASocketIsRegistered) {
  status("NoGun");
  auto conn = registerMonitor();
  publishGunReport(gunReport(1));
  ASSERT_TRUE(waitSent(*conn, 1));
  status("NoGun");
  status("whatever");
  ASSERT_TRUE(waitSent(*conn, 2));
  EXPECT_EQ(conn->sent(), (std::vector<std::string>{gunReport(1), kNoGun}));
}

// Five newDetail statuses within one period give a single notice, with no trailing notice once the
// period ends. A status before registration is not kept for later.
TEST_F(Monitor, NewTransactionsWithinOnePeriodGiveOneNotice) {
  status("newDetail");  // no socket: not remembered
  auto conn = registerMonitor();
  for (int i = 0; i < 5; ++i) status("newDetail");
  ASSERT_TRUE(waitSent(*conn, 1));
  EXPECT_EQ(conn->sent(), std::vector<std::string>{kDetail});
  // Well past the period: still the one notice.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(conn->sent(), std::vector<std::string>{kDetail});
  // A later transaction gives a notice of its own.
  status("newDetail");
  ASSERT_TRUE(waitSent(*conn, 2));
  EXPECT_EQ(conn->sent()[1], kDetail);
}

// A report sent to a closed connection makes the hub forget that connection; nothing is written to
// it. A new registration then receives the next report.
TEST_F(Monitor, AClosedConnectionIsForgottenAndANewRegistrationRestoresTheFeed) {
  auto first = registerMonitor();
  first->closed = true;
  publishGunReport(gunReport(1));
  ASSERT_TRUE(test::WaitFor([] { return Registered(SocketName::monitor) == nullptr; }, 10s));
  EXPECT_TRUE(first->sent().empty());
  auto second = registerMonitor();
  publishGunReport(gunReport(2));
  ASSERT_TRUE(waitSent(*second, 1));
  EXPECT_EQ(second->sent(), std::vector<std::string>{gunReport(2)});
}

}  // namespace
}  // namespace veltora::view
