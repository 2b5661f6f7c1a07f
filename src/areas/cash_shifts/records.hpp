#pragma once
// The cash drawer row and the request and reply bodies of the cash shift
// routes. Each is a plain record: its fields are its keys, in order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/inventory/service.hpp"

namespace plivon::cash_shifts {

// One row of `staff_cash_shifts`: one staff member's drawer at one outlet for
// one business date. Read by column name from SELECT *; its JSON form has the
// 25 keys in column order.
struct StaffCashShift {
    std::string id;
    std::string business_id;
    std::string outlet_id;
    std::optional<std::string> session_id;
    std::string staff_id;
    std::string opened_at;
    std::optional<std::string> locked_at;
    double opening_cash = 0;
    double cash_sales = 0;
    double expected_closing_cash = 0;
    std::optional<std::string> discrepancy_note;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> business_date;
    std::string float_source;
    std::optional<std::string> closed_reason;
    std::optional<double> declared_closing_cash;
    std::optional<double> banked_amount;
    std::optional<double> first_counted_cash;
    std::optional<std::string> first_counted_at;
    std::optional<double> first_count_expected;
    std::optional<std::string> counted_by;
    std::optional<std::string> count_skip_reason;
    std::optional<std::string> count_note;
    std::optional<std::string> closed_by;
};
BOOST_DESCRIBE_STRUCT(StaffCashShift, (),
                      (id, business_id, outlet_id, session_id, staff_id, opened_at, locked_at, opening_cash, cash_sales,
                       expected_closing_cash, discrepancy_note, created_at, updated_at, business_date, float_source,
                       closed_reason, declared_closing_cash, banked_amount, first_counted_cash, first_counted_at,
                       first_count_expected, counted_by, count_skip_reason, count_note, closed_by))

// Values of `float_source`.
inline constexpr std::string_view kFloatCounted = "counted";
inline constexpr std::string_view kFloatCarriedUncounted = "carried_uncounted";

// Values of `closed_reason`.
inline constexpr std::string_view kClosedCashierCounted = "cashier_counted";
inline constexpr std::string_view kClosedCountSkipped = "count_skipped";
inline constexpr std::string_view kClosedRolloverCounted = "rollover_counted";
inline constexpr std::string_view kClosedRolloverCountedTogether = "rollover_counted_together";
inline constexpr std::string_view kClosedRolloverFirstCount = "rollover_first_count";
inline constexpr std::string_view kClosedNextDayRollover = "next_day_rollover";
inline constexpr std::string_view kClosedIdleAutoLocked = "idle_auto_locked";

// Audit identity of a drawer and the actions written about it.
inline constexpr std::string_view kAuditEntityCashShift = "cash_shift";
inline constexpr std::string_view kActionCountSkipped = "cash_shift_count_skipped";
inline constexpr std::string_view kActionAutoLocked = "cash_shift_auto_locked";
inline constexpr std::string_view kActionRolloverCounted = "cash_shift_rollover_counted";
inline constexpr std::string_view kActionRolloverDismissed = "cash_shift_rollover_dismissed";

// The figures of a drawer computed now: cash sales of its window, its petty
// cash net and what it should hold, (opening + sales) + petty cash.
struct DrawerFigures {
    double cash_sales = 0;
    double petty_cash_net = 0;
    double expected = 0;
};

// The part of a drawer's window that is present: payments and bills of
// exactly `on_date`, of a date before `before_date`, created at or after
// `from_time`.
struct DrawerWindow {
    std::optional<std::string> on_date;
    std::optional<std::string> before_date;
    std::optional<std::string> from_time;
};

// Still-owed bills of a drawer's window.
struct UnpaidFigures {
    double total = 0;
    std::int64_t count = 0;
};

// A FROM/WHERE text and the texts it binds, in order.
struct SqlFilter {
    std::string text;
    std::vector<std::string> binds;
};

// One drawer's part of a count taken for several drawers together.
struct CountShare {
    double counted = 0;
    bool records_banked = false;
    double banked = 0;
};

// --- Request bodies ---------------------------------------------------------

// Opening a drawer: a float the cashier counted (absent or null: carried
// from the drawers before it) and the handover's note, stored as sent.
struct OpenCashShiftRequest {
    std::optional<double> opening_cash;
    std::optional<std::string> discrepancy_note;
};
BOOST_DESCRIBE_STRUCT(OpenCashShiftRequest, (), (opening_cash, discrepancy_note))

// The blind count of an open drawer.
struct FirstCountRequest {
    double counted_cash = 0;
};
BOOST_DESCRIBE_STRUCT(FirstCountRequest, (), (counted_cash))

// End Shift. "discrepancy_note" is a second name of `count_note`.
struct LockShiftRequest {
    std::optional<double> counted_cash;
    std::optional<std::string> count_note;
    std::optional<bool> close_day;
    std::optional<double> banked_amount;
    std::optional<std::string> skip_reason;

