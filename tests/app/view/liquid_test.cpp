// The tank gauge area and the "liquid" feed in process: real SQLite files
// (master and backup), the announcements the monitor reloads on, the
// refusals the front end sees, and the socket a stand-in connection.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/view/api.h"
#include "app/view/hub.h"
#include "app/view/route.h"
#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
#include "dataAccess/language/language.h"
#include "harness/harness.h"
#include "helpers.h"

namespace veltora::view {
namespace {

using database::Cond;
using database::SysInfo;
using database::SysLog;
using nlohmann::json;

// Fixed second for the store clock, so the first gauge added gets this number as its id (Data1).
constexpr std::int64_t kFrozen = 1719740702;
database::Time frozenClock() { return database::Time{std::chrono::seconds(kFrozen)}; }

// Collects the announcements on InitLiquidConfig for the whole process; SetUp empties the list
// before each test.
std::mutex gMu;
std::vector<std::string> gAnnounced;

// Keeps each queued message and reports it as written; a test marks it closed to make the hub drop
// it.
class Conn : public SocketConn {
 public:
  std::future<bool> Queue(std::string text) override {
    std::lock_guard<std::mutex> g(mu_);
    sent_.push_back(std::move(text));
    std::promise<bool> p;
    p.set_value(true);
    return p.get_future();
  }
  bool Closed() const override { return closed; }
  void Close() override { closed = true; }
  std::vector<std::string> sent() const {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  std::atomic<bool> closed{false};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

class LiquidArea : public ::testing::Test {
 protected:
  // The temp store opens on dir_, which is built before SetUp runs. The bus subscription is made
  // once per process through a static, because subscriptions are not removed between tests.
  void SetUp() override {
    OpenTempStore(dir_.path());
    database::detail::SetClockForTest(frozenClock);
    static bool subscribed = [] {
      eventbus::ConfigBusSubscribe(eventbus::InitLiquidConfig, [](const std::string& t) {
        std::lock_guard<std::mutex> g(gMu);
        gAnnounced.push_back(t);
      });
      return true;
    }();
    (void)subscribed;
    std::lock_guard<std::mutex> g(gMu);
    gAnnounced.clear();
    RegisterLiquidRoutes(router_);
  }
  void TearDown() override {
    // The clock is put back before the store closes, so no later test sees the frozen time.
    database::detail::SetClockForTest(nullptr);
    CloseTempStore();
  }

  // Runs one liquid route in place. A missing route returns the string "no route" rather than
  // null. An empty reply body becomes null. A body that is not JSON becomes a discarded value,
  // because parse is called with exceptions off.
  json call(const std::string& op, const std::string& body, int* status = nullptr) {
    auto m = router_.Find("/webapi/v1/liquid/" + op);
    if (!m) return "no route";
    Context c(m->id, body);
    (*m->handler)(c);
    if (status) *status = c.reply().status;
    return c.reply().body.empty() ? json() : json::parse(c.reply().body, nullptr, false);
  }
  json post(const std::string& op, const json& body) { return call(op, body.dump()); }
  // Sends an add_info request; the name defaults to "T".
  json add(const std::string& num, const json& cfg, const std::string& name = "T") {
    return post("add_info", {{"liquid_num", num}, {"liquid_name", name}, {"liquid_cfg", cfg}});
  }
  // Reads the liquid_cfg rows of the master or the backup file in id order, so both files can be
  // compared row by row.
  std::vector<SysInfo> rows(bool master) {
    auto& db = master ? database::MasterDb() : database::SecondaryDb();
    return db.Find<SysInfo>(Cond("type = ?", "liquid_cfg").OrderBy("id ASC")).value;
  }
  std::vector<SysLog> logs(bool master, const std::string& type) {
    auto& db = master ? database::MasterDb() : database::SecondaryDb();
    return db.Find<SysLog>(Cond("log_type = ?", type).OrderBy("id ASC")).value;
  }
  std::vector<std::string> announced() {
    std::lock_guard<std::mutex> g(gMu);
    return gAnnounced;
  }

  test::TempDir dir_{"vt-liquid-area"};
  Router router_;
};

// Every setting is given as text, the form the add accepts.
const json kCfg = {{"gun_num", "3"}, {"ch_num", "1"}, {"unit", "L"}, {"t1_ch", "1"}, {"t2_ch", "0"}};
const json kOk = {{"code", 1000}, {"data", ""}, {"msg", language::GetMultiLanguage("SUCCESS")}};

// The numbers 0, 33 and empty, a setting given as a number, and settings given as an array are all
// refused as a repeated number. An empty name and names containing '/' or ';' are refused as input
// errors. Afterwards neither file has a row or a log, and nothing was announced.
TEST_F(LiquidArea, InvalidSettingsAndNamesAreRefusedBeforeAnythingIsStored) {
  struct Case {
    const char* num;
    json cfg;
    const char* name;
    const char* msg;
  } cases[] = {
      {"0", kCfg, "T", "LiquidNumberRepeat"},
      {"33", kCfg, "T", "LiquidNumberRepeat"},
      {"", kCfg, "T", "LiquidNumberRepeat"},
      {"1", {{"gun_num", 3}}, "T", "LiquidNumberRepeat"},  // a setting that is not text
      {"1", json::array(), "T", "LiquidNumberRepeat"},
      {"1", kCfg, "", "LiquidInputError"},
      {"1", kCfg, "a/b", "LiquidInputError"},
      {"1", kCfg, "a;b", "LiquidInputError"},
  };
  for (const Case& c : cases) {
    json expected = {{"code", 1001}, {"data", ""}, {"msg", language::GetMultiLanguage(c.msg)}};
    EXPECT_EQ(add(c.num, c.cfg, c.name), expected) << c.num << c.cfg.dump() << c.name;
  }
  EXPECT_TRUE(rows(true).empty());
  EXPECT_TRUE(rows(false).empty());
  EXPECT_TRUE(logs(true, "add_liquid_cfg").empty());
  EXPECT_TRUE(announced().empty());
  int status = 0;
  // A body that is not JSON gives status 400 and an empty reply.
  EXPECT_TRUE(call("add_info", "{not json", &status).is_null());
  EXPECT_EQ(status, 400);
  // An unknown operation still finds a handler, which answers 200 with an empty body; "no route"
  // would not be null.
  EXPECT_TRUE(call("nothing", "{}", &status).is_null());
  EXPECT_EQ(status, 200);
}

// Trace of the announcements: two adds; the unchanged set_info and the real change each announce
// "update", while the refused one announces nothing; the delete of a missing number and the real
// delete each announce "delete"; then the re-add announces "add".
TEST_F(LiquidArea, GaugesAreAddedChangedListedAndDeletedInBothFiles) {
  EXPECT_EQ(post("get_list", json::object())["data"], nullptr);
  ASSERT_EQ(add("1", kCfg).value("code", 0), 1000);
  ASSERT_EQ(add("2", nullptr, "T2").value("code", 0), 1000);  // in the same second
  EXPECT_EQ(add("1", kCfg).value("code", 0), 1001);
  for (bool master : {true, false}) {
    auto r = rows(master);
    ASSERT_EQ(r.size(), 2u);
    // Settings are stored as JSON with sorted keys, and the id is the frozen second.
    EXPECT_EQ(r[0].Data, R"({"ch_num":"1","gun_num":"3","t1_ch":"1","t2_ch":"0","unit":"L"})");
    EXPECT_EQ(r[0].Data1, std::to_string(kFrozen));
    EXPECT_NE(r[0].Data1, r[1].Data1);  // a change names one gauge
    // A gauge added without settings stores "null" and is listed with every setting empty.
    EXPECT_EQ(r[1].Data, "null");
  }
  json list = post("get_list", json::object())["data"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], json({{"liquid_cfg", {{"ch_num", ""}, {"gun_num", ""}, {"t1_ch", ""}, {"t2_ch", ""}, {"unit", ""}}},
                           {"liquid_id", rows(true)[1].Data1}, {"liquid_name", "T2"}, {"liquid_num", "2"}}));

  const std::string id = rows(true)[0].Data1;
  json same = {{"liquid_id", id}, {"liquid_num", "1"}, {"liquid_name", "T"}, {"liquid_cfg", kCfg}};
  EXPECT_EQ(post("set_info", same), kOk);
  json taken = same;
  taken["liquid_num"] = "2";
  // The change is refused because number 2 already belongs to the second gauge.
  EXPECT_EQ(post("set_info", taken).value("code", 0), 1001);  // the number of another gauge
  json changed = same;
  changed["liquid_name"] = "Tank A";
  changed["liquid_cfg"]["ch_num"] = "2";
  EXPECT_EQ(post("set_info", changed), kOk);
  for (bool master : {true, false}) {
    auto l = logs(master, "update_liquid_cfg");
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].Data1, "null");
    // An unchanged set_info logs "null". A real change logs one old/new pair for each changed
    // field, and Data2 holds the gauge id.
    EXPECT_EQ(l[1].Data1, R"([{"new_liquid_name":"Tank A","old_liquid_name":"T"},{"new_ch_num":"2","old_ch_num":"1"}])");
    EXPECT_EQ(l[1].Data2, id);
    EXPECT_EQ(rows(master)[0].LiquidName, "Tank A");
  }

