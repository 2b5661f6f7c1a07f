// The shared row records: strict decoding from real queries and the JSON
// objects their replies carry.

#include <gtest/gtest.h>
#include <string_view>

#include "areas/cash_shifts/records.hpp"
#include "areas/common/rows.hpp"
#include "areas/reports/records.hpp"
#include "json/writer.hpp"
#include "support/time_fixture.hpp"

namespace plivon::records_test {
namespace {

using namespace common;
// Owned by the reports area since it landed.
using reports::CategorySales;
using reports::PaymentMethodTotal;
// Owned by the cash shifts area since it landed.
using cash_shifts::shift_history_item;
using cash_shifts::ShiftHistoryEntry;

// Runs SQL against a test database, decodes the rows into record types with query_all, and
// compares their JSON as exact text, so key order, nulls and number format all count. Some tests
// insert real rows, while others select literals, which fixes the type of each column without
// filling any table. Decoding reports failure through the returned result, so each test checks
// that before it reads rows or error text.
class SharedRows : public time_test::DbFixture {};

// The alias matters: the column is called type in the table, but the record and its JSON use
// transaction_type.
constexpr std::string_view kLoyaltySql =
    "SELECT id, business_id, account_id, customer_id, bill_id, order_id, type as transaction_type, points, "
    "balance_after, notes, created_at FROM loyalty_transactions WHERE business_id = ? AND customer_id = ? ORDER BY "
    "created_at DESC";

TEST_F(SharedRows, LoyaltyTransactionsKeepTheTableOrderAndNulls) {
    // The insert leaves out bill_id, order_id and notes, so the reply must show those keys as null
    // and not omit them.
    run("INSERT INTO loyalty_transactions (id, business_id, account_id, customer_id, type, points, balance_after, "
        "created_at) VALUES ('t1', 'biz-1', 'acc', 'cust', 'earn', 12, 40, '2025-03-01 10:00:00')");
    auto rows = pool_->query_all<LoyaltyTransaction>(kLoyaltySql, "biz-1", "cust");
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(json::to_json(*rows),
              R"([{"id":"t1","business_id":"biz-1","account_id":"acc","customer_id":"cust","bill_id":null,)"
              R"("order_id":null,"transaction_type":"earn","points":12,"balance_after":40,"notes":null,)"
              R"("created_at":"2025-03-01 10:00:00"}])");

    // Points outside the 32-bit range fail the whole query.
    run("INSERT INTO loyalty_transactions (id, business_id, account_id, customer_id, type, points, balance_after) "
        "VALUES ('t2', 'biz-1', 'acc', 'cust', 'earn', 3000000000, 1)");
    // The limit is 2147483647, so 3000000000 does not fit. Row t1 is still valid and still
    // matches, yet the result is an error and not a shorter list.
    rows = pool_->query_all<LoyaltyTransaction>(kLoyaltySql, "biz-1", "cust");
    ASSERT_FALSE(rows);
    // The error must name the column, so that a bad row can be traced.
    EXPECT_NE(rows.error().text().find("points"), std::string::npos) << rows.error().text();
}

// A left join keeps a shift whose staff row is missing, and its name and code come back as NULL,
// so the record must accept null in both fields.
TEST_F(SharedRows, DrawersOfDeletedStaffShowNullNames) {
    add_outlet("o1");
    run("INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('s1', 'biz-1', 'Asha', 'A1')");
    run("INSERT INTO staff_cash_shifts (id, business_id, outlet_id, staff_id, business_date, opened_at) VALUES "
        "('c1', 'biz-1', 'o1', 's1', '2025-03-01', '2025-03-01 09:00:00')");
    // One connection is held for the steps that follow because SQLite keeps the foreign_keys
    // setting per connection. Statements sent through the pool could land on a connection where it
    // is still on.
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(
        (*conn)->execute("INSERT INTO staff_cash_shifts (id, business_id, outlet_id, staff_id, business_date, "
                         "opened_at) VALUES ('c2', 'biz-1', 'o1', 'gone', '2025-03-01', '2025-03-01 10:00:00')"));
    // Enforcement is restored before the connection goes back to the pool, or later users of it
    // would run without it. SQLite does not recheck existing rows when it is switched on, so c2
    // stays.
    ASSERT_TRUE((*conn)->execute("PRAGMA foreign_keys = ON"));
    // Sorting by opening time puts Asha's 09:00 shift before the orphaned 10:00 one, which the
    // exact comparison needs.
    auto rows = (*conn)->query_all<StaffNameCode>(
        "SELECT sm.name AS staff_name, sm.staff_code AS staff_code FROM staff_cash_shifts scs LEFT JOIN staff_members "
        "sm ON sm.id = scs.staff_id WHERE scs.business_id = ? AND scs.outlet_id = ? AND scs.business_date = ? AND "
        "scs.locked_at IS NULL ORDER BY scs.opened_at",
        "biz-1", "o1", "2025-03-01");
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(json::to_json(*rows),
              R"([{"staff_name":"Asha","staff_code":"A1"},{"staff_name":null,"staff_code":null}])");
}

// The query gives eighteen columns, but the history item writes fifteen: total_shifts,
// shifts_with_discrepancy and total_discrepancy_amount are decoded with the row and left out of
// the item.
TEST_F(SharedRows, ShiftHistoryWritesFifteenKeys) {
    auto rows = pool_->query_all<ShiftHistoryEntry>(
        "SELECT 'sh' AS id, 'biz-1' AS business_id, 'o1' AS outlet_id, NULL AS session_id, 's1' AS staff_id, "
        "'2025-03-01' AS opened_at, NULL AS locked_at, 150.0 AS opening_cash, 0.1 AS cash_sales, "
        "150.1 AS expected_closing_cash, NULL AS discrepancy_note, 'c' AS created_at, 'u' AS updated_at, "
        "'Unknown' AS staff_name, NULL AS discrepancy_amount, 1 AS total_shifts, 0 AS shifts_with_discrepancy, "
        "0.0 AS total_discrepancy_amount");
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].total_shifts, 1);
    // The two discrepancy fields treat NULL differently: the note stays null, while the amount is
    // written as 0.0.
    EXPECT_EQ(json::to_json(shift_history_item((*rows)[0])),
              R"({"id":"sh","business_id":"biz-1","outlet_id":"o1","session_id":null,"staff_id":"s1",)"
              R"("opened_at":"2025-03-01","locked_at":null,"opening_cash":150.0,"cash_sales":0.1,)"
              R"("expected_closing_cash":150.1,"discrepancy_note":null,"created_at":"c","updated_at":"u",)"
              R"("staff_name":"Unknown","discrepancy_amount":0.0})");
}

