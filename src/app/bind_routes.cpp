/*
 * Assembles the API's router in two stages. Each area first hands its handlers to a RouteBinder,
 * which collects them along with any binding errors; the binder then registers them on a new
 * router, and the access layers are installed on top. The shared application state is passed to
 * every area and to the layers, while the binder is local to the build and gone when the router is
 * returned.
 */
#include "app/bind_routes.hpp"
#include <memory>
#include <string>
#include <string_view>

#include "access/layers.hpp"
#include "areas/admin_panel/routes.hpp"
#include "areas/audit_log/routes.hpp"
#include "areas/auth/routes.hpp"
#include "areas/availability/routes.hpp"
#include "areas/bills/routes.hpp"
#include "areas/business_day/routes.hpp"
#include "areas/cash_shifts/routes.hpp"
#include "areas/catalogue/routes.hpp"
#include "areas/coupons/routes.hpp"
#include "areas/credit_notes/routes.hpp"
#include "areas/customers/routes.hpp"
#include "areas/goods_receipts/routes.hpp"
#include "areas/health/routes.hpp"
#include "areas/held_orders/routes.hpp"
#include "areas/images/routes.hpp"
#include "areas/inventory/routes.hpp"
#include "areas/labels/routes.hpp"
#include "areas/local_link/routes.hpp"
#include "areas/loyalty/routes.hpp"
#include "areas/menu_import/routes.hpp"
#include "areas/notifications/routes.hpp"
#include "areas/orders/routes.hpp"
#include "areas/outlets/routes.hpp"
#include "areas/permissions/routes.hpp"
#include "areas/petty_cash/routes.hpp"
#include "areas/printers/routes.hpp"
#include "areas/printing/routes.hpp"
#include "areas/purchasing/routes.hpp"
#include "areas/recipes/routes.hpp"
#include "areas/reports/routes.hpp"
#include "areas/roles/routes.hpp"
#include "areas/scanners/routes.hpp"
#include "areas/staff/routes.hpp"
#include "areas/suppliers/routes.hpp"
#include "areas/sync_admin/routes.hpp"
#include "areas/sync_status/routes.hpp"
#include "areas/tables/routes.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "http/router.hpp"
#include "runtime/app_state.hpp"
#include "sync/bootstrap/routes.hpp"
#include "sync/pull/bill_pull_route.hpp"
#include "telemetry/log_event.hpp"

namespace plivon::app {
namespace {

constexpr std::string_view kBindRoutesTarget = log::target::kRouter;
// Marks the router's own reports, such as slow requests; binding errors go out under the other
// target.
constexpr std::string_view kMiddlewareTarget = log::target::kMiddleware;

}  // namespace

// A new area needs its include above and a call here. Leaving out the call still compiles, but
// that area's handlers never reach the binder, so build_router has nothing of theirs to register.
void bind_all_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    // One line per area.
    health::register_routes(binder, state);
    permissions::register_routes(binder, state);
    staff::register_routes(binder, state);
    roles::register_routes(binder, state);
    audit_log::register_routes(binder, state);
    auth::register_routes(binder, state);
    admin_panel::register_routes(binder, state);
    customers::register_routes(binder, state);
    loyalty::register_routes(binder, state);
    coupons::register_routes(binder, state);
    reports::register_routes(binder, state);
    printing::register_routes(binder, state);
    orders::register_routes(binder, state);
    tables::register_routes(binder, state);
    inventory::register_routes(binder, state);
    notifications::register_routes(binder, state);
    catalogue::register_routes(binder, state);
    outlets::register_routes(binder, state);
    local_link::register_routes(binder, state);
    business_day::register_routes(binder, state);
    recipes::register_routes(binder, state);
    cash_shifts::register_routes(binder, state);
    availability::register_routes(binder, state);
    held_orders::register_routes(binder, state);
    bills::register_routes(binder, state);
    credit_notes::register_routes(binder, state);
    petty_cash::register_routes(binder, state);
    images::register_routes(binder, state);
    menu_import::register_routes(binder, state);
    sync_admin::register_routes(binder, state);
    sync_status::register_routes(binder, state);
    sync::bootstrap::register_routes(binder, state);
    scanners::register_routes(binder, state);
    purchasing::register_routes(binder, state);
    suppliers::register_routes(binder, state);
    goods_receipts::register_routes(binder, state);
    printers::register_routes(binder, state);
    labels::register_routes(binder, state);
    // Unlike the areas above, this binds through a function with its own name, register_bill_pull,
    // from the pull half of sync; the bootstrap half has its own call further up.
    sync::pull::register_bill_pull(binder, state);
}

std::shared_ptr<http::Router> build_router(const runtime::AppStatePtr& state) {
    access::RouteBinder binder;
    bind_all_routes(binder, state);
    // Binding errors are logged and do not stop the build: the router is still made and returned,
    // so a mistake in an area shows up in the log and not as a failed start here. They are read
    // once, after all areas have bound.
    for (const auto& error : binder.errors()) log::error(kBindRoutesTarget, "{}", error);
    auto router = std::make_shared<http::Router>();
    // The callback captures nothing, so it can stay with the router after this function returns.
    // It forwards the text to telemetry with the log level as a plain int.
    router->set_reports({.target = kMiddlewareTarget, .slow_request = [](const std::string& text, log::Level level) {
                             telemetry::log_event(text, static_cast<int>(level));
                         }});
    // Must follow bind_all_routes, since the binder can only register what the areas have already
    // given it. The state's write gate is passed along with the routes.
    binder.register_on(*router, state->write_gate);
    access::install_access_layers(*router, state);
    return router;
}

}  // namespace plivon::app
