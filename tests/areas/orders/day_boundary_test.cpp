// An order whose request runs across the end of the business day goes by one
// reading of the day and the clock: the stock it is checked against, its
// session, its daily number and its stamps all belong to the same date.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/time_format.hpp"
#include "support/http_client.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::staff_test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

class OrdersAtMidnight : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        run("INSERT INTO outlets (id, business_id, name, timezone) VALUES ('out-1', 'biz-1', 'Main', "
            "'Asia/Kolkata')");
        run("INSERT INTO items (id, business_id, name) VALUES ('tea', 'biz-1', 'Tea')");
        // Tea is marked finished from the next business day on.
        run("INSERT INTO item_stock (id, business_id, outlet_id, item_id, date, in_stock) "
            "VALUES ('s1', 'biz-1', 'out-1', 'tea', ?, 0)",
            std::string(kNextDay));
    }

    static constexpr const char* kDay = "2025-03-01";
    static constexpr const char* kNextDay = "2025-03-02";
};

// The clock moves on a millisecond at every read, and each order starts a
// little earlier before midnight, so that somewhere in the sweep midnight
// falls between any two reads a creation could make. Whichever date the
// request goes by, everything in it goes by that date: an order dated the
// first day passed the stock check of that day and was stamped before
// midnight; on the next day Tea is finished and the order is refused.
TEST_F(OrdersAtMidnight, ACreationNeverStraddlesTwoBusinessDates) {
    const auto midnight = *base::parse_timestamp("2025-03-01T18:30:00Z");  // 00:00 in Kolkata
    const json body = {
        {"outlet_id", "out-1"},
        {"items", json::array({{{"item_id", "tea"}, {"item_name", "Tea"}, {"quantity", 1}, {"unit_price", 10}}})}};
    int created = 0;
    int refused = 0;
    for (int before = 1; before <= 40; ++before) {
        server_->clock().pin_stepping(midnight - milliseconds(before), milliseconds(1));
        auto r = post("/orders", body.dump());
        server_->clock().pin(midnight - milliseconds(before));
        SCOPED_TRACE(testing::Message() << before << " ms before midnight: " << r.body);
        if (r.status == 409) {
            EXPECT_EQ(error_of(r), "ITEM_UNAVAILABLE");
            ++refused;
            continue;
        }
        ASSERT_EQ(r.status, 201u);
        ++created;
        const json order = json::parse(r.body);
        EXPECT_EQ(order["business_date"], kDay) << "an order of an item finished on its business date";
        EXPECT_EQ(order["order_number"].get<std::string>().substr(0, 9), "20250301-");
        const auto stamped = base::parse_timestamp(order["created_at"].get<std::string>());
        ASSERT_TRUE(stamped.has_value());
        EXPECT_LT(*stamped, midnight) << "an order of the first day stamped on the next";
    }
    // The sweep did cross midnight: some requests went by either date.
    EXPECT_GT(created, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace plivon::staff_test
