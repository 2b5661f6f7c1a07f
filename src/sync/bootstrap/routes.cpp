#include "sync/bootstrap/routes.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "sync/bootstrap/run.hpp"

namespace plivon::sync::bootstrap {

namespace {

using access::Claims;
using http::Request;
using http::Response;
using runtime::AppState;
constexpr std::string_view kTarget = log::target::kSync;

Response error_reply(unsigned status, std::string_view text) {
    return Response::json(status, nlohmann::json{{"error", text}}.dump());
}

// Only an owner or an admin fills the till from the cloud, and only with an
// outlet of their own business. An outlet this till does not know yet is
// left to the cloud, which answers only for outlets the token may see.
std::optional<Response> refuse_start(AppState& state, const Claims& caller, const std::string& outlet_id) {
    if (caller.role != "owner" && caller.role != "admin") return access::forbidden();
    if (outlet_id.empty()) return error_reply(400, "outlet_id must not be empty");
    auto owner = state.pool->query_one<std::string>("SELECT business_id FROM outlets WHERE id = ?", outlet_id);
    if (!owner) return access::db_error(owner.error());
    if (*owner && **owner != caller.business_id) return access::forbidden();
    return std::nullopt;
}

Response start_bootstrap(const runtime::AppStatePtr& self, Request& request, const Claims& caller) {
    AppState& state = *self;
    auto query = access::query_params<BootstrapStartQuery>(request);
    if (!query) return std::move(query.error());
    const std::string outlet_id = query->outlet_id;
    if (auto refused = refuse_start(state, caller, outlet_id)) return std::move(*refused);
    const std::string business_id = caller.business_id;
    const StartOutcome outcome = start_bootstrap_task(
        self, outlet_id, business_id, /*replace_stock_levels=*/true, "Bootstrap background task failed: ", [&] {
            log::info(kTarget, "Bootstrapping data for outlet: {}", log::untrusted(outlet_id));
            runtime::cloud_state_set(state, runtime::keys::kSelectedOutletId, outlet_id);
            runtime::cloud_state_set(state, runtime::keys::kSelectedBusinessId, business_id);
        });
    switch (outcome) {
        case StartOutcome::already_running: return error_reply(409, "BOOTSTRAP_IN_PROGRESS");
        case StartOutcome::stopping: return error_reply(503, "The server is stopping");
        case StartOutcome::started: break;
    }
    return Response::empty(202);
}

Response bootstrap_progress(AppState& state, Request&) { return Response::json(200, progress_reply(state).dump()); }

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "GET", "/sync/bootstrap", state,
                           [state](AppState&, Request& request, const Claims& caller) {
                               return start_bootstrap(state, request, caller);
                           });
    access::bind_public(binder, "GET", "/api/v1/sync/bootstrap/progress", state, bootstrap_progress);
}

}  // namespace plivon::sync::bootstrap
