#include "util/tool/tool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ports_detail.h"
#include "util/log/log.h"

namespace veltora::tool {
namespace {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "vt-tool-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(MD5Encryption, Digests) {
  EXPECT_EQ(MD5Encryption(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5Encryption("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5Encryption("密码"), "a8105204604a0b11e916f3879aae3b0b");
  EXPECT_EQ(MD5Encryption(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
}

TEST(ValidateWithRegex, EmptyInputAndMatching) {
  struct Case {
    const char* input;
    const char* pattern;
    bool want;
  };
  const Case cases[] = {
      {"", "^[0-9]{1,10}$", false},  // empty text fails where one character is required
      {"", "^[0-9]{0,10}$", true},
      {"", "^$", true},
      {"1234567890", "^[0-9]{1,10}$", true},
      {"12345678901", "^[0-9]{1,10}$", false},
      {"ab12", "^[a-zA-Z0-9]{1,8}$", true},
      {"ab-12", "^[a-zA-Z0-9]{1,8}$", false},
      {"xxabcxx", "abc", true},  // unanchored patterns search
      {"液位", "^[\\x{4e00}-\\x{9fa5}]+$", true},
      {"12", "(", false},  // a bad pattern matches nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidateWithRegex(c.input, c.pattern), c.want) << '"' << c.input << "\" ~ " << c.pattern;
}

// A backtracking engine would take forever (or overflow its stack) here.
TEST(ValidateWithRegex, LongInputStaysLinear) {
  std::string input(200000, 'a');
  EXPECT_FALSE(ValidateWithRegex(input + "!", "^(a|aa)*$"));
  EXPECT_TRUE(ValidateWithRegex(input, "^(a|aa)*$"));
}

// Patterns are compiled once and shared: threads that meet a pattern for the
// first time together, and a bad pattern used again, still get their answers.
TEST(ValidateWithRegex, SharedAcrossThreads) {
  auto work = [] {
    int wrong = ValidateWithRegex("ab", "ab(");
    for (int i = 0; i < 200; ++i) {
      wrong += !ValidateWithRegex(std::to_string(i), "^[0-9]{1,3}$");
      wrong += ValidateWithRegex("x" + std::to_string(i), "^[0-9]{1,3}$");
      wrong += !ValidateWithRegex("ab" + std::to_string(i % 10), "^ab[0-9]$");
    }
    return wrong;
  };
  std::vector<std::future<int>> runs;
  for (int t = 0; t < 4; ++t) runs.push_back(std::async(std::launch::async, work));
  for (auto& r : runs) EXPECT_EQ(r.get(), 0);
}

TEST(GetCh340ComList, FromPortsFile) {
  TempFolder dir;
  fs::path list = dir / "ports.txt";
  writeFile(list, "/dev/ttyUSB3 ch340\n/dev/ttyS0\n  /dev/ttyUSB0 ch340  \r\n\n/dev/ttyACM0\n");
  ::setenv("VELTORA_PORTS_FILE", list.c_str(), 1);
  std::string err = "stale";
  EXPECT_EQ(GetCh340ComList(err), (std::vector<std::string>{"/dev/ttyUSB3", "/dev/ttyUSB0"}));
  EXPECT_EQ(err, "");
  writeFile(list, "/dev/ttyS0\n");  // re-read at every call
  EXPECT_TRUE(GetCh340ComList(err).empty());
  EXPECT_EQ(err, "");
  ::unsetenv("VELTORA_PORTS_FILE");
}

// A sysfs tree as the kernel lays it out: class links to device folders, USB
// ids two levels above the tty's interface.
TEST(GetCh340ComList, FromFakeSysfs) {
  TempFolder root;
  auto usbDevice = [&root](const std::string& name, const char* vid, const char* pid) {
    fs::path dev = root / ("devices/usb1/" + name);
    writeFile(dev / "idVendor", std::string(vid) + "\n");
    writeFile(dev / "idProduct", std::string(pid) + "\n");
    fs::path intf = dev / (name + ":1.0");
    fs::create_directories(intf);
    return intf;
  };
  auto ttyLink = [&root](const std::string& tty, const fs::path& device) {
    fs::create_directories(root / ("class/tty/" + tty));
    fs::create_directory_symlink(device, root / ("class/tty/" + tty + "/device"));
  };
  ttyLink("ttyUSB1", usbDevice("1-2", "1a86", "7523"));
  ttyLink("ttyUSB0", usbDevice("1-1", "0403", "6001"));  // another vendor's adapter
  ttyLink("ttyUSB2", usbDevice("1-3", "1a86", "5523"));
  fs::path byDriver = root / "devices/platform/serial9";
  fs::create_directories(byDriver);
  fs::create_directories(root / "drivers/ch341-uart");
  fs::create_directory_symlink(root / "drivers/ch341-uart", byDriver / "driver");
  ttyLink("ttyCH0", byDriver);
  fs::create_directories(root / "class/tty/tty0");  // virtual terminal: no device

  auto got = platform::detail::Ch340PortsFromSysfs((root / "class/tty").string(), "/dev");
  EXPECT_EQ(got, (std::vector<std::string>{"/dev/ttyCH0", "/dev/ttyUSB1", "/dev/ttyUSB2"}));
  EXPECT_TRUE(platform::detail::Ch340PortsFromSysfs((root / "missing").string(), "/dev").empty());
}

class CopyFile : public ::testing::Test {
 protected:
  void SetUp() override { log::detail::SetErrorFile((dir / "err.log").string()); }
  std::string errLog() const { return readFile(dir / "err.log"); }
  TempFolder dir;
};

TEST_F(CopyFile, CopiesEveryByteOverALongerTarget) {
  std::string content;
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 7);  // NULs included, past one buffer
  writeFile(dir / "src.db", content);
  writeFile(dir / "dst.db", std::string(400000, 'x'));
  EXPECT_EQ(CreateAndCopyFile((dir / "src.db").string(), (dir / "dst.db").string()), "");
  EXPECT_EQ(readFile(dir / "dst.db"), content);
  EXPECT_EQ(errLog(), "");
}

TEST_F(CopyFile, FailuresAreReturnedAndLogged) {
  std::string e = CreateAndCopyFile((dir / "none.db").string(), (dir / "dst.db").string());
  EXPECT_NE(e, "");
  EXPECT_FALSE(fs::exists(dir / "dst.db"));  // nothing created when the source is missing
  EXPECT_NE(errLog().find("打开源文件错误: " + e), std::string::npos) << errLog();

  writeFile(dir / "src.db", "data");
  e = CreateAndCopyFile((dir / "src.db").string(), (dir / "no/such/folder/dst.db").string());
  EXPECT_NE(e, "");
  EXPECT_NE(errLog().find("创建目标文件错误: " + e), std::string::npos) << errLog();
}

// Opening the target truncates it: a copy onto itself must not wipe the file.
TEST_F(CopyFile, OntoItselfKeepsTheData) {
  writeFile(dir / "db", "precious");
  fs::create_symlink(dir / "db", dir / "link");
  for (const char* target : {"db", "link"}) {
    EXPECT_NE(CreateAndCopyFile((dir / "db").string(), (dir / target).string()), "") << target;
    EXPECT_EQ(readFile(dir / "db"), "precious") << target;
  }
  EXPECT_NE(errLog().find("创建目标文件错误: "), std::string::npos);
}

TEST(HideFile, SucceedsOnAFile) {
  TempFolder dir;
  writeFile(dir / "db", "x");
  EXPECT_EQ(HideFile((dir / "db").string()), "");
  EXPECT_EQ(readFile(dir / "db"), "x");
}

// A listening loopback socket; port 0 picks a free one.
int listenOn(int port, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(IsPortAvailable, BusyFreeAndOutOfRange) {
  int fd = listenOn(0, false);
  ASSERT_GE(fd, 0);
  int port = portOf(fd);
  EXPECT_FALSE(IsPortAvailable(port));
  ::close(fd);
  EXPECT_TRUE(IsPortAvailable(port));
  EXPECT_TRUE(IsPortAvailable(port));  // the probe released it again
  for (int bad : {0, -1, 65536}) EXPECT_FALSE(IsPortAvailable(bad)) << bad;
}

// The server side closes first, as a stopped service does: its port sits in
// TIME_WAIT and must still count as free for the next start.
TEST(IsPortAvailable, PortInTimeWaitIsFree) {
  int lfd = listenOn(0, true);
  ASSERT_GE(lfd, 0);
  int port = portOf(lfd);
  int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int sfd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(sfd, 0);
  ::close(sfd);
  char c;
  EXPECT_EQ(::read(cfd, &c, 1), 0);  // the client saw the close
  ::close(cfd);
  ::close(lfd);
  int plain = listenOn(port, false);  // without address reuse the port looks taken
  if (plain >= 0) ::close(plain);
  EXPECT_LT(plain, 0) << "no TIME_WAIT on the server side";
  EXPECT_TRUE(IsPortAvailable(port));
}

}  // namespace
}  // namespace veltora::tool
