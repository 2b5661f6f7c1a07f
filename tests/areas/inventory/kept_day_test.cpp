// Keeping a stale day's leftovers for review, and the outlet of a stock
// write on a terminal that is not paired with one.

#include <optional>
#include <string>
#include "base/time_format.hpp"
#include "inventory_fixture.hpp"

#include "areas/common/reply.hpp"
#include "areas/inventory/service.hpp"
#include "db/transaction.hpp"
#include "http/message.hpp"

namespace plivon::inventory_test {
namespace {

// The tests arrange levels, an unpaid bill and earlier kept days, run keep_day_leftovers in a
// committed transaction and check the rows it leaves. Unpaid sales are deducted as at a normal
// close, but the leftovers stay on the level, and a zero-change count row records them. The day is
// then marked in kept_day_leftovers, and an older open mark is superseded. A last test covers the
// choice between the requested outlet and the token's, which needs no server.
class KeptDay : public InventoryFixture {
protected:
    // The ids are fixed, so a test calls this once at most.
    void unpaid_line(const std::string& item_id, double quantity) {
        run("INSERT INTO bills (id, business_id, outlet_id, bill_number, total_amount, business_date) "
            "VALUES ('bill-1', 'biz-1', 'out-1', '7', 50, '2025-03-14')");
        run("INSERT INTO orders (id, business_id, outlet_id, bill_id, order_number, status, business_date) "
            "VALUES ('order-1', 'biz-1', 'out-1', 'bill-1', '1', 'billed', '2025-03-14')");
        run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, created_at) "
            "VALUES ('line-1', 'biz-1', 'order-1', ?, ?, ?, '2025-03-14T12:00:00.000Z')",
            item_id, item_id, quantity);
    }
    // Closes the date as seen at `now`. A failed ASSERT leaves just this helper, not the test that
    // called it.
    void keep(const char* now, const std::string& date = "2025-03-14") {
        auto tx = db::begin_immediate(server_->pool());
        ASSERT_TRUE(tx.has_value());
        auto r = inventory::keep_day_leftovers(tx->conn(), "biz-1", "out-1", date, *base::parse_timestamp(now));
        ASSERT_TRUE(r.has_value()) << r.error().text();
        ASSERT_TRUE(tx->commit().has_value());
    }
    // closed_at is set to a time that no test passes to keep(), so an untouched row can be told
    // from a rewritten one.
    void kept_row(const std::string& id, const std::string& date) {
        run("INSERT INTO kept_day_leftovers (id, business_id, outlet_id, business_date, closed_at) "
            "VALUES (?, 'biz-1', 'out-1', ?, '2025-03-10T00:00:00.000Z')",
            id, date);
    }
};

TEST_F(KeptDay, UnpaidSalesAreDeductedAndCountedAsTheDayEnded) {
    level("bread", 3.73456);
    level("cake", 4);
    unpaid_line("bread", 1.5);
    kept_row("older", "2025-03-12");
    keep("2025-03-15T09:00:00Z");

    // 3.73456 less the 1.5 sold. The level keeps its full precision, while the count row below
    // shows the same amount rounded to 2.235.
    EXPECT_NEAR(level_of("bread"), 2.23456, 1e-9);  // the count row leaves the level alone
    EXPECT_EQ(level_of("cake"), 4.0);
    // The fields are joined into one string so that a single comparison covers them. The id is
    // random to the test, so it goes last, where it can be cut off at the final bar and used for
    // the outbox check.
    auto row = server_->pool().query_one<std::string>(
        "SELECT item_id || '|' || quantity_change || '|' || quantity_before || '|' || quantity_after || '|' || "
        "notes || '|' || created_at || '|' || id FROM inventory_transactions WHERE transaction_type = 'eod_writeoff'");
    ASSERT_TRUE(row.has_value() && row->has_value());
    const std::string text = **row;
    EXPECT_EQ(text.substr(0, text.rfind('|')),
              "bread|0.0|2.235|2.235|End of Day count \u2013 2025-03-14 (day closed by the till, leftovers kept for "
              "review)|2025-03-14T23:59:59.999Z");
    EXPECT_EQ(outbox("inventory_transaction", text.substr(text.rfind('|') + 1)), 1);
    // Cake had no unpaid sale, so it gets no count row although 4 are on hand.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions WHERE transaction_type = 'eod_writeoff'"), 1);

    EXPECT_EQ(scalar("SELECT resolution || ' ' || resolved_at FROM kept_day_leftovers WHERE id = 'older'"),
              "superseded 2025-03-15T09:00:00.000Z");
    // The new mark carries the time the step ran, not the end of the business day, which the count
    // row above uses.
    EXPECT_EQ(scalar("SELECT closed_at FROM kept_day_leftovers WHERE business_date = '2025-03-14' "
                     "AND resolution IS NULL"),
              "2025-03-15T09:00:00.000Z");
}

