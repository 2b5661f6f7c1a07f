// The stock deduction of a paid bill, against the real server's database.
// Bills are not written by any route yet, so each test lays down the bill,
// its orders and lines as billing leaves them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "areas/stock_deduction/service.hpp"
#include "base/log.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "support/staff_fixture.hpp"
#include "support/wait.hpp"

namespace plivon::stock_deduction_test {
namespace {

using stock_deduction::convert_quantity_unit;

// One row of inventory_transactions as movements() selects it; the selected columns have the same
// names as these fields, so a field and its column must be renamed together.
struct Movement {
    std::string item_id;
    double quantity_change = 0;
    double quantity_before = 0;
    double quantity_after = 0;
    std::string unit;
    std::string item_name;
};
BOOST_DESCRIBE_STRUCT(Movement, (), (item_id, quantity_change, quantity_before, quantity_after, unit, item_name))

class Deduction : public staff_test::ServerFixture {
protected:
    // The base set-up must run first, since the inserts need its running server. No stock levels
    // are laid down here: a test that wants one calls level(), and the lack of one is itself a
    // case under test. Burger, cola and idli are given no unit, and idli is the one daily item.
    void SetUp() override {
        ServerFixture::SetUp();
        db::set_nested_borrow_check(true);
        seed().outlet({});
        run("INSERT INTO items (id, business_id, name) VALUES ('burger', 'biz-1', 'Burger')");
        run("INSERT INTO items (id, business_id, name, unit) VALUES ('flour', 'biz-1', 'Flour', 'kg')");
        run("INSERT INTO items (id, business_id, name, unit) VALUES ('oil', 'biz-1', 'Oil', 'litre')");
        run("INSERT INTO items (id, business_id, name) VALUES ('cola', 'biz-1', 'Cola')");
        run("INSERT INTO items (id, business_id, name, daily_item) VALUES ('idli', 'biz-1', 'Idli', 1)");
        bill("b1");
    }
    // The id doubles as the bill number. The business date is fixed at 2025-03-01, the day that
    // the orders made by line() share unless a test passes another.
    void bill(const std::string& id, const std::string& status = "paid") {
        run("INSERT INTO bills (id, business_id, outlet_id, bill_number, status, business_date) "
            "VALUES (?, 'biz-1', 'out-1', ?, ?, '2025-03-01')",
            id, id, status);
    }
    // One line on an order of the bill (the order is made on first use).
    void line(const std::string& id, const std::string& item, double quantity,
              const std::optional<std::string>& variant = std::nullopt, const std::string& order = "o1",
              const std::string& bill_id = "b1", const std::string& business_date = "2025-03-01") {
        // OR IGNORE lets several lines share an order. It also means that the bill and business
        // date of the first call stay: a line for another bill or day needs an order id of its
        // own, or it lands silently on the old order.
        run("INSERT OR IGNORE INTO orders (id, business_id, outlet_id, order_number, status, business_date, bill_id) "
            "VALUES (?, 'biz-1', 'out-1', ?, 'billed', ?, ?)",
            order, order, business_date, bill_id);
        // Every line is created at 09:00:00, the moment that the stock counts in
        // ACountAfterTheSaleTakesNothing are placed around.
        run("INSERT INTO order_items (id, business_id, order_id, item_id, variant_id, item_name, quantity, "
            "created_at) VALUES (?, 'biz-1', ?, ?, ?, 'x', ?, '2025-03-01 09:00:00')",
            id, order, item, variant, quantity);
    }
    // Without a variant this is a base line of the recipe; with one it belongs to that variant
    // alone. The yield is a percentage, so 50 doubles what is taken.
    void recipe(const std::string& id, const std::string& ingredient, double quantity, const std::string& unit,
                double yield, const std::optional<std::string>& variant = std::nullopt,
                const std::string& item = "burger") {
        run("INSERT INTO item_ingredients (id, business_id, item_id, variant_id, ingredient_id, quantity, unit, "
            "yield_percentage) VALUES (?, 'biz-1', ?, ?, ?, ?, ?, ?)",
            id, item, variant, ingredient, quantity, unit, yield);
    }
    // The row id is built from the item, so this is meant to be called once per item in a test.
    void level(const std::string& item, double quantity) {
        run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, updated_at) "
            "VALUES (?, 'biz-1', 'out-1', ?, ?, '2025-03-01T08:00:00Z')",
            "l-" + item, item, quantity);
    }
    std::expected<void, db::DbError> deduct(const std::string& bill_id = "b1") {
        return stock_deduction::deduct_bill_inventory(server_->pool(), "biz-1", bill_id, "out-1",
                                                      server_->clock().now());
    }
    // The order is fixed so that tests can index the rows: flour comes before oil, and within an
    // item the higher starting quantity comes first, which is the earlier deduction because each
    // one lowers the level. The filter keeps out the stock counts that a test inserts itself.
    std::vector<Movement> movements(const std::string& bill_id = "b1") {
        auto rows = server_->pool().query_all<Movement>(
            "SELECT item_id, quantity_change, quantity_before, quantity_after, unit, item_name "
            "FROM inventory_transactions WHERE reference_id = ? AND reference_type = 'bill' AND "
            "transaction_type = 'sales_deduction' ORDER BY item_id, quantity_before DESC",
            bill_id);
        // ASSERT_TRUE can't be used in a function that returns a value, so a failed query marks
        // the test as failed and an empty list goes back.
        EXPECT_TRUE(rows.has_value());
        return rows ? *rows : std::vector<Movement>{};
    }
    // Empty when the item has no level row. Tests that dereference the result rely on the row
    // being there.
    std::optional<double> level_of(const std::string& item) {
        return scalar<double>("SELECT current_quantity FROM inventory_levels WHERE item_id = ?", item);
    }
};

