// The closing count at shift change, the stale-day count and the kept-day
// leftovers, through the real server.

#include <optional>
#include <string>
#include "inventory_fixture.hpp"

namespace plivon::inventory_test {
namespace {

using nlohmann::json;

// Takes stock counts through the server's routes and reads the outcome back from the transaction
// list, the levels and the tables. The tests cover the count at shift change, the count for an
// earlier day still open, and the answer to leftovers of a day already closed. Each flow depends
// on rows put in beforehand: a mode setting and flagged items for the first, an open session for
// the second, a kept_day_leftovers row for the third. All tests start from the same shift, opened
// on 2025-03-13 by staff-1.
class Counts : public InventoryFixture {
protected:
    void SetUp() override {
        InventoryFixture::SetUp();
        // The name matters: the stale-day count writes it into the note of its movement.
        seed().staff({.id = "staff-1", .name = "Asha", .code = "A1"});
        // Inserted without locked_at; the refusals test fills that column to turn the same shift
        // into a closed one.
        run("INSERT INTO staff_cash_shifts (id, business_id, outlet_id, staff_id, opened_at, business_date) "
            "VALUES ('shift-1', 'biz-1', 'out-1', 'staff-1', '2025-03-13T08:00:00Z', '2025-03-13')");
    }
    // The id is made from the key, so setting a key again replaces its row. The value is stored
    // raw, and any JSON quotes are up to the caller.
    void setting(const std::string& key, const std::string& value) {
        run("INSERT OR REPLACE INTO settings (id, business_id, key, value) VALUES (?, 'biz-1', ?, ?)", "set-" + key,
            key, value);
    }
    // The id joins date and status, as in sess-2025-03-13open, so one date can have rows of
    // different status, but not the same pair twice.
    void open_session(const std::string& date, const std::string& status = "open") {
        run("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, status) "
            "VALUES (?, 'biz-1', 'out-1', ?, ?)",
            "sess-" + date + status, date, status);
    }
};

TEST_F(Counts, ClosingCountAtShiftChange) {
    // Stored with quotes and outer spaces on purpose: the sheet must still report skippable, and
    // the quoted "true" below must read as a true flag. The refusals test stores the bare word
    // required.
    setting("closing_count_mode", " \"skippable\" ");
    setting("count_stock_at_shift_change", "\"true\"");
    // Only flagged items appear on the sheet. Cake is flagged but gets no level, and must be
    // listed all the same.
    run("UPDATE items SET count_at_close = 1 WHERE id IN ('milk', 'cake')");
    level("milk", 5);

    auto sheet = get("/inventory/closing-count?shift_id=shift-1");
    ASSERT_EQ(sheet.status, 200u) << sheet.body;
    EXPECT_EQ(sheet.body, R"({"mode":"skippable","count_at_shift_change":true,"items":[)"
                          R"({"item_id":"cake","name":"Cake","unit":"pcs","status":null},)"
                          R"({"item_id":"milk","name":"Milk","unit":"l","status":null}]})");

    // Milk has a number and is counted; cake has only a note, which the skippable mode takes as a
    // skip. The lines go in milk first, yet the answer lists cake first, as the sheet does.
    auto r = post("/inventory/closing-count",
                  R"({"shift_id":"shift-1","counts":[{"item_id":"milk","counted":3,"note":" ok "},)"
                  R"({"item_id":"cake","note":"  no time  "}]})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"items":[{"item_id":"cake","name":"Cake","status":"skipped","unit":"pcs"},)"
                      R"({"item_id":"milk","name":"Milk","status":"counted","unit":"l"}]})");
    const json milk = get("/inventory/transactions?item_id=milk").json()[0];
    EXPECT_EQ(milk["transaction_type"], "count_variance");
    EXPECT_EQ(milk["quantity_before"], 5.0);
    // The change is counted minus before: 3 - 5 = -2.
    EXPECT_EQ(milk["quantity_change"], -2.0);
    EXPECT_EQ(milk["quantity_after"], 3.0);
    EXPECT_EQ(milk["reference_type"], "cash_shift");
    EXPECT_EQ(milk["reference_id"], "shift-1");
    EXPECT_EQ(milk["notes"], "ok");
    const json cake = get("/inventory/transactions?item_id=cake").json()[0];
    EXPECT_EQ(cake["transaction_type"], "count_skipped");
    EXPECT_EQ(cake["notes"], "no time");
    EXPECT_EQ(level_of("milk"), 3.0);
    // A skip leaves a movement carrying its reason but creates no level row, so an uncounted item
    // does not turn into a stock of zero.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels WHERE item_id = 'cake'"), 0);
}

TEST_F(Counts, ClosingCountRefusalsLeaveNothing) {
    run("UPDATE items SET count_at_close = 1 WHERE id = 'milk'");
    level("milk", 5);
    // No mode is set yet, so even an empty count is refused.
    auto off = post("/inventory/closing-count", R"({"shift_id":"shift-1","counts":[]})");
    EXPECT_EQ(off.status, 409u);
    EXPECT_EQ(off.json()["code"], "closing_count_off");

    setting("closing_count_mode", "required");
    struct Case {
        const char* counts;
        unsigned status;
        const char* code;
    };
    // Bread is not flagged and its count is negative too; the answer not_counted_item shows which
    // check wins. The last case opens with a valid count of milk, which must not be kept when the
    // second line fails.
    const Case cases[] = {
        {R"([{"item_id":"milk","counted":-0.5}])", 400, "invalid_count"},
        {R"([{"item_id":"bread","counted":-1}])", 400, "not_counted_item"},
        {R"([{"item_id":"milk","counted":1},{"item_id":"milk","note":"x"}])", 400, "count_required"},
    };
    for (const Case& c : cases) {
        auto r = post("/inventory/closing-count", std::string(R"({"shift_id":"shift-1","counts":)") + c.counts + "}");
        EXPECT_EQ(r.status, c.status) << c.counts;
        EXPECT_EQ(r.json()["code"], c.code) << r.body;
    }
    // Checked once after the loop: a line saved by any of the cases would leave a movement or move
    // milk away from 5.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), 0);
    EXPECT_EQ(level_of("milk"), 5.0);

    auto missing = post("/inventory/closing-count", R"({"shift_id":"nope","counts":[]})");
    EXPECT_EQ(missing.status, 404u);
    run("UPDATE staff_cash_shifts SET locked_at = '2025-03-14T09:00:00Z' WHERE id = 'shift-1'");
    EXPECT_EQ(get("/inventory/closing-count?shift_id=shift-1").json()["code"], "shift_closed");
}

TEST_F(Counts, StaleDayCountThenKeptForReview) {
    // 2025-03-13 was never closed; today (2025-03-14) is open too.
    open_session("2025-03-13");
    // Both levels are dated within the day being counted, before its end.
    level("bread", 6, "out-1", "biz-1", "2025-03-13T08:00:00Z");
    level("cake", 3, "out-1", "biz-1", "2025-03-13T08:00:00Z");
    // This cashier holds cash_shifts:operate alone, which is enough for the count. The link to
    // staff-1 is where the name in the note comes from.
    as("cashier", {"cash_shifts:operate"}, "biz-1", std::string("out-1"), "staff-1");

    // The count of 4.0004 is rounded before use, so the change is 4.0 - 6.0 = -2.0 and not
    // -1.9996. Cake is left out of the lines; it keeps its 3.0 and still appears in the answer.
    auto r = post("/inventory/stale-day-count",
                  R"({"business_date":"2025-03-13","lines":[{"item_id":"bread","counted":4.0004}]})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"business_date":"2025-03-13","items":[)"
                      R"({"item_id":"bread","item_name":"Bread","unit":"pcs","level":4.0,"at_day_end":4.0},)"
                      R"({"item_id":"cake","item_name":"Cake","unit":"pcs","level":3.0,"at_day_end":3.0}]})");
    // The switch lasts for the rest of the test, which is why the leftovers are later resolved by
    // user-owner.
    as("owner");
    const json row = get("/inventory/transactions?item_id=bread").json()[0];
    EXPECT_EQ(row["transaction_type"], "count_variance");
    EXPECT_EQ(row["quantity_before"], 6.0);
    EXPECT_EQ(row["quantity_after"], 4.0);
    EXPECT_EQ(row["quantity_change"], -2.0);
    // The request names no shift; the server finds the one to refer to.
    EXPECT_EQ(row["reference_id"], "shift-1");
    EXPECT_EQ(row["notes"], "Counted for 2025-03-13 by Asha");
    // Dated back to the end of the counted day, one millisecond before the 23:59:59.999 used by a
    // write-off, so the count sorts ahead of a write-off for the same day.
    EXPECT_EQ(row["created_at"], "2025-03-13T23:59:59.998Z");
    EXPECT_EQ(level_of("bread"), 4.0);

    // The till closes the day by itself and keeps the leftovers for review.
    run("INSERT INTO kept_day_leftovers (id, business_id, outlet_id, business_date, closed_at) "
        "VALUES ('k-13', 'biz-1', 'out-1', '2025-03-13', '2025-03-14T09:00:00.000Z')");
    auto kept = get("/inventory/kept-day");
    ASSERT_EQ(kept.status, 200u) << kept.body;
    // The inserted row holds no items, so these come from the stock itself. Bread shows the
    // counted 4.0, not the earlier 6.0, and the total is 4.0 + 3.0 = 7.0.
    EXPECT_EQ(kept.body, R"({"business_date":"2025-03-13","closed_at":"2025-03-14T09:00:00.000Z","items":[)"
                         R"({"item_id":"bread","item_name":"Bread","unit":"pcs","left":4.0},)"
                         R"({"item_id":"cake","item_name":"Cake","unit":"pcs","left":3.0}],"total":7.0})");

    // Keeping records who answered and adds an audit entry, but writes nothing off, so bread stays
    // at 4.0.
    auto keep = post("/inventory/kept-day/keep", R"({"business_date":"2025-03-13"})");
    ASSERT_EQ(keep.status, 200u) << keep.body;
    EXPECT_EQ(keep.body, R"({"business_date":"2025-03-13","written_off":[]})");
    EXPECT_EQ(scalar("SELECT resolution FROM kept_day_leftovers WHERE id = 'k-13'"), "kept");
    EXPECT_EQ(scalar("SELECT resolved_by FROM kept_day_leftovers WHERE id = 'k-13'"), "user-owner");
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'day_leftovers_kept'"), 1);
    EXPECT_EQ(level_of("bread"), 4.0);
    EXPECT_EQ(get("/inventory/kept-day").body, "null");
    // A day takes one answer: after keep, the opposite choice is refused as well.
    auto again = post("/inventory/kept-day/write-off", R"({"business_date":"2025-03-13"})");
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.body, R"({"code":"already_answered","error":"Someone already answered this day's leftovers"})");
}

TEST_F(Counts, KeptDayWriteOff) {
    level("bread", 4, "out-1", "biz-1", "2025-03-13T08:00:00Z");
    run("INSERT INTO kept_day_leftovers (id, business_id, outlet_id, business_date, closed_at) "
        "VALUES ('k-13', 'biz-1', 'out-1', '2025-03-13', '2025-03-14T09:00:00.000Z')");
    auto r = post("/inventory/kept-day/write-off", R"({"business_date":"2025-03-13"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"business_date":"2025-03-13","written_off":[)"
                      R"({"item_id":"bread","item_name":"Bread","unit":"pcs","left":4.0}]})");
    // The whole remainder goes in one movement, 4 - 4 = 0, dated to the last millisecond of the
    // kept day and not to the time of the request.
    const json row = get("/inventory/transactions?item_id=bread").json()[0];
    EXPECT_EQ(row["transaction_type"], "eod_writeoff");
    EXPECT_EQ(row["quantity_change"], -4.0);
    EXPECT_EQ(row["created_at"], "2025-03-13T23:59:59.999Z");
    EXPECT_EQ(row["notes"],
              "End of Day write-off \u2013 2025-03-13 (day closed by the till, written off by a staff member)");
    EXPECT_EQ(level_of("bread"), 0.0);
    EXPECT_EQ(scalar("SELECT resolution FROM kept_day_leftovers WHERE id = 'k-13'"), "written_off");
    // A day that was never kept cannot be written off.
    auto never = post("/inventory/kept-day/write-off", R"({"business_date":"2025-03-10"})");
    // A day with no kept row gets the same code as one already answered. The single movement
    // counted below is the one from the first write-off.
    EXPECT_EQ(never.status, 409u);
    EXPECT_EQ(never.json()["code"], "already_answered");
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), 1);
}

