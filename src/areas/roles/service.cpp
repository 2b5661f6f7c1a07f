/*
 * Reads, seeds, changes and deletes a business's roles, and decides which rights a caller may hand
 * out. A write takes an immediate transaction and does its lookups, the row change, the outbox
 * record and the commit on that one connection, so returning early skips the commit. Once the
 * commit has succeeded, create, update and delete reload the role permissions held in the
 * application state. Rights are compared as sets built from a role's slug plus its stored list,
 * for the caller and for the role alike. The remaining functions resolve role references and tidy
 * stored permission lists.
 */
#include "areas/roles/service.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "access/permissions.hpp"
#include "areas/common/error.hpp"
#include "areas/roles/records.hpp"
#include "areas/roles/store.hpp"
#include "base/ids.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "json/writer.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"

namespace plivon::roles {
namespace {

// Used for a failed lookup in get, update and delete, and for a delete that removes no row.
constexpr std::string_view kRoleNotFound = "Role not found";
constexpr std::string_view kSlugTaken = "A role with this slug already exists";

std::string compact_json(const std::vector<std::string>& list) { return json::to_json(list); }

// Only owners and admins may give a role the slug of a built-in role: owner
// and admin pass every check, and every start merges a template's rights
// into the roles of its slug, whatever their stored list. A slug a role
// already has is not given again.
bool escalates(const access::Claims& caller, const std::optional<std::string>& slug,
               std::optional<std::string_view> current = std::nullopt) {
    // No slug means the request leaves it alone, so there is nothing to escalate. On create no
    // current slug is passed, so a reserved slug is refused outright; on update, sending "admin"
    // for a role that is already "admin" passes here and is left to the later checks.
    if (!slug || access::is_owner_or_admin(caller.role) || (current && *slug == *current)) return false;
    return is_reserved_role_slug(*slug);
}

// Keeps the first of each name, in the order given.
std::vector<std::string> once_each(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    access::PermissionSet seen;
    for (const std::string& name : names) {
        // insert reports true only for a name not seen before, so "a", "b", "a" yields "a", "b".
        // The set only tests membership; the vector keeps the order.
        if (seen.insert(name).second) out.push_back(name);
    }
    return out;
}

// Reads a role back on the writing transaction's connection, by id alone; a
// missing row is a failure like any other.
std::expected<Role, common::Error> read_back(db::Connection& conn, std::string_view id, std::string_view business_id) {
    // Running on the open transaction lets the reply show the row as written, before anything is
    // committed.
    auto row = store::role_by_id(conn, id, business_id);
    if (!row) return std::unexpected(common::Error::database(row.error()));
    if (!*row) return std::unexpected(common::Error::database(db::DbError::row_not_found()));
    return role_from_row(std::move(**row));
}

// A slug names one role of a business: the owner's account takes its rights
// by it, and a role_id that holds a slug is resolved by it. Checked on the
// write's transaction, so two writes cannot both take a slug.
std::expected<void, common::Error> require_free_slug(db::Connection& conn, std::string_view business_id,
                                                     std::string_view slug, std::string_view role_id) {
    auto taken = store::slug_taken(conn, business_id, slug, role_id);
    if (!taken) return std::unexpected(common::Error::database(taken.error()));
    if (*taken) return std::unexpected(common::Error::conflict(kSlugTaken));
    return {};
}

// A caller that is not owner or admin may not change the role it signs in
// with: whatever it took from that role it would hold from its next sign-in.
bool changes_own_role(const access::Claims& caller, std::string_view slug) {
    return !access::is_owner_or_admin(caller.role) && slug == caller.role;
}

}  // namespace

// The same effective_permissions call measures the caller in permissions_beyond, so both sides of
// a comparison follow one rule.
access::PermissionSet granted_by_role(std::string_view slug, const std::vector<std::string>& permissions) {
    return access::effective_permissions(slug, permissions);
}

std::expected<access::PermissionSet, db::DbError> granted_by_role_id(db::Connection& conn, std::string_view role_id,
                                                                     std::string_view business_id) {
    auto rows = store::roles_named(conn, role_id, business_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // A staff row whose role is not on this till signs in as "staff".
    if (rows->empty()) return granted_by_role("staff", {});
    // The reference may match several rows; the result is the union of their rights, and a name
    // granted by two roles appears once.
    access::PermissionSet granted;
    for (RoleRow& row : *rows) {
        const Role role = role_from_row(std::move(row));
        granted.merge(granted_by_role(role.slug, role.permissions));
    }
    return granted;
}

// Returns the names in the granted set that the caller doesn't hold; an empty result means the
// grant is allowed. Owners and admins get an empty result without any comparison.
std::vector<std::string> permissions_beyond(const access::Claims& caller, const access::PermissionSet& granted) {
    if (access::is_owner_or_admin(caller.role)) return {};
    const access::PermissionSet held = access::effective_permissions(caller.role, caller.permissions);
    // A right to change a settings section includes reading it.
    const auto holds = [&](const std::string& name) {
        if (held.contains(name)) return true;
        // With "tax" held, "tax:read" counts as held: cutting the five-character suffix leaves
        // "tax". The reverse doesn't apply, so holding "tax:read" doesn't cover "tax".
        constexpr std::string_view kReadForm = ":read";
        return name.ends_with(kReadForm) &&
               held.contains(std::string_view(name).substr(0, name.size() - kReadForm.size()));
    };
    std::vector<std::string> lacking;
    for (const std::string& name : granted) {
        if (!holds(name)) lacking.push_back(name);
    }
    return lacking;
}

// Attaches the missing names under "required", so the client can tell which rights stood in the
// way.
common::Error grant_refused(const std::vector<std::string>& lacking) {
    return common::Error::forbidden().with("required", nlohmann::json(lacking));
}

// "admin" is tested by itself, so it is reserved whether or not a template carries that slug.
bool is_reserved_role_slug(std::string_view slug) {
    return slug == "admin" || access::find_role_template(slug) != nullptr;
}

// Passes when the caller already holds everything the role grants. Update and delete call it on
// the stored role before changing anything.
std::expected<void, common::Error> require_within_rights(const access::Claims& caller, const Role& role) {
    if (access::is_owner_or_admin(caller.role)) return {};
    const std::vector<std::string> lacking = permissions_beyond(caller, granted_by_role(role.slug, role.permissions));
    if (!lacking.empty()) return std::unexpected(grant_refused(lacking));
    // The owner and admin roles pass every check whatever they list.
    if (access::is_owner_or_admin(role.slug)) return std::unexpected(common::Error::forbidden());
    return {};
}

std::expected<std::optional<RoleRow>, db::DbError> role_of_member(db::Connection& conn, std::string_view role_id,
                                                                  std::string_view business_id) {
    return store::role_of_member(conn, role_id, business_id);
}

// Turns a role reference into the value to store, in falling order of certainty: role_id if it is
// a stored id, then the first role whose slug is role_slug, then the first whose slug is role_id.
// With role_id "cashier", no role of that id and no role_slug, the last step finds the role with
// slug "cashier". If nothing matches, the given text is returned unresolved, role_id before
// role_slug; with neither given the result is empty.
std::expected<std::optional<std::string>, db::DbError> role_id_to_store(db::Connection& conn,
                                                                        std::string_view business_id,
                                                                        const std::optional<std::string>& role_id,
                                                                        const std::optional<std::string>& role_slug) {
    if (role_id) {
        auto held = store::role_exists(conn, *role_id, business_id);
        if (!held) return std::unexpected(std::move(held.error()));
        if (*held) return role_id;
    }
    for (const std::optional<std::string>* slug : {&role_slug, &role_id}) {
        if (!*slug) continue;
        auto id = store::first_role_of_slug(conn, **slug, business_id);
        if (!id) return std::unexpected(std::move(id.error()));
        if (*id) return std::move(*id);
    }
    return role_id ? role_id : role_slug;
}

std::expected<bool, db::DbError> names_a_role(db::Connection& conn, std::string_view role_id,
                                              std::string_view business_id) {
    return store::role_named(conn, role_id, business_id);
}

// Rewrites the text only when a name repeats: ["a","b","a"] becomes ["a","b"]. Null, text that
// doesn't parse, a value that isn't an array and an array with a non-text entry come back
// untouched, as does a list without repeats, which keeps its original formatting.
std::optional<std::string> stored_once_each(const std::optional<std::string>& permissions_json) {
    if (!permissions_json) return permissions_json;
    // With exceptions turned off, bad JSON gives a discarded value, which the array test below
    // turns away.
    const nlohmann::json parsed = nlohmann::json::parse(*permissions_json, nullptr, false);
    if (!parsed.is_array()) return permissions_json;
    std::vector<std::string> names;
    names.reserve(parsed.size());
    for (const auto& v : parsed) {
        if (!v.is_string()) return permissions_json;
        names.push_back(v.get<std::string>());
    }
    std::vector<std::string> kept = once_each(names);
    if (kept.size() == names.size()) return permissions_json;
    return compact_json(kept);
}

// Decides which roles delete_role refuses to remove. It is a separate list from the reserved
// slugs, which limit who may give a slug.
bool is_system_role_slug(std::string_view slug) {
    for (std::string_view s : kSystemRoleSlugs) {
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
            // The list is taken whole or not at all: ["a", 1] leaves permissions empty instead of
            // keeping "a", so a damaged list never grants part of its rights.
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
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto rows = store::roles_of_business(**conn, business_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<Role> roles;
    roles.reserve(rows->size());
    for (RoleRow& row : *rows) roles.push_back(role_from_row(std::move(row)));
    return roles;
}

// Opens no transaction of its own and stops at the first failure, so the caller must hold one and
// commit only on success. Otherwise a business could keep just some of the defaults.
std::expected<void, db::DbError> insert_default_roles(db::Connection& conn, std::string_view business_id) {
    for (const access::RoleTemplate& t : access::role_templates_by_slug()) {
        if (auto r = store::insert_role_if_absent(conn, base::new_uuid_v4(), business_id, t.name, t.slug,
                                                  compact_json(t.permissions));
            !r)
            return r;
    }
    return {};
}

std::expected<void, db::DbError> seed_default_roles(db::DbPool& pool, std::string_view business_id) {
    auto tx = db::begin_immediate(pool);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto r = insert_default_roles(tx->conn(), business_id); !r) return r;
    return tx->commit();
}

// Passes a slug but no business id to the store, so the merge isn't tied to one business.
std::expected<void, db::DbError> sync_default_role_templates(db::DbPool& pool) {
    // Each template a write of its own through the writer: one that fails
    // leaves those merged before it in place.
    for (const access::RoleTemplate& t : access::default_role_templates()) {
        const std::string permissions = json::to_json(t.permissions);
        auto r = db::run_in_transaction(pool, [&](db::Connection& conn) {
            return store::add_permissions_to_slug(conn, t.slug, permissions);
        });
        if (!r) return std::unexpected(std::move(r.error()));
    }
    return {};
}

// Reads first and seeds only when the business has no roles, so an ordinary listing takes no write
// lock. fetch_roles gives up its pooled connection on return, before the transaction asks for one.
std::expected<std::vector<Role>, common::Error> list_roles(runtime::AppState& state, const access::Claims& caller) {
    auto roles = fetch_roles(*state.pool, caller.business_id);
    if (!roles) return std::unexpected(common::Error::database(roles.error()));
    if (!roles->empty()) return std::move(*roles);
    // Seeding failures are not reported: the list is then empty. The
    // emptiness test is repeated under the write lock so that two first
    // listings cannot both seed.
    {
        auto tx = db::begin_immediate(*state.pool);
        if (tx) {
            auto count = store::count_roles(tx->conn(), caller.business_id);
            // A failed count, a count above zero or a failed insert each skip the commit. If
            // another listing seeded in the meantime, the count is above zero and the second fetch
            // returns its roles.
            if (count && *count == 0 && insert_default_roles(tx->conn(), caller.business_id)) (void)tx->commit();
        }
    }
    roles = fetch_roles(*state.pool, caller.business_id);
    if (!roles) return std::unexpected(common::Error::database(roles.error()));
    return std::move(*roles);
}

std::expected<Role, common::Error> get_role(runtime::AppState& state, const access::Claims& caller,
                                            std::string_view id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto row = store::role_by_id(**conn, id, caller.business_id);
    if (!row) return std::unexpected(common::Error::database(row.error()));
    if (!*row) return std::unexpected(common::Error::not_found(kRoleNotFound));
    return role_from_row(std::move(**row));
}

// The rights checks need only the request and the claims, so they run before the write lock is
// taken. They use the list without repeats, which is also the one stored.
std::expected<Role, common::Error> create_role(runtime::AppState& state, const access::Claims& caller,
                                               const CreateRoleRequest& request) {
    if (escalates(caller, request.slug)) return std::unexpected(common::Error::forbidden());
    const std::vector<std::string> permissions = once_each(request.permissions);
    if (auto lacking = permissions_beyond(caller, granted_by_role(request.slug, permissions)); !lacking.empty())
        return std::unexpected(grant_refused(lacking));
    std::expected<Role, common::Error> created;
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        store::NewRole role{base::new_uuid_v4(),
                            caller.business_id,
                            request.name,
                            request.slug,
                            compact_json(permissions),
                            request.default_landing_page,
                            base::format_rfc3339_offset(state.clock.now())};
        if (auto free = require_free_slug(tx->conn(), caller.business_id, role.slug, role.id); !free)
            return std::unexpected(std::move(free.error()));
        if (auto r = store::insert_role(tx->conn(), role); !r)
            return std::unexpected(common::Error::database(r.error()));
        // Recorded in the same transaction as the row, so the role and its pending sync operation
        // are committed together or not at all.
        if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kRole, role.id, outbox::Op::kUpsert); !r)
            return std::unexpected(common::Error::database(r.error()));
        // Read before the commit so that a failed read also abandons the write; the caller never
        // gets an error for a role that was in fact created.
        created = read_back(tx->conn(), role.id, caller.business_id);
        if (!created) return created;
        if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    }
    // Placed after the block, so the transaction is committed and its object gone before the
    // reload. Failed writes return earlier and skip it.
    access::load_role_perms(state);
    return created;
}

