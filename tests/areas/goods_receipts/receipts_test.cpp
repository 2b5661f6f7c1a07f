// Saving a supplier's delivery: the receipt, its ledger rows and levels with
// their outbox rows; the refusals that leave nothing behind; the same
// delivery sent again (also by several tills at once); and the prices of
// staff who may not see them.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "areas/goods_receipts/service.hpp"
#include "areas/suppliers/supplier_fixture.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::goods_receipts_test {
namespace {

using staff_test::error_of;
using suppliers_test::SupplierFixture;

using nlohmann::json;

// One id in two spellings. Requests carry the upper-case form, while replies and database lookups
// are checked against the lower-case one, so a save that kept the id as sent would fail these
// tests.
constexpr const char* kId = "6F1C2B3A-9D8E-4F70-A1B2-C3D4E5F60718";
constexpr const char* kLowerId = "6f1c2b3a-9d8e-4f70-a1b2-c3d4e5f60718";

// Hyphenated, bare 32-digit, braced and urn:uuid: spellings must all give the same lower-case
// hyphenated text. A retry is recognised by its id, so two results for one id would bring the same
// stock in twice.
TEST(ReceiptIds, EveryUuidFormReadsAsOneId) {
    for (const char* text :
         {"6F1C2B3A-9D8E-4F70-A1B2-C3D4E5F60718", "6f1c2b3a9d8e4f70a1b2c3d4e5f60718",
          "{6f1c2b3a-9d8e-4f70-a1b2-c3d4e5f60718}", "urn:uuid:6F1C2B3A-9D8E-4F70-A1B2-C3D4E5F60718"}) {
        EXPECT_EQ(goods_receipts::normalise_receipt_id(text), kLowerId) << text;
    }
    // Near misses: empty, no UUID at all, a last group one digit short, a hyphen one place late, a
    // digit that is not hex, braces around the form without hyphens, and the urn prefix combined
    // with braces. The last two show that the accepted forms do not mix.
    for (const char* text : {"", "r-1", "6f1c2b3a-9d8e-4f70-a1b2-c3d4e5f6071", "6f1c2b3a-9d8e-4f70-a1b2c-3d4e5f60718",
                             "6f1c2b3a-9d8e-4f70-a1b2-c3d4e5f6071g", "{6f1c2b3a9d8e4f70a1b2c3d4e5f60718}",
                             "urn:uuid:{6f1c2b3a-9d8e-4f70-a1b2-c3d4e5f60718}"}) {
        // The empty string gives nullopt just like a malformed id, yet a delivery sent with an
        // empty id is saved while one with "r-1" gets a 400. The save therefore has to tell the
        // two apart itself.
        EXPECT_EQ(goods_receipts::normalise_receipt_id(text), std::nullopt) << text;
    }
}

// Starts every test with one supplier, a milk level of 3 and no bread level, so both adding to a
// level and creating one are covered. The list costs are chosen against the delivered prices:
// bread at 3 is a real change from 4, while milk at 39.996 is only 0.004 away from 40.
class Receipts : public SupplierFixture {
protected:
    void SetUp() override {
        SupplierFixture::SetUp();
        supplier("sup-1", "Dairy");
        level("milk", 3);
        mapping("bread", "sup-1", std::nullopt, 3);
        mapping("milk", "sup-1", "out-1", 39.996);
    }

