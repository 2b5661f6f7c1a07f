#pragma once
// The business day of an outlet: its session (opened by hand or by the till
// when the first order, bill or cash drawer of the day needs one), the
// close by hand with the day's figures, the close of forgotten earlier days
// by the till itself, and the routes that tell a till its business date,
// its clock state and the outlet's trading hours.
//
// The routines that other areas run inside their own write transaction take
// that transaction's connection and never borrow another; they neither
// commit nor roll back, and return the database error unchanged.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/claims.hpp"
#include "areas/business_day/records.hpp"  // IWYU pragma: export
#include "areas/common/error.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"
#include "runtime/app_state.hpp"
#include "time/business_time.hpp"
#include "time/clock_check.hpp"

namespace plivon::business_day {

using SystemTime = std::chrono::system_clock::time_point;

// ---------------------------------------------------------------------------
// Stale days

// What a stale-day close does with the closed days' leftover daily stock.
enum class StaleLeftovers {
    by_setting,  // the outlet's `unclosed_day_writeoff`: exactly "auto" writes off, anything else keeps
    write_off,   // written off whatever the setting says
    keep,        // kept for review whatever the setting says
};

// Closes every open session of the outlet dated before `today`, on the
// caller's transaction. First, for each stale date (oldest first), the daily
// items' stock of that day is settled as `leftovers` says (written off, or
// kept for review), while the day's session is still open: keeping a day's
// leftovers does nothing for a day already closed. Then each session is
// closed with `closed_at` = `now` (stored as given), an audit row and its
// outbox row. `closer_id`, when given, becomes `closed_by` of the dates
// without unresolved bills; every other stale session is closed by nobody
// ("session_auto_closed"). Returns how many sessions it closed.
std::expected<std::int64_t, db::DbError> close_stale_open_sessions_tx(
    db::Connection& conn, std::string_view business_id, std::string_view outlet_id, std::string_view today,
    std::string_view now, const std::optional<std::string>& actor_id, const std::optional<std::string>& closer_id,
    StaleLeftovers leftovers);

// The cash-drawer rollover's stale-day close: the acting user also closes the
// days whose bills are all resolved, and the days' leftovers are kept for
// review whatever the outlet's setting says: the morning count covers the
// cash, and the shelf of those days waits for someone to review it.
std::expected<std::int64_t, db::DbError> auto_close_stale_sessions(db::Connection& conn, std::string_view business_id,
                                                                   std::string_view outlet_id, std::string_view today,
                                                                   std::string_view now,
                                                                   const std::optional<std::string>& actor_id);

// The stale-day close before a session opening, a bill or an order: nobody
// closes the days, and the outlet's setting decides about their leftovers.
std::expected<void, db::DbError> open_session_guard(db::Connection& conn, std::string_view business_id,
                                                    std::string_view outlet_id, std::string_view business_date,
                                                    std::string_view now, const std::optional<std::string>& actor_id);

// Whether the outlet has an open session dated before `day` (the request's
// business day there), read on the caller's connection: most requests find
// none and need no write transaction for it. False for an empty outlet id.
std::expected<bool, db::DbError> stale_sessions_left(db::Connection& conn, std::string_view business_id,
                                                     std::string_view outlet_id, const time::BusinessDay& day);

// The stale-day close in a write transaction of its own, before `day`;
// nothing to do (and no transaction) for an empty outlet id or when no day
// is stale.
std::expected<void, db::DbError> close_stale_sessions_now(const runtime::AppState& state, std::string_view business_id,
                                                          std::string_view outlet_id, std::string_view actor_id,
                                                          const time::BusinessDay& day);

// ---------------------------------------------------------------------------
// Today's session

struct OpenSession {
    std::optional<std::string> session_id;  // none: the outlet opens no day by itself
    std::string business_date;
};

// The session of a business date: an open one first, the first opened among
// equals, a closed one when there is no open one.
std::expected<std::optional<std::string>, db::DbError> find_session_for_day(db::Connection& conn,
                                                                            std::string_view business_id,
                                                                            std::string_view outlet_id,
                                                                            std::string_view business_date);

// On the caller's transaction, for `day` (the request's business day at the
// outlet): a device clock behind the newest bill recorded, stale days closed,
// and the day's session whatever its status. When the day has none and the
// outlet's `eod_mode` is "single" (or unset), a "Full Day" session is opened.
std::expected<OpenSession, db::DbError> ensure_open_session(db::Connection& conn, std::string_view actor_id,
                                                            std::string_view business_id, std::string_view outlet_id,
                                                            const time::BusinessDay& day);

// ---------------------------------------------------------------------------
// The last step of a day close (by hand, or at the lock of the day's last
// cash drawer)

struct DayCloseError {
    enum class Kind { session_not_open, unresolved_bills, database };
    Kind kind = Kind::database;
    std::int64_t unpaid_count = 0;
    double unpaid_total = 0;
    db::DbError error;

