/*
 * Rounds and prints amounts held as doubles, and reads the unit that round_to_unit takes.
 */
#include "base/money.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace plivon::base {

double round_cents(double value) { return std::round(value * 100.0) / 100.0; }

std::string money_text(double value) {
    std::string text = fmt::format("{:.2f}", value);
    // A negative amount smaller than half a paisa prints as "-0.00".
    if (text == "-0.00") text.erase(0, 1);
    return text;
}

double round_to_unit(double value, double unit) {
    // Written as a negation so that a NaN unit also leaves the value unchanged.
    if (!(unit > 0)) return value;
    // With unit 0.5, 12.3 gives 24.6, which rounds to 25 and so to 12.5.
    return std::round(value / unit) * unit;
}

std::optional<double> parse_round_off_unit(std::string_view text) {
    // With exceptions off, malformed or empty text comes back as a discarded value.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_number()) return std::nullopt;
    const double unit = parsed.get<double>();
    if (!std::isfinite(unit)) return std::nullopt;
    return unit;
}

}  // namespace plivon::base