TEST_F(Counts, StaleDayCountRefusals) {
    open_session("2025-03-13");
    level("bread", 6, "out-1", "biz-1", "2025-03-13T08:00:00Z");
    struct Case {
        const char* body;
        unsigned status;
        const char* code;
    };
    // Two equal lines for bread are still a duplicate. 2025-03-12 has no session, and 2025-03-14
    // is the current day, which is not stale. Milk has no level in this test, so it is no leftover
    // of the day.
    const Case cases[] = {
        {R"({"business_date":"2025-03-13","lines":[{"item_id":"bread","counted":-1}]})", 400, "invalid_count"},
        {R"({"business_date":"2025-03-13","lines":[{"item_id":"bread","counted":1},{"item_id":"bread","counted":1}]})",
         400, "duplicate_item"},
        {R"({"business_date":"2025-03-12","lines":[]})", 409, "day_not_open"},
        {R"({"business_date":"2025-03-14","lines":[]})", 409, "day_not_open"},
        {R"({"business_date":"2025-03-13","lines":[{"item_id":"milk","counted":1}]})", 400, "not_a_leftover"},
    };
    for (const Case& c : cases) {
        auto r = post("/inventory/stale-day-count", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
        EXPECT_EQ(r.json()["code"], c.code) << r.body;
    }
    // Signed in without an outlet, the same open day is refused, since there is no outlet whose
    // stock could be counted.
    as("owner", {}, "biz-1", std::nullopt);
    EXPECT_EQ(post("/inventory/stale-day-count", R"({"business_date":"2025-03-13","lines":[]})").json()["code"],
              "no_outlet");
    // Covers the whole test: none of the refused requests may leave a movement, including those
    // whose first line was valid.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), 0);
}

}  // namespace
}  // namespace plivon::inventory_test
