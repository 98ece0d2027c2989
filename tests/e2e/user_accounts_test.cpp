// The account area of the real service: signatures, the login's language and
// separator, the account operations with their rows in both database files,
// and the administrator reset across a restart.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "harness/sqlite.h"

namespace veltora::test {
namespace {

using sqlite::Rows;
using sqlite::Select;

// JSON text member, enough for the flat bodies of this area.
std::string Member(const std::string& key, const std::string& value) {
  // Builds one "key":"value" member with no braces around it, so callers join members with commas
  // and add the braces themselves; Member("time", "1") gives "time":"1".
  return "\"" + key + "\":\"" + value + "\"";
}

// Each test calls start() itself rather than relying on SetUp, so a test can write the station's
// config file before the service first reads it.
class Accounts : public ::testing::Test {
 protected:
  void start() {
    // Made first: a test goes on after a failed start and must find a client.
    http_ = std::make_unique<HttpClient>(port());  // a connection of this run
    st_.start();
    // Readiness is the first 200 reply to an unsigned get_user on a fresh connection; if none
    // comes, the station's error text goes into the failure message.
    ASSERT_TRUE(WaitFor([this] { return Post(port(), "/webapi/v1/user/get_user", "{}").status == 200; })) << st_.err();
  }
  int port() const { return st_.apiPorts()[0]; }
  std::string master() const { return st_.file("Veltora.dll"); }
  // The backup copy of the database on drive D; the row checks below expect it to match the master
  // file row for row.
  std::string backup() const { return st_.driveD() + "/Program Files/PordaneServiceBackup/Veltora.dll"; }

  // A signed request; `members` are the further body members, already JSON.
  HttpReply call(const std::string& op, const std::vector<std::string>& members = {},
                 std::map<std::string, std::string> headers = {}) {
    // Pre-increment makes the first nonce "nonce1" and gives every call of the fixture a distinct
    // nonce.
    std::string nonce = "nonce" + std::to_string(++nonce_);
    // The sign is computed over the same app_id, time and nonce texts sent in the body, and these
    // signed members always come before any extra members.
    std::string body = "{" + Member("app_id", "front") + "," + Member("time", "1718000000") + "," +
                       Member("nonce_str", nonce) + "," + Member("sign", Sign("front", "1718000000", nonce));
    for (const auto& m : members) body += "," + m;
    body += "}";
    HttpOptions o;
    o.headers = std::move(headers);
    // Goes through the fixture's one kept connection, unlike the free Post calls, which act as
    // another client.
    return http_->Post("/webapi/v1/user/" + op, body, o);
  }
  // Logs in with English replies from then on.
  HttpReply logIn(const std::string& account, const std::string& password) {
    return call("log_in", {Member("account", account), Member("password", password)}, {{"Accept-Language", "US"}});
  }
  std::string idOf(const std::string& account) {
    // Counts only rows not soft-deleted; anything other than exactly one match yields the empty
    // text, which is how a deleted account reads as gone.
    Rows r = Select(master(), "SELECT account_id FROM user_info WHERE deleted_at IS NULL AND account = '" + account + "'");
    return r.size() == 1 ? r[0][0] : "";
  }

