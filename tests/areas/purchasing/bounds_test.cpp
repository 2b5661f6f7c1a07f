// What one purchase-order request may carry: no figure below zero, at most
// 500 lines an order and 500 entries a receipt; and the dues and list totals
// counted in whole paise.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "areas/purchasing/purchasing_fixture.hpp"

namespace plivon::purchasing_test {
namespace {

class PurchaseBounds : public PurchasingFixture {
protected:
    static json line(double quantity, double cost) {
        return {{"item_name", "Flour"}, {"unit", "kg"}, {"quantity_ordered", quantity}, {"unit_cost", cost}};
    }
    static json lines(std::size_t n) {
        json out = json::array();
        for (std::size_t i = 0; i < n; ++i) out.push_back(line(1, 2));
        return out;
    }
};

TEST_F(PurchaseBounds, NegativeLinesAreRefusedWithNothingWritten) {
    struct Case {
        const char* what;
        json line;
        const char* error;
    } cases[] = {
        {"a negative cost", line(5, -1), "A unit cost cannot be negative"},
        {"a cost a hair below zero", line(5, -0.001), "A unit cost cannot be negative"},
        {"a negative quantity", line(-5, 2), "A quantity ordered cannot be negative"},
        {"both negative (a positive total)", line(-5, -1), "A quantity ordered cannot be negative"},
    };
    for (const Case& c : cases) {
        auto r = post("/purchase-orders", json{{"outlet_id", "out-1"}, {"items", {line(1, 1), c.line}}}.dump());
        EXPECT_EQ(r.status, 400u) << c.what << " " << r.body;
        EXPECT_EQ(error_of(r), c.error) << c.what;
        EXPECT_EQ(writes(), 0) << c.what;
    }

    // A draft's lines are checked the same when they are replaced.
    json order = create({{"outlet_id", "out-1"}, {"items", {line(2, 3)}}});
    const std::string id = order["id"];
    const std::string before = state_of_orders();
    for (const Case& c : cases) {
        auto r = put("/purchase-orders/" + id, json{{"items", {c.line}}}.dump());
        EXPECT_EQ(r.status, 400u) << c.what << " " << r.body;
        EXPECT_EQ(error_of(r), c.error) << c.what;
    }
    EXPECT_EQ(state_of_orders(), before);
    EXPECT_EQ(detail(id)["total_amount"], 6.0);

    // Nothing and free are figures like any other.
    json zero = create({{"outlet_id", "out-1"}, {"items", {line(0, 4), line(3, 0)}}});
    EXPECT_EQ(zero["total_amount"], 0.0);
}

TEST_F(PurchaseBounds, LinesPerOrderAndEntriesPerReceiptAreCapped) {
    const std::string too_many_lines = "A purchase order can hold at most 500 lines";
    auto r = post("/purchase-orders", json{{"outlet_id", "out-1"}, {"items", lines(501)}}.dump());
    EXPECT_EQ(r.status, 400u) << r.body.substr(0, 200);
    EXPECT_EQ(error_of(r), too_many_lines);
    EXPECT_EQ(writes(), 0);

    json order = create({{"outlet_id", "out-1"}, {"items", lines(500)}});
    ASSERT_EQ(order["items"].size(), 500u);
    const std::string id = order["id"];
    std::string before = state_of_orders();
    r = put("/purchase-orders/" + id, json{{"items", lines(501)}}.dump());
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(error_of(r), too_many_lines);
    EXPECT_EQ(state_of_orders(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM purchase_order_items WHERE purchase_order_id = ?", id), 500);

    ASSERT_EQ(post("/purchase-orders/" + id + "/submit", "{}").status, 200u);
    json entries = json::array();
    for (const auto& l : order["items"]) {
        entries.push_back({{"purchase_order_item_id", l["id"]}, {"quantity_received", 0.5}});
    }
    json one_more = entries;
    one_more.push_back(entries[0]);
    before = state_of_orders();
    r = receive(id, {{"items", one_more}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(error_of(r), "A receipt can hold at most 500 entries");
    EXPECT_EQ(state_of_orders(), before);

    r = receive(id, {{"items", entries}});
    ASSERT_EQ(r.status, 200u) << r.body.substr(0, 200);
    EXPECT_EQ(r.json()["status"], "partially_received");
    EXPECT_EQ(count("SELECT COUNT(*) FROM purchase_order_items WHERE purchase_order_id = ? AND quantity_received = "
                    "0.5",
                    id),
              500);
}

// Dues and sums in whole paise: an order is due when more than one paisa is
// owed, and each order's amounts are rounded to paise before they are added.
class PurchasePaise : public PurchasingFixture {
protected:
    void row(const std::string& id, double total, double paid, const std::string& status = "submitted") {
        run("INSERT INTO purchase_orders (id, business_id, outlet_id, po_number, status, order_date, total_amount, "
            "paid_amount, created_at) VALUES (?, 'biz-1', 'out-1', ?, ?, '2025-03-14', ?, ?, '2025-03-14 09:00:00')",
            id, "PO-" + id, status, total, paid);
    }
    json page(const std::string& query = "") {
        auto r = get("/purchase-orders?page=1" + query);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json();
    }
};

TEST_F(PurchasePaise, AnOrderIsDueOnlyWhenMoreThanOnePaisaIsOwed) {
    struct Case {
        const char* id;
        double total;
        double paid;
        bool due;
    } cases[] = {
        {"p100", 100, 99.99, false},     // one paisa short
        {"p10-5", 10.5, 10.49, false},   // one paisa short, where binary says a hair more
        {"p10-5b", 10.5, 10.48, true},   // two paise short
        {"half", 0.015, 0, true},        // 1.5 paise rounds away from zero to 2
        {"hair", 0.014, 0, false},       // 1.4 paise is one paisa
        {"over", 10, 12, false},
    };
    std::vector<std::string> due;
    for (const Case& c : cases) {
        row(c.id, c.total, c.paid);
        if (c.due) due.insert(due.begin(), c.id);
    }
    json j = page("&due_only=true");
    std::vector<std::string> listed;
    for (const auto& o : j["data"]) listed.push_back(o["id"]);
    std::sort(listed.begin(), listed.end());
    std::sort(due.begin(), due.end());
    EXPECT_EQ(listed, due);
    // What is owed over the due orders: 0.02 + 0.02.
    EXPECT_EQ(j["totals"]["due_amount"], 0.04);
}

TEST_F(PurchasePaise, ListTotalsAddEachOrderRoundedToPaise) {
    // Three orders of 0.005 each: each is one paisa, so 0.03 together, where
    // rounding their sum (0.015) would give 0.02 (or 0.01 in binary).
    row("a", 0.005, 0.004);
    row("b", 0.005, 0.004);
    row("c", 0.005, 0.004);
    row("d", 1.12, 0, "cancelled");  // counted in the totals, not in what is due
    json totals = page()["totals"];
    EXPECT_EQ(totals["total_amount"], 1.15);  // 0.01 x 3 + 1.12
    EXPECT_EQ(totals["paid_amount"], 0.0);    // 0.004 is no paisa
    EXPECT_EQ(totals["due_amount"], 0.03);
}

}  // namespace
}  // namespace plivon::purchasing_test
