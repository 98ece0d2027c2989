// Shared helpers: MD5 texts, pattern tests, serial-port discovery, file copy
// and hiding, port probing and the serial-port lock. Time texts and number
// texts come with this header.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/tool/money.h"
#include "util/tool/number.h"
#include "util/tool/time.h"

namespace veltora::tool {

// Held for the whole open-and-probe of one serial port by the box link, the
// card issuer link and the data-import board link, so two links never open
// the same port at once.
extern std::mutex UartMutex;

// MD5 of the text's bytes as 32 lower-case hexadecimal digits.
std::string MD5Encryption(std::string_view text);

// True when `pattern` (RE2 syntax, anchored by the caller) matches `input`.
// An empty input is tested like any other; a pattern that does not compile
// matches nothing.
bool ValidateWithRegex(std::string_view input, std::string_view pattern);

// Device paths of the CH340 USB serial adapters present, in list order; `err`
// is cleared, or set when the list could not be read (the list is then empty).
std::vector<std::string> GetCh340ComList(std::string& err);

// Copies `source` onto `target` (created or truncated, 0666 before umask) and
// flushes it to disk. Empty on success, else the error text.
std::string CreateAndCopyFile(const std::string& source, const std::string& target);

// Gives the file the hidden attribute. Empty on success, else the error text.
std::string HideFile(const std::string& path);

// True when a TCP listener can be opened on that loopback port, with the socket
// options of the API listener (address reuse, so a port left in TIME_WAIT by
// the previous run counts as free); the listener is closed again at once.
bool IsPortAvailable(int port);

}  // namespace veltora::tool
