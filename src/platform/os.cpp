/*
 * Thin POSIX wrappers behind the declarations in os.h: each returns the system's result with errno
 * as the system left it, and retries only where a signal interrupted the call. Process-wide state
 * sits in function-local statics and two anonymous-namespace globals: the stop pipe, which links
 * the SIGTERM and SIGINT handler to the task that runs the shutdown, and the table of loaded
 * libraries. CatchStopRequests must run before OnStopRequest, which does nothing while the pipe is
 * missing.
 */
#include "platform/os.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace veltora::platform {

// O_CLOEXEC in every mode keeps descriptors out of spawned children; the mode argument to open
// only matters when O_CREAT makes the file, and the umask still clears bits from it.
int OpenFile(const std::string& path, FileOpen how, bool ownerOnly) {
  int flags = O_CLOEXEC;
  switch (how) {
    // A FIFO under the name of a file must not hold the caller until a
    // writer comes; on a regular file the flag changes nothing.
    case FileOpen::read: flags |= O_RDONLY | O_NONBLOCK; break;
    case FileOpen::readWrite: flags |= O_RDWR; break;
    case FileOpen::append: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
    case FileOpen::truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    // O_EXCL with O_NOFOLLOW makes the open fail when any entry already has the name, a dangling
    // link included.
    case FileOpen::createNew: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
  }
  return ::open(path.c_str(), flags, ownerOnly ? 0600 : 0666);
}

int CloseFile(int fd) { return ::close(fd); }

std::int64_t ReadFd(int fd, void* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    // Only EINTR retries; a partial count goes back as it is, so callers loop for the rest.
    if (r >= 0 || errno != EINTR) return r;
  }
}

std::int64_t WriteFd(int fd, const void* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::write(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

int SyncFile(int fd) { return ::fsync(fd); }

std::int64_t RegularFileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

int SyncFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::fsync(fd);
  // close may overwrite errno, so fsync's errno is put back for the caller.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return rc;
}

int StatPath(const std::string& path, PathType& type, std::int64_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  type = S_ISREG(st.st_mode) ? PathType::regular : S_ISDIR(st.st_mode) ? PathType::folder : PathType::other;
  size = st.st_size;
  return 0;
}

int StatLink(const std::string& path, PathType& type, std::int64_t& size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // lstat reports the link itself, so link is tested first; its size is then the length of the
  // link's target text.
  type = S_ISLNK(st.st_mode)   ? PathType::link
         : S_ISREG(st.st_mode) ? PathType::regular
         : S_ISDIR(st.st_mode) ? PathType::folder
                               : PathType::other;
  size = st.st_size;
  return 0;
}

int MakeFolder(const std::string& path, bool ownerOnly) { return ::mkdir(path.c_str(), ownerOnly ? 0700 : 0777); }

int RemoveFile(const std::string& path) { return ::unlink(path.c_str()); }

int RenameFile(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }

int RestrictToOwner(const std::string& path, bool folder) { return ::chmod(path.c_str(), folder ? 0700 : 0600); }

// The library walks with lstat here: a link is removed, not entered.
int RemoveTree(const std::string& path) {
  // The error_code overload does not throw; its value is handed on through errno.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (!ec) return 0;
  errno = ec.value();
  return -1;
}

bool PathFits(const std::string& path, bool) {
  // PATH_MAX counts the terminating null, hence the >=.
  if (path.size() >= PATH_MAX) return false;
  std::size_t start = 0;
  // The path is cut at each '/', e.g. "/a/bc" gives "", "a" and "bc"; the <= lets the last piece,
  // empty after a trailing slash, be checked too. The second argument is not used here.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end - start > NAME_MAX) return false;
    start = end + 1;
  }
  return true;
}

bool LocalTime(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

bool UtcTime(std::time_t t, std::tm& out) { return ::gmtime_r(&t, &out) != nullptr; }

long LocalOffsetSeconds(std::time_t t) {
  std::tm lt{};
  // An instant localtime_r cannot convert yields offset 0, the same as a zone at UTC.
  if (::localtime_r(&t, &lt) == nullptr) return 0;
  return lt.tm_gmtoff;
}

std::time_t LocalToUtc(std::tm& local) { return std::mktime(&local); }

bool RandomBytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may return fewer bytes than asked; the loop advances past them and asks for the
    // rest.
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

int ProcessId() { return static_cast<int>(::getpid()); }

std::optional<std::string> EnvironmentText(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void TrimHeap() { ::malloc_trim(0); }

void LowerThreadPriority() {
  // On Linux the nice value and the I/O class belong to the thread, named by its id.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, tid, 19);
  constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;  // linux/ioprio.h
  (void)::syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(tid), kClassIdle << kClassShift);
}

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

namespace {
// Written by the signal handler, read by the thread that runs the shutdown.
int gStopPipe[2] = {-1, -1};

void onStopSignal(int) {
  // The interrupted code may be about to read errno, so the handler restores it after its write.
  const int saved = errno;
  const char one = 1;
  (void)!::write(gStopPipe[1], &one, 1);
  errno = saved;
}
}  // namespace

void CatchStopRequests() {
  // A second call returns at once because the pipe already exists; when pipe2 fails no handler is
  // installed and the signals keep their default action.
  if (gStopPipe[0] >= 0 || ::pipe2(gStopPipe, O_CLOEXEC) != 0) return;
  // A handler must never block: a full pipe already holds a request.
  ::fcntl(gStopPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

namespace {
void (*gOnStop)() = nullptr;

void waitForStop() {
  char one = 0;
  // Blocks until a byte arrives; a byte written before OnStopRequest was called still waits in the
  // pipe. Any failure other than EINTR ends the task without calling gOnStop.
  while (::read(gStopPipe[0], &one, 1) != 1) {
    if (errno != EINTR) return;
  }
  gOnStop();
}
}  // namespace

void OnStopRequest(void (*stop)(), void (*startTask)(void (*)())) {
  // Only the first call after CatchStopRequests starts the waiting task; later calls change
  // nothing.
  if (gStopPipe[0] < 0 || gOnStop != nullptr) return;
  gOnStop = stop;
  startTask(waitForStop);
}

// glibc raises its mapping threshold to the size of the first mapped block
// freed, and keeps later blocks of that size in its arenas; a fixed threshold
// keeps request bodies and replies mapped on their own.
void ReturnLargeBlocksAtOnce() { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

bool ListenerReusesAddress() { return true; }

int OpenFileLimit() {
  rlimit rl{};
  // When the limit cannot be read, 1024 is assumed.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  // The result is capped at 1 << 20 so it fits an int: a limit of 1073741816 yields 1048576.
  return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
}

void* LibraryFunction(const std::string& library, const char* function, std::string& err) {
  static std::mutex mu;
  // Handles are never closed. operator[] adds a null entry for a new name, and a library that
  // fails to load stays null, so each later call tries dlopen again.
  static std::map<std::string, void*> loaded;
  std::lock_guard l(mu);
  void*& handle = loaded[library];
  // RTLD_NOW resolves all symbols at load, so a library with unresolved symbols fails here rather
  // than at a later call.
  if (handle == nullptr) handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    err = why != nullptr ? why : library + ": cannot be loaded";
    return nullptr;
  }
  void* f = ::dlsym(handle, function);
  if (f == nullptr) err = library + ": no function " + function;
  return f;
}

}  // namespace veltora::platform
