// The account area in-process: the server on a free loopback port with the
// user routes, real database files in a temporary folder, the real HTTP client,
// and the config bus watched for the login's announcements.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <thread>

#include "helpers.h"
#include "app/view/route.h"
#include "app/view/server.h"
#include "app/view/user.h"
#include "client/client.h"
#include "client/sign.h"
#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
#include "dataAccess/language/language.h"
#include "harness/harness.h"
#include "harness/sqlite.h"
#include "util/config/config.h"
#include "util/log/log.h"
#include "util/tool/tool.h"

namespace veltora::view {
namespace {

using nlohmann::json;

// Signs computed by hand with Python's hashlib and base64 from the algorithm.
TEST(UserSign, KnownSignsAndTheInstallationSettings) {
  // Each case sets both installation settings, then expects the verifier to accept or refuse the
  // four fields. The rows show that a lowercase copy of an accepted sign is refused, that one
  // changed nonce character is refused, and that all-empty fields still have an accepted sign
  // while an empty sign is refused. They also show that with a label and key name set, a different
  // sign passes and the plain one fails.
  struct Case {
    const char *appId, *time, *nonce, *sign;
    std::optional<std::string> label, keyName;
    bool ok;
  } cases[] = {
      {"vt01", "1700000000", "abc", "F6219F32855036A7A58325DA8D04507E", {}, {}, true},
      {"vt01", "1700000000", "abc", "f6219f32855036a7a58325da8d04507e", {}, {}, false},
      {"vt01", "1700000000", "abd", "F6219F32855036A7A58325DA8D04507E", {}, {}, false},
      {"", "", "", "0CC50AF9F5233DF4E1A0585342BDD17C", {}, {}, true},
      {"", "", "", "", {}, {}, false},
      {"vt01", "1700000000", "abc", "0B2F47CC58CEABD3C62D9A76D7921C9B", "L2", "sk", true},
      {"vt01", "1700000000", "abc", "F6219F32855036A7A58325DA8D04507E", "L2", "sk", false},
  };
  for (const auto& c : cases) {
    // config::info is global state that SignatureVerification reads, so every case writes both
    // optional settings, clearing them with an empty optional for the plain rows.
    config::info.SignLabel = c.label;
    config::info.SignKeyName = c.keyName;
    EXPECT_EQ(SignatureVerification(c.appId, c.sign, c.time, c.nonce), c.ok) << c.appId << " " << c.nonce << " " << c.sign;
  }
  // Resetting to a default Config keeps the label and key name of the last case from reaching
  // later requests, which call() signs with the plain three-field form.
  config::info = config::Config{};
  // The tests' own signer agrees with the hand-made signs.
  EXPECT_EQ(test::Sign("vt01", "1700000000", "abc"), "F6219F32855036A7A58325DA8D04507E");
  EXPECT_EQ(test::Sign("", "", ""), "0CC50AF9F5233DF4E1A0585342BDD17C");
  EXPECT_EQ(test::Sign("vt01", "1700000000", "abc", "L2", "sk"), "0B2F47CC58CEABD3C62D9A76D7921C9B");
}

// Bus callbacks write these lists and gunConfig() and cardConfig() read them, always under gBusMu;
// the accessors return copies, so assertions never hold the lock.
std::mutex gBusMu;
std::vector<std::string> gGunConfig;
std::vector<std::string> gCardConfig;

// One HTTP reply of the area: its status, the raw body text, and that body parsed.
struct Answer {
  int status = 0;
  std::string raw;
  json body;  // null when the body is not JSON
  int code() const { return body.is_object() ? body.value("code", 0) : 0; }
  std::string msg() const { return body.is_object() ? body.value("msg", std::string("<none>")) : "<none>"; }
};

class UserArea : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static initializer runs the bus setup and both subscriptions only on the first SetUp of
    // the process; later tests reuse the same subscribers.
    static bool once = [] {
      eventbus::Init();
      eventbus::ConfigBusSubscribe(eventbus::InitGunConfig, [](const std::string& t) {
        std::lock_guard<std::mutex> g(gBusMu);
        gGunConfig.push_back(t);
      });
      eventbus::ConfigBusSubscribe(eventbus::InitCardConfig, [](const std::string& t) {
        std::lock_guard<std::mutex> g(gBusMu);
        gCardConfig.push_back(t);
      });
      return true;
    }();
    (void)once;
    OpenTempStore(dir_.path());  // errLog() and master() name its files
    Router r;
    RegisterUserRoutes(r);
    server_ = std::make_unique<Server>(std::move(r));
    std::string err;
    bool inUse = false;
    // Port 0 lets the server take a free port, which Port() later reports to the client; a failure
    // stops the test with the error text.
    ASSERT_TRUE(server_->Listen(0, err, inUse)) << err;
    // Serve blocks, so it runs on its own thread until Stop in TearDown lets it return; its error
    // text is dropped.
    serving_ = std::thread([this] {
      std::string e;
      server_->Serve(e);
    });
    http_ = std::make_unique<test::HttpClient>(server_->Port());
  }
  // The order is needed: the client goes first, Stop lets Serve return so join cannot hang, and
  // only then is the store closed, so no handler works on closed files.
  void TearDown() override {
    http_.reset();
    server_->Stop();
    serving_.join();
    CloseTempStore();
    // Settings a test changed in config::info are reset so they do not reach the next test.
    config::info = config::Config{};
  }

