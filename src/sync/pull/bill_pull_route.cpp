/*
 * Serves bills pulled from the cloud for one outlet over a span of dates, as a signed-in GET route
 * and as a plain function for callers outside HTTP. The handler parses the query, checks the
 * caller's role and outlet, and runs the pull before it replies. Both ways in share
 * pull_bills_from_cloud and to_json and differ in how they report a failure: a status with a JSON
 * body, or a text.
 */
#include "sync/pull/bill_pull_route.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "db/pool.hpp"  // IWYU pragma: keep (members used through AppState::pool)
#include "http/message.hpp"
#include "runtime/app_state.hpp"
#include "sync/pull/bill_pull.hpp"

namespace plivon::sync::pull {

namespace {

bool owner_or_admin(const access::Claims& caller) { return caller.role == "owner" || caller.role == "admin"; }

// The outlet is held here under the caller's business.
bool outlet_of_business(runtime::AppState& state, const std::string& outlet_id, const std::string& business_id) {
    // Two layers are unwrapped before the comparison: whether the query succeeded, then whether it
    // gave a value. If either is lacking the answer is false, so a failed read refuses the caller
    // just as an unknown outlet does.
    auto business = state.pool->query_one<std::string>("SELECT business_id FROM outlets WHERE id = ?", outlet_id);
    return business && *business && **business == business_id;
}

http::Response pull_bills_handler(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto params = access::query_params<DateSpanParams>(request);
    if (!params) return std::move(params.error());
    // Bills carry the whole business's sales: only its owners and admins pull
    // them, and only for an outlet of that business.
    if (!owner_or_admin(caller) || !outlet_of_business(state, params->outlet_id, caller.business_id)) {
        return access::forbidden();
    }
    // The business comes from the caller's claims, not from the query. The callback holds its own
    // stop signal and asks it at each call, so a shutdown that begins during the pull is seen.
    BillPullArgs args{.start_date = params->from_date,
                      .end_date = params->to_date,
                      .outlet_id = params->outlet_id,
                      .business_id = caller.business_id,
                      .operator_token = std::nullopt,
                      .cancelled = [stop = state.shutdown_signal()] { return stop.stop_requested(); }};
    auto pulled = pull_bills_from_cloud(state, args);
    if (!pulled)
        return http::Response::json(pulled.error().status,
                                    pulled.error().body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // The replace handler puts U+FFFD in place of invalid UTF-8; with the library's default
    // handler, dump would throw on such a byte.
    return http::Response::json(200, to_json(*pulled).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

constexpr access::SignedInRoute kRoutes[] = {
    {"GET", "/sync/pull-bills", pull_bills_handler},
};

}  // namespace

void register_bill_pull(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in_routes(binder, state, kRoutes);
}

std::expected<std::string, std::string> pull_bills_for_window(runtime::AppState& state, const BillPullArgs& args) {
    auto pulled = pull_bills_from_cloud(state, args);
    if (!pulled) return std::unexpected(bill_pull_failure_text(pulled.error()));
    return to_json(*pulled).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace plivon::sync::pull
