/*
 * Runs the sign-in area's SQL on the connection the caller passes in, binding the caller's values
 * as parameters. Database errors come back unchanged, and a lookup that may match nothing reports
 * this as an empty optional, an empty list or false rather than as an error. No function here
 * opens a transaction or keeps state, so a caller whose steps must stand or fall together has to
 * bracket them itself. In mirroring a cloud sign-in, the user upsert may keep an older local id,
 * so user_id_by_email has to run after it and before upsert_membership, which needs the stored id.
 */
#include "areas/auth/store.hpp"
#include "areas/auth/service.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/auth/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::auth::store {
namespace {

// Drops the statement's number and keeps only success or failure. An update or delete that matched
// no row is therefore a success to the caller.
Result<void> done(Result<std::int64_t> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// For queries of the form SELECT EXISTS(...), which yield one row holding 0 or 1 whether or not
// anything matched; the answer is in the value.
Result<bool> exists(Result<std::int64_t> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return *r != 0;
}

// For queries of the form SELECT 1 ... WHERE, which yield no row when nothing matches; the answer
// is whether a row came back, and its value is ignored.
Result<bool> found(Result<std::optional<std::int64_t>> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return r->has_value();
}

}  // namespace

// --- owner accounts --------------------------------------------------------

Result<std::optional<UserLoginRow>> user_by_address(db::Connection& conn, std::string_view address) {
    // Only the stored side is lower-cased here: an address passed with a capital letter matches no
    // account.
    return conn.query_one<UserLoginRow>("SELECT id, password, name FROM users WHERE LOWER(email) = ?", address);
}

Result<std::optional<User>> user_by_id(db::Connection& conn, std::string_view id) {
    return conn.query_one<User>("SELECT id, email, name FROM users WHERE id = ?", id);
}

Result<bool> user_exists(db::Connection& conn, std::string_view id) {
    return found(conn.query_one<std::int64_t>("SELECT 1 FROM users WHERE id = ?", id));
}

Result<std::optional<std::string>> user_password(db::Connection& conn, std::string_view id) {
    return conn.query_one<std::string>("SELECT password FROM users WHERE id = ?", id);
}

// An unknown id changes nothing and still returns success, so a caller that must know checks
// user_exists first. The hash is stored as given; hashing is the caller's part.
Result<void> set_user_password(db::Connection& conn, std::string_view id, std::string_view hash) {
    return done(conn.execute(
        "UPDATE users SET password = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?", hash, id));
}

// Without an ORDER BY, which organisation comes back for a user who owns several is left to the
// database.
Result<std::optional<std::string>> owned_organization(db::Connection& conn, std::string_view user_id) {
    return conn.query_one<std::string>(
        "SELECT organization_id FROM organization_members WHERE user_id = ? AND role = 'owner' LIMIT 1", user_id);
}

// Counts memberships, not people: one user who owns two organisations adds 2.
Result<std::int64_t> count_owners(db::Connection& conn) {
    return conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM organization_members WHERE role = 'owner'");
}

Result<std::optional<OrganizationRow>> organization_by_id(db::Connection& conn, std::string_view id) {
    return conn.query_one<OrganizationRow>("SELECT name, created_at FROM organizations WHERE id = ?", id);
}

Result<std::vector<BusinessEntryRow>> businesses_of_organization(db::Connection& conn, std::string_view org_id) {
    return conn.query_all<BusinessEntryRow>(
        "SELECT id, name, business_type, gstin, address, created_at, updated_at FROM businesses WHERE "
        "organization_id = ? ORDER BY created_at ASC",
        org_id);
}

// Sorts by created_at as businesses_of_organization does, so it names the entry that list starts
// with, unless several share the earliest created_at.
Result<std::optional<std::string>> oldest_business_of_organization(db::Connection& conn, std::string_view org_id) {
    return conn.query_one<std::string>(
        "SELECT id FROM businesses WHERE organization_id = ? ORDER BY created_at ASC LIMIT 1", org_id);
}

Result<std::optional<Business>> business_by_id(db::Connection& conn, std::string_view id) {
    return conn.query_one<Business>("SELECT id, name, business_type FROM businesses WHERE id = ?", id);
}

// For an unknown id the subquery gives NULL, and a comparison with NULL matches no row, hence the
// empty list instead of an error.
Result<std::vector<Business>> businesses_of_same_organization(db::Connection& conn, std::string_view business_id) {
    return conn.query_all<Business>(
        "SELECT id, name, business_type FROM businesses WHERE organization_id = "
        "(SELECT organization_id FROM businesses WHERE id = ?)",
        business_id);
}

Result<std::optional<std::string>> first_business(db::Connection& conn) {
    return conn.query_one<std::string>("SELECT id FROM businesses LIMIT 1");
}

Result<bool> business_exists(db::Connection& conn, std::string_view id) {
    return exists(conn.query_scalar<std::int64_t>("SELECT EXISTS(SELECT 1 FROM businesses WHERE id = ?)", id));
}

// Inactive outlets are passed over even when older, so a business whose outlets are all inactive
// gives an empty optional.
Result<std::optional<std::string>> oldest_active_outlet(db::Connection& conn, std::string_view business_id) {
    return conn.query_one<std::string>(
        "SELECT id FROM outlets WHERE business_id = ? AND active = 1 ORDER BY created_at ASC LIMIT 1", business_id);
}

// Both ids must match the same row, so an outlet of another business gives false. The active flag
// is not looked at, unlike in oldest_active_outlet.
Result<bool> outlet_of_business(db::Connection& conn, std::string_view outlet_id, std::string_view business_id) {
    return exists(conn.query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM outlets WHERE id = ? AND business_id = ?)", outlet_id, business_id));
}

// --- first-time local set-up -------------------------------------------------

Result<void> insert_organization(db::Connection& conn, std::string_view id, std::string_view name) {
    return done(conn.execute("INSERT INTO organizations (id, name) VALUES (?, ?)", id, name));
}

// The account goes in before the membership that refers to it. If the second insert fails, the
// first is not undone here; the two are atomic only inside a transaction held by the caller.
Result<void> insert_owner_account(db::Connection& conn, const NewOwner& o) {
    if (auto r = conn.execute("INSERT INTO users (id, email, password, name) VALUES (?, ?, ?, ?)", o.user_id, o.email,
                              o.password_hash, o.name);
        !r)
        return std::unexpected(std::move(r.error()));
    return done(
        conn.execute("INSERT INTO organization_members (id, organization_id, user_id, role) VALUES (?, ?, ?, 'owner')",
                     o.member_id, o.org_id, o.user_id));
}

// --- staff accounts ------------------------------------------------------------

Result<std::optional<StaffAccountRow>> staff_account(db::Connection& conn, std::string_view id) {
    // An inactive member is still returned, with is_active in the row, so the caller can tell a
    // disabled account from a missing or deleted one.
    return conn.query_one<StaffAccountRow>(
        "SELECT is_active, business_id, role_id FROM staff_members WHERE id = ? AND deleted_at IS NULL", id);
}

// Matches deleted and inactive members too; it answers only whether the id belongs to the
// business.
Result<bool> staff_of_business(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return found(
        conn.query_one<std::int64_t>("SELECT 1 FROM staff_members WHERE id = ? AND business_id = ?", id, business_id));
}

// The LEFT JOIN keeps a member whose business row is absent, and COALESCE then gives an empty
// organization_id instead of NULL. Lockout is not a filter: the failed attempts and the lock time
// come back with the row, and the caller must weigh them before accepting a PIN. SQLite's UPPER
// folds ASCII letters only by default, so "ab1" finds "AB1", while accented letters must match
// exactly.
Result<std::optional<StaffLoginRow>> staff_for_pin_login(db::Connection& conn, std::string_view quick_code,
                                                         std::string_view business_id) {
    return conn.query_one<StaffLoginRow>(
        "SELECT s.id, s.name, s.pin_hash, s.outlet_id, s.role_id,\n"
        "COALESCE(b.organization_id, '') as organization_id,\n"
        "s.pin_failed_attempts, s.pin_locked_until\n"
        "FROM staff_members s\n"
        "LEFT JOIN businesses b ON s.business_id = b.id\n"
        "WHERE UPPER(s.staff_code) = UPPER(?) AND s.business_id = ? AND s.is_active = 1\n"
        "AND s.deleted_at IS NULL",
        quick_code, business_id);
}

// Reads by id alone, with no test for active or deleted, since it reports the counters and does
// not decide who may sign in.
Result<std::optional<LockoutRow>> lockout_of(db::Connection& conn, std::string_view staff_id) {
    return conn.query_one<LockoutRow>("SELECT pin_failed_attempts, pin_locked_until FROM staff_members WHERE id = ?",
                                      staff_id);
}

// --- the mirror of a cloud sign-in -----------------------------------------------

Result<void> upsert_organization(db::Connection& conn, const Organization& org) {
    // The cloud's values win: an existing row has its name and slug overwritten, where
    // insert_organization_if_absent would leave both alone. The slug column is filled from
    // tenant_id.
    return done(
        conn.execute("INSERT INTO organizations (id, name, slug) VALUES (?, ?, ?)\n"
                     "ON CONFLICT(id) DO UPDATE SET name = excluded.name, slug = excluded.slug",
                     org.id, org.name, org.tenant_id));
}

// On an address clash the new id and password are dropped, and only the name and updated_at
// change. If the account is stored under id A and the cloud sends B, the row stays A, and a
// membership written with B would not point to it.
Result<void> upsert_user(db::Connection& conn, const User& user, std::string_view password) {
    return done(
        conn.execute("INSERT INTO users (id, email, password, name) VALUES (?, ?, ?, ?)\n"
                     "ON CONFLICT(email) DO UPDATE SET\n"
                     "name = excluded.name,\n"
                     "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
                     user.id, user.email, password, user.name));
}

// The result has no empty form for a missing account, so call it once the account is known to
// exist, as after upsert_user with the same address.
Result<std::string> user_id_by_email(db::Connection& conn, std::string_view email) {
    return conn.query_scalar<std::string>("SELECT id FROM users WHERE email = ?", email);
}

// The conflict key is the membership's own id, and only the role is refreshed: a repeat with the
// same id leaves the stored organisation and user as they were.
Result<void> upsert_membership(db::Connection& conn, std::string_view id, std::string_view org_id,
                               std::string_view user_id, std::string_view role) {
    return done(
        conn.execute("INSERT INTO organization_members (id, organization_id, user_id, role) VALUES (?, ?, ?, ?)\n"
                     "ON CONFLICT(id) DO UPDATE SET role = excluded.role, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', "
                     "'now')",
                     id, org_id, user_id, role));
}

// --- staff login events ------------------------------------------------------------

Result<void> insert_login_event(db::Connection& conn, const NewLoginEvent& e) {
    return done(conn.execute(
        "INSERT INTO staff_login_events (id, business_id, outlet_id, staff_id, event_type, reason, business_date, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        e.id, e.business_id, e.outlet_id, e.staff_id, e.event_type, e.reason, e.business_date, e.created_at));
}

// Newest means last inserted: rowid decides, not created_at, so a clock set back does not change
// the order. Other event types are skipped, and the search spans all businesses and outlets in the
// database.
Result<std::optional<LatestEventRow>> latest_login_or_logout(db::Connection& conn) {
    return conn.query_one<LatestEventRow>(
        "SELECT business_id, outlet_id, staff_id, event_type FROM staff_login_events WHERE event_type IN ('login', "
        "'logout') ORDER BY rowid DESC LIMIT 1");
}

// The NOT EXISTS test keeps an event, however old, while a pending_sync row still names it, so
// clean-up can't remove something still waiting there. The bound is exclusive: an event created
// exactly at the cutoff stays. The cutoff must be in the same form as the created_at values that
// insert_login_event stores, as the two are compared directly.
Result<void> delete_login_events_before(db::Connection& conn, std::string_view cutoff) {
    return done(conn.execute(
        "DELETE FROM staff_login_events WHERE created_at < ? AND NOT EXISTS ( SELECT 1 FROM pending_sync p WHERE "
        "p.entity_type = 'staff_login_event' AND p.entity_id = staff_login_events.id )",
        cutoff));
}

}  // namespace plivon::auth::store

namespace plivon::auth {

// Success does not tell whether a row was written: OR IGNORE skips a conflicting insert without an
// error.
std::expected<void, db::DbError> insert_organization_if_absent(db::Connection& conn, std::string_view id,
                                                               std::string_view name,
                                                               std::optional<std::string_view> slug) {
    auto r = conn.execute("INSERT OR IGNORE INTO organizations (id, name, slug) VALUES (?, ?, ?)", id, name, slug);
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace plivon::auth
