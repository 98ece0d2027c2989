#include "dataAccess/database/database.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "platform/os.h"
#include "platform/platform.h"
#include "util/config/config.h"
#include "util/log/log.h"
#include "util/tool/tool.h"
#include "util/tool/task.h"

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

// The backup misses changes of the master; set and cleared under gPairMu.
std::atomic<bool> gBehind{false};
std::chrono::milliseconds gBackupRetry{2000};
// A long-lived task of the store: its thread, and the lock, wake-up and stop
// flag its waits use. Never destroyed: a process may end without Close.
struct Task {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  tool::Thread thread;

  template <class F, class... A>
  void Start(F body, A... args) {
    std::lock_guard l(mu);
    if (thread.Joinable()) return;
    stop = false;
    thread = tool::Thread([body, args...] { body(args...); });
  }
  // `wake` runs after the flag is set, for a task blocked outside its waits.
  void Stop(void (*wake)() = nullptr) {
    tool::Thread t;
    {
      std::lock_guard l(mu);
      stop = true;
      t = std::move(thread);
    }
    cv.notify_all();
    if (wake != nullptr) wake();
    t.Join();
    std::lock_guard l(mu);
    stop = false;
  }
  bool Stopping() {
    std::lock_guard l(mu);
    return stop;
  }
  // Waits `d`; false when the task is being stopped.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock l(mu);
    return !cv.wait_for(l, d, [this] { return stop; });
  }
};

Task& gWatcher = *new Task;

// The whole checks that follow a start (see Init).
Task& gChecker = *new Task;
std::atomic<bool> gCheckInBackground{true};
constexpr std::chrono::milliseconds kCheckPause{250};  // after stepping aside for a statement

// Files the whole check found damaged and that the next WriteLock heals.
constexpr int kHealMaster = 1, kHealBackup = 2;
std::atomic<int> gHealPending{0};
thread_local int tlPairDepth = 0;  // WriteLocks the task holds
// Boxes of heals, shown by the checking task outside every lock.
std::mutex gBoxMu;
std::vector<std::string> gBoxes;
// Counts every replacement of a file, so a check that overlapped one is repeated.
std::atomic<std::uint64_t> gFileEpoch{0};

// The master refuses writes (a full or read-only drive); set and cleared under gPairMu.
std::atomic<bool> gMasterRefusing{false};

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

// Only the service's account reads or changes the files.
void tightenModes(const std::string& file, const std::string& folder) {
  if (platform::RestrictToOwner(file, false) != 0) log::Debug("chmod {} 失败", file);
  if (!folder.empty() && platform::RestrictToOwner(folder, true) != 0) log::Debug("chmod {} 失败", folder);
}

std::string keepAside(const std::string& path, const char* which) {
  std::string aside = detail::KeepAside(path);
  if (aside.empty())
    log::Error("{}数据库文件损坏，另存失败: {}", which, path);
  else
    log::Error("{}数据库文件损坏，已另存为: {}", which, aside);
  return aside;
}

void showBox(const std::string& text) {
  log::Error("{}", text);
  platform::MessageBoxOk(text);
}

// Whether the master file step may restore the backup over a missing master.
// A damaged master is kept aside first. A backup about to be copied is checked
// whole (the copy reads every page anyway); a damaged one is kept aside and
// the store starts fresh.
bool checkMasterAtStart() {
  const bool backupThere = isSecondaryDbExist();
  const std::string path = MasterDbFile();
  const detail::Health master = detail::CheckDatabase(path, backupThere, detail::Depth::cheap, &masterDB);
  if (master == detail::Health::sound) return true;
  if (master != detail::Health::missing && keepAside(path, "主").empty()) return false;
  if (!backupThere) {
    if (master == detail::Health::missing) return true;
    showBox("主数据库文件损坏且备用数据库不存在，已另存损坏的文件并使用新的数据库");
    return true;
  }
  if (detail::CheckDatabase(BackupDbFile(), true, detail::Depth::whole) != detail::Health::damaged) return true;
  const bool aside = !keepAside(BackupDbFile(), "备用").empty();
  if (master == detail::Health::missing)
    showBox("主数据库文件不存在且备用数据库文件损坏，已另存损坏的备用文件并使用新的数据库");
  else
    showBox("主备数据库文件均已损坏，已另存损坏的文件并使用新的数据库");
  return aside;
}

