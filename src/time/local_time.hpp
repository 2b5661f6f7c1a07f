#pragma once
// How an outlet shows dates and times to people: day-first or month-first
// dates and a 24-hour or 12-hour clock, and a stored timestamp rendered as
// local date and time text in the outlet's zone.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "time/business_time.hpp"

namespace plivon::db {
class DbPool;
}

namespace plivon::time {

inline constexpr std::string_view kDefaultDateFormat = "DD/MM/YYYY";
inline constexpr std::string_view kDefaultTimeFormat = "24h";

// The two choices, passed on as stored (trimmed), not checked.
struct DateTimeFormat {
    std::string date_format;
    std::string time_format;
};

// The outlet's choices, else the business settings, else the defaults.
std::expected<DateTimeFormat, db::DbError> outlet_date_time_format(db::Connection& conn,
                                                                   std::optional<std::string_view> outlet_id,
                                                                   std::string_view business_id);
std::expected<DateTimeFormat, db::DbError> outlet_date_time_format(db::DbPool& pool,
                                                                   std::optional<std::string_view> outlet_id,
                                                                   std::string_view business_id);

// The same, kept in memory until a commit changes the outlets or the
// settings (db/kept.hpp): a connection is borrowed only the first time after
// such a commit. Not while the thread holds a connection of the pool.
std::expected<DateTimeFormat, db::DbError> kept_outlet_date_time_format(db::DbPool& pool,
                                                                        std::optional<std::string_view> outlet_id,
                                                                        std::string_view business_id);

// "14/03/2025 21:05" or "03/14/2025 09:05 PM". A stored text that does not
// read as a timestamp (or none) renders `now`.
std::string format_local_date_time(const DateTimeFormat& format, std::optional<std::string_view> stored,
                                   const TimeZone& zone, SystemTime now);

}  // namespace plivon::time
