// The stock a credit note puts back: the recipe's ingredients (yield and
// unit applied) or the item itself, only where the outlet keeps a level, and
// once per credit-note line.

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "areas/credit_notes/service.hpp"
#include "credit_notes_fixture.hpp"
#include "db/transaction.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::credit_notes_test {
namespace {

struct Movement {
    std::string item_id;
    std::string item_name;
    double quantity_change = 0;
    double quantity_before = 0;
    double quantity_after = 0;
    std::string unit;
    std::string reference_id;
    std::string created_at;
};
BOOST_DESCRIBE_STRUCT(Movement, (),
                      (item_id, item_name, quantity_change, quantity_before, quantity_after, unit, reference_id,
                       created_at))

class StockRestore : public CreditNotes {
protected:
    std::vector<Movement> movements() {
        auto rows = server_->pool().query_all<Movement>(
            "SELECT item_id, item_name, quantity_change, quantity_before, quantity_after, unit, reference_id, "
            "created_at FROM inventory_transactions WHERE transaction_type = 'sales_return' "
            "AND reference_type = 'credit_note_item' ORDER BY item_id");
        EXPECT_TRUE(rows.has_value());
        return rows ? *rows : std::vector<Movement>{};
    }
    // Issues a return of `quantity` of the line and answers the credit note.
    json returned(const std::string& line_id, double quantity) {
        auto r = issue("b1", {{line_id, quantity}});
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.status == 200 ? r.json() : json();
    }
};

TEST_F(StockRestore, AnItemWithoutARecipeGoesBackOnItsOwnShelf) {
    pin("2025-02-10T10:20:30.125Z");
    bill("b1");
    line("b1", {.id = "l1", .item_id = "cola", .item_name = "Cola (bottle)", .quantity = 3, .unit_price = 40});
    level("cola", 10);
    level("cola", 50, "out-2");  // another outlet's shelf stays as it is
    const json note = returned("l1", 2);

    auto rows = movements();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].item_id, "cola");
    EXPECT_EQ(rows[0].item_name, "Cola");  // the menu's name, not the order line's
    EXPECT_DOUBLE_EQ(rows[0].quantity_change, 2);
    EXPECT_DOUBLE_EQ(rows[0].quantity_before, 10);
    EXPECT_DOUBLE_EQ(rows[0].quantity_after, 12);
    EXPECT_EQ(rows[0].unit, "pcs");
    EXPECT_EQ(rows[0].reference_id, note["items"][0]["id"].get<std::string>());
    EXPECT_EQ(rows[0].created_at, "2025-02-10T10:20:30.125+00:00");
    EXPECT_DOUBLE_EQ(*level_of("cola"), 12);
    EXPECT_DOUBLE_EQ(*level_of("cola", "out-2"), 50);
    EXPECT_EQ(scalar<std::string>("SELECT updated_at FROM inventory_levels WHERE id = 'lv-out-1-cola'"),
              "2025-02-10T10:20:30.125+00:00");
}

TEST_F(StockRestore, StockTheOutletDoesNotKeepStaysUntracked) {
    bill("b1");
    line("b1", {.id = "l1", .item_id = "cola", .item_name = "Cola", .quantity = 1, .unit_price = 40});
    line("b1", {.id = "custom", .item_id = "", .item_name = "Open item", .quantity = 1, .unit_price = 40});
    run("UPDATE order_items SET item_id = NULL WHERE id = 'custom'");
    returned("l1", 1);
    returned("custom", 1);
    EXPECT_TRUE(movements().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM credit_notes"), 2);
}

TEST_F(StockRestore, ARecipeReturnsItsIngredientsWithYieldAndUnits) {
    bill("b1");
    line("b1", {.id = "l1", .item_id = "burger", .item_name = "Burger", .quantity = 2, .unit_price = 150});
    // 150 g of flour kept in kg at 75 % yield; 50 ml of oil kept in litres at
    // no stated yield; a recipe unit the ingredient is not counted in.
    recipe("r1", "burger", "flour", 150, "G", 75);
    recipe("r2", "burger", "oil", 50, "ml", 0);
    recipe("r3", "burger", "paneer", 2, "pcs", 50);
    run("UPDATE items SET unit = 'g' WHERE id = 'paneer'");
    level("flour", 1);
    level("oil", 2);
    level("paneer", 0);
    level("burger", 7);
    returned("l1", 2);

    auto rows = movements();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].item_id, "flour");
    EXPECT_DOUBLE_EQ(rows[0].quantity_change, 0.4);  // 150 / 0.75 * 2 = 400 g
    EXPECT_EQ(rows[0].unit, "kg");
    EXPECT_DOUBLE_EQ(rows[0].quantity_after, 1.4);
    EXPECT_EQ(rows[1].item_id, "oil");
    EXPECT_DOUBLE_EQ(rows[1].quantity_change, 0.1);
    EXPECT_EQ(rows[1].unit, "l");
    EXPECT_EQ(rows[2].item_id, "paneer");
    EXPECT_DOUBLE_EQ(rows[2].quantity_change, 8);  // 2 / 0.5 * 2, not converted
    EXPECT_EQ(rows[2].unit, "pcs");
    EXPECT_DOUBLE_EQ(*level_of("flour"), 1.4);
    // The dish itself is not put back.
    EXPECT_DOUBLE_EQ(*level_of("burger"), 7);
}

