/*
 * Tests money amounts held as integer thousandths. ParseThousandths turns decimal text into
 * thousandths under a chosen rounding mode, and ParseDecimal gives a decimal value that
 * FitsCardPrecision and Units work on for card amounts. CardScale, ThousandthsToCardUnits and
 * CardUnitsToThousandths convert between thousandths and card units for a precision, and
 * ThousandthsText writes thousandths back as text.
 */
#include "util/tool/money.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veltora::tool {
namespace {

struct ReadCase {
  const char* text;
  // An empty optional means the text is rejected; it is always rejected in both modes at once.
  std::optional<std::int64_t> down;    // thousandths, towards zero
  std::optional<std::int64_t> halfUp;  // thousandths, half away from zero
};

// Either '.' or ',' serves as the single decimal separator, a sign and leading zeros are allowed,
// and digits may stand on one side only. Digits past the third decimal are rounded, not kept:
// "1.2345" gives 1234 down and 1235 half up, and "0.0005" gives 0 and 1. Exponents, NaN, Inf, hex,
// grouping, spaces and more than 15 whole digits are all refused.
TEST(Money, ReadsDecimalTextExactly) {
  const ReadCase cases[] = {
      {"1.2345", 1234, 1235},
      {"-1.2345", -1234, -1235},
      {".5", 500, 500},
      {"5.", 5000, 5000},
      {"5,5", 5500, 5500},
      {"8.03", 8030, 8030},  // 8029 through a double
      {"+10", 10000, 10000},
      {"-0.000", 0, 0},
      {"000012.500", 12500, 12500},
      {"999999999999999.999", 999999999999999999, 999999999999999999},
      {"4294967.295", 4294967295, 4294967295},
      {"0.0005", 0, 1},
      {"+1.0005", 1000, 1001},
      {"1.0004", 1000, 1000},
      {"50,000", 50000, 50000},
      {"1e3", std::nullopt, std::nullopt},
      {"1E3", std::nullopt, std::nullopt},
      {"NaN", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
      {"Inf", std::nullopt, std::nullopt},
      {"1e400", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"1,000.5", std::nullopt, std::nullopt},  // no grouping
      {"1 000", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"1.2.3", std::nullopt, std::nullopt},
      {"--5", std::nullopt, std::nullopt},
      {"12345678901234567890", std::nullopt, std::nullopt},  // 20 digits
      {"1000000000000000", std::nullopt, std::nullopt},      // 16 whole digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both modes run on every case, so a rejection can never depend on the rounding mode.
    EXPECT_EQ(ParseThousandths(c.text, Round::down), c.down);
    EXPECT_EQ(ParseThousandths(c.text, Round::halfUp), c.halfUp);
  }
}

// The decimal-place rule applies to the amount as read, whatever its
// separator.
TEST(Money, DecimalPlacesByPrecision) {
  struct Case {
    const char* text;
    bool fits1, fits2, fits3;
  };
  // Precision 3 and 2 allow that many decimals and precision 1 allows none, so "10,5" fails at 1.
  // Only the first three decimals count: "10.0001" fits everywhere, while "1.2345" fails at 2
  // because its third decimal is 4.
  const Case cases[] = {
      {"10,005", false, false, true}, {"10.005", false, false, true}, {"10.050", false, true, true},
      {"10,05", false, true, true},   {"10,5", false, true, true},    {"10.000", true, true, true},
      {"10", true, true, true},       {"10.0001", true, true, true},  {"1.2345", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDecimal(c.text);
    ASSERT_TRUE(d);
    EXPECT_EQ(FitsCardPrecision(*d, 1), c.fits1);
    EXPECT_EQ(FitsCardPrecision(*d, 2), c.fits2);
    EXPECT_EQ(FitsCardPrecision(*d, 3), c.fits3);
  }
}

// Card units at each scale: the largest card amount and one unit more.
TEST(Money, CardUnitsAtEachScale) {
  struct Case {
    int precision;
    const char* largest;  // 4294967295 units
    const char* beyond;   // one unit more
  };
  const Case cases[] = {{3, "4294967.295", "4294967.296"}, {2, "42949672.95", "42949672.96"},
                        {1, "4294967295", "4294967296"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.precision);
    // Precision 3 gives a scale of 1000, 2 gives 100 and 1 gives 1, so each "largest" text is
    // 4294967295 units.
    const std::int64_t scale = CardScale(c.precision);
    EXPECT_EQ(Units(*ParseDecimal(c.largest), scale, Round::down), kMaxCardUnits);
    // Units does not clamp at kMaxCardUnits; one unit more comes back as kMaxCardUnits + 1.
    EXPECT_EQ(Units(*ParseDecimal(c.beyond), scale, Round::down), kMaxCardUnits + 1);
    auto t = ParseThousandths(c.largest);
    ASSERT_TRUE(t);
    EXPECT_EQ(ThousandthsToCardUnits(*t, c.precision), kMaxCardUnits);
    EXPECT_EQ(CardUnitsToThousandths(kMaxCardUnits, c.precision), *t);
  }
  EXPECT_EQ(CardScale(0), 1);
  // Precisions outside 1 to 3, such as 0 and 7, fall back to a scale of 1.
  EXPECT_EQ(CardScale(7), 1);
  // 10.005 cannot be written in hundredths, so the conversion fails rather than rounding; 10.050
  // gives 1005.
  EXPECT_EQ(ThousandthsToCardUnits(10005, 2), std::nullopt);
  EXPECT_EQ(ThousandthsToCardUnits(10050, 2), 1005);
}

// Output always has three decimals and a leading 0 below one, and a sign only when negative; the
// optional argument replaces the separator. INT64_MIN is printed in full without overflowing on
// negation.
TEST(Money, WritesThreeDecimals) {
  EXPECT_EQ(ThousandthsText(0), "0.000");
  EXPECT_EQ(ThousandthsText(12500), "12.500");
  EXPECT_EQ(ThousandthsText(-5500), "-5.500");
  EXPECT_EQ(ThousandthsText(-5), "-0.005");
  EXPECT_EQ(ThousandthsText(12345, ','), "12,345");
  EXPECT_EQ(ThousandthsText(INT64_MIN), "-9223372036854775.808");
}

}  // namespace
}  // namespace veltora::tool
