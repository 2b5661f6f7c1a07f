#pragma once
// Reports: the report frame (date range, outlet filter, time-of-day window,
// the outlet's UTC offset), the sales summary, daily sales, dashboard, item
// sales and the GST exports. Everything here only reads.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "access/claims.hpp"
#include "areas/reports/gst.hpp"
#include "areas/reports/records.hpp"
#include "runtime/app_state.hpp"

namespace plivon::reports {

// A report that cannot be computed is answered 500 with an empty body; the
// cause is logged at error level. No report answers with partial figures.
struct ReportFailure {};

std::expected<SalesSummary, ReportFailure> get_sales_summary(runtime::AppState& state, const access::Claims& caller,
                                                             const ReportParams& params);
std::expected<std::vector<DailySales>, ReportFailure> get_sales_summary_daily(runtime::AppState& state,
                                                                              const access::Claims& caller,
                                                                              const ReportParams& params);
std::expected<Dashboard, ReportFailure> get_dashboard(runtime::AppState& state, const access::Claims& caller,
                                                      const ReportParams& params);
std::expected<std::vector<ItemSales>, ReportFailure> get_item_sales(runtime::AppState& state,
                                                                    const access::Claims& caller,
                                                                    const ReportParams& params);

// The "+330 minutes" modifier of the outlet's zone: at local noon of the
// offset date when there is one, else now.
std::expected<std::string, ReportFailure> report_offset_modifier(runtime::AppState& state,
                                                                 const std::string& business_id,
                                                                 const std::optional<std::string>& query_outlet_id,
                                                                 const std::optional<std::string>& token_outlet_id,
                                                                 const std::optional<std::string>& offset_date);

// A GST export file ready for download.
struct GstFile {
    std::string content_type;
    std::string file_name;
    std::string body;
};

// A refused export: {"error": message} with the status.
struct GstFailure {
    unsigned status = 500;
    std::string message;
};

std::expected<GstFile, GstFailure> export_gstr1(runtime::AppState& state, const access::Claims& caller,
                                                const GstExportParams& params);
std::expected<GstFile, GstFailure> export_gstr3b(runtime::AppState& state, const access::Claims& caller,
                                                 const GstExportParams& params);

}  // namespace plivon::reports
