/*
 * Reads and writes stock levels, stock movements and kept-day records in SQLite, each through the
 * connection the caller passes in. A level is one row per business, outlet and item holding the
 * current quantity, while a movement is a separate row with the quantities before and after a
 * change. Writing one never touches the other, so a caller that changes stock must do both, and
 * must hold a transaction if they are to succeed or fail together. Database errors come back in
 * the expected value, and an absent row is either an empty optional or a row_not_found error,
 * depending on the function. Kept-day rows stay open while their resolution is NULL, and the
 * updates here change open rows only.
 */
#include "areas/inventory/store.hpp"
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include "areas/common/cloud_statement.hpp"
#include "areas/common/pulled_merge.hpp"

#include "areas/inventory/records.hpp"
#include "base/ids.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::inventory::store {

// A plain INSERT, so a row that breaks a constraint comes back as an error instead of being
// skipped. The quantities are stored as given; nothing here checks that before plus change equals
// after.
std::expected<void, db::DbError> insert_movement(db::Connection& conn, const InventoryTransaction& m,
                                                 const MovementOrigin& origin) {
    auto r = conn.execute(
        "INSERT INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, transaction_type, "
        "reference_id, reference_type, quantity_change, quantity_before, quantity_after, unit, unit_cost, notes, "
        "created_at, supplier_id, entered_by, price_changed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?)",
        m.id, m.business_id, m.outlet_id, m.item_id, m.item_name, m.transaction_type, m.reference_id, m.reference_type,
        m.quantity_change, m.quantity_before, m.quantity_after, m.unit, m.unit_cost, m.notes, m.created_at,
        origin.supplier_id, origin.entered_by, origin.price_changed ? 1 : 0);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Leaves supplier_id, entered_by and price_changed out of the column list, so a new row gets the
// table's defaults for them.
std::expected<bool, db::DbError> insert_movement_if_new(db::Connection& conn, const InventoryTransaction& m) {
    auto r = conn.execute(
        "INSERT OR IGNORE INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, "
        "transaction_type, reference_id, reference_type, quantity_change, quantity_before, quantity_after, unit, "
        "unit_cost, notes, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        m.id, m.business_id, m.outlet_id, m.item_id, m.item_name, m.transaction_type, m.reference_id, m.reference_type,
        m.quantity_change, m.quantity_before, m.quantity_after, m.unit, m.unit_cost, m.notes, m.created_at);
    if (!r) return std::unexpected(std::move(r.error()));
    // The row count tells the two successes apart: 1 means the movement was stored, 0 that it was
    // skipped. OR IGNORE also skips a row that breaks a NOT NULL or CHECK constraint, so false
    // does not prove that the same movement is already there.
    return *r > 0;
}

std::expected<void, db::DbError> upsert_cloud_level(db::Connection& conn, std::string_view new_id,
                                                    const CloudLevel& level) {
    // A level held here for the item keeps its id.
    static const auto sql = common::newer_upsert<CloudLevel>(
        {.table = "inventory_levels", .conflict = "(business_id, outlet_id, item_id)"});
    // The caller's level is const, so the id is replaced on a copy. The new id matters only when
    // the item has no level yet.
    CloudLevel row = level;
    row.id = std::string(new_id);
    return common::write_row(conn, sql, row);
}

// The ids to keep arrive as the text of one JSON array, which lets a list of any length use a
// single parameter. An empty array, [], deletes every level of the outlet. A null inside the array
// makes NOT IN never true, so nothing would be deleted, and malformed JSON fails the statement.
std::expected<std::int64_t, db::DbError> delete_levels_not_in(db::Connection& conn, std::string_view business_id,
                                                              std::string_view outlet_id,
                                                              std::string_view kept_item_ids) {
    return conn.execute(
        "DELETE FROM inventory_levels WHERE business_id = ? AND outlet_id = ? AND item_id NOT IN "
        "(SELECT value FROM json_each(?))",
        business_id, outlet_id, kept_item_ids);
}

// An empty optional means the item has no level row, which differs from a row whose quantity is 0.
std::expected<std::optional<double>, db::DbError> level_quantity(db::Connection& conn, std::string_view business_id,
                                                                 std::string_view outlet_id, std::string_view item_id) {
    return conn.query_one<double>(
        "SELECT current_quantity FROM inventory_levels WHERE business_id = ? AND outlet_id = ? AND item_id = ?",
        business_id, outlet_id, item_id);
}

// Sets the quantity outright. On a conflict only the quantity and the time change, so the row
// keeps its unit and the unit argument is dropped. RETURNING gives the id of the row that now
// holds the level: the existing one after a conflict, not the UUID generated for this call.
std::expected<std::string, db::DbError> upsert_level_quantity(db::Connection& conn, std::string_view business_id,
                                                              std::string_view outlet_id, std::string_view item_id,
                                                              double quantity, std::string_view unit,
                                                              std::string_view updated_at) {
    return conn.query_scalar<std::string>(
        "INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(business_id, outlet_id, item_id) DO UPDATE SET "
        "current_quantity = excluded.current_quantity, updated_at = excluded.updated_at RETURNING id",
        base::new_uuid_v4(), business_id, outlet_id, item_id, quantity, unit, updated_at);
}

// Takes two amounts because the two paths differ: quantity is the starting level of a new row,
// change is added to an existing one. With quantity 5 and change -2, an item without a row starts
// at 5, while a row at 10 becomes 8. In the DO UPDATE part the bare current_quantity is the stored
// value, and change is bound last because its placeholder comes last.
std::expected<std::string, db::DbError> upsert_level_add(db::Connection& conn, std::string_view business_id,
                                                         std::string_view outlet_id, std::string_view item_id,
                                                         double quantity, double change, std::string_view unit,
                                                         std::string_view updated_at) {
    return conn.query_scalar<std::string>(
        "INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(business_id, outlet_id, item_id) DO UPDATE SET "
        "current_quantity = current_quantity + ?, updated_at = excluded.updated_at RETURNING id",
        base::new_uuid_v4(), business_id, outlet_id, item_id, quantity, unit, updated_at, change);
}

// Adds within one statement, so no separate read can go stale between reading and writing. It
// never creates a row: an item without a level gives an empty optional. The returned quantity is
// the one after the change, cast so that it is read as a real even where SQLite stores a whole
// number as an integer.
std::expected<std::optional<LevelRow>, db::DbError> add_to_level(db::Connection& conn, std::string_view business_id,
                                                                 std::string_view outlet_id, std::string_view item_id,
                                                                 double change, std::string_view updated_at) {
    return conn.query_one<LevelRow>(
        "UPDATE inventory_levels SET current_quantity = current_quantity + ?, updated_at = ? "
        "WHERE business_id = ? AND outlet_id = ? AND item_id = ? "
        "RETURNING id, CAST(current_quantity AS REAL) AS current_quantity",
        change, updated_at, business_id, outlet_id, item_id);
}

// The row count is dropped, so an id that matches no row still counts as success.
std::expected<void, db::DbError> set_level_by_id(db::Connection& conn, std::string_view level_id, double quantity,
                                                 std::string_view updated_at) {
    auto r = conn.execute("UPDATE inventory_levels SET current_quantity = ?, updated_at = ? WHERE id = ?", quantity,
                          updated_at, level_id);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<std::optional<LevelRow>, db::DbError> level_row(db::Connection& conn, std::string_view business_id,
                                                              std::string_view outlet_id, std::string_view item_id) {
    return conn.query_one<LevelRow>(
        "SELECT id, current_quantity FROM inventory_levels WHERE business_id = ? AND outlet_id = ? AND item_id = ?",
        business_id, outlet_id, item_id);
}

// The nested optional carries three cases. An empty outer value leaves the stored minimum alone,
// an outer value holding an empty one clears it, and one holding 5 sets it to 5. The first case
// needs its own statement, since binding an empty value would overwrite the minimum.
std::expected<void, db::DbError> set_level_directly(db::Connection& conn, std::string_view level_id, double quantity,
                                                    const std::optional<std::optional<double>>& min_quantity,
                                                    std::string_view updated_at) {
    auto r = min_quantity
                 ? conn.execute(
                       "UPDATE inventory_levels SET current_quantity = ?, min_quantity = ?, "
                       "updated_at = ? WHERE id = ?",
                       quantity, *min_quantity, updated_at, level_id)
                 : conn.execute("UPDATE inventory_levels SET current_quantity = ?, updated_at = ? WHERE id = ?",
                                quantity, updated_at, level_id);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Has no conflict clause, so it fails if the item already has a level at this outlet. The unit is
// not written and takes the column's default.
std::expected<void, db::DbError> insert_level_directly(db::Connection& conn, std::string_view level_id,
                                                       std::string_view business_id, std::string_view outlet_id,
                                                       std::string_view item_id, double quantity,
                                                       std::optional<double> min_quantity,
                                                       std::string_view updated_at) {
    auto r = conn.execute(
        "INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, min_quantity, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        level_id, business_id, outlet_id, item_id, quantity, min_quantity, updated_at);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// An empty minimum clears the stored one. The quantity stays as it is, but updated_at still moves.
std::expected<void, db::DbError> set_level_min_quantity(db::Connection& conn, std::string_view level_id,
                                                        std::optional<double> min_quantity,
                                                        std::string_view updated_at) {
    auto r = conn.execute("UPDATE inventory_levels SET min_quantity = ?, updated_at = ? WHERE id = ?", min_quantity,
                          updated_at, level_id);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<InventoryLevel, db::DbError> level_by_id(db::Connection& conn, std::string_view id) {
    auto row = conn.query_one<InventoryLevel>("SELECT * FROM inventory_levels WHERE id = ?", id);
    if (!row) return std::unexpected(std::move(row.error()));
    // The outer check covers a failed query, this one a query that worked but found nothing.
    // Turning the second into an error lets callers receive a plain level.
    if (!*row) return std::unexpected(db::DbError::row_not_found());
    return std::move(**row);
}

std::expected<InventoryTransaction, db::DbError> movement_by_id(db::Connection& conn, std::string_view id) {
    auto row = conn.query_one<InventoryTransaction>("SELECT * FROM inventory_transactions WHERE id = ?", id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(db::DbError::row_not_found());
    return std::move(**row);
}

// The date bound is inclusive: closing the 3rd resolves open rows for the 2nd and the 3rd but not
// the 4th. Dates are compared as SQLite compares the stored values, so text dates must be in a
// form that sorts by time. Returns the number of rows resolved.
std::expected<std::int64_t, db::DbError> resolve_kept_days_up_to(db::Connection& conn, std::string_view business_id,
                                                                 std::string_view outlet_id,
                                                                 std::string_view business_date,
                                                                 std::string_view resolved_at) {
    return conn.execute(
        "UPDATE kept_day_leftovers SET resolution = 'closed_later', resolved_at = ? WHERE business_id = ? AND "
        "outlet_id = ? AND business_date <= ? AND resolution IS NULL",
        resolved_at, business_id, outlet_id, business_date);
}

std::expected<void, db::DbError> keep_day(db::Connection& conn, std::string_view business_id,
                                          std::string_view outlet_id, std::string_view business_date,
                                          std::string_view closed_at) {
    // Strictly earlier days only, so the day being kept is not superseded by its own call. Their
    // resolved_at is the closing time of this day.
    if (auto r = conn.execute(
            "UPDATE kept_day_leftovers SET resolution = 'superseded', resolved_at = ? WHERE business_id = ? AND "
            "outlet_id = ? AND business_date < ? AND resolution IS NULL",
            closed_at, business_id, outlet_id, business_date);
        !r)
        return std::unexpected(std::move(r.error()));
    // The id is new on every call, so only a constraint on other columns can cause a skip. A
    // skipped insert leaves the existing row as it was, including its closed_at and any
    // resolution.
    if (auto r = conn.execute(
            "INSERT OR IGNORE INTO kept_day_leftovers (id, business_id, outlet_id, business_date, closed_at) "
            "VALUES (?, ?, ?, ?, ?)",
            base::new_uuid_v4(), business_id, outlet_id, business_date, closed_at);
        !r)
        return std::unexpected(std::move(r.error()));
    return {};
}

// Matches exactly one date and only while it is open, so the first answer stands and a repeated
// one changes nothing. A result of 0 means there was no open row for that day, either because none
// exists or because it was already resolved.
std::expected<std::int64_t, db::DbError> answer_kept_day(db::Connection& conn, std::string_view business_id,
                                                         std::string_view outlet_id, std::string_view business_date,
                                                         std::string_view resolution, std::string_view resolved_by,
                                                         std::string_view resolved_at) {
    return conn.execute(
        "UPDATE kept_day_leftovers SET resolution = ?, resolved_by = ?, resolved_at = ? WHERE business_id = ? AND "
        "outlet_id = ? AND business_date = ? AND resolution IS NULL",
        resolution, resolved_by, resolved_at, business_id, outlet_id, business_date);
}

}  // namespace plivon::inventory::store

namespace plivon::inventory {

std::expected<outbox::Merged, db::DbError> merge_cloud_level(db::Connection& conn, const CloudLevel& r) {
    static const auto sql = common::replace_insert<CloudLevel>({.table = "inventory_levels"});
    // The write is handed over as a callable, so replace_guarded decides whether it runs. The item
    // id goes along as a reference into items.
    return common::replace_guarded(conn, "inventory_levels", r.id.value_or(""), r.business_id.value_or(""),
                                   {{"items", r.item_id}}, [&] { return common::write_row(conn, sql, r); });
}

}  // namespace plivon::inventory
