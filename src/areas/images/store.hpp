#pragma once
// The SQL of picture locations: the `image_path` column of the four kinds of
// entity that carry a picture. Table names come from a fixed list, never
// from the request.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "db/connection.hpp"

namespace plivon::images::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

struct EntityTable {
    std::string_view table;
    std::string_view exists;
    std::string_view set_path;
    std::string_view clear_path;
};

// The table of an entity kind ("item" or "items", "outlet(s)", "category" or
// "categories", "business(es)"), matched exactly; none for any other kind.
std::optional<EntityTable> entity_table(std::string_view entity_type);

// Whether the row is the caller's (a business is its own).
Result<bool> entity_exists(db::Connection& conn, const EntityTable& t, std::string_view id,
                           std::string_view business_id);
// Rows changed.
Result<std::int64_t> set_image_path(db::Connection& conn, const EntityTable& t, std::string_view path,
                                    std::string_view id, std::string_view business_id);
Result<std::int64_t> clear_image_path(db::Connection& conn, const EntityTable& t, std::string_view id,
                                      std::string_view business_id);

}  // namespace plivon::images::store
