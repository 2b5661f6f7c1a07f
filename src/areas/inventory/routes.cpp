/*
 * Connects the inventory HTTP endpoints to the service functions that do the work. A handler reads
 * its query or body into a typed record, returns the reader's ready-made response if that fails,
 * and otherwise passes the record and the caller's claims to the service. The service result then
 * becomes JSON or an error response. Most replies keep the record's own key order, while the
 * write-off and the submitted closing count are rebuilt with sorted keys. The handlers keep no
 * state of their own; register_routes ties them to paths and to the shared application state.
 */
#include "areas/inventory/routes.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/inventory/records.hpp"
#include "areas/inventory/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::inventory {
namespace {

using common::reply;
using http::Request;
using http::Response;

// Replies built as generic objects: every key sorted, at every level.
Response sorted_json(const std::string& text) {
    // nlohmann::json holds object members in a map ordered by key, so parsing alone sorts them at
    // each depth; arrays keep their order. The text has to be valid JSON, since parse throws
    // otherwise.
    return Response::json(200, json::to_json(nlohmann::json::parse(text)));
}

// Sorting reaches nested records too: ZeroedStockItem declares outlet_id last, yet it is sent
// before quantity_zeroed. Errors take the ordinary conversion and are not re-sorted.
template <class T>
Response reply_sorted(const std::expected<T, Error>& result) {
    if (!result) return common::to_response(result.error());
    return sorted_json(json::to_json(*result));
}

// The three states of the set-level body's `min_quantity`: absent (none),
// null (an empty value) or a number. The record reader has read the body
// already, so it is valid JSON of the right shape.
std::optional<std::optional<double>> min_quantity_state(const std::string& body) {
    // The body {} gives none, {"min_quantity":null} gives an outer value with nothing inside, and
    // {"min_quantity":5} gives 5.
    json::Reader reader(body);
    nlohmann::json value;
    if (!reader.read_any(value)) return std::nullopt;
    const nlohmann::json* field = nullptr;
    if (value.is_object()) {
        const auto it = value.find("min_quantity");
        if (it != value.end()) field = &*it;
    } else if (value.is_array() && value.size() >= 4) {
        // A body may also be an array with fields by position. min_quantity is the fourth member
        // of UpdateInventoryLevelRequest, hence index 3, and reordering that struct means changing
        // this index; a shorter array counts as absent.
        field = &value[3];
    }
    if (field == nullptr) return std::nullopt;
    if (field->is_number()) return std::optional<double>(field->get<double>());
    // The field is there but holds no number, so the outer optional is set and the inner one is
    // empty.
    return std::optional<double>();
}

Response list_levels(runtime::AppState& state, Request& request, const access::Claims& caller) {
    auto query = access::query_params<InventoryLevelQuery>(request);
    // The reader's error is already a finished Response and is moved out as it is; service errors
    // still have to go through common::to_response or reply.
    if (!query) return std::move(query.error());
    return reply(list_inventory_levels(state, caller, *query));
}

Response put_level(runtime::AppState& state, Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<UpdateInventoryLevelRequest>(request);
    if (!body) return std::move(body.error());
    // The raw body is read a second time here because the typed record can't tell null from
    // absent. request.body must therefore still hold the full text after read_json_body.
    return reply(set_inventory_level(state, caller, *body, min_quantity_state(request.body)));
}

Response patch_level(runtime::AppState& state, Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<SetMinQuantityRequest>(request);
    if (!body) return std::move(body.error());
    // The item comes from the path, the outlet and reorder level from the body. No raw-body check
    // is made, so null and an absent min_quantity look the same to the service.
    return reply(set_min_quantity(state, caller, access::id_param(request, "item_id"), *body));
}

Response adjust(runtime::AppState& state, Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<AdjustInventoryRequest>(request);
    if (!body) return std::move(body.error());
    return reply(adjust_inventory(state, caller, *body));
}

Response adjust_bulk(runtime::AppState& state, Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<BulkAdjustInventoryRequest>(request);
    if (!body) return std::move(body.error());
    return reply(bulk_stock_update(state, caller, *body));
}

Response list_transactions(runtime::AppState& state, Request& request, const access::Claims& caller) {
    auto query = access::query_params<InventoryTransactionListParams>(request);
    if (!query) return std::move(query.error());
    auto list = list_inventory_transactions(state, caller, *query);
    if (!list) return common::to_response(list.error());
    // The reply has two shapes: an object with data, limit, page and total when the service filled
    // in a page, otherwise the rows by themselves. Clients depend on which one they get.
    if (list->page) return Response::json(200, json::to_json(*list->page));
    return Response::json(200, json::to_json(list->rows));
}

Response create_transaction(runtime::AppState& state, Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreateInventoryTransactionRequest>(request);
    if (!body) return std::move(body.error());
    // Success answers 201, as a ledger row is created, unlike the other handlers here.
    return reply(create_inventory_transaction(state, caller, *body), 201);
}

Response eod_writeoff(runtime::AppState& state, Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<EodWriteOffRequest>(request);
    if (!body) return std::move(body.error());
    return reply_sorted(eod_zero_daily_items(state, caller, *body));
}

Response closing_count_sheet(runtime::AppState& state, Request& request, const access::Claims& caller) {
    auto query = access::query_params<ShiftParams>(request);
    if (!query) return std::move(query.error());
    return reply(get_closing_count(state, caller, *query));
}

Response closing_count_submit(runtime::AppState& state, Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<SubmitClosingCount>(request);
    if (!body) return std::move(body.error());
    auto items = submit_closing_count(state, caller, *body);
    if (!items) return common::to_response(items.error());
    // The items are wrapped by hand as the single member of an object, then sorted along with
    // everything inside it. The GET on the same path sends its sheet through reply instead,
    // without this sorting.
    return sorted_json("{\"items\":" + json::to_json(*items) + "}");
}

Response stale_day(runtime::AppState& state, Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<StaleDayCountRequest>(request);
    if (!body) return std::move(body.error());
    return reply(stale_day_count(state, caller, *body));
}

// No kept day is a normal answer, not an error: the result then holds an empty optional and the
// client receives 200 with a literal null.
Response kept_day(runtime::AppState& state, Request&, const access::Claims& caller) {
    auto day = get_kept_day(state, caller);
    if (!day) return common::to_response(day.error());
    if (!*day) return Response::json(200, "null");
    return Response::json(200, json::to_json(**day));
}

// Serves both answers to a kept day; the route, not the body, decides write_off, so a client picks
// the outcome by path.
Response kept_day_answer(runtime::AppState& state, Request& request, const access::Claims& caller, bool write_off) {
    auto body = http::read_json_body<KeptDayRequest>(request);
    if (!body) return std::move(body.error());
    return reply(answer_kept_day(state, caller, *body, write_off));
}

}  // namespace

