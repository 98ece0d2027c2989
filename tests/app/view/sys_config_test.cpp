// The system area in process: the gun list and display settings against real
// SQLite files (master and backup), the announcements the gun manager reloads
// on, and the refusals the front end sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "app/view/route.h"
#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
#include "dataAccess/language/language.h"
#include "harness/harness.h"
#include "util/log/log.h"
#include "util/tool/time.h"

namespace veltora::view {
namespace {

using database::Db;
using database::SysInfo;
using database::SysLog;
using nlohmann::json;

// Seconds since the epoch that frozenClock reports; the id test expects the stored ids to be this
// value plus a count, and the display test expects the stored time to be it.
constexpr std::int64_t kFrozen = 1719740702;  // 2024-06-30 09:45:02 UTC
// Passed to SetClockForTest so every time the store takes during a test is this one second;
// TearDown passes nullptr to undo it.
database::Time frozenClock() { return database::Time{std::chrono::seconds(kFrozen)}; }

// Guards gAnnounced, which the bus callback may fill from the threads that together() starts.
std::mutex gMu;
// Kept outside the fixture because the one bus subscription outlives every fixture object; SetUp
// empties it so each test sees only its own announcements.
std::vector<std::string> gAnnounced;

// What a route produced: its status, its raw body, and that body parsed so whole envelopes can be
// compared at once.
struct Answer {
  int status = 0;
  std::string body;
  json envelope;  // null when the body is not JSON
};

// Each test gets a fresh master and backup in its own temporary folder, a new router with only the
// gun-config routes, and an empty announcement list.
class SysArea : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenTempStore(dir_.path());
    // The static initialiser runs on the first SetUp in the process only, so every later test
    // reuses the same callback that writes into gAnnounced.
    static bool subscribed = [] {
      eventbus::ConfigBusSubscribe(eventbus::InitGunConfig, [](const std::string& t) {
        std::lock_guard<std::mutex> g(gMu);
        gAnnounced.push_back(t);
      });
      return true;
    }();
    (void)subscribed;
    std::lock_guard<std::mutex> g(gMu);
    // Drops what earlier tests recorded; a test's announced() then holds only the messages from
    // its own calls.
    gAnnounced.clear();
    RegisterGunConfigRoutes(router_);
  }
  void TearDown() override {
    // Undoes frozenClock for the tests that set it, before the store is closed.
    database::detail::SetClockForTest(nullptr);
    CloseTempStore();
  }

  // Finds the route under /webapi/v1/sys/, runs its full handler on the raw body and captures the
  // reply; when Find matches nothing the Answer keeps its defaults: status 0 and an empty body.
  Answer call(const std::string& op, const std::string& body) {
    auto m = router_.Find("/webapi/v1/sys/" + op);
    if (!m) return {};
    Context c(m->id, body);
    (*m->handler)(c);
    Answer a{c.reply().status, c.reply().body, nullptr};
    // An empty body leaves the envelope null; parsing without exceptions means a body that is not
    // JSON cannot throw out of the test.
    if (!a.body.empty()) a.envelope = json::parse(a.body, nullptr, false);
    return a;
  }
  Answer post(const std::string& op, const json& body) { return call(op, body.dump()); }
  // The route's quick handler, as the transport tries it first; nothing when
  // it leaves the request to the handler.
  std::optional<Answer> quick(const std::string& op, const std::string& body) {
    auto m = router_.Find("/webapi/v1/sys/" + op);
    // Both a missing route and a route with no quick handler count as the request being left to
    // the full handler.
    if (!m || m->quick == nullptr) return std::nullopt;
    Context c(m->id, body);
    // A false return means the quick handler declined, and whatever it may have put in the reply
    // is ignored.
    if (!(*m->quick)(c)) return std::nullopt;
    Answer a{c.reply().status, c.reply().body, nullptr};
    if (!a.body.empty()) a.envelope = json::parse(a.body, nullptr, false);
    return a;
  }

