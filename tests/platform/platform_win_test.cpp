// The Windows layer, run under Wine or on Windows itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/os.h"
#include "platform/platform.h"
#include "platform/serial.h"
#include "platform/windows/win.h"
#include "util/tool/system.h"

#include <aclapi.h>
#include <shellapi.h>

namespace veltora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  // The name joins the process id with a per-process counter, so parallel runs and several folders
  // in one test do not collide; backslashes become '/' to match the form the layer under test
  // returns.
  TempDir() {
    static int n = 0;
    path_ = U8Text(fs::temp_directory_path() / ("vt-win-" + std::to_string(ProcessId()) + "-" + std::to_string(++n)));
    for (auto& c : path_)
      if (c == '\\') c = '/';
    fs::create_directories(U8Path(path_));
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(U8Path(path_), ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void setEnv(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
// With the CRT, an empty value passed to _putenv_s removes the variable instead of setting it to
// empty.
void unsetEnv(const char* name) { _putenv_s(name, ""); }

TEST(Utf8, RoundTripsNonAsciiText) {
  const std::string text = "加油站 Ünïcode €";
  std::wstring wide = detail::Widen(text);
  EXPECT_EQ(wide, L"\u52a0\u6cb9\u7ad9 \u00dcn\u00efcode \u20ac");
  EXPECT_EQ(detail::Narrow(wide), text);
  // A character outside the basic plane takes a surrogate pair.
  EXPECT_EQ(detail::Widen("\xF0\x9F\x98\x80"), std::wstring(L"\xD83D\xDE00"));
  EXPECT_EQ(detail::Narrow(L"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
  // Broken UTF-8 still gives a name, never a cut one.
  EXPECT_EQ(detail::Widen("a\xFF" "b"), L"a\uFFFDb");
  EXPECT_EQ(detail::Widen(""), L"");
}

TEST(Files, NonAsciiNamesReachTheFileSystem) {
  TempDir dir;
  const std::string folder = dir.path() + "/备份 é";
  ASSERT_EQ(MakeFolder(folder, true), 0);
  // Creating the same folder a second time fails and sets errno to EEXIST.
  EXPECT_EQ(MakeFolder(folder, true), -1);
  EXPECT_EQ(errno, EEXIST);
  const std::string file = folder + "/数据.dll";
  int fd = OpenFile(file, FileOpen::createNew, true);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, "line\n"));
  EXPECT_EQ(SyncFile(fd), 0);
  // Five bytes, not six, shows the descriptor is binary.
  EXPECT_EQ(RegularFileSize(fd), 5);  // no "\r\n" from a text mode
  EXPECT_EQ(CloseFile(fd), 0);
  EXPECT_EQ(OpenFile(file, FileOpen::createNew, true), -1);
  EXPECT_EQ(errno, EEXIST);

  // The name the wide call sees is the one std::filesystem made from UTF-8.
  EXPECT_TRUE(fs::is_regular_file(U8Path(file)));
  EXPECT_NE(GetFileAttributesW(win::WidePath(file).c_str()), INVALID_FILE_ATTRIBUTES);

  PathType type{};
  std::int64_t size = 0;
  ASSERT_EQ(StatPath(file, type, size), 0);
  EXPECT_EQ(type, PathType::regular);
  EXPECT_EQ(size, 5);
  ASSERT_EQ(StatPath(folder, type, size), 0);
  EXPECT_EQ(type, PathType::folder);
  // A missing path returns -1 with ENOENT, the errno value the POSIX layer would give.
  EXPECT_EQ(StatPath(folder + "/missing", type, size), -1);
  EXPECT_EQ(errno, ENOENT);

  fd = OpenFile(file, FileOpen::read, false);
  ASSERT_GE(fd, 0);
  char buf[16];
  EXPECT_EQ(ReadFd(fd, buf, sizeof buf), 5);
  // The second read returns 0 at end of file.
  EXPECT_EQ(ReadFd(fd, buf, sizeof buf), 0);
  CloseFile(fd);
}

TEST(Files, AppendKeepsEveryLineAndTheFileCanBeRotatedWhileOpen) {
  TempDir dir;
  const std::string log = dir.path() + "/err.log";
  int held = OpenFile(log, FileOpen::append, true);  // kept open for the life of the process
  ASSERT_GE(held, 0);
  // Two append handles on one file: each write lands at the current end, so the lines keep the
  // order they were written in.
  int other = OpenFile(log, FileOpen::append, true);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(WriteAll(held, "a\n"));
  ASSERT_TRUE(WriteAll(other, "b\n"));
  ASSERT_TRUE(WriteAll(held, "c\n"));
  CloseFile(other);
  // Rotation renames the file that the first writer still holds.
  ASSERT_EQ(RenameFile(log, log + ".1"), 0);
  CloseFile(held);
  // Reading in binary mode stops any newline translation from hiding stray "\r" characters.
  std::ifstream in(U8Path(log + ".1"), std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "a\nb\nc\n");
}

TEST(Files, RenameReplacesAndRemoveReportsMissing) {
  TempDir dir;
  const std::string a = dir.path() + "/a.tmp", b = dir.path() + "/b";
  for (const auto& [path, text] : {std::pair{a, "new"}, std::pair{b, "old"}}) {
    // Truncate creates the file if it is missing, or empties it if it exists.
    int fd = OpenFile(path, FileOpen::truncate, false);
    ASSERT_GE(fd, 0);
    WriteAll(fd, text);
    CloseFile(fd);
  }
  // The rename replaces the existing `b`, and `a` is then gone, as the ENOENT below shows.
  ASSERT_EQ(RenameFile(a, b), 0);
  {
    std::ifstream in(U8Path(b));
    std::string got;
    in >> got;
    EXPECT_EQ(got, "new");
  }
  EXPECT_EQ(RemoveFile(a), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(RemoveFile(b), 0);
}

TEST(Files, HiddenMeansExactlyTheHiddenAttribute) {
  TempDir dir;
  const std::string file = dir.path() + "/Veltora.dll";
  int fd = OpenFile(file, FileOpen::truncate, true);
  ASSERT_GE(fd, 0);
  CloseFile(fd);
  // Read-only and archive are set first, so that SetHidden is seen to leave hidden as the only
  // attribute.
  ASSERT_TRUE(SetFileAttributesW(win::WidePath(file).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  ASSERT_TRUE(SetHidden(file));
  // Wine reports the archive bit on every file whatever was set.
  EXPECT_EQ(GetFileAttributesW(win::WidePath(file).c_str()) & ~static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE),
            static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
  // A missing file gives false, not a crash.
  EXPECT_FALSE(SetHidden(dir.path() + "/missing"));
  // A hidden file is emptied and written again like any other, and stays hidden.
  fd = OpenFile(file, FileOpen::truncate, true);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, "ab"));
  EXPECT_EQ(RegularFileSize(fd), 2);
  CloseFile(fd);
  EXPECT_TRUE(GetFileAttributesW(win::WidePath(file).c_str()) & FILE_ATTRIBUTE_HIDDEN);
}

// Whether this file system keeps the descriptors that are set (Wine keeps
// them only where the Unix file system has extended attributes).
bool keepsSecurity(const std::string& folder) {
  // Any failed step counts as "not kept". The probe is restricted, its DACL is read back and
  // checked for the protected flag, and then the probe is removed.
  const std::string probe = folder + "/probe";
  int fd = OpenFile(probe, FileOpen::truncate, false);
  if (fd < 0) return false;
  CloseFile(fd);
  if (RestrictToOwner(probe, false) != 0) return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  PSECURITY_DESCRIPTOR sd = nullptr;
  bool kept = GetNamedSecurityInfoW(win::WidePath(probe).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr, &sd) == ERROR_SUCCESS &&
              GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED);
  // The descriptor that GetNamedSecurityInfoW returns is one allocation, freed with LocalFree.
  if (sd != nullptr) LocalFree(sd);
  RemoveFile(probe);
  return kept;
}

// Protected (nothing inherited) with the service's account, SYSTEM and the administrators.
void expectOwnerOnly(const std::string& path) {
  // `dacl` points inside `sd`, so the single LocalFree at the end releases both.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(win::WidePath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS))
      << path;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << path;
  ASSERT_NE(dacl, nullptr);
  // Three entries: the service's account, SYSTEM and the administrators.
  EXPECT_EQ(dacl->AceCount, 3) << path;
  LocalFree(sd);
}

TEST(Files, OwnerOnlyFilesAndFoldersCarryADaclOfTheirOwn) {
  TempDir dir;
  // When descriptors do not survive on this file system, nothing below could be checked, so the
  // test is skipped.
  if (!keepsSecurity(dir.path())) GTEST_SKIP() << "this file system keeps no security descriptors";
  const std::string folder = dir.path() + "/backup";
  ASSERT_EQ(MakeFolder(folder, true), 0);
  expectOwnerOnly(folder);
  // A file created with the owner-only flag inside the restricted folder is checked for a
  // protected DACL of its own, not just an inherited one.
  int fd = OpenFile(folder + "/err.log", FileOpen::append, true);
  ASSERT_GE(fd, 0);
  CloseFile(fd);
  expectOwnerOnly(folder + "/err.log");
  fd = OpenFile(dir.path() + "/plain", FileOpen::truncate, false);
  ASSERT_GE(fd, 0);
  CloseFile(fd);
  // A file created without the flag gains the same DACL later through RestrictToOwner.
  ASSERT_EQ(RestrictToOwner(dir.path() + "/plain", false), 0);
  expectOwnerOnly(dir.path() + "/plain");
}

TEST(Files, NewFilesGetFreshNamesAndTreesGoAway) {
  TempDir dir;
  std::string made, other;
  int fd = CreateTempFile(dir.path(), ".book-", ".part", false, made);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, "new"));
  CloseFile(fd);
  fd = CreateTempFile(dir.path(), ".book-", ".part", false, other);
  ASSERT_GE(fd, 0);
  CloseFile(fd);
  EXPECT_NE(made, other);
  const std::string name = U8Text(U8Path(made).filename());
  // 6 characters of prefix, 16 hex digits and 5 of suffix make 27.
  EXPECT_EQ(name.size(), 6u + 16u + 5u) << name;
  // rfind from position 0 tests only whether the name starts with the prefix.
  EXPECT_EQ(name.rfind(".book-", 0), 0u) << name;
  EXPECT_EQ(OpenFile(made, FileOpen::createNew, false), -1);
  EXPECT_EQ(errno, EEXIST);

  std::string stage;
  ASSERT_EQ(MakeTempFolder(dir.path(), ".stage-", stage), 0);
  ASSERT_EQ(MakeFolder(stage + "/deep", false), 0);
  fd = OpenFile(stage + "/deep/a.txt", FileOpen::createNew, false);
  ASSERT_GE(fd, 0);
  CloseFile(fd);
  // A read-only file deep in the tree still has to go when the tree is removed.
  SetFileAttributesW(win::WidePath(stage + "/deep/a.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  PathType type{};
  std::int64_t size = 0;
  ASSERT_EQ(StatLink(stage + "/deep", type, size), 0);
  EXPECT_EQ(type, PathType::folder);
  ASSERT_EQ(StatLink(made, type, size), 0);
  EXPECT_EQ(type, PathType::regular);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(RemoveTree(stage), 0);
  EXPECT_EQ(StatLink(stage, type, size), -1);
  // Removing what is already gone returns 0, and RemoveTree also takes a single file.
  EXPECT_EQ(RemoveTree(stage), 0);
  EXPECT_EQ(RemoveTree(made), 0);
  EXPECT_FALSE(fs::exists(U8Path(made)));
}

TEST(Files, PathFitsWithoutTheLongPathPrefix) {
  const std::string base = "C:/a/";
  // "C:/a/" is 5 characters, so 250 more make 255, which fits, and 255 more make 260, which is
  // refused.
  EXPECT_TRUE(PathFits(base + std::string(250, 'n'), false));
  EXPECT_FALSE(PathFits(base + std::string(255, 'n'), false));  // 260 with the drive
  // With the folder flag, 250 characters are refused, because a folder must leave room for names
  // inside it.
  EXPECT_FALSE(PathFits(base + std::string(245, 'n'), true));   // a folder leaves room inside it
  // 259 characters in all, but the single 256-character component is over the per-name limit.
  EXPECT_FALSE(PathFits("C:/" + std::string(256, 'n'), false));
}

TEST(Ports, SerialCommValuesInOrderOfTheirNumbers) {
  // The duplicate COM2 is merged and LPT1 dropped. "com3" with its trailing NUL becomes COM3,
  // while "COMx" and bare "COM" are dropped. Sorting by number puts COM10 last.
  EXPECT_EQ(detail::PortsFromSerialComm({"COM10", "COM2", "COM2", "LPT1", std::string("com3\0", 5), "COMx", "COM"}),
            (std::vector<std::string>{"COM2", "COM3", "COM10"}));
  EXPECT_TRUE(detail::PortsFromSerialComm({}).empty());
}

TEST(Ports, Ch340PortsFromTheDeviceNames) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;
  } cases[] = {
      {{"USB-SERIAL CH340 (COM7)", "Communications Port (COM1)"}, {"COM7"}},
      {{"USB-SERIAL CH340 (COM12)", "USB-SERIAL CH340 (COM3)"}, {"COM12", "COM3"}},
      // The first "(COM<n>)" that is whole counts.
      {{"CH340 (COMx) (COM4) (COM5)"}, {"COM4"}},
      {{"usb-serial ch340 (COM8)", "USB-SERIAL CH340", "CH340 (COM)", "CH340 (COM9"}, {}},
  };
  // Matches keep the order of the names, are case-sensitive on "CH340", and need a whole
  // "(COM<n>)".
  for (const auto& c : cases) EXPECT_EQ(detail::Ch340FromDeviceNames(c.names), c.want) << c.names.front();
}

TEST(Ports, TheListFileStillStandsInForTheMachine) {
  TempDir dir;
  const std::string f = dir.path() + "/ports.txt";
  {
    std::ofstream out(U8Path(f), std::ios::binary);
    // CRLF line endings, as a list file written on Windows would have.
    out << "COM5 ch340\r\nCOM6\r\n";
  }
  setEnv("VELTORA_PORTS_FILE", f);
  EXPECT_EQ(SerialPortList(), (std::vector<std::string>{"COM5", "COM6"}));
  EXPECT_EQ(Ch340PortList(), std::vector<std::string>{"COM5"});
  unsetEnv("VELTORA_PORTS_FILE");
}

TEST(Serial, AMissingPortIsAnErrorAndABadBaudIsRefused) {
  std::string err;
  // 921600 is an accepted rate, so this failure comes from the missing port.
  EXPECT_EQ(SerialPort::Open("COM250", 921600, err), nullptr);
  EXPECT_FALSE(err.empty());
  // The unsupported rate is refused with this exact message.
  EXPECT_EQ(SerialPort::Open("COM250", 12345, err), nullptr);
  EXPECT_EQ(err, "unsupported baud rate 12345");
}

TEST(Machine, VersionFromRtlGetVersionGivesTheCheckItsText) {
  std::string err;
  auto v = ReadOsVersion(err);
  ASSERT_TRUE(v.has_value()) << err;
  EXPECT_GE(v->major, 6u);
  EXPECT_GT(v->build, 0u);
  // The text the machine check compares comes from these three numbers.
  std::string why;
  // getWindowsVersion must produce the same text that WindowsVersionText builds from the three
  // numbers read here, and leave `why` empty.
  EXPECT_EQ(tool::getWindowsVersion(why), tool::WindowsVersionText(v->major, v->minor, v->build));
  EXPECT_TRUE(why.empty());
  EXPECT_GE(ProcessorCount(), 1);
}

TEST(Machine, ProgramFolderHoldsThisProgram) {
  std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  // The folder uses forward slashes only, like every path this layer returns.
  EXPECT_EQ(folder.find('\\'), std::string::npos);
  EXPECT_TRUE(fs::exists(U8Path(folder + "/platform_win_test.exe")));
}

TEST(Machine, DrivesFromTheVariablesOrTheRealRoots) {
  TempDir c;
  std::string back = c.path();
  for (auto& ch : back)
    if (ch == '/') ch = '\\';
  // A backslashed root with a trailing separator comes back in forward-slash form, with no
  // separator at the end.
  setEnv("VELTORA_DRIVE_C", back + "\\");
  setEnv("VELTORA_DRIVE_D", c.path() + "/missing");
  EXPECT_EQ(DriveRoot('C'), c.path());
  EXPECT_EQ(DriveRoot('D'), "");
  // DriveRoot is empty because the folder is missing, but DrivePath still gives the configured
  // text.
  EXPECT_EQ(DrivePath('D'), c.path() + "/missing");
  unsetEnv("VELTORA_DRIVE_C");
  unsetEnv("VELTORA_DRIVE_D");
  // With the variables unset, the real drive roots are returned.
  EXPECT_EQ(DriveRoot('C'), "C:/");
  EXPECT_EQ(DrivePath('D'), "D:/");
  EXPECT_EQ(DriveRoot('E'), "");
}

// The wide environment: a value outside the code page arrives as UTF-8, a
// long one whole, and an empty one is told from one not set.
TEST(Machine, EnvironmentTextIsUtf8AndTellsUnsetFromEmpty) {
  const wchar_t* name = L"VELTORA_TEST_ENV_TEXT";
  // The wide API is used so that the value is not limited to the ANSI code page.
  ASSERT_TRUE(SetEnvironmentVariableW(name, L"D:\\\u52a0\u6cb9\u7ad9 \u00e9"));
  EXPECT_EQ(EnvironmentText("VELTORA_TEST_ENV_TEXT"), std::optional<std::string>("D:\\加油站 é"));
  const std::string longValue(300, 'x');
  ASSERT_TRUE(SetEnvironmentVariableW(name, std::wstring(300, L'x').c_str()));
  EXPECT_EQ(EnvironmentText("VELTORA_TEST_ENV_TEXT"), std::optional<std::string>(longValue));
  ASSERT_TRUE(SetEnvironmentVariableW(name, L""));
  EXPECT_EQ(EnvironmentText("VELTORA_TEST_ENV_TEXT"), std::optional<std::string>(""));
  // A null value deletes the variable, and the result is then nullopt rather than the empty string
  // seen above.
  ASSERT_TRUE(SetEnvironmentVariableW(name, nullptr));
  EXPECT_EQ(EnvironmentText("VELTORA_TEST_ENV_TEXT"), std::nullopt);
}

TEST(Machine, MessageBoxAnswersOkWithTheSwitch) {
  setEnv("VELTORA_MESSAGE_BOX", "ok");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(MessageBoxOk("text one"));
  // The message is written out even though the answer is OK.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Fatal Error: text one\n");
  unsetEnv("VELTORA_MESSAGE_BOX");
}

TEST(Machine, WakeLockSetOnOneThreadIsReleasedFromAnother) {
  ASSERT_TRUE(KeepAwake());
  // Releasing on a different thread from the one that set the lock must still succeed.
  EXPECT_TRUE(std::async(std::launch::async, [] { return ReleaseAwake(); }).get());
  EXPECT_TRUE(HideConsole());
}

TEST(Children, CommandLineHandsEveryArgumentOverUnchanged) {
  // Each argument tests a quoting rule: a space, an empty argument, an embedded quote, a trailing
  // backslash that must not escape the closing quote, and backslashes before a quote. The last is
  // opaque text with '=' padding.
  const std::vector<std::wstring> args = {L"plain", L"two words", L"", L"quote\"inside", L"trail\\",
                                          L"trail space\\", L"back\\\\\"slash", L"eyJBcGkiOiJodHRwOi8vbG9jYWxob3N0OjkwMDAifQ=="};
  const std::wstring program = L"C:\\Program Files\\Veltora\\interface\\PordaneSystem.exe";
  std::wstring line = detail::CommandLine(program, args);
  int n = 0;
  // Parsing the line back with the system's own splitter proves every argument survives the trip
  // unchanged.
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(n, static_cast<int>(args.size()) + 1) << detail::Narrow(line);
  EXPECT_EQ(argv[0], program);
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(argv[i + 1], args[i]) << i;
  LocalFree(argv);
}

std::string systemProgram(const char* name) {
  wchar_t dir[MAX_PATH];
  // The returned count is the length of the written path, so it is used as the view's length.
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return win::ServicePath(std::wstring_view(dir, n)) + "/" + name;
}

TEST(Children, ExitStatusAndTheExeSearch) {
  std::string err;
  // No extension given: ".exe" is found as Windows' own search finds it.
  int pid = SpawnProcess(systemProgram("cmd"), {"/c", "exit 3"}, err);
  ASSERT_GT(pid, 0) << err;
  int status = -1;
  ASSERT_TRUE(WaitProcess(pid, status, err)) << err;
  EXPECT_EQ(status, 3);
  // Once reaped, the pid is no longer a child, so a second wait fails.
  EXPECT_FALSE(WaitProcess(pid, status, err));  // reaped: no longer a child
}

TEST(Children, KilledChildEndsItsWait) {
  std::string err;
  // Sixty pings keep the child alive for about a minute, far longer than the kill takes to come.
  int pid = SpawnProcess(systemProgram("cmd.exe"), {"/c", "ping -n 60 127.0.0.1 >NUL"}, err);
  ASSERT_GT(pid, 0) << err;
  auto waited = std::async(std::launch::async, [pid] {
    int status = 0;
    std::string why;
    return WaitProcess(pid, status, why);
  });
  std::this_thread::sleep_for(200ms);
  KillProcess(pid);
  ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
  // The wait ends within 30 s and reports false for a killed child.
  EXPECT_FALSE(waited.get());
  // If the process can still be opened, it must finish exiting within 5 s; a null handle means it
  // is already gone.
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h != nullptr) {
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    CloseHandle(h);
  }
}

