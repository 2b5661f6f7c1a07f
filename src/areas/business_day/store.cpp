/*
 * Holds the SQL for an outlet's business days: finding and opening sessions, closing them, adding
 * up a day's figures and merging a day pulled from the cloud. Each function runs on the connection
 * it is given and neither begins nor commits a transaction, so steps that must agree, such as
 * adding up a day and then closing it, rely on the caller's transaction. `day_totals` produces the
 * figures that `close_with_totals` stores, while `close_session_row` closes a day without writing
 * figures. Both closes match open rows only, so the first close of a session stands.
 */
#include "areas/business_day/store.hpp"

#include <fmt/format.h>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/business_day/records.hpp"
#include "areas/business_day/service.hpp"
#include "areas/common/cloud_statement.hpp"
#include "areas/common/pulled_merge.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::business_day::store {
namespace {

// The bills that count in a day's figures: deferred bills and bills without
// a status count, voided, deleted and negative ones do not. `b` is `bills`.
constexpr std::string_view DAY_BILL_FILTER =
    "b.deleted_at IS NULL AND (b.status IS NULL OR b.status <> 'cancelled') AND b.total_amount >= 0";

// The single row of the bills query in `day_totals`. The field names, the description below and
// the column aliases in that query agree in name and order, so change all three together.
struct BillFigures {
    double total_sales = 0;
    double total_tax = 0;
    double total_discount = 0;
    std::int64_t total_bills = 0;
};
BOOST_DESCRIBE_STRUCT(BillFigures, (), (total_sales, total_tax, total_discount, total_bills))

const std::string& select_sessions() {
    // Built on the first call and kept, so the returned reference stays valid for callers. The
    // trailing space matters because callers append "WHERE ..." directly.
    static const std::string sql = fmt::format("SELECT {} FROM business_sessions ", kSessionColumns);
    return sql;
}

}  // namespace

Result<std::vector<StaleSession>> stale_sessions(db::Connection& conn, std::string_view business_id,
                                                 std::string_view outlet_id, std::string_view today) {
    // The strict `<` leaves today's own session alone. Dates are compared as stored, so this needs
    // a form whose text order is date order: "2024-03-09" sorts before "2024-03-10", but an
    // unpadded "2024-3-9" would sort after it.
    return conn.query_all<StaleSession>(
        "SELECT id, business_date, opened_at FROM business_sessions WHERE business_id = ? AND outlet_id = ? "
        "AND status = 'open' AND business_date < ? ORDER BY business_date ASC, opened_at ASC",
        business_id, outlet_id, today);
}

Result<std::int64_t> close_session_row(db::Connection& conn, std::string_view id, std::string_view closed_at,
                                       const std::optional<std::string>& closed_by) {
    // The status test makes a repeated close match no row, which keeps the first `closed_at` and
    // `closed_by`. An absent `closed_by` is stored as NULL, meaning that nobody closed the day.
    return conn.execute(
        "UPDATE business_sessions SET status = 'closed', closed_at = ?, closed_by = ? WHERE id = ? AND status = 'open'",
        closed_at, closed_by, id);
}

Result<std::optional<std::string>> session_for_day(db::Connection& conn, std::string_view business_id,
                                                   std::string_view outlet_id, std::string_view business_date) {
    // The comparison yields 1 for an open session and 0 for a closed one, so descending order puts
    // open ones first. With a closed session opened at 08:00 and an open one from 14:00, the 14:00
    // session is returned; `opened_at` only decides between equals.
    return conn.query_one<std::string>(
        "SELECT id FROM business_sessions WHERE business_id = ? AND outlet_id = ? AND business_date = ? "
        "ORDER BY (status = 'open') DESC, opened_at ASC LIMIT 1",
        business_id, outlet_id, business_date);
}

Result<std::optional<BusinessSession>> open_session_of_day(db::Connection& conn, std::string_view business_id,
                                                           std::string_view outlet_id, std::string_view business_date) {
    // Unlike `session_for_day`, this gives an empty result when the day has only closed sessions.
    return conn.query_one<BusinessSession>(
        select_sessions() + "WHERE business_id = ? AND outlet_id = ? AND business_date = ? AND status = 'open' LIMIT 1",
        business_id, outlet_id, business_date);
}

// The two optional levels differ: an empty outer one means the business has no such outlet, an
// empty inner one means the outlet exists but its `eod_mode` is NULL.
Result<std::optional<std::optional<std::string>>> outlet_eod_mode(db::Connection& conn, std::string_view outlet_id,
                                                                  std::string_view business_id) {
    return conn.query_one<std::optional<std::string>>("SELECT eod_mode FROM outlets WHERE id = ? AND business_id = ?",
                                                      outlet_id, business_id);
}

