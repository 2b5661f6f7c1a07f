/*
 * Binds the sign-in paths to handlers that turn an HTTP request into a call of the area's service
 * functions, and the result into a reply. A handler that takes a body parses it first and, when
 * that fails, returns the reader's own error response, so the service sees only complete records.
 * Most results go through common::reply; sign-in and password change can also fail with an answer
 * of the cloud, so their failures are unpacked here by to_response. The handlers keep no state of
 * their own: what they share is the AppState that register_routes binds to them.
 */
#include "areas/auth/routes.hpp"

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/auth/records.hpp"
#include "areas/auth/service.hpp"
#include "areas/common/error.hpp"
#include "areas/common/reply.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::auth {
namespace {

using access::Claims;
using http::Request;
using http::Response;
using runtime::AppState;

// A refusal by the cloud goes out with its own status and body, untouched. The std::get after it
// relies on Failure having just these two alternatives; with a third one it would throw.
Response to_response(const Failure& failure) {
    if (const auto* passed = std::get_if<CloudRefusal>(&failure)) return Response::json(passed->status, passed->body);
    return common::to_response(std::get<common::Error>(failure));
}

// The fields of OwnerSignIn are declared in ascending order already, so the plain writer gives
// sorted keys without the detour of the overload below.
std::string encode(const OwnerSignIn& reply) { return json::to_json(reply); }

// The cloud's answer is written through a generic value: every key it
// carries comes out sorted, at every level.
std::string encode(const AuthResponse& reply) {
    std::string out;
    // nlohmann::json keeps an object's keys in a sorted map, so parsing the text back is what
    // orders them: "success", declared first in AuthResponse, comes out after "role".
    json::write_value(out, nlohmann::json::parse(json::to_json(reply)));
    return out;
}

Response post_sign_in(AppState& state, Request& request) {
    auto body = http::read_json_body<SignInRequest>(request);
    if (!body) return std::move(body.error());
    auto signed_in = sign_in(state, *body);
    if (!signed_in) return to_response(signed_in.error());
    // The generic lambda picks the encode overload by the type the reply holds, so a further kind
    // of sign-in reply does not build until it has an overload of its own.
    return Response::json(200, std::visit([](const auto& reply) { return encode(reply); }, *signed_in));
}

Response post_pin_login(AppState& state, Request& request) {
    auto body = http::read_json_body<PinLoginRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(pin_login(state, *body), 200);
}

Response post_local_setup(AppState& state, Request& request) {
    auto body = http::read_json_body<LocalSetupRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(local_setup(state, *body), 200);
}

Response get_local_setup_status(AppState& state, Request&) {
    return common::reply(local_setup_status(*state.pool), 200);
}

// Needs neither the state nor the caller's claims, which is why it is bound straight on the
// binder.
Response sign_out(Request&) { return Response::json(200, json::to_json(SignedOut{})); }

Response pin_profile(Request&) { return Response::json(200, json::to_json(PinProfile{})); }

Response businesses(AppState& state, Request&, const Claims& caller) {
    return common::reply(list_businesses(*state.pool, caller), 200);
}

Response session(AppState& state, Request&, const Claims& caller) {
    return common::reply(get_session(state, caller), 200);
}

Response select(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<SelectOutletRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(select_outlet(state, caller, *body), 200);
}

Response password(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<ChangePasswordRequest>(request);
    if (!body) return std::move(body.error());
    auto changed = change_password(state, caller, *body);
    // Not common::reply as in the neighbouring handlers: the error may be a CloudRefusal, whose
    // status and body have to be kept.
    if (!changed) return to_response(changed.error());
    return Response::json(200, json::to_json(*changed));
}

Response logout(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<LogoutRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(pin_logout(state, caller, *body), 200);
}

Response refresh(AppState& state, Request&, const Claims& caller) {
    return common::reply(refresh_token(state, caller), 200);
}

}  // namespace

// The binder call must fit the handler's parameters: bind_signed_in hands over the state, the
// request and the caller's claims, bind_public the state and the request, and binder.bind the
// request alone.
void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_public(binder, "POST", "/auth/signin", state, post_sign_in);
    access::bind_public(binder, "POST", "/auth/pin/login", state, post_pin_login);
    access::bind_public(binder, "POST", "/auth/local-setup", state, post_local_setup);
    access::bind_public(binder, "GET", "/auth/local-setup-status", state, get_local_setup_status);
    binder.bind("POST", "/auth/signout", sign_out);
    access::bind_signed_in(binder, "GET", "/org/businesses", state, businesses);
    access::bind_signed_in(binder, "GET", "/auth/session", state, session);
    binder.bind("GET", "/auth/profile/pin", pin_profile);
    access::bind_signed_in(binder, "POST", "/auth/select-outlet", state, select);
    access::bind_signed_in(binder, "POST", "/auth/change-password", state, password);
    access::bind_signed_in(binder, "POST", "/auth/pin/logout", state, logout);
    access::bind_signed_in(binder, "POST", "/auth/refresh", state, refresh);
}

}  // namespace plivon::auth
