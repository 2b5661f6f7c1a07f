#include "areas/staff/service.hpp"

#include <crypt.h>
#include <openssl/rand.h>

#include <cstring>
#include <random>

#include "base/text.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "http/api_error.hpp"
#include "http/body_reader.hpp"
#include "time/business_time.hpp"
#include "json/writer.hpp"
#include "access/password_hash.hpp"
#include "access/permissions.hpp"
#include "access/route_table.hpp"
#include "outbox/recorder.hpp"
#include "base/time_format.hpp"
#include "base/ids.hpp"

namespace plivon::staff {
namespace {

constexpr std::string_view kSelectStaff =
    "SELECT id, business_id, name, staff_code AS quick_code, role_id, is_active, outlet_id, created_at, updated_at "
    "FROM staff_members";

// Failures of these routes: 500 with the failure's own text.
http::Response staff_internal_error(std::string_view text) { return http::ApiErrorReply::internal(text); }
http::Response staff_internal_error(const db::DbError& e) { return staff_internal_error(e.text()); }
http::Response staff_not_found() { return http::ApiErrorReply(404, "Staff not found"); }

http::Response hashing_error(const std::string& detail) {
    return staff_internal_error("encountered unexpected or invalid data: bcrypt: " + detail);
}

std::string id_param(const http::Request& request) { return std::string(request.param("id").value_or("")); }

// A caller that is not owner or admin may not give a staff member the role
// of an owner or admin (by id or by slug), nor a role of another business.
std::expected<bool, db::DbError> role_assignment_allowed(db::Connection& conn, const access::Claims& caller,
                                                         std::string_view role_id) {
    if (access::is_owner_or_admin(caller.role)) return true;
    if (role_id == "owner" || role_id == "admin") return false;
    auto foreign = conn.query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM roles WHERE id = ? AND business_id <> ?)", role_id, caller.business_id);
    if (!foreign) return std::unexpected(std::move(foreign.error()));
    if (*foreign != 0) return false;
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
std::expected<bool, db::DbError> member_change_allowed(db::Connection& conn, const access::Claims& caller,
                                                       std::string_view staff_id) {
    if (access::is_owner_or_admin(caller.role)) return true;
    auto privileged = conn.query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM staff_members sm JOIN roles r ON (r.id = sm.role_id OR r.slug = sm.role_id) "
        "AND r.business_id = sm.business_id WHERE sm.id = ? AND sm.business_id = ? AND r.slug IN ('owner', 'admin')) "
        "OR EXISTS(SELECT 1 FROM staff_members WHERE id = ? AND business_id = ? AND role_id IN ('owner', 'admin'))",
        staff_id, caller.business_id, staff_id, caller.business_id);
    if (!privileged) return std::unexpected(std::move(privileged.error()));
    return *privileged == 0;
}

http::Response read_back(db::DbPool& pool, const std::string& id, unsigned status) {
    auto row = pool.query_one<StaffMember>(std::string(kSelectStaff) + " WHERE id = ?", id);
    if (!row) return staff_internal_error(row.error());
    if (!*row) return staff_internal_error(db::DbError::row_not_found());
    return http::Response::json(status, json::to_json(**row));
}

}  // namespace

std::string generate_temporary_pin() {
    std::string pin;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t value = 0;
        base::random_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
        pin.push_back(static_cast<char>('0' + value % 10));
    }
    return pin;
}

http::Response list_staff(runtime::AppState& state, http::Request& request) {
    // No filter on is_active or deleted_at: deactivated and deleted members
    // are listed too.
    auto rows = state.pool->query_all<StaffMember>(std::string(kSelectStaff) + " WHERE business_id = ?",
                                                   request.caller->business_id);
    if (!rows) return staff_internal_error(rows.error());
    return http::Response::json(200, json::to_json(*rows));
}

http::Response get_staff(runtime::AppState& state, http::Request& request) {
    auto row = state.pool->query_one<StaffMember>(std::string(kSelectStaff) + " WHERE id = ? AND business_id = ?",
                                                  id_param(request), request.caller->business_id);
    if (!row) return staff_internal_error(row.error());
    if (!*row) return staff_not_found();
    return http::Response::json(200, json::to_json(**row));
}

http::Response create_staff(runtime::AppState& state, http::Request& request) {
    auto body = http::read_json_body<CreateStaffRequest>(request);
    if (!body) return std::move(body.error());
    const access::Claims& caller = *request.caller;
    const std::string name(base::trim_white_space(body->name));
    const std::string quick_code(base::trim_white_space(body->quick_code));
    if (name.empty() || quick_code.empty() || body->pin.empty()) {
        return http::ApiErrorReply(400, "name, quick_code and pin are required");
    }
    const std::string id = base::new_uuid_v4();
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    auto hash = access::hash_password(body->pin);
    if (!hash) return hashing_error(hash.error());
    std::optional<std::string> outlet_id;
    if (!body->outlet_ids.empty()) outlet_id = body->outlet_ids.front();

    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return staff_internal_error(tx.error());
    auto allowed = role_assignment_allowed(tx->conn(), caller, body->role_id);
    if (!allowed) return staff_internal_error(allowed.error());
    if (!*allowed) return http::ApiErrorReply(403, "Insufficient permissions");
    // A quick code already used in the business fails here on the unique
    // index; nothing of the write remains.
    auto inserted = tx->conn().execute(
        "INSERT INTO staff_members (id, business_id, name, staff_code, pin_hash, role_id, is_active, outlet_id, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?)",
        id, caller.business_id, name, quick_code, *hash, body->role_id, outlet_id, now, now);
    if (!inserted) return staff_internal_error(inserted.error());
    if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kStaffMember, id, outbox::Op::kUpsert); !r)
        return staff_internal_error(r.error());
    if (auto r = tx->commit(); !r) return staff_internal_error(r.error());
    access::refresh_inactive_staff(state);
    return read_back(*state.pool, id, 201);
}

