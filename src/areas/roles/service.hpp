#pragma once
// Roles of a business: list (seeding the built-in roles the first time),
// create, read, update and delete. Each write records its outbox row in the
// same transaction, reads the role back on that transaction's connection,
// and reloads the role-permission cache once the connection is given back.
// Every statement is scoped to the caller's business.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/claims.hpp"
#include "access/permissions.hpp"
#include "areas/common/error.hpp"
#include "areas/roles/records.hpp"  // IWYU pragma: export
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "outbox/cloud_merge.hpp"
#include "runtime/app_state.hpp"

namespace plivon::roles {

// The built-in slugs whose roles cannot be deleted ("admin" is not one).
inline constexpr std::array<std::string_view, 5> kSystemRoleSlugs{"owner", "manager", "cashier", "waiter", "chef"};
bool is_system_role_slug(std::string_view slug);

// The slugs only owners and admins may give a role: "owner", "admin" and
// the other built-in templates (compared exactly).
bool is_reserved_role_slug(std::string_view slug);

Role role_from_row(RoleRow row);

// --- what a role grants -------------------------------------------------------

// What whoever signs in with a role of this slug and stored list holds: the
// list when it is not empty; else the full built-in template of the slug;
// else the cashier's base list (as a sign-in computes it).
access::PermissionSet granted_by_role(std::string_view slug, const std::vector<std::string>& permissions);

// What a staff row naming `role_id` (a role's id or slug in the business)
// grants at sign-in: the union over every role so named, or, when none is,
// what a row without a role gets.
std::expected<access::PermissionSet, db::DbError> granted_by_role_id(db::Connection& conn, std::string_view role_id,
                                                                     std::string_view business_id);

// The names of `granted` that the caller does not hold itself, sorted; none
// for owners and admins, who may hand out everything.
std::vector<std::string> permissions_beyond(const access::Claims& caller, const access::PermissionSet& granted);

// The refusal of a grant beyond the caller's own rights: 403 "Insufficient
// permissions" with the names it lacks in `required`.
common::Error grant_refused(const std::vector<std::string>& lacking);

// Whether the caller may change or delete this role, or a member who signs
// in with it: owners and admins always; anyone else only when it holds every
// right the role grants (refused as grant_refused does), and never the
// owner or admin role itself.
std::expected<void, common::Error> require_within_rights(const access::Claims& caller, const Role& role);

// The role a staff member signs in with: the role of the business whose id
// is the member's `role_id`, else (a `role_id` that holds a slug) the first
// stored role of that slug; none when neither exists. A member's rights are
// this role's alone, whatever other role shares its slug.
std::expected<std::optional<RoleRow>, db::DbError> role_of_member(db::Connection& conn, std::string_view role_id,
                                                                  std::string_view business_id);

// The `role_id` a member of the business is stored with, so that its rights
// stay those of one role whatever is renamed or added later: the id of a
// role of the business the member names, taken in this order from the
// role's id (`role_id`), the slug the cloud sends beside it (`role_slug`,
// the first stored role of it), and `role_id` read as a slug (a body may
// name a role by either); naming none, `role_id` as given, else `role_slug`
// (the member then signs in as a member without a role until that role
// arrives, and the next start stores its id). Shared by the staff routes
// and every member the cloud sends.
std::expected<std::optional<std::string>, db::DbError> role_id_to_store(db::Connection& conn,
                                                                        std::string_view business_id,
                                                                        const std::optional<std::string>& role_id,
                                                                        const std::optional<std::string>& role_slug);

// Whether a staff row's `role_id` names a role of the business: the id or
// the slug of one, exactly as stored.
std::expected<bool, db::DbError> names_a_role(db::Connection& conn, std::string_view role_id,
                                              std::string_view business_id);

// A stored permission list with each name kept once (the first of each, in
// order). A text that is not a JSON array of texts, or that repeats
// nothing, comes back as it was.
std::optional<std::string> stored_once_each(const std::optional<std::string>& permissions_json);

// Every role of the business, in storage order.
std::expected<std::vector<Role>, db::DbError> fetch_roles(db::DbPool& pool, std::string_view business_id);

// Writes the five built-in roles (owner, manager, waiter, chef, cashier with
// their full templates) into a business in one transaction. Records no
// outbox rows and does not reload the cache.
std::expected<void, db::DbError> seed_default_roles(db::DbPool& pool, std::string_view business_id);

// The same inserts on the caller's open transaction.
std::expected<void, db::DbError> insert_default_roles(db::Connection& conn, std::string_view business_id);

// At start-up: merges each built-in template's base list into every stored
// role of that slug, in every business (only ever adds names; custom slugs
// and updated_at are left alone). Stops at the first failing statement and
// returns its error; templates merged before it stay merged.
std::expected<void, db::DbError> sync_default_role_templates(db::DbPool& pool);

// The business's roles; a business without any gets the built-in ones first
// (a failed seeding leaves the list empty).
std::expected<std::vector<Role>, common::Error> list_roles(runtime::AppState& state, const access::Claims& caller);
std::expected<Role, common::Error> get_role(runtime::AppState& state, const access::Claims& caller,
                                            std::string_view id);
std::expected<Role, common::Error> create_role(runtime::AppState& state, const access::Claims& caller,
                                               const CreateRoleRequest& request);
std::expected<Role, common::Error> update_role(runtime::AppState& state, const access::Claims& caller,
                                               std::string_view id, const UpdateRoleRequest& request);
std::expected<void, common::Error> delete_role(runtime::AppState& state, const access::Claims& caller,
                                               std::string_view id);

// The cloud's row, merged on the caller's transaction (outbox/cloud_merge.hpp);
// a row held here by another business is never changed, and nothing is
// recorded in the outbox.
// A role's permissions are stored once each. The pull stores a role newer
// than the one held here; the snapshot's replaces the row that collides with
// it (on its id or a unique key), without its times: it carries the time it
// was written at.
std::expected<outbox::Merged, db::DbError> merge_cloud_role(db::Connection& conn, const CloudRole& r,
                                                            outbox::MergeMode mode);

}  // namespace plivon::roles
