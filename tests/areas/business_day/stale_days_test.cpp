// The till closing forgotten earlier days by itself: order, who closes,
// what happens to the days' leftovers, and the audit and outbox rows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "business_day_fixture.hpp"

#include "areas/business_day/service.hpp"
#include "db/transaction.hpp"

namespace plivon::business_day_test {
namespace {

// Calls the business_day functions straight on a database transaction, so a test sees the returned
// count and the rows written, with no HTTP status in between.
class StaleDays : public BusinessDayFixture {
protected:
    // The 6 pieces of bread are the figure later expectations start from: 3 after sales of 1 and
    // 2, still 6 when kept unsold, 0 when written off.
    void SetUp() override {
        BusinessDayFixture::SetUp();
        // Pinned to the same instant as the default `now` of close_stale, so the clock and the
        // passed time agree unless a test passes another.
        pin("2025-05-07T10:00:00Z");
        run("INSERT INTO items (id, business_id, name, unit, daily_item) VALUES ('bread', 'biz-1', 'Bread', 'pcs', 1)");
        run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit, updated_at) "
            "VALUES ('lvl', 'biz-1', 'out-1', 'bread', 6, 'pcs', '2025-05-01T08:00:00Z')");
    }
    // The close as the callers run it: on their own write transaction.
    std::int64_t close_stale(const std::optional<std::string>& closer = std::nullopt,
                             business_day::StaleLeftovers leftovers = business_day::StaleLeftovers::by_setting,
                             const std::string& now = "2025-05-07T10:00:00.000Z") {
        // The close takes a connection and leaves the transaction to its caller, so the helper has
        // to begin and commit one itself.
        auto tx = db::begin_immediate(server_->pool());
        EXPECT_TRUE(tx.has_value());
        auto n = business_day::close_stale_open_sessions_tx(tx->conn(), "biz-1", "out-1", "2025-05-07", now,
                                                            std::string("user-manager"), closer, leftovers);
        // The error text is read behind the check because a result that holds a value has no error
        // to ask for.
        EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().text());
        EXPECT_TRUE(tx->commit().has_value());
        // -1 cannot be a number of closed sessions, so a failed close also fails the caller's
        // comparison.
        return n ? *n : -1;
    }
    // Builds the chain from bill to order to order line for one date. The ids come from the date,
    // for example "line-2025-05-03", so call it once per date in a test. The bill total stays 50
    // whatever the quantity.
    void unpaid_bread(const std::string& date, double qty) {
        const std::string bill_id = "bill-" + date;
        bill(bill_id, date, "unpaid", 50, 0);
        run("INSERT INTO orders (id, business_id, outlet_id, bill_id, order_number, status, business_date) "
            "VALUES (?, 'biz-1', 'out-1', ?, '1', 'billed', ?)",
            "order-" + date, bill_id, date);
        run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, created_at) "
            "VALUES (?, 'biz-1', ?, 'bread', 'Bread', ?, ?)",
            "line-" + date, "order-" + date, qty, date + "T12:00:00.000Z");
    }
    // Replaces the whole settings text of out-1 and does not merge keys into it.
    void settings(const std::string& json) { run("UPDATE outlets SET settings = ? WHERE id = 'out-1'", json); }
};

