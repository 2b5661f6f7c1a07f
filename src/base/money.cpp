#include "base/money.hpp"

#include <cmath>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plivon::base {

double round_cents(double value) { return std::round(value * 100.0) / 100.0; }

double round_to_unit(double value, double unit) {
    if (!(unit > 0)) return value;
    return std::round(value / unit) * unit;
}

std::optional<double> parse_round_off_unit(std::string_view text) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_number()) return std::nullopt;
    const double unit = parsed.get<double>();
    if (!std::isfinite(unit)) return std::nullopt;
    return unit;
}

}  // namespace plivon::base
