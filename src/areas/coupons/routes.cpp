/*
 * Connects the coupon endpoints to the service: a handler reads the path id or body, calls one
 * service function with the caller's claims, and turns the result into a response. The business
 * always comes from the claims, not from the request. Handlers hold no state of their own and
 * leave the coupon rules to the service.
 */
#include "areas/coupons/routes.hpp"
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/coupons/records.hpp"
#include "areas/coupons/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::coupons {

namespace {

http::Response list(runtime::AppState& state, http::Request&, const access::Claims& caller) {
    return common::reply(list_coupons(state, caller), 200);
}

http::Response get(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    // The id goes to the service together with the claims, and the lookup there is made within the
    // caller's business.
    return common::reply(get_coupon(state, caller, access::id_param(request)), 200);
}

http::Response create(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreateCouponRequest>(request);
    // The reader's error is already a response, so it is returned as it is and the service is not
    // called.
    if (!body) return std::move(body.error());
    return common::reply(create_coupon(state, caller, *body), 201);
}

http::Response update(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    // Read as raw JSON rather than into a struct, because the patch must tell an absent key from
    // one sent as null.
    auto body = http::read_json_body<nlohmann::json>(request);
    if (!body) return std::move(body.error());
    auto patch = read_coupon_patch(*body);
    if (!patch) {
        // A mistyped field answers 422 in plain text, for example "max_uses: invalid type,
        // expected i32" after the prefix. Refusals of the service itself go through common::reply
        // as JSON.
        return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + patch.error());
    }
    return common::reply(update_coupon(state, caller, access::id_param(request), *patch), 200);
}

http::Response remove(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto done = delete_coupon(state, caller, access::id_param(request));
    if (!done) return common::to_response(done.error());
    // Success has no record to show, so the status stands alone.
    return http::Response::empty(204);
}

http::Response validate(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<ValidateCouponRequest>(request);
    if (!body) return std::move(body.error());
    // A coupon that does not qualify still answers 200, with valid set to false; other statuses
    // come from service errors such as a failed query.
    return common::reply(validate_coupon(state, caller, *body), 200);
}

http::Response apply(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<ApplyCouponRequest>(request);
    if (!body) return std::move(body.error());
    // Unlike validate, an unknown code is an error reply here.
    return common::reply(apply_coupon(state, caller, *body), 200);
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "GET", "/coupons", state, list);
    access::bind_signed_in(binder, "POST", "/coupons", state, create);
    access::bind_signed_in(binder, "POST", "/coupons/validate", state, validate);
    access::bind_signed_in(binder, "POST", "/coupons/apply", state, apply);
    access::bind_signed_in(binder, "GET", "/coupons/:id", state, get);
    access::bind_signed_in(binder, "PUT", "/coupons/:id", state, update);
    access::bind_signed_in(binder, "DELETE", "/coupons/:id", state, remove);
}

}  // namespace plivon::coupons
