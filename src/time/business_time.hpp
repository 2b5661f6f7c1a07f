#pragma once
// Business time: which zone an outlet lives in, its weekly trading schedule,
// and the trading day (business date) an instant belongs to.
//
// The pure rules take a zone and a schedule as values. The reading
// operations read the outlet row and the business settings afresh on every
// call (nothing is cached), on the connection the caller passes, so a caller
// inside a transaction reads through it.
//
// Bad configuration never fails a call: an unknown zone name gives UTC, no
// zone at all gives Asia/Kolkata, an unreadable schedule gives none. Each of
// those logs a warning: every time it happens, except the missing zone,
// which is logged once per outlet (and again once the stored values change).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>
#include <boost/describe.hpp>

#include "db/connection.hpp"

namespace date {
class time_zone;
}

namespace plivon::db {
class DbPool;
}

namespace plivon::time {

using SystemTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kDefaultTimezone = "Asia/Kolkata";
inline constexpr std::string_view kFallbackTimezone = "UTC";

// One zone of the IANA time-zone database (the operating system's copy).
class TimeZone {
public:
    // "UTC"; a fixed zero offset when the zone database cannot be read.
    static TimeZone utc();
    // The zone named exactly so (letter case included), if the database has it.
    static std::optional<TimeZone> find(std::string_view name);

    const std::string& name() const { return name_; }
    // Total offset from UTC (standard plus daylight saving) at an instant.
    std::chrono::seconds offset_at(SystemTime t) const;
    // The local date and clock time of an instant, to the second.
    date::local_seconds to_local(SystemTime t) const;
    // The instants a local clock time names: none when the clocks skip it,
    // two (earlier first) when they repeat it, else one.
    std::vector<SystemTime> from_local(date::local_seconds local) const;

private:
    TimeZone(const date::time_zone* zone, std::string name) : zone_(zone), name_(std::move(name)) {}
    const date::time_zone* zone_ = nullptr;  // nullptr: fixed UTC
    std::string name_;
};

// One weekday of the trading schedule. Absent members take the defaults.
struct DaySchedule {
    std::string open;
    std::string close;
    bool closed = false;