// The stored role is needed to judge the request, so here the rights checks run inside the
// transaction, against the row that is about to change.
std::expected<Role, common::Error> update_role(runtime::AppState& state, const access::Claims& caller,
                                               std::string_view id, const UpdateRoleRequest& request) {
    std::expected<Role, common::Error> updated;
    {
        // The existence check runs under the write lock, so a delete cannot
        // slip in between it and the update.
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        auto current = store::role_by_id(tx->conn(), id, caller.business_id);
        if (!current) return std::unexpected(common::Error::database(current.error()));
        if (!*current) return std::unexpected(common::Error::not_found(kRoleNotFound));
        const Role before = role_from_row(std::move(**current));
        if (escalates(caller, request.slug, before.slug)) return std::unexpected(common::Error::forbidden());
        if (changes_own_role(caller, before.slug)) return std::unexpected(common::Error::forbidden());
        // A role that holds rights the caller lacks stays as the owner left
        // it: neither stripped, renamed nor given more.
        if (auto ok = require_within_rights(caller, before); !ok) return std::unexpected(ok.error());
        std::optional<std::vector<std::string>> permissions;
        if (request.permissions) permissions = once_each(*request.permissions);
        // Builds the rights the role would have afterwards, with absent fields taken from the
        // stored role, then removes those it has now. Going from {a, b} to {b, c} leaves {c}, so
        // only c must be held by the caller; dropping a needs no further right. A new slug counts
        // too, as it can bring rights of its own.
        access::PermissionSet added = granted_by_role(request.slug.value_or(before.slug),
                                                      permissions.value_or(before.permissions));
        for (const std::string& name : granted_by_role(before.slug, before.permissions)) added.erase(name);
        if (auto lacking = permissions_beyond(caller, added); !lacking.empty())
            return std::unexpected(grant_refused(lacking));
        if (request.slug && *request.slug != before.slug) {
            if (auto free = require_free_slug(tx->conn(), caller.business_id, *request.slug, id); !free)
                return std::unexpected(std::move(free.error()));
        }

        store::RoleChange change{request.name, request.slug, std::nullopt, request.default_landing_page,
                                 base::format_rfc3339_offset(state.clock.now())};
        // Stays empty when the request has no permissions, which is different from an empty list:
        // that one is stored as [].
        if (permissions) change.permissions_json = compact_json(*permissions);
        if (auto r = store::update_role(tx->conn(), id, caller.business_id, change); !r)
            return std::unexpected(common::Error::database(r.error()));
        if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kRole, id, outbox::Op::kUpsert); !r)
            return std::unexpected(common::Error::database(r.error()));
        updated = read_back(tx->conn(), id, caller.business_id);
        if (!updated) return updated;
        if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    }
    access::load_role_perms(state);
    return updated;
}

