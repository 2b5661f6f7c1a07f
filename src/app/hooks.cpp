#include "app/hooks.hpp"

#include <string>
#include <string_view>

#include "areas/bills/service.hpp"
#include "areas/coupons/service.hpp"
#include "areas/orders/service.hpp"
#include "areas/printing/ticket_render.hpp"
#include "runtime/hooks.hpp"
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
