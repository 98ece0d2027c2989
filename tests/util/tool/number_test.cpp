/*
 * Tests number formatting and decoding helpers. The FormatLocalizedFloat family prints doubles
 * with a decimal separator kept as process-wide state, which SetLocalDecimalSeparator sets and
 * LocalDecimalSeparator reads. HexToNum reads an integer field of 1, 2 or 4 bytes from a byte
 * buffer in either byte order and can scale it into a double, and HexValueToDouble widens the
 * result. RoundToDecimal and ParseRegisterAddress cover rounding and strict address parsing.
 */
#include "util/tool/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace veltora::tool {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The separator outlives each test, so TearDown puts back "." to keep the following tests on the
// English form.
class Printer : public ::testing::Test {
 protected:
  void TearDown() override { SetLocalDecimalSeparator("."); }
};

struct FloatCase {
  double value;
  int decimals;
  const char* english;
  const char* french;
};

TEST_F(Printer, ExactDigitsTiesAndSpecialValues) {
  const FloatCase cases[] = {
      {1234.5, 3, "1234.500", "1234,500"},
      {7, 3, "7.000", "7,000"},
      {12.345, 2, "12.35", "12,35"},  // the double lies just above the tie
      {0.125, 2, "0.12", "0,12"},     // exact tie: even digit
      {0.375, 2, "0.38", "0,38"},     // exact tie: even digit upwards
      {2.5, 0, "2", "2"},
      {3.5, 0, "4", "4"},
      {2.675, 2, "2.67", "2,67"},  // the double lies just below
      {-1.5, 3, "-1.500", "-1,500"},
      {-0.0, 3, "0.000", "0,000"},
      {-0.0004, 3, "0.000", "0,000"},  // rounds to zero: no sign
      {-0.0005, 3, "-0.001", "-0,001"},  // just beyond the tie
      {0.1, 20, "0.10000000000000000555", "0,10000000000000000555"},
      {1e21, 3, "1000000000000000000000.000", "1000000000000000000000,000"},
      {nan, 3, "NaN.000", "NaN,000"},
      {inf, 3, "+Inf.000", "+Inf,000"},
      {-inf, 3, "-Inf.000", "-Inf,000"},
      {nan, 0, "NaN.", "NaN,"},
      {5, -1, "5", "5"},
  };
  for (const auto& c : cases) {
    SetLocalDecimalSeparator(".");
    EXPECT_EQ(FormatLocalizedFloat(c.value, c.decimals, false), c.english) << c.value;
    SetLocalDecimalSeparator(",");
    EXPECT_EQ(FormatLocalizedFloat(c.value, c.decimals, false), c.french) << c.value;
  }
}

// FormatLocalizedFloatNum uses three decimals and never groups; FormatLocalizedFloatNoGroup uses
// two decimals with the same even-tie rule, so 0.125 gives "0,12".
TEST_F(Printer, Variants) {
  SetLocalDecimalSeparator(",");
  EXPECT_EQ(FormatLocalizedFloatNum(1234.5), "1234,500");
  EXPECT_EQ(FormatLocalizedFloatNoGroup(12.345), "12,35");
  EXPECT_EQ(FormatLocalizedFloatNoGroup(0.125), "0,12");
  EXPECT_EQ(FormatLocalizedFloatNoGroup(nan), "NaN,00");
  EXPECT_EQ(FormatLocalizedFloatNum(1234567.0), "1234567,000");  // never grouped
  SetLocalDecimalSeparator(".");
  EXPECT_EQ(FormatLocalizedFloatNum(1234.5), "1234.500");
  EXPECT_EQ(FormatLocalizedFloatNoGroup(37.5), "37.50");
}

// Only the exact text "," selects the comma; every other input, including "", ",," and "fr", falls
// back to '.'.
TEST_F(Printer, SeparatorChoice) {
  EXPECT_EQ(LocalDecimalSeparator(), '.');  // English at start
  for (const char* other : {".", "", " ,", ",,", "fr"}) {
    SetLocalDecimalSeparator(",");
    SetLocalDecimalSeparator(other);
    EXPECT_EQ(LocalDecimalSeparator(), '.') << '"' << other << '"';
  }
  SetLocalDecimalSeparator(",");
  EXPECT_EQ(LocalDecimalSeparator(), ',');
}

TEST_F(Printer, Grouping) {
  // With the '.' separator, groups of three are joined by commas; values under 1000 are left as
  // they are.
  EXPECT_EQ(FormatLocalizedFloat(1234567.891, 3, true), "1,234,567.891");
  EXPECT_EQ(FormatLocalizedFloat(-123.4, 1, true), "-123.4");
  EXPECT_EQ(FormatLocalizedFloat(-1000, 0, true), "-1,000");
  SetLocalDecimalSeparator(",");
  // With the comma separator, the groups are joined by U+202F instead, so they cannot be confused
  // with the decimal comma.
  EXPECT_EQ(FormatLocalizedFloat(1234567.891, 3, true), "1\u202F234\u202F567,891");
}

