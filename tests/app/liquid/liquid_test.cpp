// The tank gauge monitor in process: gauges loaded from real "liquid_cfg"
// rows, tank records decoded by the gun manager's decoder, the reports, the
// pollers' requests, the offline rules and the reload.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/guninfo/internal.h"
#include "app/liquid/liquid.h"
#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
#include "harness/harness.h"
#include "sim/gun_board.h"
#include "util/log/log.h"

namespace veltora::liquid {
namespace {

using nlohmann::json;
using veltora::test::WaitFor;

using Clock = std::chrono::steady_clock;

std::mutex gMu;
std::vector<std::string> gRequests, gReports, gMonitor;
std::vector<std::pair<std::string, Clock::time_point>> gRequestTimes;

void keep(std::vector<std::string>& v, const std::string& s) {
  std::lock_guard<std::mutex> g(gMu);
  v.push_back(s);
}
std::vector<std::string> copyOf(const std::vector<std::string>& v) {
  std::lock_guard<std::mutex> g(gMu);
  return v;
}

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, [] {
      eventbus::NotificationBusSubscribe(eventbus::LiquidBoxControl, [](const std::string& s) {
        keep(gRequests, s);
        std::lock_guard<std::mutex> g(gMu);
        gRequestTimes.emplace_back(s, Clock::now());
      });
      eventbus::UserActionBusSubscribe(eventbus::LiquidLiquidReport, [](const std::string& s) { keep(gReports, s); });
      eventbus::UserActionBusSubscribe(eventbus::LiquidMonitorReport, [](const std::string& s) { keep(gMonitor, s); });
    });
    {
      std::lock_guard<std::mutex> g(gMu);
      gRequests.clear();
      gRequestTimes.clear();
      gReports.clear();
      gMonitor.clear();
    }
    log::detail::SetErrorFile(dir_.path() + "/err.log");
    database::detail::SetPathsForTest(dir_.path() + "/Veltora.dll", dir_.path() + "/backup");
    database::Init();
    gauge("1", R"({"gun_num":"3","ch_num":"1","t1_ch":"1","t2_ch":"2","unit":"L"})");
    gauge("33", R"({"gun_num":"3","ch_num":"1","t1_ch":"1","t2_ch":"1"})");  // skipped, the rest is loaded
    gauge("5", R"({"gun_num":"3","ch_num":"2","t1_ch":"0","t2_ch":"1"})");
    gauge("7", "not json");  // served with its settings as 0
    gauge("9", R"({"gun_num":"4","ch_num":"1","t1_ch":"1","t2_ch":"0"})");
  }
  void TearDown() override {
    StopForTest();
    SetPassMsForTest(50);
    database::detail::ResetForTest();
  }
  void gauge(const std::string& num, const std::string& data) {
    database::SysInfo row;
    row.Type = "liquid_cfg";
    row.LiquidNum = num;
    row.Data = data;
    ASSERT_TRUE(database::MasterDb().Insert(row).ok());
  }
  void start(int passMs = 50) {
    SetPassMsForTest(passMs);
    Init();
    ASSERT_TRUE(WaitFor([] { return SlotsForTest()[8].name == 9; }));
  }
  // A gun's tank answer, through the gun manager's decoder.
  static void reading(int gun, const sim::TankReading& r) {
    auto rec = sim::TankRecord(r);
    guninfo::AnalyzeLiquidInfoNew(rec.data(), rec.size(), gun);
  }
  static json lastReport() {
    auto r = copyOf(gReports);
    return r.empty() ? json() : json::parse(r.back());
  }
  veltora::test::TempDir dir_{"vt-liquid"};
};

const sim::TankReading kSample = {.ch1 = {.state = 1, .margin = 600, .volume = 1000, .high = 900, .low = 100},
                                  .ch2 = {.state = 2, .margin = 30, .volume = 0, .high = 5, .low = 1},
                                  .t1State = 1, .t1 = 2345, .t2State = 3, .t2 = -200};

TEST_F(Monitor, ReadingsAreDecodedIntoEachGaugesChannels) {
  start();
  EXPECT_EQ(SlotsForTest()[32 - 1].name, 0);
  reading(3, kSample);
  ASSERT_TRUE(WaitFor([] { return !copyOf(gReports).empty(); }));
  const std::string list =
      R"([{"h_liquid":"90","l_liquid":"10","liquid_num":1,"margin":"600","percentage":"60","status":"1",)"
      R"("t1_ch":{"status":"1","t_num":"23.450"},"t2_ch":{"status":"3","t_num":"-2.000"},"volume":"1000"},)"
      R"({"h_liquid":"","l_liquid":"","liquid_num":5,"margin":"30","percentage":"","status":"2",)"
      R"("t2_ch":{"status":"1","t_num":"23.450"},"volume":"0"},)"
      R"({"h_liquid":"","l_liquid":"","liquid_num":7,"margin":"","percentage":"","status":"0","volume":""},)"
      R"({"h_liquid":"","l_liquid":"","liquid_num":9,"margin":"","percentage":"","status":"0",)"
      R"("t1_ch":{"status":0,"t_num":"0.000"},"volume":""}])";
  EXPECT_EQ(copyOf(gReports).back(), R"({"Liquid":)" + list + "}");
  ASSERT_TRUE(WaitFor([] { return !copyOf(gMonitor).empty(); }));
  EXPECT_EQ(copyOf(gMonitor).back(), R"({"data":)" + list + R"(,"type":"liquid"})");
  EXPECT_EQ(SlotsForTest()[4].ch1.Num, "103");
}

