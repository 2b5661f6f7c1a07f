// Receiving goods against an order (the lines, the stock ledger and levels,
// the status rule, what a failing receipt leaves, several tills at once) and
// paying the supplier.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "areas/purchasing/purchasing_fixture.hpp"
#include "support/http_client.hpp"

namespace plivon::purchasing_test {
namespace {

// Sends receipts and supplier payments through the routes and checks that the reply, the order
// lines, the stock ledger, the stock levels and the outbox agree. Orders are set up through the
// fixture's create and submit helpers, since a receipt needs a submitted order while a payment is
// also taken on a draft or a cancelled one. Refusal tests compare state_of_orders before and
// after, so the snapshot has to follow the setup and precede the refused calls. Clock pins
// separate the stamps that histories are sorted by, and one test sends receipts from several
// threads at once.
constexpr const char* kLineNotFound = "Purchase order line not found";

class Receiving : public PurchasingFixture {
protected:
    // Takes the line as the order's detail returned it, because a receipt names the line's own id
    // and not the item. Two lines of one order may hold the same item, so the item alone would be
    // ambiguous.
    static json entry(const json& line, double quantity) {
        return {{"purchase_order_item_id", line["id"]}, {"quantity_received", quantity}};
    }
};

TEST_F(Receiving, PartThenWholeRaisesLinesLevelsAndTheLedger) {
    // Starts from a nonzero level so that quantity_before can be told apart from a default of 0.
    level("bread", 5);
    json order = submitted(json::array({json::array({"bread", "Bread", 10, 3}), json::array({nullptr, "Labour", 1, 5}),
                                        json::array({"milk", "Milk", 4, 2})}));
    const std::string id = order["id"];
    // This refers into order, so order must not be reassigned or changed while lines is in use.
    const json& lines = order["items"];
    // Clears what creating and submitting queued, so the counts below belong to the receipt alone.
    run("DELETE FROM pending_sync");

    auto r = receive(id, {{"items", {entry(lines[0], 6), entry(lines[1], 1)}}, {"delivery_date", "2025-03-20"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    json j = r.json();
    // Bread has 6 of 10 and milk none, so the order stays open although the labour line is
    // complete.
    EXPECT_EQ(j["status"], "partially_received");
    EXPECT_TRUE(j["delivery_date"].is_null());  // only the receipt that completes the order dates it
    EXPECT_EQ(j["items"][0]["quantity_received"], 6.0);
    EXPECT_EQ(j["items"][1]["quantity_received"], 1.0);
    ASSERT_EQ(j["receive_history"].size(), 1u);  // the free-text line moves no stock
    json first = j["receive_history"][0];
    EXPECT_EQ(first["item_id"], "bread");
    EXPECT_EQ(first["quantity_change"], 6.0);
    EXPECT_EQ(first["quantity_before"], 5.0);  // the level as it was, not 0
    EXPECT_EQ(first["quantity_after"], 11.0);
    EXPECT_EQ(first["unit_cost"], 3.0);
    EXPECT_EQ(first["outlet_id"], "out-1");
    EXPECT_EQ(first["created_at"], "2025-03-14 10:00:00");
    EXPECT_EQ(level_of("bread"), 11.0);
    EXPECT_EQ(outbox("inventory_transaction", first["id"].get<std::string>(), "upsert"), 1);
    // The stock movement and the order are queued, but the level is not.
    EXPECT_EQ(outbox_of("inventory_level"), 0);
    EXPECT_EQ(outbox("purchase_order", id, "upsert"), 1);

    // An hour later, the second receipt gets a later stamp, which the newest-first check on the
    // history needs.
    pin("2025-03-14T11:00:00Z");
    // Receiving answers to PUT as well as POST. The receive helper sends POST, so this request is
    // built by hand with its full path.
    r = http().request("PUT", "/api/v1/purchase-orders/" + id + "/receive",
                       json({{"items", {entry(lines[0], 4), entry(lines[2], 4)}}}).dump(),
                       {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    j = r.json();
    // Bread is now at 6 + 4 = 10, labour at 1 and milk at 4, which is everything ordered.
    EXPECT_EQ(j["status"], "received");
    EXPECT_EQ(j["delivery_date"], "2025-03-14");  // the outlet's business date
    EXPECT_EQ(j["updated_at"], "2025-03-14T11:00:00.000Z");
    // One movement from the first receipt and two from the second; the free-text line still adds
    // none.
    ASSERT_EQ(j["receive_history"].size(), 3u);
    EXPECT_EQ(j["receive_history"][2]["id"], first["id"]);  // newest first
    EXPECT_EQ(level_of("bread"), 15.0);
    EXPECT_EQ(level_of("milk"), 4.0);
    EXPECT_EQ(scalar("SELECT unit FROM inventory_levels WHERE item_id = 'milk'"), "pcs");  // the line's unit

    // A received order takes nothing more.
    const std::string before = state_of_orders();
    r = receive(id, {{"items", {entry(lines[0], 1)}}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(error_of(r), "PO must be submitted to receive");
    EXPECT_EQ(state_of_orders(), before);

    // Movements that are not this order's receipts stay out of its history.
    run("INSERT INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, transaction_type, "
        "reference_id, reference_type, quantity_change, quantity_before, quantity_after, unit, created_at) VALUES "
        "('adj', 'biz-1', 'out-1', 'bread', 'Bread', 'adjustment', ?, 'purchase_order', 1, 0, 1, 'pcs', "
        "'2025-03-14 12:00:00')",
        id);
    // The planted row has this order's reference id and type and differs in its transaction type,
    // so the history must filter on that too.
    EXPECT_EQ(detail(id)["receive_history"].size(), 3u);
}

// An order that is there but cannot be read is a failure of the server
// (500), not an order that does not exist (404). The table is put behind a
// view whose one column cannot be read: the outlet's read comes first and
// reads only its own column, the order's read reads every column.
TEST_F(Receiving, AnOrderThatCannotBeReadIsAFailureNotAMissingOrder) {
    level("bread", 5);
    json order = submitted(json::array({json::array({"bread", "Bread", 10, 3})}));
    const std::string id = order["id"];
    const json body = {{"items", {entry(order["items"][0], 4)}}};
    // With notes unreadable the outlet's read succeeds and the order's read fails; with outlet_id
    // unreadable the first read already fails. Both paths have to end in 500.
    for (const char* unreadable : {"notes", "outlet_id"}) {
        SCOPED_TRACE(unreadable);
        run("ALTER TABLE purchase_orders RENAME TO purchase_orders_kept");
        // Builds the view's column list in table order, replacing the chosen column with a call
        // such as json('unreadable ' || id) AS notes. SQLite's json() raises an error on text that
        // is not JSON, and it does so when the column is evaluated, so queries that do not read
        // the column still work.
        const std::string columns =
            scalar(
                "SELECT group_concat(CASE WHEN name = ? THEN 'json(''unreadable '' || id) AS ' || name ELSE name "
                "END, ', ') FROM (SELECT name FROM pragma_table_info('purchase_orders_kept') ORDER BY cid)",
                std::string(unreadable))
                .value_or("");
        run("CREATE VIEW purchase_orders AS SELECT " + columns + " FROM purchase_orders_kept");
        auto r = receive(id, body);
        EXPECT_EQ(r.status, 500u) << r.body;
        EXPECT_NE(error_of(r), "PO not found");
        // The view holds the table's name, so it has to go before the table can be renamed back.
        // The checks below and the next round need the real table.
        run("DROP VIEW purchase_orders");
        run("ALTER TABLE purchase_orders_kept RENAME TO purchase_orders");
        EXPECT_EQ(level_of("bread"), 5.0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), 0);
        EXPECT_EQ(scalar<double>("SELECT quantity_received FROM purchase_order_items"), 0.0);
    }
    // Readable again, the same receipt goes through.
    auto r = receive(id, body);
    EXPECT_EQ(r.status, 200u) << r.body;
    // 5 + 4 = 9 shows that the earlier attempts added nothing and that the receipt itself was
    // valid.
    EXPECT_EQ(level_of("bread"), 9.0);
}

TEST_F(Receiving, AFailingReceiptLeavesNothingBehind) {
    json order = submitted(json::array({json::array({"bread", "Bread", 10, 3})}));
    json other = submitted(json::array({json::array({"cake", "Cake", 2, 3})}));
    const std::string id = order["id"];
    // Both orders exist by now, so the string covers the lines of each.
    const std::string before = state_of_orders();

    // A line of another order, or of none, after one of this order's: the
    // line is not found and the whole receipt is undone.
    auto r = receive(id, {{"items", {entry(order["items"][0], 4), entry(other["items"][0], 1)}}});
    EXPECT_EQ(r.status, 404u) << r.body;
    EXPECT_EQ(error_of(r), kLineNotFound);
    for (const char* line : {"nothing", ""}) {
        r = receive(id,
                    {{"items",
                      {entry(order["items"][0], 4), {{"purchase_order_item_id", line}, {"quantity_received", 1}}}}});
        EXPECT_EQ(r.status, 404u) << line << " " << r.body;
        EXPECT_EQ(error_of(r), kLineNotFound) << line;
    }
    // 1e13 is over the limit of 1e12. The -0.001 case shows that a tiny negative is refused and
    // not rounded to zero first.
    struct Refusal {
        double quantity;
        const char* error;
    } refusals[] = {
        {1e13, "A quantity received cannot exceed 1000000000000 either way"},
        {-3, "A quantity received cannot be negative"},
        {-0.001, "A quantity received cannot be negative"},
    };
    for (const Refusal& c : refusals) {
        // A good entry goes first, so the refusal of the second must also leave the first without
        // effect. Naming a line twice is allowed, so the quantity alone causes the refusal.
        r = receive(id, {{"items", {entry(order["items"][0], 4), entry(order["items"][0], c.quantity)}}});
        EXPECT_EQ(r.status, 400u) << c.quantity << " " << r.body;
        EXPECT_EQ(error_of(r), c.error) << c.quantity;
    }
    // One comparison covers the refusals so far, because anything they had written would still be
    // there.
    EXPECT_EQ(state_of_orders(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), 0);

    as("owner", {}, "biz-2", "out-9");
    r = receive(id, {{"items", {entry(order["items"][0], 4)}}});
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(error_of(r), "PO not found");
    EXPECT_EQ(state_of_orders(), before);

    as("owner");
    // Created after the last comparison with before, since a new order changes that string.
    json draft = order_of(json::array({json::array({"bread", "Bread", 10, 3})}));
    r = receive(draft["id"], {{"items", {entry(draft["items"][0], 4)}}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(error_of(r), "PO must be submitted to receive");
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), 0);
}

TEST_F(Receiving, QuantitiesAndTheStatusRule) {
    // The status follows the sums over the whole order, not each line: 7 + 3 covers 5 + 5, while 5
    // + 4.99 falls short. In doubles 0.7 + 0.2 comes out just under 0.9, so the comparison needs a
    // tolerance. An empty receipt is accepted and moves the order to partially_received, and an
    // order for nothing does not become received at 0 of 0.
    struct Case {
        const char* name;
        std::vector<double> ordered;
        std::vector<std::vector<double>> receipts;  // per receipt, per line
        const char* status;
    } cases[] = {
        {"in parts that binary sums miss", {0.9}, {{0.7}, {0.2}}, "received"},
        {"more than ordered", {10}, {{12}}, "received"},
        {"a surplus makes up a shortfall", {5, 5}, {{7, 3}}, "received"},
        {"short", {5, 5}, {{5, 4.99}}, "partially_received"},
        {"nothing yet", {5}, {{}}, "partially_received"},
        {"two entries for one line", {5}, {{4, 1}}, "received"},
        {"nothing ordered", {0}, {{0}}, "partially_received"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A separate item for each case keeps the stock sums and ledger counts of the cases apart.
        const std::string item_id = "thing-" + std::to_string(n++);
        item(item_id, "Thing", "kg", false);
        json lines = json::array();
        // The lines of a case share one item, so their quantities meet in one stock figure, for
        // example 7 + 3 = 10.
        for (double q : c.ordered) lines.push_back(json::array({item_id, "Thing", q, 2}));
        json order = submitted(lines);
        const std::string id = order["id"];
        double total = 0;
        json last;
        for (const auto& receipt : c.receipts) {
            json entries = json::array();
            for (std::size_t i = 0; i < receipt.size(); ++i) {
                // "two entries for one line" sends both for the one line.
                entries.push_back(entry(order["items"][std::min(i, order["items"].size() - 1)], receipt[i]));
                total += receipt[i];
            }
            auto r = receive(id, {{"items", entries}});
            ASSERT_EQ(r.status, 200u) << c.name << " " << r.body;
            last = r.json();
        }
        EXPECT_EQ(last["status"], c.status) << c.name;
        // COALESCE turns a sum over no rows into 0.0, which suits a receipt that brings nothing.
        // The fallback of -1 cannot equal a total here, so a missing value fails the check.
        EXPECT_DOUBLE_EQ(
            scalar<double>("SELECT COALESCE(SUM(current_quantity), 0.0) FROM inventory_levels WHERE item_id = ?",
                           item_id)
                .value_or(-1),
            total)
            << c.name;
        // Compares the ledger with the history instead of a fixed number, so the check holds
        // whether or not a zero quantity writes a movement.
        EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions WHERE item_id = ?", item_id),
                  static_cast<std::int64_t>(last["receive_history"].size()))
            << c.name;
    }
}

TEST_F(Receiving, AnOrderWithoutAnOutletBooksIntoTheCallersOutlet) {
    // A caller without an outlet creates an order with an empty outlet_id, so the order cannot say
    // where its goods go.
    as("owner", {}, "biz-1", std::nullopt);
    json order = create(
        {{"items",
          {{{"item_id", "cake"}, {"item_name", "Cake"}, {"unit", "pcs"}, {"quantity_ordered", 3}, {"unit_cost", 1}}}}});
    ASSERT_EQ(order["outlet_id"], "");
    ASSERT_EQ(post("/purchase-orders/" + order["id"].get<std::string>() + "/submit", "").status, 200u);
    // The receiving caller does have an outlet, and the stock has to land there.
    as("owner", {}, "biz-1", "out-2");
    auto r = receive(order["id"], {{"items", {entry(order["items"][0], 3)}}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["receive_history"][0]["outlet_id"], "out-2");
    EXPECT_EQ(level_of("cake", "out-2"), 3.0);
    // A level stored under the empty outlet would belong to no shelf.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels WHERE outlet_id = ''"), 0);
}

TEST_F(Receiving, APairedTerminalReceivesOnlyItsOwnOutletsOrders) {
    // The order for out-2 is made before pairing, because a terminal paired to out-1 is refused
    // when it creates one.
    json order = submitted(json::array({json::array({"bread", "Bread", 2, 3})}), "out-2");
    pair_to("out-1");
    const std::string before = state_of_orders();
    auto r = receive(order["id"], {{"items", {entry(order["items"][0], 2)}}});
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(error_of(r), "OUTLET_NOT_THIS_TERMINAL");
    EXPECT_EQ(state_of_orders(), before);
}

// Eight tills receive the same order at once: receipts are taken one after
// the other, and once the order is received the rest are refused, so the
// shelf gains exactly what the accepted receipts brought.
TEST_F(Receiving, EightTillsAtOnceNeverReceiveAfterTheOrderIsComplete) {
    // 10 are ordered. With 10 per receipt the first completes the order and seven are refused;
    // with 2 per receipt five are accepted (5 * 2 = 10) and three refused.
    struct Case {
        double each;
        int accepted;
    } cases[] = {{10, 1}, {2, 5}};
    for (const Case& c : cases) {
        // Both rounds use bread and expect a level of exactly 10, so the stock of the first must
        // not carry over.
        run("DELETE FROM inventory_levels");
        json order = submitted(json::array({json::array({"bread", "Bread", 10, 3})}));
        const std::string id = order["id"];
        const std::string body = json({{"items", {entry(order["items"][0], c.each)}}}).dump();
        const std::string token = owner_token();
        // The tills count from several threads at once, so plain integers would be a data race.
        std::atomic<int> ok{0}, refused{0}, other{0};
        std::vector<std::thread> tills;
        tills.reserve(8);
        for (int t = 0; t < 8; ++t) {
            // The lambda captures by reference, so id, body, token and the counters must outlive
            // the threads; the joins below ensure that. Each thread builds its own client instead
            // of sharing one.
            tills.emplace_back([&] {
                test::HttpClient till(server_->port());
                till.set_bearer(token);
                auto r = till.post_json("/api/v1/purchase-orders/" + id + "/receive", body);
                if (r.status == 200u) ++ok;
                else if (r.status == 400u) ++refused;
                else ++other;
            });
        }
        // The counters are final only once every till has finished.
        for (auto& t : tills) t.join();
        EXPECT_EQ(ok.load(), c.accepted) << c.each;
        EXPECT_EQ(refused.load(), 8 - c.accepted) << c.each;
        // A status other than 200 or 400, such as a server error under contention, is counted here
        // and fails the test.
        EXPECT_EQ(other.load(), 0);
        EXPECT_EQ(level_of("bread"), 10.0) << c.each;
        json d = detail(id);
        EXPECT_EQ(d["status"], "received");
        EXPECT_EQ(d["items"][0]["quantity_received"], 10.0);
        EXPECT_EQ(d["receive_history"].size(), static_cast<std::size_t>(c.accepted));
    }
}

class Payments : public PurchasingFixture {};

TEST_F(Payments, APaymentRaisesThePaidAmountAndDefaultsToTheBusinessDate) {
    // Kolkata is 5:30 ahead of UTC, so 20:00 UTC on the 14th is 01:30 on the 15th there.
    run("UPDATE outlets SET timezone = 'Asia/Kolkata' WHERE id = 'out-1'");
    pin("2025-03-14T20:00:00Z");  // already the 15th in Kolkata
    as("owner");
    json order = order_of(json::array({json::array({"bread", "Bread", 10, 3})}));
    const std::string id = order["id"];
    // The number carries the outlet's business date, order_date the UTC one.
    EXPECT_EQ(order["po_number"], "PO-20250315-0001");
    EXPECT_EQ(order["order_date"], "2025-03-14");
    // Removes the row queued by creating the order, so one order row below means one from the
    // payment.
    run("DELETE FROM pending_sync");

    auto r = pay(id, {{"amount", 12.5}, {"payment_method", "upi"}, {"reference_number", "R1"}});
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(r.body.rfind(R"({"payment":{"id":")", 0), 0u);
    json j = r.json();
    const std::string payment_id = j["payment"]["id"];
    EXPECT_EQ(j["payment"]["payment_date"], "2025-03-15");
    // The payment's created_at ends in +00:00 without milliseconds, while the order's updated_at
    // at the same instant has milliseconds and Z. The two must not be compared as text.
    EXPECT_EQ(j["payment"]["created_at"], "2025-03-14T20:00:00+00:00");
    EXPECT_EQ(j["payment"]["amount"], 12.5);
    EXPECT_EQ(j["payment"]["reference_number"], "R1");
    EXPECT_TRUE(j["payment"]["notes"].is_null());
    EXPECT_EQ(j["purchase_order"]["paid_amount"], 12.5);
    EXPECT_EQ(j["purchase_order"]["updated_at"], "2025-03-14T20:00:00.000Z");
    ASSERT_EQ(j["purchase_order"]["payments"].size(), 1u);
    EXPECT_EQ(j["purchase_order"]["payments"][0]["id"], payment_id);
    // Paying does not move the order along; a draft stays a draft.
    EXPECT_EQ(j["purchase_order"]["status"], "draft");
    EXPECT_EQ(outbox("purchase_order_payment", payment_id, "upsert"), 1);
    EXPECT_EQ(outbox("purchase_order", id, "upsert"), 1);

    // A given date is stored as sent; zero and overpaying amounts are taken
    // as they come, and so is a cancelled order (a negative one is refused).
    pin("2025-03-14T20:00:01Z");
    r = pay(id, {{"amount", 0}, {"payment_method", "cash"}, {"payment_date", "2025-03-01T08:00:00+05:30"}});
    ASSERT_EQ(r.status, 201u);
    EXPECT_EQ(r.json()["payment"]["payment_date"], "2025-03-01T08:00:00+05:30");
    ASSERT_EQ(post("/purchase-orders/" + id + "/cancel", "").status, 200u);
    // Each later payment attempt gets its own second, so the oldest-first check does not depend on
    // how equal stamps are sorted.
    pin("2025-03-14T20:00:02Z");
    ASSERT_EQ(pay(id, {{"amount", -2.5}, {"payment_method", "cash"}}).status, 400u);
    pin("2025-03-14T20:00:03Z");
    r = pay(id, {{"amount", 100}, {"payment_method", "bank"}});
    ASSERT_EQ(r.status, 201u);
    j = r.json()["purchase_order"];
    // 12.5 + 0 + 100 = 112.5, well over the order's total of 30. The refused -2.5 is neither in
    // the sum nor among the three payments.
    EXPECT_EQ(j["paid_amount"], 112.5);
    ASSERT_EQ(j["payments"].size(), 3u);  // oldest first
    EXPECT_EQ(j["payments"][0]["id"], payment_id);
    EXPECT_EQ(j["payments"][2]["amount"], 100.0);
}

TEST_F(Payments, RefusedPaymentsWriteNothing) {
    json order = order_of(json::array({json::array({"bread", "Bread", 10, 3})}));
    const std::string id = order["id"];
    const std::string before = state_of_orders();
    // The cases also fix the order of the checks. -1e13 gets the limit's message and not the one
    // for negatives, so the limit comes first, and a negative amount for an unknown order gives
    // 400, so the amount is checked before the order is looked up. An unknown order gives 404 with
    // or without a payment_date, so filling in the default date must not fail in some other way.
    struct Case {
        std::string id;
        json body;
        unsigned status;
        std::string error;
    } cases[] = {
        {"nothing", {{"amount", 5}, {"payment_method", "cash"}}, 404, "PO not found"},
        {"nothing", {{"amount", 5}, {"payment_method", "cash"}, {"payment_date", "2025-03-01"}}, 404, "PO not found"},
        {id, {{"amount", 1e13}, {"payment_method", "cash"}}, 400, "Amount cannot exceed 1000000000000 either way"},
        {id, {{"amount", -1e13}, {"payment_method", "cash"}}, 400, "Amount cannot exceed 1000000000000 either way"},
        {id, {{"amount", -10}, {"payment_method", "cash"}}, 400, "Amount cannot be negative"},
        {id, {{"amount", -0.01}, {"payment_method", "cash"}}, 400, "Amount cannot be negative"},
        {"nothing", {{"amount", -10}, {"payment_method", "cash"}}, 400, "Amount cannot be negative"},
    };
    for (const Case& c : cases) {
        auto r = pay(c.id, c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(error_of(r), c.error) << c.body.dump();
    }
    as("owner", {}, "biz-2", "out-9");
    auto r = pay(id, {{"amount", 5}, {"payment_method", "cash"}});
    EXPECT_EQ(r.status, 404u);
    // Compared once at the end, which covers the refused amounts as well as the attempt from the
    // other business.
    EXPECT_EQ(state_of_orders(), before);
}

}  // namespace
}  // namespace plivon::purchasing_test
