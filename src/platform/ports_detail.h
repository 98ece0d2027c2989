// Port lists from a given sysfs root or list file; exposed for tests.
#pragma once

#include <string>
#include <vector>

namespace veltora::platform::detail {

// tty class folder (normally /sys/class/tty); device paths under `devRoot`.
// `probe` drops legacy UARTs that have no hardware behind them.
std::vector<std::string> SerialPortsFromSysfs(const std::string& ttyClass, const std::string& devRoot, bool probe);
std::vector<std::string> Ch340PortsFromSysfs(const std::string& ttyClass, const std::string& devRoot);
// Lines of a ports file; `ch340Only` keeps the lines marked " ch340".
std::vector<std::string> PortsFromFile(const std::string& path, bool ch340Only);

}  // namespace veltora::platform::detail
