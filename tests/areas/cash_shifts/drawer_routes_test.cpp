// The active drawer with its live figures, the blind first count, and End
// Shift with its refusals in the order a till meets them.

#include <gtest/gtest.h>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "areas/cash_shifts/cash_shift_fixture.hpp"
#include "runtime/live_events.hpp"
#include "support/http_client.hpp"

namespace plivon::cash_shifts_test {
namespace {

// Requests go out as Asha unless a test signs in somebody else; as_asha and as_ravi change the
// caller for the requests that follow, which is how a test has one person count and another look.
class DrawerRoutes : public CashShiftFixture {
protected:
    void SetUp() override {
        CashShiftFixture::SetUp();
        as_asha();
    }
    void as_asha() {
        as("cashier", {"cash_shifts:operate", "cash_shifts:view"}, "biz-1", std::string("out-1"), "st-asha");
    }
    // The extra rights are added to operate and view. The list is taken by value, so appending to
    // it does not alter the caller's.
    void as_ravi(std::vector<std::string> extra = {}) {
        extra.push_back("cash_shifts:operate");
        extra.push_back("cash_shifts:view");
        as("cashier", extra, "biz-1", std::string("out-1"), "st-ravi");
    }
    // Reads the stored row, not a route's reply, under short keys. A NULL column becomes JSON
    // null, so an absent count can be told from 0.0. A failed query or missing row is recorded as
    // a test failure and gives back an empty value.
    nlohmann::json drawer(const std::string& id) {
        auto r = server_->pool().query_one<std::string>(
            "SELECT json_object('declared', declared_closing_cash, 'reason', closed_reason, 'expected', "
            "expected_closing_cash, 'sales', cash_sales, 'first', first_counted_cash, 'first_at', first_counted_at, "
            "'first_expected', first_count_expected, 'counted_by', counted_by, 'skip', count_skip_reason, 'note', "
            "count_note, 'handover', discrepancy_note, 'banked', banked_amount, 'locked', locked_at) "
            "FROM staff_cash_shifts WHERE id = ?",
            id);
        EXPECT_TRUE(r && *r) << id;
        return r && *r ? nlohmann::json::parse(**r) : nlohmann::json();
    }
    test::HttpResponse lock(const std::string& id, const std::string& body) {
        return put("/cash-shifts/" + id + "/lock", body);
    }
    // Sends the body under a content type of the test's choosing, for requests that are not proper
    // JSON. It goes through the raw client, so the path is written out with its /api/v1 prefix.
    test::HttpResponse lock_raw(const std::string& id, const std::string& body, const std::string& type) {
        return http().request("PUT", "/api/v1/cash-shifts/" + id + "/lock", body, {{"Content-Type", type}});
    }
};

// --- Active drawer ---------------------------------------------------------

TEST_F(DrawerRoutes, ActiveIsNullWithoutADrawerOpenToday) {
    // Each drawer misses one condition: the first is open but from yesterday, the second is from
    // today but locked.
    shift({.id = "yday", .business_date = "2025-03-13", .opened_at = "2025-03-13T07:00:00.000Z"});
    shift({.id = "done", .locked_at = "2025-03-14T09:00:00.000Z"});
    auto r = get("/cash-shifts/active");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "null");
    // A sign-in without an outlet is an error, not "null": the route has no outlet to look for a
    // drawer in.
    as("cashier", {"cash_shifts:view"}, "biz-1", std::nullopt, "st-asha");
    EXPECT_EQ(error_of(get("/cash-shifts/active")), "outlet_id missing in token");
}

// Follows one drawer through the states of a blind count: figures shown, hidden by the setting,
// shown again once counted, and hidden again when cash moves.
TEST_F(DrawerRoutes, ActiveShowsLiveFiguresUnlessTheBlindCountIsPending) {
    shift({.id = "s1", .opening_cash = 100});
    payment("p1", "b1", 40, "cash", "2025-03-14", "2025-03-14T09:00:00.000Z");
    petty("v1", "s1", "cash_out", 15);
    // The 20 paid on this bill has no payment row, so it lowers the unpaid total to 50 but adds
    // nothing to cash sales.
    bill({.id = "open", .total = 70, .paid = 20});

    auto j = get("/cash-shifts/active").json();
    EXPECT_FALSE(j["blind_count"]);
    EXPECT_FALSE(j["figures_hidden"]);
    // 100 opening + 40 cash sales - 15 petty cash out = 125.
    EXPECT_EQ(j["live_cash"], 125.0);
    EXPECT_EQ(j["cash_sales"], 40.0);
    EXPECT_EQ(j["petty_cash_net"], -15.0);
    // While figures may be seen, the nested shift carries the live values too, although the stored
    // column is still 0.
    EXPECT_EQ(j["shift"]["expected_closing_cash"], 125.0);
    EXPECT_EQ(j["shift"]["cash_sales"], 40.0);
    EXPECT_EQ(j["unpaid_total"], 50.0);
    EXPECT_EQ(j["unpaid_count"], 1);
    EXPECT_EQ(j["staff_name"], "Asha");
    EXPECT_EQ(j["staff_code"], "A1");
    EXPECT_TRUE(j["first_counted_by"].is_null());

    // The setting belongs to the business and is read per request, so it takes effect on a drawer
    // that is already open.
    setting("hide_expected_cash_until_counted", "true");
    j = get("/cash-shifts/active").json();
    EXPECT_TRUE(j["blind_count"]);
    EXPECT_TRUE(j["figures_hidden"]);
    EXPECT_TRUE(j["live_cash"].is_null());
    EXPECT_TRUE(j["cash_sales"].is_null());
    EXPECT_TRUE(j["petty_cash_net"].is_null());
    EXPECT_EQ(j["shift"]["expected_closing_cash"], 0.0);  // the stored columns, not the live figures
    // Unpaid bills stay visible during a blind count; they say nothing about the cash expected in
    // the drawer.
    EXPECT_EQ(j["unpaid_count"], 1);

    // Ravi counts blind; the figures show, naming him to everybody else.
    run("UPDATE bills SET status = 'paid', paid_amount = 70 WHERE id = 'open'");
    as_ravi();
    // The count would be refused with the bill still open, hence the update before it. That update
    // adds no payment row, so the live cash stays 125.
    ASSERT_EQ(post("/cash-shifts/s1/count", R"({"counted_cash":120})").status, 200u);
    j = get("/cash-shifts/active").json();
    EXPECT_FALSE(j["figures_hidden"]);
    EXPECT_EQ(j["live_cash"], 125.0);
    // The 5 missing against the live 125 does not matter to the count: it is stored as typed.
    EXPECT_EQ(j["shift"]["first_counted_cash"], 120.0);
    // The name is left out when the person asking is the one who counted.
    EXPECT_TRUE(j["first_counted_by"].is_null());
    as_asha();
    EXPECT_EQ(get("/cash-shifts/active").json()["first_counted_by"], "Ravi");

    // Cash moved after the count: the count no longer describes the drawer.
    payment("p2", "b2", 5, "cash", "2025-03-14", "2025-03-14T10:30:00.000Z");
    // The count was taken against an expected 125 and the sale makes it 130. A stale count must
    // not unlock the figures, or the next count would no longer be blind.
    j = get("/cash-shifts/active").json();
    EXPECT_TRUE(j["figures_hidden"]);
    EXPECT_TRUE(j["shift"]["first_counted_cash"].is_null());
    EXPECT_TRUE(j["first_counted_by"].is_null());
    // The expected figure of the outdated count is still in the reply; the count itself and its
    // counter are what get withheld.
    EXPECT_FALSE(j["shift"]["first_count_expected"].is_null());
}

// --- First count -------------------------------------------------------------

TEST_F(DrawerRoutes, FirstCountStoresTheExpectedFigureBesideTheCount) {
    // 1000 opening + 250.5 cash sales - 50 petty cash out = 1200.5 expected, so the count of 1190
    // further down is 10.5 short.
    shift({.id = "s1", .opening_cash = 1000});
    payment("p1", "b1", 250.5, "cash", "2025-03-14", "2025-03-14T09:00:00.000Z");
    petty("v1", "s1", "cash_out", 50);

    // One cent below zero is already refused; the refusals test below shows that zero itself is
    // accepted.
    auto r = post("/cash-shifts/s1/count", R"({"counted_cash":-0.01})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(error_of(r), "Counted cash cannot be negative");

    r = post("/cash-shifts/s1/count", R"({"counted_cash":1190})");
    ASSERT_EQ(r.status, 200u) << r.body;
    // Compared as text, so the order of the keys and the way numbers are written are fixed along
    // with the values. counted_by_name is null because Asha is asking about her own count.
    EXPECT_EQ(r.body, R"({"shift_id":"s1","opening_cash":1000.0,"cash_sales":250.5,"petty_cash_net":-50.0,)"
                      R"("expected_cash":1200.5,"first_counted_cash":1190.0,"already_counted":false,)"
                      R"("counted_by_name":null})");
    // Kept whole, so that the second attempt can be shown to have changed none of these columns.
    auto d = drawer("s1");
    EXPECT_EQ(d["first"], 1190.0);
    EXPECT_EQ(d["first_expected"], 1200.5);
    EXPECT_EQ(d["first_at"], "2025-03-14T10:00:00.000Z");
    EXPECT_EQ(d["counted_by"], "st-asha");
    EXPECT_EQ(outbox("staff_cash_shift", "s1"), 1);

    // A corrected figure does not replace the first one while nothing moved.
    as_ravi();
    // Ravi types exactly the expected figure after the fact. The reply still succeeds but reports
    // the first count and who took it, so a shortage cannot be typed away.
    r = post("/cash-shifts/s1/count", R"({"counted_cash":1200.5})");
    ASSERT_EQ(r.status, 200u);
    EXPECT_TRUE(r.json()["already_counted"]);
    EXPECT_EQ(r.json()["first_counted_cash"], 1190.0);
    EXPECT_EQ(r.json()["counted_by_name"], "Asha");
    EXPECT_EQ(drawer("s1"), d);

    // A cent of cash sales later the first count is outdated and replaced.
    payment("p2", "b2", 0.01, "cash", "2025-03-14", "2025-03-14T10:30:00.000Z");
    // Without moving the clock, the new first_at would equal the old one and a replaced count
    // could not be told from a kept one.
    server_->clock().advance(std::chrono::minutes(5));
    r = post("/cash-shifts/s1/count", R"({"counted_cash":1201})");
    ASSERT_EQ(r.status, 200u);
    EXPECT_FALSE(r.json()["already_counted"]);
    d = drawer("s1");
    EXPECT_EQ(d["first"], 1201.0);
    // The expected value is now a floating-point sum, 1200.5 + 0.01, so it is compared with a
    // small tolerance and not bit for bit.
    EXPECT_DOUBLE_EQ(d["first_expected"].get<double>(), 1200.51);
    EXPECT_EQ(d["first_at"], "2025-03-14T10:05:00.000Z");
    EXPECT_EQ(d["counted_by"], "st-ravi");
}

TEST_F(DrawerRoutes, FirstCountRefusals) {
    shift({.id = "s1"});
    shift({.id = "locked", .locked_at = "2025-03-14T09:00:00.000Z"});
    staff("st-other", "Other", "X1", "biz-2");
    // Written by hand because this drawer needs the other business, its outlet and its own staff
    // member.
    run("INSERT INTO staff_cash_shifts (id, business_id, outlet_id, staff_id, business_date) VALUES ('far', "
        "'biz-2', 'out-9', 'st-other', '2025-03-14')");
    // A locked drawer, another business's drawer and an unknown id get the same answer, so the
    // reply does not reveal which of them exist.
    for (const char* id : {"locked", "far", "nope"}) {
        auto r = post(std::string("/cash-shifts/") + id + "/count", R"({"counted_cash":5})");
        EXPECT_EQ(r.status, 404u) << id;
        EXPECT_EQ(error_of(r), "Shift not found or already locked");
    }
    bill({.id = "open", .total = 80, .paid = 30});
    // The unpaid-bill check comes before the answer for a drawer already counted, so an existing
    // count does not get round it.
    run("UPDATE staff_cash_shifts SET first_counted_cash = 10 WHERE id = 's1'");  // counted: still refused
    auto r = post("/cash-shifts/s1/count", R"({"counted_cash":0})");
    EXPECT_EQ(r.status, 409u);
    // What is reported is the part still owed, 80 - 30 = 50, not the bill's total.
    EXPECT_EQ(r.body, R"({"code":"unresolved_bills","error":"Some bills on this shift are neither paid, voided, nor )"
                      R"(carried forward","unpaid_count":1,"unpaid_total":50.0})");
    // A bill carried forward to later no longer blocks the count, though it is still unpaid.
    run("UPDATE bills SET deferred_at = '2025-03-14T09:30:00Z' WHERE id = 'open'");
    run("UPDATE staff_cash_shifts SET first_counted_cash = NULL WHERE id = 's1'");
    as("owner", {}, "biz-1", std::string("out-1"), "user-owner");  // no staff row: stored as the subject
    r = post("/cash-shifts/s1/count", R"({"counted_cash":0})");
    ASSERT_EQ(r.status, 200u) << r.body;
    // Zero is a real count and is stored as 0.0, not treated as missing.
    EXPECT_EQ(drawer("s1")["first"], 0.0);
    EXPECT_EQ(drawer("s1")["counted_by"], "user-owner");
}

