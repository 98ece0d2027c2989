// The rules for outside names as Windows takes them, and new files written
// through their own handle.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/os.h"
#include "util/tool/fileName.h"
#include "util/tool/newFile.h"

namespace veltora::tool {
namespace {

namespace fs = std::filesystem;

// NameElementProblem returns an empty string for an acceptable name element and a non-empty
// message otherwise. The rejected list covers the empty name, reserved punctuation, both slashes,
// control bytes, a trailing dot or space and "..", while non-ASCII text, inner dots, a leading
// dot, a tilde and inner spaces all pass.
TEST(FileName, ElementsWindowsCannotHold) {
  for (const char* bad : {"", "a<b", "a>b", "a:b", "a\"b", "a/b", "a\\b", "a|b", "a?b", "a*b", "a\x01" "b",
                          "tab\t", "\x7f", "end.", "end ", ".."})
    EXPECT_NE(NameElementProblem(bad), "") << bad;
  for (const char* good : {"shift1", "班次 1", "a.b", ".hidden", "a~b", "x y"}) EXPECT_EQ(NameElementProblem(good), "") << good;
}

TEST(FileName, BidirectionalControlsAndBrokenUtf8) {
  // Each sequence is flagged wherever it sits in the text, at the start, middle or end.
  for (const char* bidi : {"a\xE2\x80\xAE" "b", "\xE2\x80\x8E", "\xE2\x81\xA6x", "\xD8\x9C"}) EXPECT_TRUE(HasBidiControl(bidi));
  // The lone "\xFF" byte is not flagged either, so HasBidiControl does not need valid UTF-8 to
  // answer false.
  for (const char* plain : {"abc", "班次", "\xE2\x80\x94", "\xFF"}) EXPECT_FALSE(HasBidiControl(plain)) << plain;
  EXPECT_TRUE(ValidUtf8("班次 é"));
  // Truncated and otherwise malformed byte sequences are all rejected, each on its own.
  for (const char* broken : {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) EXPECT_FALSE(ValidUtf8(broken));
}

// WindowsNameKey lowercases ASCII ("ERR.LOG" gives "err.log") and strips trailing dots and spaces
// ("err.log. . " gives "err.log", "..." gives the empty key). Two escaped letters come out as
// plain ASCII letters, yet "Ünï" keeps its capital, so non-ASCII uppercase is not lowered in
// general.
TEST(FileName, TheKeyWindowsMatchesNamesBy) {
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"ERR.LOG", "err.log"},  {"err.log. . ", "err.log"}, {"Veltora\xC4\xB1" "a", "veltoraia"},
      {"\xC5\xBF" "ervice", "service"}, {"Ünï", "Ünï"}, {"...", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowsNameKey(c.name), c.key) << c.name;
}

// Device names match in any case, with any extension (even "aux.tar.gz") or a trailing space. COM
// and LPT need exactly one trailing character, a digit (0 and 9 included) or one of the escaped
// characters, so "COM10", a bare "com" and "COMa" fail, as do names that merely contain a device
// name.
TEST(FileName, DeviceNamesAndShortForms) {
  for (const char* dev : {"CON", "con.txt", "Nul", "aux.tar.gz", "PRN ", "COM1", "com9.log", "LPT0", "conin$",
                          "CONOUT$.x", "COM\xC2\xB9", "lpt\xC2\xB3.txt"})
    EXPECT_TRUE(ReservedDeviceName(dev)) << dev;
  for (const char* name : {"console", "com", "COM10", "lpt", "nul_", "xcon", "COMa"}) EXPECT_FALSE(ReservedDeviceName(name)) << name;
  // A short form needs a tilde followed by at least one digit; anything may follow the digits, as
  // the ".DLL" shows.
  for (const char* s : {"VELTOR~1.DLL", "a~0", "~9"}) EXPECT_TRUE(ShortNameForm(s)) << s;
  for (const char* s : {"a~", "a~b", "~"}) EXPECT_FALSE(ShortNameForm(s)) << s;
}

std::string readFile(const std::string& p) {
  // Reads the whole file as raw bytes; the path goes through platform::U8Path like every other
  // path in these tests.
  std::ifstream in(platform::U8Path(p), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class NewFileTest : public ::testing::Test {
 protected:
  // The folder is named by process id and removed before being created, so leftovers from an
  // earlier run cannot inflate the entries() count.
  void SetUp() override {
    dir_ = platform::U8Text(fs::temp_directory_path()) + "/vt-newfile-" + std::to_string(platform::ProcessId());
    platform::RemoveTree(dir_);
    fs::create_directories(platform::U8Path(dir_));
  }
  void TearDown() override { platform::RemoveTree(dir_); }
  // Counts only direct children of the folder, so a temporary file that was left behind shows up
  // as an extra entry.
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(platform::U8Path(dir_))) ++n;
    return n;
  }
  std::string dir_;
};

TEST_F(NewFileTest, CommittedItReplacesTheTargetAndDroppedItLeavesNothing) {
  const std::string target = dir_ + "/book.xlsx";
  std::ofstream(platform::U8Path(target)) << "old";
  {
    NewFile f(dir_, ".book-", ".part");
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_NE(f.path(), target);
    // 100000 bytes are written after this short piece, so the content is checked across more than
    // one small write.
    ASSERT_TRUE(f.Write("new "));
    ASSERT_TRUE(f.Write(std::string(100000, 'x')));
    EXPECT_EQ(readFile(target), "old");  // nothing shows before the rename
    EXPECT_EQ(f.Commit(target), "");
  }
  EXPECT_EQ(readFile(target), "new " + std::string(100000, 'x'));
  // Only the target remains: the temporary file was moved into place, not copied.
  EXPECT_EQ(entries(), 1u);
  {
    NewFile f(dir_, ".book-", ".part");
    ASSERT_TRUE(f.Write("half"));
  }
  // A NewFile dropped without Commit removes its temporary file.
  EXPECT_EQ(entries(), 1u);
  {
    NewFile f(dir_, ".book-", ".part");
    // Committing into a folder that does not exist returns an error, and the temporary file is
    // still removed.
    EXPECT_NE(f.Commit(dir_ + "/missing/book.xlsx"), "");
  }
  EXPECT_EQ(entries(), 1u);
  // Construction in a missing folder fails; Write and Commit then fail too and leave the old
  // target untouched.
  NewFile none(dir_ + "/missing", ".book-", ".part");
  EXPECT_FALSE(none.ok());
  EXPECT_FALSE(none.Write("x"));
  EXPECT_NE(none.Commit(target), "");
  EXPECT_EQ(readFile(target), "new " + std::string(100000, 'x'));
}

}  // namespace
}  // namespace veltora::tool
