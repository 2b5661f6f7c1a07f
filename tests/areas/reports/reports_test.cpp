// The sales summary, daily sales, dashboard and item sales over the real
// server: what each counts, credit-note netting, the outlet filter, time
// windows in the outlet's zone, and failures that answer 500.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "areas/reports/reports_fixture.hpp"
#include "support/http_client.hpp"

namespace plivon::staff_test {
namespace {

using nlohmann::json;

// Receives the rows of `reference`, whose column aliases carry these field names. The two figures
// are doubles, and that query divides by 1000000.0 so that SQLite hands back reals.
struct ItemSalesRef {
    std::string id;
    std::string name;
    std::string category;
    double quantity = 0.0;
    double total_amount = 0.0;
};
BOOST_DESCRIBE_STRUCT(ItemSalesRef, (), (id, name, category, quantity, total_amount))

class Reports : public ReportsFixture {
protected:
    // Uses EXPECT because ASSERT cannot return from a function with a result. An empty body is
    // parsed as null, so a failed request is reported by its status and path instead of ending in
    // a parse exception.
    json report(const std::string& path) {
        auto r = get(path);
        EXPECT_EQ(r.status, 200u) << path << " " << r.body;
        return json::parse(r.body.empty() ? "null" : r.body);
    }
    // "method:count:total" of a payment list, sorted (the list has no order of its own).
    static std::vector<std::string> methods(const json& list, const char* total_key) {
        std::vector<std::string> out;
        for (const auto& p : list) {
            // `dump` keeps the JSON number type visible: a count of 2 gives "2" and a total of
            // 700.0 gives "700.0", so a count sent as a real would fail the comparison. The key is
            // a parameter because the summary calls the total `total_amount` and the dashboard
            // calls it `total`.
            out.push_back(p["method"].get<std::string>() + ":" + p["count"].dump() + ":" + p[total_key].dump());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Sales come from the paid bills, while tax and discount also take in the unpaid and cancelled
// ones. The bills dated later, of the other business or deleted carry large totals, so letting one
// in would shift the result plainly.
TEST_F(Reports, SalesSummaryCountsPaidBillsAndNetsCreditNotes) {
    bill({.id = "paid-1", .date = "2024-05-01", .total = 600, .tax = 30, .discount = 10});
    bill({.id = "paid-2", .date = "2024-05-02", .total = 400, .tax = 20});
    bill({.id = "open", .date = "2024-05-02", .status = "unpaid", .total = 50, .tax = 2.5, .discount = 1});
    bill({.id = "void", .date = "2024-05-02", .status = "cancelled", .total = 70, .tax = 3.5});
    bill({.id = "later", .date = "2024-06-01", .total = 900});
    bill({.id = "theirs", .date = "2024-05-01", .total = 900, .outlet = "out-9", .business = "biz-2"});
    bill({.id = "gone", .date = "2024-05-01", .total = 999});
    // The deleted bill keeps its paid status and a date inside the range, so `deleted_at` alone
    // keeps its 999 out of the sales.
    run("UPDATE bills SET deleted_at = '2024-05-03' WHERE id = 'gone'");
    credit_note("paid-1", 100, 5, 2, "2024-05-01");
    // A voided note must take nothing off: with it, sales would drop from 900 to 850.
    credit_note("paid-1", 50, 1, 1, "2024-05-01", "voided");
    payment("paid-1", "cash", 600, "2024-05-01");
    payment("paid-2", "card", 300, "2024-05-02");
    payment("paid-2", "cash", 100, "2024-05-02");
    payment("gone", "upi", 10, "2024-05-01");  // counted: no outlet filter or window consults the bill

    auto s = report("/reports/sales-summary?start_date=2024-05-01&end_date=2024-05-31");
    // Sales are 600 + 400 - 100 = 900, and 900 over two bills averages 450. Tax is 30 + 20 + 2.5 +
    // 3.5 - 5 = 51, discount 10 + 1 - 2 = 9, and unpaid 50 + 70 = 120 from the open and the
    // cancelled bill.
    EXPECT_EQ(s["total_amount"], 900.0);
    EXPECT_EQ(s["total_revenue"], 900.0);
    EXPECT_EQ(s["total_bills"], 2);
    EXPECT_EQ(s["bill_count"], 2);
    EXPECT_EQ(s["avg_bill_value"], 450.0);
    EXPECT_EQ(s["total_tax"], 51.0);
    EXPECT_EQ(s["total_discount"], 9.0);
    EXPECT_EQ(s["total_unpaid"], 120.0);
    EXPECT_EQ(s["unpaid_bill_count"], 2);
    EXPECT_EQ(methods(s["payments_by_method"], "total_amount"),
              (std::vector<std::string>{"card:1:300.0", "cash:2:700.0", "upi:1:10.0"}));
    // Keys in their fixed order.
    EXPECT_EQ(get("/reports/sales-summary?start=2030-01-01").body,
              R"({"total_amount":0.0,"total_bills":0,"total_tax":0.0,"payments_by_method":[],"total_revenue":0.0,)"
              R"("bill_count":0,"avg_bill_value":0.0,"total_discount":0.0,"total_unpaid":0.0,"unpaid_bill_count":0})");

    // Credit notes beyond the sales leave zero, not a negative figure.
    credit_note("paid-2", 5000, 500, 50, "2024-05-02");
    // The notes now sum to 5100 against sales of 1000, and to 505 in tax against 56. The bill
    // count stays 2 because a note lowers amounts, not the number of bills, and the average
    // follows the floored total.
    s = report("/reports/sales-summary?start_date=2024-05-01&end_date=2024-05-31");
    EXPECT_EQ(s["total_amount"], 0.0);
    EXPECT_EQ(s["avg_bill_value"], 0.0);
    EXPECT_EQ(s["total_bills"], 2);
    EXPECT_EQ(s["total_tax"], 0.0);
}

// The floor at zero applies per date. On 1 May sales of 300 meet a note of 500 and stop at 0; the
// 200 left over does not reach 2 May, which keeps 300 - 50 = 250. The later date is inserted
// first, so the ascending order in the answer is the report's own.
TEST_F(Reports, DailySalesNetEachDateByItsOwnCreditNotes) {
    bill({.id = "a", .date = "2024-05-02", .total = 300, .tax = 15, .discount = 3});
    bill({.id = "b", .date = "2024-05-01", .total = 100, .tax = 5});
    bill({.id = "c", .date = "2024-05-01", .total = 200, .tax = 10, .discount = 1});
    // A cancelled bill adds neither to the day's bill count nor to its `total_unpaid`, unlike in
    // the sales summary, where it counts as unpaid.
    bill({.id = "d", .date = "2024-05-01", .status = "cancelled", .total = 70});
    credit_note("b", 500, 50, 5, "2024-05-01");
    credit_note("a", 50, 5, 1, "2024-05-02");
    credit_note("a", 50, 5, 1, "2024-05-03");  // no paid bill that day: not reported
    EXPECT_EQ(get("/reports/sales-summary/daily").body,
              R"([{"date":"2024-05-01","total_sales":0.0,"total_bills":2,"total_tax":0.0,"total_discount":0.0,)"
              R"("payment_breakdown":{},"total_unpaid":0.0,"unpaid_bills":0,"petty_cash_in":0.0,)"
              R"("petty_cash_out":0.0,"discrepancy":0.0},)"
              R"({"date":"2024-05-02","total_sales":250.0,"total_bills":1,"total_tax":10.0,"total_discount":2.0,)"
              R"("payment_breakdown":{},"total_unpaid":0.0,"unpaid_bills":0,"petty_cash_in":0.0,)"
              R"("petty_cash_out":0.0,"discrepancy":0.0}])");
}

TEST_F(Reports, TimeWindowsUseTheOutletsClockInKolkata) {
    // 04:00 UTC is 09:30 in Kolkata, 06:00 UTC is 11:30, 20:10 UTC is 01:40 the next morning.
    bill({.id = "morning", .date = "2024-05-01", .total = 100, .created_at = "2024-05-01T04:00:00.000Z"});
    // The morning bill is stored in the ISO form with T and Z, this one with a plain space. Both
    // have to be read as UTC for the windows below to find them.
    bill({.id = "noon", .date = "2024-05-01", .total = 250, .created_at = "2024-05-01 06:00:00"});
    // The business date stays 1 May although the local clock already shows 2 May. The date range
    // goes by the business date and the window by the clock alone, so this bill is found in a
    // range of 1 May with a window of 01:00 to 02:00.
    bill({.id = "night", .date = "2024-05-01", .total = 40, .created_at = "2024-05-01 20:10:00"});
    order("o-morning", "morning");
    order("o-noon", "noon");
    line("o-morning", "item-1", "Tea", 2, 100);
    line("o-noon", "item-2", "Thali", 1, 250);
    payment("morning", "cash", 100, "2024-05-01", "2024-05-01 04:00:00");
    payment("noon", "card", 250, "2024-05-01", "2024-05-01 04:30:00");
    payment("night", "cash", 40, "2024-05-01", "2024-05-01 20:10:00");

    const std::string range = "?start_date=2024-05-01&end_date=2024-05-01";
    // 09:30 lies inside this window and 11:30 outside, so Tea remains and Thali drops out.
    auto items = report("/reports/item-sales" + range + "&start_time=09:00&end_time=11:00");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["name"], "Tea");
    // Neither 09:30 nor 11:30 falls in these hours. Two bounds given as empty text, as in the next
    // query, still make a window and match nothing; without a window, both items would be listed.
    EXPECT_EQ(report("/reports/item-sales" + range + "&start_time=22:00&end_time=02:00"), json::array());
    EXPECT_EQ(report("/reports/item-sales" + range + "&start_time=&end_time="), json::array());
    EXPECT_EQ(report("/reports/item-sales" + range + "&start_time=09:00").size(), 2u);  // one bound: no window

    // The window holds the bills of 09:30 and 11:30, so 100 + 250 = 350; the 40 of 01:40 stays
    // out.
    auto s = report("/reports/sales-summary" + range + "&start_time=09:00&end_time=11:59");
    EXPECT_EQ(s["total_amount"], 350.0);
    // Payments follow their bill's creation time, not their own.
    EXPECT_EQ(methods(s["payments_by_method"], "total_amount"),
              (std::vector<std::string>{"card:1:250.0", "cash:1:100.0"}));
    EXPECT_EQ(report("/reports/sales-summary" + range + "&start_time=01:00&end_time=02:00")["total_amount"], 40.0);
    EXPECT_EQ(report("/reports/sales-summary/daily" + range + "&start_time=09:00&end_time=09:59")[0]["total_sales"],
              100.0);

    // The dashboard ignores windows and puts takings in local hours.
    auto d = report("/reports/dashboard" + range + "&start_time=09:00&end_time=09:01");
    // All three bills count, 100 + 250 + 40 = 390, though the window in the query spans a single
    // minute that holds none of them.
    EXPECT_EQ(d["sales_summary"]["total_revenue"], 390.0);
    // The hour is that of the payment, not of the bill. The card payment was made at 04:30 UTC,
    // 10:00 in Kolkata, and lands in hour 10, while its bill was created at 11:30 and would fall
    // in hour 11.
    EXPECT_EQ(d["hourly_sales"], json::parse(R"([{"hour":1,"total_revenue":40.0,"bill_count":1},)"
                                             R"({"hour":9,"total_revenue":100.0,"bill_count":1},)"
                                             R"({"hour":10,"total_revenue":250.0,"bill_count":1}])"));
}

TEST_F(Reports, TheQueriedOutletChoosesTheZoneAndFilters) {
    // 14:30 UTC on 15 January is 09:30 in New York (five hours behind in winter).
    bill({.id = "ny", .date = "2024-01-15", .total = 80, .created_at = "2024-01-15 14:30:00", .outlet = "out-2"});
    // 04:00 UTC is 09:30 in Kolkata, so each bill reads 09:30 on its own outlet's clock. On the
    // other outlet's clock they read 23:00 and 20:00, and the one window used below therefore
    // shows which zone was applied.
    bill({.id = "in", .date = "2024-01-15", .total = 20, .created_at = "2024-01-15 04:00:00"});
    order("o-ny", "ny");
    line("o-ny", std::nullopt, "Bagel", 1, 80);
    const std::string q = "?start_date=2024-01-15&end_date=2024-01-15&start_time=09:00&end_time=10:00";
    auto items = report("/reports/item-sales" + q + "&outlet_id=out-2");
    ASSERT_EQ(items.size(), 1u);
    // A line without an item id is reported under the id "custom".
    EXPECT_EQ(items[0]["id"], "custom");
    EXPECT_EQ(report("/reports/sales-summary" + q + "&outlet_id=out-2")["total_amount"], 80.0);
    // The token's outlet (Kolkata) decides when the query names none.
    EXPECT_EQ(report("/reports/sales-summary" + q)["total_amount"], 20.0);
    // Two blanks filter by an outlet nobody has; the zone falls back to the token's.
    EXPECT_EQ(report("/reports/sales-summary" + q + "&outlet_id=%20%20")["total_amount"], 0.0);
}

TEST_F(Reports, AnUnknownZoneNameCountsInUtc) {
    // Written by SQL, straight into the row that the report reads its zone from.
    run("UPDATE outlets SET timezone = 'Mars/Olympus' WHERE id = 'out-2'");
    bill({.id = "utc", .date = "2024-05-01", .total = 10, .created_at = "2024-05-01 09:30:00", .outlet = "out-2"});
    const std::string q = "?outlet_id=out-2&start_date=2024-05-01&end_date=2024-05-01";
    EXPECT_EQ(report("/reports/sales-summary" + q + "&start_time=09:00&end_time=10:00")["total_amount"], 10.0);
    // 09:30 UTC would be 15:00 in Kolkata, so a fallback to the token's outlet would find the bill
    // here. Zero shows that the clock used is UTC.
    EXPECT_EQ(report("/reports/sales-summary" + q + "&start_time=15:00&end_time=15:30")["total_amount"], 0.0);
}

TEST_F(Reports, DashboardFigures) {
    run("INSERT INTO categories (id, business_id, name) VALUES ('cat-drinks', 'biz-1', 'Drinks')");
    // Cake has no category, and the ids x0 to x7 used further down are not in the menu at all;
    // both kinds end up under "Uncategorized".
    run("INSERT INTO items (id, business_id, name, category_id) VALUES ('tea', 'biz-1', 'Tea', 'cat-drinks'),"
        " ('coffee', 'biz-1', 'Coffee', 'cat-drinks'), ('cake', 'biz-1', 'Cake', NULL)");
    bill({.id = "p1", .date = "2024-05-01", .total = 400, .tax = 20, .discount = 4});
    bill({.id = "p2", .date = "2024-05-01", .total = 200, .tax = 10});
    bill({.id = "u1", .date = "2024-05-01", .status = "cancelled", .total = 30, .tax = 1.5});
    order("o1", "p1");
    order("o2", "p2");
    order("ou", "u1");
    line("o1", "tea", "Tea", 3, 30);
    line("o2", "tea", "Tea", 2, 20);
    // The same item under a second name forms its own entry in the top items, so "Tea" stays at 3
    // + 2 = 5 sold. The category sums take in both names.
    line("o2", "tea", "Masala Tea", 1, 15);
    line("o1", "coffee", "Coffee", 1, 40);
    line("o1", "cake", "Cake", 1, 90);
    line("o1", std::nullopt, "Special", 1, 100);
    line("o2", std::nullopt, "Special", 1, 100);
    line("ou", "tea", "Tea", 50, 500);  // cancelled bill: no line counts
    // These eight bring the item and name pairs to thirteen, more than the ten that the dashboard
    // returns. At half a unit sold they rank below the five other pairs, which sold at least one.
    for (int i = 0; i < 8; ++i) line("o2", "x" + std::to_string(i), "Extra " + std::to_string(i), 0.5, 1);
    payment("p1", "card", 100, "2024-05-01");
    payment("p2", "cash", 300, "2024-05-01");

    auto d = report("/reports/dashboard?start_date=2024-05-01&end_date=2024-05-01");
    // nlohmann's `json` sorts object keys, so a `dump` of the parsed reply compares values and
    // number types but not the key order the server sent. Tests that care about that order compare
    // the raw body. Tax includes the cancelled bill: 20 + 10 + 1.5 = 31.5.
    EXPECT_EQ(d["sales_summary"].dump(),
              R"({"avg_bill_value":300.0,"bill_count":2,"total_discount":4.0,"total_revenue":600.0,"total_tax":31.5,)"
              R"("total_unpaid":30.0,"unpaid_bill_count":1})");
    const auto& top = d["top_items"];
    ASSERT_EQ(top.size(), 10u);
    EXPECT_EQ(top[0].dump(), R"({"item_id":"tea","item_name":"Tea","quantity_sold":5.0,"total_revenue":50.0})");
    EXPECT_EQ(top[1]["item_id"], "custom");
    EXPECT_EQ(top[1]["quantity_sold"], 2.0);
    EXPECT_EQ(methods(d["payment_breakdown"], "total"), (std::vector<std::string>{"card:1:100.0", "cash:1:300.0"}));
    // The shares are taken of all payments, 100 and 300 of 400, and not of the sales of 600.
    for (const auto& p : d["payment_breakdown"]) EXPECT_EQ(p["percentage"], p["method"] == "card" ? 25.0 : 75.0);
    // Uncategorized holds cake, the two "Special" lines and the eight extras: 90 + 200 + 8 = 298
    // in revenue and 1 + 2 + 4 = 7 sold. Its `item_count` is 9, not 10, because lines without an
    // item id add to the sums but not to the number of items. Drinks counts tea once despite its
    // two names: 30 + 20 + 15 + 40 = 105.
    EXPECT_EQ(d["category_sales"].dump(),
              R"([{"category_id":null,"category_name":"Uncategorized","item_count":9,"quantity_sold":7.0,)"
              R"("total_revenue":298.0},{"category_id":"cat-drinks","category_name":"Drinks","item_count":2,)"
              R"("quantity_sold":7.0,"total_revenue":105.0}])");
    // `start` works as a start date here: if it were ignored, the bills of 2024 would fill these
    // lists. With no data the lists are empty arrays and the average is 0.0, with no division by a
    // zero bill count.
    EXPECT_EQ(report("/reports/dashboard?start=2030-01-01").dump(),
              R"({"category_sales":[],"hourly_sales":[],"payment_breakdown":[],"sales_summary":{"avg_bill_value":0.0,)"
              R"("bill_count":0,"total_discount":0.0,"total_revenue":0.0,"total_tax":0.0,"total_unpaid":0.0,)"
              R"("unpaid_bill_count":0},"top_items":[]})");
}

TEST_F(Reports, ItemSalesCarryEveryFigureTwice) {
    bill({.id = "p1", .date = "2024-05-01", .total = 100});
    order("o1", "p1");
    line("o1", "tea", "Tea", 2, 30);
    line("o1", "tea", "Tea", 1, 15);
    // Two lines of one item and name merge into one row, 2 + 1 = 3 and 30 + 15 = 45. The raw body
    // is compared so that both sets of names and their order are fixed. No dates are given, and
    // the bill of 2024 is still found.
    EXPECT_EQ(get("/reports/item-sales").body,
              R"([{"id":"tea","name":"Tea","category":"Uncategorized","quantity":3.0,"total_amount":45.0,)"
              R"("item_id":"tea","item_name":"Tea","category_name":"Uncategorized","quantity_sold":3.0,)"
              R"("total_revenue":45.0}])");
}

TEST_F(Reports, AFailingStatementAnswers500WithNoPartialFigures) {
    // With a paid bill in place, an answer built from the statements that still work would show
    // 100, so the empty body below means something.
    bill({.id = "p1", .date = "2024-05-01", .total = 100});
    // A repeated parameter is refused as a bad request rather than settled by taking the first or
    // last value.
    EXPECT_EQ(get("/reports/sales-summary?start_date=2024-05-01&start_date=2024-05-02").status, 400u);
    // `rfind` with position 0 looks at the start of the text alone, so this checks the prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(get("/reports/sales-summary?start_date=2024-05-01&start_date=2024-05-02")
                  .body.rfind("Failed to deserialize query string: ", 0),
              0u);

    run("DROP TABLE credit_note_items");
    run("DROP TABLE credit_notes");
    run("DROP TABLE categories");
    for (const char* path :
         {"/reports/sales-summary", "/reports/sales-summary/daily", "/reports/dashboard", "/reports/item-sales"}) {
        auto r = get(path);
        EXPECT_EQ(r.status, 500u) << path;
        EXPECT_EQ(r.body, "") << path;
    }
}

// Ten days of two outlets with amounts that binary fractions cannot hold, an
// item sold under two names, lines without an item, an item missing from the
// menu and one without a category, cancelled, unsettled and deleted bills,
// and bills of two orders.
class ReportsOverManyBills : public Reports {
protected:
    void SetUp() override {
        Reports::SetUp();
        run("INSERT INTO categories (id, business_id, name) VALUES ('cat-a', 'biz-1', 'Drinks'),"
            " ('cat-b', 'biz-1', 'Food')");
        run("INSERT INTO items (id, business_id, name, category_id) VALUES ('it-1', 'biz-1', 'Tea', 'cat-a'),"
            " ('it-2', 'biz-1', 'Coffee', 'cat-a'), ('it-3', 'biz-1', 'Thali', 'cat-b'),"
            " ('it-4', 'biz-1', 'Dosa', 'cat-b'), ('it-5', 'biz-1', 'Cake', NULL), ('it-6', 'biz-1', 'Idli', 'cat-b')");
        // Each column follows from i, so the data is the same on every run. Bill 25 gets 25 * 713
        // % 50000 / 100 = 178.25, outlet out-1, the date 6 May (25 % 10 = 5 days on) and the time
        // 01:55. The CASE takes its first match, so bill 143, a multiple of 11 and of 13, is
        // cancelled. Without an ELSE, `deleted_at` is NULL except for multiples of 17.
        run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)"
            " INSERT INTO bills (id, business_id, outlet_id, bill_number, total_amount, total_tax_amount,"
            " discount_amount, status, business_date, created_at, deleted_at)"
            " SELECT 'gb-' || i, 'biz-1', CASE WHEN i % 3 = 0 THEN 'out-2' ELSE 'out-1' END, 'GB-' || i,"
            " (i * 713 % 50000) / 100.0, (i * 37 % 2500) / 100.0, 0,"
            " CASE WHEN i % 11 = 0 THEN 'cancelled' WHEN i % 13 = 0 THEN 'billed' ELSE 'paid' END,"
            " date('2024-05-01', '+' || (i % 10) || ' days'),"
            " printf('%s %02d:%02d:00', date('2024-05-01', '+' || (i % 10) || ' days'), i % 24, i * 7 % 60),"
            " CASE WHEN i % 17 = 0 THEN '2024-06-01' END FROM n");
        run("INSERT INTO orders (id, business_id, outlet_id, bill_id, order_number, business_date)"
            " SELECT 'go-' || id, business_id, outlet_id, id, 'go-' || id, business_date FROM bills"
            " WHERE id LIKE 'gb-%'");
        // Every fifth bill gets a second order, 720 orders in total. `substr` counts from 1, so
        // position 4 is the first digit after "gb-". The prefix "go2-" keeps the ids apart and
        // still matches the 'go%' used for the lines.
        run("INSERT INTO orders (id, business_id, outlet_id, bill_id, order_number, business_date)"
            " SELECT 'go2-' || id, business_id, outlet_id, id, 'go2-' || id, business_date FROM bills"
            " WHERE id LIKE 'gb-%' AND CAST(substr(id, 4) AS INTEGER) % 5 = 0");
        // Three lines per order, with c running through 0 to 8 over any three orders in a row:
        // order 1 gets 3, 4, 5, order 2 gets 6, 7, 8 and order 3 gets 0, 1, 2. Each c stands for
        // one item and name pair. Numbering the orders by id keeps this repeatable, and dividing
        // by 3 and 7 gives values that doubles cannot hold exactly.
        run("WITH k(l) AS (VALUES (0), (1), (2)),"
            " o AS (SELECT id, row_number() OVER (ORDER BY id) AS i FROM orders WHERE id LIKE 'go%'),"
            " pick AS (SELECT o.id AS order_id, o.i AS i, k.l AS l, (o.i * 3 + k.l) % 9 AS c FROM o, k)"
            " INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, item_total)"
            " SELECT 'gl-' || i || '-' || l, 'biz-1', order_id,"
            " CASE WHEN c < 6 THEN 'it-' || (c + 1) WHEN c = 6 THEN 'it-7' WHEN c = 8 THEN 'it-1' END,"
            " CASE WHEN c = 0 THEN 'Tea' WHEN c < 6 THEN 'Item ' || (c + 1) WHEN c = 6 THEN 'Gone'"
            " WHEN c = 7 THEN 'Special' ELSE 'Tea (large)' END,"
            " ((i + l) % 5) / 3.0 + 0.1, ((i * 31 + l * 17) % 1000) / 7.0 FROM pick");
        // Deleted bills with the status 'paid' get a payment too, since `deleted_at` is not
        // consulted.
        run("INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, business_date, created_at)"
            " SELECT 'gp-' || id, business_id, id, total_amount,"
            " CASE WHEN CAST(substr(id, 4) AS INTEGER) % 2 = 0 THEN 'cash' ELSE 'upi' END, business_date, created_at"
            " FROM bills WHERE id LIKE 'gb-%' AND status = 'paid'");
    }