// Each route goes through bind_signed_in, which is how the handlers come by the caller's claims.
void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "GET", "/inventory/levels", state, list_levels);
    access::bind_signed_in(binder, "PUT", "/inventory/levels", state, put_level);
    // The parameter name in the path must stay the same as the one patch_level asks id_param for.
    access::bind_signed_in(binder, "PATCH", "/inventory/levels/:item_id", state, patch_level);
    access::bind_signed_in(binder, "POST", "/inventory/adjust", state, adjust);
    access::bind_signed_in(binder, "POST", "/inventory/adjust/bulk", state, adjust_bulk);
    access::bind_signed_in(binder, "GET", "/inventory/transactions", state, list_transactions);
    access::bind_signed_in(binder, "POST", "/inventory/transactions", state, create_transaction);
    access::bind_signed_in(binder, "POST", "/inventory/eod-writeoff", state, eod_writeoff);
    access::bind_signed_in(binder, "GET", "/inventory/closing-count", state, closing_count_sheet);
    access::bind_signed_in(binder, "POST", "/inventory/closing-count", state, closing_count_submit);
    access::bind_signed_in(binder, "POST", "/inventory/stale-day-count", state, stale_day);
    access::bind_signed_in(binder, "GET", "/inventory/kept-day", state, kept_day);
    // The lambda fixes the fourth argument, giving kept_day_answer the three-argument form of the
    // other handlers; false keeps the stock and true below writes it off.
    access::bind_signed_in(binder, "POST", "/inventory/kept-day/keep", state,
                           [](runtime::AppState& s, Request& r, const access::Claims& c) {
                               return kept_day_answer(s, r, c, false);
                           });
    access::bind_signed_in(binder, "POST", "/inventory/kept-day/write-off", state,
                           [](runtime::AppState& s, Request& r, const access::Claims& c) {
                               return kept_day_answer(s, r, c, true);
                           });
}

}  // namespace plivon::inventory
