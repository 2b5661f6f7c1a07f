/*
 * Computes the reports and GST exports from the store's queries. A report first marks a long read,
 * then resolves its query into a ReportFrame with the outlet's UTC offset, runs its statements and
 * combines their rows; a failed statement is logged and ends the report with an error. The sales
 * summaries subtract credit notes here, while the dashboard runs its independent figures in
 * parallel. The GST exports use no frame: prepare_gst checks the request and loads the identity
 * and the bill taxes, and a formatter builds the file body.
 */
#include "areas/reports/service.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/reports/gst.hpp"
#include "areas/reports/records.hpp"
#include "areas/reports/store.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "runtime/app_state.hpp"
#include "time/business_time.hpp"

namespace plivon::reports {

namespace {

constexpr std::string_view kReportsServiceTarget = log::target::kReports;

// Range, outlet filter and window of a report query; the offset is filled
// in by report_offset_modifier.
ReportFrame resolve_frame(const access::Claims& caller, const ReportParams& p) {
    ReportFrame frame;
    frame.business_id = caller.business_id;
    // start_date wins over start, and end_date over end. Without either the range is open, and the
    // two defaults work because YYYY-MM-DD text sorts in date order.
    frame.range_start = p.start_date ? *p.start_date : p.start ? *p.start : std::string("1970-01-01");
    frame.range_end = p.end_date ? *p.end_date : p.end ? *p.end : std::string("9999-12-31");
    // An empty outlet_id means every outlet; anything else is used unchanged.
    if (p.outlet_id && !p.outlet_id->empty()) frame.outlet = *p.outlet_id;
    // One bound alone sets no window.
    if (p.start_time && p.end_time) frame.window = std::pair{*p.start_time, *p.end_time};
    return frame;
}

std::expected<ReportFrame, common::Error> report_frame(runtime::AppState& state, const access::Claims& caller,
                                                       const ReportParams& p) {
    ReportFrame frame = resolve_frame(caller, p);
    // Taken from the query and not from the frame: with no start given the frame holds 1970-01-01,
    // and the offset should be that of now rather than of that day.
    const std::optional<std::string> offset_date = p.start_date ? p.start_date : p.start;
    // The caller's own outlet serves only to find the time zone; it is not put in the frame, so it
    // does not narrow the report.
    auto modifier = report_offset_modifier(state, caller.business_id, p.outlet_id, caller.outlet_id, offset_date);
    if (!modifier) return std::unexpected(modifier.error());
    frame.offset_modifier = std::move(*modifier);
    return frame;
}

// Logs a failed statement and turns it into the route's 500.
template <class T>
std::expected<T, common::Error> or_fail(std::expected<T, db::DbError> result, std::string_view what) {
    if (!result) {
        log::error(kReportsServiceTarget, "{}{}", what, result.error().text());
        return std::unexpected(common::Error::database(result.error()));
    }
    return std::move(*result);
}

// Keeps a net figure from turning negative when credit notes exceed the sales of the range: 100
// less 150 gives 0. A NaN fails the comparison and gives 0 as well.
double not_below_zero(double value) { return value > 0.0 ? value : 0.0; }

}  // namespace

std::expected<std::string, common::Error> report_offset_modifier(runtime::AppState& state,
                                                                 const std::string& business_id,
                                                                 const std::optional<std::string>& query_outlet_id,
                                                                 const std::optional<std::string>& token_outlet_id,
                                                                 const std::optional<std::string>& offset_date) {
    // The query's outlet comes before the token's; when neither names one, the business id alone
    // goes to the zone lookup.
    const auto outlet = time::first_non_empty(
        query_outlet_id ? std::optional<std::string_view>(*query_outlet_id) : std::nullopt,
        token_outlet_id ? std::optional<std::string_view>(*token_outlet_id) : std::nullopt);
    auto zone = time::outlet_timezone_pooled(*state.pool,
                                             outlet ? std::optional<std::string_view>(*outlet) : std::nullopt,
                                             business_id);
    if (!zone) {
        log::error(kReportsServiceTarget, "failed to resolve the outlet timezone: {}", zone.error().text());
        return std::unexpected(common::Error::database(zone.error()));
    }
    const auto now = state.clock.now();
    // One offset serves the whole range. In a zone with daylight saving, a report from March to
    // May uses the offset of its first day throughout.
    if (offset_date) return time::utc_offset_minutes_on_date(*zone, *offset_date, now);
    return time::utc_offset_minutes_text(*zone, now);
}

namespace {
// A report over a long range reads for a second or more. It is marked a long
// read, so that meanwhile the checkpoint does not hold the tills' writes back
// for a restart of the log that the report would foil.
db::DbPool::LongRead mark_long_read(runtime::AppState& state) { return db::DbPool::LongRead(*state.pool); }
}  // namespace

std::expected<SalesSummary, common::Error> get_sales_summary(runtime::AppState& state, const access::Claims& caller,
                                                             const ReportParams& params) {
    // Held in a named variable so that the mark lasts until the function returns and covers the
    // statements below.
    const auto long_read = mark_long_read(state);
    auto frame = report_frame(state, caller, params);
    if (!frame) return std::unexpected(frame.error());
    db::DbPool& pool = *state.pool;

    auto bills = or_fail(sales_bill_totals(pool, *frame), "sales summary fetch failed: ");
    if (!bills) return std::unexpected(bills.error());
    auto notes = or_fail(credit_note_totals(pool, *frame), "sales summary credit notes failed: ");
    if (!notes) return std::unexpected(notes.error());
    auto payments = or_fail(payments_by_method(pool, *frame), "sales summary payments failed: ");
    if (!payments) return std::unexpected(payments.error());

    // Credit notes reduce the paid total: bills of 1000 and notes of 150 give 850.
    const double net_sales = not_below_zero(bills->total_amount - notes->cn_total);
    SalesSummary out;
    out.total_amount = net_sales;
    out.total_bills = bills->total_bills;
    out.total_tax = not_below_zero(bills->total_tax - notes->cn_tax);
    out.payments_by_method = std::move(*payments);
    out.total_revenue = net_sales;
    out.bill_count = bills->total_bills;
    // The count is of paid bills and is not lowered by credit notes: 850 over 10 bills gives 85.
    // The test avoids a division by zero in a range without paid bills.
    out.avg_bill_value = bills->total_bills > 0 ? net_sales / static_cast<double>(bills->total_bills) : 0.0;
    out.total_discount = not_below_zero(bills->total_discount - notes->cn_discount);
    out.total_unpaid = bills->total_unpaid;
    out.unpaid_bill_count = bills->unpaid_bill_count;
    return out;
}

std::expected<std::vector<DailySales>, common::Error> get_sales_summary_daily(runtime::AppState& state,
                                                                              const access::Claims& caller,
                                                                              const ReportParams& params) {
    const auto long_read = mark_long_read(state);
    auto frame = report_frame(state, caller, params);
    if (!frame) return std::unexpected(frame.error());
    db::DbPool& pool = *state.pool;

    auto days = or_fail(daily_bill_totals(pool, *frame), "get_sales_summary_daily query failed: ");
    if (!days) return std::unexpected(days.error());
    auto notes = or_fail(daily_credit_note_totals(pool, *frame), "get_sales_summary_daily credit notes failed: ");
    if (!notes) return std::unexpected(notes.error());

    std::map<std::string, DailyCreditNoteRow, std::less<>> notes_by_date;
    // The credit note statement groups by date, so no date repeats and emplace drops nothing.
    for (auto& note : *notes) notes_by_date.emplace(note.date, note);

    std::vector<DailySales> out;
    out.reserve(days->size());
    // The days with paid bills decide which rows exist, and they keep the ascending date order of
    // the statement.
    for (const auto& day : *days) {
        DailySales row;
        row.date = day.date;
        row.total_sales = day.total_sales;
        row.total_bills = day.total_bills;
        row.total_tax = day.total_tax;
        row.total_discount = day.total_discount;
        // A day without notes keeps its figures as read; a day of 500 with notes of 80 shows 420.
        if (auto it = notes_by_date.find(day.date); it != notes_by_date.end()) {
            row.total_sales = not_below_zero(day.total_sales - it->second.cn_total);
            row.total_tax = not_below_zero(day.total_tax - it->second.cn_tax);
            row.total_discount = not_below_zero(day.total_discount - it->second.cn_discount);
        }
        out.push_back(std::move(row));
    }
    return out;
}

std::expected<Dashboard, common::Error> get_dashboard(runtime::AppState& state, const access::Claims& caller,
                                                      const ReportParams& params) {
    const auto long_read = mark_long_read(state);
    auto frame = report_frame(state, caller, params);
    if (!frame) return std::unexpected(frame.error());
    db::DbPool& pool = *state.pool;
    // The parallel queries hold references to this frame and to the pool, so both must stay put
    // until the queries end.
    const ReportFrame& f = *frame;

    // The figures do not depend on one another: each runs on a reader of its
    // own, so the dashboard takes as long as its slowest figure rather than
    // the sum of them. Every figure is waited for before any result is used;
    // the first failure in the dashboard's order fails the request, as when
    // they ran one after another.
    auto run = [&pool, &f](auto query) { return std::async(std::launch::async, query, std::ref(pool), std::cref(f)); };
    // A future from std::async waits in its destructor, so even if something below throws, these
    // tasks finish before the frame declared above them is destroyed.
    auto items_run = run(top_items);
    auto payments_run = run(payment_method_rows);
    auto categories_run = run(category_sales);
    auto hours_run = run(hourly_sales);
    // Runs on the calling thread, next to the four started above, so one dashboard can use five
    // readers at once.
    auto summary_result = dashboard_summary(pool, f);
    auto items_result = items_run.get();
    auto payments_result = payments_run.get();
    auto categories_result = categories_run.get();
    auto hours_result = hours_run.get();

    Dashboard out;
    // Results are checked only now, in a fixed order, so with several failures only the first is
    // logged and returned.
    auto summary = or_fail(std::move(summary_result), "dashboard summary query failed: ");
    if (!summary) return std::unexpected(summary.error());
    out.sales_summary = *summary;

    auto items = or_fail(std::move(items_result), "dashboard top items query failed: ");
    if (!items) return std::unexpected(items.error());
    out.top_items = std::move(*items);

    auto payments = or_fail(std::move(payments_result), "dashboard payment breakdown query failed: ");
    if (!payments) return std::unexpected(payments.error());
    // The shares need the sum over the methods first, hence two passes: 300 in cash and 100 by
    // card give 75 and 25. A total of zero gives shares of 0 instead of a division by zero.
    double grand_total = 0.0;
    for (const auto& p : *payments) grand_total += p.total;
    for (const auto& p : *payments) {
        const double share = grand_total > 0.0 ? p.total / grand_total * 100.0 : 0.0;
        // Filled by position: PaymentShare has the total before the count, the reverse of
        // PaymentMethodTotal.
        out.payment_breakdown.push_back({p.method, p.total, p.count, share});
    }

    auto categories = or_fail(std::move(categories_result), "dashboard category sales query failed: ");
    if (!categories) return std::unexpected(categories.error());
    out.category_sales = std::move(*categories);

    auto hours = or_fail(std::move(hours_result), "dashboard hourly sales query failed: ");
    if (!hours) return std::unexpected(hours.error());
    out.hourly_sales = std::move(*hours);
    return out;
}

std::expected<std::vector<ItemSales>, common::Error> get_item_sales(runtime::AppState& state,
                                                                    const access::Claims& caller,
                                                                    const ReportParams& params) {
    const auto long_read = mark_long_read(state);
    auto frame = report_frame(state, caller, params);
    if (!frame) return std::unexpected(frame.error());
    return or_fail(item_sales(*state.pool, *frame), "item sales query failed: ");
}

namespace {

constexpr std::string_view kDatesRequired = "start_date and end_date are required (YYYY-MM-DD)";

// Checks the shape, not the calendar: 2024-02-31 passes. The length test comes first, so the fixed
// positions read after it exist.
bool is_iso_date_shape(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 4 || i == 7) continue;
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// What both exports need once the checks have passed; csv stands when the caller names no format.
struct GstRequest {
    std::string start_date;
    std::string end_date;
    std::optional<std::string> outlet_id;
    GstFormat format = GstFormat::csv;
    GstIdentity identity;
    std::vector<BillTaxes> bills;
};

// The checks, identity and bill rows both exports share, in their refusal
// order. `needs_state_code` is GSTR-1's JSON rule.
std::expected<GstRequest, common::Error> prepare_gst(runtime::AppState& state, const access::Claims& caller,
                                                     const GstExportParams& params, bool gstr1) {
    GstRequest req;
    // The query checks come before any database read, so a bad request costs no statement.
    if (!params.start_date || params.start_date->empty())
        return std::unexpected(common::Error::invalid(kDatesRequired));
    if (!params.end_date || params.end_date->empty()) return std::unexpected(common::Error::invalid(kDatesRequired));
    // The dates go into the file name of a response header: only plain
    // YYYY-MM-DD text is taken.
    if (!is_iso_date_shape(*params.start_date) || !is_iso_date_shape(*params.end_date)) {
        return std::unexpected(common::Error::invalid(kDatesRequired));
    }
    req.start_date = *params.start_date;
    req.end_date = *params.end_date;
    // Text comparison is date order here because the shape check has fixed the width: 2024-04-30
    // sorts before 2024-05-01.
    if (req.start_date > req.end_date) return std::unexpected(common::Error::invalid("start_date must be <= end_date"));
    // A missing format means csv, but an empty one is refused, as is any word other than the two.
    if (params.format && *params.format != "csv") {
        if (*params.format != "json") return std::unexpected(common::Error::invalid("format must be csv or json"));
        req.format = GstFormat::json;
    }
    if (params.outlet_id && !params.outlet_id->empty()) req.outlet_id = *params.outlet_id;

    db::DbPool& pool = *state.pool;
    auto identity = load_gst_identity(pool, caller.business_id, req.outlet_id);
    // Two cases share this reply: the read failed, or no such business row exists. Only the first
    // has an error to log.
    if (!identity || !*identity) {
        if (!identity)
            log::error(kReportsServiceTarget, "GST export: business read failed: {}", identity.error().text());
        return std::unexpected(common::Error::internal("Failed to load business"));
    }
    req.identity = std::move(**identity);
    // Tested after the outlet's own GSTIN has been applied, so an outlet with one can export even
    // when the business has none.
    if (req.identity.gstin.empty()) {
        return std::unexpected(
            common::Error::invalid("GSTIN required for export. Please set it in Restaurant Settings."));
    }
    // Of the four report and format pairs only this one passes the state code on, so the others do
    // not demand it.
    if (gstr1 && req.format == GstFormat::json) {
        if (req.identity.state_code.empty()) {
            return std::unexpected(
                common::Error::invalid("State code required for GSTR-1 JSON. Please set it in Restaurant Settings."));
        }
        req.identity.state_code = normalise_state_code(req.identity.state_code);
    }
    auto rows = fetch_gst_bill_rows(pool, caller.business_id, req.start_date, req.end_date, req.outlet_id);
    if (!rows) {
        log::error(kReportsServiceTarget, "GST export: bill query failed: {}", rows.error().text());
        return std::unexpected(common::Error::internal("Failed to query bills"));
    }
    // A bill with several orders arrives as several rows, one for each order; here they are
    // grouped into the list the formatters take.
    req.bills = group_bill_taxes(*rows);
    return req;
}

GstFile gst_file(std::string_view prefix, const GstRequest& req, std::string body) {
    // The prefix ends in an underscore, so gstr3b_ with April to June gives
    // gstr3b_2024-04-01_2024-06-30.json.
    const bool json = req.format == GstFormat::json;
    return GstFile{json ? "application/json; charset=utf-8" : "text/csv; charset=utf-8",
                   std::string(prefix) + req.start_date + "_" + req.end_date + (json ? ".json" : ".csv"),
                   std::move(body)};
}

}  // namespace

std::expected<GstFile, common::Error> export_gstr1(runtime::AppState& state, const access::Claims& caller,
                                                   const GstExportParams& params) {
    const auto long_read = mark_long_read(state);
    auto req = prepare_gst(state, caller, params, true);
    if (!req) return std::unexpected(req.error());
    // The CSV form needs no document statistics, so it leaves before that query.
    if (req->format == GstFormat::csv) return gst_file("gstr1_", *req, gstr1_csv(req->bills));
    auto stats = gst_doc_stats(*state.pool, caller.business_id, req->start_date, req->end_date);
    if (!stats) {
        log::error(kReportsServiceTarget, "GSTR-1 document statistics failed: {}", stats.error().text());
        return std::unexpected(common::Error::internal("Failed to query doc stats"));
    }
    return gst_file("gstr1_", *req, gstr1_json(req->bills, req->identity, req->start_date, *stats));
}

std::expected<GstFile, common::Error> export_gstr3b(runtime::AppState& state, const access::Claims& caller,
                                                    const GstExportParams& params) {
    const auto long_read = mark_long_read(state);
    // false switches off the state code rule, since the JSON built below takes only the GSTIN of
    // the identity.
    auto req = prepare_gst(state, caller, params, false);
    if (!req) return std::unexpected(req.error());
    if (req->format == GstFormat::csv) return gst_file("gstr3b_", *req, gstr3b_csv(req->bills));
    return gst_file("gstr3b_", *req, gstr3b_json(req->bills, req->identity.gstin, req->start_date, req->end_date));
}

}  // namespace plivon::reports
