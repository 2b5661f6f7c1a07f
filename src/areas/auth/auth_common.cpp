// Helpers shared by the sign-in routes, the two fixed-reply routes and the
// route registration.

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "access/permissions.hpp"
#include "access/route_table.hpp"
#include "access/tokens.hpp"
#include "areas/auth/login_events.hpp"
#include "areas/auth/service.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/time_format.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "http/api_error.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::auth {
namespace {

constexpr std::string_view kTarget = log::target::kAuth;

struct OrganizationRow {
    std::string name;
    std::string created_at;
};
BOOST_DESCRIBE_STRUCT(OrganizationRow, (), (name, created_at))

struct BusinessEntryRow {
    std::string id;
    std::string name;
    std::string business_type;
    std::optional<std::string> gstin;
    std::optional<std::string> address;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(BusinessEntryRow, (), (id, name, business_type, gstin, address, created_at, updated_at))

nlohmann::json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

std::string_view json_kind(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: return "object";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return "number";
        default: return "value";
    }
}

}  // namespace

http::ApiErrorReply db_error_reply(const db::DbError& error) { return http::ApiErrorReply(500, error.text()); }

http::ApiErrorReply hashing_error_reply(std::string_view detail) {
    return http::ApiErrorReply(500, "encountered unexpected or invalid data: bcrypt: " + std::string(detail));
}

std::optional<std::string> current_app_mode(const runtime::AppState& state) { return state.get_app_mode(); }

bool is_local_mode(const runtime::AppState& state) {
    const auto mode = current_app_mode(state);
    return mode && *mode == "local";
}

std::vector<std::string> role_permissions(const runtime::AppState& state, std::string_view business_id,
                                          std::string_view role_slug) {
    std::vector<std::string> result;
    {
        auto names = state.role_permissions(business_id, role_slug);
        if (names && !names->empty()) result.assign(names->begin(), names->end());
    }
    if (result.empty()) {
        if (const access::RoleTemplate* t = access::find_role_template(role_slug)) {
            result = t->permissions;
        } else {
            result = access::cashier_permissions();
        }
    }
    std::sort(result.begin(), result.end());
    return result;
}

std::vector<std::string> parse_role_permissions(const runtime::AppState& state,
                                                const std::optional<std::string>& stored, std::string_view business_id,
                                                std::string_view role_slug) {
    if (!stored) return role_permissions(state, business_id, role_slug);
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(*stored);
    } catch (const nlohmann::json::exception& e) {
        log::warn(kTarget, "role permissions are not valid JSON; granting none role={} error={}",
                  log::untrusted(role_slug), log::untrusted(e.what()));
        return {};
    }
    if (value.is_null()) return role_permissions(state, business_id, role_slug);
    if (!value.is_array()) {
        log::warn(kTarget, "role permissions are not a JSON array; granting none role={} kind={}({})",
                  log::untrusted(role_slug), json_kind(value), log::untrusted(value.dump()));
        return {};
    }
    std::vector<std::string> result;
    result.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string()) {
            log::warn(kTarget, "role permissions contain a non-string entry; granting none role={}",
                      log::untrusted(role_slug));
            return {};
        }
        result.push_back(element.get<std::string>());
    }
    return result;
}

std::expected<nlohmann::json, http::ApiErrorReply> organization_info(const runtime::AppState& state,
                                                                     std::string_view org_id,
                                                                     std::string_view owner_email) {
    auto row = state.pool->query_one<OrganizationRow>("SELECT name, created_at FROM organizations WHERE id = ?",
                                                      org_id);
    if (!row) return std::unexpected(db_error_reply(row.error()));
    if (!*row) return std::unexpected(http::ApiErrorReply(500, "organization missing"));
    nlohmann::json info = nlohmann::json::object();
    info["id"] = std::string(org_id);
    info["name"] = (*row)->name;
    info["owner_email"] = std::string(owner_email);
    info["currency"] = "INR";
    info["timezone"] = "Asia/Kolkata";
    info["financial_year_start_month"] = 4;
    info["created_at"] = (*row)->created_at;
    return info;
}

std::expected<nlohmann::json, http::ApiErrorReply> list_org_businesses(const runtime::AppState& state,
                                                                       std::string_view org_id) {
    auto rows = state.pool->query_all<BusinessEntryRow>(
        "SELECT id, name, business_type, gstin, address, created_at, updated_at FROM businesses WHERE "
        "organization_id = ? ORDER BY created_at ASC",
        org_id);
    if (!rows) return std::unexpected(db_error_reply(rows.error()));
    nlohmann::json list = nlohmann::json::array();
    for (auto& row : *rows) {
        nlohmann::json entry = nlohmann::json::object();
        entry["id"] = row.id;
        entry["org_id"] = std::string(org_id);
        entry["name"] = row.name;
        entry["business_type"] = row.business_type;
        entry["gstin"] = optional_text(row.gstin);
        entry["address"] = optional_text(row.address);
        entry["is_active"] = true;
        entry["created_at"] = row.created_at;
        entry["updated_at"] = row.updated_at;
        list.push_back(std::move(entry));
    }
    return list;
}

std::expected<nlohmann::json, http::ApiErrorReply> issue_owner_token(
    const runtime::AppState& state, const std::string& user_id, const std::string& email, const std::string& name,
    const std::string& org_id, const std::string& business_id, const std::optional<std::string>& outlet_id) {
    const access::Claims claims = access::new_claims(user_id, org_id, business_id, outlet_id, "owner", std::nullopt,
                                                     kOwnerTokenDays, state.clock.now());
    auto token = access::sign_token(claims, state.jwt_secret);
    if (!token) return std::unexpected(http::ApiErrorReply(500, "Token error: " + token.error()));
    auto organization = organization_info(state, org_id, email);
    if (!organization) return std::unexpected(std::move(organization.error()));
    auto businesses = list_org_businesses(state, org_id);
    if (!businesses) return std::unexpected(std::move(businesses.error()));

    const auto& org_name = (*organization)["name"];
    nlohmann::json user = nlohmann::json::object();
    user["id"] = user_id;
    user["email"] = email;
    user["name"] = name;
    user["org_id"] = org_id;
    user["org_name"] = org_name.is_string() ? org_name.get<std::string>() : std::string();
    user["org_role"] = "owner";

    nlohmann::json reply = nlohmann::json::object();
    reply["success"] = true;
    reply["token"] = std::move(*token);
    reply["user"] = std::move(user);
    reply["organization"] = std::move(*organization);
    reply["businesses"] = std::move(*businesses);
    reply["current_business_id"] = business_id;
    reply["current_outlet_id"] = optional_text(outlet_id);
    reply["role"] = "owner";
    return reply;
}

void purge_old_login_events(const runtime::AppState& state) {
    const auto cutoff = base::format_rfc3339_millis(state.clock.now() -
                                                    std::chrono::seconds(kLoginEventRetentionSeconds));
    auto r = state.pool->execute(
        "DELETE FROM staff_login_events WHERE created_at < ? AND NOT EXISTS ( SELECT 1 FROM pending_sync p WHERE "
        "p.entity_type = 'staff_login_event' AND p.entity_id = staff_login_events.id )",
        cutoff);
    if (!r) log::warn(kTarget, "Failed to delete old login events: {}", r.error().text());
}

http::Response sign_out(http::Request&) { return http::Response::json(200, R"({"success":true})"); }

http::Response pin_profile(http::Request&) {
    return http::Response::json(200, R"({"is_set":false,"quick_code":null})");
}

}  // namespace plivon::auth
