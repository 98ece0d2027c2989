// Both files in-process: copies between them, the unset backup, the dual
// write, account ids and the card user number rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <atomic>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "dataAccess/database/database.h"
#include "harness/harness.h"
#include "harness/sqlite.h"
#include "util/config/config.h"
#include "util/log/log.h"

namespace veltora::database {
namespace {

namespace fs = std::filesystem;
using test::FileExists;
using test::TempDir;

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(prog());
    log::detail::SetErrorFile(dir_.path() + "/err.log");
    config::info = {};
    detail::ResetForTest();
    detail::SetRetryIntervalForTest(std::chrono::seconds(60));
    detail::SetPathsForTest(prog() + "/Veltora.dll", backupFolder());
    detail::SetBackgroundCheckForTest(false);  // run by the tests that need it, when they need it
  }
  void TearDown() override {
    detail::ResetForTest();
    detail::SetBackgroundCheckForTest(true);
    detail::SetBackupRetryForTest(std::chrono::milliseconds(2000));
    detail::SetCopyStepHookForTest(nullptr);
    detail::SetPathsForTest("", "");
  }
  std::string prog() const { return dir_.path() + "/prog"; }
  std::string backupFolder() const { return dir_.path() + "/D/Program Files/PordaneServiceBackup"; }
  std::string master() const { return prog() + "/Veltora.dll"; }
  std::string backup() const { return backupFolder() + "/Veltora.dll"; }
  std::string errLog() const { return test::ReadFile(dir_.path() + "/err.log"); }
  // Files kept aside beside `file`.
  static std::vector<std::string> asides(const std::string& file) {
    std::vector<std::string> out;
    const fs::path p(file);
    for (const auto& e : fs::directory_iterator(p.parent_path()))
      if (e.path().filename().string().rfind(p.filename().string() + ".damaged-", 0) == 0) out.push_back(e.path());
    return out;
  }
  static std::string value(const std::string& file, const std::string& sql) {
    return test::sqlite::SelectValue(file, sql).value_or("none");
  }
  // A started store whose two files hold `rows` card_log rows, then closed.
  void twoFilesWithRows(int rows) {
    Init();
    for (Db* db : {&MasterDb(), &SecondaryDb()})
      ASSERT_TRUE(db->Exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
                           "INSERT INTO card_log (log_type, card_num, card_id, data1, created_at) SELECT 'recharge', x, "
                           "printf('%08X', x), printf('%0200d', x), datetime(1704067200 + x, 'unixepoch') FROM n",
                           {rows})
                      .ok());
    detail::ResetForTest();
  }

  TempDir dir_;
};

// A database of about 4 MB, so that a copy takes many steps.
void makeBigDatabase(const std::string& path, int rows) {
  test::WriteFile(path, "");
  Db db("source");
  ASSERT_TRUE(db.Open(path).ok());
  ASSERT_TRUE(db.SyncTable(CardLog::table()).ok());
  ASSERT_TRUE(db.Exec("BEGIN").ok());
  for (int i = 0; i < rows; ++i) {
    CardLog l{.CardNum = i, .Data1 = std::string(16 * 1024, 'a' + i % 26)};
    ASSERT_TRUE(db.Insert(l).ok());
  }
  ASSERT_TRUE(db.Exec("COMMIT").ok());
}

std::int64_t cardLogRows(const std::string& path) {
  Db db("check");
  if (!db.Open(path).ok()) return -1;
  return db.Count<CardLog>().value;
}

int gSteps = 0;
bool stopHalfWay(int remaining, int total) {
  ++gSteps;
  return remaining > total / 2;
}

