/*
 * Serves the staff routes: listing, reading, creating, changing and deleting members, and
 * resetting a PIN. Each query on staff rows made for a request is tied to the caller's business
 * through the claims, except the read-back of a row just written. A write checks the caller's
 * rights, changes the row and records a sync operation in the same transaction, then commits. PINs
 * are hashed before that transaction begins, so the slow bcrypt work does not hold the write lock.
 * Handlers rely on the wrapper in register_staff_routes, which answers 401 when a request has no
 * claims.
 */
#include "server/handlers/staff.hpp"

#include <crypt.h>
#include <openssl/rand.h>

#include <cstring>
#include <random>

#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "server/api_error.hpp"
#include "server/body_reader.hpp"
#include "server/business_time.hpp"
#include "server/json_writer.hpp"
#include "server/password_hash.hpp"
#include "server/permissions.hpp"
#include "server/route_table.hpp"
#include "sync/outbox.hpp"
#include "time_format.hpp"
#include "util/ids.hpp"

namespace plivon::server {
namespace {

// Ends before any WHERE, so each caller appends its own condition. The column staff_code is read
// under the name quick_code, and pin_hash is left out, so replies built from these rows do not
// carry the hash.
constexpr std::string_view kSelectStaff =
    "SELECT id, business_id, name, staff_code AS quick_code, role_id, is_active, outlet_id, created_at, updated_at "
    "FROM staff_members";

// Failures of these routes: 500 with the failure's own text.
Response staff_internal_error(std::string_view text) { return ApiErrorReply::internal(text); }
Response staff_internal_error(const db::DbError& e) { return staff_internal_error(e.text()); }
Response staff_not_found() { return ApiErrorReply(404, "Staff not found"); }

// Puts a fixed prefix before the hasher's detail and answers with the same kind of 500 as a
// database failure.
Response hashing_error(const std::string& detail) {
    return staff_internal_error("encountered unexpected or invalid data: bcrypt: " + detail);
}

std::string id_param(const Request& request) { return std::string(request.param("id").value_or("")); }

// A caller that is not owner or admin may not give a staff member the role
// of an owner or admin (by id or by slug), nor a role of another business.
std::expected<bool, db::DbError> role_assignment_allowed(db::Connection& conn, const Claims& caller,
                                                         std::string_view role_id) {
    // The three outcomes stay apart: true allows, false becomes the callers' 403, and a DbError
    // becomes a 500. Owners and admins are answered without a query.
    if (is_owner_or_admin(caller.role)) return true;
    // Catches the literal slugs before any query: a caller with the role "cashier" who sends
    // "admin" is refused here, whether or not the business has a row for that role.
    if (role_id == "owner" || role_id == "admin") return false;
    auto foreign = conn.query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM roles WHERE id = ? AND business_id <> ?)", role_id, caller.business_id);
    if (!foreign) return std::unexpected(std::move(foreign.error()));
    if (*foreign != 0) return false;
    // Matches on id or slug because role_id may hold either. If the caller's business has a role
    // with id "r7" and slug "owner", sending "r7" makes the EXISTS 1 and the answer false.
    auto privileged = conn.query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM roles WHERE (id = ? OR slug = ?) AND business_id = ? AND slug IN ('owner', "
        "'admin'))",
        role_id, role_id, caller.business_id);
    if (!privileged) return std::unexpected(std::move(privileged.error()));
    return *privileged == 0;
}

// A caller that is not owner or admin may not change, reset or delete the
// staff row of an owner or admin: a new PIN on such a row would let the
// caller sign in with that role.
std::expected<bool, db::DbError> member_change_allowed(db::Connection& conn, const Claims& caller,
                                                       std::string_view staff_id) {
    if (is_owner_or_admin(caller.role)) return true;
    // Two tests are joined by OR. The first finds the member's role row by id or slug within the
    // business; the second catches a member whose role_id is literally 'owner' or 'admin' even
    // when no role row matches. An unknown staff id gives 0 for both and so counts as allowed,
    // which is why callers test for the row themselves and answer 404.
    auto privileged = conn.query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM staff_members sm JOIN roles r ON (r.id = sm.role_id OR r.slug = sm.role_id) "
        "AND r.business_id = sm.business_id WHERE sm.id = ? AND sm.business_id = ? AND r.slug IN ('owner', 'admin')) "
        "OR EXISTS(SELECT 1 FROM staff_members WHERE id = ? AND business_id = ? AND role_id IN ('owner', 'admin'))",
        staff_id, caller.business_id, staff_id, caller.business_id);
    if (!privileged) return std::unexpected(std::move(privileged.error()));
    return *privileged == 0;
}

