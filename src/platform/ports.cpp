/*
 * Lists serial devices by walking the sysfs tty class folder: each entry with a device link maps
 * to a node under the device root, ttyS entries can be probed to drop ports with no hardware
 * behind them, and CH340 adapters are told by their driver name or USB ids. The public lists read
 * a port file instead when VELTORA_PORTS_FILE is set and not empty. Every list from sysfs is
 * sorted in plain string order.
 */
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/platform.h"
#include "platform/ports_detail.h"

namespace fs = std::filesystem;

namespace veltora::platform {
namespace detail {
namespace {

std::string readTrimmed(const fs::path& p) {
  // Only the first line counts; a missing file gives an empty string.
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A legacy 8250 port that the kernel lists without hardware reports type
// PORT_UNKNOWN; opening it works but nothing ever arrives.
bool isPhantom(const std::string& devPath, const std::string& name) {
  if (name.rfind("ttyS", 0) != 0) return false;
  // O_NONBLOCK keeps the open from waiting on the line, O_NOCTTY keeps the port from becoming the
  // controlling terminal. A ttyS port that cannot be opened is dropped as well.
  int fd = ::open(devPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;
  struct serial_struct ss {};
  bool phantom = ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.type == PORT_UNKNOWN;
  ::close(fd);
  return phantom;
}

bool isCh340(const fs::path& device) {
  std::error_code ec;
  fs::path drv = fs::read_symlink(device / "driver", ec);
  // The name of the driver link decides first; otherwise the USB ids do.
  if (!ec && drv.filename() == "ch341-uart") return true;
  // USB serial: device -> interface folder; the USB device with its ids is its parent.
  fs::path real = fs::canonical(device, ec);
  if (ec) return false;
  // Walks up from the resolved device folder; the nearest folder holding idVendor decides alone,
  // and the walk ends at the root.
  for (fs::path p = real; p.has_parent_path() && p != p.root_path(); p = p.parent_path()) {
    if (fs::exists(p / "idVendor", ec)) {
      std::string vid = readTrimmed(p / "idVendor");
      std::string pid = readTrimmed(p / "idProduct");
      // Only this vendor id with one of three product ids counts.
      return vid == "1a86" && (pid == "7523" || pid == "5523" || pid == "7522");
    }
  }
  return false;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  // Plain string order, so "/dev/ttyS10" comes before "/dev/ttyS2".
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

std::vector<std::string> SerialPortsFromSysfs(const std::string& ttyClass, const std::string& devRoot, bool probe) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code form, a missing class folder gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(ttyClass, ec)) {
    std::error_code ec2;
    // Entries without a device link are skipped, as is any entry whose check fails.
    if (!fs::exists(e.path() / "device", ec2)) continue;
    std::string name = e.path().filename().string();
    std::string dev = devRoot + "/" + name;
    if (probe && isPhantom(dev, name)) continue;
    out.push_back(dev);
  }
  return sorted(std::move(out));
}

std::vector<std::string> Ch340PortsFromSysfs(const std::string& ttyClass, const std::string& devRoot) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(ttyClass, ec)) {
    std::error_code ec2;
    fs::path device = e.path() / "device";
    if (!fs::exists(device, ec2)) continue;
    if (isCh340(device)) out.push_back(devRoot + "/" + e.path().filename().string());
  }
  return sorted(std::move(out));
}


}  // namespace detail

std::vector<std::string> SerialPortList() {
  if (const char* f = std::getenv("VELTORA_PORTS_FILE"); f != nullptr && *f != '\0')
    return detail::PortsFromFile(f, false);
  return detail::SerialPortsFromSysfs("/sys/class/tty", "/dev", true);
}

std::vector<std::string> Ch340PortList() {
  if (const char* f = std::getenv("VELTORA_PORTS_FILE"); f != nullptr && *f != '\0')
    return detail::PortsFromFile(f, true);
  return detail::Ch340PortsFromSysfs("/sys/class/tty", "/dev");
}

}  // namespace veltora::platform
