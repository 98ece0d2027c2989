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

inline void CloseTempStore() {
  database::detail::ResetForTest();
  database::detail::SetPathsForTest("", "");
}

}  // namespace veltora::view
