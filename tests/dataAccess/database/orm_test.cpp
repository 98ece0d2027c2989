// The data-access layer on a real SQLite file: what an insert writes, the
// zero-value rules of updates and conditions, soft delete, the time columns.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <tuple>

#include "dataAccess/database/orm.h"
#include "dataAccess/database/records.h"
#include "dataAccess/database/schema.h"
#include "harness/harness.h"
#include "util/tool/time.h"

namespace veltora::database {
namespace {

using namespace std::chrono;
using test::TempDir;

// The instant the stubbed clock returns; tests set it before installing fixedNow with
// SetClockForTest.
Time gNow{};
Time fixedNow() { return gNow; }
// In Asia/Shanghai (UTC+8) this instant is 17:45:02 local time.
const Time kJune30 = Time{sys_days{2024y / June / 30}} + 9h + 45min + 2s;  // 09:45:02 UTC

// Each test gets a fresh empty file in its own temporary folder, opened and given every table by
// SyncTable.
class Layer : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/t.db";
    // SQLite accepts a zero-length file as an empty database.
    test::WriteFile(path_, "");  // Open never creates a file
    ASSERT_TRUE(db_.Open(path_).ok());
    for (const Table* t : AllTables()) ASSERT_TRUE(db_.SyncTable(*t).ok()) << t->name;
  }
  // Restores the real clock so a stubbed time never leaks into the next test.
  void TearDown() override { detail::SetClockForTest(nullptr); }

  // Returns the first column of the first row, or a default Value when the query fails or yields
  // no rows; a failure also marks the test.
  Value raw(SqlText sql, std::vector<Value> args = {}) {
    auto r = db_.Query(sql, args);
    EXPECT_TRUE(r.ok()) << r.error;
    return r.ok() && !r.value.rows.empty() ? r.value.rows[0][0] : Value{};
  }

  TempDir dir_;
  std::string path_;
  Db db_{"test"};
};

TEST_F(Layer, InsertWritesEveryColumnAndGivesBackTheId) {
  FillDetail a{.GunNum = 3, .Sale = 12.5, .FillTime = "2024-06-30 17:45:02"};
  ASSERT_TRUE(db_.Insert(a).ok());
  // Only GunNum is set, so every other column of b shows what an unset field writes.
  FillDetail b{.GunNum = 4};
  ASSERT_TRUE(db_.Insert(b).ok());
  // Insert writes the new ids back into the records: 1, then 2.
  EXPECT_EQ(a.Id, 1);
  EXPECT_EQ(b.Id, 2);
  EXPECT_NE(a.CreatedAt, Time{});
  // Insert stamps created_at and updated_at from a single clock reading.
  EXPECT_EQ(a.CreatedAt, a.UpdatedAt);
  EXPECT_FALSE(a.DeletedAt);

  auto r = db_.Query("SELECT * FROM fill_detail WHERE id = ?", {b.Id});
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.value.rows.size(), 1u);
  const auto& row = r.value.rows[0];
  // Unset columns are stored as typed zeros ('' for text, 0 for integers and reals), never NULL;
  // deleted_at is the one column left NULL.
  for (std::size_t i = 0; i < row.size(); ++i) {
    const std::string& col = r.value.columns[i];
    const Field* f = FillDetail::table().find(col);
    ASSERT_NE(f, nullptr) << col;
    if (col == "deleted_at") {
      EXPECT_TRUE(IsNull(row[i]));
    } else if (f->type == ColumnType::text) {
      ASSERT_TRUE(std::holds_alternative<std::string>(row[i])) << col << " is not ''";
      EXPECT_EQ(AsText(row[i]), "") << col;
    } else if (f->type == ColumnType::integer) {
      ASSERT_TRUE(std::holds_alternative<std::int64_t>(row[i])) << col << " is not 0";
      EXPECT_EQ(AsInt(row[i]), col == "gun_num" ? 4 : 0) << col;
    } else if (f->type == ColumnType::real) {
      ASSERT_TRUE(std::holds_alternative<double>(row[i])) << col << " is not 0";
      EXPECT_EQ(AsReal(row[i]), 0.0) << col;
    }
  }
  auto back = db_.First<FillDetail>(Cond("id = ?", a.Id));
  ASSERT_TRUE(back.ok() && back.value);
  EXPECT_EQ(back.value->Sale, 12.5);
  EXPECT_EQ(back.value->FillTime, "2024-06-30 17:45:02");
}

