// The gun-operation area in process: the route's handlers called directly, a
// stand-in gun manager on the buses that answers (or does not) with sequence
// numbers of its choice, the real login and real SQLite files for the log rows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/view/api.h"
#include "helpers.h"
#include "app/view/route.h"
#include "app/view/wait.h"
#include "client/sign.h"
#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
#include "harness/harness.h"
#include "util/log/log.h"

namespace veltora::view {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One operation as the stand-in gun manager received it.
struct Op {
  // The payload text exactly as it came off the bus, kept so a test can compare the published
  // bytes, key order included.
  std::string raw;
  // Parsed as ordered_json so items() walks the data keys in the order they were published; the
  // non-throwing parse leaves a discarded value on bad text instead of raising an exception.
  nlohmann::ordered_json doc;
  // Zero when the payload carries no "seq" member.
  std::uint64_t seq() const { return doc.value("seq", std::uint64_t{0}); }
};

// The stand-in gun manager: records every operation and hands it to `answer`
// on the publisher's thread (it answers on another bus, so it may do so at once).
std::mutex gMu;
// gOps, gAnswer and gEvents are shared by the test thread, the request thread that publishes and
// the detached answer threads, so every read or write of them takes gMu.
std::vector<Op> gOps;
// An empty function means operations are recorded but never answered, which is how the no-answer
// test gets no reply.
std::function<void(const Op&)> gAnswer;
std::vector<std::string> gEvents;  // "publish <seq>" and "answer <seq>", in order

void event(std::string e) {
  std::lock_guard<std::mutex> g(gMu);
  gEvents.push_back(std::move(e));
}

// Subscribed for ViewGunOperate in SetUp, so it runs for every operation the par routes publish,
// on the publishing thread.
void gunManager(const std::string& payload) {
  Op op{payload, nlohmann::ordered_json::parse(payload, nullptr, false)};
  std::function<void(const Op&)> answer;
  {
    std::lock_guard<std::mutex> g(gMu);
    gOps.push_back(op);
    // The publish event is recorded before the answer runs, so in gEvents an operation's "publish"
    // always comes before its own "answer".
    gEvents.push_back("publish " + std::to_string(op.seq()));
    // The answer is copied under the lock and called after the lock is released: result() records
    // through event(), which takes gMu again, and std::mutex is not recursive, so calling it
    // inside the lock would deadlock.
    answer = gAnswer;
  }
  if (answer) answer(op);
}

// A result as the gun manager publishes it; no number when `seq` is empty.
void result(const std::string& type, const std::string& data, std::optional<std::uint64_t> seq) {
  json r = {{"data", data}, {"type", type}};
  // Without a number the result is still published but leaves no "answer" event, so gEvents pairs
  // only numbered answers with their publishes.
  if (seq) r["seq"] = *seq;
  if (seq) event("answer " + std::to_string(*seq));
  // Received by gunOperateResultUnpack, subscribed in SetUp, which is what ends or ignores a
  // waiting operation.
  eventbus::UserActionBusPublish(eventbus::GunViewResult, r.dump());
}

// Answers every operation at once with its own number.
std::function<void(const Op&)> answering(std::string type, std::string data = "") {
  // type and data are captured by value because the returned function is kept in gAnswer and runs
  // long after this call has returned.
  return [type, data](const Op& op) { result(type, data, op.seq()); };
}

struct Answer {
  int status = 0;
  std::string body;
  json envelope;  // null when the body is empty
  std::string msg() const { return envelope.is_object() ? envelope.value("msg", "") : "<none>"; }
};

class Par : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static initialiser runs on the first SetUp of the process only, so the buses are
    // initialised and each handler subscribed once across all tests, while the store, routes and
    // login below are rebuilt for every test.
    static bool once = [] {
      eventbus::Init();
      eventbus::NotificationBusSubscribe(eventbus::ViewGunOperate, gunManager);
      eventbus::UserActionBusSubscribe(eventbus::GunViewResult, gunOperateResultUnpack);
      return true;
    }();
    (void)once;
    // Each test gets fresh database files in its own temporary directory, so log rows from one
    // test never show in another.
    OpenTempStore(dir_.path());
    RegisterUserRoutes(router_);
    RegisterParRoutes(router_);
    // The shared answer and records outlive a test, so both are reset before anything is
    // published.
    setAnswer(nullptr);
    clearOps();
    // Code 1000 is the success code, as kSuccess shows; the par requests that follow run as this
    // logged-in administrator.
    ASSERT_EQ(logIn("admin", database::DefaultAdminPassword()).envelope.value("code", 0), 1000);
  }
  void TearDown() override {
    // Cleared so that an operation published after this test ends does not run this test's answer
    // function.
    setAnswer(nullptr);
    CloseTempStore();
  }

  static void setAnswer(std::function<void(const Op&)> f) {
    std::lock_guard<std::mutex> g(gMu);
    gAnswer = std::move(f);
  }
  static void clearOps() {
    std::lock_guard<std::mutex> g(gMu);
    gOps.clear();
    gEvents.clear();
  }
  static std::vector<Op> ops() {
    std::lock_guard<std::mutex> g(gMu);
    return gOps;
  }
  static std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(gMu);
    return gEvents;
  }

  // Returns a default Answer, status 0 with an empty body and null envelope, when no route
  // matches, so a test fails on its expectations instead of calling through a null handler.
  Answer call(const std::string& area, const std::string& op, const std::string& body) {
    auto m = router_.Find("/webapi/v1/" + area + "/" + op);
    if (!m) return {};
    Context c(m->id, body);
    // Every request carries the same Accept-Language header, so the msg texts the tests compare
    // are always chosen for the same language setting.
    c.AddHeader("Accept-Language", "US");
    (*m->handler)(c);
    Answer a{c.reply().status, c.reply().body, nullptr};
    // An empty body leaves the envelope null; a body that is not JSON gives a discarded value
    // rather than throwing.
    if (!a.body.empty()) a.envelope = json::parse(a.body, nullptr, false);
    return a;
  }
  Answer par(const std::string& op, const json& body) { return call("par", op, body.dump()); }
  // The user area takes signed bodies: app_id, time and a fresh nonce_str are added and signed,
  // the nonce counting up so no two requests within a test reuse one.
  Answer user(const std::string& op, json fields) {
    fields["app_id"] = "vt01";
    fields["time"] = "1700000000";
    fields["nonce_str"] = "n" + std::to_string(++nonce_);
    fields["sign"] = test::Sign("vt01", "1700000000", fields["nonce_str"]);
    return call("user", op, fields.dump());
  }
  Answer logIn(const std::string& account, const std::string& password) {
    return user("log_in", {{"account", account}, {"password", password}});
  }
  // Logs in as an operator without the administrator permission.
  void logInOperator() {
    // Runs while the administrator is logged in, creating op1 with only the "user" permission;
    // logging in as op1 then makes the following par requests run without administrator rights.
    ASSERT_EQ(user("add_user", {{"account", "op1"}, {"password", "pw1234"}, {"account_name", "op1"}, {"permissions", "user"}})
                  .envelope.value("code", 0),
              1000);
    ASSERT_EQ(logIn("op1", "pw1234").envelope.value("code", 0), 1000);
  }
  // The rows a successful "set" writes, oldest first.
  static std::vector<database::SysLog> priceLogs(database::Db& db) {
    return db.Find<database::SysLog>(database::Cond("log_type = ?", "update_price").OrderBy("id ASC")).value;
  }

  test::TempDir dir_{"vt-par"};
  Router router_;
  int nonce_ = 0;
};

