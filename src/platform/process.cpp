#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/platform.h"

extern char** environ;

namespace veltora::platform {
namespace {
std::mutex gChildrenLock;
std::vector<int> gChildren;

// posix_spawn with every inherited descriptor but 0-2 closed, default signal
// handling and `flags` (a new process group or a new session).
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

}  // namespace

int SpawnProcess(const std::string& program, const std::vector<std::string>& args, std::string& err) {
  int pid = spawnWith(program, args, POSIX_SPAWN_SETPGROUP, err);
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