    // The lines' sums per item, name and category in one grouping over every
    // line of the frame, each line counted in millionths: what the item sales
    // must answer.
    std::vector<ItemSalesRef> reference(const std::string& from, const std::string& to,
                                        const std::optional<std::string>& outlet,
                                        const std::optional<std::pair<std::string, std::string>>& window,
                                        const std::string& modifier) {
        // Rounding each line to whole millionths makes the sum an integer sum, which is exact in
        // any row order; 31 / 7 enters as 4428571. The single division at the end then gives a
        // double that can be compared for equality. SQLite keeps the order of tables around a
        // CROSS JOIN, so this reads bills, then orders, then lines.
        std::string sql =
            "SELECT COALESCE(oi.item_id, 'custom') AS id, oi.item_name AS name,"
            " COALESCE(c.name, 'Uncategorized') AS category,"
            " COALESCE(SUM(CAST(ROUND(oi.quantity * 1000000) AS INTEGER)), 0) / 1000000.0 AS quantity,"
            " COALESCE(SUM(CAST(ROUND(oi.item_total * 1000000) AS INTEGER)), 0) / 1000000.0 AS total_amount"
            " FROM bills b CROSS JOIN orders o ON o.bill_id = b.id CROSS JOIN order_items oi ON oi.order_id = o.id"
            " LEFT JOIN items i ON i.id = oi.item_id LEFT JOIN categories c ON c.id = i.category_id"
            " WHERE oi.business_id = 'biz-1' AND b.status = 'paid' AND b.deleted_at IS NULL"
            " AND b.business_date BETWEEN ? AND ?";
        // Both branches hold exactly one placeholder, so the same argument list fits with or
        // without an outlet.
        sql += outlet ? " AND b.outlet_id = ?" : " AND ? IS NULL";
        // The lower bound is bound twice, first to test whether there is a window at all. Times as
        // zero-padded HH:MM sort as text in clock order, and BETWEEN includes both ends. With
        // '+330 minutes', 04:30 UTC is compared as 10:00.
        sql += " AND (? IS NULL OR strftime('%H:%M', b.created_at, '" + modifier + "') BETWEEN ? AND ?)";
        // Ordering by the three group columns after the amount leaves no ties, which the
        // comparison row by row relies on.
        sql +=
            " GROUP BY COALESCE(oi.item_id, 'custom'), oi.item_name, COALESCE(c.name, 'Uncategorized')"
            " ORDER BY total_amount DESC, id, name, category";
        const std::optional<std::string> low = window ? std::optional(window->first) : std::nullopt;
        const std::optional<std::string> high = window ? std::optional(window->second) : std::nullopt;
        auto rows = server_->pool().query_all<ItemSalesRef>(sql, from, to, outlet, low, low, high);
        // On a failed query this records the error and returns an empty list, which the caller's
        // size check then stops at.
        EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().text());
        return rows ? *rows : std::vector<ItemSalesRef>{};
    }
};

