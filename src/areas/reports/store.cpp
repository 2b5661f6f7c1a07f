/*
 * Builds and runs the SQL of the reports against the pool. A ReportFrame gives the bound values;
 * pieces_of decides which optional filters apply, frame_fragments writes them into the text, and
 * with_frame_args binds the matching values in the same order, so those three must agree. Item and
 * category figures come from day rows or from the order lines themselves, through one grouped
 * subquery with the same columns for both. The GST queries at the end bind their own arguments and
 * use no frame.
 */
#include "areas/reports/store.hpp"

#include <boost/describe.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/reports/gst.hpp"
#include "areas/reports/records.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"

namespace plivon::reports {

// Member names and their order match the column aliases of the statements that fill these rows;
// change a member and its alias together.
BOOST_DESCRIBE_STRUCT(SalesBillTotals, (),
                      (total_amount, total_bills, total_tax, total_discount, total_unpaid, unpaid_bill_count))
BOOST_DESCRIBE_STRUCT(CreditNoteTotals, (), (cn_total, cn_tax, cn_discount))
BOOST_DESCRIBE_STRUCT(DailyBillRow, (), (date, total_sales, total_bills, total_tax, total_discount))
BOOST_DESCRIBE_STRUCT(DailyCreditNoteRow, (), (date, cn_total, cn_tax, cn_discount))
BOOST_DESCRIBE_STRUCT(PaymentMethodRow, (), (method, total, count))

namespace {

// Either column may be NULL, and load_gst_identity turns that into empty text.
struct GstIdentityRow {
    std::optional<std::string> gstin;
    std::optional<std::string> state_code;
};
BOOST_DESCRIBE_STRUCT(GstIdentityRow, (), (gstin, state_code))

struct ItemSalesRow {
    std::string id;
    std::string name;
    std::string category;
    double quantity = 0.0;
    double total_amount = 0.0;
};
BOOST_DESCRIBE_STRUCT(ItemSalesRow, (), (id, name, category, quantity, total_amount))

// Which of the frame's optional pieces a statement carries.
struct Pieces {
    // The same value must go to the SQL text and to the binding, or the placeholders and the
    // arguments differ in number.
    bool outlet = false;
    bool window = false;
};

// " AND <alias>outlet_id = ?" and the window on "<alias>created_at", when on.
std::string frame_fragments(const ReportFrame& frame, std::string_view alias, Pieces pieces) {
    // Appended after a WHERE that already has its three placeholders, so the outlet comes fourth
    // and the window last. With alias "b." and both pieces on, the result is: AND b.outlet_id = ?
    // AND strftime('%H:%M', b.created_at, '+330 minutes') BETWEEN ? AND ?
    std::string sql;
    if (pieces.outlet) {
        sql += " AND ";
        sql += alias;
        sql += "outlet_id = ?";
    }
    if (pieces.window) {
        // The modifier is made by the server from a number of minutes; the
        // bounds themselves are bound.
        sql += " AND strftime('%H:%M', ";
        sql += alias;
        sql += "created_at, '";
        // The modifier shifts the stored time to the outlet's clock: 20:15 with +330 minutes is
        // compared as 01:45.
        sql += frame.offset_modifier;
        // HH:MM texts compare in time order and both ends count, so a window up to 15:00 still
        // takes 15:00:59.
        sql += "') BETWEEN ? AND ?";
    }
    return sql;
}

// windowed is false for figures that ignore the time of day, as on the dashboard; a window in the
// frame is then neither written nor bound.
Pieces pieces_of(const ReportFrame& frame, bool windowed) {
    return {frame.outlet.has_value(), windowed && frame.window.has_value()};
}

// Runs a statement with the parameters the frame binds, in their fixed order:
// business, range start, range end, then the outlet and the window bounds
// when the statement carries them.
template <class Run>
auto with_frame_args(const ReportFrame& f, Pieces pieces, Run run) {
    // The optionals are read only behind their flags, which pieces_of sets from has_value. The
    // branches call run with different numbers of arguments, but it must return one type in all of
    // them, since the return type is deduced.
    if (pieces.outlet && pieces.window) {
        return run(f.business_id, f.range_start, f.range_end, *f.outlet, f.window->first, f.window->second);
    }
    if (pieces.outlet) return run(f.business_id, f.range_start, f.range_end, *f.outlet);
    if (pieces.window) return run(f.business_id, f.range_start, f.range_end, f.window->first, f.window->second);
    return run(f.business_id, f.range_start, f.range_end);
}

template <class T>
std::expected<std::vector<T>, db::DbError> query_all(db::DbPool& pool, const std::string& sql, const ReportFrame& f,
                                                     Pieces pieces) {
    return with_frame_args(f, pieces, [&](const auto&... args) { return pool.query_all<T>(sql, args...); });
}

// An aggregate without GROUP BY yields exactly one row.
template <class T>
std::expected<T, db::DbError> query_row(db::DbPool& pool, const std::string& sql, const ReportFrame& f, Pieces pieces) {
    // Two layers come back: a failed query and a missing row. The first is passed on, the second
    // becomes a record of defaults.
    auto row = with_frame_args(f, pieces, [&](const auto&... args) { return pool.query_one<T>(sql, args...); });
    if (!row) return std::unexpected(std::move(row.error()));
    return row->value_or(T{});
}

// The order lines of paid, standing bills of the range; the line's own
// cancellation and deletion marks are not consulted.
// CROSS JOIN keeps SQLite's join order: the range picks the bills first, and
// their orders and lines follow through the bill_id and order_id indexes
// (left to itself the planner scans every line of the business).
constexpr std::string_view kPaidLines =
    " FROM bills b"
    " CROSS JOIN orders o ON o.bill_id = b.id"
    " CROSS JOIN order_items oi ON oi.order_id = o.id";
// These placeholders stand in the order with_frame_args binds them, and the fragments come after;
// a new placeholder here would shift the rest.
constexpr std::string_view kPaidLinesWhere =
    " WHERE oi.business_id = ? AND b.status = 'paid' AND b.deleted_at IS NULL"
    " AND b.business_date BETWEEN ? AND ?";

// A line's quantity or amount in millionths: integers add up exactly in any
// order, so a sum over the lines and one over their day rows agree.
std::string micros(std::string_view column) {
    // 12.345 becomes 12345000. Summed as doubles, 0.1 and 0.2 do not give exactly 0.3; as 100000
    // and 200000 they give exactly 300000.
    std::string sql = "CAST(ROUND(";
    sql += column;
    sql += " * 1000000) AS INTEGER)";
    return sql;
}

// A sum of millionths back as an amount.
std::string amount_of(std::string_view micros_sum) {
    // The divisor must be a real: 2500000 / 1000000 would be 2 in SQLite's integer division, while
    // 1000000.0 gives 2.5. A sum over no rows is NULL and becomes 0.
    std::string sql = "COALESCE(";
    sql += micros_sum;
    sql += ", 0) / 1000000.0";
    return sql;
}

// The day rows of the range: the sales per item of one business day and
// outlet, kept with the bills (lines of paid, standing bills only).
constexpr std::string_view kItemDays =
    " FROM report_item_days s WHERE s.business_id = ? AND s.business_date BETWEEN ? AND ?";

// The range's sums per item and name, as "item_id, item_name, quantity,
// item_total" in millionths, from the source asked for.
std::string item_groups(const ReportFrame& frame, LineSource source, Pieces pieces) {
    // Both branches give the same four columns, so the outer statements need not know the source.
    // The day rows already hold millionths and only paid sales, so they need neither micros nor
    // the status test. Their window piece must be off, because a day row has no time of day.
    if (source == LineSource::item_days) {
        return "SELECT s.item_id AS item_id, s.item_name AS item_name, SUM(s.quantity_micros) AS quantity,"
               " SUM(s.total_micros) AS item_total" +
               std::string(kItemDays) + frame_fragments(frame, "s.", pieces) + " GROUP BY s.item_id, s.item_name";
    }
    return "SELECT oi.item_id AS item_id, oi.item_name AS item_name, SUM(" + micros("oi.quantity") +
           ") AS quantity, SUM(" + micros("oi.item_total") + ") AS item_total" + std::string(kPaidLines) +
           std::string(kPaidLinesWhere) + frame_fragments(frame, "b.", pieces) + " GROUP BY oi.item_id, oi.item_name";
}

}  // namespace

// One pass over the standing bills. A CASE without ELSE gives NULL, which SUM and COUNT skip, so a
// paid bill of 500 and an open one of 200 give total_amount 500, total_bills 1, total_unpaid 200
// and unpaid_bill_count 1. Tax and discount are summed over both kinds.
std::expected<SalesBillTotals, db::DbError> sales_bill_totals(db::DbPool& pool, const ReportFrame& frame) {
    const Pieces pieces = pieces_of(frame, true);
    const std::string sql =
        "SELECT COALESCE(SUM(CASE WHEN status = 'paid' THEN total_amount END), 0.0) AS total_amount,"
        " COUNT(CASE WHEN status = 'paid' THEN 1 END) AS total_bills,"
        " COALESCE(SUM(total_tax_amount), 0.0) AS total_tax,"
        " COALESCE(SUM(discount_amount), 0.0) AS total_discount,"
        " COALESCE(SUM(CASE WHEN status <> 'paid' THEN total_amount END), 0.0) AS total_unpaid,"
        " COUNT(CASE WHEN status <> 'paid' THEN 1 END) AS unpaid_bill_count"
        " FROM bills WHERE business_id = ? AND deleted_at IS NULL AND business_date BETWEEN ? AND ?" +
        frame_fragments(frame, "", pieces);
    return query_row<SalesBillTotals>(pool, sql, frame, pieces);
}

// Only issued notes count, placed by their own business date, outlet and creation time rather than
// by those of a bill.
std::expected<CreditNoteTotals, db::DbError> credit_note_totals(db::DbPool& pool, const ReportFrame& frame) {
    const Pieces pieces = pieces_of(frame, true);
    const std::string sql =
        "SELECT COALESCE(SUM(total_amount), 0.0) AS cn_total, COALESCE(SUM(total_tax_amount), 0.0) AS cn_tax,"
        " COALESCE(SUM(discount_amount), 0.0) AS cn_discount"
        " FROM credit_notes WHERE business_id = ? AND deleted_at IS NULL AND status = 'issued'"
        " AND business_date BETWEEN ? AND ?" +
        frame_fragments(frame, "", pieces);
    return query_row<CreditNoteTotals>(pool, sql, frame, pieces);
}

std::expected<std::vector<PaymentMethodTotal>, db::DbError> payments_by_method(db::DbPool& pool,
                                                                               const ReportFrame& frame) {
    const Pieces pieces = pieces_of(frame, true);
    std::string sql;
    // Without an outlet or a window nothing from the bill is needed, so the payments table is read
    // alone.
    if (!pieces.outlet && !pieces.window) {
        sql =
            "SELECT payment_method AS method, COUNT(*) AS count, COALESCE(SUM(amount), 0.0) AS total_amount"
            " FROM bill_payments WHERE business_id = ? AND business_date BETWEEN ? AND ? AND deleted_at IS NULL";
    } else {
        // Through the bill: its outlet and creation time decide.
        sql =
            "SELECT bp.payment_method AS method, COUNT(*) AS count, COALESCE(SUM(bp.amount), 0.0) AS total_amount"
            " FROM bill_payments bp JOIN bills b ON bp.bill_id = b.id AND b.deleted_at IS NULL"
            " WHERE bp.business_id = ? AND bp.business_date BETWEEN ? AND ? AND bp.deleted_at IS NULL" +
            frame_fragments(frame, "b.", pieces);
    }
    sql += " GROUP BY payment_method";
    return query_all<PaymentMethodTotal>(pool, sql, frame, pieces);
}

// Here the paid test is in the WHERE, so tax and discount too are of paid bills only, and a date
// without a paid bill gives no row.
std::expected<std::vector<DailyBillRow>, db::DbError> daily_bill_totals(db::DbPool& pool, const ReportFrame& frame) {
    const Pieces pieces = pieces_of(frame, true);
    const std::string sql =
        "SELECT business_date AS date, COALESCE(SUM(total_amount), 0.0) AS total_sales, COUNT(*) AS total_bills,"
        " COALESCE(SUM(total_tax_amount), 0.0) AS total_tax, COALESCE(SUM(discount_amount), 0.0) AS total_discount"
        " FROM bills WHERE business_id = ? AND status = 'paid' AND deleted_at IS NULL"
        " AND business_date BETWEEN ? AND ?" +
        frame_fragments(frame, "", pieces) + " GROUP BY business_date ORDER BY business_date ASC";
    return query_all<DailyBillRow>(pool, sql, frame, pieces);
}

// The rows need no ORDER BY, as the service looks them up by date.
std::expected<std::vector<DailyCreditNoteRow>, db::DbError> daily_credit_note_totals(db::DbPool& pool,
                                                                                     const ReportFrame& frame) {
    const Pieces pieces = pieces_of(frame, true);
    const std::string sql =
        "SELECT business_date AS date, COALESCE(SUM(total_amount), 0.0) AS cn_total,"
        " COALESCE(SUM(total_tax_amount), 0.0) AS cn_tax, COALESCE(SUM(discount_amount), 0.0) AS cn_discount"
        " FROM credit_notes WHERE business_id = ? AND deleted_at IS NULL AND status = 'issued'"
        " AND business_date BETWEEN ? AND ?" +
        frame_fragments(frame, "", pieces) + " GROUP BY business_date";
    return query_all<DailyCreditNoteRow>(pool, sql, frame, pieces);
}

// AVG skips the NULLs of unpaid bills and divides by the paid ones alone: paid bills of 300 and
// 500 with an open one of 200 give an average of 400. No window is applied and credit notes are
// not read.
std::expected<DashboardSummary, db::DbError> dashboard_summary(db::DbPool& pool, const ReportFrame& frame) {
    const Pieces pieces = pieces_of(frame, false);
    const std::string sql =
        "SELECT COALESCE(SUM(CASE WHEN status = 'paid' THEN total_amount END), 0.0) AS total_revenue,"
        " COUNT(CASE WHEN status = 'paid' THEN 1 END) AS bill_count,"
        " COALESCE(AVG(CASE WHEN status = 'paid' THEN total_amount END), 0.0) AS avg_bill_value,"
        " COALESCE(SUM(discount_amount), 0.0) AS total_discount,"
        " COALESCE(SUM(total_tax_amount), 0.0) AS total_tax,"
        " COALESCE(SUM(CASE WHEN status <> 'paid' THEN total_amount END), 0.0) AS total_unpaid,"
        " COUNT(CASE WHEN status <> 'paid' THEN 1 END) AS unpaid_bill_count"
        " FROM bills WHERE business_id = ? AND deleted_at IS NULL AND business_date BETWEEN ? AND ?" +
        frame_fragments(frame, "", pieces);
    return query_row<DashboardSummary>(pool, sql, frame, pieces);
}

// get_dashboard hands this function to its async helper by name, which compiles only while it has
// no overload, so the variant with a source needs a name of its own.
std::expected<std::vector<TopItem>, db::DbError> top_items(db::DbPool& pool, const ReportFrame& frame) {
    return top_items_from(pool, frame, LineSource::item_days);
}

std::expected<std::vector<TopItem>, db::DbError> top_items_from(db::DbPool& pool, const ReportFrame& frame,
                                                                LineSource source) {
    // The inner query groups by item id and name, and the outer one merges NULL ids into 'custom'.
    // Two lines without an item both named Extra are thus one entry, while another name makes a
    // second one.
    const Pieces pieces = pieces_of(frame, false);
    // Items of one quantity come in the order of their id and name, so the
    // ten shown are the same whichever way the sums were read.
    const std::string sql = "SELECT COALESCE(g.item_id, 'custom') AS item_id, g.item_name AS item_name, " +
                            amount_of("SUM(g.quantity)") + " AS quantity_sold, " + amount_of("SUM(g.item_total)") +
                            " AS total_revenue FROM (" + item_groups(frame, source, pieces) +
                            ") g GROUP BY COALESCE(g.item_id, 'custom'), g.item_name"
                            " ORDER BY quantity_sold DESC, COALESCE(g.item_id, 'custom'), g.item_name LIMIT 10";
    return query_all<TopItem>(pool, sql, frame, pieces);
}

std::expected<std::vector<PaymentMethodRow>, db::DbError> payment_method_rows(db::DbPool& pool,
                                                                              const ReportFrame& frame) {
    const Pieces pieces = pieces_of(frame, false);
    std::string sql;
    // Only the outlet calls for the join with bills, since this figure does not use the window.
    if (!pieces.outlet) {
        sql =
            "SELECT payment_method AS method, COALESCE(SUM(amount), 0.0) AS total, COUNT(*) AS count"
            " FROM bill_payments WHERE business_id = ? AND business_date BETWEEN ? AND ? AND deleted_at IS NULL";
    } else {
        sql =
            "SELECT bp.payment_method AS method, COALESCE(SUM(bp.amount), 0.0) AS total, COUNT(*) AS count"
            " FROM bill_payments bp JOIN bills b ON b.id = bp.bill_id AND b.deleted_at IS NULL"
            " WHERE bp.business_id = ? AND bp.business_date BETWEEN ? AND ? AND bp.deleted_at IS NULL" +
            frame_fragments(frame, "b.", pieces);
    }
    sql += " GROUP BY payment_method";
    return query_all<PaymentMethodRow>(pool, sql, frame, pieces);
}

std::expected<std::vector<CategorySales>, db::DbError> category_sales(db::DbPool& pool, const ReportFrame& frame) {
    return category_sales_from(pool, frame, LineSource::item_days);
}

std::expected<std::vector<CategorySales>, db::DbError> category_sales_from(db::DbPool& pool, const ReportFrame& frame,
                                                                           LineSource source) {
    // The LEFT JOINs keep sales whose item or category cannot be found; they fall into one group
    // with a NULL id, named Uncategorized. Grouping by c.id as well as by name keeps two
    // categories of one name apart. An item sold under two names makes two inner groups but counts
    // once in item_count.
    const Pieces pieces = pieces_of(frame, false);
    // The few groups per item look up their item's category (as it is now),
    // not every line.
    const std::string sql =
        "SELECT c.id AS category_id, COALESCE(c.name, 'Uncategorized') AS category_name,"
        " COUNT(DISTINCT g.item_id) AS item_count, " +
        amount_of("SUM(g.quantity)") + " AS quantity_sold, " + amount_of("SUM(g.item_total)") +
        " AS total_revenue FROM (" + item_groups(frame, source, pieces) +
        ") g LEFT JOIN items i ON i.id = g.item_id LEFT JOIN categories c ON c.id = i.category_id"
        " GROUP BY c.id, c.name ORDER BY total_revenue DESC, COALESCE(c.name, 'Uncategorized'), c.id";
    return query_all<CategorySales>(pool, sql, frame, pieces);
}

std::expected<std::vector<HourlySales>, db::DbError> hourly_sales(db::DbPool& pool, const ReportFrame& frame) {
    const Pieces pieces = pieces_of(frame, false);
    // The shift comes before the hour is cut out: a payment at 18:45 with +330 minutes falls at
    // 00:15, hour 0. The cast turns '09' into 9.
    const std::string sql =
        "SELECT CAST(strftime('%H', bp.created_at, '" + frame.offset_modifier +
        "') AS INTEGER) AS hour, COALESCE(SUM(bp.amount), 0.0) AS total_revenue,"
        " COUNT(DISTINCT bp.bill_id) AS bill_count"
        " FROM bill_payments bp JOIN bills b ON b.id = bp.bill_id AND b.deleted_at IS NULL AND b.status = 'paid'"
        " WHERE bp.business_id = ? AND bp.business_date BETWEEN ? AND ? AND bp.deleted_at IS NULL" +
        frame_fragments(frame, "b.", pieces) + " GROUP BY hour ORDER BY hour ASC";
    // A bill split into two payments within one hour counts once there, but one paid partly at
    // 13:00 and partly at 14:00 counts in both hours.
    return query_all<HourlySales>(pool, sql, frame, pieces);
}

std::expected<std::vector<ItemSales>, db::DbError> item_sales(db::DbPool& pool, const ReportFrame& frame) {
    return item_sales_from(pool, frame, LineSource::item_days);
}

std::expected<std::vector<ItemSales>, db::DbError> item_sales_from(db::DbPool& pool, const ReportFrame& frame,
                                                                   LineSource source) {
    // The day rows know no time of day.
    if (frame.window) source = LineSource::lines;
    // Worked out after the source is settled: when the window is on, the lines are read, whose
    // bills have the created_at that the fragment needs.
    const Pieces pieces = pieces_of(frame, true);
    // The lines are summed per item and name first, and only those few
    // groups look up their item's category: a year holds some hundred
    // thousand lines but a menu's worth of groups. Only a line without an
    // item and one of an uncategorised item whose id is the text "custom",
    // under one name, meet in the outer sum.
    const std::string sql =
        "SELECT COALESCE(g.item_id, 'custom') AS id, g.item_name AS name,"
        " COALESCE(c.name, 'Uncategorized') AS category, " +
        amount_of("SUM(g.quantity)") + " AS quantity, " + amount_of("SUM(g.item_total)") + " AS total_amount FROM (" +
        item_groups(frame, source, pieces) +
        ") g LEFT JOIN items i ON i.id = g.item_id LEFT JOIN categories c ON c.id = i.category_id"
        " GROUP BY COALESCE(g.item_id, 'custom'), g.item_name, COALESCE(c.name, 'Uncategorized')"
        " ORDER BY total_amount DESC, id, name, category";
    auto rows = query_all<ItemSalesRow>(pool, sql, frame, pieces);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<ItemSales> out;
    out.reserve(rows->size());
    for (auto& r : *rows) {
        // Filled by position: the first five values repeat as the last five, matching the member
        // order of ItemSales. The texts are copied and not moved, since each is used twice.
        out.push_back({r.id, r.name, r.category, r.quantity, r.total_amount, r.id, r.name, r.category, r.quantity,
                       r.total_amount});
    }
    return out;
}

std::expected<std::optional<GstIdentity>, db::DbError> load_gst_identity(db::DbPool& pool,
                                                                         const std::string& business_id,
                                                                         const std::optional<std::string>& outlet_id) {
    // Three outcomes: an error if this read fails, an empty optional if there is no such business,
    // else an identity whose missing values are empty text.
    auto business = pool.query_one<GstIdentityRow>("SELECT gstin, state_code FROM businesses WHERE id = ?",
                                                   business_id);
    if (!business) return std::unexpected(std::move(business.error()));
    if (!*business) return std::optional<GstIdentity>{};
    GstIdentity identity{(*business)->gstin.value_or(""), (*business)->state_code.value_or("")};
    // The outlet must belong to the business, which the second condition of this query ensures; an
    // unknown outlet leaves the business values in place.
    if (outlet_id) {
        // An outlet's own GSTIN overrides the business's, and its first two
        // digits are the state's code. A failed read keeps the business values.
        auto outlet = pool.query_one<std::optional<std::string>>(
            "SELECT gstin FROM outlets WHERE id = ? AND business_id = ?", *outlet_id, business_id);
        // Four layers are tested in turn: the query worked, a row was found, its gstin is not
        // NULL, and the text is not empty. The order matters, as each dereference needs the test
        // before it.
        if (outlet && *outlet && **outlet && !(**outlet)->empty()) {
            identity.gstin = ***outlet;
            if (identity.gstin.size() >= 2) identity.state_code = identity.gstin.substr(0, 2);
        }
    }
    return std::optional<GstIdentity>{std::move(identity)};
}

std::expected<std::vector<GstBillRow>, db::DbError> fetch_gst_bill_rows(db::DbPool& pool,
                                                                        const std::string& business_id,
                                                                        const std::string& start_date,
                                                                        const std::string& end_date,
                                                                        const std::optional<std::string>& outlet_id) {
    // LEFT JOIN keeps a bill without orders, with a NULL tax_breakdown, and a bill with several
    // orders gives a row for each. The deleted test belongs in the ON clause: in the WHERE it
    // would drop a bill whose orders are all deleted.
    std::string sql =
        "SELECT b.id AS id, b.bill_number AS bill_number, b.business_date AS business_date,"
        " o.tax_breakdown AS tax_breakdown"
        " FROM bills b LEFT JOIN orders o ON o.bill_id = b.id AND o.deleted_at IS NULL"
        " WHERE b.business_id = ? AND b.deleted_at IS NULL AND b.status IN ('billed', 'partial', 'paid')"
        " AND b.business_date IS NOT NULL AND b.business_date BETWEEN ? AND ?";
    // The outlet placeholder is the last one, so its value is bound last.
    if (outlet_id) {
        sql += " AND b.outlet_id = ? ORDER BY b.business_date, b.bill_number";
        return pool.query_all<GstBillRow>(sql, business_id, start_date, end_date, *outlet_id);
    }
    sql += " ORDER BY b.business_date, b.bill_number";
    return pool.query_all<GstBillRow>(sql, business_id, start_date, end_date);
}

std::expected<GstDocStats, db::DbError> gst_doc_stats(db::DbPool& pool, const std::string& business_id,
                                                      const std::string& start_date, const std::string& end_date) {
    // Cancelled bills are counted here, although fetch_gst_bill_rows leaves them out: ten
    // documents with two cancelled give tot_cnt 10 and cancel_cnt 2. With no bills MIN and MAX are
    // NULL, and the COALESCE keeps cancel_cnt at 0.
    auto row = pool.query_one<GstDocStats>(
        "SELECT MIN(bill_number) AS min_bn, MAX(bill_number) AS max_bn, COUNT(*) AS tot_cnt,"
        " COALESCE(SUM(CASE WHEN status = 'cancelled' THEN 1 ELSE 0 END), 0) AS cancel_cnt"
        " FROM bills WHERE business_id = ? AND deleted_at IS NULL AND business_date IS NOT NULL"
        " AND business_date BETWEEN ? AND ? AND status IN ('billed', 'partial', 'paid', 'cancelled')",
        business_id, start_date, end_date);
    if (!row) return std::unexpected(std::move(row.error()));
    return row->value_or(GstDocStats{});
}

}  // namespace plivon::reports
