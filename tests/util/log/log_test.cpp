/*
 * Tests the logger's line builders (package path, console and file lines, prefix) and the error
 * file that the ErrorFile fixture points at a fresh folder before each test. Before OpenLogInfo
 * only Error writes, and only to the file. The file is created 0600 and rotated near 10 MiB into
 * at most three older files. An identical line within a second is folded into a "(repeated N
 * times)" line.
 */
#include "util/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <map>
#include <regex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness/harness.h"

namespace veltora::log {
namespace {

// The package is the folders after the last "src/" under a "Veltora/" root; a file directly in src
// gives "main".
TEST(LogLine, PackagePathFromSourceFolder) {
  struct Case {
    const char* file;
    const char* path;
  } cases[] = {
      {"/work/main/src/app/guninfo/guninfo.cpp", "Veltora/app/guninfo"},
      {"/x/src/util/log/log.cpp", "Veltora/util/log"},
      {"/x/src/main.cpp", "main"},
      {"/x/src/dataAccess/database/db.cpp", "Veltora/dataAccess/database"},
      {"/a/src/b/src/app/view/control.cpp", "Veltora/app/view"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::PackagePath(c.file), c.path) << c.file;
  EXPECT_EQ(detail::BaseName("/x/src/app/view/control.cpp"), "control.cpp");
}

TEST(LogLine, ConsoleLinesCarryColourAndNoBlankAfterBracket) {
  std::string p = "2024-06-30 17:45:02 Veltora/app/guninfo/guninfo.cpp:12 ";
  // The bracket holds the ANSI colour (34 blue, 32 green, 31 red) and a reset, and the prefix
  // follows it with no blank.
  EXPECT_EQ(detail::ConsoleLine(Level::debug, p, "m"), "[\033[34mDEBUG\033[0m]" + p + "m\n");
  EXPECT_EQ(detail::ConsoleLine(Level::info, p, "m"), "[\033[32mINFO\033[0m]" + p + "m\n");
  EXPECT_EQ(detail::ConsoleLine(Level::error, p, "m"), "[\033[31mERROR\033[0m]" + p + "m\n");
  // The file line has no colour, always says "Error" and has a blank after the bracket.
  EXPECT_EQ(detail::FileLine(p, "m"), "[Error] " + p + "m\n");
}

TEST(LogLine, PrefixNamesThisFileAndLine) {
  auto here = std::source_location::current();
  std::string prefix = detail::Prefix(here);
  // The prefix is date, time, package path with file name, ':' and line, then one trailing blank.
  std::regex re(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} Veltora/tests/util/log/log_test\.cpp:(\d+) $)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(prefix, m, re)) << prefix;
  EXPECT_EQ(std::stoul(m[1]), here.line());
}

// The date-time of a line is local: eight hours ahead of UTC in Shanghai.
TEST(LogLine, PrefixTimeIsLocal) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  std::time_t before = std::time(nullptr);
  std::string prefix = detail::Prefix(std::source_location::current());
  std::time_t after = std::time(nullptr);
  std::tm tm{};
  // The first 19 characters are the date-time; timegm reads them as if they were UTC.
  ASSERT_NE(strptime(prefix.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << prefix;
  std::time_t shown = timegm(&tm);
  // A Shanghai-local prefix therefore reads 28800 seconds ahead of the time(nullptr) values taken
  // around it.
  EXPECT_GE(shown, before + 8 * 3600) << prefix;
  EXPECT_LE(shown, after + 8 * 3600) << prefix;
  ::unsetenv("TZ");
  ::tzset();
}

// dir must be declared before path, since path is built from dir.path() in declaration order.
class ErrorFile : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string path = dir.path() + "/err.log";
  void SetUp() override { detail::SetErrorFile(path); }
};

TEST_F(ErrorFile, ReleaseModeErrorWritesOneLineInfoNothing) {
  Info("not written {}", 1);
  Debug("not written");
  // Info and Debug do not even create the file.
  EXPECT_FALSE(test::FileExists(path));
  Error("value {} and {}", 42, "text");
  std::string content = test::ReadFile(path);
  std::regex re(R"(^\[Error\] \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} Veltora/tests/util/log/log_test\.cpp:\d+ value 42 and text\n$)");
  EXPECT_TRUE(std::regex_match(content, re)) << content;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ErrorFile, OutsideTextIsNeverAFormat) {
  std::string outside = "{} %s %d {0}";
  Error("got {}", outside);
  // The argument is copied literally: its braces and printf specs are not read as a format.
  EXPECT_NE(test::ReadFile(path).find("got {} %s %d {0}\n"), std::string::npos);
}

TEST_F(ErrorFile, UnwritableFileIsIgnored) {
  // The test passes as long as Error returns without crashing or throwing.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // a folder in its place cannot be opened for writing
  Error("lost");
  SUCCEED();
}

TEST_F(ErrorFile, ConcurrentErrorsGiveWholeLines) {
  const int perThread = 200;
  auto work = [](char tag) {
    // The index makes every message distinct, so none is folded into a repeat count.
    for (int i = 0; i < perThread; ++i) Error("{}{}", std::string(50, tag), i);
  };
  std::thread a(work, 'a'), b(work, 'b');
  a.join();
  b.join();
  std::string content = test::ReadFile(path);
  // Each line must hold one thread's 50 tags and its number, with no interleaving of the two
  // threads.
  std::regex line(R"(\[Error\] [^\n]* (a{50}|b{50})\d+)");
  size_t lines = 0, start = 0;
  for (size_t nl; (nl = content.find('\n', start)) != std::string::npos; start = nl + 1, ++lines)
    EXPECT_TRUE(std::regex_match(content.substr(start, nl - start), line)) << content.substr(start, nl - start);
  // 400 whole lines means no line was lost or merged.
  EXPECT_EQ(lines, 2u * perThread);
}

TEST_F(ErrorFile, DebugModeWritesConsoleAndFileWithSamePrefix) {
  OpenLogInfo();
  testing::internal::CaptureStdout();
  Error("both");
  std::string console = testing::internal::GetCapturedStdout();
  std::string file = test::ReadFile(path);
  ASSERT_EQ(console.rfind("[\033[31mERROR\033[0m]", 0), 0u) << console;
  std::string consoleRest = console.substr(std::string("[\033[31mERROR\033[0m]").size());
  // Console and file share one prefix, timestamp included, so both are built from a single Prefix
  // call.
  EXPECT_EQ("[Error] " + consoleRest, file);
}

// Splits at each '\n'; a trailing piece without one is dropped, and empty content gives no lines.
std::vector<std::string> Lines(const std::string& content) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = content.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(content.substr(start, nl - start));
  return out;
}