// The four sessions each miss one condition for being stale: dated today, dated later, already
// closed, or belonging to another outlet.
TEST_F(StaleDays, NothingStaleWritesNothing) {
    session("today", "2025-05-07");
    session("later", "2025-05-09");
    session("closed", "2025-05-01", "closed");
    session("elsewhere", "2025-05-01", "open", "out-2");
    EXPECT_EQ(close_stale(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);
    // The three are today, later and elsewhere; the fourth was inserted closed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM business_sessions WHERE status = 'open'"), 3);
}

// The newer day is inserted first, so closing in insertion order would put 5 May ahead and fail
// the checks on audit and count rows.
TEST_F(StaleDays, TwoOldDaysKeepTheirLeftoversOldestFirstThenClose) {
    session("may5", "2025-05-05", "open", "out-1", "2025-05-05T08:00:00.000Z");
    session("may3", "2025-05-03", "open", "out-1", "2025-05-03T08:00:00.000Z");
    unpaid_bread("2025-05-03", 1);
    unpaid_bread("2025-05-05", 2);

    // The outlet has been given no settings text in this test, and under by_setting that keeps the
    // leftovers.
    EXPECT_EQ(close_stale(), 2);
    // Audit rows in the order the sessions closed: 3 May, then 5 May.
    const auto actions = server_->pool().query_all<std::string>(
        "SELECT entity_id || ':' || action || ':' || actor_id || ':' || created_at FROM audit_log ORDER BY rowid");
    ASSERT_TRUE(actions.has_value());
    EXPECT_EQ(*actions, (std::vector<std::string>{"may3:session_auto_closed:user-manager:2025-05-07T10:00:00.000Z",
                                                  "may5:session_auto_closed:user-manager:2025-05-07T10:00:00.000Z"}));
    // With no closer passed, closed_by stays NULL; the user is named only as the actor of the
    // audit rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM business_sessions WHERE status = 'closed' AND closed_by IS NULL "
                    "AND closed_at = '2025-05-07T10:00:00.000Z'"),
              2);
    // One outbox row per closed session, so neither close goes unsent or is queued twice.
    EXPECT_EQ(pending("business_session", "may3"), 1);
    EXPECT_EQ(pending("business_session", "may5"), 1);

    // Both days kept for review; only the newest still waits.
    EXPECT_EQ(scalar("SELECT resolution FROM kept_day_leftovers WHERE business_date = '2025-05-03'"), "superseded");
    // Read through nullable because a day still waiting has a NULL resolution, which is a
    // different thing from a missing row.
    EXPECT_FALSE(nullable("SELECT resolution FROM kept_day_leftovers WHERE business_date = '2025-05-05'").has_value());
    // The unpaid sales were deducted, and each day got its count row, 3 May
    // first (3 pieces left of 6 after 1 sold ... then 2 more on 5 May).
    EXPECT_EQ(scalar<double>("SELECT current_quantity FROM inventory_levels"), 3.0);
    // Traced from 6 pieces: 6 - 1 leaves 5 before the 3 May count, and 5 - 2 leaves 3 before the 5
    // May count. The change is 0.0 since kept stock is counted but not removed. The rows carry the
    // last millisecond of their own business day, not the time of the close.
    const auto counts = server_->pool().query_all<std::string>(
        "SELECT created_at || ' ' || quantity_before || ' ' || quantity_change FROM inventory_transactions "
        "WHERE transaction_type = 'eod_writeoff' ORDER BY rowid");
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(*counts,
              (std::vector<std::string>{"2025-05-03T23:59:59.999Z 5.0 0.0", "2025-05-05T23:59:59.999Z 3.0 0.0"}));
}

// This entry point takes neither a closer nor a leftovers choice. It tells the days apart by their
// bills: 3 May has one unpaid and closes with no closer, 5 May has none and closes in the user's
// name.
TEST_F(StaleDays, TheRolloverClosesPaidDaysInItsOwnName) {
    settings(R"({"unclosed_day_writeoff":"auto"})");
    session("may3", "2025-05-03");
    session("may5", "2025-05-05");
    // The bill has no order lines, so it marks the day as unpaid without giving the stock step
    // bread to deduct; that is why the quantity stays 6.
    bill("owed", "2025-05-03", "unpaid", 20, 0);
    {
        auto tx = db::begin_immediate(server_->pool());
        auto n = business_day::auto_close_stale_sessions(tx->conn(), "biz-1", "out-1", "2025-05-07",
                                                         "2025-05-07T10:00:00.000Z", std::string("user-manager"));
        // Stops the test here on an error, since the next line reads the value.
        ASSERT_TRUE(n.has_value()) << n.error().text();
        EXPECT_EQ(*n, 2);
        ASSERT_TRUE(tx->commit().has_value());
    }
    EXPECT_FALSE(nullable("SELECT closed_by FROM business_sessions WHERE id = 'may3'").has_value());
    EXPECT_EQ(scalar("SELECT closed_by FROM business_sessions WHERE id = 'may5'"), "user-manager");
    EXPECT_EQ(scalar("SELECT action FROM audit_log WHERE entity_id = 'may3'"), "session_auto_closed");
    EXPECT_EQ(scalar("SELECT action FROM audit_log WHERE entity_id = 'may5'"), "session_closed");
    // The audit actor is the user on both rows, even for the day whose closed_by is NULL.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE actor_id = 'user-manager'"), 2);
    // Kept for review although the outlet writes off: nothing leaves the
    // shelf, and the newer day waits.
    EXPECT_EQ(scalar<double>("SELECT current_quantity FROM inventory_levels"), 6.0);
    // Not even a zero-change count row appears, unlike the two-day test above, where bread had
    // been sold on both days.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), 0);
    EXPECT_EQ(scalar("SELECT resolution FROM kept_day_leftovers WHERE business_date = '2025-05-03'"), "superseded");
    EXPECT_FALSE(nullable("SELECT resolution FROM kept_day_leftovers WHERE business_date = '2025-05-05'").has_value());
}