// Shanghai is UTC+8 with no summer time, so a missed conversion would show as an eight-hour shift.
TEST_F(Layer, TimesAreStoredAsUtcTextAndReadBackAsTheSameInstant) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  gNow = kJune30;
  detail::SetClockForTest(fixedNow);

  SysInfo s{.Type = "gun_cfg"};
  ASSERT_TRUE(db_.Insert(s).ok());
  // Stored as UTC text, not local time.
  EXPECT_EQ(AsText(raw("SELECT created_at FROM sys_info WHERE id = ?", {s.Id})), "2024-06-30 09:45:02");
  auto back = db_.First(SysInfo{.Type = "gun_cfg"});
  ASSERT_TRUE(back.ok() && back.value) << back.error;
  EXPECT_EQ(back.value->CreatedAt, kJune30);
  // Read back as the same instant; local formatting adds the eight hours.
  EXPECT_EQ(tool::TimeToLocalStrTime(back.value->CreatedAt), "2024-06-30 17:45:02");

  gNow = kJune30 + 1h;
  ASSERT_TRUE(db_.Update(SysInfo{.Data = "x"}, {"data"}, Cond("id = ?", s.Id)).ok());
  gNow = kJune30 + 2h;
  ASSERT_EQ(db_.SoftDelete<SysInfo>(Cond("id = ?", s.Id)).value, 1);
  auto times = db_.Query("SELECT created_at, updated_at, deleted_at FROM sys_info WHERE id = ?", {s.Id});
  ASSERT_TRUE(times.ok());
  EXPECT_EQ(AsText(times.value.rows[0][0]), "2024-06-30 09:45:02");
  EXPECT_EQ(AsText(times.value.rows[0][1]), "2024-06-30 10:45:02");  // an update, not the delete
  // Soft delete writes only deleted_at, with the clock at +2h.
  EXPECT_EQ(AsText(times.value.rows[0][2]), "2024-06-30 11:45:02");
}

TEST_F(Layer, ExplicitColumnsAreWrittenEvenEmptyWhileNonEmptyUpdatesSkipZeroes) {
  struct Case {
    const char* name;
    std::function<Result<std::int64_t>(Db&, std::int64_t id)> update;
    std::string money;
    std::int64_t pwEn;
    std::string holder;
    std::int64_t num;
  };
  // Every case starts from money 5.000, pwEn 1, holder A, num 7. The first writes the two listed
  // columns from an empty record, giving "" and 0; the second lists only card_money, so "ignored"
  // never lands; the third writes only holder B; the fourth skips CardNum 0 and CardPwEn 0 and
  // writes only holder C.
  const std::vector<Case> cases = {
      {"explicit columns with empty values",
       [](Db& db, std::int64_t id) { return db.Update(CardInfo{}, {"card_money", "card_pw_en"}, Cond("id = ?", id)); }, "", 0,
       "A", 7},
      {"explicit columns with values",
       [](Db& db, std::int64_t id) {
         return db.Update(CardInfo{.CardMoney = "9.000", .CardHolder = "ignored"}, {"card_money"}, Cond("id = ?", id));
       },
       "9.000", 1, "A", 7},
      {"non-empty fields only",
       [](Db& db, std::int64_t id) { return db.UpdateNonEmpty(CardInfo{.CardHolder = "B"}, Cond("id = ?", id)); }, "5.000", 1,
       "B", 7},
      {"non-empty with a zero number",
       [](Db& db, std::int64_t id) { return db.UpdateNonEmpty(CardInfo{.CardNum = 0, .CardPwEn = 0, .CardHolder = "C"}, Cond("id = ?", id)); },
       "5.000", 1, "C", 7},
  };
  for (const Case& c : cases) {
    // A fresh row for each case keeps the cases independent.
    CardInfo row{.Status = "normal", .CardMoney = "5.000", .CardNum = 7, .CardPwEn = 1, .CardHolder = "A"};
    ASSERT_TRUE(db_.Insert(row).ok());
    auto up = c.update(db_, row.Id);
    ASSERT_TRUE(up.ok()) << c.name << ": " << up.error;
    EXPECT_EQ(up.value, 1) << c.name;
    auto got = db_.First<CardInfo>(Cond("id = ?", row.Id));
    ASSERT_TRUE(got.ok() && got.value) << c.name;
    EXPECT_EQ(got.value->CardMoney, c.money) << c.name;
    EXPECT_EQ(got.value->CardPwEn, c.pwEn) << c.name;
    EXPECT_EQ(got.value->CardHolder, c.holder) << c.name;
    EXPECT_EQ(got.value->CardNum, c.num) << c.name;
    // No case touches status, so it stays "normal".
    EXPECT_EQ(got.value->Status, "normal") << c.name;
  }
}

