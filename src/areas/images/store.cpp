/*
 * Turns an entity kind into a set of ready-made SQL statements and runs them with the ids bound as
 * parameters. Callers go through entity_table first; the other three functions then execute the
 * statements it returned. Each statement tests the row id and the owning business together, so
 * another business's row reads as absent and an update aimed at it changes zero rows.
 */
#include "areas/images/store.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "db/connection.hpp"

namespace plivon::images::store {
namespace {

// Pastes string literals together at compile time, so both arguments must be literals. The order
// of the "?" marks is fixed here and the functions below bind to it: id, business for exists and
// clear_path; path, id, business for set_path.
#define PLIVON_IMAGE_TABLE(TABLE, SCOPE)                                                        \
    EntityTable{TABLE, "SELECT EXISTS(SELECT 1 FROM " TABLE " WHERE id = ? AND " SCOPE " = ?)", \
                "UPDATE " TABLE                                                                 \
                " SET image_path = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "      \
                "WHERE id = ? AND " SCOPE " = ?",                                               \
                "UPDATE " TABLE                                                                 \
                " SET image_path = NULL, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "   \
                "WHERE id = ? AND " SCOPE " = ?"}

// A business row has no business_id: the caller's business is the row itself.
constexpr EntityTable kItems = PLIVON_IMAGE_TABLE("items", "business_id");
constexpr EntityTable kOutlets = PLIVON_IMAGE_TABLE("outlets", "business_id");
constexpr EntityTable kCategories = PLIVON_IMAGE_TABLE("categories", "business_id");
// Both tests fall on the id column here, so a row matches only when the entity id equals the
// caller's business id.
constexpr EntityTable kBusinesses = PLIVON_IMAGE_TABLE("businesses", "id");

#undef PLIVON_IMAGE_TABLE

struct Kind {
    std::string_view name;
    const EntityTable* table;
};
constexpr std::array<Kind, 8> kKinds{{{"item", &kItems},
                                      {"items", &kItems},
                                      {"outlet", &kOutlets},
                                      {"outlets", &kOutlets},
                                      {"category", &kCategories},
                                      {"categories", &kCategories},
                                      {"business", &kBusinesses},
                                      {"businesses", &kBusinesses}}};

}  // namespace

std::optional<EntityTable> entity_table(std::string_view entity_type) {
    for (const Kind& k : kKinds) {
        if (k.name == entity_type) return *k.table;
    }
    return std::nullopt;
}

// SELECT EXISTS yields one row holding 0 or 1, so an absent entity is false, not an error.
Result<bool> entity_exists(db::Connection& conn, const EntityTable& t, std::string_view id,
                           std::string_view business_id) {
    auto found = conn.query_scalar<bool>(t.exists, id, business_id);
    if (!found) return std::unexpected(found.error());
    return *found;
}

Result<std::int64_t> set_image_path(db::Connection& conn, const EntityTable& t, std::string_view path,
                                    std::string_view id, std::string_view business_id) {
    return conn.execute(t.set_path, path, id, business_id);
}

Result<std::int64_t> clear_image_path(db::Connection& conn, const EntityTable& t, std::string_view id,
                                      std::string_view business_id) {
    return conn.execute(t.clear_path, id, business_id);
}

}  // namespace plivon::images::store