  Station st_;
  std::unique_ptr<HttpClient> http_;
  int nonce_ = 0;
};

// Compared byte for byte with the raw reply, so member order and spacing are part of the contract.
constexpr const char* kSignatureErr = R"({"code":1001,"data":"","msg":"Signature Err"})";

TEST_F(Accounts, UnsignedOrWronglySignedRequestsAreRefused) {
  start();
  const std::string good = Sign("front", "1", "abc");
  std::string lower = good;
  // A case-changed copy of a valid sign, which the test expects to be refused like any other bad
  // sign.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string signedFields = Member("app_id", "front") + "," + Member("time", "1") + "," + Member("nonce_str", "abc");
  const std::string creds = Member("account", "admin") + "," + Member("password", "plunk");
  // The five bodies are: no sign fields at all, an empty sign, the case-changed sign, a sign made
  // over time "2" while the body says "1", and a sign made with a different fourth argument.
  const std::vector<std::string> bodies = {
      "{" + creds + "}",
      "{" + signedFields + "," + Member("sign", "") + "," + creds + "}",
      "{" + signedFields + "," + Member("sign", lower) + "," + creds + "}",
      "{" + signedFields + "," + Member("sign", Sign("front", "2", "abc")) + "," + creds + "}",
      "{" + signedFields + "," + Member("sign", Sign("front", "1", "abc", "OtherLabel")) + "," + creds + "}",
  };
  // The unknown operation gets the same refusal, so the sign is checked before the operation is
  // looked up.
  for (const char* op : {"log_in", "get_user", "rst_admin", "add_user", "no_such_operation"})
    for (const auto& body : bodies) {
      HttpReply r = http_->Post(std::string("/webapi/v1/user/") + op, body);
      // Refusals keep HTTP status 200; only the body carries the error.
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.raw, kSignatureErr) << op << " " << body;
    }
  // Nothing was logged in by the refused log_in: the administrator may not add.
  EXPECT_EQ(call("add_user", {Member("account", "op1")}).body,
            R"({"code":1001,"data":"","msg":"Insufficient Account Authority"})");
  // Empty identification fields are signed over the empty text.
  HttpReply empty = http_->Post("/webapi/v1/user/get_user", "{" + Member("sign", Sign("", "", "")) + "}");
  // Only the success code is checked here, not the message, whose language depends on earlier
  // logins.
  EXPECT_NE(empty.body.find(R"("code":1000)"), std::string::npos) << empty.body;
  // A good sign: body errors and unknown operations keep their own answers.
  HttpReply unknown = call("no_such_operation");
  EXPECT_EQ(unknown.status, 200);
  // With a valid sign, an unknown operation gets status 200 and an empty body.
  EXPECT_EQ(unknown.raw, "");
  // Unsigned but malformed JSON gets 400 rather than the signature error, so parsing happens
  // before the sign check.
  HttpReply notJson = http_->Post("/webapi/v1/user/log_in", "{\"account\":");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(notJson.raw, "");
}

TEST_F(Accounts, TheLoginAttemptSetsTheLanguageForEveryLaterReply) {
  start();
  struct Case {
    const char* header;  // nullptr: no header
    const char* passwordErr;
    const char* success;
  } cases[] = {
      {"FR", "Mot de passe incorrect", "Succès"},
      {"JP", "パスワードエラー", "成功"},
      {"ES", "Password Err", "SUCCESS"},
      {nullptr, "密码错误", "成功"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    // The last case sends no header at all, and its replies come back in Chinese, whereas the
    // unlisted code "ES" falls back to English.
    if (c.header) headers["Accept-Language"] = c.header;
    // A wrong password is used on purpose: even a failed attempt sets the language.
    HttpReply r = call("log_in", {Member("account", "admin"), Member("password", "wrong")}, headers);
    EXPECT_EQ(r.body, std::string(R"({"code":1001,"data":"","msg":")") + c.passwordErr + "\"}");
    // Another client, after the attempt.
    HttpReply later = Post(port(), "/webapi/v1/user/get_user", "{" + Member("sign", Sign("", "", "")) + "}");
    // The check is made on a separate connection, so the language is held by the service, not by
    // the connection that logged in.
    EXPECT_NE(later.body.find(std::string("\"msg\":\"") + c.success + "\""), std::string::npos) << later.body;
  }
}

TEST_F(Accounts, TheSeparatorOfTheLoginShowsInLaterAmounts) {
  start();
  const std::string listBody = R"({"page":"1","limit":"10"})";
  // The amount list is posted unsigned on the kept connection; only the formatting of sum_sale is
  // checked.
  auto sums = [this, &listBody] {
    return http_->Post("/webapi/v1/device_data/get_fill_detail_list", listBody).body;
  };
  call("log_in", {Member("account", "admin"), Member("password", "plunk")}, {{"Accept-Separator", ","}});
  // With "," as separator the zero total prints with three decimals as "0,000".
  EXPECT_NE(sums().find(R"("sum_sale":"0,000")"), std::string::npos) << sums();
  call("log_in", {Member("account", "admin"), Member("password", "wrong")});  // no header: the point
  // The later failed attempt without the header restores "." as the separator.
  EXPECT_NE(sums().find(R"("sum_sale":"0.000")"), std::string::npos) << sums();
}

TEST_F(Accounts, AddListChangeDeleteWithTheirRowsInBothFiles) {
  start();
  ASSERT_EQ(logIn("admin", "plunk").body, R"({"code":1000,"data":"","msg":"SUCCESS"})");
  auto add = [this](const std::string& account, const std::string& permissions, const std::string& password = "pw1234") {
    return call("add_user", {Member("account", account), Member("password", password), Member("account_name", account + " name"),
                             Member("permissions", permissions)})
        .body;
  };
  const std::string ok = R"({"code":1000,"data":"","msg":"SUCCESS"})";
  // The angle brackets and ampersand are stored verbatim, as the row check below shows, but come
  // back escaped in the list.
  ASSERT_EQ(add("op1", "<cashier&>"), ok);
  // The duplicate check is on the account alone; different permissions do not help.
  EXPECT_EQ(add("op1", "x"), R"({"code":1001,"data":"","msg":"Account Repeat"})");
  // Each case is refused because of one bad field: special characters in account, password or
  // account name, or a non-numeric bind_account_id.
  const std::pair<std::vector<std::string>, std::string> badFields[] = {
      {{Member("account", "a/b")}, "Input error, account is not allowed to enter special characters(5-20 digits in length)"},
      {{Member("account", "ok"), Member("password", "p=1")},
       "Input error, password is not allowed to enter special characters(5-20 digits in length)"},
      {{Member("account", "ok"), Member("account_name", "x'y")},
       "Input error, account name is not allowed to enter special characters(5-20 digits in length)"},
      {{Member("account", "ok"), Member("bind_account_id", "abc")}, "Incorrect Input, Please Try Again"},
  };
  for (const auto& [members, msg] : badFields)
    EXPECT_EQ(call("add_user", members).body, R"({"code":1001,"data":"","msg":")" + msg + "\"}");

  // The list: raw bytes with the front end's escapes and the keys in order.
  HttpReply list = call("get_user");
  const std::string t = R"("time":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}")";
  std::regex shape(R"(\{"code":1000,"data":\[)"
                   R"(\{"account":"admin","account_id":"\d{13}","account_name":"admin","permissions":"admin","status":"normal",)" + t + R"(\},)"
                   R"(\{"account":"op1","account_id":"\d{13}","account_name":"op1 name","permissions":"\\u003ccashier\\u0026\\u003e","status":"normal",)" + t + R"(\})"
                   R"(\],"msg":"SUCCESS"\})");
  // regex_match must cover the whole body, so an extra row or member fails the test.
  EXPECT_TRUE(std::regex_match(list.raw, shape)) << list.raw;

