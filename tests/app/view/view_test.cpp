// The API side's own functions: ports, the front end's argument, the card
// user number announcement and the pattern check.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/view/api.h"
#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
#include "harness/harness.h"
#include "helpers.h"
#include "util/log/log.h"

namespace veltora::view {
namespace {

// The port variable replaces the fixed three ports only when it holds exactly three
// comma-separated numbers that are all valid ports. Two entries, a non-number, or 70000 (above the
// largest TCP port, 65535) all fall back to the fixed list.
TEST(ApiPorts, FixedUnlessTheTestHookNamesThree) {
  struct Case {
    const char* env;  // nullptr: unset
    std::vector<int> ports;
  } cases[] = {
      {nullptr, {9000, 12121, 21212}},
      {"41000,41001,41002", {41000, 41001, 41002}},
      {"41000,41001", {9000, 12121, 21212}},
      {"41000,x,41002", {9000, 12121, 21212}},
      {"41000,41001,70000", {9000, 12121, 21212}},
  };
  for (const auto& c : cases) {
    // The last argument 1 overwrites the value left by the previous case, so each case sees only
    // its own text.
    if (c.env) setenv("VELTORA_API_PORTS", c.env, 1);
    else unsetenv("VELTORA_API_PORTS");
    EXPECT_EQ(ApiPorts(), c.ports) << (c.env ? c.env : "unset");
  }
  // Unsetting at the end keeps the variable from reaching later tests in the same process, which
  // expect the fixed ports.
  unsetenv("VELTORA_API_PORTS");
}

TEST(FrontEnd, ArgumentIsBase64OfBothAddresses) {
  // {"Api":"http://localhost:9000","WebSocket":"ws://localhost:9000"}
  EXPECT_EQ(FrontEndArgument(9000), "eyJBcGkiOiJodHRwOi8vbG9jYWxob3N0OjkwMDAiLCJXZWJTb2NrZXQiOiJ3czovL2xvY2FsaG9zdDo5MDAwIn0=");
}

TEST(Validate, EmptyTextPassesElseTheWholeTextMustMatch) {
  // The empty text is expected to pass even though "^[0-9]+$" needs at least one digit, so
  // emptiness decides the result before the pattern does.
  EXPECT_TRUE(ValidateWithRegex("", "^[0-9]+$"));
  EXPECT_TRUE(ValidateWithRegex("123", "^[0-9]+$"));
  EXPECT_FALSE(ValidateWithRegex("12a", "^[0-9]+$"));
}

class CardUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test opens a fresh store in its own temporary directory. Clearing the recorder drops
    // InitCardConfig messages left by earlier tests.
    OpenTempStore(dir_.path(), false);
    announced().Clear();
  }
  void TearDown() override {
    CloseTempStore();
  }
  static Recorder& announced() { return Recorder::Of(eventbus::InitCardConfig); }
  test::TempDir dir_{"vt-carduser"};
};

TEST_F(CardUser, StoredNumberIsLoadedAndAnnounced) {
  // The number is stored as text in a card_user row. It is expected back as an unsigned value, and
  // announced in JSON where the value is again a string.
  database::SysInfo row{.Type = "card_user", .Data = "305419896"};
  ASSERT_TRUE(database::MasterDb().Insert(row).ok());
  EXPECT_TRUE(updateCardUserID());
  EXPECT_EQ(cardUserId.load(), 305419896u);
  EXPECT_EQ(announced().Texts(), std::vector<std::string>{R"({"type": "user_id","value": "305419896"})"});
}

TEST_F(CardUser, NoStoredNumberAnnouncesNothing) {
  // With nothing stored, the call reports false and sends no announcement.
  EXPECT_FALSE(updateCardUserID());
  EXPECT_TRUE(announced().Texts().empty());
}

}  // namespace
}  // namespace veltora::view