const json kSuccess = {{"code", 1000}, {"data", ""}, {"msg", "SUCCESS"}};

// Each case answers with its own operation's success word, then checks the reply envelope, that
// exactly one operation was published, its type word and its data member.
TEST_F(Par, EachOperationPublishesItsWordAndAnswersItsSuccess) {
  struct Case {
    const char* op;
    json body;
    const char* word;     // published
    const char* success;  // answered by the gun manager
    std::string data;     // of the answer
    json reply;
  } cases[] = {
      {"get", {{"gun_num", "3"}, {"par_add", "8"}}, "read_parameter", "readParameterOk", "7.250",
       {{"code", 1000}, {"data", "7.250"}, {"msg", "SUCCESS"}}},
      {"set", {{"gun_num", "2"}, {"par_add", "150"}, {"par_num", "2024-06-30 17:45:02"}}, "set_parameter",
       "setParameterOk", "", kSuccess},
      {"gun_set", {{"gun_num", "4"}, {"gun_status", "3"}}, "gun_control", "gunControlDone", "", kSuccess},
      {"preset", {{"gun_num", "5"}, {"type", "2"}, {"num", "20"}}, "gun_preset", "presetOk", "", kSuccess},
      {"dev_rst", {{"gun_num", "6"}, {"rst_time", "30"}}, "gun_reset", "resetOk", "", kSuccess},
  };
  for (const auto& c : cases) {
    // Cleared per case so the size check counts only this case's publish.
    clearOps();
    setAnswer(answering(c.success, c.data));
    Answer a = par(c.op, c.body);
    EXPECT_EQ(a.status, 200) << c.op;
    EXPECT_EQ(a.envelope, c.reply) << c.op << ": " << a.body;
    auto sent = ops();
    ASSERT_EQ(sent.size(), 1u) << c.op;
    EXPECT_EQ(sent[0].doc.value("type", ""), c.word);
    // Every key of the body, in its order, empty where the request had none.
    std::vector<std::string> keys;
    // The data member always has the same eight keys in the same order; value(k, "") makes each
    // key the request lacked compare to "", e.g. "get" with gun_num "3" and par_add "8" expects
    // par_num, time, gun_status, type, num and rst_time all "".
    for (const auto& [k, v] : sent[0].doc["data"].items()) {
      keys.push_back(k);
      EXPECT_EQ(v, c.body.value(k, "")) << c.op << " " << k;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"gun_num", "par_add", "par_num", "time", "gun_status", "type", "num",
                                              "rst_time"}));
  }
  // After all five cases were answered the gun control state reads "waitCmd"; the no-answer test
  // shows the same state turning into "timeout".
  EXPECT_EQ(gunControlCommandState.Get(), "waitCmd");
  // The payload as the gun manager reads it, the wait's number at the end.
  clearOps();
  setAnswer(answering("setParameterOk"));
  par("set", {{"gun_num", "1"}, {"par_add", "8"}, {"par_num", "6.5"}});
  ASSERT_EQ(ops().size(), 1u);
  // The number is read back from the published operation because the route chooses it; everything
  // before it must match byte for byte, with data first, then type, and seq last.
  EXPECT_EQ(ops()[0].raw, R"({"data":{"gun_num":"1","par_add":"8","par_num":"6.5","time":"","gun_status":"","type":"","num":"","rst_time":""},"type":"set_parameter","seq":)" +
                              std::to_string(ops()[0].seq()) + "}");
}

