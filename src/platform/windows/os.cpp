#include "platform/os.h"

#include <aclapi.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <atomic>
#include <map>
#include <mutex>
#include <cerrno>
#include <vector>

#include "platform/windows/win.h"

namespace veltora::platform {

namespace {

// Full control for the service's account, SYSTEM and the administrators;
// nothing inherited from the folder above: what mode 0600 / 0700 is on Linux.
class OwnerOnly {
 public:
  explicit OwnerOnly(bool folder) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      win::SetErrno(GetLastError());
      return;
    }
    DWORD len = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    std::vector<unsigned char> buf(len ? len : 1);
    wchar_t* sid = nullptr;
    bool ok = GetTokenInformation(token, TokenUser, buf.data(), len, &len) &&
              ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid);
    CloseHandle(token);
    if (!ok) {
      win::SetErrno(GetLastError());
      return;
    }
    const std::wstring inherit = folder ? L"OICI" : L"";
    std::wstring sddl = L"D:P(A;" + inherit + L";FA;;;" + sid + L")(A;" + inherit + L";FA;;;SY)(A;" + inherit +
                        L";FA;;;BA)";
    LocalFree(sid);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
      win::SetErrno(GetLastError());
      sd_ = nullptr;
    }
  }
  ~OwnerOnly() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  explicit operator bool() const { return sd_ != nullptr; }
  PSECURITY_DESCRIPTOR descriptor() const { return sd_; }
  // For a call that creates the object; null (the folder's default) when none could be built.
  SECURITY_ATTRIBUTES* attributes() {
    if (sd_ == nullptr) return nullptr;
    sa_ = {sizeof sa_, sd_, FALSE};
    return &sa_;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

}  // namespace

int OpenFile(const std::string& path, FileOpen how, bool ownerOnly) {
  DWORD access = GENERIC_WRITE;
  DWORD disposition = OPEN_ALWAYS;
  int crt = _O_BINARY | _O_NOINHERIT;
  switch (how) {
    case FileOpen::read:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      crt |= _O_RDONLY;
      break;
    case FileOpen::readWrite:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = OPEN_EXISTING;
      crt |= _O_RDWR;
      break;
    case FileOpen::append:
      // Append-only access: every write lands at the end, also beside other writers.
      access = FILE_APPEND_DATA | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      crt |= _O_WRONLY | _O_APPEND;
      break;
    case FileOpen::truncate:
      // Emptied after the open, as O_TRUNC does: CREATE_ALWAYS would refuse a
      // hidden file (the master database is one) and reset its attributes.
      disposition = OPEN_ALWAYS;
      crt |= _O_WRONLY;
      break;
    case FileOpen::createNew:
      disposition = CREATE_NEW;
      crt |= _O_WRONLY;
      break;
  }
  // Others may read, write, rename and delete it while it is open, as on Linux
  // (the log is rotated while a writer holds it).
  access |= FILE_READ_ATTRIBUTES;  // fstat's size and type on every descriptor
  // The descriptor applies only when the file is created, as a Linux mode does.
  OwnerOnly owner(false);
  // A new file is made beside a link planted at its name, never through it.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (how == FileOpen::createNew ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = CreateFileW(win::WidePath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         ownerOnly ? owner.attributes() : nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    win::SetErrno(GetLastError());
    return -1;
  }
  if (how == FileOpen::truncate && !SetEndOfFile(h)) {
    win::SetErrno(GetLastError());
    CloseHandle(h);
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
    return -1;
  }
  return fd;
}

int CloseFile(int fd) { return _close(fd); }

namespace {
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }
}  // namespace

std::int64_t ReadFd(int fd, void* buf, std::size_t n) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  DWORD got = 0;
  if (!::ReadFile(h, buf, n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n), &got, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
    win::SetErrno(code);
    return -1;
  }
  return got;
}

std::int64_t WriteFd(int fd, const void* buf, std::size_t n) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  DWORD put = 0;
  if (!::WriteFile(h, buf, n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n), &put, nullptr)) {
    win::SetErrno(GetLastError());
    return -1;
  }
  return put;
}

int SyncFile(int fd) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE || !FlushFileBuffers(h)) {
    win::SetErrno(h == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : GetLastError());
    return -1;
  }
  return 0;
}

std::int64_t RegularFileSize(int fd) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return -1;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return -1;
  return size.QuadPart;
}

// NTFS journals renames and new names itself; a folder cannot be flushed.
int SyncFolder(const std::string&) { return 0; }

namespace {

// GetFileAttributesEx reports a reparse point itself, without following it.
int statAttributes(const std::string& path, bool reportLinks, PathType& type, std::int64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win::WidePath(path).c_str(), GetFileExInfoStandard, &data)) {
    DWORD code = GetLastError();
    win::SetErrno(code);
    // A name that only a device or a bad name can be: nothing is there.
    if (code == ERROR_INVALID_NAME || code == ERROR_NOT_READY) errno = ENOENT;
    return -1;
  }
  if (reportLinks && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) type = PathType::link;
  else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) type = PathType::folder;
  else if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) type = PathType::other;
  else type = PathType::regular;
  size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return 0;
}

}  // namespace

