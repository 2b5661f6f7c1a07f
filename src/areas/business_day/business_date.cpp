// What a till asks about time: the outlet's business date and when that
// day ends, whether the device clock is behind the outlet's newest bill (and
// a manager's confirmation of such a date), and the outlet's trading week.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access/claims.hpp"
#include "areas/business_day/records.hpp"
#include "areas/business_day/service.hpp"
#include "areas/common/error.hpp"
#include "areas/outlets/service.hpp"
#include "audit/audit.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "time/business_time.hpp"
#include "time/clock_check.hpp"
#include "time/clock_guard.hpp"
#include "time/clock_skew.hpp"
#include "time/local_time.hpp"

namespace plivon::business_day {
namespace {

constexpr std::string_view kDateTarget = log::target::kBusinessDate;
constexpr std::string_view kHoursTarget = log::target::kTradingHours;

// The refusal a till sees; the underlying error goes only to the log.
common::Error logged_failure(std::string_view target, std::string_view message, std::string_view log_message,
                             const db::DbError& error) {
    log::error(target, "{} error={}", log_message, error.text());
    return common::Error::internal(message);
}
// For the failures where the till and the log get the same sentence. Only confirm_device_date
// passes two different texts, so it uses the longer form.
common::Error logged_failure(std::string_view target, std::string_view message, const db::DbError& error) {
    return logged_failure(target, message, message, error);
}

// The caller's outlet text, else the token's, each only when not blank.
std::optional<std::string> chosen_outlet(const std::optional<std::string>& given, const access::Claims& caller) {
    // The request wins over the token, so a caller can ask about another outlet than its own. The
    // views only borrow from `given` and `caller`; the result is an owned string, which the
    // callers keep for their whole run. get_active_session in service.cpp chooses differently:
    // there an empty query text counts as given.
    return time::first_non_empty(given ? std::optional<std::string_view>(*given) : std::nullopt,
                                 caller.outlet_id ? std::optional<std::string_view>(*caller.outlet_id) : std::nullopt);
}

// Borrows from `text`, so the string must outlive every use of the view. The callers hold it in a
// local named `outlet` until they return.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

// Reads zone, display formats and weekly hours in turn, then computes the date and the end of the
// day from them without further queries. Each read has its own message, so a till can tell which
// step failed. A caller without an outlet is not refused: the lookups get an empty outlet together
// with the business id.
std::expected<time::BusinessDateInfo, common::Error> get_business_date_info(runtime::AppState& state,
                                                                            const access::Claims& caller,
                                                                            const OutletParams& params) {
    const std::optional<std::string> outlet = chosen_outlet(params.outlet_id, caller);
    constexpr std::string_view kZoneFailed = "Failed to resolve the outlet timezone";
    constexpr std::string_view kFormatsFailed = "Failed to read the outlet's date and time formats";
    constexpr std::string_view kHoursFailed = "Failed to read the outlet's trading hours";

    auto zone = time::outlet_timezone_pooled(*state.pool, view(outlet), caller.business_id);
    if (!zone) return std::unexpected(logged_failure(kDateTarget, kZoneFailed, zone.error()));
    auto formats = time::outlet_date_time_format(*state.pool, view(outlet), caller.business_id);
    if (!formats) return std::unexpected(logged_failure(kDateTarget, kFormatsFailed, formats.error()));
    // Stays empty when no weekly hours come back; both calculations below take the optional as it
    // is.
    std::optional<time::WeeklySchedule> schedule;
    {
        // The connection lives only in this block. The two lookups above take the pool itself, so
        // none of them runs while this function is holding a connection.
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(logged_failure(kDateTarget, kHoursFailed, conn.error()));
        auto hours = time::outlet_operating_hours(**conn, view(outlet), caller.business_id);
        if (!hours) return std::unexpected(logged_failure(kDateTarget, kHoursFailed, hours.error()));
        schedule = std::move(*hours);
    }
    // One reading of the clock serves both the date and the end of the day. With two readings, a
    // call made just as the day turns could pair the old date with the end of the new day.
    const SystemTime now = state.clock.now();
    return time::BusinessDateInfo{time::business_date_at(*zone, now, schedule),
                                  base::format_rfc3339_millis(time::trading_window_for_date(*zone, now, schedule)),
                                  zone->name(), std::move(formats->date_format), std::move(formats->time_format)};
}

// With an outlet, the whole status comes from time::clock_status, measured against the outlet's
// current business date. Without one, only the skew and the guard mode are filled in and the other
// fields keep their defaults. Every database failure gives the till the same sentence; the log
// holds the cause.
std::expected<time::ClockStatus, common::Error> get_clock_status(runtime::AppState& state, const access::Claims& caller,
                                                                 const OutletParams& params) {
    constexpr std::string_view kFailed = "Failed to check the device clock";
    const std::optional<std::string> outlet = chosen_outlet(params.outlet_id, caller);
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(logged_failure(kDateTarget, kFailed, conn.error()));
    if (outlet) {
        auto today = time::current_business_date(**conn, *outlet, caller.business_id, state.clock.now());
        if (!today) return std::unexpected(logged_failure(kDateTarget, kFailed, today.error()));
        auto status = time::clock_status(**conn, caller.business_id, *outlet, *today);
        if (!status) return std::unexpected(logged_failure(kDateTarget, kFailed, status.error()));
        return std::move(*status);
    }
    // Without an outlet nothing can be behind; the skew and the mode still
    // tell the till what it needs.
    time::ClockStatus status;
    // The skew lookup takes neither outlet nor business and the mode lookup takes only the
    // business, which is why both can be answered here.
    auto skew = time::reported_clock_skew(**conn);
    if (!skew) return std::unexpected(logged_failure(kDateTarget, kFailed, skew.error()));
    status.clock_skew = std::move(*skew);
    auto mode = time::read_clock_guard_mode(**conn, caller.business_id);
    if (!mode) return std::unexpected(logged_failure(kDateTarget, kFailed, mode.error()));
    status.mode = std::string(time::to_string(*mode));
    return status;
}

// Checks the request first, then does the rest in one write transaction: work out today's date,
// make sure it really lies behind the newest bill, store the confirmation, write the audit entry,
// commit. A return before the commit leaves neither the setting nor the audit entry behind.
std::expected<time::Override, common::Error> confirm_device_date(runtime::AppState& state, const access::Claims& caller,
                                                                 const time::ClockOverrideRequest& request) {
    // The trimmed text is what gets stored and audited. A reason of only spaces becomes empty and
    // is refused, while "  battery died " is kept as "battery died".
    const std::string reason(base::trim_white_space(request.reason));
    if (reason.empty()) return std::unexpected(common::Error::invalid("Give a reason for confirming the date"));
    const std::optional<std::string> outlet = chosen_outlet(request.outlet_id, caller);
    if (!outlet) return std::unexpected(common::Error::invalid("No outlet selected"));
    // Taken before the wait for the write lock, so the date being judged and the time put on the
    // confirmation belong to the same moment, however long the wait lasts.
    const SystemTime now = state.clock.now();

    constexpr std::string_view kFailed = "Failed to record the confirmation";
    constexpr std::string_view kLogFailed = "Failed to record the device clock confirmation";
    auto failed = [&](const db::DbError& e) {
        return std::unexpected(logged_failure(kDateTarget, kFailed, kLogFailed, e));
    };

    // The write lock is taken at the start, so no other writer can add a bill between the
    // comparison below and the stored confirmation.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return failed(tx.error());
    auto& conn = tx->conn();
    auto today = time::current_business_date(conn, *outlet, caller.business_id, now);
    if (!today) return failed(today.error());
    // Holds a value only when the device date is earlier than the last bill. With a device date of
    // 2024-03-04 and a last bill of 2024-03-06 it carries both dates; with both on 2024-03-06 it
    // is empty and the call ends in a conflict.
    auto behind = time::last_bill_business_date(conn, caller.business_id, *outlet, *today);
    if (!behind) return failed(behind.error());
    if (!*behind) {
        return std::unexpected(
            common::Error::conflict("The device date is not earlier than the last bill; there is nothing to confirm"));
    }
    // Both dates come from the comparison just made, not from the request, which supplies only the
    // reason and perhaps the outlet. The initialisers are positional and must follow the order of
    // the fields in time::Override.
    time::Override confirmation{(*behind)->device_business_date, (*behind)->last_bill_business_date, caller.sub, reason,
                                base::format_rfc3339_offset(now)};
    // Stored as JSON under one fixed key. The record itself names no outlet; that is kept in the
    // audit entry below.
    if (auto r = runtime::app_setting_set(conn, runtime::keys::kClockGuardOverride, json::to_json(confirmation)); !r)
        return failed(r.error());
    audit::AuditEntry entry;
    entry.business_id = caller.business_id;
    entry.outlet_id = *outlet;
    entry.entity_type = "device_clock";
    // A confirmation has no row id of its own, so the device date stands in as the entity id.
    entry.entity_id = confirmation.device_business_date;
    entry.action = "device_clock_override";
    entry.actor_id = caller.sub;
    entry.changes = nlohmann::json{{"device_business_date", confirmation.device_business_date},
                                   {"last_bill_business_date", confirmation.last_bill_business_date},
                                   {"reason", confirmation.reason}};
    if (auto r = audit::write_audit_log(conn, entry); !r) return failed(r.error());
    if (auto r = tx->commit(); !r) return failed(r.error());
    return confirmation;
}

// Takes the outlet from the path, with no fallback to the token. It first proves that the outlet
// belongs to the caller's business, then gathers zone, hours and date on one connection and the
// formats through the pool, and builds the reply from these.
std::expected<TradingHours, common::Error> get_trading_hours(runtime::AppState& state, const access::Claims& caller,
                                                             std::string_view outlet_id) {
    constexpr std::string_view kOutletFailed = "Failed to read the outlet";
    // This one read does two jobs: a missing row means the outlet is unknown or belongs to another
    // business, and the stamp itself later tells whether a refresh is still pending.
    auto stamp = state.pool->query_one<std::string>("SELECT updated_at FROM outlets WHERE id = ? AND business_id = ?",
                                                    outlet_id, caller.business_id);
    if (!stamp) return std::unexpected(logged_failure(kHoursTarget, kOutletFailed, stamp.error()));
    if (!*stamp) return std::unexpected(common::Error::not_found("Outlet not found"));

    TradingHours reply;
    // Declared outside the block because the end of the day and the week are worked out after the
    // connection is gone.
    std::optional<time::WeeklySchedule> schedule;
    std::optional<time::TimeZone> zone;
    // Used for both business_date and day_ends_at, so the two always describe the same day.
    const SystemTime now = state.clock.now();
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(logged_failure(kHoursTarget, kOutletFailed, conn.error()));
        auto tz = time::outlet_timezone(**conn, outlet_id, caller.business_id);
        if (!tz) {
            return std::unexpected(logged_failure(kHoursTarget, "Failed to resolve the outlet timezone", tz.error()));
        }
        zone = std::move(*tz);
        auto hours = time::outlet_operating_hours(**conn, outlet_id, caller.business_id);
        if (!hours) {
            return std::unexpected(
                logged_failure(kHoursTarget, "Failed to read the outlet's trading hours", hours.error()));
        }
        schedule = std::move(*hours);
        auto date = time::current_business_date(**conn, outlet_id, caller.business_id, now);
        if (!date) {
            return std::unexpected(
                logged_failure(kHoursTarget, "Failed to derive the outlet's business date", date.error()));
        }
        reply.business_date = std::move(*date);
    }
    auto formats = time::outlet_date_time_format(*state.pool, outlet_id, caller.business_id);
    if (!formats) {
        return std::unexpected(
            logged_failure(kHoursTarget, "Failed to read the outlet's date and time formats", formats.error()));
    }
    // `zone` is certain to be set here, since a failed lookup has already returned.
    reply.day_ends_at = base::format_rfc3339_millis(time::trading_window_for_date(*zone, now, schedule));
    reply.timezone = zone->name();
    reply.date_format = std::move(formats->date_format);
    reply.time_format = std::move(formats->time_format);
    // Without a schedule `hours` stays absent, which a till can tell apart from an empty list.
    if (schedule) reply.hours = time::trading_week(*schedule);
    // The first star opens the expected and the second the optional, both checked at the top. The
    // flag reflects the row as it was read there, before the other lookups.
    reply.refresh_pending = **stamp == outlets::kRefreshPendingStamp;
    return reply;
}

// Fetches nothing itself: it marks the outlet's row and answers at once with the status
// "refreshing". get_trading_hours reports through refresh_pending whether the mark is still there.
std::expected<RefreshStarted, common::Error> refresh_trading_hours(runtime::AppState& state,
                                                                   const access::Claims& caller,
                                                                   std::string_view outlet_id) {
    // Comparing with an optional means that an unset mode is refused too, just like any mode other
    // than "cloud".
    if (state.get_app_mode() != std::optional<std::string>("cloud"))
        return std::unexpected(
            common::Error::conflict("This till is not connected to the cloud; its own hours are the real ones."));
    constexpr std::string_view kFailed = "Failed to mark the outlet for refresh";
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(logged_failure(kHoursTarget, kFailed, tx.error()));
    auto stamped = outlets::mark_outlet_for_refresh(tx->conn(), outlet_id, caller.business_id);
    if (!stamped) return std::unexpected(logged_failure(kHoursTarget, kFailed, stamped.error()));
    // No row was marked, so the id is unknown within this business. The transaction is left
    // without a commit.
    if (*stamped == 0) return std::unexpected(common::Error::not_found("Outlet not found"));
    if (auto r = tx->commit(); !r) return std::unexpected(logged_failure(kHoursTarget, kFailed, r.error()));
    return RefreshStarted{};
}

}  // namespace plivon::business_day
