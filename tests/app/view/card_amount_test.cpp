// Card amounts read and written exactly in thousandths.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/view/cardList.h"
#include "util/tool/tool.h"

namespace veltora::view {
namespace {

// Each text is paired with its value in thousandths, or nullopt where it is refused. "50,000"
// reads the comma as the decimal point, giving 50 units, which is 50000. A fourth decimal rounds
// half up: "+1.0005" gives 1001 and "1.0004" gives 1000.
TEST(CardAmount, ReadsOnlyDecimalTexts) {
  const struct {
    const char* text;
    std::optional<std::int64_t> v;
  } cases[] = {
      {"20", 20000},        {"20.5", 20500},   {"8.03", 8030},     {"50,000", 50000}, {"-5.5", -5500},
      {"+1.0005", 1001},    {"1.0004", 1000},  {".5", 500},        {"7.", 7000},      {"", std::nullopt},
      {"-", std::nullopt},  {".", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt},
      {"1e3", std::nullopt}, {"1.2.3", std::nullopt}, {" 1", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  // The text is streamed on failure so that each case names itself.
  for (const auto& c : cases) EXPECT_EQ(ThousandthsOf(c.text), c.v) << c.text;
}

TEST(CardAmount, WritesThreeDecimalsWithTheLoginSeparator) {
  EXPECT_EQ(ThousandthsText(25000), "25.000");
  EXPECT_EQ(ThousandthsText(-5500), "-5.500");
  EXPECT_EQ(ThousandthsText(-5), "-0.005");
  // The lowest int64 is written in full, with its last three digits after the point.
  EXPECT_EQ(ThousandthsText(std::numeric_limits<std::int64_t>::min()), "-9223372036854775.808");
  tool::SetLocalDecimalSeparator(",");
  EXPECT_EQ(LocalThousandthsText(-5500), "-5,500");
  // Setting "." back keeps the separator at "." for any test that runs later.
  tool::SetLocalDecimalSeparator(".");
  EXPECT_EQ(LocalThousandthsText(-5500), "-5.500");
}

}  // namespace
}  // namespace veltora::view