TEST_F(ReportsOverManyBills, ItemSalesMatchOneGroupingOfEveryLine) {
    // `query` is what the server is asked; the other fields state the same frame for `reference`
    // and must be kept in step with it by hand. The defaults describe the full ten days, no
    // outlet, no window and Kolkata's offset.
    struct Case {
        std::string query;
        std::string from = "2024-05-01";
        std::string to = "2024-05-10";
        std::optional<std::string> outlet;
        std::optional<std::pair<std::string, std::string>> window;
        std::string modifier = "+330 minutes";
    };
    const std::vector<Case> cases = {
        {.query = "start_date=2024-05-01&end_date=2024-05-10"},
        {.query = "start_date=2024-05-03&end_date=2024-05-06", .from = "2024-05-03", .to = "2024-05-06"},
        // New York is four hours behind UTC in May.
        {.query = "start_date=2024-05-01&end_date=2024-05-10&outlet_id=out-2",
         .outlet = "out-2",
         .modifier = "-240 minutes"},
        {.query = "start_date=2024-05-01&end_date=2024-05-10&start_time=10:00&end_time=15:30",
         .window = std::pair<std::string, std::string>{"10:00", "15:30"}},
        {.query = "start_date=2024-05-02&end_date=2024-05-02&outlet_id=out-1&start_time=00:00&end_time=12:00",
         .from = "2024-05-02",
         .to = "2024-05-02",
         .outlet = "out-1",
         .window = std::pair<std::string, std::string>{"00:00", "12:00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto expected = reference(c.from, c.to, c.outlet, c.window, c.modifier);
        // Guards against two empty results agreeing with each other. The size check after the
        // request keeps the index within both lists.
        ASSERT_GT(expected.size(), 3u);
        const json got = report("/reports/item-sales?" + c.query);
        ASSERT_EQ(got.size(), expected.size()) << got.dump();
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i]["id"], expected[i].id);
            EXPECT_EQ(got[i]["name"], expected[i].name);
            EXPECT_EQ(got[i]["category"], expected[i].category);
            // The same sums bit for bit, not merely close.
            EXPECT_EQ(got[i]["quantity"].get<double>(), expected[i].quantity);
            // Equality after a trip through JSON also requires the server to print enough digits
            // for the same double to be read back.
            EXPECT_EQ(got[i]["total_amount"].get<double>(), expected[i].total_amount);
        }
    }
    // The groups the data holds: the item under its second name, lines
    // without an item, the item gone from the menu, the one without a category.
    const json all = report("/reports/item-sales?start_date=2024-05-01&end_date=2024-05-10");
    // A vector rather than a set, so a group split over two rows would show up as a repeated key.
    std::vector<std::string> keys;
    for (const auto& row : all)
        keys.push_back(row["id"].get<std::string>() + "/" + row["name"].get<std::string>() + "/" +
                       row["category"].get<std::string>());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"custom/Special/Uncategorized", "it-1/Tea (large)/Drinks", "it-1/Tea/Drinks",
                                        "it-2/Item 2/Drinks", "it-3/Item 3/Food", "it-4/Item 4/Food",
                                        "it-5/Item 5/Uncategorized", "it-6/Item 6/Food", "it-7/Gone/Uncategorized"}));
}

