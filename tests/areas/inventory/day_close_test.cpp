// The day-close helpers and step (run the way the business day runs them:
// inside its own immediate transaction) and the end-of-day write-off route.

#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "areas/inventory/records.hpp"
#include "base/time_format.hpp"
#include "inventory_fixture.hpp"

#include "areas/inventory/service.hpp"
#include "db/transaction.hpp"

namespace plivon::inventory_test {
namespace {

using nlohmann::json;

// The tests set up stock levels and bills as plain rows, run a step and then check what it left
// behind: ledger rows, levels and outbox entries. The close gets its time as an argument and is
// committed before the helper returns, so the ledger read that follows over HTTP sees its rows.
// Unpaid lines of daily items are deducted first; what is then left is written off, or raised to
// zero when it is below. The write-off route zeroes daily items in the same two directions, but
// starts from a request that sets the outlets in scope.
class DayClose : public InventoryFixture {
protected:
    // An unpaid bill with one line of the item, sold at `sold_at`.
    void unpaid_line(const std::string& bill_number, const std::string& item_id, double quantity,
                     const std::string& sold_at = "2025-03-14T12:00:00.000Z",
                     const std::string& business_date = "2025-03-14") {
        // The ids of the bill, order and line are all built from the bill number, so 118 gives
        // bill-118, order-118 and line-118. Tests look for those ids later, for example in a
        // sale's reference_id.
        const std::string bill = "bill-" + bill_number;
        // No payment row is added here, and that is what leaves the total of 50 unpaid. A test
        // that needs a paid bill inserts into bill_payments itself.
        run("INSERT INTO bills (id, business_id, outlet_id, bill_number, total_amount, business_date) "
            "VALUES (?, 'biz-1', 'out-1', ?, 50, ?)",
            bill, bill_number, business_date);
        run("INSERT INTO orders (id, business_id, outlet_id, bill_id, order_number, status, business_date) "
            "VALUES (?, 'biz-1', 'out-1', ?, '1', 'billed', ?)",
            "order-" + bill_number, bill, business_date);
        // created_at is the moment of sale, which decides whether a later stock count already
        // covers the line.
        run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, created_at) "
            "VALUES (?, 'biz-1', ?, ?, ?, ?, ?)",
            "line-" + bill_number, "order-" + bill_number, item_id, item_id, quantity, sold_at);
    }

    // The close time comes from `at`, not from the fixture's pinned clock. The method returns a
    // value, so its checks are EXPECT ones: the fatal ASSERT macros work only in functions that
    // return void.
    std::vector<inventory::DayEndStockLine> close(const char* at, std::optional<std::string> actor = std::nullopt,
                                                  const std::string& date = "2025-03-14") {
        auto tx = db::begin_immediate(server_->pool());
        EXPECT_TRUE(tx.has_value());
        // The view borrows from `actor`, a parameter that outlives this call.
        auto lines = inventory::close_day_stock(tx->conn(), "biz-1", "out-1", date,
                                                actor ? std::optional<std::string_view>(*actor) : std::nullopt,
                                                *base::parse_timestamp(at));
        EXPECT_TRUE(lines.has_value()) << (lines ? "" : lines.error().text());
        EXPECT_TRUE(tx->commit().has_value());
        return lines ? *lines : std::vector<inventory::DayEndStockLine>{};
    }

    // Fetches the single ledger row of this item and type through the route, so tests see the row
    // as clients do. Two rows would fail the size check; with none, an empty object is returned
    // instead of indexing an empty list.
    json movement(const std::string& item_id, const std::string& type) {
        auto rows = get("/inventory/transactions?item_id=" + item_id + "&transaction_type=" + type).json();
        EXPECT_EQ(rows.size(), 1u) << item_id << " " << type;
        return rows.empty() ? json::object() : rows[0];
    }
};

