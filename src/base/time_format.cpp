/*
 * Turns clock times into fixed UTC texts and reads such texts back. The formatters share one
 * calendar breakdown and differ only in the layout and in how much of the fraction they print.
 * Reading goes the other way: fixed-position digits are checked, joined into a UTC time and
 * shifted by the offset. The lenient reader tries a whole number of milliseconds first and hands
 * over to the strict one only when the text isn't all digits after an optional sign. No state is
 * kept between calls, and unreadable text yields an empty optional.
 */
#include "base/time_format.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace plivon::base {
namespace {

struct Parts {
    int year, month, day, hour, minute, second;
    std::int64_t nanos;
};

// Flooring to days, not truncating, keeps the remainder non-negative before 1970: one nanosecond
// before the epoch is day -1 with 23:59:59 and 999999999 nanos.
Parts split(SystemTime t) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
    auto days_since = floor<days>(ns);
    const year_month_day ymd{sys_days{days_since}};
    auto rest = ns - days_since;
    const auto h = duration_cast<hours>(rest);
    rest -= h;
    const auto m = duration_cast<minutes>(rest);
    rest -= m;
    const auto s = duration_cast<seconds>(rest);
    rest -= s;
    return {static_cast<int>(ymd.year()),
            static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day())),
            static_cast<int>(h.count()),
            static_cast<int>(m.count()),
            static_cast<int>(s.count()),
            rest.count()};
}

// Reads exactly len digits at pos, refusing signs and blanks; a range past the end is false, so
// callers needn't check the length first.
bool read_int(std::string_view s, std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    for (std::size_t i = pos; i < pos + len; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return true;
}

}  // namespace

std::string format_rfc3339_millis(SystemTime t) {
    const Parts p = split(t);
    // The division cuts rather than rounds: 999999 nanos print as .000.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", p.year, p.month, p.day, p.hour, p.minute, p.second,
                       p.nanos / 1'000'000);
}

std::string format_rfc3339_offset(SystemTime t) {
    const Parts p = split(t);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour, p.minute,
                                  p.second);
    if (p.nanos != 0) {
        // Picks the shortest of the three widths that loses nothing: 120000000 gives .120,
        // 123456000 gives .123456, and 1500 gives .000001500.
        if (p.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", p.nanos / 1'000'000);
        else if (p.nanos % 1'000 == 0) out += fmt::format(".{:06}", p.nanos / 1'000);
        else out += fmt::format(".{:09}", p.nanos);
    }
    out += "+00:00";
    return out;
}

std::string format_sqlite_datetime(SystemTime t) {
    const Parts p = split(t);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour, p.minute, p.second);
}

std::string format_date(SystemTime t) {
    const Parts p = split(t);
    return fmt::format("{:04}-{:02}-{:02}", p.year, p.month, p.day);
}

std::optional<SystemTime> parse_timestamp(std::string_view s) {
    using namespace std::chrono;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    // The length test must stay ahead of the direct indexing, which reaches s[16].
    if (!read_int(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !read_int(s, 5, 2, mo) || s[7] != '-' ||
        !read_int(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !read_int(s, 11, 2, h) ||
        s[13] != ':' || !read_int(s, 14, 2, mi) || s[16] != ':' || !read_int(s, 17, 2, sec))
        return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Rejects days the month lacks, such as 30 February. Second 60 is let through and rolls over:
    // 23:59:60 becomes 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are skipped but still counted, so a longer fraction is cut to
            // nanoseconds.
            if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        // Scales a short fraction up: .5 is read as 5 and multiplied by ten eight times, giving
        // 500000000.
        for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
    }
    std::int64_t offset_seconds = 0;
    // Only the form with a blank may end without an offset, and it is then taken as UTC.
    if (pos == s.size()) {
        if (s[10] != ' ') return std::nullopt;  // RFC 3339 needs an offset
    } else if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!read_int(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !read_int(s, pos + 4, 2, om))
            return std::nullopt;
        // The offset is later subtracted to reach UTC: 10:33 at +05:30 is 19800 seconds ahead, so
        // 05:03.
        offset_seconds = (std::int64_t{oh} * 3600 + std::int64_t{om} * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Anything left after the offset makes the whole text invalid.
    if (pos != s.size()) return std::nullopt;
    const auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos} -
                    seconds{offset_seconds};
    return time_point_cast<system_clock::duration>(tp);
}

std::optional<SystemTime> parse_db_timestamp(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        std::int64_t millis = 0;
        // from_chars takes a minus but not a plus, so a plus is stepped over.
        const char* begin = s.data() + (s.front() == '+' ? 1 : 0);
        const auto [end, ec] = std::from_chars(begin, s.data() + s.size(), millis);
        // A number too big for 64 bits ends here and is not retried as a date.
        if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
        // Milliseconds that the clock cannot hold are no time.
        using namespace std::chrono;
        constexpr std::int64_t kLimit = duration_cast<milliseconds>(SystemTime::duration::max()).count();
        if (millis > kLimit || millis < -kLimit) return std::nullopt;
        return SystemTime{} + duration_cast<SystemTime::duration>(milliseconds{millis});
    }
    return parse_timestamp(s);
}

std::int64_t unix_seconds(SystemTime t) {
    // Floors, so half a second before 1970 is -1, not 0.
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace plivon::base
