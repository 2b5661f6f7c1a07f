#pragma once
// The SQL of cash drawers: `staff_cash_shifts`, which this area owns, and the
// reads of other tables that a drawer's figures, the morning prompt and the
// day close are made of. Every value is bound; a filter built by branch
// binds its own values in order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/cash_shifts/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::cash_shifts::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

// ---------------------------------------------------------------------------
// Drawers

Result<std::optional<StaffCashShift>> shift_by_id(db::Connection& conn, std::string_view id);
Result<std::optional<StaffCashShift>> shift_of_business(db::Connection& conn, std::string_view id,
                                                        std::string_view business_id);
// Not locked yet.
Result<std::optional<StaffCashShift>> open_shift_of_business(db::Connection& conn, std::string_view id,
                                                             std::string_view business_id);
// Not locked yet, of the business at the outlet.
Result<std::optional<StaffCashShift>> open_shift_of_outlet(db::Connection& conn, std::string_view id,
                                                           std::string_view business_id, std::string_view outlet_id);
// The outlet's open drawer of the business date, if any.
Result<std::optional<StaffCashShift>> open_shift_of_day(db::Connection& conn, std::string_view business_id,
                                                        std::string_view outlet_id, std::string_view business_date);
// Whether the business has the drawer at the outlet, open or not.
Result<bool> shift_of_outlet_exists(db::Connection& conn, std::string_view id, std::string_view business_id,
                                    std::string_view outlet_id);
// The drawer's opening float; none when the business has no such drawer.
Result<std::optional<double>> opening_cash(db::Connection& conn, std::string_view id, std::string_view business_id);
// The business that owns the drawer; none when no drawer has the id.
Result<std::optional<std::string>> shift_business(db::Connection& conn, std::string_view id);

enum class Order { oldest_first, newest_first };
// Open drawers of the outlet dated before `business_date` (or undated), by
// the time they were opened.
Result<std::vector<StaffCashShift>> stale_open_shifts(db::Connection& conn, std::string_view business_id,
                                                      std::string_view outlet_id, std::string_view business_date,
                                                      Order order);
// Open drawers of the outlet on `business_date` other than `except_id`.
Result<std::int64_t> other_open_shifts(db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
                                       std::string_view business_date, std::string_view except_id);

// What the outlet's last locked drawers handed on: each its count less what
// was banked, else its expected figure, summed over the drawers locked at
// that same moment; none when no drawer was ever locked.
Result<std::optional<double>> last_locked_carry(db::Connection& conn, std::string_view business_id,
                                                std::string_view outlet_id);
// The outlet's drawers locked at its latest lock time, newest opened first.
Result<std::vector<StaffCashShift>> latest_locked_shifts(db::Connection& conn, std::string_view outlet_id);

// The shift history of the business between the dates (each bound optional),
// newest opened first, with each drawer's opening mismatch and the totals.
Result<std::vector<ShiftHistoryEntry>> shift_history(db::Connection& conn, std::string_view business_id,
                                                     const std::optional<std::string>& from,
                                                     const std::optional<std::string>& to);

// The oldest open drawer of the outlet: when it was opened and its holder's
// name.
struct OpenDrawerRow {
    std::string opened_at;
    std::optional<std::string> name;
};
BOOST_DESCRIBE_STRUCT(OpenDrawerRow, (), (opened_at, name))
Result<std::optional<OpenDrawerRow>> oldest_open_drawer(db::Connection& conn, std::string_view business_id,
                                                        std::string_view outlet_id);

// Writes a new drawer: id, business, outlet, session, staff, business date,
// opening cash, float source, discrepancy note and the three times.
Result<void> insert_shift(db::Connection& conn, const StaffCashShift& shift);
// The first count: its cash, time, expected figure, who took it, updated_at.
Result<void> write_first_count(db::Connection& conn, const StaffCashShift& shift);
// End Shift: figures, count, banked amount, lock, reason, note, first
// count, who counted, why it was skipped, updated_at.
Result<void> write_end_shift(db::Connection& conn, const StaffCashShift& shift);
// A drawer left open locked at the next opening: figures, count, lock,
// reason, who closed it, first count and counter, updated_at; its count
// note only where one is given. Skipped when the drawer is locked already.
Result<void> write_auto_lock(db::Connection& conn, const StaffCashShift& shift);
// A drawer locked by the morning rollover: figures, count, banked amount,
// lock, reason, first count, counter, note, updated_at. Skipped when the
// drawer is locked already.
Result<void> write_rollover_lock(db::Connection& conn, const StaffCashShift& shift);

// ---------------------------------------------------------------------------
// A drawer's figures