TEST_F(ErrorFile, RotatesAtTenMiBKeepingThreeOlderFiles) {
  constexpr off_t kTen = 10 * 1024 * 1024;
  struct Case {
    off_t size;
    bool rotates;
  } cases[] = {{kTen - 200, false}, {kTen - 20, true}, {kTen + 5, true}};
  for (const auto& c : cases) {
    test::WriteFile(path + ".1", "one");
    test::WriteFile(path + ".2", "two");
    test::WriteFile(path + ".3", "three");
    test::WriteFile(path, "");
    // truncate extends the empty file to the case's size.
    ASSERT_EQ(truncate(path.c_str(), c.size), 0);
    // The size in the text keeps the three cases from being folded into one repeat.
    Error("line of about sixty bytes {}", c.size);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    if (c.rotates) {
      ASSERT_EQ(stat((path + ".1").c_str(), &st), 0);
      // .1 keeps its old size, so the new line went to a fresh file; .1 and .2 moved up, and the
      // old .3 is gone.
      EXPECT_EQ(st.st_size, c.size);
      EXPECT_EQ(test::ReadFile(path + ".2"), "one");
      EXPECT_EQ(test::ReadFile(path + ".3"), "two");
      EXPECT_FALSE(test::FileExists(path + ".4"));
      EXPECT_EQ(Lines(test::ReadFile(path)).size(), 1u);
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      // Without rotation the line is appended and .1 is left alone.
      EXPECT_GT(st.st_size, c.size);
      EXPECT_EQ(test::ReadFile(path + ".1"), "one");
    }
  }
}

// Each line of the file stands for one call, or for N with "(repeated N times)".
uint64_t Represented(const std::string& line) {
  // A line without the suffix stands for one call.
  static const std::regex counted(R"(.* \(repeated (\d+) times\)$)");
  std::smatch m;
  return std::regex_match(line, m, counted) ? std::stoull(m[1]) : 1;
}

TEST_F(ErrorFile, ALineRepeatedWithinASecondIsWrittenOnceWithACount) {
  // Two callers flood at once; each keeps its own count.
  for (int i = 0; i < 200; ++i) {
    Error("unknown code {}", 0x77);
    Error("unknown code {}", 0x78);
  }
  // This makes 201 calls for 0x77 (written as 119) against 200 for 0x78 (written as 120).
  Error("unknown code {}", 0x77);
  auto lines = Lines(test::ReadFile(path));
  // A slow machine may cross into the next second, not more.
  EXPECT_GE(lines.size(), 2u);
  // At least the first line of each code appears; crossing one second boundary allows a few more.
  EXPECT_LE(lines.size(), 6u) << test::ReadFile(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Error("something else");
  lines = Lines(test::ReadFile(path));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_TRUE(lines[0].ends_with(" unknown code 119")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" unknown code 120")) << lines[1];
  EXPECT_TRUE(lines.back().ends_with(" something else")) << lines.back();
  std::map<std::string, uint64_t> calls;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    auto code = lines[i].substr(lines[i].find(" unknown code ") + 14, 3);
    calls[code] += Represented(lines[i]);
  }
  // Plain and counted lines together must account for every call exactly once.
  EXPECT_EQ(calls, (std::map<std::string, uint64_t>{{"119", 201}, {"120", 200}}));
  const std::regex counted(R"(^\[Error\] \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} Veltora/tests/util/log/log_test\.cpp:\d+ unknown code 1(19|20) \(repeated \d+ times\)$)");
  // The line just before "something else" is a count line.
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], counted)) << lines[lines.size() - 2];
}

TEST_F(ErrorFile, TheSameLineAfterItsSecondCarriesItsCount) {
  auto again = [] { Error("again"); };  // one caller position
  again();
  again();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  again();
  Error("alone");
  auto lines = Lines(test::ReadFile(path));
  ASSERT_EQ(lines.size(), 3u) << test::ReadFile(path);
  EXPECT_TRUE(lines[0].ends_with(" again"));
  // The count line covers the call held back in the first second plus the call that came after it.
  EXPECT_TRUE(lines[1].ends_with(" again (repeated 2 times)")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" alone"));
}

}  // namespace
}  // namespace veltora::log