TEST_F(Layer, ARecordConditionUsesItsNonEmptyNonZeroFields) {
  for (auto [account, perm, status] : {std::tuple{"a", "admin", "normal"}, {"b", "admin", ""}, {"c", "", "normal"}}) {
    UserInfo u{.Account = account, .Permissions = perm, .Status = status};
    ASSERT_TRUE(db_.Insert(u).ok());
  }
  // Guns 0, 1, 1, 2, all with DevNum 5.
  for (std::int64_t gun : {0, 1, 1, 2}) {
    FillDetail d{.DevNum = 5, .GunNum = gun};
    ASSERT_TRUE(db_.Insert(d).ok());
  }
  struct Case {
    const char* name;
    Result<std::int64_t> count;
    std::int64_t want;
  };
  // Permissions "admin" matches a and b (2); a plus admin matches only a; Status "normal" with
  // account <> a leaves c; GunNum 0 adds no condition, so all 4 match; GunNum 1 matches 2.
  const Case cases[] = {
      {"empty record: no condition", db_.Count(UserInfo{}), 3},
      {"one text field", db_.Count(UserInfo{.Permissions = "admin"}), 2},
      {"two text fields", db_.Count(UserInfo{.Account = "a", .Permissions = "admin"}), 1},
      {"record and explicit condition", db_.Count(UserInfo{.Status = "normal"}, Cond("account <> ?", "a")), 1},
      {"zero number is no condition", db_.Count(FillDetail{.DevNum = 5, .GunNum = 0}), 4},
      {"non-zero number", db_.Count(FillDetail{.DevNum = 5, .GunNum = 1}), 2},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.count.ok()) << c.name << ": " << c.count.error;
    EXPECT_EQ(c.count.value, c.want) << c.name;
  }
  // Descending by account puts b before a.
  auto found = db_.Find(UserInfo{.Permissions = "admin"}, Cond().OrderBy("account DESC"));
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found.value.size(), 2u);
  EXPECT_EQ(found.value[0].Account, "b");
  EXPECT_TRUE(db_.Exists(UserInfo{.Account = "c"}).value);
  // Every non-empty field must match, and c has no permissions.
  EXPECT_FALSE(db_.Exists(UserInfo{.Account = "c", .Permissions = "admin"}).value);
}

TEST_F(Layer, SoftDeletedRowsStayInTheFileButNoReadOrWriteSeesThem) {
  UserInfo a{.Account = "a", .Status = "normal"};
  UserInfo b{.Account = "b", .Status = "normal"};
  ASSERT_TRUE(db_.Insert(a).ok());
  ASSERT_TRUE(db_.Insert(b).ok());
  gNow = kJune30;
  detail::SetClockForTest(fixedNow);
  auto del = db_.SoftDelete(UserInfo{.Account = "a"});
  ASSERT_TRUE(del.ok()) << del.error;
  EXPECT_EQ(del.value, 1);

  // The soft-deleted row stays in the file.
  EXPECT_EQ(AsInt(raw("SELECT COUNT(*) FROM user_info")), 2);
  EXPECT_FALSE(db_.First(UserInfo{.Account = "a"}).value);
  EXPECT_EQ(db_.Count<UserInfo>().value, 1);
  EXPECT_FALSE(db_.Exists(UserInfo{.Account = "a"}).value);
  EXPECT_EQ(db_.Find<UserInfo>().value.size(), 1u);
  // The update skips the deleted row and reports 0 rows changed.
  EXPECT_EQ(db_.Update(UserInfo{.Status = "x"}, {"status"}, Cond("account = ?", "a")).value, 0);
  gNow = kJune30 + 1h;
  EXPECT_EQ(db_.SoftDelete(UserInfo{.Account = "a"}).value, 0);  // keeps the first deletion time
  EXPECT_EQ(AsText(raw("SELECT deleted_at FROM user_info WHERE account = 'a'")), "2024-06-30 09:45:02");
  // Soft delete changes no other column.
  EXPECT_EQ(AsText(raw("SELECT status FROM user_info WHERE account = 'a'")), "normal");

  // The zero time of other writers counts as not deleted.
  ASSERT_TRUE(db_.Exec("UPDATE user_info SET deleted_at = '0001-01-01 00:00:00' WHERE account = 'b'").ok());
  // A row written by another program with the zero time as its deleted_at.
  auto zero = db_.First(UserInfo{.Account = "b"});
  ASSERT_TRUE(zero.ok() && zero.value);
  EXPECT_FALSE(zero.value->DeletedAt);

  // Nothing deletes or updates every row by mistake.
  EXPECT_FALSE(db_.SoftDelete(UserInfo{}).ok());
  // An empty condition, from a record or from Cond, is refused rather than run against every row.
  EXPECT_FALSE(db_.SoftDelete<UserInfo>(Cond()).ok());
  EXPECT_FALSE(db_.UpdateNonEmpty(UserInfo{.Status = "x"}, Cond()).ok());
  // The refused update wrote nothing, and b is still the only live row.
  EXPECT_EQ(db_.Count(UserInfo{.Status = "x"}).value, 0);
  EXPECT_EQ(db_.Count<UserInfo>().value, 1);
}

