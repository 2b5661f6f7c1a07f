#pragma once
// Roles of a business: list (seeding the built-in roles the first time),
// create, read, update and delete, each write with its outbox row in the
// same transaction and a reload of the role-permission cache after commit.
// Every statement is scoped to the caller's business (from the token).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "db/connection.hpp"
#include "access/claims.hpp"
#include "runtime/app_state.hpp"
#include "http/message.hpp"

namespace plivon::access {
class RouteBinder;
}
namespace plivon::db {
class DbPool;
}

namespace plivon::roles {



// One stored role as the SELECTs read it.
struct RoleRow {
    std::string id;
    std::string business_id;
    std::string name;
    std::string slug;
    std::optional<std::string> permissions;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> default_landing_page;
};
BOOST_DESCRIBE_STRUCT(RoleRow, (),
                      (id, business_id, name, slug, permissions, created_at, updated_at, default_landing_page))

// The reply record. `permissions` is [] when the stored text is NULL or not
// a JSON array of texts; `default_landing_page` is left out when absent.
struct Role {
    std::string id;
    std::string business_id;
    std::string name;
    std::string slug;
    std::vector<std::string> permissions;
    bool active = true;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> default_landing_page;

    static constexpr std::array<std::string_view, 1> json_omit_if_absent{"default_landing_page"};
};
BOOST_DESCRIBE_STRUCT(Role, (),
                      (id, business_id, name, slug, permissions, active, created_at, updated_at, default_landing_page))

struct CreateRoleRequest {
    std::string name;
    std::string slug;
    std::vector<std::string> permissions;
    std::optional<std::string> default_landing_page;
};
BOOST_DESCRIBE_STRUCT(CreateRoleRequest, (), (name, slug, permissions, default_landing_page))

// Absent and null both leave the stored value unchanged.
struct UpdateRoleRequest {
    std::optional<std::string> name;
    std::optional<std::string> slug;
    std::optional<std::vector<std::string>> permissions;
    std::optional<std::string> default_landing_page;
};
BOOST_DESCRIBE_STRUCT(UpdateRoleRequest, (), (name, slug, permissions, default_landing_page))

// The built-in slugs whose roles cannot be deleted ("admin" is not one).
inline constexpr std::array<std::string_view, 5> SYSTEM_ROLE_SLUGS{"owner", "manager", "cashier", "waiter", "chef"};
bool is_system_role_slug(std::string_view slug);

Role role_from_row(RoleRow row);

// Every role of the business, in storage order.
std::expected<std::vector<Role>, db::DbError> fetch_roles(db::DbPool& pool, std::string_view business_id);

// Writes the five built-in roles (owner, manager, waiter, chef, cashier with
// their full templates) into a business in one transaction. Records no
// outbox rows and does not reload the cache.
std::expected<void, db::DbError> seed_default_roles(db::DbPool& pool, std::string_view business_id);

// The same inserts on the caller's open transaction.
std::expected<void, db::DbError> insert_default_roles(db::Connection& conn, std::string_view business_id);

http::Response list_roles(runtime::AppState& state, http::Request& request);
http::Response create_role(runtime::AppState& state, http::Request& request);
http::Response get_role(runtime::AppState& state, http::Request& request);
http::Response update_role(runtime::AppState& state, http::Request& request);
http::Response delete_role(runtime::AppState& state, http::Request& request);


}  // namespace plivon::roles
