/*
 * Connects the customer routes to the service: each handler reads its input from the query, body
 * or path, calls one service function with the caller's claims and turns the result into a
 * response. Input that cannot be read is answered before the service is called.
 */
#include "areas/customers/routes.hpp"
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/customers/records.hpp"
#include "areas/customers/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::customers {

namespace {

http::Response list(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto params = access::query_params<CustomerSearchParams>(request);
    if (!params) return std::move(params.error());
    return common::reply(list_customers(state, caller, *params), 200);
}

http::Response create(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreateCustomerRequest>(request);
    // The error is already the answer to send, so it is moved out as it is.
    if (!body) return std::move(body.error());
    return common::reply(create_customer(state, caller, *body), 201);
}

http::Response by_phone(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    // The name must match the `:phone` segment of the registered path.
    return common::reply(get_customer_by_phone(state, caller, access::id_param(request, "phone")), 200);
}

http::Response get(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(get_customer(state, caller, access::id_param(request)), 200);
}

// The id comes from the path alone; the body has no id field, so it cannot point the update at
// another customer.
http::Response update(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreateCustomerRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(update_customer(state, caller, access::id_param(request), *body), 200);
}

// A delete has no record to send back, so success and failure are answered separately here: an
// error becomes its response, success an empty 204.
http::Response remove(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto done = delete_customer(state, caller, access::id_param(request));
    if (!done) return common::to_response(done.error());
    return http::Response::empty(204);
}

}  // namespace

// The phone route has one segment more than `/customers/:id`, so the two patterns cannot match the
// same path.
void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "GET", "/customers", state, list);
    access::bind_signed_in(binder, "POST", "/customers", state, create);
    access::bind_signed_in(binder, "GET", "/customers/phone/:phone", state, by_phone);
    access::bind_signed_in(binder, "GET", "/customers/:id", state, get);
    access::bind_signed_in(binder, "PUT", "/customers/:id", state, update);
    access::bind_signed_in(binder, "DELETE", "/customers/:id", state, remove);
}

}  // namespace plivon::customers
