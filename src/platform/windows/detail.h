// Pieces of the Windows layer without a system call of their own; exposed
// for tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltora::platform::detail {

// UTF-8 inside, UTF-16 at the Win32 boundary. Invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// Port names from the data of the SERIALCOMM values ("COM3", ...): each
// name once, in the order of their numbers; anything but "COM<n>" is left out.
std::vector<std::string> PortsFromSerialComm(const std::vector<std::string>& values);

// Ports of the CH340 adapters among device names such as
// "USB-SERIAL CH340 (COM7)": the number of the first "(COM<n>)" of each name
// that holds "COM" and "CH340", in the order given.
std::vector<std::string> Ch340FromDeviceNames(const std::vector<std::string>& names);

// A command line that hands every argument over unchanged under the
// quoting rules of the C runtime's argument parser.
std::wstring CommandLine(const std::wstring& program, const std::vector<std::wstring>& args);

}  // namespace veltora::platform::detail