TEST_F(DayClose, WritesOffLeftoversAndResetsBelowZeroWithExactNotes) {
    level("bread", 5);
    level("cake", -2);
    level("milk", 3);  // not a daily item: untouched
    const auto lines = close("2025-03-14T23:00:00Z");
    // Milk has a level of 3 but no line, so the result lists just the daily items that were
    // zeroed.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].item_id, "bread");
    EXPECT_EQ(lines[1].item_id, "cake");

    const json bread = movement("bread", "eod_writeoff");
    // The change is the amount that brings the level to zero: -5 for a level of 5, and +2 for
    // cake's level of -2. The sign also decides the type, eod_writeoff for leftovers and eod_reset
    // for a level below zero.
    EXPECT_EQ(bread["quantity_change"], -5.0);
    EXPECT_EQ(bread["quantity_before"], 5.0);
    EXPECT_EQ(bread["quantity_after"], 0.0);
    // Without an actor the note names the till.
    EXPECT_EQ(bread["notes"], "End of Day write-off \u2013 2025-03-14 (day closed by the till)");
    // 23:00 is still inside the business day, which ends at midnight UTC, so the row carries the
    // close time itself.
    EXPECT_EQ(bread["created_at"], "2025-03-14T23:00:00.000Z");
    const json cake = movement("cake", "eod_reset");
    EXPECT_EQ(cake["quantity_change"], 2.0);
    EXPECT_EQ(cake["quantity_before"], -2.0);
    EXPECT_EQ(cake["quantity_after"], 0.0);
    EXPECT_EQ(cake["notes"], "Below zero at End of Day, set to 0");
    EXPECT_EQ(level_of("bread"), 0.0);
    EXPECT_EQ(level_of("cake"), 0.0);
    EXPECT_EQ(level_of("milk"), 3.0);
    // The changed level and its ledger row are each queued once for sync.
    EXPECT_EQ(outbox("inventory_level", "lvl-out-1-bread"), 1);
    EXPECT_EQ(outbox("inventory_transaction", bread["id"].get<std::string>()), 1);

    // The lines are split by the sign of the quantity before zeroing, and that sign is kept: cake
    // is reported as -2, not 2.
    const auto lists = inventory::zeroed_lists(lines, "out-1");
    ASSERT_EQ(lists.written_off.size(), 1u);
    EXPECT_EQ(lists.written_off[0].quantity_zeroed, 5.0);
    ASSERT_EQ(lists.reset_to_zero.size(), 1u);
    EXPECT_EQ(lists.reset_to_zero[0].quantity_zeroed, -2.0);
}

TEST_F(DayClose, UnpaidDailyLinesAreSoldBeforeTheWriteOff) {
    level("bread", 5);
    unpaid_line("118", "bread", 1.0004);
    // The name is stored with blanks around it, while the note checked below shows it trimmed.
    run("INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('staff-1', 'biz-1', '  Asha ', 'A1')");
    close("2025-03-14T23:00:00Z", "staff-1");

    const json sale = movement("bread", "sales_deduction");
    // The 1.0004 sold is booked as 1.0, which takes the level from 5 to 4.
    EXPECT_EQ(sale["quantity_change"], -1.0);
    EXPECT_EQ(sale["quantity_before"], 5.0);
    EXPECT_EQ(sale["quantity_after"], 4.0);
    EXPECT_EQ(sale["reference_type"], "bill_at_day_close");
    EXPECT_EQ(sale["reference_id"], "line-118");
    EXPECT_EQ(sale["notes"], "Sold 2025-03-14 on bill 118, unpaid at the day's close");
    // The sale is stamped 3 ms before the close at 23:00:00.000, so in time order it comes before
    // the write-off that depends on it.
    EXPECT_EQ(sale["created_at"], "2025-03-14T22:59:59.997Z");
    const json off = movement("bread", "eod_writeoff");
    // The write-off starts from the 4 left after the sale, not from the 5 on hand at the start.
    EXPECT_EQ(off["quantity_before"], 4.0);
    EXPECT_EQ(off["notes"], "End of Day write-off \u2013 2025-03-14 (day closed by Asha)");
    EXPECT_EQ(level_of("bread"), 0.0);

    // A second close of the same day, once the session is closed, writes nothing.
    run("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, status) "
        "VALUES ('s-1', 'biz-1', 'out-1', '2025-03-14', 'closed')");
    // A kept day older than the one being closed, to show that even a repeated close settles it.
    run("INSERT INTO kept_day_leftovers (id, business_id, outlet_id, business_date, closed_at) "
        "VALUES ('k-1', 'biz-1', 'out-1', '2025-03-12', '2025-03-13T00:00:00.000Z')");
    EXPECT_TRUE(close("2025-03-14T23:30:00Z").empty());
    // Still the sale and the write-off of the first close.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), 2);
    EXPECT_EQ(scalar("SELECT resolution FROM kept_day_leftovers WHERE id = 'k-1'"), "closed_later");
}

