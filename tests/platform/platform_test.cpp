/*
 * Tests the POSIX platform layer. Serial ports are listed from a list file or from a tree shaped
 * like sysfs. Drive roots are read from environment variables. Children are spawned, checked for
 * inherited descriptors, and killed with their whole process group. New files are made without
 * following planted links, and leftovers are matched by name. Tests that set a variable unset it
 * before they end, because the environment is shared by every test in the process.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <vector>
#include <thread>

#include "harness/harness.h"
#include "platform/os.h"
#include "platform/ports_detail.h"

namespace fs = std::filesystem;

namespace veltora::platform {
namespace {

TEST(PortsFile, ListsEveryPathAndMarksCh340) {
  test::TempDir dir;
  std::string f = dir.path() + "/ports.txt";
  // Blank lines, padding and CRLF endings are tolerated. Only a second word of "ch340" marks a
  // port, so "/dev/ch340-like" is listed but never counted as CH340.
  test::WriteFile(f, "/dev/pts/7 ch340\n\n  /dev/ttyS0  \r\n/dev/pts/9 ch340\r\n/dev/ch340-like\n");
  EXPECT_EQ(detail::PortsFromFile(f, false),
            (std::vector<std::string>{"/dev/pts/7", "/dev/ttyS0", "/dev/pts/9", "/dev/ch340-like"}));
  EXPECT_EQ(detail::PortsFromFile(f, true), (std::vector<std::string>{"/dev/pts/7", "/dev/pts/9"}));
  // A missing list file gives an empty list rather than an error.
  EXPECT_TRUE(detail::PortsFromFile(dir.path() + "/missing", false).empty());
}

TEST(PortsFile, ReReadAtEveryCall) {
  test::TempDir dir;
  std::string f = dir.path() + "/ports.txt";
  setenv("VELTORA_PORTS_FILE", f.c_str(), 1);
  test::WriteFile(f, "");
  // Rewriting the file between calls shows the list is never cached.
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
  // Only entries with a device subfolder count, and the result comes back sorted, so ttyACM1 comes
  // before ttyUSB0.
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
  // The trailing slash is stripped, so the root compares equal to the bare path.
  setenv("VELTORA_DRIVE_C", (c.path() + "/").c_str(), 1);
  setenv("VELTORA_DRIVE_D", d.path().c_str(), 1);
  EXPECT_EQ(DriveRoot('C'), c.path());
  EXPECT_EQ(DriveRoot('D'), d.path());
  setenv("VELTORA_DRIVE_D", (d.path() + "/missing").c_str(), 1);
  EXPECT_EQ(DriveRoot('D'), "");
  unsetenv("VELTORA_DRIVE_D");
  EXPECT_EQ(DriveRoot('D'), "");
  unsetenv("VELTORA_DRIVE_C");
  // With no variable, C falls back to "/" while D and E give nothing.
  EXPECT_EQ(DriveRoot('C'), "/");
  EXPECT_EQ(DriveRoot('E'), "");
}

TEST(Machine, ProcessorsAndProgramFolder) {
  EXPECT_GE(ProcessorCount(), 1);
  std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(fs::exists(folder + "/platform_test"));
  std::string err;
  // This platform has no OS version to read, and it says so in `err`.
  EXPECT_FALSE(ReadOsVersion(err).has_value());
  EXPECT_FALSE(err.empty());
}

TEST(MessageBox, AnswersOkOnlyWithTheSwitch) {
  unsetenv("VELTORA_MESSAGE_BOX");
  testing::internal::CaptureStderr();
  // The message goes to stderr whether or not the switch is set; only the value "ok" makes the
  // answer true.
  EXPECT_FALSE(MessageBoxOk("text one"));
  setenv("VELTORA_MESSAGE_BOX", "ok", 1);
  EXPECT_TRUE(MessageBoxOk("text two"));
  unsetenv("VELTORA_MESSAGE_BOX");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Fatal Error: text one\nFatal Error: text two\n");
}

// Processes of a group that are not zombies (a container's init may reap late).
int liveMembers(int pgid) {
  int n = 0;
  // Non-numeric entries have no stat file, read as empty, and are skipped.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string stat = test::ReadFile(e.path().string() + "/stat");
    // The fields are parsed after the last ')', because the command name inside the parentheses
    // may itself contain spaces or ')'.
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
  // Without O_CLOEXEC a plain fork and exec would pass this descriptor on, which is what the child
  // is checked for.
  int keep = ::open((dir.path() + "/held").c_str(), O_CREAT | O_WRONLY, 0600);  // not close-on-exec
  ASSERT_GE(keep, 3);
  std::string err;
  // The background sleep gives the group a second member that must die along with the shell.
  int pid = SpawnProcess("/bin/sh", {"-c", "ls /proc/$$/fd > " + out + "; sleep 30 & wait"}, err);
  ASSERT_GT(pid, 0) << err;
  ASSERT_TRUE(test::WaitFor([&out] { return test::ReadFile(out).find('\n') != std::string::npos; }));
  // 0, 1, 2, plus the descriptor ls itself opens for /proc/<pid>/fd at most.
  std::string fds = test::ReadFile(out);
  EXPECT_EQ(fds.find(std::to_string(keep) + "\n"), std::string::npos) << fds;
  // The child leads its own group, so its group id equals its pid, and killing the group reaches
  // the sleep as well.
  EXPECT_EQ(getpgid(pid), pid);
  KillProcess(pid);
  // kill(pid, 0) still succeeds on a zombie, so a -1 here shows that KillProcess also reaped the
  // child.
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
  // A timeout is expected here: the child must still be alive after 500 ms, even though the thread
  // that spawned it has already ended.
  EXPECT_FALSE(test::WaitFor([pid] { return liveMembers(pid) == 0; }, std::chrono::milliseconds(500)));
  KillProcess(pid);
  EXPECT_TRUE(test::WaitFor([pid] { return liveMembers(pid) == 0; }));
}

TEST(Children, MissingProgramIsAnError) {
  std::string err;
  EXPECT_EQ(SpawnProcess("/nonexistent/program", {}, err), -1);
  EXPECT_FALSE(err.empty());
}

// Links planted where a new file or folder is made lead nowhere: the call
// fails or goes beside them, and what they point at is never touched.
TEST(NewFiles, AreMadeUnderFreshNamesAndNeverThroughALink) {
  test::TempDir dir;
  const std::string outside = dir.path() + "/outside.txt";
  test::WriteFile(outside, "outside");
  const std::string planted = dir.path() + "/planted";
  fs::create_symlink(outside, planted);
  fs::create_symlink(dir.path() + "/nothing-yet", dir.path() + "/dangling");
  for (const std::string& link : {planted, dir.path() + "/dangling"}) {
    // Creating a new file through either link, one live and one dangling, fails with EEXIST
    // instead of writing where the link points.
    EXPECT_EQ(OpenFile(link, FileOpen::createNew, false), -1) << link;
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_FALSE(fs::exists(dir.path() + "/nothing-yet"));

  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    std::string made;
    int fd = CreateTempFile(dir.path(), ".book-", ".part", true, made);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, "new"));
    CloseFile(fd);
    const std::string name = fs::path(made).filename().string();
    // Each name is the prefix, 16 lowercase hex digits, and the suffix.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.book-[0-9a-f]{16}\.part)"))) << name;
    EXPECT_EQ(test::ReadFile(made), "new");
    // With the last flag set, the file is expected to be readable and writable by its owner only.
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 3u);
  std::string folder;
  ASSERT_EQ(MakeTempFolder(dir.path(), ".stage-", folder), 0);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // A missing parent folder fails with ENOENT; `folder` is used here only as the output slot.
  EXPECT_EQ(CreateTempFile(dir.path() + "/missing", "x", "", false, folder), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(test::ReadFile(outside), "outside");
}

TEST(NewFiles, RemoveTreeTakesLinksAwayButNotWhatTheyLeadTo) {
  test::TempDir dir;
  fs::create_directories(dir.path() + "/keep");
  test::WriteFile(dir.path() + "/keep/file.txt", "kept");
  const std::string tree = dir.path() + "/tree";
  fs::create_directories(tree + "/deep/er");
  test::WriteFile(tree + "/deep/er/a.txt", "a");
  fs::create_directory_symlink(dir.path() + "/keep", tree + "/deep/folder-link");
  fs::create_symlink(dir.path() + "/keep/file.txt", tree + "/file-link");
  PathType type{};
  std::int64_t size = 0;
  // StatLink reports the link itself, while StatPath follows it to the folder.
  ASSERT_EQ(StatLink(tree + "/deep/folder-link", type, size), 0);
  EXPECT_EQ(type, PathType::link);
  ASSERT_EQ(StatPath(tree + "/deep/folder-link", type, size), 0);
  EXPECT_EQ(type, PathType::folder);
  ASSERT_EQ(StatLink(tree, type, size), 0);
  EXPECT_EQ(type, PathType::folder);

  EXPECT_EQ(RemoveTree(tree), 0);
  // symlink_status is used so that a leftover dangling link would still count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(test::ReadFile(dir.path() + "/keep/file.txt"), "kept");
  EXPECT_EQ(RemoveTree(tree), 0);  // nothing there: nothing to do
  fs::create_symlink(dir.path() + "/keep", dir.path() + "/top-link");
  // A link given as the top of the tree is removed, and its target stays.
  EXPECT_EQ(RemoveTree(dir.path() + "/top-link"), 0);
  EXPECT_TRUE(fs::exists(dir.path() + "/keep/file.txt"));
}

// What a run cut short left under the names of its kind goes; every other
// name stays, and a link among the leftovers goes without what it leads to.
TEST(NewFiles, LeftoversOfOneKindAreRemovedAndNothingElse) {
  test::TempDir dir;
  std::string part, stage;
  int fd = CreateTempFile(dir.path(), "A.rar.", ".part", false, part);
  ASSERT_GE(fd, 0);
  CloseFile(fd);
  ASSERT_EQ(MakeTempFolder(dir.path(), ".stage-", stage), 0);
  test::WriteFile(stage + "/0", "staged");
  test::WriteFile(dir.path() + "/kept.txt", "kept");
  // A link that carries a leftover-shaped name is removed; the file it points to must stay.
  fs::create_symlink(dir.path() + "/kept.txt", dir.path() + "/A.rar.0123456789abcdef.part");
  // Near misses: no random part, uppercase hex, 15 and 17 digits, and a stage name followed by a
  // suffix when stage names take none.
  const std::vector<std::string> others = {"A.rar.part", "A.rar.0123456789ABCDEF.part", "A.rar.0123456789abcde.part",
                                           "A.rar.0123456789abcdef0.part", ".stage-0123456789abcdef.part", "kept.txt"};
  for (const std::string& name : others)
    if (name != "kept.txt") test::WriteFile(dir.path() + "/" + name, "other");
  RemoveTempLeftovers(dir.path(), "A.rar.", ".part");
  RemoveTempLeftovers(dir.path(), ".stage-", "");
  RemoveTempLeftovers(dir.path() + "/missing", ".stage-", "");  // nothing there: nothing to do
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  // Exactly the near misses remain; the part file, the stage folder with its contents, and the
  // planted link are gone.
  EXPECT_EQ(left, std::set<std::string>(others.begin(), others.end()));
  EXPECT_EQ(test::ReadFile(dir.path() + "/kept.txt"), "kept");
}

TEST(NewFiles, PathFitsTheSystemsLimits) {
  EXPECT_TRUE(PathFits("/a/" + std::string(255, 'n'), false));
  EXPECT_FALSE(PathFits("/a/" + std::string(256, 'n') + "/b", true));
  std::string deep;
  // Twenty components of 201 characters each make 4020 characters, which fits; doubling twice
  // gives 16080, which does not.
  for (int i = 0; i < 20; ++i) deep += "/" + std::string(200, 'd');
  EXPECT_TRUE(PathFits(deep, false));
  for (int i = 0; i < 2; ++i) deep += deep;
  EXPECT_FALSE(PathFits(deep, false));
}

// A library loaded on first use gives its functions; a missing library or
// function is an answer with its reason, not a crash.
TEST(Libraries, LoadedOnFirstUseOrRefusedWithAReason) {
  std::string err;
  // The library is looked up by name on first use, and the returned address is cast to the type
  // that cos has.
  auto* cosine = reinterpret_cast<double (*)(double)>(LibraryFunction("libm.so.6", "cos", err));
  ASSERT_NE(cosine, nullptr) << err;
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(LibraryFunction("libm.so.6", "no_such_function", err), nullptr);
  // The error names the symbol that is missing, and in the next check the library that is missing.
  EXPECT_NE(err.find("no_such_function"), std::string::npos) << err;
  err.clear();
  EXPECT_EQ(LibraryFunction("libveltora-missing.so", "f", err), nullptr);
  EXPECT_NE(err.find("libveltora-missing.so"), std::string::npos) << err;
}

}  // namespace
}  // namespace veltora::platform