void masterInitLocked() {
  if (gClosed || masterDB.IsOpen()) return;
  gMasterTried = Clock::now();
  const bool restore = checkMasterAtStart();
  detail::MasterFileStep(restore && isSecondaryDbExist());
  std::string path = MasterDbFile();
  // A sound master is already open on its check's connection.
  if (Status st = masterDB.IsOpen() ? Status{} : masterDB.Open(path); !st.ok()) {
    log::Error("数据库连接失败: {}", st.error);
    return;
  }
  tightenModes(path, {});
  log::Info("主数据库连接成功！");
  syncAllTable(masterDB);
  writeFirstStartRows(masterDB);
  if (std::string err = tool::HideFile(path); !err.empty()) log::Error("隐藏数据库错误: {}", err);
}

void markBehind(const std::string& why) {
  if (!gBehind.exchange(true)) log::Error("备份数据库写入失败，主数据库继续存储，备份恢复后从主数据库重建: {}", why);
  (void)secondaryDB.Close();  // opened again read-write by the rebuild
  {
    std::lock_guard l(gWatcher.mu);  // the watcher sleeps while the backup keeps up
  }
  gWatcher.cv.notify_all();
}

// The backup as a copy of the master, opened read-write. Empty on success.
std::string rebuildBackupLocked() {
  if (!masterDB.IsOpen()) return "master database is not open";
  (void)secondaryDB.Close();
  std::string folder = BackupDbFolder();
  // Quietly: a drive that is still away is tried again every few seconds.
  if (std::string err = detail::CreateFolders(folder); !err.empty()) return err;
  std::string path = BackupDbFile();
  if (std::string err = detail::CopyDatabase(MasterDbFile(), path); !err.empty()) return err;
  if (Status st = secondaryDB.Open(path); !st.ok()) return st.error;
  ++gFileEpoch;
  if (!secondaryDB.Writable()) {
    (void)secondaryDB.Close();
    return path + ": read-only";
  }
  tightenModes(path, folder);
  return {};
}

void secondaryInitLocked() {
  if (gClosed || secondaryDB.IsOpen()) return;
  gBackupTried = Clock::now();
  std::string folder = BackupDbFolder();
  ensureFolderExists(folder);
  std::string path = BackupDbFile();
  // A rebuilt backup is open and level with the master: it is not opened again.
  bool rebuilt = false;
  if (detail::CheckDatabase(path, true, detail::Depth::cheap, &secondaryDB) == detail::Health::damaged &&
      !keepAside(path, "备用").empty()) {
    if (std::string err = rebuildBackupLocked(); !err.empty()) return markBehind(err);
    log::Info("备用数据库已从主数据库重建！");
    rebuilt = true;
  }
  if (!rebuilt) {
    if (IsFileNotExist(path)) {
      if (std::string err = detail::CopyDatabase(MasterDbFile(), path); !err.empty()) {
        log::Error("数据库文件拷贝失败: {}", err);
        return markBehind(err);
      }
      log::Info("备用数据库不存在，从主数据库拷贝完成！");
    }
    // A sound backup is already open on its check's connection.
    if (Status st = secondaryDB.IsOpen() ? Status{} : secondaryDB.Open(path); !st.ok()) {
      log::Error("数据库连接失败: {}", st.error);
      return markBehind(st.error);
    }
    if (!secondaryDB.Writable()) return markBehind(path + ": read-only");
    tightenModes(path, folder);
  }
  log::Info("备用数据库连接成功！");
  // A pair cut short by a stop between its two sides leaves the counts apart.
  Result<std::int64_t> mv = masterDB.UserVersion();
  Result<std::int64_t> bv = secondaryDB.UserVersion();
  if (!rebuilt && mv.ok() && bv.ok() && mv.value != bv.value) {
    log::Error("备用数据库落后于主数据库，从主数据库重建");
    if (std::string err = rebuildBackupLocked(); !err.empty()) return markBehind(err);
  }
  syncAllTable(secondaryDB);
}