TEST_F(Layer, OutsideTextOnlyEverBecomesAValue) {
  // Text carrying a quote and extra SQL statements.
  const std::string nasty = "x'); DROP TABLE user_info; --";
  UserInfo u{.Account = nasty};
  ASSERT_TRUE(db_.Insert(u).ok());
  // Bound as a value, it matches itself exactly.
  EXPECT_EQ(db_.Count(UserInfo{.Account = nasty}).value, 1);
  EXPECT_EQ(db_.Count<UserInfo>(Cond().Like("account", "DROP TABLE")).value, 1);

  // Column names given at run time must be columns of the record.
  auto bad = db_.Count<UserInfo>(Cond().Eq("account = account OR 1", "a"));
  EXPECT_FALSE(bad.ok());
  // The error names the unknown column instead of running the text as SQL.
  EXPECT_NE(bad.error.find("no such column"), std::string::npos) << bad.error;
  EXPECT_FALSE(db_.Find<UserInfo>(Cond().OrderBy("1; DROP TABLE user_info", true)).ok());
  // Update column names are checked the same way.
  EXPECT_FALSE(db_.Update(UserInfo{}, {"password = ''"}, Cond("id = ?", u.Id)).ok());
  // Every "?" has its value.
  EXPECT_FALSE(db_.Count<UserInfo>(Cond("account = ? AND status = ?", "a")).ok());
  // After all the attempts, the table still holds its one row.
  EXPECT_EQ(AsInt(raw("SELECT COUNT(*) FROM user_info")), 1);
}

TEST_F(Layer, ConditionsOrderAndPaging) {
  // Guns 1 to 5 get fill_time June 1 to June 5 and sale 1.5×gun; odd guns get device 1001, even
  // guns 2002.
  for (int i = 1; i <= 5; ++i) {
    FillDetail d{.GunNum = i, .Sale = i * 1.5, .FillTime = "2024-06-0" + std::to_string(i) + " 00:00:00",
                 .DeviceId = i % 2 ? "1001" : "2002"};
    ASSERT_TRUE(db_.Insert(d).ok());
  }
  auto guns = [this](const Cond& c) {
    std::vector<std::int64_t> out;
    auto r = db_.Find<FillDetail>(c);
    EXPECT_TRUE(r.ok()) << r.error;
    for (const auto& d : r.value) out.push_back(d.GunNum);
    return out;
  };
  using V = std::vector<std::int64_t>;
  // Descending order is 5,4,3,2,1; skipping two and taking two gives 3,2.
  EXPECT_EQ(guns(Cond().OrderBy("fill_time DESC").Limit(2, 2)), (V{3, 2}));
  // A true second argument orders descending, and Limit(-1, 0) removes the limit.
  EXPECT_EQ(guns(Cond().OrderBy("fill_time", true).Limit(-1, 0)), (V{5, 4, 3, 2, 1}));
  // Limit(0) returns no rows, not all of them.
  EXPECT_EQ(guns(Cond().Limit(0)), V{});
  // The range includes both ends: June 2 to June 4 gives guns 2, 3 and 4.
  EXPECT_EQ(guns(Cond().Range("fill_time", "2024-06-02 00:00:00", "2024-06-04 00:00:00").OrderBy("gun_num ASC")), (V{2, 3, 4}));
  EXPECT_EQ(guns(Cond().In("gun_num", {1, 5}).OrderBy("gun_num ASC")), (V{1, 5}));
  // An empty list matches nothing rather than everything.
  EXPECT_EQ(guns(Cond().In("gun_num", {})), V{});
  EXPECT_EQ(guns(Cond().Like("device_id", "00").Eq("gun_num", "2")), V{2});  // text compared with an integer column
  EXPECT_EQ(db_.Count<FillDetail>(Cond("device_id = ?", 1001).Limit(1)).value, 3);  // counts ignore paging

  // Device 1001 holds guns 1, 3 and 5, with sales 1.5, 4.5 and 7.5.
  auto agg = db_.Aggregate<FillDetail>("MAX(gun_num), TOTAL(sale)", Cond("device_id = ?", "1001"));
  ASSERT_TRUE(agg.ok()) << agg.error;
  EXPECT_EQ(AsInt(agg.value[0]), 5);
  EXPECT_DOUBLE_EQ(AsReal(agg.value[1]), 1.5 + 4.5 + 7.5);
  auto none = db_.Aggregate<FillDetail>("MAX(dev_num)", Cond("gun_num = ?", 99));
  ASSERT_TRUE(none.ok());
  // MAX over no rows is NULL.
  EXPECT_TRUE(IsNull(none.value[0]));
}

