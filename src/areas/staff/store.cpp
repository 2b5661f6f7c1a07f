/*
 * Runs the SQL on staff_members, and the role lookups that the staff service's checks rest on. The
 * functions work on the connection they are given and open no transaction, so a service call's
 * checks, write and outbox row commit or roll back together. Where a business id is part of the
 * filter, another business's member looks just like a missing one: an empty optional, or a count
 * of 0. Cloud rows take a separate path, through statements built from the columns
 * CloudStaffMember declares.
 */
#include "areas/staff/store.hpp"
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "areas/common/cloud_statement.hpp"
#include "areas/common/pulled_merge.hpp"
#include "areas/roles/service.hpp"
#include "areas/staff/records.hpp"
#include "areas/staff/service.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::staff::store {
namespace {

// pin_hash is not selected, so no hash can reach a reply through StaffMember.
constexpr std::string_view kSelectStaff =
    "SELECT id, business_id, name, staff_code AS quick_code, role_id, is_active, outlet_id, created_at, updated_at "
    "FROM staff_members";

// Turns the 0 or 1 of a SELECT EXISTS into a bool. A failed query stays an error, so a check that
// could not run is not taken for a "no".
Result<bool> exists(Result<std::int64_t> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return *r != 0;
}

}  // namespace

Result<std::vector<StaffMember>> members_of_business(db::Connection& conn, std::string_view business_id) {
    return conn.query_all<StaffMember>(std::string(kSelectStaff) + " WHERE business_id = ?", business_id);
}

// The outer error means the query failed; an empty optional inside means no such member in this
// business.
Result<std::optional<StaffMember>> member_by_id(db::Connection& conn, std::string_view id,
                                                std::string_view business_id) {
    return conn.query_one<StaffMember>(std::string(kSelectStaff) + " WHERE id = ? AND business_id = ?", id,
                                       business_id);
}

// Compares ids only. Several businesses may each have a role with the slug 'admin', and matching
// slugs here would forbid callers a role of their own.
Result<bool> role_of_other_business(db::Connection& conn, std::string_view role_id, std::string_view business_id) {
    return exists(conn.query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM roles WHERE id = ? AND business_id <> ?)", role_id, business_id));
}

// The text is bound twice because it may be an id or a slug: for a role with id 'r1' and slug
// 'admin', both 'r1' and 'admin' give true.
Result<bool> role_is_owner_or_admin(db::Connection& conn, std::string_view role_id, std::string_view business_id) {
    return exists(conn.query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM roles WHERE (id = ? OR slug = ?) AND business_id = ? AND slug IN ('owner', "
        "'admin'))",
        role_id, role_id, business_id));
}

// The first EXISTS follows role_id to a role of the same business, by id or by slug. The second
// catches a member whose role_id is the bare text 'owner' or 'admin' with no role row behind it,
// which the join would miss.
Result<bool> member_is_owner_or_admin(db::Connection& conn, std::string_view staff_id, std::string_view business_id) {
    return exists(conn.query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM staff_members sm JOIN roles r ON (r.id = sm.role_id OR r.slug = sm.role_id) "
        "AND r.business_id = sm.business_id WHERE sm.id = ? AND sm.business_id = ? AND r.slug IN ('owner', 'admin')) "
        "OR EXISTS(SELECT 1 FROM staff_members WHERE id = ? AND business_id = ? AND role_id IN ('owner', 'admin'))",
        staff_id, business_id, staff_id, business_id));
}