// Tries a backup that is behind again every few seconds until it is rebuilt;
// while it keeps up the watcher sleeps.
void watchBackup() {
  std::unique_lock l(gWatcher.mu);
  while (!gWatcher.stop) {
    gWatcher.cv.wait(l, [] { return gWatcher.stop || gBehind.load(); });
    if (gWatcher.stop) break;
    gWatcher.cv.wait_for(l, gBackupRetry);
    if (gWatcher.stop || !gBehind) continue;
    l.unlock();
    {
      WriteLock pair;
      std::lock_guard init(gInitMu);
      if (!gClosed && gBehind && rebuildBackupLocked().empty()) {
        gBehind = false;
        log::Info("备份数据库已恢复，已从主数据库重建！");
      }
    }
    l.lock();
  }
}

// ---- Damage found after start.

// A file created empty, for a fresh store. Empty on success.
std::string createEmpty(const std::string& path) {
  int fd = platform::OpenFile(path, platform::FileOpen::createNew, true);
  if (fd < 0) return fmt::format("open {}: {}", path, std::strerror(errno));
  platform::CloseFile(fd);
  return {};
}

// The damaged master kept aside and replaced under the open handle by the
// backup when that is whole, else by a fresh store (the backup then kept
// aside and rebuilt from it). Holds gPairMu and gInitMu.
void healMasterLocked() {
  const std::string path = MasterDbFile();
  const std::string backup = BackupDbFile();
  log::Error("后台检查发现主数据库文件损坏: {}", path);
  const detail::Health copy = detail::CheckDatabase(backup, true, detail::Depth::whole);
  const bool fromBackup = copy == detail::Health::sound;
  Status st = masterDB.Reopen([&]() -> std::string {
    if (keepAside(path, "主").empty()) return "the damaged master could not be kept aside";
    if (fromBackup) {
      if (std::string err = detail::CopyDatabase(backup, path); !err.empty()) {
        log::Error("数据库文件拷贝失败: {}", err);
        return createEmpty(path);
      }
      return {};
    }
    return createEmpty(path);
  });
  ++gFileEpoch;
  if (!st.ok()) {
    log::Error("数据库连接失败: {}", st.error);
    return;
  }
  tightenModes(path, {});
  syncAllTable(masterDB);
  writeFirstStartRows(masterDB);
  if (std::string err = tool::HideFile(path); !err.empty()) log::Error("隐藏数据库错误: {}", err);
  std::string box;
  if (fromBackup) {
    box = "主数据库文件损坏，已另存损坏的文件并从备用数据库恢复";
  } else {
    box = copy == detail::Health::missing ? "主数据库文件损坏且备用数据库不存在，已另存损坏的文件并使用新的数据库"
                                          : "主备数据库文件均已损坏，已另存损坏的文件并使用新的数据库";
    (void)secondaryDB.Close();
    if (copy != detail::Health::missing) (void)keepAside(backup, "备用");
    if (std::string err = rebuildBackupLocked(); !err.empty()) markBehind(err);
  }
  log::Error("{}", box);
  std::lock_guard l(gBoxMu);
  gBoxes.push_back(std::move(box));
}

// The damaged backup kept aside and rebuilt from the master, as at start.
void healBackupLocked() {
  const std::string path = BackupDbFile();
  log::Error("后台检查发现备用数据库文件损坏: {}", path);
  (void)secondaryDB.Close();
  ++gFileEpoch;
  if (keepAside(path, "备用").empty()) return markBehind("the damaged backup could not be kept aside");
  if (std::string err = rebuildBackupLocked(); !err.empty()) return markBehind(err);
  log::Info("备用数据库已从主数据库重建！");
}

// Runs in the first WriteLock after the damage was found, so no pair writes
// into a file known to be damaged.
void healPendingLocked() {
  std::lock_guard init(gInitMu);
  const int pending = gHealPending.exchange(0);
  if (!gClosed && (pending & kHealMaster) && masterDB.IsOpen()) healMasterLocked();
  else if (!gClosed && (pending & kHealBackup) && secondaryDB.IsOpen()) healBackupLocked();
}

