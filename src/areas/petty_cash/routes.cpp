#include "areas/petty_cash/routes.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/petty_cash/records.hpp"
#include "areas/petty_cash/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::petty_cash {
namespace {

using access::Claims;
using http::Request;
using http::Response;
using runtime::AppState;

Response create(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<CreatePettyCashRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(create_petty_cash_transaction(state, caller, *body), 201);
}

Response list(AppState& state, Request& request, const Claims& caller) {
    auto params = access::query_params<PettyCashListParams>(request);
    if (!params) return std::move(params.error());
    auto page = list_petty_cash(state, caller, *params);
    if (!page) return common::to_response(page.error());
    // A generic object: its keys, and those of every voucher in it, sorted.
    nlohmann::json reply = nlohmann::json::object();
    reply["data"] = nlohmann::json::parse(json::to_json(page->data));
    reply["limit"] = page->limit;
    reply["page"] = page->page;
    reply["total"] = page->total;
    return Response::json(200, json::to_json(reply));
}

Response summary(AppState& state, Request& request, const Claims& caller) {
    auto params = access::query_params<PettyCashSummaryParams>(request);
    if (!params) return std::move(params.error());
    return common::reply(petty_cash_summary(state, caller, *params), 200);
}

Response categories(AppState& state, Request&, const Claims& caller) {
    return common::reply(list_expense_categories(state, caller), 200);
}

Response create_category(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<ExpenseCategoryRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(create_expense_category(state, caller, *body), 201);
}

Response update_category(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<ExpenseCategoryRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(update_expense_category(state, caller, access::id_param(request), *body), 200);
}

Response delete_category(AppState& state, Request& request, const Claims& caller) {
    auto deleted = delete_expense_category(state, caller, access::id_param(request));
    if (!deleted) return common::to_response(deleted.error());
    return Response::empty(204);
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    static constexpr access::SignedInRoute kRoutes[] = {
        {"GET", "/accounting/petty-cash", list},
        {"POST", "/accounting/petty-cash", create},
        {"GET", "/accounting/petty-cash/summary", summary},
        {"GET", "/expense-categories", categories},
        {"POST", "/expense-categories", create_category},
        {"PUT", "/expense-categories/:id", update_category},
        {"DELETE", "/expense-categories/:id", delete_category},
    };
    access::bind_signed_in_routes(binder, state, kRoutes);
}

}  // namespace plivon::petty_cash
