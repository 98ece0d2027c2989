// The data store of the API side's tests: a fresh pair of files in a
// temporary folder.
#pragma once

#include <filesystem>
#include <string>

#include "dataAccess/database/database.h"
#include "util/log/log.h"

namespace veltora::view {

// Points the data store at a fresh pair of files under `dir` (master
// "<dir>/prog/Veltora.dll", backup folder "<dir>/backup") with error lines in
// "<dir>/err.log", and opens the master and, when asked, the backup.
inline void OpenTempStore(const std::string& dir, bool withBackup = true) {
  std::filesystem::create_directories(dir + "/prog");
  log::detail::SetErrorFile(dir + "/err.log");
  database::detail::ResetForTest();
  database::detail::SetPathsForTest(dir + "/prog/Veltora.dll", dir + "/backup");
  database::MasterDbInit();
  if (withBackup) database::SecondaryDbInit();
}

// Leaves the master no room to grow, as a full drive does: SQLite then
// answers SQLITE_FULL to every write that needs a new page (a row larger than
// a page always does). False when the master could not be set so.
inline bool FillMaster() {
  database::Db& master = database::MasterDb();
  if (!master.Exec("PRAGMA max_page_count = 1").ok()) return false;  // the limit stops at the pages in use
  // Free pages left in the file are used up first.
  for (int i = 0; i < 1000 && master.Exec("INSERT INTO sys_log (notes) VALUES (?)", {std::string(3000, 'f')}).ok(); ++i) {
  }
  return true;
}
inline bool RoomInMaster() { return database::MasterDb().Exec("PRAGMA max_page_count = 1073741823").ok(); }

inline void CloseTempStore() {
  database::detail::ResetForTest();
  database::detail::SetPathsForTest("", "");
}

}  // namespace veltora::view
