#include "time/clock_check.hpp"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "http/api_error.hpp"
#include "http/message.hpp"
#include "json/reader.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "time/business_time.hpp"
#include "time/clock_guard.hpp"
#include "time/clock_skew.hpp"

namespace plivon::time {
namespace {

// Reads the whole text as a T: what follows the JSON value must be white
// space only.
template <typename T>
std::optional<T> read_whole(std::string_view text) {
    json::Reader r(text);
    T out{};
    json::read_value(r, out);
    if (r.failed() || r.peek_after_whitespace()) return std::nullopt;
    return out;
}

}  // namespace

std::string_view to_string(ClockGuardMode mode) { return mode == ClockGuardMode::block ? "block" : "warn"; }

ClockGuardMode clock_guard_mode_of(std::optional<std::string_view> stored) {
    if (!stored) return ClockGuardMode::warn;
    std::string_view v = base::trim_white_space(*stored);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return v == "block" ? ClockGuardMode::block : ClockGuardMode::warn;
}

std::expected<ClockGuardMode, db::DbError> read_clock_guard_mode(db::Connection& conn, std::string_view business_id) {
    // A NULL value reads as warn, like a missing row.
    auto row = conn.query_one<std::optional<std::string>>(
        "SELECT value FROM settings WHERE business_id = ? AND key = ? LIMIT 1", business_id, "clock_guard_mode");
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || !**row) return ClockGuardMode::warn;
    return clock_guard_mode_of(std::string_view(***row));
}

std::expected<std::optional<Override>, db::DbError> read_clock_override(db::Connection& conn) {
    auto row = runtime::app_setting_get(conn, runtime::keys::kClockGuardOverride);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<Override>{};
    return read_whole<Override>(**row);
}

std::expected<std::optional<time::ClockMismatch>, db::DbError> clock_guard_verdict(
    db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
    std::string_view device_business_date) {
    auto mode = read_clock_guard_mode(conn, business_id);
    if (!mode) return std::unexpected(std::move(mode.error()));
    if (*mode != ClockGuardMode::block) return std::optional<time::ClockMismatch>{};
    auto mismatch = time::last_bill_business_date(conn, business_id, outlet_id, device_business_date);
    if (!mismatch || !*mismatch) return mismatch;
    auto confirmation = read_clock_override(conn);
    if (!confirmation) return std::unexpected(std::move(confirmation.error()));
    if (*confirmation && (*confirmation)->device_business_date == (*mismatch)->device_business_date &&
        (*confirmation)->last_bill_business_date == (*mismatch)->last_bill_business_date) {
        return std::optional<time::ClockMismatch>{};
    }
    return mismatch;
}

http::Response enforce_clock_guard(const runtime::AppState& state, const std::optional<std::string>& actor_id,
                                   std::string_view business_id, std::string_view outlet_id,
                                   const time::ClockMismatch& mismatch, bool drawer) {
    if (state.pool) {
        if (auto tx = db::begin_immediate(*state.pool)) {
            auto recorded = time::record_device_clock_behind(tx->conn(), actor_id, business_id, outlet_id,
                                                             mismatch.device_business_date, state.clock.now());
            // The refusal stands whatever happened to the record.
            if (recorded) (void)tx->commit();
        }
    }
    return http::ApiErrorReply(409, clock_guard_block_text(drawer, mismatch))
        .with("code", std::string(kClockGuardCode))
        .with("device_business_date", mismatch.device_business_date)
        .with("last_bill_business_date", mismatch.last_bill_business_date);
}

std::string clock_guard_block_text(bool drawer, const time::ClockMismatch& mismatch) {
    return fmt::format(
        "{}: this device's date ({}) is earlier than the last bill ({}). Fix the date and time in the device "
        "settings, or ask a manager to confirm the date is correct.",
        drawer ? "Opening a cash drawer is blocked" : "Billing is blocked",
        format_guard_date(mismatch.device_business_date), format_guard_date(mismatch.last_bill_business_date));
}

std::string format_guard_date(std::string_view text) {
    static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto ymd = time::parse_calendar_date(text);
    if (!ymd) return std::string(text);
    return fmt::format("{} {} {}", static_cast<unsigned>(ymd->day()), kMonths[static_cast<unsigned>(ymd->month()) - 1],
                       static_cast<int>(ymd->year()));
}

std::expected<ClockStatus, db::DbError> clock_status(db::Connection& conn, std::string_view business_id,
                                                     std::string_view outlet_id,
                                                     std::string_view device_business_date) {
    ClockStatus status;
    auto behind = time::last_bill_business_date(conn, business_id, outlet_id, device_business_date);
    if (!behind) return std::unexpected(std::move(behind.error()));
    status.clock_behind = std::move(*behind);
    auto skew = time::reported_clock_skew(conn);
    if (!skew) return std::unexpected(std::move(skew.error()));
    status.clock_skew = std::move(*skew);
    auto mode = read_clock_guard_mode(conn, business_id);
    if (!mode) return std::unexpected(std::move(mode.error()));
    status.mode = std::string(to_string(*mode));
    if (status.clock_behind) {
        auto confirmation = read_clock_override(conn);
        if (!confirmation) return std::unexpected(std::move(confirmation.error()));
        if (*confirmation && (*confirmation)->device_business_date == status.clock_behind->device_business_date &&
            (*confirmation)->last_bill_business_date == status.clock_behind->last_bill_business_date) {
            status.confirmed = std::move(*confirmation);
        }
    }
    status.blocked = status.clock_behind && *mode == ClockGuardMode::block && !status.confirmed;
    return status;
}

}  // namespace plivon::time