  std::string master() const { return dir_.path() + "/prog/Veltora.dll"; }
  std::string backup() const { return dir_.path() + "/backup/Veltora.dll"; }
  std::string errLog() const { return dir_.path() + "/err.log"; }

  // A signed request of the area; `fields` are the further body members.
  Answer call(const std::string& op, json fields = json::object(), std::map<std::string, std::string> headers = {}) {
    // The four signature fields make every request pass verification with the plain algorithm; the
    // counter keeps nonces distinct within a test, so the first call sends "n1".
    fields["app_id"] = "vt01";
    fields["time"] = "1700000000";
    fields["nonce_str"] = "n" + std::to_string(++nonce_);
    fields["sign"] = test::Sign("vt01", "1700000000", fields["nonce_str"]);
    return post(op, fields.dump(), std::move(headers));
  }
  Answer post(const std::string& op, const std::string& body, std::map<std::string, std::string> headers = {}) {
    test::HttpOptions o;
    o.headers = std::move(headers);
    test::HttpReply r = http_->Post("/webapi/v1/user/" + op, body, o);
    // Parsing with exceptions off gives a discarded value on bad JSON, which is turned into null
    // as the field's comment states.
    Answer a{r.status, r.body, json::parse(r.body, nullptr, false)};
    if (a.body.is_discarded()) a.body = nullptr;
    return a;
  }
  Answer logIn(const std::string& account, const std::string& password) {
    return call("log_in", {{"account", account}, {"password", password}});
  }
  // The default password "pw1234" is the one later tests log in with; permissions default to
  // empty.
  Answer add(const std::string& account, const std::string& permissions = "", const std::string& password = "pw1234") {
    return call("add_user",
                {{"account", account}, {"password", password}, {"account_name", account}, {"permissions", permissions}});
  }
  // The rows of one file, read with SQLite directly (deleted rows included).
  std::vector<std::vector<std::string>> rows(const std::string& file, const std::string& sql) {
    // A failing query adds a non-fatal failure carrying the SQLite error, and the test goes on.
    test::sqlite::Result r = test::sqlite::Query(file, sql);
    if (!r.ok()) ADD_FAILURE() << r.error;
    return r.rows;
  }
  std::string idOf(const std::string& account) {
    // Reads through the program's own master database and yields "" when no account matches.
    auto r = database::MasterDb().First<database::UserInfo>(database::Cond("account = ?", account));
    return r.value ? r.value->AccountId : "";
  }
  std::vector<std::string> gunConfig() {
    std::lock_guard<std::mutex> g(gBusMu);
    return gGunConfig;
  }
  std::vector<std::string> cardConfig() {
    std::lock_guard<std::mutex> g(gBusMu);
    return gCardConfig;
  }