  EXPECT_EQ(post("del_info", {{"liquid_num", "9"}}), kOk);  // nothing to delete
  EXPECT_EQ(post("del_info", {{"liquid_num", "1"}}), kOk);
  for (bool master : {true, false}) {
    EXPECT_EQ(rows(master).size(), 1u);
    auto l = logs(master, "delete_liquid_cfg");
    ASSERT_EQ(l.size(), 1u);
    // The delete log holds the last settings together with the name and number.
    EXPECT_EQ(l[0].Data1,
              R"({"ch_num":"2","gun_num":"3","liquid_name":"Tank A","liquid_num":"1","t1_ch":"1","t2_ch":"0","unit":"L"})");
  }
  EXPECT_EQ(add("1", kCfg).value("code", 0), 1000);  // free again
  EXPECT_EQ(announced(), (std::vector<std::string>{"add", "add", "update", "update", "delete", "delete", "add"}));
}

// A master drive that is full: an add or a change answers the failure, a
// number in use is still a repeat, and nothing is announced until the drive
// has room again.
TEST_F(LiquidArea, AnAddOrChangeOnAFullMasterAnswersTheFailureNotARepeat) {
  // The number is checked before anything is written: while the drive is full, re-adding 1 still
  // answers a repeat. The failed add and the failed change leave the row as it was and announce
  // nothing.
  ASSERT_EQ(add("1", kCfg), kOk);
  const std::string id = rows(true)[0].Data1;
  ASSERT_TRUE(FillMaster());
  const std::string big(10000, 'n');  // a row bigger than a page needs new pages
  const json change = {{"liquid_id", id}, {"liquid_num", "1"}, {"liquid_name", big}, {"liquid_cfg", kCfg}};
  const json full = {{"code", 1001}, {"data", ""}, {"msg", language::GetMultiLanguage("OperationErr")}};
  EXPECT_EQ(add("2", kCfg, big), full);
  EXPECT_EQ(post("set_info", change), full);
  EXPECT_EQ(add("1", kCfg).value("msg", ""), language::GetMultiLanguage("LiquidNumberRepeat"));
  ASSERT_EQ(rows(true).size(), 1u);
  EXPECT_EQ(rows(true)[0].LiquidName, "T");
  EXPECT_EQ(announced(), std::vector<std::string>{"add"});
  // Once there is room, the same add and change succeed, and each announces once.
  ASSERT_TRUE(RoomInMaster());
  EXPECT_EQ(add("2", kCfg, big), kOk);
  EXPECT_EQ(post("set_info", change), kOk);
  EXPECT_EQ(announced(), (std::vector<std::string>{"add", "add", "update"}));
}

// Reports go out verbatim and in publish order to the registered socket. A report published with
// no socket is dropped. After the connection is marked closed, the next report makes the hub drop
// the slot.
TEST_F(LiquidArea, ReportsReachTheRegisteredLiquidSocketOnly) {
  liquidEventBusInit();
  ForgetAllSockets();
  eventbus::UserActionBusPublish(eventbus::LiquidLiquidReport, R"({"Liquid":null})");  // no socket: dropped
  auto conn = std::make_shared<Conn>();
  parseSocketMessage(conn, "liquid");
  eventbus::UserActionBusPublish(eventbus::LiquidLiquidReport, R"({"Liquid":[1]})");
  eventbus::UserActionBusPublish(eventbus::LiquidLiquidReport, R"({"Liquid":[2]})");
  ASSERT_TRUE(test::WaitFor([&conn] { return conn->sent().size() >= 2; }));
  EXPECT_EQ(conn->sent(), (std::vector<std::string>{R"({"Liquid":[1]})", R"({"Liquid":[2]})"}));
  conn->closed = true;
  eventbus::UserActionBusPublish(eventbus::LiquidLiquidReport, R"({"Liquid":[3]})");
  ASSERT_TRUE(test::WaitFor([] { return Registered(SocketName::liquid) == nullptr; }));
  ForgetAllSockets();
}

}  // namespace
}  // namespace veltora::view