// The whole check of one file, repeated while it steps aside or while the
// file was replaced under it; true when it found the file damaged.
bool checkedDamaged(const std::string& path) {
  for (;;) {
    if (gChecker.Stopping()) return false;
    const std::uint64_t epoch = gFileEpoch;
    const detail::Health h = detail::CheckDatabase(path, true, detail::Depth::yielding);
    if (h == detail::Health::interrupted || epoch != gFileEpoch) {
      if (!gChecker.Pause(kCheckPause)) return false;
      continue;
    }
    return h == detail::Health::damaged;
  }
}

void healFound(int which) {
  gHealPending |= which;
  { WriteLock pair; }  // heals, unless a writer's lock already did
  std::vector<std::string> boxes;
  {
    std::lock_guard l(gBoxMu);
    boxes.swap(gBoxes);
  }
  for (const std::string& text : boxes) platform::MessageBoxOk(text);
}

void checkWholeFiles() {
  if (masterDB.IsOpen() && checkedDamaged(MasterDbFile())) healFound(kHealMaster);
  if (secondaryDB.IsOpen() && !gBehind && checkedDamaged(BackupDbFile())) healFound(kHealBackup);
}

// The statements of the service come first: any of them waiting for a file
// interrupts the check, which starts again a little later.
void stepAside() { detail::InterruptYieldingCheck(); }

void runChecker(std::chrono::milliseconds delay) {
  platform::LowerThreadPriority();
  if (delay.count() > 0 && !gChecker.Pause(delay)) return;
  checkWholeFiles();
}

std::chrono::milliseconds checkDelay() {
  const std::optional<std::string> v = platform::EnvironmentText("VELTORA_STORE_CHECK_DELAY_MS");
  if (!v) return {};
  char* end = nullptr;
  long ms = std::strtol(v->c_str(), &end, 10);
  return end != v->c_str() && *end == '\0' && ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(0);
}

void startChecker() {
  detail::SetBusyListener(stepAside);
  if (gCheckInBackground) gChecker.Start(runChecker, checkDelay());
}

// A master that refuses writes is said once per episode.
bool driveRefuses(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_FULL || primary == SQLITE_READONLY || primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN;
}

// True when the master's side failed because its drive refused the write.
bool noteMasterSide(const Result<std::int64_t>& r) {
  if (r.ok()) {
    if (gMasterRefusing.exchange(false)) log::Info("主数据库写入已恢复");
    return false;
  }
  const bool refused = driveRefuses(masterDB.LastFailureCode());
  if (refused && !gMasterRefusing.exchange(true))
    log::Error("主数据库写入失败（磁盘已满或只读），恢复前不再重复记录: {}", r.error);
  return refused;
}

// A use of an unset handle initialises it again, at most once per interval.
void retry(Db& db, std::optional<Clock::time_point>& tried, void (*init)()) {
  if (gClosed) return;
  std::lock_guard l(gInitMu);
  if (db.IsOpen() || gClosed) return;
  if (tried && Clock::now() - *tried < gRetryInterval) return;
  init();
}

// One side of a pair: the change and the file's pair count in one transaction.
Result<std::int64_t> inTransaction(Db& db, const std::function<Result<std::int64_t>(Db&)>& change) {
  // A pair inside a pair's change belongs to the outer transaction and count.
  if (db.InTransaction()) return change(db);
  if (Status st = db.Begin(); !st.ok()) return {0, st.error};
  Result<std::int64_t> r = change(db);
  if (r.ok()) {
    Result<std::int64_t> v = db.UserVersion();
    Status st = v.ok() ? db.SetUserVersion(v.value >= 0x7fffffff ? 1 : v.value + 1) : Status{v.error};
    if (st.ok()) st = db.Commit();
    if (!st.ok()) r = {0, st.error};
  }
  if (!r.ok()) db.Rollback();
  return r;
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
  (void)Both([&text](Db& db) -> Result<std::int64_t> {
    if (storeCardUser(db, text)) return {1, {}};
    return {0, "card_user row not stored"};
  });
}

}  // namespace

