/*
 * Connects three signed-in POST routes, each naming a printer by id, to the label service. A
 * handler reads the body into its record, passes it on with the caller and the printer id, and
 * turns the outcome into a response. A body that cannot be read is answered before the service is
 * called.
 */
#include "areas/labels/routes.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/labels/records.hpp"
#include "areas/labels/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::labels {

namespace {

// nlohmann reads the list of pairs as an object and keeps its keys sorted, so "message" comes
// before "success".
http::Response sent_reply(std::string_view message) {
    std::string text;
    json::write_value(text, nlohmann::json{{"message", message}, {"success", true}});
    return http::Response::json(200, std::move(text));
}

http::Response test_label(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<LabelDiagnosticRequest>(request);
    // The reader's error is already a complete response, so it is returned as it stands.
    if (!body) return std::move(body.error());
    auto sent = print_test_label(state, caller, access::id_param(request), *body);
    if (!sent) return common::to_response(sent.error());
    return sent_reply(kTestLabelSent);
}

// Success here means that the job was sent without an error, not that the printer has finished
// measuring.
http::Response calibrate(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<LabelDiagnosticRequest>(request);
    if (!body) return std::move(body.error());
    auto sent = calibrate_label_printer(state, caller, access::id_param(request), *body);
    if (!sent) return common::to_response(sent.error());
    return sent_reply(kCalibrationSent);
}

http::Response label_print(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<LabelPrintRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(print_labels(state, caller, access::id_param(request), *body), 200);
}

}  // namespace

// The `:id` segment is what the handlers fetch through access::id_param.
void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "POST", "/printers/:id/test-label", state, test_label);
    access::bind_signed_in(binder, "POST", "/printers/:id/calibrate", state, calibrate);
    access::bind_signed_in(binder, "POST", "/printers/:id/label-print", state, label_print);
}

}  // namespace plivon::labels
