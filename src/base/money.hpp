#pragma once
// Money rounding. Amounts are doubles; every rounding of money rounds halves
// away from zero (std::round), to paise, to whole units or to a business's
// round-off unit.

#include <optional>
#include <string>
#include <string_view>

namespace plivon::base {

// The largest amount of money the server takes in one figure (a payment, an
// order line). Beyond it a value is a typing slip, and sums of such values
// could stop being finite numbers.
inline constexpr double kMaxMoneyAmount = 1e12;
// The same bound as written in refusals.
inline constexpr std::string_view kMaxMoneyAmountText = "1000000000000";

// round(x * 100) / 100
double round_cents(double value);
// An amount as a person reads it, to two places ("1234.50"). An amount that
// rounds to zero reads "0.00", never "-0.00".
std::string money_text(double value);
// round(x / unit) * unit; the value unchanged unless unit > 0.
double round_to_unit(double value, double unit);
// The text of a round-off setting as a number: one JSON number (integer or
// decimal, white space around it allowed); a JSON string, anything else or
// a number that is not finite gives none.
std::optional<double> parse_round_off_unit(std::string_view text);

}  // namespace plivon::base
