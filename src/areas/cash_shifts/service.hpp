#pragma once
// Cash drawers: the figures every drawer route shows or stores, and the
// routes that open, count, end, roll over and list drawers.
//
// The figure operations run on the connection their caller passes (a pooled
// connection or the connection of the caller's open write transaction) and
// return the database error unchanged; none of them begins, commits or rolls
// back. A drawer's figures are those of its outlet over its window: its
// business date, cut at the front where the drawer before it on that date
// ended, so two drawers of one day never count the same cash twice.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "areas/cash_shifts/records.hpp"
#include "areas/common/error.hpp"
#include "areas/inventory/service.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "runtime/app_state.hpp"

namespace plivon::cash_shifts {

// Two money figures closer than this are the same figure.
inline constexpr double kMoneyTolerance = 0.005;

// Whether two money figures are the same: closer than half a cent. A
// difference typed as 0.005 is half a cent even though the doubles behind
// 100.005 and 100.00 lie a hair closer, so the test allows for that hair.
bool same_money(double a, double b);
// Whether an amount is half a cent or more (the same allowance).
bool at_least_half_cent(double amount);

// ---------------------------------------------------------------------------
// Figures of one drawer

// Cash in minus everything else of the drawer's vouchers; pending vouchers
// count, rejected ones do not.
std::expected<double, db::DbError> shift_cash_movements(db::Connection& conn, std::string_view shift_id);

// Cash payments (any letter case of "cash") not deleted, on bills of the
// drawer's outlet, within its window.
std::expected<double, db::DbError> shift_cash_sales(db::Connection& conn, std::string_view business_id,
                                                    const StaffCashShift& shift,
                                                    std::optional<std::string_view> day_bound);

// What the unresolved bills of the drawer's window (unpaid, billed or
// partial; not deleted, voided or carried forward) still owe, each at least
// 0, and how many there are.
std::expected<UnpaidFigures, db::DbError> unpaid_for_shift(db::Connection& conn, std::string_view business_id,
                                                           const StaffCashShift& shift,
                                                           std::optional<std::string_view> day_bound);

// Cash sales, petty cash net and the expected figure, in that order.
std::expected<DrawerFigures, db::DbError> drawer_figures(db::Connection& conn, std::string_view business_id,
                                                         const StaffCashShift& shift,
                                                         std::optional<std::string_view> day_bound);

// Whether the drawer's first count still describes it: set, and taken when
// the drawer was expected to hold what it is expected to hold now.
bool effective_first_count(const StaffCashShift& shift, double expected);

// Whether the business counts drawers blind ("hide_expected_cash_until_counted"
// is "1" or "true").
std::expected<bool, db::DbError> hide_expected_cash(db::Connection& conn, std::string_view business_id);

// ---------------------------------------------------------------------------
// Paying out of a drawer (petty cash, suppliers paid at the till)

// Whether the drawer is one of the business's drawers at the outlet, open
// or not.
std::expected<bool, db::DbError> drawer_of_outlet(db::Connection& conn, std::string_view shift_id,
                                                  std::string_view business_id, std::string_view outlet_id);

// A drawer's opening float; none when the business has no such drawer.
std::expected<std::optional<double>, db::DbError> drawer_opening_cash(db::Connection& conn, std::string_view shift_id,
                                                                      std::string_view business_id);

// "pending" for a cash-out above the outlet's `petty_cash_approval_limit`
// (a JSON number; a negative limit, a missing one or one of another type
// means no limit), "approved" otherwise. `outlet_settings` is the outlet's
// parsed `settings`.
std::string_view petty_cash_approval_status(const nlohmann::json& outlet_settings, std::string_view transaction_type,
                                            double amount);

// On the caller's write transaction: passes when `cash_shift_id` names an
// open drawer of the business at the outlet that, by the till's reckoning
// at `at`, holds at least `amount` (compared in whole hundredths). Refuses
// with 409 "No cash drawer is open to pay from", 409 "cash_out_above_drawer"
// (with `expected` unless the business counts blind) or 500. Writes nothing;
// on a refusal the caller drops its transaction.
std::expected<void, common::Error> ensure_drawer_can_pay(db::Connection& conn, std::string_view business_id,
                                                         std::string_view outlet_id, std::string_view cash_shift_id,
                                                         double amount, base::SystemTime at);

// ---------------------------------------------------------------------------
// People

// The name of the staff member with this id, else of the user; no business
// filter.
std::expected<std::optional<std::string>, db::DbError> staff_display_name(db::Connection& conn,
                                                                          std::string_view person_id);

// The staff row behind a token subject (a staff id or a user id); a row whose
// own id matches wins.
std::expected<std::optional<std::string>, db::DbError> staff_id_for_subject(db::Connection& conn,
                                                                            std::string_view business_id,
                                                                            std::string_view subject);

// Who took the drawer's standing first count, for somebody else to see: none
// when it does not stand, when nobody is named, or when the caller took it;
// an empty text when the counter has no name.
std::expected<std::optional<std::string>, db::DbError> first_counter_name(bool first_count_stands, db::Connection& conn,
                                                                          const access::Claims& claims,
                                                                          const StaffCashShift& shift);

// ---------------------------------------------------------------------------
// Counts shared among drawers

// Shares one count (and optionally one banked amount) in whole cents among
// drawers counted together. Every drawer but the last is taken at its
// expected figure; the last takes the rest, and a shortfall beyond it is
// taken from the others, latest first. The banked amount is taken latest
// drawer first, each at most its share.
std::vector<CountShare> split_drawer_count(std::span<const double> expected, double counted,
                                           std::optional<double> banked);

// The count notes of drawers one count covered: none for a single drawer.
std::expected<std::vector<std::optional<std::string>>, db::DbError> counted_together_notes(
    db::Connection& conn, std::span<const StaffCashShift> shifts, std::span<const double> expected,
    std::span<const double> shares, double counted);

// "Zirav's drawer of 7 Nov 2024", "the drawer of 7 Nov 2024", "the drawer".
std::string drawer_label(std::optional<std::string_view> staff_name, std::optional<std::string_view> business_date);

// ---------------------------------------------------------------------------
// Rights End Shift checks

bool can_close_day(const access::Claims& claims);
bool can_skip_count(const access::Claims& claims);

// ---------------------------------------------------------------------------
// The drawer routes' services: each returns its reply record or the refusal.

struct OpenedShift {
    StaffCashShift shift;
    bool created = false;  // false: the drawer already open today was adopted
};
// Settles the outlet's drawers left open from earlier days, then adopts
// today's open drawer or opens one for the caller.
std::expected<OpenedShift, common::Error> open_shift(runtime::AppState& state, const access::Claims& claims,
                                                     const OpenCashShiftRequest& request);

// Today's open drawer of the caller's outlet with its live figures; none
// when no drawer is open today.
std::expected<std::optional<CashShiftStatus>, common::Error> active_shift(runtime::AppState& state,
                                                                          const access::Claims& claims);

std::expected<FirstCountResult, common::Error> first_count(runtime::AppState& state, const access::Claims& claims,
                                                           std::string_view shift_id, const FirstCountRequest& request);

struct LockedShift {
    StaffCashShift shift;
    std::vector<inventory::ZeroedStockItem> written_off;
    std::vector<inventory::ZeroedStockItem> reset_to_zero;
};
std::expected<LockedShift, common::Error> end_shift(runtime::AppState& state, const access::Claims& claims,
                                                    std::string_view shift_id, const LockShiftRequest& request);

// The business's drawers of every outlet, newest opened first, each with its
// opening mismatch against the drawer opened before it at its outlet.
std::expected<ShiftHistory, common::Error> list_cash_shifts(runtime::AppState& state, const access::Claims& claims,
                                                            const FromToParams& range);

// The outlet's most recently locked drawer; drawers locked together come as
// one record whose figures add up what they all left behind.
std::expected<ShiftHolder, common::Error> latest_locked_shift(runtime::AppState& state, const access::Claims& claims);

std::expected<std::vector<ShiftPettyCashLine>, common::Error> shift_petty_cash(runtime::AppState& state,
                                                                               const access::Claims& claims,
                                                                               std::string_view shift_id);
std::expected<std::vector<UnpaidBill>, common::Error> shift_unpaid_bills(runtime::AppState& state,
                                                                         const access::Claims& claims,
                                                                         std::string_view shift_id);

// Whose drawer is open at the outlet (already checked against the till's
// own), for a till nobody is signed in at; none when nothing can be told.
std::expected<std::optional<OpenShiftInfo>, common::Error> open_drawer_notice(runtime::AppState& state,
                                                                              std::string_view outlet_id);

// The morning prompt: drawers and sessions left open from earlier days,
// what blocks closing each day and today, and the daily items' leftovers.
std::expected<DayStatus, common::Error> rollover_status(runtime::AppState& state, const access::Claims& claims);

// Counts and locks every drawer left open from earlier days on one count,
// then opens today's drawer with the count less the cash banked.
std::expected<StaffCashShift, common::Error> rollover_cash_shifts(runtime::AppState& state,
                                                                  const access::Claims& claims,
                                                                  const RolloverRequest& request);

// "Later": one audit row per drawer and session left open; nothing closes.
std::expected<DismissRolloverResult, common::Error> dismiss_rollover(runtime::AppState& state,
                                                                     const access::Claims& claims,
                                                                     const DismissRolloverRequest& request);

}  // namespace plivon::cash_shifts
