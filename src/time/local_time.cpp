/*
 * Works out which date and clock format an outlet shows and renders a stored timestamp with it.
 * The connection overload does the lookup: the outlet's row, then the business settings, then the
 * defaults. The pool overload borrows a connection for that lookup, and the kept variant puts a
 * static cache in front of it. Rendering touches no database: the caller passes in the format, the
 * zone and the current time.
 */
#include "time/local_time.hpp"
#include "base/text.hpp"

#include <fmt/format.h>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/kept.hpp"
#include "db/pool.hpp"
#include "time/business_time.hpp"

namespace plivon::time {
namespace {

struct SettingRow {
    std::string key;
    std::optional<std::string> value;
};
BOOST_DESCRIBE_STRUCT(SettingRow, (), (key, value))

struct OutletFormatRow {
    std::optional<std::string> date_format;
    std::optional<std::string> time_format;
};
BOOST_DESCRIBE_STRUCT(OutletFormatRow, (), (date_format, time_format))

// RFC 3339 with an offset, or a date and time without one taken as UTC
// (separated by a space or by 'T', with an optional fraction).
std::optional<SystemTime> read_stored_time(std::string_view text) {
    if (auto t = base::parse_timestamp(text)) return t;
    // A date such as 2025-03-14 fills indexes 0 to 9, so the separator sits at index 10; the size
    // test keeps that read in bounds.
    if (text.size() > 10 && text[10] == 'T') {
        std::string spaced(text);
        spaced[10] = ' ';
        // With 'T' only the form without an offset is left to read here.
        if (auto t = base::parse_timestamp(spaced)) return t;
    }
    return std::nullopt;
}

}  // namespace

std::expected<DateTimeFormat, db::DbError> outlet_date_time_format(db::Connection& conn,
                                                                   std::optional<std::string_view> outlet_id,
                                                                   std::string_view business_id) {
    // An empty string means "not chosen yet" from here to the defaults, so a column holding blanks
    // counts as unset. The two choices fall through separately: an outlet with a date format and a
    // NULL time format takes its clock from the settings.
    std::string date_choice;
    std::string time_choice;
    if (outlet_id) {
        // The id is used as given: an id with spaces around it finds no row.
        auto row = conn.query_one<OutletFormatRow>(
            "SELECT date_format, time_format FROM outlets WHERE id = ? AND business_id = ?", *outlet_id, business_id);
        if (!row) return std::unexpected(std::move(row.error()));
        // A missing outlet row is not an error; the settings below then decide.
        if (*row) {
            if ((*row)->date_format) date_choice = std::string(base::trim_white_space(*(*row)->date_format));
            if ((*row)->time_format) time_choice = std::string(base::trim_white_space(*(*row)->time_format));
        }
    }
    auto settings = conn.query_all<SettingRow>(
        "SELECT key, value FROM settings WHERE business_id = ? AND key IN ('date_format', 'time_format')", business_id);
    if (!settings) return std::unexpected(std::move(settings.error()));
    for (const SettingRow& s : *settings) {
        const std::string value = s.value ? trim_setting_quotes(*s.value) : std::string();
        if (value.empty()) continue;
        // The empty test keeps the outlet's choice ahead of the business setting.
        if (s.key == "date_format" && date_choice.empty()) date_choice = value;
        if (s.key == "time_format" && time_choice.empty()) time_choice = value;
    }
    if (date_choice.empty()) date_choice = kDefaultDateFormat;
    if (time_choice.empty()) time_choice = kDefaultTimeFormat;
    return DateTimeFormat{std::move(date_choice), std::move(time_choice)};
}

std::expected<DateTimeFormat, db::DbError> outlet_date_time_format(db::DbPool& pool,
                                                                   std::optional<std::string_view> outlet_id,
                                                                   std::string_view business_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return outlet_date_time_format(conn->get(), outlet_id, business_id);
}

std::expected<DateTimeFormat, db::DbError> kept_outlet_date_time_format(db::DbPool& pool,
                                                                        std::optional<std::string_view> outlet_id,
                                                                        std::string_view business_id) {
    static db::KeptValues<DateTimeFormat> kept;
    std::string key(business_id);
    if (outlet_id) {
        // The separator keeps the pair unambiguous: without it business "a" with outlet "bc" and
        // business "ab" with outlet "c" would share a key.
        key += '\x1f';
        key += *outlet_id;
    }
    return kept.get(pool, key,
                    [&](db::Connection& conn) { return outlet_date_time_format(conn, outlet_id, business_id); });
}

// The format texts are compared exactly, so a value other than "MM/DD/YYYY" prints day first and
// one other than "12h" prints the 24-hour clock.
std::string format_local_date_time(const DateTimeFormat& format, std::optional<std::string_view> stored,
                                   const TimeZone& zone, SystemTime now) {
    SystemTime at = now;
    if (stored) {
        const std::string_view text = base::trim_white_space(*stored);
        if (!text.empty()) {
            if (auto t = read_stored_time(text)) at = *t;
        }
    }
    const date::local_seconds local = zone.to_local(at);
    // The day is cut after the move to local time, so it follows the zone: 20:00 UTC on the 14th
    // at +05:30 prints 01:30 on the 15th. Flooring keeps the remainder within 0 to 24 hours for
    // times before 1970 too.
    const auto day = date::floor<date::days>(local);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<std::chrono::seconds> clock{local - day};
    const unsigned d = static_cast<unsigned>(ymd.day());
    const unsigned m = static_cast<unsigned>(ymd.month());
    const int y = static_cast<int>(ymd.year());
    std::string out = format.date_format == "MM/DD/YYYY" ? fmt::format("{:02}/{:02}/{:04}", m, d, y)
                                                         : fmt::format("{:02}/{:02}/{:04}", d, m, y);
    out.push_back(' ');
    const auto hour = static_cast<unsigned>(clock.hours().count());
    const auto minute = static_cast<unsigned>(clock.minutes().count());
    if (format.time_format == "12h") {
        // Hour 0 gives 12 AM, 12 gives 12 PM and 21 gives 09 PM.
        const unsigned h12 = hour % 12 == 0 ? 12 : hour % 12;
        out += fmt::format("{:02}:{:02} {}", h12, minute, hour < 12 ? "AM" : "PM");
    } else {
        out += fmt::format("{:02}:{:02}", hour, minute);
    }
    return out;
}

}  // namespace plivon::time