// --- End Shift -----------------------------------------------------------------

TEST_F(DrawerRoutes, EndShiftRefusesInTheOrderATillMeetsThem) {
    // Two open drawers: "blind" already has a first count, "plain" has none. A case uses the id
    // "nope" when its refusal must come before the drawer is looked up.
    shift({.id = "blind", .opening_cash = 100, .first_counted_cash = 100, .counted_by = "st-asha"});
    shift({.id = "plain", .opened_at = "2025-03-14T08:30:00.000Z", .opening_cash = 100, .staff_id = "st-ravi"});
    // reply holds the full expected answer, so a field added to or dropped from an error shows up
    // here.
    struct Case {
        const char* name;
        const char* id;
        const char* body;
        std::vector<std::string> perms;  // beyond operate and view
        unsigned status;
        const char* reply;  // the whole JSON reply
    };
    // Most requests are wrong in more than one way, and the reply shows which check runs first.
    // The opening case has an unknown drawer, a negative count, an empty skip reason and no right
    // to close the day, yet is told to count the drawer. Moving a check in the route changes the
    // answer of at least one such case, so keep the order when editing.
    const std::vector<Case> cases = {
        {"closing the day needs a count, before anything else",
         "nope",
         R"({"close_day":true,"skip_reason":"","counted_cash":-1})",
         {},
         400,
         R"({"code":"count_required_to_close","error":"Count the drawer to close the day"})"},
        {"closing the day needs the right to",
         "nope",
         R"({"close_day":true,"counted_cash":-1})",
         {},
         403,
         R"({"error":"Insufficient permissions","required":["sessions:operate"],)"
         R"("required_label":"Open/close POS sessions"})"},
        {"a negative count, before the drawer is looked up",
         "nope",
         R"({"counted_cash":-1})",
         {},
         400,
         R"({"error":"Counted cash cannot be negative"})"},
        {"negative cash taken out",
         "nope",
         R"({"counted_cash":5,"banked_amount":-1})",
         {},
         400,
         R"({"error":"Cash taken out cannot be negative"})"},
        {"no such drawer",
         "nope",
         R"({"counted_cash":5})",
         {},
         404,
         R"({"error":"Shift not found or already locked"})"},
        {"skipping a drawer already counted",
         "blind",
         R"({"skip_reason":"jammed"})",
         {"cash_shifts:skip_count"},
         409,
         R"({"code":"already_counted","error":"This drawer is already counted. End it on that count, or count it )"
         R"(again.","first_counted_cash":100.0})"},
        {"no count at all",
         "plain",
         "",
         {},
         400,
         R"({"code":"count_required","error":"Count the drawer to end the shift"})"},
        {"skipping without the right",
         "plain",
         R"({"skip_reason":"  "})",
         {},
         403,
         R"({"code":"skip_count_forbidden","error":"Insufficient permissions","required":["cash_shifts:skip_count"],)"
         R"("required_label":"Skip the drawer count"})"},
        {"skipping without a reason",
         "plain",
         R"({"skip_reason":"  "})",
         {"cash_shifts:skip_count"},
         400,
         R"({"code":"skip_reason_required","error":"Say why the drawer can't be counted"})"},
        {"cash out of an uncounted drawer",
         "plain",
         R"({"banked_amount":5,"skip_reason":"x"})",
         {"cash_shifts:skip_count"},
         400,
         R"({"error":"Count the drawer before taking cash out"})"},
        {"more out than counted",
         "plain",
         R"({"counted_cash":50,"banked_amount":50.01})",
         {},
         400,
         R"({"error":"Cannot take out more than was counted"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Signs in again for each case, so rights given to one do not carry over to the next.
        as_ravi(c.perms);
        auto r = lock(c.id, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Parsed before comparing, so the order of keys in the reply does not matter here.
        EXPECT_EQ(r.json(), nlohmann::json::parse(c.reply)) << r.body;
    }
    // Added after the table so the earlier cases run without an unpaid bill. It was made at 08:45,
    // after "plain" was opened at 08:30, and the request is otherwise in order, leaving the bill
    // as the reason for the refusal.
    bill({.id = "open", .total = 30, .created_at = "2025-03-14T08:45:00.000Z"});
    auto r = lock("plain", R"({"counted_cash":100})");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.json()["code"], "unresolved_bills");
    EXPECT_EQ(r.json()["unpaid_total"], 30.0);
    // Nothing of a refused request stays.
    EXPECT_TRUE(drawer("plain")["locked"].is_null());
    EXPECT_TRUE(drawer("blind")["locked"].is_null());
    // No outbox or audit row may remain either, or other systems would hear of a lock that did not
    // happen.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
}

