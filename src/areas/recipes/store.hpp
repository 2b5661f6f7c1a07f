#pragma once
// The statements of recipe lines; each binds every value.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "areas/recipes/records.hpp"
#include "db/connection.hpp"

namespace plivon::recipes::store {

// Whether an item with this id belongs to the business (deleted or not).
std::expected<bool, db::DbError> item_exists(db::Connection& conn, std::string_view id, std::string_view business_id);

struct LineKey {
    std::string_view business_id;
    std::string_view item_id;
    const std::optional<std::string>& variant_id;
    std::string_view ingredient_id;
};
// Updates every line of the key; the number of lines changed.
std::expected<std::int64_t, db::DbError> update_line(db::Connection& conn, const LineKey& key, double quantity,
                                                     std::string_view unit, double yield_percentage);
std::expected<void, db::DbError> insert_line(db::Connection& conn, std::string_view id, const LineKey& key,
                                             double quantity, std::string_view unit, double yield_percentage);
// The id of the first line of the key.
std::expected<std::string, db::DbError> line_id(db::Connection& conn, const LineKey& key);

std::expected<std::optional<ItemIngredient>, db::DbError> line(db::Connection& conn, std::string_view id);
std::expected<std::vector<ItemIngredient>, db::DbError> lines_of_item(db::Connection& conn, std::string_view item_id,
                                                                      std::string_view business_id);
// The number of lines deleted.
std::expected<std::int64_t, db::DbError> delete_line(db::Connection& conn, std::string_view id,
                                                     std::string_view business_id);

}  // namespace plivon::recipes::store
