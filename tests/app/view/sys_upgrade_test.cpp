// The software upgrade's area in process: the version list with the device
// versions announced on the config bus, and the route's refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/view/api.h"
#include "app/view/route.h"
#include "app/view/upgrade/upgrade.h"
#include "dataAccess/eventbus/eventbus.h"
#include "dataAccess/language/language.h"

namespace veltora::view {
namespace {

// Builds a fresh router for each call and returns only the reply body.
std::string post(const std::string& op, const std::string& body = "{}") {
  Router router;
  RegisterSysUpgradeRoutes(router);
  auto match = router.Find("/webapi/v1/sys_upgrade/" + op);
  EXPECT_TRUE(match.has_value());
  Context c(match->id, body);
  (*match->handler)(c);
  return c.reply().body;
}

TEST(SysUpgradeVersions, ListGrowsAndShrinksWithTheAnnouncedDeviceVersions) {
  // The bus and the version subscriptions are set up once per process, so rerunning the test adds
  // no second subscriber.
  static bool subscribed = (eventbus::Init(), versionConfigInit(), true);
  (void)subscribed;
  language::Init("English");
  cardUserId = 12345;
  // The card user id is right-aligned in ten characters.
  const std::string service =
      R"({"card_user_id":"     12345","name":"Central control software","type":"software","update":"yes","version":"20251021"})";
  const std::string box = R"({"card_user_id":"     12345","name":"Central control box","type":"box","update":"no","version":"300"})";
  const std::string issuer =
      R"({"card_user_id":"     12345","name":"card dispenser","type":"card","update":"no","version":"V2.07"})";
  auto reply = [](const std::string& list) { return R"({"code":1000,"data":[)" + list + R"(],"msg":"SUCCESS"})"; };

  // Only the software entry appears before any device version is announced.
  EXPECT_EQ(post("get_version"), reply(service));
  eventbus::ConfigBusPublish(eventbus::InitIssuerConfig, "V2.07");
  EXPECT_EQ(post("get_version"), reply(service + "," + issuer));
  eventbus::ConfigBusPublish(eventbus::InitBoxConfig, "300");
  // The order is software, box, card, whatever order the announcements came in.
  EXPECT_EQ(post("get_version"), reply(service + "," + box + "," + issuer));
  // An empty version removes that device's entry.
  eventbus::ConfigBusPublish(eventbus::InitIssuerConfig, "");  // the issuer link restarts
  EXPECT_EQ(post("get_version"), reply(service + "," + box));
  // Clears the box too, so no device entry is left for other tests.
  eventbus::ConfigBusPublish(eventbus::InitBoxConfig, "");

  // Zero pads to ten characters; 4294967295 fills all ten without padding.
  EXPECT_EQ(VersionEntries(0, "", "").at(0).cardUserId, "         0");
  EXPECT_EQ(VersionEntries(4294967295u, "", "").at(0).cardUserId, "4294967295");
}

TEST(SysUpgradeRoute, BadBodiesAndUnknownOperations) {
  EXPECT_EQ(post("get_version", "{"), "");
  EXPECT_EQ(post("get_version", R"({"version": 3})"), "");
  EXPECT_EQ(post("no_such_thing"), "");
  // Without an administrator login nothing starts.
  EXPECT_EQ(nlohmann::json::parse(post("upgrade")).at("code"), 1001);
  EXPECT_FALSE(upgrade::UpgradeRunning());
}

}  // namespace
}  // namespace veltora::view
