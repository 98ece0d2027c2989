#include "util/tool/number.h"

#include <atomic>
#include <charconv>
#include <cmath>

namespace veltora::tool {

namespace {

// The printer of the convention chosen at the last login; English at start.
std::atomic<bool> frenchPrinter{false};

constexpr int maxDecimals = 1100;  // beyond the last non-zero digit of any double

// Appends the digits with `mark` between groups of three from the right.
void appendGrouped(std::string& out, std::string_view digits, std::string_view mark) {
  std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += mark;
    out += digits[i];
  }
}

}  // namespace

void SetLocalDecimalSeparator(const std::string& separator) { frenchPrinter.store(separator == ","); }

char LocalDecimalSeparator() { return frenchPrinter.load() ? ',' : '.'; }

std::string FormatLocalizedFloat(double value, int decimals, bool grouping) {
  if (decimals < 0) decimals = 0;
  if (decimals > maxDecimals) decimals = maxDecimals;
  const char sep = LocalDecimalSeparator();
  if (!std::isfinite(value)) {
    std::string text = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
    text += sep;
    text.append(static_cast<std::size_t>(decimals), '0');
    return text;
  }
  // On the stack: amounts are written for every row of a page.
  char digits[320 + maxDecimals];
  auto res = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
  std::string_view buf(digits, static_cast<std::size_t>(res.ptr - digits));
  // -0.0, or a small negative value rounded to zero: shown as zero.
  if (buf.front() == '-' && buf.find_first_not_of("-0.") == std::string_view::npos) buf.remove_prefix(1);
  bool negative = buf.front() == '-';
  std::size_t dot = buf.find('.');
  std::string_view whole = buf.substr(negative ? 1 : 0, (dot == std::string_view::npos ? buf.size() : dot) - (negative ? 1 : 0));
  std::string text;
  text.reserve(buf.size() + (grouping ? whole.size() : 0));
  if (negative) text += '-';
  if (grouping) appendGrouped(text, whole, sep == ',' ? "\u202F" : ",");
  else text += whole;
  if (dot != std::string_view::npos) {
    text += sep;
    text += buf.substr(dot + 1);
  }
  return text;
}

std::string FormatLocalizedFloatNum(double value) { return FormatLocalizedFloat(value, 3, thousandth); }

std::string FormatLocalizedFloatNoGroup(double value) { return FormatLocalizedFloat(value, 2, false); }

double HexValueToDouble(const HexValue& v) {
  return std::visit([](auto x) { return static_cast<double>(x); }, v);
}

std::optional<HexValue> HexToNum(const std::vector<std::uint8_t>* buf, int bigEndian, int start, int length,
                                 int decimals) {
  if (buf == nullptr || start < 0 || length < 0) return std::nullopt;
  if (buf->size() < static_cast<std::size_t>(start) + static_cast<std::size_t>(length)) return std::nullopt;
  if (length != 1 && length != 2 && length != 4) return HexValue{0};
  const std::uint8_t* p = buf->data() + start;
  if (length == 1) return HexValue{p[0]};
  std::uint32_t raw = 0;
  for (int i = 0; i < length; ++i) {
    std::uint32_t b = bigEndian != 0 ? p[i] : p[length - 1 - i];
    raw = (raw << 8) | b;
  }
  if (decimals > 0) {
    double v = raw;
    for (int i = 0; i < decimals; ++i) v *= 0.1;
    return HexValue{v};
  }
  if (length == 2) return HexValue{static_cast<std::uint16_t>(raw)};
  return HexValue{raw};
}

double RoundToDecimal(double value, int places) {
  // Whole powers of ten are exact; 10^-n is not, and the C libraries' pow
  // differ in its last bit.
  if (places < 0) {
    double step = std::pow(10.0, -places);
    return std::round(value / step) * step;
  }
  double scale = std::pow(10.0, places);
  return std::round(value * scale) / scale;
}

std::optional<std::uint16_t> ParseRegisterAddress(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace veltora::tool
