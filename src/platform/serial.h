// Serial ports: raw 8N1 without flow control, opened for exclusive use.
//
// One port object is shared by the tasks of a link: one may close it while
// others read or write. The descriptor is closed only after every read and
// write in progress has returned, so it is never reused under them; a read or
// write that is waiting when the port is closed returns at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace veltora::platform {

// Read time-outs in the manner of a COM port: once a byte has arrived the read
// ends at the first pause longer than `intervalMs`; a read never takes longer
// than `perByteMs` per requested byte plus `constantMs`. A read with nothing to
// deliver returns empty.
struct SerialTimeouts {
  int intervalMs = 1;
  int perByteMs = 1;
  int constantMs = 1;
};

enum class IoStatus {
  ok,      // `count` bytes moved (0 for a read that found nothing)
  closed,  // the port was closed by this process
  error,   // `error` holds the reason; a hang-up counts as an error
};

struct IoResult {
  IoStatus status = IoStatus::ok;
  std::size_t count = 0;
  std::string error;
};

class SerialPort {
 public:
  // Opens the port `name` (a device path) at `baud`. Null with the reason in
  // `err` when it does not exist, is no serial port, is in use (by this
  // process or another) or does not take the settings.
  static std::shared_ptr<SerialPort> Open(const std::string& name, int baud, std::string& err,
                                          SerialTimeouts timeouts = {});
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  const std::string& name() const { return name_; }
  bool isOpen() const { return !closed_.load(); }

  // Up to `cap` bytes of what has arrived, within the time-outs. A hang-up, an
  // error or a read that brings nothing after the port reported data is an
  // error.
  IoResult Read(std::uint8_t* buf, std::size_t cap);
  // Writes every byte without blocking the process: gives up with an error
  // when the line does not take them within their transfer time plus a margin.
  IoResult Write(std::span<const std::uint8_t> data);
  // Empty on success, else the reason (also when the port was already closed).
  std::string Close();

 private:
  SerialPort(std::string name, std::string key, int fd, int wake, int baud, SerialTimeouts t);
  bool enter();
  void leave();

  const std::string name_;
  const std::string key_;  // canonical path in the registry of open ports
  const int fd_;
  const int wake_;  // eventfd: signalled by Close to end waiting calls
  const int baud_;
  const SerialTimeouts timeouts_;
  std::atomic<bool> closed_{false};
  std::mutex gate_;
  std::condition_variable idle_;
  int inFlight_ = 0;  // reads and writes using fd_; guarded by gate_
};

}  // namespace veltora::platform
