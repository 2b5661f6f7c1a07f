// The morning prompt: the status of what was left open, the rollover that
// counts it, and "Later".

#include <gtest/gtest.h>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "areas/cash_shifts/cash_shift_fixture.hpp"
#include "support/http_client.hpp"

namespace plivon::cash_shifts_test {
namespace {

// Seeds drawers left open from earlier days, posts the morning count or puts it off, then checks
// the response, the stored rows, the audit log and the sync queue. The helpers work as a chain:
// stale writes an old drawer, rollover posts the count, and drawer reads the row back from the
// database. Expected dates and stamps rest on the test clock standing at 10:00 UTC on 2025-03-14,
// so earlier business dates are stale. The last two tests cover the status route, which describes
// the same leftovers without settling them.
class Rollover : public CashShiftFixture {
protected:
    void SetUp() override {
        CashShiftFixture::SetUp();
        as("cashier", {"cash_shifts:operate", "cash_shifts:view"}, "biz-1", std::string("out-1"), "st-asha");
    }
    test::HttpResponse rollover(const std::string& body) { return post("/cash-shifts/rollover", body); }
    nlohmann::json drawer(const std::string& id) {
        // Reads the columns directly instead of through a route. An SQL NULL becomes a JSON null,
        // so an unset column can be compared like a value.
        auto r = server_->pool().query_one<std::string>(
            "SELECT json_object('declared', declared_closing_cash, 'banked', banked_amount, 'reason', closed_reason, "
            "'expected', expected_closing_cash, 'first', first_counted_cash, 'first_at', first_counted_at, "
            "'first_expected', first_count_expected, 'counted_by', counted_by, 'note', count_note, 'locked', "
            "locked_at) FROM staff_cash_shifts WHERE id = ?",
            id);
        // ASSERT macros need a void function, so this records the failure and the next line
        // returns a null JSON instead of dereferencing an empty result.
        EXPECT_TRUE(r && *r) << id;
        return r && *r ? nlohmann::json::parse(**r) : nlohmann::json();
    }
    // The expected figure is stored as opening cash, which is what the drawer should hold while it
    // has no other movements. extra is a copy: its id, date, opening time and opening cash are
    // overwritten, and other fields the caller sets, such as staff or a first count, are kept.
    void stale(const std::string& id, const std::string& date, double expected, ShiftRow extra = {}) {
        extra.id = id;
        extra.business_date = date;
        extra.opened_at = date + "T07:00:00.000Z";
        extra.opening_cash = expected;
        shift(extra);
    }
};

TEST_F(Rollover, OneDrawerCountedWithCashBanked) {
    stale("yday", "2025-03-13", 740);
    auto r = rollover(R"({"counted_cash":700,"banked_amount":200})");
    ASSERT_EQ(r.status, 201u) << r.body;
    auto today = r.json();
    // 700 counted less 200 banked leaves 500 as the new float. The variance in the note is 700 -
    // 740 = -40; banking does not affect it.
    EXPECT_EQ(today["opening_cash"], 500.0);
    EXPECT_EQ(today["float_source"], "counted");
    EXPECT_EQ(today["business_date"], "2025-03-14");
    EXPECT_EQ(today["staff_id"], "st-asha");
    EXPECT_EQ(today["discrepancy_note"],
              "Rollover: counted 700.00 against expected 740.00 (variance -40.00); banked 200.00.");
    // Compares the whole row, because a single count must fill the declared and first-count
    // columns and lock the drawer at the same instant.
    EXPECT_EQ(drawer("yday"), nlohmann::json::parse(R"({"declared":700.0,"banked":200.0,"reason":"rollover_counted",)"
                                                    R"("expected":740.0,"first":700.0,)"
                                                    R"("first_at":"2025-03-14T10:00:00.000Z","first_expected":740.0,)"
                                                    R"("counted_by":"st-asha","note":null,)"
                                                    R"("locked":"2025-03-14T10:00:00.000Z"})"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'cash_shift_rollover_counted' AND entity_id = "
                    "'yday' AND actor_id = 'st-asha'"),
              1);
    // The closed drawer and the new one must each be queued for sync exactly once.
    EXPECT_EQ(outbox("staff_cash_shift", "yday"), 1);
    EXPECT_EQ(outbox("staff_cash_shift", today["id"].get<std::string>()), 1);
}

TEST_F(Rollover, TheMorningNoteAndFloatFollowTheCount) {
    struct Case {
        const char* name;
        // A negative figure stands for a drawer that paid out more than it held; the loop below
        // seeds it with a payout.
        std::vector<double> expected;  // one stale drawer per figure, oldest first
        const char* body;
        // The underscore is needed because float is a keyword.
        double float_;
        // Written by the route when the body has no note. A note that is sent is kept even if
        // empty, as the last case shows. A variance of -0.004 must print as +0.00, not -0.00.
        const char* note;
        // How the counted money is split: older drawers take their expected figure and the latest
        // takes the rest, short or over. 120 counted against 100 and 50 gives 100 and 20. A
        // negative drawer takes 0, so 200 against 100, -30 and 50 gives 100, 0 and 100. Entries
        // must hold a value, since the loop dereferences them unchecked.
        std::vector<std::optional<double>> declared;
        // Banking is drawn from the latest drawer first, up to its declared amount: 300 banked
        // from 300 and 150 takes 150 from the latest, then 150 from the older. nullopt means the
        // column stays NULL, which differs from a banked amount of zero.
        std::vector<std::optional<double>> banked;
    };
    const std::vector<Case> cases = {
        {"nothing banked",
         {740},
         R"({"counted_cash":700})",
         700,
         "Rollover: counted 700.00 against expected 740.00 (variance -40.00); banked 0.00.",
         {700.0},
         {std::nullopt}},
        {"zero banked is recorded",
         {740},
         R"({"counted_cash":700,"banked_amount":0})",
         700,
         "Rollover: counted 700.00 against expected 740.00 (variance -40.00); banked 0.00.",
         {700.0},
         {0.0}},
        {"two drawers short",
         {100, 50},
         R"({"counted_cash":120})",
         120,
         "Rollover: counted 120.00 against expected 150.00 (variance -30.00); banked 0.00.",
         {100.0, 20.0},
         {std::nullopt, std::nullopt}},
        {"banked latest drawer first",
         {300, 200},
         R"({"counted_cash":450,"banked_amount":300})",
         150,
         "Rollover: counted 450.00 against expected 500.00 (variance -50.00); banked 300.00.",
         {300.0, 150.0},
         {150.0, 150.0}},
        {"one drawer paid out more than it held",
         {100, -30, 50},
         R"({"counted_cash":200})",
         200,
         "Rollover: counted 200.00 against expected 120.00 (variance +80.00); banked 0.00.",
         {100.0, 0.0, 100.0},
         {std::nullopt, std::nullopt, std::nullopt}},
        {"short by less than half a paisa",
         {100.004},
         R"({"counted_cash":100})",
         100,
         "Rollover: counted 100.00 against expected 100.00 (variance +0.00); banked 0.00.",
         {100.0},
         {std::nullopt}},
        {"nothing left open",
         {},
         R"({"counted_cash":50})",
         50,
         "Rollover: counted 50.00 against expected 0.00 (variance +50.00); banked 0.00.",
         {},
         {}},
        {"everything banked, with the cashier's note",
         {80},
         R"({"counted_cash":80,"banked_amount":80,"note":""})",
         0,
         "",
         {80.0},
         {80.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the old drawers and also today's drawer opened by the previous case, which would
        // turn this rollover into a 409.
        run("DELETE FROM staff_cash_shifts");
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            // Dates run from 2025-03-11, so a case can have at most three drawers; a fourth would
            // fall on the 14th, which is today. Staff alternate, starting with Asha.
            stale("d" + std::to_string(i), "2025-03-1" + std::to_string(i + 1), 0,
                  {.staff_id = i % 2 ? "st-ravi" : "st-asha"});
            if (c.expected[i] >= 0) {
                run("UPDATE staff_cash_shifts SET opening_cash = ? WHERE id = ?", c.expected[i],
                    "d" + std::to_string(i));
            } else {
                // The drawer was seeded with 0, so a payout of 30 brings its expected cash to -30.
                petty("v" + std::to_string(i), "d" + std::to_string(i), "cash_out", -c.expected[i]);
            }
        }
        auto r = rollover(c.body);
        ASSERT_EQ(r.status, 201u) << r.body;
        EXPECT_DOUBLE_EQ(r.json()["opening_cash"].get<double>(), c.float_);
        EXPECT_EQ(r.json()["discrepancy_note"], c.note);
        for (std::size_t i = 0; i < c.declared.size(); ++i) {
            auto d = drawer("d" + std::to_string(i));
            // Only the latest drawer carries the plain reason; older ones are marked as counted
            // together with it.
            EXPECT_EQ(d["reason"], i + 1 == c.declared.size() ? "rollover_counted" : "rollover_counted_together");
            EXPECT_EQ(d["declared"], *c.declared[i]) << i;
            // A default-constructed json is null, which matches the NULL column.
            EXPECT_EQ(d["banked"], c.banked[i] ? nlohmann::json(*c.banked[i]) : nlohmann::json()) << i;
            EXPECT_EQ(d["counted_by"], "st-asha");
            // A note on the row is written only when several drawers shared one count.
            EXPECT_EQ(d["note"].is_null(), c.declared.size() == 1) << i;
        }
        // Drawer ids repeat between cases, so a leftover payout would attach to a later drawer
        // with the same id.
        run("DELETE FROM petty_cash_transactions");
    }
}

TEST_F(Rollover, FirstCountsThatStandAreKept) {
    // The latest drawer's own count matches the morning count: its counter stays.
    stale("yday", "2025-03-13", 740.004,
          {.first_counted_cash = 700, .first_count_expected = 740, .counted_by = "st-ravi"});
    // The count of 700 equals the first count, and the expected 740.004 is within half a paisa of
    // the 740 it was made against, so that count stands.
    ASSERT_EQ(rollover(R"({"counted_cash":700})").status, 201u);
    auto d = drawer("yday");
    EXPECT_EQ(d["counted_by"], "st-ravi");
    EXPECT_EQ(d["first"], 700.0);
    // Still the figure from the first count, not refreshed to 740.004.
    EXPECT_EQ(d["first_expected"], 740.0);
    // The seed set no time, and a count that stands is not stamped again.
    EXPECT_TRUE(d["first_at"].is_null());

    // Two drawers: the older keeps a count that stands, or loses one that does not.
    for (double older_opening : {100.0, 130.0}) {
        SCOPED_TRACE(older_opening);
        run("DELETE FROM staff_cash_shifts");
        stale("older", "2025-03-12", older_opening,
              {.first_counted_cash = 95, .first_count_expected = 100, .counted_by = "st-ravi"});
        stale("latest", "2025-03-13", 50);
        // Whether the older count stands depends on its expected figure, not on its share of this
        // money. At 100 nothing has moved since it was counted, so the 95 stays although its share
        // is 100. At 130 the basis has changed from 100, so the count is dropped.
        ASSERT_EQ(rollover(R"({"counted_cash":150})").status, 201u);
        auto older = drawer("older");
        if (older_opening == 100.0) {
            EXPECT_EQ(older["first"], 95.0);
            EXPECT_EQ(older["first_expected"], 100.0);
        } else {
            EXPECT_TRUE(older["first"].is_null());
            EXPECT_TRUE(older["first_expected"].is_null());
        }
        auto latest = drawer("latest");
        // The latest drawer had no count of its own, so this one becomes its first.
        EXPECT_EQ(latest["first_expected"], 50.0);
        EXPECT_EQ(latest["first_at"], "2025-03-14T10:00:00.000Z");
        EXPECT_EQ(latest["counted_by"], "st-asha");
    }
}

TEST_F(Rollover, RefusalsAndWhatSurvivesThem) {
    stale("yday", "2025-03-13", 740);
    for (const char* body : {R"({"counted_cash":-1})", R"({"counted_cash":5,"banked_amount":-1})"}) {
        auto r = rollover(body);
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(error_of(r), "Amounts cannot be negative");
    }
    auto r = rollover(R"({"counted_cash":5,"banked_amount":10})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(error_of(r), "Cannot bank more than was counted");
    // A body without counted_cash fails with 422, unlike the 400 given for amounts that break a
    // rule.
    EXPECT_EQ(rollover(R"({"banked_amount":10})").status, 422u);
    // None of the refusals above may touch the drawer or queue anything for sync.
    EXPECT_TRUE(drawer("yday")["locked"].is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);

    // An owner without a staff row settles yesterday, then is told to sign in with a PIN.
    as("owner", {}, "biz-1", std::string("out-1"), "user-owner");
    r = rollover(R"({"counted_cash":700})");
    // This 400 does not mean that nothing happened: the count of yesterday is kept and only
    // today's opening is refused.
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(error_of(r),
              "This login is not linked to a staff member. The previous day was counted and closed; "
              "sign in with a staff PIN to open today's drawer.");
    // With no staff row to name, the login's own id is recorded as the counter.
    EXPECT_EQ(drawer("yday")["counted_by"], "user-owner");
    EXPECT_EQ(drawer("yday")["reason"], "rollover_counted");
    // Only yesterday's row exists, so no drawer was opened for today.
    EXPECT_EQ(count("SELECT COUNT(*) FROM staff_cash_shifts"), 1);

    // Another till already opened today's drawer: the count still settles what was left.
    stale("again", "2025-03-13", 10);
    shift({.id = "today", .opened_at = "2025-03-14T08:00:00.000Z", .staff_id = "st-ravi"});
    as("cashier", {"cash_shifts:operate"}, "biz-1", std::string("out-1"), "st-asha");
    r = rollover(R"({"counted_cash":10})");
    EXPECT_EQ(r.status, 409u);
    // The conflict names the drawer already open, so the caller can find it.
    EXPECT_EQ(r.json(), nlohmann::json::parse(R"({"error":"A shift is already open for today at this outlet",)"
                                              R"("shift_id":"today"})"));
    EXPECT_EQ(drawer("again")["reason"], "rollover_counted");
}

// --- Later ---------------------------------------------------------------------

TEST_F(Rollover, DismissingRecordsWhoPutItOffAndClosesNothing) {
    stale("d1", "2025-03-12", 10);
    stale("d2", "2025-03-13", 10, {.staff_id = "st-ravi"});
    // Another outlet's stale drawer and today's own drawer and session must stay out of the
    // dismissed counts.
    stale("elsewhere", "2025-03-13", 10, {.outlet_id = "out-2"});
    shift({.id = "today"});
    run("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, status, opened_at) VALUES "
        "('s-old', 'biz-1', 'out-1', '2025-03-13', 'open', '2025-03-13T07:00:00Z'), "
        "('s-today', 'biz-1', 'out-1', '2025-03-14', 'open', '2025-03-14T07:00:00Z')");
    as("cashier", {"cash_shifts:view"}, "biz-1", std::string("out-1"), "st-ravi");
    const std::string expected =
        R"({"dismissed_shifts":2,"dismissed_sessions":1,"current_business_date":"2025-03-14"})";
    // The second post gets the same answer because the first closed nothing, and sending a reason
    // does not change it.
    for (const char* body : {"{}", R"({"reason":"busy"})"}) {
        auto r = post("/cash-shifts/rollover-dismiss", body);
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.body, expected);
    }
    // Two posts, each recording d1, d2 and s-old, make six entries. The unfiltered count that
    // follows shows there are no others, so nothing was logged for the other outlet or for today.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE actor_id = 'st-ravi' AND created_at = "
                    "'2025-03-14T10:00:00.000Z' AND ((entity_type = 'cash_shift' AND action = "
                    "'cash_shift_rollover_dismissed' AND entity_id IN ('d1', 'd2')) OR (entity_type = 'session' AND "
                    "action = 'session_rollover_dismissed' AND entity_id = 's-old'))"),
              6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 6);
    // The drawers d1, d2, elsewhere and today are all still open.
    EXPECT_EQ(count("SELECT COUNT(*) FROM staff_cash_shifts WHERE locked_at IS NULL"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM business_sessions WHERE status = 'open'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);

    // The next opening names the one who put the prompt off.
    as("cashier", {"cash_shifts:operate"}, "biz-1", std::string("out-1"), "st-asha");
    // Today's drawer is removed so that a new one can be opened.
    run("DELETE FROM staff_cash_shifts WHERE id = 'today'");
    ASSERT_EQ(post("/cash-shifts", "{}").status, 201u);
    // Opening a drawer closes what was stale. Asha opens it, but the close is credited to Ravi,
    // who dismissed the prompt.
    EXPECT_EQ(scalar("SELECT closed_by FROM staff_cash_shifts WHERE id = 'd2'"), std::optional<std::string>("st-ravi"));

    as("cashier", {"cash_shifts:view"}, "biz-1", std::nullopt, "st-ravi");
    auto r = post("/cash-shifts/rollover-dismiss", "{}");
    // Dismissing needs an outlet in the token, since that decides which drawers are meant.
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(error_of(r), "outlet_id missing in token");
}

// --- Status ----------------------------------------------------------------------

TEST_F(Rollover, StatusOfAQuietOutletStillDescribesToday) {
    // Asks for a blind count, yet figures_hidden stays false below because no stale drawer is
    // waiting to be counted.
    setting("hide_expected_cash_until_counted", "1");
    bill({.id = "today-open", .total = 40, .paid = 10});
    auto r = get("/cash-shifts/rollover-status");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto j = r.json();
    EXPECT_EQ(j["current_business_date"], "2025-03-14");
    for (const char* key : {"stale_shifts", "stale_sessions", "stale_stock", "stale_days"}) {
        EXPECT_EQ(j[key], nlohmann::json::array()) << key;
    }
    EXPECT_TRUE(j["blind_count"]);
    EXPECT_FALSE(j["figures_hidden"]);
    EXPECT_TRUE(j["has_daily_items"]);
    EXPECT_TRUE(j["till_close_keeps_leftovers"]);
    EXPECT_EQ(j["today"]["business_date"], "2025-03-14");
    EXPECT_EQ(j["today"]["unpaid_count"], 1);
    // 40 less the 10 paid leaves 30 owing.
    EXPECT_EQ(j["today"]["unpaid_total"], 30.0);
    EXPECT_EQ(j["today_stock"]["business_date"], "2025-03-14");
    // Checked on the raw text, because the parsed object sorts its keys and would lose the order
    // in which they were sent.
    EXPECT_EQ(r.body.rfind(R"({"current_business_date":"2025-03-14","stale_shifts":[],"stale_sessions":[],)", 0), 0u);
}

TEST_F(Rollover, StatusListsStaleDrawersNewestFirstAndHidesFiguresForABlindCount) {
    setting("hide_expected_cash_until_counted", "true");
    // The first count was made against 100.004 and the drawer now expects 100, so it still stands
    // within half a paisa. Only the newer drawer is uncounted.
    stale("older", "2025-03-12", 100,
          {.first_counted_cash = 100, .first_count_expected = 100.004, .counted_by = "st-ravi"});
    stale("newer", "2025-03-13", 50, {.staff_id = "st-ravi"});
    run("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, status, opened_at, closed_at, "
        "closed_by) VALUES ('closed-by-till', 'biz-1', 'out-1', '2025-03-12', 'closed', '2025-03-12T07:00:00Z', "
        "'2025-03-12T23:00:00Z', NULL), ('open-old', 'biz-1', 'out-1', '2025-03-11', 'open', "
        "'2025-03-11T07:00:00Z', NULL, NULL)");
    // Locked without a count: it is not among the stale drawers but must still show up under its
    // day.
    shift({.id = "skipped",
           .business_date = "2025-03-12",
           .opened_at = "2025-03-12T06:00:00.000Z",
           .locked_at = "2025-03-12T06:30:00.000Z",
           .staff_id = "st-ravi"});
    run("UPDATE staff_cash_shifts SET closed_reason = 'count_skipped', count_skip_reason = 'jammed', counted_by = "
        "'st-asha' WHERE id = 'skipped'");
    bill({.id = "carried", .total = 25, .business_date = "2025-03-12"});
    run("UPDATE bills SET deferred_at = 'x' WHERE id = 'carried'");

    auto j = get("/cash-shifts/rollover-status").json();
    ASSERT_EQ(j["stale_shifts"].size(), 2u);
    auto newer = j["stale_shifts"][0];
    auto older = j["stale_shifts"][1];
    EXPECT_EQ(newer["id"], "newer");
    EXPECT_TRUE(j["figures_hidden"]);
    // One uncounted drawer hides the figures of both, including the one already counted.
    for (const auto& d : {newer, older}) {
        EXPECT_TRUE(d["cash_sales"].is_null());
        EXPECT_TRUE(d["expected_closing_cash"].is_null());
    }
    // What was counted remains visible; only the figures to compare it with are hidden.
    EXPECT_EQ(older["first_counted_cash"], 100.0);
    EXPECT_EQ(older["first_counted_by"], "Ravi");
    EXPECT_EQ(older["day_closed_at"], "2025-03-12T23:00:00Z");
    // The session for the 12th is closed with a NULL closed_by, which is reported as closed by the
    // till.
    EXPECT_TRUE(older["day_closed_by_till"]);
    EXPECT_TRUE(newer["day_closed_at"].is_null());
    EXPECT_EQ(newer["staff_name"], "Ravi");
    EXPECT_EQ(j["stale_sessions"], nlohmann::json::parse(R"([{"id":"open-old","business_date":"2025-03-11",)"
                                                         R"("opened_at":"2025-03-11T07:00:00Z"}])"));
    // Days come oldest first, the reverse of the drawers. The 11th is listed for its open session
    // alone, without a drawer.
    ASSERT_EQ(j["stale_days"].size(), 3u);
    EXPECT_EQ(j["stale_days"][0]["business_date"], "2025-03-11");
    auto day12 = j["stale_days"][1];
    // A deferred bill counts as carried and not as unpaid, so its 25 appears only once.
    EXPECT_EQ(day12["carried_count"], 1);
    EXPECT_EQ(day12["carried_total"], 25.0);
    EXPECT_EQ(day12["unpaid_count"], 0);
    EXPECT_EQ(day12["uncounted_drawers"],
              nlohmann::json::parse(R"([{"staff_name":"Ravi","staff_code":"R1","reason":"count_skipped",)"
                                    R"("skip_reason":"jammed","skipped_by":"Asha"}])"));
    // The older drawer, still unlocked on the 12th.
    EXPECT_EQ(day12["open_drawers"], nlohmann::json::parse(R"([{"staff_name":"Asha","staff_code":"A1"}])"));

    // Once the newer drawer is counted, nothing is hidden.
    run("UPDATE staff_cash_shifts SET first_counted_cash = 50 WHERE id = 'newer'");
    j = get("/cash-shifts/rollover-status").json();
    EXPECT_FALSE(j["figures_hidden"]);
    EXPECT_EQ(j["stale_shifts"][0]["expected_closing_cash"], 50.0);
}

}  // namespace
}  // namespace plivon::cash_shifts_test
