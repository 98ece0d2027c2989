/*
 * Converts between instants, board timestamps and "YYYY-MM-DD hh:mm:ss" texts. parseFields splits
 * a text into Fields after checking its layout, digits and calendar date. fieldsAsUtc reads Fields
 * as a UTC instant, and formatFields writes Fields back with a hand-built fast path. Local-time
 * conversions go through the platform's LocalTime, LocalToUtc and LocalOffsetSeconds. Board
 * timestamps add or subtract the absolute offset of the current moment.
 */
#include "util/tool/time.h"

#include <ctime>
#include <cstdlib>

#include <fmt/core.h>

#include "platform/os.h"

namespace veltora::tool {

namespace {

using namespace std::chrono;

std::int64_t absOffsetNow() {
  std::time_t now = std::time(nullptr);
  // The sign is dropped: UTC+8 and UTC-8 both give 28800.
  return std::labs(platform::LocalOffsetSeconds(now));
}

struct Fields {
  int year, month, day, hour, minute, second;
};

// Written by hand for the years 0 to 9999 with every field in its range:
// a list page shows two times per row, and the general formatter costs more
// than the rest of the row's times together.
std::string formatFields(const Fields& f) {
  const bool plain = f.year >= 0 && f.year <= 9999 && f.month >= 0 && f.month <= 99 && f.day >= 0 && f.day <= 99 &&
                     f.hour >= 0 && f.hour <= 99 && f.minute >= 0 && f.minute <= 99 && f.second >= 0 && f.second <= 99;
  if (!plain) return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second);
  std::string out = "0000-00-00 00:00:00";
  auto two = [&out](std::size_t at, int v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  // The year goes in as two pairs: 2024 writes "20", then "24".
  two(0, f.year / 100);
  two(2, f.year % 100);
  two(5, f.month);
  two(8, f.day);
  two(11, f.hour);
  two(14, f.minute);
  two(17, f.second);
  return out;
}

// Reads n decimal digits starting at `at`; the caller must ensure the text is long enough, as
// parseFields does by checking for a size of 19 first.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<Fields> parseFields(std::string_view s) {
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  Fields f{};
  if (!digits(s, 0, 4, f.year) || !digits(s, 5, 2, f.month) || !digits(s, 8, 2, f.day) || !digits(s, 11, 2, f.hour) ||
      !digits(s, 14, 2, f.minute) || !digits(s, 17, 2, f.second))
    return std::nullopt;
  // ok() rejects month 0, day 0 and dates such as 2023-02-29.
  if (!year_month_day(year(f.year), month(f.month), day(f.day)).ok()) return std::nullopt;
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  return f;
}

Time fieldsAsUtc(const Fields& f) {
  sys_days d = year_month_day(year(f.year), month(f.month), day(f.day));
  return Time(d) + hours(f.hour) + minutes(f.minute) + seconds(f.second);
}

}  // namespace

std::uint32_t GetLocalTimeToMcuTimestamp() {
  return TimeToLocaltimestamp(floor<seconds>(system_clock::now()));
}

std::uint32_t TimeToLocaltimestamp(Time t) {
  // Example: 1 700 000 000 at UTC+8 gives 1 700 028 800; the sum is then narrowed to 32 bits.
  return static_cast<std::uint32_t>(t.time_since_epoch().count() + absOffsetNow());
}

std::string McuTimeToString(std::uint32_t mcuTime) {
  return TimeToLocalStrTime(Time(seconds(static_cast<std::int64_t>(mcuTime) - absOffsetNow())));
}

std::string TimeToLocalStrTime(Time t) {
  std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm lt{};
  // An instant the platform cannot convert gives an empty text.
  if (!platform::LocalTime(tt, lt)) return {};
  return formatFields({lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec});
}

// Unlike board timestamps (absolute offset of now), this follows the zone's rules for the given date.
Time TimeStringToUTCObj(std::string_view text) {
  Fields f = parseFields(text).value_or(Fields{1, 1, 1, 0, 0, 0});
  std::tm lt{};
  lt.tm_year = f.year - 1900;
  lt.tm_mon = f.month - 1;
  lt.tm_mday = f.day;
  lt.tm_hour = f.hour;
  lt.tm_min = f.minute;
  lt.tm_sec = f.second;
  // -1 lets the zone rules decide whether daylight saving applies on that date.
  lt.tm_isdst = -1;
  lt.tm_wday = -1;  // stays -1 only when the conversion fails (-1 is also a valid instant)
  std::time_t t = platform::LocalToUtc(lt);
  // A failed conversion falls back to the board rule: the fields are read as UTC, minus the
  // absolute offset of now.
  if (t == static_cast<std::time_t>(-1) && lt.tm_wday == -1) return fieldsAsUtc(f) - seconds(absOffsetNow());
  return Time(seconds(t));
}

std::string TimeDecOneSecond(std::string_view text) {
  auto f = parseFields(text);
  if (!f) return "2006-01-02 15:04:05";
  // The step is done in UTC arithmetic, so no zone change interferes: "2024-03-01 00:00:00" gives
  // "2024-02-29 23:59:59".
  return TimeToUTCStrTime(fieldsAsUtc(*f) - seconds(1));
}

std::string TotalDateBound(std::string_view dataType, std::string_view text) {
  // substr from position 0 never throws; a text shorter than the count is returned whole.
  if (dataType == "1") return std::string(text.substr(0, 10));
  if (dataType == "2") return std::string(text.substr(0, 7));
  return TimeDecOneSecond(text);
}

std::string TimeToUTCStrTime(Time t) {
  // floor rounds toward the past, so instants before 1970 still get a time of day between 00:00:00
  // and 23:59:59.
  sys_days d = floor<days>(t);
  year_month_day ymd(d);
  hh_mm_ss<seconds> hms(t - d);
  return formatFields({int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(hms.hours().count()),
                       int(hms.minutes().count()), int(hms.seconds().count())});
}

std::optional<Time> ParseUTCStrTime(std::string_view text) {
  auto f = parseFields(text);
  if (!f) return std::nullopt;
  return fieldsAsUtc(*f);
}

}  // namespace veltora::tool
