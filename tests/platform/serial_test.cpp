// The serial port against a bare pseudo-terminal: the test holds the master
// side and sees exactly what the port puts on the line.
#include "platform/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "harness/harness.h"

namespace veltora::platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    char name[128] = {};
    EXPECT_EQ(::ptsname_r(master_, name, sizeof name), 0);
    path_ = name;
  }
  ~Pty() { closeMaster(); }
  const std::string& path() const { return path_; }
  void closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  void write(const Bytes& b) { ASSERT_EQ(::write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // What the port wrote, until `n` bytes came or a second passed without more.
  Bytes read(std::size_t n) {
    Bytes got;
    std::uint8_t buf[1024];
    while (got.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      ssize_t r = ::read(master_, buf, sizeof buf);
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }

 private:
  int master_ = -1;
  std::string path_;
};

std::shared_ptr<SerialPort> open(const std::string& path, SerialTimeouts t = {}) {
  std::string err;
  auto p = SerialPort::Open(path, 921600, err, t);
  EXPECT_TRUE(p) << err;
  return p;
}

Bytes readAll(SerialPort& port, std::size_t n) {
  Bytes got;
  std::uint8_t buf[512];
  test::WaitFor([&] {
    auto r = port.Read(buf, sizeof buf);
    got.insert(got.end(), buf, buf + r.count);
    return got.size() >= n || r.status != IoStatus::ok;
  }, 5s);
  return got;
}

TEST(SerialPort, CarriesEveryByteValueUnchangedBothWays) {
  Pty pty;  // the slave starts in the terminal's cooked mode with echo
  auto port = open(pty.path());
  ASSERT_TRUE(port);
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);  // 0x11/0x13, CR, LF, ^C ...

  pty.write(all);
  EXPECT_EQ(readAll(*port, all.size()), all);
  ASSERT_EQ(port->Write(all).status, IoStatus::ok);
  EXPECT_EQ(pty.read(all.size() + 1), all);  // no echo, no CR before LF
}

TEST(SerialPort, IsExclusiveInThisProcessAndAgainstOtherLockers) {
  Pty pty;
  auto first = open(pty.path());
  ASSERT_TRUE(first);
  std::string err;
  EXPECT_FALSE(SerialPort::Open(pty.path(), 921600, err));
  EXPECT_EQ(err, "port is in use");

  test::TempDir dir;  // another name for the same device
  std::string alias = dir.path() + "/alias";
  std::filesystem::create_symlink(pty.path(), alias);
  EXPECT_FALSE(SerialPort::Open(alias, 921600, err));
  EXPECT_TRUE(first->Close().empty());

  int other = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // as another program would
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(SerialPort::Open(pty.path(), 921600, err));
  EXPECT_EQ(err, "port is in use");
  ::close(other);
  EXPECT_TRUE(open(pty.path()));
}

TEST(SerialPort, RefusesWhatItCannotOpen) {
  Pty pty;
  struct Case {
    std::string path;
    int baud;
  } cases[] = {{"/nonexistent/tty", 921600}, {"/dev/null", 921600}, {pty.path(), 12345}};
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(SerialPort::Open(c.path, c.baud, err)) << c.path;
    EXPECT_FALSE(err.empty()) << c.path;
  }
  EXPECT_TRUE(open(pty.path()));  // a refused baud rate left no registry entry
}

TEST(SerialPort, ReadReturnsWhatHasArrivedAndEmptyWhenNothingCame) {
  Pty pty;
  // A read that waited for a full buffer would take the 10 s total.
  auto port = open(pty.path(), {.intervalMs = 1, .perByteMs = 0, .constantMs = 10000});
  ASSERT_TRUE(port);
  pty.write({1, 2, 3});
  std::uint8_t buf[2048];
  auto start = std::chrono::steady_clock::now();
  auto r = port->Read(buf, sizeof buf);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.status, IoStatus::ok);
  EXPECT_EQ(Bytes(buf, buf + r.count), (Bytes{1, 2, 3}));

  port->Close();
  port = open(pty.path(), {.intervalMs = 1, .perByteMs = 0, .constantMs = 20});
  ASSERT_TRUE(port);
  r = port->Read(buf, sizeof buf);
  EXPECT_EQ(r.status, IoStatus::ok);
  EXPECT_EQ(r.count, 0u);
}

TEST(SerialPort, HangUpIsAnErrorForReadsAndWrites) {
  Pty pty;
  auto port = open(pty.path());
  ASSERT_TRUE(port);
  pty.closeMaster();
  std::uint8_t buf[16];
  EXPECT_EQ(port->Read(buf, sizeof buf).status, IoStatus::error);
  EXPECT_EQ(port->Read(buf, sizeof buf).status, IoStatus::error);
  EXPECT_EQ(port->Write(Bytes{1, 2}).status, IoStatus::error);
}

TEST(SerialPort, WriteGivesUpWhenTheLineTakesNothing) {
  Pty pty;  // nobody reads the master: the line fills up
  auto port = open(pty.path());
  ASSERT_TRUE(port);
  auto r = port->Write(Bytes(64 * 1024, 0x55));
  EXPECT_EQ(r.status, IoStatus::error);
  EXPECT_EQ(r.error, "write timed out");
  EXPECT_LT(r.count, 64u * 1024);
}

TEST(SerialPort, CloseEndsWaitingCallsAndKeepsTheObjectSafe) {
  Pty pty;
  auto port = open(pty.path(), {.intervalMs = 1, .perByteMs = 0, .constantMs = 30000});
  ASSERT_TRUE(port);
  IoResult seen;
  std::atomic<bool> reading{false};
  std::atomic<int> written{0};
  std::thread reader([port, &seen, &reading] {
    std::uint8_t buf[64];
    reading = true;
    seen = port->Read(buf, sizeof buf);
  });
  std::thread writer([port, &written] {
    while (port->Write(Bytes{0xAA}).status == IoStatus::ok) ++written;
  });
  EXPECT_TRUE(test::WaitFor([&] { return reading.load() && written.load() > 0; }, 5s));
  EXPECT_TRUE(port->Close().empty());
  reader.join();
  writer.join();
  EXPECT_EQ(seen.status, IoStatus::closed);
  EXPECT_FALSE(port->isOpen());
  EXPECT_EQ(port->Close(), "port already closed");

  // A descriptor opened now may get the old number; the closed port never touches it.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::uint8_t buf[4];
  EXPECT_EQ(port->Read(buf, sizeof buf).status, IoStatus::closed);
  EXPECT_EQ(port->Write(Bytes{1}).status, IoStatus::closed);
  ::close(fd);
  EXPECT_TRUE(open(pty.path()));  // the name is free again
}

}  // namespace
}  // namespace veltora::platform
