// The sign-in routes that work on this server's own tables: the password
// sign-in's entry and its local path, first-time local set-up, session and
// business list, outlet selection, token refresh and the local password
// change.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access/claims.hpp"
#include "access/password_hash.hpp"
#include "access/permissions.hpp"
#include "access/tokens.hpp"
#include "areas/auth/records.hpp"
#include "areas/auth/service.hpp"
#include "areas/roles/service.hpp"
#include "areas/staff/service.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "time/business_time.hpp"

namespace plivon::auth {
namespace {

constexpr std::string_view kTarget = log::target::kAuth;

struct UserLoginRow {
    std::string id;
    std::string password;
    std::optional<std::string> name;
};
BOOST_DESCRIBE_STRUCT(UserLoginRow, (), (id, password, name))

struct UserRow {
    std::string id;
    std::string email;
    std::optional<std::string> name;
};
BOOST_DESCRIBE_STRUCT(UserRow, (), (id, email, name))

struct RefreshStaffRow {
    std::int64_t is_active = 0;
    std::string role_slug;
    std::optional<std::string> permissions;
};
BOOST_DESCRIBE_STRUCT(RefreshStaffRow, (), (is_active, role_slug, permissions))

std::string lookup_address(std::string_view typed) { return base::unicode_lower(base::trim_white_space(typed)); }

// The billing code of a new outlet, or none when it breaks the rule.
std::optional<std::string> billing_code(const std::optional<std::string>& given) {
    std::string code;
    if (given) code = base::unicode_upper(base::trim_white_space(*given));
    if (code.empty()) code = "BILL";
    if (code.size() > 8) return std::nullopt;
    const bool alnum = std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
    if (!alnum) return std::nullopt;
    return code;
}

http::Response json_reply(const nlohmann::json& value) {
    std::string out;
    json::write_value(out, value);
    return http::Response::json(200, std::move(out));
}

// The account behind a token still exists and, for a staff member, is active.
// Returns the refusal, or none to go on.
std::optional<http::Response> check_account(const runtime::AppState& state, const std::string& sub) {
    auto staff = state.pool->query_one<std::int64_t>(
        "SELECT is_active FROM staff_members WHERE id = ? AND deleted_at IS NULL", sub);
    if (!staff) return db_error_reply(staff.error());
    if (*staff) {
        if (**staff == 0) return http::ApiErrorReply(401, "This account is no longer active");
        return std::nullopt;
    }
    auto user = state.pool->query_one<std::int64_t>("SELECT 1 FROM users WHERE id = ?", sub);
    if (!user) return db_error_reply(user.error());
    if (!*user) return http::ApiErrorReply(401, "This account no longer exists");
    return std::nullopt;
}

}  // namespace

http::Response sign_in(runtime::AppState& state, http::Request& request) {
    auto body = http::read_json_body<auth::SignInRequest>(request);
    if (!body) return std::move(body.error());
    log::info(kTarget, "SignIn request received for user: {} in tenant: {}", log::untrusted(body->username),
              log::untrusted(body->tenant_id));
    if (is_local_mode(state)) return local_sign_in(state, *body);
    return cloud_sign_in(state, *body);
}

http::Response local_sign_in(runtime::AppState& state, const auth::SignInRequest& body) {
    const std::string email = lookup_address(body.username);
    auto account = state.pool->query_one<UserLoginRow>("SELECT id, password, name FROM users WHERE LOWER(email) = ?",
                                                       email);
    if (!account) return db_error_reply(account.error());
    // An unknown address and a wrong password get the same answer.
    if (!*account || !access::verify_password(body.password, (*account)->password)) {
        return http::ApiErrorReply(401, "Invalid email or password");
    }
    const UserLoginRow& user = **account;

    auto org = state.pool->query_one<std::string>(
        "SELECT organization_id FROM organization_members WHERE user_id = ? AND role = 'owner' LIMIT 1", user.id);
    if (!org) return db_error_reply(org.error());
    if (!*org) return http::ApiErrorReply(403, "user is not an organization owner");

    auto business = state.pool->query_one<std::string>(
        "SELECT id FROM businesses WHERE organization_id = ? ORDER BY created_at ASC LIMIT 1", **org);
    if (!business) return db_error_reply(business.error());
    if (!*business) return http::ApiErrorReply(424, "no business configured");

    auto outlet = state.pool->query_one<std::string>(
        "SELECT id FROM outlets WHERE business_id = ? AND active = 1 ORDER BY created_at ASC LIMIT 1", **business);
    if (!outlet) return db_error_reply(outlet.error());

    runtime::cloud_state_set(state, runtime::keys::kSelectedBusinessId, **business);
    if (*outlet) runtime::cloud_state_set(state, runtime::keys::kSelectedOutletId, **outlet);

    const std::string name = user.name.value_or(email);
    auto reply = issue_owner_token(state, user.id, email, name, **org, **business, *outlet);
    if (!reply) return reply.error();
    return json_reply(*reply);
}

http::Response local_setup_status(runtime::AppState& state, http::Request&) {
    auto owners = state.pool->query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM organization_members WHERE role = 'owner'");
    if (!owners) return db_error_reply(owners.error());
    return http::Response::json(200, json::to_json(LocalSetupStatus{.needs_setup = *owners == 0}));
}

http::Response local_setup(runtime::AppState& state, http::Request& request) {
    auto body = http::read_json_body<LocalSetupRequest>(request);
    if (!body) return std::move(body.error());
    if (!is_local_mode(state)) return http::ApiErrorReply(400, "local setup is only available in standalone mode");

    const std::string business_name(base::trim_white_space(body->business_name));
    const std::string owner_name(base::trim_white_space(body->owner_name));
    const std::string owner_email = lookup_address(body->owner_email);
    if (business_name.empty() || owner_name.empty() || owner_email.empty()) {
        return http::ApiErrorReply(400, "business_name, owner_name and owner_email are required");
    }
    if (body->password.size() < 8) return http::ApiErrorReply(400, "password must be at least 8 characters");
    if (auto refusal = access::secret_too_long("password", body->password)) return http::ApiErrorReply(400, *refusal);
    const auto code = billing_code(body->bill_number_prefix);
    if (!code) return http::ApiErrorReply(400, "billing code must be 1-8 uppercase letters or digits");

    constexpr std::string_view kCountOwners = "SELECT COUNT(*) FROM organization_members WHERE role = 'owner'";
    // Checked before the slow hash so a repeated set-up is refused at once;
    // checked again under the write lock below.
    auto owners = state.pool->query_scalar<std::int64_t>(kCountOwners);
    if (!owners) return db_error_reply(owners.error());
    if (*owners > 0) return http::ApiErrorReply(409, "owner account already exists");

    auto hash = access::hash_password(body->password);
    if (!hash) return hashing_error_reply(hash.error());

    const std::string org_id = base::new_uuid_v4();
    const std::string business_id = base::new_uuid_v4();
    const std::string outlet_id = base::new_uuid_v4();
    const std::string user_id = base::new_uuid_v4();
    const std::string member_id = org_id + "_" + user_id;

    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return db_error_reply(tx.error());
        auto& conn = tx->conn();
        // Two set-ups racing: only the first to take the write lock finds
        // no owner.
        auto counted = conn.query_scalar<std::int64_t>(kCountOwners);
        if (!counted) return db_error_reply(counted.error());
        if (*counted > 0) return http::ApiErrorReply(409, "owner account already exists");
        if (auto r = conn.execute("INSERT INTO organizations (id, name) VALUES (?, ?)", org_id, business_name); !r)
            return db_error_reply(r.error());
        if (auto r = conn.execute(
                "INSERT INTO businesses (id, organization_id, name, business_type) VALUES (?, ?, ?, ?)", business_id,
                org_id, business_name, "restaurant");
            !r)
            return db_error_reply(r.error());
        if (auto r = conn.execute(
                "INSERT INTO outlets (id, business_id, name, bill_number_prefix, active) VALUES (?, ?, ?, ?, 1)",
                outlet_id, business_id, business_name, *code);
            !r)
            return db_error_reply(r.error());
        if (auto r = conn.execute("INSERT INTO users (id, email, password, name) VALUES (?, ?, ?, ?)", user_id,
                                  owner_email, *hash, owner_name);
            !r)
            return db_error_reply(r.error());
        if (auto r = conn.execute(
                "INSERT INTO organization_members (id, organization_id, user_id, role) VALUES (?, ?, ?, 'owner')",
                member_id, org_id, user_id);
            !r)
            return db_error_reply(r.error());
        if (auto r = tx->commit(); !r) return db_error_reply(r.error());
    }

