/*
 * Connects the POST routes for kitchen tickets, receipts and the cash drawer to the printing
 * service. Each handler takes its ids from the path and, where the route has one, an optional
 * body, makes one service call with the caller's claims and turns the std::expected result into a
 * reply. Errors go through common::to_response; results become JSON with status 200. The handlers
 * keep no state of their own and pass AppState through.
 */
#include "areas/printing/routes.hpp"

#include <charconv>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "areas/common/error.hpp"
#include "areas/common/reply.hpp"
#include "areas/printing/records.hpp"
#include "areas/printing/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::printing {

namespace {

// A JSON reply with the object's keys in ascending order.
http::Response json_reply(unsigned status, const nlohmann::json& body) {
    std::string text;
    json::write_value(text, body);
    return http::Response::json(status, std::move(text));
}

// A record as the reply's JSON, keys in their declared order.
template <typename T>
http::Response record_reply(const T& record) {
    std::string text;
    plivon::json::write(text, record);
    return http::Response::json(200, std::move(text));
}

// The optional bodies of the drawer and receipt routes: a body that is
// missing, not sent as JSON or not the route's record counts as no body.
template <typename T>
T optional_body(const http::Request& request) {
    auto body = http::read_json_body<T>(request);
    return body ? std::move(*body) : T{};
}

// Shared by the first print and the reprint, so both answer with the same record and the same
// error form.
http::Response kot_reply(const std::expected<KotPrintSummary, common::Error>& summary) {
    if (!summary) return common::to_response(summary.error());
    return record_reply(*summary);
}

// Status 200 means only that the service returned an outcome. If nothing was printed the reply is
// still 200 with "success" false, so a client has to read that key and "errors".
http::Response receipt_reply(const std::expected<ReceiptPrintOutcome, common::Error>& outcome) {
    if (!outcome) return common::to_response(outcome.error());
    return json_reply(200, nlohmann::json{{"errors", outcome->errors}, {"success", outcome->printed}});
}

http::Response print_kot(runtime::AppState& state, http::Request& request, const access::Claims& claims) {
    return kot_reply(print_order_kot(state, claims, access::id_param(request)));
}

http::Response reprint_kot(runtime::AppState& state, http::Request& request, const access::Claims& claims) {
    const std::string batch_text = access::id_param(request, "batch");
    std::int64_t batch = 0;
    const auto parsed = std::from_chars(batch_text.data(), batch_text.data() + batch_text.size(), batch);
    // The number must fill the whole segment: "12a" stops at the "a" and is refused, as are an
    // empty text, a leading "+" and a value too large for 64 bits. "-1" does parse and is passed
    // on. The check comes before the service call, so a bad batch prints nothing.
    if (batch_text.empty() || parsed.ec != std::errc{} || parsed.ptr != batch_text.data() + batch_text.size()) {
        return http::Response::text(400, "Invalid URL: Cannot parse `" + batch_text + "` to a `i64`");
    }
    return kot_reply(reprint_order_kot(state, claims, access::id_param(request), batch));
}

http::Response print_order_receipt_route(runtime::AppState& state, http::Request& request,
                                         const access::Claims& claims) {
    // The two receipt handlers differ only in the ReceiptOf value, which tells the service whether
    // the id is an order's or a bill's. An unreadable body becomes a default request with
    // open_drawer false, so the receipt is still asked for, without the drawer.
    return receipt_reply(print_receipt(state, claims, ReceiptOf::order, access::id_param(request),
                                       optional_body<PrintReceiptRequest>(request)));
}

http::Response print_bill_receipt_route(runtime::AppState& state, http::Request& request,
                                        const access::Claims& claims) {
    return receipt_reply(print_receipt(state, claims, ReceiptOf::bill, access::id_param(request),
                                       optional_body<PrintReceiptRequest>(request)));
}

http::Response open_drawer(runtime::AppState& state, http::Request& request, const access::Claims& claims) {
    // With no usable body, reason, bill_id and outlet_id are all unset and the service is called
    // all the same.
    auto opened = open_cash_drawer(state, claims, optional_body<OpenDrawerRequest>(request));
    if (!opened) return common::to_response(opened.error());
    // The service's success value is not used, so the reply is a fixed text.
    return http::Response::json(200, R"({"success":true})");
}

http::Response test_drawer(runtime::AppState& state, http::Request& request, const access::Claims& claims) {
    const std::string printer_id = access::id_param(request);
    auto sent = test_cash_drawer(state, claims, printer_id, optional_body<TestDrawerRequest>(request));
    if (!sent) return common::to_response(sent.error());
    // Goes through record_reply, which keeps the declared order: message first, then success.
    return record_reply(*sent);
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "POST", "/orders/:id/print-kot", state, print_kot);
    // The name ":batch" has to match the one reprint_kot passes to id_param.
    access::bind_signed_in(binder, "POST", "/orders/:id/print-kot/:batch", state, reprint_kot);
    access::bind_signed_in(binder, "POST", "/orders/:id/print-receipt", state, print_order_receipt_route);
    access::bind_signed_in(binder, "POST", "/bills/:id/print-receipt", state, print_bill_receipt_route);
    access::bind_signed_in(binder, "POST", "/drawer/open", state, open_drawer);
    access::bind_signed_in(binder, "POST", "/printers/:id/open-drawer", state, test_drawer);
}

}  // namespace plivon::printing