// The drawer holds a blind count of 100 and the till typed 90. If a body that cannot be read were
// taken as no body, the drawer would lock on 100 and the typed figure would be lost without a
// word; so it must be a 422.
TEST_F(DrawerRoutes, EndShiftNeverLocksOnTheBlindCountWhenTheTypedCountIsUnreadable) {
    shift({.id = "blind", .opening_cash = 100, .first_counted_cash = 100, .counted_by = "st-asha"});
    // A number sent as a string, both note fields in one body, JSON cut short, and a form post.
    // The table further down shows that count_note and discrepancy_note are each accepted alone.
    const std::vector<std::pair<std::string, std::string>> unreadable = {
        {R"({"counted_cash":"90"})", "application/json"},
        {R"({"counted_cash":90,"count_note":"a","discrepancy_note":"b"})", "application/json"},
        {R"({"counted_cash":9)", "application/json"},
        {R"(counted_cash=90)", "application/x-www-form-urlencoded"},
    };
    for (const auto& [body, type] : unreadable) {
        auto r = lock_raw("blind", body, type);
        EXPECT_EQ(r.status, 422u) << body << " -> " << r.body;
        EXPECT_TRUE(drawer("blind")["locked"].is_null()) << body;
    }
    // No body at all ends the drawer on its blind count, as its counter.
    as_ravi();
    // Calls the client without a body argument, so this differs from the bodies above, which were
    // sent but unreadable.
    auto r = http().request("PUT", "/api/v1/cash-shifts/blind/lock");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto j = r.json();
    EXPECT_EQ(j["declared_closing_cash"], 100.0);
    EXPECT_EQ(j["closed_reason"], "cashier_counted");
    // Ravi ends the shift, but the figure is Asha's, so she stays the counter.
    EXPECT_EQ(j["counted_by"], "st-asha");
    // Without close_day no stock is touched, and the lists are then empty arrays, not null or
    // missing.
    EXPECT_EQ(j["written_off"], nlohmann::json::array());
    EXPECT_EQ(j["reset_to_zero"], nlohmann::json::array());
    // Pins the number of fields in the reply, so adding or removing one means updating this
    // figure.
    EXPECT_EQ(j.size(), 27u);
    EXPECT_EQ(lock("blind", "").status, 404u);  // a second End Shift finds nothing open
}

