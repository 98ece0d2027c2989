// POST "/webapi/v1/user/:id": the login (which also picks the display language
// and the decimal separator for every client), the account list, adding,
// changing and deleting accounts, and the administrator reset. Every request
// is signed over its identification fields; the sign is checked first.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/view/api.h"
#include "app/view/envelope.h"
#include "app/view/route.h"
#include "app/view/user.h"
#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
#include "dataAccess/language/language.h"
#include "util/config/config.h"
#include "util/log/log.h"
#include "util/tool/tool.h"

namespace veltora::view {

namespace {

// Serializes every read and write of `login`, so a reader never sees one login's id with another
// login's name or permissions.
std::mutex loginMu;
LoginState login;  // guarded by loginMu

}  // namespace

// Returns a copy taken under the lock, so callers such as DeleteUser and WriteUser check
// permissions and apply the account rules on one consistent snapshot.
LoginState CurrentLogin() {
  std::lock_guard<std::mutex> hold(loginMu);
  return login;
}
void SetCurrentLogin(LoginState state) {
  std::lock_guard<std::mutex> hold(loginMu);
  login = std::move(state);
}
std::string logInUserId() { return CurrentLogin().logInUserId; }
std::string logInUser() { return CurrentLogin().logInUser; }
std::string logInPermissions() { return CurrentLogin().logInPermissions; }
// Compares the permissions text exactly, so before any login (empty permissions) this is false.
bool IsAdministrator() { return logInPermissions() == "admin"; }

// Reports the language that LogInUser last passed to language::Init.
std::string languageType() { return language::CurrentLanguage(); }

namespace {

// ---------------------------------------------------------------------------
// The signature.

std::string md5Upper(std::string_view text) {
  // Uppercases the hex digest, so the expected sign is always uppercase hex and a lowercase sign
  // from a client fails the comparison.
  std::string hex = tool::MD5Encryption(text);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return hex;
}

std::string base64(std::string_view text) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL; for 9
  // input bytes that is 4*3+1 = 13 bytes, the call returns 12 and the NUL is cut off.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// An empty field is left out of the signed text altogether instead of appearing as "name=".
std::string expectedSign(const std::string& appId, const std::string& time, const std::string& nonceStr) {
  std::vector<std::string> items;
  if (!appId.empty()) items.push_back("app_id=" + appId);
  if (!time.empty()) items.push_back("time=" + time);
  if (!nonceStr.empty()) items.push_back("nonce_str=" + nonceStr);
  // The three names start with different letters, so after sorting the order is always app_id,
  // nonce_str, time, whatever the values; app_id "a1" with time "5" and no nonce gives
  // "app_id=a1&time=5".
  std::sort(items.begin(), items.end());
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined += '&';
    joined += item;
  }
  const std::string label = config::info.SignLabel.value_or(std::string(kDefaultSignLabel));
  const std::string keyName = config::info.SignKeyName.value_or(std::string(kDefaultSignKeyName));
  // The key depends only on the label and on app_id; time and nonce_str enter only through the
  // joined text.
  std::string key = md5Upper(label + base64(appId.empty() ? std::string() : "app_id=" + appId));
  return md5Upper(joined + "&" + keyName + "=" + key);
}

}  // namespace

// Recomputes the sign from the three identification fields and compares it with the one the client
// sent.
bool SignatureVerification(const std::string& appId, const std::string& sign, const std::string& time,
                           const std::string& nonceStr) {
  std::string expected = expectedSign(appId, time, nonceStr);
  // The size check comes first because CRYPTO_memcmp compares a fixed count of bytes, and it keeps
  // the content comparison constant-time for equal sizes.
  return sign.size() == expected.size() && CRYPTO_memcmp(sign.data(), expected.data(), sign.size()) == 0;
}

namespace {

// ---------------------------------------------------------------------------
// The request and its field check.

struct UserReceive {
  std::string AppId;
  std::string Sign;
  std::string Time;
  std::string NonceStr;
  std::string Account;
  std::string Password;  // as typed; only its digest is kept or compared
  std::string AccountName;
  std::string Permissions;
  std::string AccountId;
  std::string BindAccountId;
  std::string UntieAccountId;
  std::string Language;  // not used: the language comes from a header

