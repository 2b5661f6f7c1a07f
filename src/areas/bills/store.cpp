// Every statement of the bills area: the standard reads of a bill and its
// parts, the reads of the routes and the writes of bills and payments.

#include "areas/bills/store.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

#include "areas/bills/records.hpp"
#include "areas/bills/service.hpp"
#include "areas/business_day/service.hpp"
#include "areas/common/cloud_statement.hpp"
#include "areas/common/error.hpp"
#include "areas/common/owner.hpp"
#include "areas/common/pulled_merge.hpp"
#include "base/log.hpp"
#include "base/money.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "outbox/cloud_merge.hpp"
#include "time/business_time.hpp"

namespace plivon::bills {
namespace {

// The creator's name: a staff member's, else a user's.
constexpr std::string_view kCreatorJoins =
    " LEFT JOIN staff_members sm ON bi.created_by_member_biz_id = sm.id"
    " LEFT JOIN users u ON bi.created_by_member_biz_id = u.id";

// The read-back columns of `bi`; the record's other columns as NULL, so a
// reply built from it leaves their keys out.
constexpr std::string_view kReadBackColumns =
    "bi.id, bi.business_id, bi.outlet_id, bi.table_id, bi.table_display, bi.bill_number, bi.subtotal, "
    "bi.discount_amount, bi.total_tax_amount, bi.cgst_amount, bi.sgst_amount, bi.total_amount, bi.paid_amount, "
    "bi.status, bi.business_date, bi.session_id, bi.created_at, bi.updated_at, bi.created_by_member_biz_id, "
    "bi.updated_by_member_biz_id, bi.deferred_at, COALESCE(sm.name, u.name) AS created_by_name";

// Stands in for the receipt header in reads that do not join it, so their rows have the same
// column names as read_bill_with_header.
constexpr std::string_view kNoHeader =
    "NULL AS business_name, NULL AS outlet_name, NULL AS address, NULL AS phone, NULL AS gstin";

// A value read as a real: integers converted, anything else 0.
std::string real_or_zero(std::string_view column) {
    // Text, blob and NULL values all become 0.0: an integer 5 reads as 5.0, the text '12.5' as
    // 0.0. The alias keeps the column's own name so the row still maps to its record. The name is
    // pasted into the SQL, so pass fixed column names and not request data.
    return fmt::format("CASE WHEN typeof({0}) IN ('real', 'integer') THEN CAST({0} AS REAL) ELSE 0.0 END AS {0}",
                       column);
}

// An order as stored, before it becomes a BillOrder. The tax breakdown is still JSON text here and
// is parsed in load_bill_orders.
struct OrderRow {
    std::string id;
    std::string order_number;
    double subtotal = 0;
    std::string discount_type;
    double discount_value = 0;
    double discount_amount = 0;
    double total_tax_amount = 0;
    double cgst_amount = 0;
    double sgst_amount = 0;
    double total_amount = 0;
    std::optional<std::string> tax_breakdown;
};
// The member names equal the column names and aliases of orders_sql(); rename or add one in both
// places.
BOOST_DESCRIBE_STRUCT(OrderRow, (),
                      (id, order_number, subtotal, discount_type, discount_value, discount_amount, total_tax_amount,
                       cgst_amount, sgst_amount, total_amount, tax_breakdown))

struct LineRow {
    std::string id;
    std::optional<std::string> item_id;
    std::optional<std::string> variant_id;
    std::string item_name;
    std::optional<std::string> variant_name;
    double quantity = 0;
    double unit_price = 0;
    double item_total = 0;
    double tax_rate = 0;
    bool tax_inclusive = false;
    std::optional<std::string> notes;
};
// Paired with the columns of lines_sql() in the same way. Add-ons are missing here because they
// come from a query of their own.
BOOST_DESCRIBE_STRUCT(LineRow, (),
                      (id, item_id, variant_id, item_name, variant_name, quantity, unit_price, item_total, tax_rate,
                       tax_inclusive, notes))

struct AddonRow {
    // The line the add-on belongs to. It serves as the map key in load_bill_addons and is not part
    // of the BillLineAddon built there.
    std::string order_item_id;
    std::string id;
    std::optional<std::string> addon_id;
    std::string addon_name;
    double price = 0;
};
BOOST_DESCRIBE_STRUCT(AddonRow, (), (order_item_id, id, addon_id, addon_name, price))

const std::string& orders_sql() {
    // Built once, on first use. The type tests let a row with a wrongly typed value still load: a
    // discount type that is not text reads as 'fixed', a tax breakdown that is not text as NULL.
    // The sums without such a test are read as they are stored. Binds are the bill id, then the
    // business id.
    static const std::string sql = fmt::format(
        "SELECT id, order_number, subtotal, "
        "CASE WHEN typeof(discount_type) = 'text' THEN discount_type ELSE 'fixed' END AS discount_type, "
        "{}, {}, total_tax_amount, {}, {}, total_amount, "
        "CASE WHEN typeof(tax_breakdown) = 'text' THEN tax_breakdown END AS tax_breakdown "
        "FROM orders WHERE bill_id = ? AND business_id = ? AND deleted_at IS NULL",
        real_or_zero("discount_value"), real_or_zero("discount_amount"), real_or_zero("cgst_amount"),
        real_or_zero("sgst_amount"));
    return sql;
}

const std::string& lines_sql() {
    // Cancelled lines and lines with nothing sold are left out. load_bill_addons repeats this
    // filter, so change both together or add-ons would be loaded for lines that are not shown.
    static const std::string sql = fmt::format(
        "SELECT id, CASE WHEN typeof(item_id) = 'text' THEN item_id END AS item_id, "
        "CASE WHEN typeof(variant_id) = 'text' THEN variant_id END AS variant_id, item_name, "
        "CASE WHEN typeof(variant_name) = 'text' THEN variant_name END AS variant_name, {}, {}, {}, {}, "
        "CASE WHEN typeof(tax_inclusive) = 'integer' THEN tax_inclusive <> 0 ELSE 0 END AS tax_inclusive, "
        "CASE WHEN typeof(notes) = 'text' THEN notes END AS notes "
        "FROM order_items WHERE order_id = ? AND cancelled_at IS NULL AND quantity > 0",
        real_or_zero("quantity"), real_or_zero("unit_price"), real_or_zero("item_total"), real_or_zero("tax_rate"));
    return sql;
}

}  // namespace

// ---------------------------------------------------------------------------
// Standard reads

std::expected<std::optional<Bill>, db::DbError> read_bill_back(db::Connection& conn, std::string_view bill_id,
                                                               std::string_view business_id) {
    // The join text begins with a space, so it can follow the alias directly. order_ids is
    // selected as NULL to give the row the column without reading the stored list.
    static const std::string sql = fmt::format(
        "SELECT {}, {}, NULL AS order_ids FROM bills bi{} WHERE bi.id = ? AND bi.business_id = ?", kReadBackColumns,
        kNoHeader, kCreatorJoins);
    return conn.query_one<Bill>(sql, bill_id, business_id);
}

std::expected<std::optional<Bill>, db::DbError> read_bill_full(db::Connection& conn, std::string_view bill_id,
                                                               std::string_view business_id, bool live_only) {
    static const std::string all = fmt::format(
        "SELECT bi.*, COALESCE(sm.name, u.name) AS created_by_name, {} FROM bills bi{} "
        "WHERE bi.id = ? AND bi.business_id = ?",
        kNoHeader, kCreatorJoins);
    // The extra condition can simply be appended because the full statement ends inside its WHERE
    // clause. Both texts are built on the first call, whichever is asked for.
    static const std::string live = all + " AND bi.deleted_at IS NULL";
    return conn.query_one<Bill>(live_only ? live : all, bill_id, business_id);
}

std::expected<std::optional<Bill>, db::DbError> read_bill_with_header(db::Connection& conn, std::string_view bill_id,
                                                                      std::string_view business_id) {
    // The inner join drops a bill whose business row is missing, while the left join keeps one
    // without an outlet and leaves the outlet columns NULL. COALESCE passes over NULL but not over
    // empty text, so an outlet address of '' wins over the business's address.
    static const std::string sql = fmt::format(
        "SELECT {}, b.name AS business_name, o.name AS outlet_name, COALESCE(o.address, b.address) AS address, "
        "o.phone AS phone, b.gstin AS gstin, NULL AS order_ids "
        "FROM bills bi JOIN businesses b ON bi.business_id = b.id LEFT JOIN outlets o ON bi.outlet_id = o.id{} "
        "WHERE bi.id = ? AND bi.business_id = ? AND bi.deleted_at IS NULL",
        kReadBackColumns, kCreatorJoins);
    return conn.query_one<Bill>(sql, bill_id, business_id);
}

// One query covers all lines of the order, and the rows are then grouped by line in memory.
std::expected<AddonMap, db::DbError> load_bill_addons(db::Connection& conn, std::string_view order_id) {
    auto rows = conn.query_all<AddonRow>(
        "SELECT a.order_item_id, a.id, a.addon_id, a.addon_name, a.price FROM order_item_addons a "
        "JOIN order_items oi ON oi.id = a.order_item_id "
        "WHERE oi.order_id = ? AND oi.cancelled_at IS NULL AND oi.quantity > 0",
        order_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    AddonMap map;
    // The key is copied and the other texts are moved. A line without add-ons gets no entry at
    // all, so look lines up with find and do not expect an empty list.
    for (AddonRow& row : *rows) {
        map[row.order_item_id].push_back(
            BillLineAddon{std::move(row.id), std::move(row.addon_id), std::move(row.addon_name), row.price});
    }
    return map;
}

// The query has three outcomes: no row when the bill does not exist, true when it belongs to this
// business, false when it belongs to another. The business id is bound first because its
// placeholder stands in the select list, ahead of the WHERE clause.
std::expected<common::Owner, db::DbError> bill_owner(db::Connection& conn, std::string_view bill_id,
                                                     std::string_view business_id) {
    return common::owner_from(
        conn.query_one<bool>("SELECT business_id = ? FROM bills WHERE id = ?", business_id, bill_id));
}

// ---------------------------------------------------------------------------
// Reads of the routes

namespace store {

namespace {

// Sessions of one outlet on one date by status. A session with a status other than these two
// counts in neither.
struct SessionCounts {
    std::int64_t closed = 0;
    std::int64_t open = 0;
};
BOOST_DESCRIBE_STRUCT(SessionCounts, (), (closed, open))

struct DrawerCounts {
    std::int64_t drawers = 0;
    // Shifts whose locked_at is NULL; zero along with at least one drawer means that each drawer
    // of the day is locked.
    std::int64_t unlocked = 0;
};
BOOST_DESCRIBE_STRUCT(DrawerCounts, (), (drawers, unlocked))

using common::Error;

// The code and the date travel as separate fields next to the sentence, so a client can react to
// them without parsing the text.
Error refuse_day(std::string_view code, const std::string& text, const std::string& business_date) {
    return Error::conflict(text).with("code", std::string(code)).with("business_date", business_date);
}

}  // namespace

// False means the bill's own day, which is also the meaning of an absent value; true means today.
// Matching is exact, so "Now" or an empty text is an error. For "today" the text reads: unknown
// variant `today`, expected `bill_day` or `now`.
std::expected<bool, Error> paid_on_now(const std::optional<std::string>& paid_on) {
    if (!paid_on || *paid_on == "bill_day") return false;
    if (*paid_on == "now") return true;
    return std::unexpected(Error::invalid("unknown variant `" + *paid_on + "`, expected `bill_day` or `now`"));
}

// Decides which business date and session a payment is booked to and refuses a past day whose
// sessions are closed or whose drawers are counted. It writes nothing; the PaymentDay it returns
// is what insert_payment stores.
std::expected<PaymentDay, Error> check_payment_day(db::Connection& conn, std::string_view business_id, SystemTime now,
                                                   const Bill& bill, bool pay_now) {
    // An empty outlet id is turned into "no outlet" for the date lookup. Such a bill paid now is
    // dated to today without a session, as the session search needs an outlet.
    std::optional<std::string_view> outlet;
    if (!bill.outlet_id.empty()) outlet = bill.outlet_id;
    auto today = time::current_business_date(conn, outlet, business_id, now);
    if (!today) return std::unexpected(Error::database(today.error()));

    PaymentDay day;
    if (pay_now) {
        day.business_date = *today;
        if (outlet) {
            auto session = business_day::find_session_for_day(conn, business_id, *outlet, *today);
            if (!session) return std::unexpected(Error::database(session.error()));
            day.session_id = std::move(*session);
        }
    } else {
        // The session is copied along with the date, so the two stay a pair.
        day.business_date = bill.business_date;
        day.session_id = bill.session_id;
    }
    // Today and later days are still open for money.
    if (day.business_date >= *today) return day;

    // Just days before today get here, and paying now sets the day to today, so both refusals
    // concern payments dated to the bill's own day. SUM over no rows is NULL, hence the COALESCE.
    auto sessions = conn.query_one<SessionCounts>(
        "SELECT COALESCE(SUM(status = 'closed'), 0) AS closed, COALESCE(SUM(status = 'open'), 0) AS open "
        "FROM business_sessions WHERE business_id = ? AND outlet_id = ? AND business_date = ?",
        business_id, bill.outlet_id, day.business_date);
    if (!sessions) return std::unexpected(Error::database(sessions.error()));
    // One open session is enough to keep the day open: closed 2 and open 1 passes, closed 2 and
    // open 0 is refused. A day without any session passes too.
    if (*sessions && (*sessions)->closed > 0 && (*sessions)->open == 0) {
        return std::unexpected(refuse_day(
            "payment_day_closed",
            day.business_date + " is already closed, so a payment can't be dated to it. Record it as paid now.",
            day.business_date));
    }
    // A second test, since a day can have its cash counted while a session is still open.
    auto drawers = conn.query_one<DrawerCounts>(
        "SELECT COUNT(*) AS drawers, COALESCE(SUM(locked_at IS NULL), 0) AS unlocked FROM staff_cash_shifts "
        "WHERE business_id = ? AND outlet_id = ? AND business_date = ?",
        business_id, bill.outlet_id, day.business_date);
    if (!drawers) return std::unexpected(Error::database(drawers.error()));
    // With three drawers and two locked, unlocked is 1 and the payment passes; it is refused once
    // the third is locked. A day with no drawers has nothing counted and passes.
    if (*drawers && (*drawers)->drawers > 0 && (*drawers)->unlocked == 0) {
        return std::unexpected(refuse_day("payment_day_counted",
                                          "The drawer for " + day.business_date +
                                              " is already counted, so a payment can't be dated to it. Record it "
                                              "as paid now.",
                                          day.business_date));
    }
    return day;
}

// Deleted and cancelled bills are returned too, with their times, so the caller can tell them from
// a bill that does not exist.
Result<std::optional<BillStanding>> bill_standing(db::Connection& conn, std::string_view bill_id,
                                                  std::string_view business_id) {
    return conn.query_one<BillStanding>(
        "SELECT status, cancelled_at, deleted_at FROM bills WHERE id = ? AND business_id = ?", bill_id, business_id);
}

// There is no test of deleted_at, so a withdrawn payment is found as well.
Result<std::optional<BillPayment>> payment_by_id(db::Connection& conn, std::string_view payment_id) {
    return conn.query_one<BillPayment>(
        "SELECT id, business_id, bill_id, session_id, amount, payment_method, business_date, created_at, updated_at "
        "FROM bill_payments WHERE id = ?",
        payment_id);
}

// Builds the orders of a bill with their lines and add-ons. Each order costs two more queries, so
// a bill of 3 orders takes 7. The first failure ends the whole load and no partial list is
// returned. log_progress changes the logging and nothing else.
Result<std::vector<BillOrder>> load_bill_orders(db::Connection& conn, std::string_view bill_id,
                                                std::string_view business_id, bool log_progress) {
    auto orders = conn.query_all<OrderRow>(orders_sql(), bill_id, business_id);
    if (!orders) return std::unexpected(std::move(orders.error()));
    std::vector<BillOrder> out;
    out.reserve(orders->size());
    for (OrderRow& o : *orders) {
        if (log_progress) log::debug(store::kLogTarget, "Loading items for order {} in bill {}", o.id, bill_id);
        // The queries and log lines for an order read o.id, so they must all come before it is
        // moved into the result below.
        auto lines = conn.query_all<LineRow>(lines_sql(), o.id);
        if (!lines) {
            if (log_progress)
                log::error(store::kLogTarget, "Failed to load items for order {}: {}", o.id, lines.error().text());
            return std::unexpected(std::move(lines.error()));
        }
        if (log_progress) log::debug(store::kLogTarget, "Found {} items for order {}", lines->size(), o.id);
        auto addons = load_bill_addons(conn, o.id);
        if (!addons) {
            if (log_progress)
                log::error(store::kLogTarget, "Failed to load addons for order {}: {}", o.id, addons.error().text());
            return std::unexpected(std::move(addons.error()));
        }
        BillOrder order;
        // From here on the row is emptied into the result; its texts must not be read again after
        // their move.
        order.id = std::move(o.id);
        order.order_number = std::move(o.order_number);
        order.subtotal = o.subtotal;
        order.discount_type = std::move(o.discount_type);
        order.discount_value = o.discount_value;
        order.discount_amount = o.discount_amount;
        order.total_tax_amount = o.total_tax_amount;
        order.cgst_amount = o.cgst_amount;
        order.sgst_amount = o.sgst_amount;
        order.total_amount = o.total_amount;
        if (o.tax_breakdown) {
            // The last argument turns exceptions off, so malformed text gives a discarded value
            // instead of a throw. A breakdown such as "{" is then left unset and the order still
            // loads.
            auto parsed = nlohmann::json::parse(*o.tax_breakdown, nullptr, false);
            if (!parsed.is_discarded()) order.tax_breakdown = std::move(parsed);
        }
        for (LineRow& l : *lines) {
            // Filled by position, so this list has to follow the member order of BillLine. Several
            // neighbours share a type, and a swap of quantity and unit_price, say, would compile.
            BillLine line{std::move(l.id),
                          std::move(l.item_id),
                          std::move(l.variant_id),
                          std::move(l.item_name),
                          std::move(l.variant_name),
                          l.quantity,
                          l.unit_price,
                          l.item_total,
                          l.tax_rate,
                          l.tax_inclusive,
                          std::move(l.notes),
                          std::nullopt};
            // The lookup uses line.id because l.id has just been moved from. The list is moved out
            // of the map, which is fine as each line is visited once. A line without add-ons keeps
            // nullopt, not an empty list.
            if (auto found = addons->find(line.id); found != addons->end()) line.addons = std::move(found->second);
            order.items.push_back(std::move(line));
        }
        out.push_back(std::move(order));
    }
    return out;
}

// Oldest payment first. Payments taken back by withdraw_payments carry a deleted_at and are
// skipped.
Result<std::vector<BillPaymentBrief>> live_payments(db::Connection& conn, std::string_view bill_id,
                                                    std::string_view business_id) {
    return conn.query_all<BillPaymentBrief>(
        "SELECT id, amount, payment_method, created_at FROM bill_payments "
        "WHERE bill_id = ? AND business_id = ? AND deleted_at IS NULL ORDER BY created_at ASC",
        bill_id, business_id);
}

Result<double> live_payment_sum(db::Connection& conn, std::string_view bill_id, std::string_view business_id) {
    return conn.query_scalar<double>(
        "SELECT COALESCE(SUM(amount), 0.0) FROM bill_payments "
        "WHERE bill_id = ? AND business_id = ? AND deleted_at IS NULL",
        bill_id, business_id);
}

// The result has three layers: the query may fail, the row may be missing, and the value may be
// NULL. Each of these gives nullopt, so a caller cannot tell a failed read from a setting that was
// not made. The three stars below peel the layers off in that order.
std::optional<double> round_off_unit(db::Connection& conn, std::string_view business_id) {
    auto value = conn.query_one<std::optional<std::string>>(
        "SELECT value FROM settings WHERE business_id = ? AND key = 'billing_round_off_unit'", business_id);
    if (!value || !*value || !**value) return std::nullopt;
    return base::parse_round_off_unit(***value);
}

// Unlike bill_standing, a deleted bill counts as not found here, and the outlet and deferral time
// come along.
Result<std::optional<BillState>> live_bill_state(db::Connection& conn, std::string_view bill_id,
                                                 std::string_view business_id) {
    return conn.query_one<BillState>(
        "SELECT outlet_id, status, cancelled_at, deferred_at FROM bills "
        "WHERE id = ? AND business_id = ? AND deleted_at IS NULL",
        bill_id, business_id);
}

// Reads the bill again for the reply of a write. It borrows its own connection from the pool, so
// commit the write first or this read will not see it. A missing row becomes a database error,
// because the caller expects the bill to exist.
std::expected<Bill, common::Error> bill_reply(db::DbPool& pool, std::string_view bill_id,
                                              std::string_view business_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto bill = read_bill_back(conn->get(), bill_id, business_id);
    if (!bill) return std::unexpected(common::Error::database(bill.error()));
    if (!*bill) return std::unexpected(common::Error::database(db::DbError::row_not_found()));
    return std::move(**bill);
}

// Stops before the WHERE clause so that list_bills can append its conditions; these refer to the
// bill by the alias bi.
const std::string& bill_list_select() {
    static const std::string sql = fmt::format("SELECT {}, {}, NULL AS order_ids FROM bills bi{}", kReadBackColumns,
                                               kNoHeader, kCreatorJoins);
    return sql;
}

// Gathers the bill, its orders and its payments over one borrowed connection. As in bill_reply,
// changes must be committed before they can show here.
Result<BillWithOrders> bill_with_orders(db::DbPool& pool, std::string_view bill_id, std::string_view business_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto bill = read_bill_back(conn->get(), bill_id, business_id);
    if (!bill) return std::unexpected(std::move(bill.error()));
    if (!*bill) return std::unexpected(db::DbError::row_not_found());
    BillWithOrders reply{std::move(**bill), {}, {}, {}};
    auto orders = load_bill_orders(conn->get(), bill_id, business_id, true);
    if (!orders) return std::unexpected(std::move(orders.error()));
    reply.orders = std::move(*orders);
    // The ids are taken from the live orders just loaded, in the same order, and not from the
    // bill's stored order_ids, which read_bill_back leaves NULL.
    for (const BillOrder& o : reply.orders) reply.order_ids.push_back(o.id);
    // A failed read here does not fail the reply, unlike the bill and the orders; the payments
    // list then stays empty.
    if (auto payments = live_payments(conn->get(), bill_id, business_id)) reply.payments = std::move(*payments);
    return reply;
}

namespace {

// Drops the row count of a write. An UPDATE that matches no row therefore counts as success in
// each function that uses this.
Result<void> done(Result<std::int64_t> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace

// Leaves round_off_amount, paid_amount and status as they are; refresh_bill_sums uses it when an
// order's figures change.
Result<void> set_bill_sums(db::Connection& conn, std::string_view bill_id, double subtotal, double discount_amount,
                           double total_tax_amount, double cgst_amount, double sgst_amount, double total_amount,
                           std::string_view now) {
    return done(conn.execute(
        "UPDATE bills SET subtotal = ?, discount_amount = ?, total_tax_amount = ?, cgst_amount = ?, "
        "sgst_amount = ?, total_amount = ?, updated_at = ? WHERE id = ?",
        subtotal, discount_amount, total_tax_amount, cgst_amount, sgst_amount, total_amount, now, bill_id));
}

// There are 21 columns but 20 binds, because the status is written as 'unpaid' in the text.
// created_at and created_by are each bound twice, so a new bill starts with equal created and
// updated values. paid_amount is not named and takes the column's default.
Result<void> insert_bill(db::Connection& conn, const NewBill& b) {
    return done(conn.execute(
        "INSERT INTO bills (id, business_id, outlet_id, table_id, table_display, bill_number, subtotal, "
        "discount_amount, total_tax_amount, cgst_amount, sgst_amount, total_amount, round_off_amount, status, "
        "business_date, session_id, order_ids, created_at, updated_at, created_by_member_biz_id, "
        "updated_by_member_biz_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'unpaid', ?, ?, ?, ?, ?, ?, ?)",
        b.id, b.business_id, b.outlet_id, b.table_id, b.table_display, b.bill_number, b.subtotal, b.discount_amount,
        b.total_tax_amount, b.cgst_amount, b.sgst_amount, b.total_amount, b.round_off_amount, b.business_date,
        b.session_id, b.order_ids_json, b.created_at, b.created_at, b.created_by, b.created_by));
}

// Date and session both come from the PaymentDay, so they belong together. The bill's paid amount
// does not follow by itself; set_paid_amount or settle has to write it, best in the same
// transaction.
Result<void> insert_payment(db::Connection& conn, std::string_view id, std::string_view business_id,
                            std::string_view bill_id, const PaymentDay& day, double amount, std::string_view method,
                            const std::optional<std::string>& notes, std::string_view now) {
    return done(
        conn.execute("INSERT INTO bill_payments (id, business_id, bill_id, session_id, amount, payment_method, notes, "
                     "business_date, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     id, business_id, bill_id, day.session_id, amount, method, notes, day.business_date, now, now));
}

// Takes the new total paid, not the amount to add, and the caller picks the status that fits it.
Result<void> set_paid_amount(db::Connection& conn, std::string_view bill_id, double paid_amount,
                             std::string_view status, std::string_view now) {
    return done(conn.execute("UPDATE bills SET paid_amount = ?, status = ?, updated_at = ? WHERE id = ?", paid_amount,
                             status, now, bill_id));
}

// Same write with the status fixed to 'paid'. The amount is stored as given and is not compared
// with the bill's total.
Result<void> settle(db::Connection& conn, std::string_view bill_id, double paid_amount, std::string_view now) {
    return done(conn.execute("UPDATE bills SET paid_amount = ?, status = 'paid', updated_at = ? WHERE id = ?",
                             paid_amount, now, bill_id));
}

// Writes the figures except discount_amount, which BillFigures does not supply here and which
// stays as stored. The row count is returned, so 0 tells the caller that no bill of this business
// matched.
Result<std::int64_t> repair_figures(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                                    const BillFigures& f, std::string_view now) {
    return conn.execute(
        "UPDATE bills SET subtotal = ?, total_tax_amount = ?, cgst_amount = ?, sgst_amount = ?, "
        "total_amount = ?, round_off_amount = ?, updated_at = ? WHERE id = ? AND business_id = ?",
        f.subtotal, f.total_tax_amount, f.cgst_amount, f.sgst_amount, f.total_amount, f.round_off_amount, now, bill_id,
        business_id);
}

// Like repair_figures, but the discount is replaced too, from its own argument.
Result<std::int64_t> store_recalculated(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                                        double discount_amount, const BillFigures& f, std::string_view now) {
    return conn.execute(
        "UPDATE bills SET subtotal = ?, discount_amount = ?, total_tax_amount = ?, cgst_amount = ?, sgst_amount = ?, "
        "total_amount = ?, round_off_amount = ?, updated_at = ? WHERE id = ? AND business_id = ?",
        f.subtotal, discount_amount, f.total_tax_amount, f.cgst_amount, f.sgst_amount, f.total_amount,
        f.round_off_amount, now, bill_id, business_id);
}

// Sets the status and cancelled_at in one statement, so the two agree; order_for_bill looks at
// both. One time serves as cancelled_at and updated_at. Payments and stock are not touched here.
Result<void> mark_voided(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                         std::string_view by, std::string_view reason, std::string_view at) {
    return done(
        conn.execute("UPDATE bills SET status = 'cancelled', cancelled_at = ?, cancelled_by = ?, cancel_reason = ?, "
                     "updated_at = ? WHERE id = ? AND business_id = ?",
                     at, by, reason, at, bill_id, business_id));
}

// The status stays as it was, so a carried-forward bill is recognised by deferred_at and still
// shows up under its status in list_bills.
Result<void> mark_deferred(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                           std::string_view by, std::string_view reason, std::string_view at) {
    return done(
        conn.execute("UPDATE bills SET deferred_at = ?, deferred_by = ?, deferral_reason = ?, updated_at = ? "
                     "WHERE id = ? AND business_id = ?",
                     at, by, reason, at, bill_id, business_id));
}

// Has to run before withdraw_payments when the ids are needed, since afterwards no payment of the
// bill passes the filter.
Result<std::vector<std::string>> live_payment_ids(db::Connection& conn, std::string_view bill_id,
                                                  std::string_view business_id) {
    return conn.query_all<std::string>(
        "SELECT id FROM bill_payments WHERE bill_id = ? AND business_id = ? AND deleted_at IS NULL", bill_id,
        business_id);
}

// Marks the payments as deleted and keeps the rows. The last condition protects earlier
// withdrawals: a payment already taken back keeps its first time, and a second run changes
// nothing.
Result<void> withdraw_payments(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                               std::string_view at) {
    return done(
        conn.execute("UPDATE bill_payments SET deleted_at = ?, updated_at = ? WHERE bill_id = ? AND business_id = ? "
                     "AND deleted_at IS NULL",
                     at, at, bill_id, business_id));
}

// Changes the bill row alone. The payments need withdraw_payments as well, or live_payment_sum
// would go on counting them against a bill that says 0 is paid.
Result<void> reset_unpaid(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                          std::string_view at) {
    return done(conn.execute(
        "UPDATE bills SET paid_amount = 0, status = 'unpaid', updated_at = ? WHERE id = ? AND business_id = ?", at,
        bill_id, business_id));
}

// Counts the stock rows written when the bill's goods were put back; above zero means that has
// happened before.
Result<std::int64_t> void_restores(db::Connection& conn, std::string_view bill_id, std::string_view business_id) {
    return conn.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM inventory_transactions WHERE reference_id = ? AND business_id = ? "
        "AND transaction_type = 'void_restore'",
        bill_id, business_id);
}

// The sales rows booked against the bill itself. Those booked at day close refer to order lines
// and come from day_close_sales.
Result<std::vector<Deduction>> bill_sales_deductions(db::Connection& conn, std::string_view bill_id,
                                                     std::string_view business_id) {
    return conn.query_all<Deduction>(
        "SELECT outlet_id, item_id, item_name, quantity_change, unit FROM inventory_transactions "
        "WHERE reference_id = ? AND business_id = ? AND reference_type = 'bill' "
        "AND transaction_type = 'sales_deduction'",
        bill_id, business_id);
}

// Here reference_id holds an order line's id, so the bill is reached through its orders and their
// lines. The NOT EXISTS leaves out lines that already have a voided row, which keeps a second pass
// from finding the same sales again. It works per line: one voided row hides all day-close rows of
// that line.
Result<std::vector<DayCloseSale>> day_close_sales(db::Connection& conn, std::string_view bill_id,
                                                  std::string_view business_id) {
    return conn.query_all<DayCloseSale>(
        "SELECT t.business_id, t.outlet_id, t.item_id, t.item_name, t.reference_id, t.quantity_change, "
        "t.quantity_before, t.quantity_after, t.unit, t.created_at "
        "FROM orders o JOIN order_items oi ON oi.order_id = o.id "
        "JOIN inventory_transactions t ON t.reference_id = oi.id AND t.reference_type = 'bill_at_day_close' "
        "WHERE o.bill_id = ? AND o.business_id = ? AND NOT EXISTS (SELECT 1 FROM inventory_transactions v "
        "WHERE v.reference_id = t.reference_id AND v.reference_type = 'bill_at_day_close_voided')",
        bill_id, business_id);
}

// Deleted credit notes do not count, so a bill whose notes were all deleted gives 0.
Result<std::int64_t> credit_note_count(db::Connection& conn, std::string_view bill_id, std::string_view business_id) {
    return conn.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM credit_notes WHERE bill_id = ? AND business_id = ? AND deleted_at IS NULL", bill_id,
        business_id);
}

namespace {

// query_all takes its binds as separate arguments, while the list has them in a vector whose
// length is known at run time. The index pack spreads them out: indexes 0, 1, 2 become binds[0],
// binds[1], binds[2]. The vector must hold at least that many.
template <std::size_t... I>
std::expected<std::vector<Bill>, db::DbError> query_bound(db::Connection& conn, const std::string& sql,
                                                          const std::vector<std::string>& binds,
                                                          std::index_sequence<I...>) {
    return conn.query_all<Bill>(sql, binds[I]...);
}

// The list binds between one (the business) and six texts.
std::expected<std::vector<Bill>, db::DbError> query_bills(db::Connection& conn, const std::string& sql,
                                                          const std::vector<std::string>& binds) {
    // Turns the run-time length into a compile-time one. The default case stands for six, the most
    // that list_bills can collect: business, outlet, start, end, table and status. Another bound
    // filter needs a case of its own here, or its placeholder would get no value.
    switch (binds.size()) {
        case 1: return query_bound(conn, sql, binds, std::make_index_sequence<1>{});
        case 2: return query_bound(conn, sql, binds, std::make_index_sequence<2>{});
        case 3: return query_bound(conn, sql, binds, std::make_index_sequence<3>{});
        case 4: return query_bound(conn, sql, binds, std::make_index_sequence<4>{});
        case 5: return query_bound(conn, sql, binds, std::make_index_sequence<5>{});
        default: return query_bound(conn, sql, binds, std::make_index_sequence<6>{});
    }
}

}  // namespace

Result<std::vector<Bill>> list_bills(db::Connection& conn, std::string_view business_id,
                                     const std::optional<std::string>& outlet_id, const StartEndListParams& params) {
    // One condition per filter that is present, so the planner can seek on
    // the bill indexes.
    std::string where = " WHERE bi.business_id = ? AND bi.deleted_at IS NULL";
    // Conditions and binds grow in step, and the placeholders are matched by position, so each
    // pushed value must follow its own condition. With an outlet and an end date the binds are
    // business, outlet, end.
    std::vector<std::string> binds{std::string(business_id)};
    if (outlet_id) {
        where += " AND bi.outlet_id = ?";
        binds.push_back(*outlet_id);
    }
    // date() cuts a time part off the stored value, so both bounds work on whole days and include
    // the day they name.
    if (params.start) {
        where += " AND date(bi.business_date) >= ?";
        binds.push_back(*params.start);
    }
    if (params.end) {
        where += " AND date(bi.business_date) <= ?";
        binds.push_back(*params.end);
    }
    // An absent table id sets no filter, whereas an empty one or the word null asks for bills
    // without a table. That case needs IS NULL and adds no bind, since = never matches NULL.
    if (params.table_id) {
        if (params.table_id->empty() || *params.table_id == "null") {
            where += " AND bi.table_id IS NULL";
        } else {
            where += " AND bi.table_id = ?";
            binds.push_back(*params.table_id);
        }
    }
    // Asking for unpaid widens to the three statuses that still await money, as literals without a
    // bind. Any other status is matched exactly, so partial lists the partly paid bills alone.
    if (params.status) {
        if (*params.status == BillStatus::kUnpaid) {
            where += " AND bi.status IN ('unpaid', 'billed', 'partial')";
        } else {
            where += " AND bi.status = ?";
            binds.push_back(*params.status);
        }
    }
    // A parsed integer: nothing but digits and a sign reaches the SQL.
    const std::string limit = params.limit ? fmt::format(" LIMIT {}", *params.limit) : std::string();
    // The newest bills come first, so a limit keeps the latest ones.
    const std::string sql = store::bill_list_select() + where + " ORDER BY bi.created_at DESC" + limit;

    return query_bills(conn, sql, binds);
}

// An aggregate without GROUP BY yields one row even when no order matches, so a bill without live
// orders gives zeros and not an empty optional. The cgst and sgst parts are not summed here.
Result<std::optional<OrderSums>> order_sums(db::Connection& conn, std::string_view bill_id,
                                            std::string_view business_id) {
    return conn.query_one<OrderSums>(
        "SELECT COALESCE(SUM(subtotal), 0.0) AS subtotal, COALESCE(SUM(discount_amount), 0.0) AS discount_amount, "
        "COALESCE(SUM(total_tax_amount), 0.0) AS total_tax_amount, COALESCE(SUM(total_amount), 0.0) AS total_amount "
        "FROM orders WHERE bill_id = ? AND business_id = ? AND deleted_at IS NULL",
        bill_id, business_id);
}

// An outlet without a year mode reads as 'india_fy'. No row means the outlet is unknown, which
// differs from an outlet whose settings are NULL.
Result<std::optional<OutletNumbering>> outlet_numbering(db::Connection& conn, std::string_view outlet_id) {
    return conn.query_one<OutletNumbering>(
        "SELECT bill_number_prefix, settings, COALESCE(bill_year_mode, 'india_fy') AS bill_year_mode "
        "FROM outlets WHERE id = ?",
        outlet_id);
}

// Length is compared before text because text order alone ranks A99 above A100; sorting by length
// first puts A100 on top. Deleted and cancelled bills are not filtered out, so their numbers still
// count as used. SQLite's substr counts characters of a text, not bytes, which is why the length
// is passed in code points: a prefix holding é has more bytes than characters.
Result<std::optional<std::string>> highest_bill_number(db::Connection& conn, std::string_view outlet_id,
                                                       const std::string& space, std::int64_t space_code_points) {
    // The index range of texts that start with the namespace, then the exact
    // test.
    return conn.query_one<std::string>(
        "SELECT bill_number FROM bills WHERE outlet_id = ? AND bill_number >= ? AND bill_number < ? "
        "AND substr(bill_number, 1, ?) = ? ORDER BY LENGTH(bill_number) DESC, bill_number DESC LIMIT 1",
        outlet_id, space, space + "\xF4\x8F\xBF\xBF", space_code_points, space);
}

// live_bill_id is NULL when the order has no bill or when its bill was cancelled, so an order from
// a voided bill can be billed again. The subquery keeps the order's row in the result in either
// case.
Result<std::optional<OrderForBill>> order_for_bill(db::Connection& conn, std::string_view order_id,
                                                   std::string_view business_id) {
    return conn.query_one<OrderForBill>(
        "SELECT o.subtotal, o.discount_amount, o.total_tax_amount, o.cgst_amount, o.sgst_amount, o.outlet_id, "
        "o.business_date, o.table_id, "
        "(SELECT b.id FROM bills b WHERE b.id = o.bill_id AND b.status <> 'cancelled' "
        "AND b.cancelled_at IS NULL) AS live_bill_id "
        "FROM orders o WHERE o.id = ? AND o.business_id = ?",
        order_id, business_id);
}

// The ids arrive as one JSON array text, such as ["o1","o2"], which json_each unfolds into rows.
// One placeholder thus serves any number of orders, and an empty array counts 0. Text that is not
// valid JSON makes the statement fail.
Result<std::int64_t> active_line_count(db::Connection& conn, std::string_view order_ids_json,
                                       std::string_view business_id) {
    return conn.query_scalar<std::int64_t>(
        "SELECT COUNT(*) AS count FROM order_items WHERE order_id IN (SELECT value FROM json_each(?)) "
        "AND cancelled_at IS NULL AND business_id = ?",
        order_ids_json, business_id);
}

// An empty optional means the table does not exist in this business.
Result<std::optional<std::string>> table_number(db::Connection& conn, std::string_view table_id,
                                                std::string_view business_id) {
    return conn.query_one<std::string>("SELECT table_number FROM venue_tables WHERE id = ? AND business_id = ?",
                                       table_id, business_id);
}

// Numbered placeholders let the date and session be bound once and used twice, in the SET and in
// the test. A second run with the same values matches no row and returns 0.
Result<std::int64_t> move_bill_day(db::Connection& conn, std::string_view bill_id, std::string_view business_date,
                                   std::string_view session_id) {
    // IS NOT compares NULL as a value: a bill without a session moves.
    return conn.execute(
        "UPDATE bills SET business_date = ?2, session_id = ?3 WHERE id = ?1 "
        "AND (business_date IS NOT ?2 OR session_id IS NOT ?3)",
        bill_id, business_date, session_id);
}

// Matches on the bill, so the count can exceed one. deleted_at is not tested, so withdrawn
// payments move along with the live ones.
Result<std::int64_t> move_bill_payments_day(db::Connection& conn, std::string_view bill_id,
                                            std::string_view business_date, std::string_view session_id) {
    return conn.execute(
        "UPDATE bill_payments SET business_date = ?2, session_id = ?3 WHERE bill_id = ?1 "
        "AND (business_date IS NOT ?2 OR session_id IS NOT ?3)",
        bill_id, business_date, session_id);
}

}  // namespace store

}  // namespace plivon::bills

namespace plivon::bills {

// A bill and a payment pulled from the cloud.
std::expected<outbox::Merged, db::DbError> merge_cloud_bill(db::Connection& conn, const CloudBill& b) {
    // The statement depends on the record type and the table alone, so it is built once and reused
    // for each bill. The table name appears in the upsert, its tail and the result check, and must
    // be the same in all three.
    static const auto sql = common::newer_upsert<CloudBill>(
        {.table = "bills", .tail = common::pulled_row_wins("bills")});
    return common::newer_merged(conn, "bills", b.id, b.business_id, common::upsert_row(conn, sql, b));
}

// The same steps as merge_cloud_bill, for one payment. The result is worked out from the payment's
// own id and business; its bill is neither read nor updated here.
std::expected<outbox::Merged, db::DbError> merge_cloud_payment(db::Connection& conn, const CloudPayment& p) {
    static const auto sql = common::newer_upsert<CloudPayment>(
        {.table = "bill_payments", .tail = common::pulled_row_wins("bill_payments")});
    return common::newer_merged(conn, "bill_payments", p.id, p.business_id, common::upsert_row(conn, sql, p));
}

}  // namespace plivon::bills
