#include "dataAccess/database/database.h"

#include <atomic>
#include <charconv>

#include <fmt/core.h>

#include "util/config/config.h"
#include "util/log/log.h"
#include "util/tool/tool.h"

namespace veltora::database {

namespace {

// Never freed: tasks may still reach them while the process exits.
Db& masterDB = *new Db("master");
Db& secondaryDB = *new Db("backup");

// One initialisation at a time; guards the retry times.
std::mutex gInitMu;
std::atomic<bool> gClosed{false};
using Clock = std::chrono::steady_clock;
std::optional<Clock::time_point> gMasterTried;
std::optional<Clock::time_point> gBackupTried;
std::chrono::seconds gRetryInterval{60};

std::recursive_mutex gPairMu;

constexpr const char* kFactoryAdminPassword = "plunk";
// A fixed text of the first start: its id is not the new id, "default" is a word.
constexpr const char* kDefaultAccountLog =
    R"({"account":"admin","account_id":"1727078411130","account_name":"admin","password":"default","permissions":"admin"})";

std::string randomIdFor(Db& db) {
  std::mt19937_64 gen(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return detail::DrawAccountId(
      db, [] { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count(); },
      gen);
}

void insertLogged(Db& db, auto& row) {
  if (Status st = db.Insert(row); !st.ok()) log::Error("数据库插入数据失败: {}", st.error);
}

// The rows that mark a new database and give it its administrator.
void writeFirstStartRows(Db& db) {
  Result<bool> marked = db.Exists(SysInfo{.Type = "recovery"});
  if (!marked.ok()) {
    // Without an answer the rows could be written twice.
    log::Error("数据库查询失败: {}", marked.error);
    return;
  }
  if (marked.value) return;
  std::string id = randomIdFor(db);
  SysInfo marker{.AccountId = id, .AccountName = "admin", .Type = "recovery"};
  insertLogged(db, marker);
  UserInfo admin{.AccountId = id,
                 .Account = "admin",
                 .Password = tool::MD5Encryption(DefaultAdminPassword()),
                 .AccountName = "admin",
                 .Permissions = "admin",
                 .Status = "normal"};
  insertLogged(db, admin);
  UserLog added{.AccountId = id, .Account = "admin", .LogType = "add default account", .Data1 = kDefaultAccountLog};
  insertLogged(db, added);
}

void masterInitLocked() {
  if (gClosed || masterDB.IsOpen()) return;
  gMasterTried = Clock::now();
  IsNotExistAndCreatOrCopy();
  std::string path = MasterDbFile();
  if (Status st = masterDB.Open(path); !st.ok()) {
    log::Error("数据库连接失败: {}", st.error);
    return;
  }
  log::Info("主数据库连接成功！");
  syncAllTable(masterDB);
  writeFirstStartRows(masterDB);
  if (std::string err = tool::HideFile(path); !err.empty()) log::Error("隐藏数据库错误: {}", err);
}

void secondaryInitLocked() {
  if (gClosed || secondaryDB.IsOpen()) return;
  gBackupTried = Clock::now();
  ensureFolderExists(BackupDbFolder());
  std::string path = BackupDbFile();
  if (IsFileNotExist(path)) {
    if (std::string err = detail::CopyDatabase(MasterDbFile(), path); !err.empty()) {
      log::Error("数据库文件拷贝失败: {}", err);
      return;
    }
    log::Info("备用数据库不存在，从主数据库拷贝完成！");
  }
  if (Status st = secondaryDB.Open(path); !st.ok()) {
    log::Error("数据库连接失败: {}", st.error);
    return;
  }
  log::Info("备用数据库连接成功！");
  syncAllTable(secondaryDB);
}

// A use of an unset handle initialises it again, at most once per interval.
void retry(Db& db, std::optional<Clock::time_point>& tried, void (*init)()) {
  if (gClosed) return;
  std::lock_guard l(gInitMu);
  if (db.IsOpen() || gClosed) return;
  if (tried && Clock::now() - *tried < gRetryInterval) return;
  init();
}

// The sys_info row of type "card_user" in one file; false when it could not be written.
bool storeCardUser(Db& db, const std::string& number) {
  Result<std::optional<SysInfo>> row = db.First(SysInfo{.Type = "card_user"});
  if (!row.ok()) {
    log::Error("数据库查询失败: {}", row.error);
    return false;
  }
  if (!row.value) {
    SysInfo fresh{.Type = "card_user", .Data = number};
    if (Status st = db.Insert(fresh); !st.ok()) {
      log::Error("数据库插入数据失败: {}", st.error);
      return false;
    }
    return true;
  }
  if (row.value->Data == number) return true;
  Result<std::int64_t> up = db.Update(SysInfo{.Data = number}, {"data"}, Cond("id = ?", row.value->Id));
  if (!up.ok()) {
    log::Error("数据库更新数据失败: {}", up.error);
    return false;
  }
  return true;
}

void storeConfiguredCardUser() {
  const std::optional<std::string>& raw = config::info.CardUserId;
  if (!raw) return;
  std::optional<std::uint32_t> number = detail::ParseCardUserId(*raw);
  if (!number) {
    log::Error("config.yml 的 cardUserId 不是 1 到 4294967295 的整数，已忽略: {}", *raw);
    return;
  }
  std::string text = std::to_string(*number);
  WriteLock pair;
  if (storeCardUser(MasterDb(), text)) storeCardUser(SecondaryDb(), text);
}

}  // namespace

void Init() {
  MasterDbInit();
  SecondaryDbInit();
  storeConfiguredCardUser();
}

void MasterDbInit() {
  std::lock_guard l(gInitMu);
  masterInitLocked();
}

void SecondaryDbInit() {
  std::lock_guard l(gInitMu);
  secondaryInitLocked();
}

Db& MasterDb() {
  if (!masterDB.IsOpen()) retry(masterDB, gMasterTried, masterInitLocked);
  return masterDB;
}

Db& SecondaryDb() {
  if (!secondaryDB.IsOpen()) retry(secondaryDB, gBackupTried, secondaryInitLocked);
  return secondaryDB;
}

void Close() {
  WriteLock pair;  // a pair in flight ends first
  std::lock_guard l(gInitMu);
  gClosed = true;
  if (!masterDB.Close().ok()) log::Error("关闭主数据库连接失败！");
  if (!secondaryDB.Close().ok()) log::Error("关闭备用数据库连接失败！");
}

void syncAllTable(Db& db) {
  for (const Table* t : AllTables())
    if (Status st = db.SyncTable(*t); !st.ok()) log::Error("同步表信息失败: {}", st.error);
}

std::string getRandomId() { return randomIdFor(MasterDb()); }

std::string DefaultAdminPassword() { return config::info.DefaultAdminPassword.value_or(kFactoryAdminPassword); }

WriteLock::WriteLock() : lock_(gPairMu) {}
WriteLock::~WriteLock() = default;

PairStatus Both(const std::function<Result<std::int64_t>(Db&)>& change) {
  WriteLock pair;
  Db& master = MasterDb();
  Db& backup = SecondaryDb();  // a retried copy must not already hold this change
  Result<std::int64_t> m = change(master);
  if (!m.ok()) return {std::move(m.error), Step::master, 0};
  Result<std::int64_t> b = change(backup);
  if (!b.ok()) return {std::move(b.error), Step::backup, m.value};
  return {{}, Step::master, m.value};
}

namespace detail {

std::optional<std::uint32_t> ParseCardUserId(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 4294967295u) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::string DrawAccountId(Db& db, const std::function<std::int64_t()>& seconds, std::mt19937_64& gen) {
  std::uniform_int_distribution<int> draw(0, 998);
  std::string id;
  // Bounded: a second holds 999 ids, and a failed lookup cannot loop.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    id = fmt::format("{}{:03d}", seconds(), draw(gen));
    Result<bool> taken = db.Exists(UserInfo{.AccountId = id});
    if (!taken.ok() || !taken.value) break;
  }
  return id;
}

void SetRetryIntervalForTest(std::chrono::seconds interval) {
  std::lock_guard l(gInitMu);
  gRetryInterval = interval;
}

void ResetForTest() {
  std::lock_guard l(gInitMu);
  (void)masterDB.Close();
  (void)secondaryDB.Close();
  gClosed = false;
  gMasterTried.reset();
  gBackupTried.reset();
}

}  // namespace detail

}  // namespace veltora::database
