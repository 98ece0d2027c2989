#include "platform/platform.h"

#include <io.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/windows/win.h"

namespace veltora::platform {

bool WriteAll(int fd, std::string_view text) {
  // Straight to the handle: the C runtime's text mode would turn "\n" into "\r\n".
  auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
  while (!text.empty()) {
    DWORD chunk = text.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(text.size());
    DWORD n = 0;
    if (!::WriteFile(h, text.data(), chunk, &n, nullptr) || n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

namespace {

// A box can be answered only on the visible window station of a logged-on
// user; a service session or a machine without a display would wait forever.
bool canShowBox() {
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  if (station == nullptr || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) return false;
  if ((flags.dwFlags & WSF_VISIBLE) == 0) return false;
  return GetSystemMetrics(SM_CXSCREEN) > 0 && GetDesktopWindow() != nullptr;
}

}  // namespace

bool MessageBoxOk(const std::string& text) {
  WriteAll(2, "Fatal Error: " + text + "\n");
  const char* v = std::getenv("VELTORA_MESSAGE_BOX");
  if (v != nullptr && std::strcmp(v, "ok") == 0) return true;
  if (!canShowBox()) return false;
  return MessageBoxW(nullptr, win::Widen(text).c_str(), L"Fatal Error", MB_OK | MB_ICONINFORMATION) == IDOK;
}

int ProcessorCount() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return all > 0 ? static_cast<int>(all) : 1;
}

std::optional<OsVersion> ReadOsVersion(std::string& err) {
  // RtlGetVersion tells the truth where GetVersionEx answers by the manifest.
  HMODULE ntdll = LoadLibraryW(L"ntdll.dll");
  if (ntdll == nullptr) {
    err = "Failed to load ntdll.dll: " + win::ErrorText(GetLastError());
    return std::nullopt;
  }
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) {
    err = "RtlGetVersion: " + win::ErrorText(GetLastError());
    FreeLibrary(ntdll);
    return std::nullopt;
  }
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;  // 284
  LONG status = fn(&info);
  FreeLibrary(ntdll);
  if (status != 0) {
    err = "status " + std::to_string(status);
    return std::nullopt;
  }
  return OsVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
}

namespace {

// The execution state belongs to the thread that set it: one thread of its
// own holds it, so that the release from any other thread takes effect.
class AwakeHolder {
 public:
  bool Set(EXECUTION_STATE state) {
    std::unique_lock<std::mutex> g(lock_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    want_ = state;
    ++asked_;
    const unsigned ticket = asked_;
    changed_.notify_all();
    changed_.wait(g, [this, ticket] { return done_ >= ticket; });
    return ok_;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      changed_.wait(g, [this] { return done_ < asked_; });
      const unsigned ticket = asked_;
      ok_ = SetThreadExecutionState(want_) != 0;
      done_ = ticket;
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool started_ = false;
  EXECUTION_STATE want_ = ES_CONTINUOUS;
  unsigned asked_ = 0;
  unsigned done_ = 0;
  bool ok_ = false;
};

AwakeHolder& awake() {
  static auto* h = new AwakeHolder;  // its thread runs to the end of the process
  return *h;
}

}  // namespace

bool KeepAwake() { return awake().Set(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED); }
bool ReleaseAwake() { return awake().Set(ES_CONTINUOUS); }

bool HideConsole() {
  // Without a console window (started detached) there is nothing to hide.
  if (HWND w = GetConsoleWindow(); w != nullptr) ShowWindow(w, SW_HIDE);
  return true;
}

bool SetHidden(const std::string& path) {
  return SetFileAttributesW(win::WidePath(path).c_str(), FILE_ATTRIBUTE_HIDDEN) != 0;
}

std::string ProgramFolder() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
  // A long path may come back in its raw form: \\?\C:\... or \\?\UNC\server\...
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) buf = L"\\\\" + buf.substr(8);
  else if (buf.rfind(L"\\\\?\\", 0) == 0) buf = buf.substr(4);
  std::string path = win::ServicePath(buf);
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);  // "C:/"
  return path.substr(0, slash);
}

namespace {

bool isFolder(const std::string& path) {
  DWORD a = GetFileAttributesW(win::WidePath(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::string DrivePath(char drive) {
  const char* name = (drive == 'C' || drive == 'c') ? "VELTORA_DRIVE_C"
                     : (drive == 'D' || drive == 'd') ? "VELTORA_DRIVE_D"
                                                      : nullptr;
  if (name == nullptr) return {};
  // The variables stand in for the drives in tests; the real drive otherwise.
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(1, static_cast<char>(drive & ~0x20)) + ":/";
  std::string root = v;
  for (auto& c : root)
    if (c == '\\') c = '/';
  while (root.size() > 1 && root.back() == '/' && !(root.size() == 3 && root[1] == ':')) root.pop_back();
  if (root.size() == 2 && root[1] == ':') root += '/';
  return root;
}

std::string DriveRoot(char drive) {
  std::string root = DrivePath(drive);
  if (root.empty() || !isFolder(root)) return {};
  return root;
}

}  // namespace veltora::platform
