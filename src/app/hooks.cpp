#include "app/hooks.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "areas/bills/service.hpp"
#include "areas/coupons/service.hpp"
#include "areas/orders/service.hpp"
#include "areas/printing/ticket_render.hpp"
#include "db/connection.hpp"
#include "runtime/hooks.hpp"
#include "sync/payloads.hpp"
#include "sync/pull/bill_pull_route.hpp"
#include "sync/push.hpp"
#include "sync/worker.hpp"

namespace plivon::app {

runtime::AreaHooks area_hooks() {
    runtime::AreaHooks hooks;
    // A bill's sums follow its orders' figures (bills asks orders), clearing
    // an order's discounts gives its coupon's use back (coupons asks orders),
    // a kitchen ticket marks the lines it printed (orders asks printing), and
    // a printer's test print is a kitchen ticket (printers asks printing).
    hooks.bill_sums_refresh = &bills::refresh_bill_sums;
    hooks.coupon_release = &coupons::release_order_coupon;
    hooks.kot_sent_mark = &orders::mark_lines_kot_sent;
    hooks.kot_renderer = &printing::render_kot_escpos;
    // A resend of past sales wakes the worker at once (a no-op while no
    // worker runs: the wake is a pending tick).
    hooks.sync_wake = &sync::wake_sync;
    // The sync code the business-data commands use, in the export's terms.
    hooks.fetch_entity = [](db::Connection& conn, std::string_view type,
                            std::string_view id) -> runtime::EntityFetchOutcome {
        sync::FetchOutcome fetched = sync::fetch_entity(conn, type, id);
        if (auto* payload = std::get_if<nlohmann::json>(&fetched)) return std::optional<nlohmann::json>(*payload);
        if (auto* error = std::get_if<sync::FetchError>(&fetched)) return std::unexpected(error->text);
        return std::optional<nlohmann::json>();
    };
    hooks.is_parent_missing_error = &sync::is_parent_missing_error;
    hooks.device_token_fresh_for = &sync::device_token_fresh_for;
    hooks.bill_pull = &sync::pull::pull_bills_for_window;
    return hooks;
}

std::string unset_hooks_text(const runtime::AreaHooks& hooks) {
    std::string text;
    for (std::string_view name : runtime::unset_hooks(hooks)) {
        text += text.empty() ? "Start-up check failed: hooks left unset: " : ", ";
        text += name;
    }
    return text;
}

}  // namespace plivon::app
