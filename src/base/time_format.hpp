#pragma once
// The timestamp texts the server writes. Every place that formats a time
// uses one of these.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plivon::base {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-17T10:33:00.123Z" (milliseconds, always three digits).
std::string format_rfc3339_millis(SystemTime t);
// "2026-12-17T10:33:00+00:00", with a fraction of 3, 6 or 9 digits when the
// time has one.
std::string format_rfc3339_offset(SystemTime t);
// SQLite's datetime('now') form: "2026-12-17 10:33:00".
std::string format_sqlite_datetime(SystemTime t);
// "2026-12-17"
std::string format_date(SystemTime t);

// Reads RFC 3339 text (any offset, optional fraction) and SQLite's
// "YYYY-MM-DD HH:MM:SS" form, as UTC.
std::optional<SystemTime> parse_timestamp(std::string_view text);

// The lenient reader of stored and client-given times: a whole number with an
// optional sign is milliseconds since 1970-01-01 UTC; anything else is read
// as parse_timestamp does. None when neither fits; never fails.
std::optional<SystemTime> parse_db_timestamp(std::string_view text);

std::int64_t unix_seconds(SystemTime t);

}  // namespace plivon::base