// An error word ends the wait with "Operation Err"; a word of another operation also ends it
// early, but as "Operation Timeout".
TEST_F(Par, ErrorWordsAndForeignWords) {
  struct Case {
    const char* op;
    json body;
    const char* answer;
    const char* msg;
  } cases[] = {
      {"set", {{"gun_num", "1"}, {"par_add", "8"}, {"par_num", "7"}}, "setParameterStateErr", "Operation Err"},
      {"dev_rst", {{"gun_num", "1"}, {"rst_time", "1"}}, "resetStateErr", "Operation Err"},
      // A word that is not this operation's ends the wait at once.
      {"set", {{"gun_num", "1"}, {"par_add", "8"}, {"par_num", "7"}}, "presetOk", "Operation Timeout"},
      {"gun_set", {{"gun_num", "1"}, {"gun_status", "1"}}, "resetStateErr", "Operation Timeout"},
  };
  for (const auto& c : cases) {
    setAnswer(answering(c.answer));
    auto t0 = std::chrono::steady_clock::now();
    Answer a = par(c.op, c.body);
    // Three seconds is far below the roughly six-second wait the no-answer test measures, so the
    // reply came from the answer and not from running out of time.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << c.op << " " << c.answer;
    EXPECT_EQ(a.envelope.value("code", 0), 1001) << c.op << " " << c.answer;
    EXPECT_EQ(a.msg(), c.msg) << c.op << " " << c.answer;
  }
  // No failed "set" writes an update_price row.
  EXPECT_TRUE(priceLogs(database::MasterDb()).empty());
}