TEST(DeductionUnits, Conversions) {
    struct Case {
        double quantity;
        const char* from;
        const char* to;
        double expected;
        const char* unit;
    };
    // Litre spellings all come back as "l", and case doesn't matter. Where no conversion applies,
    // quantity and unit return exactly as given: pcs to kg has no factor, "Kg" to "kg" is already
    // the same unit and keeps its spelling, and " g" with its leading space isn't recognised as
    // grams.
    const Case cases[] = {
        {300, "g", "kg", 0.3, "kg"},     {2, "KG", "g", 2000, "g"},   {250, "ml", "litre", 0.25, "l"},
        {250, "ml", "Liter", 0.25, "l"}, {0.5, "L", "ml", 500, "ml"}, {3, "pcs", "kg", 3, "pcs"},
        {3, "Kg", "kg", 3, "Kg"},        {3, " g", "kg", 3, " g"},
    };
    for (const Case& c : cases) {
        auto [quantity, unit] = convert_quantity_unit(c.quantity, c.from, c.to);
        EXPECT_DOUBLE_EQ(quantity, c.expected) << c.from << "->" << c.to;
        EXPECT_EQ(unit, c.unit) << c.from << "->" << c.to;
    }
}

TEST_F(Deduction, RecipesTakeTheirIngredientsInTheStockUnit) {
    // 150 g of flour (kept in kg) per burger, yield 0 = no loss; 50 ml of
    // oil (kept in litres) at 50 % yield.
    recipe("r1", "flour", 150, "g", 0);
    // Two burgers need 100 ml; at 50 % yield that is 200 ml, or 0.2 l. Oil gets no level, unlike
    // flour, so its row has to be created.
    recipe("r2", "oil", 50, "ml", 50);
    level("flour", 10);
    line("l1", "burger", 2);
    ASSERT_TRUE(deduct());
    auto rows = movements();
    // An ASSERT, because the indexing below would read past the end if a row were missing.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].item_id, "flour");
    // 150 g for each of 2 burgers is 300 g, converted to 0.3 kg because flour is kept in kg.
    EXPECT_DOUBLE_EQ(rows[0].quantity_change, -0.3);
    EXPECT_DOUBLE_EQ(rows[0].quantity_before, 10);
    EXPECT_DOUBLE_EQ(rows[0].quantity_after, 9.7);
    EXPECT_EQ(rows[0].unit, "kg");
    EXPECT_EQ(rows[0].item_name, "Flour");
    // A missing level is made, starting at minus what was taken.
    EXPECT_EQ(rows[1].item_id, "oil");
    EXPECT_DOUBLE_EQ(rows[1].quantity_change, -0.2);
    // The item says "litre", but the movement carries the converter's spelling "l", and so does
    // the new level row checked below.
    EXPECT_EQ(rows[1].unit, "l");
    EXPECT_DOUBLE_EQ(*level_of("flour"), 9.7);
    EXPECT_DOUBLE_EQ(*level_of("oil"), -0.2);
    EXPECT_EQ(scalar<std::string>("SELECT unit FROM inventory_levels WHERE item_id = 'oil'"), "l");
    // The burger itself has a recipe: nothing of it is taken.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions WHERE item_id = 'burger'"), 0);
    // No outbox rows, no audit rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);

    // Once per bill: a second run writes nothing more.
    ASSERT_TRUE(deduct());
    // The second call succeeds as well: a bill already deducted is not an error. Had it run again,
    // flour would stand at 9.4.
    EXPECT_EQ(movements().size(), 2u);
    EXPECT_DOUBLE_EQ(*level_of("flour"), 9.7);
}

