#include "platform/os.h"

#include <aclapi.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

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
      disposition = CREATE_ALWAYS;
      crt |= _O_WRONLY;
      break;
    case FileOpen::createNew:
      disposition = CREATE_NEW;
      crt |= _O_WRONLY;
      break;
  }
  // Others may read, write, rename and delete it while it is open, as on Linux
  // (the log is rotated while a writer holds it).
  // The descriptor applies only when the file is created, as a Linux mode does.
  OwnerOnly owner(false);
  HANDLE h = CreateFileW(win::WidePath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         ownerOnly ? owner.attributes() : nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    win::SetErrno(GetLastError());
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

int StatPath(const std::string& path, PathType& type, std::int64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win::WidePath(path).c_str(), GetFileExInfoStandard, &data)) {
    DWORD code = GetLastError();
    win::SetErrno(code);
    // A name that only a device or a bad name can be: nothing is there.
    if (code == ERROR_INVALID_NAME || code == ERROR_NOT_READY) errno = ENOENT;
    return -1;
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) type = PathType::folder;
  else if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) type = PathType::other;
  else type = PathType::regular;
  size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return 0;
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

bool LocalTime(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

bool UtcTime(std::time_t t, std::tm& out) { return gmtime_s(&out, &t) == 0; }

long LocalOffsetSeconds(std::time_t t) {
  std::tm lt{};
  if (localtime_s(&lt, &t) != 0) return 0;
  // The local fields read as UTC, minus the instant itself.
  std::time_t asUtc = _mkgmtime(&lt);
  if (asUtc == static_cast<std::time_t>(-1)) return 0;
  return static_cast<long>(asUtc - t);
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

// The system heap returns freed pages by itself.
void TrimHeap() {}

// Windows has no broken-pipe signal: a write to a closed socket fails.
void IgnoreBrokenPipe() {}

// SO_REUSEADDR would let a listener take a port that another one holds.
bool ListenerReusesAddress() { return false; }

// Sockets and handles have no small per-process limit here.
int OpenFileLimit() { return 16384; }

}  // namespace veltora::platform
