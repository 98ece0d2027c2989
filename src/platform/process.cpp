#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/platform.h"

extern char** environ;

namespace veltora::platform {
namespace {
std::mutex gChildrenLock;
std::vector<int> gChildren;

// posix_spawn with every inherited descriptor but 0-2 closed, default signal
// handling and `flags` (a new session).
int spawnWith(const std::string& program, const std::vector<std::string>& args, short flags, std::string& err) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // Serial ports, sockets and database files stay with the service.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    err = std::strerror(rc);
    return -1;
  }
  return pid;
}

// A child of the service dies with it however the service ends (a kill
// included): the kernel sends it SIGKILL when the thread that forked it ends.
// That thread must live as long as the process, so every such child is forked
// by one thread that never ends; posix_spawn cannot ask for the signal.
class Forker {
 public:
  static Forker& Get() {
    static Forker* f = new Forker;  // never destroyed: its thread runs to the end
    return *f;
  }
  int Run(const std::function<int()>& fork) {
    std::unique_lock<std::mutex> l(mu_);
    done_.wait(l, [this] { return job_ == nullptr; });
    job_ = &fork;
    result_ = -1;
    ready_.notify_all();
    done_.wait(l, [this, &fork] { return job_ != &fork; });
    return result_;
  }

 private:
  Forker() {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      ready_.wait(l, [this] { return job_ != nullptr; });
      result_ = (*job_)();
      job_ = nullptr;
      done_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable ready_, done_;
  const std::function<int()>* job_ = nullptr;
  int result_ = -1;
};

// In the child between fork and exec: system calls only. A failure is told
// to the parent as errno through `report`.
[[noreturn]] void execChild(const char* path, char* const* argv, int report, pid_t parent) {
  auto fail = [&report] {
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (::getppid() != parent) ::_exit(127);  // the service is already gone
  if (::setpgid(0, 0) != 0) fail();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Only 0-2 and the report pipe (closed by the exec) stay open.
  if (report != 3) {
    if (::dup3(report, 3, O_CLOEXEC) < 0) fail();
    report = 3;
  }
  ::closefrom(4);
  ::execve(path, argv, environ);
  fail();
  ::_exit(127);
}

int forkChild(const std::string& program, const std::vector<std::string>& args, std::string& err) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    err = std::strerror(errno);
    return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) execChild(program.c_str(), argv.data(), report[1], parent);
  const int forkErr = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    err = std::strerror(forkErr);
    return -1;
  }
  int childErr = 0;
  ssize_t n = 0;
  while ((n = ::read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    err = std::strerror(childErr);
    return -1;
  }
  return pid;
}

}  // namespace

int SpawnProcess(const std::string& program, const std::vector<std::string>& args, std::string& err) {
  int pid = Forker::Get().Run([&] { return forkChild(program, args, err); });
  if (pid < 0) return -1;
  std::lock_guard<std::mutex> g(gChildrenLock);
  gChildren.push_back(pid);
  return pid;
}

void KillProcess(int pid) {
  if (pid <= 0) return;
  {
    std::lock_guard<std::mutex> g(gChildrenLock);
    auto it = std::find(gChildren.begin(), gChildren.end(), pid);
    if (it == gChildren.end()) return;
    gChildren.erase(it);
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool WaitProcess(int pid, int& status, std::string& err) {
  siginfo_t info{};
  // Wait without reaping: KillProcess may be reaping the same child.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      err = std::strerror(errno);
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> g(gChildrenLock);
    auto it = std::find(gChildren.begin(), gChildren.end(), pid);
    if (it == gChildren.end()) {
      err = "signal: killed";
      return false;
    }
    gChildren.erase(it);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(st)) {
    err = std::string("signal: ") + strsignal(WTERMSIG(st));
    return false;
  }
  status = WEXITSTATUS(st);
  return true;
}

void KillAllChildren() {
  std::vector<int> pids;
  {
    std::lock_guard<std::mutex> g(gChildrenLock);
    pids = gChildren;
  }
  for (int pid : pids) KillProcess(pid);
}

int SpawnDetached(const std::string& program, const std::vector<std::string>& args, std::string& err) {
  int pid = spawnWith(program, args, POSIX_SPAWN_SETSID, err);
  if (pid < 0) return -1;
  // Not in the child list: the shutdown that follows must leave it running.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

}  // namespace veltora::platform
