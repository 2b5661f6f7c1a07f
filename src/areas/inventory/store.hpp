#pragma once
// The SQL of the stock tables that several inventory operations share.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "areas/inventory/records.hpp"
#include "db/connection.hpp"

namespace plivon::inventory::store {

// Where a received movement came from: the supplier, who entered it, and
// whether its price differs from the supplier's cost price.
struct MovementOrigin {
    std::optional<std::string> supplier_id;
    std::optional<std::string> entered_by;
    bool price_changed = false;
};

// Inserts one ledger row (the fifteen columns of the record, and its origin).
std::expected<void, db::DbError> insert_movement(db::Connection& conn, const InventoryTransaction& m,
                                                 const MovementOrigin& origin = {});

// Inserts the ledger row (the fifteen columns of the record) unless its id is
// already there; whether it was inserted.
std::expected<bool, db::DbError> insert_movement_if_new(db::Connection& conn, const InventoryTransaction& m);

// A level as the cloud states it (see inventory::put_cloud_level), with the id
// a new row takes.
std::expected<void, db::DbError> upsert_cloud_level(db::Connection& conn, std::string_view new_id,
                                                    const CloudLevel& level);

// Deletes the outlet's levels whose item is not in the JSON array of texts.
std::expected<std::int64_t, db::DbError> delete_levels_not_in(db::Connection& conn, std::string_view business_id,
                                                              std::string_view outlet_id,
                                                              std::string_view kept_item_ids);

// The level's quantity, none when the outlet has no level for the item.
std::expected<std::optional<double>, db::DbError> level_quantity(db::Connection& conn, std::string_view business_id,
                                                                 std::string_view outlet_id, std::string_view item_id);

// Inserts a level, or on the unique key sets only its quantity and time;
// the level's id.
std::expected<std::string, db::DbError> upsert_level_quantity(db::Connection& conn, std::string_view business_id,
                                                              std::string_view outlet_id, std::string_view item_id,
                                                              double quantity, std::string_view unit,
                                                              std::string_view updated_at);

// Inserts a level at `quantity`, or on the unique key adds `change` to its
// quantity and sets its time; the level's id.
std::expected<std::string, db::DbError> upsert_level_add(db::Connection& conn, std::string_view business_id,
                                                         std::string_view outlet_id, std::string_view item_id,
                                                         double quantity, double change, std::string_view unit,
                                                         std::string_view updated_at);

// A level's id and quantity.
struct LevelRow {
    std::string id;
    double current_quantity = 0;
};
BOOST_DESCRIBE_STRUCT(LevelRow, (), (id, current_quantity))

// Adds `change` to the existing level and sets its time; the level after the
// change, none when the outlet has no level of the item.
std::expected<std::optional<LevelRow>, db::DbError> add_to_level(db::Connection& conn, std::string_view business_id,
                                                                 std::string_view outlet_id, std::string_view item_id,
                                                                 double change, std::string_view updated_at);

// Sets the quantity and time of the level with this id.
std::expected<void, db::DbError> set_level_by_id(db::Connection& conn, std::string_view level_id, double quantity,
                                                 std::string_view updated_at);

// The level with its id and quantity, none when the outlet keeps none.
std::expected<std::optional<LevelRow>, db::DbError> level_row(db::Connection& conn, std::string_view business_id,
                                                              std::string_view outlet_id, std::string_view item_id);

// A level set directly by its id (the reorder level too when one is given:
// an empty one clears it).
std::expected<void, db::DbError> set_level_directly(db::Connection& conn, std::string_view level_id, double quantity,
                                                    const std::optional<std::optional<double>>& min_quantity,
                                                    std::string_view updated_at);
// A new level inserted directly: the unit is left to the column's default.
std::expected<void, db::DbError> insert_level_directly(db::Connection& conn, std::string_view level_id,
                                                       std::string_view business_id, std::string_view outlet_id,
                                                       std::string_view item_id, double quantity,
                                                       std::optional<double> min_quantity, std::string_view updated_at);
// The reorder level of the level with this id, and its time.
std::expected<void, db::DbError> set_level_min_quantity(db::Connection& conn, std::string_view level_id,
                                                        std::optional<double> min_quantity,
                                                        std::string_view updated_at);

// The whole level row by id; a missing row is the row-not-found error.
std::expected<InventoryLevel, db::DbError> level_by_id(db::Connection& conn, std::string_view id);

// The ledger row by id; a missing row is the row-not-found error.
std::expected<InventoryTransaction, db::DbError> movement_by_id(db::Connection& conn, std::string_view id);

// Marks the outlet's unanswered kept days up to the date (text order)
// 'closed_later'; the number of rows changed.
std::expected<std::int64_t, db::DbError> resolve_kept_days_up_to(db::Connection& conn, std::string_view business_id,
                                                                 std::string_view outlet_id,
                                                                 std::string_view business_date,
                                                                 std::string_view resolved_at);
// Supersedes the outlet's older unanswered kept days and records this one
// (a date that has a row keeps it).
std::expected<void, db::DbError> keep_day(db::Connection& conn, std::string_view business_id,
                                          std::string_view outlet_id, std::string_view business_date,
                                          std::string_view closed_at);
// Answers the day's kept leftovers when still unanswered; the number of rows
// changed.
std::expected<std::int64_t, db::DbError> answer_kept_day(db::Connection& conn, std::string_view business_id,
                                                         std::string_view outlet_id, std::string_view business_date,
                                                         std::string_view resolution, std::string_view resolved_by,
                                                         std::string_view resolved_at);

}  // namespace plivon::inventory::store
