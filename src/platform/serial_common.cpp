// The parts of a serial port that are the same on every system: the
// registry of ports this process holds open, and the gate that lets Close
// wait for a read or write in flight.
#include "platform/serial.h"

#include <set>

#include "platform/serial_detail.h"

namespace veltora::platform {
namespace {

struct Registry {
  std::mutex lock;
  std::set<std::string> open;
};
Registry& registry() {
  static Registry* r = new Registry;  // outlives every port, also at exit
  return *r;
}

}  // namespace

namespace detail {

bool ClaimPort(const std::string& key) {
  auto& reg = registry();
  std::lock_guard<std::mutex> g(reg.lock);
  return reg.open.insert(key).second;
}

void ReleasePort(const std::string& key) {
  auto& reg = registry();
  std::lock_guard<std::mutex> g(reg.lock);
  reg.open.erase(key);
}

}  // namespace detail

SerialPort::SerialPort(std::string name, std::string key, int fd, int wake, int baud, SerialTimeouts t)
    : name_(std::move(name)), key_(std::move(key)), fd_(fd), wake_(wake), baud_(baud), timeouts_(t) {}

bool SerialPort::enter() {
  std::lock_guard<std::mutex> g(gate_);
  if (closed_.load()) return false;
  ++inFlight_;
  return true;
}

void SerialPort::leave() {
  std::lock_guard<std::mutex> g(gate_);
  if (--inFlight_ == 0) idle_.notify_all();
}

}  // namespace veltora::platform