// Covers how the typed count, an earlier first count and the cash expected now combine into the
// locked row. A first count is outdated when the expected cash has changed since it was taken.
TEST_F(DrawerRoutes, EndShiftDecidesTheCountAndWhoTookIt) {
    // The drawer has neither id nor opening time here; the loop fills them in. expect lists just
    // the columns a case is about, under the keys of drawer().
    struct Case {
        const char* name;
        ShiftRow drawer;
        const char* body;
        nlohmann::json expect;  // columns of the locked row
    };
    // 100.004 differs from 100 by 0.004, under half a cent, so Asha stays the counter although the
    // typed figure is stored unrounded. 98 is a real difference: it is declared under Ravi while
    // the first count stays 100. With an opening of 110 the expected cash is 110, not the 100
    // noted at the first count, so that count is replaced by a new one or, when skipped, cleared.
    const std::vector<Case> cases = {
        {"a recount within half a cent keeps the first counter",
         {.opening_cash = 100, .first_counted_cash = 100, .first_count_expected = 100, .counted_by = "st-asha"},
         R"({"counted_cash":100.004})",
         {{"declared", 100.004}, {"first", 100.0}, {"counted_by", "st-asha"}, {"reason", "cashier_counted"}}},
        {"a different recount puts the caller in",
         {.opening_cash = 100, .first_counted_cash = 100, .first_count_expected = 100, .counted_by = "st-asha"},
         R"({"counted_cash":98,"count_note":"  short  "})",
         {{"declared", 98.0}, {"first", 100.0}, {"counted_by", "st-ravi"}, {"note", "short"}}},
        {"an outdated first count is replaced by the new count",
         {.opening_cash = 110, .first_counted_cash = 100, .first_count_expected = 100, .counted_by = "st-asha"},
         R"({"counted_cash":109,"discrepancy_note":"   "})",
         {{"declared", 109.0},
          {"first", 109.0},
          {"first_expected", 110.0},
          {"first_at", "2025-03-14T10:00:00.000Z"},
          {"counted_by", "st-ravi"},
          {"note", nullptr},
          {"handover", nullptr}}},
        {"skipping an outdated first count clears it",
         {.opening_cash = 110, .first_counted_cash = 100, .first_count_expected = 100, .counted_by = "st-asha"},
         R"({"skip_reason":"  drawer jammed "})",
         {{"declared", nullptr},
          {"first", nullptr},
          {"first_expected", nullptr},
          {"reason", "count_skipped"},
          {"skip", "drawer jammed"},
          {"counted_by", "st-ravi"},
          {"expected", 110.0}}},
        {"a skip reason beside a count is ignored",
         {.opening_cash = 60},
         R"({"counted_cash":60,"skip_reason":"x","banked_amount":0})",
         {{"declared", 60.0}, {"skip", nullptr}, {"banked", 0.0}, {"reason", "cashier_counted"}}},
        {"everything taken out",
         {.opening_cash = 60},
         R"({"counted_cash":60,"banked_amount":60})",
         {{"declared", 60.0}, {"banked", 60.0}, {"first", 60.0}, {"first_expected", 60.0}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the table is const and the id and time have to be set.
        ShiftRow s = c.drawer;
        // Ids run from d1 to d6 in table order. The audit check after the loop names d4, the
        // skipped count, so moving that case means changing the id there.
        s.id = "d" + std::to_string(++n);
        // Puts the hour into a single digit, giving 01:00 to 06:00; a tenth case would not make a
        // valid time.
        s.opened_at = "2025-03-14T0" + std::to_string(n) + ":00:00.000Z";
        shift(s);
        as_ravi({"cash_shifts:skip_count"});
        auto r = lock(s.id, c.body);
        ASSERT_EQ(r.status, 200u) << r.body;
        const auto d = drawer(s.id);
        EXPECT_EQ(d["locked"], "2025-03-14T10:00:00.000Z");
        // Each key in expect has to be one that drawer() selects, as indexing a const JSON object
        // with a missing key is undefined.
        for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(d[key], value) << key;
        EXPECT_EQ(outbox("staff_cash_shift", s.id), 1);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'cash_shift_count_skipped' AND entity_id = 'd4' "
                    "AND actor_id = 'st-ravi'"),
              1);
    // The skipped count is the one audit row of all six cases; ending a shift on a count writes
    // none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 1);
}

// --- Closing the day from the till ---------------------------------------

class TillDayClose : public DrawerRoutes {
protected:
    // Inserts an open session; its totals are left out, so the figures seen after the close come
    // from the close itself.
    void session(const std::string& id, const std::string& opened_at, const std::string& day = "2025-03-14") {
        run("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, status, opened_at) "
            "VALUES (?, 'biz-1', 'out-1', ?, 'open', ?)",
            id, day, opened_at);
    }
    // Like drawer(), reads the stored row under short keys and records a failure when it is
    // missing.
    nlohmann::json session_row(const std::string& id) {
        auto r = server_->pool().query_one<std::string>(
            "SELECT json_object('status', status, 'closed_by', closed_by, 'closed_at', closed_at, 'sales', "
            "total_sales, 'orders', total_orders, 'bills', total_bills, 'cash', cash_in_hand) "
            "FROM business_sessions WHERE id = ?",
            id);
        EXPECT_TRUE(r && *r) << id;
        return r && *r ? nlohmann::json::parse(**r) : nlohmann::json();
    }
};

// Two sessions of the day and one of the day before show which of them the close reaches.
TEST_F(TillDayClose, TheDaysSessionsCloseWithTheDrawerOldestFirst) {
    session("sess-early", "2025-03-14T06:00:00.000Z");
    session("sess-late", "2025-03-14T07:00:00.000Z");
    session("sess-yday", "2025-03-13T07:00:00.000Z", "2025-03-13");
    // payment() makes a fully paid bill for each, so the day has sales of 80 + 20 = 100 on two
    // bills. The capitals in "CASH" test that the method is matched without regard to case.
    payment("p1", "b-paid", 80, "CASH");
    payment("p2", "b-card", 20, "card");
    bill({.id = "b-void", .total = 50, .status = "cancelled"});
    run("INSERT INTO orders (id, business_id, outlet_id, order_number, business_date) "
        "VALUES ('o1', 'biz-1', 'out-1', '0001', '2025-03-14')");
    // A daily item with 7 pieces left, which closing the day must write off.
    item("bun", "Bun", "pcs", true);
    level("bun", 7);
    // 100 opening + 80 cash taken = 180, the figure counted below; the card payment is not in the
    // drawer.
    shift({.id = "d1", .opening_cash = 100});
    // Closing the day needs this right on top of the ones for ending a shift.
    as_ravi({"sessions:operate"});
    // Subscribed before the request, so its notices are there to be received afterwards.
    auto events = runtime::LiveEventChannel::subscribe(server_->state()->live_events);

    auto r = lock("d1", R"({"counted_cash":180,"close_day":true})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["written_off"],
              nlohmann::json::parse(
                  R"([{"item_id":"bun","item_name":"Bun","outlet_id":"out-1","quantity_zeroed":7.0,"unit":"pcs"}])"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels WHERE item_id = 'bun' AND current_quantity = 0"), 1);
    // One change notice, then the till's menu refresh, after the commit.
    auto first = events.try_recv();
    // Must stop the test on failure, because reading the event out of a variant that holds
    // something else throws.
    ASSERT_TRUE(std::holds_alternative<runtime::LiveEvent>(first));
    EXPECT_EQ(std::get<runtime::LiveEvent>(first).kind, runtime::LiveEvent::Kind::entities_changed);
    auto second = events.try_recv();
    ASSERT_TRUE(std::holds_alternative<runtime::LiveEvent>(second));
    EXPECT_EQ(std::get<runtime::LiveEvent>(second).target, "items");
    // Nothing may follow the two: closing a drawer, two sessions and stock together is announced
    // once, not per row.
    EXPECT_TRUE(std::holds_alternative<runtime::LiveEventChannel::Empty>(events.try_recv()));
    // Both sessions get the figures of the whole day; the day is not divided between them by
    // opening time.
    for (const char* id : {"sess-early", "sess-late"}) {
        SCOPED_TRACE(id);
        const auto s = session_row(id);
        EXPECT_EQ(s["status"], "closed");
        EXPECT_EQ(s["closed_by"], "st-ravi");
        EXPECT_EQ(s["closed_at"], "2025-03-14T10:00:00.000Z");
        EXPECT_EQ(s["sales"], 100.0);  // the voided bill is left out
        EXPECT_EQ(s["bills"], 2);
        EXPECT_EQ(s["orders"], 1);
        EXPECT_EQ(s["cash"], 80.0);  // cash in any letter case, card left out
        EXPECT_EQ(outbox("business_session", id), 1);
    }
    EXPECT_EQ(session_row("sess-yday")["status"], "open");  // another day is not touched
    // One audit row for each session of the day, with the person at the till as actor.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'session_closed' AND actor_id = 'st-ravi'"), 2);
    EXPECT_FALSE(drawer("d1")["locked"].is_null());
}

TEST_F(TillDayClose, ASessionOfTheDayAlreadyClosedIsLeftAsItWas) {
    session("sess-open", "2025-03-14T07:00:00.000Z");
    // The stored figures are deliberately unlike the day's: recomputing would give sales of 80 on
    // one bill, so an overwrite could not pass unnoticed.
    run("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, status, opened_at, closed_at, "
        "closed_by, total_sales, total_orders, total_bills, cash_in_hand) VALUES ('sess-done', 'biz-1', 'out-1', "
        "'2025-03-14', 'closed', '2025-03-14T06:00:00.000Z', '2025-03-14T06:30:00.000Z', 'st-earlier', 12.5, 3, 2, "
        "7.5)");
    payment("p1", "b-paid", 80, "cash");
    shift({.id = "d1", .opening_cash = 100});
    as_ravi({"sessions:operate"});

    auto r = lock("d1", R"({"counted_cash":180,"close_day":true})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(session_row("sess-open")["status"], "closed");
    EXPECT_EQ(session_row("sess-open")["closed_by"], "st-ravi");
    // Compares the whole row, so closer and closing time are covered along with the totals.
    EXPECT_EQ(session_row("sess-done"), nlohmann::json::parse(R"({"status":"closed","closed_by":"st-earlier",)"
                                                              R"("closed_at":"2025-03-14T06:30:00.000Z","sales":12.5,)"
                                                              R"("orders":3,"bills":2,"cash":7.5})"));
    // An untouched session must not be queued for sending either.
    EXPECT_EQ(outbox("business_session", "sess-done"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'session_closed'"), 1);
}

TEST_F(TillDayClose, AnUnresolvedBillOfTheDayKeepsEverythingOpen) {
    session("sess", "2025-03-14T06:00:00.000Z");
    // Taken under the day's earlier drawer: not this drawer's own, but the day's.
    shift({.id = "d0",
           .opened_at = "2025-03-14T06:00:00.000Z",
           .locked_at = "2025-03-14T07:30:00.000Z",
           .declared_closing_cash = 100});
    // Made at 07:00, while d0 was open and an hour before d1 opened at 08:00. What is owed is 40 -
    // 15 = 25.
    bill({.id = "b-open", .total = 40, .paid = 15, .status = "partial", .created_at = "2025-03-14T07:00:00.000Z"});
    shift({.id = "d1", .opening_cash = 100});
    as_ravi({"sessions:operate"});

    auto r = lock("d1", R"({"counted_cash":100,"close_day":true})");
    EXPECT_EQ(r.status, 409u);
    // The wording says "on this day", where ending or counting a single drawer says "on this
    // shift"; the code is the same for both.
    EXPECT_EQ(nlohmann::json::parse(r.body),
              nlohmann::json::parse(R"({"code":"unresolved_bills","error":"Some bills on this day are neither paid, )"
                                    R"(voided, nor carried forward","unpaid_count":1,"unpaid_total":25.0})"));
    // The drawer, the session and their rows go together: the refusal leaves the drawer unlocked
    // too, even though the count by itself was acceptable.
    EXPECT_EQ(session_row("sess")["status"], "open");
    EXPECT_TRUE(drawer("d1")["locked"].is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
    EXPECT_EQ(outbox("staff_cash_shift", "d1"), 0);

    // Without close_day the same drawer ends and the session stays open.
    r = lock("d1", R"({"counted_cash":100})");
    // Ending just the shift looks at the drawer's own bills, and the 07:00 bill is not among them,
    // so the count of 100 is accepted.
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(session_row("sess")["status"], "open");
}

}  // namespace
}  // namespace plivon::cash_shifts_test