// The choice is made for each ingredient separately. Large has its own flour line (200) but none
// for oil, so its oil comes from the base lines; medium takes both from the base, flour 100 and
// oil 1. Two base lines for one ingredient are alternatives and not a sum, or oil would be 3. Cola
// is listed for small alone, so neither burger takes any.
TEST_F(Deduction, TheVariantsOwnLineWinsThenTheSmallerId) {
    recipe("r-base", "flour", 100, "kg", 100);
    recipe("r-large", "flour", 200, "kg", 100, std::string("large"));
    recipe("r-small", "flour", 50, "kg", 100, std::string("small"));
    recipe("r-oil-b", "oil", 2, "litre", 100);
    recipe("r-oil-a", "oil", 1, "litre", 100);  // a second base line: the smaller id wins
    recipe("r-oil-small", "oil", 7, "litre", 100, std::string("small"));
    recipe("r-cola-small", "cola", 1, "pcs", 100, std::string("small"));  // only another variant's line
    line("l1", "burger", 1, std::string("large"));
    line("l2", "burger", 1, std::string("medium"));  // no own lines: the base lines
    ASSERT_TRUE(deduct());
    std::vector<std::pair<std::string, double>> taken;
    for (const auto& m : movements()) taken.emplace_back(m.item_id, -m.quantity_change);
    // Sorted so that the check doesn't depend on which of the two order lines is deducted first.
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken,
              (std::vector<std::pair<std::string, double>>{{"flour", 100}, {"flour", 200}, {"oil", 1}, {"oil", 1}}));
    // Each reads the level the one before it left.
    EXPECT_DOUBLE_EQ(*level_of("flour"), -300);
}