TEST_F(KeptDay, ADayStillRunningIsCountedNow) {
    level("bread", 5);
    unpaid_line("bread", 2);
    keep("2025-03-14T20:00:00Z");
    // At 20:00 the day has not ended, so the count is stamped with the current time instead of
    // 23:59:59.999, which would lie in the future.
    EXPECT_EQ(scalar("SELECT created_at FROM inventory_transactions WHERE transaction_type = 'eod_writeoff'"),
              "2025-03-14T20:00:00.000Z");
    // The count row starts from 5 - 2 = 3. The sale's own row starts from 5 and does not match.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions WHERE quantity_before = 3"), 1);
}

TEST_F(KeptDay, NoSaleStillMarksTheDayAndAnExistingMarkStays) {
    level("bread", 5);
    kept_row("older", "2025-03-12");
    kept_row("same", "2025-03-14");
    keep("2025-03-15T09:00:00Z");
    // With nothing sold unpaid there is no deduction and no count row, but the marks are still
    // handled.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), 0);
    EXPECT_EQ(scalar("SELECT resolution FROM kept_day_leftovers WHERE id = 'older'"), "superseded");
    // The existing mark keeps its closed_at of 10 March, so running the step again for a day does
    // not restart it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM kept_day_leftovers WHERE id = 'same' AND resolution IS NULL "
                    "AND closed_at = '2025-03-10T00:00:00.000Z'"),
              1);
    // No second row was added for the 14th.
    EXPECT_EQ(count("SELECT COUNT(*) FROM kept_day_leftovers"), 2);
}

TEST_F(KeptDay, ADayClosedAlreadyIsLeftAlone) {
    level("bread", 5);
    unpaid_line("bread", 2);
    kept_row("older", "2025-03-12");
    run("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, status) "
        "VALUES ('s-1', 'biz-1', 'out-1', '2025-03-14', 'closed')");
    // The closed session stops the step before it deducts the 2 unpaid or marks the day.
    keep("2025-03-15T09:00:00Z");
    EXPECT_EQ(level_of("bread"), 5.0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), 0);
    // The older mark also stays open here, whereas a repeated close_day_stock resolves it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM kept_day_leftovers WHERE resolution IS NULL"), 1);
}

TEST(StockOutlet, TheRequestBeforeTheTokenNeitherTrimmed) {
    using O = std::optional<std::string>;
    // An empty string counts as absent, so the token's outlet is tried next. A single blank is not
    // empty and is chosen as it stands. A row without `chosen` expects a refusal.
    const struct {
        O requested;
        O token;
        O chosen;
    } cases[] = {{"", "out-1", "out-1"},
                 {"out-2", "out-1", "out-2"},
                 {std::nullopt, "out-1", "out-1"},
                 {" ", "out-1", " "},
                 {std::nullopt, std::nullopt, std::nullopt},
                 {"", "", std::nullopt},
                 {std::nullopt, "", std::nullopt}};
    for (const auto& c : cases) {
        auto outlet = inventory::require_stock_outlet(c.requested, c.token);
        if (c.chosen) {
            ASSERT_TRUE(outlet.has_value());
            EXPECT_EQ(*outlet, *c.chosen);
        } else {
            ASSERT_FALSE(outlet.has_value());
            // The error is turned into a response here because clients depend on its exact status
            // and body.
            const http::Response refusal = common::to_response(outlet.error());
            EXPECT_EQ(refusal.status, 400u);
            EXPECT_EQ(refusal.body,
                      R"({"error":"OUTLET_REQUIRED","message":"Select an outlet before recording stock."})");
        }
    }
}

}  // namespace
}  // namespace plivon::inventory_test