// Used after a commit, so the reply shows the row as stored, not as sent. A row missing at this
// point is a 500, not a 404, because the write has just succeeded. The query has no business
// filter: callers pass an id they wrote under the caller's business.
Response read_back(db::DbPool& pool, const std::string& id, unsigned status) {
    auto row = pool.query_one<StaffMember>(std::string(kSelectStaff) + " WHERE id = ?", id);
    if (!row) return staff_internal_error(row.error());
    if (!*row) return staff_internal_error(db::DbError::row_not_found());
    return Response::json(status, json::to_json(**row));
}

}  // namespace

// Draws four digits, one random 32-bit value for each: 4294967295 % 10 is 5 and gives '5'. The
// result is text, so leading zeros stay, as in "0042".
std::string generate_temporary_pin() {
    std::string pin;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t value = 0;
        util::random_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
        pin.push_back(static_cast<char>('0' + value % 10));
    }
    return pin;
}

Response list_staff(AppState& state, Request& request) {
    // No filter on is_active or deleted_at: deactivated and deleted members
    // are listed too.
    auto rows = state.pool->query_all<StaffMember>(std::string(kSelectStaff) + " WHERE business_id = ?",
                                                   request.claims->business_id);
    if (!rows) return staff_internal_error(rows.error());
    return Response::json(200, json::to_json(*rows));
}

Response get_staff(AppState& state, Request& request) {
    // The business filter makes a member of another business look the same as an unknown id: both
    // answer 404.
    auto row = state.pool->query_one<StaffMember>(std::string(kSelectStaff) + " WHERE id = ? AND business_id = ?",
                                                  id_param(request), request.claims->business_id);
    // Two levels to unwrap: the outer one is empty when the query failed (500), the inner one when
    // no row matched (404).
    if (!row) return staff_internal_error(row.error());
    if (!*row) return staff_not_found();
    return Response::json(200, json::to_json(**row));
}

Response create_staff(AppState& state, Request& request) {
    auto body = read_json_body<CreateStaffRequest>(request);
    // The error is already a finished Response, so it is passed on as it is.
    if (!body) return std::move(body.error());
    const Claims& caller = *request.claims;
    // Name and quick code are stored trimmed, so a name of spaces only becomes empty and is
    // refused with 400. The PIN is hashed exactly as sent.
    const std::string name(trim_white_space(body->name));
    const std::string quick_code(trim_white_space(body->quick_code));
    if (name.empty() || quick_code.empty() || body->pin.empty()) {
        return ApiErrorReply(400, "name, quick_code and pin are required");
    }
    // The id is made here so that the insert, the sync operation and the read-back all name the
    // same row. The single timestamp makes created_at equal to updated_at on a new member.
    const std::string id = util::new_uuid_v4();
    const std::string now = format_rfc3339_offset(state.clock.now());
    auto hash = hash_password(body->pin);
    if (!hash) return hashing_error(hash.error());
    std::optional<std::string> outlet_id;
    // A member row holds one outlet, so only the first is kept: ["A", "B"] stores "A", and an
    // empty list stores NULL.
    if (!body->outlet_ids.empty()) outlet_id = body->outlet_ids.front();

    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return staff_internal_error(tx.error());
    // Checked on the transaction's connection, so the roles seen here are those in force when the
    // row is inserted.
    auto allowed = role_assignment_allowed(tx->conn(), caller, body->role_id);
    if (!allowed) return staff_internal_error(allowed.error());
    if (!*allowed) return ApiErrorReply(403, "Insufficient permissions");
    // A quick code already used in the business fails here on the unique
    // index; nothing of the write remains.
    auto inserted = tx->conn().execute(
        "INSERT INTO staff_members (id, business_id, name, staff_code, pin_hash, role_id, is_active, outlet_id, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?)",
        id, caller.business_id, name, quick_code, *hash, body->role_id, outlet_id, now, now);
    if (!inserted) return staff_internal_error(inserted.error());
    // Recorded on the same connection before the commit, so the member and its sync operation are
    // stored together or not at all.
    if (auto r = sync::record_sync_operation(tx->conn(), "staff_member", id, sync::kUpsert); !r)
        return staff_internal_error(r.error());
    if (auto r = tx->commit(); !r) return staff_internal_error(r.error());
    // Comes after the commit, so a write that failed never reaches it.
    refresh_inactive_staff(state);
    return read_back(*state.pool, id, 201);
}