// The rights check comes first, so a caller who may not touch the role gets a forbidden error and
// doesn't learn whether it is a system role or in use.
std::expected<void, common::Error> delete_role(runtime::AppState& state, const access::Claims& caller,
                                               std::string_view id) {
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        auto current = store::role_by_id(tx->conn(), id, caller.business_id);
        if (!current) return std::unexpected(common::Error::database(current.error()));
        if (!*current) return std::unexpected(common::Error::not_found(kRoleNotFound));
        const Role role = role_from_row(std::move(**current));
        if (auto ok = require_within_rights(caller, role); !ok) return std::unexpected(ok.error());
        if (is_system_role_slug(role.slug))
            return std::unexpected(common::Error::conflict("Cannot delete a default system role"));
        // Asks by id and by slug, because a staff member's role reference can hold either one.
        auto used = store::role_in_use(tx->conn(), id, role.slug, caller.business_id);
        if (!used) return std::unexpected(common::Error::database(used.error()));
        if (*used) return std::unexpected(common::Error::conflict("Role is assigned to one or more staff members"));

        auto deleted = store::delete_role(tx->conn(), id, caller.business_id);
        if (!deleted) return std::unexpected(common::Error::database(deleted.error()));
        // Returns before the outbox call, so no delete is queued for sync unless a row was really
        // removed.
        if (*deleted == 0) return std::unexpected(common::Error::not_found(kRoleNotFound));
        if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kRole, id, outbox::Op::kDelete); !r)
            return std::unexpected(common::Error::database(r.error()));
        if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    }
    access::load_role_perms(state);
    return {};
}

}  // namespace plivon::roles
