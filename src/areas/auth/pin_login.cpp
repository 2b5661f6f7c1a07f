// Staff PIN login with its lockout: from the fifth wrong PIN in a row the
// staff member is locked out for 15 minutes.
//
// The PIN is verified outside any transaction (bcrypt is slow on purpose).
// The lockout columns are then read again and changed inside one immediate
// transaction, so concurrent attempts are each counted and none of them
// slips past a lock that another one has just set.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access/claims.hpp"
#include "access/outlet_guards.hpp"
#include "access/password_hash.hpp"
#include "access/permissions.hpp"
#include "access/tokens.hpp"
#include "areas/auth/login_events.hpp"
#include "areas/auth/records.hpp"
#include "areas/auth/service.hpp"
#include "areas/auth/store.hpp"
#include "areas/common/error.hpp"
#include "areas/staff/service.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"

namespace plivon::auth {
namespace {

using SystemTime = std::chrono::system_clock::time_point;

common::Error invalid_pin() { return refusal(common::Error::Kind::unauthorized, "Invalid PIN or Quick Code"); }

// RFC 3339 date-time with an offset (a bare "YYYY-MM-DD HH:MM:SS" is not one).
std::optional<SystemTime> parse_rfc3339(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const char last = text.back();
    const bool zulu = last == 'Z' || last == 'z';
    const bool offset = text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-') &&
                        text[text.size() - 3] == ':';
    if (!zulu && !offset) return std::nullopt;
    return base::parse_timestamp(text);
}

// The active lock of a row at `now`: its end and the whole seconds left.
struct ActiveLock {
    std::string until_text;
    std::int64_t seconds_left = 0;
};
std::optional<ActiveLock> active_lock(const std::optional<std::string>& locked_until, SystemTime now) {
    if (!locked_until) return std::nullopt;
    const auto until = parse_rfc3339(*locked_until);
    if (!until || !(now < *until)) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*until - now).count();
    return ActiveLock{*locked_until, std::max<std::int64_t>(left, 0)};
}

common::Error locked(const ActiveLock& lock) {
    const std::int64_t minutes = (lock.seconds_left + 59) / 60;
    return refusal(common::Error::Kind::too_many_requests,
                   "Account locked. Try again in " + std::to_string(minutes) + " minute(s).")
        .with("locked_until", lock.until_text)
        .with("retry_after_seconds", lock.seconds_left);
}

enum class CountOutcome { counted, reset, locked };
struct CountResult {
    CountOutcome outcome = CountOutcome::counted;
    std::optional<ActiveLock> lock;  // for `locked`
};

// Counts a wrong PIN (raising the count and setting the lock on the fifth),
// or resets the count after a right one, on the row as it stands now. A lock
// that a concurrent attempt set meanwhile wins: nothing changes and the
// attempt is answered as locked.
std::expected<CountResult, db::DbError> update_lockout(db::DbPool& pool, const std::string& staff_id, bool correct,
                                                       SystemTime now) {
    auto tx = db::begin_immediate(pool);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto row = store::lockout_of(tx->conn(), staff_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(db::DbError::row_not_found());
    if (auto lock = active_lock((*row)->pin_locked_until, now)) {
        return CountResult{CountOutcome::locked, std::move(lock)};
    }
    if (correct) {
        if (auto r = staff::clear_pin_failures(tx->conn(), staff_id); !r) return std::unexpected(std::move(r.error()));
    } else {
        const std::int64_t count = static_cast<std::int64_t>((*row)->pin_failed_attempts) + 1;
        std::optional<std::string> lock_end;
        if (count >= kPinLockThreshold)
            lock_end = base::format_rfc3339_offset(now + std::chrono::seconds(kPinLockSeconds));
        if (auto r = staff::set_pin_failures(tx->conn(), staff_id,
                                             std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max()),
                                             lock_end);
            !r)
            return std::unexpected(std::move(r.error()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    return CountResult{correct ? CountOutcome::reset : CountOutcome::counted, std::nullopt};
}

// The business of the login (the server's first when none is named), the
// staff member behind the quick code with the role its `role_id` names, and
// a named outlet checked to be one of the business: read on one connection,
// before anything is written or counted.
struct LoginTarget {
    std::string business_id;
    StaffLoginRow staff;
    MemberRole role;
};
std::expected<LoginTarget, common::Error> find_login_target(db::Connection& conn, const PinLoginRequest& request) {
    std::string business_id = request.business_id;
    if (business_id.empty()) {
        auto first = store::first_business(conn);
        if (!first) return std::unexpected(common::Error::database(first.error()));
        if (!*first)
            return std::unexpected(refusal(common::Error::Kind::unavailable, "No business configured on this server"));
        business_id = std::move(**first);
    }
    auto found = store::staff_for_pin_login(conn, request.quick_code, business_id);
    if (!found) return std::unexpected(common::Error::database(found.error()));
    if (!*found) return std::unexpected(invalid_pin());

    // An outlet named by the request must be one of the business: it goes
    // into the token, the selected outlet and the login events.
    if (request.outlet_id && !request.outlet_id->empty()) {
        auto own = access::is_business_outlet(conn, *request.outlet_id, business_id);
        if (!own) return std::unexpected(common::Error::database(own.error()));
        if (!*own) return std::unexpected(common::Error::invalid(access::kUnknownOutletText));
    }
    auto role = member_role(conn, (*found)->role_id, business_id);
    if (!role) return std::unexpected(common::Error::database(role.error()));
    return LoginTarget{std::move(business_id), std::move(**found), std::move(*role)};
}

}  // namespace

std::expected<PinLoginResponse, common::Error> pin_login(runtime::AppState& state, const PinLoginRequest& request) {
    // The business, the staff member and the named outlet.
    auto target = on_connection(*state.pool, [&](db::Connection& conn) { return find_login_target(conn, request); });
    if (!target) return std::unexpected(std::move(target.error()));
    const std::string& business_id = target->business_id;
    const StaffLoginRow& staff = target->staff;
    const MemberRole& role = target->role;

    // The outlet of this attempt: the named one, else the staff member's.
    std::optional<std::string> outlet = request.outlet_id ? request.outlet_id : staff.outlet_id;
    const std::optional<std::string_view> event_outlet = outlet ? std::optional<std::string_view>(*outlet)
                                                                : std::nullopt;
    auto record = [&](std::string_view type, std::optional<std::string_view> reason) {
        record_login_event(state, business_id, staff.id, event_outlet, type, reason);
    };

    // A lock still running refuses before the PIN is even checked.
    if (auto lock = active_lock(staff.pin_locked_until, state.clock.now())) {
        record("login_failed", "locked");
        return std::unexpected(locked(*lock));
    }

    const bool correct = staff.pin_hash && !staff.pin_hash->empty() &&
                         access::verify_password(request.pin, *staff.pin_hash);

    // Count or reset. A count that cannot be kept refuses the attempt:
    // otherwise a failing database would allow unlimited guesses.
    auto counted = update_lockout(*state.pool, staff.id, correct, state.clock.now());
    if (!counted) {
        if (!correct) record("login_failed", "wrong_pin");
        return std::unexpected(common::Error::database(counted.error()));
    }
    if (counted->outcome == CountOutcome::locked) {
        record("login_failed", "locked");
        return std::unexpected(locked(*counted->lock));
    }
    if (!correct) {
        record("login_failed", "wrong_pin");
        return std::unexpected(invalid_pin());
    }
    if (request.outlet_id && staff.outlet_id && *request.outlet_id != *staff.outlet_id &&
        !access::is_owner_or_admin(role.slug)) {
        record("login_failed", "wrong_outlet");
        return std::unexpected(
            refusal(common::Error::Kind::forbidden, "This staff member belongs to a different outlet."));
    }

    // Permissions, the terminal's selection and the token.
    auto permissions = parse_role_permissions(state, role);
    runtime::cloud_state_set(state, runtime::keys::kSelectedBusinessId, business_id);
    if (outlet) runtime::cloud_state_set(state, runtime::keys::kSelectedOutletId, *outlet);
    access::Claims claims = access::new_claims(staff.id, staff.organization_id, business_id, outlet, role.slug,
                                               std::nullopt, kStaffTokenDays, state.clock.now());
    claims.permissions = permissions;
    auto token = sign_claims(state, claims);
    if (!token) return std::unexpected(std::move(token.error()));

    record("login", std::nullopt);
    purge_old_login_events(state);

    PinLoginResponse reply;
    reply.token = std::move(*token);
    reply.staff_member.id = staff.id;
    reply.staff_member.name = staff.name;
    reply.staff_member.role_slug = role.slug;
    reply.staff_member.permissions = std::move(permissions);
    if (outlet) reply.staff_member.outlet_ids.push_back(*outlet);
    reply.staff_member.default_landing_page = role.default_landing_page;
    return reply;
}

}  // namespace plivon::auth