  test::TempDir dir_{"vt-user"};
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::unique_ptr<test::HttpClient> http_;
  int nonce_ = 0;
};

// Every attempt that passes the signature sets language and separator, also
// when it then fails; a refused signature changes neither.
TEST_F(UserArea, LoginAttemptChoosesLanguageAndSeparator) {
  // Only the exact uppercase codes FR, JP, ES and US pick a language; "fr", "FRA" or no header
  // fall back to Chinese. The separator is independent of the language: "," gives ',' even with
  // FRA, while ";" or no header gives '.'.
  struct Case {
    std::map<std::string, std::string> headers;
    const char* language;
    const char* passwordErr;
    char separator;
  } cases[] = {
      {{{"Accept-Language", "FR"}, {"Accept-Separator", ","}}, "French", "Mot de passe incorrect", ','},
      {{{"Accept-Language", "JP"}}, "Japanese", "パスワードエラー", '.'},
      {{{"Accept-Language", "ES"}, {"Accept-Separator", ","}}, "Spanish", "Password Err", ','},
      {{{"Accept-Language", "US"}, {"Accept-Separator", ";"}}, "English", "Password Err", '.'},
      {{{"Accept-Language", "fr"}}, "Chinese", "密码错误", '.'},
      {{{"Accept-Language", "FRA"}, {"Accept-Separator", ","}}, "Chinese", "密码错误", ','},
      {{}, "Chinese", "密码错误", '.'},
  };
  for (const auto& c : cases) {
    // Each attempt passes the signature but fails on the password with 1001, and its message is
    // already in the language this same request chose.
    Answer a = call("log_in", {{"account", "admin"}, {"password", "wrong"}}, c.headers);
    EXPECT_EQ(a.code(), 1001);
    EXPECT_EQ(a.msg(), c.passwordErr) << c.language;
    EXPECT_EQ(languageType(), c.language);
    EXPECT_EQ(tool::LocalDecimalSeparator(), c.separator) << c.language;
  }
  // What every area's envelope and amounts use from now on.
  call("log_in", {{"account", "nobody"}}, {{"Accept-Language", "FR"}, {"Accept-Separator", ","}});
  EXPECT_EQ(language::GetMultiLanguage("SUCCESS"), "Succès");
  // 1234.5 is written with three decimals, a comma separator and no grouping.
  EXPECT_EQ(tool::FormatLocalizedFloatNum(1234.5), "1234,500");

  // This sign is the one accepted for all-empty fields in the first test, so with these non-empty
  // fields verification fails.
  json bad = {{"app_id", "vt01"}, {"time", "1"}, {"nonce_str", "x"}, {"sign", "0CC50AF9F5233DF4E1A0585342BDD17C"},
              {"account", "admin"}, {"password", "plunk"}};
  Answer refused = post("log_in", bad.dump(), {{"Accept-Language", "JP"}, {"Accept-Separator", "."}});
  // The refusal comes in French, not in this request's Japanese, because a refused signature keeps
  // the earlier language; the whole body is compared, so key order and the empty data string are
  // checked too.
  EXPECT_EQ(refused.raw, R"({"code":1001,"data":"","msg":"Erreur de signature"})");
  EXPECT_EQ(languageType(), "French");
  EXPECT_EQ(tool::LocalDecimalSeparator(), ',');
  // No attempt above succeeded, so no login was recorded.
  EXPECT_TRUE(CurrentLogin().logInUserId.empty());
}

