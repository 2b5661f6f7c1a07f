/*
 * Runs the SQL of recipe lines on the caller's connection and returns database failures as values.
 * The update, insert and id lookup address a line by its key of business, item, ingredient and
 * optional variant, while the full reads join the ingredient's own item for its name, unit and
 * price. No function here opens a transaction, so a caller whose steps must succeed together has
 * to hold one around them.
 */
#include "areas/recipes/store.hpp"
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "areas/recipes/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::recipes::store {
namespace {

// The LEFT JOIN keeps a line whose ingredient no longer has an item row; its three ingredient
// columns are then NULL. The text ends in a space because the readers append their WHERE clause
// directly.
constexpr std::string_view kSelectLine =
    "SELECT ii.id AS id, ii.business_id AS business_id, ii.item_id AS item_id, ii.variant_id AS variant_id, "
    "ii.ingredient_id AS ingredient_id, ii.quantity AS quantity, ii.unit AS unit, "
    "ii.yield_percentage AS yield_percentage, ii.created_at AS created_at, ii.updated_at AS updated_at, "
    "i.name AS ingredient_name, i.unit AS ingredient_unit, i.base_price AS ingredient_price "
    "FROM item_ingredients ii LEFT JOIN items i ON i.id = ii.ingredient_id ";

}  // namespace

// EXISTS yields 0 or 1 even when nothing matches, so an unknown item is false and an error means
// that the query itself failed.
std::expected<bool, db::DbError> item_exists(db::Connection& conn, std::string_view id, std::string_view business_id) {
    auto found = conn.query_scalar<std::int64_t>("SELECT EXISTS(SELECT 1 FROM items WHERE id = ? AND business_id = ?)",
                                                 id, business_id);
    if (!found) return std::unexpected(std::move(found.error()));
    return *found != 0;
}

// The variant is compared with IS because `= NULL` matches no row, and a line without a variant
// would never be updated. A result of 0 tells the caller that the key has no line yet.
std::expected<std::int64_t, db::DbError> update_line(db::Connection& conn, const LineKey& key, double quantity,
                                                     std::string_view unit, double yield_percentage) {
    return conn.execute(
        "UPDATE item_ingredients SET quantity = ?, unit = ?, yield_percentage = ?, "
        "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
        "WHERE business_id = ? AND item_id = ? AND ingredient_id = ? AND variant_id IS ?",
        quantity, unit, yield_percentage, key.business_id, key.item_id, key.ingredient_id, key.variant_id);
}

// Does not look for an existing line of the key; a caller that wants one line per key tries
// update_line first.
std::expected<void, db::DbError> insert_line(db::Connection& conn, std::string_view id, const LineKey& key,
                                             double quantity, std::string_view unit, double yield_percentage) {
    auto r = conn.execute(
        "INSERT INTO item_ingredients (id, business_id, item_id, variant_id, ingredient_id, quantity, unit, "
        "yield_percentage) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        id, key.business_id, key.item_id, key.variant_id, key.ingredient_id, quantity, unit, yield_percentage);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Uses the same key test as update_line, so it finds the id of a line that was just updated by
// key.
std::expected<std::string, db::DbError> line_id(db::Connection& conn, const LineKey& key) {
    return conn.query_scalar<std::string>(
        "SELECT id FROM item_ingredients WHERE business_id = ? AND item_id = ? AND ingredient_id = ? AND variant_id "
        "IS ?",
        key.business_id, key.item_id, key.ingredient_id, key.variant_id);
}

// Selects by id alone, without a business filter; an unknown id gives an empty optional, not an
// error.
std::expected<std::optional<ItemIngredient>, db::DbError> line(db::Connection& conn, std::string_view id) {
    return conn.query_one<ItemIngredient>(std::string(kSelectLine) + "WHERE ii.id = ?", id);
}

std::expected<std::vector<ItemIngredient>, db::DbError> lines_of_item(db::Connection& conn, std::string_view item_id,
                                                                      std::string_view business_id) {
    return conn.query_all<ItemIngredient>(std::string(kSelectLine) +
                                              "WHERE ii.item_id = ? AND ii.business_id = ? ORDER BY ii.created_at ASC",
                                          item_id, business_id);
}

// An id of another business matches nothing and counts 0, just like an id that does not exist.
std::expected<std::int64_t, db::DbError> delete_line(db::Connection& conn, std::string_view id,
                                                     std::string_view business_id) {
    return conn.execute("DELETE FROM item_ingredients WHERE id = ? AND business_id = ?", id, business_id);
}

}  // namespace plivon::recipes::store