// Under by_setting the value has to be exactly "auto" to write off; "Auto" counts as review. An
// explicit write_off or keep wins over the setting in both directions.
TEST_F(StaleDays, TheOutletSettingDecidesUnlessTheCallerDoes) {
    using business_day::StaleLeftovers;
    struct Case {
        const char* settings;
        StaleLeftovers leftovers;
        bool written_off;
    } cases[] = {{R"({"unclosed_day_writeoff":"auto"})", StaleLeftovers::by_setting, true},
                 {R"({"unclosed_day_writeoff":"Auto"})", StaleLeftovers::by_setting, false},
                 {R"({"unclosed_day_writeoff":"review"})", StaleLeftovers::by_setting, false},
                 {"{}", StaleLeftovers::by_setting, false},
                 {R"({"unclosed_day_writeoff":"review"})", StaleLeftovers::write_off, true},
                 {"{}", StaleLeftovers::write_off, true},
                 {R"({"unclosed_day_writeoff":"auto"})", StaleLeftovers::keep, false},
                 {R"({"unclosed_day_writeoff":"review"})", StaleLeftovers::keep, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.settings) + " leftovers " + std::to_string(static_cast<int>(c.leftovers)));
        // The cases share one database and reuse the session id "old", and the checks count whole
        // tables, so each round has to start without the rows of the last. The quantity goes back
        // to 6 because a write-off leaves it at 0.
        run("DELETE FROM business_sessions");
        run("DELETE FROM kept_day_leftovers");
        run("DELETE FROM inventory_transactions");
        run("UPDATE inventory_levels SET current_quantity = 6");
        settings(c.settings);
        session("old", "2025-05-05");
        EXPECT_EQ(close_stale(std::nullopt, c.leftovers), 1);
        // No bread is sold in these cases, so the quantity ends at exactly 0 or 6.
        EXPECT_EQ(scalar<double>("SELECT current_quantity FROM inventory_levels"), c.written_off ? 0.0 : 6.0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM kept_day_leftovers"), c.written_off ? 0 : 1);
    }
}

// Stock is settled per date and sessions are closed one by one: one leftovers row, but two audit
// rows. Passing a closer also turns the action into session_closed and fills closed_by.
TEST_F(StaleDays, TwoSessionsOfOneDateShareOneStockStep) {
    session("a", "2025-05-05", "open", "out-1", "2025-05-05T08:00:00.000Z");
    session("b", "2025-05-05", "open", "out-1", "2025-05-05T09:00:00.000Z");
    EXPECT_EQ(close_stale(std::string("user-manager")), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM kept_day_leftovers"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'session_closed'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM business_sessions WHERE closed_by = 'user-manager'"), 2);
}

// The time is not a parsing precondition: text that is no timestamp still closes the day and lands
// unchanged in both columns.
TEST_F(StaleDays, AnUnreadableNowIsStoredAsGiven) {
    session("old", "2025-05-05");
    EXPECT_EQ(close_stale(std::nullopt, business_day::StaleLeftovers::by_setting, "not a time"), 1);
    EXPECT_EQ(scalar("SELECT closed_at FROM business_sessions"), "not a time");
    EXPECT_EQ(scalar("SELECT created_at FROM audit_log"), "not a time");
}

TEST_F(StaleDays, AFailureLeavesTheCallersTransactionToRollBack) {
    session("may3", "2025-05-03");
    // Dates compare as text: "2025-05-05x" is below "2025-05-07" at the last digit, so it counts
    // as stale and comes up after 3 May has been handled.
    session("bad", "2025-05-05x");  // sorts after 3 May and before today
    {
        // There is no commit in this block. Leaving it drops the transaction, which is what undoes
        // the work on 3 May.
        auto tx = db::begin_immediate(server_->pool());
        auto n = business_day::close_stale_open_sessions_tx(tx->conn(), "biz-1", "out-1", "2025-05-07",
                                                            "2025-05-07T10:00:00.000Z", std::nullopt, std::nullopt,
                                                            business_day::StaleLeftovers::by_setting);
        ASSERT_FALSE(n.has_value());
        EXPECT_NE(n.error().text().find("not a business date: 2025-05-05x"), std::string::npos) << n.error().text();
    }
    // Had the close committed by itself, 3 May would be closed here and its leftovers row would
    // exist.
    EXPECT_EQ(status_of("may3"), "open");
    EXPECT_EQ(count("SELECT COUNT(*) FROM kept_day_leftovers"), 0);
}

}  // namespace
}  // namespace plivon::business_day_test