Result<void> insert_session(db::Connection& conn, const NewSession& s) {
    auto r = conn.execute(
        "INSERT INTO business_sessions (id, business_id, outlet_id, business_date, shift_name, status, opened_at, "
        "opened_by) VALUES (?, ?, ?, ?, ?, 'open', ?, ?)",
        s.id, s.business_id, s.outlet_id, s.business_date, s.shift_name, s.opened_at, s.opened_by);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Looks up by id alone, so the row may belong to any business; `session_of_business` also requires
// the business to match.
Result<std::optional<BusinessSession>> session_by_id(db::Connection& conn, std::string_view id) {
    return conn.query_one<BusinessSession>(select_sessions() + "WHERE id = ?", id);
}

Result<std::optional<BusinessSession>> session_of_business(db::Connection& conn, std::string_view id,
                                                           std::string_view business_id) {
    return conn.query_one<BusinessSession>(select_sessions() + "WHERE id = ? AND business_id = ?", id, business_id);
}

Result<std::vector<BusinessSession>> list_sessions(db::Connection& conn, std::string_view business_id,
                                                   const OutletStatusDateParams& filters) {
    // A filter that is absent binds NULL and matches every row; a present one,
    // even the empty text, compares as stored.
    static const std::string sql = select_sessions() +
                                   "WHERE business_id = ?1 AND (?2 IS NULL OR outlet_id = ?2) "
                                   "AND (?3 IS NULL OR business_date = ?3) AND (?4 IS NULL OR status = ?4) "
                                   "ORDER BY opened_at DESC";
    // Four values serve seven placeholders because the numbered ones repeat. The arguments must
    // therefore stay in the order of ?1 to ?4.
    return conn.query_all<BusinessSession>(sql, business_id, filters.outlet_id, filters.business_date, filters.status);
}

// No date is involved: a session still open from an earlier day qualifies too, and the most
// recently opened one wins.
Result<std::optional<BusinessSession>> active_session(db::Connection& conn, std::string_view business_id,
                                                      std::string_view outlet_id) {
    return conn.query_one<BusinessSession>(
        select_sessions() +
            "WHERE business_id = ? AND outlet_id = ? AND status = 'open' ORDER BY opened_at DESC LIMIT 1",
        business_id, outlet_id);
}

Result<std::optional<SessionDay>> session_day(db::Connection& conn, std::string_view id, std::string_view business_id,
                                              bool open_only) {
    // With `open_only` false the test reads 0 = 0 and lets every status through; with true it
    // reads 1 = 0, leaving only the status comparison to decide.
    return conn.query_one<SessionDay>(
        "SELECT outlet_id, business_date FROM business_sessions WHERE id = ? AND business_id = ? "
        "AND (? = 0 OR status = 'open')",
        id, business_id, open_only);
}

Result<std::optional<std::string>> session_outlet(db::Connection& conn, std::string_view id,
                                                  std::string_view business_id) {
    return conn.query_one<std::string>("SELECT outlet_id FROM business_sessions WHERE id = ? AND business_id = ?", id,
                                       business_id);
}

Result<std::int64_t> open_drawers_of_session_day(db::Connection& conn, std::string_view session_id,
                                                 std::string_view business_id) {
    // Drawers are tied to the session by business, outlet and date, not by a session id. A session
    // that is closed or unknown also gives 0, so 0 alone does not prove that the day's drawers are
    // locked.
    return conn.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM staff_cash_shifts c JOIN business_sessions s ON s.business_id = c.business_id "
        "AND s.outlet_id = c.outlet_id AND s.business_date = c.business_date "
        "WHERE s.id = ? AND s.business_id = ? AND s.status = 'open' AND c.locked_at IS NULL",
        session_id, business_id);
}

Result<UnpaidRow> unpaid_bills_of_day(db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
                                      std::string_view business_date) {
    // The two-argument MAX works per bill, before the sum, so an overpaid bill cannot hide
    // another's debt. Bills of 100 with 40 paid and 50 with 70 paid give 60 + 0 = 60, not 40, and
    // both are counted. COALESCE turns the NULL sum of a day without such bills into 0.
    auto row = conn.query_one<UnpaidRow>(
        "SELECT COALESCE(SUM(MAX(total_amount - paid_amount, 0.0)), 0.0) AS unpaid_total, COUNT(*) AS unpaid_count "
        "FROM bills WHERE business_id = ? AND outlet_id = ? AND business_date = ? "
        "AND status IN ('unpaid', 'billed', 'partial') "
        "AND deleted_at IS NULL AND cancelled_at IS NULL AND deferred_at IS NULL",
        business_id, outlet_id, business_date);
    if (!row) return std::unexpected(std::move(row.error()));
    // An aggregate without GROUP BY returns one row even when no bill matches, so a missing row is
    // treated as a database error, not as zero.
    if (!*row) return std::unexpected(db::DbError::row_not_found());
    return **row;
}

