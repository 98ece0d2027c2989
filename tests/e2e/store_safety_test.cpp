// Transactions under kills and drive faults, with the real service, the
// simulated box and fuelling guns: every board transaction once in each file,
// and every total the sum of its transactions.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "harness/sqlite.h"
#include "sim/box_sim.h"
#include "sim/gun_board.h"

namespace veltora {
namespace {

using namespace std::chrono_literals;
using sim::BoxSim;

// Fixture around one station. Its helpers start the service and log in, make D: read-only with the
// immutable attribute, put a simulated gun at rest, and compare the master and backup database
// files row by row.
class StoreSafety : public ::testing::Test {
 protected:
  // Clears the attribute whatever the test's outcome; while it stays set, the files under D:
  // cannot be written or removed.
  ~StoreSafety() override { readOnly(false); }

  std::string master() const { return station_.file("Veltora.dll"); }
  std::string backupFolder() const { return station_.driveD() + "/Program Files/PordaneServiceBackup"; }
  std::string backup() const { return backupFolder() + "/Veltora.dll"; }

  // Any 200 answer counts, even before a login, so this only shows that the API port is up.
  bool serving() {
    return test::WaitFor(
        [this] { return test::Post(station_.apiPorts()[0], "/webapi/v1/user/get_user", "{}").status == 200; }, 30s);
  }
  void start() {
    station_.start();
    ASSERT_TRUE(serving()) << station_.err();
  }
  void login() {
    const std::string body = R"({"app_id":"front","time":"1","nonce_str":"n","sign":")" +
                             test::Sign("front", "1", "n") + R"(","account":"admin","password":"plunk"})";
    ASSERT_EQ(test::Post(station_.apiPorts()[0], "/webapi/v1/user/log_in", body).body,
              R"({"code":1000,"data":"","msg":"成功"})");
  }
  // D: as a read-only drive: nothing under it can be created, renamed or written.
  void readOnly(bool on) {
    // Outermost paths come first. A path that does not exist yet is skipped, so at the first start
    // only D: and Program Files get the attribute, and the backup folder cannot be created under
    // them.
    std::vector<std::string> paths = {station_.driveD(), station_.driveD() + "/Program Files", backupFolder(), backup()};
    for (const auto& p : paths) {
      if (!test::FileExists(p)) continue;
      bool ok = test::SetImmutable(p, on);
      // Only switching on can skip the test; a failure to switch off is ignored. GTEST_SKIP
      // returns only from this helper, so callers must check IsSkipped themselves.
      if (on && !ok) GTEST_SKIP() << "the immutable attribute is not available here";
    }
  }
  void idleGun(BoxSim& box, int gun) {
    box.Edit(gun, [](sim::Gun& g) {
      g.present = true;
      g.bus = 0;
      g.state = 1;
      // Uses the key reached through rbegin as the gun's value, or 0 when the gun has no
      // transactions yet.
      g.value = g.transactions.empty() ? 0 : g.transactions.rbegin()->first;
      g.price = 7000;
    });
  }
  // Rows of a statement as one text each, for comparing the two files.
  std::multiset<std::string> rows(const std::string& file, const std::string& sql) {
    // A multiset keeps duplicate rows apart. Each value ends with "|", so a row (1, 5) becomes
    // "1|5|".
    std::multiset<std::string> out;
    for (const auto& r : test::sqlite::Select(file, sql)) {
      std::string line;
      for (const auto& v : r) line += v + "|";
      out.insert(line);
    }
    return out;
  }
  std::size_t number(const std::string& file, const std::string& sql) {
    auto v = test::sqlite::SelectValue(file, sql);
    // An absent value reads as 0; a value that is not a number makes std::stoul throw.
    return v ? std::stoul(*v) : 0;
  }
  std::size_t overallCount(const std::string& file) {
    // Adds fill_num over the kind-4 totals of every gun. COALESCE turns an empty table into 0
    // instead of NULL.
    return number(file, "SELECT COALESCE(SUM(fill_num), 0) FROM fill_total WHERE data_type = 4");
  }

  // The row id is left out so that the two files compare equal even when their ids differ.
  static constexpr const char* kDetails =
      "SELECT gun_num, detail_num, dev_num, sale, liter, price, fill_time, md5, device_id FROM fill_detail";
  static constexpr const char* kTotals =
      "SELECT gun_num, device_id, data_type, data_time, index_num, sale, liter, fill_num FROM fill_total";

  // Every transaction once, and each total equal to the sums of its transactions.
  void expectSound(const std::string& file, const std::vector<sim::Transaction>& made) {
    SCOPED_TRACE(file);
    EXPECT_EQ(test::sqlite::SelectValue(file, "PRAGMA integrity_check"), "ok");
    std::multiset<std::string> want;
    // Builds "gun|index|" to match the gun_num, detail_num rows. Gun 2's transaction 9 becomes
    // "2|9|", and a duplicate or missing row breaks the equality.
    for (const auto& t : made) want.insert(std::to_string(t.devId) + "|" + std::to_string(t.index) + "|");
    EXPECT_EQ(rows(file, "SELECT gun_num, detail_num FROM fill_detail"), want);
    // One row per kind and period, agreeing with its transactions in count, money and volume.
    const char* checks[] = {
        "SELECT COUNT(*) FROM (SELECT gun_num, substr(fill_time, 1, 10) AS p, COUNT(*) AS n, SUM(sale) AS s,"
        " SUM(liter) AS l FROM fill_detail GROUP BY gun_num, p) d LEFT JOIN fill_total t ON t.data_type = 1"
        " AND t.gun_num = d.gun_num AND t.data_time = d.p"
        " WHERE t.id IS NULL OR t.fill_num <> d.n OR abs(t.sale - d.s) > 1e-6 OR abs(t.liter - d.l) > 1e-6",
        "SELECT COUNT(*) FROM (SELECT gun_num, substr(fill_time, 1, 7) AS p, COUNT(*) AS n, SUM(sale) AS s,"
        " SUM(liter) AS l FROM fill_detail GROUP BY gun_num, p) d LEFT JOIN fill_total t ON t.data_type = 2"
        " AND t.gun_num = d.gun_num AND t.data_time = d.p"
        " WHERE t.id IS NULL OR t.fill_num <> d.n OR abs(t.sale - d.s) > 1e-6 OR abs(t.liter - d.l) > 1e-6",
        "SELECT COUNT(*) FROM (SELECT gun_num, COUNT(*) AS n, SUM(sale) AS s, SUM(liter) AS l FROM fill_detail"
        " GROUP BY gun_num) d JOIN (SELECT 3 AS k UNION SELECT 4) kinds LEFT JOIN fill_total t"
        " ON t.data_type = kinds.k AND t.gun_num = d.gun_num"
        " WHERE t.id IS NULL OR t.fill_num <> d.n OR abs(t.sale - d.s) > 1e-6 OR abs(t.liter - d.l) > 1e-6",
        "SELECT COUNT(*) FROM (SELECT gun_num, data_type, data_time, COUNT(*) AS n FROM fill_total"
        " WHERE data_type IN (1, 2) GROUP BY gun_num, data_type, data_time"
        " UNION ALL SELECT gun_num, data_type, '', COUNT(*) FROM fill_total WHERE data_type IN (3, 4)"
        " GROUP BY gun_num, data_type) WHERE n <> 1",
    };
    // Each statement counts violations, so 0 passes. The first two compare daily (first 10
    // characters of fill_time) and monthly (first 7) totals of kinds 1 and 2. The third checks
    // kinds 3 and 4 per gun, and the last finds duplicate total rows. A missing total shows up as
    // a NULL t.id.
    for (const char* sql : checks) EXPECT_EQ(number(file, sql), 0u) << sql;
  }

  test::Station station_;
};

