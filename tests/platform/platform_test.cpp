#include "platform/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "harness/harness.h"
#include "platform/ports_detail.h"

namespace fs = std::filesystem;

namespace veltora::platform {
namespace {

TEST(PortsFile, ListsEveryPathAndMarksCh340) {
  test::TempDir dir;
  std::string f = dir.path() + "/ports.txt";
  test::WriteFile(f, "/dev/pts/7 ch340\n\n  /dev/ttyS0  \r\n/dev/pts/9 ch340\r\n/dev/ch340-like\n");
  EXPECT_EQ(detail::PortsFromFile(f, false),
            (std::vector<std::string>{"/dev/pts/7", "/dev/ttyS0", "/dev/pts/9", "/dev/ch340-like"}));
  EXPECT_EQ(detail::PortsFromFile(f, true), (std::vector<std::string>{"/dev/pts/7", "/dev/pts/9"}));
  EXPECT_TRUE(detail::PortsFromFile(dir.path() + "/missing", false).empty());
}

TEST(PortsFile, ReReadAtEveryCall) {
  test::TempDir dir;
  std::string f = dir.path() + "/ports.txt";
  setenv("VELTORA_PORTS_FILE", f.c_str(), 1);
  test::WriteFile(f, "");
  EXPECT_TRUE(SerialPortList().empty());
  test::WriteFile(f, "/dev/pts/3 ch340\n");
  EXPECT_EQ(SerialPortList(), std::vector<std::string>{"/dev/pts/3"});
  EXPECT_EQ(Ch340PortList(), std::vector<std::string>{"/dev/pts/3"});
  unsetenv("VELTORA_PORTS_FILE");
}

TEST(Sysfs, SerialPortsAreTheTtysWithADevice) {
  test::TempDir dir;
  std::string cls = dir.path() + "/class/tty";
  fs::create_directories(cls + "/ttyUSB0/device");
  fs::create_directories(cls + "/ttyACM1/device");
  fs::create_directories(cls + "/tty1");  // virtual console: no device
  EXPECT_EQ(detail::SerialPortsFromSysfs(cls, "/dev", false),
            (std::vector<std::string>{"/dev/ttyACM1", "/dev/ttyUSB0"}));
}

TEST(Sysfs, LegacyPortsThatCannotBeOpenedAreLeftOut) {
  test::TempDir dir;
  std::string cls = dir.path() + "/class/tty";
  fs::create_directories(cls + "/ttyS0/device");
  fs::create_directories(cls + "/ttyUSB0/device");
  // No device nodes under the folder that stands for /dev: the legacy port is a phantom.
  EXPECT_EQ(detail::SerialPortsFromSysfs(cls, dir.path(), true), std::vector<std::string>{dir.path() + "/ttyUSB0"});
}

TEST(Drives, RootsComeFromTheVariablesAndMustExist) {
  test::TempDir c, d;
  setenv("VELTORA_DRIVE_C", (c.path() + "/").c_str(), 1);
  setenv("VELTORA_DRIVE_D", d.path().c_str(), 1);
  EXPECT_EQ(DriveRoot('C'), c.path());
  EXPECT_EQ(DriveRoot('D'), d.path());
  setenv("VELTORA_DRIVE_D", (d.path() + "/missing").c_str(), 1);
  EXPECT_EQ(DriveRoot('D'), "");
  unsetenv("VELTORA_DRIVE_D");
  EXPECT_EQ(DriveRoot('D'), "");
  unsetenv("VELTORA_DRIVE_C");
  EXPECT_EQ(DriveRoot('C'), "/");
  EXPECT_EQ(DriveRoot('E'), "");
}

TEST(Machine, ProcessorsAndProgramFolder) {
  EXPECT_GE(ProcessorCount(), 1);
  std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(fs::exists(folder + "/platform_test"));
  std::string err;
  EXPECT_FALSE(ReadOsVersion(err).has_value());
  EXPECT_FALSE(err.empty());
}

TEST(MessageBox, AnswersOkOnlyWithTheSwitch) {
  unsetenv("VELTORA_MESSAGE_BOX");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(MessageBoxOk("text one"));
  setenv("VELTORA_MESSAGE_BOX", "ok", 1);
  EXPECT_TRUE(MessageBoxOk("text two"));
  unsetenv("VELTORA_MESSAGE_BOX");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Fatal Error: text one\nFatal Error: text two\n");
}

// Processes of a group that are not zombies (a container's init may reap late).
int liveMembers(int pgid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string stat = test::ReadFile(e.path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, group = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &group) == 3 && group == pgid && state != 'Z') ++n;
  }
  return n;
}

TEST(Children, SpawnedChildKeepsNoDescriptorsAndDiesWithItsGroup) {
  test::TempDir dir;
  std::string out = dir.path() + "/fds";
  int keep = ::open((dir.path() + "/held").c_str(), O_CREAT | O_WRONLY, 0600);  // not close-on-exec
  ASSERT_GE(keep, 3);
  std::string err;
  int pid = SpawnProcess("/bin/sh", {"-c", "ls /proc/$$/fd > " + out + "; sleep 30 & wait"}, err);
  ASSERT_GT(pid, 0) << err;
  ASSERT_TRUE(test::WaitFor([&out] { return test::ReadFile(out).find('\n') != std::string::npos; }));
  // 0, 1, 2, plus the descriptor ls itself opens for /proc/<pid>/fd at most.
  std::string fds = test::ReadFile(out);
  EXPECT_EQ(fds.find(std::to_string(keep) + "\n"), std::string::npos) << fds;
  EXPECT_EQ(getpgid(pid), pid);
  KillProcess(pid);
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_TRUE(test::WaitFor([pid] { return liveMembers(pid) == 0; }));  // the background sleep went with the group
  ::close(keep);
}

// The parent-death signal of a child belongs to the thread that forked it: a
// child started from a thread that ends at once must go on running.
TEST(Children, OutliveTheThreadThatStartedThem) {
  std::string err;
  int pid = -1;
  std::thread([&] { pid = SpawnProcess("/bin/sleep", {"30"}, err); }).join();
  ASSERT_GT(pid, 0) << err;
  EXPECT_FALSE(test::WaitFor([pid] { return liveMembers(pid) == 0; }, std::chrono::milliseconds(500)));
  KillProcess(pid);
  EXPECT_TRUE(test::WaitFor([pid] { return liveMembers(pid) == 0; }));
}

TEST(Children, MissingProgramIsAnError) {
  std::string err;
  EXPECT_EQ(SpawnProcess("/nonexistent/program", {}, err), -1);
  EXPECT_FALSE(err.empty());
}

}  // namespace
}  // namespace veltora::platform