TEST_F(UserArea, LoginSetsTheStateAndAnnouncesOperatorAndCardUser) {
  const std::string adminId = idOf("admin");
  // The default admin's id must be 13 characters long, which the announcements below embed.
  ASSERT_EQ(adminId.size(), 13u);

  // With no language header the reply carries the Chinese success text next to code 1000 and empty
  // data.
  ASSERT_EQ(logIn("admin", "plunk").raw, R"({"code":1000,"data":"","msg":"成功"})");
  LoginState s = CurrentLogin();
  EXPECT_EQ(s.logInUserId, adminId);
  EXPECT_EQ(s.logInUser, "admin");
  EXPECT_EQ(s.logInPermissions, "admin");
  EXPECT_TRUE(IsAdministrator());
  // The first login publishes one gun message with userId "0", because no card_user row exists
  // yet, and nothing on the card topic.
  ASSERT_EQ(gunConfig().size(), 1u);
  EXPECT_EQ(gunConfig()[0], R"({"id":")" + adminId + R"(","name":"admin","permissions":"admin","userId":"0"})");
  EXPECT_TRUE(cardConfig().empty());

  // A card_user row makes the next login publish its Data on the card topic and use it as userId
  // in a second gun message.
  database::SysInfo card{.Type = "card_user", .Data = "305419896"};
  ASSERT_TRUE(database::MasterDb().Insert(card).ok());
  ASSERT_EQ(logIn("admin", "plunk").code(), 1000);
  ASSERT_EQ(cardConfig().size(), 1u);
  EXPECT_EQ(cardConfig()[0], R"({"type": "user_id","value": "305419896"})");
  ASSERT_EQ(gunConfig().size(), 2u);
  EXPECT_EQ(gunConfig()[1], R"({"id":")" + adminId + R"(","name":"admin","permissions":"admin","userId":"305419896"})");
}

// Without the account as a condition an empty login name would match the
// first account, and its password alone would let anyone in.
TEST_F(UserArea, EmptyLoginNameMatchesNoAccount) {
  // The refusal is the account error, not the password error, and nothing is published.
  EXPECT_EQ(logIn("", "plunk").msg(), "账户错误");
  EXPECT_TRUE(CurrentLogin().logInUserId.empty());
  EXPECT_TRUE(gunConfig().empty());
}

TEST_F(UserArea, ChangeLogNamesTheChangedAccountInBothFiles) {
  ASSERT_EQ(logIn("admin", "plunk").code(), 1000);
  ASSERT_EQ(add("op1").code(), 1000);
  const std::string id = idOf("op1");
  // The request asks for the name someone_else, yet the log row and user_info still carry op1,
  // while password and account_name change.
  Answer a = call("change_user", {{"account_id", id}, {"account", "someone_else"}, {"password", "new"}, {"account_name", "Op"}});
  ASSERT_EQ(a.code(), 1000) << a.raw;
  // Both files are checked, so master and backup must each get the update and its log row.
  for (const std::string& file : {master(), backup()}) {
    EXPECT_EQ(rows(file, "SELECT account_id, account FROM user_log WHERE log_type = 'update'"),
              (std::vector<std::vector<std::string>>{{id, "op1"}}))
        << file;
    // Passwords are stored as MD5Encryption of the plain text.
    EXPECT_EQ(rows(file, "SELECT password, account_name FROM user_info WHERE account = 'op1'"),
              (std::vector<std::vector<std::string>>{{tool::MD5Encryption("new"), "Op"}}))
        << file;
  }
}

