// The read-only drawer routes: history, the handover record, the lines
// behind a drawer's figures and the open-drawer notice.

#include <gtest/gtest.h>
#include <optional>
#include <vector>

#include "areas/cash_shifts/cash_shift_fixture.hpp"

namespace plivon::cash_shifts_test {
namespace {

// Seeds drawer, petty cash and bill rows straight into the database, reads them back through the
// HTTP routes and compares status, JSON values and sometimes the raw body. Set-up signs in a
// cashier of out-1, and a test that needs another identity calls as again or clears the bearer.
// Rows are placed around a boundary, such as another outlet, another business or a lock time one
// millisecond off, so that a wrong filter changes an asserted figure.
class DrawerReads : public CashShiftFixture {
protected:
    void SetUp() override {
        CashShiftFixture::SetUp();
        as("cashier", {"cash_shifts:view", "bills:view"}, "biz-1", std::string("out-1"), "st-asha");
    }
};

TEST_F(DrawerReads, HistorySumsOpeningMismatchesByMagnitude) {
    auto empty = get("/cash-shifts");
    ASSERT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, R"({"shifts":[],"total_shifts":0,"shifts_with_discrepancy":0,)"
                          R"("total_discrepancy_amount":0.0})");

    // Two outlets are interleaved on the same dates, so an opening must be compared with the
    // previous drawer of its own outlet. Against the wrong one, a2's 250 would be measured from
    // b1's 80.
    shift({.id = "a1",
           .business_date = "2025-03-10",
           .opened_at = "2025-03-10T08:00:00.000Z",
           .locked_at = "2025-03-10T20:00:00.000Z",
           .expected_closing_cash = 200});
    shift({.id = "b1",
           .business_date = "2025-03-10",
           .opened_at = "2025-03-10T09:00:00.000Z",
           .locked_at = "2025-03-10T20:00:00.000Z",
           .outlet_id = "out-2",
           .expected_closing_cash = 80});
    shift({.id = "a2",
           .business_date = "2025-03-11",
           .opened_at = "2025-03-11T08:00:00.000Z",
           .opening_cash = 250,
           .locked_at = "2025-03-11T20:00:00.000Z",
           .expected_closing_cash = 300});
    shift({.id = "b2",
           .business_date = "2025-03-11",
           .opened_at = "2025-03-11T09:00:00.000Z",
           .opening_cash = 50,
           .outlet_id = "out-2"});
    // Opens 10 over a2's 300, so a figure would appear here if the note were not required.
    shift({.id = "a3",
           .business_date = "2025-03-12",
           .opened_at = "2025-03-12T08:00:00.000Z",
           .opening_cash = 310,
           .staff_id = "st-ravi"});
    // The note is what makes a drawer count as a discrepancy. b1 gets one too, although it has no
    // predecessor to differ from.
    run("UPDATE staff_cash_shifts SET discrepancy_note = 'handover' WHERE id IN ('a2', 'b2', 'b1')");

    auto j = get("/cash-shifts").json();
    std::vector<std::string> order;
    for (const auto& s : j["shifts"]) order.push_back(s["id"]);
    // Newest first across both outlets, although the token names out-1. Within a date the 09:00
    // drawers come before the 08:00 ones.
    EXPECT_EQ(order, (std::vector<std::string>{"a3", "b2", "a2", "b1", "a1"}));
    EXPECT_EQ(j["total_shifts"], 5);
    EXPECT_EQ(j["shifts_with_discrepancy"], 3);
    // a2 opened 50 over a1's 200; b2 30 short of b1's 80; b1 has nothing before it; a3 has no note.
    EXPECT_EQ(j["shifts"][2]["discrepancy_amount"], 50.0);
    EXPECT_EQ(j["shifts"][1]["discrepancy_amount"], -30.0);
    EXPECT_EQ(j["shifts"][3]["discrepancy_amount"], 0.0);
    EXPECT_EQ(j["shifts"][0]["discrepancy_amount"], 0.0);
    // 50 and -30 add up as 50 + 30; a signed sum would give 20.
    EXPECT_EQ(j["total_discrepancy_amount"], 80.0);
    EXPECT_EQ(j["shifts"][0]["staff_name"], "Ravi");
    // Pins the number of keys, so adding or dropping a field in the response fails here.
    EXPECT_EQ(j["shifts"][0].size(), 15u);

