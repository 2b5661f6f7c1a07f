#pragma once
// Reports: the report frame (date range, outlet filter, time-of-day window,
// the outlet's UTC offset), the sales summary, daily sales, dashboard, item
// sales and the GST exports. Everything here only reads.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/reports/gst.hpp"
#include "areas/reports/records.hpp"
#include "runtime/app_state.hpp"

namespace plivon::reports {

// A report that cannot be computed is answered 500 with an empty body; the
// cause is logged at error level. No report answers with partial figures.

std::expected<SalesSummary, common::Error> get_sales_summary(runtime::AppState& state, const access::Claims& caller,
                                                             const ReportParams& params);
std::expected<std::vector<DailySales>, common::Error> get_sales_summary_daily(runtime::AppState& state,
                                                                              const access::Claims& caller,
                                                                              const ReportParams& params);
std::expected<Dashboard, common::Error> get_dashboard(runtime::AppState& state, const access::Claims& caller,
                                                      const ReportParams& params);
std::expected<std::vector<ItemSales>, common::Error> get_item_sales(runtime::AppState& state,
                                                                    const access::Claims& caller,
                                                                    const ReportParams& params);

// The "+330 minutes" modifier of the outlet's zone: at local noon of the
// offset date when there is one, else now.
std::expected<std::string, common::Error> report_offset_modifier(runtime::AppState& state,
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

std::expected<GstFile, common::Error> export_gstr1(runtime::AppState& state, const access::Claims& caller,
                                                   const GstExportParams& params);
std::expected<GstFile, common::Error> export_gstr3b(runtime::AppState& state, const access::Claims& caller,
                                                    const GstExportParams& params);

}  // namespace plivon::reports
