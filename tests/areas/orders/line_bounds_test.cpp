// The bounds on what an order's lines may say: prices never below zero (money
// off is a discount, which has its own permission), a line total within
// what one payment takes, and a bound on the lines one order holds.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::staff_test {
namespace {

using nlohmann::json;

// Sends order lines at a bound and just past it, and checks the status, the error text and that a
// refused request changed nothing stored. The bounds are tried where lines can enter or grow:
// creating an order, adding a round and changing a quantity. The two texts here are compared whole
// with the server's replies, so a new limit or wording has to be changed here too.
constexpr const char* kTooManyLines = "An order can hold at most 500 lines";
constexpr const char* kLineTooLarge = "Line total cannot exceed 1000000000000";

class OrderLineBounds : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        seed().outlet({});
        // A waiter takes orders and may not give discounts.
        as("waiter", {"orders:create", "orders:view", "orders:edit", "orders:cancel_item"});
    }

    // Carries no item_id, so no catalogue item has to be seeded for it.
    static json line(const std::string& name, double qty, double price) {
        return {{"item_name", name}, {"quantity", qty}, {"unit_price", price}};
    }
    static json lines(int n) {
        json items = json::array();
        for (int i = 0; i < n; ++i) items.push_back(line("L" + std::to_string(i), 1, 1));
        return items;
    }
    // A status other than 201 is recorded as a failure but does not stop the test. A JSON object
    // without an id gives an empty string, which the last check of this file relies on.
    std::string new_order(const json& items) {
        auto r = post("/orders", json{{"items", items}}.dump());
        EXPECT_EQ(r.status, 201u) << r.body;
        return json::parse(r.body, nullptr, false).value("id", "");
    }
    std::int64_t rows(std::string_view table) { return count("SELECT COUNT(*) FROM " + std::string(table)); }
};

// Each case goes through creation and through a round on an existing order. The creation puts a
// good Tea line first, so a refusal must also leave that line unwritten.
TEST_F(OrderLineBounds, NegativePricesAndLinesAboveThePaymentCeilingAreRefused) {
    struct Case {
        const char* name;
        json line;
        const char* error;
    };
    // The line would still total 10 - 5 = 5, so a check on the total alone would let this add-on
    // pass.
    json with_addon = line("Tea", 1, 10);
    with_addon["addons"] = json::array({{{"addon_name", "Refund"}, {"price", -5}}});
    // 1 x 1e12 is exactly the ceiling and allowed; the 0.01 add-on takes it over. A double still
    // resolves hundredths at this size.
    json ceiling_by_addon = line("Tea", 1, 1e12);
    ceiling_by_addon["addons"] = json::array({{{"addon_name", "Cup"}, {"price", 0.01}}});
    // 3 x 4e11 is 1.2e12, though neither factor is above the ceiling. 1e308 x 1e308 overflows to
    // infinity and must get the same refusal.
    const std::vector<Case> cases{
        {"negative price", line("adj", 1, -450), "Unit price cannot be negative"},
        {"a paisa below zero", line("adj", 1, -0.01), "Unit price cannot be negative"},
        {"negative add-on", with_addon, "Add-on price cannot be negative"},
        {"one line above the ceiling", line("Gold", 1, 1e12 + 1), kLineTooLarge},
        {"quantity times price above it", line("Gold", 3, 4e11), kLineTooLarge},
        {"add-ons lift it above", ceiling_by_addon, kLineTooLarge},
        {"far beyond", line("Gold", 1e308, 1e308), kLineTooLarge},
    };

    const std::string order = new_order(json::array({line("Thali", 1, 500)}));
    const auto lines_before = rows("order_items");
    const auto outbox_before = rows("pending_sync");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto created = post("/orders", json{{"items", json::array({line("Tea", 1, 10), c.line})}}.dump());
        EXPECT_EQ(created.status, 400u) << created.body;
        EXPECT_EQ(error_of(created), c.error);
        auto added = post("/orders/" + order + "/items", json{{"items", json::array({c.line})}}.dump());
        EXPECT_EQ(added.status, 400u) << added.body;
        EXPECT_EQ(error_of(added), c.error);
    }
    // The one order is the Thali order made above; none of the refused creations left a row.
    EXPECT_EQ(rows("orders"), 1);
    EXPECT_EQ(rows("order_items"), lines_before);
    EXPECT_EQ(rows("pending_sync"), outbox_before);
    EXPECT_EQ(scalar<double>("SELECT total_amount FROM orders WHERE id = ?", order), 500.0);

    // Free lines, free add-ons and a line of exactly the ceiling are taken.
    json free_addon = line("Water", 1, 0);
    free_addon["addons"] = json::array({{{"addon_name", "Ice"}, {"price", 0}}});
    auto r = post("/orders/" + order + "/items",
                  json{{"items", json::array({free_addon, line("Gold", 2, 5e11)})}}.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    // 2 x 5e11 is exactly the ceiling and is taken. The subtotal then passes 1e12, which shows
    // that the bound is on a line and not on the order.
    EXPECT_EQ(json::parse(r.body)["subtotal"], 1e12 + 500);
}

