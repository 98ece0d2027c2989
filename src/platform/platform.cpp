/*
 * Linux versions of the machine facilities declared in platform.h: fatal messages go to standard
 * error, Windows-only features report success without acting, and drive letters map to folders
 * named by environment variables.
 */
#include "platform/platform.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace veltora::platform {

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes also counts as failure, so a descriptor that accepts nothing cannot
    // keep the loop spinning.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool MessageBoxOk(const std::string& text) {
  // No desktop here: the text goes to standard error. Only the test switch
  // makes the "box" answer OK.
  WriteAll(STDERR_FILENO, "Fatal Error: " + text + "\n");
  const char* v = std::getenv("VELTORA_MESSAGE_BOX");
  return v != nullptr && std::strcmp(v, "ok") == 0;
}

int ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on under its affinity mask, which can be fewer than the
  // machine has; 1 when the mask cannot be read.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

std::optional<OsVersion> ReadOsVersion(std::string& err) {
  err = "not available on Linux";
  return std::nullopt;
}

bool KeepAwake() { return true; }
bool ReleaseAwake() { return true; }
bool HideConsole() { return true; }
bool SetHidden(const std::string&) { return true; }

namespace {
std::string readProgramFolder() {
  char buf[4096];
  // readlink does not terminate the text; n is its length. E.g. "/usr/bin/veltora" gives
  // "/usr/bin", and a program at "/x" gives "/".
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

// The folder of the running program does not change while it runs.
std::string ProgramFolder() {
  // Read once at the first call; later calls return copies of that value.
  static const std::string folder = readProgramFolder();
  return folder;
}

std::string DrivePath(char drive) {
  const char* name = (drive == 'C' || drive == 'c') ? "VELTORA_DRIVE_C"
                     : (drive == 'D' || drive == 'd') ? "VELTORA_DRIVE_D"
                                                      : nullptr;
  if (name == nullptr) return {};
  const char* v = std::getenv(name);
  std::string root;
  // An unset or empty variable falls back to "/" for C only; D then has no folder.
  if (v == nullptr || *v == '\0') {
    if (drive != 'C' && drive != 'c') return {};
    root = "/";
  } else {
    root = v;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string DriveRoot(char drive) {
  std::string root = DrivePath(drive);
  if (root.empty()) return {};
  struct stat st {};
  // Unlike DrivePath, the folder must exist and be a directory; stat follows links.
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return root;
}

}  // namespace veltora::platform
