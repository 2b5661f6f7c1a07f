/*
 * Runs the SQL behind cash drawers: it finds, inserts, counts and locks drawer rows, adds up their
 * money, and reads the staff, sessions, bills and audit rows around them. Each function works on
 * the connection it is given and hands a database error back as it came; transactions are left to
 * the caller. For a drawer's sales and unpaid bills the cut at the front comes from window_start,
 * and a DrawerWindow is then turned into SQL conditions by append_window, so the sum and the list
 * of unpaid bills cover the same rows. Lookups report a missing row as an empty optional, not as
 * an error.
 */
#include "areas/cash_shifts/store.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/describe.hpp>

#include "areas/cash_shifts/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::cash_shifts::store {
namespace {

// Keeps only success or the error of a write. Whatever the statement returned on success is
// dropped, so an UPDATE whose WHERE matches no row also comes back as success.
template <class T>
Result<void> done(Result<T> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// The petty cash filter the drawer's net and its voucher list share.
constexpr std::string_view kShiftPettyCashFilter = "WHERE cash_shift_id = ? AND status != 'rejected'";

// A statement and the texts it binds, in order.
struct SqlFilter {
    // Holds one "?" for each entry of binds, in the same order; whoever appends a condition pushes
    // its value in the same step.
    std::string text;
    // The texts are owned copies, so the filter stays valid after the string views it was built
    // from are gone.
    std::vector<std::string> binds;
};

// Spreads the vector into separate bind arguments, one per index in I. The sequence must be as
// long as the vector, since b[I] is not range checked.
template <class T, bool all, std::size_t... I>
auto query_binds_seq(db::Connection& conn, std::string_view sql, const std::vector<std::string>& b,
                     std::index_sequence<I...>) {
    // The choice is made at compile time because the two calls return different types, a list or
    // an optional row, and one function body can have only one.
    if constexpr (all) {
        return conn.query_all<T>(sql, b[I]...);
    } else {
        return conn.query_one<T>(sql, b[I]...);
    }
}

// A statement whose binds are known only at run time: two to five texts of
// a filter built by branch (never "? IS NULL OR").
template <class T, bool all>
auto query_binds(db::Connection& conn, const SqlFilter& f)
    -> decltype(query_binds_seq<T, all>(conn, f.text, f.binds, std::make_index_sequence<2>{})) {
    // Turns the run-time number of binds into a compile-time one. Business and outlet alone make
    // 2; a date and a start time added make 4; all three window parts make 5. A new window
    // condition would need a further case here.
    switch (f.binds.size()) {
        case 2: return query_binds_seq<T, all>(conn, f.text, f.binds, std::make_index_sequence<2>{});
        case 3: return query_binds_seq<T, all>(conn, f.text, f.binds, std::make_index_sequence<3>{});
        case 4: return query_binds_seq<T, all>(conn, f.text, f.binds, std::make_index_sequence<4>{});
        case 5: return query_binds_seq<T, all>(conn, f.text, f.binds, std::make_index_sequence<5>{});
        // A filter of any other size is refused with a bind error before a statement runs, rather
        // than reading past the end of the vector.
        default: return std::unexpected(db::DbError::bind("a drawer filter binds two to five values"));
    }
}

// The present parts of the window, with plain equalities and ranges only, so
// the indexes of payments and bills are sought.
void append_window(const DrawerWindow& w, std::string_view date_column, std::string_view created_column,
                   SqlFilter& out) {
    // Column names are spliced into the text, so they must be fixed names from the code; the
    // values go in as binds. A row whose date is NULL matches neither this test nor the next.
    if (w.on_date) {
        out.text += fmt::format(" AND {} = ?", date_column);
        out.binds.push_back(*w.on_date);
    }
    // The bound itself is outside the window: with 2024-11-08, rows of 2024-11-07 count and rows
    // of 2024-11-08 do not. Dates are compared as text, which works for year-month-day order.
    if (w.before_date) {
        out.text += fmt::format(" AND {} < ?", date_column);
        out.binds.push_back(*w.before_date);
    }
    // datetime() brings both sides to one format, so stamps written differently still compare by
    // time. It also cuts them to whole seconds, so a row created in the same second as the start
    // is inside the window.
    if (w.from_time) {
        out.text += fmt::format(" AND datetime({}) >= datetime(?)", created_column);
        out.binds.push_back(*w.from_time);
    }
}

// "SELECT <what>" over the unresolved bills of the window, then `tail`.
SqlFilter unpaid_bills_filter(std::string_view what, std::string_view business_id, std::string_view outlet_id,
                              const DrawerWindow& window) {
    // The `what` text becomes part of the statement and must come from the code, never from a
    // request. A bill drops out as soon as one of its deleted, cancelled or deferred stamps is
    // set, whatever its status says.
    SqlFilter f{fmt::format("SELECT {} FROM bills WHERE business_id = ? AND outlet_id = ? AND status IN ('unpaid', "
                            "'billed', 'partial') AND deleted_at IS NULL AND cancelled_at IS NULL AND deferred_at IS "
                            "NULL",
                            what),
                {std::string(business_id), std::string(outlet_id)}};
    // This has to come before any ORDER BY is added, because it extends the WHERE clause with
    // further AND conditions.
    append_window(window, "business_date", "created_at", f);
    return f;
}

// Receives the aggregate row of unpaid_figures. Its members carry the names and order of the
// aliases in that SELECT, so change both together.
struct UnpaidRow {
    double total = 0;
    std::int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(UnpaidRow, (), (total, count))

}  // namespace

// ---------------------------------------------------------------------------
// Drawers

Result<std::optional<StaffCashShift>> shift_by_id(db::Connection& conn, std::string_view id) {
    // There is no business filter here, so a caller acting for one business has to compare the
    // row's business_id itself or use shift_of_business.
    return conn.query_one<StaffCashShift>("SELECT * FROM staff_cash_shifts WHERE id = ?", id);
}

// A drawer of another business looks just like an unknown id: both give none.
Result<std::optional<StaffCashShift>> shift_of_business(db::Connection& conn, std::string_view id,
                                                        std::string_view business_id) {
    return conn.query_one<StaffCashShift>("SELECT * FROM staff_cash_shifts WHERE id = ? AND business_id = ?", id,
                                          business_id);
}

// None can mean three things: no such id, another business's drawer, or one already locked. A
// caller that must tell them apart needs a second lookup.
Result<std::optional<StaffCashShift>> open_shift_of_business(db::Connection& conn, std::string_view id,
                                                             std::string_view business_id) {
    return conn.query_one<StaffCashShift>(
        "SELECT * FROM staff_cash_shifts WHERE id = ? AND business_id = ? AND locked_at IS NULL", id, business_id);
}

// As open_shift_of_business, but a drawer of the same business at another outlet is none as well.
Result<std::optional<StaffCashShift>> open_shift_of_outlet(db::Connection& conn, std::string_view id,
                                                           std::string_view business_id, std::string_view outlet_id) {
    return conn.query_one<StaffCashShift>(
        "SELECT * FROM staff_cash_shifts WHERE id = ? AND business_id = ? AND outlet_id = ? AND locked_at IS NULL", id,
        business_id, outlet_id);
}

// The date must match exactly, so an open drawer without a business date is not found here;
// stale_open_shifts picks that one up.
Result<std::optional<StaffCashShift>> open_shift_of_day(db::Connection& conn, std::string_view business_id,
                                                        std::string_view outlet_id, std::string_view business_date) {
    return conn.query_one<StaffCashShift>(
        "SELECT * FROM staff_cash_shifts WHERE business_id = ? AND outlet_id = ? AND locked_at IS NULL "
        "AND business_date = ? LIMIT 1",
        business_id, outlet_id, business_date);
}

// EXISTS gives one row holding 0 or 1 whether or not the drawer is there, which is why a plain
// scalar read is enough. Locked drawers count too.
Result<bool> shift_of_outlet_exists(db::Connection& conn, std::string_view id, std::string_view business_id,
                                    std::string_view outlet_id) {
    return conn.query_scalar<bool>(
        "SELECT EXISTS(SELECT 1 FROM staff_cash_shifts WHERE id = ? AND business_id = ? AND outlet_id = ?)", id,
        business_id, outlet_id);
}

Result<std::optional<double>> opening_cash(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.query_one<double>("SELECT opening_cash FROM staff_cash_shifts WHERE id = ? AND business_id = ?", id,
                                  business_id);
}

Result<std::optional<std::string>> shift_business(db::Connection& conn, std::string_view id) {
    return conn.query_one<std::string>("SELECT business_id FROM staff_cash_shifts WHERE id = ?", id);
}

// An open drawer with no business date is treated as stale. It needs its own IS NULL test, because
// comparing NULL with a date is never true and the drawer would otherwise stay open unnoticed. The
// sort direction cannot be a bind, hence two whole statements.
Result<std::vector<StaffCashShift>> stale_open_shifts(db::Connection& conn, std::string_view business_id,
                                                      std::string_view outlet_id, std::string_view business_date,
                                                      Order order) {
    return conn.query_all<StaffCashShift>(
        order == Order::oldest_first
            ? "SELECT * FROM staff_cash_shifts WHERE business_id = ? AND outlet_id = ? AND locked_at IS NULL "
              "AND (business_date IS NULL OR business_date < ?) ORDER BY opened_at ASC"
            : "SELECT * FROM staff_cash_shifts WHERE business_id = ? AND outlet_id = ? AND locked_at IS NULL "
              "AND (business_date IS NULL OR business_date < ?) ORDER BY opened_at DESC",
        business_id, outlet_id, business_date);
}

// Leaves out the drawer named by except_id, so a caller can ask whether others are still open that
// day without counting the one at hand.
Result<std::int64_t> other_open_shifts(db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
                                       std::string_view business_date, std::string_view except_id) {
    return conn.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM staff_cash_shifts WHERE business_id = ? AND outlet_id = ? AND business_date = ? "
        "AND locked_at IS NULL AND id <> ?",
        business_id, outlet_id, business_date, except_id);
}

// What the last lock at the outlet left in the drawer. Drawers locked together carry the same
// locked_at and are added up; each gives its declared cash less what was banked, or its expected
// cash if nobody counted it. Declared 500 with 200 banked, beside an uncounted drawer expected at
// 120, gives 300 + 120 = 420.
Result<std::optional<double>> last_locked_carry(db::Connection& conn, std::string_view business_id,
                                                std::string_view outlet_id) {
    // The inner optional is needed because SUM over no rows still returns one row, holding NULL.
    // The subquery repeats the business and outlet, since a later lock elsewhere would otherwise
    // set a time that no row here has.
    auto last = conn.query_one<std::optional<double>>(
        "SELECT SUM(CASE WHEN declared_closing_cash IS NOT NULL "
        "THEN declared_closing_cash - COALESCE(banked_amount, 0) ELSE expected_closing_cash END) "
        "FROM staff_cash_shifts WHERE business_id = ? AND outlet_id = ? AND locked_at = ( "
        "SELECT MAX(locked_at) FROM staff_cash_shifts WHERE business_id = ? AND outlet_id = ? "
        "AND locked_at IS NOT NULL)",
        business_id, outlet_id, business_id, outlet_id);
    if (!last) return std::unexpected(std::move(last.error()));
    // Folds "no row" and "a row holding NULL" into one empty result, so an outlet that never
    // locked a drawer has no carry rather than a carry of 0.
    return last->value_or(std::nullopt);
}

// Returns several rows only when they share the very same locked_at, so drawers closed on one
// count must be stamped with one time. The id settles the order of drawers opened at the same
// moment. Only the outlet is filtered on.
Result<std::vector<StaffCashShift>> latest_locked_shifts(db::Connection& conn, std::string_view outlet_id) {
    return conn.query_all<StaffCashShift>(
        "SELECT * FROM staff_cash_shifts WHERE outlet_id = ? AND locked_at = ( SELECT MAX(locked_at) FROM "
        "staff_cash_shifts WHERE outlet_id = ? AND locked_at IS NOT NULL) ORDER BY opened_at DESC, id DESC",
        outlet_id, outlet_id);
}

// For a drawer with a discrepancy note, the mismatch is its opening cash less the expected closing
// cash of the row before it at its outlet: opened with 480 after 500 gives -20. With no row before
// it, or no expected figure there, it falls back to its own opening cash and gives 0.
Result<std::vector<ShiftHistoryEntry>> shift_history(db::Connection& conn, std::string_view business_id,
                                                     const std::optional<std::string>& from,
                                                     const std::optional<std::string>& to) {
    // The inner query finishes each mismatch first, because one window function cannot be nested
    // in another. The totals are repeated on each row, so an empty list carries none. They add
    // absolute amounts: -20 and +20 make 40. Each bound is passed twice, once for the NULL test
    // that switches it off; both end days are included.
    return conn.query_all<ShiftHistoryEntry>(
        "WITH shifts_with_lag AS ( SELECT scs.*, COALESCE(sm.name, 'Unknown') AS staff_name, "
        "CASE WHEN scs.discrepancy_note IS NOT NULL THEN scs.opening_cash - COALESCE(LAG(scs.expected_closing_cash) "
        "OVER (PARTITION BY scs.outlet_id ORDER BY scs.opened_at), scs.opening_cash) ELSE 0.0 END "
        "AS discrepancy_amount FROM staff_cash_shifts scs LEFT JOIN staff_members sm ON sm.id = scs.staff_id "
        "WHERE scs.business_id = ? AND (? IS NULL OR date(scs.opened_at) >= ?) "
        "AND (? IS NULL OR date(scs.opened_at) <= ?) ) "
        "SELECT id, business_id, outlet_id, session_id, staff_id, opened_at, locked_at, opening_cash, cash_sales, "
        "expected_closing_cash, discrepancy_note, created_at, updated_at, staff_name, discrepancy_amount, "
        "COUNT(*) OVER () AS total_shifts, "
        "SUM(CASE WHEN discrepancy_note IS NOT NULL THEN 1 ELSE 0 END) OVER () AS shifts_with_discrepancy, "
        "COALESCE(SUM(ABS(discrepancy_amount)) OVER (), 0.0) AS total_discrepancy_amount "
        "FROM shifts_with_lag ORDER BY opened_at DESC",
        business_id, from, from, to, to);
}

// Looks across all dates. The LEFT JOIN keeps the drawer when its staff row is gone; only the name
// is then NULL.
Result<std::optional<OpenDrawerRow>> oldest_open_drawer(db::Connection& conn, std::string_view business_id,
                                                        std::string_view outlet_id) {
    return conn.query_one<OpenDrawerRow>(
        "SELECT s.opened_at AS opened_at, m.name AS name FROM staff_cash_shifts s LEFT JOIN staff_members m "
        "ON m.id = s.staff_id WHERE s.business_id = ? AND s.outlet_id = ? AND s.locked_at IS NULL "
        "ORDER BY s.opened_at ASC LIMIT 1",
        business_id, outlet_id);
}

// Writes only the opening columns. Count, closing and lock values held in the record are not
// stored by this statement.
Result<void> insert_shift(db::Connection& conn, const StaffCashShift& s) {
    return done(conn.execute(
        "INSERT INTO staff_cash_shifts (id, business_id, outlet_id, session_id, staff_id, business_date, opening_cash, "
        "float_source, discrepancy_note, opened_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?)",
        s.id, s.business_id, s.outlet_id, s.session_id, s.staff_id, s.business_date, s.opening_cash, s.float_source,
        s.discrepancy_note, s.opened_at, s.created_at, s.updated_at));
}

// Replaces an earlier first count, with the expected figure of that moment stored beside it so
// that a later reader can tell whether the count still stands. It matches on the id alone, so the
// caller checks beforehand that the drawer is open.
Result<void> write_first_count(db::Connection& conn, const StaffCashShift& s) {
    return done(conn.execute(
        "UPDATE staff_cash_shifts SET first_counted_cash = ?, first_counted_at = ?, "
        "first_count_expected = ?, counted_by = ?, updated_at = ? WHERE id = ?",
        s.first_counted_cash, s.first_counted_at, s.first_count_expected, s.counted_by, s.updated_at, s.id));
}

// Writes each closing column from the record, and an empty field clears what was stored. The first
// count is among them, so the record must be loaded from the row before it is changed, or an
// earlier count is lost. The id is the only condition; the caller checks that the drawer is open.
Result<void> write_end_shift(db::Connection& conn, const StaffCashShift& s) {
    return done(
        conn.execute("UPDATE staff_cash_shifts SET cash_sales = ?, expected_closing_cash = ?, "
                     "declared_closing_cash = ?, banked_amount = ?, locked_at = ?, closed_reason = ?, "
                     "count_note = ?, first_counted_cash = ?, first_counted_at = ?, first_count_expected = ?, "
                     "counted_by = ?, count_skip_reason = ?, updated_at = ? WHERE id = ?",
                     s.cash_sales, s.expected_closing_cash, s.declared_closing_cash, s.banked_amount, s.locked_at,
                     s.closed_reason, s.count_note, s.first_counted_cash, s.first_counted_at, s.first_count_expected,
                     s.counted_by, s.count_skip_reason, s.updated_at, s.id));
}

// The locked_at condition leaves a drawer that is already locked as it was, so repeating the call
// cannot overwrite its figures. A record without a note keeps the stored note through COALESCE,
// while the other listed columns take the record's value even when it is empty. The banked amount
// is left alone.
Result<void> write_auto_lock(db::Connection& conn, const StaffCashShift& s) {
    return done(conn.execute(
        "UPDATE staff_cash_shifts SET cash_sales = ?, expected_closing_cash = ?, declared_closing_cash = ?, "
        "locked_at = ?, closed_reason = ?, closed_by = ?, first_counted_cash = ?, counted_by = ?, "
        "count_note = COALESCE(?, count_note), updated_at = ? WHERE id = ? AND locked_at IS NULL",
        s.cash_sales, s.expected_closing_cash, s.declared_closing_cash, s.locked_at, s.closed_reason, s.closed_by,
        s.first_counted_cash, s.counted_by, s.count_note, s.updated_at, s.id));
}

// Guarded like write_auto_lock, but it also stores the banked amount and the whole first count,
// and an empty count_note here clears the stored note.
Result<void> write_rollover_lock(db::Connection& conn, const StaffCashShift& s) {
    return done(conn.execute(
        "UPDATE staff_cash_shifts SET cash_sales = ?, expected_closing_cash = ?, declared_closing_cash = ?, "
        "banked_amount = ?, locked_at = ?, closed_reason = ?, first_counted_cash = ?, first_counted_at = ?, "
        "first_count_expected = ?, counted_by = ?, count_note = ?, updated_at = ? WHERE id = ? "
        "AND locked_at IS NULL",
        s.cash_sales, s.expected_closing_cash, s.declared_closing_cash, s.banked_amount, s.locked_at, s.closed_reason,
        s.first_counted_cash, s.first_counted_at, s.first_count_expected, s.counted_by, s.count_note, s.updated_at,
        s.id));
}

// ---------------------------------------------------------------------------
// A drawer's figures

Result<double> petty_cash_net(db::Connection& conn, std::string_view shift_id) {
    // Built once on the first call and reused. Every type other than 'cash_in' is subtracted: 100
    // in, 30 out and a pending 20 out give 50. COALESCE turns a drawer without vouchers into 0.0
    // instead of NULL.
    static const std::string sql = fmt::format(
        "SELECT COALESCE(SUM(CASE WHEN transaction_type = 'cash_in' THEN amount ELSE -amount END), 0.0) "
        "FROM petty_cash_transactions {}",
        kShiftPettyCashFilter);
    return conn.query_scalar<double>(sql, shift_id);
}

Result<std::vector<ShiftPettyCashLine>> petty_cash_lines(db::Connection& conn, std::string_view shift_id) {
    // Using the same filter as petty_cash_net makes these lines add up to that net. The supplier
    // is looked up within the voucher's own business, so an id belonging to another business gives
    // no name.
    static const std::string sql = fmt::format(
        "SELECT id, transaction_type, category, description, amount, transaction_date, (SELECT s.name FROM suppliers "
        "s WHERE s.id = petty_cash_transactions.supplier_id AND s.business_id = petty_cash_transactions.business_id) "
        "AS supplier_name FROM petty_cash_transactions {} ORDER BY transaction_date, created_at",
        kShiftPettyCashFilter);
    return conn.query_all<ShiftPettyCashLine>(sql, shift_id);
}

// Finds where the window of a drawer starts when another was opened before it on the same date: at
// that one's lock, or at its opening if it is still open. With one drawer locked at 14:00 and the
// next opened at 14:05, the result is 14:00, so a payment at 14:02 falls to the second. The first
// drawer of the date gets none.
Result<std::optional<std::string>> window_start(db::Connection& conn, std::string_view business_id,
                                                std::string_view outlet_id, std::string_view business_date,
                                                std::string_view opened_at) {
    // The strict comparison keeps the drawer from finding itself. Opening times are compared as
    // stored text here, so opened_at has to be passed in the form the column uses.
    auto start = conn.query_one<std::optional<std::string>>(
        "SELECT COALESCE(locked_at, opened_at) FROM staff_cash_shifts WHERE business_id = ? AND outlet_id = ? "
        "AND business_date = ? AND opened_at < ? ORDER BY opened_at DESC LIMIT 1",
        business_id, outlet_id, business_date, opened_at);
    if (!start) return std::unexpected(std::move(start.error()));
    return start->value_or(std::nullopt);
}

Result<double> cash_sales(db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
                          const DrawerWindow& window) {
    // The method is matched in any letter case, as the day close does: a
    // payment stored as "Cash" is cash in the drawer all the same.
    SqlFilter f{
        "SELECT COALESCE(SUM(bp.amount), 0.0) FROM bill_payments bp JOIN bills b ON b.id = bp.bill_id "
        "WHERE bp.business_id = ? AND b.outlet_id = ? AND LOWER(bp.payment_method) = 'cash' "
        "AND bp.deleted_at IS NULL",
        {std::string(business_id), std::string(outlet_id)}};
    // The bp. prefix ties the window to the payment and not to its bill: a bill of yesterday paid
    // in cash today belongs to today's drawer.
    append_window(window, "bp.business_date", "bp.created_at", f);
    auto sum = query_binds<double, false>(conn, f);
    if (!sum) return std::unexpected(std::move(sum.error()));
    return sum->value_or(0.0);
}

Result<UnpaidFigures> unpaid_figures(db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
                                     const DrawerWindow& window) {
    // MAX with two arguments works per bill, so an overpaid bill cannot lower what others owe: 100
    // with 120 paid and 50 with nothing paid give 50, not 30. COUNT still includes the overpaid
    // bill, making 2.
    const SqlFilter f = unpaid_bills_filter(
        "COALESCE(SUM(MAX(total_amount - paid_amount, 0.0)), 0.0) AS total, COUNT(*) AS count", business_id, outlet_id,
        window);
    auto row = query_binds<UnpaidRow, false>(conn, f);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return UnpaidFigures{};
    return UnpaidFigures{(*row)->total, (*row)->count};
}

Result<std::vector<UnpaidBill>> unpaid_bills(db::Connection& conn, std::string_view business_id,
                                             std::string_view outlet_id, const DrawerWindow& window) {
    // The filter already requires deferred_at to be NULL, so that column comes back empty in each
    // of these rows.
    SqlFilter f = unpaid_bills_filter(
        "id, bill_number, total_amount, paid_amount, created_at, business_date, deferred_at", business_id, outlet_id,
        window);
    // Added after the window conditions are in place; the id gives bills created at the same time
    // a fixed order.
    f.text += " ORDER BY created_at, id";
    return query_binds<UnpaidBill, true>(conn, f);
}

// ---------------------------------------------------------------------------
// People

Result<StaffNameCode> staff_name_code(db::Connection& conn, std::string_view staff_id) {
    // An unknown staff id is not an error: the caller gets a default record and needs no check of
    // its own.
    auto row = conn.query_one<StaffNameCode>("SELECT name AS staff_name, staff_code FROM staff_members WHERE id = ?",
                                             staff_id);
    if (!row) return std::unexpected(std::move(row.error()));
    return row->value_or(StaffNameCode{});
}

Result<std::optional<std::string>> staff_name(db::Connection& conn, std::string_view staff_id) {
    return conn.query_one<std::string>("SELECT name FROM staff_members WHERE id = ?", staff_id);
}

Result<std::optional<std::string>> person_name(db::Connection& conn, std::string_view person_id) {
    // The same id is bound twice, once for each table. A person who is found but has no name and a
    // person who is not found both end up as none.
    auto name = conn.query_one<std::optional<std::string>>(
        "SELECT name FROM staff_members WHERE id = ? UNION ALL SELECT name FROM users WHERE id = ? LIMIT 1", person_id,
        person_id);
    if (!name) return std::unexpected(std::move(name.error()));
    return name->value_or(std::nullopt);
}

Result<std::optional<std::string>> staff_id_for_subject(db::Connection& conn, std::string_view business_id,
                                                        std::string_view subject) {
    // The comparison in ORDER BY gives 1 or 0, so descending order puts the row whose own id is
    // the subject ahead of one that matches only through user_id.
    return conn.query_one<std::string>(
        "SELECT id FROM staff_members WHERE business_id = ? AND (id = ? OR user_id = ?) ORDER BY (id = ?) DESC "
        "LIMIT 1",
        business_id, subject, subject, subject);
}

Result<std::optional<std::string>> rollover_dismissed_by(db::Connection& conn, std::string_view shift_id) {
    // Takes the newest dismissal of this drawer. None means either that nobody dismissed it or
    // that the audit row names no actor.
    auto actor = conn.query_one<std::optional<std::string>>(
        "SELECT actor_id FROM audit_log WHERE entity_id = ? AND action = 'cash_shift_rollover_dismissed' "
        "ORDER BY created_at DESC LIMIT 1",
        shift_id);
    if (!actor) return std::unexpected(std::move(actor.error()));
    return actor->value_or(std::nullopt);
}

// ---------------------------------------------------------------------------
// The business day around the drawers

Result<std::vector<std::string>> open_session_ids(db::Connection& conn, std::string_view business_id,
                                                  std::string_view outlet_id, std::string_view business_date) {
    return conn.query_all<std::string>(
        "SELECT id FROM business_sessions WHERE business_id = ? AND outlet_id = ? AND business_date = ? "
        "AND status = 'open' ORDER BY opened_at ASC",
        business_id, outlet_id, business_date);
}

// Only earlier dates match, and a session without a date is left out, unlike the drawers in
// stale_open_shifts. The order of the ids is not fixed.
Result<std::vector<std::string>> stale_session_ids(db::Connection& conn, std::string_view business_id,
                                                   std::string_view outlet_id, std::string_view business_date) {
    return conn.query_all<std::string>(
        "SELECT id FROM business_sessions WHERE business_id = ? AND outlet_id = ? AND status = 'open' "
        "AND business_date < ?",
        business_id, outlet_id, business_date);
}

// Picks the same sessions as stale_session_ids, with the latest day first.
Result<std::vector<StaleSession>> stale_sessions(db::Connection& conn, std::string_view business_id,
                                                 std::string_view outlet_id, std::string_view business_date) {
    return conn.query_all<StaleSession>(
        "SELECT id, business_date, opened_at FROM business_sessions WHERE business_id = ? AND outlet_id = ? "
        "AND status = 'open' AND business_date < ? ORDER BY business_date DESC",
        business_id, outlet_id, business_date);
}

// A drawer that names a session is matched by that id alone; business, outlet and date are tried
// only when it has none, hence session_id bound twice. If its session is still open the result is
// none. by_till is true when the closing names no person.
Result<std::optional<DayClosedRow>> day_closed(db::Connection& conn, const StaffCashShift& s) {
    return conn.query_one<DayClosedRow>(
        "SELECT closed_at, closed_by IS NULL AS by_till FROM business_sessions WHERE status = 'closed' "
        "AND closed_at IS NOT NULL AND (id = ? OR (? IS NULL AND business_id = ? AND outlet_id = ? "
        "AND business_date = ?)) ORDER BY closed_at DESC LIMIT 1",
        s.session_id, s.session_id, s.business_id, s.outlet_id, s.business_date);
}

// Splits one day's open bills by whether they were carried forward. A bill owing 60 and a deferred
// one owing 30 give 60 and 1 unpaid, 30 and 1 carried. Summing a condition counts the rows where
// it holds, and COALESCE makes a day without bills read as zeros. It goes by the whole date, not
// by a drawer's window.
Result<std::optional<BillBlockers>> bill_blockers(db::Connection& conn, std::string_view business_id,
                                                  std::string_view outlet_id, std::string_view business_date) {
    return conn.query_one<BillBlockers>(
        "SELECT COALESCE(SUM(CASE WHEN deferred_at IS NULL THEN MAX(total_amount - paid_amount, 0.0) END), 0.0) "
        "AS unpaid_total, COALESCE(SUM(deferred_at IS NULL), 0) AS unpaid_count, "
        "COALESCE(SUM(CASE WHEN deferred_at IS NOT NULL THEN MAX(total_amount - paid_amount, 0.0) END), 0.0) "
        "AS carried_total, COALESCE(SUM(deferred_at IS NOT NULL), 0) AS carried_count FROM bills "
        "WHERE business_id = ? AND outlet_id = ? AND business_date = ? AND status IN ('unpaid', 'billed', "
        "'partial') AND deleted_at IS NULL AND cancelled_at IS NULL",
        business_id, outlet_id, business_date);
}

// A drawer counts as uncounted when it is locked but has no declared cash; a declared 0 is a
// count. counted_by may hold a staff id or a user id, so staff is tried first and users after it.
Result<std::vector<UncountedRow>> uncounted_drawers(db::Connection& conn, std::string_view business_id,
                                                    std::string_view outlet_id, std::string_view business_date) {
    return conn.query_all<UncountedRow>(
        "SELECT sm.name AS staff_name, sm.staff_code AS staff_code, scs.closed_reason AS closed_reason, "
        "scs.count_skip_reason AS count_skip_reason, COALESCE((SELECT name FROM staff_members WHERE id = "
        "scs.counted_by), (SELECT name FROM users WHERE id = scs.counted_by)) AS skipped_by "
        "FROM staff_cash_shifts scs LEFT JOIN staff_members sm ON sm.id = scs.staff_id "
        "WHERE scs.business_id = ? AND scs.outlet_id = ? AND scs.business_date = ? AND scs.locked_at IS NOT NULL "
        "AND scs.declared_closing_cash IS NULL ORDER BY scs.locked_at",
        business_id, outlet_id, business_date);
}

// Returns one entry per open drawer, so a person holding two appears twice, and a drawer whose
// staff row is gone still appears, without a name.
Result<std::vector<StaffNameCode>> open_drawer_holders(db::Connection& conn, std::string_view business_id,
                                                       std::string_view outlet_id, std::string_view business_date) {
    return conn.query_all<StaffNameCode>(
        "SELECT sm.name AS staff_name, sm.staff_code AS staff_code FROM staff_cash_shifts scs LEFT JOIN "
        "staff_members sm ON sm.id = scs.staff_id WHERE scs.business_id = ? AND scs.outlet_id = ? AND "
        "scs.business_date = ? AND scs.locked_at IS NULL ORDER BY scs.opened_at",
        business_id, outlet_id, business_date);
}

Result<bool> has_daily_items(db::Connection& conn, std::string_view business_id) {
    return conn.query_scalar<bool>(
        "SELECT EXISTS (SELECT 1 FROM items WHERE business_id = ? AND daily_item = 1 AND deleted_at IS NULL)",
        business_id);
}

}  // namespace plivon::cash_shifts::store