// At a unit price of 1e9, quantity 1001 gives 1.001e12 and is refused, while 1000 gives exactly
// 1e12 and is stored.
TEST_F(OrderLineBounds, AQuantityChangeKeepsTheLineWithinTheCeiling) {
    const std::string order = new_order(json::array({line("Gold", 1, 1e9)}));
    const std::string item = *scalar("SELECT id FROM order_items WHERE order_id = ?", order);
    const std::string path = "/orders/" + order + "/items/" + item;

    auto r = put(path, R"({"quantity":1001})");
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_EQ(error_of(r), kLineTooLarge);
    EXPECT_EQ(scalar<double>("SELECT quantity FROM order_items WHERE id = ?", item), 1.0);
    EXPECT_EQ(scalar<double>("SELECT total_amount FROM orders WHERE id = ?", order), 1e9);

    r = put(path, R"({"quantity":1000})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(scalar<double>("SELECT item_total FROM order_items WHERE id = ?", item), 1e12);
}

TEST_F(OrderLineBounds, AnOrderHoldsAtMost500LinesCountingEveryRound) {
    // One request of 501 lines, to a new order or to an empty one.
    auto r = post("/orders", json{{"items", lines(501)}}.dump());
    EXPECT_EQ(r.status, 400u) << r.body.substr(0, 200);
    EXPECT_EQ(error_of(r), kTooManyLines);
    EXPECT_EQ(rows("orders"), 0);
    // The refusal leaves no daily counter row, so no order number was used up.
    EXPECT_EQ(rows("order_daily_counters"), 0);

    const std::string empty = new_order(json::array());
    r = post("/orders/" + empty + "/items", json{{"items", lines(501)}}.dump());
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(error_of(r), kTooManyLines);
    EXPECT_EQ(rows("order_items"), 0);

    // Rounds add up, and a cancelled line still counts: it stays on the order.
    const std::string order = new_order(lines(498));
    const std::string first = *scalar("SELECT id FROM order_items WHERE order_id = ? LIMIT 1", order);
    ASSERT_EQ(http().request("DELETE", "/api/v1/orders/" + order + "/items/" + first).status, 200u);
    // 498 + 3 = 501 is refused. Were the cancelled line left out, 497 + 3 = 500 would pass, so
    // this round size tells the two rules apart.
    r = post("/orders/" + order + "/items", json{{"items", lines(3)}}.dump());
    EXPECT_EQ(r.status, 400u) << r.body.substr(0, 200);
    EXPECT_EQ(error_of(r), kTooManyLines);
    EXPECT_EQ(count("SELECT COUNT(*) FROM order_items WHERE order_id = '" + order + "'"), 498);

    // 498 + 2 reaches the bound exactly; the single line after it is then one too many.
    r = post("/orders/" + order + "/items", json{{"items", lines(2)}}.dump());
    ASSERT_EQ(r.status, 200u) << r.body.substr(0, 200);
    EXPECT_EQ(json::parse(r.body)["items"].size(), 500u);
    r = post("/orders/" + order + "/items", json{{"items", lines(1)}}.dump());
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(error_of(r), kTooManyLines);

    // Exactly 500 in one request is an order.
    EXPECT_FALSE(new_order(lines(500)).empty());
}

}  // namespace
}  // namespace plivon::staff_test