// The account is in the master: a refusal by the backup alone is no failure.
TEST_F(UserArea, AnAddThatOnlyTheBackupRefusesSucceeds) {
  ASSERT_EQ(logIn("admin", "plunk").code(), 1000);
  // The trigger aborts every insert into user_info on the backup only; the master still accepts
  // it.
  ASSERT_TRUE(database::SecondaryDb()
                  .Exec("CREATE TRIGGER refuse BEFORE INSERT ON user_info BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  EXPECT_EQ(add("op1").code(), 1000);
  EXPECT_EQ(rows(master(), "SELECT count(*) FROM user_info WHERE account = 'op1'")[0][0], "1");
  EXPECT_EQ(rows(master(), "SELECT count(*) FROM user_log WHERE log_type = 'add_account'")[0][0], "1");
  // The new account logs in from the master copy alone.
  EXPECT_EQ(logIn("op1", "pw1234").code(), 1000);
}

// A master drive that is full: an add answers the failure, an account that
// exists is still a repeat, and the add goes through once there is room.
TEST_F(UserArea, AnAddOnAFullMasterAnswersTheFailureNotARepeat) {
  ASSERT_EQ(logIn("admin", "plunk").code(), 1000);
  // The 10000-character name then needs space that the full master cannot give.
  ASSERT_TRUE(FillMaster());
  const std::string big(10000, 'n');  // a row bigger than a page needs new pages
  EXPECT_EQ(call("add_user", {{"account", "op1"}, {"password", "pw1234"}, {"account_name", big}}).msg(), "操作错误");
  // A full master does not turn a duplicate into the operation error.
  EXPECT_EQ(add("admin").msg(), "账户重复");
  EXPECT_EQ(rows(master(), "SELECT count(*) FROM user_info WHERE account = 'op1'")[0][0], "0");
  // Once there is room, the same oversize add succeeds, so the failed attempt left no row that
  // would make it a repeat.
  ASSERT_TRUE(RoomInMaster());
  EXPECT_EQ(call("add_user", {{"account", "op1"}, {"password", "pw1234"}, {"account_name", big}}).code(), 1000);
}

// A database that cannot be read must not answer success.
TEST_F(UserArea, ReadErrorsAnswerOperationErrAndChangeNothing) {
  ASSERT_EQ(logIn("admin", "plunk").code(), 1000);
  ASSERT_EQ(add("op1").code(), 1000);
  const std::string id = idOf("op1");
  // With the database closed every handler's read fails, so each of the four operations must
  // answer the operation error.
  database::Close();
  struct Case {
    const char* op;
    json fields;
  } cases[] = {
      {"del_user", {{"account_id", id}}},
      {"change_user", {{"account_id", id}, {"password", "x"}}},
      {"add_user", {{"account", "op2"}, {"password", "x"}}},
      {"rst_admin", json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.op, c.fields).msg(), "操作错误") << c.op;
  for (const std::string& file : {master(), backup()}) {
    // Both files still hold op1 with its first password and a NULL deleted_at, and no log rows
    // beyond the default account and op1's add.
    EXPECT_EQ(rows(file, "SELECT account, password, deleted_at FROM user_info WHERE account <> 'admin'"),
              (std::vector<std::vector<std::string>>{{"op1", tool::MD5Encryption("pw1234"), "NULL"}}))
        << file;
    EXPECT_EQ(rows(file, "SELECT count(*) FROM user_log WHERE log_type <> 'add default account' AND log_type <> 'add_account'"),
              (std::vector<std::vector<std::string>>{{"0"}}))
        << file;
  }
}

// A refused write on the master answers failure and writes no log row; the
// backup still gets its step. A refused write on the backup is logged and the
// backup is rebuilt from the master.
TEST_F(UserArea, FailedWritesOfChangeDeleteAndReset) {
  struct Case {
    const char* op;
    bool onMaster;
    const char* msg;
  } cases[] = {
      {"change_user", true, "操作错误"},  {"change_user", false, "成功"}, {"del_user", true, "操作错误"},
      {"del_user", false, "成功"},        {"rst_admin", true, "操作错误"}, {"rst_admin", false, "成功"},
  };
  ASSERT_EQ(logIn("admin", "plunk").code(), 1000);
  int logRows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + (c.onMaster ? " master" : " backup"));
    // Each case gets its own account, for example "op_del_user_b", because rows of earlier cases
    // stay in the files.
    const std::string account = std::string("op_") + c.op + (c.onMaster ? "_m" : "_b");
    ASSERT_EQ(add(account).code(), 1000);
    database::Db& failing = c.onMaster ? database::MasterDb() : database::SecondaryDb();
    ASSERT_TRUE(failing
                    .Exec("CREATE TRIGGER refuse BEFORE UPDATE ON user_info BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .ok());
    json fields = {{"account_id", idOf(account)}, {"password", "x"}};
    EXPECT_EQ(call(c.op, fields).msg(), c.msg);
    // Dropping the master trigger lets the next case's add go through.
    if (c.onMaster) ASSERT_TRUE(failing.Exec("DROP TRIGGER refuse").ok());
    else {
      // A failed backup side leaves the backup behind; the next start rebuilds it from the master.
      EXPECT_TRUE(database::BackupBehind());
      // Reopening the store must clear the behind state, as the next assertion requires.
      OpenTempStore(dir_.path());
      ASSERT_FALSE(database::BackupBehind());
    }
    // Only backup-side failures add a log row, so the count runs 0,1,1,2,2,3 over the six cases.
    auto logs = rows(master(), "SELECT count(*) FROM user_log WHERE log_type IN ('update', 'delete_account', 'ReturnToFactory')");
    if (!c.onMaster) ++logRows;
    EXPECT_EQ(logs[0][0], std::to_string(logRows));
  }
  // The error log must hold the update and soft-delete failures with the trigger's "refused" text.
  const std::string errors = test::ReadFile(errLog());
  EXPECT_NE(errors.find("更新账户失败: refused"), std::string::npos);
  EXPECT_NE(errors.find("软删除账户失败: refused"), std::string::npos);
}

TEST_F(UserArea, ConcurrentAddsOfOneAccountLetOneIn) {
  ASSERT_EQ(logIn("admin", "plunk").code(), 1000);
  // Six threads each use their own client, a distinct nonce and a sign for app id "a" and time
  // "t"; exactly one success and five repeats are required.
  constexpr int kThreads = 6;
  std::vector<std::string> msgs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([this, i, &msgs] {
      test::HttpClient own(server_->Port());
      json body = {{"app_id", "a"}, {"time", "t"}, {"nonce_str", std::to_string(i)}, {"account", "twin"}, {"password", "p"}};
      body["sign"] = test::Sign("a", "t", std::to_string(i));
      msgs[i] = json::parse(own.Post("/webapi/v1/user/add_user", body.dump()).body, nullptr, false).value("msg", "");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "成功"), 1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "账户重复"), kThreads - 1);
  EXPECT_EQ(rows(master(), "SELECT count(*) FROM user_info WHERE account = 'twin'")[0][0], "1");
}

// Logins of two accounts race with readers: each reader sees one login whole.
TEST_F(UserArea, ConcurrentLoginsAreReadWhole) {
  ASSERT_EQ(logIn("admin", "plunk").code(), 1000);
  ASSERT_EQ(add("boss", "admin").code(), 1000);
  // Both accounts have "admin" permissions, so the reader compares only id and name to tell the
  // two logins apart.
  const LoginState a{idOf("admin"), "admin", "admin"};
  const LoginState b{idOf("boss"), "boss", "admin"};
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  // Until done is set, the reader counts every snapshot whose id and name come from different
  // logins while 40 logins alternate between boss and admin.
  std::thread reader([&] {
    while (!done) {
      LoginState s = CurrentLogin();
      bool isA = s.logInUserId == a.logInUserId && s.logInUser == a.logInUser;
      bool isB = s.logInUserId == b.logInUserId && s.logInUser == b.logInUser;
      if (!isA && !isB) ++mixed;
    }
  });
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(logIn("boss", "pw1234").code(), 1000);
    EXPECT_EQ(logIn("admin", "plunk").code(), 1000);
  }
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

TEST_F(UserArea, NoSecretInAnyLogLine) {
  log::OpenLogInfo();
  const std::string password = "Zq9SecretPw";
  const std::string digest = tool::MD5Encryption(password);
  // Standard output and the error log file are both searched for secrets.
  testing::internal::CaptureStdout();
  logIn("admin", password);
  logIn("admin", "plunk");
  add("op1", "", password);
  call("change_user", {{"account_id", idOf("op1")}, {"account", "op1"}, {"password", password}});
  json bad = {{"app_id", "vt01"}, {"time", "1"}, {"nonce_str", "x"}, {"sign", "DEADBEEF"}, {"password", password}};
  post("log_in", bad.dump());
  logIn("op1", password);
  std::string out = testing::internal::GetCapturedStdout() + test::ReadFile(errLog());
  ASSERT_NE(out.find("账号登录"), std::string::npos);  // the lines were captured
  // The list covers the test password and its MD5, admin's password in both forms, the refused
  // sign, and the sign of this test's first request, nonce "n1".
  for (const std::string& secret : {password, digest, tool::MD5Encryption("plunk"), std::string("plunk"),
                                    std::string("DEADBEEF"), test::Sign("vt01", "1700000000", "n1")})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace veltora::view
