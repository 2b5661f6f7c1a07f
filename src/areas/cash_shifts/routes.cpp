/*
 * Serves the /cash-shifts endpoints by turning HTTP requests into calls on the cash shift service
 * and its results into JSON replies. A handler that takes input reads it first and returns the
 * refusal unchanged if that fails, so the service sees only parsed values. Service errors become
 * responses through the common reply helpers. The handlers keep no state of their own;
 * register_routes connects them to their paths, all behind sign-in except the open-drawer notice,
 * which is bound as public and receives no claims.
 */
#include "areas/cash_shifts/routes.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/outlet_guards.hpp"
#include "access/route_table.hpp"
#include "areas/cash_shifts/records.hpp"
#include "areas/cash_shifts/service.hpp"
#include "areas/common/reply.hpp"
#include "base/text.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::cash_shifts {
namespace {

using access::Claims;
using http::Request;
using http::Response;
using runtime::AppState;

// A drawer's 25 keys at the top level, followed by the reply's own keys.
Response shift_with(unsigned status, const StaffCashShift& shift, const nlohmann::ordered_json& extra) {
    // The shift is serialised and parsed again so that the extra keys can join the same object
    // rather than sit in a nested one. ordered_json keeps insertion order, so new keys follow the
    // shift's own; an extra key with an existing name would replace that value in place.
    auto object = nlohmann::ordered_json::parse(json::to_json(shift));
    for (const auto& [key, value] : extra.items()) object[key] = value;
    std::string out;
    json::write_value(out, object);
    return Response::json(status, std::move(out));
}

// Having nothing to show is a normal answer: status 200 with a JSON null, not a 404.
Response null_reply() { return Response::json(200, "null"); }

// End Shift's body: none sent reads as every field absent; a body sent but
// unreadable is refused with 422.
std::expected<LockShiftRequest, Response> read_lock_request(const Request& request) {
    // A request without a body ends the drawer on its standing first count.
    // A body that was sent but cannot be read is refused: ending the drawer
    // on an earlier blind count because the typed count was unreadable would
    // lock it with figures nobody meant.
    const std::string_view body = base::trim_ascii(request.body);
    // Whitespace alone and a literal null count as no body. This returns before the precondition
    // check, so a request without a body is not held to the rules for JSON bodies.
    if (body.empty() || body == "null") return LockShiftRequest{};
    // Only the status is overwritten; the rest of the refusal stays as the helper built it. Both
    // failure paths below go through here, so they answer alike.
    auto refuse = [](Response r) {
        r.status = 422;
        return r;
    };
    if (auto refusal = http::check_json_body_preconditions(request)) return std::unexpected(refuse(*refusal));
    auto parsed = json::read<LockShiftRequest>(request.body);
    if (!parsed) return std::unexpected(refuse(http::json_read_refusal(parsed.error())));
    return std::move(*parsed);
}

Response list(AppState& state, Request& request, const Claims& caller) {
    auto range = access::query_params<FromToParams>(request);
    if (!range) return std::move(range.error());
    return common::reply(list_cash_shifts(state, caller, *range));
}

Response open(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<OpenCashShiftRequest>(request);
    if (!body) return std::move(body.error());
    auto opened = open_shift(state, caller, *body);
    if (!opened) return common::to_response(opened.error());
    // 201 tells the client that this call created the shift; 200 means the service returned one
    // without creating it.
    return Response::json(opened->created ? 201 : 200, json::to_json(opened->shift));
}

Response active(AppState& state, Request&, const Claims& caller) {
    auto status = active_shift(state, caller);
    if (!status) return common::to_response(status.error());
    // Two layers again: the outer result is success or error, the inner one is empty when there is
    // no active shift.
    if (!*status) return null_reply();
    return Response::json(200, json::to_json(**status));
}

Response latest_locked(AppState& state, Request&, const Claims& caller) {
    auto holder = latest_locked_shift(state, caller);
    if (!holder) return common::to_response(holder.error());
    nlohmann::ordered_json extra;
    // The key is present even without a name, as an explicit null, so clients can rely on its
    // being there.
    extra["staff_name"] = holder->staff_name ? nlohmann::ordered_json(*holder->staff_name) : nullptr;
    return shift_with(200, holder->shift, extra);
}

Response lock(AppState& state, Request& request, const Claims& caller) {
    auto body = read_lock_request(request);
    if (!body) return std::move(body.error());
    auto locked = end_shift(state, caller, access::id_param(request), *body);
    if (!locked) return common::to_response(locked.error());
    nlohmann::ordered_json extra;
    // The lists are serialised by the project's own writer and parsed back, so they can be
    // attached as JSON values and not as quoted strings.
    extra["written_off"] = nlohmann::ordered_json::parse(json::to_json(locked->written_off));
    extra["reset_to_zero"] = nlohmann::ordered_json::parse(json::to_json(locked->reset_to_zero));
    return shift_with(200, locked->shift, extra);
}

Response count(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<FirstCountRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(first_count(state, caller, access::id_param(request), *body));
}

Response petty_cash(AppState& state, Request& request, const Claims& caller) {
    return common::reply(shift_petty_cash(state, caller, access::id_param(request)));
}

Response unpaid_bills(AppState& state, Request& request, const Claims& caller) {
    return common::reply(shift_unpaid_bills(state, caller, access::id_param(request)));
}

Response status(AppState& state, Request&, const Claims& caller) {
    return common::reply(rollover_status(state, caller));
}

Response rollover(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<RolloverRequest>(request);
    if (!body) return std::move(body.error());
    // Success is 201 because it means today's drawer was opened. An error reply does not prove
    // that nothing changed: rollover_cash_shifts commits the locked earlier days before two of its
    // refusals.
    return common::reply(rollover_cash_shifts(state, caller, *body), 201);
}

Response dismiss(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<DismissRolloverRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(dismiss_rollover(state, caller, *body));
}

// Without claims, the outlet comes from the query and must pass check_requested_outlet before
// anything is looked up. A refused outlet returns that refusal, while no outlet and no open drawer
// both answer null, so the client cannot tell these two apart.
Response open_drawer(AppState& state, Request& request) {
    auto params = access::query_params<OutletParams>(request);
    if (!params) return std::move(params.error());
    auto outlet = access::check_requested_outlet(state, params->outlet_id);
    if (!outlet) return Response(outlet.error());
    if (!*outlet) return null_reply();
    auto info = open_drawer_notice(state, **outlet);
    if (!info) return common::to_response(info.error());
    if (!*info) return null_reply();
    return Response::json(200, json::to_json(**info));
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    // The table has static storage, so it remains valid after this function returns. Each :id path
    // has a further segment after the id, so fixed two-part paths such as /cash-shifts/active
    // cannot be mistaken for an id.
    static constexpr access::SignedInRoute kRoutes[] = {
        {"GET", "/cash-shifts", list},
        {"POST", "/cash-shifts", open},
        {"GET", "/cash-shifts/active", active},
        {"GET", "/cash-shifts/latest-locked", latest_locked},
        {"PUT", "/cash-shifts/:id/lock", lock},
        {"POST", "/cash-shifts/:id/count", count},
        {"GET", "/cash-shifts/:id/petty-cash", petty_cash},
        {"GET", "/cash-shifts/:id/unpaid-bills", unpaid_bills},
        {"GET", "/cash-shifts/rollover-status", status},
        {"POST", "/cash-shifts/rollover", rollover},
        {"POST", "/cash-shifts/rollover-dismiss", dismiss},
    };
    access::bind_signed_in_routes(binder, state, kRoutes);
    // Bound apart from the table because its handler has a different signature, with no caller
    // claims.
    access::bind_public(binder, "GET", "/cash-shifts/open-drawer", state, open_drawer);
}

}  // namespace plivon::cash_shifts
