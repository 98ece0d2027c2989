// Localised number texts, byte-field reading and rounding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltora::tool {

// Digit grouping handed to FormatLocalizedFloat by its callers: always clear.
inline constexpr bool thousandth = false;

// "," selects the French printer (decimal comma), any other text the English
// one (decimal point). Called at each login; read from any thread.
void SetLocalDecimalSeparator(const std::string& separator);
// '.' or ',': the separator the current printer uses.
char LocalDecimalSeparator();

// Fixed-point text with `decimals` places: the exact value of the double
// rounded ties-to-even, the current decimal separator, a zero result without
// sign; NaN and the infinities read "NaN", "+Inf", "-Inf" followed by the
// separator and `decimals` zeros. `grouping` groups the integer digits in
// threes ("," English, U+202F French).
std::string FormatLocalizedFloat(double value, int decimals, bool grouping);
// Three decimals, no grouping: money, volume, price and level values.
std::string FormatLocalizedFloatNum(double value);
// Two decimals, no grouping: progress percentages.
std::string FormatLocalizedFloatNoGroup(double value);

// An 8-, 16- or 32-bit field; a double when decimals were asked for; the
// integer 0 for a length other than 1, 2 or 4.
using HexValue = std::variant<std::uint8_t, std::uint16_t, std::uint32_t, int, double>;
double HexValueToDouble(const HexValue& v);

// Unsigned field of `length` bytes at `start`, big-endian when `bigEndian` is
// non-zero. With `decimals` above 0 a 2- or 4-byte value becomes a double
// multiplied by 0.1 once per decimal (stored values depend on that exact
// arithmetic). Nothing for an absent buffer or one shorter than start + length.
std::optional<HexValue> HexToNum(const std::vector<std::uint8_t>* buf, int bigEndian, int start, int length,
                                 int decimals);

// Scales by 10^places, rounds half away from zero, scales back.
double RoundToDecimal(double value, int places);

// A gun register address as the front end sends it: decimal digits only, 0 to
// 65535 ("8abc", "8 ", "-8", "+8" and "" are none). The API's checks and the
// gun manager read addresses through this one parse.
std::optional<std::uint16_t> ParseRegisterAddress(std::string_view text);

}  // namespace veltora::tool