TEST_F(Store, ACopyCutShortLeavesNoFileAndTheNextCopySucceeds) {
  std::string from = dir_.path() + "/from.db";
  std::string to = prog() + "/Veltora.dll";
  makeBigDatabase(from, 250);

  gSteps = 0;
  detail::SetCopyStepHookForTest(stopHalfWay);
  std::string err = detail::CopyDatabase(from, to);
  EXPECT_EQ(err, "copy interrupted");
  EXPECT_GT(gSteps, 1);  // it really was half-way
  EXPECT_FALSE(FileExists(to));
  EXPECT_FALSE(FileExists(to + ".tmp"));
  EXPECT_FALSE(FileExists(to + ".tmp-journal"));

  detail::SetCopyStepHookForTest(nullptr);
  test::WriteFile(to + ".tmp", "leftover of a copy cut short by a crash");
  ASSERT_EQ(detail::CopyDatabase(from, to), "");
  EXPECT_EQ(cardLogRows(to), 250);
  EXPECT_FALSE(FileExists(to + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A source that is not a database leaves nothing either.
  test::WriteFile(from, std::string(8192, 'x'));
  std::string other = prog() + "/other.dll";
  EXPECT_NE(detail::CopyDatabase(from, other), "");
  EXPECT_FALSE(FileExists(other));
  EXPECT_FALSE(FileExists(other + ".tmp"));
}

// A writer that died mid-transaction left its journal; the master was then
// deleted. The restored file must not get that journal rolled into it.
TEST_F(Store, AnOrphanJournalIsNotAppliedToTheCopy) {
  std::string from = dir_.path() + "/from.db";
  std::string to = prog() + "/Veltora.dll";
  makeBigDatabase(from, 250);
  makeBigDatabase(to, 20);
  std::string hot;
  {
    Db db("writer");
    ASSERT_TRUE(db.Open(to).ok());
    ASSERT_TRUE(db.Exec("PRAGMA cache_size = 10").ok());  // spills: the journal gets its header
    ASSERT_TRUE(db.Exec("BEGIN").ok());
    ASSERT_TRUE(db.Exec("UPDATE card_log SET data1 = upper(data1)").ok());
    hot = test::ReadFile(to + "-journal");
    ASSERT_TRUE(db.Exec("ROLLBACK").ok());
  }
  ASSERT_EQ(hot.substr(0, 8), std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8)) << "no hot journal";
  fs::remove(to);
  test::WriteFile(to + "-journal", hot);

  ASSERT_EQ(detail::CopyDatabase(from, to), "");
  EXPECT_EQ(cardLogRows(to), 250);
  Db check("check");
  ASSERT_TRUE(check.Open(to).ok());
  auto ok = check.Query("PRAGMA integrity_check");
  ASSERT_TRUE(ok.ok()) << ok.error;
  EXPECT_EQ(AsText(ok.value.rows.at(0).at(0)), "ok");
}

TEST_F(Store, AFailedRestoreCreatesNoFreshMasterOverTheBackup) {
  fs::create_directories(backupFolder());
  makeBigDatabase(backupFolder() + "/Veltora.dll", 250);
  detail::SetCopyStepHookForTest(stopHalfWay);
  Init();
  EXPECT_FALSE(FileExists(prog() + "/Veltora.dll"));
  EXPECT_NE(errLog().find("数据库文件拷贝失败: copy interrupted"), std::string::npos) << errLog();
  EXPECT_FALSE(MasterDb().IsOpen());
  // The backup is open and untouched; the next start restores it.
  EXPECT_EQ(cardLogRows(backupFolder() + "/Veltora.dll"), 250);
  detail::ResetForTest();
  detail::SetCopyStepHookForTest(nullptr);
  Init();
  ASSERT_TRUE(MasterDb().IsOpen());
  EXPECT_EQ(MasterDb().Count<CardLog>().value, 250);
}

TEST_F(Store, AnUnusableBackupNeverStopsTheMasterAndIsRebuiltWhenItWorks) {
  detail::SetBackupRetryForTest(std::chrono::milliseconds(50));
  // A file where the backup folder's parent should be: the folder cannot be made.
  test::WriteFile(dir_.path() + "/D", "");
  Init();
  ASSERT_TRUE(MasterDb().IsOpen());
  EXPECT_FALSE(SecondaryDb().IsOpen());
  EXPECT_TRUE(BackupBehind());
  EXPECT_NE(errLog().find("创建文件夹失败"), std::string::npos) << errLog();

  UserLog x{.LogType = "x"};
  EXPECT_TRUE(InsertBoth(x).ok());  // the master goes ahead
  EXPECT_EQ(MasterDb().Count(UserLog{.LogType = "x"}).value, 1);

  fs::remove(dir_.path() + "/D");
  ASSERT_TRUE(test::WaitFor([] { return !BackupBehind(); })) << errLog();
  ASSERT_TRUE(SecondaryDb().IsOpen());
  EXPECT_EQ(SecondaryDb().Count(UserLog{.LogType = "x"}).value, 1);
  EXPECT_EQ(SecondaryDb().Count(SysInfo{.Type = "recovery"}).value, 1);
  UserLog y{.LogType = "y"};
  EXPECT_TRUE(InsertBoth(y).ok());
  EXPECT_EQ(SecondaryDb().Count(UserLog{.LogType = "y"}).value, 1);
}

TEST_F(Store, ABackupWriteThatFailsIsReportedOnceAndTheRebuildBringsItLevel) {
  detail::SetBackupRetryForTest(std::chrono::hours(1));
  Init();
  ASSERT_TRUE(SecondaryDb().Exec("ALTER TABLE user_log RENAME TO user_log_away").ok());
  UserLog a{.LogType = "a"};
  PairStatus first = InsertBoth(a);
  EXPECT_TRUE(first.onBackup()) << first.error;
  UserInfo u{.AccountId = "7", .Account = "op"};
  UserLog b{.LogType = "b"};
  PairStatus second = WithLog(InsertBoth(u), b);  // behind: master only, success
  EXPECT_TRUE(second.ok()) << second.error;
  EXPECT_EQ(MasterDb().Count<UserLog>(Cond("log_type IN ('a', 'b')")).value, 2);
  std::string log = errLog();
  const std::string line = "备份数据库写入失败";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;

  detail::SetBackupRetryForTest(std::chrono::milliseconds(50));
  UserLog c{.LogType = "c"};
  EXPECT_TRUE(InsertBoth(c).ok());
  ASSERT_TRUE(test::WaitFor([] { return !BackupBehind(); }));
  EXPECT_EQ(SecondaryDb().Count<UserLog>(Cond("log_type IN ('a', 'b', 'c')")).value, 3);
  EXPECT_EQ(SecondaryDb().Count(UserInfo{.Account = "op"}).value, 1);
}

TEST_F(Store, ABackupLeftBehindByAStopBetweenTheTwoSidesIsRebuiltAtStart) {
  Init();
  UserLog a{.LogType = "a"};
  ASSERT_TRUE(InsertBoth(a).ok());
  detail::ResetForTest();
  // The master's side of a pair committed, the backup's never came.
  {
    Db m("m");
    ASSERT_TRUE(m.Open(prog() + "/Veltora.dll").ok());
    UserLog lost{.LogType = "lost"};
    ASSERT_TRUE(m.Insert(lost).ok());
    ASSERT_TRUE(m.SetUserVersion(m.UserVersion().value + 1).ok());
  }
  Init();
  EXPECT_EQ(SecondaryDb().Count(UserLog{.LogType = "lost"}).value, 1);
  EXPECT_EQ(SecondaryDb().Count(UserLog{.LogType = "a"}).value, 1);
  EXPECT_NE(errLog().find("备用数据库落后于主数据库"), std::string::npos);
  // Level files are not copied again.
  detail::ResetForTest();
  std::string before = errLog();
  Init();
  EXPECT_EQ(errLog().find("备用数据库落后于主数据库", before.size()), std::string::npos);
}

TEST_F(Store, ConcurrentDualWritesGiveBothFilesTheSameRowsAndIds) {
  Init();
  ASSERT_TRUE(MasterDb().IsOpen() && SecondaryDb().IsOpen());
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        CardLog l{.LogType = "sell", .CardNum = t * 100 + i};
        EXPECT_TRUE(InsertBoth(l).ok());
      }
    });
  }
  for (auto& w : writers) w.join();
  auto rows = [](Db& db) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const CardLog& l : db.Find<CardLog>(Cond().OrderBy("id ASC")).value) out.emplace_back(l.Id, l.CardNum);
    return out;
  };
  auto master = rows(MasterDb());
  EXPECT_EQ(master.size(), 160u);
  EXPECT_EQ(master, rows(SecondaryDb()));
}

