/*
 * Turns signed-in HTTP requests for loyalty into calls on the service functions and their results
 * into responses. A handler that takes a body or query parses it first and returns the parser's
 * ready-made error response if that fails, so the service sees only parsed input. The business
 * comes from the caller's claims, not from the request.
 */
#include "areas/loyalty/routes.hpp"
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/loyalty/records.hpp"
#include "areas/loyalty/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::loyalty {

namespace {

// Needs no error branch: load_loyalty_settings falls back to the default settings when nothing can
// be read, so this answers 200 in those cases too.
http::Response get_settings(runtime::AppState& state, http::Request&, const access::Claims& caller) {
    return http::Response::json(200, json::to_json(load_loyalty_settings(*state.pool, caller.business_id)));
}

// The reply carries the whole merged settings, not just the keys that were sent.
http::Response put_settings(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<UpdateLoyaltySettingsRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(update_loyalty_settings(state, caller, *body));
}

http::Response accounts(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto params = access::query_params<CustomerIdParams>(request);
    if (!params) return std::move(params.error());
    return common::reply(list_loyalty_accounts(state, caller, *params));
}

// The name given to id_param has to match the :customer_id segment in register_routes; the same
// holds for transactions.
http::Response account(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(get_loyalty_account(state, caller, access::id_param(request, "customer_id")));
}

http::Response transactions(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(list_loyalty_transactions(state, caller, access::id_param(request, "customer_id")));
}

// Earn and redeem bodies are aliases of one struct, so the compiler would not notice if the two
// service calls were swapped.
http::Response earn(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<LoyaltyEarnRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(earn_loyalty_points(state, caller, *body));
}

http::Response redeem(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<LoyaltyRedeemRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(redeem_loyalty_points(state, caller, *body));
}

// A POST because it takes a JSON body; it stores nothing and publishes no event.
http::Response preview(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<RedeemPreviewRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(preview_loyalty_redemption(state, caller, *body));
}

}  // namespace

// Paths are relative to whatever prefix the binder adds. Each handler is bound through
// bind_signed_in, which supplies the claims it takes as caller.
void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "GET", "/loyalty/settings", state, get_settings);
    access::bind_signed_in(binder, "PUT", "/loyalty/settings", state, put_settings);
    access::bind_signed_in(binder, "GET", "/loyalty/accounts", state, accounts);
    access::bind_signed_in(binder, "POST", "/loyalty/earn", state, earn);
    access::bind_signed_in(binder, "POST", "/loyalty/redeem/preview", state, preview);
    access::bind_signed_in(binder, "POST", "/loyalty/redeem", state, redeem);
    access::bind_signed_in(binder, "GET", "/loyalty/account/:customer_id", state, account);
    access::bind_signed_in(binder, "GET", "/loyalty/account/:customer_id/transactions", state, transactions);
}

}  // namespace plivon::loyalty
