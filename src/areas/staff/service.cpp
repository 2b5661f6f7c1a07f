#include "areas/staff/service.hpp"
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "access/member_standing.hpp"
#include "access/outlet_guards.hpp"
#include "access/password_hash.hpp"
#include "access/permissions.hpp"
#include "areas/common/error.hpp"
#include "areas/roles/service.hpp"
#include "areas/staff/records.hpp"
#include "areas/staff/store.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/rare_cache.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"

namespace plivon::staff {
namespace {

constexpr std::string_view kStaffNotFound = "Staff not found";

using common::Error;

Error hashing_error(const std::string& detail) {
    return Error::internal("encountered unexpected or invalid data: bcrypt: " + detail);
}

constexpr std::string_view kRoleNotFound = "Role not found";

// A caller may hand a staff member only a role whose rights it holds
// itself: the member's PIN would otherwise sign the caller in with more.
std::expected<void, Error> require_grantable_role(db::Connection& conn, const access::Claims& caller,
                                                  std::string_view role_id) {
    if (access::is_owner_or_admin(caller.role)) return {};
    auto granted = roles::granted_by_role_id(conn, role_id, caller.business_id);
    if (!granted) return std::unexpected(Error::database(granted.error()));
    if (auto lacking = roles::permissions_beyond(caller, *granted); !lacking.empty())
        return std::unexpected(roles::grant_refused(lacking));
    return {};
}

// The role a body gives a member, by its id or its slug, and the id the
// member is stored with: a member named by a slug would lose its role to a
// rename, and take another's rights from the next role of that slug. No
// caller, owners included, may name a role of another business (403) or a
// text that names no role of its own business (400: the member would sign
// in with the fallback rights); a caller that is not owner or admin may not
// give the owner or admin role, nor one with rights it lacks.
std::expected<std::string, Error> assignable_role_id(db::Connection& conn, const access::Claims& caller,
                                                     const std::string& given) {
    auto foreign = store::role_of_other_business(conn, given, caller.business_id);
    if (!foreign) return std::unexpected(Error::database(foreign.error()));
    if (*foreign) return std::unexpected(Error::forbidden());
    auto stored = roles::role_id_to_store(conn, caller.business_id, given, std::nullopt);
    if (!stored) return std::unexpected(Error::database(stored.error()));
    std::string role_id = stored->value_or(given);
    auto named = roles::names_a_role(conn, role_id, caller.business_id);
    if (!named) return std::unexpected(Error::database(named.error()));
    if (!*named) return std::unexpected(Error::invalid(kRoleNotFound));
    if (access::is_owner_or_admin(caller.role)) return role_id;
    auto privileged = store::role_is_owner_or_admin(conn, role_id, caller.business_id);
    if (!privileged) return std::unexpected(Error::database(privileged.error()));
    if (*privileged) return std::unexpected(Error::forbidden());
    if (auto ok = require_grantable_role(conn, caller, role_id); !ok) return std::unexpected(ok.error());
    return role_id;
}

// A caller that is not owner or admin changes, resets or deletes only a
// member whose role's rights it holds itself: a new PIN would sign the
// caller in with more, and the rest would take from someone above it what
// the owner gave. The staff row of an owner or admin stays out of its reach
// whatever that role lists.
std::expected<void, Error> require_member_within_rights(db::Connection& conn, const access::Claims& caller,
                                                        const StaffMember& member) {
    if (access::is_owner_or_admin(caller.role)) return {};
    if (auto ok = require_grantable_role(conn, caller, member.role_id.value_or("")); !ok) return ok;
    auto privileged = store::member_is_owner_or_admin(conn, member.id, caller.business_id);
    if (!privileged) return std::unexpected(Error::database(privileged.error()));
    if (*privileged) return std::unexpected(Error::forbidden());
    return {};
}

// An outlet given to a member must be one of the caller's business.
std::expected<void, Error> require_own_outlet(db::Connection& conn, const std::optional<std::string>& outlet_id,
                                              std::string_view business_id) {
    if (!outlet_id) return {};
    auto own = access::is_business_outlet(conn, *outlet_id, business_id);
    if (!own) return std::unexpected(Error::database(own.error()));
    if (!*own) return std::unexpected(Error::invalid(access::kUnknownOutletText));
    return {};
}

// Reads a member back on the writing transaction's connection.
std::expected<StaffMember, Error> read_back(db::Connection& conn, std::string_view id, std::string_view business_id) {
    auto row = store::member_by_id(conn, id, business_id);
    if (!row) return std::unexpected(Error::database(row.error()));
    if (!*row) return std::unexpected(Error::database(db::DbError::row_not_found()));
    return std::move(**row);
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

std::expected<std::vector<StaffMember>, Error> list_staff(runtime::AppState& state, const access::Claims& caller) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()));
    // No filter on is_active or deleted_at: deactivated and deleted members
    // are listed too.
    auto rows = store::members_of_business(**conn, caller.business_id);
    if (!rows) return std::unexpected(Error::database(rows.error()));
    return std::move(*rows);
}

