// The real service started over a damaged master database: the damaged file
// is kept aside and the intact backup takes its place, with its accounts,
// guns and transactions; a damaged backup is rebuilt from the master; with
// both damaged the service goes on with a fresh store and says so. A backup
// damaged where only a whole check finds it is never restored over a missing
// master, and a master damaged that way is found and healed after start.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "harness/sqlite.h"
#include "sim/box_sim.h"
#include "sim/gun_board.h"

namespace veltora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kPlunkMd5 = "ebcc55be0ad756466dec4a29a90ca06c";

// The rows a station keeps, written into both files while the service is stopped.
const char* kStationRows =
    "INSERT INTO user_info (account_id, account, password, account_name, permissions, status, created_at, updated_at)"
    " VALUES ('1719740702001', 'shiftlead', 'ebcc55be0ad756466dec4a29a90ca06c', 'Lead', 'admin', 'normal',"
    " '2024-06-30 00:00:00', '2024-06-30 00:00:00');"
    "INSERT INTO sys_info (type, data, oil_type, data1, created_at, updated_at)"
    " VALUES ('gun_cfg', '3', '92#', '1719740702', '2024-06-30 00:00:00', '2024-06-30 00:00:00');"
    "INSERT INTO fill_detail (gun_num, detail_num, dev_num, sale, liter, md5, device_id, created_at, updated_at)"
    " VALUES (3, 41, 1, 70.0, 10.0, 'ABC', '4660', '2024-06-30 00:00:00', '2024-06-30 00:00:00');"
    "INSERT INTO fill_total (gun_num, data_type, sale, liter, fill_num, device_id, created_at, updated_at)"
    " VALUES (3, 4, 70.0, 10.0, 1, '4660', '2024-06-30 00:00:00', '2024-06-30 00:00:00');";

// `rows` card operations of a busy station, written in one statement.
std::string cardRows(int rows) {
  const std::string n = std::to_string(rows);
  return "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " + n +
         ") INSERT INTO card_log (log_type, card_num, card_id, card_holder, data1, data4, created_at, updated_at) "
         "SELECT 'recharge', x % 500, printf('%08X', x % 500), 'Holder', '10.000', 'success', "
         "datetime(1704067200 + x * 60, 'unixepoch'), datetime(1704067200 + x * 60, 'unixepoch') FROM n WHERE x <= " + n;
}

enum class Damage { randomBytes, header, pages, truncated, folder, empty };

struct DamageCase {
  const char* name;
  Damage damage;
};

void damage(const std::string& file, Damage how) {
  std::string bytes = test::ReadFile(file);
  ASSERT_GT(bytes.size(), 8192u);
  std::mt19937 gen(7);
  auto noise = [&gen](std::string& s, size_t from, size_t n) {
    for (size_t i = from; i < from + n && i < s.size(); ++i) s[i] = static_cast<char>(gen());
  };
  switch (how) {
    case Damage::randomBytes:
      noise(bytes, 0, bytes.size());
      break;
    case Damage::header:
      noise(bytes, 0, 100);
      break;
    case Damage::pages:
      noise(bytes, 4096, bytes.size() - 4096);  // every page but the first
      break;
    case Damage::truncated:
      bytes.resize(4096 + 100);
      break;
    case Damage::folder:
      fs::remove(file);
      fs::create_directories(file + "/inside");
      return;
    case Damage::empty:
      bytes.clear();
      break;
  }
  test::WriteFile(file, bytes);
}

