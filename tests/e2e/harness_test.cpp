// The harness itself: a service started by a test ends with the test process,
// however the test process ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "harness/harness.h"

namespace veltora::test {
namespace {

using namespace std::chrono_literals;

bool Alive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool AnyAlive(const std::vector<pid_t>& pids) {
  for (pid_t p : pids)
    if (Alive(p)) return true;
  return false;
}

// Run by the test below in a process of its own: starts a service from a
// thread that ends at once, waits for the front end it launches, records the
// service's pid and the program folder, and dies without clean-up.
TEST(Harness, DISABLED_StartThenDie) {
  const char* pidFile = std::getenv("VT_HARNESS_PID_FILE");
  ASSERT_NE(pidFile, nullptr);
  auto* st = new Station(Options{.fakeFrontEnd = true});  // never destroyed: the process is killed
  std::thread([st] { st->start(); }).join();
  ASSERT_TRUE(WaitFor([st] { return Alive(st->pid()); }));
  ASSERT_TRUE(WaitFor([st] { return FileExists(st->frontEndArgsFile()); }, 60s)) << st->err();
  WriteFile(std::string(pidFile) + ".tmp", std::to_string(st->pid()) + " " + st->programDir());
  std::rename((std::string(pidFile) + ".tmp").c_str(), pidFile);
  ::kill(::getpid(), SIGKILL);
}

TEST(Harness, AKilledTestTakesItsServiceAndFrontEndWithIt) {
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
  std::istringstream record(ReadFile(pidFile));
  pid_t service = -1;
  std::string programDir;
  ASSERT_TRUE(record >> service >> programDir);
  ASSERT_GT(service, 0);
  EXPECT_TRUE(WaitFor([service] { return !Alive(service); })) << "service " << service << " still runs";
  if (Alive(service)) ::kill(service, SIGKILL);
  EXPECT_TRUE(WaitFor([&programDir] { return !AnyAlive(ProcessesRunningFrom(programDir)); })) << "the front end still runs";
  for (pid_t p : ProcessesRunningFrom(programDir)) ::kill(p, SIGKILL);
}

// A service killed outright cannot end its front end: the harness does, as it
// does after stop() and in its destructor.
TEST(Harness, NoFrontEndOutlivesItsStation) {
  for (bool hard : {true, false}) {
    std::string programDir;
    {
      Station st(Options{.fakeFrontEnd = true});
      programDir = st.programDir();
      st.start();
      ASSERT_TRUE(WaitFor([&st] { return FileExists(st.frontEndArgsFile()); }, 60s)) << st.err();
      ASSERT_TRUE(WaitFor([&programDir] { return AnyAlive(ProcessesRunningFrom(programDir + "/interface")); }));
      if (hard) {
        st.kill();
        EXPECT_TRUE(WaitFor([&programDir] { return !AnyAlive(ProcessesRunningFrom(programDir)); })) << "after kill()";
      }
    }
    EXPECT_TRUE(WaitFor([&programDir] { return !AnyAlive(ProcessesRunningFrom(programDir)); })) << "after the destructor";
  }
}

}  // namespace
}  // namespace veltora::test
