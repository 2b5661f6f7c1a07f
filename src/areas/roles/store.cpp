/*
 * Runs one SQL statement per call on the connection the caller passes in and hands back rows, a
 * flag, a count or the database's error. The statements written out here neither begin nor commit
 * a transaction, so several calls form one unit only when the caller has opened one. A staff row
 * may name its role by id or by slug, so some lookups match both; where one role must be settled
 * on, an id match outranks a slug match. The merge of a cloud row at the end differs: its
 * statements are built by the shared cloud helpers from the CloudRole type.
 */
#include "areas/roles/store.hpp"
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "areas/common/cloud_statement.hpp"
#include "areas/common/pulled_merge.hpp"
#include "areas/roles/records.hpp"
#include "areas/roles/service.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::roles::store {
namespace {

// Has no WHERE of its own: whoever appends one must start it with a space and include business_id,
// or rows of other businesses come back too.
constexpr std::string_view kSelectRole =
    "SELECT id, business_id, name, slug, permissions, created_at, updated_at, default_landing_page FROM roles";

// Drops the row count and keeps the error, so an insert that wrote no row still counts as success.
Result<void> done(Result<std::int64_t> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace

Result<std::vector<RoleRow>> roles_of_business(db::Connection& conn, std::string_view business_id) {
    return conn.query_all<RoleRow>(std::string(kSelectRole) + " WHERE business_id = ?", business_id);
}

Result<std::optional<RoleRow>> role_by_id(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.query_one<RoleRow>(std::string(kSelectRole) + " WHERE id = ? AND business_id = ?", id, business_id);
}

Result<std::vector<RoleRow>> roles_named(db::Connection& conn, std::string_view id_or_slug,
                                         std::string_view business_id) {
    // One text is bound to both placeholders. A role matching by id and by slug comes back once,
    // but several roles can match, in no promised order.
    return conn.query_all<RoleRow>(std::string(kSelectRole) + " WHERE (id = ? OR slug = ?) AND business_id = ?",
                                   id_or_slug, id_or_slug, business_id);
}

Result<std::optional<RoleRow>> role_of_member(db::Connection& conn, std::string_view role_id,
                                              std::string_view business_id) {
    // `id = ?` yields 1 or 0, so DESC puts the id match first and rowid settles ties among slug
    // matches. With role_id "chef", a role whose id is "chef" wins over an earlier stored role
    // whose slug is "chef".
    return conn.query_one<RoleRow>(std::string(kSelectRole) +
                                       " WHERE business_id = ? AND (id = ? OR slug = ?) ORDER BY id = ? DESC, rowid "
                                       "LIMIT 1",
                                   business_id, role_id, role_id, role_id);
}

Result<bool> slug_taken(db::Connection& conn, std::string_view business_id, std::string_view slug,
                        std::string_view except_id) {
    // Without `id <> ?`, a role saved again with its own slug would count as a clash with itself.
    auto taken = conn.query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM roles WHERE business_id = ? AND slug = ? AND id <> ?)", business_id, slug,
        except_id);
    if (!taken) return std::unexpected(std::move(taken.error()));
    return *taken != 0;
}

Result<bool> role_named(db::Connection& conn, std::string_view id_or_slug, std::string_view business_id) {
    auto named = conn.query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM roles WHERE (id = ? OR slug = ?) AND business_id = ?)", id_or_slug, id_or_slug,
        business_id);
    if (!named) return std::unexpected(std::move(named.error()));
    return *named != 0;
}

Result<bool> role_exists(db::Connection& conn, std::string_view id, std::string_view business_id) {
    auto found = conn.query_scalar<std::int64_t>("SELECT EXISTS(SELECT 1 FROM roles WHERE id = ? AND business_id = ?)",
                                                 id, business_id);
    if (!found) return std::unexpected(std::move(found.error()));
    return *found != 0;
}

Result<std::optional<std::string>> first_role_of_slug(db::Connection& conn, std::string_view slug,
                                                      std::string_view business_id) {
    // Breaks ties by rowid as role_of_member does, so both settle on the same role when the text
    // is no role's id.
    return conn.query_one<std::string>("SELECT id FROM roles WHERE slug = ? AND business_id = ? ORDER BY rowid LIMIT 1",
                                       slug, business_id);
}

Result<std::int64_t> count_roles(db::Connection& conn, std::string_view business_id) {
    return conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM roles WHERE business_id = ?", business_id);
}