void Init() {
  detail::ConfigureSqlite();
  MasterDbInit();
  SecondaryDbInit();
  storeConfiguredCardUser();
  gWatcher.Start(watchBackup);
  startChecker();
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
  // A backup that is behind comes back only through the rebuild.
  if (!secondaryDB.IsOpen() && !gBehind) retry(secondaryDB, gBackupTried, secondaryInitLocked);
  return secondaryDB;
}

bool BackupBehind() { return gBehind; }

void Close() {
  gChecker.Stop(detail::InterruptYieldingCheck);
  gWatcher.Stop();
  WriteLock pair;  // a pair in flight ends first
  std::lock_guard l(gInitMu);
  gClosed = true;
  if (!masterDB.Close().ok()) log::Error("关闭主数据库连接失败！");
  if (!secondaryDB.Close().ok()) log::Error("关闭备用数据库连接失败！");
}

void syncAllTable(Db& db) {
  for (const Status& st : db.SyncTables(AllTables()))
    if (!st.ok()) log::Error("同步表信息失败: {}", st.error);
}

std::string getRandomId() { return randomIdFor(MasterDb()); }

std::string DefaultAdminPassword() { return config::info.DefaultAdminPassword.value_or(kFactoryAdminPassword); }

WriteLock::WriteLock() : lock_(gPairMu) {
  // Only the outermost lock of a task: an inner one may sit inside a transaction.
  if (tlPairDepth++ == 0 && gHealPending.load() != 0) healPendingLocked();
}
WriteLock::~WriteLock() { --tlPairDepth; }

PairStatus Both(const std::function<Result<std::int64_t>(Db&)>& change) {
  WriteLock pair;
  detail::FrozenClock sameTimes;
  Db& master = MasterDb();
  // Opened before the master changes: a backup made now as a copy of the
  // master must not already hold the change it is then given.
  Db& backup = SecondaryDb();
  Result<std::int64_t> m = inTransaction(master, change);
  const bool refused = noteMasterSide(m);
  if (!m.ok()) return {std::move(m.error), Step::master, 0, refused};
  if (gBehind) return {{}, Step::master, m.value};
  Result<std::int64_t> b = inTransaction(backup, change);
  if (!b.ok()) {
    markBehind(b.error);
    return {std::move(b.error), Step::backup, m.value};
  }
  return {{}, Step::master, m.value};
}

SideStatus EachSide(const std::function<Result<std::int64_t>(Db&)>& change) {
  WriteLock pair;
  detail::FrozenClock sameTimes;
  SideStatus out;
  Db& master = MasterDb();
  Db& backup = SecondaryDb();  // before the master side, as in Both
  Result<std::int64_t> m = inTransaction(master, change);
  (void)noteMasterSide(m);
  out.master.error = std::move(m.error);
  if (gBehind) {
    out.backupSkipped = true;
    return out;
  }
  Result<std::int64_t> b = inTransaction(backup, change);
  if (!b.ok()) {
    markBehind(b.error);
    out.backup.error = std::move(b.error);
  }
  return out;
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

void SetBackupRetryForTest(std::chrono::milliseconds interval) {
  {
    std::lock_guard l(gWatcher.mu);
    gBackupRetry = interval;
  }
  gWatcher.cv.notify_all();
}

void CheckWholeFilesForTest() { checkWholeFiles(); }

void SetBackgroundCheckForTest(bool on) { gCheckInBackground = on; }

void ResetForTest() {
  gChecker.Stop(detail::InterruptYieldingCheck);
  gWatcher.Stop();
  std::lock_guard l(gInitMu);
  gBehind = false;
  (void)masterDB.Close();
  (void)secondaryDB.Close();
  gClosed = false;
  gMasterTried.reset();
  gBackupTried.reset();
  gHealPending = 0;
  gMasterRefusing = false;
}

}  // namespace detail

}  // namespace veltora::database
