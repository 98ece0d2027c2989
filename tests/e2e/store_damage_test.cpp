// The real service started over a damaged master database: the damaged file
// is kept aside and the intact backup takes its place, with its accounts,
// guns and transactions; a damaged backup is rebuilt from the master; with
// both damaged the service goes on with a fresh store and says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "harness/sqlite.h"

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
  std::string master() const { return station_.file("Veltora.dll"); }
  std::string backup() const { return station_.driveD() + "/Program Files/PordaneServiceBackup/Veltora.dll"; }
  bool serving() {
    return test::WaitFor(
        [this] { return test::Post(station_.apiPorts()[0], "/webapi/v1/user/get_user", "{}").status == 200; }, 30s);
  }
  // A first start made both files; the station's rows are then put in both.
  void prepare() {
    station_.start();
    ASSERT_TRUE(serving()) << station_.err();
    ASSERT_TRUE(test::WaitFor([this] { return test::FileExists(backup()); }));
    station_.stop();
    for (const auto& f : {master(), backup()}) {
      std::string err;
      ASSERT_TRUE(test::sqlite::Exec(f, kStationRows, &err)) << err;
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

}  // namespace
}  // namespace veltora