Response update_staff(AppState& state, Request& request) {
    auto body = read_json_body<UpdateStaffRequest>(request);
    if (!body) return std::move(body.error());
    const Claims& caller = *request.claims;
    const std::string id = id_param(request);

    // Hash before taking the write lock: bcrypt is slow on purpose.
    std::optional<std::string> hash;
    // An empty PIN counts as not sent: hash stays empty and the UPDATE keeps the stored pin_hash.
    if (body->pin && !body->pin->empty()) {
        auto h = hash_password(*body->pin);
        if (!h) return hashing_error(h.error());
        hash = std::move(*h);
    }

    // The existence check runs under the write lock, so a delete cannot slip
    // in between it and the update.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return staff_internal_error(tx.error());
    // Besides proving that the member exists, this row supplies the outlet to keep when the body
    // names none.
    auto current = tx->conn().query_one<StaffMember>(std::string(kSelectStaff) + " WHERE id = ? AND business_id = ?",
                                                     id, caller.business_id);
    if (!current) return staff_internal_error(current.error());
    if (!*current) return staff_not_found();
    if (auto allowed = member_change_allowed(tx->conn(), caller, id); !allowed) {
        return staff_internal_error(allowed.error());
    } else if (!*allowed) {
        return ApiErrorReply(403, "Insufficient permissions");
    }
    // A new role is checked only when one is sent. This comes on top of the check on the member's
    // present role, so a caller needs both to pass.
    if (body->role_id) {
        auto allowed = role_assignment_allowed(tx->conn(), caller, *body->role_id);
        if (!allowed) return staff_internal_error(allowed.error());
        if (!*allowed) return ApiErrorReply(403, "Insufficient permissions");
    }

    // Unlike the other columns, outlet_id is set without COALESCE, because NULL must be able to
    // clear it. The value is therefore worked out here: no outlet_ids keeps the current outlet, []
    // gives NULL, and ["B", "C"] gives "B".
    std::optional<std::string> outlet_id = (*current)->outlet_id;
    if (body->outlet_ids) {
        outlet_id = body->outlet_ids->empty() ? std::nullopt : std::optional<std::string>(body->outlet_ids->front());
    }
    // Absent and false must differ: absent binds NULL, so COALESCE keeps the stored flag, while
    // false binds 0, which is not NULL and deactivates the member.
    std::optional<std::int64_t> is_active;
    if (body->is_active) is_active = *body->is_active ? 1 : 0;
    const std::string now = format_rfc3339_offset(state.clock.now());
    auto updated = tx->conn().execute(
        "UPDATE staff_members SET name = COALESCE(?, name), staff_code = COALESCE(?, staff_code), role_id = "
        "COALESCE(?, role_id), is_active = COALESCE(?, is_active), outlet_id = ?, pin_hash = COALESCE(?, pin_hash), "
        "updated_at = ? WHERE id = ? AND business_id = ?",
        body->name, body->quick_code, body->role_id, is_active, outlet_id, hash, now, id, caller.business_id);
    // The count of changed rows needs no test here, since the row was found under the same write
    // lock.
    if (!updated) return staff_internal_error(updated.error());
    if (auto r = sync::record_sync_operation(tx->conn(), "staff_member", id, sync::kUpsert); !r)
        return staff_internal_error(r.error());
    if (auto r = tx->commit(); !r) return staff_internal_error(r.error());
    refresh_inactive_staff(state);
    return read_back(*state.pool, id, 200);
}