TEST_F(DayClose, ClosedNextMorningKeepsTheMorningsDelivery) {
    level("bread", 5);
    // The clock is moved to the next morning so that the delivery is stamped after the 14th has
    // ended.
    pin("2025-03-15T07:00:00Z");
    ASSERT_EQ(post("/inventory/transactions", R"({"item_id":"bread","item_name":"Bread","unit":"pcs",)"
                                              R"("transaction_type":"purchase_receipt","quantity_change":10})")
                  .status,
              201u);
    close("2025-03-15T09:00:00Z");
    const json off = movement("bread", "eod_writeoff");
    // The level stands at 15 when the close runs, but the 10 received after midnight belong to the
    // 15th. Just the 5 left from the 14th are written off, and 15 - 5 leaves 10.
    EXPECT_EQ(off["quantity_change"], -5.0);
    // The close runs after the day has ended, so the row gets the day's last millisecond rather
    // than 09:00 and stays on the 14th in the ledger.
    EXPECT_EQ(off["created_at"], "2025-03-14T23:59:59.999Z");
    EXPECT_EQ(level_of("bread"), 10.0);
}

TEST_F(DayClose, HelpersOnTheirEdges) {
    // The updates and the helpers below share this connection, so a helper sees the row changed
    // just before it.
    auto conn = server_->pool().acquire();
    ASSERT_TRUE(conn.has_value());
    // The first has the right form but names a day that does not exist; the second has the wrong
    // form. Both are refused with the text repeated in the error.
    for (const char* bad : {"2025-02-30", "14/03/2025"}) {
        auto end = inventory::business_day_ends_at(**conn, "biz-1", "out-1", bad);
        ASSERT_FALSE(end.has_value());
        EXPECT_EQ(end.error().text(),
                  std::string("encountered unexpected or invalid data: not a business date: ") + bad);
    }
    // Trading past midnight ends the day at the closing time of the next day.
    run_on(**conn,
           "UPDATE outlets SET operating_hours = '{\"friday\":{\"open\":\"18:00\",\"close\":\"02:00\"}}' "
           "WHERE id = 'out-1'");
    // 2025-03-14 is a Friday. Its closing time of 02:00 is earlier than its opening time of 18:00,
    // so it falls on the 15th.
    auto end = inventory::business_day_ends_at(**conn, "biz-1", "out-1", "2025-03-14");
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(base::format_rfc3339_millis(*end), "2025-03-15T02:00:00.000Z");

    // The result is false just for the exact text "auto". Another letter case, a null or a missing
    // key gives true, which keeps the day for review.
    for (const auto& [settings, review] :
         std::vector<std::pair<std::string, bool>>{{R"({"unclosed_day_writeoff":"auto"})", false},
                                                   {R"({"unclosed_day_writeoff":"Auto"})", true},
                                                   {R"({"unclosed_day_writeoff":null})", true},
                                                   {"{}", true}}) {
        run_on(**conn, "UPDATE outlets SET settings = ? WHERE id = 'out-1'", settings);
        EXPECT_EQ(*inventory::unclosed_day_writeoff_mode(**conn, "out-1"), review) << settings;
    }
    // An id without a staff row still yields a usable name for the note.
    EXPECT_EQ(*inventory::actor_display_name(**conn, "nobody"), "a staff member");
    run_on(**conn, "INSERT INTO roles (id, business_id, name, slug) VALUES ('r-1', 'biz-1', 'Cashier', 'cashier')");
    run_on(**conn,
           "INSERT INTO staff_members (id, business_id, name, staff_code, role_id) "
           "VALUES ('s-2', 'biz-1', '  ', 'B', 'r-1')");
    // A name made of blanks counts as missing, so the role's name is used.
    EXPECT_EQ(*inventory::actor_display_name(**conn, "s-2"), "Cashier");
}

