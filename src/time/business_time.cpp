/*
 * Turns an instant into the business date it counts for. Zone names become TimeZone values, which
 * convert between UTC instants and local clock times, and schedule text becomes a map of weekday
 * records. business_day_at combines the two, and the date strings and the end of the day are built
 * on it. The reading operations fetch the stored zone and hours and hand them to these rules. Two
 * pieces of state are shared between threads: the record of missing-zone warnings, and the kept
 * zone and schedule behind the kept_ functions.
 */
#include "time/business_time.hpp"

#include "base/log_targets.hpp"
#include "base/text.hpp"

#include <date/tz.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/kept.hpp"
#include "db/pool.hpp"
#include "json/reader.hpp"

namespace plivon::time {
namespace {

constexpr std::string_view kBusinessTimeTarget = log::target::kBusinessTime;

using std::chrono::minutes;
using std::chrono::seconds;

// An unsigned decimal: an optional '+', then digits only, fitting 32 bits.
std::optional<std::uint32_t> parse_unsigned(std::string_view text) {
    // from_chars does not take a leading '+' itself, so it is dropped here. A lone "+" is then
    // empty and refused, and "+-5" fails the digit check below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    // The loop has proved that the text is digits, so what can still fail is the range:
    // "4294967296" is one too large for 32 bits and gives none.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// "H:MM" split at the first ':' into two trimmed unsigned parts.
struct ClockParts {
    std::uint32_t hours = 0;
    std::uint32_t minutes = 0;
};
std::optional<ClockParts> clock_parts(std::string_view text) {
    const std::string_view t = base::trim_white_space(text);
    // Splitting at the first colon also refuses a second one: "10:30:00" leaves "30:00" as the
    // minutes, and the colon in it is not a digit. Ranges are left to the callers, which differ on
    // them.
    const auto colon = t.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto hour = parse_unsigned(base::trim_white_space(t.substr(0, colon)));
    const auto minute = parse_unsigned(base::trim_white_space(t.substr(colon + 1)));
    if (!hour || !minute) return std::nullopt;
    return ClockParts{*hour, *minute};
}

date::year_month_day local_day_of(const TimeZone& zone, SystemTime at) {
    // The shift to local time must come before the floor to a day: 20:00 UTC at +05:30 is 01:30
    // local, which belongs to the next date.
    return date::year_month_day{date::floor<date::days>(zone.to_local(at))};
}

date::year_month_day add_days(date::year_month_day d, int n) {
    // Goes through a serial day count, so month and year ends carry over: 31 January plus 1 is 1
    // February, and 1 January minus 1 is 31 December of the year before.
    return date::year_month_day{date::local_days{d} + date::days{n}};
}

// Reads the whole text as a weekly schedule: a JSON object whose members
// are day records; a member name given twice keeps its last value.
std::expected<WeeklySchedule, json::ReadError> read_weekly_schedule(std::string_view text) {
    // The reader holds the first failure itself, so the branches below only record one and the
    // single check at the end turns it into the returned error.
    json::Reader r(text);
    WeeklySchedule out;
    auto peek = r.peek_after_whitespace();
    if (!peek) {
        r.fail_peek(json::ErrorCategory::eof, "EOF while parsing a value");
    } else if (*peek != '{') {
        r.invalid_type("a map");
    } else if (r.enter_container()) {
        r.eat();
        std::string key;
        for (bool first = true; r.next_key(first, key); first = false) {
            if (!r.expect_colon()) break;
            r.push_key(key);
            // A fresh record for each member, so fields absent from one day take the defaults and
            // not the values of the day read before it.
            DaySchedule day;
            json::read_value(r, day);
            if (r.failed()) break;
            r.pop_path();
            out[key] = std::move(day);
        }
        r.leave_container();
        r.end_map();
        r.fix_position();
        // After the closing brace only white space may follow; text such as "{} x" is refused as a
        // whole instead of being read up to the brace.
        if (!r.failed() && r.peek_after_whitespace()) r.fail_peek(json::ErrorCategory::syntax, "trailing characters");
    }
    if (r.failed()) return std::unexpected(r.take_error());
    return out;
}

// The lookup is exact, so a "Monday" member is not found under "monday". The result points into
// the schedule passed in and is valid only while that map lives unchanged; null means the day has
// no entry.
const DaySchedule* entry_for(const WeeklySchedule& schedule, date::year_month_day day) {
    const auto it = schedule.find(std::string(weekday_name(day)));
    return it == schedule.end() ? nullptr : &it->second;
}

}  // namespace

// ---------------------------------------------------------------------------
// TimeZone

TimeZone TimeZone::utc() {
    if (auto z = find(kFallbackTimezone)) return *z;
    // The null zone is what offset_at and from_local test for to use a fixed zero offset, so
    // callers get a usable UTC even without a zone database.
    return TimeZone(nullptr, std::string(kFallbackTimezone));
}

std::optional<TimeZone> TimeZone::find(std::string_view name) {
    // "localtime" is the host's own setting, not a zone of the database.
    if (name.empty() || name == "localtime") return std::nullopt;
    // locate_zone reports an unknown name by throwing, as does a database that cannot be read;
    // both become "no such zone" for the caller. If the static initialiser below throws, it counts
    // as not done and runs again on the next call.
    try {
        // The zone database is read once, under this function's own guard:
        // the library starts it lazily behind a guard of its own, which the
        // thread checker does not see, so two requests' first look-ups
        // looked to it like a race on the database.
        [[maybe_unused]] static const bool database_read = (static_cast<void>(date::get_tzdb()), true);
        const date::time_zone* zone = date::locate_zone(name);
        if (zone == nullptr) return std::nullopt;
        // Loads the zone's rules now, so a file that is not a zone is refused
        // here rather than failing later.
        (void)zone->get_info(date::sys_seconds{});
        // Aliases keep the name they were asked for.
        return TimeZone(zone, std::string(name));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::chrono::seconds TimeZone::offset_at(SystemTime t) const {
    if (zone_ == nullptr) return seconds{0};
    // Zone rules are looked up by whole seconds. Floor, unlike a cast, also rounds instants before
    // 1970 downward, so a fraction of a second never moves one past a change of offset.
    return zone_->get_info(date::floor<seconds>(t)).offset;
}

date::local_seconds TimeZone::to_local(SystemTime t) const {
    const auto s = date::floor<seconds>(t);
    return date::local_seconds{s.time_since_epoch() + offset_at(t)};
}

// Subtracts the offset in force from the local time. When clocks go back from +02:00 to +01:00, a
// local 02:30 happens twice: the first offset gives 00:30 UTC, the second 01:30 UTC. The first is
// the one before the change and so the earlier instant, which local_time_on_date relies on when it
// takes the front element.
std::vector<SystemTime> TimeZone::from_local(date::local_seconds local) const {
    auto to_sys = [&](seconds offset) {
        return SystemTime{std::chrono::duration_cast<SystemTime::duration>(local.time_since_epoch() - offset)};
    };
    if (zone_ == nullptr) return {to_sys(seconds{0})};
    const date::local_info info = zone_->get_info(local);
    switch (info.result) {
        case date::local_info::unique: return {to_sys(info.first.offset)};
        case date::local_info::nonexistent: return {};
        case date::local_info::ambiguous: return {to_sys(info.first.offset), to_sys(info.second.offset)};
    }
    return {};
}

// ---------------------------------------------------------------------------
// Pure rules

TimeZone parse_timezone(std::string_view name) {
    // On a miss the returned zone's name() is "UTC", not the name that was asked for.
    if (auto zone = TimeZone::find(name)) return *zone;
    log::warn(kBusinessTimeTarget, "Configured timezone is not a known IANA name; deriving dates in UTC timezone={}",
              log::untrusted(name));
    return TimeZone::utc();
}

std::string trim_setting_quotes(std::string_view value) {
    const std::string_view t = base::trim_white_space(value);
    if (!t.empty() && t.front() == '"') {
        // The opening quote is cut off before the end is examined, so a text that is a single
        // quote mark cannot match itself as both ends and stays as it is. An unpaired opening
        // quote is kept too, while a quoted empty string comes back empty, which outlet_timezone
        // takes as not set.
        const std::string_view rest = t.substr(1);
        if (!rest.empty() && rest.back() == '"')
            return std::string(base::trim_white_space(rest.substr(0, rest.size() - 1)));
    }
    return std::string(t);
}

std::optional<WeeklySchedule> parse_weekly_schedule(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const std::string_view t = base::trim_white_space(*text);
    if (t.empty()) return std::nullopt;
    auto schedule = read_weekly_schedule(t);
    if (!schedule) {
        log::warn(kBusinessTimeTarget,
                  "outlets.operating_hours is not a valid weekly schedule; deriving the business date from the "
                  "calendar instead error={}",
                  schedule.error().to_string());
        return std::nullopt;
    }
    // An empty object is folded into "none", so it behaves like an outlet with no hours: business
    // days follow the calendar.
    if (schedule->empty()) return std::nullopt;
    return std::move(*schedule);
}

std::string_view weekday_name(date::year_month_day ymd) {
    static constexpr std::array<std::string_view, 7> kNames{"sunday",   "monday", "tuesday", "wednesday",
                                                            "thursday", "friday", "saturday"};
    // c_encoding counts from Sunday as 0, so the table must start with Sunday, unlike the
    // Monday-first table in trading_week.
    return kNames[date::weekday{date::sys_days{ymd}}.c_encoding()];
}

std::optional<std::chrono::minutes> parse_clock_time(std::string_view text) {
    const auto parts = clock_parts(text);
    // "24:00" is refused here, since hours stop at 23. Minutes need not have two digits: "9:5"
    // reads as 9:05.
    if (!parts || parts->hours > 23 || parts->minutes > 59) return std::nullopt;
    return std::chrono::hours{parts->hours} + minutes{parts->minutes};
}

std::optional<std::uint32_t> parse_hh_mm(std::string_view text) {
    const auto parts = clock_parts(text);
    if (!parts) return std::nullopt;
    // Worked out in 64 bits because the hours may be any 32-bit number: "71582788:15" is exactly
    // 4294967295 and fits, one minute more does not and gives none.
    const std::uint64_t total = std::uint64_t{parts->hours} * 60 + parts->minutes;
    if (total > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(total);
}

std::optional<SystemTime> local_time_on_date(const TimeZone& zone, date::year_month_day day, std::string_view clock) {
    const auto time_of_day = parse_clock_time(clock);
    // The date must be checked before it is converted to a day count, because the conversion has
    // no meaning for a date such as 30 February.
    if (!time_of_day || !day.ok()) return std::nullopt;
    const auto instants = zone.from_local(date::local_seconds{date::local_days{day}} + *time_of_day);
    if (instants.empty()) return std::nullopt;
    return instants.front();
}

bool within_trading_window(const TimeZone& zone, SystemTime at, date::year_month_day day, const DaySchedule& schedule) {
    if (schedule.closed) return false;
    const auto opens = local_time_on_date(zone, day, schedule.open);
    auto closes = local_time_on_date(zone, day, schedule.close);
    if (!opens || !closes) return false;
    // A closing time not later than the opening belongs to the next calendar day: 18:00 to 02:00
    // runs until 02:00 tomorrow. Equal times therefore make a window of a whole day, not an empty
    // one.
    if (*closes <= *opens) {
        closes = local_time_on_date(zone, add_days(day, 1), schedule.close);
        if (!closes) return false;
    }
    // The opening instant is inside and the closing instant outside, so at 02:00 sharp an 18:00 to
    // 02:00 window is over.
    return *opens <= at && at < *closes;
}

date::year_month_day business_day_at(const TimeZone& zone, SystemTime at,
                                     const std::optional<WeeklySchedule>& schedule) {
    const date::year_month_day today = local_day_of(zone, at);
    if (!schedule || schedule->empty()) return today;
    // Today's own window is tried first, so it wins where yesterday's runs into it. With Friday
    // 18:00 to 11:00 and Saturday opening at 10:00, Saturday 10:30 counts as Saturday.
    if (const DaySchedule* own = entry_for(*schedule, today);
        own && !own->closed && within_trading_window(zone, at, today, *own)) {
        return today;
    }
    const date::year_month_day yesterday = add_days(today, -1);
    const DaySchedule* previous = entry_for(*schedule, yesterday);
    if (!previous || previous->closed) return today;
    // With Friday 18:00 to 02:00, Saturday 01:30 still counts as Friday and 02:00 as Saturday.
    // Hours outside both windows fall to the calendar date. Only one day is looked back, which is
    // enough because a window ends no later than the day after it opens.
    return within_trading_window(zone, at, yesterday, *previous) ? yesterday : today;
}

std::string business_date_at(const TimeZone& zone, SystemTime at, const std::optional<WeeklySchedule>& schedule) {
    return format_calendar_date(business_day_at(zone, at, schedule));
}

SystemTime trading_window_for_date(const TimeZone& zone, SystemTime at, const std::optional<WeeklySchedule>& schedule) {
    if (schedule && !schedule->empty()) {
        // The entry must be that of the business day, not of the calendar day: at Saturday 01:30
        // inside Friday's 18:00 to 02:00, Friday's entry gives the end, Saturday 02:00. At
        // Saturday noon, before an 18:00 to 02:00 opening, the day already is Saturday and ends on
        // Sunday at 02:00.
        const date::year_month_day day = business_day_at(zone, at, schedule);
        if (const DaySchedule* entry = entry_for(*schedule, day); entry && !entry->closed) {
            const auto opens = local_time_on_date(zone, day, entry->open);
            const auto closes = local_time_on_date(zone, day, entry->close);
            if (opens && closes && *closes <= *opens) {
                const auto ends = local_time_on_date(zone, add_days(day, 1), entry->close);
                if (ends && at < *ends) return *ends;
            }
        }
    }
    // A day that closes before midnight still ends at midnight and not at its closing time, as
    // does a day that is closed, has no entry or has unreadable hours.
    return next_local_midnight(zone, at);
}

SystemTime next_local_midnight(const TimeZone& zone, SystemTime at) {
    // Steps the local date and converts back, rather than adding 24 hours, since a local day with
    // a clock change can last 23 or 25. If midnight occurs twice, the first is taken.
    const auto midnight = local_time_on_date(zone, add_days(local_day_of(zone, at), 1), "00:00");
    return midnight ? *midnight : at;
}

std::string local_date_string(const TimeZone& zone, SystemTime at) {
    return format_calendar_date(local_day_of(zone, at));
}

std::optional<std::string> first_non_empty(std::optional<std::string_view> first,
                                           std::optional<std::string_view> second) {
    // Blank text counts as missing, so the second is used when the first holds only spaces. The
    // result is a copy and does not depend on the views passed in.
    for (const auto& candidate : {first, second}) {
        if (!candidate) continue;
        const std::string_view t = base::trim_white_space(*candidate);
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

std::string utc_offset_minutes_text(const TimeZone& zone, SystemTime at) {
    // An offset of 19800 seconds gives "+330 minutes". The sign is written for zero as well,
    // giving "+0 minutes".
    const auto offset = zone.offset_at(at).count() / 60;  // truncates toward zero
    return fmt::format("{:+} minutes", offset);
}

std::string utc_offset_minutes_on_date(const TimeZone& zone, std::string_view date_text, SystemTime fallback) {
    SystemTime at = fallback;
    if (const auto day = parse_calendar_date(date_text)) {
        // One offset has to stand for the whole date. Clock changes usually happen at night, so
        // noon carries the offset that holds for the larger part of that day.
        const auto noon = zone.from_local(date::local_seconds{date::local_days{*day}} + std::chrono::hours{12});
        if (noon.size() == 1) at = noon.front();
    }
    return utc_offset_minutes_text(zone, at);
}

std::optional<date::year_month_day> parse_calendar_date(std::string_view text) {
    auto read_number = [&](std::string_view& rest, std::size_t min_digits,
                           std::size_t max_digits) -> std::optional<int> {
        // Stops at max_digits even if more digits follow; the caller then finds a digit where it
        // expects '-' or the end, so "2024-123-1" is refused. At most four digits are read, so the
        // int cannot overflow.
        std::size_t n = 0;
        while (n < rest.size() && n < max_digits && rest[n] >= '0' && rest[n] <= '9') ++n;
        if (n < min_digits) return std::nullopt;
        int value = 0;
        // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the range ends at n
        std::from_chars(rest.data(), rest.data() + n, value);
        rest.remove_prefix(n);
        return value;
    };
    // Nothing is trimmed: a leading space or anything after the day, such as a time, makes the
    // whole text unreadable.
    std::string_view rest = text;
    const auto y = read_number(rest, 4, 4);
    if (!y || rest.empty() || rest.front() != '-') return std::nullopt;
    rest.remove_prefix(1);
    const auto m = read_number(rest, 1, 2);
    if (!m || rest.empty() || rest.front() != '-') return std::nullopt;
    rest.remove_prefix(1);
    const auto d = read_number(rest, 1, 2);
    if (!d || !rest.empty()) return std::nullopt;
    const date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*m)},
                                   date::day{static_cast<unsigned>(*d)}};
    // Digits in the right places are not yet a date: this refuses month 13, and 2023-02-29 while
    // letting 2024-02-29 through.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

std::string format_calendar_date(date::year_month_day ymd) {
    // Zero padding puts the text in one form, whatever form was parsed: "2024-3-5" comes back as
    // "2024-03-05". For four-digit years it also makes text order the same as date order.
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

std::vector<TradingDay> trading_week(const WeeklySchedule& schedule) {
    static constexpr std::array<std::string_view, 7> kWeek{"monday", "tuesday",  "wednesday", "thursday",
                                                           "friday", "saturday", "sunday"};
    std::vector<TradingDay> days;
    days.reserve(kWeek.size());
    for (std::string_view name : kWeek) {
        TradingDay day;
        day.day = std::string(name);
        // A weekday missing from the schedule is still listed, with no opening or closing time and
        // closed left false, so the result has seven entries whatever the map holds.
        if (const auto it = schedule.find(day.day); it != schedule.end()) {
            const DaySchedule& entry = it->second;
            day.open = entry.open;
            day.close = entry.close;
            day.closed = entry.closed;
            const auto opens = parse_hh_mm(entry.open);
            const auto closes = parse_hh_mm(entry.close);
            // Compares plain minutes, with no zone or date: 18:00 to 02:00 is 1080 against 120 and
            // so overnight, 10:00 to 22:00 is not. If either time does not read, the flag stays
            // false.
            day.overnight = !entry.closed && opens && closes && *closes <= *opens;
        }
        days.push_back(std::move(day));
    }
    return days;
}

// ---------------------------------------------------------------------------
// Reading operations

namespace {

// The outlets (or businesses, where no outlet is known) already warned that
// they have no zone, with the stored values that were seen then. An outlet
// with no zone is read on most requests; warning each time filled the log
// with one line. It is warned again when those values change, or when a zone
// was seen configured in between. Keys come from stored rows only (the
// business of a signed token, an outlet found in it), so the map is as large
// as the outlets that lack a zone.
class DefaultZoneWarnings {
public:
    // Whether to warn now: the first time for this outlet, or the first time
    // since what was stored for it changed.
    bool first(std::string_view business_id, std::string_view outlet_id, const std::string& seen) {
        std::string k = key(business_id, outlet_id);
        {
            // The usual case, already warned with the same values, ends here under a shared lock,
            // so concurrent requests do not wait for each other.
            std::shared_lock lock(mutex_);
            if (const auto it = warned_.find(k); it != warned_.end() && it->second == seen) return false;
        }
        std::unique_lock lock(mutex_);
        // The shared lock was released before this one was taken, so another thread may have added
        // the entry in between. try_emplace leaves an existing entry as it is, and the comparison
        // below makes sure only one of the two threads warns.
        auto [it, added] = warned_.try_emplace(std::move(k), seen);
        if (!added) {
            if (it->second == seen) return false;  // another thread warned first
            it->second = seen;
        }
        any_.store(true, std::memory_order_relaxed);
        return true;
    }

    // A zone is configured: a later lack of one is news again.
    void configured(std::string_view business_id, std::string_view outlet_id) {
        // Runs on each read that finds a zone, so with no warnings recorded it returns before
        // building a key or taking a lock. The flag is only a shortcut; the map itself is read
        // under the mutex.
        if (!any_.load(std::memory_order_relaxed)) return;
        std::string k = key(business_id, outlet_id);
        {
            std::shared_lock lock(mutex_);
            if (!warned_.contains(k)) return;
        }
        std::unique_lock lock(mutex_);
        warned_.erase(k);
        // Set while the exclusive lock is still held, so the flag agrees with the map as this
        // thread leaves it.
        any_.store(!warned_.empty(), std::memory_order_relaxed);
    }

private:
    static std::string key(std::string_view business_id, std::string_view outlet_id) {
        std::string k;
        k.reserve(business_id.size() + outlet_id.size() + 1);
        // The separator keeps pairs apart that would otherwise join to the same text, such as "ab"
        // with "c" and "a" with "bc". An empty outlet id gives the entry of the business itself.
        k.append(business_id).push_back('\x1f');
        k.append(outlet_id);
        return k;
    }

    std::atomic<bool> any_{false};
    std::shared_mutex mutex_;
    std::unordered_map<std::string, std::string> warned_;
};

// One record for the whole process, held in memory only, so a restart warns again.
DefaultZoneWarnings g_default_zone_warnings;

}  // namespace

// Tries the outlet's own zone, then the business setting, then the default. A database error ends
// the search at once and is returned, so a failed read is not mistaken for a missing zone.
std::expected<TimeZone, db::DbError> outlet_timezone(db::Connection& conn, std::optional<std::string_view> outlet_id,
                                                     std::string_view business_id) {
    // The outlet the warning below is remembered for: only a stored one, so
    // that ids that name no outlet all count as the business's.
    std::string_view found_outlet;
    std::optional<std::string> outlet_zone;
    if (outlet_id) {
        const std::string_view id = base::trim_white_space(*outlet_id);
        if (!id.empty()) {
            // The result has three layers: the error, whether a row was found, and whether its
            // column is NULL. Matching business_id as well means that an outlet of another
            // business reads as not found.
            auto row = conn.query_one<std::optional<std::string>>(
                "SELECT timezone FROM outlets WHERE id = ? AND business_id = ?", id, business_id);
            if (!row) return std::unexpected(std::move(row.error()));
            if (*row) {
                found_outlet = id;
                outlet_zone = **row;
            }
            if (*row && **row) {
                const std::string_view name = base::trim_white_space(***row);
                // An unknown outlet zone gives UTC; the business setting is
                // not consulted.
                if (!name.empty()) {
                    // A zone name that is present counts as configured even if parse_timezone then
                    // does not know it, since that case logs a warning of its own.
                    g_default_zone_warnings.configured(business_id, found_outlet);
                    return parse_timezone(name);
                }
            }
        }
    }
    auto setting = conn.query_one<std::optional<std::string>>(
        "SELECT value FROM settings WHERE business_id = ? AND key = 'timezone'", business_id);
    if (!setting) return std::unexpected(std::move(setting.error()));
    if (*setting && **setting) {
        // An empty or blank setting, quoted or not, goes on to the default just like a missing
        // row.
        const std::string name = trim_setting_quotes(***setting);
        if (!name.empty()) {
            g_default_zone_warnings.configured(business_id, found_outlet);
            return parse_timezone(name);
        }
    }
    // The markers keep a NULL value, a missing settings row and an empty text distinct, so a
    // change from one to another counts as a change and warns again.
    const std::string seen = fmt::format("{}\x1f{}", outlet_zone.value_or("<null>"),
                                         *setting ? (**setting).value_or("<null>") : std::string("<no row>"));
    if (g_default_zone_warnings.first(business_id, found_outlet, seen)) {
        log::warn(
            kBusinessTimeTarget,
            "No timezone configured for outlet or business; falling back to the default. Dates for this outlet "
            "are derived on an Indian clock. business_id={} outlet_id={} default={} (logged once per outlet until "
            "its setting changes)",
            log::untrusted(business_id), log::untrusted(outlet_id ? *outlet_id : std::string_view("<none>")),
            kDefaultTimezone);
    }
    if (auto zone = TimeZone::find(kDefaultTimezone)) return *zone;
    return TimeZone::utc();
}

std::expected<std::optional<WeeklySchedule>, db::DbError> outlet_operating_hours(
    db::Connection& conn, std::optional<std::string_view> outlet_id, std::string_view business_id) {
    // With no outlet there is nothing to read, so no query is made. Unlike the zone, the hours
    // have no fallback to the business.
    if (!outlet_id) return std::optional<WeeklySchedule>{};
    const std::string_view id = base::trim_white_space(*outlet_id);
    if (id.empty()) return std::optional<WeeklySchedule>{};
    auto row = conn.query_one<std::optional<std::string>>(
        "SELECT operating_hours FROM outlets WHERE id = ? AND business_id = ?", id, business_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || !**row) return std::optional<WeeklySchedule>{};
    return parse_weekly_schedule(std::string_view(***row));
}

std::expected<BusinessDay, db::DbError> read_business_day(db::Connection& conn,
                                                          std::optional<std::string_view> outlet_id,
                                                          std::string_view business_id, SystemTime now) {
    auto zone = outlet_timezone(conn, outlet_id, business_id);
    if (!zone) return std::unexpected(std::move(zone.error()));
    auto schedule = outlet_operating_hours(conn, outlet_id, business_id);
    if (!schedule) return std::unexpected(std::move(schedule.error()));
    // The date must be worked out before the next line moves the zone and schedule into the
    // result.
    std::string date = business_date_at(*zone, now, *schedule);
    return BusinessDay{now, std::move(*zone), std::move(*schedule), std::move(date)};
}

std::expected<std::string, db::DbError> current_business_date(db::Connection& conn,
                                                              std::optional<std::string_view> outlet_id,
                                                              std::string_view business_id, SystemTime at) {
    auto day = read_business_day(conn, outlet_id, business_id, at);
    if (!day) return std::unexpected(std::move(day.error()));
    return std::move(day->date);
}

std::expected<TimeZone, db::DbError> outlet_timezone_pooled(db::DbPool& pool, std::optional<std::string_view> outlet_id,
                                                            std::string_view business_id) {
    // The connection is held in this local until the function returns, so it stays acquired for
    // the reads made on it.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return outlet_timezone(conn->get(), outlet_id, business_id);
}

namespace {
// What the business date of an outlet is worked out from, besides the clock.
struct DayRules {
    // TimeZone has no default constructor, so the member needs a starting value for DayRules to be
    // created without arguments.
    TimeZone zone = TimeZone::utc();
    std::optional<WeeklySchedule> schedule;
};

// Shared, not copied, by every request that asks.
db::KeptValues<std::shared_ptr<const DayRules>>& kept_day_rules() {
    // Built on first use, which the language makes thread-safe, and shared by both kept_
    // functions: what kept_business_day loads is what kept_business_day_now finds.
    static db::KeptValues<std::shared_ptr<const DayRules>> kept;
    return kept;
}

std::string day_rules_key(std::optional<std::string_view> outlet_id, std::string_view business_id) {
    std::string key(business_id);
    // No outlet and an empty outlet id give different keys, and the id is not trimmed, so " a" and
    // "a" are kept separately although the queries trim both to the same outlet.
    if (outlet_id) {
        key += '\x1f';
        key += *outlet_id;
    }
    return key;
}
}  // namespace

std::expected<date::sys_days, db::DbError> kept_business_day(db::DbPool& pool, db::Connection& conn,
                                                             std::optional<std::string_view> outlet_id,
                                                             std::string_view business_id, SystemTime at) {
    // Only the zone and schedule are kept, not the date, because the date changes with the clock
    // without any commit. An error from either read is passed out of the loader as an error, not
    // as rules.
    auto rules = kept_day_rules().get(
        pool, conn, day_rules_key(outlet_id, business_id),
        [&](db::Connection& c) -> std::expected<std::shared_ptr<const DayRules>, db::DbError> {
            // Both reads use the connection handed to the loader, not the outer one by name.
            auto zone = outlet_timezone(c, outlet_id, business_id);
            if (!zone) return std::unexpected(std::move(zone.error()));
            auto schedule = outlet_operating_hours(c, outlet_id, business_id);
            if (!schedule) return std::unexpected(std::move(schedule.error()));
            return std::make_shared<const DayRules>(DayRules{std::move(*zone), std::move(*schedule)});
        });
    if (!rules) return std::unexpected(std::move(rules.error()));
    // Worked out anew on each call from the kept rules, so the day rolls over at the right instant
    // with no reload.
    return date::sys_days{business_day_at((*rules)->zone, at, (*rules)->schedule)};
}

std::optional<date::sys_days> kept_business_day_now(const db::DbPool& pool, std::optional<std::string_view> outlet_id,
                                                    std::string_view business_id, SystemTime at) {
    // Needs no connection and has no error to report: none tells the caller to use
    // kept_business_day. The key must come from the same function as there, or the kept entry
    // would not be found.
    return kept_day_rules().peek(pool, day_rules_key(outlet_id, business_id),
                                 [&](const std::shared_ptr<const DayRules>& rules) {
                                     return date::sys_days{business_day_at(rules->zone, at, rules->schedule)};
                                 });
}

std::expected<std::string, db::DbError> current_business_date_pooled(db::DbPool& pool,
                                                                     std::optional<std::string_view> outlet_id,
                                                                     std::string_view business_id, SystemTime at) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    // Reads the zone and schedule from the database on each call and does not use the kept rules.
    return current_business_date(conn->get(), outlet_id, business_id, at);
}

}  // namespace plivon::time
