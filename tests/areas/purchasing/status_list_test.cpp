// Submit, cancel and return, the detail read, and the list with its
// filters, pages, the dues rule in whole paise and the totals.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "areas/purchasing/purchasing_fixture.hpp"

namespace plivon::purchasing_test {
namespace {

// Runs purchase orders through the HTTP API and checks both the replies and the rows left behind.
// The OrderStatus cases create orders through the fixture, then submit, cancel or try to return
// them, pinning the clock where a stamp is compared and clearing pending_sync before outbox rows
// are counted. The OrderList cases write orders with SQL instead, so that amounts and stamps can
// be set exactly, and read them back through the list.
class OrderStatus : public PurchasingFixture {};

// An order line is given as item id, name, quantity and unit cost, and a null id makes it free
// text. Flour and Sugar are stock items at cost 0 and are named in line order; Labour, also at 0,
// must not appear.
TEST_F(OrderStatus, SubmitNeedsACostOnEveryStockLine) {
    item("flour", "Flour", "kg", false);
    item("sugar", "Sugar", "kg", false);
    json order = order_of(json::array({json::array({"flour", "Flour", 5, 0}), json::array({nullptr, "Labour", 1, 0}),
                                       json::array({"sugar", "Sugar", 2, 0})}));
    const std::string id = order["id"];
    run("DELETE FROM pending_sync");
    auto r = post("/purchase-orders/" + id + "/submit", "");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(error_of(r), "Lines without a cost: Flour, Sugar. Enter the cost of each stock item before submitting.");
    EXPECT_EQ(scalar("SELECT status FROM purchase_orders WHERE id = ?", id), "draft");
    EXPECT_EQ(outbox_of("purchase_order"), 0);

    // A free-text line at no cost does not hold a submit up.
    json costed = order_of(
        json::array({json::array({"flour", "Flour", 5, 3}), json::array({nullptr, "Labour", 1, 0})}));
    const std::string ok_id = costed["id"];
    pin("2025-03-14T11:00:00.250Z");
    r = http().request("PUT", "/api/v1/purchase-orders/" + ok_id + "/submit", "not json");  // a body is ignored
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["status"], "submitted");
    EXPECT_EQ(r.json()["updated_at"], "2025-03-14T11:00:00.250Z");
    // The queue was last cleared before this order existed, so creating and submitting it must
    // together leave one upsert row, not two.
    EXPECT_EQ(outbox("purchase_order", ok_id, "upsert"), 1);

    // A submitted (or cancelled) order stays as it is, uncosted lines or not.
    run("UPDATE purchase_order_items SET unit_cost = 0 WHERE purchase_order_id = ?", ok_id);
    // The costs were just set to 0 behind the API, which would hold up a draft. The 200 shows that
    // the status is looked at before the costs.
    r = post("/purchase-orders/" + ok_id + "/submit", "{}");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.json()["status"], "submitted");
    // Cancel takes this order straight from draft, uncosted lines included. The submit after it
    // answers 200 without submitting, so a caller has to read the status in the reply.
    ASSERT_EQ(post("/purchase-orders/" + id + "/cancel", "").status, 200u);
    r = post("/purchase-orders/" + id + "/submit", "");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.json()["status"], "cancelled");
}

TEST_F(OrderStatus, UnknownOrdersAreNotFoundAndNothingChanges) {
    json order = order_of(json::array({json::array({"bread", "Bread", 2, 4})}));
    const std::string id = order["id"];
    const std::string before = state_of_orders();
    for (const std::string action : {"submit", "cancel"}) {
        for (const std::string method : {"PUT", "POST"}) {
            auto r = http().request(method, "/api/v1/purchase-orders/nothing/" + action, "");
            EXPECT_EQ(r.status, 404u) << method << " " << action;
            EXPECT_EQ(error_of(r), "PO not found");
        }
    }
    // The order now exists but belongs to another business, and the answer must match the one for
    // an unused id.
    as("owner", {}, "biz-2", "out-9");
    for (const std::string action : {"submit", "cancel"}) {
        std::string path = "/purchase-orders/" + id + "/";
        path += action;
        auto r = post(path, "");
        EXPECT_EQ(r.status, 404u) << action;
        EXPECT_EQ(error_of(r), "PO not found");
    }
    auto r = get("/purchase-orders/" + id);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(error_of(r), "Purchase Order not found");
    EXPECT_EQ(get("/purchase-orders/nothing").status, 404u);
    EXPECT_EQ(state_of_orders(), before);
}

