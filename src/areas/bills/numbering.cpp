// Invoice numbers: prefix, two year digits, and a serial padded with zeros
// so that the number fills 16 bytes. The serial runs per outlet, prefix and
// year; a new year starts again at the configured start number.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utility>

#include "areas/bills/service.hpp"
#include "areas/bills/store.hpp"
#include "base/text.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "time/business_time.hpp"

namespace plivon::bills {
namespace {

constexpr std::size_t kNumberWidth = 16;

// A signed decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_serial(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated as a negative number, which reaches INT64_MIN too.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        value = -value;
    }
    return value;
}

std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string document_number_year(std::string_view year_mode, int year, unsigned month) {
    // The Indian financial year runs from April to March.
    const int y = (year_mode == "calendar" || month >= 4) ? year : year - 1;
    return fmt::format("{:02}", ((y % 100) + 100) % 100);
}

std::string next_document_number(std::string_view prefix, std::string_view yy, const std::optional<std::string>& last,
                                 std::int64_t start_number) {
    const std::size_t offset = prefix.size() + 2;
    std::int64_t last_serial = 0;
    if (last && last->size() > offset) last_serial = parse_serial(std::string_view(*last).substr(offset)).value_or(0);
    const std::int64_t start = start_number >= 2 ? start_number : 1;
    const std::int64_t base = std::max(last_serial, start - 1);
    // A serial at the top of the range stays there rather than wrapping.
    const std::int64_t next = base == std::numeric_limits<std::int64_t>::max() ? base : base + 1;
    const std::size_t width = offset < kNumberWidth ? std::max<std::size_t>(kNumberWidth - offset, 1) : 1;
    return fmt::format("{}{}{:0{}}", prefix, yy, next, width);
}

std::int64_t start_number_setting(const std::optional<std::string>& settings_json, std::string_view key) {
    if (!settings_json) return 0;
    auto parsed = nlohmann::json::parse(*settings_json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return 0;
    auto found = parsed.find(key);
    if (found == parsed.end()) return 0;
    if (found->is_number_integer()) {
        // An unsigned value beyond the signed range does not count.
        if (found->is_number_unsigned() &&
            found->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return 0;
        }
        return found->get<std::int64_t>();
    }
    return 0;
}

std::expected<std::string, db::DbError> mint_bill_number(db::Connection& conn, std::string_view business_id,
                                                         std::string_view outlet_id, std::string_view business_date,
                                                         SystemTime now) {
    // The till's counter prefix, when this device is bound to a counter.
    std::optional<std::string> till_part;
    if (auto v = runtime::app_setting_get(conn, runtime::keys::kLocalCounterPrefix); v && *v) {
        till_part = std::string(base::trim_white_space(**v));
    }

    std::string outlet_part = "B";
    std::optional<std::string> settings;
    std::string year_mode = "india_fy";
    if (auto row = store::outlet_numbering(conn, outlet_id); row && *row) {
        if ((*row)->bill_number_prefix) outlet_part = *(*row)->bill_number_prefix;
        settings = std::move((*row)->settings);
        year_mode = std::move((*row)->bill_year_mode);
    }

    std::string prefix = outlet_part;
    if (till_part && !till_part->empty()) {
        prefix += *till_part;
        if (prefix.back() != '-') prefix.push_back('-');
    }
    const std::int64_t start = start_number_setting(settings, "bill_start_number");

    auto day = time::parse_calendar_date(business_date);
    if (!day) {
        // A business date that carries more than a date: today in the
        // outlet's zone.
        std::optional<std::string_view> outlet;
        if (!outlet_id.empty()) outlet = outlet_id;
        auto zone = time::outlet_timezone(conn, outlet, business_id);
        if (!zone) return std::unexpected(std::move(zone.error()));
        day = time::parse_calendar_date(time::local_date_string(*zone, now));
    }
    std::string yy = "00";
    if (day) {
        yy = document_number_year(year_mode, static_cast<int>(day->year()), static_cast<unsigned>(day->month()));
    }

    const std::string space = prefix + yy;
    // The index range of texts that start with the namespace, then the exact
    // test; the longest, then greatest, number is the highest serial.
    std::optional<std::string> last;
    if (auto found = store::highest_bill_number(conn, outlet_id, space, static_cast<std::int64_t>(code_points(space)));
        found && *found) {
        last = std::move(**found);
    }
    return next_document_number(prefix, yy, last, start);
}

}  // namespace plivon::bills
