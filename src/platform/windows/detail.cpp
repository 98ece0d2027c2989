/*
 * Stateless string helpers for the Windows layer. They convert between UTF-8 and UTF-16 through
 * the Win32 converters and pick COM port names out of registry values and device names. They also
 * build a command line whose arguments survive the C runtime's parsing unchanged.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "platform/windows/detail.h"

namespace veltora::platform::detail {

// Two passes: the first measures the UTF-16 length, the second fills a buffer of exactly that
// size; a failed measurement gives an empty string.
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The same two-pass pattern in the other direction.
std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

// At most six digits, so the strtol in comNumber cannot overflow; "COM1234567" is rejected.
bool allDigits(std::string_view s) {
  return !s.empty() && s.size() <= 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of "COM<n>", or 0.
long comNumber(std::string_view name) {
  if (name.size() < 4) return 0;
  std::string head(name.substr(0, 3));
  // ASCII upper-casing, so "com3" matches as well.
  for (char& c : head) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (head != "COM" || !allDigits(name.substr(3))) return 0;
  // Leading zeros are dropped ("COM03" gives 3); "COM0" gives 0 and callers leave it out.
  return std::strtol(std::string(name.substr(3)).c_str(), nullptr, 10);
}

}  // namespace

std::vector<std::string> PortsFromSerialComm(const std::vector<std::string>& values) {
  std::vector<long> numbers;
  for (const auto& v : values) {
    std::string_view s(v);
    while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.remove_suffix(1);
    if (long n = comNumber(s); n > 0) numbers.push_back(n);
  }
  // Sorting numbers rather than strings puts COM2 before COM10; unique after the sort drops
  // duplicates.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::vector<std::string> out;
  for (long n : numbers) out.push_back("COM" + std::to_string(n));
  return out;
}

std::vector<std::string> Ch340FromDeviceNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (name.find("COM") == std::string::npos || name.find("CH340") == std::string::npos) continue;
    // A "(COM" without digits and ')' after it, such as "(COMx", is skipped and the search goes on
    // after it.
    for (std::size_t at = name.find("(COM"); at != std::string::npos; at = name.find("(COM", at + 1)) {
      std::size_t end = at + 4;
      while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
      if (end > at + 4 && end < name.size() && name[end] == ')') {
        out.push_back("COM" + name.substr(at + 4, end - at - 4));
        break;
      }
    }
  }
  return out;
}

namespace {

void appendQuoted(std::wstring& out, const std::wstring& arg) {
  // An empty argument falls through and becomes "" so it still counts as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out += L'"';
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes count only before a quote: double them there.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
}

}  // namespace

std::wstring CommandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
  // The program name is parsed without escapes: quotes only.
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& a : args) {
    line += L' ';
    appendQuoted(line, a);
  }
  return line;
}

}  // namespace veltora::platform::detail