  // By default the gun has oil "92#" and colour "red", which are the values the stored-row checks
  // expect.
  Answer addGun(const std::string& num, const std::string& oil = "92#", const std::string& color = "red") {
    return post("add_gun_info", json{{"gun_num", num}, {"oil_type", oil}, {"color", color}});
  }
  // The id of the active gun row stored with this number.
  std::string idOf(const std::string& data) {
    // Matches on the number as stored after normalisation, so a gun sent as "05" is found with
    // "5"; returns an empty string when no row matches.
    auto r = database::MasterDb().First<SysInfo>(database::Cond("type = ? AND data = ?", "gun_cfg", data));
    return r.value ? r.value->Data1 : std::string();
  }
  static std::vector<SysInfo> guns(Db& db) {
    // Ordered by id, so rows[0] is the earliest gun. The delete test shows that this Find leaves
    // out soft-deleted rows, which only a raw Query still sees.
    return db.Find<SysInfo>(database::Cond("type = ?", "gun_cfg").OrderBy("id ASC")).value;
  }
  static std::vector<SysLog> logs(Db& db, const char* type) {
    return db.Find<SysLog>(database::Cond("log_type = ?", type).OrderBy("id ASC")).value;
  }
  static std::vector<std::string> announced() {
    // Returns a copy taken under the lock, so callers compare a snapshot while the callback may
    // still be writing.
    std::lock_guard<std::mutex> g(gMu);
    return gAnnounced;
  }
  // Runs `n` calls of `f` on threads released at the same moment.
  static void together(std::size_t n, const std::function<void(int)>& f) {
    // Every thread blocks in arrive_and_wait until all n have arrived, so the n calls start
    // together and really race. start and f are captured by reference, which holds because every
    // thread is joined before return.
    std::latch start(static_cast<std::ptrdiff_t>(n));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i)
      threads.emplace_back([&start, &f, i] {
        start.arrive_and_wait();
        f(static_cast<int>(i));
      });
    for (auto& t : threads) t.join();
  }
  // The envelope each route returns on success: code 1000, data defaulting to an empty string, and
  // the message from the language table. success(nullptr) stands for data that is null.
  static json success(json data = "") { return {{"code", 1000}, {"data", data}, {"msg", language::GetMultiLanguage("SUCCESS")}}; }
  // A refusal has code 1001, empty data and the message under the given language key.
  static json failure(const char* key) { return {{"code", 1001}, {"data", ""}, {"msg", language::GetMultiLanguage(key)}}; }
  // Makes every change of sys_info in one file fail.
  static void breakWrites(Db& db) {
    // BEFORE triggers that RAISE(ABORT) make every INSERT and UPDATE on sys_info in that file
    // fail, while reads and sys_log still work. A soft delete is an update, so deletes fail too.
    // An ASSERT in this void helper only returns from the helper.
    ASSERT_TRUE(db.Exec("CREATE TRIGGER no_update BEFORE UPDATE ON sys_info BEGIN SELECT RAISE(ABORT, 'injected'); END").ok());
    ASSERT_TRUE(db.Exec("CREATE TRIGGER no_insert BEFORE INSERT ON sys_info BEGIN SELECT RAISE(ABORT, 'injected'); END").ok());
  }

  test::TempDir dir_{"vt-sys"};
  Router router_;
};