// Each fuelling runs two steps, 250 ms apart.
sim::Fuelling quick() { return {.price = 7000, .volumeStep = 700, .steps = 2, .finishedLists = 2, .tick = 250ms}; }

TEST_F(StoreSafety, AReadOnlyBackupDriveNeverStopsTheMasterAndTheBackupCatchesUpWithoutARestart) {
  readOnly(true);  // at first start: the backup folder cannot even be made
  // An assertion or skip inside readOnly leaves only that helper, so the test stops here itself.
  if (HasFatalFailure() || IsSkipped()) return;
  BoxSim box(station_.portsFile());
  idleGun(box, 1);
  box.SetStatusInterval(250ms);
  start();
  login();
  // The gun is configured while the backup is away: the master holds it, so it succeeds.
  ASSERT_EQ(test::Post(station_.apiPorts()[0], "/webapi/v1/sys/add_gun_info",
                       R"({"gun_num":"1","oil_type":"92#","color":"red"})")
                .body,
            R"({"code":1000,"data":"","msg":"成功"})");
  // Fuelling starts only once the service has sent gun 1 a frame of kind 0x11.
  ASSERT_TRUE(test::WaitFor([&box] { return !box.Frames(1, 0x11).empty(); }, 30s)) << station_.err();

  std::size_t expected = 0;
  std::vector<sim::Transaction> made;
  auto fuel = [&](int times) {
    // Periodic status reports stop while the script drives the gun and are turned back on after
    // the checks.
    box.SetStatusInterval(0ms);
    sim::FuellingScript script(box, 1);
    script.Start(quick(), times);
    ASSERT_TRUE(test::WaitFor([&script] { return script.done(); }, 120s));
    for (const auto& t : script.made()) made.push_back(t);
    expected += times;
    // expected is cumulative across calls. The master must reach it even while the backup cannot
    // be written.
    ASSERT_TRUE(test::WaitFor([&] { return overallCount(master()) == expected; }, 60s)) << station_.err();
    EXPECT_EQ(number(master(), "SELECT COUNT(*) FROM fill_detail"), expected);
    box.SetStatusInterval(250ms);
  };
  auto level = [&] {
    ASSERT_TRUE(test::WaitFor([&] {
      // Passes only when both tables match exactly. This shows that the backup caught up while the
      // service kept running.
      return rows(backup(), kDetails) == rows(master(), kDetails) && rows(backup(), kTotals) == rows(master(), kTotals);
    }, 60s)) << station_.err();
    // The gun configured while the backup was unwritable reached the backup too.
    EXPECT_EQ(number(backup(), "SELECT COUNT(*) FROM sys_info WHERE type = 'gun_cfg'"), 1u);
    expectSound(master(), made);
    expectSound(backup(), made);
  };

  fuel(2);
  // The backup folder could not be created, so no backup file exists yet.
  EXPECT_FALSE(test::FileExists(backup()));
  readOnly(false);
  level();

  readOnly(true);  // while running
  fuel(2);
  // While D: is read-only, the backup lags behind the master.
  EXPECT_LT(number(backup(), "SELECT COUNT(*) FROM fill_detail"), expected);
  readOnly(false);
  level();

  readOnly(true);  // across a restart
  fuel(1);
  station_.stop();
  // Clears the frame log so the wait below sees only frames sent after the restart.
  box.ClearLog();
  start();
  login();
  ASSERT_TRUE(test::WaitFor([&box] { return !box.Frames(1, 0x11).empty(); }, 30s)) << station_.err();
  fuel(2);
  EXPECT_LT(number(backup(), "SELECT COUNT(*) FROM fill_detail"), expected);
  readOnly(false);
  level();
  // The three phases fuelled 2, 2 and 1+2 times, which makes 7.
  EXPECT_EQ(made.size(), 7u);
}

TEST_F(StoreSafety, TwentyKillsWhileTwoGunsFuelLoseAndDoubleNothing) {
  // Starting once creates both files. After the stop, gun configurations are written straight into
  // each file.
  start();
  station_.stop();
  for (const auto& f : {master(), backup()})
    for (int g : {1, 2})
      ASSERT_TRUE(test::sqlite::Exec(f, "INSERT INTO sys_info (type, data, created_at, updated_at) VALUES ('gun_cfg', '" +
                                            std::to_string(g) + "', '2024-01-01 00:00:00', '2024-01-01 00:00:00')"));
  BoxSim box(station_.portsFile());
  idleGun(box, 1);
  idleGun(box, 2);
  box.SetStatusInterval(250ms);
  auto one = std::make_unique<sim::FuellingScript>(box, 1);
  auto two = std::make_unique<sim::FuellingScript>(box, 2);
  // 100000 runs keep both guns fuelling until the scripts are reset.
  one->Start(quick(), 100000);
  two->Start(quick(), 100000);

  std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> pause(0, 1500);
  for (int kill = 0; kill < 20; ++kill) {
    start();
    login();
    // Mostly while transactions are being stored; now and then earlier.
    const std::size_t before = number(master(), "SELECT COUNT(*) FROM fill_detail");
    // Kills 3, 7, 11, 15 and 19 come without waiting; the others wait for a new detail row first.
    // A timeout in that wait is ignored, and the kill still follows.
    if (kill % 4 != 3)
      test::WaitFor([&] { return number(master(), "SELECT COUNT(*) FROM fill_detail") > before; }, 20s);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(gen)));
    station_.kill();
  }
  one.reset();  // joins: nothing is made after this
  two.reset();
  std::vector<sim::Transaction> made;
  for (int g : {1, 2})
    for (const auto& [n, bytes] : box.GunCopy(g).transactions) (void)bytes, made.push_back({.index = n, .devId = std::uint16_t(g)});
  idleGun(box, 1);
  idleGun(box, 2);
  ASSERT_GT(made.size(), 20u);

  start();
  login();
  // The wait ends at ">=", so duplicates also end it. expectSound then catches them as surplus
  // rows.
  ASSERT_TRUE(test::WaitFor([&] {
    return number(master(), "SELECT COUNT(*) FROM fill_detail") >= made.size() &&
           number(backup(), "SELECT COUNT(*) FROM fill_detail") >= made.size() &&
           overallCount(backup()) >= made.size();
  }, 120s)) << station_.err();
  // Stops the service before the files are read, so no writer is active during the checks.
  station_.stop();
  expectSound(master(), made);
  expectSound(backup(), made);
  EXPECT_EQ(rows(backup(), kDetails), rows(master(), kDetails));
}

}  // namespace
}  // namespace veltora