// A late answer to an earlier operation carries that one's number and is
// dropped: "get" never gives another read's value, "set" never reports
// success before its own answer.
TEST_F(Par, AnswersWithAnotherNumberAreDropped) {
  // The three wrong answers are published synchronously before the handler has its own; only the
  // delayed answer with the matching number may supply the data, so the reply must carry 7.250.
  setAnswer([](const Op& op) {
    result("readParameterOk", "9.999", op.seq() - 1);
    result("readParameterOk", "1.111", std::nullopt);
    result("readParameterOk", "8.888", op.seq() + 1);
    // The detached thread lets the handler start waiting before its own answer arrives 200 ms
    // later; the number is captured by value because op does not outlive this call.
    std::thread([seq = op.seq()] {
      std::this_thread::sleep_for(200ms);
      result("readParameterOk", "7.250", seq);
    }).detach();
  });
  EXPECT_EQ(par("get", {{"gun_num", "1"}, {"par_add", "8"}}).envelope,
            (json{{"code", 1000}, {"data", "7.250"}, {"msg", "SUCCESS"}}));

  setAnswer([](const Op& op) {
    result("setParameterOk", "", op.seq() - 1);
    result("setParameterOk", "", std::nullopt);
    std::thread([seq = op.seq()] {
      std::this_thread::sleep_for(200ms);
      result("setParameterStateErr", "", seq);
    }).detach();
  });
  // The unnumbered and older-numbered successes are ignored, so the later error with the right
  // number decides: "Operation Err", and no price log.
  EXPECT_EQ(par("set", {{"gun_num", "1"}, {"par_add", "8"}, {"par_num", "7"}}).msg(), "Operation Err");
  EXPECT_TRUE(priceLogs(database::MasterDb()).empty());
}

TEST_F(Par, NoAnswerTimesOutAndItsLateAnswerChangesNothing) {
  auto t0 = std::chrono::steady_clock::now();
  Answer a = par("gun_set", {{"gun_num", "9"}, {"gun_status", "2"}});
  // With no answer function nothing replies, so the handler waits out its full time, at least 5.9
  // s.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5900ms);
  EXPECT_EQ(a.envelope, (json{{"code", 1001}, {"data", ""}, {"msg", "Operation Timeout"}}));
  // A gun control that timed out leaves the state at "timeout".
  EXPECT_EQ(gunControlCommandState.Get(), "timeout");
  ASSERT_EQ(ops().size(), 1u);
  const std::uint64_t late = ops()[0].seq();
  // Published after the wait has ended, this answer must not move the state back.
  result("gunControlDone", "", late);
  EXPECT_EQ(gunControlCommandState.Get(), "timeout");

  // The next operation is not ended by the late one.
  setAnswer([late](const Op& op) {
    // The stale number is published first and synchronously; only the reply 100 ms later with the
    // new operation's own number may end the wait, giving data "12".
    result("readParameterOk", "0", late);
    std::thread([seq = op.seq()] {
      std::this_thread::sleep_for(100ms);
      result("readParameterOk", "12", seq);
    }).detach();
  });
  EXPECT_EQ(par("get", {{"gun_num", "9"}, {"par_add", "31"}}).envelope.value("data", ""), "12");
}