    if (auto seeded = roles::seed_default_roles(*state.pool, business_id); seeded) access::load_role_perms(state);
    runtime::cloud_state_set(state, runtime::keys::kSelectedBusinessId, business_id);
    runtime::cloud_state_set(state, runtime::keys::kSelectedOutletId, outlet_id);

    auto reply = issue_owner_token(state, user_id, owner_email, owner_name, org_id, business_id, outlet_id);
    if (!reply) return reply.error();
    return json_reply(*reply);
}

http::Response get_session(runtime::AppState& state, http::Request& request) {
    const access::Claims& caller = *request.caller;
    auto business = state.pool->query_one<Business>("SELECT id, name, business_type FROM businesses WHERE id = ?",
                                                    caller.business_id);
    if (!business) return db_error_reply(business.error());

    nlohmann::json session = nlohmann::json::object();
    session["is_valid"] = true;
    if (caller.device_id) {
        session["device"] = {{"id", *caller.device_id}, {"business_id", caller.business_id}};
    } else {
        session["device"] = nullptr;
    }
    if (*business) {
        const Business& b = **business;
        session["business"] = {{"id", b.id},
                               {"name", b.name},
                               {"business_type", b.business_type ? nlohmann::json(*b.business_type) : nullptr},
                               {"owner_email", ""}};
    } else {
        session["business"] = nullptr;
    }

    auto user = state.pool->query_one<UserRow>("SELECT id, email, name FROM users WHERE id = ?", caller.sub);
    if (!user) return db_error_reply(user.error());
    std::string owner_email;
    if (*user) {
        const UserRow& u = **user;
        owner_email = u.email;
        session["user"] = {{"id", u.id},
                           {"email", u.email},
                           {"name", u.name.value_or(u.email)},
                           {"org_id", caller.org_id},
                           {"org_role", caller.role}};
    } else {
        session["user"] = nullptr;
    }

    if (!caller.org_id.empty()) {
        auto organization = organization_info(state, caller.org_id, owner_email);
        if (!organization) return organization.error();
        auto businesses = list_org_businesses(state, caller.org_id);
        if (!businesses) return businesses.error();
        session["organization"] = std::move(*organization);
        session["businesses"] = std::move(*businesses);
    } else {
        session["organization"] = nullptr;
        session["businesses"] = nlohmann::json::array();
    }
    session["current_business_id"] = caller.business_id;
    session["current_outlet_id"] = caller.outlet_id ? nlohmann::json(*caller.outlet_id) : nullptr;
    session["permissions"] = role_permissions(state, caller.business_id, caller.role);
    return json_reply(session);
}