TEST_F(SysArea, AddStoresTheNormalisedNumberInBothFilesLogsAndAnnounces) {
  struct Case {
    const char* sent;
    const char* stored;
  } cases[] = {{"05", "5"}, {"abc", "0"}, {"+7", "7"}, {"-3", "-3"}, {"12x", "0"}, {"99999999999999999999", "0"}};
  for (const auto& c : cases) {
    // Each case starts from empty files. Without this, "12x" and the huge number would both
    // normalise to "0" after "abc" and be refused as repeats.
    database::detail::ResetForTest();
    std::filesystem::remove_all(dir_.path() + "/prog");
    std::filesystem::remove_all(dir_.path() + "/backup");
    std::filesystem::create_directories(dir_.path() + "/prog");
    database::MasterDbInit();
    database::SecondaryDbInit();
    EXPECT_EQ(addGun(c.sent).envelope, success()) << c.sent;
    for (Db* db : {&database::MasterDb(), &database::SecondaryDb()}) {
      auto rows = guns(*db);
      ASSERT_EQ(rows.size(), 1u) << c.sent;
      EXPECT_EQ(rows[0].Data, c.stored) << c.sent;
      EXPECT_EQ(rows[0].OilType, "92#");
      EXPECT_EQ(rows[0].Color, "red");
      EXPECT_FALSE(rows[0].Data1.empty());
      auto log = logs(*db, "add_gun_cfg");
      ASSERT_EQ(log.size(), 1u);
      // The log keeps the number exactly as sent, not normalised, and its keys come out in sorted
      // order.
      EXPECT_EQ(json::parse(log[0].Data1), (json{{"color", "red"}, {"gun_num", c.sent}, {"oil_type", "92#"}}));
    }
    // The same generated id is written to both files.
    EXPECT_EQ(guns(database::MasterDb())[0].Data1, guns(database::SecondaryDb())[0].Data1);
  }
  // One add announcement per case; the per-case resets leave gAnnounced alone because only SetUp
  // clears it.
  EXPECT_EQ(announced(), std::vector<std::string>(std::size(cases), R"({"update_gun_config":"add"})"));
}

TEST_F(SysArea, RefusalsWriteNothingAndAnnounceNothing) {
  ASSERT_EQ(addGun("5").envelope, success());
  struct Case {
    const char* num;
    const char* oil;
    const char* key;
  } cases[] = {
      {"6", "92/95", "OilTypeInputError"}, {"6", "", "OilTypeInputError"},   {"6", "9\"2", "OilTypeInputError"},
      {"6", "9\\2", "OilTypeInputError"},  {"6", "E10(a)", "OilTypeInputError"}, {"5", "95#", "GunNumberRepeat"},
      {"05", "95#", "GunNumberRepeat"},
  };
  for (const auto& c : cases) EXPECT_EQ(addGun(c.num, c.oil).envelope, failure(c.key)) << c.num << " " << c.oil;
  // Only the row, the log entry and the announcement from the first add remain.
  EXPECT_EQ(guns(database::MasterDb()).size(), 1u);
  EXPECT_EQ(guns(database::SecondaryDb()).size(), 1u);
  EXPECT_EQ(logs(database::MasterDb(), "add_gun_cfg").size(), 1u);
  EXPECT_EQ(announced().size(), 1u);
}

TEST_F(SysArea, GunsAddedWithinOneSecondGetSuccessiveIds) {
  // With the clock frozen, the first id is the frozen second and each later gun in that second
  // gets the next free value.
  database::detail::SetClockForTest(frozenClock);
  for (const char* n : {"1", "2", "3"}) ASSERT_EQ(addGun(n).envelope, success());
  ASSERT_EQ(post("del_gun_info", json{{"gun_num", "3"}}).envelope, success());
  ASSERT_EQ(addGun("4").envelope, success());  // a deleted gun's id is not given again
  EXPECT_EQ(idOf("1"), std::to_string(kFrozen));
  EXPECT_EQ(idOf("2"), std::to_string(kFrozen + 1));
  // The ids are 1 → kFrozen, 2 → +1, 3 → +2 (deleted) and 4 → +3. The soft-deleted row still holds
  // +2, so that id is not reused.
  EXPECT_EQ(idOf("4"), std::to_string(kFrozen + 3));
}

