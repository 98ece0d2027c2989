/*
 * Opens a POSIX serial device for exclusive raw use and moves bytes through it with poll-timed,
 * non-blocking reads and writes. Open resolves the path to a canonical key and claims it in the
 * process registry. It then takes an flock, applies raw 8N1 settings and creates an eventfd, and
 * releases the claim on each failure. Read and Write run between enter and leave and poll both the
 * port and the eventfd. Close signals the eventfd, so waiting calls end at once, then waits for
 * the in-flight count to reach zero before closing the descriptor.
 */
#include "platform/serial.h"
#include "platform/serial_detail.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace veltora::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno when called, so it must come before any other call that could change errno.
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Maps a numeric rate to its termios constant; false for any rate not in the table, so Open
// refuses, for example, 14400.
bool speedOf(int baud, speed_t& out) {
  static const struct {
    int baud;
    speed_t speed;
  } table[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
               {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
               {230400, B230400}, {460800, B460800}, {500000, B500000}, {576000, B576000},
               {921600, B921600}, {1000000, B1000000}, {1500000, B1500000}, {2000000, B2000000}};
  for (const auto& e : table) {
    if (e.baud == baud) {
      out = e.speed;
      return true;
    }
  }
  return false;
}

std::string configure(int fd, speed_t speed) {
  termios t{};
  // tcgetattr fails on a descriptor that is not a terminal, which is how a device that is no
  // serial port is detected.
  if (tcgetattr(fd, &t) != 0) return errnoText("not a serial port");
  cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);  // 0x11 and 0x13 are data
  // CSIZE is cleared before CS8 is set, giving 8 data bits, no parity, one stop bit and no
  // hardware flow control; CLOCAL makes the modem lines irrelevant.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  // Reads are timed with poll; the driver itself never waits.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return errnoText("baud rate");
  if (tcsetattr(fd, TCSANOW, &t) != 0) return errnoText("settings refused");
  return {};
}

// Milliseconds left until `end`, clamped to 0..INT_MAX for poll; 0 once the time has passed, so
// poll returns at once.
int msUntil(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

std::shared_ptr<SerialPort> SerialPort::Open(const std::string& name, int baud, std::string& err,
                                             SerialTimeouts timeouts) {
  err.clear();
  speed_t speed{};
  if (!speedOf(baud, speed)) {
    err = "unsupported baud rate " + std::to_string(baud);
    return nullptr;
  }
  // The canonical path makes a symlink and its target give the same registry key; a missing path
  // fails here with errno set.
  char* real = ::realpath(name.c_str(), nullptr);
  if (real == nullptr) {
    err = errnoText("open");
    return nullptr;
  }
  std::string key = real;
  std::free(real);
  // The in-process claim comes before the device is opened; the flock below covers other
  // processes.
  if (!detail::ClaimPort(key)) {
    err = "port is in use";
    return nullptr;
  }
  // Captures the key by value so each later failure path can release the claim.
  auto unregister = [key] { detail::ReleasePort(key); };
  int fd = ::open(key.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = errnoText("open");
    unregister();
    return nullptr;
  }
  // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK, reported as in use.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    err = errno == EWOULDBLOCK ? "port is in use" : errnoText("lock");
    ::close(fd);
    unregister();
    return nullptr;
  }
  if (std::string why = configure(fd, speed); !why.empty()) {
    err = why;
    ::close(fd);
    unregister();
    return nullptr;
  }
  // Close writes to this eventfd to wake every poll in Read and Write.
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    err = errnoText("eventfd");
    ::close(fd);
    unregister();
    return nullptr;
  }
  return std::shared_ptr<SerialPort>(new SerialPort(name, key, fd, wake, baud, timeouts));
}

// Close's message for an already closed port is dropped; wake_ is closed only after Close has
// waited out every call that polls it.
SerialPort::~SerialPort() {
  (void)Close();
  ::close(wake_);
}