int StatPath(const std::string& path, PathType& type, std::int64_t& size) {
  return statAttributes(path, false, type, size);
}

int StatLink(const std::string& path, PathType& type, std::int64_t& size) {
  return statAttributes(path, true, type, size);
}

int MakeFolder(const std::string& path, bool ownerOnly) {
  OwnerOnly owner(true);
  if (CreateDirectoryW(win::WidePath(path).c_str(), ownerOnly ? owner.attributes() : nullptr)) return 0;
  DWORD code = GetLastError();
  // "C:" and "C:/" are there, although they cannot be made.
  DWORD a = GetFileAttributesW(win::WidePath(path).c_str());
  if (a != INVALID_FILE_ATTRIBUTES) code = ERROR_ALREADY_EXISTS;
  win::SetErrno(code);
  return -1;
}

int RemoveFile(const std::string& path) {
  if (DeleteFileW(win::WidePath(path).c_str())) return 0;
  win::SetErrno(GetLastError());
  return -1;
}

int RenameFile(const std::string& from, const std::string& to) {
  if (MoveFileExW(win::WidePath(from).c_str(), win::WidePath(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  win::SetErrno(GetLastError());
  return -1;
}

int RestrictToOwner(const std::string& path, bool folder) {
  OwnerOnly sd(folder);
  if (!sd) return -1;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd.descriptor(), &present, &dacl, &defaulted);
  std::wstring wide = win::WidePath(path);
  DWORD rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   dacl, nullptr);
  if (rc != ERROR_SUCCESS) {
    win::SetErrno(rc);
    return -1;
  }
  return 0;
}

namespace {

// A folder link or junction is removed as the link (RemoveDirectory), never
// entered; read-only files lose the attribute first, as unlink ignores it.
int removeTree(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return 0;
    win::SetErrno(code);
    return -1;
  }
  if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  if (a & FILE_ATTRIBUTE_DIRECTORY) {
    if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
      WIN32_FIND_DATAW found{};
      HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &found);
      if (h != INVALID_HANDLE_VALUE) {
        int rc = 0;
        do {
          std::wstring name = found.cFileName;
          if (name == L"." || name == L"..") continue;
          rc = removeTree(path + L"\\" + name);
        } while (rc == 0 && FindNextFileW(h, &found));
        FindClose(h);
        if (rc != 0) return rc;
      }
    }
    if (RemoveDirectoryW(path.c_str())) return 0;
  } else if (DeleteFileW(path.c_str())) {
    return 0;
  }
  win::SetErrno(GetLastError());
  return -1;
}

}  // namespace

int RemoveTree(const std::string& path) { return removeTree(win::WidePath(path)); }

// Without the long-path prefix: MAX_PATH for a file, 12 less for a folder
// (room for an 8.3 name inside it), 255 UTF-16 units per element.
bool PathFits(const std::string& path, bool folder) {
  const std::wstring wide = win::WidePath(path);
  if (wide.size() >= (folder ? MAX_PATH - 12 : MAX_PATH)) return false;
  std::size_t start = 0;
  while (start <= wide.size()) {
    std::size_t end = wide.find(L'\\', start);
    if (end == std::wstring::npos) end = wide.size();
    if (end - start > 255) return false;
    start = end + 1;
  }
  return true;
}

// The zone is the system's, by Win32: the C runtime would read a TZ variable
// in a form of its own and get Olson names ("Asia/Shanghai") wrong.
namespace {

constexpr long long kEpochFrom1601 = 11644473600LL;

bool toSystemTime(std::time_t t, SYSTEMTIME& st) {
  if (t < -kEpochFrom1601) return false;
  ULARGE_INTEGER u{};
  u.QuadPart = static_cast<unsigned long long>(t + kEpochFrom1601) * 10000000ULL;
  FILETIME ft{u.LowPart, u.HighPart};
  return FileTimeToSystemTime(&ft, &st) != 0;
}

bool fromSystemTime(const SYSTEMTIME& st, std::time_t& t) {
  FILETIME ft{};
  if (!SystemTimeToFileTime(&st, &ft)) return false;
  ULARGE_INTEGER u{};
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  t = static_cast<std::time_t>(u.QuadPart / 10000000ULL) - kEpochFrom1601;
  return true;
}

int dayOfYear(int year, int month, int day) {
  static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return before[month - 1] + day - 1 + (leap && month > 2 ? 1 : 0);
}

void toTm(const SYSTEMTIME& st, bool dst, std::tm& out) {
  out = std::tm{};
  out.tm_year = st.wYear - 1900;
  out.tm_mon = st.wMonth - 1;
  out.tm_mday = st.wDay;
  out.tm_hour = st.wHour;
  out.tm_min = st.wMinute;
  out.tm_sec = st.wSecond;
  out.tm_wday = st.wDayOfWeek;
  out.tm_yday = dayOfYear(st.wYear, st.wMonth, st.wDay);
  out.tm_isdst = dst ? 1 : 0;
}

// The zone's rules for one year; the current rules where the system has none.
bool zoneOf(int year, TIME_ZONE_INFORMATION& tzi) {
  if (GetTimeZoneInformationForYear(static_cast<USHORT>(year), nullptr, &tzi)) return true;
  return GetTimeZoneInformation(&tzi) != TIME_ZONE_ID_INVALID;
}

// Local time and offset (seconds east of UTC) of an instant.
bool localOf(std::time_t t, SYSTEMTIME& local, long& offset, bool& dst) {
  SYSTEMTIME utc{};
  TIME_ZONE_INFORMATION tzi{};
  std::time_t back = 0;
  if (!toSystemTime(t, utc) || !zoneOf(utc.wYear, tzi) || !SystemTimeToTzSpecificLocalTime(&tzi, &utc, &local) ||
      !fromSystemTime(local, back))
    return false;
  offset = static_cast<long>(back - t);
  dst = offset != -tzi.Bias * 60;
  return true;
}

}  // namespace