TEST_F(SysArea, ValuesCannotChangeTheStructureOfLogRows) {
  // A colour holding a quote, a backslash, braces, a newline, a tab and a control byte, to try to
  // break out of its JSON string.
  const std::string color = R"(re"d\",  "x":"y"}{)" "\n\t\x01";
  ASSERT_EQ(addGun("5", "92#", color).envelope, success());
  const std::string id = idOf("5");
  ASSERT_EQ(post("set_gun_info", json{{"gun_id", id}, {"gun_num", "5"}, {"oil_type", "95#"}, {"color", "blue"}}).envelope,
            success());
  // The add log parses back to the exact colour, so it is built as real JSON.
  auto added = json::parse(logs(database::SecondaryDb(), "add_gun_cfg").at(0).Data1);
  EXPECT_EQ(added, (json{{"color", color}, {"gun_num", "5"}, {"oil_type", "92#"}}));
  EXPECT_EQ(logs(database::MasterDb(), "update_gun_cfg").at(0).Data1,
            R"({"old_oil_type":"92#","new_oil_type":"95#"}{"old_color":"re\"d\\\",  \"x\":\"y\"}{\n\t\u0001","new_color":"blue"})");
}

TEST_F(SysArea, ChangeWritesBothFilesAndLogsOnlyTheChangedFields) {
  ASSERT_EQ(addGun("5").envelope, success());
  ASSERT_EQ(addGun("6").envelope, success());
  const std::string id = idOf("5");
  auto set = [&](const char* num, const char* oil, const char* color) {
    return post("set_gun_info", json{{"gun_id", id}, {"gun_num", num}, {"oil_type", oil}, {"color", color}}).envelope;
  };
  // Only the colour differs here, so the log holds a single old/new pair.
  EXPECT_EQ(set("5", "92#", "blue"), success());
  // An identical change still succeeds and writes a log entry with empty Data1.
  EXPECT_EQ(set("5", "92#", "blue"), success());
  EXPECT_EQ(set("07", "95#", ""), success());  // an empty colour is written too
  // 6 already belongs to the other gun.
  EXPECT_EQ(set("6", "95#", ""), failure("GunNumberRepeat"));
  EXPECT_EQ(set("8", "95/98", ""), failure("OilTypeInputError"));
  // An id that matches no gun is answered with GunNumberRepeat.
  EXPECT_EQ(post("set_gun_info", json{{"gun_id", "42"}, {"gun_num", "9"}, {"oil_type", "95#"}}).envelope,
            failure("GunNumberRepeat"));
  for (Db* db : {&database::MasterDb(), &database::SecondaryDb()}) {
    auto row = guns(*db).at(0);
    EXPECT_EQ(row.Data1, id);
    EXPECT_EQ(row.Data, "7");
    EXPECT_EQ(row.OilType, "95#");
    EXPECT_EQ(row.Color, "");
    auto log = logs(*db, "update_gun_cfg");
    // Three entries, one for each accepted change; the refusals log nothing.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].Data1, R"({"old_color":"red","new_color":"blue"})");
    EXPECT_EQ(log[1].Data1, "");
    EXPECT_EQ(log[2].Data1,
              R"({"old_gun_num":"5","new_gun_num":"07"}{"old_oil_type":"92#","new_oil_type":"95#"}{"old_color":"blue","new_color":""})");
    EXPECT_EQ(log[2].Data2, id);
  }
  auto a = announced();
  // Each of the three accepted changes announces an update, including the one that changed
  // nothing.
  EXPECT_EQ(std::count(a.begin(), a.end(), R"({"update_gun_config":"update"})"), 3);
}

TEST_F(SysArea, DeleteMatchesTheNumberAsSentAndAlwaysAnnounces) {
  ASSERT_EQ(addGun("5").envelope, success());
  // "05" is matched as text against the stored "5", finds nothing, and still answers success.
  EXPECT_EQ(post("del_gun_info", json{{"gun_num", "05"}}).envelope, success());
  EXPECT_EQ(guns(database::MasterDb()).size(), 1u);
  EXPECT_TRUE(logs(database::MasterDb(), "delete_gun_cfg").empty());
  // The extra fields in the body end up in the delete log: Data1 holds the sent number and oil
  // type with an empty colour, and Data2 holds the sent gun_id.
  EXPECT_EQ(post("del_gun_info", json{{"gun_id", "g"}, {"gun_num", "5"}, {"oil_type", "x"}}).envelope, success());
  for (Db* db : {&database::MasterDb(), &database::SecondaryDb()}) {
    EXPECT_TRUE(guns(*db).empty());
    // A raw query skips the soft-delete filter that Find uses.
    auto all = db->Query("SELECT data, deleted_at FROM sys_info WHERE type = 'gun_cfg'").value.rows;
    ASSERT_EQ(all.size(), 1u);  // soft-deleted, still there
    EXPECT_FALSE(database::IsNull(all[0][1]));
    auto log = logs(*db, "delete_gun_cfg");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Data1, R"({"color":"","gun_num":"5","oil_type":"x"})");
    EXPECT_EQ(log[0].Data2, "g");
  }
  // Both deletes announce, including the one that matched no gun.
  EXPECT_EQ(announced(), (std::vector<std::string>{R"({"update_gun_config":"add"})", R"({"update_gun_config":"delete"})",
                                                   R"({"update_gun_config":"delete"})"}));
  // The repeat check ignores soft-deleted rows.
  EXPECT_EQ(addGun("5").envelope, success());  // the number is free again
}

TEST_F(SysArea, AFailedMasterWriteIsNotReportedAsSuccess) {
  ASSERT_EQ(addGun("5").envelope, success());
  const std::string id = idOf("5");
  // Reads once so the display row exists before writes to the master are broken.
  ASSERT_EQ(call("get_cfg_info", "{}").envelope.at("code"), 1000);
  breakWrites(database::MasterDb());
  EXPECT_EQ(post("del_gun_info", json{{"gun_num", "5"}}).envelope, failure("OperationErr"));
  // Although 6 is free, a change that fails in the master is answered as a repeat.
  EXPECT_EQ(post("set_gun_info", json{{"gun_id", id}, {"gun_num", "6"}, {"oil_type", "95#"}}).envelope,
            failure("GunNumberRepeat"));
  // The number 7 is free: the add failed in the store, not for a repeat.
  EXPECT_EQ(addGun("7").envelope, failure("OperationErr"));
  EXPECT_EQ(post("set_cfg_info", json{{"data", R"({"monito_size":"big","monito_sort":"oil_asc"})"}}).envelope,
            failure("OperationErr"));
  // The backup is left untouched: a write that fails in the master is not carried on to it.
  EXPECT_EQ(guns(database::SecondaryDb()).size(), 1u);
  EXPECT_EQ(guns(database::SecondaryDb())[0].Data, "5");
  // Nothing is announced after a failed write.
  EXPECT_EQ(announced(), std::vector<std::string>{R"({"update_gun_config":"add"})"});
}

// A master drive that is full: the add and the change answer the failure, a
// number in use is still a repeat, and both go through once the drive has
// room again.
TEST_F(SysArea, AnAddOrChangeOnAFullMasterAnswersTheFailureNotARepeat) {
  ASSERT_EQ(addGun("5").envelope, success());
  const std::string id = idOf("5");
  // From here, any write needing a new page fails in the master.
  ASSERT_TRUE(FillMaster());
  // A row bigger than a page: its add needs new pages.
  const std::string oil(10000, 'x');
  const json change = {{"gun_id", id}, {"gun_num", "7"}, {"oil_type", oil}};
  EXPECT_EQ(addGun("6", oil).envelope, failure("OperationErr"));
  EXPECT_EQ(post("set_gun_info", change).envelope, failure("OperationErr"));
  // A number already in use is still found and refused as a repeat while the drive is full.
  EXPECT_EQ(addGun("5").envelope, failure("GunNumberRepeat"));
  ASSERT_EQ(guns(database::MasterDb()).size(), 1u);
  EXPECT_EQ(guns(database::MasterDb())[0].Data, "5");
  // Raises the page limit again, so the same add and change now succeed.
  ASSERT_TRUE(RoomInMaster());
  EXPECT_EQ(addGun("6", oil).envelope, success());
  EXPECT_EQ(post("set_gun_info", change).envelope, success());
  EXPECT_EQ(announced(), (std::vector<std::string>{R"({"update_gun_config":"add"})", R"({"update_gun_config":"add"})",
                                                   R"({"update_gun_config":"update"})"}));
}

TEST_F(SysArea, AFailedBackupWriteKeepsTheMastersChange) {
  ASSERT_EQ(addGun("5").envelope, success());
  const std::string id = idOf("5");
  breakWrites(database::SecondaryDb());
  // Only the backup fails: the gun is in the master, so the add succeeded.
  EXPECT_EQ(addGun("8").envelope, success());
  // The store records that the backup missed a write.
  EXPECT_TRUE(database::BackupBehind());
  EXPECT_EQ(logs(database::MasterDb(), "add_gun_cfg").size(), 2u);
  // Renumbers gun 5 to 6; the delete of 6 then leaves only gun 8 in the master.
  EXPECT_EQ(post("set_gun_info", json{{"gun_id", id}, {"gun_num", "6"}, {"oil_type", "95#"}}).envelope, success());
  EXPECT_EQ(post("del_gun_info", json{{"gun_num", "6"}}).envelope, success());
  ASSERT_EQ(guns(database::MasterDb()).size(), 1u);
  EXPECT_EQ(guns(database::MasterDb())[0].Data, "8");
  EXPECT_EQ(logs(database::MasterDb(), "update_gun_cfg").size(), 1u);
}

TEST_F(SysArea, AFailedBackupWriteKeepsTheMastersChangeForEveryOperation) {
  ASSERT_EQ(addGun("5").envelope, success());
  const std::string id = idOf("5");
  for (const char* op : {"set", "del"}) {
    // Reopens the same files, so the gun from before the loop carries into each round: "set"
    // renames it to 6 and "del" then removes 6.
    database::detail::ResetForTest();
    OpenTempStore(dir_.path());
    breakWrites(database::SecondaryDb());
    if (std::string(op) == "set")
      EXPECT_EQ(post("set_gun_info", json{{"gun_id", id}, {"gun_num", "6"}, {"oil_type", "95#"}}).envelope, success());
    else
      EXPECT_EQ(post("del_gun_info", json{{"gun_num", "6"}}).envelope, success());
    EXPECT_TRUE(database::BackupBehind()) << op;
  }
  // After both rounds the master has no active gun.
  EXPECT_TRUE(guns(database::MasterDb()).empty());
}

TEST_F(SysArea, ListFollowsTheDisplaySortAndLeavesOutDeletedGuns) {
  // With no gun the list's data is null, not an empty array.
  EXPECT_EQ(call("get_gun_list", "{}").envelope, success(nullptr));  // no gun yet
  // Gun 5 is deleted below, so only 10/b92, 9/c95 and 2/a98 are listed.
  for (auto [num, oil] : {std::pair{"10", "b92"}, {"9", "c95"}, {"2", "a98"}, {"5", "d0"}})
    ASSERT_EQ(addGun(num, oil).envelope, success());
  ASSERT_EQ(post("del_gun_info", json{{"gun_num", "5"}}).envelope, success());
  struct Case {
    const char* sort;
    std::vector<std::string> order;
  } cases[] = {
      {"gun_asc", {"2", "9", "10"}}, {"gun_desc", {"10", "9", "2"}}, {"oil_asc", {"2", "10", "9"}},
      {"oil_desc", {"9", "10", "2"}}, {"other", {"10", "9", "2"}},
  };
  for (const auto& c : cases) {
    json settings = {{"monito_size", "default"}, {"monito_sort", c.sort}};
    // The settings travel as a JSON string inside "data".
    ASSERT_EQ(post("set_cfg_info", json{{"data", settings.dump()}}).envelope, success());
    Answer a = call("get_gun_list", "{}");
    ASSERT_EQ(a.envelope.at("code"), 1000) << a.body;
    std::vector<std::string> got;
    for (const auto& g : a.envelope.at("data")) got.push_back(g.at("GunNum"));
    EXPECT_EQ(got, c.order) << c.sort;
  }
  Answer a = call("get_gun_list", "{}");
  const std::string first = a.envelope.at("data").at(0).dump();
  EXPECT_EQ(first, json({{"Color", "red"}, {"GunID", idOf("10")}, {"GunNum", "10"}, {"OilType", "b92"}}).dump());
  // The raw body itself has the keys in alphabetical order, not only the parsed value.
  EXPECT_NE(a.body.find(R"({"Color":"red","GunID":")"), std::string::npos) << a.body;
}

// The list kept in memory is what the handler would read, after every kind of
// change; before the first read after a change the handler answers.
TEST_F(SysArea, TheKeptGunListFollowsEveryChange) {
  ASSERT_EQ(addGun("3", "a92").envelope, success());
  // Nothing is kept before the first full read.
  EXPECT_FALSE(quick("get_gun_list", "{}"));
  EXPECT_FALSE(quick("get_cfg_info", "{}"));
  const std::string id3 = idOf("3");
  std::vector<std::function<Answer()>> changes = {
      [&] { return addGun("12", "b95"); },
      [&] { return post("set_gun_info", json{{"gun_id", id3}, {"gun_num", "4"}, {"oil_type", "c98"}, {"color", "blue"}}); },
      [&] { return post("set_cfg_info", json{{"data", R"({"monito_size":"default","monito_sort":"oil_desc"})"}}); },
      [&] { return post("del_gun_info", json{{"gun_num", "12"}}); },
  };
  // Each round reads through the handler, checks that the kept answer matches it byte for byte,
  // applies one kind of change, and checks that the kept answer is dropped.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Answer read = call("get_gun_list", "{}");
    ASSERT_EQ(read.envelope.at("code"), 1000) << read.body;
    auto kept = quick("get_gun_list", "{}");
    ASSERT_TRUE(kept) << i;
    EXPECT_EQ(kept->body, read.body) << i;
    ASSERT_EQ(changes[i]().envelope, success()) << i;
    EXPECT_FALSE(quick("get_gun_list", "{}")) << "kept across change " << i;
  }
  const Answer last = call("get_gun_list", "{}");
  EXPECT_EQ(last.envelope.at("data"), json::parse(R"([{"Color":"blue","GunID":")" + id3 +
                                                  R"(","GunNum":"4","OilType":"c98"}])"));
  auto kept = quick("get_gun_list", "{}");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body, last.body);
  // A bad body is refused there as the handler refuses it.
  auto bad = quick("get_gun_list", "[1]");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "");
}

