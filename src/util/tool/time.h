// Board timestamps and date-time texts ("2024-06-30 17:45:02").
//
// A board timestamp is Unix seconds plus the absolute UTC offset of the local
// zone at the moment of conversion, in both directions: the boards read it
// back as local time, so a value made and read on the same PC gives the same
// local text (west of UTC it is not the local wall time, by design).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::tool {

// Whole seconds; wide enough for the zero time 0001-01-01 00:00:00 UTC.
using Time = std::chrono::sys_seconds;

// Board timestamp of now / of the given instant (absolute offset of now).
std::uint32_t GetLocalTimeToMcuTimestamp();
std::uint32_t TimeToLocaltimestamp(Time t);

// Board timestamp minus the absolute offset of now, as local date-time text.
std::string McuTimeToString(std::uint32_t mcuTime);

// The instant as local date-time text (how stored UTC times are shown).
std::string TimeToLocalStrTime(Time t);

// Local date-time text to its UTC instant by the zone's rules for that date.
// A text that does not parse is read as 0001-01-01 00:00:00, converted the same way.
Time TimeStringToUTCObj(std::string_view text);

// The date-time one second earlier; a text that does not parse gives
// "2006-01-02 15:04:05".
std::string TimeDecOneSecond(std::string_view text);

// One date bound of the stored totals by their "data_type": "1" (days) the
// first 10 bytes, "2" (months) the first 7 bytes (the whole text when
// shorter), anything else the date-time one second earlier. The totals list
// and the export select by the same bounds.
std::string TotalDateBound(std::string_view dataType, std::string_view text);

// Date-time text of the instant in UTC (the stored form), and back. Parsing is
// strict: "YYYY-MM-DD hh:mm:ss", zero-padded, a real calendar date.
std::string TimeToUTCStrTime(Time t);
std::optional<Time> ParseUTCStrTime(std::string_view text);

}  // namespace veltora::tool
