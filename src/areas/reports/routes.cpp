/*
 * Binds the report and GST export routes for signed-in callers and turns service results into HTTP
 * replies. A request's query is read into a params record first; if that fails, the service is not
 * called and a 400 goes back. Otherwise the report routes send the computed figures through a bare
 * reply, and the GST routes send a file as a download or the error as a response.
 */
#include "areas/reports/routes.hpp"
#include <string>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/reports/gst.hpp"
#include "areas/reports/records.hpp"
#include "areas/reports/service.hpp"
#include "http/message.hpp"
#include "http/query_reader.hpp"
#include "runtime/app_state.hpp"

namespace plivon::reports {

namespace {

http::Response query_refusal(const std::string& reason) {
    return http::Response::text(400, "Failed to deserialize query string: " + reason);
}

// A report answers its figures, or its failure bare (500 with an empty body).
template <class Compute>
http::Response report(http::Request& request, Compute compute) {
    // compute takes the parsed params and returns an expected, which goes to bare_reply whole, so
    // success and failure take one path.
    auto params = http::read_query<ReportParams>(request.query);
    if (!params) return query_refusal(params.error());
    return common::bare_reply(compute(*params));
}

template <class Export>
http::Response gst_download(http::Request& request, Export run) {
    auto params = http::read_query<GstExportParams>(request.query);
    if (!params) return query_refusal(params.error());
    auto file = run(*params);
    // Unlike the plain reports, a refused export passes its error to to_response, because its
    // messages tell the caller what to correct, such as a missing date.
    if (!file) return common::to_response(file.error());
    // Only the body is moved out, so file_name is still whole for the header below.
    http::Response response = http::Response::bytes(200, file->content_type, std::move(file->body));
    // The name is sent without quotes; this works because prepare_gst admits only digits and
    // hyphens in the dates, as in gstr1_2024-04-01_2024-04-30.csv.
    response.headers.set("Content-Disposition", "attachment; filename=" + file->file_name);
    return response;
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    // The inner lambda borrows the state and claims by reference, which holds because report calls
    // it before it returns.
    access::bind_signed_in(binder, "GET", "/reports/dashboard", state,
                           [](runtime::AppState& s, http::Request& r, const access::Claims& c) {
                               return report(r, [&](const ReportParams& p) { return get_dashboard(s, c, p); });
                           });
    access::bind_signed_in(binder, "GET", "/reports/sales-summary", state,
                           [](runtime::AppState& s, http::Request& r, const access::Claims& c) {
                               return report(r, [&](const ReportParams& p) { return get_sales_summary(s, c, p); });
                           });
    access::bind_signed_in(binder, "GET", "/reports/sales-summary/daily", state,
                           [](runtime::AppState& s, http::Request& r, const access::Claims& c) {
                               return report(r,
                                             [&](const ReportParams& p) { return get_sales_summary_daily(s, c, p); });
                           });
    access::bind_signed_in(binder, "GET", "/reports/item-sales", state,
                           [](runtime::AppState& s, http::Request& r, const access::Claims& c) {
                               return report(r, [&](const ReportParams& p) { return get_item_sales(s, c, p); });
                           });
    access::bind_signed_in(binder, "GET", "/reports/gst/gstr1", state,
                           [](runtime::AppState& s, http::Request& r, const access::Claims& c) {
                               return gst_download(r, [&](const GstExportParams& p) { return export_gstr1(s, c, p); });
                           });
    access::bind_signed_in(binder, "GET", "/reports/gst/gstr3b", state,
                           [](runtime::AppState& s, http::Request& r, const access::Claims& c) {
                               return gst_download(r, [&](const GstExportParams& p) { return export_gstr3b(s, c, p); });
                           });
}

}  // namespace plivon::reports