TEST_F(SysArea, FirstReadCreatesTheDisplayRowOnceAndAnswersIt) {
  database::detail::SetClockForTest(frozenClock);
  std::vector<Answer> answers(16);
  // Sixteen threads alternate between the two reads, and all of them race to create the display
  // row.
  together(answers.size(), [this, &answers](int i) { answers[i] = call(i % 2 ? "get_cfg_info" : "get_gun_list", "{}"); });
  for (Db* db : {&database::MasterDb(), &database::SecondaryDb()}) {
    auto rows = db->Find<SysInfo>(database::Cond("type = ?", "display_cfg")).value;
    ASSERT_EQ(rows.size(), 1u);
    // Exactly one row and one add log in each file, stored with a leading space.
    EXPECT_EQ(rows[0].Data, R"( {"monito_size":"default","monito_sort":"gun_asc"})");
    auto log = logs(*db, "add_display_cfg");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Data1, R"( {"size":"default","sort":"gun_asc"})");
  }
  // The answer carries the settings without the leading space, and the frozen time as a local time
  // string.
  const json expected = {{"data", R"({"monito_size":"default","monito_sort":"gun_asc"})"},
                         {"time", tool::TimeToLocalStrTime(frozenClock())}};
  // answers[1] is one of the get_cfg_info calls, since odd indices read the settings.
  EXPECT_EQ(answers[1].envelope, success(expected));
  EXPECT_EQ(call("get_cfg_info", "{}").envelope, success(expected));
}

