// Levels, reorder levels, adjustments and the ledger routes, through the
// real server.

#include <optional>
#include <string>
#include "inventory_fixture.hpp"

namespace plivon::inventory_test {
namespace {

using nlohmann::json;

// Requests go through the real server, and the tests then check both the reply and the rows behind
// it. A successful stock write changes the level, adds a ledger row when the quantity moved and
// queues both for sync; a refused one leaves all three as they were. The outlet of a write comes
// from the terminal's pairing first, then from the request or the token. The tests depend on the
// pinned clock for ledger times and on the caller set with as() for business, outlet and
// permissions.
class StockRoutes : public InventoryFixture {};

TEST_F(StockRoutes, AdjustWritesLevelLedgerRowAndOutbox) {
    level("milk", 10);
    // new_quantity is the target, not a difference: going from 10 to 7.5 is booked as -2.5.
    auto r = post("/inventory/adjust", R"({"item_id":"milk","new_quantity":7.5,"reason":"spilled"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    const json body = r.json();
    EXPECT_EQ(body["current_quantity"], 7.5);
    EXPECT_EQ(body["unit"], "pcs");  // an existing level keeps its unit
    // A reorder level that is not set is sent as null, whereas the ledger row below leaves out an
    // absent supplier_id.
    EXPECT_TRUE(body.contains("min_quantity") && body["min_quantity"].is_null());

    auto rows = get("/inventory/transactions?item_id=milk").json();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["transaction_type"], "adjustment");
    EXPECT_EQ(rows[0]["quantity_before"], 10.0);
    EXPECT_EQ(rows[0]["quantity_change"], -2.5);
    EXPECT_EQ(rows[0]["quantity_after"], 7.5);
    // The ledger row takes its unit from the item, which is l, although the level was inserted
    // with pcs.
    EXPECT_EQ(rows[0]["unit"], "l");
    EXPECT_EQ(rows[0]["notes"], "spilled");
    EXPECT_EQ(rows[0]["item_name"], "Milk");
    EXPECT_TRUE(rows[0]["created_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_FALSE(rows[0].contains("supplier_id"));
    // The level and the ledger row are queued separately, once each.
    EXPECT_EQ(outbox("inventory_level", "lvl-out-1-milk"), 1);
    EXPECT_EQ(outbox("inventory_transaction", rows[0]["id"].get<std::string>()), 1);
}

TEST_F(StockRoutes, AdjustRefusalsWriteNothing) {
    level("milk", 4);
    struct Case {
        const char* body;
        unsigned status;
        const char* error_prefix;
    };
    // In turn: a target equal to the current level, an unknown item, and an outlet of another
    // business, which is reported as not found.
    const Case cases[] = {
        {R"({"item_id":"milk","new_quantity":4})", 400, "No adjustment needed"},
        {R"({"item_id":"ghost","new_quantity":4})", 404, "Item not found"},
        {R"({"item_id":"milk","new_quantity":3,"outlet_id":"out-9"})", 404, "Outlet not found"},
    };
    for (const Case& c : cases) {
        auto r = post("/inventory/adjust", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
        ASSERT_TRUE(r.body.starts_with("{")) << r.body;
        EXPECT_TRUE(r.json()["error"].get<std::string>().starts_with(c.error_prefix)) << r.body;
    }
    // JSON has no infinity: a number out of range never reaches the route.
    auto infinite = post("/inventory/adjust", R"({"item_id":"milk","new_quantity":1e999})");
    // 1e999 is beyond the range of a double, so parsing fails before the route's own checks run.
    // The reply is plain text, not the JSON error object of the cases above.
    EXPECT_EQ(infinite.status, 400u);
    EXPECT_TRUE(infinite.body.starts_with("Failed to parse the request body as JSON: ")) << infinite.body;
    // One check after all the refusals is enough, since a single stray write by one of them would
    // show here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync WHERE entity_type LIKE 'inventory%'"), 0);
    EXPECT_EQ(level_of("milk"), 4.0);
}

TEST_F(StockRoutes, OutletGuardOnPairedAndUnpairedTerminals) {
    // Unpaired, no outlet anywhere: the write has nowhere to go.
    as("owner", {}, "biz-1", std::nullopt);
    auto none = post("/inventory/adjust", R"({"item_id":"milk","new_quantity":3})");
    EXPECT_EQ(none.status, 400u);
    EXPECT_EQ(none.json()["error"], "OUTLET_REQUIRED");

    // Paired to out-1: another outlet (in any letter case) is refused.
    as("owner");
    pair_to("out-1");
    // Outlet ids are compared exactly, so OUT-1 is a different outlet from out-1 and gets the same
    // refusal.
    for (const char* body : {R"({"item_id":"milk","new_quantity":3,"outlet_id":"out-2"})",
                             R"({"item_id":"milk","new_quantity":3,"outlet_id":"OUT-1"})"}) {
        auto r = post("/inventory/adjust", body);
        EXPECT_EQ(r.status, 403u) << body;
        EXPECT_EQ(r.json()["error"], "OUTLET_NOT_THIS_TERMINAL");
    }
    // Its own outlet with blanks around it, or a blank outlet, is its own.
    for (const char* body : {R"({"item_id":"milk","new_quantity":2,"outlet_id":" out-1 "})",
                             R"({"item_id":"milk","new_quantity":1,"outlet_id":""})"}) {
        // Each accepted request in this test sets a new quantity, 2, then 1, then 3, because
        // repeating the current one is refused with 400.
        auto r = post("/inventory/adjust", body);
        ASSERT_EQ(r.status, 200u) << body << ": " << r.body;
        EXPECT_EQ(r.json()["outlet_id"], "out-1") << body;
    }
    // Without an outlet the write lands at the bound outlet, whatever the token says.
    as("owner", {}, "biz-1", std::string("out-2"));
    // The token names out-2, but the pairing with out-1 wins.
    auto ok = post("/inventory/adjust", R"({"item_id":"milk","new_quantity":3})");
    ASSERT_EQ(ok.status, 200u) << ok.body;
    EXPECT_EQ(ok.json()["outlet_id"], "out-1");
}

TEST_F(StockRoutes, CloudStockOutletRefusesWrites) {
    run("UPDATE outlets SET settings = '{\"stock_entry\":\"cloud\"}' WHERE id = 'out-1'");
    // A conflict, not a permission error: the owner may adjust stock, but this outlet's stock is
    // kept elsewhere.
    auto r = post("/inventory/adjust", R"({"item_id":"milk","new_quantity":3})");
    ASSERT_EQ(r.status, 409u);
    EXPECT_EQ(r.body,
              R"({"code":"stock_entered_in_cloud","error":"Stock for this outlet is entered in the cloud",)"
              R"("message":"Stock for this outlet is entered in admin, not on the till. This till only sells."})");
    // Milk had no level before, so a write that slipped through would have created one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels"), 0);
}

TEST_F(StockRoutes, SetLevelAndReorderLevel) {
    // A new level from PUT: 'pcs' whatever the item's unit, and a ledger row.
    auto put5 = put("/inventory/levels", R"({"item_id":"milk","current_quantity":5,"min_quantity":2})");
    ASSERT_EQ(put5.status, 200u) << put5.body;
    EXPECT_EQ(put5.json()["unit"], "pcs");
    EXPECT_EQ(put5.json()["min_quantity"], 2.0);
    // Kept to show further down that PATCH changes this same row and does not replace it.
    const std::string id = put5.json()["id"];
    // The note identifies the ledger row that the PUT added for the move from 0 to 5.
    auto tx_id = scalar("SELECT id FROM inventory_transactions WHERE notes = 'Level set directly'");
    ASSERT_TRUE(tx_id.has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync WHERE entity_type = 'inventory_transaction' "
                    "AND operation = 'create'"),
              1);

    // The same quantity writes no ledger row; absent min_quantity keeps the reorder level.
    ASSERT_EQ(put("/inventory/levels", R"({"item_id":"milk","current_quantity":5})").status, 200u);
    // Setting 5 again moves nothing, so the count stays at the one row of the first PUT.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), 1);
    auto listed = get("/inventory/levels?item_id=milk").json();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["min_quantity"], 2.0);

    // null clears it.
    ASSERT_EQ(put("/inventory/levels", R"({"item_id":"milk","current_quantity":5,"min_quantity":null})").status, 200u);
    // For PUT an absent min_quantity and a null one differ: the first keeps the value, the second
    // removes it.
    EXPECT_TRUE(get("/inventory/levels").json()[0]["min_quantity"].is_null());

    // PATCH sets the reorder level; without one it clears it.
    auto patched = patch("/inventory/levels/milk", R"({"min_quantity":3.5})");
    ASSERT_EQ(patched.status, 200u) << patched.body;
    EXPECT_EQ(patched.json()["min_quantity"], 3.5);
    EXPECT_EQ(patched.json()["id"], id);
    // PATCH makes no such difference, so an empty body removes the 3.5 just set.
    EXPECT_TRUE(patch("/inventory/levels/milk", "{}").json()["min_quantity"].is_null());

    // Bread has no level at this outlet, and PATCH does not create one, as the count below
    // confirms.
    auto missing = patch("/inventory/levels/bread", R"({"min_quantity":1})");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.json()["error"], "LEVEL_NOT_FOUND");
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels WHERE item_id = 'bread'"), 0);
}

TEST_F(StockRoutes, LevelsListOnlyTheCallersBusinessAndOutlet) {
    level("milk", 1);
    level("milk", 2, "out-2");
    run("INSERT INTO items (id, business_id, name) VALUES ('other', 'biz-2', 'Other')");
    level("other", 9, "out-9", "biz-2");
    // Without a filter the list is limited to the caller's outlet, so the 2 at out-2 are not
    // included.
    EXPECT_EQ(get("/inventory/levels").json().size(), 1u);
    EXPECT_EQ(get("/inventory/levels?outlet_id=out-2").json()[0]["current_quantity"], 2.0);
    // The answer is an empty list, not an error, so it does not tell whether out-9 exists.
    EXPECT_EQ(get("/inventory/levels?outlet_id=out-9").json().size(), 0u);  // another business's stock
    // A caller with no outlet gets an empty list too, where a write would be refused with
    // OUTLET_REQUIRED.
    as("owner", {}, "biz-1", std::nullopt);
    EXPECT_EQ(get("/inventory/levels").json().size(), 0u);
}

TEST_F(StockRoutes, BulkUpdateTypesNotesAndAllOrNothing) {
    level("milk", 10);
    level("bread", 7);
    // One decrease, one item already at its target and one increase. Cake has no level, which
    // counts as 0, so setting it to 0 changes nothing and the reply reports 2 updates.
    auto r = post("/inventory/adjust/bulk", R"({"updates":[{"item_id":"milk","new_quantity":7,"unit":"l"},)"
                                            R"({"item_id":"cake","new_quantity":0,"unit":"pcs"},)"
                                            R"({"item_id":"bread","new_quantity":9,"unit":"pcs"}]})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"message":"Bulk adjustment successful","updated_count":2})");
    auto rows = get("/inventory/transactions").json();
    ASSERT_EQ(rows.size(), 2u);
    // Newest first: bread (third entry, 2 ms after the first).
    EXPECT_EQ(rows[0]["transaction_type"], "adjustment");
    EXPECT_EQ(rows[0]["quantity_change"], 2.0);
    // In bulk the direction picks the type: milk going from 10 to 7 is wastage, bread going from 7
    // to 9 an adjustment. The single adjust route books a decrease as an adjustment.
    EXPECT_EQ(rows[1]["transaction_type"], "wastage");
    EXPECT_EQ(rows[1]["quantity_change"], -3.0);
    EXPECT_EQ(rows[1]["notes"], "Bulk stock update");

    // An unknown item in the middle undoes the entries before it.
    auto bad = post("/inventory/adjust/bulk", R"({"updates":[{"item_id":"milk","new_quantity":1,"unit":"l"},)"
                                              R"({"item_id":"ghost","new_quantity":1,"unit":"l"}]})");
    EXPECT_EQ(bad.status, 404u);
    EXPECT_EQ(bad.body, R"({"error":"Item not found"})");
    // Milk would be at 1 if the first entry had been committed separately.
    EXPECT_EQ(level_of("milk"), 7.0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), 2);

