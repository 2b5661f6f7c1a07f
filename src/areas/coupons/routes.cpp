#include "areas/coupons/routes.hpp"

#include "access/handler_kit.hpp"
#include "areas/coupons/service.hpp"
#include "http/api_error.hpp"
#include "http/body_reader.hpp"
#include "json/writer.hpp"

namespace plivon::coupons {

namespace {

http::Response error_reply(const Error& e) { return http::ApiErrorReply(e.status, e.text); }

template <class T>
http::Response json_reply(unsigned status, const std::expected<T, Error>& result) {
    if (!result) return error_reply(result.error());
    return http::Response::json(status, json::to_json(*result));
}

http::Response list(runtime::AppState& state, http::Request&, const access::Claims& caller) {
    return json_reply(200, list_coupons(state, caller));
}

http::Response get(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return json_reply(200, get_coupon(state, caller, access::id_param(request)));
}

http::Response create(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreateCouponRequest>(request);
    if (!body) return std::move(body.error());
    return json_reply(201, create_coupon(state, caller, *body));
}

http::Response update(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<nlohmann::json>(request);
    if (!body) return std::move(body.error());
    auto patch = read_coupon_patch(*body);
    if (!patch) {
        return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + patch.error());
    }
    return json_reply(200, update_coupon(state, caller, access::id_param(request), *patch));
}

http::Response remove(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto done = delete_coupon(state, caller, access::id_param(request));
    if (!done) return error_reply(done.error());
    return http::Response::empty(204);
}

http::Response validate(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<ValidateCouponRequest>(request);
    if (!body) return std::move(body.error());
    return json_reply(200, validate_coupon(state, caller, *body));
}

http::Response apply(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<ApplyCouponRequest>(request);
    if (!body) return std::move(body.error());
    return json_reply(200, apply_coupon(state, caller, *body));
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
