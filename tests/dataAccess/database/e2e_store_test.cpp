// The real service started in a temporary program folder: both database files,
// their schema, the first-start rows, restore and copy, the card user number.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "dataAccess/database/orm.h"
#include "dataAccess/database/records.h"
#include "dataAccess/database/schema.h"
#include "harness/harness.h"

namespace veltora::test {
namespace {

namespace fs = std::filesystem;
using database::AsInt;
using database::AsText;
using database::Cond;
using database::Db;

// Stored password of the first-start administrator when no defaultAdminPassword is configured; it
// is compared as stored text.
const char* kPlunkMd5 = "ebcc55be0ad756466dec4a29a90ca06c";

std::string masterOf(const Station& s) { return s.file("Veltora.dll"); }
// The backup lives under the station's D drive, apart from the master, which sits in the station's
// own folder.
std::string backupOf(const Station& s) { return s.driveD() + "/Program Files/PordaneServiceBackup/Veltora.dll"; }

// True once `path` opens and `cond` holds on it.
bool Holds(const std::string& path, const std::function<bool(Db&)>& cond) {
  // Checked first because Db::Open fails on a missing file instead of creating it, so a file not
  // yet written simply reads as false.
  if (!FileExists(path)) return false;
  Db db("check");
  return db.Open(path).ok() && cond(db);
}

bool HasAdmin(Db& db) { return db.Count(database::UserInfo{.Account = "admin"}).value == 1; }

// Starts the service and waits until both files hold the first-start rows.
void StartAndSettle(Station& s) {
  s.start();
  // Both files are polled, since either may still be missing or lack its rows while the service
  // starts; err() is printed if the wait times out.
  ASSERT_TRUE(WaitFor([&s] { return Holds(masterOf(s), HasAdmin) && Holds(backupOf(s), HasAdmin); })) << s.err();
}

// Every row of a table as text, ordered by id.
std::string Dump(const std::string& path, database::SqlText sql) {
  Db db("dump");
  // A distinct text, so a comparison with an expected dump fails readably instead of matching an
  // empty result.
  if (!db.Open(path).ok()) return "unopenable";
  auto r = db.Query(sql);
  std::string out;
  for (const auto& row : r.value.rows) {
    for (const auto& v : row) out += AsText(v) + "|";
    out += "\n";
  }
  // On a failed query the error text is returned, so an expected dump cannot match by accident;
  // each value ends with "|" and each row with a newline, e.g. "admin|\n".
  return r.ok() ? out : r.error;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  // Permission bits only, or 0 when stat fails, so a missing path fails every mode check.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(StoreStart, AFreshStartCreatesBothFilesWithTheSchemaAndTheFirstRows) {
  Station s(Options{.fakeFrontEnd = true});  // a quick start may reach the launch
  StartAndSettle(s);
  s.stop();

  // Database files are owner read/write only, and their folders owner-only.
  EXPECT_EQ(Mode(masterOf(s)), 0600u);
  EXPECT_EQ(Mode(backupOf(s)), 0600u);
  EXPECT_EQ(Mode(s.driveD() + "/Program Files"), 0700u);
  EXPECT_EQ(Mode(s.driveD() + "/Program Files/PordaneServiceBackup"), 0700u);
  // Nothing is created on the C drive.
  EXPECT_FALSE(FileExists(s.driveC() + "/Program Files"));

  for (const std::string& path : {masterOf(s), backupOf(s)}) {
    SCOPED_TRACE(path);
    Db db("check");
    ASSERT_TRUE(db.Open(path).ok());
    for (const auto& [table, columns] : ExpectedSchema()) EXPECT_EQ(StoredColumns(db, table), columns) << table;
    // sqlite_sequence has a row only for AUTOINCREMENT tables that received a row: one each in
    // sys_info, user_info and user_log, and none for the tables still empty.
    EXPECT_EQ(Dump(path, "SELECT name, seq FROM sqlite_sequence ORDER BY name"), "sys_info|1|\nuser_info|1|\nuser_log|1|\n");
    // Each table has a single-column primary key named id.
    EXPECT_EQ(Dump(path, "SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table' "
                         "AND p.pk = 1 AND m.name <> 'sqlite_sequence' GROUP BY m.name HAVING COUNT(*) = 1 ORDER BY m.name"),
              "card_info|id|\ncard_log|id|\nfill_detail|id|\nfill_total|id|\nsys_info|id|\nsys_log|id|\nuser_info|id|\nuser_log|id|\n");
    // The lookups of later writers and lists have an index starting with their columns.
    const std::string indexes = Dump(path, "SELECT tbl_name, group_concat(ii.name, ',') FROM sqlite_master m, "
                                           "pragma_index_info(m.name) ii WHERE m.type = 'index' GROUP BY m.name");
    // Matches a line that begins with the table and these leading columns, so an index with
    // further columns after them still passes; the first line has no newline before it, hence the
    // rfind at position 0.
    for (const char* wanted : {"fill_detail|md5", "fill_detail|gun_num,device_id,dev_num,detail_num", "fill_detail|fill_time",
                               "fill_total|data_type,gun_num,device_id,data_time",
                               "fill_total|data_type,gun_num,device_id,index_num", "card_info|card_id", "card_info|card_num",
                               "card_log|log_type,card_num", "sys_info|type"})
      EXPECT_TRUE(indexes.find(std::string("\n") + wanted) != std::string::npos || indexes.rfind(wanted, 0) == 0)
          << wanted << " in\n" << indexes;

    auto sys = db.Find<database::SysInfo>().value;
    auto users = db.Find<database::UserInfo>().value;
    auto logs = db.Find<database::UserLog>().value;
    ASSERT_EQ(sys.size(), 1u);
    ASSERT_EQ(users.size(), 1u);
    ASSERT_EQ(logs.size(), 1u);
    // The generated account id is 13 digits and links the sys_info, user_info and user_log rows of
    // the first start.
    const std::string id = sys[0].AccountId;
    EXPECT_EQ(id.size(), 13u);
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(sys[0].AccountName, "admin");
    EXPECT_EQ(sys[0].Type, "recovery");
    // The concatenation is empty only if all four fields are empty.
    EXPECT_EQ(sys[0].Data + sys[0].Data1 + sys[0].Notes + sys[0].Synchronize, "");
    EXPECT_EQ(users[0].AccountId, id);
    EXPECT_EQ(users[0].Account, "admin");
    EXPECT_EQ(users[0].Password, kPlunkMd5);
    EXPECT_EQ(users[0].AccountName, "admin");
    EXPECT_EQ(users[0].Permissions, "admin");
    EXPECT_EQ(users[0].Status, "normal");
    EXPECT_EQ(logs[0].AccountId, id);
    EXPECT_EQ(logs[0].Account, "admin");
    EXPECT_EQ(logs[0].LogType, "add default account");
    EXPECT_EQ(logs[0].Data1,
              R"({"account":"admin","account_id":"1727078411130","account_name":"admin","password":"default","permissions":"admin"})");
    // deleted_at is SQL NULL, not an empty text or a zero time.
    EXPECT_EQ(AsText(db.Query("SELECT typeof(deleted_at) FROM user_info").value.rows[0][0]), "null");
  }
  // A clean start writes nothing to err.log.
  EXPECT_EQ(ReadFile(s.file("err.log")), "");
}

TEST(StoreStart, LooseModesOfExistingFilesAreTightenedAtEveryStart) {
  Station s;
  StartAndSettle(s);
  s.stop();
  const std::string folder = s.driveD() + "/Program Files/PordaneServiceBackup";
  // Loosened by hand between runs; the next start must tighten all three, not only files it
  // creates.
  ASSERT_EQ(::chmod(masterOf(s).c_str(), 0666), 0);
  ASSERT_EQ(::chmod(backupOf(s).c_str(), 0644), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  s.start();
  EXPECT_TRUE(WaitFor([&] { return Mode(masterOf(s)) == 0600u && Mode(backupOf(s)) == 0600u && Mode(folder) == 0700u; }))
      << Mode(masterOf(s)) << " " << Mode(backupOf(s)) << " " << Mode(folder);
  s.stop();
}

TEST(StoreStart, TheDefaultAdministratorPasswordIsASetting) {
  Station s;
  // The setting replaces the default password, so the stored value below must differ from
  // kPlunkMd5.
  WriteFile(s.file("config.yml"), "defaultAdminPassword: s3cret\n");
  StartAndSettle(s);
  s.stop();
  EXPECT_EQ(Dump(masterOf(s), "SELECT password FROM user_info"), "33e1b232a4e6fa0028a6670753749a17|\n");
  // The plain configured password never reaches the error log.
  EXPECT_EQ(ReadFile(s.file("err.log")).find("s3cret"), std::string::npos);
}

TEST(StoreStart, AMissingMasterIsRestoredFromTheBackupWhichStaysUntouched) {
  Station s;
  StartAndSettle(s);
  s.stop();
  const std::string rows = Dump(masterOf(s), "SELECT id, account_id, account, password, created_at FROM user_info");
  const std::string seq = Dump(masterOf(s), "SELECT name, seq FROM sqlite_sequence ORDER BY name");
  // Raw bytes are kept to prove that the restore reads the backup without writing it.
  const std::string backup = ReadFile(backupOf(s));
  ASSERT_FALSE(backup.empty());

  // Only the master is removed while the service is stopped; the next start must rebuild it from
  // the backup.
  fs::remove(masterOf(s));
  StartAndSettle(s);
  s.stop();
  EXPECT_EQ(Dump(masterOf(s), "SELECT id, account_id, account, password, created_at FROM user_info"), rows);
  EXPECT_EQ(Dump(masterOf(s), "SELECT name, seq FROM sqlite_sequence ORDER BY name"), seq);
  // Restoring does not add a second recovery row.
  EXPECT_EQ(Dump(masterOf(s), "SELECT COUNT(*) FROM sys_info WHERE type = 'recovery'"), "1|\n");
  EXPECT_EQ(Mode(masterOf(s)), 0600u);
  EXPECT_TRUE(ReadFile(backupOf(s)) == backup) << "the backup file changed";
}

TEST(StoreStart, AMissingBackupIsCopiedFromTheMaster) {
  Station s;
  StartAndSettle(s);
  s.stop();
  {
    Db db("master");
    ASSERT_TRUE(db.Open(masterOf(s)).ok());
    // A row written only to the master while the service is stopped; finding it in the backup
    // proves the copy came from the master.
    database::CardLog l{.LogType = "sell", .CardNum = 12};
    ASSERT_TRUE(db.Insert(l).ok());
  }
  fs::remove(backupOf(s));
  s.start();
  ASSERT_TRUE(WaitFor([&s] {
    return Holds(backupOf(s), [](Db& db) { return db.Count(database::CardLog{.CardNum = 12}).value == 1; });
  })) << s.err();
  s.stop();
  // The card row, the users and the AUTOINCREMENT counters all match between the two files.
  for (database::SqlText sql : {database::SqlText("SELECT * FROM card_log"), database::SqlText("SELECT * FROM user_info"),
                                database::SqlText("SELECT * FROM sqlite_sequence ORDER BY name")})
    EXPECT_EQ(Dump(backupOf(s), sql), Dump(masterOf(s), sql));
  EXPECT_EQ(Mode(backupOf(s)), 0600u);
}

TEST(StoreStart, AColumnDroppedFromBothFilesComesBackLastInBoth) {
  Station s;
  StartAndSettle(s);
  s.stop();
  for (const std::string& path : {masterOf(s), backupOf(s)}) {
    Db db("edit");
    ASSERT_TRUE(db.Open(path).ok());
    // Dropped from both files, so neither can supply the column and the start must add it back.
    ASSERT_TRUE(db.Exec("ALTER TABLE user_info DROP COLUMN permissions").ok());
  }
  s.start();
  auto back = [](Db& db) {
    std::string cols = StoredColumns(db, "user_info");
    // "permissions TEXT" is 16 characters; the size check keeps substr in range and rejects a
    // table holding only that column.
    return cols.size() > 20 && cols.substr(cols.size() - 16) == "permissions TEXT";
  };
  ASSERT_TRUE(WaitFor([&] { return Holds(masterOf(s), back) && Holds(backupOf(s), back); })) << s.err();
  s.stop();
  for (const std::string& path : {masterOf(s), backupOf(s)}) {
    Db db("check");
    ASSERT_TRUE(db.Open(path).ok());
    // The other columns keep their order, and the re-added one comes last.
    EXPECT_EQ(StoredColumns(db, "user_info"),
              "id INTEGER, account_id TEXT, account TEXT, password TEXT, account_name TEXT, status TEXT, data1 TEXT, "
              "data2 TEXT, data3 TEXT, data4 TEXT, notes TEXT, synchronize TEXT, created_at DATETIME, updated_at DATETIME, "
              "deleted_at DATETIME, permissions TEXT");
    // Rows survive the column change with their other values intact.
    EXPECT_EQ(Dump(path, "SELECT account, password FROM user_info"), std::string("admin|") + kPlunkMd5 + "|\n");
  }
}

TEST(StoreStart, TheLeftoverOfACopyCutShortIsIgnored) {
  Station s;
  StartAndSettle(s);
  s.stop();
  const std::string rows = Dump(masterOf(s), "SELECT * FROM user_info");
  fs::remove(masterOf(s));
  // A half-written copy beside the missing master: the start must restore from the backup and
  // remove the leftover.
  WriteFile(masterOf(s) + ".tmp", "half a database");
  StartAndSettle(s);
  s.stop();
  EXPECT_EQ(Dump(masterOf(s), "SELECT * FROM user_info"), rows);
  EXPECT_FALSE(FileExists(masterOf(s) + ".tmp"));
}

std::string CardUserRows(const std::string& path) {
  // Only live card_user rows, as id, account_id and data.
  return Dump(path, "SELECT id, account_id, data FROM sys_info WHERE type = 'card_user' AND deleted_at IS NULL");
}

TEST(StoreStart, TheConfiguredCardUserNumberIsStoredInBothFiles) {
  Station s(Options{.fakeFrontEnd = true});  // a quick start may reach the launch
  WriteFile(s.file("config.yml"), "cardUserId: 123456\n");
  s.start();
  // Builds a check that exactly one card_user row holds `want`.
  auto stored = [](const std::string& want) {
    return [want](Db& db) { return db.Count(database::SysInfo{.Type = "card_user", .Data = want}).value == 1; };
  };
  ASSERT_TRUE(WaitFor([&] { return Holds(masterOf(s), stored("123456")) && Holds(backupOf(s), stored("123456")); })) << s.err();
  s.stop();
  // Id 2 follows the recovery row written at first start; account_id is empty.
  EXPECT_EQ(CardUserRows(masterOf(s)), "2||123456|\n");

  WriteFile(s.file("config.yml"), "cardUserId: 654321\n");
  s.start();
  ASSERT_TRUE(WaitFor([&] { return Holds(masterOf(s), stored("654321")) && Holds(backupOf(s), stored("654321")); })) << s.err();
  s.stop();
  // Still id 2, so the new number updated the row instead of adding one.
  EXPECT_EQ(CardUserRows(masterOf(s)), "2||654321|\n");  // the same row, updated
  EXPECT_EQ(CardUserRows(backupOf(s)), "2||654321|\n");
  EXPECT_EQ(ReadFile(s.file("err.log")), "");
}

TEST(StoreStart, AnInvalidCardUserNumberAddsOneErrorLineAndIsIgnored) {
  // Zero, 2^32 (one past the 32-bit unsigned range) and text with letters are each rejected.
  for (const char* value : {"0", "4294967296", "12ab"}) {
    SCOPED_TRACE(value);
    Station s(Options{.fakeFrontEnd = true});  // a quick start may reach the launch
    // Quoted so each value arrives as a string rather than a YAML number.
    WriteFile(s.file("config.yml"), std::string("cardUserId: \"") + value + "\"\n");
    StartAndSettle(s);
    ASSERT_TRUE(WaitFor([&s] { return ReadFile(s.file("err.log")).find("cardUserId") != std::string::npos; })) << s.err();
    s.stop();
    std::string log = ReadFile(s.file("err.log"));
    // Exactly one line, naming the bad value.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(value), std::string::npos) << log;
    // A rejected number leaves no card_user row in either file.
    EXPECT_EQ(CardUserRows(masterOf(s)), "");
    EXPECT_EQ(CardUserRows(backupOf(s)), "");
  }
}

}  // namespace
}  // namespace veltora::test
