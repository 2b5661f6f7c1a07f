// Closing the business day by hand: the refusals, the six figures, the
// stale days closed on the way and the daily-item stock it zeroes.

#include <cstdint>
#include <optional>
#include "business_day_fixture.hpp"
#include "support/http_client.hpp"

namespace plivon::business_day_test {
namespace {

using nlohmann::json;

// Closes a business day through PUT /sessions/{id}/close and checks the reply together with the
// rows it leaves in the database. SetUp fixes the clock at 21:00 UTC on 2025-03-14, signs in as
// owner and opens s-1 for that day. A test then adds its bills, payments, drawers, stock or older
// sessions, which have to be in the tables before close() runs. Accepted closes are read back
// column by column through figure(), while refused ones compare a writes() total taken before and
// after the call.
class DayClose : public BusinessDayFixture {
protected:
    // The base set-up has to run first, since the calls after it build on the fixture. The pinned
    // time comes back as closed_at and as the audit row's created_at, so moving it means changing
    // those expectations too.
    void SetUp() override {
        BusinessDayFixture::SetUp();
        pin("2025-03-14T21:00:00Z");
        as("owner");
        session("s-1", "2025-03-14");
    }
    test::HttpResponse close(const std::string& id = "s-1", const std::string& body = "{}") {
        return put("/sessions/" + id + "/close", body);
    }
    // The column name is joined into the SQL because a bound parameter can't stand for an
    // identifier; the id is bound. The cast lets the integer total_orders be read as a double like
    // the rest. NULL survives the cast and gives nullopt, which keeps "no figure stored" apart
    // from a stored 0.0.
    std::optional<double> figure(const std::string& column, const std::string& id = "s-1") {
        return nullable<double>("SELECT CAST(" + column + " AS REAL) FROM business_sessions WHERE id = ?", id);
    }
    // Everything a refused close must leave untouched.
    std::int64_t writes() {
        // One sum is enough to compare before and after, as a close adds audit, sync and stock
        // rows and turns sessions to closed. It counts rows and not their contents, so a changed
        // stock quantity has to be checked separately.
        return count(
            "SELECT (SELECT COUNT(*) FROM audit_log) + (SELECT COUNT(*) FROM pending_sync) + "
            "(SELECT COUNT(*) FROM inventory_transactions) + "
            "(SELECT COUNT(*) FROM business_sessions WHERE status = 'closed')");
    }
};

TEST_F(DayClose, AnEmptyDayClosesWithZeroFigures) {
    const auto r = close();
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"id":"s-1","business_id":"biz-1","outlet_id":"out-1","business_date":"2025-03-14",)"
                      R"("shift_name":null,"status":"closed","opened_at":"2025-03-14T08:00:00.000Z",)"
                      R"("closed_at":"2025-03-14T21:00:00.000Z","opened_by":null,"closed_by":"user-owner",)"
                      R"("written_off":[],"reset_to_zero":[]})");
    // A day without sales must store real zeros: a NULL column would come back as nullopt and fail
    // the comparison with 0.0.
    for (const char* column :
         {"total_sales", "total_orders", "total_bills", "total_tax", "total_discount", "cash_in_hand"}) {
        EXPECT_EQ(figure(column), 0.0) << column;
    }
    // figure() casts to REAL and would hide the storage type, so typeof looks at the stored value
    // itself.
    EXPECT_EQ(scalar("SELECT typeof(total_orders) FROM business_sessions"), "integer");
    EXPECT_EQ(scalar("SELECT action || '|' || actor_id || '|' || outlet_id || '|' || created_at FROM audit_log "
                     "WHERE entity_id = 's-1'"),
              "session_closed|user-owner|out-1|2025-03-14T21:00:00.000Z");
    EXPECT_EQ(pending("business_session", "s-1"), 1);

    // A second close finds nothing open.
    const auto again = close();
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(again.body, R"({"error":"Session not found or already closed"})");
    // Still one audit row, so the refused second close logged nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 1);
}

