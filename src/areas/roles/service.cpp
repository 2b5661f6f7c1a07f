#include "areas/roles/service.hpp"

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "http/api_error.hpp"
#include "http/body_reader.hpp"
#include "json/writer.hpp"
#include "access/permissions.hpp"
#include "access/route_table.hpp"
#include "outbox/recorder.hpp"
#include "base/time_format.hpp"
#include "base/ids.hpp"

namespace plivon::roles {
namespace {

constexpr std::string_view kSelectRole =
    "SELECT id, business_id, name, slug, permissions, created_at, updated_at, default_landing_page FROM roles";

http::Response internal(const db::DbError& e) { return http::ApiErrorReply::internal(e.text()); }
http::Response role_not_found() { return http::ApiErrorReply(404, "Role not found"); }
http::Response insufficient_permissions() { return http::ApiErrorReply(403, "Insufficient permissions"); }

std::string compact_json(const std::vector<std::string>& list) { return json::to_json(list); }

// Only owners and admins may give a role the slug of those two roles.
bool escalates(const access::Claims& caller, const std::optional<std::string>& slug) {
    return slug && (*slug == "owner" || *slug == "admin") && !access::is_owner_or_admin(caller.role);
}

std::string id_param(const http::Request& request) { return std::string(request.param("id").value_or("")); }

// Reads a role back after a commit, by id alone; a missing row is a
// failure like any other.
http::Response read_back(db::DbPool& pool, const std::string& id, unsigned status) {
    auto row = pool.query_one<RoleRow>(std::string(kSelectRole) + " WHERE id = ?", id);
    if (!row) return internal(row.error());
    if (!*row) return internal(db::DbError::row_not_found());
    return http::Response::json(status, json::to_json(role_from_row(std::move(**row))));
}

}  // namespace

bool is_system_role_slug(std::string_view slug) {
    for (std::string_view s : SYSTEM_ROLE_SLUGS) {
        if (s == slug) return true;
    }
    return false;
}

Role role_from_row(RoleRow row) {
    Role role;
    role.id = std::move(row.id);
    role.business_id = std::move(row.business_id);
    role.name = std::move(row.name);
    role.slug = std::move(row.slug);
    if (row.permissions) {
        const nlohmann::json parsed = nlohmann::json::parse(*row.permissions, nullptr, false);
        if (parsed.is_array()) {
            bool all_text = true;
            for (const auto& v : parsed) all_text = all_text && v.is_string();
            if (all_text) {
                for (const auto& v : parsed) role.permissions.push_back(v.get<std::string>());
            }
        }
    }
    role.active = true;
    role.created_at = std::move(row.created_at);
    role.updated_at = std::move(row.updated_at);
    role.default_landing_page = std::move(row.default_landing_page);
    return role;
}

std::expected<std::vector<Role>, db::DbError> fetch_roles(db::DbPool& pool, std::string_view business_id) {
    auto rows = pool.query_all<RoleRow>(std::string(kSelectRole) + " WHERE business_id = ?", business_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<Role> roles;
    roles.reserve(rows->size());
    for (RoleRow& row : *rows) roles.push_back(role_from_row(std::move(row)));
    return roles;
}

std::expected<void, db::DbError> insert_default_roles(db::Connection& conn, std::string_view business_id) {
    for (const access::RoleTemplate& t : access::role_templates_by_slug()) {
        auto r = conn.execute("INSERT OR IGNORE INTO roles (id, business_id, name, slug, permissions) VALUES (?, ?, ?, ?, ?)",
                              base::new_uuid_v4(), business_id, t.name, t.slug, compact_json(t.permissions));
        if (!r) return std::unexpected(std::move(r.error()));
    }
    return {};
}

std::expected<void, db::DbError> seed_default_roles(db::DbPool& pool, std::string_view business_id) {
    auto tx = db::begin_immediate(pool);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto r = insert_default_roles(tx->conn(), business_id); !r) return r;
    return tx->commit();
}

http::Response list_roles(runtime::AppState& state, http::Request& request) {
    const access::Claims& caller = *request.caller;
    auto roles = fetch_roles(*state.pool, caller.business_id);
    if (!roles) return internal(roles.error());
    if (roles->empty()) {
        // Seeding failures are not reported: the list is then empty. The
        // emptiness test is repeated under the write lock so that two first
        // listings cannot both seed.
        if (auto tx = db::begin_immediate(*state.pool)) {
            auto count = tx->conn().query_scalar<std::int64_t>("SELECT COUNT(*) FROM roles WHERE business_id = ?",
                                                               caller.business_id);
            if (count && *count == 0 && insert_default_roles(tx->conn(), caller.business_id)) (void)tx->commit();
        }
        roles = fetch_roles(*state.pool, caller.business_id);
        if (!roles) return internal(roles.error());
    }
    return http::Response::json(200, json::to_json(*roles));
}

http::Response create_role(runtime::AppState& state, http::Request& request) {
    auto body = http::read_json_body<CreateRoleRequest>(request);
    if (!body) return std::move(body.error());
    const access::Claims& caller = *request.caller;
    if (escalates(caller, body->slug)) return insufficient_permissions();

    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return internal(tx.error());
    const std::string id = base::new_uuid_v4();
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    auto inserted = tx->conn().execute(
        "INSERT INTO roles (id, business_id, name, slug, permissions, default_landing_page, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        id, caller.business_id, body->name, body->slug, compact_json(body->permissions), body->default_landing_page,
        now, now);
    if (!inserted) return internal(inserted.error());
    if (auto r = outbox::record_sync_operation(tx->conn(), "role", id, outbox::kUpsert); !r) return internal(r.error());
    if (auto r = tx->commit(); !r) return internal(r.error());
    access::load_role_perms(state);
    return read_back(*state.pool, id, 201);
}

http::Response get_role(runtime::AppState& state, http::Request& request) {
    auto row = state.pool->query_one<RoleRow>(std::string(kSelectRole) + " WHERE id = ? AND business_id = ?",
                                              id_param(request), request.caller->business_id);
    if (!row) return internal(row.error());
    if (!*row) return role_not_found();
    return http::Response::json(200, json::to_json(role_from_row(std::move(**row))));
}

http::Response update_role(runtime::AppState& state, http::Request& request) {
    auto body = http::read_json_body<UpdateRoleRequest>(request);
    if (!body) return std::move(body.error());
    const access::Claims& caller = *request.caller;
    const std::string id = id_param(request);

    // The existence check runs under the write lock, so a delete cannot slip
    // in between it and the update.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return internal(tx.error());
    auto exists = tx->conn().query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM roles WHERE id = ? AND business_id = ?)", id, caller.business_id);
    if (!exists) return internal(exists.error());
    if (*exists == 0) return role_not_found();
    if (escalates(caller, body->slug)) return insufficient_permissions();

