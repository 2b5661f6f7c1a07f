// The order-line stock check, through the order routes of the real server
// and, where the order routes refuse the input first, through the check.

#include <gtest/gtest.h>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "areas/availability/service.hpp"
#include "db/pool.hpp"
#include "support/http_client.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::availability_test {
namespace {

using nlohmann::json;
using staff_test::error_of;

class StockCheck : public staff_test::ServerFixture {
public:
    void SetUp() override {
        ServerFixture::SetUp();
        db::set_nested_borrow_check(true);  // a request holds one pooled connection at a time
        seed().outlet({});
        run("INSERT INTO items (id, business_id, name) VALUES ('sam', 'biz-1', 'Samosa')");
        run("INSERT INTO items (id, business_id, name) VALUES ('tea', 'biz-1', 'Tea')");
        run("INSERT INTO items (id, business_id, name) VALUES ('free', 'biz-1', 'Water')");
    }
    void level(const std::string& item, double quantity) {
        run("INSERT OR REPLACE INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, "
            "updated_at) VALUES (?, 'biz-1', 'out-1', ?, ?, '2025-03-01T08:00:00Z')",
            "l-" + item, item, quantity);
    }
    void finished(const std::string& item) {
        run("INSERT INTO item_stock (id, business_id, outlet_id, item_id, date, in_stock) "
            "VALUES (?, 'biz-1', 'out-1', ?, '2025-03-01', 0)",
            "s-" + item, item);
    }
    // An open order of another till that holds `quantity` of the item.
    void held_by_open_order(const std::string& item, double quantity) {
        run("INSERT OR IGNORE INTO orders (id, business_id, outlet_id, order_number, status, business_date) "
            "VALUES ('other', 'biz-1', 'out-1', 'x', 'open', '2025-03-01')");
        run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, created_at) "
            "VALUES (?, 'biz-1', 'other', ?, 'x', ?, '2025-03-01 09:00:00')",
            "ol-" + item, item, quantity);
    }
    static json line(const std::string& item, double quantity) {
        return {{"item_id", item}, {"item_name", item}, {"quantity", quantity}, {"unit_price", 10}};
    }
    test::HttpResponse order(const json& lines) { return post("/orders", json{{"items", lines}}.dump()); }
    std::int64_t orders_written() { return count("SELECT COUNT(*) FROM orders WHERE id <> 'other'"); }
};

