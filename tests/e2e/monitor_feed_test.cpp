// The "monitor" socket of the real service against the simulated box: the
// forecourt at registration, a fuelling's rising amounts in order, and one
// new-transaction notice for the stored transaction.
#include <set>
#include <vector>

#include "par_forecourt.h"
#include "sim/gun_board.h"

namespace veltora::test {
namespace {

using MonitorE2E = Forecourt;

TEST_F(MonitorE2E, RegisteringShowsTheForecourtAndAFuellingShowsRisingAmounts) {
  auto ws = monitor();
  json gun = firstGun(readUntil(*ws, [](const json& m) { return firstGun(m).is_object(); }, 10s));
  ASSERT_TRUE(gun.is_object()) << station_.err();
  EXPECT_EQ(gun.value("GunNum", 0), 1);
  EXPECT_EQ(gun.value("Status", ""), "1-0");
  EXPECT_EQ(gun.value("Price", ""), "7.250");

  sim::FuellingScript script(box_, 1);
  script.Start({.price = 7250, .volumeStep = 800, .steps = 5}, 1);
  std::vector<std::string> litres;
  int notices = 0;
  std::optional<std::chrono::steady_clock::time_point> stored;
  auto end = std::chrono::steady_clock::now() + test::Scaled(60s);
  // Until the transaction is stored and its notice had time to come twice.
  while (std::chrono::steady_clock::now() < end) {
    if (auto text = ws->Read(200ms)) {
      json m = json::parse(*text, nullptr, false);
      if (m == json{{"data", "update"}, {"type", "detail"}}) ++notices;
      json g = firstGun(m);
      if (g.is_object() && g.value("Status", "").rfind("2-", 0) == 0) litres.push_back(g.value("Liter", ""));
    }
    if (!stored && countOf(master(), "SELECT COUNT(*) FROM fill_detail") == 1) stored = std::chrono::steady_clock::now();
    if (stored && notices > 0 && std::chrono::steady_clock::now() - *stored > 1500ms) break;
  }
  ASSERT_TRUE(stored) << station_.err();
  EXPECT_EQ(notices, 1);
  ASSERT_FALSE(litres.empty());
  for (std::size_t i = 1; i < litres.size(); ++i) EXPECT_LE(std::stod(litres[i - 1]), std::stod(litres[i])) << i;
  EXPECT_EQ(litres.back(), "4.000");
  EXPECT_GE(std::set<std::string>(litres.begin(), litres.end()).size(), 3u);
}

}  // namespace
}  // namespace veltora::test
