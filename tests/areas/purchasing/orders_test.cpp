// Creating and changing purchase orders: the daily numbers, the totals and
// stored rates, the detail of a new order, the ids a body may name, and the
// refusals of the body readers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "areas/purchasing/purchasing_fixture.hpp"
#include "areas/purchasing/records.hpp"
#include "areas/purchasing/service.hpp"

namespace plivon::purchasing_test {
namespace {

// Checks the calculation functions by calling them directly, then drives the purchase order routes
// with JSON bodies and compares the replies with the database. The PurchaseOrderRules tests use no
// fixture, while the PurchaseOrders tests start from a pinned clock and switch caller, terminal or
// time through as, pair_to and pin. A refusal is checked by its status, and mostly by its text
// too, and then by row counts or a before-and-after state string. Orders and the daily counter
// persist within a test, so the sequence of creates, pins and caller changes decides which numbers
// are expected.
TEST(PurchaseOrderRules, TotalsRatesAndNumbers) {
    using purchasing::CreatePOItemRequest;
    // Line a gives 10 * 2.5 = 25 and 18% of that is 4.5 in tax; line b gives 4 * 50 = 200 and,
    // with no tax_rate, adds no tax. The subtotal is therefore 225 and the total 229.5.
    auto t = purchasing::totals_of(
        {CreatePOItemRequest{.item_name = "a", .quantity_ordered = 10, .unit_cost = 2.5, .tax_rate = 18.0},
         CreatePOItemRequest{.item_name = "b", .quantity_ordered = 4, .unit_cost = 50}});
    EXPECT_EQ(t.subtotal, 225.0);
    EXPECT_EQ(t.tax_amount, 4.5);
    EXPECT_EQ(t.total_amount, 229.5);
    // The tax is split into two equal halves, 4.5 / 2 = 2.25 each.
    EXPECT_EQ(t.cgst_amount, 2.25);
    EXPECT_EQ(t.sgst_amount, 2.25);
    // The tax takes the rate as sent; the line stores it to two decimals.
    auto odd = purchasing::totals_of({{.item_name = "c", .quantity_ordered = 1, .unit_cost = 100, .tax_rate = 12.345}});
    // Had the tax been worked out from the stored rate of 12.35, this would be 12.35 instead of
    // 12.345. The comparison allows for the last bits of a binary double.
    EXPECT_DOUBLE_EQ(odd.tax_amount, 12.345);
    // An order may have no lines, so an empty list has to total zero instead of failing.
    EXPECT_EQ(purchasing::totals_of({}).total_amount, 0.0);

    // Halves round away from zero on both sides: -2.345 becomes -2.35, not -2.34. The value 5.125
    // is exact in binary, so it is a true tie, and rounding half to even would give 5.12 here.
    struct Rate {
        double sent, stored;
    } rates[] = {{12.345, 12.35}, {18, 18}, {-2.345, -2.35}, {0.004, 0}, {5.125, 5.13}};
    for (const Rate& r : rates) EXPECT_EQ(purchasing::stored_tax_rate(r.sent), r.stored) << r.sent;

    EXPECT_EQ(purchasing::format_po_number("20250115", 1), "PO-20250115-0001");
    EXPECT_EQ(purchasing::format_po_number("20250115", 12), "PO-20250115-0012");
    // Four digits are a minimum width, not a limit: the 10000th number grows to five digits
    // instead of wrapping or being cut. Sorted as text it comes before 9999, so text order matches
    // issue order only up to that point.
    EXPECT_EQ(purchasing::format_po_number("20250115", 10000), "PO-20250115-10000");
}

TEST(PurchaseOrderRules, SuppliersAttachByExactId) {
    // The four orders cover a supplier that is in the list, an id with no entry, no id at all, and
    // an id that differs only in case.
    purchasing::PurchaseOrder with{.id = "o1", .supplier_id = "s1"};
    purchasing::PurchaseOrder gone{.id = "o2", .supplier_id = "s-gone"};
    purchasing::PurchaseOrder none{.id = "o3"};
    purchasing::PurchaseOrder upper{.id = "o4", .supplier_id = "S1"};
    // Orders come back in the sequence given, and one without a match stays in the result with an
    // empty supplier. S1 does not find s1, because the match is by exact text.
    auto out = purchasing::attach_order_suppliers({with, gone, none, upper}, {{"s1", {.id = "s1", .name = "One"}}});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].order.id, "o1");
    // Stops the test here if the supplier is empty, since the next line dereferences it.
    ASSERT_TRUE(out[0].supplier);
    EXPECT_EQ(out[0].supplier->name, "One");
    EXPECT_FALSE(out[1].supplier);
    EXPECT_FALSE(out[2].supplier);
    EXPECT_FALSE(out[3].supplier);
    // An empty supplier list must not drop the order itself.
    EXPECT_TRUE(purchasing::attach_order_suppliers({with}, {}).front().order.id == "o1");
}