    // The range is by the UTC date of opening; the drawer before the range does not count.
    j = get("/cash-shifts?from=2025-03-11&to=2025-03-11").json();
    EXPECT_EQ(j["total_shifts"], 2);
    EXPECT_EQ(j["total_discrepancy_amount"], 0.0);
    // Both drawers keep their notes and are still counted, even though their amounts have dropped
    // to zero.
    EXPECT_EQ(j["shifts_with_discrepancy"], 2);
    // An empty bound is applied rather than ignored: it matches none of the five drawers.
    EXPECT_EQ(get("/cash-shifts?to=").json()["total_shifts"], 0);
    auto twice = get("/cash-shifts?from=2025-03-11&from=2025-03-12");
    EXPECT_EQ(twice.status, 400u);
    // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
    // parser's own wording free.
    EXPECT_EQ(twice.body.rfind("Failed to deserialize query string: ", 0), 0u) << twice.body;
}

TEST_F(DrawerReads, LatestLockedCombinesDrawersLockedTogether) {
    auto none = get("/cash-shifts/latest-locked");
    EXPECT_EQ(none.status, 404u);
    EXPECT_EQ(error_of(none), "No previous locked shift found");

    // Locked one millisecond before the other two. If it were swept into the group, the declared
    // total would be 6300 instead of 1300.
    shift({.id = "earlier",
           .opened_at = "2025-03-13T06:00:00.000Z",
           .locked_at = "2025-03-13T21:59:59.999Z",
           .declared_closing_cash = 5000,
           .expected_closing_cash = 5000});
    shift({.id = "B",
           .opened_at = "2025-03-13T07:00:00.000Z",
           .locked_at = "2025-03-13T22:00:00.000Z",
           .staff_id = "st-ravi",
           .declared_closing_cash = 300,
           .expected_closing_cash = 310});
    shift({.id = "A",
           .opened_at = "2025-03-13T08:00:00.000Z",
           .locked_at = "2025-03-13T22:00:00.000Z",
           .declared_closing_cash = 1000,
           .banked_amount = 400,
           .expected_closing_cash = 980});
    auto j = get("/cash-shifts/latest-locked").json();
    // The identity fields come from A, the later opened of the pair, while the money is summed
    // over both.
    EXPECT_EQ(j["id"], "A");
    EXPECT_EQ(j["staff_id"], "st-asha");
    EXPECT_EQ(j["staff_name"], "Asha");
    EXPECT_EQ(j["declared_closing_cash"], 1300.0);
    EXPECT_EQ(j["banked_amount"], 400.0);
    EXPECT_EQ(j["expected_closing_cash"], 1290.0);
    EXPECT_EQ(j.size(), 26u);

    // One uncounted drawer makes the declared total null, not a partial 1000. The expected figure
    // then mixes the two: A's counted 1000 less 400 banked, plus B's expected 310, gives 910.
    run("UPDATE staff_cash_shifts SET declared_closing_cash = NULL WHERE id = 'B'");
    j = get("/cash-shifts/latest-locked").json();
    EXPECT_TRUE(j["declared_closing_cash"].is_null());
    EXPECT_EQ(j["expected_closing_cash"], 910.0);
    EXPECT_EQ(j["banked_amount"], 400.0);

    // The next drawer takes over exactly what the record shows.
    as("cashier", {"cash_shifts:operate"}, "biz-1", std::string("out-1"), "st-asha");
    // The body names no float, so it comes from the handover. The 400 banked is already out of the
    // 910 and is not taken off again.
    EXPECT_EQ(post("/cash-shifts", "{}").json()["opening_cash"], 910.0);
}

TEST_F(DrawerReads, PettyCashAndUnpaidBillsBehindTheFigures) {
    shift({.id = "s1"});
    // sup-9 belongs to another business, so its name must not reach a biz-1 reader.
    run("INSERT INTO suppliers (id, business_id, name) VALUES ('sup-1', 'biz-1', 'Dairy'), ('sup-9', 'biz-2', "
        "'Elsewhere')");
    petty("v-in", "s1", "cash_in", 50, "approved", "2025-03-14T09:00:00.000Z");
    petty("v-out", "s1", "cash_out", 20, "pending", "2025-03-14T08:00:00.000Z");
    petty("v-no", "s1", "cash_out", 5, "rejected", "2025-03-14T07:00:00.000Z");
    petty("v-sup", "s1", "cash_out", 7, "approved", "2025-03-14T09:00:00.000Z");
    petty("v-far", "s1", "cash_out", 3, "approved", "2025-03-14T09:30:00.000Z");
    // Moves v-sup one second after v-in, because equal times would leave their order open.
    run("UPDATE petty_cash_transactions SET supplier_id = 'sup-1', created_at = '2025-03-14T09:00:01.000Z' WHERE "
        "id = 'v-sup'");
    run("UPDATE petty_cash_transactions SET supplier_id = 'sup-9' WHERE id = 'v-far'");
    auto j = get("/cash-shifts/s1/petty-cash").json();
    std::vector<std::string> ids;
    for (const auto& line : j) ids.push_back(line["id"]);
    // Oldest first. The pending line stays; the rejected one is left out although it is the
    // earliest.
    EXPECT_EQ(ids, (std::vector<std::string>{"v-out", "v-in", "v-sup", "v-far"}));
    EXPECT_EQ(j[2]["supplier_name"], "Dairy");
    EXPECT_TRUE(j[3]["supplier_name"].is_null());
    EXPECT_EQ(j[0]["amount"], 20.0);
    EXPECT_EQ(error_of(get("/cash-shifts/nope/petty-cash")), "Cash shift not found");

    bill({.id = "b-open", .total = 100, .paid = 40, .created_at = "2025-03-14T09:00:00.000Z"});
    // Paid beyond its total but still partial: the list does not require a balance owing.
    bill({.id = "b-over", .total = 50, .paid = 60, .status = "partial", .created_at = "2025-03-14T08:00:00.000Z"});
    bill({.id = "b-paid", .total = 50, .paid = 50, .status = "paid"});
    bill({.id = "b-deferred", .total = 50});
    // A value that is not even a date takes the bill off the list, so it matters only that the
    // column is set.
    run("UPDATE bills SET deferred_at = 'x' WHERE id = 'b-deferred'");
    j = get("/cash-shifts/s1/unpaid-bills").json();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["id"], "b-over");
    EXPECT_EQ(j[1]["id"], "b-open");
    EXPECT_TRUE(j[1]["deferred_at"].is_null());
    EXPECT_EQ(j[1].size(), 7u);

