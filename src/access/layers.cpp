#include "access/layers.hpp"

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access/claims.hpp"
#include "access/member_standing.hpp"
#include "access/permissions.hpp"
#include "access/route_table.hpp"
#include "access/tokens.hpp"
#include "access/verified_tokens.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/no_wait.hpp"
#include "db/pool.hpp"  // IWYU pragma: keep (members used through AppState::pool)
#include "http/api_error.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv_reads.hpp"
#include "runtime/write_gate.hpp"

namespace plivon::access {
namespace {

constexpr std::string_view kLayersTarget = log::target::kMiddleware;

constexpr std::string_view kGuardExemptPrefixes[] = {
    "/api/v1/health", "/api/v1/backup", "/api/v1/sync", "/api/v1/local/counter", "/api/v1/local/cloud/",
};

bool visible_ascii_or_tab(std::string_view value) {
    for (const unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

// Blanks around a header value are optional white space, not part of the
// value; blanks inside it still count.
std::string_view without_ows(std::string_view value) {
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

// The caller of a token whose signature and form are good: the one made when
// the same text was verified under the same secret, or made now and kept.
// The expiry is the caller's to check, on every request.
// Without `tokens`, the token is verified afresh and nothing is kept.
std::expected<std::shared_ptr<const Claims>, std::string> verified_claims(const runtime::AppState& state,
                                                                          VerifiedTokens* tokens,
                                                                          std::string_view token) {
    if (tokens) {
        if (auto kept = tokens->find(state.jwt_secret, token)) return kept;
    }
    auto claims = verify_token(token, state.jwt_secret);
    if (!claims) return std::unexpected(std::move(claims.error()));
    auto shared = std::make_shared<const Claims>(std::move(*claims));
    if (tokens) tokens->keep(state.jwt_secret, token, shared);
    return shared;
}

// The bearer token's caller on the request, or the refusal.
http::Verdict bearer_caller(const runtime::AppState& state, VerifiedTokens* tokens, http::Request& request) {
    const auto header = request.headers.get("authorization");
    if (!header) return http::Response::empty(401);
    const std::string_view value = without_ows(*header);
    if (!visible_ascii_or_tab(value) || !value.starts_with("Bearer ")) return http::Response::empty(401);
    auto claims = verified_claims(state, tokens, value.substr(7));
    if (!claims || !check_expiry_with_grace(**claims, state.clock.now())) return http::Response::empty(401);
    request.caller = std::move(*claims);
    return std::nullopt;
}

// The caller's standing, on a request that carries one.
http::Verdict standing_of_caller(const runtime::AppState& state, http::Request& request) {
    switch (member_standing(state, *request.caller)) {
        case MemberStanding::let_in: return std::nullopt;
        case MemberStanding::refused: break;
        // The members changed since they were kept: judged where they may
        // be read.
        case MemberStanding::unknown: request.caller.reset(); return http::Verdict::declined();
    }
    request.caller.reset();
    return http::Response::empty(401);
}

}  // namespace

bool terminal_guard_exempt(std::string_view path) {
    for (std::string_view prefix : kGuardExemptPrefixes) {
        if (path.starts_with(prefix)) return true;
    }
    return false;
}

http::Verdict terminal_guard_layer(const runtime::AppState& state, const http::Request& request) {
    // Before any check that reads the database: while a restore replaces it,
    // a token check failing on the closed database must not log a till out.
    if (state.write_gate && state.write_gate->refuses(runtime::WriteGate::writes(request.method))) {
        return database_unavailable_reply();
    }
    const std::string_view path = request.path;
    if (!path.starts_with(http::kApiPrefix) || terminal_guard_exempt(path)) return std::nullopt;
    if (!state.pool) return std::nullopt;
    auto flag = runtime::app_setting_read(*state.pool, runtime::keys::kIsDeauthorized);
    if (!flag) {
        // A thread that must not wait reads nothing: the flag changed since
        // it was kept, and the request is judged where it may be read.
        if (base::must_not_wait()) return http::Verdict::declined();
        // The terminal stays usable when the flag cannot be read, but the
        // failure is worth knowing about.
        log::warn(kLayersTarget, "terminal guard could not read the de-authorisation flag: {}", flag.error().text());
        return std::nullopt;
    }
    if (*flag == "true") {
        return http::ApiErrorReply(403, "COUNTER_DEVICE_MISMATCH").message("This terminal has been de-authorized.");
    }
    return std::nullopt;
}

http::Verdict refresh_token_layer(const runtime::AppState& state, VerifiedTokens& tokens, http::Request& request) {
    return bearer_caller(state, &tokens, request);
}

http::Verdict token_layer(const runtime::AppState& state, VerifiedTokens& tokens, http::Request& request) {
    if (http::Verdict refused = bearer_caller(state, &tokens, request); !refused.passes()) return refused;
    return standing_of_caller(state, request);
}

http::Verdict check_bearer_token(const runtime::AppState& state, http::Request& request) {
    if (http::Verdict refused = bearer_caller(state, nullptr, request); !refused.passes()) return refused;
    return standing_of_caller(state, request);
}

std::expected<Claims, std::string> check_query_token(const runtime::AppState& state, std::string_view token) {
    // A socket's handshake comes once per till connection: its token is
    // verified afresh.
    auto claims = verify_token(token, state.jwt_secret);
    if (!claims) return std::unexpected(std::move(claims.error()));
    if (auto fresh = check_expiry(*claims, state.clock.now()); !fresh) return std::unexpected(std::move(fresh.error()));
    if (member_standing(state, *claims) != MemberStanding::let_in) {
        return std::unexpected(std::string("staff member is not active"));
    }
    return claims;
}

std::string_view settings_key_of_path(std::string_view raw_path) {
    const auto slash = raw_path.rfind('/');
    return slash == std::string_view::npos ? raw_path : raw_path.substr(slash + 1);
}

http::Response insufficient_permissions_reply() { return http::ApiErrorReply(403, "Insufficient permissions"); }

http::Response permission_denied_reply(const RoutePermissionRule& rule, std::optional<std::string_view> settings_key) {
    const auto required = rule_required_permissions(rule, settings_key);
    if (required.empty()) return insufficient_permissions_reply();
    return http::ApiErrorReply(403, "Insufficient permissions")
        .with("required", nlohmann::json(required))
        .with("required_label", required_label(required));
}

http::Verdict auth_layer(http::Request& request) {
    std::string_view pattern = request.matched_pattern;
    if (pattern.empty()) return insufficient_permissions_reply();
    if (pattern.size() > 6 && pattern.starts_with(http::kApiPrefix)) pattern.remove_prefix(http::kApiPrefix.size());
    const RoutePermissionRule* rule = route_permission(request.method, pattern);
    if (!rule) return insufficient_permissions_reply();
    if (rule->kind == RoutePermissionRule::Kind::Authenticated) return std::nullopt;
    if (!request.caller) return http::ApiErrorReply(401, "Unauthorized");
    const Claims& claims = *request.caller;
    if (is_owner_or_admin(claims.role)) return std::nullopt;
    std::optional<std::string_view> key;
    if (rule->kind == RoutePermissionRule::Kind::SettingsRead || rule->kind == RoutePermissionRule::Kind::SettingsWrite)
        key = settings_key_of_path(request.path);
    if (caller_satisfies(*rule, claims.role, claims.permissions, key)) return std::nullopt;
    return permission_denied_reply(*rule, key);
}

std::shared_ptr<const VerifiedTokens> install_access_layers(http::Router& router, const runtime::AppStatePtr& state) {
    auto tokens = std::make_shared<VerifiedTokens>();
    router.set_terminal_guard([state](http::Request& r) { return terminal_guard_layer(*state, r); });
    router.set_token_check(http::RouteGroup::protected_api,
                           [state, tokens](http::Request& r) { return token_layer(*state, *tokens, r); });
    router.set_token_check(http::RouteGroup::refresh,
                           [state, tokens](http::Request& r) { return refresh_token_layer(*state, *tokens, r); });
    router.set_permission_check([](http::Request& r) { return auth_layer(r); });
    return tokens;
}

}  // namespace plivon::access