class DamagedStore : public ::testing::Test {
 protected:
  explicit DamagedStore(test::Options o = {}) : station_(std::move(o)) {}
  std::string master() const { return station_.file("Veltora.dll"); }
  std::string backup() const { return station_.driveD() + "/Program Files/PordaneServiceBackup/Veltora.dll"; }
  bool serving() {
    return test::WaitFor(
        [this] { return test::Post(station_.apiPorts()[0], "/webapi/v1/user/get_user", "{}").status == 200; }, 30s);
  }
  // A first start made both files; the station's rows are then put in both,
  // with `cards` card operations.
  void prepare(int cards = 0) {
    station_.start();
    ASSERT_TRUE(serving()) << station_.err();
    ASSERT_TRUE(test::WaitFor([this] { return test::FileExists(backup()); }));
    station_.stop();
    for (const auto& f : {master(), backup()}) {
      std::string err;
      ASSERT_TRUE(test::sqlite::Exec(f, kStationRows, &err)) << err;
      ASSERT_TRUE(test::sqlite::Exec(f, cardRows(cards), &err)) << err;
    }
  }
  std::string login(const std::string& account) {
    const std::string body = R"({"app_id":"front","time":"1","nonce_str":"n","sign":")" + test::Sign("front", "1", "n") +
                             R"(","account":")" + account + R"(","password":"plunk"})";
    return test::Post(station_.apiPorts()[0], "/webapi/v1/user/log_in", body).body;
  }
  // Files (or folders) kept aside beside `file`.
  std::vector<std::string> asides(const std::string& file) {
    std::vector<std::string> out;
    const fs::path p(file);
    for (const auto& e : fs::directory_iterator(p.parent_path()))
      if (e.path().filename().string().rfind(p.filename().string() + ".damaged-", 0) == 0) out.push_back(e.path());
    return out;
  }
  std::string value(const std::string& file, const std::string& sql) {
    return test::sqlite::SelectValue(file, sql).value_or("none");
  }

  test::Station station_;
};