TEST(Children, MissingProgramIsAnError) {
  std::string err;
  EXPECT_EQ(SpawnProcess("C:/nonexistent/PordaneSystem", {}, err), -1);
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(SpawnDetached("C:/nonexistent/Upgrade.exe", {}, err), -1);
}

TEST(Clock, OffsetAndBrokenDownTimesAgree) {
  // A fixed instant whose UTC time has hour 9 and minute 45.
  const std::time_t t = 1719740702;  // 2024-06-30 09:45:02 UTC
  std::tm utc{}, local{};
  ASSERT_TRUE(UtcTime(t, utc));
  EXPECT_EQ(utc.tm_hour, 9);
  EXPECT_EQ(utc.tm_min, 45);
  ASSERT_TRUE(LocalTime(t, local));
  long offset = LocalOffsetSeconds(t);
  std::tm shifted{};
  ASSERT_TRUE(UtcTime(t + offset, shifted));
  EXPECT_EQ(shifted.tm_hour, local.tm_hour);
  EXPECT_EQ(shifted.tm_mday, local.tm_mday);
  // Back from the local fields to the same instant, with the week day filled in.
  std::tm fields = local;
  // A tm_isdst of -1 lets the conversion work out daylight saving itself, and a tm_wday of -1
  // shows that LocalToUtc fills the week day in.
  fields.tm_isdst = -1;
  fields.tm_wday = -1;
  EXPECT_EQ(LocalToUtc(fields), t);
  EXPECT_EQ(fields.tm_wday, 0);  // a Sunday
  std::tm tooEarly{};
  // Year 1 is out of range, so the result is -1 and the fields stay as they were.
  tooEarly.tm_year = 1 - 1900;
  tooEarly.tm_mday = 1;
  tooEarly.tm_wday = -1;
  EXPECT_EQ(LocalToUtc(tooEarly), static_cast<std::time_t>(-1));
  EXPECT_EQ(tooEarly.tm_wday, -1);
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(RandomBytes(a, sizeof a));
  ASSERT_TRUE(RandomBytes(b, sizeof b));
  // Two equal 32-byte draws would have a chance of 2^-256.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
}  // namespace veltora::platform