Result<DayTotals> day_totals(db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
                             std::string_view business_date) {
    static const std::string bills_sql = fmt::format(
        "SELECT COALESCE(SUM(b.total_amount), 0.0) AS total_sales, COALESCE(SUM(b.total_tax_amount), 0.0) AS "
        "total_tax, COALESCE(SUM(b.discount_amount), 0.0) AS total_discount, COUNT(*) AS total_bills "
        "FROM bills b WHERE b.business_id = ? AND b.outlet_id = ? AND b.business_date = ? AND {}",
        DAY_BILL_FILTER);
    // Cash follows the payment's date, not the bill's: a Monday bill paid in cash on Tuesday adds
    // to Monday's sales and Tuesday's cash. The bill must still pass the shared filter, so
    // payments on a voided bill drop out. LOWER lets "Cash" and "CASH" count as well.
    static const std::string cash_sql = fmt::format(
        "SELECT COALESCE(SUM(bp.amount), 0.0) FROM bill_payments bp "
        "JOIN bills b ON b.id = bp.bill_id AND b.business_id = bp.business_id "
        "WHERE bp.business_id = ? AND b.outlet_id = ? AND bp.business_date = ? AND {} "
        "AND bp.deleted_at IS NULL AND LOWER(bp.payment_method) = 'cash'",
        DAY_BILL_FILTER);
    auto bills = conn.query_one<BillFigures>(bills_sql, business_id, outlet_id, business_date);
    if (!bills) return std::unexpected(std::move(bills.error()));
    if (!*bills) return std::unexpected(db::DbError::row_not_found());
    // Orders are counted whatever their state; the bill filter does not apply here, so this number
    // can differ from the count of bills.
    auto orders = conn.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM orders WHERE business_id = ? AND outlet_id = ? AND business_date = ?", business_id,
        outlet_id, business_date);
    if (!orders) return std::unexpected(std::move(orders.error()));
    auto cash = conn.query_scalar<double>(cash_sql, business_id, outlet_id, business_date);
    if (!cash) return std::unexpected(std::move(cash.error()));
    // Filled by position: sales, orders, bills, tax, discount, cash. The two counts sit side by
    // side with the same type, so swapping them would still compile.
    return DayTotals{(*bills)->total_sales,    *orders, (*bills)->total_bills, (*bills)->total_tax,
                     (*bills)->total_discount, *cash};
}

Result<std::int64_t> close_with_totals(db::Connection& conn, std::string_view session_id, std::string_view business_id,
                                       std::string_view closed_at, std::string_view closed_by, const DayTotals& t) {
    // Status and figures change in one statement, so no closed row from here lacks its totals. A
    // session closed in the meantime matches nothing and keeps the figures it has.
    return conn.execute(
        "UPDATE business_sessions SET status = 'closed', closed_at = ?, closed_by = ?, total_sales = ?, "
        "total_orders = ?, total_bills = ?, total_tax = ?, total_discount = ?, cash_in_hand = ? "
        "WHERE id = ? AND business_id = ? AND status = 'open'",
        closed_at, closed_by, t.total_sales, t.total_orders, t.total_bills, t.total_tax, t.total_discount,
        t.cash_in_hand, session_id, business_id);
}

}  // namespace plivon::business_day::store

namespace plivon::business_day {

// A business day pulled from the cloud, in the statement's column order. A closed day
// stays closed: only a pulled row that is closed too changes it.
std::expected<outbox::Merged, db::DbError> merge_cloud_business_session(db::Connection& conn,
                                                                        const CloudBusinessSession& s) {
    // `business_sessions` names the row held here and `excluded` the pulled one. Held closed and
    // pulled open fails the test and changes nothing; held open accepts either status, and closed
    // over closed updates. The parentheses keep the business check binding on both halves of the
    // OR.
    static const std::string rule = " WHERE (business_sessions.status != 'closed' OR excluded.status = 'closed') AND " +
                                    common::pulled_row_same_business("business_sessions");
    static const auto sql = common::newer_upsert<CloudBusinessSession>({.table = "business_sessions", .tail = rule});
    // The upsert runs first, as an argument; `newer_merged` then turns its result, together with
    // the row's id and business, into the merge outcome.
    return common::newer_merged(conn, "business_sessions", s.id, s.business_id, common::upsert_row(conn, sql, s));
}

}  // namespace plivon::business_day