// Of the cola lines only l1 counts: l3 is cancelled, l4 is deleted and l5 sits on a deleted order,
// so 20 falls to 17. Each skipped line has a different quantity, so a wrong total points at the
// rule that failed.
TEST_F(Deduction, ItemsWithoutARecipeAndTheSkippingRules) {
    level("cola", 20);
    level("idli", 30);
    line("l1", "cola", 3);
    line("l2", "burger", 5);  // no recipe, no level: nothing
    line("l3", "cola", 1);
    run("UPDATE order_items SET cancelled_at = '2025-03-01 09:01:00' WHERE id = 'l3'");
    line("l4", "cola", 4);
    run("UPDATE order_items SET deleted_at = '2025-03-01 09:01:00' WHERE id = 'l4'");
    line("l5", "cola", 6, std::nullopt, "o-deleted");
    run("UPDATE orders SET deleted_at = '2025-03-01 09:02:00' WHERE id = 'o-deleted'");
    // A daily item sold on yesterday's business date takes nothing today.
    line("l6", "idli", 2, std::nullopt, "o-yesterday", "b1", "2025-02-28");
    // Same item and same bill as the line before, but on an order of the bill's own date, so this
    // one is taken.
    line("l7", "idli", 1);
    ASSERT_TRUE(deduct());
    auto rows = movements();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].item_id, "cola");
    EXPECT_DOUBLE_EQ(rows[0].quantity_change, -3);
    // Cola was inserted without a unit, and its movement is expected in pcs.
    EXPECT_EQ(rows[0].unit, "pcs");
    EXPECT_EQ(rows[1].item_id, "idli");
    EXPECT_DOUBLE_EQ(rows[1].quantity_change, -1);
    EXPECT_DOUBLE_EQ(*level_of("cola"), 17);
    // An item sold directly gets no level row made for it, whereas a recipe's ingredient does, as
    // oil shows in the first recipe test.
    EXPECT_FALSE(level_of("burger").has_value());
}

TEST_F(Deduction, ACloudStockOutletTakesDailyItemsOfEarlierDays) {
    // With this setting the earlier day's idli line, which the previous test sees skipped, is
    // deducted: 30 less 2 is 28.
    run("UPDATE outlets SET settings = '{\"stock_entry\":\"cloud\"}' WHERE id = 'out-1'");
    level("idli", 30);
    line("l1", "idli", 2, std::nullopt, "o-yesterday", "b1", "2025-02-28");
    ASSERT_TRUE(deduct());
    EXPECT_DOUBLE_EQ(*level_of("idli"), 28);
}

TEST_F(Deduction, ACountAfterTheSaleTakesNothing) {
    level("cola", 20);
    level("flour", 5);
    recipe("r1", "flour", 1, "kg", 100);
    line("l1", "cola", 3);
    line("l2", "burger", 1);
    // The inserted rows change no quantity, so only their type and time can affect the result.
    // They carry no bill reference, which keeps them out of movements().
    const auto count_movement = [&](const std::string& id, const std::string& item, const std::string& type,
                                    const std::string& at) {
        run("INSERT INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, transaction_type, "
            "quantity_change, quantity_before, quantity_after, unit, created_at) "
            "VALUES (?, 'biz-1', 'out-1', ?, 'x', ?, 0, 0, 0, 'pcs', ?)",
            id, item, type, at);
    };
    count_movement("c1", "cola", "stock_count", "2025-03-01T09:05:00.000Z");  // after the line
    count_movement("c2", "flour", "eod_writeoff", "2025-03-01 08:59:00");     // before it
    ASSERT_TRUE(deduct());
    auto rows = movements();
    // Only flour is left: its write-off came a minute before the sale, while cola was counted five
    // minutes after it, and a count made then already reflects the cola that was sold. The rule is
    // applied to the ingredient, not to the burger.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].item_id, "flour");
}