TEST_F(Monitor, ReadRequestsGoOncePerGunAndAnOfflineGunTakesItsGauges) {
  start();
  eventbus::NotificationBusPublish(eventbus::ViewLiquidRead, "initRead");
  ASSERT_TRUE(WaitFor([] { return copyOf(gRequests).size() >= 2; }, std::chrono::seconds(10)));
  // Gun 3 carries two gauges and gets one request; gauge 7 has no gun.
  auto r = copyOf(gRequests);
  std::sort(r.begin(), r.end());
  EXPECT_EQ(r, (std::vector<std::string>{"3", "4"}));

  reading(3, kSample);
  ASSERT_TRUE(WaitFor([] { return lastReport()["Liquid"][0]["status"] == "1"; }));
  eventbus::NotificationBusPublish(eventbus::BoxLiquidControl, "2");  // gun 3 gone
  ASSERT_TRUE(WaitFor([] { return lastReport()["Liquid"][0]["status"] == "0"; }));
  json off = lastReport()["Liquid"];
  EXPECT_EQ(off[0]["t1_ch"]["status"], 0);
  EXPECT_EQ(off[1]["status"], "0");
  EXPECT_EQ(off[0]["volume"], "1000");  // the last texts stay
  eventbus::NotificationBusPublish(eventbus::BoxLiquidControl, "x");  // ignored
}

// With 1 ms passes a minute of polling takes 1.2 s.
TEST_F(Monitor, ThreeUnansweredPeriodicRequestsTakeTheFirstGaugeOfTheGunOffline) {
  start(1);
  reading(3, kSample);
  ASSERT_TRUE(WaitFor([] { return lastReport()["Liquid"][0]["status"] == "1"; }));
  ASSERT_TRUE(WaitFor([] { return lastReport()["Liquid"][0]["status"] == "0"; }, std::chrono::seconds(30)));
  auto requests = copyOf(gRequests);
  EXPECT_GE(std::count(requests.begin(), requests.end(), "3"), 3);
  EXPECT_EQ(lastReport()["Liquid"][1]["status"], "2");  // only the lowest gauge of a gun is timed out
}

TEST_F(Monitor, AChangedConfigurationReloadsEveryGaugeAndReadsThem) {
  start();
  gauge("2", R"({"gun_num":"6","ch_num":"1","t1_ch":"0","t2_ch":"0"})");
  eventbus::ConfigBusPublish(eventbus::InitLiquidConfig, "add");
  ASSERT_TRUE(WaitFor([] { return SlotsForTest()[1].name == 2; }));
  EXPECT_EQ(SlotsForTest()[1].gunNum, 6);
  ASSERT_TRUE(WaitFor([] {
    auto r = copyOf(gRequests);
    return std::find(r.begin(), r.end(), "6") != r.end();
  }, std::chrono::seconds(10)));
}

// The times of the requests for one gun from `from` on.
std::vector<Clock::time_point> requestsOf(const std::string& gun, Clock::time_point from) {
  std::lock_guard<std::mutex> g(gMu);
  std::vector<Clock::time_point> out;
  for (const auto& [who, when] : gRequestTimes)
    if (who == gun && when >= from) out.push_back(when);
  return out;
}

// With 2 ms passes the periodic request comes every 2.4 s. A reload two
// thirds of the way through a period starts the count again: the next
// periodic request is a whole period after the reload, not where the old
// count would have put it.
TEST_F(Monitor, AReloadStartsThePollersCountsAgain) {
  constexpr auto kPeriod = std::chrono::milliseconds(2 * 1200);
  start(2);
  ASSERT_TRUE(WaitFor([] { return !requestsOf("4", Clock::time_point{}).empty(); }, std::chrono::seconds(20)));
  const Clock::time_point first = requestsOf("4", Clock::time_point{}).front();
  std::this_thread::sleep_until(first + kPeriod * 2 / 3);
  const Clock::time_point reload = Clock::now();
  eventbus::ConfigBusPublish(eventbus::InitLiquidConfig, "update");
  // The reload's own read at once, then the first periodic one.
  ASSERT_TRUE(WaitFor([reload] { return requestsOf("4", reload).size() >= 2; }, std::chrono::seconds(20)));
  const auto after = requestsOf("4", reload);
  EXPECT_LT(after[0] - reload, kPeriod / 3);
  EXPECT_GE(after[1] - reload, kPeriod - std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace veltora::liquid
