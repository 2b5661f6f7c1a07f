// The report rows: strict decoding from real queries and their JSON.

#include <gtest/gtest.h>
#include <string>

#include "areas/reports/records.hpp"
#include "json/writer.hpp"
#include "support/time_fixture.hpp"

namespace plivon::reports_test {
namespace {

using reports::CategorySales;
using reports::PaymentMethodTotal;

// Adds nothing to the base, which supplies `pool_`; the name groups the tests.
class ReportRows : public time_test::DbFixture {};

TEST_F(ReportRows, ReportRowsAndStrictTypes) {
    // The row is made of literals, so no table is needed and each column has exactly the type
    // written: NULL, text, an integer 3 and the reals 4.5 and 0.1.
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
    // The error has to name the column that did not fit.
    EXPECT_NE(methods.error().text().find("total_amount"), std::string::npos);
    // The same row with 150.0 decodes, so the number's type was the sole cause of the refusal.
    methods = pool_->query_all<PaymentMethodTotal>("SELECT 'cash' AS method, 2 AS count, 150.0 AS total_amount");
    ASSERT_TRUE(methods);
    EXPECT_EQ(json::to_json(*methods), R"([{"method":"cash","count":2,"total_amount":150.0}])");
}

}  // namespace
}  // namespace plivon::reports_test
