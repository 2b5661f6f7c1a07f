#pragma once
// The terminal's clock measured against the cloud's: every reply of the
// cloud's sync API carries the cloud's time in its `Date` header. The last
// measurement is kept in `cloud_sync_state`, and a difference of more than a
// day is recorded once per business, outlet and cloud UTC day in the audit
// log.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "db/connection.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::time {

// The stored measurement as the clock-check status reports it.
struct ClockSkew {
    std::int64_t seconds = 0;
    std::string measured_at;
};
BOOST_DESCRIBE_STRUCT(ClockSkew, (), (seconds, measured_at))

// A difference of more than this many seconds is reported by the status.
inline constexpr std::int64_t kReportedSkewSeconds = 300;
// A difference of more than this many seconds is written to the audit log.
inline constexpr std::int64_t kAuditedSkewSeconds = 86'400;

// An RFC 2822 date-time (the IMF-fixdate form of HTTP included), trimmed
// first; none when it does not read.
std::optional<std::chrono::system_clock::time_point> parse_reply_date(std::string_view text);

// Takes the reading of one cloud reply. Never fails its caller: a missing or
// unreadable header stores nothing, and a database failure is logged and
// leaves nothing of this measurement behind.
void guard_cloud_clock_skew(const runtime::AppState& state, const http::Headers& reply_headers);
void guard_cloud_clock_skew(const runtime::AppState& state, std::optional<std::string_view> date_header);

// The stored measurement when both keys are present, the difference reads
// as an integer and it is more than 300 seconds either way; else none.
std::expected<std::optional<ClockSkew>, db::DbError> reported_clock_skew(db::Connection& conn);

}  // namespace plivon::time