// Each row differs from a plain paid bill in one respect, and the amounts are chosen so that a
// wrongly included row shifts a total. The unpaid bill with deferred_at set doesn't block the
// close.
TEST_F(DayClose, TheSixFiguresCountWhatTheDaySold) {
    bill("paid", "2025-03-14", "paid", 100, 100);
    run("UPDATE bills SET total_tax_amount = 10, discount_amount = 5 WHERE id = 'paid'");
    // Total 40 with 10 paid: sales take the full 40, while cash takes the 10 that was handed over.
    bill("deferred", "2025-03-14", "unpaid", 40, 10);
    run("UPDATE bills SET deferred_at = '2025-03-14T20:00:00Z', total_tax_amount = 2 WHERE id = 'deferred'");
    bill("voided", "2025-03-14", "cancelled", 70, 70);
    run("UPDATE bills SET cancelled_at = '2025-03-14T20:00:00Z' WHERE id = 'voided'");
    bill("deleted", "2025-03-14", "paid", 30, 30);
    run("UPDATE bills SET deleted_at = '2025-03-14T20:00:00Z' WHERE id = 'deleted'");
    bill("refund", "2025-03-14", "paid", -20, -20);
    bill("yesterday", "2025-03-13", "paid", 55, 55);
    bill("elsewhere", "2025-03-14", "paid", 65, 65, "out-2");
    payment("paid", 60, "cash", "2025-03-14");
    payment("paid", 40, "card", "2025-03-14");
    // The mixed spellings "Cash" and "CASH" check that the payment method is matched without
    // regard to case.
    payment("deferred", 10, "Cash", "2025-03-14");
    payment("voided", 70, "cash", "2025-03-14");
    payment("refund", -20, "cash", "2025-03-14");
    payment("yesterday", 55, "CASH", "2025-03-14");  // settled today: today's cash
    payment("elsewhere", 65, "cash", "2025-03-14");
    run("INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, business_date, deleted_at) "
        "VALUES ('gone', 'biz-1', 'paid', 999, 'cash', '2025-03-14', '2025-03-14T20:00:00Z')");
    // The three statuses, cancelled and draft included, all count towards total_orders.
    for (const char* status : {"billed", "cancelled", "draft"}) {
        run("INSERT INTO orders (id, business_id, outlet_id, order_number, status, business_date) "
            "VALUES (?, 'biz-1', 'out-1', ?, ?, '2025-03-14')",
            std::string("o-") + status, std::string(status), std::string(status));
    }

    ASSERT_EQ(close().status, 200u);
    // 100 from the paid bill plus 40 from the deferred one. The voided, deleted and negative bills
    // stay out, as do those of another date or outlet, which is also why total_bills is 2.
    EXPECT_EQ(figure("total_sales"), 140.0);
    EXPECT_EQ(figure("total_bills"), 2.0);
    EXPECT_EQ(figure("total_tax"), 12.0);
    EXPECT_EQ(figure("total_discount"), 5.0);
    EXPECT_EQ(figure("total_orders"), 3.0);
    // 60 + 10 + 55, the last from yesterday's bill because a payment counts by its own
    // business_date. The card payment, the deleted 999, the other outlet's 65 and the payments on
    // the voided and refund bills are left out.
    EXPECT_EQ(figure("cash_in_hand"), 125.0);
}

// An older open day and daily-item stock are set up because a successful close would change both.
// The refusal must leave them as they were.
TEST_F(DayClose, UnresolvedBillsRefuseAndUndoEverything) {
    session("old", "2025-03-12");
    run("INSERT INTO items (id, business_id, name, unit, daily_item) VALUES ('bread', 'biz-1', 'Bread', 'pcs', 1)");
    run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit, updated_at) "
        "VALUES ('lvl', 'biz-1', 'out-1', 'bread', 4, 'pcs', '2025-03-12T08:00:00Z')");
    // The total is 50 and 60 is paid, so the balance would be -10. The reply reports unpaid_total
    // as 0.0, yet the bill still counts as unresolved because its status is partial.
    bill("open", "2025-03-14", "partial", 50, 60);  // paid beyond its total, still not settled
    const std::int64_t before = writes();

    const auto r = close();
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"code":"unresolved_bills","error":"Some bills on this day are neither paid, voided, )"
                      R"(nor carried forward","unpaid_count":1,"unpaid_total":0.0})");
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(status_of("old"), "open");
    EXPECT_EQ(status_of("s-1"), "open");
    // Checked directly because writes() doesn't see a quantity updated in place.
    EXPECT_EQ(scalar<double>("SELECT current_quantity FROM inventory_levels"), 4.0);
}

TEST_F(DayClose, OpenDrawersRefuseOnlyWhenAsked) {
    // d-3 is locked and d-4 belongs to out-2, which leaves d-1 and d-2 for the expected open_count
    // of 2.
    drawer("d-1", "2025-03-14", false);
    drawer("d-2", "2025-03-14", false);
    drawer("d-3", "2025-03-14", true);
    drawer("d-4", "2025-03-14", false, "out-2");
    const std::int64_t before = writes();
    const auto r = close("s-1", R"({"refuse_if_drawers_open":true,"notes":"x"})");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"code":"other_drawers_open","error":"Other cash drawers on this day are still open",)"
                      R"("open_count":2})");
    EXPECT_EQ(writes(), before);

    // An explicit null is refused for the flag but accepted for notes. Leaving the flag out lets
    // the close through with drawers still open.
    EXPECT_EQ(close("s-1", R"({"refuse_if_drawers_open":null})").status, 422u);
    ASSERT_EQ(close("s-1", R"({"notes":null})").status, 200u);
    // d-1, d-2 and d-4 remain unlocked: closing the day doesn't lock drawers.
    EXPECT_EQ(count("SELECT COUNT(*) FROM staff_cash_shifts WHERE locked_at IS NULL"), 3);
}