TEST_F(DayClose, PaidBillsCountedItemsAndPlaceholdersAreNotSold) {
    level("bread", 5);
    level("cake", 5, "out-1", "biz-1", "1970-01-01T00:00:00Z");  // placeholder
    unpaid_line("1", "bread", 1);
    unpaid_line("2", "bread", 1);
    unpaid_line("3", "cake", 1);
    // Bill 2 was paid (within half a paisa) before the close.
    run("INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, business_date, created_at) "
        "VALUES ('p-1', 'biz-1', 'bill-2', 49.996, 'cash', '2025-03-14', '2025-03-14T13:00:00.000Z')");
    auto conn = server_->pool().acquire();
    ASSERT_TRUE(conn.has_value());
    // A filter of nullopt means no restriction on items, unlike the empty list tried further down.
    auto lines = inventory::unpaid_daily_bill_lines(**conn, "biz-1", "out-1", "2025-03-14", std::nullopt,
                                                    *base::parse_timestamp("2025-03-14T23:00:00Z"));
    ASSERT_TRUE(lines.has_value()) << lines.error().text();
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ((*lines)[0].line_id, "line-1");
    // An empty filter lists nothing.
    auto none = inventory::unpaid_daily_bill_lines(**conn, "biz-1", "out-1", "2025-03-14", std::vector<std::string>{},
                                                   *base::parse_timestamp("2025-03-14T23:00:00Z"));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    // A count of the item after the sale: the goods are known to be gone.
    run_on(**conn,
           "INSERT INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, transaction_type, "
           "quantity_change, quantity_before, quantity_after, unit, created_at) VALUES ('c-1', 'biz-1', 'out-1', "
           "'bread', 'Bread', 'count_variance', 0, 5, 5, 'pcs', '2025-03-14 15:00:00')");
    // The count at 15:00 changed nothing, yet it covers the sale at 12:00. Its timestamp has a
    // blank where the sale's has a T, and as plain text it would sort before the sale, so this
    // result needs the two compared as times.
    lines = inventory::unpaid_daily_bill_lines(**conn, "biz-1", "out-1", "2025-03-14", std::nullopt,
                                               *base::parse_timestamp("2025-03-14T23:00:00Z"));
    ASSERT_TRUE(lines.has_value());
    EXPECT_TRUE(lines->empty());
}

TEST_F(DayClose, EodWriteOffRoute) {
    level("bread", 5);
    level("cake", -2);
    level("bread", 4, "out-2");
    // With no outlet in the body, the request works on out-1 alone. Empty notes count as absent,
    // so the default note is written.
    auto r = post("/inventory/eod-writeoff", R"({"notes":""})");
    ASSERT_EQ(r.status, 200u) << r.body;
    const json body = r.json();
    // The count covers write-offs only; cake's reset is listed separately and not added.
    EXPECT_EQ(body["count"], 1);
    ASSERT_EQ(body["zeroed"].size(), 1u);
    // nlohmann::json sorts object keys when it dumps, so this pins the exact fields and values but
    // not their order in the response.
    EXPECT_EQ(body["zeroed"][0].dump(),
              R"({"item_id":"bread","item_name":"Bread","outlet_id":"out-1","quantity_zeroed":5.0,"unit":"pcs"})");
    ASSERT_EQ(body["reset_to_zero"].size(), 1u);
    EXPECT_EQ(body["reset_to_zero"][0]["quantity_zeroed"], -2.0);
    EXPECT_EQ(movement("bread", "eod_writeoff")["notes"], "EOD write-off \u2013 daily item");
    EXPECT_EQ(level_of("bread"), 0.0);
    EXPECT_EQ(level_of("cake"), 0.0);
    EXPECT_EQ(level_of("bread", "out-2"), 4.0);  // another outlet, not in scope

    // Naming one outlet and asking for all of them contradict each other, so the request is
    // refused instead of one being preferred.
    auto ambiguous = post("/inventory/eod-writeoff", R"({"outlet_id":"out-1","all_outlets":true})");
    EXPECT_EQ(ambiguous.status, 400u);
    EXPECT_EQ(ambiguous.json()["error"], "AMBIGUOUS_SCOPE");

    // All outlets: out-2's bread now, and nothing again at out-1 (already 0).
    auto all = post("/inventory/eod-writeoff", R"({"all_outlets":true,"outlet_id":""})");
    // An empty outlet_id counts as absent and does not clash with all_outlets.
    ASSERT_EQ(all.status, 200u) << all.body;
    EXPECT_EQ(all.json()["count"], 1);
    EXPECT_EQ(level_of("bread", "out-2"), 0.0);
}

}  // namespace
}  // namespace plivon::inventory_test