    static constexpr std::array<std::string_view, 3> json_defaulted{"open", "close", "closed"};
};
BOOST_DESCRIBE_STRUCT(DaySchedule, (), (open, close, closed))

// Lower-case English weekday name -> that day's schedule. Other names may be
// present and are never consulted.
using WeeklySchedule = std::map<std::string, DaySchedule>;

// Reply of the business-date route.
struct BusinessDateInfo {
    std::string business_date;
    std::string day_ends_at;
    std::string timezone;
    std::string date_format;
    std::string time_format;
};
BOOST_DESCRIBE_STRUCT(BusinessDateInfo, (), (business_date, day_ends_at, timezone, date_format, time_format))

// One weekday of the trading-hours reply.
struct TradingDay {
    std::string day;
    std::optional<std::string> open;
    std::optional<std::string> close;
    bool closed = false;
    bool overnight = false;
};
BOOST_DESCRIBE_STRUCT(TradingDay, (), (day, open, close, closed, overnight))

// ---------------------------------------------------------------------------
// Pure rules

// The zone of that exact name, or UTC (with a warning) for a name the
// database does not know.
TimeZone parse_timezone(std::string_view name);

// Trims, then removes one pair of surrounding double quotes (and trims
// again): settings values may be stored as JSON strings.
std::string trim_setting_quotes(std::string_view value);

// The schedule, or none for no text, blank text, the empty object or text
// that does not read as a schedule (the last with a warning).
std::optional<WeeklySchedule> parse_weekly_schedule(std::optional<std::string_view> text);

// "monday" ... "sunday".
std::string_view weekday_name(date::year_month_day ymd);

// "HH:MM" on a local date in the zone: none for unreadable text or a clock
// time that the zone skips; the earlier of a repeated one.
std::optional<SystemTime> local_time_on_date(const TimeZone& zone, date::year_month_day day, std::string_view clock);

// Whether `at` lies in the trading window that opens on `day`.
bool within_trading_window(const TimeZone& zone, SystemTime at, date::year_month_day day, const DaySchedule& schedule);

// The trading day of an instant: the calendar date, unless the instant still
// lies in the previous day's overnight window.
date::year_month_day business_day_at(const TimeZone& zone, SystemTime at,
                                     const std::optional<WeeklySchedule>& schedule);
std::string business_date_at(const TimeZone& zone, SystemTime at, const std::optional<WeeklySchedule>& schedule);

// When the business day that holds `at` ends: its overnight closing time, or
// else the next local midnight.
SystemTime trading_window_for_date(const TimeZone& zone, SystemTime at, const std::optional<WeeklySchedule>& schedule);

// 00:00 of the next local calendar day, or `at` itself when that midnight
// does not exist in the zone.
SystemTime next_local_midnight(const TimeZone& zone, SystemTime at);

// The local calendar date, "%Y-%m-%d".
std::string local_date_string(const TimeZone& zone, SystemTime at);

// The first of the two texts that is not blank, trimmed.
std::optional<std::string> first_non_empty(std::optional<std::string_view> first,
                                           std::optional<std::string_view> second);

// "+330 minutes": the zone's UTC offset as an SQL date modifier.
std::string utc_offset_minutes_text(const TimeZone& zone, SystemTime at);
// The same at local noon of a "%Y-%m-%d" date, or at `fallback` when the
// date does not read or noon is not one instant.
std::string utc_offset_minutes_on_date(const TimeZone& zone, std::string_view date_text, SystemTime fallback);

// A "%Y-%m-%d" calendar date (1- or 2-digit month and day accepted).
std::optional<date::year_month_day> parse_calendar_date(std::string_view text);
std::string format_calendar_date(date::year_month_day ymd);

// "H:MM" read as hours (0-23) and minutes (0-59).
std::optional<std::chrono::minutes> parse_clock_time(std::string_view text);

// "H:MM" read loosely as minutes since midnight: each part trimmed, unsigned
// decimal digits (one leading '+' allowed), neither part range-checked, so
// "25:00" is 1500. None for a missing or second ':' or an empty part.
std::optional<std::uint32_t> parse_hh_mm(std::string_view text);

// The seven weekdays of a schedule, Monday first; a day is overnight when it
// is open and its closing time (parse_hh_mm) is not later than its opening.
std::vector<TradingDay> trading_week(const WeeklySchedule& schedule);

// ---------------------------------------------------------------------------
// Reading operations (the database error is returned unchanged)

std::expected<TimeZone, db::DbError> outlet_timezone(db::Connection& conn, std::optional<std::string_view> outlet_id,
                                                     std::string_view business_id);
std::expected<std::optional<WeeklySchedule>, db::DbError> outlet_operating_hours(
    db::Connection& conn, std::optional<std::string_view> outlet_id, std::string_view business_id);
std::expected<std::string, db::DbError> current_business_date(db::Connection& conn,
                                                              std::optional<std::string_view> outlet_id,
                                                              std::string_view business_id, SystemTime at);

// The business day one request works in: "now", and the outlet's zone and
// trading schedule, each read once, with the business date they give. A
// request that decides several things by the date (the stale days it closes,
// the stock it checks, the session and the daily number it takes) takes them
// all from this one value, so a request that runs across the end of the day
// stays wholly on one date.
struct BusinessDay {
    SystemTime now;
    TimeZone zone;
    std::optional<WeeklySchedule> schedule;
    std::string date;  // "%Y-%m-%d"
};
std::expected<BusinessDay, db::DbError> read_business_day(db::Connection& conn,
                                                          std::optional<std::string_view> outlet_id,
                                                          std::string_view business_id, SystemTime now);

std::expected<TimeZone, db::DbError> outlet_timezone_pooled(db::DbPool& pool, std::optional<std::string_view> outlet_id,
                                                            std::string_view business_id);
std::expected<std::string, db::DbError> current_business_date_pooled(db::DbPool& pool,
                                                                     std::optional<std::string_view> outlet_id,
                                                                     std::string_view business_id, SystemTime at);
// The same, by the outlet's zone and trading schedule kept in memory between
// the commits that change what they are read from (db/kept.hpp), and the
// clock: they are read again on `conn`, a connection of `pool` outside a
// transaction, only once one did. The day is a number (days since
// 1970-01-01), not text: a value kept for one business day compares it on
// every request.
std::expected<date::sys_days, db::DbError> kept_business_day(db::DbPool& pool, db::Connection& conn,
                                                             std::optional<std::string_view> outlet_id,
                                                             std::string_view business_id, SystemTime at);
// The same from memory alone, while the kept zone and schedule stand; none
// when they must be read.
std::optional<date::sys_days> kept_business_day_now(const db::DbPool& pool, std::optional<std::string_view> outlet_id,
                                                    std::string_view business_id, SystemTime at);

}  // namespace plivon::time