TEST_F(Store, ALogRowFollowsOnlyAChangeThatSucceeded) {
  Init();
  UserInfo u{.AccountId = "1", .Account = "op", .Status = "normal"};
  ASSERT_TRUE(InsertBoth(u).ok());

  UserLog failedLog{.Account = "op", .LogType = "update"};
  PairStatus bad = WithLog(UpdateBoth(UserInfo{}, {"no_such_column"}, Cond("account_id = ?", "1")), failedLog);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.failed, Step::master);
  EXPECT_EQ(MasterDb().Count<UserLog>(Cond("log_type = ?", "update")).value, 0);

  UserLog goodLog{.Account = "op", .LogType = "update"};
  PairStatus good = WithLog(UpdateBoth(UserInfo{.Password = ""}, {"password"}, Cond("account_id = ?", "1")), goodLog);
  EXPECT_TRUE(good.ok()) << good.error;
  EXPECT_EQ(good.rows, 1);
  for (Db* db : {&MasterDb(), &SecondaryDb()}) {
    EXPECT_EQ(db->Count<UserLog>(Cond("log_type = ?", "update")).value, 1);
    EXPECT_EQ(db->Count(UserInfo{.Account = "op"}).value, 1);
  }
  PairStatus gone = SoftDeleteBoth<UserInfo>(Cond("account_id = ?", "1"));
  EXPECT_TRUE(gone.ok()) << gone.error;
  for (Db* db : {&MasterDb(), &SecondaryDb()}) EXPECT_EQ(db->Count(UserInfo{.Account = "op"}).value, 0);
}