Result<void> insert_member(db::Connection& conn, const NewMember& m) {
    // A quick code already used in the business fails here on the unique
    // index; nothing of the write remains.
    auto r = conn.execute(
        "INSERT INTO staff_members (id, business_id, name, staff_code, pin_hash, role_id, is_active, outlet_id, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?)",
        m.id, m.business_id, m.name, m.quick_code, m.pin_hash, m.role_id, m.outlet_id, m.now, m.now);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// A null keeps the stored value for the COALESCE columns, so none of them can be set to null here;
// is_active 0 is not null and does deactivate. outlet_id is written as given, null included, so
// the caller must first fill in the current outlet when it is not to change, as update_staff does.
Result<std::int64_t> update_member(db::Connection& conn, std::string_view id, std::string_view business_id,
                                   const MemberChange& c) {
    return conn.execute(
        "UPDATE staff_members SET name = COALESCE(?, name), staff_code = COALESCE(?, staff_code), role_id = "
        "COALESCE(?, role_id), is_active = COALESCE(?, is_active), outlet_id = ?, pin_hash = COALESCE(?, pin_hash), "
        "updated_at = ? WHERE id = ? AND business_id = ?",
        c.name, c.quick_code, c.role_id, c.is_active, c.outlet_id, c.pin_hash, c.now, id, business_id);
}

Result<std::int64_t> replace_pin(db::Connection& conn, std::string_view id, std::string_view business_id,
                                 std::string_view pin_hash, std::string_view now) {
    return conn.execute(
        "UPDATE staff_members SET pin_hash = ?, pin_failed_attempts = 0, pin_locked_until = NULL, updated_at = ? "
        "WHERE id = ? AND business_id = ?",
        pin_hash, now, id, business_id);
}

Result<std::int64_t> delete_member(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.execute("DELETE FROM staff_members WHERE id = ? AND business_id = ?", id, business_id);
}

// With two roles of slug 'cashier' in the business, 'r-7' at rowid 3 and 'r-12' at rowid 9, a
// member holding 'cashier' gets 'r-7'. Next time 'r-7' is found as an id and the row is passed
// over. The last EXISTS is needed because, without it, a slug that names no role would make the
// subquery yield NULL and wipe role_id.
Result<std::int64_t> replace_role_slugs_with_ids(db::Connection& conn) {
    return conn.execute(
        "UPDATE staff_members SET role_id = (SELECT r.id FROM roles r WHERE r.business_id = staff_members.business_id "
        "AND r.slug = staff_members.role_id ORDER BY r.rowid LIMIT 1) "
        "WHERE role_id IS NOT NULL "
        "AND NOT EXISTS(SELECT 1 FROM roles r WHERE r.id = staff_members.role_id "
        "AND r.business_id = staff_members.business_id) "
        "AND EXISTS(SELECT 1 FROM roles r WHERE r.business_id = staff_members.business_id "
        "AND r.slug = staff_members.role_id)");
}

Result<std::optional<std::string>> member_name(db::Connection& conn, std::string_view id) {
    return conn.query_one<std::string>("SELECT name FROM staff_members WHERE id = ?", id);
}

}  // namespace plivon::staff::store

namespace plivon::staff {

// Like set_pin_failures, leaves updated_at alone, so counting sign-in attempts does not pass for
// an edit of the member. An id that matches no row is still a success.
std::expected<void, db::DbError> clear_pin_failures(db::Connection& conn, std::string_view staff_id) {
    auto r = conn.execute("UPDATE staff_members SET pin_failed_attempts = 0, pin_locked_until = NULL WHERE id = ?",
                          staff_id);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// `count` is stored as the new total, not added to the old one, and an empty `locked_until` writes
// NULL, which removes a lock already set.
std::expected<void, db::DbError> set_pin_failures(db::Connection& conn, std::string_view staff_id, std::int64_t count,
                                                  const std::optional<std::string>& locked_until) {
    auto r = conn.execute("UPDATE staff_members SET pin_failed_attempts = ?, pin_locked_until = ? WHERE id = ?", count,
                          locked_until, staff_id);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace plivon::staff

namespace plivon::staff {

std::expected<outbox::Merged, db::DbError> merge_cloud_staff_member(db::Connection& conn, const CloudStaffMember& r,
                                                                    outbox::MergeMode mode) {
    auto role_id = roles::role_id_to_store(conn, r.business_id.value_or(""), r.role_id, r.role_slug);
    if (!role_id) return std::unexpected(std::move(role_id.error()));
    // The write takes its values from the struct, so the resolved role id goes into a copy and the
    // cloud's row stays as received.
    CloudStaffMember stored = r;
    stored.role_id = std::move(*role_id);
    if (mode == outbox::MergeMode::replace) {
        // Built once and reused: the statement depends only on the type and the table, not on the
        // row.
        static const auto replace = common::replace_insert<CloudStaffMember>({.table = "staff_members"});
        return common::replace_guarded(conn, "staff_members", r.id.value_or(""), r.business_id.value_or(""), {},
                                       [&] { return common::write_row(conn, replace, stored); });
    }

    static const auto newer = common::newer_upsert<CloudStaffMember>(
        {.table = "staff_members", .tail = common::pulled_row_wins("staff_members")});
    auto merged = common::newer_merged(conn, "staff_members", r.id, r.business_id,
                                       common::upsert_row(conn, newer, stored));
    // Only an inactive row with an id goes on. The override works one way: an older row that says
    // active does not reactivate a member deactivated here.
    if (!merged || r.is_active || !r.id) return merged;
    // A deactivation in the cloud takes effect even when the rest of the row
    // is older than the member held here (of the same business only).
    auto done = conn.execute(
        "UPDATE staff_members SET is_active = 0 WHERE id = ? AND is_active = 1 AND business_id = ?", *r.id,
        r.business_id.value_or(""));
    if (!done) return std::unexpected(std::move(done.error()));
    // Say the member here is active and changed at 10:00, and the cloud's inactive row is from
    // 09:00: the upsert skips it, the statement above changes one row, and the result must read
    // updated, not skipped. If the upsert already stored the deactivation, `is_active = 1` matches
    // nothing and its own result stands.
    if (*done > 0 && merged->change == outbox::Merged::Change::skipped) {
        return outbox::Merged::of(outbox::Merged::Change::updated);
    }
    return merged;
}

}  // namespace plivon::staff