    // Builds the body by pasting text. The lines come without their square brackets, and extra
    // must begin with its own comma because it lands right after the closing bracket.
    static std::string delivery(const std::string& lines, const std::string& extra = "") {
        return std::string(R"({"id":")") + kId + R"(","supplier_id":"sup-1","lines":[)" + lines + "]" + extra + "}";
    }
    // Worth 2.5 x 40 + 10 x 4 = 140, the slip total expected wherever a test sends none. Milk
    // stands before bread on purpose, since the reply lists bread first.
    static constexpr const char* kLines =
        R"({"item_id":"milk","quantity":2.5,"unit_cost":40,"unit":""},{"item_id":"bread","quantity":10,"unit_cost":4})";
};

TEST_F(Receipts, ADeliveryBringsTheStockInOnce) {
    auto r = receipt(delivery(kLines));
    ASSERT_EQ(r.status, 201u) << r.body;
    // Compared as a whole string, so key order and number format count as well as values. The
    // single price change is the bread, 4 against a list cost of 3.
    const std::string summary =
        std::string(R"({"business_date":"2025-03-14","id":")") + kLowerId +
        R"(","items":2,"lines":[{"item_id":"bread","name":"Bread","quantity":10.0,"unit_cost":4.0},)"
        R"({"item_id":"milk","name":"Milk","quantity":2.5,"unit_cost":40.0}],"petty_cash_transaction_id":null,)"
        R"("price_changes":1,"saved_at":"2025-03-14T10:00:00.000Z","slip_total":140.0,"supplier_id":"sup-1"})";
    EXPECT_EQ(r.body, summary);

    EXPECT_EQ(scalar("SELECT business_id || '|' || outlet_id || '|' || business_date || '|' || slip_total || '|' || "
                     "entered_by || '|' || created_at FROM supplier_receipts WHERE id = ?",
                     std::string(kLowerId)),
              "biz-1|out-1|2025-03-14|140.0|st-asha|2025-03-14T10:00:00.000Z");
    // The bread had no level: it starts at what arrived, in the item's unit.
    // The milk's level keeps its unit; its price is within half a paisa of
    // the supplier's and is no change, the bread's is.
    EXPECT_EQ(scalar("SELECT group_concat(x, ' ; ') FROM (SELECT item_id || ' ' || transaction_type || ' ' || "
                     "reference_type || ' ' || quantity_before || '>' || quantity_after || ' ' || unit || ' ' || "
                     "unit_cost || ' ' || notes || ' ' || supplier_id || ' ' || entered_by || ' ' || price_changed "
                     "AS x FROM inventory_transactions WHERE reference_id = ? ORDER BY item_id)",
                     std::string(kLowerId)),
              "bread purchase_receipt supplier_receipt 0.0>10.0 pcs 4.0 Received from Dairy sup-1 st-asha 1 ; "
              "milk purchase_receipt supplier_receipt 3.0>5.5 pcs 40.0 Received from Dairy sup-1 st-asha 0");
    EXPECT_EQ(level_of("bread"), 10.0);
    EXPECT_EQ(level_of("milk"), 5.5);
    // Order matters here: the receipt is queued first, then for each line its level followed by
    // its movement. No voucher appears because nothing was paid.
    EXPECT_EQ(scalar(
                  "SELECT group_concat(entity_type, ',') FROM (SELECT entity_type FROM pending_sync ORDER BY rowid)"),
              "supplier_receipt,inventory_level,inventory_transaction,inventory_level,inventory_transaction");

    // The same delivery again, in another id form and another line order,
    // with a unit the save ignores: the saved receipt, nothing written.
    const std::string before = footprint();
    r = post(
        "/inventory/supplier-receipts",
        std::string(R"({"id":"{)") + kLowerId +
            R"(}","supplier_id":"sup-1","lines":[)"
            R"({"item_id":"bread","quantity":10,"unit_cost":4},{"item_id":"milk","quantity":2.5,"unit_cost":40,"unit":"kg"}]})");
    // 200 instead of 201 is what tells the till that the delivery was already there. The body
    // equals the first reply, so a till that lost that reply gets the same answer from a retry.
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, summary);
    EXPECT_EQ(footprint(), before);

    // A new id is a new delivery; an empty id is no id.
    r = receipt(R"({"id":"","supplier_id":"sup-1","lines":[{"item_id":"bread","quantity":1}],"slip_total":0})");
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_NE(r.json()["id"], kLowerId);
    // The bread has no price, so nothing could be summed. The save goes through because a total
    // was given, and an explicit 0 counts as given.
    EXPECT_EQ(r.json()["slip_total"], 0.0);
    EXPECT_TRUE(r.json()["lines"][0]["unit_cost"].is_null());
    EXPECT_EQ(level_of("bread"), 11.0);
}

TEST_F(Receipts, ASlipTotalIsStoredAsGivenOrSummedInPaise) {
    auto r = receipt(R"({"supplier_id":"sup-1","lines":[{"item_id":"bread","quantity":1,"unit_cost":0.1},)"
                     R"({"item_id":"cake","quantity":1,"unit_cost":0.2}]})");
    ASSERT_EQ(r.status, 201u) << r.body;
    // Adding 0.1 and 0.2 as doubles gives 0.30000000000000004, which would fail this exact
    // comparison. In paise it is 10 + 20 = 30, which reads back as 0.3.
    EXPECT_EQ(r.json()["slip_total"], 0.3);
    r = receipt(R"({"supplier_id":"sup-1","lines":[{"item_id":"bread","quantity":1,"unit_cost":5}],"slip_total":4.5})");
    ASSERT_EQ(r.status, 201u) << r.body;
    // The line adds up to 5, but the total on the slip wins and is not checked against the sum.
    EXPECT_EQ(r.json()["slip_total"], 4.5);  // a discount on the slip
    r = receipt(
        R"({"supplier_id":"sup-1","lines":[{"item_id":"bread","quantity":1,"unit_cost":-0.0}],"slip_total":-0.0})");
    // Negative zero is still zero, so it passes the "zero or more" checks on both the price and
    // the total.
    EXPECT_EQ(r.status, 201u) << r.body;
}

TEST_F(Receipts, ARefusedDeliveryLeavesNothingBehind) {
    supplier("sup-off", "Asleep", false);
    supplier("sup-theirs", "Theirs", true, "biz-2");
    item("gone", "Gone", "pcs", false);
    run("UPDATE items SET deleted_at = '2025-03-01' WHERE id = 'gone'");
    item("their-bread", "Bread", "pcs", false, "biz-2");
    // A line that is valid by itself, so a case built around it can only be refused for the one
    // flaw that the case adds.
    const std::string ok_line = R"({"item_id":"bread","quantity":1,"unit_cost":2})";
    struct Case {
        std::string body;
        unsigned status;
        std::string error;
    } cases[] = {
        {R"({"id":"r-1","supplier_id":"sup-1","lines":[)" + ok_line + "]}", 400, "The receipt id is not a valid id"},
        {R"({"supplier_id":"sup-1","lines":[]})", 400, "Enter at least one item that arrived"},
        {R"({"supplier_id":"sup-1","lines":[{"item_id":"bread","quantity":0,"unit_cost":2}]})", 400,
         "Each quantity received must be more than zero"},
        {R"({"supplier_id":"sup-1","lines":[{"item_id":"bread","quantity":-1,"unit_cost":2}]})", 400,
         "Each quantity received must be more than zero"},
        {R"({"supplier_id":"sup-1","lines":[{"item_id":"bread","quantity":1,"unit_cost":-2}]})", 400,
         "A price must be zero or more"},
        {R"({"supplier_id":"sup-1","lines":[)" + ok_line + "," + ok_line + "]}", 400,
         "An item is listed twice on this delivery"},
        {R"({"supplier_id":"sup-1","lines":[)" + ok_line + R"(],"slip_total":-1})", 400,
         "The slip total must be zero or more"},
        {R"({"supplier_id":"sup-1","lines":[)" + ok_line + R"(,{"item_id":"cake","quantity":1}]})", 400,
         "Enter the slip total: some items have no price"},
        {R"({"supplier_id":"sup-1","lines":[)" + ok_line + R"(],"paid_now":-5,"cash_shift_id":"d-1"})", 400,
         "The amount paid must be more than zero"},
        {R"({"supplier_id":"sup-off","lines":[)" + ok_line + "]}", 400, "That supplier is not active on this till"},
        {R"({"supplier_id":"sup-theirs","lines":[)" + ok_line + "]}", 400, "That supplier is not active on this till"},
        {R"({"supplier_id":"nobody","lines":[)" + ok_line + "]}", 400, "That supplier is not active on this till"},
        {R"({"supplier_id":"sup-1","lines":[)" + ok_line + R"(,{"item_id":"gone","quantity":1,"unit_cost":1}]})", 400,
         "Item gone is not on this till"},
        {R"({"supplier_id":"sup-1","lines":[{"item_id":"their-bread","quantity":1,"unit_cost":1}]})", 400,
         "Item their-bread is not on this till"},
        {R"({"outlet_id":"out-9","supplier_id":"sup-1","lines":[)" + ok_line + "]}", 404, "Outlet not found"},
    };
    const std::string before = footprint();
    for (const Case& c : cases) {
        auto r = receipt(c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
        EXPECT_EQ(error_of(r), c.error) << c.body;
        // Compared after each case rather than once at the end, so a refusal that leaves rows
        // behind is reported with the body that caused it.
        EXPECT_EQ(footprint(), before) << c.body;
    }

    // This setting stays on through the unreadable bodies below. They answer 422 and not this 409,
    // which shows that the body is read before the outlet's stock setting is looked at.
    run("UPDATE outlets SET settings = '{\"stock_entry\":\"cloud\"}' WHERE id = 'out-1'");
    auto r = receipt(R"({"supplier_id":"sup-1","lines":[)" + ok_line + "]}");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body,
              R"({"code":"stock_entered_in_cloud","error":"Stock for this outlet is entered in the cloud",)"
              R"("message":"Stock for this outlet is entered in admin, not on the till. This till only sells."})");
    EXPECT_EQ(footprint(), before);

    // Bodies the reader refuses, before anything is looked at.
    struct Unread {
        const char* body;
        // Only a fragment of the reader's message, searched for within the reply, so the wording
        // around it may change without breaking the test.
        const char* part;
    } unread[] = {
        {R"({"supplier_id":"sup-1"})", "missing field `lines`"},
        {R"({"supplier_id":"sup-1","lines":null})", "invalid type: null"},
        {R"({"supplier_id":"sup-1","supplier_id":"sup-1","lines":[]})", "duplicate field `supplier_id`"},
        {R"({"supplier_id":"sup-1","lines":[{"item_id":"bread","quantity":"2"}]})", "invalid type: string"},
        {R"({"supplier_id":"sup-1","lines":[["bread",2]]})",
         "invalid length 2, expected struct ReceiptLine with 4 elements"},
    };
    for (const Unread& u : unread) {
        r = receipt(u.body);
        EXPECT_EQ(r.status, 422u) << u.body;
        EXPECT_NE(r.body.find(u.part), std::string::npos) << u.body << " -> " << r.body;
    }
    // Stock entry has to be back on the till before the last delivery, which would otherwise get
    // the 409 from above.
    run("UPDATE outlets SET settings = '{}' WHERE id = 'out-1'");
    r = receipt(R"({"supplier_id":"sup-1","note":"x","lines":[["bread",2,null,null],{"item_id":"cake","quantity":1,)"
                R"("unit_cost":null,"colour":"red"}],"slip_total":7})");
    // Accepted although it is loosely written: a line may be an array if it has all four elements,
    // unknown fields are ignored, and a null price counts as no price. That last point is why the
    // slip total of 7 must be sent.
    EXPECT_EQ(r.status, 201u) << r.body;
}

TEST_F(Receipts, AChangedDeliveryUnderASavedIdIsRefused) {
    ASSERT_EQ(receipt(delivery(kLines)).status, 201u);
    const std::string before = footprint();
    // Each body is compared with the saved delivery of milk 2.5 at 40, bread 10 at 4, total 140. A
    // difference of 0.004 still matches and 0.005 does not. The first case sends its total because
    // its own lines would add up to about 140.17. A missing price is a difference too, not a
    // wildcard.
    struct Case {
        const char* what;
        std::string body;
        bool matches;
    } cases[] = {
        {"quantities and prices within half a paisa",
         delivery(R"({"item_id":"milk","quantity":2.504,"unit_cost":39.996},)"
                  R"({"item_id":"bread","quantity":9.996,"unit_cost":4.004})",
                  R"(,"slip_total":140)"),
         true},
        {"a quantity half a paisa off",
         delivery(R"({"item_id":"milk","quantity":2.505,"unit_cost":40},)"
                  R"({"item_id":"bread","quantity":10,"unit_cost":4})"),
         false},
        {"a price half a paisa off",
         delivery(R"({"item_id":"milk","quantity":2.5,"unit_cost":40.005},)"
                  R"({"item_id":"bread","quantity":10,"unit_cost":4})"),
         false},
        {"the slip total given", delivery(kLines, R"(,"slip_total":140.004)"), true},
        {"another slip total", delivery(kLines, R"(,"slip_total":139)"), false},
        {"a line without a price",
         delivery(R"({"item_id":"milk","quantity":2.5},{"item_id":"bread","quantity":10,"unit_cost":4})",
                  R"(,"slip_total":140)"),
         false},
        {"one more line", delivery(std::string(kLines) + R"(,{"item_id":"cake","quantity":1,"unit_cost":1})"), false},
        {"another supplier", std::string(R"({"id":")") + kId + R"(","supplier_id":"sup-2","lines":[)" + kLines + "]}",
         false},
        {"nothing paid", delivery(kLines, R"(,"paid_now":0,"cash_shift_id":"d-9")"), true},
        {"a payment added", delivery(kLines, R"(,"paid_now":5,"cash_shift_id":"d-9")"), false},
    };
    for (const Case& c : cases) {
        auto r = receipt(c.body);
        // No drawer d-9 is set up here. Paying 0 from it still matches the unpaid receipt, and
        // paying 5 is answered as a changed delivery rather than with the missing-drawer error, so
        // the comparison with the saved receipt comes before the drawer check.
        EXPECT_EQ(r.status, c.matches ? 200u : 409u) << c.what << ": " << r.body;
        if (!c.matches) {
            json j = r.json();
            EXPECT_EQ(j["code"], "receipt_already_saved") << c.what;
            EXPECT_EQ(j["error"],
                      "This delivery was already saved at 10:00. Your change was not saved. If more arrived, enter "
                      "only the extra as a new delivery; to correct the saved amount, use Count.")
                << c.what;
            // The reply carries the saved total, even for the case that sent 139, so the till can
            // show what is really on record.
            EXPECT_EQ(j["receipt"]["slip_total"], 140.0) << c.what;
        }
        EXPECT_EQ(footprint(), before) << c.what;
    }

    // The time is told in the outlet's zone, or as stored when it is no
    // RFC 3339 time.
    run("UPDATE outlets SET timezone = 'Asia/Kolkata' WHERE id = 'out-1'");
    // A total of 1 against the saved 140 forces the refusal, because only the refusal's message
    // contains the time.
    const std::string changed = delivery(kLines, R"(,"slip_total":1)");
    // The receipt was saved at 10:00 UTC and Asia/Kolkata is 5 hours 30 minutes ahead, hence
    // 15:30.
    EXPECT_TRUE(error_of(receipt(changed)).starts_with("This delivery was already saved at 15:30. "))
        << receipt(changed).body;
    // A space in place of the T and no zone offset make this unreadable as RFC 3339, so the
    // message repeats the stored text unchanged instead of failing.
    run("UPDATE supplier_receipts SET created_at = '2025-03-14 10:00:00'");
    EXPECT_TRUE(error_of(receipt(changed)).starts_with("This delivery was already saved at 2025-03-14 10:00:00. "));

    // The id at another outlet of the business, or of another business.
    auto r = receipt(std::string(R"({"id":")") + kId + R"(","outlet_id":"out-2","supplier_id":"sup-1","lines":[)" +
                     kLines + "]}");
    EXPECT_EQ(r.status, 409u);
    // Compared as a whole body: unlike the refusal of a changed delivery, it has no code and no
    // saved receipt, so the other outlet's delivery is not shown. The lines are identical to the
    // saved ones, so the outlet alone decides.
    EXPECT_EQ(r.body, R"({"error":"That receipt id is already used"})");
    run("UPDATE supplier_receipts SET business_id = 'biz-2'");
    r = receipt(delivery(kLines));
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"error":"That receipt id is already used"})");
    // The snapshot dates from before the direct updates to the timezone, created_at and
    // business_id, so this comparison relies on footprint() not reacting to those edits.
    EXPECT_EQ(footprint(), before);
}

TEST_F(Receipts, TillsSendingOneDeliveryAtOnceSaveItOnce) {
    // The local variable hides the fixture's method of the same name inside its own initialiser,
    // so the this-> is required.
    const std::string token = this->token(
        {.role = "storekeeper", .permissions = {"stock:manage"}, .outlet = "out-1", .sub = "st-asha"});
    // All eight send the same id. One creates the receipt, and the other seven must get it back as
    // a normal retry, not as a conflict or a database error.
    EXPECT_EQ(at_once(8, token, delivery(kLines)), (std::map<unsigned, int>{{200u, 7}, {201u, 1}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM supplier_receipts"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), 2);
    EXPECT_EQ(level_of("milk"), 5.5);
    // One receipt plus a level and a movement for each of the two items. More than five would mean
    // that a losing request had queued rows too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 5);
}

TEST_F(Receipts, StaffWhoMayNotSeePricesGetTheSuppliersCosts) {
    as_clerk();
    // Left without its closing brace so that the same text can be sent first with no slip total
    // and then with one.
    const std::string priced = std::string(R"({"id":")") + kId +
                               R"(","supplier_id":"sup-1","lines":[{"item_id":"bread","quantity":10,"unit_cost":4},)"
                               R"({"item_id":"cake","quantity":2,"unit_cost":6}])";
    auto r = receipt(priced + "}");
    EXPECT_EQ(r.status, 400u);
    // Both lines carry prices, yet no total is summed from them: someone who may not see prices
    // has to copy it from the bill.
    EXPECT_EQ(r.body, R"({"error":"Enter the slip total from the supplier's bill"})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM supplier_receipts"), 0);

    // 42 is the total at the costs that get stored, 10 x 3 + 2 x 6. The prices as sent would give
    // 52.
    r = receipt(priced + R"(,"slip_total":42})");
    ASSERT_EQ(r.status, 201u) << r.body;
    // The bread at the supplier's cost, the cake (not on the list) as sent;
    // the reply shows no unit price, and the slip total.
    EXPECT_EQ(r.body, std::string(R"({"business_date":"2025-03-14","id":")") + kLowerId +
                          R"(","items":2,"lines":[{"item_id":"bread","name":"Bread","quantity":10.0},)"
                          R"({"item_id":"cake","name":"Cake","quantity":2.0}],"petty_cash_transaction_id":null,)"
                          R"("price_changes":0,"saved_at":"2025-03-14T10:00:00.000Z","slip_total":42.0,)"
                          R"("supplier_id":"sup-1"})");
    // The 4 that was sent is dropped in favour of the list cost of 3. With the list cost stored
    // there is nothing to differ from it, which fits the reply's price_changes of 0.
    EXPECT_EQ(scalar<double>("SELECT unit_cost FROM inventory_transactions WHERE item_id = 'bread'"), 3.0);
    EXPECT_EQ(scalar<double>("SELECT unit_cost FROM inventory_transactions WHERE item_id = 'cake'"), 6.0);

    // The cost list changes; the same delivery sent again without prices is
    // still the saved one.
    run("UPDATE item_suppliers SET cost_price = 3.8 WHERE item_id = 'bread'");
    const std::string before = footprint();
    r = receipt(std::string(R"({"id":")") + kLowerId +
                R"(","supplier_id":"sup-1","lines":[{"item_id":"cake","quantity":2,"unit_cost":6},)"
                R"({"item_id":"bread","quantity":10}],"slip_total":42})");
    // The bread was saved at 3 and the list now says 3.8. Pricing the retry from today's list and
    // comparing would find a difference of 0.8 and refuse it, so a later cost change must not turn
    // an honest retry into a conflict.
    EXPECT_EQ(r.status, 200u) << r.body;
    // A changed one is refused with the saved receipt, its prices left out.
    r = receipt(std::string(R"({"id":")") + kLowerId +
                R"(","supplier_id":"sup-1","lines":[{"item_id":"bread","quantity":11}],"slip_total":42})");
    EXPECT_EQ(r.status, 409u);
    // The key itself must be absent. A null would not do, because null is how a line saved without
    // a price is shown to staff who may see prices.
    EXPECT_FALSE(r.json()["receipt"]["lines"][0].contains("unit_cost")) << r.body;
    EXPECT_EQ(r.json()["receipt"]["lines"][0]["quantity"], 10.0);
    EXPECT_EQ(footprint(), before);
}

}  // namespace
}  // namespace plivon::goods_receipts_test
