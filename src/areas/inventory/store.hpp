#pragma once
// The SQL of the stock tables that several inventory operations share.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "areas/inventory/records.hpp"
#include "db/connection.hpp"

namespace plivon::inventory::store {

// A new ledger row (a fresh id) that takes a level from `before` to `after`;
// no reference, no unit cost.
InventoryTransaction new_movement(std::string_view business_id, std::string_view outlet_id,
                                  std::optional<std::string> item_id, std::string item_name, std::string type,
                                  double before, double after, std::string unit, std::optional<std::string> notes,
                                  std::string created_at);

// Inserts one ledger row (the fifteen columns of the record).
std::expected<void, db::DbError> insert_movement(db::Connection& conn, const InventoryTransaction& m);

// The level's quantity, none when the outlet has no level for the item.
std::expected<std::optional<double>, db::DbError> level_quantity(db::Connection& conn, std::string_view business_id,
                                                                 std::string_view outlet_id, std::string_view item_id);

// The level's id; a missing level is the row-not-found error.
std::expected<std::string, db::DbError> level_id(db::Connection& conn, std::string_view business_id,
                                                 std::string_view outlet_id, std::string_view item_id);

// Inserts a level, or on the unique key sets only its quantity and time.
std::expected<void, db::DbError> upsert_level_quantity(db::Connection& conn, std::string_view business_id,
                                                       std::string_view outlet_id, std::string_view item_id,
                                                       double quantity, std::string_view unit,
                                                       std::string_view updated_at);

// The whole level row by id; a missing row is the row-not-found error.
std::expected<InventoryLevel, db::DbError> level_by_id(db::Connection& conn, std::string_view id);

// The ledger row by id; a missing row is the row-not-found error.
std::expected<InventoryTransaction, db::DbError> movement_by_id(db::Connection& conn, std::string_view id);

// Records the level and the movement in the outbox ("upsert"), level first.
std::expected<void, db::DbError> record_level_and_movement(db::Connection& conn, std::string_view level_id,
                                                           std::string_view movement_id);

}  // namespace plivon::inventory::store
