/*
 * The constructor creates the temporary file, and Write adds bytes through its one descriptor.
 * Commit syncs and closes it, then renames it onto the target. Discard, which the destructor also
 * runs, closes and removes whatever was not committed. error_ keeps the first failure, and once it
 * is set Write refuses further bytes.
 */
#include "util/tool/newFile.h"

#include <cerrno>
#include <cstring>

#include "platform/os.h"
#include "platform/platform.h"

namespace veltora::tool {

NewFile::NewFile(const std::string& folder, std::string_view prefix, std::string_view suffix, bool ownerOnly) {
  fd_ = platform::CreateTempFile(folder, prefix, suffix, ownerOnly, path_);
  if (fd_ < 0) error_ = "cannot create a file in " + folder + ": " + std::strerror(errno);
}

NewFile::~NewFile() { Discard(); }

void NewFile::fail(const std::string& what) {
  // errno is read here, so fail must run right after the call that failed; a later failure never
  // replaces the first.
  if (error_.empty()) error_ = what + ": " + std::strerror(errno);
}

bool NewFile::Write(const void* data, std::size_t n) {
  if (!ok()) return false;
  // After a successful Close the descriptor is gone while error_ is still empty; EBADF gives fail
  // an errno to report.
  if (fd_ < 0) {
    errno = EBADF;
    fail("write " + path_);
    return false;
  }
  if (!platform::WriteAll(fd_, std::string_view(static_cast<const char*>(data), n))) {
    fail("write " + path_);
    return false;
  }
  return true;
}

std::string NewFile::Close() {
  if (fd_ >= 0) {
    // The sync is skipped once a failure is recorded, but the descriptor is still closed.
    if (ok() && platform::SyncFile(fd_) != 0) fail("flush " + path_);
    if (platform::CloseFile(fd_) != 0) fail("close " + path_);
    fd_ = -1;
  }
  return error_;
}

std::string NewFile::Commit(const std::string& target) {
  if (std::string err = Close(); !err.empty()) {
    Discard();
    return err;
  }
  if (platform::RenameFile(path_, target) != 0) {
    fail("rename " + path_ + " to " + target);
    Discard();
    return error_;
  }
  committed_ = true;
  return {};
}

void NewFile::Discard() {
  if (fd_ >= 0) {
    platform::CloseFile(fd_);
    fd_ = -1;
  }
  if (!committed_ && !path_.empty()) {
    platform::RemoveFile(path_);
    committed_ = true;  // nothing of it is left to remove
  }
}

}  // namespace veltora::tool
