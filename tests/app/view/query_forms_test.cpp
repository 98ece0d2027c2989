// The pure pieces of the transaction and totals lists: number texts of the row
// maps, paging arithmetic, the totals' date bounds and the filter's validation.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "app/view/gunInfoQuery.h"
#include "util/tool/time.h"

namespace veltora::view {
namespace {

// The saturation bound PageOf gives for a limit or offset too large to hold.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Shortest round-trip digits in fixed form for decimal exponents from -4 to 5 and exponent form
// outside them: 100000 stays plain while 1000000 becomes "1e+06", and 0.1 + 0.2 shows all
// seventeen digits it needs to round-trip.
TEST(QueryForms, CoordinateIsShortestWithExponentOutsideMinusFourToFive) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {22.543, "22.543"},
      {-113.5, "-113.5"},
      {100000, "100000"},
      {999999.9, "999999.9"},
      {123456.7, "123456.7"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {-2.5e7, "-2.5e+07"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const Case& c : cases) EXPECT_EQ(CoordinateText(c.value), c.text) << c.value;
}

// Three decimals taken from the double's exact value, ties away from zero, and the sign kept even
// when the digits are all zero, as -0.0001 shows.
TEST(QueryForms, WorkbookAmountIsTheExactValueWithHalvesAwayFromZero) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {12.34, "12.340"},
      {0, "0.000"},
      {-2.5, "-2.500"},
      // Exact ties (odd sixteenths) go away from zero, not to the even digit.
      {0.0625, "0.063"},
      {-0.0625, "-0.063"},
      {0.3125, "0.313"},
      {123456789.0625, "123456789.063"},
      // The double nearest 1.0005 lies below the half: rounding value × 1000
      // would wrongly give 1.001.
      {1.0005, "1.000"},
      {0.0015, "0.002"},
      {-0.0001, "-0.000"},
      {1234567.891, "1234567.891"},
      {1e15 + 0.25, "1000000000000000.250"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExcelAmountText(c.value), c.text) << c.value;
}

// The offset is (page - 1) × limit with pages below 1 read as 1, e.g. page "3" and limit "20" give
// offset 40; a page that is not a number also counts as 1, while a limit that is not a whole
// number, such as " 20" or "20x", gives limit 0 and offset 0.
TEST(QueryForms, PagingReadsIntegersAndSaturates) {
  struct Case {
    const char* page;
    const char* limit;
    std::int64_t wantLimit;
    std::int64_t wantOffset;
  } cases[] = {
      {"", "", 0, 0},
      {"1", "20", 20, 0},
      {"0", "20", 20, 0},
      {"", "20", 20, 0},
      {"3", "20", 20, 40},
      {"+2", "20", 20, 20},
      {"-3", "10", 10, 0},
      {"x", "20", 20, 0},
      {"2", " 20", 0, 0},
      {"2", "20x", 0, 0},
      {"2", "-", 0, 0},
      // A negative limit takes every row and skips none.
      {"3", "-1", -1, 0},
      {"5", "-99999999999999999999", -1, 0},
      // Huge texts saturate instead of wrapping round to a negative skip.
      {"99999999999999999999", "20", 20, kMax},
      {"9223372036854775807", "9223372036854775807", kMax, kMax},
      {"2", "99999999999999999999", kMax, kMax},
      {"-9223372036854775808", "2", 2, 0},
  };
  for (const Case& c : cases) {
    PageWindow w = PageOf(c.page, c.limit);
    EXPECT_EQ(w.limit, c.wantLimit) << c.page << " / " << c.limit;
    EXPECT_EQ(w.offset, c.wantOffset) << c.page << " / " << c.limit;
  }
  // The full int64 range is read, and leading zeros are ignored.
  EXPECT_EQ(ParsePageNumber("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ParsePageNumber("0042"), 42);
}

// Type "1" keeps the first ten characters and type "2" the first seven, or the whole text when it
// is shorter; any other type, "01" included, parses the text and steps one second back, and text
// that does not parse gives the fixed text the last case shows.
TEST(QueryForms, TotalDateBoundsFollowDataType) {
  struct Case {
    const char* dataType;
    const char* text;
    const char* bound;
  } cases[] = {
      {"1", "2024-06-01 00:00:00", "2024-06-01"},
      {"1", "2024-06-30 23:59:59", "2024-06-30"},
      {"1", "2024-06-", "2024-06-"},
      {"2", "2024-06-01 00:00:00", "2024-06"},
      {"2", "2024", "2024"},
      {"4", "2024-06-01 00:00:00", "2024-05-31 23:59:59"},
      {"4", "2024-06-30 23:59:59", "2024-06-30 23:59:58"},
      {"", "2024-01-01 00:00:00", "2023-12-31 23:59:59"},
      {"01", "2024-06-01 00:00:00", "2024-05-31 23:59:59"},
      {"3", "not a date", "2006-01-02 15:04:05"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool::TotalDateBound(c.dataType, c.text), c.bound) << c.dataType << " " << c.text;
}

// Members are checked in the order card number, card id, device number, gun number, and the key of
// the first failure is returned; an empty member passes.
TEST(QueryForms, ValidationNamesTheFirstBadMemberInItsOrder) {
  struct Case {
    const char* cardNum;
    const char* cardId;
    const char* devNum;
    const char* gunNum;
    const char* key;
  } cases[] = {
      {"", "", "", "", ""},
      {"1234567890", "AB12cd34", "7", "32", ""},
      {"12a", "", "", "", "CardNumInputError"},
      {"12345678901", "", "", "", "CardNumInputError"},
      {"", "AB-1", "", "", "CardIdInputError"},
      {"", "123456789", "", "", "CardIdInputError"},
      {"", "", "12a", "", "DevNumInputError"},
      {"", "", "", "1 ", "GunNumInputError"},
      {"", "", "", "-1", "GunNumInputError"},
      {"x", "", "", "x", "CardNumInputError"},
      {"", "%", "x", "", "CardIdInputError"},
      {"", "", "x", "x", "DevNumInputError"},
  };
  for (const Case& c : cases) {
    // A fresh config per case so no member carries over from the previous one.
    dataConfigDefine cfg;
    cfg.CardNum = c.cardNum, cfg.CardID = c.cardId, cfg.DevNum = c.devNum, cfg.GunNum = c.gunNum;
    EXPECT_EQ(ValidateDataConfig(cfg), c.key) << c.cardNum << "|" << c.cardId << "|" << c.devNum << "|" << c.gunNum;
  }
  // Members the checks do not cover take any text.
  dataConfigDefine other;
  // These members pass whatever text they hold.
  other.DataType = "x", other.AccountId = "a'b", other.Mode = "%", other.StarTime = "?", other.EndTime = "\n";
  EXPECT_EQ(ValidateDataConfig(other), "");
}

}  // namespace
}  // namespace veltora::view
