// The harness itself: a service started by a test ends with the test process,
// however the test process ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "harness/harness.h"

namespace veltora::test {
namespace {

bool Alive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Run by the test below in a process of its own: starts a service from a
// thread that ends at once, records its pid, and dies without clean-up.
TEST(Harness, DISABLED_StartThenDie) {
  const char* pidFile = std::getenv("VT_HARNESS_PID_FILE");
  ASSERT_NE(pidFile, nullptr);
  auto* st = new Station();  // never destroyed: the process is killed
  std::thread([st] { st->start(); }).join();
  ASSERT_TRUE(WaitFor([st] { return Alive(st->pid()); }));
  WriteFile(std::string(pidFile) + ".tmp", std::to_string(st->pid()));
  std::rename((std::string(pidFile) + ".tmp").c_str(), pidFile);
  ::kill(::getpid(), SIGKILL);
}

TEST(Harness, AKilledTestTakesItsServiceWithIt) {
  TempDir dir;
  const std::string pidFile = dir.path() + "/service.pid";
  ::setenv("VT_HARNESS_PID_FILE", pidFile.c_str(), 1);
  // The folders of the killed test then go with this test's folder.
  const char* tmp = std::getenv("TMPDIR");
  const std::string oldTmp = tmp ? tmp : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  std::string self = ReadFile("/proc/self/cmdline").c_str();
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=Harness.DISABLED_StartThenDie";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  pid_t test = -1;
  ASSERT_EQ(posix_spawn(&test, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(test, &status, 0), test);
  ::unsetenv("VT_HARNESS_PID_FILE");
  if (tmp) ::setenv("TMPDIR", oldTmp.c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  std::string pid = ReadFile(pidFile);
  ASSERT_FALSE(pid.empty());
  const pid_t service = std::atoi(pid.c_str());
  ASSERT_GT(service, 0);
  EXPECT_TRUE(WaitFor([service] { return !Alive(service); })) << "service " << service << " still runs";
  if (Alive(service)) ::kill(service, SIGKILL);
}

}  // namespace
}  // namespace veltora::test
