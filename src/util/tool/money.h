// Decimal amounts as exact integers: the one reader and writer of money,
// volume and price texts. An amount is held in units of 1/scale (thousandths
// in the store's texts, card units on a card) and never passes through a
// binary double.
//
//   auto a = tool::ParseDecimal("12,5");             // 12.5, either separator
//   tool::Units(*a, 1000, tool::Round::down);        // 12500
//   tool::ThousandthsText(12500);                    // "12.500"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::tool {

// A decimal text as written: an optional sign, digits, and "." or "," with
// more digits; ".5" and "5." are read, exponents, grouping, blanks, "NaN" and
// "Inf" are not. At most 15 whole digits (leading zeros aside) and 30 decimals.
struct Decimal {
  bool negative = false;
  std::string whole;     // without leading zeros; empty for 0
  std::string fraction;  // as written
  bool isZero() const;
};
std::optional<Decimal> ParseDecimal(std::string_view text);

enum class Round {
  down,    // towards zero: what a card applies of an amount
  halfUp,  // half away from zero: how a stored amount is shown with three places
};

// The amount in units of 1/scale (scale 1, 10, 100 or 1000).
std::int64_t Units(const Decimal& d, std::int64_t scale, Round round);
inline std::int64_t Thousandths(const Decimal& d, Round round) { return Units(d, 1000, round); }

// The text read as thousandths; nothing when it is no decimal number.
std::optional<std::int64_t> ParseThousandths(std::string_view text, Round round = Round::down);

// True when the k-th decimal (k from 1) is absent or "0".
bool DecimalPlaceIsZero(const Decimal& d, std::size_t k);
// The decimal-place rule of a card amount at a station precision: at 2 the
// third decimal must be absent or 0, at 1 the first three; 3 (and any other
// precision) allows all.
bool FitsCardPrecision(const Decimal& d, std::int64_t precision);

// Thousandths as text with three decimals ("%.3f"), `separator` between.
std::string ThousandthsText(std::int64_t thousandths, char separator = '.');

// Card amounts: the scale of a station or card precision (3 thousandths,
// 2 hundredths, anything else whole units), and conversions between card
// units and thousandths.
std::int64_t CardScale(std::int64_t precision);
std::int64_t CardUnitsToThousandths(std::int64_t units, std::int64_t precision);
// Thousandths as card units; nothing when they do not divide exactly.
std::optional<std::int64_t> ThousandthsToCardUnits(std::int64_t thousandths, std::int64_t precision);

// The largest card amount: an unsigned 32-bit number of card units.
inline constexpr std::int64_t kMaxCardUnits = 4294967295;

}  // namespace veltora::tool
