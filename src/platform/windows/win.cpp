/*
 * Turns Windows error codes into text and errno values, converts between backslash paths and
 * forward-slash paths, and keeps one process-wide table that hands out small integer ids for
 * HANDLEs. AddHandle, GetHandle and RemoveHandle all take the same mutex, so ids can be used from
 * any thread. RemoveHandle only clears the slot and does not close the handle, so the owner closes
 * it first.
 */
#include "platform/windows/win.h"

#include <cerrno>
#include <mutex>
#include <vector>

namespace veltora::platform::win {

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // buf, which is why the pointer's address is passed cast; it is freed by LocalFree below.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  // System messages end in ".\r\n"; trimming lets them follow "what: " cleanly.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  // A code with no system message, or a failed lookup, still gives text, e.g. "error 1234".
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

void SetErrno(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      errno = ENOENT;
      break;
    case ERROR_DIRECTORY:
      errno = ENOTDIR;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      errno = EACCES;
      break;
    case ERROR_DIR_NOT_EMPTY:
      errno = ENOTEMPTY;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case ERROR_INVALID_HANDLE:
      errno = EBADF;
      break;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      errno = EINVAL;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      errno = ENOMEM;
      break;
    default:
      // Any code not listed above becomes EIO.
      errno = EIO;
  }
}

std::wstring WidePath(std::string_view utf8) {
  std::wstring w = Widen(utf8);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  return w;
}

std::string ServicePath(std::wstring_view wide) {
  std::string s = Narrow(wide);
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

namespace {
std::mutex gHandlesLock;
std::vector<HANDLE>& handles() {
  static auto* v = new std::vector<HANDLE>;  // outlives every port, also at exit
  return *v;
}
}  // namespace

int AddHandle(HANDLE h) {
  std::lock_guard<std::mutex> g(gHandlesLock);
  auto& v = handles();
  // The first cleared slot is reused, so ids stay small: with ids 0, 1 and 2 taken and 1 removed,
  // the next call returns 1.
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == nullptr) {
      v[i] = h;
      return static_cast<int>(i);
    }
  }
  v.push_back(h);
  return static_cast<int>(v.size() - 1);
}

HANDLE GetHandle(int id) {
  std::lock_guard<std::mutex> g(gHandlesLock);
  auto& v = handles();
  // A negative or out-of-range id gives nullptr, the same as a removed slot.
  if (id < 0 || static_cast<std::size_t>(id) >= v.size()) return nullptr;
  return v[static_cast<std::size_t>(id)];
}

void RemoveHandle(int id) {
  std::lock_guard<std::mutex> g(gHandlesLock);
  auto& v = handles();
  if (id >= 0 && static_cast<std::size_t>(id) < v.size()) v[static_cast<std::size_t>(id)] = nullptr;
}

}  // namespace veltora::platform::win
