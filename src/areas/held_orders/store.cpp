/*
 * Runs the SQL for held orders and their item lines, plus one settings lookup. Every function
 * works on a connection the caller passes in and starts no transaction, so a caller that needs
 * several statements to succeed together must open one. Database errors go back unchanged for the
 * service to translate. Where a row's state decides the outcome, the condition is part of the
 * UPDATE or DELETE itself, so no other request can slip in between a check and a write.
 */
#include "areas/held_orders/store.hpp"

#include <string>
#include <utility>

namespace plivon::held_orders::store {
namespace {

// Shared by all reads of whole holds, so each one fills HeldOrder from the same columns. A new
// field has to be added here to be read back.
constexpr std::string_view kColumns =
    "SELECT id, outlet_id, customer_id, customer_name, cart, held_by, held_by_name, held_at, keeps_stock_until, "
    "released_at, released_by_name, resumed_at, resumed_by, resume_key, resume_short";

// Nothing is put between the two parts, so rest must begin with a space.
std::string select(std::string_view rest) { return std::string(kColumns) + std::string(rest); }

// Drops the row count, so a statement that matched no row counts as success. Callers that need the
// count use execute's result directly.
std::expected<void, db::DbError> done(std::expected<std::int64_t, db::DbError> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace

std::expected<std::optional<HeldOrder>, db::DbError> find(db::Connection& conn, std::string_view business_id,
                                                          std::string_view outlet_id, std::string_view id) {
    return conn.query_one<HeldOrder>(select(" FROM held_orders WHERE id = ? AND business_id = ? AND outlet_id = ?"), id,
                                     business_id, outlet_id);
}

// Newest first; the id settles equal times, so the order doesn't change between reads.
std::expected<std::vector<HeldOrder>, db::DbError> list_unresumed(db::Connection& conn, std::string_view business_id,
                                                                  std::string_view outlet_id) {
    return conn.query_all<HeldOrder>(
        select(" FROM held_orders WHERE business_id = ? AND outlet_id = ? AND resumed_at IS NULL "
               "ORDER BY held_at DESC, id"),
        business_id, outlet_id);
}

// Includes resumed holds, unlike list_unresumed, and runs oldest first.
std::expected<std::vector<HeldOrder>, db::DbError> list_all(db::Connection& conn, std::string_view business_id,
                                                            std::string_view outlet_id) {
    return conn.query_all<HeldOrder>(
        select(" FROM held_orders WHERE business_id = ? AND outlet_id = ? ORDER BY held_at ASC"), business_id,
        outlet_id);
}

std::expected<void, db::DbError> purge_resumed_before(db::Connection& conn, std::string_view cutoff) {
    // Lines go first, because the subquery finds them through hold rows that the second DELETE
    // removes. Holds not yet resumed are left alone: their resumed_at is NULL, and NULL < ? is
    // never true.
    if (auto r = conn.execute("DELETE FROM held_order_items WHERE held_order_id IN "
                              "(SELECT id FROM held_orders WHERE resumed_at < ?)",
                              cutoff);
        !r)
        return std::unexpected(std::move(r.error()));
    return done(conn.execute("DELETE FROM held_orders WHERE resumed_at < ?", cutoff));
}

// Returns 1 for a new hold and 0 when the id is already taken, in which case the stored row stays
// as it was. A repeated request therefore can't overwrite a cart.
std::expected<std::int64_t, db::DbError> insert_hold(db::Connection& conn, const NewHold& h) {
    return conn.execute(
        "INSERT INTO held_orders (id, business_id, outlet_id, customer_id, customer_name, cart, held_by, "
        "held_by_name, held_at, keeps_stock_until, business_date) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO NOTHING",
        h.id, h.business_id, h.outlet_id, h.customer_id, h.customer_name, h.cart, h.held_by, h.held_by_name, h.held_at,
        h.keeps_stock_until, h.business_date);
}

// The row is selected from items, so an item id that this business doesn't have adds no line and
// gives no error.
std::expected<void, db::DbError> insert_line(db::Connection& conn, std::string_view hold_id, std::string_view item_id,
                                             double quantity, std::string_view business_id) {
    return done(
        conn.execute("INSERT INTO held_order_items (held_order_id, item_id, quantity) "
                     "SELECT ?, id, ? FROM items WHERE id = ? AND business_id = ?",
                     hold_id, quantity, item_id, business_id));
}

std::expected<std::optional<std::string>, db::DbError> keep_minutes_text(db::Connection& conn,
                                                                         std::string_view business_id) {
    auto row = conn.query_one<std::optional<std::string>>(
        "SELECT value FROM settings WHERE business_id = ? AND key = ?", business_id, "held_order_keep_minutes");
    if (!row) return std::unexpected(std::move(row.error()));
    // No row and a row with a NULL value both come back as none. The text is returned unparsed, so
    // the caller must handle a value that isn't a number.
    if (!*row) return std::optional<std::string>{};
    return std::move(**row);
}

// Gives one row per item, in the order its first line was inserted: A 2, B 1, A 3 comes back as A
// 5, B 1. If all quantities of an item are NULL the sum is NULL too, which short_lines reads as 0.
std::expected<std::vector<LineSum>, db::DbError> lines_in_cart_order(db::Connection& conn, std::string_view hold_id) {
    return conn.query_all<LineSum>(
        "SELECT item_id, SUM(quantity) AS quantity FROM held_order_items WHERE held_order_id = ? "
        "GROUP BY item_id ORDER BY MIN(rowid)",
        hold_id);
}

// Rows come back as stored, not added up and in no set order.
std::expected<std::vector<LineSum>, db::DbError> lines(db::Connection& conn, std::string_view hold_id) {
    return conn.query_all<LineSum>("SELECT item_id, quantity FROM held_order_items WHERE held_order_id = ?", hold_id);
}

// The resumed_at IS NULL test lets just one press win: it gets 1, a later one gets 0 and can't
// replace the stored key or short list. Only the id is matched, so the caller must have checked
// business and outlet first.
std::expected<std::int64_t, db::DbError> mark_resumed(db::Connection& conn, const ResumeMark& m) {
    return conn.execute(
        "UPDATE held_orders SET resumed_at = ?, resumed_by = ?, resume_key = ?, resume_short = ? "
        "WHERE id = ? AND resumed_at IS NULL",
        m.resumed_at, m.resumed_by, m.resume_key, m.resume_short, m.id);
}

// Returns 0 when the hold is missing, already resumed or held by someone else; a NULL held_by
// matches nobody. The item lines are not touched, so they need delete_lines.
std::expected<std::int64_t, db::DbError> delete_own_unresumed(db::Connection& conn, std::string_view id,
                                                              std::string_view held_by) {
    return conn.execute("DELETE FROM held_orders WHERE id = ? AND resumed_at IS NULL AND held_by = ?", id, held_by);
}

std::expected<void, db::DbError> delete_lines(db::Connection& conn, std::string_view id) {
    return done(conn.execute("DELETE FROM held_order_items WHERE held_order_id = ?", id));
}

// Deletes whatever the state or holder, unlike delete_own_unresumed, so any check is up to the
// caller.
std::expected<void, db::DbError> delete_held_order(db::Connection& conn, std::string_view id) {
    if (auto r = delete_lines(conn, id); !r) return r;
    return done(conn.execute("DELETE FROM held_orders WHERE id = ?", id));
}

// Only the first release is recorded; a later one leaves its time and name in place. A release
// that matches no row also reports success, so the result doesn't show whether anything changed.
std::expected<void, db::DbError> release(db::Connection& conn, std::string_view business_id, std::string_view id,
                                         std::string_view released_at, std::string_view released_by,
                                         const std::optional<std::string>& released_by_name) {
    return done(
        conn.execute("UPDATE held_orders SET released_at = ?, released_by = ?, released_by_name = ? "
                     "WHERE id = ? AND business_id = ? AND released_at IS NULL AND resumed_at IS NULL",
                     released_at, released_by, released_by_name, id, business_id));
}

}  // namespace plivon::held_orders::store