Response delete_staff(AppState& state, Request& request) {
    const std::string id = id_param(request);
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return staff_internal_error(tx.error());
    // An unknown id passes this check and gets its 404 from the count of deleted rows below.
    if (auto allowed = member_change_allowed(tx->conn(), *request.claims, id); !allowed) {
        return staff_internal_error(allowed.error());
    } else if (!*allowed) {
        return ApiErrorReply(403, "Insufficient permissions");
    }
    // Removed for good; rows of other tables that still refer to the member
    // make the database refuse.
    auto deleted = tx->conn().execute("DELETE FROM staff_members WHERE id = ? AND business_id = ?", id,
                                      request.claims->business_id);
    if (!deleted) return staff_internal_error(deleted.error());
    if (*deleted == 0) return staff_not_found();
    // Reached only when a row was really deleted, so a 404 records no sync operation.
    if (auto r = sync::record_sync_operation(tx->conn(), "staff_member", id, sync::kDelete); !r)
        return staff_internal_error(r.error());
    if (auto r = tx->commit(); !r) return staff_internal_error(r.error());
    refresh_inactive_staff(state);
    return Response::empty(204);
}

Response reset_staff_pin(AppState& state, Request& request) {
    const std::string id = id_param(request);
    const Claims& caller = *request.claims;
    // Answers 404 early, before the cost of a bcrypt hash is spent on a member who does not exist.
    auto exists = state.pool->query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM staff_members WHERE id = ? AND business_id = ?)", id, caller.business_id);
    if (!exists) return staff_internal_error(exists.error());
    if (*exists == 0) return staff_not_found();
    {
        // The block limits the life of the connection handle, so it is gone before the slow hash
        // and before begin_immediate asks the pool for a transaction.
        auto conn = state.pool->acquire();
        if (!conn) return staff_internal_error(conn.error());
        auto allowed = member_change_allowed(**conn, caller, id);
        if (!allowed) return staff_internal_error(allowed.error());
        if (!*allowed) return ApiErrorReply(403, "Insufficient permissions");
    }

    const std::string pin = generate_temporary_pin();
    auto hash = hash_password(pin);
    if (!hash) return hashing_error(hash.error());

    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return staff_internal_error(tx.error());
    const std::string now = format_rfc3339_offset(state.clock.now());
    // The new PIN also ends a lock-out.
    auto updated = tx->conn().execute(
        "UPDATE staff_members SET pin_hash = ?, pin_failed_attempts = 0, pin_locked_until = NULL, updated_at = ? "
        "WHERE id = ? AND business_id = ?",
        *hash, now, id, caller.business_id);
    if (!updated) return staff_internal_error(updated.error());
    if (*updated == 0) return staff_not_found();  // deleted since the check
    // The new hash goes out as an ordinary upsert of the member, in the same transaction as the
    // change.
    if (auto r = sync::record_sync_operation(tx->conn(), "staff_member", id, sync::kUpsert); !r)
        return staff_internal_error(r.error());
    if (auto r = tx->commit(); !r) return staff_internal_error(r.error());
    // The PIN exists in clear only in this reply.
    return Response::json(200, json::to_json(TemporaryPasswordResponse{pin}));
}

void register_staff_routes(RouteBinder& binder, const AppStatePtr& state) {
    // Wraps each handler so that it may dereference the claims without a test of its own. The
    // lambda copies the AppStatePtr, which keeps the state alive for as long as the route exists,
    // though handlers take a plain reference.
    auto bind = [&](std::string_view method, std::string_view pattern, Response (*handler)(AppState&, Request&),
                    bool hashes) {
        binder.bind(
            method, pattern,
            [state, handler](Request& request) {
                if (!request.claims) return Response::empty(401);
                return handler(*state, request);
            },
            // bcrypt must not hold up the I/O threads.
            RouteOptions{.blocking = hashes});
    };
    // The last argument is true for the handlers that call hash_password. It is fixed per route,
    // so PUT is marked blocking even for a request that sends no PIN. A new handler that hashes
    // must pass true as well.
    bind("GET", "/staff", list_staff, false);
    bind("GET", "/staff/:id", get_staff, false);
    bind("POST", "/staff", create_staff, true);
    bind("PUT", "/staff/:id", update_staff, true);
    bind("DELETE", "/staff/:id", delete_staff, false);
    bind("POST", "/staff/:id/reset-password", reset_staff_pin, true);
}

}  // namespace plivon::server