  const std::string op1 = idOf("op1");
  ASSERT_FALSE(op1.empty());
  EXPECT_EQ(call("change_user", {Member("account_id", op1), Member("password", "new-pw"), Member("account_name", "Op One")}).body, ok);
  // From here on the session is op1's, a non-administrator.
  ASSERT_EQ(logIn("op1", "new-pw").body, ok);

  // A non-administrator: only its own account.
  const std::string refused = R"({"code":1001,"data":"","msg":"Insufficient Account Authority"})";
  EXPECT_EQ(add("op2", ""), refused);
  EXPECT_EQ(call("del_user", {Member("account_id", idOf("admin"))}).body, refused);
  EXPECT_EQ(call("change_user", {Member("account_id", idOf("admin")), Member("account", "admin"), Member("password", "x")}).body, refused);
  // Renaming its own account to "admin" is refused, and the row checks show that this refused
  // change wrote no log entry.
  EXPECT_EQ(call("change_user", {Member("account_id", op1), Member("account", "admin"), Member("password", "x")}).body, refused);
  // Keeping the same account name and giving an empty password is allowed; the stored password
  // becomes the digest seen in the row check below.
  EXPECT_EQ(call("change_user", {Member("account_id", op1), Member("account", "op1"), Member("password", ""), Member("account_name", "Op")}).body, ok);
  ASSERT_EQ(logIn("op1", "").body, ok);  // the digest of the empty text

  ASSERT_EQ(logIn("admin", "plunk").body, ok);
  // Even the admin account may not delete itself.
  EXPECT_EQ(call("del_user", {Member("account_id", idOf("admin"))}).body, refused);
  EXPECT_EQ(call("del_user", {Member("account_id", op1)}).body, ok);
  // Deleting an id that matches no account still answers SUCCESS.
  EXPECT_EQ(call("del_user", {Member("account_id", "1234567890123")}).body, ok);
  EXPECT_EQ(logIn("op1", "").body, R"({"code":1001,"data":"","msg":"Account Err"})");
  EXPECT_EQ(call("get_user").body.find("op1"), std::string::npos);