  // Each field takes the JSON member of the given name; Language is bound from "Accept_Language"
  // in the body, while LogInUser reads the header instead.
  void Bind(Binder& b) {
    b.Text("app_id", AppId);
    b.Text("sign", Sign);
    b.Text("time", Time);
    b.Text("nonce_str", NonceStr);
    b.Text("account", Account);
    b.Text("password", Password);
    b.Text("account_name", AccountName);
    b.Text("permissions", Permissions);
    b.Text("account_id", AccountId);
    b.Text("bind_account_id", BindAccountId);
    b.Text("untie_account_id", UntieAccountId);
    b.Text("Accept_Language", Language);
  }
};

// One or more characters, none of them special.
constexpr std::string_view kFieldPattern = R"(^[^!=%^&*()+{}|:<>?~\[\]\\;',/"`]+$)";
// Exactly six ASCII letters or digits; an empty id still passes, because ValidateWithRegex accepts
// empty text.
constexpr std::string_view kIdPattern = "^[A-Za-z0-9]{6}$";

// The first failing field, empty when every field passes.
std::string UserValidateWithRegex(const UserReceive& r) {
  // The order of this table decides which field is reported when several fail; empty fields pass
  // here, so a request may leave out any of them.
  const std::pair<const std::string*, const char*> fields[] = {{&r.Account, "account"},
                                                                {&r.Password, "password"},
                                                                {&r.AccountName, "accountName"}};
  for (const auto& [value, name] : fields)
    if (!ValidateWithRegex(*value, kFieldPattern)) return name;
  // A failing bind or untie id is reported by its name, which fieldErrorKey turns into the generic
  // "InputError".
  if (!ValidateWithRegex(r.BindAccountId, kIdPattern)) return "bindAccountId";
  if (!ValidateWithRegex(r.UntieAccountId, kIdPattern)) return "untieAccountId";
  return {};
}

// Maps a field name from UserValidateWithRegex to the reply's message key; bindAccountId and
// untieAccountId fall through to "InputError".
std::string_view fieldErrorKey(const std::string& field) {
  if (field == "account") return "AccountInputError";
  if (field == "password") return "PasswordInputError";
  if (field == "accountName") return "AccountNameInputError";
  return "InputError";
}

// ---------------------------------------------------------------------------
// Account writes. One change at a time, so the duplicate check of an add and
// its insert are not interleaved with another add.
std::mutex accountsMu;

using database::Cond;
using database::MasterDb;
using database::SecondaryDb;
using database::UserInfo;
using database::UserLog;

// A failure only on the backup and a failure on the master are logged with different messages; a
// fully successful status logs nothing.
void logInsertFailure(const database::PairStatus& st) {
  if (st.onBackup()) log::Error("备份数据库插入数据失败: {}", st.error);
  else if (!st.ok()) log::Error("数据库插入数据失败: {}", st.error);
}

// The user_log row of a change, master then (when that succeeded) backup.
void writeUserLog(UserLog row) { logInsertFailure(database::InsertBoth(row)); }

enum class Change { softDelete, update };

// Runs `change` on the master and then on the backup, each failure logged and
// the other still made. False when the master change failed.
template <typename Fn>
bool changeBoth(Change kind, const Fn& change) {
  database::SideStatus st = database::EachSide(change);
  // Both sides are checked, so a failed backup is logged even when the master change succeeded.
  for (const database::Status* side : {&st.master, &st.backup}) {
    if (side->ok()) continue;
    if (kind == Change::softDelete) log::Error("软删除账户失败: {}", side->error);
    else log::Error("更新账户失败: {}", side->error);
  }
  return st.master.ok();
}

enum class Outcome { done, refused, failed };

// The active account a delete or change names by account_id (an empty id
// names none); without one, `otherwise` is the outcome: a read error fails,
// a missing account needs nothing done.
std::optional<UserInfo> targetAccount(const std::string& accountId, Outcome& otherwise) {
  // Looks the account up on the master only; the backup is never read.
  auto found = MasterDb().First<UserInfo>(Cond("account_id = ?", accountId));
  if (!found.ok()) {
    log::Error("查询数据库失败: {}", found.error);
    otherwise = Outcome::failed;
  } else if (!found.value) {
    log::Debug("未查到账户信息");
    otherwise = Outcome::done;
  }
  // When a row is found `otherwise` is left as the caller set it; without one this is an empty
  // optional.
  return std::move(found.value);
}

struct CheckResult {
  bool found = false;
  bool passwordOk = false;
  UserInfo row;
};

// `found` is false both on a read error and on a missing row, so LogInUser answers "AccountErr" in
// either case.
CheckResult checkUserAccount(const UserReceive& req) {
  CheckResult out;
  // The account is always a condition, also when empty, so an empty login
  // name never matches some other account.
  auto r = MasterDb().First<UserInfo>(Cond("account = ?", req.Account));
  if (!r.ok()) {
    log::Error("查询数据库失败 panic: {}", r.error);
    return out;
  }
  if (!r.value) {
    log::Error("没有找到记录 panic: {}", "record not found");
    return out;
  }
  out.found = true;
  out.row = std::move(*r.value);
  // The stored password is the MD5 digest of the typed text, so the typed password is hashed the
  // same way before comparing.
  out.passwordOk = tool::MD5Encryption(req.Password) == out.row.Password;
  if (!out.passwordOk) log::Error("验证错误");
  return out;
}

// The login's announcement to the gun manager: {"id","name","permissions","userId"}.
std::string loginAnnouncement(const LoginState& s, std::uint32_t cardUser) {
  // ordered_json keeps the keys in insertion order, so the text always reads id, name,
  // permissions, userId.
  nlohmann::ordered_json j;
  j["id"] = s.logInUserId;
  j["name"] = s.logInUser;
  j["permissions"] = s.logInPermissions;
  j["userId"] = std::to_string(cardUser);
  // With error_handler_t::replace, invalid UTF-8 in a name becomes a replacement character instead
  // of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::mutex announceMu;

// Any other code, or a missing header, selects Chinese.
std::string languageOf(const std::string& header) {
  if (header == "CN") return "Chinese";
  if (header == "US") return "English";
  if (header == "ES") return "Spanish";
  if (header == "JP") return "Japanese";
  if (header == "FR") return "French";
  return "Chinese";
}

void LogInUser(Context& c, const UserReceive& req) {
  log::Info("账号登录");
  // The language and the decimal separator below are applied before the fields and the password
  // are checked, so they change even when the login then fails.
  std::string name = languageOf(c.Header("Accept-Language"));
  language::Init(name);
  log::Info("设置语言为{}", name);

  // Only "." and "," are accepted; a missing header (empty text) or any other value falls back to
  // ".".
  std::string sep = c.Header("Accept-Separator");
  if (sep != "." && sep != ",") {
    log::Info("前端传递来的小数点为{}", sep);
    sep = ".";
  }
  tool::SetLocalDecimalSeparator(sep);
  log::Info("设置小数点分隔符为{}", sep);

  // Field errors on login all get one reply key, without naming the field.
  if (!UserValidateWithRegex(req).empty()) return ResultApiReply(c, kCodeFailure, "InputErrorNoSpecial");
  CheckResult check = checkUserAccount(req);
  if (!check.found) return ResultApiReply(c, kCodeFailure, "AccountErr");
  if (!check.passwordOk) return ResultApiReply(c, kCodeFailure, "PasswordErr");

  LoginState now{check.row.AccountId, check.row.Account, check.row.Permissions};
  {
    // Two logins at once announce in the order they set the state, so the
    // gun manager ends with the same operator as the API side.
    std::lock_guard<std::mutex> order(announceMu);
    {
      std::lock_guard<std::mutex> hold(loginMu);
      // Set under the lock directly while announceMu is held, so the state change and the
      // announcement below happen in the same order for concurrent logins.
      login = now;
    }
    log::Info("用户:{}登录成功， 权限：{}", now.logInUser, now.logInPermissions);
    // The card user number is read again from the database; if that fails the announcement carries
    // 0, not an earlier value of cardUserId.
    std::uint32_t cardUser = updateCardUserID() ? cardUserId.load() : 0;
    eventbus::ConfigBusPublish(eventbus::InitGunConfig, loginAnnouncement(now, cardUser));
  }
  ResultApiReply(c, kCodeSuccess, "SUCCESS");
}

// "" on success, else the reply's message key.
std::string addUserAccount(const UserReceive& req) {
  // Held from the duplicate check to the insert, so two adds of one account name cannot both pass
  // the check.
  std::lock_guard<std::mutex> hold(accountsMu);
  auto exists = MasterDb().Exists<UserInfo>(Cond("account = ?", req.Account));
  if (!exists.ok()) {
    // Without the answer a second account of the same name could slip in.
    log::Error("查询数据库失败: {}", exists.error);
    return "OperationErr";
  }
  if (exists.value) {
    log::Info("账号重复，添加失败");
    return "AccountRepeat";
  }
  // The account id is generated here; the request's account_id is not used for an add.
  std::string id = database::getRandomId();
  UserInfo row{.AccountId = id,
               .Account = req.Account,
               .Password = tool::MD5Encryption(req.Password),
               .AccountName = req.AccountName,
               .Permissions = req.Permissions,
               .Status = "normal"};
  UserLog added{.AccountId = id, .Account = req.Account, .LogType = "add_account"};
  // The user_log row goes with the insert status through WithLog; the result is judged below by
  // the master's outcome.
  database::PairStatus st = database::WithLog(database::InsertBoth(row), added);
  logInsertFailure(st);
  if (st.ok() || st.onBackup()) return "";  // the account is in the master
  return st.driveRefused ? "OperationErr" : "AccountRepeat";  // a full drive is no repeated account
}

void AddUser(Context& c, const UserReceive& req) {
  log::Info("添加账号");
  // Only an administrator login may add; the permission check comes before the field check, so
  // other logins never learn which field was wrong.
  if (!IsAdministrator()) return ResultApiReply(c, kCodeFailure, "InsufficientAccountAuthority");
  if (std::string field = UserValidateWithRegex(req); !field.empty())
    return ResultApiReply(c, kCodeFailure, fieldErrorKey(field));
  std::string refusal = addUserAccount(req);
  if (!refusal.empty()) return ResultApiReply(c, kCodeFailure, refusal);
  ResultApiReply(c, kCodeSuccess, "SUCCESS");
}

// Runs under accountsMu, so the lookup, the rules and the soft delete are not interleaved with
// another change.
Outcome deleteUserAccount(const UserReceive& req, const LoginState& me) {
  std::lock_guard<std::mutex> hold(accountsMu);
  Outcome otherwise = Outcome::done;
  std::optional<UserInfo> found = targetAccount(req.AccountId, otherwise);
  if (!found) return otherwise;
  const UserInfo& row = *found;
  // The "admin" account can never be deleted, and an admin-permission account only by the "admin"
  // login; login "ops" with admin permissions deleting an admin-permission account "boss" is
  // refused, while deleting a normal account "clerk" goes ahead.
  if (row.Account == "admin" || (row.Permissions == "admin" && me.logInUser != "admin")) return Outcome::refused;
  const Cond where("account_id = ?", row.AccountId);
  // The row is soft-deleted by its account_id on both databases; the log row is written only when
  // the master change succeeded.
  bool ok = changeBoth(Change::softDelete, [&where](database::Db& db) { return db.SoftDelete<UserInfo>(where); });
  if (!ok) return Outcome::failed;
  writeUserLog({.AccountId = row.AccountId, .Account = row.Account, .LogType = "delete_account"});
  return Outcome::done;
}

// Under accountsMu; `current` is the caller's snapshot of the login, not re-read here.
Outcome updateUserAccount(const UserReceive& req, const LoginState& current) {
  std::lock_guard<std::mutex> hold(accountsMu);
  Outcome otherwise = Outcome::done;
  std::optional<UserInfo> found = targetAccount(req.AccountId, otherwise);
  if (!found) return otherwise;
  const UserInfo& row = *found;
  const std::string& me = current.logInUser;
  // The "admin" account only by the "admin" login; other admin-permission accounts by "admin" or
  // by themselves, so "ops" may change "ops" but not an admin-permission "boss".
  if (row.Account == "admin" && me != "admin") return Outcome::refused;
  if (row.Permissions == "admin" && me != "admin" && me != row.Account) return Outcome::refused;
  const Cond where("account_id = ?", row.AccountId);
  // Only password and account_name are written; permissions and status are never changed here, and
  // the password is stored as its MD5 digest.
  const UserInfo values{.Password = tool::MD5Encryption(req.Password), .AccountName = req.AccountName};
  bool ok = changeBoth(Change::update, [&where, &values](database::Db& db) {
    return db.Update(values, {"password", "account_name"}, where);
  });
  if (!ok) return Outcome::failed;
  // The row's own account: the request may name another.
  writeUserLog({.AccountId = row.AccountId, .Account = row.Account, .LogType = "update"});
  return Outcome::done;
}

// done gives "SUCCESS", refused "InsufficientAccountAuthority" and failed "OperationErr".
void replyOutcome(Context& c, Outcome o) {
  switch (o) {
    case Outcome::done: return ResultApiReply(c, kCodeSuccess, "SUCCESS");
    case Outcome::refused: return ResultApiReply(c, kCodeFailure, "InsufficientAccountAuthority");
    case Outcome::failed: return ResultApiReply(c, kCodeFailure, "OperationErr");
  }
}

void DeleteUser(Context& c, const UserReceive& req) {
  log::Info("删除账号");
  LoginState me = CurrentLogin();
  // The same snapshot is passed on, so the admin check and the rules in deleteUserAccount see one
  // login.
  if (me.logInPermissions != "admin") return ResultApiReply(c, kCodeFailure, "InsufficientAccountAuthority");
  replyOutcome(c, deleteUserAccount(req, me));
}

void WriteUser(Context& c, const UserReceive& req) {
  log::Info("修改账号");
  LoginState me = CurrentLogin();
  // Before any login there is no own account to change.
  bool self = !me.logInUserId.empty() && req.Account == me.logInUser && req.AccountId == me.logInUserId;
  if (me.logInPermissions != "admin" && !self) return ResultApiReply(c, kCodeFailure, "InsufficientAccountAuthority");
  if (std::string field = UserValidateWithRegex(req); !field.empty())
    return ResultApiReply(c, kCodeFailure, fieldErrorKey(field));
  replyOutcome(c, updateUserAccount(req, me));
}

// The list never carries passwords; a read error gives an empty array, and QueryUser still replies
// "SUCCESS" with it.
nlohmann::json QueryUserList() {
  nlohmann::json list = nlohmann::json::array();
  auto rows = MasterDb().Find<UserInfo>(Cond().OrderBy("id ASC"));
  if (!rows.ok()) {
    log::Error("查询数据库失败: {}", rows.error);
    return list;
  }
  // Rows arrive in ascending id order; the creation time is turned into local time text.
  for (const UserInfo& r : rows.value)
    list.push_back({{"account", r.Account},
                    {"account_id", r.AccountId},
                    {"account_name", r.AccountName},
                    {"permissions", r.Permissions},
                    {"status", r.Status},
                    {"time", tool::TimeToLocalStrTime(r.CreatedAt)}});
  return list;
}

void QueryUser(Context& c, const UserReceive&) {
  log::Info("查询账号列表");
  ResultApiReply(c, kCodeSuccess, "SUCCESS", QueryUserList());
}

// Restores the "admin" account's password to the default, its name and its permissions on both
// databases, under accountsMu.
Outcome userAdminRecover() {
  std::lock_guard<std::mutex> hold(accountsMu);
  const Cond where("account = ?", "admin");
  auto exists = MasterDb().Exists<UserInfo>(where);
  if (!exists.ok()) {
    log::Error("查询数据库失败: {}", exists.error);
    return Outcome::failed;
  }
  // Without an "admin" account nothing is changed and the reply is still success.
  if (!exists.value) {
    log::Info("账号不存在,无法更新");
    return Outcome::done;
  }
  // The default password is hashed with MD5 like every stored password.
  const UserInfo values{.Password = tool::MD5Encryption(database::DefaultAdminPassword()),
                        .AccountName = "admin",
                        .Permissions = "admin"};
  bool ok = changeBoth(Change::update, [&where, &values](database::Db& db) {
    return db.Update(values, {"password", "account_name", "permissions"}, where);
  });
  if (!ok) return Outcome::failed;
  // The log row names the account by "admin" only; the account id is left empty.
  writeUserLog({.AccountId = "", .Account = "admin", .LogType = "ReturnToFactory"});
  return Outcome::done;
}

void RecoverUser(Context& c, const UserReceive&) {
  log::Info("恢复管理员账号");
  replyOutcome(c, userAdminRecover());
}

void NotDeveloped(Context& c, const UserReceive&) { ResultApiReply(c, kCodeFailure, "funcIsNotDevelop"); }

// The ":id" segment of the path picks the handler; the three bind operations answer
// "funcIsNotDevelop".
constexpr IdRoute<UserReceive> kOperations[] = {
    {"log_in", LogInUser},          {"add_user", AddUser},         {"del_user", DeleteUser},
    {"get_user", QueryUser},        {"change_user", WriteUser},    {"rst_admin", RecoverUser},
    {"bind_user", NotDeveloped},    {"untie_user", NotDeveloped},  {"get_bind_user_list", NotDeveloped},
};

// Binding, then the sign, then the operation: no operation runs for a request whose sign fails.
void getOrSetUser(Context& c) {
  UserReceive req;
  std::string err;
  // A body that does not bind is only logged; this function writes no reply for it.
  if (!BindJSON(c, req, err)) {
    log::Error("获取API 账户信息失败: {}", err);
    return;
  }
  // A wrong sign is answered before any operation or permission check.
  if (!SignatureVerification(req.AppId, req.Sign, req.Time, req.NonceStr))
    return ResultApiReply(c, kCodeFailure, "SignatureErr");
  // An id that matches no route is only logged.
  if (!RunIdRoute(c, kOperations, req)) log::Error("getOrSetUser default错误！");
}

}  // namespace

// Every user operation is one POST path, told apart by its ":id" segment.
void RegisterUserRoutes(Router& router) { router.Post("/webapi/v1/user/:id", getOrSetUser); }

}  // namespace veltora::view