// Cash in minus everything else of the drawer's vouchers; pending vouchers
// count, rejected ones do not.
Result<double> petty_cash_net(db::Connection& conn, std::string_view shift_id);
// The drawer's petty cash vouchers with their supplier's name, by date.
Result<std::vector<ShiftPettyCashLine>> petty_cash_lines(db::Connection& conn, std::string_view shift_id);

// Where the window of a dated drawer starts: when the drawer opened before
// it on that date ended (or opened, while it is open); none for the first.
Result<std::optional<std::string>> window_start(db::Connection& conn, std::string_view business_id,
                                                std::string_view outlet_id, std::string_view business_date,
                                                std::string_view opened_at);

// Cash payments (any letter case of "cash") not deleted, on bills of the
// outlet, within the window.
Result<double> cash_sales(db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
                          const DrawerWindow& window);
// What the unresolved bills of the window (unpaid, billed or partial; not
// deleted, voided or carried forward) still owe, each at least 0, and how
// many there are.
Result<UnpaidFigures> unpaid_figures(db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
                                     const DrawerWindow& window);
// Those bills, oldest first.
Result<std::vector<UnpaidBill>> unpaid_bills(db::Connection& conn, std::string_view business_id,
                                             std::string_view outlet_id, const DrawerWindow& window);

// ---------------------------------------------------------------------------
// People

// Name and code of a staff member; both none without the row.
Result<StaffNameCode> staff_name_code(db::Connection& conn, std::string_view staff_id);
// The staff member's name; none without the row.
Result<std::optional<std::string>> staff_name(db::Connection& conn, std::string_view staff_id);
// The name of the staff member with this id, else of the user; no business
// filter.
Result<std::optional<std::string>> person_name(db::Connection& conn, std::string_view person_id);
// The staff row behind a token subject (a staff id or a user id); a row whose
// own id matches wins.
Result<std::optional<std::string>> staff_id_for_subject(db::Connection& conn, std::string_view business_id,
                                                        std::string_view subject);
// Who last put off the rollover of the drawer ("Later"), if anybody did.
Result<std::optional<std::string>> rollover_dismissed_by(db::Connection& conn, std::string_view shift_id);

// ---------------------------------------------------------------------------
// The business day around the drawers

// The open sessions of the outlet on the date, oldest opened first.
Result<std::vector<std::string>> open_session_ids(db::Connection& conn, std::string_view business_id,
                                                  std::string_view outlet_id, std::string_view business_date);
// The open sessions of the outlet dated before `business_date`.
Result<std::vector<std::string>> stale_session_ids(db::Connection& conn, std::string_view business_id,
                                                   std::string_view outlet_id, std::string_view business_date);
// The same with their dates and opening times, newest date first.
Result<std::vector<StaleSession>> stale_sessions(db::Connection& conn, std::string_view business_id,
                                                 std::string_view outlet_id, std::string_view business_date);

// When the drawer's day was closed and whether the till closed it (no
// closer named): its own session, or without one the outlet's session of
// its date; none while the day is open.
struct DayClosedRow {
    std::string closed_at;
    bool by_till = false;
};
BOOST_DESCRIBE_STRUCT(DayClosedRow, (), (closed_at, by_till))
Result<std::optional<DayClosedRow>> day_closed(db::Connection& conn, const StaffCashShift& shift);

// Unresolved bills of the outlet's date: those still owed and those carried
// forward, each with what they still owe.
struct BillBlockers {
    double unpaid_total = 0;
    std::int64_t unpaid_count = 0;
    double carried_total = 0;
    std::int64_t carried_count = 0;
};
BOOST_DESCRIBE_STRUCT(BillBlockers, (), (unpaid_total, unpaid_count, carried_total, carried_count))
Result<std::optional<BillBlockers>> bill_blockers(db::Connection& conn, std::string_view business_id,
                                                  std::string_view outlet_id, std::string_view business_date);

// A drawer of the date locked without a count, with its holder, its reason
// and who skipped the count.
struct UncountedRow {
    std::optional<std::string> staff_name;
    std::optional<std::string> staff_code;
    std::optional<std::string> closed_reason;
    std::optional<std::string> count_skip_reason;
    std::optional<std::string> skipped_by;
};
BOOST_DESCRIBE_STRUCT(UncountedRow, (), (staff_name, staff_code, closed_reason, count_skip_reason, skipped_by))
// Locked in order.
Result<std::vector<UncountedRow>> uncounted_drawers(db::Connection& conn, std::string_view business_id,
                                                    std::string_view outlet_id, std::string_view business_date);
// The holders of the drawers of the date still open, oldest opened first.
Result<std::vector<StaffNameCode>> open_drawer_holders(db::Connection& conn, std::string_view business_id,
                                                       std::string_view outlet_id, std::string_view business_date);

// Whether the business sells any live daily item.
Result<bool> has_daily_items(db::Connection& conn, std::string_view business_id);

}  // namespace plivon::cash_shifts::store