http::Response update_staff(runtime::AppState& state, http::Request& request) {
    auto body = http::read_json_body<UpdateStaffRequest>(request);
    if (!body) return std::move(body.error());
    const access::Claims& caller = *request.caller;
    const std::string id = id_param(request);

    // Hash before taking the write lock: bcrypt is slow on purpose.
    std::optional<std::string> hash;
    if (body->pin && !body->pin->empty()) {
        auto h = access::hash_password(*body->pin);
        if (!h) return hashing_error(h.error());
        hash = std::move(*h);
    }

    // The existence check runs under the write lock, so a delete cannot slip
    // in between it and the update.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return staff_internal_error(tx.error());
    auto current = tx->conn().query_one<StaffMember>(std::string(kSelectStaff) + " WHERE id = ? AND business_id = ?",
                                                     id, caller.business_id);
    if (!current) return staff_internal_error(current.error());
    if (!*current) return staff_not_found();
    if (auto allowed = member_change_allowed(tx->conn(), caller, id); !allowed) {
        return staff_internal_error(allowed.error());
    } else if (!*allowed) {
        return http::ApiErrorReply(403, "Insufficient permissions");
    }
    if (body->role_id) {
        auto allowed = role_assignment_allowed(tx->conn(), caller, *body->role_id);
        if (!allowed) return staff_internal_error(allowed.error());
        if (!*allowed) return http::ApiErrorReply(403, "Insufficient permissions");
    }

    std::optional<std::string> outlet_id = (*current)->outlet_id;
    if (body->outlet_ids) {
        outlet_id = body->outlet_ids->empty() ? std::nullopt : std::optional<std::string>(body->outlet_ids->front());
    }
    std::optional<std::int64_t> is_active;
    if (body->is_active) is_active = *body->is_active ? 1 : 0;
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    auto updated = tx->conn().execute(
        "UPDATE staff_members SET name = COALESCE(?, name), staff_code = COALESCE(?, staff_code), role_id = "
        "COALESCE(?, role_id), is_active = COALESCE(?, is_active), outlet_id = ?, pin_hash = COALESCE(?, pin_hash), "
        "updated_at = ? WHERE id = ? AND business_id = ?",
        body->name, body->quick_code, body->role_id, is_active, outlet_id, hash, now, id, caller.business_id);
    if (!updated) return staff_internal_error(updated.error());
    if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kStaffMember, id, outbox::Op::kUpsert); !r)
        return staff_internal_error(r.error());
    if (auto r = tx->commit(); !r) return staff_internal_error(r.error());
    access::refresh_inactive_staff(state);
    return read_back(*state.pool, id, 200);
}

http::Response delete_staff(runtime::AppState& state, http::Request& request) {
    const std::string id = id_param(request);
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return staff_internal_error(tx.error());
    if (auto allowed = member_change_allowed(tx->conn(), *request.caller, id); !allowed) {
        return staff_internal_error(allowed.error());
    } else if (!*allowed) {
        return http::ApiErrorReply(403, "Insufficient permissions");
    }
    // Removed for good; rows of other tables that still refer to the member
    // make the database refuse.
    auto deleted = tx->conn().execute("DELETE FROM staff_members WHERE id = ? AND business_id = ?", id,
                                      request.caller->business_id);
    if (!deleted) return staff_internal_error(deleted.error());
    if (*deleted == 0) return staff_not_found();
    if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kStaffMember, id, outbox::Op::kDelete); !r)
        return staff_internal_error(r.error());
    if (auto r = tx->commit(); !r) return staff_internal_error(r.error());
    access::refresh_inactive_staff(state);
    return http::Response::empty(204);
}

http::Response reset_staff_pin(runtime::AppState& state, http::Request& request) {
    const std::string id = id_param(request);
    const access::Claims& caller = *request.caller;
    // Hashing takes a quarter of a second: it happens before the write lock
    // is taken, so other writers do not wait for it.
    const std::string pin = generate_temporary_pin();
    auto hash = access::hash_password(pin);
    if (!hash) return hashing_error(hash.error());

    // The member's existence, the caller's right over it and the write are
    // one read-modify-write under the write lock, on one connection.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return staff_internal_error(tx.error());
    auto exists = tx->conn().query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM staff_members WHERE id = ? AND business_id = ?)", id, caller.business_id);
    if (!exists) return staff_internal_error(exists.error());
    if (*exists == 0) return staff_not_found();
    auto allowed = member_change_allowed(tx->conn(), caller, id);
    if (!allowed) return staff_internal_error(allowed.error());
    if (!*allowed) return http::ApiErrorReply(403, "Insufficient permissions");
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    // The new PIN also ends a lock-out.
    auto updated = tx->conn().execute(
        "UPDATE staff_members SET pin_hash = ?, pin_failed_attempts = 0, pin_locked_until = NULL, updated_at = ? "
        "WHERE id = ? AND business_id = ?",
        *hash, now, id, caller.business_id);
    if (!updated) return staff_internal_error(updated.error());
    if (*updated == 0) return staff_not_found();
    if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kStaffMember, id, outbox::Op::kUpsert); !r)
        return staff_internal_error(r.error());
    if (auto r = tx->commit(); !r) return staff_internal_error(r.error());
    // The PIN exists in clear only in this reply.
    return http::Response::json(200, json::to_json(TemporaryPasswordResponse{pin}));
}


}  // namespace plivon::staff