// The first read is the first write: the backup, not opened yet, is made as a
// copy of the master between the master's side and its own.
TEST_F(SysArea, ABackupCopiedDuringTheFirstReadHoldsOneDisplayRow) {
  CloseTempStore();
  // Only the master is opened, so the backup file is created during the first write.
  OpenTempStore(dir_.path(), /*withBackup=*/false);
  ASSERT_EQ(call("get_gun_list", "{}").envelope, success(nullptr));
  for (Db* db : {&database::MasterDb(), &database::SecondaryDb()}) {
    // Neither file holds a second row: the copy and the backup's own write do not both add one.
    EXPECT_EQ(db->Find<SysInfo>(database::Cond("type = ?", "display_cfg")).value.size(), 1u) << db->Path();
    EXPECT_EQ(logs(*db, "add_display_cfg").size(), 1u) << db->Path();
  }
}

TEST_F(SysArea, DisplaySettingsRoundTripWithQuotesAndBackslashes) {
  // Creates the row first, so the set below is logged as an update.
  ASSERT_EQ(call("get_cfg_info", "{}").envelope.at("code"), 1000);
  const json settings = {{"monito_size", R"(big "x" \ y)"}, {"monito_sort", "gun_desc"}};
  const std::string sent = settings.dump();
  EXPECT_EQ(post("set_cfg_info", json{{"data", sent}}).envelope, success());
  Answer a = call("get_cfg_info", "{}");
  ASSERT_EQ(a.envelope.at("code"), 1000) << a.body;
  // The settings come back as a string in data.data and parse back to what was sent.
  EXPECT_EQ(json::parse(a.envelope.at("data").at("data").get<std::string>()), settings);
  for (Db* db : {&database::MasterDb(), &database::SecondaryDb()}) {
    EXPECT_EQ(db->First<SysInfo>(database::Cond("type = ?", "display_cfg")).value->Data, sent);
    auto log = logs(*db, "update_display_cfg");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Data1,
              R"({"old_size":"default","new_size":"big \"x\" \\ y"}{"old_sort":"gun_asc","new_sort":"gun_desc"})");
  }
  EXPECT_EQ(post("set_cfg_info", json{{"data", sent}}).envelope, success());
  // Sending the same settings again logs an entry with empty Data1.
  EXPECT_EQ(logs(database::MasterDb(), "update_display_cfg").at(1).Data1, "");
}