Result<bool> role_in_use(db::Connection& conn, std::string_view id, std::string_view slug,
                         std::string_view business_id) {
    // The inner NOT EXISTS keeps the id-first rule: a staff row holding "chef" uses the role with
    // slug "chef" only while no role of that business has the id "chef".
    auto used = conn.query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM staff_members s WHERE s.business_id = ? AND (s.role_id = ? OR (s.role_id = ? "
        "AND NOT EXISTS(SELECT 1 FROM roles r WHERE r.id = s.role_id AND r.business_id = s.business_id))))",
        business_id, id, slug);
    if (!used) return std::unexpected(std::move(used.error()));
    return *used != 0;
}

Result<void> insert_role(db::Connection& conn, const NewRole& role) {
    // `now` is bound twice, so a new role starts with equal created_at and updated_at. A broken
    // constraint comes back as an error here, unlike in insert_role_if_absent.
    return done(conn.execute(
        "INSERT INTO roles (id, business_id, name, slug, permissions, default_landing_page, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        role.id, role.business_id, role.name, role.slug, role.permissions_json, role.default_landing_page, role.now,
        role.now));
}

Result<void> insert_role_if_absent(db::Connection& conn, std::string_view id, std::string_view business_id,
                                   std::string_view name, std::string_view slug, std::string_view permissions_json) {
    // The times and the landing page are left to the column defaults. A skipped row also reports
    // success, so the caller cannot tell it from a written one.
    return done(
        conn.execute("INSERT OR IGNORE INTO roles (id, business_id, name, slug, permissions) VALUES (?, ?, ?, ?, ?)",
                     id, business_id, name, slug, permissions_json));
}

Result<std::int64_t> update_role(db::Connection& conn, std::string_view id, std::string_view business_id,
                                 const RoleChange& change) {
    // An absent field is bound as NULL and keeps the stored value, so no column can be cleared to
    // NULL this way. The landing page is passed twice because the CASE has two placeholders for
    // it. updated_at is written even when nothing else changes, and a count of 0 means the
    // business has no role with this id.
    return conn.execute(
        "UPDATE roles SET name = COALESCE(?, name), slug = COALESCE(?, slug), permissions = COALESCE(?, permissions), "
        "default_landing_page = CASE WHEN ? IS NOT NULL THEN ? ELSE default_landing_page END, updated_at = ? "
        "WHERE id = ? AND business_id = ?",
        change.name, change.slug, change.permissions_json, change.default_landing_page, change.default_landing_page,
        change.now, id, business_id);
}

Result<std::int64_t> delete_role(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.execute("DELETE FROM roles WHERE id = ? AND business_id = ?", id, business_id);
}

Result<std::int64_t> add_permissions_to_slug(db::Connection& conn, std::string_view slug,
                                             std::string_view permissions_json) {
    // UNION, unlike UNION ALL, removes duplicates: stored ["a","b"] merged with ["b","c"] gives a,
    // b and c once each, in no promised order. The count covers each role with the slug, including
    // those that gained nothing.
    return conn.execute(
        "UPDATE roles\n"
        "SET permissions = (\n"
        "    SELECT json_group_array(value)\n"
        "    FROM (\n"
        "        SELECT value FROM json_each(COALESCE(permissions, '[]'))\n"
        "        UNION\n"
        "        SELECT value FROM json_each(?)\n"
        "    )\n"
        ")\n"
        "WHERE slug = ?",
        permissions_json, slug);
}

}  // namespace plivon::roles::store

namespace plivon::roles {

std::expected<outbox::Merged, db::DbError> merge_cloud_role(db::Connection& conn, const CloudRole& r,
                                                            outbox::MergeMode mode) {
    // Works on a copy because `r` is const; only the permission list differs from what the cloud
    // sent.
    CloudRole stored = r;
    stored.permissions = stored_once_each(r.permissions);
    if (mode == outbox::MergeMode::replace) {
        static const auto replace = common::replace_insert<CloudRole>({.table = "roles"});
        // The write is passed as a callback, leaving replace_guarded to decide whether it runs.
        // The lambda captures locals by reference, so it must not outlive this call.
        return common::replace_guarded(conn, "roles", r.id.value_or(""), r.business_id.value_or(""), {},
                                       [&] { return common::write_row(conn, replace, stored); });
    }

    static const auto newer = common::newer_upsert<CloudRole>(
        {.table = "roles", .tail = common::pulled_row_wins("roles")});
    // Here the upsert is an argument, so it has already run when newer_merged receives its result;
    // the choice between the two rows lies in the statement's own tail.
    return common::newer_merged(conn, "roles", r.id, r.business_id, common::upsert_row(conn, newer, stored));
}

}  // namespace plivon::roles
