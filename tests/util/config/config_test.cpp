/*
 * Checks that ParseConfig reads a YAML file into the shared info record, returning an empty string
 * on success and a message on failure. Each test first writes its file into a fresh TempDir;
 * because info is shared, a failed parse must leave the last good values in place.
 */
#include "util/config/config.h"

#include <gtest/gtest.h>

#include "harness/harness.h"

namespace veltora::config {
namespace {

// ok says whether ParseConfig should succeed, checked as its result being empty.
struct Case {
  const char* name;
  const char* yaml;
  bool ok;
};

TEST(ParseConfig, DecodesOrRefuses) {
  const Case cases[] = {
      {"four keys", "name: station\nversion: 2.1\ndebugLevel: d\nlogLevel: e\n", true},
      {"empty file", "", true},
      {"unknown keys are ignored", "other: 1\n", true},
      {"unterminated list", "name: [a, b\n", false},
      {"list where a text belongs", "name: [a, b]\n", false},
      {"not a mapping", "- a\n- b\n", false},
      {"tab indentation", "name:\n\t- x\n", false},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    // Every case rewrites the same file, so each parse sees only that case's text.
    std::string path = dir.path() + "/config.yml";
    test::WriteFile(path, c.yaml);
    EXPECT_EQ(ParseConfig(path).empty(), c.ok) << c.name;
  }
}

TEST(ParseConfig, KeepsTheValuesAndTheInstallationSettings) {
  test::TempDir dir;
  std::string path = dir.path() + "/config.yml";
  // The quoted password holds a colon and a blank, and must come back as plain text with its
  // quotes gone.
  test::WriteFile(path,
                  "name: station\nversion: 2.1\ncardUserId: 123456\nupdateServer: http://127.0.0.1:8080\n"
                  "signLabel: L\nsignKeyName: K\ndefaultAdminPassword: 'p@ss: word'\n");
  ASSERT_EQ(ParseConfig(path), "");
  EXPECT_EQ(info.Name, "station");
  EXPECT_EQ(info.Version, "2.1");
  EXPECT_EQ(info.CardUserId, "123456");
  EXPECT_EQ(info.UpdateServer, "http://127.0.0.1:8080");
  EXPECT_EQ(info.SignLabel, "L");
  EXPECT_EQ(info.SignKeyName, "K");
  EXPECT_EQ(info.DefaultAdminPassword, "p@ss: word");
  EXPECT_FALSE(info.DebugLevel.empty());  // default kept
}

TEST(ParseConfig, FailureLeavesTheDefaults) {
  test::TempDir dir;
  std::string good = dir.path() + "/good.yml", bad = dir.path() + "/bad.yml";
  test::WriteFile(good, "cardUserId: 7\n");
  ASSERT_EQ(ParseConfig(good), "");
  test::WriteFile(bad, "name: [a, b\n");
  EXPECT_NE(ParseConfig(bad), "");
  EXPECT_EQ(info.CardUserId, "7");  // a failed parse does not half-fill the record
  // A missing file is an error, unlike an empty one.
  EXPECT_NE(ParseConfig(dir.path() + "/missing.yml"), "");
}

}  // namespace
}  // namespace veltora::config