http::Response list_businesses(runtime::AppState& state, http::Request&) {
    auto rows = state.pool->query_all<Business>("SELECT id, name, business_type FROM businesses");
    if (!rows) return db_error_reply(rows.error());
    return http::Response::json(200, json::to_json(*rows));
}

http::Response select_outlet(runtime::AppState& state, http::Request& request) {
    auto body = http::read_json_body<SelectOutletRequest>(request);
    if (!body) return std::move(body.error());
    const access::Claims& caller = *request.caller;

    auto exists = state.pool->query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM outlets WHERE id = ? AND business_id = ?)", body->outlet_id, caller.business_id);
    if (!exists) return db_error_reply(exists.error());
    if (*exists == 0) return http::ApiErrorReply(404, "Outlet not found");
    if (auto refused = check_account(state, caller.sub)) return std::move(*refused);

    runtime::cloud_state_set(state, runtime::keys::kSelectedOutletId, body->outlet_id);
    runtime::cloud_state_set(state, runtime::keys::kSelectedBusinessId, caller.business_id);

    const std::int64_t days = access::is_owner_or_admin(caller.role) ? kOwnerTokenDays : kStaffTokenDays;
    access::Claims claims = access::new_claims(caller.sub, caller.org_id, caller.business_id, body->outlet_id,
                                               caller.role, caller.device_id, days, state.clock.now());
    claims.permissions = role_permissions(state, caller.business_id, caller.role);
    auto token = access::sign_token(claims, state.jwt_secret);
    if (!token) return http::ApiErrorReply(500, "Token error: " + token.error());
    return http::Response::json(200, json::to_json(TokenResponse{std::move(*token)}));
}

