#include "areas/inventory/store.hpp"
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "areas/inventory/records.hpp"
#include "base/ids.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/recorder.hpp"

namespace plivon::inventory::store {

using outbox::Entity;
using outbox::Op;

InventoryTransaction new_movement(std::string_view business_id, std::string_view outlet_id,
                                  std::optional<std::string> item_id, std::string item_name, std::string type,
                                  double before, double after, std::string unit, std::optional<std::string> notes,
                                  std::string created_at) {
    InventoryTransaction m;
    m.id = base::new_uuid_v4();
    m.business_id = std::string(business_id);
    m.outlet_id = std::string(outlet_id);
    m.item_id = std::move(item_id);
    m.item_name = std::move(item_name);
    m.transaction_type = std::move(type);
    m.quantity_change = after - before;
    m.quantity_before = before;
    m.quantity_after = after;
    m.unit = std::move(unit);
    m.notes = std::move(notes);
    m.created_at = std::move(created_at);
    return m;
}

std::expected<void, db::DbError> insert_movement(db::Connection& conn, const InventoryTransaction& m) {
    auto r = conn.execute(
        "INSERT INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, transaction_type, "
        "reference_id, reference_type, quantity_change, quantity_before, quantity_after, unit, unit_cost, notes, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        m.id, m.business_id, m.outlet_id, m.item_id, m.item_name, m.transaction_type, m.reference_id, m.reference_type,
        m.quantity_change, m.quantity_before, m.quantity_after, m.unit, m.unit_cost, m.notes, m.created_at);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<std::optional<double>, db::DbError> level_quantity(db::Connection& conn, std::string_view business_id,
                                                                 std::string_view outlet_id, std::string_view item_id) {
    return conn.query_one<double>(
        "SELECT current_quantity FROM inventory_levels WHERE business_id = ? AND outlet_id = ? AND item_id = ?",
        business_id, outlet_id, item_id);
}

std::expected<std::string, db::DbError> level_id(db::Connection& conn, std::string_view business_id,
                                                 std::string_view outlet_id, std::string_view item_id) {
    return conn.query_scalar<std::string>(
        "SELECT id FROM inventory_levels WHERE business_id = ? AND outlet_id = ? AND item_id = ?", business_id,
        outlet_id, item_id);
}

std::expected<void, db::DbError> upsert_level_quantity(db::Connection& conn, std::string_view business_id,
                                                       std::string_view outlet_id, std::string_view item_id,
                                                       double quantity, std::string_view unit,
                                                       std::string_view updated_at) {
    auto r = conn.execute(
        "INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(business_id, outlet_id, item_id) DO UPDATE SET "
        "current_quantity = excluded.current_quantity, updated_at = excluded.updated_at",
        base::new_uuid_v4(), business_id, outlet_id, item_id, quantity, unit, updated_at);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<InventoryLevel, db::DbError> level_by_id(db::Connection& conn, std::string_view id) {
    auto row = conn.query_one<InventoryLevel>("SELECT * FROM inventory_levels WHERE id = ?", id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(db::DbError::row_not_found());
    return std::move(**row);
}

std::expected<InventoryTransaction, db::DbError> movement_by_id(db::Connection& conn, std::string_view id) {
    auto row = conn.query_one<InventoryTransaction>("SELECT * FROM inventory_transactions WHERE id = ?", id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(db::DbError::row_not_found());
    return std::move(**row);
}

std::expected<void, db::DbError> record_level_and_movement(db::Connection& conn, std::string_view level_id,
                                                           std::string_view movement_id) {
    if (auto r = outbox::record_sync_operation(conn, Entity::kInventoryLevel, level_id, Op::kUpsert); !r) return r;
    return outbox::record_sync_operation(conn, Entity::kInventoryTransaction, movement_id, Op::kUpsert);
}

}  // namespace plivon::inventory::store
