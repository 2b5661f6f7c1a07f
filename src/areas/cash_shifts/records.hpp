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

}  // namespace plivon::cash_shifts
