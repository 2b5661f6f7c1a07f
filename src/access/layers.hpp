#pragma once
// The access layers of the local API, installed on the router by
// install_access_layers():
//   terminal_guard_layer   refuses requests a restore holds back, and a
//                          de-authorised terminal (every group but the admin
//                          panel's files);
//   token_layer            checks the bearer token of a protected route and
//                          puts its Claims on the request;
//   refresh_token_layer    the token check alone, in front of the token
//                          refresh route, which answers gone accounts with
//                          its own texts;
//   auth_layer             the route's permission rule against the caller.
// Each returns its verdict (http::Verdict): none lets the request go on, an
// answer refuses it; the terminal guard and the token layer decline, on a
// thread that must not wait, what they cannot tell from memory.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "access/claims.hpp"
#include "access/permissions.hpp"
#include "access/verified_tokens.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "runtime/app_state.hpp"

namespace plivon::access {

// Paths under /api/v1 that stay open on a de-authorised terminal (prefixes of
// the raw path, not whole segments).
bool terminal_guard_exempt(std::string_view path);

// 503 with Retry-After while a restore holds the request's kind back (see
// runtime/write_gate.hpp); else 403 COUNTER_DEVICE_MISMATCH while
// app_settings holds is_deauthorized = "true" (kept in memory between the
// commits that change app_settings, whichever writer makes them). A failing
// read is logged and lets the request through.
http::Verdict terminal_guard_layer(const runtime::AppState& state, const http::Request& request);

// 401 with an empty body for a missing or malformed Authorization header, a
// token that fails decode_token_with_grace, or a token of a staff member who
// is deactivated, soft-deleted, removed or of another business
// (access/member_standing.hpp). On success the request carries the caller. A
// token's signature and claims are checked once and kept in `tokens`, and
// every request of it shares the caller made then; the expiry and the
// member's standing are checked on every request, from memory.
http::Verdict token_layer(const runtime::AppState& state, VerifiedTokens& tokens, http::Request& request);

// The checks of token_layer for a route outside the protected group that asks
// some of its callers for a token (the local counter's, from another
// machine): the token verified afresh, nothing kept.
http::Verdict check_bearer_token(const runtime::AppState& state, http::Request& request);

// The check of a token that comes in a query string (the live-updates
// socket): decode_token (60 s of leeway, no refresh grace), then the staff
// check of token_layer. The error is decode_token's text, or the staff
// check's.
std::expected<Claims, std::string> check_query_token(const runtime::AppState& state, std::string_view token);

// The same without the staff check: the refresh handler tells a deactivated
// account from a deleted one in its own reply.
http::Verdict refresh_token_layer(const runtime::AppState& state, VerifiedTokens& tokens, http::Request& request);

// The route permission check: the rule of (method, matched pattern), judged
// on the request's Claims. Owners and admins pass every route that has a
// rule; a route without one is refused to everybody.
http::Verdict auth_layer(http::Request& request);

// The settings key of a request path: the raw text after its last "/".
std::string_view settings_key_of_path(std::string_view raw_path);

// 403 {"error":"Insufficient permissions"}.
http::Response insufficient_permissions_reply();
// 403 with "required" and "required_label" when the rule names permissions,
// else the plain reply.
http::Response permission_denied_reply(const RoutePermissionRule& rule, std::optional<std::string_view> settings_key);

// Installs the four layers on the router, with the tokens they keep (held by
// the router's checks from then on; returned for tests and benchmarks).
std::shared_ptr<const VerifiedTokens> install_access_layers(http::Router& router, const runtime::AppStatePtr& state);

}  // namespace plivon::access