// A clock that moves one second each time it is read.
std::atomic<std::int64_t> ticks{0};
Time ticking() { return Time{} + std::chrono::seconds(1700000000 + ticks++); }

// A pair whose two sides fall in different seconds gives both files the same
// automatic times: a row is known by its creation time in either file.
TEST_F(Store, BothFilesGetThePairsTimes) {
  Init();
  detail::SetClockForTest(ticking);
  CardLog row{.LogType = "remote_recharge", .CardId = "12345678"};
  ASSERT_TRUE(InsertBoth(row).ok());
  ASSERT_TRUE(UpdateBoth(CardLog{.Data4 = "success"}, {"data4"}, Cond("card_id = ?", "12345678")).ok());
  detail::SetClockForTest(nullptr);
  auto m = MasterDb().First<CardLog>(Cond("card_id = ?", "12345678"));
  auto b = SecondaryDb().First<CardLog>(Cond("card_id = ?", "12345678"));
  ASSERT_TRUE(m.value && b.value);
  EXPECT_EQ(m.value->CreatedAt, b.value->CreatedAt);
  EXPECT_EQ(m.value->UpdatedAt, b.value->UpdatedAt);
}

// The account writers change each file on its own; their sides are counted
// like a pair's, so a stop between them is seen at start, and a failed backup
// side leaves the backup to its rebuild.
// A backup opened by the first pair is made as a copy of the master before
// that pair's change: the change reaches it once.
TEST_F(Store, ABackupOpenedByThePairItselfGetsTheChangeOnce) {
  UserLog first{.LogType = "first"};
  ASSERT_TRUE(InsertBoth(first).ok());
  ASSERT_TRUE(SecondaryDb().IsOpen());
  EXPECT_EQ(MasterDb().Count(UserLog{.LogType = "first"}).value, 1);
  EXPECT_EQ(SecondaryDb().Count(UserLog{.LogType = "first"}).value, 1);
  detail::ResetForTest();
  fs::remove(backup());
  SideStatus st = EachSide([](Db& db) {
    UserLog second{.LogType = "second"};
    return Result<std::int64_t>{1, db.Insert(second).error};
  });
  EXPECT_TRUE(st.master.ok() && st.backup.ok());
  EXPECT_EQ(SecondaryDb().Count(UserLog{.LogType = "second"}).value, 1);
}

TEST_F(Store, EachSideCountsBothFilesAndAFailedBackupSideIsRebuilt) {
  detail::SetBackupRetryForTest(std::chrono::hours(1));
  Init();
  UserInfo u{.AccountId = "1", .Account = "op", .Status = "normal"};
  ASSERT_TRUE(InsertBoth(u).ok());
  std::int64_t m0 = MasterDb().UserVersion().value, b0 = SecondaryDb().UserVersion().value;
  auto setPassword = [](const std::string& pw) {
    return EachSide([pw](Db& db) { return db.Update(UserInfo{.Password = pw}, {"password"}, Cond("account_id = ?", "1")); });
  };
  SideStatus st = setPassword("x");
  EXPECT_TRUE(st.master.ok() && st.backup.ok() && !st.backupSkipped);
  EXPECT_EQ(MasterDb().UserVersion().value, m0 + 1);
  EXPECT_EQ(SecondaryDb().UserVersion().value, b0 + 1);

  ASSERT_TRUE(MasterDb().Exec("ALTER TABLE user_info RENAME TO user_info_away").ok());
  st = setPassword("y");
  EXPECT_FALSE(st.master.ok());
  EXPECT_TRUE(st.backup.ok()) << st.backup.error;
  EXPECT_EQ(SecondaryDb().Count(UserInfo{.Password = "y"}).value, 1);
  ASSERT_TRUE(MasterDb().Exec("ALTER TABLE user_info_away RENAME TO user_info").ok());

  ASSERT_TRUE(SecondaryDb().Exec("ALTER TABLE user_info RENAME TO user_info_away").ok());
  st = setPassword("z");
  EXPECT_TRUE(st.master.ok());
  EXPECT_FALSE(st.backup.ok());
  EXPECT_TRUE(BackupBehind());
  st = setPassword("w");
  EXPECT_TRUE(st.master.ok() && st.backup.ok() && st.backupSkipped);
  detail::SetBackupRetryForTest(std::chrono::milliseconds(50));
  ASSERT_TRUE(test::WaitFor([] { return !BackupBehind(); }));
  EXPECT_EQ(SecondaryDb().Count(UserInfo{.Password = "w"}).value, 1);
}

