// Machine checks, run mode and the wake lock.
#pragma once

#include <cstdint>
#include <string>

namespace veltora::tool {

// The extended version record, fields in the order the OS fills them.
struct OSVersionInfoEx {
  std::uint32_t OSVersionInfoSize = 284;
  std::uint32_t MajorVersion = 0;
  std::uint32_t MinorVersion = 0;
  std::uint32_t BuildNumber = 0;
  std::uint32_t PlatformID = 0;
  std::uint16_t CSDVersion[128] = {};
  std::uint16_t ServicePackMajor = 0;
  std::uint16_t ServicePackMinor = 0;
  std::uint16_t SuiteMask = 0;
  std::uint8_t ProductType = 0;
  std::uint8_t Reserved = 0;
};

// "DEBUG": console logging on; anything else hides the console (release).
void RunModeSelect(const std::string& mode);
void HideCmd();

// Processor count, then the version; a failed check shows its box and ends
// the process with status 0 when the box was answered OK.
void AppRunTimeCheck();

// "Windows 10", "Windows 11" or "Windows %d.%d (Build %d)"; empty with `err` set on failure.
std::string getWindowsVersion(std::string& err);
// The version rule alone.
std::string WindowsVersionText(std::uint32_t major, std::uint32_t minor, std::uint32_t build);

// Empty on success, else the error text.
std::string PreventSleep();
std::string AllowSleep();

}  // namespace veltora::tool