std::expected<StaffMember, Error> get_staff(runtime::AppState& state, const access::Claims& caller,
                                            std::string_view id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()));
    auto row = store::member_by_id(**conn, id, caller.business_id);
    if (!row) return std::unexpected(Error::database(row.error()));
    if (!*row) return std::unexpected(Error::not_found(kStaffNotFound));
    return std::move(**row);
}

std::expected<StaffMember, Error> create_staff(runtime::AppState& state, const access::Claims& caller,
                                               const CreateStaffRequest& request) {
    store::NewMember member;
    member.name = std::string(base::trim_white_space(request.name));
    member.quick_code = std::string(base::trim_white_space(request.quick_code));
    if (member.name.empty() || member.quick_code.empty() || request.pin.empty()) {
        return std::unexpected(Error::invalid("name, quick_code and pin are required"));
    }
    if (auto refusal = access::secret_too_long("pin", request.pin)) return std::unexpected(Error::invalid(*refusal));
    member.id = base::new_uuid_v4();
    member.business_id = caller.business_id;
    member.now = base::format_rfc3339_offset(state.clock.now());
    if (!request.outlet_ids.empty()) member.outlet_id = request.outlet_ids.front();
    // Hash before taking the write lock: bcrypt is slow on purpose.
    auto hash = access::hash_password(request.pin);
    if (!hash) return std::unexpected(hashing_error(hash.error()));
    member.pin_hash = std::move(*hash);

    std::expected<StaffMember, Error> created;
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(Error::database(tx.error()));
        auto role_id = assignable_role_id(tx->conn(), caller, request.role_id);
        if (!role_id) return std::unexpected(std::move(role_id.error()));
        member.role_id = std::move(*role_id);
        if (auto ok = require_own_outlet(tx->conn(), member.outlet_id, caller.business_id); !ok)
            return std::unexpected(ok.error());
        if (auto r = store::insert_member(tx->conn(), member); !r) return std::unexpected(Error::database(r.error()));
        if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kStaffMember, member.id,
                                                   outbox::Op::kUpsert);
            !r)
            return std::unexpected(Error::database(r.error()));
        created = read_back(tx->conn(), member.id, caller.business_id);
        if (!created) return created;
        if (auto r = tx->commit(); !r) return std::unexpected(Error::database(r.error()));
    }
    return created;
}