// Each serves every row from one record: a value of an earlier row must never
// show through a NULL or a shorter text of a later one.
TEST_F(Layer, EachReadsWhatFindReadsRowByRow) {
  // Long field values, so a later shorter or NULL value would show any leftover.
  FillDetail full{.AccountName = std::string(40, 'n'), .GunNum = 7, .Sale = 12.5, .FillTime = "2024-06-01 00:00:00",
                  .CardId = "A1B2C3D4", .Md5 = std::string(64, 'F'), .DeviceId = "20240001"};
  ASSERT_TRUE(db_.Insert(full).ok());
  // Written raw, with NULLs and the text '9' in the integer gun_num column.
  ASSERT_TRUE(db_.Exec("INSERT INTO fill_detail (account_name, gun_num, sale, fill_time, md5, card_id, created_at) "
                       "VALUES (NULL, '9', NULL, '2024-06-02 00:00:00', 'x', NULL, NULL)")
                  .ok());
  FillDetail gone{.GunNum = 1, .FillTime = "2024-06-03 00:00:00"};
  ASSERT_TRUE(db_.Insert(gone).ok());
  // Soft-deleted, so neither Each nor Find returns it.
  ASSERT_TRUE(db_.SoftDelete<FillDetail>(Cond("id = ?", gone.Id)).ok());

  auto key = [](const FillDetail& d) {
    return std::make_tuple(d.Id, d.AccountName, d.GunNum, d.Sale, d.FillTime, d.CardId, d.Md5, d.DeviceId, d.CreatedAt,
                           d.DeletedAt.has_value());
  };
  std::vector<decltype(key(full))> seen, found;
  Cond order = Cond().OrderBy("id ASC");
  ASSERT_TRUE(db_.Each<FillDetail>(order, [&](const FillDetail& d) { seen.push_back(key(d)); }).ok());
  auto r = db_.Find<FillDetail>(order);
  ASSERT_TRUE(r.ok()) << r.error;
  for (const auto& d : r.value) found.push_back(key(d));
  EXPECT_EQ(seen, found);
  ASSERT_EQ(seen.size(), 2u);
  // NULL reads as "", not as the 40 characters of the previous row.
  EXPECT_EQ(std::get<1>(seen[1]), "");
  EXPECT_EQ(std::get<2>(seen[1]), 9);
  // NULL sale reads as 0, not 12.5.
  EXPECT_EQ(std::get<3>(seen[1]), 0);
  EXPECT_EQ(std::get<6>(seen[1]), "x");
  // A NULL created_at reads as the zero Time.
  EXPECT_EQ(std::get<8>(seen[1]), Time{});

  int calls = 0;
  // A bad column fails before any callback runs, and so does a closed connection; calls stays 0.
  EXPECT_FALSE(db_.Each<FillDetail>(Cond().Eq("no_such_column", 1), [&](const FillDetail&) { ++calls; }).ok());
  ASSERT_TRUE(db_.Close().ok());
  EXPECT_FALSE(db_.Each<FillDetail>(order, [&](const FillDetail&) { ++calls; }).ok());
  EXPECT_EQ(calls, 0);
}

