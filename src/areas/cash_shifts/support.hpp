#pragma once
// Pieces the drawer services of this area share among their files.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/claims.hpp"
#include "areas/business_day/service.hpp"
#include "areas/cash_shifts/records.hpp"
#include "areas/cash_shifts/service.hpp"
#include "areas/common/error.hpp"
#include "areas/inventory/service.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"

namespace plivon::cash_shifts {

inline constexpr std::string_view kOutletMissing = "outlet_id missing in token";

// The drawer's outbox row.
std::expected<void, db::DbError> record_shift(db::Connection& conn, std::string_view id);

// A new drawer of the staff member at the outlet, opened now in the day's
// session; its float is the caller's to set.
StaffCashShift new_drawer(std::string_view business_id, std::string_view outlet_id,
                          const business_day::OpenSession& day, std::string staff_id, std::string_view now);
// Writes the new drawer and its outbox row.
std::expected<void, db::DbError> insert_drawer(db::Connection& conn, const StaffCashShift& shift);

// One audit row about a drawer (or a session) on the caller's transaction.
std::expected<void, db::DbError> audit_shift(db::Connection& conn, std::string_view business_id,
                                             std::string_view outlet_id, std::string_view entity_type,
                                             std::string_view entity_id, std::string_view action,
                                             const std::optional<std::string>& actor_id, std::string_view created_at);

// A drawer read by id alone on a pooled connection, after its write
// transaction has given its connection back.
std::expected<StaffCashShift, common::Error> read_shift_back(runtime::AppState& state, std::string_view id);

// The drawer's window. `day_bound` matters only for a drawer without a
// business date: its payments and bills must be of an earlier date.
std::expected<DrawerWindow, db::DbError> drawer_window(db::Connection& conn, std::string_view business_id,
                                                       const StaffCashShift& shift,
                                                       std::optional<std::string_view> day_bound);

// The caller's staff id, else the token subject itself.
std::expected<std::string, db::DbError> caller_staff_id(db::Connection& conn, const access::Claims& claims);

// The refusal of opening a drawer on a device whose date is behind the last
// bill. Rolls `tx` back before the guard records the refusal in a write
// transaction of its own; none when the guard lets the request go on.
std::optional<common::Error> guard_device_clock(runtime::AppState& state, db::ImmediateTransaction& tx,
                                                const access::Claims& claims, std::string_view outlet_id,
                                                std::string_view today);

// 409 unresolved_bills with the count and what the bills still owe.
common::Error unresolved_bills(std::string_view text, const UnpaidFigures& unpaid);

// 403 naming the missing permission and its description.
common::Error missing_right(std::string_view permission);

// Locks every drawer of the outlet left open from before `today` on the
// caller's transaction (on its first count where that stands, or on a share
// of the latest drawer's first count when several were counted together);
// returns what they hand on to today's drawer, none when there were none.
std::expected<std::optional<double>, db::DbError> auto_lock_stale_shifts(db::Connection& conn,
                                                                         std::string_view business_id,
                                                                         std::string_view outlet_id,
                                                                         std::string_view today, std::string_view now,
                                                                         std::string_view actor_id);

// What stands in the way of closing each of the dates, in the order given.
std::expected<std::vector<DayCloseBlockers>, db::DbError> day_close_blockers(db::Connection& conn,
                                                                             std::string_view business_id,
                                                                             std::string_view outlet_id,
                                                                             const std::vector<std::string>& dates);

// The stock step of closing a day from the till, on the caller's
// transaction: unpaid daily lines deducted, kept days resolved, and every
// daily item's level at the outlet set to 0 ("eod_writeoff" above zero,
// "eod_reset" below). `closer` names who closed the day in the write-off note.
std::expected<inventory::ZeroedLists, db::DbError> day_close_stock(db::Connection& conn, std::string_view business_id,
                                                                   std::string_view outlet_id,
                                                                   std::string_view business_date, std::string_view now,
                                                                   base::SystemTime at, std::string_view closer);

// What closing the day decided before the drawer is written: the open
// sessions of the day and the daily stock zeroed.
struct DayClosePlan {
    std::vector<std::string> sessions;
    std::vector<inventory::ZeroedStockItem> written_off;
    std::vector<inventory::ZeroedStockItem> reset_to_zero;
};

// The day-close guards (closing stock count, other open drawers), the day's
// open sessions and the end-of-day stock, on End Shift's transaction.
std::expected<DayClosePlan, common::Error> prepare_day_close(db::Connection& conn, const access::Claims& claims,
                                                             const StaffCashShift& shift, std::string_view day,
                                                             base::SystemTime at);

// Closes the day's sessions with their totals once the drawer is written;
// a session no longer open is skipped.
std::optional<common::Error> close_day_sessions(db::Connection& conn, const access::Claims& claims,
                                                const std::vector<std::string>& sessions, std::string_view now);

// After the commit: the tills refresh their items when stock was zeroed.
void announce_day_close(runtime::AppState& state, const access::Claims& claims, const LockedShift& locked);

}  // namespace plivon::cash_shifts