class PurchaseOrders : public PurchasingFixture {};

TEST_F(PurchaseOrders, ANewDraftCarriesItsTotalsLinesAndStamps) {
    supplier("sup-1");
    json order = create({{"outlet_id", "out-1"},
                         {"supplier_id", "sup-1"},
                         {"expected_delivery_date", "next week"},
                         {"notes", "n"},
                         {"status", "received"},  // not the client's to set
                         {"po_number", "PO-X"},
                         {"items",
                          {{{"item_id", "bread"},
                            {"item_name", "Bread"},
                            {"unit", "pcs"},
                            {"quantity_ordered", 10},
                            {"unit_cost", 2.5},
                            {"tax_rate", 18}},
                           {{"item_name", "Paper"}, {"unit", "roll"}, {"quantity_ordered", 4}, {"unit_cost", 50}},
                           {{"item_id", "milk"},
                            {"item_name", "Milk"},
                            {"unit", "l"},
                            {"quantity_ordered", 1},
                            {"unit_cost", 0},
                            {"tax_rate", 12.345}}}}});
    EXPECT_EQ(order["po_number"], "PO-20250314-0001");
    EXPECT_EQ(order["status"], "draft");
    EXPECT_EQ(order["order_date"], "2025-03-14");
    EXPECT_EQ(order["created_at"], "2025-03-14 10:00:00");
    // A new order's stamps have a space between date and time and no zone, while a later update
    // writes the form with T, milliseconds and Z. Comparing the two forms as text is therefore
    // unreliable within one day: a space sorts before T whatever the hour.
    EXPECT_EQ(order["updated_at"], "2025-03-14 10:00:00");
    // Milk has a unit cost of 0, so its 12.345 rate adds no tax and the totals come from Bread and
    // Paper alone: 25 + 200, plus 4.5 tax. The rate itself is still stored on the line, rounded to
    // 12.35.
    EXPECT_EQ(order["subtotal"], 225.0);
    EXPECT_EQ(order["tax_amount"], 4.5);
    EXPECT_EQ(order["total_amount"], 229.5);
    EXPECT_EQ(order["paid_amount"], 0.0);
    EXPECT_EQ(order["cgst_amount"], 2.25);
    // The expected date that was sent does not fill the actual delivery date, which stays null on
    // a new order.
    EXPECT_TRUE(order["delivery_date"].is_null());
    ASSERT_EQ(order["items"].size(), 3u);
    EXPECT_EQ(order["items"][0]["item_name"], "Bread");
    EXPECT_EQ(order["items"][1]["tax_rate"], 0.0);
    EXPECT_TRUE(order["items"][1]["item_id"].is_null());
    EXPECT_EQ(order["items"][2]["tax_rate"], 12.35);
    EXPECT_EQ(order["items"][0]["quantity_received"], 0.0);
    EXPECT_EQ(order["supplier"]["id"], "sup-1");
    EXPECT_EQ(order["supplier"]["active"], true);
    EXPECT_EQ(order["payments"], json::array());
    EXPECT_EQ(order["receive_history"], json::array());
    // The detail's keys: the order's first, then what hangs on it.
    auto raw = post("/purchase-orders", R"({"items":[]})");
    ASSERT_EQ(raw.status, 201u);
    // The raw text is compared because parsing into nlohmann::json sorts the keys and would hide
    // their sequence. Calling rfind with position 0 tests for a prefix.
    EXPECT_EQ(raw.body.rfind(R"({"id":")", 0), 0u);
    EXPECT_NE(raw.body.find(R"("updated_at":"2025-03-14 10:00:00","items":[],"supplier":null,"payments":[],)"
                            R"("receive_history":[]})"),
              std::string::npos)
        << raw.body;
    // The order is queued once, although it was created together with three lines.
    EXPECT_EQ(outbox("purchase_order", order["id"].get<std::string>(), "upsert"), 1);
}

TEST_F(PurchaseOrders, NumbersRunPerBusinessAndBusinessDay) {
    EXPECT_EQ(create({{"outlet_id", "out-1"}, {"items", json::array()}})["po_number"], "PO-20250314-0001");
    // A different outlet of the same business continues the same run, so the counter is kept per
    // business and not per outlet.
    EXPECT_EQ(create({{"outlet_id", "out-2"}, {"items", json::array()}})["po_number"], "PO-20250314-0002");
    EXPECT_EQ(create({{"items", json::array()}})["po_number"], "PO-20250314-0003");  // the token's out-1
    as("owner", {}, "biz-2", "out-9");
    // The second business starts again at 0001 on the same day, so equal numbers can exist in
    // different businesses.
    EXPECT_EQ(create({{"items", json::array()}})["po_number"], "PO-20250314-0001");
    pin("2025-03-15T00:30:00Z");
    as("owner");
    EXPECT_EQ(create({{"items", json::array()}})["po_number"], "PO-20250315-0001");

    // Without any outlet the order keeps the empty text, never null.
    as("owner", {}, "biz-1", std::nullopt);
    json bare = create({{"items", json::array()}});
    EXPECT_EQ(bare["outlet_id"], "");
    // The order without an outlet takes 0002, which shows that it draws on the same biz-1 counter
    // as the order before it.
    EXPECT_EQ(bare["po_number"], "PO-20250315-0002");
}

TEST_F(PurchaseOrders, ACreateThatFailsAfterItsNumberGivesTheNumberBack) {
    // The planted row holds the number that the untouched counter will hand out first, so the
    // create collides with it after taking its number.
    run("INSERT INTO purchase_orders (id, business_id, outlet_id, po_number) VALUES ('old', 'biz-1', 'out-1', "
        "'PO-20250314-0001')");
    // Taken after the planted insert, so the string already includes that row and differs only if
    // the failed create leaves something.
    const std::string before = state_of_orders();
    auto r = post("/purchase-orders",
                  R"({"items":[{"item_name":"x","unit":"pcs","quantity_ordered":1,"unit_cost":1}]})");
    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_EQ(state_of_orders(), before);  // no order, no line, the counter unchanged, no outbox row
    run("DELETE FROM purchase_orders WHERE id = 'old'");
    // Getting 0001 again shows that the counter's step was undone with the rest; a counter that
    // had kept it would give 0002 here.
    EXPECT_EQ(create({{"items", json::array()}})["po_number"], "PO-20250314-0001");
}

TEST_F(PurchaseOrders, IdsOfAnotherBusinessAreRefusedWithNothingWritten) {
    supplier("sup-2", "biz-2");
    item("pie", "Pie", "pcs", false, "biz-2");
    const std::string line = R"({"item_name":"x","unit":"pcs","quantity_ordered":1,"unit_cost":1})";
    // A supplier or item known to belong to another business gives 404, while an outlet gives 400
    // whether it is another business's or unknown. In the last case 1e300 * 1e300 overflows a
    // double to infinity, which the limit on the total has to refuse as well.
    struct Case {
        std::string body;
        unsigned status;
        std::string error;
    } cases[] = {
        {R"({"supplier_id":"sup-2","items":[]})", 404, "Supplier not found"},
        {R"({"items":[{"item_id":"pie","item_name":"Pie","unit":"pcs","quantity_ordered":1,"unit_cost":1}]})", 404,
         "Item not found"},
        {R"({"outlet_id":"out-9","items":[]})", 400, "Outlet not found"},
        {R"({"outlet_id":"nowhere","items":[]})", 400, "Outlet not found"},
        {R"({"items":[{"item_name":"x","unit":"pcs","quantity_ordered":1e300,"unit_cost":1e300}]})", 400,
         "A purchase order total cannot exceed 1000000000000"},
    };
    for (const Case& c : cases) {
        auto r = post("/purchase-orders", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        EXPECT_EQ(error_of(r), c.error) << c.body;
        // This is an absolute count over the order, stock, counter and outbox tables, so the loop
        // has to run before the first successful create below.
        EXPECT_EQ(writes(), 0) << c.body;
    }
    // A supplier or item this till does not hold is kept as sent.
    json kept = create(json::parse(R"({"supplier_id":"sup-new","items":[)" + line + "]}"));
    EXPECT_EQ(kept["supplier_id"], "sup-new");
    EXPECT_TRUE(kept["supplier"].is_null());

    // Changing a draft checks the same ids.
    const std::string id = kept["id"];
    // The order just created makes writes() nonzero, so from here the check compares state before
    // and after.
    const std::string before = state_of_orders();
    auto r = put("/purchase-orders/" + id, R"({"supplier_id":"sup-2"})");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(state_of_orders(), before);
}

TEST_F(PurchaseOrders, APairedTerminalOrdersOnlyForItsOwnOutlet) {
    pair_to("out-1");
    auto r = post("/purchase-orders", R"({"outlet_id":"out-2","items":[]})");
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(error_of(r), "OUTLET_NOT_THIS_TERMINAL");
    // The count includes the daily counter, so the refusal must not use up a number either.
    EXPECT_EQ(writes(), 0);
    EXPECT_EQ(create({{"items", json::array()}})["outlet_id"], "out-1");
}

TEST_F(PurchaseOrders, UpdateChangesDraftsOnly) {
    supplier("sup-1");
    json order = create(
        {{"supplier_id", "sup-1"},
         {"notes", "keep?"},
         {"items", {{{"item_name", "A"}, {"unit", "pcs"}, {"quantity_ordered", 2}, {"unit_cost", 5}}}}});
    const std::string id = order["id"];
    const std::string old_line = order["items"][0]["id"];
    // Moves the clock on so that updated_at can be told apart from created_at.
    pin("2025-03-14T10:25:00.123Z");

    // Without items: lines and totals stay; absent keys clear the header.
    auto r = put("/purchase-orders/" + id, R"({"outlet_id":"out-2","expected_delivery_date":"Friday"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    json j = r.json();
    EXPECT_TRUE(j["supplier_id"].is_null());
    EXPECT_TRUE(j["notes"].is_null());
    EXPECT_EQ(j["expected_delivery_date"], "Friday");
    // The body asked for out-2, but the outlet is fixed at creation and an update leaves it alone.
    EXPECT_EQ(j["outlet_id"], "out-1");
    EXPECT_EQ(j["total_amount"], 10.0);
    EXPECT_EQ(j["items"][0]["id"], old_line);
    EXPECT_EQ(j["updated_at"], "2025-03-14T10:25:00.123Z");
    EXPECT_EQ(j["created_at"], "2025-03-14 10:00:00");

    // New lines get new ids; the old ones are gone.
    r = put("/purchase-orders/" + id,
            R"({"items":[{"item_name":"B","unit":"kg","quantity_ordered":3,"unit_cost":10,"tax_rate":5}]})");
    ASSERT_EQ(r.status, 200u) << r.body;
    j = r.json();
    ASSERT_EQ(j["items"].size(), 1u);
    EXPECT_NE(j["items"][0]["id"], old_line);
    // 3 * 10 = 30 plus 5% tax of 1.5 gives 31.5.
    EXPECT_EQ(j["total_amount"], 31.5);
    // Looks in the table itself, because a leftover row might merely be missing from the reply.
    EXPECT_EQ(count("SELECT COUNT(*) FROM purchase_order_items WHERE id = ?", old_line), 0);

    // An empty list is not the same as a missing key: it removes the lines and sets the totals to
    // zero, while leaving items out keeps both.
    r = put("/purchase-orders/" + id, R"({"items":[]})");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.json()["items"], json::array());
    EXPECT_EQ(r.json()["subtotal"], 0.0);
    EXPECT_EQ(r.json()["total_amount"], 0.0);
    EXPECT_EQ(r.json()["cgst_amount"], 0.0);

    // Once submitted or cancelled, or another business's: refused, nothing changes.
    ASSERT_EQ(post("/purchase-orders/" + id + "/submit", "").status, 200u);
    std::string before = state_of_orders();
    r = put("/purchase-orders/" + id, R"({"notes":"late"})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(error_of(r), "Only draft purchase orders can be updated");
    as("owner", {}, "biz-2", "out-9");
    r = put("/purchase-orders/" + id, R"({"notes":"theirs"})");
    // The order is already submitted, yet another business gets 404 and not the draft message, so
    // its status is not revealed.
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(error_of(r), "PO not found");
    EXPECT_EQ(state_of_orders(), before);
}

TEST_F(PurchaseOrders, BodyReadersRefuseWithTheirTexts) {
    const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
    // The order stays a draft during the loop, and a receipt against a draft would normally give
    // 400. The 422 answers thus show that the body is read before the status is looked at.
    json order = order_of(json::array({json::array({"bread", "Bread", 2, 4})}));
    const std::string id = order["id"];
    struct Case {
        std::string path;
        std::string body;
        std::string says;  // what the refusal holds after the prefix
    } cases[] = {
        {"/purchase-orders", "{}", "missing field `items`"},
        {"/purchase-orders", R"({"items":[{"item_name":"x","unit":"pcs","quantity_ordered":"2","unit_cost":1}]})",
         "items[0].quantity_ordered: invalid type: string \"2\", expected f64"},
        {"/purchase-orders", R"({"items":["bread"]})",
         "items[0]: invalid type: string \"bread\", expected struct "
         "CreatePOItemRequest"},
        {"/purchase-orders", R"({"items":[{"item_name":"x","quantity_ordered":1,"unit_cost":1}]})",
         "items[0]: missing field `unit`"},
        {"/purchase-orders", R"({"items":[[null,"x","pcs",1]]})",
         "items[0]: invalid length 4, expected struct CreatePOItemRequest with 7 elements"},
        {"/purchase-orders/" + id + "/payments", R"({"amount":1,"amount":2,"payment_method":"cash"})",
         "duplicate field `amount`"},
        {"/purchase-orders/" + id + "/payments", R"({"amount":1})", "missing field `payment_method`"},
        {"/purchase-orders/" + id + "/payments", R"({"notes":"x"})", "missing field `amount`"},
        {"/purchase-orders/" + id + "/payments", R"([5,"cash"])",
         "invalid length 2, expected struct POPaymentRequest with 5 elements"},
        {"/purchase-orders/" + id + "/receive", R"({"items":[{"purchase_order_item_id":"x"}]})",
         "items[0]: missing field `quantity_received`"},
        {"/purchase-orders/" + id + "/receive", R"({"delivery_date":"today"})", "missing field `items`"},
    };
    for (const Case& c : cases) {
        auto r = post(c.path, c.body);
        EXPECT_EQ(r.status, 422u) << c.body << " " << r.body;
        EXPECT_EQ(r.body.rfind(prefix + c.says + " at line 1 column ", 0), 0u) << c.body << "\n" << r.body;
    }
    // Without an items key the lines are kept, so the line id used for the receipt below remains
    // valid.
    auto r = put("/purchase-orders/" + id, "{}");  // every key of an update is optional
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(post("/purchase-orders", R"({"items":[{"item_name":"x","unit":"pcs","quantity_ordered":2,)"
                                       R"("unit_cost":48,"tax_rate":null}],"status":"received"})")
                  .status,
              201u);

    // The array forms: every field in order, null for what is not given.
    ASSERT_EQ(post("/purchase-orders/" + id + "/submit", "").status, 200u);
    const std::string line = order["items"][0]["id"];
    // Fields go by position here: the amount is first, the method second and the payment date
    // fourth.
    r = pay(id, json::array({12.5, "cash", nullptr, "2025-03-01", nullptr}));
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(r.json()["payment"]["payment_date"], "2025-03-01");
    // The outer array is the request, with its items first and the delivery date second; the
    // innermost array is one entry, a line id followed by a quantity.
    r = receive(id, json::array({json::array({json::array({line, 1})}), nullptr}));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["items"][0]["quantity_received"], 1.0);
}

}  // namespace
}  // namespace plivon::purchasing_test
