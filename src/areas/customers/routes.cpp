#include "areas/customers/routes.hpp"

#include "access/handler_kit.hpp"
#include "areas/customers/service.hpp"
#include "http/api_error.hpp"
#include "http/body_reader.hpp"
#include "http/query_reader.hpp"
#include "json/writer.hpp"

namespace plivon::customers {

namespace {

http::Response error_reply(const Error& e) { return http::ApiErrorReply(e.status, e.text); }

template <class T>
http::Response json_reply(unsigned status, const std::expected<T, Error>& result) {
    if (!result) return error_reply(result.error());
    return http::Response::json(status, json::to_json(*result));
}

http::Response list(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto params = http::read_query<CustomerSearchParams>(request.query);
    if (!params) return http::Response::text(400, "Failed to deserialize query string: " + params.error());
    return json_reply(200, list_customers(state, caller, *params));
}

http::Response create(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreateCustomerRequest>(request);
    if (!body) return std::move(body.error());
    return json_reply(201, create_customer(state, caller, *body));
}

http::Response by_phone(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return json_reply(200, get_customer_by_phone(state, caller, access::id_param(request, "phone")));
}

http::Response get(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return json_reply(200, get_customer(state, caller, access::id_param(request)));
}

http::Response update(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreateCustomerRequest>(request);
    if (!body) return std::move(body.error());
    return json_reply(200, update_customer(state, caller, access::id_param(request), *body));
}

http::Response remove(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto done = delete_customer(state, caller, access::id_param(request));
    if (!done) return error_reply(done.error());
    return http::Response::empty(204);
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "GET", "/customers", state, list);
    access::bind_signed_in(binder, "POST", "/customers", state, create);
    access::bind_signed_in(binder, "GET", "/customers/phone/:phone", state, by_phone);
    access::bind_signed_in(binder, "GET", "/customers/:id", state, get);
    access::bind_signed_in(binder, "PUT", "/customers/:id", state, update);
    access::bind_signed_in(binder, "DELETE", "/customers/:id", state, remove);
}

}  // namespace plivon::customers
