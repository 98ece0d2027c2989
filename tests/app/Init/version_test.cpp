/*
 * Tests the version naming on fixed numbers and, where this machine cannot report its version, the
 * error text of getWindowsVersion.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "util/tool/system.h"

namespace veltora::tool {
namespace {

// The cases sit on both sides of build 22000, and a minor version other than 0 gets the numbered
// form even at build 22000.
TEST(WindowsVersion, Rule) {
  struct Case {
    unsigned major, minor, build;
    const char* text;
  } cases[] = {
      {10, 0, 19045, "Windows 10"},
      {10, 0, 21999, "Windows 10"},
      {10, 0, 22000, "Windows 11"},
      {10, 0, 26100, "Windows 11"},
      {6, 3, 9600, "Windows 6.3 (Build 9600)"},
      {10, 1, 22000, "Windows 10.1 (Build 22000)"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsVersionText(c.major, c.minor, c.build), c.text);
}

TEST(WindowsVersion, UnavailableOnThisMachine) {
  std::string why;
  if (platform::ReadOsVersion(why)) GTEST_SKIP() << "this machine reports its Windows version";
  std::string err;
  EXPECT_EQ(getWindowsVersion(err), "");
  EXPECT_EQ(err.rfind("failed to get OS version: ", 0), 0u) << err;
}

}  // namespace
}  // namespace veltora::tool