http::Response refresh_token(runtime::AppState& state, http::Request& request) {
    const access::Claims& caller = *request.caller;
    auto staff = state.pool->query_one<RefreshStaffRow>(
        "SELECT s.is_active, COALESCE(r.slug, 'staff') as role_slug, r.permissions FROM staff_members s LEFT JOIN "
        "roles r ON (s.role_id = r.id OR s.role_id = r.slug) AND r.business_id = s.business_id WHERE s.id = ? AND "
        "s.deleted_at IS NULL",
        caller.sub);
    if (!staff) return db_error_reply(staff.error());

    std::string role;
    std::optional<std::string> stored_permissions;
    if (*staff) {
        if ((*staff)->is_active == 0) return http::ApiErrorReply(401, "This account is no longer active");
        role = (*staff)->role_slug;
        stored_permissions = (*staff)->permissions;
    } else {
        auto user = state.pool->query_one<std::int64_t>("SELECT 1 FROM users WHERE id = ?", caller.sub);
        if (!user) return db_error_reply(user.error());
        if (!*user) return http::ApiErrorReply(401, "This account no longer exists");
        role = caller.role;
    }

    auto permissions = parse_role_permissions(state, stored_permissions, caller.business_id, role);
    const std::int64_t days = access::is_owner_or_admin(role) ? kOwnerTokenDays : kStaffTokenDays;
    access::Claims claims = access::new_claims(caller.sub, caller.org_id, caller.business_id, caller.outlet_id, role,
                                               caller.device_id, days, state.clock.now());
    claims.permissions = permissions;
    auto token = access::sign_token(claims, state.jwt_secret);
    if (!token) return http::ApiErrorReply(500, "Token error: " + token.error());

    nlohmann::json reply = nlohmann::json::object();
    reply["permissions"] = std::move(permissions);
    reply["role"] = std::move(role);
    reply["token"] = std::move(*token);
    return json_reply(reply);
}

http::Response change_password(runtime::AppState& state, http::Request& request) {
    auto body = http::read_json_body<ChangePasswordRequest>(request);
    if (!body) return std::move(body.error());
    if (is_local_mode(state)) return local_change_password(state, *request.caller, *body);
    return cloud_change_password(state, *request.caller, *body);
}

http::Response local_change_password(runtime::AppState& state, const access::Claims& caller,
                                     const ChangePasswordRequest& body) {
    auto stored = state.pool->query_one<std::string>("SELECT password FROM users WHERE id = ?", caller.sub);
    if (!stored) return db_error_reply(stored.error());
    if (!*stored) return http::ApiErrorReply(404, "User not found");
    if (!access::verify_password(body.current_password, **stored))
        return http::ApiErrorReply(400, "Incorrect current password");
    if (body.new_password.size() < 6) return http::ApiErrorReply(400, "Password must be at least 6 characters");
    if (auto refusal = access::secret_too_long("Password", body.new_password)) {
        return http::ApiErrorReply(400, *refusal);
    }
    auto hash = access::hash_password(body.new_password);
    if (!hash) return hashing_error_reply(hash.error());
    auto updated = state.pool->execute(
        "UPDATE users SET password = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?", *hash,
        caller.sub);
    if (!updated) return db_error_reply(updated.error());
    return http::Response::json(200, R"({"message":"Password changed successfully","success":true})");
}

}  // namespace plivon::auth