    static DayCloseError not_open() { return {Kind::session_not_open, 0, 0, {}}; }
    static DayCloseError unresolved(std::int64_t count, double total) {
        return {Kind::unresolved_bills, count, total, {}};
    }
    static DayCloseError database(db::DbError e) { return {Kind::database, 0, 0, std::move(e)}; }
};

struct UnpaidTotals {
    double unpaid_total = 0;  // what the bills still owe, never below 0 per bill
    std::int64_t unpaid_count = 0;
};

// The day's bills that are neither paid, voided, carried forward nor
// deleted.
std::expected<UnpaidTotals, db::DbError> day_unpaid_totals(db::Connection& conn, std::string_view business_id,
                                                           std::string_view outlet_id, std::string_view business_date);

// On the caller's transaction: refuses a session that is not open or whose
// day has unresolved bills; otherwise closes it with the day's six figures,
// `closed_at` = `closing_time`, `closed_by` = the actor, an audit row and the
// outbox row. On an error the caller drops its transaction.
std::expected<void, DayCloseError> finish_day_close(db::Connection& conn, std::string_view business_id,
                                                    std::string_view session_id, std::string_view actor_id,
                                                    std::string_view closing_time);

// 404 "Session not found or already closed", 409 "unresolved_bills" with the
// count and the total, or 500 with the database error.
common::Error day_close_error(const DayCloseError& error);

// ---------------------------------------------------------------------------
// Routes

std::expected<std::vector<BusinessSession>, common::Error> list_sessions(runtime::AppState& state,
                                                                         const access::Claims& caller,
                                                                         const OutletStatusDateParams& params);
std::expected<BusinessSession, common::Error> get_active_session(runtime::AppState& state, const access::Claims& caller,
                                                                 const OutletStatusDateParams& params);
std::expected<BusinessSession, common::Error> get_session(runtime::AppState& state, const access::Claims& caller,
                                                          std::string_view id);

struct OpenedSession {
    BusinessSession session;
    bool created = false;  // false: the day's open session already existed
};
std::expected<OpenedSession, common::Error> open_session(runtime::AppState& state, const access::Claims& caller,
                                                         const OpenSessionRequest& request);

std::expected<EodStockResult, common::Error> close_session(runtime::AppState& state, const access::Claims& caller,
                                                           std::string_view id, const CloseSessionRequest& request);

std::expected<time::BusinessDateInfo, common::Error> get_business_date_info(runtime::AppState& state,
                                                                            const access::Claims& caller,
                                                                            const OutletParams& params);
std::expected<time::ClockStatus, common::Error> get_clock_status(runtime::AppState& state, const access::Claims& caller,
                                                                 const OutletParams& params);
std::expected<time::Override, common::Error> confirm_device_date(runtime::AppState& state, const access::Claims& caller,
                                                                 const time::ClockOverrideRequest& request);

std::expected<TradingHours, common::Error> get_trading_hours(runtime::AppState& state, const access::Claims& caller,
                                                             std::string_view outlet_id);
std::expected<RefreshStarted, common::Error> refresh_trading_hours(runtime::AppState& state,
                                                                   const access::Claims& caller,
                                                                   std::string_view outlet_id);

// A business day from the cloud, merged on the caller's transaction
// (outbox/cloud_merge.hpp) when the day held here is of the same business,
// whatever either's time. A closed day stays closed: only a row that is
// closed too changes it.
std::expected<outbox::Merged, db::DbError> merge_cloud_business_session(db::Connection& conn,
                                                                        const CloudBusinessSession& s);

}  // namespace plivon::business_day