// Refused before anything is published: the reply comes at once.
TEST_F(Par, ChecksRefuseWithoutPublishing) {
  // Set before the table so cases that pass are answered at once instead of waiting for a timeout.
  setAnswer(answering("setParameterOk"));
  // The table brackets each limit: address 65535 passes and 65544 fails; at address 8 the value
  // 4294967.295 passes and 4294967.296 fails; at address 31 the value 4294967295 passes and
  // 4294967296 fails; preset 4294967 passes and 4294968 fails; rst_time 65535 passes and 65536
  // fails.
  struct Case {
    const char* op;
    json body;
    const char* msg;  // nullptr: passes and is published
  } admin[] = {
      // The address is read strictly; the gun manager would read these otherwise.
      {"set", {{"par_add", "8abc"}, {"par_num", "7"}}, "Operation Err"},
      {"set", {{"par_add", "8 "}, {"par_num", "7"}}, "Operation Err"},
      {"set", {{"par_add", ""}, {"par_num", "7"}}, "Operation Err"},
      {"set", {{"par_add", "-8"}, {"par_num", "7"}}, "Operation Err"},
      {"set", {{"par_add", "65544"}, {"par_num", "7"}}, "Operation Err"},
      {"get", {{"par_add", "8abc"}}, "Operation Err"},
      {"get", {{"par_add", "65535"}}, nullptr},
      // Values the frame field cannot hold.
      {"set", {{"par_add", "8"}, {"par_num", "-1"}}, "Operation Err"},
      {"set", {{"par_add", "8"}, {"par_num", "-0.001"}}, "Operation Err"},
      {"set", {{"par_add", "8"}, {"par_num", "4294967.296"}}, "Operation Err"},
      {"set", {{"par_add", "8"}, {"par_num", "1e30"}}, "Operation Err"},
      {"set", {{"par_add", "8"}, {"par_num", "4294967.295"}}, nullptr},
      {"set", {{"par_add", "8"}, {"par_num", "abc"}}, nullptr},  // counts as 0, as the gun manager reads it
      {"set", {{"par_add", "31"}, {"par_num", "4294967296"}}, "Operation Err"},
      {"set", {{"par_add", "31"}, {"par_num", "99999999999999999999"}}, "Operation Err"},
      {"set", {{"par_add", "31"}, {"par_num", "-5"}}, "Operation Err"},
      {"set", {{"par_add", "31"}, {"par_num", "4294967295"}}, nullptr},
      {"set", {{"par_add", "150"}, {"par_num", "1969-12-31 23:59:59"}}, "Operation Err"},
      {"set", {{"par_add", "150"}, {"par_num", "2200-01-01 00:00:00"}}, "Operation Err"},
      {"preset", {{"num", "20.5"}}, " The preset value is not an integer"},
      {"preset", {{"num", "-5"}}, " The preset value is not an integer"},
      {"preset", {{"num", "4294968"}}, " The preset value is not an integer"},
      {"preset", {{"num", "4294967"}}, nullptr},
      {"preset", {{"num", "abc"}}, nullptr},
      {"preset", {{"num", "20.0"}}, nullptr},
      {"dev_rst", {{"rst_time", "65536"}}, "Operation Err"},
      {"dev_rst", {{"rst_time", "-1"}}, "Operation Err"},
      {"dev_rst", {{"rst_time", "65535"}}, nullptr},
  };
  // Every case runs on gun 1; a passing case must publish exactly one operation, a refused one
  // must reply 1001 with its msg and publish nothing.
  auto check = [this](const Case& c) {
    clearOps();
    json body = c.body;
    body["gun_num"] = "1";
    Answer a = par(c.op, body);
    if (c.msg == nullptr) {
      EXPECT_EQ(ops().size(), 1u) << c.op << " " << c.body.dump();
      return;
    }
    EXPECT_EQ(a.envelope.value("code", 0), 1001) << c.op << " " << c.body.dump();
    EXPECT_EQ(a.msg(), c.msg) << c.op << " " << c.body.dump();
    EXPECT_TRUE(ops().empty()) << c.op << " " << c.body.dump();
  };
  for (const auto& c : admin) check(c);

  logInOperator();
  // As op1, addresses 8 and "08" are refused for authority while 150 passes; "8abc" still gets
  // "Operation Err", so the address is checked before the permission.
  const Case other[] = {
      {"set", {{"par_add", "8"}, {"par_num", "6.5"}}, "Insufficient Account Authority"},
      {"set", {{"par_add", "08"}, {"par_num", "6.5"}}, "Insufficient Account Authority"},
      {"set", {{"par_add", "150"}, {"par_num", "2024-06-30 17:45:02"}}, nullptr},
      {"set", {{"par_add", "8abc"}, {"par_num", "6.5"}}, "Operation Err"},
  };
  for (const auto& c : other) check(c);
}

