#pragma once
// The SQL of the roles area. Every statement but the start-up merge of the
// built-in templates is scoped to one business.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "areas/roles/records.hpp"
#include "db/connection.hpp"

namespace plivon::roles::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

Result<std::vector<RoleRow>> roles_of_business(db::Connection& conn, std::string_view business_id);
Result<std::optional<RoleRow>> role_by_id(db::Connection& conn, std::string_view id, std::string_view business_id);
// Every role of the business whose id or slug is the text (a staff row names
// its role either way).
Result<std::vector<RoleRow>> roles_named(db::Connection& conn, std::string_view id_or_slug,
                                         std::string_view business_id);
// The one role of the business a staff row's `role_id` names: the role of
// that id; else, for a row that holds a slug, the first stored role of that
// slug.
Result<std::optional<RoleRow>> role_of_member(db::Connection& conn, std::string_view role_id,
                                              std::string_view business_id);
// Whether another role of the business than `except_id` has this slug.
Result<bool> slug_taken(db::Connection& conn, std::string_view business_id, std::string_view slug,
                        std::string_view except_id);
// Whether the text is the id or the slug of a role of the business.
Result<bool> role_named(db::Connection& conn, std::string_view id_or_slug, std::string_view business_id);
// Whether the text is the id of a role of the business.
Result<bool> role_exists(db::Connection& conn, std::string_view id, std::string_view business_id);
// The id of the business's first stored role of this slug; none without one.
Result<std::optional<std::string>> first_role_of_slug(db::Connection& conn, std::string_view slug,
                                                      std::string_view business_id);
Result<std::int64_t> count_roles(db::Connection& conn, std::string_view business_id);
// Whether any staff row (deactivated and soft-deleted ones included) names
// the role: by its id, or by its slug in a row whose `role_id` is no role's
// id.
Result<bool> role_in_use(db::Connection& conn, std::string_view id, std::string_view slug,
                         std::string_view business_id);

struct NewRole {
    std::string id;
    std::string business_id;
    std::string name;
    std::string slug;
    std::string permissions_json;
    std::optional<std::string> default_landing_page;
    std::string now;
};
Result<void> insert_role(db::Connection& conn, const NewRole& role);
// INSERT OR IGNORE: a slug the business already has is kept.
Result<void> insert_role_if_absent(db::Connection& conn, std::string_view id, std::string_view business_id,
                                   std::string_view name, std::string_view slug, std::string_view permissions_json);

struct RoleChange {
    std::optional<std::string> name;
    std::optional<std::string> slug;
    std::optional<std::string> permissions_json;
    std::optional<std::string> default_landing_page;
    std::string now;
};
// The number of rows changed (0 or 1).
Result<std::int64_t> update_role(db::Connection& conn, std::string_view id, std::string_view business_id,
                                 const RoleChange& change);
Result<std::int64_t> delete_role(db::Connection& conn, std::string_view id, std::string_view business_id);

// The one statement over every business: adds the names of a JSON array to
// the permissions of every role with this slug (names already there stay
// once; a NULL list counts as empty).
Result<std::int64_t> add_permissions_to_slug(db::Connection& conn, std::string_view slug,
                                             std::string_view permissions_json);

}  // namespace plivon::roles::store