TEST_F(SysArea, SettingsThatAreNotAnObjectOfTextsAreStoredAndReadAsNull) {
  ASSERT_EQ(addGun("1").envelope, success());
  for (const char* bad : {"not json", R"({"monito_sort":1})", "[]"}) {
    // Settings that are not an object of texts are still stored as sent, but every read then
    // answers with null data, even the gun list with one gun in it.
    EXPECT_EQ(post("set_cfg_info", json{{"data", bad}}).envelope, success()) << bad;
    EXPECT_EQ(database::MasterDb().First<SysInfo>(database::Cond("type = ?", "display_cfg")).value->Data, bad);
    EXPECT_EQ(call("get_cfg_info", "{}").envelope, success(nullptr)) << bad;
    EXPECT_EQ(call("get_gun_list", "{}").envelope, success(nullptr)) << bad;
  }
  EXPECT_TRUE(logs(database::MasterDb(), "update_display_cfg").empty());
  // An object with only a sort is valid again, and the list shows its one gun.
  EXPECT_EQ(post("set_cfg_info", json{{"data", R"({"monito_sort":"gun_asc"})"}}).envelope, success());
  EXPECT_EQ(call("get_gun_list", "{}").envelope.at("data").size(), 1u);
}

TEST_F(SysArea, ConcurrentAddsOfOneNumberStoreOneGun) {
  std::vector<Answer> answers(16);
  together(answers.size(), [this, &answers](int i) { answers[i] = addGun("7"); });
  int ok = 0;
  // A true comparison adds 1, so ok counts the successes.
  for (const auto& a : answers) ok += a.envelope.at("code") == 1000;
  // Exactly one of the racing adds wins, and each file stores one gun.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(guns(database::MasterDb()).size(), 1u);
  EXPECT_EQ(guns(database::SecondaryDb()).size(), 1u);
}

TEST_F(SysArea, BadBodiesAndUnknownOperations) {
  struct Case {
    const char* op;
    const char* body;
    int status;
  } cases[] = {
      {"add_gun_info", "not json", 400}, {"add_gun_info", R"({"gun_num":5})", 400}, {"get_gun_list", "", 400},
      {"get_gun_list", "[1]", 400},      {"no_such_op", "{}", 200},
  };
  for (const auto& c : cases) {
    Answer a = call(c.op, c.body);
    EXPECT_EQ(a.status, c.status) << c.op << " " << c.body;
    EXPECT_EQ(a.body, "") << c.op << " " << c.body;
  }
  EXPECT_TRUE(guns(database::MasterDb()).empty());
}

}  // namespace
}  // namespace veltora::view
