// The gun manager in this process behind the real box link, against the
// simulated box on a pseudo-terminal: what the monitor report shows.
//
// The link's tasks run for the life of the process: one test per process (as
// ctest runs them), and main ends the process without tearing down statics.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>

#include "app/ccbox/ccbox.h"
#include "app/guninfo/internal.h"
#include "dataAccess/database/database.h"
#include "harness/harness.h"
#include "sim/box_sim.h"
#include "sim/gun_board.h"
#include "util/log/log.h"

namespace veltora::guninfo {
namespace {

using namespace std::chrono_literals;
using veltora::test::WaitFor;

std::mutex gLock;
std::vector<std::string>* gReports = new std::vector<std::string>;

void onReport(const std::string& r) {
  std::lock_guard<std::mutex> g(gLock);
  gReports->push_back(r);
}

// Gun `field` of a report that has gun 1 with this status, or empty.
bool reported(const std::string& status, const std::map<std::string, std::string>& want) {
  std::lock_guard<std::mutex> g(gLock);
  for (const auto& r : *gReports) {
    auto j = nlohmann::json::parse(r);
    if (!j["data"].is_array()) continue;
    const auto& o = j["data"][0];
    if (o["Status"] != status) continue;
    bool all = true;
    for (const auto& [k, v] : want) all = all && o.contains(k) && o[k] == v;
    if (all) return true;
  }
  return false;
}

bool hasReport(const std::string& text) {
  std::lock_guard<std::mutex> g(gLock);
  return std::find(gReports->begin(), gReports->end(), text) != gReports->end();
}

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELTORA_PORTS_FILE", ports_.c_str(), 1);
    veltora::test::WriteFile(ports_, "");
    log::detail::SetErrorFile(dir_.path() + "/err.log");
    database::detail::SetPathsForTest(dir_.path() + "/Veltora.dll", dir_.path() + "/backup");
    database::Init();
    database::SysInfo row;
    row.Type = "gun_cfg";
    row.Data = "1";
    ASSERT_TRUE(database::MasterDb().Insert(row).ok());
    eventbus::UserActionBusSubscribe(eventbus::GunMonitorReport, onReport);
    ccbox::Init();
    guninfo::Init();
    ccbox::Run();
    guninfo::Run();
  }
  veltora::test::TempDir dir_{"vt-gunlink"};
  std::string ports_ = dir_.path() + "/ports.txt";
};

TEST_F(Link, MonitorReportShowsThePriceAndTheCappedAmountsOfPresetFuellings) {
  sim::BoxSim box(ports_);
  box.Edit(1, [](sim::Gun& g) {
    g.present = true;
    g.state = 1;
    g.price = 7000;
  });
  box.SetStatusInterval(300ms);
  ASSERT_TRUE(WaitFor([] { return hasReport(
      R"({"data":[{"GunNum":1,"Liter":"0.000","Preset":"0.000","Price":"7.000","Sale":"0.000","Status":"1-0"}],"type":"online"})"); }, 30s));

  eventbus::ConfigBusPublish(eventbus::InitGunConfig, R"({"id":"1001","name":"admin","permissions":"admin","userId":"1"})");
  ASSERT_TRUE(WaitFor([] { return gunInfo[0].runState.load() == "ready"; }, 20s));
  box.SetStatusInterval(0ms);

  // Amount preset of 50.00 at 7.00: the amount stops at 50, the litres follow it.
  box.Edit(1, [](sim::Gun& g) { g.preset = 50000; });
  {
    sim::FuellingScript script(box, 1);
    script.Start({.price = 7000, .subState = 3, .volumeStep = 1800, .steps = 4, .finishedLists = 2, .tick = 400ms}, 1);
    ASSERT_TRUE(WaitFor([&script] { return script.done(); }, 30s));
  }
  EXPECT_TRUE(reported("2-3", {{"Sale", "50.000"}, {"Liter", "7.140"}, {"Preset", "50.000"}}));
  EXPECT_TRUE(reported("2-3", {{"Sale", "25.200"}, {"Liter", "3.600"}}));  // below the cap

  // Volume preset of 5 litres: the litres stop at 5, the amount follows them.
  box.Edit(1, [](sim::Gun& g) { g.preset = 5000; });
  {
    sim::FuellingScript script(box, 1);
    script.Start({.price = 7000, .subState = 4, .volumeStep = 1325, .steps = 4, .finishedLists = 2, .tick = 400ms}, 1);
    ASSERT_TRUE(WaitFor([&script] { return script.done(); }, 30s));
  }
  EXPECT_TRUE(reported("2-4", {{"Sale", "35.000"}, {"Liter", "5.000"}, {"Preset", "5.000"}}));
  // Both fuellings were read and stored.
  EXPECT_TRUE(WaitFor([] { return database::SecondaryDb().Count<database::FillDetail>().value == 2; }, 20s));
}

}  // namespace
}  // namespace veltora::guninfo

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(rc);
}