// A lookup by another task while a pair is in flight waits for it instead of
// running inside its transaction: it never sees a row that is rolled back.
TEST_F(Store, ALookupDuringAWriteSeesOnlyCommittedRows) {
  Init();
  std::promise<void> inserted;
  std::thread writer([&inserted] {
    PairStatus st = Both([&inserted](Db& db) -> Result<std::int64_t> {
      CardLog l{.LogType = "sell", .CardNum = 10001};
      if (Status s = db.Insert(l); !s.ok()) return {0, s.error};
      inserted.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return {0, "given up"};
    });
    EXPECT_FALSE(st.ok());
  });
  inserted.get_future().wait();
  auto sold = MasterDb().Aggregate<CardLog>("MAX(card_num)", Cond("log_type = ?", std::string("sell")));
  writer.join();
  ASSERT_TRUE(sold.ok()) << sold.error;
  EXPECT_EQ(AsInt(sold.value.at(0)), 0);
  EXPECT_EQ(MasterDb().Count<CardLog>().value, 0);
}

TEST_F(Store, CloseMakesEveryLaterUseFailWithoutReopening) {
  Init();
  ASSERT_TRUE(MasterDb().IsOpen());
  Close();
  EXPECT_EQ(errLog().find("关闭"), std::string::npos) << errLog();
  detail::SetRetryIntervalForTest(std::chrono::seconds(0));
  EXPECT_FALSE(MasterDb().IsOpen());
  EXPECT_FALSE(SecondaryDb().IsOpen());
  EXPECT_FALSE(MasterDb().Count<UserInfo>().ok());
  SysLog l{.LogType = "x"};
  EXPECT_EQ(InsertBoth(l).failed, Step::master);
  MasterDbInit();
  EXPECT_FALSE(MasterDb().IsOpen());
}

TEST_F(Store, AnIdHeldByAnActiveAccountIsDrawnAgain) {
  Init();
  auto second = [] { return std::int64_t{1719740702}; };
  std::mt19937_64 probe(7);
  std::string first = detail::DrawAccountId(MasterDb(), second, probe);
  EXPECT_EQ(first.size(), 13u);
  EXPECT_EQ(first.substr(0, 10), "1719740702");
  EXPECT_LE(std::stoi(first.substr(10)), 998);

  UserInfo holder{.AccountId = first, .Account = "a"};
  ASSERT_TRUE(MasterDb().Insert(holder).ok());
  std::mt19937_64 gen(7);
  std::string next = detail::DrawAccountId(MasterDb(), second, gen);
  EXPECT_NE(next, first);
  EXPECT_EQ(next.substr(0, 10), "1719740702");

  // A deleted account frees its id.
  ASSERT_TRUE(MasterDb().SoftDelete(UserInfo{.AccountId = first}).ok());
  std::mt19937_64 again(7);
  EXPECT_EQ(detail::DrawAccountId(MasterDb(), second, again), first);
}

// What each depth of the check finds in a file of 30,000 rows: the cheap one
// what a cut-short write or copy leaves at the header, the end of the file or
// the newest rows; only the whole one damage in the middle.
TEST_F(Store, TheCheapCheckFindsTheDamageOfACutShortCopyAndTheWholeOneTheRest) {
  twoFilesWithRows(30000);
  const std::string intact = test::ReadFile(master());
  const std::int64_t pageSize = std::stoll(value(master(), "PRAGMA page_size"));
  ASSERT_GT(intact.size(), 100u * static_cast<size_t>(pageSize));
  // The newest rows' leaf: the last card_log leaf in key order.
  const std::int64_t newest =
      std::stoll(value(master(), "SELECT pageno FROM dbstat WHERE name = 'card_log' AND pagetype = 'leaf' "
                                 "ORDER BY path DESC LIMIT 1"));
  enum class Found { nothing, cheap, whole };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    Found found;
  };
  auto rewrite = [&](std::function<void(std::string&)> edit) {
    return [edit, &intact](const std::string& file) {
      std::string bytes = intact;
      edit(bytes);
      test::WriteFile(file, bytes);
    };
  };
  const Case cases[] = {
      {"intact", rewrite([](std::string&) {}), Found::nothing},
      {"header", rewrite([](std::string& b) { b.replace(0, 16, 16, 'x'); }), Found::cheap},
      {"page sizes", rewrite([](std::string& b) { b[16] = 3; }), Found::cheap},
      {"cut inside a page", rewrite([&](std::string& b) { b.resize(b.size() - static_cast<size_t>(pageSize) / 2); }),
       Found::cheap},
      {"last pages cut", rewrite([&](std::string& b) { b.resize(b.size() - 4 * static_cast<size_t>(pageSize)); }),
       Found::cheap},
      {"newest rows zeroed",
       rewrite([&](std::string& b) { b.replace(static_cast<size_t>((newest - 1) * pageSize), static_cast<size_t>(pageSize), static_cast<size_t>(pageSize), '\0'); }),
       Found::cheap},
      {"random bytes", rewrite([](std::string& b) {
         std::mt19937 gen(3);
         for (char& c : b) c = static_cast<char>(gen());
       }),
       Found::cheap},
      {"middle leaves zeroed",
       [&](const std::string& file) {
         test::WriteFile(file, intact);
         ASSERT_TRUE(test::sqlite::ZeroMiddleLeaves(file, "card_log", 4));
       },
       Found::whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.path() + "/case.db";
    c.damage(file);
    const bool cheap = detail::CheckDatabase(file, true, detail::Depth::cheap) == detail::Health::damaged;
    const bool whole = detail::CheckDatabase(file, true, detail::Depth::whole) == detail::Health::damaged;
    EXPECT_EQ(cheap, c.found == Found::cheap);
    EXPECT_EQ(whole, c.found != Found::nothing);
    fs::remove(file);
  }
}

