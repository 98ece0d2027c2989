// The data store: the master database "Veltora.dll" beside the program, which
// every read uses, and the backup of the same name in
// "<drive>/Program Files/PordaneServiceBackup", on which every change is
// repeated. Records and the access layer: records.h, orm.h.
//
// Writing a change (every writer):
//   auto st = database::WithLog(database::InsertBoth(user), userLog);
//   if (st.onBackup()) log::Error("备份数据库插入数据失败: {}", st.error);
//   else if (!st.ok()) log::Error("数据库插入数据失败: {}", st.error);
// Reading (master only):
//   auto r = database::MasterDb().First(database::UserInfo{.Account = name});
//
// Locks, outermost first: a component's own lock (the gun manager's storage
// lock), WriteLock, the initialisation lock, then each handle's statement lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dataAccess/database/orm.h"
#include "dataAccess/database/records.h"

namespace veltora::database {

// Start-up: MasterDbInit, SecondaryDbInit, then the card user number of
// "config.yml" into both files. Both files get the cheap check first, and a
// file about to be copied over the other the whole one: a damaged file is
// kept aside under a new name and replaced by a copy of the other.
//
// Right after, a background task at low priority runs the whole check of the
// master and then of the backup, stepping aside whenever a statement of the
// service waits for the file. Damage it finds heals as at start, before the
// next pair of writes: a damaged backup is rebuilt from the master; a damaged
// master is kept aside and replaced by the backup (a fresh store when that is
// damaged too), with an error line and a message box. Until then each pair
// went to both files, so the backup holds everything stored since the start.
// VELTORA_STORE_CHECK_DELAY_MS (tests) starts the task that much later.
void Init();

// Shutdown: closes the master, then the backup. Every later use fails; nothing
// is opened again.
void Close();

// The master file step, open, schema, first-start rows, hidden attribute.
void MasterDbInit();
// The backup folder, a copy of the master when the file is missing, open, schema.
void SecondaryDbInit();

// The handles. A master left unset (its file could not be opened) is
// initialised again by a later use, at most once a minute; until then every
// operation on it fails. A backup left unset is behind: it is rebuilt from
// the master (see the dual write below).
Db& MasterDb();
Db& SecondaryDb();

// Creates missing tables, columns and indexes of the eight records.
void syncAllTable(Db& db);

// Files and folders.
void IsNotExistAndCreatOrCopy();
bool isMasterDbExist();
bool isSecondaryDbExist();  // creates the backup folder first
bool IsFileNotExist(const std::string& path);
void ensureFolderExists(const std::string& folder);
std::vector<std::string> getDriveLetters();  // roots of C: and D: that exist, in this order
std::string getBackupDbPath();               // D: when both exist, else the one found, else C:
std::string MasterDbFile();
std::string BackupDbFolder();
std::string BackupDbFile();

// A new account id: Unix seconds and three random digits (000 to 998), drawn
// again while an active account carries it.
std::string getRandomId();

// The administrator password of the first start and of an administrator reset.
std::string DefaultAdminPassword();

// ---------------------------------------------------------------------------
// Dual write: master first, the backup only after the master succeeded. One
// process-wide lock orders every pair, so both files see the writers' changes
// in the same order. Hold a WriteLock across a pair written by hand.
//
// Each side of a pair is one SQLite transaction that also counts the pair in
// the file's user_version, so a start after a kill between the two sides sees
// the backup behind and rebuilds it from the master.
//
// A master that refuses writes (a full or read-only drive) fails the pair and
// is logged once until a master write succeeds again.
//
// A backup that fails never stops the master: the failing pair reports
// onBackup(), the backup is marked behind (logged once), and until it is
// rebuilt as a copy of the master (tried every few seconds) pairs write the
// master only and report success.

// Taking the lock first heals a file the background check found damaged.
class WriteLock {
 public:
  WriteLock();
  ~WriteLock();
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

enum class Step { master, backup, logMaster, logBackup };

struct PairStatus {
  std::string error;          // empty when every step ran and succeeded
  Step failed = Step::master;  // the step that failed, when error is set
  std::int64_t rows = 0;      // rows the master change touched
  bool driveRefused = false;  // the master's drive refused the write (full, read-only)
  bool ok() const noexcept { return error.empty(); }
  bool onBackup() const noexcept { return !ok() && (failed == Step::backup || failed == Step::logBackup); }
};

// `change` on the master, then, when it succeeded, on the backup; each side in
// one transaction, rolled back when `change` fails.
PairStatus Both(const std::function<Result<std::int64_t>(Db&)>& change);

// True while the backup misses changes that the master has.
bool BackupBehind();

// For writers whose rule is "each file on its own": `change` on the master and
// then on the backup even when the master's side failed; each side one counted
// transaction, like Both, so a stop between the two sides is seen at start.
struct SideStatus {
  Status master;
  Status backup;
  bool backupSkipped = false;  // the backup was behind and left to its rebuild
};
SideStatus EachSide(const std::function<Result<std::int64_t>(Db&)>& change);

// Inserts into both files; `row` keeps the master's id and times.
template <Record T>
PairStatus InsertBoth(T& row) {
  bool onMaster = true;
  return Both([&row, &onMaster](Db& db) -> Result<std::int64_t> {
    if (onMaster) {
      onMaster = false;
      return {1, db.Insert(row).error};
    }
    T copy = row;
    return {1, db.Insert(copy).error};
  });
}

template <Record T>
PairStatus UpdateBoth(const T& values, const Columns& cols, const Cond& where) {
  return Both([&](Db& db) { return db.Update(values, cols, where); });
}

template <Record T>
PairStatus UpdateNonEmptyBoth(const T& values, const Cond& where) {
  return Both([&](Db& db) { return db.UpdateNonEmpty(values, where); });
}

template <Record T>
PairStatus SoftDeleteBoth(const Cond& where) {
  return Both([&](Db& db) { return db.SoftDelete<T>(where); });
}

// The log row of a change that reached the master, master then backup; a
// change that failed on the master is passed on and no log row is written.
// A change that failed only on the backup keeps its status.
template <Record L>
PairStatus WithLog(PairStatus change, L& logRow) {
  if (!change.ok() && !change.onBackup()) return change;
  PairStatus log = InsertBoth(logRow);
  if (log.ok()) return change;
  log.failed = log.failed == Step::backup ? Step::logBackup : Step::logMaster;
  log.rows = change.rows;
  return log;
}

// ---------------------------------------------------------------------------
namespace detail {
// The number of "cardUserId": a whole number from 1 to 4294967295.
std::optional<std::uint32_t> ParseCardUserId(std::string_view text);
// Draws ids with `gen` at the time `seconds()` gives, again while an active
// account of `db` carries the id.
std::string DrawAccountId(Db& db, const std::function<std::int64_t()>& seconds, std::mt19937_64& gen);
// Copies a database file through SQLite's backup API into "<to>.tmp", then
// renames it; a failure leaves neither file. Empty on success.
std::string CopyDatabase(const std::string& from, const std::string& to);

// The master file step with the backup's part decided by the caller: the
// backup is restored over a missing master only when `backup` is set.
void MasterFileStep(bool backup);

// Every missing folder of the path (0700), without logging. Empty on success.
std::string CreateFolders(const std::string& folder);

// SQLite's settings for the process, before its first connection; once. It
// keeps no memory statistics, which take a global lock at every allocation.
void ConfigureSqlite();

// What a check finds at a database path.
enum class Health { missing, sound, damaged, interrupted };
// How deep a check reads. `cheap` reads what a crash or a bad copy spoils and
// costs the same at any size: the header, the page count against the file
// size, the schema and the newest rows of every table of the store. `whole`
// is SQLite's quick check of every page. `yielding` is the whole check that
// a statement of the service waiting for the file interrupts.
enum class Depth { cheap, whole, yielding };
// Missing, sound, or damaged: not a regular file, not a database, failing the
// check, or empty when `emptyIsDamaged`; `interrupted` only for `yielding`.
// A file that cannot be read for another reason (locked, no access) counts
// as sound. A file found sound whose check read it through is opened on
// `keep` (when given and not open) with the check's connection.
Health CheckDatabase(const std::string& path, bool emptyIsDamaged, Depth depth = Depth::cheap, Db* keep = nullptr);
// Ends a yielding check in progress, which then answers `interrupted`.
void InterruptYieldingCheck();
// Renames a damaged file or folder (and its journal) to
// "<path>.damaged-<UTC time>"; the new path, empty when the rename failed.
std::string KeepAside(const std::string& path);

// Test hooks: files elsewhere than the program folder and the drives; the
// retry interval of unset handles; a copy that stops after a step (return
// false to stop); back to the state before Init.
void SetPathsForTest(const std::string& masterFile, const std::string& backupFolder);
void SetRetryIntervalForTest(std::chrono::seconds interval);
// How often a backup that is behind is tried again (2 s by default).
void SetBackupRetryForTest(std::chrono::milliseconds interval);
void SetCopyStepHookForTest(bool (*hook)(int remainingPages, int totalPages));
// The whole checks of both files that follow a start, run here and now (the
// background task is then not started by Init); damage heals as it does there.
void CheckWholeFilesForTest();
void SetBackgroundCheckForTest(bool on);
void ResetForTest();
}  // namespace detail

}  // namespace veltora::database