std::expected<StaffMember, Error> update_staff(runtime::AppState& state, const access::Claims& caller,
                                               std::string_view id, const UpdateStaffRequest& request) {
    store::MemberChange change;
    // Hash before taking the write lock: bcrypt is slow on purpose.
    if (request.pin && !request.pin->empty()) {
        if (auto refusal = access::secret_too_long("pin", *request.pin))
            return std::unexpected(Error::invalid(*refusal));
        auto h = access::hash_password(*request.pin);
        if (!h) return std::unexpected(hashing_error(h.error()));
        change.pin_hash = std::move(*h);
    }

    std::expected<StaffMember, Error> updated;
    {
        // The existence check runs under the write lock, so a delete cannot
        // slip in between it and the update.
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(Error::database(tx.error()));
        auto current = store::member_by_id(tx->conn(), id, caller.business_id);
        if (!current) return std::unexpected(Error::database(current.error()));
        if (!*current) return std::unexpected(Error::not_found(kStaffNotFound));
        if (auto ok = require_member_within_rights(tx->conn(), caller, **current); !ok)
            return std::unexpected(ok.error());
        if (request.role_id) {
            auto role_id = assignable_role_id(tx->conn(), caller, *request.role_id);
            if (!role_id) return std::unexpected(std::move(role_id.error()));
            change.role_id = std::move(*role_id);
        }

        change.name = request.name;
        change.quick_code = request.quick_code;
        if (request.is_active) change.is_active = *request.is_active ? 1 : 0;
        change.outlet_id = (*current)->outlet_id;
        if (request.outlet_ids) {
            change.outlet_id = request.outlet_ids->empty() ? std::nullopt
                                                           : std::optional<std::string>(request.outlet_ids->front());
            if (auto ok = require_own_outlet(tx->conn(), change.outlet_id, caller.business_id); !ok)
                return std::unexpected(ok.error());
        }
        change.now = base::format_rfc3339_offset(state.clock.now());
        if (auto r = store::update_member(tx->conn(), id, caller.business_id, change); !r)
            return std::unexpected(Error::database(r.error()));
        if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kStaffMember, id, outbox::Op::kUpsert);
            !r)
            return std::unexpected(Error::database(r.error()));
        updated = read_back(tx->conn(), id, caller.business_id);
        if (!updated) return updated;
        if (auto r = tx->commit(); !r) return std::unexpected(Error::database(r.error()));
    }
    access::end_refused_live_sockets(state);
    return updated;
}

std::expected<void, Error> delete_staff(runtime::AppState& state, const access::Claims& caller, std::string_view id) {
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(Error::database(tx.error()));
        auto current = store::member_by_id(tx->conn(), id, caller.business_id);
        if (!current) return std::unexpected(Error::database(current.error()));
        if (!*current) return std::unexpected(Error::not_found(kStaffNotFound));
        if (auto ok = require_member_within_rights(tx->conn(), caller, **current); !ok)
            return std::unexpected(ok.error());
        // Removed for good; rows of other tables that still refer to the
        // member make the database refuse.
        auto deleted = store::delete_member(tx->conn(), id, caller.business_id);
        if (!deleted) return std::unexpected(Error::database(deleted.error()));
        if (*deleted == 0) return std::unexpected(Error::not_found(kStaffNotFound));
        if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kStaffMember, id, outbox::Op::kDelete);
            !r)
            return std::unexpected(Error::database(r.error()));
        if (auto r = tx->commit(); !r) return std::unexpected(Error::database(r.error()));
    }
    access::end_refused_live_sockets(state);
    return {};
}

std::expected<TemporaryPasswordResponse, Error> reset_staff_pin(runtime::AppState& state, const access::Claims& caller,
                                                                std::string_view id) {
    // Hashing takes a quarter of a second: it happens before the write lock
    // is taken, so other writers do not wait for it.
    TemporaryPasswordResponse reply{generate_temporary_pin()};
    auto hash = access::hash_password(reply.temporary_password);
    if (!hash) return std::unexpected(hashing_error(hash.error()));

    // The member's existence, the caller's right over it and the write are
    // one read-modify-write under the write lock, on one connection.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(Error::database(tx.error()));
    auto current = store::member_by_id(tx->conn(), id, caller.business_id);
    if (!current) return std::unexpected(Error::database(current.error()));
    if (!*current) return std::unexpected(Error::not_found(kStaffNotFound));
    if (auto ok = require_member_within_rights(tx->conn(), caller, **current); !ok) return std::unexpected(ok.error());
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    auto updated = store::replace_pin(tx->conn(), id, caller.business_id, *hash, now);
    if (!updated) return std::unexpected(Error::database(updated.error()));
    if (*updated == 0) return std::unexpected(Error::not_found(kStaffNotFound));
    if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kStaffMember, id, outbox::Op::kUpsert); !r)
        return std::unexpected(Error::database(r.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(Error::database(r.error()));
    return reply;
}

std::expected<std::int64_t, db::DbError> replace_role_slugs_with_ids(db::DbPool& pool) {
    return db::run_in_transaction(pool, [](db::Connection& conn) { return store::replace_role_slugs_with_ids(conn); });
}

std::optional<std::string> staff_name(const db::RareRead& rare, std::string_view staff_id) {
    static db::RareCache<std::optional<std::string>> names;
    auto name = names.get(rare, staff_id, [&] { return store::member_name(rare.conn(), staff_id); });
    if (!name) return std::nullopt;
    return *name;
}

}  // namespace plivon::staff