TEST_F(Deduction, CancelledBillsEmptyBillsAndFailuresLeaveNothing) {
    bill("b-void", "cancelled");
    level("cola", 20);
    line("l1", "cola", 3, std::nullopt, "o-void", "b-void");
    // A cancelled bill and a bill without orders both report success and write nothing.
    ASSERT_TRUE(deduct("b-void"));
    EXPECT_TRUE(movements("b-void").empty());
    bill("b-empty");
    ASSERT_TRUE(deduct("b-empty"));

    // A failure half-way leaves no row of the bill, and the level as it was.
    line("l2", "cola", 2);
    recipe("r1", "flour", 1, "kg", 100);
    line("l3", "burger", 1);
    // Flour has no level here, so taking it means inserting one, and the trigger aborts that
    // insert. Cola could be deducted without trouble, which is why its level must still read 20
    // afterwards: the whole bill is undone together.
    run("CREATE TRIGGER refuse_flour BEFORE INSERT ON inventory_levels WHEN NEW.item_id = 'flour' "
        "BEGIN SELECT RAISE(ABORT, 'flour refused'); END");
    auto failed = deduct();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find("flour refused"), std::string::npos);
    EXPECT_TRUE(movements().empty());
    EXPECT_DOUBLE_EQ(*level_of("cola"), 20);

    // The logged form only warns, naming the bill; a later start deducts
    // the bill in full.
    log::Capture capture;
    // The trigger is still in place, so this run fails too; the failure shows up in the log and
    // nowhere else.
    stock_deduction::deduct_bill_inventory_logged(server_->pool(), "biz-1", "b1", "out-1", server_->clock().now());
    EXPECT_TRUE(movements().empty());
    EXPECT_TRUE(capture.contains("Inventory deduction failed for bill b1: "));
    run("DROP TRIGGER refuse_flour");
    stock_deduction::deduct_bill_inventory_logged(server_->pool(), "biz-1", "b1", "out-1", server_->clock().now());
    // Cola and flour are both there, so the failed runs left nothing behind that marks the bill as
    // done.
    EXPECT_EQ(movements().size(), 2u);
}

TEST_F(Deduction, StartedInTheBackgroundAndTwiceAtOnceItDeductsOnce) {
    level("cola", 20);
    line("l1", "cola", 3);
    // Four starts for the same bill, none waiting for another, so they may overlap.
    for (int i = 0; i < 4; ++i) {
        stock_deduction::start_bill_inventory_deduction(*server_->state(), "biz-1", "b1", "out-1",
                                                        server_->clock().now());
    }
    ASSERT_TRUE(test::wait_until([&] { return movements().size() == 1; }));
    // The wait above ends at the first movement. This pause gives the other starts time to write a
    // second one, which would otherwise go unseen; a double deduction would leave 14 instead of
    // 17.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(movements().size(), 1u);
    EXPECT_DOUBLE_EQ(*level_of("cola"), 17);
}

TEST(DeductionRetry, ABusyDatabaseIsTriedAgainOthersAreNot) {
    const db::DbError busy = db::DbError::database(SQLITE_BUSY, "database is locked");
    const db::DbError broken = db::DbError::database(SQLITE_CORRUPT, "database disk image is malformed");
    // Five counts the retries after the first call, so there are at most six calls. The 1 ms delay
    // keeps the test short.
    const stock_deduction::RetryPolicy quick{5, std::chrono::milliseconds(1)};
    struct Case {
        int busy_times;  // busy answers before the outcome
        // What the call gives once it is no longer busy: empty stands for success.
        std::optional<db::DbError> outcome;
        int expected_calls;
        bool expected_ok;
    };
    const Case cases[] = {
        {0, std::nullopt, 1, true}, {2, std::nullopt, 3, true},
        {5, std::nullopt, 6, true}, {6, std::nullopt, 6, false},  // still busy after five retries
        {1, broken, 2, false},        // another failure is not retried
    };
    for (const Case& c : cases) {
        int calls = 0;
        auto result = stock_deduction::retry_when_busy(
            [&]() -> std::expected<void, db::DbError> {
                ++calls;
                // The call is counted before this check, so with busy_times 2 the first two calls
                // are busy and the third gives the outcome. With 5 the sixth and last call
                // succeeds; with 6 that call is busy too, and the error is returned.
                if (calls <= c.busy_times) return std::unexpected(busy);
                if (c.outcome) return std::unexpected(*c.outcome);
                return {};
            },
            quick);
        EXPECT_EQ(calls, c.expected_calls) << c.busy_times;
        EXPECT_EQ(result.has_value(), c.expected_ok) << c.busy_times;
    }
}

}  // namespace
}  // namespace plivon::stock_deduction_test
