#pragma once
// The date and time texts of rows the cloud sends. No time-zone conversion:
// the date of a time is the calendar date as written.

#include <optional>
#include <string>
#include <string_view>

namespace plivon::sync::cloud_rows {

// The primary text when given (even empty), else the fallback; a text longer
// than 10 bytes whose 11th byte is 'T' gives its first 10 bytes, any other
// text itself. With neither, today's UTC date ("%Y-%m-%d").
std::string ymd_date_text(std::optional<std::string_view> primary, std::optional<std::string_view> fallback);

// The text before its first 'T' or space (the whole text without either);
// none for none.
std::optional<std::string> timestamp_date_part(std::optional<std::string_view> text);

// The current UTC time, "2024-05-01T09:30:00.250Z" (always 24 characters).
std::string utc_now_text();

}  // namespace plivon::sync::cloud_rows