struct BackupDamage {
  const char* name;
  void (*damage)(const std::string& file);
};

class DamagedBackupAtRestore : public Store, public ::testing::WithParamInterface<BackupDamage> {};

// A backup that would be copied over a missing master is checked whole: a
// damaged one is kept aside and the store starts fresh at once.
TEST_P(DamagedBackupAtRestore, IsNeverCopiedOverAMissingMaster) {
  twoFilesWithRows(3000);
  fs::remove(master());
  GetParam().damage(backup());
  Init();
  ASSERT_TRUE(MasterDb().IsOpen());
  EXPECT_EQ(MasterDb().Count<CardLog>().value, 0);
  EXPECT_EQ(MasterDb().Count(UserInfo{.Account = "admin"}).value, 1);
  EXPECT_EQ(value(master(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(asides(backup()).size(), 1u);
  EXPECT_EQ(value(backup(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(value(backup(), "SELECT COUNT(*) FROM user_info WHERE account = 'admin'"), "1");
  EXPECT_NE(errLog().find("主数据库文件不存在且备用数据库文件损坏"), std::string::npos) << errLog();
  UserLog first{.LogType = "first"};
  EXPECT_TRUE(InsertBoth(first).ok());
  EXPECT_EQ(SecondaryDb().Count(UserLog{.LogType = "first"}).value, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedBackupAtRestore,
    ::testing::Values(
        BackupDamage{"MiddleLeavesZeroed",
                     [](const std::string& f) { ASSERT_TRUE(test::sqlite::ZeroMiddleLeaves(f, "card_log", 4)); }},
        BackupDamage{"RandomBytes",
                     [](const std::string& f) {
                       std::string b = test::ReadFile(f);
                       std::mt19937 gen(5);
                       for (char& c : b) c = static_cast<char>(gen());
                       test::WriteFile(f, b);
                     }},
        BackupDamage{"Empty", [](const std::string& f) { test::WriteFile(f, ""); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A backup rebuilt at start is open and level: it is not opened a second
// time (which failed as "already open" and rebuilt it again).
TEST_F(Store, ABackupRebuiltAtStartIsOpenedOnce) {
  twoFilesWithRows(100);
  std::string bytes = test::ReadFile(backup());
  bytes.replace(0, 16, 16, 'x');
  test::WriteFile(backup(), bytes);
  Init();
  EXPECT_EQ(asides(backup()).size(), 1u);
  EXPECT_TRUE(SecondaryDb().IsOpen());
  EXPECT_FALSE(BackupBehind());
  EXPECT_EQ(SecondaryDb().Count<CardLog>().value, 100);
  EXPECT_EQ(errLog().find("already open"), std::string::npos) << errLog();
  EXPECT_EQ(errLog().find("备份数据库写入失败"), std::string::npos) << errLog();
  UserLog after{.LogType = "after"};
  EXPECT_TRUE(InsertBoth(after).ok());
  EXPECT_EQ(SecondaryDb().Count(UserLog{.LogType = "after"}).value, 1);
}

// A sound file is opened on its start check's connection, and what the check
// saw of the schema decides what the start makes: a dropped index and column
// come back in both files, and the handles serve reads and pairs.
TEST_F(Store, AStartOnTheChecksConnectionMakesWhatEachFileLacks) {
  twoFilesWithRows(20);
  for (const std::string& file : {master(), backup()})
    ASSERT_TRUE(test::sqlite::Exec(file, "DROP INDEX idx_card_log_created_at; ALTER TABLE user_log DROP COLUMN notes"));
  Init();
  for (const std::string& file : {master(), backup()}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(value(file, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_card_log_created_at'"), "1");
    EXPECT_EQ(value(file, "SELECT COUNT(*) FROM pragma_table_info('user_log') WHERE name = 'notes'"), "1");
  }
  EXPECT_EQ(MasterDb().Count<CardLog>().value, 20);
  UserLog after{.LogType = "after", .Notes = "n"};
  EXPECT_TRUE(InsertBoth(after).ok());
  EXPECT_EQ(SecondaryDb().Count(UserLog{.LogType = "after"}).value, 1);
  EXPECT_EQ(errLog(), "");
}

// Damage in the middle of the master passes the start and is found by the
// whole check: the master is kept aside and replaced by the backup, which
// got every pair written since the start; later pairs go to the new files.
TEST_F(Store, AMasterFoundDamagedAfterStartIsReplacedByTheBackupWithNothingLost) {
  twoFilesWithRows(3000);
  ASSERT_TRUE(test::sqlite::ZeroMiddleLeaves(master(), "card_log", 4));
  Init();
  ASSERT_TRUE(asides(master()).empty());  // the cheap check at start let it pass
  UserLog before{.LogType = "before"};
  ASSERT_TRUE(InsertBoth(before).ok());
  detail::CheckWholeFilesForTest();
  const auto kept = asides(master());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(errLog().find("后台检查发现主数据库文件损坏"), std::string::npos) << errLog();
  EXPECT_NE(errLog().find("主数据库文件损坏，已另存损坏的文件并从备用数据库恢复"), std::string::npos) << errLog();
  EXPECT_EQ(value(master(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(MasterDb().Count<CardLog>().value, 3000);
  EXPECT_EQ(MasterDb().Count(UserLog{.LogType = "before"}).value, 1);
  UserLog after{.LogType = "after"};
  ASSERT_TRUE(InsertBoth(after).ok());
  for (Db* db : {&MasterDb(), &SecondaryDb()}) EXPECT_EQ(db->Count(UserLog{.LogType = "after"}).value, 1);
  EXPECT_EQ(value(kept[0], "SELECT COUNT(*) FROM user_log WHERE log_type = 'after'"), "0");
  EXPECT_TRUE(asides(backup()).empty());
}

TEST_F(Store, ABackupFoundDamagedAfterStartIsRebuiltFromTheMaster) {
  twoFilesWithRows(3000);
  ASSERT_TRUE(test::sqlite::ZeroMiddleLeaves(backup(), "card_log", 4));
  Init();
  ASSERT_TRUE(asides(backup()).empty());
  UserLog before{.LogType = "before"};
  ASSERT_TRUE(InsertBoth(before).ok());
  detail::CheckWholeFilesForTest();
  const auto kept = asides(backup());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(errLog().find("后台检查发现备用数据库文件损坏"), std::string::npos) << errLog();
  EXPECT_EQ(value(backup(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(SecondaryDb().Count<CardLog>().value, 3000);
  EXPECT_EQ(SecondaryDb().Count(UserLog{.LogType = "before"}).value, 1);
  UserLog after{.LogType = "after"};
  ASSERT_TRUE(InsertBoth(after).ok());
  EXPECT_EQ(SecondaryDb().Count(UserLog{.LogType = "after"}).value, 1);
  EXPECT_FALSE(BackupBehind());
  EXPECT_TRUE(asides(master()).empty());
}

// Pairs written while the check runs and heals: every one that succeeded is
// in both new files, and the two files hold the same rows.
TEST_F(Store, PairsWrittenWhileTheMasterIsHealedAreAllInBothFiles) {
  twoFilesWithRows(3000);
  ASSERT_TRUE(test::sqlite::ZeroMiddleLeaves(master(), "card_log", 4));
  Init();
  std::atomic<bool> stop{false};
  std::vector<std::int64_t> written;
  std::thread writer([&] {
    for (std::int64_t n = 1; !stop; ++n) {
      UserLog l{.LogType = "w", .Data1 = std::to_string(n)};
      if (InsertBoth(l).ok()) written.push_back(n);
    }
  });
  // The check of the backup that follows the heal steps aside for every
  // write: the writer stops once the master is healed, so that it can end.
  std::thread check([] { detail::CheckWholeFilesForTest(); });
  const bool healed = test::WaitFor([&] { return !asides(master()).empty(); });
  stop = true;
  writer.join();
  check.join();
  ASSERT_TRUE(healed);
  ASSERT_FALSE(written.empty());
  for (Db* db : {&MasterDb(), &SecondaryDb()}) {
    auto rows = db->Find(UserLog{.LogType = "w"}, Cond().OrderBy("id ASC"));
    ASSERT_TRUE(rows.ok());
    std::vector<std::int64_t> stored;
    for (const UserLog& l : rows.value) stored.push_back(std::stoll(l.Data1));
    EXPECT_EQ(stored, written);
  }
}

// A write that finds the file held by the whole check makes it step aside.
TEST_F(Store, TheWholeCheckStepsAsideForAWrite) {
  twoFilesWithRows(60000);
  Init();
  std::atomic<bool> done{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    while (!done) {
      UserLog l{.LogType = "w"};
      EXPECT_TRUE(InsertBoth(l).ok());
      ++writes;
    }
  });
  int interrupted = 0, runs = 0;
  for (; runs < 200 && interrupted == 0; ++runs)
    if (detail::CheckDatabase(master(), true, detail::Depth::yielding) == detail::Health::interrupted) ++interrupted;
  done = true;
  writer.join();
  EXPECT_EQ(interrupted, 1) << runs << " runs, " << writes << " writes";
}

// A master that refuses writes (full, then read-only) fails its pairs and is
// logged once until a write succeeds again; a later refusal is a new episode.
TEST_F(Store, AMasterThatRefusesWritesIsLoggedOncePerEpisode) {
  Init();
  auto fill = [] {
    ASSERT_TRUE(MasterDb().Exec("PRAGMA max_page_count = 1").ok());
    for (int i = 0; i < 1000 && MasterDb().Exec("INSERT INTO sys_log (notes) VALUES (?)", {std::string(3000, 'f')}).ok(); ++i) {
    }
  };
  const std::string line = "主数据库写入失败（磁盘已满或只读）";
  auto times = [&] {
    std::string log = errLog();
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  fill();
  for (int i = 0; i < 3; ++i) {
    UserLog big{.LogType = "big", .Data1 = std::string(10000, 'b')};
    PairStatus st = InsertBoth(big);
    EXPECT_EQ(st.failed, Step::master);
    EXPECT_FALSE(st.ok());
  }
  EXPECT_EQ(times(), 1) << errLog();
  EXPECT_EQ(SecondaryDb().Count(UserLog{.LogType = "big"}).value, 0);
  ASSERT_TRUE(MasterDb().Exec("PRAGMA max_page_count = 1073741823").ok());
  UserLog fits{.LogType = "big", .Data1 = std::string(10000, 'b')};
  EXPECT_TRUE(InsertBoth(fits).ok());
  // A drive that has become read-only is the next episode.
  ASSERT_TRUE(MasterDb().Exec("PRAGMA query_only = 1").ok());
  for (int i = 0; i < 2; ++i) {
    UserLog again{.LogType = "again"};
    EXPECT_FALSE(InsertBoth(again).ok());
  }
  EXPECT_EQ(times(), 2) << errLog();
  EXPECT_EQ(SecondaryDb().Count(UserLog{.LogType = "again"}).value, 0);
}

TEST(CardUserId, OnlyWholeNumbersFromOneTo4294967295) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"1", 1u},          {"4294967295", 4294967295u}, {"007", 7u},      {"0", std::nullopt},  {"4294967296", std::nullopt},
      {"-1", std::nullopt}, {"+5", std::nullopt},       {"12a", std::nullopt}, {"", std::nullopt}, {" 5", std::nullopt},
      {"5.0", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(detail::ParseCardUserId(text), want) << '"' << text << '"';
}

TEST(BackupRoot, DOverCOverNone) {
  TempDir drives;
  std::string c = drives.path() + "/C", d = drives.path() + "/D", missing = drives.path() + "/none";
  fs::create_directories(c);
  fs::create_directories(d);
  struct Case {
    std::string envC, envD, want;
  };
  const Case cases[] = {{c, d, d}, {c, missing, c}, {missing, d, d}, {missing, "", missing}, {missing, missing, missing}};
  for (const Case& k : cases) {
    ::setenv("VELTORA_DRIVE_C", k.envC.c_str(), 1);
    ::setenv("VELTORA_DRIVE_D", k.envD.c_str(), 1);
    EXPECT_EQ(getBackupDbPath(), k.want) << k.envC << " | " << k.envD;
    EXPECT_EQ(BackupDbFolder(), k.want + "/Program Files/PordaneServiceBackup");
  }
  // The folder is made, with its parents, whenever it is looked at.
  ::setenv("VELTORA_DRIVE_C", missing.c_str(), 1);
  ::unsetenv("VELTORA_DRIVE_D");
  EXPECT_FALSE(isSecondaryDbExist());
  struct stat st {};
  ASSERT_EQ(::stat((missing + "/Program Files/PordaneServiceBackup").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace veltora::database

