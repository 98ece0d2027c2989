#include "util/tool/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace veltora::tool {
namespace {

using namespace std::chrono;

// Each test case runs in its own process (discovered per case), so the zone
// set here does not leak into another case.
void setZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

Time utc(const char* text) { return ParseUTCStrTime(text).value(); }

struct ZoneCase {
  const char* tz;
  const char* boardAsUtc;  // board timestamp of the instant, read as UTC
  const char* local;       // the instant as local text
};

// The instant 2024-06-30 09:45:02 UTC in three zones: ahead, none, behind.
TEST(BoardTime, AbsoluteOffsetRuleInThreeZones) {
  const ZoneCase cases[] = {
      {"Asia/Shanghai", "2024-06-30 17:45:02", "2024-06-30 17:45:02"},
      {"UTC", "2024-06-30 09:45:02", "2024-06-30 09:45:02"},
      // Five hours behind also adds five hours.
      {"America/Bogota", "2024-06-30 14:45:02", "2024-06-30 04:45:02"},
  };
  const Time instant = utc("2024-06-30 09:45:02");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setZone(c.tz);
    std::uint32_t board = TimeToLocaltimestamp(instant);
    EXPECT_EQ(board, static_cast<std::uint32_t>(utc(c.boardAsUtc).time_since_epoch().count()));
    EXPECT_EQ(McuTimeToString(board), c.local);
    EXPECT_EQ(TimeToLocalStrTime(instant), c.local);
    EXPECT_EQ(TimeStringToUTCObj(c.local), instant);
  }
}

TEST(BoardTime, NowCarriesTheOffset) {
  setZone("Asia/Shanghai");
  auto before = floor<seconds>(system_clock::now()).time_since_epoch().count();
  std::int64_t board = GetLocalTimeToMcuTimestamp();
  auto after = floor<seconds>(system_clock::now()).time_since_epoch().count();
  EXPECT_GE(board, before + 8 * 3600);
  EXPECT_LE(board, after + 8 * 3600);
}

// Local text to UTC follows the rules of the text's own date, not of today.
TEST(TimeText, LocalToUtcUsesTheDatesOwnOffset) {
  setZone("Europe/Berlin");
  EXPECT_EQ(TimeStringToUTCObj("2024-01-15 12:00:00"), utc("2024-01-15 11:00:00"));
  EXPECT_EQ(TimeStringToUTCObj("2024-07-15 12:00:00"), utc("2024-07-15 10:00:00"));
  EXPECT_EQ(TimeToLocalStrTime(utc("2024-07-15 10:00:00")), "2024-07-15 12:00:00");
}

TEST(TimeText, UnreadableTextIsTheZeroTime) {
  setZone("UTC");
  for (const char* bad : {"", "garbage", "2024-06-30T17:45:02", "2024-02-30 00:00:00"})
    EXPECT_EQ(TimeToUTCStrTime(TimeStringToUTCObj(bad)), "0001-01-01 00:00:00") << bad;
}

TEST(TimeText, DecOneSecond) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2024-01-01 00:00:00", "2023-12-31 23:59:59"},
      {"2024-03-01 00:00:00", "2024-02-29 23:59:59"},
      {"2023-03-01 00:00:00", "2023-02-28 23:59:59"},
      {"2024-06-30 17:45:02", "2024-06-30 17:45:01"},
      {"0001-01-01 00:00:00", "0000-12-31 23:59:59"},
      {"", "2006-01-02 15:04:05"},
      {"2024-06-30", "2006-01-02 15:04:05"},
      {"2024-6-30 17:45:02", "2006-01-02 15:04:05"},
      {"2024-06-30 17:45:02 ", "2006-01-02 15:04:05"},
      {"2024-13-01 00:00:00", "2006-01-02 15:04:05"},
      {"2023-02-29 00:00:00", "2006-01-02 15:04:05"},
      {"2024-06-30 24:00:00", "2006-01-02 15:04:05"},
      {"2024-06-30 23:60:00", "2006-01-02 15:04:05"},
      {"2024-06-30 23:59:60", "2006-01-02 15:04:05"},
      {"2024-06-30 +1:00:00", "2006-01-02 15:04:05"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeDecOneSecond(c.in), c.out) << '"' << c.in << '"';
}

TEST(TimeText, UtcTextRoundTrip) {
  for (const char* t : {"1970-01-01 00:00:00", "2024-02-29 23:59:59", "2106-02-07 06:28:15", "1969-12-31 23:59:59"})
    EXPECT_EQ(TimeToUTCStrTime(utc(t)), t);
  EXPECT_EQ(utc("1970-01-01 00:00:01").time_since_epoch().count(), 1);
}

// Years of four digits are written by hand; the ones around them keep the
// general form's width and sign.
TEST(TimeText, YearsBeyondFourDigits) {
  const Time last = utc("9999-12-31 23:59:59");
  const Time first = utc("0000-01-01 00:00:00");
  EXPECT_EQ(TimeToUTCStrTime(last), "9999-12-31 23:59:59");
  EXPECT_EQ(TimeToUTCStrTime(last + seconds(1)), "10000-01-01 00:00:00");
  EXPECT_EQ(TimeToUTCStrTime(first), "0000-01-01 00:00:00");
  EXPECT_EQ(TimeToUTCStrTime(first - seconds(1)), "-001-12-31 23:59:59");
}

}  // namespace
}  // namespace veltora::tool