TEST_F(Layer, MissingColumnsAreAddedAtTheEndAndNothingIsDropped) {
  ASSERT_TRUE(db_.Exec("DROP TABLE user_log").ok());
  // The table is rebuilt with a column the record lacks and only two of the record's columns.
  ASSERT_TRUE(db_.Exec("CREATE TABLE user_log (id INTEGER PRIMARY KEY AUTOINCREMENT, extra TEXT, account TEXT)").ok());
  ASSERT_TRUE(db_.Exec("INSERT INTO user_log (extra, account) VALUES ('keep', 'a')").ok());
  ASSERT_TRUE(db_.SyncTable(UserLog::table()).ok());
  ASSERT_TRUE(db_.SyncTable(UserLog::table()).ok());  // a second pass changes nothing
  // Columns already present keep their places, the record's missing columns follow in record
  // order, and extra is kept.
  EXPECT_EQ(test::StoredColumns(db_, "user_log"),
            "id INTEGER, extra TEXT, account TEXT, account_id TEXT, log_type TEXT, data1 TEXT, data2 TEXT, data3 TEXT, "
            "data4 TEXT, notes TEXT, created_at DATETIME, updated_at DATETIME, deleted_at DATETIME");
  EXPECT_EQ(AsText(raw("SELECT extra FROM user_log WHERE account = 'a'")), "keep");
  auto rows = db_.Find(UserLog{.Account = "a"});
  ASSERT_TRUE(rows.ok()) << rows.error;
  EXPECT_EQ(rows.value.size(), 1u);
}

// A connection handed over with a picture of the schema: the picture is
// believed only at the schema version it was taken at.
TEST_F(Layer, AnAdoptedConnectionsSchemaPictureServesOnlyItsOwnSchemaVersion) {
  // Closed so that db_ can take over a separately opened connection.
  ASSERT_TRUE(db_.Close().ok());
  SchemaPicture seen;
  {
    Db look("look");
    ASSERT_TRUE(look.Open(path_).ok());
    // The picture records the schema version along with the tables, columns and indexes as they
    // stand.
    seen.version = AsInt(look.Query("PRAGMA schema_version").value.rows.at(0).at(0));
    for (const auto& row : look.Query("SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p "
                                      "WHERE m.type = 'table'").value.rows) {
      if (seen.tables.empty() || seen.tables.back() != AsText(row[0])) seen.tables.push_back(AsText(row[0]));
      seen.columns.emplace_back(AsText(row[0]), AsText(row[1]));
    }
    for (const auto& row : look.Query("SELECT tbl_name, name FROM sqlite_master WHERE type = 'index'").value.rows)
      seen.indexes.emplace_back(AsText(row[0]), AsText(row[1]));
  }
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Changed after the picture was taken.
  ASSERT_EQ(sqlite3_exec(conn, "DROP INDEX idx_card_log_created_at", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(db_.Adopt(conn, path_, seen).ok());
  // The dropped index changed the schema version, so the picture is not trusted, the schema is
  // read again and the index recreated.
  for (const Status& st : db_.SyncTables(AllTables())) EXPECT_TRUE(st.ok()) << st.error;
  EXPECT_EQ(AsInt(raw("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_card_log_created_at'")), 1);
}

TEST_F(Layer, EveryUseAfterCloseFails) {
  ASSERT_TRUE(db_.Close().ok());
  EXPECT_FALSE(db_.IsOpen());
  SysInfo s{.Type = "x"};
  EXPECT_FALSE(db_.Insert(s).ok());
  EXPECT_FALSE(db_.Find<SysInfo>().ok());
  EXPECT_FALSE(db_.Exists<SysInfo>().ok());
  EXPECT_FALSE(db_.Query("SELECT 1").ok());
  // A second Close on a closed Db succeeds.
  EXPECT_TRUE(db_.Close().ok());  // closing twice is harmless
}

TEST(LayerOpen, OpensOnlyAnExistingDatabaseFile) {
  TempDir dir;
  Db db("test");
  // Open fails on a missing file and does not create it.
  EXPECT_FALSE(db.Open(dir.path() + "/missing.db").ok());
  EXPECT_FALSE(test::FileExists(dir.path() + "/missing.db"));
  // 4096 bytes of text lack the SQLite header.
  test::WriteFile(dir.path() + "/junk.db", std::string(4096, 'x'));
  auto st = db.Open(dir.path() + "/junk.db");
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error.find("not a database"), std::string::npos) << st.error;
  // A failed Open leaves the Db closed.
  EXPECT_FALSE(db.IsOpen());
}

}  // namespace
}  // namespace veltora::database
