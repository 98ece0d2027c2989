/*
 * ParseDecimal reads a text into a Decimal of digit strings, and Units turns that into a scaled
 * integer by digit arithmetic alone. The other helpers check decimal places against a card
 * precision, print thousandths and convert between thousandths and card units through CardScale.
 */
#include "util/tool/money.h"

namespace veltora::tool {

namespace {

constexpr std::size_t kMaxWholeDigits = 15;  // 10^15 in thousandths still fits in 64 bits
constexpr std::size_t kMaxFractionDigits = 30;

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool Decimal::isZero() const { return whole.empty() && fraction.find_first_not_of('0') == std::string::npos; }

std::optional<Decimal> ParseDecimal(std::string_view t) {
  Decimal d;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) d.negative = t[i++] == '-';
  std::size_t start = i;
  while (i < t.size() && digit(t[i])) ++i;
  std::string_view whole = t.substr(start, i - start);
  std::string_view fraction;
  bool separator = i < t.size() && (t[i] == '.' || t[i] == ',');
  if (separator) {
    std::size_t f = ++i;
    while (i < t.size() && digit(t[i])) ++i;
    fraction = t.substr(f, i - f);
  }
  // Anything left unread fails the parse, such as a second separator in "1.2.3" or a blank, and so
  // does a lone sign or separator.
  if (i != t.size() || (whole.empty() && fraction.empty())) return std::nullopt;
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  if (whole.size() > kMaxWholeDigits || fraction.size() > kMaxFractionDigits) return std::nullopt;
  d.whole = std::string(whole);
  d.fraction = std::string(fraction);
  // "-0.00" is read as zero without sign.
  if (d.isZero()) d.negative = false;
  return d;
}

std::int64_t Units(const Decimal& d, std::int64_t scale, Round round) {
  std::size_t places = 0;
  // The number of decimal places is the count of divisions by ten: 3 for 1000, 2 for 100, 0 for 1.
  // "12.5" at 1000 gives 12, then 125, 1250, 12500.
  for (std::int64_t s = scale; s > 1; s /= 10) ++places;
  std::int64_t v = 0;
  for (char c : d.whole) v = v * 10 + (c - '0');
  for (std::size_t k = 0; k < places; ++k) v = v * 10 + (k < d.fraction.size() ? d.fraction[k] - '0' : 0);
  // Only the first dropped digit decides: "1.2345" at 1000 gives 1234 and then 1235. The magnitude
  // is rounded before the sign is applied, so a negative amount rounds away from zero.
  if (round == Round::halfUp && places < d.fraction.size() && d.fraction[places] >= '5') ++v;
  return d.negative ? -v : v;
}

std::optional<std::int64_t> ParseThousandths(std::string_view text, Round round) {
  auto d = ParseDecimal(text);
  if (!d) return std::nullopt;
  return Thousandths(*d, round);
}

bool DecimalPlaceIsZero(const Decimal& d, std::size_t k) {
  return k == 0 || d.fraction.size() < k || d.fraction[k - 1] == '0';
}

bool FitsCardPrecision(const Decimal& d, std::int64_t precision) {
  if (precision == 2) return DecimalPlaceIsZero(d, 3);
  if (precision == 1) return DecimalPlaceIsZero(d, 1) && DecimalPlaceIsZero(d, 2) && DecimalPlaceIsZero(d, 3);
  return true;
}

std::string ThousandthsText(std::int64_t v, char separator) {
  // Through unsigned, so the smallest value has a magnitude too.
  std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  // The remainder is padded to three digits: -5 gives "-0.005".
  std::string frac = std::to_string(m % 1000);
  return (v < 0 ? "-" : "") + std::to_string(m / 1000) + separator + std::string(3 - frac.size(), '0') + frac;
}

std::int64_t CardScale(std::int64_t precision) { return precision == 3 ? 1000 : precision == 2 ? 100 : 1; }

std::int64_t CardUnitsToThousandths(std::int64_t units, std::int64_t precision) {
  // The factor is 1 at precision 3, 10 at 2 and 1000 otherwise: 25 units at precision 2 give 250.
  return units * (1000 / CardScale(precision));
}

std::optional<std::int64_t> ThousandthsToCardUnits(std::int64_t thousandths, std::int64_t precision) {
  std::int64_t per = 1000 / CardScale(precision);
  // 1234 thousandths at precision 2 are not a whole number of hundredths and give nothing; 1230
  // gives 123.
  if (thousandths % per != 0) return std::nullopt;
  return thousandths / per;
}

}  // namespace veltora::tool
