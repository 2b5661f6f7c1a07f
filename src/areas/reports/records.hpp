/*
 * Plain value records that carry a report from its query string to its reply. ReportParams is
 * filled from the request, the service turns it into a date range and filters, and the result
 * records go back as the reply, some of them filled straight from a statement's columns. The
 * BOOST_DESCRIBE_STRUCT after a struct names its members for code that walks them, so a member
 * added to a struct must be added to that list as well to be seen.
 */
#pragma once
// Report records of the API: the query of the report routes and the replies
// of the sales summary, daily sales, dashboard and item sales.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "areas/reports/gst.hpp"

namespace plivon::reports {

// Query of the dashboard, sales and item-sales routes.
struct ReportParams {
    // Either name sets the first day; start_date wins when both are given.
    std::optional<std::string> start;
    std::optional<std::string> start_date;
    // end_date wins over end in the same way.
    std::optional<std::string> end;
    std::optional<std::string> end_date;
    // The time window applies only when both bounds are given, and the dashboard ignores it.
    std::optional<std::string> start_time;
    std::optional<std::string> end_time;
    std::optional<std::string> outlet_id;
};
BOOST_DESCRIBE_STRUCT(ReportParams, (), (start, start_date, end, end_date, start_time, end_time, outlet_id))

struct PaymentMethodTotal {
    std::string method;
    std::int64_t count = 0;
    double total_amount = 0.0;
};
BOOST_DESCRIBE_STRUCT(PaymentMethodTotal, (), (method, count, total_amount))

struct SalesSummary {
    // The net sales after credit notes, the same value as total_revenue.
    double total_amount = 0.0;
    std::int64_t total_bills = 0;
    double total_tax = 0.0;
    std::vector<PaymentMethodTotal> payments_by_method;
    double total_revenue = 0.0;
    std::int64_t bill_count = 0;
    double avg_bill_value = 0.0;
    double total_discount = 0.0;
    double total_unpaid = 0.0;
    std::int64_t unpaid_bill_count = 0;
};
BOOST_DESCRIBE_STRUCT(SalesSummary, (),
                      (total_amount, total_bills, total_tax, payments_by_method, total_revenue, bill_count,
                       avg_bill_value, total_discount, total_unpaid, unpaid_bill_count))

struct DailySales {
    std::string date;
    double total_sales = 0.0;
    std::int64_t total_bills = 0;
    double total_tax = 0.0;
    double total_discount = 0.0;
    std::map<std::string, double> payment_breakdown;
    double total_unpaid = 0.0;
    std::int64_t unpaid_bills = 0;
    double petty_cash_in = 0.0;
    double petty_cash_out = 0.0;
    double discrepancy = 0.0;
};
BOOST_DESCRIBE_STRUCT(DailySales, (),
                      (date, total_sales, total_bills, total_tax, total_discount, payment_breakdown, total_unpaid,
                       unpaid_bills, petty_cash_in, petty_cash_out, discrepancy))

struct DashboardSummary {
    // Paid bills before credit notes, unlike the net figure in SalesSummary.
    double total_revenue = 0.0;
    std::int64_t bill_count = 0;
    double avg_bill_value = 0.0;
    double total_discount = 0.0;
    double total_tax = 0.0;
    double total_unpaid = 0.0;
    std::int64_t unpaid_bill_count = 0;
};
BOOST_DESCRIBE_STRUCT(DashboardSummary, (),
                      (total_revenue, bill_count, avg_bill_value, total_discount, total_tax, total_unpaid,
                       unpaid_bill_count))

struct TopItem {
    // Sales without an item carry the id "custom" here.
    std::optional<std::string> item_id;
    std::string item_name;
    double quantity_sold = 0.0;
    double total_revenue = 0.0;
};
BOOST_DESCRIBE_STRUCT(TopItem, (), (item_id, item_name, quantity_sold, total_revenue))

struct PaymentShare {
    std::string method;
    double total = 0.0;
    std::int64_t count = 0;
    // Share of the total over the methods: 300 of 1200 gives 25.
    double percentage = 0.0;
};
BOOST_DESCRIBE_STRUCT(PaymentShare, (), (method, total, count, percentage))

struct CategorySales {
    // Unset for the "Uncategorized" group.
    std::optional<std::string> category_id;
    std::string category_name;
    // Distinct item ids; sales without an item id add nothing to it.
    std::int64_t item_count = 0;
    double quantity_sold = 0.0;
    double total_revenue = 0.0;
};
BOOST_DESCRIBE_STRUCT(CategorySales, (), (category_id, category_name, item_count, quantity_sold, total_revenue))

struct HourlySales {
    // Hour of the day in the outlet's offset; hours without payments get no entry.
    std::int64_t hour = 0;
    double total_revenue = 0.0;
    std::int64_t bill_count = 0;
};
BOOST_DESCRIBE_STRUCT(HourlySales, (), (hour, total_revenue, bill_count))

struct Dashboard {
    DashboardSummary sales_summary;
    std::vector<TopItem> top_items;
    std::vector<PaymentShare> payment_breakdown;
    std::vector<CategorySales> category_sales;
    std::vector<HourlySales> hourly_sales;
};
BOOST_DESCRIBE_STRUCT(Dashboard, (), (sales_summary, top_items, payment_breakdown, category_sales, hourly_sales))

struct ItemSales {
    // The first five members and the last five hold the same values under two sets of names,
    // filled by position, so the member order must not change alone.
    std::string id;
    std::string name;
    std::string category;
    double quantity = 0.0;
    double total_amount = 0.0;
    std::string item_id;
    std::string item_name;
    std::string category_name;
    double quantity_sold = 0.0;
    double total_revenue = 0.0;
};
BOOST_DESCRIBE_STRUCT(ItemSales, (),
                      (id, name, category, quantity, total_amount, item_id, item_name, category_name, quantity_sold,
                       total_revenue))

}  // namespace plivon::reports
