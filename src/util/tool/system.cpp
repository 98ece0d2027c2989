/*
 * Start-up helpers: run-mode choice, console hiding, machine checks, version naming and the
 * keep-awake lock. Fatal cases go through fatalBox, which ends the process with status 0 only when
 * the box reports OK. AppRunTimeCheck tests the processor count first, then asks
 * getWindowsVersion, which reads the OS version through the platform layer and names it with
 * WindowsVersionText.
 */
#include "util/tool/system.h"

#include <cstdlib>

#include <fmt/core.h>

#include "platform/platform.h"
#include "util/log/log.h"

namespace veltora::tool {

namespace {
// A box answered OK ends the process at once.
void fatalBox(const std::string& text) {
  // When MessageBoxOk returns false this simply returns, and the caller goes on past its check.
  if (platform::MessageBoxOk(text)) std::_Exit(0);
}
}  // namespace

void HideCmd() {
  if (!platform::HideConsole()) fatalBox("Failed to load kernel32.dll: cannot hide the console");
}

void RunModeSelect(const std::string& mode) {
  if (mode == "DEBUG") {
    log::OpenLogInfo();
    return;
  }
  HideCmd();
}

std::string WindowsVersionText(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
  // Build 22000 is where the name switches: 10.0.21999 gives "Windows 10", 10.0.22000 gives
  // "Windows 11".
  if (major == 10 && minor == 0) return build >= 22000 ? "Windows 11" : "Windows 10";
  return fmt::format("Windows {}.{} (Build {})", major, minor, build);
}

std::string getWindowsVersion(std::string& err) {
  std::string why;
  auto v = platform::ReadOsVersion(why);
  // The system library itself is missing: a box of its own comes first.
  if (!v && why.rfind("Failed to load ", 0) == 0) fatalBox(why);
  if (!v) {
    err = "failed to get OS version: " + why;
    return {};
  }
  OSVersionInfoEx rec;
  rec.MajorVersion = v->major;
  rec.MinorVersion = v->minor;
  rec.BuildNumber = v->build;
  return WindowsVersionText(rec.MajorVersion, rec.MinorVersion, rec.BuildNumber);
}

void AppRunTimeCheck() {
  if (platform::ProcessorCount() < 4)
    fatalBox("The software cannot run on a CPU with fewer than 4 cores. Please replace your computer.");
  std::string err;
  std::string version = getWindowsVersion(err);
  // A read failure, or any other name such as "Windows 6.3 (Build 9600)", fails the check.
  if (!err.empty() || (version != "Windows 10" && version != "Windows 11"))
    fatalBox("The software only supports Windows 10 or Windows 11 operating systems. Please replace your computer.");
}

std::string PreventSleep() {
  if (!platform::KeepAwake()) return "failed to set execution state: keep-awake refused";
  return {};
}

std::string AllowSleep() {
  if (!platform::ReleaseAwake()) return "failed to reset execution state: release refused";
  return {};
}

}  // namespace veltora::tool