TEST_F(StockRestore, TheVariantsOwnRecipeLineWins) {
    bill("b1");
    line("b1", {.id = "large",
                .item_id = "burger",
                .item_name = "Burger",
                .quantity = 1,
                .unit_price = 150,
                .variant_id = std::string("v-large"),
                .variant_name = std::string("Large")});
    line("b1", {.id = "plain", .item_id = "burger", .item_name = "Burger", .quantity = 1, .unit_price = 150});
    recipe("r-base", "burger", "flour", 1, "kg", 0);
    recipe("r-large", "burger", "flour", 3, "kg", 0, std::string("v-large"));
    level("flour", 0);

    returned("large", 1);
    EXPECT_DOUBLE_EQ(*level_of("flour"), 3);
    returned("plain", 1);
    EXPECT_DOUBLE_EQ(*level_of("flour"), 4);
}

TEST_F(StockRestore, IngredientsAndItemsThatAreGone) {
    bill("b1");
    line("b1", {.id = "l1", .item_id = "burger", .item_name = "Burger", .quantity = 1, .unit_price = 150});
    line("b1", {.id = "l2", .item_id = "cola", .item_name = "Cola", .quantity = 1, .unit_price = 40});
    line("b1", {.id = "l3", .item_id = "ghost", .item_name = "Ghost", .quantity = 1, .unit_price = 40});
    // The only recipe line names an ingredient with no item row: the burger
    // itself goes back.
    recipe("r1", "burger", "no-such-item", 1, "kg", 0);
    run("UPDATE items SET deleted_at = '2025-02-01T00:00:00Z' WHERE id = 'cola'");
    level("burger", 1);
    level("cola", 1);
    level("ghost", 1);
    returned("l1", 1);
    returned("l2", 1);  // deleted from the menu, still put back
    returned("l3", 1);  // no item row: skipped
    EXPECT_DOUBLE_EQ(*level_of("burger"), 2);
    EXPECT_DOUBLE_EQ(*level_of("cola"), 2);
    EXPECT_DOUBLE_EQ(*level_of("ghost"), 1);
}

TEST_F(StockRestore, ALineIsPutBackOnce) {
    bill("b1");
    line("b1", {.id = "l1", .item_id = "cola", .item_name = "Cola", .quantity = 1, .unit_price = 40});
    line("b1", {.id = "l2", .item_id = "paneer", .item_name = "Paneer Tikka", .quantity = 1, .unit_price = 40});
    level("cola", 0);
    auto r = issue("b1", {{"l1", 1}, {"l2", 1}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::string id = r.json()["id"];
    EXPECT_DOUBLE_EQ(*level_of("cola"), 1);

    // Running again skips the restored line; the line that found no shelf
    // the first time is tried again and now finds one.
    level("paneer", 0);
    {
        auto tx = db::begin_immediate(server_->pool());
        ASSERT_TRUE(tx.has_value());
        ASSERT_TRUE(credit_notes::restore_credit_note_stock(tx->conn(), "biz-1", "out-1", id, server_->clock()));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_DOUBLE_EQ(*level_of("cola"), 1);
    EXPECT_DOUBLE_EQ(*level_of("paneer"), 1);
    EXPECT_EQ(movements().size(), 2u);
}

TEST_F(StockRestore, AFailedRestoreTakesTheWholeCreditNoteBack) {
    bill("b1");
    line("b1", {.id = "l1", .item_id = "cola", .item_name = "Cola", .quantity = 1, .unit_price = 40});
    level("cola", 0);
    run("CREATE TRIGGER refuse_returns BEFORE INSERT ON inventory_transactions "
        "BEGIN SELECT RAISE(ABORT, 'ledger closed'); END");
    auto r = issue("b1", {{"l1", 1}});
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(staff_test::error_of(r), "Failed to restore inventory for the return");
    EXPECT_NE(r.body.find("ledger closed"), std::string::npos) << r.body;
    EXPECT_EQ(written_rows(), 0);
    EXPECT_DOUBLE_EQ(*level_of("cola"), 0);
}

}  // namespace
}  // namespace plivon::credit_notes_test