TEST_F(Par, ASuccessfulSetLogsOneRowInEachFile) {
  setAnswer(answering("setParameterOk"));
  EXPECT_EQ(par("set", {{"gun_num", "1"}, {"par_add", "8"}, {"par_num", "6.5"}}).envelope, kSuccess);
  EXPECT_EQ(par("set", {{"gun_num", "1"}, {"par_add", "31"}, {"par_num", "4"}}).envelope, kSuccess);
  auto admin = database::MasterDb().First<database::UserInfo>(database::Cond("account = ?", "admin")).value;
  ASSERT_TRUE(admin);
  // Both files must hold the same two rows, one for each successful set.
  for (database::Db* db : {&database::MasterDb(), &database::SecondaryDb()}) {
    auto rows = priceLogs(*db);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
      EXPECT_EQ(r.AccountId, admin->AccountId);
      EXPECT_EQ(r.AccountName, "admin");
      // The six text members concatenate to "" only when every one of them is empty.
      EXPECT_EQ(r.Data1 + r.Data2 + r.Data3 + r.Data4 + r.Notes + r.Synchronize, "");
    }
  }
}

// A second operation waits until the first was answered before it publishes.
TEST_F(Par, OneOperationAtATime) {
  // Each operation is answered 300 ms later from its own thread, leaving a window in which another
  // request could publish.
  setAnswer([](const Op& op) {
    std::thread([seq = op.seq()] {
      std::this_thread::sleep_for(300ms);
      result("gunControlDone", "", seq);
    }).detach();
  });
  std::vector<std::thread> requests;
  std::atomic<int> ok{0};
  // Three requests run at once on separate threads.
  for (int i = 0; i < 3; ++i)
    requests.emplace_back([this, &ok] {
      if (par("gun_set", {{"gun_num", "1"}, {"gun_status", "1"}}).envelope == kSuccess) ++ok;
    });
  for (auto& t : requests) t.join();
  EXPECT_EQ(ok.load(), 3);
  auto e = events();
  // Serialised operations give exactly publish, answer, publish, answer, publish, answer; an
  // overlap would put a second "publish" where an "answer" belongs.
  ASSERT_EQ(e.size(), 6u);
  for (std::size_t i = 0; i < e.size(); i += 2) {
    EXPECT_EQ(e[i].rfind("publish ", 0), 0u) << i;
    // substr(8) drops the eight characters of "publish ", leaving the number the following answer
    // must repeat.
    EXPECT_EQ(e[i + 1], "answer " + e[i].substr(8)) << i;
  }
}

TEST_F(Par, BadBodyAndUnknownOperation) {
  setAnswer(answering("gunControlDone"));
  // A body that is not JSON, or whose gun_num is a number instead of a text, is refused with
  // status 400 and no body.
  Answer notJson = call("par", "gun_set", "{nope");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(notJson.body, "");
  Answer wrongType = call("par", "gun_set", R"({"gun_num":1})");
  EXPECT_EQ(wrongType.status, 400);
  // An unknown operation gets status 200 with an empty body, and none of these requests publishes
  // anything.
  Answer unknown = par("reboot", {{"gun_num", "1"}});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "");
  EXPECT_TRUE(ops().empty());
}

}  // namespace
}  // namespace veltora::view
