// Where the two files lie, their folders, and the copy between them.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "dataAccess/database/database.h"
#include "platform/os.h"
#include "platform/platform.h"
#include "util/config/config.h"
#include "util/log/log.h"

namespace veltora::database {

namespace {

constexpr const char* kFileName = "Veltora.dll";
constexpr const char* kBackupFolder = "Program Files/PordaneServiceBackup";

std::mutex gPathMu;
std::string gMasterOverride;  // tests only
std::string gBackupOverride;

std::atomic<bool (*)(int, int)> gCopyHook{nullptr};

std::string sysError(const char* op, const std::string& path, int code) {
  return fmt::format("{} {}: {}", op, path, std::strerror(code));
}

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Every missing folder of the path, 0700. Empty on success.
std::string makeFolders(const std::string& folder) {
  platform::PathType type{};
  std::int64_t size = 0;
  if (platform::StatPath(folder, type, size) == 0 && type == platform::PathType::folder) return {};
  for (std::size_t pos = folder.find('/', 1);; pos = folder.find('/', pos + 1)) {
    std::string part = folder.substr(0, pos);
    if (!part.empty() && platform::MakeFolder(part, true) != 0 && errno != EEXIST) return sysError("mkdir", part, errno);
    if (pos == std::string::npos) break;
  }
  if (platform::StatPath(folder, type, size) != 0) return sysError("stat", folder, errno);
  if (type != platform::PathType::folder) return sysError("mkdir", folder, ENOTDIR);
  return {};
}

// A path through a file counts as missing too, as "path not found" does on Windows.
bool reportedMissing(const std::string& path) {
  platform::PathType type{};
  std::int64_t size = 0;
  return platform::StatPath(path, type, size) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

void removeCopyLeftovers(const std::string& tmp) {
  platform::RemoveFile(tmp);
  platform::RemoveFile(tmp + "-journal");
}

std::string syncPath(const std::string& path, bool folder) {
  if (folder) return platform::SyncFolder(path) != 0 ? sysError("sync", path, errno) : std::string();
  int fd = platform::OpenFile(path, platform::FileOpen::readWrite, false);
  if (fd < 0) return sysError("open", path, errno);
  std::string err;
  if (platform::SyncFile(fd) != 0) err = sysError("sync", path, errno);
  platform::CloseFile(fd);
  return err;
}

// The pages of `from` into the existing file `to`. Empty on success.
std::string backupPages(const std::string& from, const std::string& to) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  std::string err;
  if (sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    err = fmt::format("{}: {}", from, src ? sqlite3_errmsg(src) : "out of memory");
  } else if (sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    err = fmt::format("{}: {}", to, dst ? sqlite3_errmsg(dst) : "out of memory");
  }
  sqlite3_backup* b = nullptr;
  if (err.empty()) {
    sqlite3_busy_timeout(src, 5000);
    sqlite3_busy_timeout(dst, 5000);
    b = sqlite3_backup_init(dst, "main", src, "main");
    if (b == nullptr) err = sqlite3_errmsg(dst);
  }
  if (b != nullptr) {
    int waits = 0;
    for (;;) {
      int rc = sqlite3_backup_step(b, 64);
      if (rc == SQLITE_DONE) break;
      if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        if (++waits > 100) {
          err = sqlite3_errstr(rc);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (rc != SQLITE_OK) {
        err = fmt::format("{}: {}", from, sqlite3_errstr(rc));
        break;
      }
      if (auto hook = gCopyHook.load(); hook && !hook(sqlite3_backup_remaining(b), sqlite3_backup_pagecount(b))) {
        err = "copy interrupted";
        break;
      }
    }
    if (sqlite3_backup_finish(b) != SQLITE_OK && err.empty()) err = sqlite3_errmsg(dst);
  }
  sqlite3_close_v2(src);
  if (dst != nullptr && sqlite3_close(dst) != SQLITE_OK && err.empty()) err = sqlite3_errmsg(dst);
  return err;
}

// The connection of the yielding check in progress, for its interruption.
std::mutex gYieldingMu;
sqlite3* gYielding = nullptr;

struct YieldingSlot {
  explicit YieldingSlot(sqlite3* db) : db(db) {
    if (db == nullptr) return;
    std::lock_guard l(gYieldingMu);
    gYielding = db;
  }
  ~YieldingSlot() {
    if (db == nullptr) return;
    std::lock_guard l(gYieldingMu);
    gYielding = nullptr;
  }
  sqlite3* db;
};

// Every row of a statement, every column read (so overflow pages are too);
// `prepared` sees the statement before its first step, `row` each row.
using StatementSink = std::function<void(sqlite3_stmt*)>;
int readAll(sqlite3* db, const std::string& sql, const StatementSink& prepared = {}, const StatementSink& row = {}) {
  sqlite3_stmt* q = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr);
  if (rc == SQLITE_OK && prepared) prepared(q);
  while (rc == SQLITE_OK && (rc = sqlite3_step(q)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(q); ++i) (void)sqlite3_column_bytes(q, i);
    if (row) row(q);
    rc = SQLITE_OK;
  }
  sqlite3_finalize(q);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

std::int64_t pragmaNumber(sqlite3* db, const char* sql, int& rc) {
  sqlite3_stmt* q = nullptr;
  std::int64_t n = -1;
  rc = sqlite3_prepare_v2(db, sql, -1, &q, nullptr);
  if (rc == SQLITE_OK && (rc = sqlite3_step(q)) == SQLITE_ROW) {
    n = sqlite3_column_int64(q, 0);
    rc = SQLITE_OK;
  }
  sqlite3_finalize(q);
  return n;
}

std::string text(sqlite3_stmt* q, int i) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(q, i));
  return t != nullptr ? t : "";
}

// The reads of the cheap check, in the read transaction of cheapCheck; what
// they show of the schema goes into `seen`.
int cheapReads(sqlite3* db, const std::string& path, detail::Health& h, SchemaPicture& seen) {
  int rc = SQLITE_OK;
  seen.version = pragmaNumber(db, "PRAGMA schema_version", rc);
  if (rc != SQLITE_OK) return rc;
  std::vector<std::string> definitions;  // of seen.tables, in turn
  rc = readAll(db, "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master", {}, [&](sqlite3_stmt* q) {
    const std::string type = text(q, 0);
    if (type == "index") seen.indexes.emplace_back(text(q, 2), text(q, 1));
    if (type == "table") {
      seen.tables.push_back(text(q, 1));
      definitions.push_back(text(q, 4));
    }
  });
  if (rc != SQLITE_OK) return rc;
  const std::int64_t pageSize = pragmaNumber(db, "PRAGMA page_size", rc);
  if (rc != SQLITE_OK) return rc;
  const std::int64_t pages = pragmaNumber(db, "PRAGMA page_count", rc);
  if (rc != SQLITE_OK) return rc;
  platform::PathType type{};
  std::int64_t size = 0;
  // After the first read: a rolled-back journal has restored the file's length.
  if (platform::StatPath(path, type, size) == 0 && pageSize > 0 && (size % pageSize != 0 || size / pageSize < pages)) {
    h = detail::Health::damaged;
    return SQLITE_OK;
  }
  // The leaves of the newest rows of every table, in one statement.
  if (!seen.tables.empty()) {
    std::string newest;
    for (const std::string& t : seen.tables) {
      std::string name;
      for (char ch : t) name += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      newest += (newest.empty() ? "" : " UNION ALL ") +
                ("SELECT * FROM (SELECT rowid FROM \"" + name + "\" ORDER BY rowid DESC LIMIT 16)");
    }
    rc = readAll(db, newest);
    if (rc != SQLITE_OK) return rc;
  }
  // The columns: all of a table whose SQL is the layer's own definition, else
  // each asked of the schema the reads above loaded.
  for (const Table* t : AllTables()) {
    auto at = std::find(seen.tables.begin(), seen.tables.end(), t->name);
    if (at == seen.tables.end()) continue;
    const std::string table(t->name);
    const bool own = definitions[static_cast<std::size_t>(at - seen.tables.begin())] == "CREATE TABLE " + TableDefinition(*t);
    for (const Field& f : t->fields) {
      const std::string column(f.column);
      if (own || sqlite3_table_column_metadata(db, "main", table.c_str(), column.c_str(), nullptr, nullptr, nullptr,
                                               nullptr, nullptr) == SQLITE_OK)
        seen.columns.emplace_back(table, column);
    }
  }
  return SQLITE_OK;
}

// The header, the pages the header counts against the file's size, the
// schema, and the newest rows of each table, where a cut-short write or copy
// leaves its damage. SQLite's result code; `h` damaged for a size mismatch.
// One read transaction: the file is locked and its header read once.
int cheapCheck(sqlite3* db, const std::string& path, detail::Health& h, SchemaPicture& seen) {
  int rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = cheapReads(db, path, h, seen);
  const int end = sqlite3_exec(db, rc == SQLITE_OK ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK && end != SQLITE_OK) rc = end;
  if (sqlite3_get_autocommit(db) == 0 && rc == SQLITE_OK) rc = SQLITE_ERROR;  // never hand over an open transaction
  return rc;
}

// SQLite's quick check of every page; `h` damaged unless it answers "ok".
int quickCheck(sqlite3* db, detail::Health& h) {
  sqlite3_stmt* q = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &q, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(q);
    if (rc == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      if (text == nullptr || std::strcmp(text, "ok") != 0) h = detail::Health::damaged;
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(q);
  return rc;
}

}  // namespace

std::string MasterDbFile() {
  {
    std::lock_guard l(gPathMu);
    if (!gMasterOverride.empty()) return gMasterOverride;
  }
  return join(config::GetProjectPath(), kFileName);
}

std::vector<std::string> getDriveLetters() {
  std::vector<std::string> roots;
  for (char drive : {'C', 'D'})
    if (std::string root = platform::DriveRoot(drive); !root.empty()) roots.push_back(root);
  return roots;
}

std::string getBackupDbPath() {
  std::vector<std::string> roots = getDriveLetters();
  if (roots.empty()) return platform::DrivePath('C');
  return roots.back();  // D: when both exist
}

std::string BackupDbFolder() {
  {
    std::lock_guard l(gPathMu);
    if (!gBackupOverride.empty()) return gBackupOverride;
  }
  return join(getBackupDbPath(), kBackupFolder);
}

std::string BackupDbFile() { return join(BackupDbFolder(), kFileName); }

void ensureFolderExists(const std::string& folder) {
  if (std::string err = makeFolders(folder); !err.empty()) log::Error("创建文件夹失败: {}", err);
}

bool IsFileNotExist(const std::string& path) {
  if (!reportedMissing(path)) return false;
  log::Info("文件不存在");
  return true;
}

bool isMasterDbExist() { return !reportedMissing(MasterDbFile()); }

bool isSecondaryDbExist() {
  ensureFolderExists(BackupDbFolder());
  return !reportedMissing(BackupDbFile());
}

void IsNotExistAndCreatOrCopy() { detail::MasterFileStep(isSecondaryDbExist()); }

namespace detail {

void MasterFileStep(bool backup) {
  bool master = isMasterDbExist();
  if (master) return;
  std::string path = MasterDbFile();
  if (!backup) {
    log::Info("主备数据库文件均不存在，创建新的数据库文件");
    int fd = platform::OpenFile(path, platform::FileOpen::truncate, true);
    if (fd < 0) {
      log::Error("无法创建数据库文件: {}", sysError("open", path, errno));
      return;
    }
    if (platform::CloseFile(fd) != 0) log::Error("创建数据库文件关闭失败: {}", sysError("close", path, errno));
    return;
  }
  log::Info("备用数据库文件存在，主数据库不存在，恢复数据库文件");
  if (std::string err = detail::CopyDatabase(BackupDbFile(), path); !err.empty())
    log::Error("数据库文件拷贝失败: {}", err);
  else
    log::Info("从备用数据库拷贝完成！");
}

std::string CopyDatabase(const std::string& from, const std::string& to) {
  // A fixed temporary name: the leftover of a copy cut short is removed by the next.
  std::string tmp = to + ".tmp";
  removeCopyLeftovers(tmp);
  int fd = platform::OpenFile(tmp, platform::FileOpen::createNew, true);
  if (fd < 0) return sysError("open", tmp, errno);
  platform::CloseFile(fd);
  std::string err = backupPages(from, tmp);
  if (err.empty()) err = syncPath(tmp, false);
  // A journal left under the target's name belongs to another file: SQLite would roll it into the copy.
  if (err.empty() && platform::RemoveFile(to + "-journal") != 0 && errno != ENOENT)
    err = sysError("unlink", to + "-journal", errno);
  if (err.empty() && platform::RenameFile(tmp, to) != 0) err = sysError("rename", tmp, errno);
  if (!err.empty()) {
    removeCopyLeftovers(tmp);
    return err;
  }
  auto slash = to.rfind('/');
  (void)syncPath(slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash), true);
  return {};
}

std::string CreateFolders(const std::string& folder) { return makeFolders(folder); }

void ConfigureSqlite() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

Health CheckDatabase(const std::string& path, bool emptyIsDamaged, Depth depth, Db* keep) {
  platform::PathType type{};
  std::int64_t size = 0;
  if (platform::StatPath(path, type, size) != 0)
    return errno == ENOENT || errno == ENOTDIR ? Health::missing : Health::sound;
  if (type != platform::PathType::regular) return Health::damaged;
  if (size == 0) return emptyIsDamaged ? Health::damaged : Health::sound;
  sqlite3* db = nullptr;
  // Read-write, so that the journal of a cut-short write is rolled back before
  // the check. A connection that may be handed over runs as the handle's do.
  const int flags = SQLITE_OPEN_READWRITE | (keep != nullptr ? SQLITE_OPEN_NOMUTEX : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Health h = Health::sound;
  SchemaPicture seen;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    if (depth == Depth::cheap) {
      rc = cheapCheck(db, path, h, seen);
    } else {
      YieldingSlot slot(depth == Depth::yielding ? db : nullptr);
      rc = quickCheck(db, h);
    }
  }
  int primary = rc & 0xff;
  if (primary == SQLITE_INTERRUPT) h = Health::interrupted;
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) h = Health::damaged;
  if (rc == SQLITE_OK && h == Health::sound && keep != nullptr && !keep->IsOpen()) {
    (void)keep->Adopt(db, path, std::move(seen));  // a failure closes it; the caller's open then says why
    return h;
  }
  sqlite3_close_v2(db);
  return h;
}

void InterruptYieldingCheck() {
  std::lock_guard l(gYieldingMu);
  if (gYielding != nullptr) sqlite3_interrupt(gYielding);
}

std::string KeepAside(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  platform::UtcTime(now, utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  const std::string base = path + ".damaged-" + stamp;
  std::string aside;
  for (int n = 0; n < 1000; ++n) {
    std::string name = n == 0 ? base : fmt::format("{}-{}", base, n);
    if (reportedMissing(name)) {
      aside = name;
      break;
    }
  }
  if (aside.empty() || platform::RenameFile(path, aside) != 0) return {};
  // The journal of a damaged file must not be rolled into its replacement.
  (void)platform::RenameFile(path + "-journal", aside + "-journal");
  return aside;
}

void SetPathsForTest(const std::string& masterFile, const std::string& backupFolder) {
  std::lock_guard l(gPathMu);
  gMasterOverride = masterFile;
  gBackupOverride = backupFolder;
}

void SetCopyStepHookForTest(bool (*hook)(int, int)) { gCopyHook = hook; }

}  // namespace detail

}  // namespace veltora::database