class DamagedMaster : public DamagedStore, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedMaster, IsKeptAsideAndTheBackupTakesItsPlace) {
  prepare();
  const std::string before = test::ReadFile(master());
  damage(master(), GetParam().damage);
  station_.start();
  ASSERT_TRUE(serving()) << station_.err();
  EXPECT_EQ(login("shiftlead"), R"({"code":1000,"data":"","msg":"成功"})");
  EXPECT_EQ(value(master(), "SELECT COUNT(*) FROM sys_info WHERE type = 'gun_cfg' AND data = '3'"), "1");
  EXPECT_EQ(value(master(), "SELECT COUNT(*) FROM fill_detail WHERE gun_num = 3 AND detail_num = 41"), "1");
  EXPECT_EQ(value(master(), "SELECT fill_num FROM fill_total WHERE gun_num = 3 AND data_type = 4"), "1");
  EXPECT_EQ(value(master(), "PRAGMA integrity_check"), "ok");
  const auto kept = asides(master());
  ASSERT_EQ(kept.size(), 1u);
  if (GetParam().damage == Damage::folder)
    EXPECT_TRUE(fs::is_directory(kept[0] + "/inside"));
  else
    EXPECT_NE(test::ReadFile(kept[0]), before);  // the damaged bytes, as they were
  EXPECT_TRUE(asides(backup()).empty());
  EXPECT_NE(test::ReadFile(station_.file("err.log")).find("主数据库文件损坏，已另存为: " + kept[0]), std::string::npos)
      << test::ReadFile(station_.file("err.log"));
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedMaster,
                         ::testing::Values(DamageCase{"RandomBytes", Damage::randomBytes},
                                           DamageCase{"Header", Damage::header}, DamageCase{"Pages", Damage::pages},
                                           DamageCase{"Truncated", Damage::truncated},
                                           DamageCase{"Folder", Damage::folder}, DamageCase{"Empty", Damage::empty}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DamagedStore, ADamagedBackupIsKeptAsideAndRebuiltFromTheMaster) {
  prepare();
  damage(backup(), Damage::header);
  station_.start();
  ASSERT_TRUE(serving()) << station_.err();
  ASSERT_EQ(asides(backup()).size(), 1u);
  EXPECT_EQ(value(backup(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(value(backup(), "SELECT COUNT(*) FROM user_info WHERE account = 'shiftlead'"), "1");
  EXPECT_EQ(value(backup(), "SELECT COUNT(*) FROM fill_detail WHERE detail_num = 41"), "1");
  EXPECT_TRUE(asides(master()).empty());
}

TEST_F(DamagedStore, WithBothDamagedTheServiceGoesOnWithAFreshStoreAndSaysSo) {
  prepare();
  damage(master(), Damage::randomBytes);
  damage(backup(), Damage::header);
  station_.start();
  ASSERT_TRUE(serving()) << station_.err();
  EXPECT_EQ(login("admin"), R"({"code":1000,"data":"","msg":"成功"})");
  EXPECT_EQ(value(master(), "SELECT COUNT(*) FROM fill_detail"), "0");
  EXPECT_EQ(value(master(), std::string("SELECT COUNT(*) FROM user_info WHERE password = '") + kPlunkMd5 + "'"), "1");
  EXPECT_TRUE(test::WaitFor([this] { return value(backup(), "SELECT COUNT(*) FROM user_info") == "1"; }));
  EXPECT_EQ(asides(master()).size(), 1u);
  EXPECT_EQ(asides(backup()).size(), 1u);
  const std::string said = "主备数据库文件均已损坏";
  EXPECT_NE(test::ReadFile(station_.file("err.log")).find(said), std::string::npos);
  EXPECT_NE(station_.err().find("Fatal Error: " + said), std::string::npos) << station_.err();
}

// ---- Damage that only a whole check finds, with the box and a fuelling gun.

using sim::BoxSim;

// The middle third of the file's bytes zeroed.
void zeroMiddle(const std::string& file) {
  std::string bytes = test::ReadFile(file);
  ASSERT_GT(bytes.size(), 3u * 4096u);
  std::fill(bytes.begin() + static_cast<long>(bytes.size() / 3), bytes.begin() + static_cast<long>(2 * bytes.size() / 3),
            '\0');
  test::WriteFile(file, bytes);
}

class FuellingStore : public DamagedStore {
 protected:
  explicit FuellingStore(test::Options o = {}) : DamagedStore(std::move(o)) {}

  // Starts the service with gun 1 idle on the box, logs in as `account` and
  // configures the gun; the box then polls it.
  void startWithGun(const std::string& account) {
    box_ = std::make_unique<BoxSim>(station_.portsFile());
    box_->Edit(1, [](sim::Gun& g) {
      g.present = true;
      g.bus = 0;
      g.state = 1;
      g.price = 7000;
    });
    box_->SetStatusInterval(std::chrono::milliseconds(250));
    station_.start();
    ASSERT_TRUE(serving()) << station_.err();
    ASSERT_EQ(login(account), R"({"code":1000,"data":"","msg":"成功"})");
    ASSERT_EQ(test::Post(station_.apiPorts()[0], "/webapi/v1/sys/add_gun_info",
                         R"({"gun_num":"1","oil_type":"92#","color":"red"})")
                  .body,
              R"({"code":1000,"data":"","msg":"成功"})");
    ASSERT_TRUE(test::WaitFor([this] { return !box_->Frames(1, 0x11).empty(); }, 30s)) << station_.err();
  }
  // `times` transactions on gun 1, waited for until the master holds them.
  void fuel(int times) {
    box_->SetStatusInterval(std::chrono::milliseconds(0));
    sim::FuellingScript script(*box_, 1);
    script.Start({.price = 7000, .volumeStep = 700, .steps = 2, .finishedLists = 2, .tick = 250ms}, times);
    ASSERT_TRUE(test::WaitFor([&script] { return script.done(); }, 120s));
    made_ += times;
    box_->SetStatusInterval(std::chrono::milliseconds(250));
    ASSERT_TRUE(test::WaitFor([this] { return details(master()) == made_ && details(backup()) == made_; }, 60s))
        << station_.err();
  }
  std::size_t details(const std::string& file) {
    auto v = test::sqlite::SelectValue(file, "SELECT COUNT(*) FROM fill_detail");
    return v ? std::stoul(*v) : 0;
  }

  std::unique_ptr<BoxSim> box_;
  std::size_t made_ = 0;
};

struct AloneCase {
  const char* name;
  void (*damage)(const std::string& file);
};

class DamagedBackupAlone : public FuellingStore, public ::testing::WithParamInterface<AloneCase> {};

// The master is missing and the backup damaged: the backup is not restored
// over the master; the station starts with a fresh store at once, keeps the
// backup aside, says so, and stores transactions from the first fuelling.
TEST_P(DamagedBackupAlone, GivesAFreshStoreAtOnceThatStoresFromTheFirstFuelling) {
  prepare(20000);
  std::filesystem::remove(master());
  GetParam().damage(backup());
  startWithGun("admin");
  EXPECT_NE(login("shiftlead").find(R"("code":1001)"), std::string::npos);  // a row of the damaged backup
  ASSERT_EQ(asides(backup()).size(), 1u);
  const std::string said = "主数据库文件不存在且备用数据库文件损坏";
  EXPECT_NE(test::ReadFile(station_.file("err.log")).find(said), std::string::npos);
  EXPECT_NE(station_.err().find("Fatal Error: " + said), std::string::npos) << station_.err();
  fuel(1);
  for (const auto& f : {master(), backup()}) {
    EXPECT_EQ(value(f, "PRAGMA integrity_check"), "ok") << f;
    EXPECT_EQ(value(f, "SELECT COUNT(*) FROM card_log"), "0") << f;
    EXPECT_EQ(value(f, "SELECT COUNT(*) FROM fill_total WHERE gun_num = 1 AND data_type = 4 AND fill_num = 1"), "1") << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedBackupAlone,
                         ::testing::Values(AloneCase{"ZeroedInTheMiddle", zeroMiddle},
                                           AloneCase{"RandomBytes",
                                                     [](const std::string& f) { damage(f, Damage::randomBytes); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole checks start this long after start (stretched as the waits are),
// so the test can see the API answer over the damaged master and store a
// transaction before the heal.
std::string checkDelayMs() { return std::to_string(test::Scaled(20s).count()); }

class MasterDamagedInItsMiddle : public FuellingStore {
 protected:
  MasterDamagedInItsMiddle() : FuellingStore(test::Options{.env = {{"VELTORA_STORE_CHECK_DELAY_MS", checkDelayMs()}}}) {}
};

// Damage in the middle pages of the master passes the start: the API answers
// over it, and the background check finds it, keeps it aside and puts the
// backup in its place. The backup had every row, also the transaction stored
// before the heal; nothing goes into the damaged file once it is found.
TEST_F(MasterDamagedInItsMiddle, IsFoundAfterStartAndHealedFromTheBackupWithNothingLost) {
  prepare(20000);
  ASSERT_TRUE(test::sqlite::ZeroMiddleLeaves(master(), "card_log", 8));
  const std::string log = station_.file("err.log");
  startWithGun("shiftlead");  // a row of the station, read from the damaged master
  EXPECT_TRUE(asides(master()).empty()) << "found before the API answered";
  made_ = 1;  // the station's transaction
  fuel(1);
  // Stored while the damage was still unfound, so it went into both files.
  ASSERT_TRUE(asides(master()).empty()) << "healed before the transaction was stored";
  ASSERT_EQ(test::ReadFile(log).find("后台检查发现主数据库文件损坏"), std::string::npos);

  ASSERT_TRUE(test::WaitFor([this] { return asides(master()).size() == 1; }, 60s)) << test::ReadFile(log);
  const std::string kept = asides(master())[0];
  const std::string said = "主数据库文件损坏，已另存损坏的文件并从备用数据库恢复";
  ASSERT_TRUE(test::WaitFor([&] { return station_.err().find("Fatal Error: " + said) != std::string::npos; }))
      << station_.err();
  EXPECT_NE(test::ReadFile(log).find("后台检查发现主数据库文件损坏"), std::string::npos);
  EXPECT_NE(test::ReadFile(log).find(said), std::string::npos);
  EXPECT_NE(value(kept, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(value(master(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(value(master(), "SELECT COUNT(*) FROM card_log"), "20000");
  EXPECT_EQ(value(master(), "SELECT COUNT(*) FROM user_info WHERE account = 'shiftlead'"), "1");
  EXPECT_EQ(value(master(), "SELECT COUNT(*) FROM fill_detail WHERE gun_num = 3 AND detail_num = 41"), "1");
  EXPECT_EQ(details(master()), 2u);  // the station's transaction and the one fuelled before the heal
  const std::string inKept = value(kept, "SELECT COUNT(*) FROM fill_detail");
  EXPECT_EQ(inKept, "2");

  fuel(2);
  EXPECT_EQ(value(kept, "SELECT COUNT(*) FROM fill_detail"), inKept);
  EXPECT_EQ(details(backup()), details(master()));
  EXPECT_EQ(value(backup(), "SELECT COUNT(*) FROM card_log"), "20000");
  EXPECT_EQ(login("shiftlead"), R"({"code":1000,"data":"","msg":"成功"})");
  EXPECT_TRUE(asides(backup()).empty());
}

}  // namespace
}  // namespace veltora