    shift({.id = "s2", .outlet_id = "out-2"});
    // With an outlet in the token, unpaid bills are limited to that outlet; petty cash for the
    // same drawer is not. Without an outlet in the token, the bills can be read too.
    EXPECT_EQ(error_of(get("/cash-shifts/s2/unpaid-bills")), "Shift not found");
    EXPECT_EQ(get("/cash-shifts/s2/petty-cash").status, 200u);
    as("cashier", {"bills:view"}, "biz-1", std::nullopt, "st-asha");
    EXPECT_EQ(get("/cash-shifts/s2/unpaid-bills").status, 200u);
}

TEST_F(DrawerReads, OpenDrawerNoticeNeedsNoSignIn) {
    http().set_bearer("");
    auto notice = [&](const std::string& query) { return http().get("/api/v1/cash-shifts/open-drawer" + query); };
    EXPECT_EQ(notice("").body, "null");                // no outlet chosen
    EXPECT_EQ(notice("?outlet_id=out-1").body, "null");  // no business selected
    // With nobody signed in there is no token to name the business, so it is taken from this
    // stored selection.
    run("INSERT INTO cloud_sync_state (key, value) VALUES ('selected_business_id', 'biz-1')");
    EXPECT_EQ(notice("?outlet_id=out-1").body, "null");  // nothing open

    // A blank outlet format falls through to the business setting below, while the outlet's 12h
    // wins over the setting's 24h.
    run("UPDATE outlets SET timezone = 'Asia/Kolkata', date_format = '  ', time_format = '12h' WHERE id = 'out-1'");
    // The padding and JSON quotes around the stored value must be gone from the answer.
    setting("date_format", R"(  "MM/DD/YYYY" )");
    setting("time_format", "24h");
    shift({.id = "today", .opened_at = "2025-03-14T08:00:00.000Z", .staff_id = "st-ravi"});
    // 20:45 UTC is 02:15 the next day in Kolkata (UTC+5:30), so opened_on must read 2024-11-08.
    // Today's drawer is open as well but must not be the one reported.
    shift({.id = "yday", .business_date = "2025-03-13", .opened_at = "2024-11-07T20:45:00.123Z"});
    auto r = notice("?outlet_id=out-1");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"staff_name":"Asha","opened_at":"2024-11-07T20:45:00.123Z","opened_on":"2024-11-08",)"
                      R"("timezone":"Asia/Kolkata","date_format":"MM/DD/YYYY","time_format":"12h"})");

    run("UPDATE staff_cash_shifts SET opened_at = '2024-11-07 20:45:00' WHERE id = 'yday'");
    // An opening time in another layout gives an empty day, not an error.
    EXPECT_EQ(notice("?outlet_id=out-1").json()["opened_on"], "");

    pair_to("out-1");
    EXPECT_EQ(notice("?outlet_id=%20out-1%20").status, 200u);
    // Once paired, the terminal's own outlet fills in for an absent outlet_id; the same call
    // answered null before.
    EXPECT_EQ(notice("").json()["staff_name"], "Asha");
    auto other = notice("?outlet_id=out-2");
    EXPECT_EQ(other.status, 403u);
    EXPECT_EQ(error_of(other), "OUTLET_NOT_THIS_TERMINAL");
}

}  // namespace
}  // namespace plivon::cash_shifts_test