IoResult SerialPort::Read(std::uint8_t* buf, std::size_t cap) {
  IoResult r;
  if (!enter()) return {IoStatus::closed, 0, "port closed"};
  // Whole-read budget, e.g. perByteMs 1, cap 64 and constantMs 1 give 65 ms.
  auto total = std::chrono::milliseconds(static_cast<long long>(timeouts_.perByteMs) * static_cast<long long>(cap) +
                                         timeouts_.constantMs);
  auto end = Clock::now() + total;
  while (r.count < cap) {
    int wait = msUntil(end);
    // Before the first byte the remaining budget is used; after it each wait is capped at
    // intervalMs, so a longer pause ends the read with what has arrived.
    if (r.count > 0 && wait > timeouts_.intervalMs) wait = timeouts_.intervalMs;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      r = {IoStatus::error, r.count, errnoText("poll")};
      break;
    }
    // Checked before the data: a close ends the read even with bytes pending, and bytes already
    // read still return with status ok.
    if (fds[1].revents != 0) {
      if (r.count == 0) r.status = IoStatus::closed;
      break;
    }
    if (n == 0) break;  // time-out, or the pause after the last byte
    if (fds[0].revents & POLLIN) {
      ssize_t got = ::read(fd_, buf + r.count, cap - r.count);
      if (got > 0) {
        r.count += static_cast<std::size_t>(got);
        continue;
      }
      // EAGAIN after readiness only sends the loop back to poll.
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Data already taken goes to the caller; the fault shows on the next read.
      if (r.count == 0) r = {IoStatus::error, 0, got == 0 ? "no data after readiness" : errnoText("read")};
      break;
    }
    // Reached only when POLLIN is not set.
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      if (r.count == 0) r = {IoStatus::error, 0, (fds[0].revents & POLLHUP) ? "hang-up" : "port error"};
      break;
    }
  }
  leave();
  return r;
}

IoResult SerialPort::Write(std::span<const std::uint8_t> data) {
  IoResult r;
  if (!enter()) return {IoStatus::closed, 0, "port closed"};
  // Ten bits per byte on the line, plus a second for a slow driver.
  auto transfer = std::chrono::milliseconds(static_cast<long long>(data.size()) * 10 * 1000 / baud_ + 1000);
  auto end = Clock::now() + transfer;
  while (r.count < data.size()) {
    // Write is tried first; poll is used only when it returns EAGAIN or 0.
    ssize_t n = ::write(fd_, data.data() + r.count, data.size() - r.count);
    if (n > 0) {
      r.count += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      r.status = IoStatus::error;
      r.error = errnoText("write");
      break;
    }
    int wait = msUntil(end);
    if (wait == 0) {
      r.status = IoStatus::error;
      r.error = "write timed out";
      break;
    }
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    int p = ::poll(fds, 2, wait);
    // EINTR falls through to the loop, which retries the write.
    if (p < 0 && errno != EINTR) {
      r.status = IoStatus::error;
      r.error = errnoText("poll");
      break;
    }
    if (p > 0 && fds[1].revents != 0) {
      r.status = IoStatus::closed;
      r.error = "port closed";
      break;
    }
    // A hang-up or error counts only when the port is not also writable; otherwise the next write
    // reports the outcome.
    if (p > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(fds[0].revents & POLLOUT)) {
      r.status = IoStatus::error;
      r.error = (fds[0].revents & POLLHUP) ? "hang-up" : "port error";
      break;
    }
  }
  leave();
  return r;
}

std::string SerialPort::Close() {
  {
    std::unique_lock<std::mutex> g(gate_);
    // Setting closed_ under gate_ means enter, which checks it under the same lock, can start no
    // new call after this point.
    if (closed_.exchange(true)) return "port already closed";
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The descriptor is closed only after every Read and Write has called leave, so its number
    // cannot be reused under them.
    idle_.wait(g, [this] { return inFlight_ == 0; });
  }
  std::string err;
  if (::close(fd_) != 0) err = errnoText("close");
  // Released after the close, so a new Open of the same port can claim it.
  detail::ReleasePort(key_);
  return err;
}

}  // namespace veltora::platform