TEST_F(OrderStatus, CancelKeepsWhatWasReceivedAndPaid) {
    json order = submitted(json::array({json::array({"bread", "Bread", 2, 4})}));
    const std::string id = order["id"];
    ASSERT_EQ(receive(id,
                      {{"items", {{{"purchase_order_item_id", order["items"][0]["id"]}, {"quantity_received", 2}}}}})
                  .status,
              200u);
    ASSERT_EQ(pay(id, {{"amount", 8}, {"payment_method", "cash"}}).status, 201u);
    run("DELETE FROM pending_sync");
    // A second cancel is not a no-op: updated_at moves from 12:00 to 12:05. The queue is not
    // cleared between the rounds, so the count of 1 also shows that the repeat adds no second row.
    for (int i = 0; i < 2; ++i) {
        pin(i == 0 ? "2025-03-14T12:00:00Z" : "2025-03-14T12:05:00Z");
        auto r = http().request("PUT", "/api/v1/purchase-orders/" + id + "/cancel", "");
        ASSERT_EQ(r.status, 200u) << r.body;
        json j = r.json();
        EXPECT_EQ(j["status"], "cancelled");
        EXPECT_EQ(j["updated_at"], i == 0 ? "2025-03-14T12:00:00.000Z" : "2025-03-14T12:05:00.000Z");
        EXPECT_EQ(j["paid_amount"], 8.0);
        EXPECT_EQ(j["items"][0]["quantity_received"], 2.0);
        EXPECT_EQ(j["receive_history"].size(), 1u);
        EXPECT_EQ(outbox("purchase_order", id, "upsert"), 1);
    }
    EXPECT_EQ(level_of("bread"), 2.0);
}

TEST_F(OrderStatus, ReturnsAreRefusedAsNotBuilt) {
    json order = submitted(json::array({json::array({"bread", "Bread", 2, 4})}));
    const std::string id = order["id"];
    const std::string before = state_of_orders();
    auto r = post("/purchase-orders/" + id + "/return", "{}");
    EXPECT_EQ(r.status, 501u);
    EXPECT_EQ(r.body, R"({"error":"Returns are not supported"})");
    // The 415 shows that the request's media type is judged before the route gives its own 501.
    r = http().request("POST", "/api/v1/purchase-orders/" + id + "/return", "");
    EXPECT_EQ(r.status, 415u);
    EXPECT_EQ(state_of_orders(), before);
}

class OrderList : public PurchasingFixture {
protected:
    // An order written straight in, with the money and stamp a case needs.
    void row(const std::string& id, double total, double paid, const std::string& status = "submitted",
             const std::string& created = "2025-03-14 09:00:00", const std::string& supplier_id = "",
             const std::string& outlet = "out-1", const std::string& business = "biz-1",
             const std::string& order_date = "2025-03-14") {
        // NULLIF turns the default empty supplier_id into NULL. The values are bound in column
        // order, which differs from the order of the parameters.
        run("INSERT INTO purchase_orders (id, business_id, outlet_id, supplier_id, po_number, status, order_date, "
            "total_amount, paid_amount, created_at) VALUES (?, ?, ?, NULLIF(?, ''), ?, ?, ?, ?, ?, ?)",
            id, business, outlet, supplier_id, "PO-" + id, status, order_date, total, paid, created);
    }
    // Returns ids in reply order, so comparing the result checks sorting as well as filtering.
    // Without a page the list is a bare array; with one it is an object holding data. The status
    // uses EXPECT because gtest's ASSERT macros need a function that returns void.
    std::vector<std::string> ids(const std::string& query) {
        auto r = get("/purchase-orders" + query);
        EXPECT_EQ(r.status, 200u) << query << " " << r.body;
        std::vector<std::string> out;
        json j = r.json();
        const json& data = j.is_array() ? j : j["data"];
        for (const auto& o : data) out.push_back(o["id"]);
        return out;
    }
};