bool LocalTime(std::time_t t, std::tm& out) {
  SYSTEMTIME local{};
  long offset = 0;
  bool dst = false;
  if (!localOf(t, local, offset, dst)) return false;
  toTm(local, dst, out);
  return true;
}

bool UtcTime(std::time_t t, std::tm& out) {
  SYSTEMTIME utc{};
  if (!toSystemTime(t, utc)) return false;
  toTm(utc, false, out);
  return true;
}

long LocalOffsetSeconds(std::time_t t) {
  SYSTEMTIME local{};
  long offset = 0;
  bool dst = false;
  return localOf(t, local, offset, dst) ? offset : 0;
}

std::time_t LocalToUtc(std::tm& local) {
  const int year = local.tm_year + 1900;
  if (year < 1601 || year > 30827 || local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday < 1 ||
      local.tm_mday > 31 || local.tm_hour < 0 || local.tm_hour > 23 || local.tm_min < 0 || local.tm_min > 59 ||
      local.tm_sec < 0 || local.tm_sec > 60)
    return -1;
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(local.tm_mon + 1);
  st.wDay = static_cast<WORD>(local.tm_mday);
  st.wHour = static_cast<WORD>(local.tm_hour);
  st.wMinute = static_cast<WORD>(local.tm_min);
  st.wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
  TIME_ZONE_INFORMATION tzi{};
  SYSTEMTIME utc{};
  std::time_t t = 0;
  if (!zoneOf(year, tzi) || !TzSpecificLocalTimeToSystemTime(&tzi, &st, &utc) || !fromSystemTime(utc, t)) return -1;
  std::tm filled{};
  if (!LocalTime(t, filled)) return -1;
  local = filled;
  return t;
}

bool RandomBytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ULONG chunk = n > (1u << 30) ? (1u << 30) : static_cast<ULONG>(n);
    if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

// The wide environment, so a value outside the code page arrives whole.
std::optional<std::string> EnvironmentText(const char* name) {
  const std::wstring wide = win::Widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // 0 without an error: set and empty.
    if (n == 0) return GetLastError() == ERROR_SUCCESS ? std::optional<std::string>(std::string()) : std::nullopt;
    if (n < value.size()) {
      value.resize(n);
      return win::Narrow(value);
    }
    value.resize(n);  // n counts the terminating null when the buffer was short
  }
}

// The system heap returns freed pages by itself.
void TrimHeap() {}

// Background mode lowers the thread's processor, I/O and memory priority together.
void LowerThreadPriority() { (void)::SetThreadPriority(::GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN); }

// Windows has no broken-pipe signal: a write to a closed socket fails.
void IgnoreBrokenPipe() {}

namespace {
std::atomic<void (*)()> gStop{nullptr};
std::atomic<bool> gStopCaught{false};

// Runs on a thread the system starts for the event. A request that comes
// before the service named its shutdown waits here for it.
BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  if (gStopCaught.exchange(true)) return TRUE;
  void (*stop)() = nullptr;
  while ((stop = gStop.load()) == nullptr) Sleep(20);
  stop();
  return TRUE;
}
}  // namespace

void CatchStopRequests() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void OnStopRequest(void (*stop)(), void (*)(void (*)())) { gStop = stop; }

// The system heap maps large blocks on their own and gives them back when
// they are freed.
void ReturnLargeBlocksAtOnce() {}

// SO_REUSEADDR would let a listener take a port that another one holds.
bool ListenerReusesAddress() { return false; }

// Sockets and handles have no small per-process limit here.
int OpenFileLimit() { return 16384; }

void* LibraryFunction(const std::string& library, const char* function, std::string& err) {
  static std::mutex mu;
  static std::map<std::string, HMODULE> loaded;
  std::lock_guard l(mu);
  HMODULE& handle = loaded[library];
  if (handle == nullptr) handle = LoadLibraryW(U8Path(library).wstring().c_str());
  if (handle == nullptr) {
    err = library + ": cannot be loaded (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  void* f = reinterpret_cast<void*>(GetProcAddress(handle, function));
  if (f == nullptr) err = library + ": no function " + function;
  return f;
}

}  // namespace veltora::platform