TEST_F(DayClose, OlderOpenDaysCloseFirstWithoutFiguresAndTheirStockWrittenOff) {
    session("old", "2025-03-12");
    // The outlet keeps stale leftovers for review, but a close by hand
    // writes them off.
    run("UPDATE outlets SET settings = '{\"unclosed_day_writeoff\":\"review\"}' WHERE id = 'out-1'");
    run("INSERT INTO items (id, business_id, name, unit, daily_item) VALUES ('bread', 'biz-1', 'Bread', 'pcs', 1)");
    run("INSERT INTO items (id, business_id, name, unit, daily_item) VALUES ('cake', 'biz-1', 'Cake', 'pcs', 1)");
    run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit, updated_at) "
        "VALUES ('lvl-b', 'biz-1', 'out-1', 'bread', 4, 'pcs', '2025-03-12T08:00:00Z')");
    run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit, updated_at) "
        "VALUES ('lvl-c', 'biz-1', 'out-1', 'cake', -2, 'pcs', '2025-03-12T08:00:00Z')");

    const auto r = close();
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(status_of("old"), "closed");
    // A day closed on the way keeps NULL figures, unlike s-1, whose total_sales is a stored 0.0.
    EXPECT_FALSE(figure("total_sales", "old").has_value());
    EXPECT_FALSE(figure("cash_in_hand", "old").has_value());
    EXPECT_EQ(figure("total_sales"), 0.0);
    EXPECT_EQ(scalar("SELECT action FROM audit_log WHERE entity_id = 'old'"), "session_auto_closed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM kept_day_leftovers"), 0);
    // The older day's close took the stock: today's close finds nothing left.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions WHERE notes LIKE '%2025-03-12%'"), 1);
    const json body = r.json();
    EXPECT_TRUE(body["written_off"].empty());
    EXPECT_TRUE(body["reset_to_zero"].empty());
}

// The sign of the quantity picks the list: bread at 4 is written off, cake at -2 is reset to zero.
// quantity_zeroed holds the quantity from before the change, with its sign.
TEST_F(DayClose, StockLinesSplitIntoWrittenOffAndReset) {
    run("INSERT INTO items (id, business_id, name, unit, daily_item) VALUES ('bread', 'biz-1', 'Bread', 'pcs', 1)");
    run("INSERT INTO items (id, business_id, name, unit, daily_item) VALUES ('cake', 'biz-1', 'Cake', 'pcs', 1)");
    run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit, updated_at) "
        "VALUES ('lvl-b', 'biz-1', 'out-1', 'bread', 4, 'pcs', '2025-03-14T08:00:00Z')");
    run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit, updated_at) "
        "VALUES ('lvl-c', 'biz-1', 'out-1', 'cake', -2, 'pcs', '2025-03-14T08:00:00Z')");
    const auto r = close();
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_NE(r.body.find(R"("written_off":[{"item_id":"bread","item_name":"Bread","quantity_zeroed":4.0,)"
                          R"("unit":"pcs","outlet_id":"out-1"}],"reset_to_zero":[{"item_id":"cake","item_name":"Cake",)"
                          R"("quantity_zeroed":-2.0,"unit":"pcs","outlet_id":"out-1"}]})"),
              std::string::npos)
        << r.body;
    // Both levels end at exactly 0, the negative one included.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels WHERE current_quantity = 0"), 2);
}

TEST_F(DayClose, SessionsOfOtherBusinessesAndOtherTerminals) {
    session("x", "2025-03-14", "open", "out-9", "", "biz-2");
    // Another business's session answers 404, the same status as one already closed, and not 403.
    EXPECT_EQ(close("x").status, 404u);
    EXPECT_EQ(status_of("x"), "open");

    session("s-2", "2025-03-14", "open", "out-2");
    // Pairing comes after the first check, so the 403 for s-2 results from the terminal being tied
    // to out-1. The final close of s-1 shows that the paired outlet still works.
    pair_to("out-1");
    const auto r = close("s-2");
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(json::parse(r.body)["error"], "OUTLET_NOT_THIS_TERMINAL");
    EXPECT_EQ(status_of("s-2"), "open");
    EXPECT_EQ(close("s-1").status, 200u);
}

}  // namespace
}  // namespace plivon::business_day_test