TEST_F(OrderList, FiltersAndTheDuesRuleInPaise) {
    // An order is due when more than one paisa is outstanding: a lacks 2 paise and is due, c lacks
    // exactly 1 and is not, and b lacks half a paisa and is not.
    row("a", 100, 99.98);
    row("b", 100, 99.995);
    row("c", 100, 99.99);  // 100 - 99.99 is a hair above 0.01 in binary, and one paisa in truth
    row("d", 100, 0, "cancelled");
    // The order date (10 March) differs from the creation stamp (14 March), so the date cases show
    // that order_date is what gets filtered.
    row("e", 100, 0, "draft", "2025-03-14 09:00:00", "", "out-2", "biz-1", "2025-03-10");
    row("f", 100, 0, "submitted", "2025-03-14 09:00:00", "", "out-1", "biz-2");
    using V = std::vector<std::string>;
    // The lower-case text true switches the dues filter on, while TRUE and 1 leave the list whole.
    // An empty status is still a filter and matches nothing.
    struct Case {
        std::string query;
        V expected;
    } cases[] = {
        {"", {"e", "d", "c", "b", "a"}},  // same second: id descending
        {"?due_only=true", {"e", "a"}},
        {"?due_only=TRUE", {"e", "d", "c", "b", "a"}},
        {"?due_only=1", {"e", "d", "c", "b", "a"}},
        {"?status=", {}},
        {"?status=cancelled", {"d"}},
        {"?outlet_id=out-2", {"e"}},
        {"?date_to=2025-03-13", {"e"}},
        {"?date_from=2025-03-11&due_only=true", {"a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(ids(c.query), c.expected) << c.query;
    // An unusable number is refused even where it would have no effect: the empty limit fails here
    // although no page is given.
    EXPECT_EQ(get("/purchase-orders?page=x").status, 400u);
    EXPECT_EQ(get("/purchase-orders?limit=").status, 400u);
}

TEST_F(OrderList, PagesAndTheirTotals) {
    // Stamps one minute apart make the newest-first order run from o145 down to o101.
    for (int i = 1; i <= 45; ++i) {
        char created[32];
        std::snprintf(created, sizeof created, "2025-03-14 09:%02d:00", i);
        row("o" + std::to_string(100 + i), 10.1, 0.1 * i, i == 45 ? "cancelled" : "submitted", created);
    }
    // Pages below 1 become 1. Limits of 0, -1 and 500 fall back to 50, while 200 is kept. Page 2
    // of 20 skips o145 to o126 and starts at o125. In the last case page times limit does not fit
    // in 64 bits, yet the reply must be an empty page that echoes the number.
    struct Case {
        std::string query;
        std::int64_t page, limit;
        std::string first;
        std::size_t size;
    } cases[] = {
        {"?page=0", 1, 50, "o145", 45},
        {"?page=-3", 1, 50, "o145", 45},
        {"?page=2&limit=20", 2, 20, "o125", 20},
        {"?page=1&limit=500", 1, 50, "o145", 45},
        {"?page=1&limit=0", 1, 50, "o145", 45},
        {"?page=1&limit=-1", 1, 50, "o145", 45},
        {"?page=1&limit=200", 1, 200, "o145", 45},
        {"?page=9223372036854775807&limit=200", 9223372036854775807, 200, "", 0},
    };
    for (const Case& c : cases) {
        auto r = get("/purchase-orders" + c.query);
        ASSERT_EQ(r.status, 200u) << c.query << r.body;
        json j = r.json();
        EXPECT_EQ(j["page"], c.page) << c.query;
        EXPECT_EQ(j["limit"], c.limit) << c.query;
        EXPECT_EQ(j["total"], 45) << c.query;
        ASSERT_EQ(j["data"].size(), c.size) << c.query;
        if (c.size > 0) {
            EXPECT_EQ(j["data"][0]["id"], c.first) << c.query;
        }
    }
    // A limit without a page is ignored.
    EXPECT_TRUE(get("/purchase-orders?limit=5").json().is_array());

    // Totals in paise: 45 x 10.10 (the cancelled one too), paid 0.1 + ... + 4.5,
    // due leaves the cancelled order out.
    json totals = get("/purchase-orders?page=1").json()["totals"];
    // Paid is 0.1 x 1035 = 103.5. All orders together owe 454.5 - 103.5 = 351, and the cancelled
    // o145 is 10.1 - 4.5 = 5.6 of that, which leaves 345.4.
    EXPECT_EQ(totals["total_amount"], 454.5);
    EXPECT_EQ(totals["paid_amount"], 103.5);
    EXPECT_EQ(totals["due_amount"], 345.4);
    // SUM over no rows is NULL in SQL, but the reply must still carry 0.0 for each total.
    json none = get("/purchase-orders?page=1&status=nothing").json();
    EXPECT_EQ(none["total"], 0);
    EXPECT_EQ(none["data"], json::array());
    EXPECT_EQ(none["totals"], json({{"due_amount", 0.0}, {"paid_amount", 0.0}, {"total_amount", 0.0}}));
}

TEST_F(OrderList, SuppliersAreAttachedOnlyWhenTheBusinessHasThem) {
    supplier("mine");
    supplier("idle", "biz-1", false);
    supplier("theirs", "biz-2");
    // Stamps rise from a to d, so the list returns d, c, b, a and the indexes below rely on that.
    row("a", 1, 0, "draft", "2025-03-14 09:00:01", "mine");
    row("b", 1, 0, "draft", "2025-03-14 09:00:02", "idle");
    row("c", 1, 0, "draft", "2025-03-14 09:00:03", "theirs");
    row("d", 1, 0, "draft", "2025-03-14 09:00:04");
    auto r = get("/purchase-orders");
    ASSERT_EQ(r.status, 200u);
    json list = r.json();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_FALSE(list[0].contains("supplier"));  // d: none named
    EXPECT_FALSE(list[1].contains("supplier"));  // c: another business's
    EXPECT_EQ(list[2]["supplier"]["active"], false);
    EXPECT_EQ(list[3]["supplier"]["name"], "Supplier mine");
    // The list's objects are generic: keys sorted.
    EXPECT_EQ(r.body.rfind(R"([{"business_id":"biz-1","cgst_amount":0.0,"created_at":)", 0), 0u) << r.body;
    // For the same foreign supplier the detail read keeps the key and sets it to null, where the
    // list drops the key.
    EXPECT_TRUE(detail("c")["supplier"].is_null());
    EXPECT_EQ(detail("b")["supplier"]["id"], "idle");
    EXPECT_EQ(ids("?supplier_id=mine"), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace plivon::purchasing_test
