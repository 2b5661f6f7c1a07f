// The loyalty ledger row: strict decoding from a real query and its JSON.

#include <gtest/gtest.h>
#include <string>
#include <string_view>

#include "areas/loyalty/records.hpp"
#include "json/writer.hpp"
#include "support/time_fixture.hpp"

namespace plivon::loyalty_test {
namespace {

using loyalty::LoyaltyTransaction;

// Runs a ledger query against a real database and decodes the result into typed rows, then checks
// the JSON written from them and the error given when a number does not fit.
class LoyaltyRows : public time_test::DbFixture {};

// The column type is renamed to transaction_type, the key that the JSON below carries.
constexpr std::string_view kLoyaltySql =
    "SELECT id, business_id, account_id, customer_id, bill_id, order_id, type as transaction_type, points, "
    "balance_after, notes, created_at FROM loyalty_transactions WHERE business_id = ? AND customer_id = ? ORDER BY "
    "created_at DESC";

TEST_F(LoyaltyRows, LoyaltyTransactionsKeepTheTableOrderAndNulls) {
    // bill_id, order_id and notes are left out, so they are NULL in the table and must appear as
    // null in the JSON instead of being dropped.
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
    // t1 is still valid and still matches, but 3000000000 is above 2147483647, so the query
    // returns an error and not the one good row.
    rows = pool_->query_all<LoyaltyTransaction>(kLoyaltySql, "biz-1", "cust");
    ASSERT_FALSE(rows);
    // The error text names the column, which lets a reader find the bad value.
    EXPECT_NE(rows.error().text().find("points"), std::string::npos) << rows.error().text();
}

}  // namespace
}  // namespace plivon::loyalty_test