// SQLite gives a literal its type by how it is written, so 150.0 arrives as a real and 150 as an
// integer. The tests below depend on that difference.
TEST_F(SharedRows, ReportRowsAndStrictTypes) {
    auto items = pool_->query_all<ItemSales>(
        "SELECT 'custom' AS id, 'Tea' AS name, 'Uncategorized' AS category, 2.0 AS quantity, 150.0 AS total_amount");
    ASSERT_TRUE(items) << items.error().text();
    // Each of the five values is written twice under two names, for example id and item_id, or
    // total_amount and total_revenue. Both sets have to stay in step.
    EXPECT_EQ(json::to_json(item_sales_item((*items)[0])),
              R"({"id":"custom","name":"Tea","category":"Uncategorized","quantity":2.0,"total_amount":150.0,)"
              R"("item_id":"custom","item_name":"Tea","category_name":"Uncategorized","quantity_sold":2.0,)"
              R"("total_revenue":150.0})");

    // The record takes a null category_id, and item_count stays an integer beside the real
    // quantity and revenue.
    auto categories = pool_->query_all<CategorySales>(
        "SELECT NULL AS category_id, 'Uncategorized' AS category_name, 3 AS item_count, 4.5 AS quantity_sold, "
        "0.1 AS total_revenue");
    ASSERT_TRUE(categories);
    EXPECT_EQ(json::to_json(*categories),
              R"([{"category_id":null,"category_name":"Uncategorized","item_count":3,"quantity_sold":4.5,)"
              R"("total_revenue":0.1}])");

    // An integer where a real is expected does not fit.
    auto methods = pool_->query_all<PaymentMethodTotal>("SELECT 'cash' AS method, 2 AS count, 150 AS total_amount");
    ASSERT_FALSE(methods);
    EXPECT_NE(methods.error().text().find("total_amount"), std::string::npos);
    // Only the amount changes from the query that failed, from 150 to 150.0, which pins the
    // failure on the column's type.
    methods = pool_->query_all<PaymentMethodTotal>("SELECT 'cash' AS method, 2 AS count, 150.0 AS total_amount");
    ASSERT_TRUE(methods);
    EXPECT_EQ(json::to_json(*methods), R"([{"method":"cash","count":2,"total_amount":150.0}])");

    // A missing column fails too.
    EXPECT_FALSE(pool_->query_all<StaleShift>("SELECT 'x' AS id, '2025-03-01' AS business_date"));
    add_outlet("o1");
    // The name Outlet comes from add_outlet, which is given only an id. With one row in the table,
    // the query needs no ordering.
    auto outlets = pool_->query_all<IdNameRow>("SELECT id, name FROM outlets");
    ASSERT_TRUE(outlets);
    EXPECT_EQ(json::to_json(*outlets), R"([{"id":"o1","name":"Outlet"}])");
}

}  // namespace
}  // namespace plivon::records_test