  for (const std::string& file : {master(), backup()}) {
    // Deletion is soft: the row stays, with the last name "Op", the verbatim permissions and
    // deleted_at set.
    EXPECT_EQ(Select(file, "SELECT account, account_name, password, permissions, status, deleted_at IS NOT NULL FROM user_info "
                           "WHERE account = 'op1'"),
              (Rows{{"op1", "Op", "d41d8cd98f00b204e9800998ecf8427e", "<cashier&>", "normal", "1"}}))
        << file;
    // In id order: the add, the two accepted changes and the delete, each logged under op1's id.
    EXPECT_EQ(Select(file, "SELECT account_id, account, log_type FROM user_log WHERE account = 'op1' ORDER BY id"),
              (Rows{{op1, "op1", "add_account"}, {op1, "op1", "update"}, {op1, "op1", "update"}, {op1, "op1", "delete_account"}}))
        << file;
  }
}

TEST_F(Accounts, OnlyTheAdminDeletesAnotherAdministrator) {
  start();
  const std::string ok = R"({"code":1000,"data":"","msg":"SUCCESS"})";
  ASSERT_EQ(logIn("admin", "plunk").body, ok);
  // Two accounts with administrator permission, used to show that this permission alone is not
  // enough to delete.
  for (const char* a : {"boss", "boss2"})
    ASSERT_EQ(call("add_user", {Member("account", a), Member("password", "pw"), Member("permissions", "admin")}).body, ok);
  ASSERT_EQ(logIn("boss", "pw").body, ok);
  // Logged in as boss, deleting another administrator-permission account is refused.
  EXPECT_EQ(call("del_user", {Member("account_id", idOf("boss2"))}).body, R"({"code":1001,"data":"","msg":"Insufficient Account Authority"})");
  // An administrator-permission account may add, and change other accounts but the admin.
  EXPECT_EQ(call("add_user", {Member("account", "op"), Member("password", "pw")}).body, ok);
  EXPECT_EQ(call("change_user", {Member("account_id", idOf("admin")), Member("password", "x")}).body,
            R"({"code":1001,"data":"","msg":"Insufficient Account Authority"})");
  ASSERT_EQ(logIn("admin", "plunk").body, ok);
  // Only the account named admin may delete it.
  EXPECT_EQ(call("del_user", {Member("account_id", idOf("boss2"))}).body, ok);
  // The row is soft-deleted, so idOf no longer finds it.
  EXPECT_TRUE(idOf("boss2").empty());
  // The binding operations need no members; each gives the same not-available reply.
  for (const char* op : {"bind_user", "untie_user", "get_bind_user_list"})
    EXPECT_EQ(call(op).body, R"({"code":1001,"data":"","msg":"This feature is under development and is not currently available"})") << op;
}

// The reset needs no login; it writes the installation's default password.
TEST_F(Accounts, ResetRestoresTheDefaultPasswordWithoutALogin) {
  // Written before start so the service reads it on first start; the password given here replaces
  // the usual "plunk".
  WriteFile(st_.file("config.yml"), "defaultAdminPassword: \"s3cret-pw\"\ncardUserId: 305419896\n");
  start();
  const std::string ok = R"({"code":1000,"data":"","msg":"SUCCESS"})";
  EXPECT_EQ(logIn("admin", "plunk").body, R"({"code":1001,"data":"","msg":"Password Err"})");
  ASSERT_EQ(logIn("admin", "s3cret-pw").body, ok);
  // Changing both the password and the name lets the row check below show that the reset restores
  // both.
  ASSERT_EQ(call("change_user", {Member("account_id", idOf("admin")), Member("password", "changed"), Member("account_name", "boss")}).body, ok);
  st_.stop();
  // The restart replaces the connection, so rst_admin below is sent with no login at all.
  start();
  EXPECT_EQ(call("rst_admin").body, ok);
  EXPECT_EQ(logIn("admin", "changed").body, R"({"code":1001,"data":"","msg":"Password Err"})");
  EXPECT_EQ(logIn("admin", "s3cret-pw").body, ok);
  for (const std::string& file : {master(), backup()}) {
    // The reset restored the name "admin", and the permissions remain admin.
    EXPECT_EQ(Select(file, "SELECT account_name, permissions FROM user_info WHERE account = 'admin'"), (Rows{{"admin", "admin"}}))
        << file;
    // Exactly one reset entry per file, logged with an empty account_id.
    EXPECT_EQ(Select(file, "SELECT account_id, account FROM user_log WHERE log_type = 'ReturnToFactory'"), (Rows{{"", "admin"}}))
        << file;
  }
}

}  // namespace
}  // namespace veltora::test
