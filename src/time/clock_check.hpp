#pragma once
// The clock guard as the guarded operations use it (new orders, opening and
// rolling over cash shifts): the verdict, the refusal with its single audit
// row, and the status record the tills read.
//
// Calling order at a guarded operation:
//   1. work out the device business date (current_business_date);
//   2. clock_guard_verdict on the caller's connection or transaction;
//   3. on a mismatch, end any write transaction held, then answer with
//      enforce_clock_guard (which opens its own BEGIN IMMEDIATE).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "db/connection.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"
#include "time/clock_guard.hpp"
#include "time/clock_skew.hpp"

namespace plivon::time {

// A manager's confirmation of the device date, stored as JSON.
struct Override {
    std::string device_business_date;
    std::string last_bill_business_date;
    std::string confirmed_by;
    std::string reason;
    std::string confirmed_at;
};
BOOST_DESCRIBE_STRUCT(Override, (), (device_business_date, last_bill_business_date, confirmed_by, reason, confirmed_at))

enum class ClockGuardMode { warn, block };
std::string_view to_string(ClockGuardMode mode);

// A manager's confirmation that the device date is right, stored as compact
// JSON under the app setting "clock_guard_override" (one per terminal).

// Body of the confirmation route.
struct ClockOverrideRequest {
    std::string reason;
    std::optional<std::string> outlet_id;
};
BOOST_DESCRIBE_STRUCT(ClockOverrideRequest, (), (reason, outlet_id))

// Reply of the clock-check route.
struct ClockStatus {
    std::optional<time::ClockMismatch> clock_behind;
    std::optional<time::ClockSkew> clock_skew;
    std::string mode;  // "warn" or "block"
    bool blocked = false;
    std::optional<Override> confirmed;
};
BOOST_DESCRIBE_STRUCT(ClockStatus, (), (clock_behind, clock_skew, mode, blocked, confirmed))

inline constexpr std::string_view kClockGuardCode = "device_clock_behind";

// Only "block" (after trimming white space, then double quotes) turns
// refusals on; anything else, and no value, is warn.
ClockGuardMode clock_guard_mode_of(std::optional<std::string_view> stored);

// The business's mode from its `clock_guard_mode` setting.
std::expected<ClockGuardMode, db::DbError> read_clock_guard_mode(db::Connection& conn, std::string_view business_id);

// The stored confirmation; none when absent or not a whole Override.
std::expected<std::optional<Override>, db::DbError> read_clock_override(db::Connection& conn);

// The mismatch when the operation must be refused: block mode, the device
// date behind the newest bill's, and no confirmation of that pair.
std::expected<std::optional<time::ClockMismatch>, db::DbError> clock_guard_verdict(
    db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
    std::string_view device_business_date);

// Records the situation (once per outlet and device date) in a write
// transaction of its own and returns the 409 refusal. Never fails: a
// failure to record leaves the reply unchanged.
http::Response enforce_clock_guard(const runtime::AppState& state, const std::optional<std::string>& actor_id,
                                   std::string_view business_id, std::string_view outlet_id,
                                   const time::ClockMismatch& mismatch, bool drawer);

// "Billing is blocked: this device's date (4 Mar 2025) is earlier than ..."
std::string clock_guard_block_text(bool drawer, const time::ClockMismatch& mismatch);

// "2025-03-05" -> "5 Mar 2025"; text that is not such a date is returned as it is.
std::string format_guard_date(std::string_view text);

// The status the tills show: mismatch, stored skew, mode, and whether the
// guarded operations are refused right now.
std::expected<ClockStatus, db::DbError> clock_status(db::Connection& conn, std::string_view business_id,
                                                     std::string_view outlet_id, std::string_view device_business_date);

}  // namespace plivon::time