    // A stock count that finds the level right still books a confirmation.
    auto counted = post("/inventory/adjust/bulk",
                        R"({"reason":"stock_count","updates":[{"item_id":"milk","new_quantity":7,"unit":"l"}]})");
    ASSERT_EQ(counted.status, 200u);
    // The confirmation is not counted as an update because the quantity did not move, but it does
    // get a ledger row.
    EXPECT_EQ(counted.json()["updated_count"], 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions WHERE transaction_type = 'stock_count' "
                    "AND quantity_change = 0"),
              1);
}

TEST_F(StockRoutes, LedgerListFiltersAndPages) {
    for (int i = 0; i < 7; ++i) {
        // Moving the clock puts one row on each day from 10 to 16 March. Even days are wastage,
        // which makes four, and odd days adjustments, which makes three.
        pin(("2025-03-1" + std::to_string(i) + "T10:00:00Z").c_str());
        const char* type = i % 2 == 0 ? "wastage" : "adjustment";
        ASSERT_EQ(post("/inventory/transactions",
                       std::string(R"({"item_id":"milk","item_name":"Milk","unit":"l","quantity_change":1,)") +
                           R"("transaction_type":")" + type + R"("})")
                      .status,
                  201u);
    }
    // Seven movements of 1 each, starting from no level.
    EXPECT_EQ(level_of("milk"), 7.0);
    auto all = get("/inventory/transactions").json();
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[0]["created_at"], "2025-03-16T10:00:00+00:00");
    // The newest row starts from the 6 built up by the earlier ones.
    EXPECT_EQ(all[0]["quantity_before"], 6.0);
    EXPECT_EQ(all[0]["quantity_after"], 7.0);

    // The types are split at commas, trimmed and dropped when empty, so this asks for both types
    // and finds 4 + 3 rows.
    EXPECT_EQ(get("/inventory/transactions?transaction_type=%20wastage%20,,adjustment").json().size(), 7u);
    EXPECT_EQ(get("/inventory/transactions?transaction_type=wastage").json().size(), 4u);
    // A list with nothing but empty entries is no filter at all, rather than one that matches
    // nothing.
    EXPECT_EQ(get("/inventory/transactions?transaction_type=,%20,").json().size(), 7u);
    // Filter values are bound: text that looks like SQL matches nothing.
    EXPECT_EQ(get("/inventory/transactions?transaction_type=wastage')%20OR%20('1'='1").json().size(), 0u);
    EXPECT_EQ(get("/inventory/transactions?item_id=x'%20OR%201=1%20--").json().size(), 0u);
    // A bare end date excludes that day's rows; a bare start date includes its day.
    EXPECT_EQ(get("/inventory/transactions?start_date=2025-03-12&end_date=2025-03-14").json().size(), 2u);

    // Asking for a page changes the reply from a bare array to an object with the total. Newest
    // first, page 1 holds the 16th to the 14th, so page 2 starts at the 13th.
    auto page = get("/inventory/transactions?page=2&limit=3").json();
    EXPECT_EQ(page["total"], 7);
    EXPECT_EQ(page["page"], 2);
    EXPECT_EQ(page["limit"], 3);
    ASSERT_EQ(page["data"].size(), 3u);
    EXPECT_EQ(page["data"][0]["created_at"], "2025-03-13T10:00:00+00:00");
    // A page below 1 becomes 1. A limit of 501 falls back to 50 and is not cut down to a nearby
    // maximum.
    auto clamped = get("/inventory/transactions?page=0&limit=501").json();
    EXPECT_EQ(clamped["page"], 1);
    EXPECT_EQ(clamped["limit"], 50);
    // An offset without a page keeps the bare array: 7 rows less the 5 skipped.
    EXPECT_EQ(get("/inventory/transactions?offset=5").json().size(), 2u);
    // A page past the end is empty, not an error.
    EXPECT_EQ(get("/inventory/transactions?page=9").json()["data"].size(), 0u);
    EXPECT_EQ(get("/inventory/transactions?page=abc").status, 400u);
}

TEST_F(StockRoutes, HandEnteredMovementWithoutItemTouchesNoLevel) {
    auto r = post("/inventory/transactions",
                  R"({"item_name":"Gas","transaction_type":"purchase","quantity_change":2,"unit":"cyl"})");
    ASSERT_EQ(r.status, 201u) << r.body;
    const json row = r.json();
    EXPECT_TRUE(row["item_id"].is_null());
    // With no item there is no level to read, so the row starts from 0 and ends at its own change
    // of 2.
    EXPECT_EQ(row["quantity_before"], 0.0);
    EXPECT_EQ(row["quantity_after"], 2.0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels"), 0);
    // The one entry is for the ledger row; no level changed, so none is queued.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 1);
}

TEST_F(StockRoutes, PermissionsOfTheRoutes) {
    // The permission to view covers the list but neither of the two routes that write stock.
    as("waiter", {"stock:view"});
    EXPECT_EQ(get("/inventory/levels").status, 200u);
    EXPECT_EQ(post("/inventory/adjust", R"({"item_id":"milk","new_quantity":3})").status, 403u);
    EXPECT_EQ(post("/inventory/eod-writeoff", "{}").status, 403u);
}

}  // namespace
}  // namespace plivon::inventory_test