TEST_F(ReportsOverManyBills, DashboardsAtOnceEachGetEveryFigure) {
    const std::string path = "/api/v1/reports/dashboard?start_date=2024-05-01&end_date=2024-05-10";
    const auto alone = http().get(path);
    ASSERT_EQ(alone.status, 200u) << alone.body;
    const json figures = json::parse(alone.body);
    // Empty lists would make the later comparison of bodies pass without proving much, so each
    // list must hold something first.
    EXPECT_FALSE(figures["top_items"].empty());
    EXPECT_FALSE(figures["category_sales"].empty());
    EXPECT_FALSE(figures["hourly_sales"].empty());
    EXPECT_FALSE(figures["payment_breakdown"].empty());

    // More dashboards at once than the pool has readers, each running its
    // figures side by side: none may wait on another for a connection.
    constexpr int kCallers = 8;
    // Fetched once before the threads start, so they share a finished string and do not call into
    // the fixture for it.
    const std::string bearer = owner_token();
    // Sized up front: each thread writes its own element, so no lock is needed and no element
    // moves.
    std::vector<test::HttpResponse> replies(kCallers);
    std::vector<std::thread> callers;
    callers.reserve(kCallers);
    for (int i = 0; i < kCallers; ++i) {
        // `i` is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and outlives the threads, since they are joined in this test.
        callers.emplace_back([&, i] {
            test::HttpClient client(server_->port());
            client.set_bearer(bearer);
            replies[static_cast<std::size_t>(i)] = client.get(path);
        });
    }
    // Joining comes before the replies are read; until then a thread may still be writing its
    // element.
    for (auto& t : callers) t.join();
    for (const auto& r : replies) {
        EXPECT_EQ(r.status, 200u) << r.body;
        // Byte equality also demands a repeatable order of the rows within each list, whichever
        // figure finishes first.
        EXPECT_EQ(r.body, alone.body);
    }
}

}  // namespace
}  // namespace plivon::staff_test
