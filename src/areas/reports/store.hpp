#pragma once
// The SQL of the reports. Every statement only reads; the report frame's
// optional pieces (outlet filter, time-of-day window) are appended only when
// they apply, and every value from the request is bound.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "areas/reports/gst.hpp"
#include "areas/reports/records.hpp"
#include "db/error.hpp"

namespace plivon::db {
class DbPool;
}

namespace plivon::reports {

// The resolved query of a report route.
struct ReportFrame {
    std::string business_id;
    std::string range_start;
    std::string range_end;
    std::optional<std::string> outlet;  // the outlet filter, when on
    // The time-of-day window, when on (both bounds given).
    std::optional<std::pair<std::string, std::string>> window;
    // "+330 minutes": shifts a stored UTC time to the outlet's clock.
    std::string offset_modifier;
};

struct SalesBillTotals {
    double total_amount = 0.0;
    std::int64_t total_bills = 0;
    double total_tax = 0.0;
    double total_discount = 0.0;
    double total_unpaid = 0.0;
    std::int64_t unpaid_bill_count = 0;
};

struct CreditNoteTotals {
    double cn_total = 0.0;
    double cn_tax = 0.0;
    double cn_discount = 0.0;
};

struct DailyBillRow {
    std::string date;
    double total_sales = 0.0;
    std::int64_t total_bills = 0;
    double total_tax = 0.0;
    double total_discount = 0.0;
};

struct DailyCreditNoteRow {
    std::string date;
    double cn_total = 0.0;
    double cn_tax = 0.0;
    double cn_discount = 0.0;
};

struct PaymentMethodRow {
    std::string method;
    double total = 0.0;
    std::int64_t count = 0;
};

std::expected<SalesBillTotals, db::DbError> sales_bill_totals(db::DbPool& pool, const ReportFrame& frame);
std::expected<CreditNoteTotals, db::DbError> credit_note_totals(db::DbPool& pool, const ReportFrame& frame);
std::expected<std::vector<PaymentMethodTotal>, db::DbError> payments_by_method(db::DbPool& pool,
                                                                               const ReportFrame& frame);
std::expected<std::vector<DailyBillRow>, db::DbError> daily_bill_totals(db::DbPool& pool, const ReportFrame& frame);
std::expected<std::vector<DailyCreditNoteRow>, db::DbError> daily_credit_note_totals(db::DbPool& pool,
                                                                                     const ReportFrame& frame);

// Where the figures over order lines (top items, category sales, item sales)
// are summed from: the sales per item and business day, kept with the bills,
// or the lines themselves. Both sum quantities and amounts exactly (in
// millionths), so either gives the same figures to the last digit, and ties
// are broken the same way. The day rows serve any range of business dates
// and the outlet filter; item sales with a time-of-day window always read the
// lines. The plain functions read the day rows.
enum class LineSource { item_days, lines };

// The dashboard applies no time-of-day window.
std::expected<DashboardSummary, db::DbError> dashboard_summary(db::DbPool& pool, const ReportFrame& frame);
std::expected<std::vector<TopItem>, db::DbError> top_items(db::DbPool& pool, const ReportFrame& frame);
std::expected<std::vector<TopItem>, db::DbError> top_items_from(db::DbPool& pool, const ReportFrame& frame,
                                                                LineSource source);
std::expected<std::vector<PaymentMethodRow>, db::DbError> payment_method_rows(db::DbPool& pool,
                                                                              const ReportFrame& frame);
std::expected<std::vector<CategorySales>, db::DbError> category_sales(db::DbPool& pool, const ReportFrame& frame);
std::expected<std::vector<CategorySales>, db::DbError> category_sales_from(db::DbPool& pool, const ReportFrame& frame,
                                                                           LineSource source);
std::expected<std::vector<HourlySales>, db::DbError> hourly_sales(db::DbPool& pool, const ReportFrame& frame);

std::expected<std::vector<ItemSales>, db::DbError> item_sales(db::DbPool& pool, const ReportFrame& frame);
std::expected<std::vector<ItemSales>, db::DbError> item_sales_from(db::DbPool& pool, const ReportFrame& frame,
                                                                   LineSource source);

// GST: the business's (or outlet's) GSTIN and state code; none when the
// business row is missing.
std::expected<std::optional<GstIdentity>, db::DbError> load_gst_identity(db::DbPool& pool,
                                                                         const std::string& business_id,
                                                                         const std::optional<std::string>& outlet_id);
std::expected<std::vector<GstBillRow>, db::DbError> fetch_gst_bill_rows(db::DbPool& pool,
                                                                        const std::string& business_id,
                                                                        const std::string& start_date,
                                                                        const std::string& end_date,
                                                                        const std::optional<std::string>& outlet_id);
// Counts every outlet of the business, cancelled bills included.
std::expected<GstDocStats, db::DbError> gst_doc_stats(db::DbPool& pool, const std::string& business_id,
                                                      const std::string& start_date, const std::string& end_date);

}  // namespace plivon::reports