using Bytes = std::vector<std::uint8_t>;

// Bytes 01 02 read as 258 big-endian and 513 little-endian. Lengths 1, 2 and 4 give uint8, uint16
// and uint32; length 2 with decimals gives a double. Any other length inside the buffer, including
// 0, yields a present 0.
TEST(HexToNum, FieldsOrdersAndShortBuffers) {
  const Bytes b{0x01, 0x02, 0x03, 0x04, 0xD2};
  struct Case {
    int bigEndian, start, length, decimals;
    HexValue want;
  };
  const Case cases[] = {
      {1, 0, 2, 0, std::uint16_t{258}},
      {0, 0, 2, 0, std::uint16_t{513}},
      {5, 0, 2, 0, std::uint16_t{258}},  // any non-zero flag is big-endian
      {1, 0, 2, 1, 25.8},
      {1, 2, 1, 0, std::uint8_t{3}},
      {1, 2, 1, 3, std::uint8_t{3}},  // no decimals on a single byte
      {1, 0, 4, 0, std::uint32_t{0x01020304}},
      {0, 0, 4, 0, std::uint32_t{0x04030201}},
      {0, 1, 4, 0, std::uint32_t{0xD2040302}},
      {1, 0, 3, 0, 0},
      {1, 0, 0, 0, 0},
      {1, 5, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto got = HexToNum(&b, c.bigEndian, c.start, c.length, c.decimals);
    ASSERT_TRUE(got.has_value()) << c.start << "/" << c.length;
    EXPECT_EQ(*got, c.want) << c.start << "/" << c.length << "/" << c.decimals;
  }
  // A null buffer, a negative start or a range past the end gives no value at all. Case 3/3 shows
  // the range check comes before the length rule.
  EXPECT_FALSE(HexToNum(nullptr, 1, 0, 2, 0));
  EXPECT_FALSE(HexToNum(&b, 1, 4, 2, 0));
  EXPECT_FALSE(HexToNum(&b, 1, 2, 4, 0));
  EXPECT_FALSE(HexToNum(&b, 1, 5, 1, 0));
  EXPECT_FALSE(HexToNum(&b, 1, 3, 3, 0));  // a short buffer wins over a bad length
  EXPECT_FALSE(HexToNum(&b, 1, -1, 2, 0));
  const Bytes empty;
  EXPECT_FALSE(HexToNum(&empty, 1, 0, 1, 0));
}

// 0x04D2 = 1234: two multiplications by 0.1, not a division by 100.
TEST(HexToNum, DecimalsMultiplyByATenthEachTime) {
  const Bytes b{0x04, 0xD2};
  auto got = HexToNum(&b, 1, 0, 2, 2);
  ASSERT_TRUE(got);
  // 1234 times 0.1 twice lands on 12.340000000000002, which is not the double nearest 12.34.
  double v = std::get<double>(*got);
  EXPECT_EQ(v, 12.340000000000002);
  EXPECT_NE(v, 12.34);
  EXPECT_EQ(HexValueToDouble(*got), v);
  // A uint32 above the int32 range widens exactly.
  EXPECT_EQ(HexValueToDouble(HexValue{std::uint32_t{4000000000u}}), 4e9);
}

TEST(RoundToDecimal, HalfAwayFromZero) {
  struct Case {
    double value;
    int places;
    double want;
  };
  const Case cases[] = {
      {2.5, 0, 3}, {-2.5, 0, -3}, {0.5, 0, 1}, {1.005, 2, 1.0},  // 100.49999999999999 after scaling
      {2.675, 2, 2.68}, {12.344, 2, 12.34}, {-12.345, 2, -12.35}, {1234.5, -2, 1200},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundToDecimal(c.value, c.places), c.want) << c.value << " " << c.places;
}

TEST(ParseRegisterAddress, DigitsOnlyWithinSixteenBits) {
  const struct {
    const char* text;
    std::optional<std::uint16_t> want;
  } cases[] = {{"8", 8},           {"08", 8},           {"0", 0},           {"65535", 65535},
               {"164", 164},       {"65536", {}},       {"8abc", {}},       {"8 ", {}},
               {" 8", {}},         {"-8", {}},          {"+8", {}},         {"", {}},
               {"8.0", {}},        {"99999999999", {}}};
  for (const auto& c : cases) EXPECT_EQ(ParseRegisterAddress(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace veltora::tool