    std::optional<std::string> permissions;
    if (body->permissions) permissions = compact_json(*body->permissions);
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    auto updated = tx->conn().execute(
        "UPDATE roles SET name = COALESCE(?, name), slug = COALESCE(?, slug), permissions = COALESCE(?, permissions), "
        "default_landing_page = CASE WHEN ? IS NOT NULL THEN ? ELSE default_landing_page END, updated_at = ? "
        "WHERE id = ? AND business_id = ?",
        body->name, body->slug, permissions, body->default_landing_page, body->default_landing_page, now, id,
        caller.business_id);
    if (!updated) return internal(updated.error());
    if (auto r = outbox::record_sync_operation(tx->conn(), "role", id, outbox::kUpsert); !r) return internal(r.error());
    if (auto r = tx->commit(); !r) return internal(r.error());
    access::load_role_perms(state);
    return read_back(*state.pool, id, 200);
}

http::Response delete_role(runtime::AppState& state, http::Request& request) {
    const access::Claims& caller = *request.caller;
    const std::string id = id_param(request);

    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return internal(tx.error());
    auto slug = tx->conn().query_one<std::string>("SELECT slug FROM roles WHERE id = ? AND business_id = ?", id,
                                                  caller.business_id);
    if (!slug) return internal(slug.error());
    if (!*slug) return role_not_found();
    if (is_system_role_slug(**slug)) return http::ApiErrorReply(409, "Cannot delete a default system role");
    // Every staff row counts, deactivated and soft-deleted ones included.
    auto used = tx->conn().query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM staff_members WHERE role_id = ? AND business_id = ?)", id, caller.business_id);
    if (!used) return internal(used.error());
    if (*used != 0) return http::ApiErrorReply(409, "Role is assigned to one or more staff members");

    auto deleted = tx->conn().execute("DELETE FROM roles WHERE id = ? AND business_id = ?", id, caller.business_id);
    if (!deleted) return internal(deleted.error());
    if (*deleted == 0) return role_not_found();
    if (auto r = outbox::record_sync_operation(tx->conn(), "role", id, outbox::kDelete); !r) return internal(r.error());
    if (auto r = tx->commit(); !r) return internal(r.error());
    access::load_role_perms(state);
    return http::Response::empty(204);
}


}  // namespace plivon::roles