    static constexpr std::array<std::pair<std::string_view, std::string_view>, 1> json_aliases{
        {{"discrepancy_note", "count_note"}}};
};
BOOST_DESCRIBE_STRUCT(LockShiftRequest, (), (counted_cash, count_note, close_day, banked_amount, skip_reason))

// The morning count of the drawers left open from earlier days.
struct RolloverRequest {
    double counted_cash = 0;
    std::optional<double> banked_amount;
    std::optional<std::string> note;
};
BOOST_DESCRIBE_STRUCT(RolloverRequest, (), (counted_cash, banked_amount, note))

// "Later" at the morning prompt; the reason goes to the log only.
struct DismissRolloverRequest {
    std::optional<std::string> reason;
};
BOOST_DESCRIBE_STRUCT(DismissRolloverRequest, (), (reason))

// The shift history's range of UTC opening dates, both inclusive.
struct FromToParams {
    std::optional<std::string> from;
    std::optional<std::string> to;
};
BOOST_DESCRIBE_STRUCT(FromToParams, (), (from, to))

// The outlet the open-drawer notice is asked about.
struct OutletParams {
    std::optional<std::string> outlet_id;
};
BOOST_DESCRIBE_STRUCT(OutletParams, (), (outlet_id))

// --- Replies ----------------------------------------------------------------

// The active drawer with its live figures; the three figures are null while
// a blind count is pending.
struct CashShiftStatus {
    StaffCashShift shift;
    std::optional<double> live_cash;
    std::optional<double> cash_sales;
    std::optional<double> petty_cash_net;
    bool blind_count = false;
    bool figures_hidden = false;
    std::optional<std::string> first_counted_by;
    double unpaid_total = 0;
    std::int64_t unpaid_count = 0;
    std::optional<std::string> staff_name;
    std::optional<std::string> staff_code;
};
BOOST_DESCRIBE_STRUCT(CashShiftStatus, (),
                      (shift, live_cash, cash_sales, petty_cash_net, blind_count, figures_hidden, first_counted_by,
                       unpaid_total, unpaid_count, staff_name, staff_code))

struct FirstCountResult {
    std::string shift_id;
    double opening_cash = 0;
    double cash_sales = 0;
    double petty_cash_net = 0;
    double expected_cash = 0;
    double first_counted_cash = 0;
    bool already_counted = false;
    std::optional<std::string> counted_by_name;
};
BOOST_DESCRIBE_STRUCT(FirstCountResult, (),
                      (shift_id, opening_cash, cash_sales, petty_cash_net, expected_cash, first_counted_cash,
                       already_counted, counted_by_name))

struct DismissRolloverResult {
    std::uint64_t dismissed_shifts = 0;
    std::uint64_t dismissed_sessions = 0;
    std::string current_business_date;
};
BOOST_DESCRIBE_STRUCT(DismissRolloverResult, (), (dismissed_shifts, dismissed_sessions, current_business_date))

// One drawer of the shift history as the statement returns it, with the
// three totals of the whole result on every row.
struct ShiftHistoryEntry {
    std::string id;
    std::string business_id;
    std::string outlet_id;
    std::optional<std::string> session_id;
    std::string staff_id;
    std::string opened_at;
    std::optional<std::string> locked_at;
    double opening_cash = 0;
    double cash_sales = 0;
    double expected_closing_cash = 0;
    std::optional<std::string> discrepancy_note;
    std::string created_at;
    std::string updated_at;
    std::string staff_name;
    std::optional<double> discrepancy_amount;
    std::int64_t total_shifts = 0;
    std::int64_t shifts_with_discrepancy = 0;
    double total_discrepancy_amount = 0;
};
BOOST_DESCRIBE_STRUCT(ShiftHistoryEntry, (),
                      (id, business_id, outlet_id, session_id, staff_id, opened_at, locked_at, opening_cash, cash_sales,
                       expected_closing_cash, discrepancy_note, created_at, updated_at, staff_name, discrepancy_amount,
                       total_shifts, shifts_with_discrepancy, total_discrepancy_amount))

// The reply object of a history entry: the first fifteen fields, the
// opening mismatch 0.0 when the row has none.
struct ShiftHistoryItem {
    std::string id;
    std::string business_id;
    std::string outlet_id;
    std::optional<std::string> session_id;
    std::string staff_id;
    std::string opened_at;
    std::optional<std::string> locked_at;
    double opening_cash = 0;
    double cash_sales = 0;
    double expected_closing_cash = 0;
    std::optional<std::string> discrepancy_note;
    std::string created_at;
    std::string updated_at;
    std::string staff_name;
    double discrepancy_amount = 0;
};
BOOST_DESCRIBE_STRUCT(ShiftHistoryItem, (),
                      (id, business_id, outlet_id, session_id, staff_id, opened_at, locked_at, opening_cash, cash_sales,
                       expected_closing_cash, discrepancy_note, created_at, updated_at, staff_name, discrepancy_amount))

inline ShiftHistoryItem shift_history_item(const ShiftHistoryEntry& e) {
    return ShiftHistoryItem{e.id,
                            e.business_id,
                            e.outlet_id,
                            e.session_id,
                            e.staff_id,
                            e.opened_at,
                            e.locked_at,
                            e.opening_cash,
                            e.cash_sales,
                            e.expected_closing_cash,
                            e.discrepancy_note,
                            e.created_at,
                            e.updated_at,
                            e.staff_name,
                            e.discrepancy_amount.value_or(0.0)};
}

struct ShiftHistory {
    std::vector<ShiftHistoryItem> shifts;
    std::int64_t total_shifts = 0;
    std::int64_t shifts_with_discrepancy = 0;
    double total_discrepancy_amount = 0;
};
BOOST_DESCRIBE_STRUCT(ShiftHistory, (), (shifts, total_shifts, shifts_with_discrepancy, total_discrepancy_amount))

// The latest locked drawer (or drawers locked together, combined) with its
// holder's name; written as the drawer's 25 keys, then `staff_name`.
struct ShiftHolder {
    StaffCashShift shift;
    std::optional<std::string> staff_name;
};

// One petty cash voucher of a drawer; `amount` is always positive.
struct ShiftPettyCashLine {
    std::string id;
    std::string transaction_type;
    std::string category;
    std::string description;
    double amount = 0;
    std::string transaction_date;
    std::optional<std::string> supplier_name;
};
BOOST_DESCRIBE_STRUCT(ShiftPettyCashLine, (),
                      (id, transaction_type, category, description, amount, transaction_date, supplier_name))

// One still-unpaid bill of a drawer's window.
struct UnpaidBill {
    std::string id;
    std::string bill_number;
    double total_amount = 0;
    double paid_amount = 0;
    std::string created_at;
    std::optional<std::string> business_date;
    std::optional<std::string> deferred_at;
};
BOOST_DESCRIBE_STRUCT(UnpaidBill, (),
                      (id, bill_number, total_amount, paid_amount, created_at, business_date, deferred_at))

// Whose drawer is open at an outlet and since when, in the outlet's terms.
struct OpenShiftInfo {
    std::optional<std::string> staff_name;
    std::string opened_at;
    std::string opened_on;
    std::string timezone;
    std::string date_format;
    std::string time_format;
};
BOOST_DESCRIBE_STRUCT(OpenShiftInfo, (), (staff_name, opened_at, opened_on, timezone, date_format, time_format))

// --- The morning prompt -------------------------------------------------------

// One drawer left open from an earlier day, with its figures (null while a
// blind count is pending).
struct DrawerSummary {
    std::string id;
    std::optional<std::string> business_date;
    std::string opened_at;
    double opening_cash = 0;
    std::optional<double> cash_sales;
    std::optional<double> petty_cash_net;
    std::optional<double> expected_closing_cash;
    std::optional<double> first_counted_cash;
    std::optional<std::string> first_counted_by;
    double unpaid_total = 0;
    std::int64_t unpaid_count = 0;
    std::string float_source;
    std::string staff_id;
    std::optional<std::string> staff_name;
    std::optional<std::string> staff_code;
    std::optional<std::string> day_closed_at;
    bool day_closed_by_till = false;
};
BOOST_DESCRIBE_STRUCT(DrawerSummary, (),
                      (id, business_date, opened_at, opening_cash, cash_sales, petty_cash_net, expected_closing_cash,
                       first_counted_cash, first_counted_by, unpaid_total, unpaid_count, float_source, staff_id,
                       staff_name, staff_code, day_closed_at, day_closed_by_till))

// The staff member behind an open drawer; both null when the member no
// longer exists.
struct StaffNameCode {
    std::optional<std::string> staff_name;
    std::optional<std::string> staff_code;
};
BOOST_DESCRIBE_STRUCT(StaffNameCode, (), (staff_name, staff_code))

// A drawer of the day locked without a count.
struct SkippedCount {
    std::optional<std::string> staff_name;
    std::optional<std::string> staff_code;
    std::string reason;
    std::optional<std::string> skip_reason;
    std::optional<std::string> skipped_by;
};
BOOST_DESCRIBE_STRUCT(SkippedCount, (), (staff_name, staff_code, reason, skip_reason, skipped_by))

// What stands in the way of closing one business date of the outlet.
struct DayCloseBlockers {
    std::string business_date;
    std::int64_t unpaid_count = 0;
    double unpaid_total = 0;
    std::int64_t carried_count = 0;
    double carried_total = 0;
    std::vector<SkippedCount> uncounted_drawers;
    std::vector<StaffNameCode> open_drawers;
};
BOOST_DESCRIBE_STRUCT(DayCloseBlockers, (),
                      (business_date, unpaid_count, unpaid_total, carried_count, carried_total, uncounted_drawers,
                       open_drawers))

// An open business session of an earlier business date.
struct StaleSession {
    std::string id;
    std::string business_date;
    std::string opened_at;
};
BOOST_DESCRIBE_STRUCT(StaleSession, (), (id, business_date, opened_at))

struct DayStatus {
    std::string current_business_date;
    std::vector<DrawerSummary> stale_shifts;
    std::vector<StaleSession> stale_sessions;
    std::vector<inventory::StaleDayCountResult> stale_stock;
    bool blind_count = false;
    bool figures_hidden = false;
    std::vector<DayCloseBlockers> stale_days;
    bool has_daily_items = false;
    bool till_close_keeps_leftovers = true;
    DayCloseBlockers today;
    inventory::StaleDayCountResult today_stock;
};
BOOST_DESCRIBE_STRUCT(DayStatus, (),
                      (current_business_date, stale_shifts, stale_sessions, stale_stock, blind_count, figures_hidden,
                       stale_days, has_daily_items, till_close_keeps_leftovers, today, today_stock))

}  // namespace plivon::cash_shifts
