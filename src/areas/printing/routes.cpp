#include "areas/printing/routes.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/permissions.hpp"
#include "areas/printing/records.hpp"
#include "areas/printing/replies.hpp"
#include "areas/printing/service.hpp"
#include "areas/printing/store.hpp"
#include "base/text.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"
#include "telemetry/log_event.hpp"

namespace plivon::printing {

namespace {

using Json = nlohmann::json;

http::Response error_reply(unsigned status, std::string_view message) {
    return json_reply(status, Json{{"error", message}});
}

http::Response summary_reply(const KotPrintSummary& summary) {
    std::string text;
    plivon::json::write(text, summary);
    return http::Response::json(200, std::move(text));
}

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += base::debug_quoted(texts[i]);
    }
    return out + "]";
}

bool require_operate_or_admin(const access::Claims& claims) {
    if (access::is_owner_or_admin(claims.role)) return true;
    return access::effective_permissions(claims.role, claims.permissions).contains("cash_shifts:operate");
}

bool can_open_drawer_on_print(bool open_drawer, const access::Claims& claims) {
    if (!open_drawer) return false;
    if (require_operate_or_admin(claims)) return true;
    telemetry::log_event("receipt print asked to open the cash drawer without cash_shifts:operate (role " +
                             claims.role + ") \u2014 printing, drawer skipped",
                         3);
    return false;
}

http::Response receipt_reply(const ReceiptPrintOutcome& outcome) {
    return json_reply(200, Json{{"errors", outcome.errors}, {"success", outcome.printed}});
}

}  // namespace

http::Response print_kot_handler(runtime::AppState& state, http::Request& request, const access::Claims& claims) {
    const std::string order_id = access::id_param(request);
    auto outlet = store::order_outlet_in_business(*state.pool, order_id, claims.business_id);
    if (!outlet) return access::db_error(outlet.error());
    if (!*outlet) return error_reply(404, "Order not found");
    auto summary = print_kot_for_order(state, claims.business_id, order_id, **outlet, claims.sub);
    if (!summary) {
        telemetry::log_event("KOT print failed for order " + order_id + ": " + summary.error(), 4);
        return error_reply(500, summary.error());
    }
    if (!summary->errors.empty()) {
        telemetry::log_event("KOT print errors for order " + order_id + ": " + quoted_list(summary->errors), 4);
    }
    return summary_reply(*summary);
}

http::Response reprint_kot_handler(runtime::AppState& state, http::Request& request, const access::Claims& claims) {
    const std::string batch_text = access::id_param(request, "batch");
    std::int64_t batch = 0;
    const auto parsed = std::from_chars(batch_text.data(), batch_text.data() + batch_text.size(), batch);
    if (batch_text.empty() || parsed.ec != std::errc{} || parsed.ptr != batch_text.data() + batch_text.size()) {
        return http::Response::text(400, "Invalid URL: Cannot parse `" + batch_text + "` to a `i64`");
    }
    const std::string order_id = access::id_param(request);
    auto exists = store::order_exists_in_business(*state.pool, order_id, claims.business_id);
    if (!exists) return access::db_error(exists.error());
    if (!*exists) return error_reply(404, "Order not found");
    auto summary = reprint_kot_batch(state, claims.business_id, order_id, batch);
    if (!summary) {
        telemetry::log_event(
            "KOT reprint failed for order " + order_id + " batch " + std::to_string(batch) + ": " + summary.error(), 4);
        return error_reply(500, summary.error());
    }
    if (!summary->errors.empty()) {
        telemetry::log_event("KOT reprint errors for order " + order_id + " batch " + std::to_string(batch) + ": " +
                                 quoted_list(summary->errors),
                             4);
    }
    return summary_reply(*summary);
}

namespace {

// The two receipt routes: the drawer decision first (so its warning is
// logged even for an unknown id), then the owner check, the print and the
// drawer's audit row.
template <typename Exists, typename Print>
http::Response receipt_route(runtime::AppState& state, http::Request& request, const access::Claims& claims,
                             Exists exists_in_business, std::string_view not_found, Print print, bool is_bill) {
    const bool open_drawer = can_open_drawer_on_print(optional_body<PrintReceiptRequest>(request).open_drawer, claims);
    const std::string id = access::id_param(request);
    auto exists = exists_in_business(*state.pool, id, claims.business_id);
    if (!exists) return access::db_error(exists.error());
    if (!*exists) return error_reply(404, not_found);
    auto outcome = print(state, claims.business_id, id, claims.sub, open_drawer);
    if (!outcome) return error_reply(500, outcome.error());
    open_drawer_for_sale(state, claims, *outcome, is_bill ? std::optional<std::string>(id) : std::nullopt);
    return receipt_reply(*outcome);
}

}  // namespace

http::Response print_order_receipt_handler(runtime::AppState& state, http::Request& request,
                                           const access::Claims& claims) {
    return receipt_route(state, request, claims, store::order_exists_in_business, "Order not found",
                         print_order_receipt, false);
}

http::Response print_bill_receipt_handler(runtime::AppState& state, http::Request& request,
                                          const access::Claims& claims) {
    return receipt_route(state, request, claims, store::bill_exists_in_business, "Bill not found", print_bill_receipt,
                         true);
}

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "POST", "/orders/:id/print-kot", state, print_kot_handler);
    access::bind_signed_in(binder, "POST", "/orders/:id/print-kot/:batch", state, reprint_kot_handler);
    access::bind_signed_in(binder, "POST", "/orders/:id/print-receipt", state, print_order_receipt_handler);
    access::bind_signed_in(binder, "POST", "/bills/:id/print-receipt", state, print_bill_receipt_handler);
    access::bind_signed_in(binder, "POST", "/drawer/open", state, open_cash_drawer);
    access::bind_signed_in(binder, "POST", "/printers/:id/open-drawer", state, test_cash_drawer);
}

}  // namespace plivon::printing