TEST(StockCheckText, QuantitiesInMessages) {
    const std::pair<double, const char*> cases[] = {{2.0, "2"},
                                                    {0.0, "0"},
                                                    {-3.0, "-3"},
                                                    {2.5, "2.5"},
                                                    {0.125, "0.125"},
                                                    {0.1, "0.1"},
                                                    {1e20, "100000000000000000000"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(availability::format_quantity(value), text) << value;
}

// Each situation gives its exact reply; nothing of the order is written.
TEST_F(StockCheck, RefusalsNameEveryItemAndWhatIsLeft) {
    struct Case {
        const char* what;
        std::function<void(StockCheck&)> arrange;
        json lines;
        const char* message;
        json items;
    };
    const std::vector<Case> cases = {
        {"finished", [](StockCheck& t) { t.finished("sam"); }, json::array({line("sam", 1)}),
         "Samosa is finished and cannot be sold.",
         json::array({{{"available", nullptr}, {"item_id", "sam"}, {"name", "Samosa"}, {"reason", "manual"}}})},
        {"short", [](StockCheck& t) { t.level("sam", 2); }, json::array({line("sam", 3)}),
         "Not enough stock \u2014 only Samosa (2) left.",
         json::array({{{"available", 2.0}, {"item_id", "sam"}, {"name", "Samosa"}, {"reason", "insufficient"}}})},
        {"both finished",
         [](StockCheck& t) {
             t.finished("sam");
             t.finished("tea");
         },
         json::array({line("sam", 1), line("tea", 1)}), "These items are finished and cannot be sold: Samosa, Tea.",
         json::array({{{"available", nullptr}, {"item_id", "sam"}, {"name", "Samosa"}, {"reason", "manual"}},
                      {{"available", nullptr}, {"item_id", "tea"}, {"name", "Tea"}, {"reason", "manual"}}})},
        {"finished and short",
         [](StockCheck& t) {
             t.finished("sam");
             t.level("tea", 0.5);
         },
         json::array({line("sam", 1), line("tea", 1)}),
         "Samosa is finished and cannot be sold. Not enough stock \u2014 only Tea (0.5) left.",
         json::array({{{"available", nullptr}, {"item_id", "sam"}, {"name", "Samosa"}, {"reason", "manual"}},
                      {{"available", 0.5}, {"item_id", "tea"}, {"name", "Tea"}, {"reason", "insufficient"}}})},
        // Tea: 3 on the shelf, all 3 held by another open order.
        {"both short",
         [](StockCheck& t) {
             t.level("sam", 1);
             t.level("tea", 3);
             t.held_by_open_order("tea", 3);
         },
         json::array({line("sam", 2), line("tea", 1)}), "Not enough stock \u2014 remaining: Samosa (1), Tea (0).",
         json::array({{{"available", 1.0}, {"item_id", "sam"}, {"name", "Samosa"}, {"reason", "insufficient"}},
                      {{"available", 0.0}, {"item_id", "tea"}, {"name", "Tea"}, {"reason", "insufficient"}}})},
        // Nothing counted and nothing held: finished by quantity, no figure.
        {"empty shelf", [](StockCheck& t) { t.level("sam", 0); }, json::array({line("sam", 1)}),
         "Samosa is finished and cannot be sold.",
         json::array({{{"available", nullptr}, {"item_id", "sam"}, {"name", "Samosa"}, {"reason", "quantity"}}})},
        // Lines of one item count together: 2 + 3 against 4.
        {"lines add up", [](StockCheck& t) { t.level("sam", 4); }, json::array({line("sam", 2), line("sam", 3)}),
         "Not enough stock \u2014 only Samosa (4) left.",
         json::array({{{"available", 4.0}, {"item_id", "sam"}, {"name", "Samosa"}, {"reason", "insufficient"}}})},
        {"rounded up past the shelf", [](StockCheck& t) { t.level("sam", 1); }, json::array({line("sam", 1.0006)}),
         "Not enough stock \u2014 only Samosa (1) left.",
         json::array({{{"available", 1.0}, {"item_id", "sam"}, {"name", "Samosa"}, {"reason", "insufficient"}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run("DELETE FROM item_stock");
        run("DELETE FROM inventory_levels");
        run("DELETE FROM order_items");
        run("DELETE FROM orders");
        c.arrange(*this);
        auto r = order(c.lines);
        ASSERT_EQ(r.status, 409u) << r.body;
        const json body = r.json();
        EXPECT_EQ(body["error"], "ITEM_UNAVAILABLE");
        EXPECT_EQ(body["message"], c.message);
        EXPECT_EQ(body["items"], c.items);
        EXPECT_EQ(body.size(), 3u);
        EXPECT_EQ(orders_written(), 0);
    }
    // Remaining quantities are JSON numbers with a fraction, keys in order.
    run("DELETE FROM inventory_levels");
    level("sam", 4);
    EXPECT_EQ(order(json::array({line("sam", 5)})).body,
              "{\"error\":\"ITEM_UNAVAILABLE\",\"items\":[{\"available\":4.0,\"item_id\":\"sam\",\"name\":\"Samosa\","
              "\"reason\":\"insufficient\"}],\"message\":\"Not enough stock \u2014 only Samosa (4) left.\"}");
}

TEST_F(StockCheck, WhatMaySellGoesThrough) {
    level("sam", 5);
    level("tea", 1);
    // Exactly the shelf, within rounding, an uncounted item, an unknown id,
    // and a line without an item id.
    auto r = order(json::array({line("sam", 2), line("sam", 3), line("tea", 1.0004), line("free", 100),
                                line("ghost", 7), json{{"item_name", "Custom"}, {"quantity", 1}, {"unit_price", 5}}}));
    EXPECT_EQ(r.status, 201u) << r.body;

    // The new order now holds the shelf: the next one is refused, including
    // lines added to an open order.
    const std::string id = r.json()["id"];
    auto more = post("/orders/" + id + "/items", json{{"items", json::array({line("sam", 1)})}}.dump());
    EXPECT_EQ(more.status, 409u) << more.body;
    EXPECT_EQ(error_of(more), "ITEM_UNAVAILABLE");
    EXPECT_EQ(count("SELECT COUNT(*) FROM order_items WHERE order_id = '" + id + "'"), 6);

    // An item that may be oversold passes whatever its shelf says.
    run("UPDATE items SET allow_oversell = 1 WHERE id = 'sam'");
    run("UPDATE inventory_levels SET current_quantity = -5 WHERE item_id = 'sam'");
    EXPECT_EQ(order(json::array({line("sam", 50)})).status, 201u);
}

TEST_F(StockCheck, HeldOrdersHoldTheShelfToo) {
    level("sam", 3);
    run("INSERT INTO held_orders (id, business_id, outlet_id, customer_name, cart, held_at, keeps_stock_until, "
        "business_date) VALUES ('h1', 'biz-1', 'out-1', 'A', '[]', '2025-03-01T09:10:00.000Z', "
        "'2025-03-01T09:25:00.000Z', '2025-03-01')");
    run("INSERT INTO held_order_items (held_order_id, item_id, quantity) VALUES ('h1', 'sam', 2)");
    auto r = order(json::array({line("sam", 2)}));
    ASSERT_EQ(r.status, 409u) << r.body;
    EXPECT_EQ(r.json()["message"], "Not enough stock \u2014 only Samosa (1) left.");
}

TEST_F(StockCheck, UnreadableAvailabilityPassesUnreadableHeldStockFails) {
    finished("sam");
    // The availability cannot be read: the order goes through unchecked.
    run("ALTER TABLE item_stock RENAME TO item_stock_gone");
    EXPECT_EQ(order(json::array({line("sam", 1)})).status, 201u);
    run("ALTER TABLE item_stock_gone RENAME TO item_stock");

    // The held stock cannot be read: 500 with the code alone, nothing
    // written, for an order naming an item whose stock is counted.
    level("tea", 5);
    const auto before = orders_written();
    run("ALTER TABLE held_order_items RENAME TO held_order_items_gone");
    auto r = order(json::array({line("tea", 1)}));
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "{\"error\":\"STOCK_CHECK_FAILED\"}");
    EXPECT_EQ(orders_written(), before);

    // What is held of an item without a count changes nothing, so it is not
    // looked up: such an order goes through.
    run("DELETE FROM inventory_levels WHERE item_id = 'tea'");
    EXPECT_EQ(order(json::array({line("tea", 1)})).status, 201u);
    EXPECT_EQ(orders_written(), before + 1);
}

// Inputs the order routes refuse before the check (negative lines), and a
// caller without an outlet, go straight to the check.
TEST_F(StockCheck, CheckedDirectly) {
    level("sam", 1);
    auto& pool = server_->pool();
    const auto now = server_->clock().now();
    constexpr std::string_view today = "2025-03-01";
    const std::optional<std::string> outlet = "out-1";
    EXPECT_TRUE(availability::check_item_availability(pool, outlet, "biz-1", {{"sam", 2}, {"sam", -1}}, today, now));
    EXPECT_TRUE(availability::check_item_availability(pool, outlet, "biz-1", {}, today, now));

    // A finished item is refused whatever is asked, 0 included.
    finished("sam");
    auto zero = availability::check_item_availability(pool, outlet, "biz-1", {{"sam", 0}}, today, now);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().extra["items"][0]["reason"], "manual");

    // Without an outlet only business-wide statements count, and no shelf.
    EXPECT_TRUE(availability::check_item_availability(pool, std::nullopt, "biz-1", {{"sam", 9}}, today, now));
    run("UPDATE item_stock SET outlet_id = NULL");
    EXPECT_FALSE(availability::check_item_availability(pool, std::nullopt, "biz-1", {{"sam", 1}}, today, now));
}

}  // namespace
}  // namespace plivon::availability_test
