// Staff PIN login with its lockout: from the fifth wrong PIN in a row the
// staff member is locked out for 15 minutes.
//
// The PIN is verified outside any transaction (bcrypt is slow on purpose).
// The lockout columns are then read again and changed inside one immediate
// transaction, so concurrent attempts are each counted and none of them
// slips past a lock that another one has just set.

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "areas/staff/service.hpp"
#include "base/log.hpp"
#include "base/time_format.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"

namespace plivon::auth {
namespace {

using SystemTime = std::chrono::system_clock::time_point;

constexpr std::string_view kStaffQuery =
    "SELECT s.id, s.name, s.pin_hash, s.outlet_id, COALESCE(r.slug, 'staff') as role_slug, r.permissions,\n"
    "COALESCE(b.organization_id, '') as organization_id,\n"
    "s.pin_failed_attempts, s.pin_locked_until, r.default_landing_page\n"
    "FROM staff_members s\n"
    "LEFT JOIN roles r\n"
    "ON (s.role_id = r.id OR s.role_id = r.slug)\n"
    "AND r.business_id = s.business_id\n"
    "LEFT JOIN businesses b ON s.business_id = b.id\n"
    "WHERE UPPER(s.staff_code) = UPPER(?) AND s.business_id = ? AND s.is_active = 1\n"
    "AND s.deleted_at IS NULL";

struct LockoutRow {
    std::int32_t pin_failed_attempts = 0;
    std::optional<std::string> pin_locked_until;
};
BOOST_DESCRIBE_STRUCT(LockoutRow, (), (pin_failed_attempts, pin_locked_until))

http::Response invalid_pin() { return http::ApiErrorReply(401, "Invalid PIN or Quick Code"); }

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

http::Response locked_reply(const ActiveLock& lock) {
    const std::int64_t minutes = (lock.seconds_left + 59) / 60;
    return http::ApiErrorReply(429, "Account locked. Try again in " + std::to_string(minutes) + " minute(s).")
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
    auto row = tx->conn().query_one<LockoutRow>(
        "SELECT pin_failed_attempts, pin_locked_until FROM staff_members WHERE id = ?", staff_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(db::DbError::row_not_found());
    if (auto lock = active_lock((*row)->pin_locked_until, now)) {
        return CountResult{CountOutcome::locked, std::move(lock)};
    }
    if (correct) {
        auto r = tx->conn().execute(
            "UPDATE staff_members SET pin_failed_attempts = 0, pin_locked_until = NULL WHERE id = ?", staff_id);
        if (!r) return std::unexpected(std::move(r.error()));
    } else {
        const std::int64_t count = static_cast<std::int64_t>((*row)->pin_failed_attempts) + 1;
        std::optional<std::string> lock_end;
        if (count >= kPinLockThreshold)
            lock_end = base::format_rfc3339_offset(now + std::chrono::seconds(kPinLockSeconds));
        auto r = tx->conn().execute(
            "UPDATE staff_members SET pin_failed_attempts = ?, pin_locked_until = ? WHERE id = ?",
            std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max()), lock_end, staff_id);
        if (!r) return std::unexpected(std::move(r.error()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    return CountResult{correct ? CountOutcome::reset : CountOutcome::counted, std::nullopt};
}

}  // namespace

http::Response pin_login(runtime::AppState& state, http::Request& request) {
    auto body = http::read_json_body<auth::PinLoginRequest>(request);
    if (!body) return std::move(body.error());

    // 1. Business.
    std::string business_id = body->business_id;
    if (business_id.empty()) {
        auto first = state.pool->query_one<std::string>("SELECT id FROM businesses LIMIT 1");
        if (!first) return db_error_reply(first.error());
        if (!*first) return http::ApiErrorReply(503, "No business configured on this server");
        business_id = std::move(**first);
    }

    // 2. Staff member.
    auto found = state.pool->query_one<StaffLoginRow>(kStaffQuery, body->quick_code, business_id);
    if (!found) return db_error_reply(found.error());
    if (!*found) return invalid_pin();
    const StaffLoginRow& staff = **found;

    // An outlet named by the request must be one of the business: it goes
    // into the token, the selected outlet and the login events. Refused
    // before anything is written or counted.
    if (body->outlet_id && !body->outlet_id->empty()) {
        auto conn = state.pool->acquire();
        if (!conn) return db_error_reply(conn.error());
        auto own = access::is_business_outlet(**conn, *body->outlet_id, business_id);
        if (!own) return db_error_reply(own.error());
        if (!*own) return access::unknown_outlet();
    }

    // 3. The outlet of this attempt.
    std::optional<std::string> outlet = body->outlet_id ? body->outlet_id : staff.outlet_id;
    const std::optional<std::string_view> event_outlet = outlet ? std::optional<std::string_view>(*outlet)
                                                                : std::nullopt;
    auto record = [&](std::string_view type, std::optional<std::string_view> reason) {
        record_login_event(state, business_id, staff.id, event_outlet, type, reason);
    };

    // 4. Lockout.
    if (auto lock = active_lock(staff.pin_locked_until, state.clock.now())) {
        record("login_failed", "locked");
        return locked_reply(*lock);
    }

    // 5. PIN.
    const bool correct = staff.pin_hash && !staff.pin_hash->empty() &&
                         access::verify_password(body->pin, *staff.pin_hash);

    // 6-7. Count or reset. A count that cannot be kept refuses the attempt:
    // otherwise a failing database would allow unlimited guesses.
    auto counted = update_lockout(*state.pool, staff.id, correct, state.clock.now());
    if (!counted) {
        if (!correct) record("login_failed", "wrong_pin");
        return db_error_reply(counted.error());
    }
    if (counted->outcome == CountOutcome::locked) {
        record("login_failed", "locked");
        return locked_reply(*counted->lock);
    }
    if (!correct) {
        record("login_failed", "wrong_pin");
        return invalid_pin();
    }
    if (body->outlet_id && staff.outlet_id && *body->outlet_id != *staff.outlet_id &&
        !access::is_owner_or_admin(staff.role_slug)) {
        record("login_failed", "wrong_outlet");
        return http::ApiErrorReply(403, "This staff member belongs to a different outlet.");
    }

    // 8-11. Permissions, selection and token.
    auto permissions = parse_role_permissions(state, staff.permissions, business_id, staff.role_slug);
    runtime::cloud_state_set(state, runtime::keys::kSelectedBusinessId, business_id);
    if (outlet) runtime::cloud_state_set(state, runtime::keys::kSelectedOutletId, *outlet);
    access::Claims claims = access::new_claims(staff.id, staff.organization_id, business_id, outlet, staff.role_slug,
                                               std::nullopt, kStaffTokenDays, state.clock.now());
    claims.permissions = permissions;
    auto token = access::sign_token(claims, state.jwt_secret);
    if (!token) return http::ApiErrorReply(500, "Token error: " + token.error());

    // 12-14.
    record("login", std::nullopt);
    purge_old_login_events(state);

    PinLoginResponse reply;
    reply.token = std::move(*token);
    reply.staff_member.id = staff.id;
    reply.staff_member.name = staff.name;
    reply.staff_member.role_slug = staff.role_slug;
    reply.staff_member.permissions = std::move(permissions);
    if (outlet) reply.staff_member.outlet_ids.push_back(*outlet);
    reply.staff_member.default_landing_page = staff.default_landing_page;
    return http::Response::json(200, json::to_json(reply));
}

}  // namespace plivon::auth
