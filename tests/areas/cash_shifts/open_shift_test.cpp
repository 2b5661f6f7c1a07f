// Opening a drawer: the float it starts with, drawers left open from earlier
// days settled on the way, and the refusals.

#include <gtest/gtest.h>
#include <optional>
#include <vector>

#include "areas/cash_shifts/cash_shift_fixture.hpp"
#include "support/http_client.hpp"

namespace plivon::cash_shifts_test {
namespace {

// Must match the stored text exactly. It is expected when the request types no float and sends no
// note of its own.
constexpr const char* kDefaultNote = "Float carried from the previous shift's expected cash; drawer not counted.";

// Requests go through the HTTP route as staff member st-asha in outlet out-1 unless a test signs
// in again, and row() then shows what was written to the table, including columns of drawers that
// the response doesn't return.
class OpenShift : public CashShiftFixture {
protected:
    void SetUp() override {
        // The base set-up has to run first, because the sign-in below and every helper build on
        // the state it prepares.
        CashShiftFixture::SetUp();
        as("cashier", {"cash_shifts:operate", "cash_shifts:view"}, "biz-1", std::string("out-1"), "st-asha");
    }
    test::HttpResponse open(const std::string& body = "{}") { return post("/cash-shifts", body); }
    // Packs the columns into one JSON string, so a test can tell a NULL from a stored 0. The
    // locked entry is the number 0 or 1, not a JSON boolean.
    nlohmann::json row(const std::string& id) {
        auto r = server_->pool().query_one<std::string>(
            "SELECT json_object('declared', declared_closing_cash, 'reason', closed_reason, 'expected', "
            "expected_closing_cash, 'first', first_counted_cash, 'counted_by', counted_by, 'closed_by', closed_by, "
            "'note', count_note, 'locked', locked_at IS NOT NULL) FROM staff_cash_shifts WHERE id = ?",
            id);
        EXPECT_TRUE(r && *r) << id;
        return r && *r ? nlohmann::json::parse(**r) : nlohmann::json();
    }
};

TEST_F(OpenShift, TypedFloatOpensACountedDrawerInTodaysSession) {
    // A typed zero is a real count and not a missing one, so the source is "counted" and no
    // default note is written.
    auto r = open(R"({"opening_cash":0})");
    ASSERT_EQ(r.status, 201u) << r.body;
    auto j = r.json();
    EXPECT_EQ(j["opening_cash"], 0.0);
    EXPECT_EQ(j["float_source"], "counted");
    EXPECT_TRUE(j["discrepancy_note"].is_null());
    EXPECT_EQ(j["staff_id"], "st-asha");
    EXPECT_EQ(j["business_date"], "2025-03-14");
    EXPECT_EQ(j["opened_at"], "2025-03-14T10:00:00.000Z");
    for (const char* key : {"locked_at", "closed_reason", "declared_closing_cash", "banked_amount",
                            "first_counted_cash", "first_counted_at", "first_count_expected", "counted_by"}) {
        EXPECT_TRUE(j[key].is_null()) << key;
    }
    // Pins the number of fields in the response, so adding or dropping one fails here.
    EXPECT_EQ(j.size(), 25u);
    // Checks the raw text because the parsed object sorts its keys and would no longer show that
    // id comes first.
    EXPECT_EQ(r.body.substr(0, 7), R"({"id":")");
    EXPECT_EQ(outbox("staff_cash_shift", j["id"].get<std::string>()), 1);
    // Opening the drawer also leaves an open session for the outlet's day, and the drawer must
    // point to that same session.
    auto session = scalar(
        "SELECT id FROM business_sessions WHERE outlet_id = 'out-1' AND business_date = "
        "'2025-03-14' AND status = 'open'");
    ASSERT_TRUE(session);
    EXPECT_EQ(j["session_id"], *session);
    // An ordinary opening with nothing to settle leaves no audit entry.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'cash_shift'"), 0);
}

TEST_F(OpenShift, CarriedFloatComesFromWhatTheLastLockedDrawersLeft) {
    struct Case {
        const char* name;
        std::vector<ShiftRow> locked;
        double float_;
    };
    // A counted drawer leaves its count less what was banked, 500 - 300 = 200, and an uncounted
    // one leaves its expected 740. Drawers locked at the same moment are added, 300 + 200 = 500,
    // while the 999 from an earlier lock is ignored.
    const std::vector<Case> cases = {
        {"no drawer was ever locked", {}, 0},
        {"counted, part banked",
         {{.id = "l1", .locked_at = "2025-03-13T20:00:00.000Z", .declared_closing_cash = 500, .banked_amount = 300}},
         200},
        {"nobody counted", {{.id = "l1", .locked_at = "2025-03-13T20:00:00.000Z", .expected_closing_cash = 740}}, 740},
        {"two drawers locked together",
         {{.id = "l1", .locked_at = "2025-03-13T20:00:00.000Z", .declared_closing_cash = 300},
          {.id = "l2",
           .opened_at = "2025-03-13T09:00:00.000Z",
           .locked_at = "2025-03-13T20:00:00.000Z",
           .staff_id = "st-ravi",
           .declared_closing_cash = 200},
          {.id = "older",
           .opened_at = "2025-03-12T09:00:00.000Z",
           .locked_at = "2025-03-12T20:00:00.000Z",
           .declared_closing_cash = 999}},
         500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass opens a drawer for today. Left in place, it would be adopted by the next
        // request and the carried float would never be worked out.
        run("DELETE FROM staff_cash_shifts");
        for (ShiftRow s : c.locked) {
            // Takes the day from the opening time, so 2025-03-13T09:00:00.000Z becomes 2025-03-13.
            s.business_date = s.opened_at.substr(0, 10);
            shift(s);
        }
        auto r = open();
        ASSERT_EQ(r.status, 201u) << r.body;
        EXPECT_DOUBLE_EQ(r.json()["opening_cash"].get<double>(), c.float_);
        // Holds even for the 0 carried when no drawer was ever locked: the source says that nobody
        // typed a float, not that money was found.
        EXPECT_EQ(r.json()["float_source"], "carried_uncounted");
        EXPECT_EQ(r.json()["discrepancy_note"], kDefaultNote);
    }
    run("DELETE FROM staff_cash_shifts");
    auto r = open(R"({"discrepancy_note":""})");
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(r.json()["discrepancy_note"], "");  // a sent note replaces the default, even an empty one
}

TEST_F(OpenShift, TodaysOpenDrawerIsAdoptedUnchangedWhileEarlierOnesAreSettled) {
    shift({.id = "today", .opened_at = "2025-03-14T07:00:00.000Z", .opening_cash = 50, .staff_id = "st-ravi"});
    shift({.id = "yday", .business_date = "2025-03-13", .opened_at = "2025-03-13T07:00:00.000Z", .opening_cash = 80});
    // The typed 999 is ignored, since the outlet already has an open drawer today. The status is
    // 200 and not 201 because nothing is created.
    auto r = open(R"({"opening_cash":999})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["id"], "today");
    EXPECT_EQ(r.json()["opening_cash"], 50.0);
    // The drawer stays with Ravi although Asha asked for it.
    EXPECT_EQ(r.json()["staff_id"], "st-ravi");
    // Adopting today's drawer still settles the one left over from yesterday.
    EXPECT_EQ(row("yday")["reason"], "next_day_rollover");
    EXPECT_EQ(count("SELECT COUNT(*) FROM staff_cash_shifts"), 2);
}

TEST_F(OpenShift, StaleDrawerClosesOnItsFirstCountWhileThatStillStands) {
    struct Case {
        const char* name;
        double opening;  // the drawer's expected figure now (no sales, no petty cash)
        const char* reason;
        std::optional<double> declared;
        double carried;
    };
    // The first count was taken against an expected 740. At 740.004 the drift is below half a
    // cent, so the counted 700 is declared and carried. At 760 cash has moved by 20, so the count
    // no longer stands: nothing is declared and the expected 760 is carried.
    const std::vector<Case> cases = {
        {"no cash moved since the count", 740.004, "rollover_first_count", 700.0, 700},
        {"cash moved since the count", 760, "next_day_rollover", std::nullopt, 760},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the drawer that the previous pass opened for today as well as the settled one,
        // whose id is used again.
        run("DELETE FROM staff_cash_shifts");
        shift({.id = "yday",
               .business_date = "2025-03-13",
               .opened_at = "2025-03-13T07:00:00.000Z",
               .opening_cash = c.opening,
               .first_counted_cash = 700,
               .first_count_expected = 740,
               .counted_by = "st-ravi"});
        auto r = open();
        ASSERT_EQ(r.status, 201u) << r.body;
        EXPECT_DOUBLE_EQ(r.json()["opening_cash"].get<double>(), c.carried);
        auto y = row("yday");
        EXPECT_EQ(y["reason"], c.reason);
        // The expected figure is stored on closing either way, even when the declared amount comes
        // from the count.
        EXPECT_DOUBLE_EQ(y["expected"].get<double>(), c.opening);
        if (c.declared) {
            EXPECT_DOUBLE_EQ(y["declared"].get<double>(), *c.declared);
        } else {
            EXPECT_TRUE(y["declared"].is_null());
        }
        EXPECT_EQ(y["first"], 700.0);  // the first count stays on record either way
        EXPECT_EQ(y["counted_by"], "st-ravi");
    }
    // The audit log isn't cleared between passes, so the two cases add up to two entries. The
    // actor is whoever opened the new drawer, not the holder or the counter.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'cash_shift_auto_locked' AND actor_id = "
                    "'st-asha'"),
              2);
}

TEST_F(OpenShift, DrawersCountedTogetherShareTheLatestFirstCount) {
    struct Case {
        double first;
        double older_declared, latest_declared;
    };
    // The latest drawer's count covers both drawers, and the older one is filled first up to its
    // 100. From 120 the shares are 100 and 20; from 60 they are 60 and 0.
    for (const Case& c : {Case{120, 100, 20}, Case{60, 60, 0}}) {
        SCOPED_TRACE(c.first);
        run("DELETE FROM staff_cash_shifts");
        shift({.id = "older",
               .business_date = "2025-03-12",
               .opened_at = "2025-03-12T07:00:00.000Z",
               .opening_cash = 100});
        // No expected figure is recorded with this first count, so it stands whatever the drawer
        // should hold now.
        shift({.id = "latest",
               .business_date = "2025-03-13",
               .opened_at = "2025-03-13T07:00:00.000Z",
               .opening_cash = 50,
               .staff_id = "st-ravi",
               .first_counted_cash = c.first,
               .counted_by = "st-ravi"});
        auto r = open();
        ASSERT_EQ(r.status, 201u) << r.body;
        // Splitting must not lose or add money: the two declared shares carry over as exactly the
        // amount counted.
        EXPECT_DOUBLE_EQ(r.json()["opening_cash"].get<double>(), c.first);
        auto older = row("older");
        auto latest = row("latest");
        EXPECT_EQ(older["reason"], "rollover_counted_together");
        EXPECT_EQ(latest["reason"], "rollover_first_count");
        EXPECT_DOUBLE_EQ(older["declared"].get<double>(), c.older_declared);
        EXPECT_DOUBLE_EQ(latest["declared"].get<double>(), c.latest_declared);
        // The latest drawer's first count is rewritten to its own share, 120 becoming 20, so the
        // amount given to the older drawer isn't on record twice.
        EXPECT_DOUBLE_EQ(latest["first"].get<double>(), c.latest_declared);
        EXPECT_TRUE(older["first"].is_null());
        // The older drawer had no count of its own, so it takes over the name of whoever counted
        // the latest one.
        EXPECT_EQ(older["counted_by"], "st-ravi");
        EXPECT_EQ(latest["counted_by"], "st-ravi");
        // rfind with position 0 tests for a prefix only; the endings depend on the split and are
        // checked with the note texts.
        EXPECT_EQ(older["note"].get<std::string>().rfind("Counted together with Ravi's drawer of 13 Mar 2025", 0), 0u);
        EXPECT_EQ(latest["note"].get<std::string>().rfind("Counted together with Asha's drawer of 12 Mar 2025: ", 0),
                  0u);
    }
}

TEST_F(OpenShift, OnlyTheLatestDrawersFirstCountJoinsStaleDrawersTogether) {
    // The count of 90 sits on the older drawer here and covers that drawer alone.
    shift({.id = "older",
           .business_date = "2025-03-12",
           .opened_at = "2025-03-12T07:00:00.000Z",
           .opening_cash = 100,
           .first_counted_cash = 90});
    shift({.id = "latest", .business_date = "2025-03-13", .opened_at = "2025-03-13T07:00:00.000Z", .opening_cash = 50});
    auto r = open();
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(row("older")["reason"], "rollover_first_count");
    EXPECT_EQ(row("older")["declared"], 90.0);
    // Without a count of its own, the latest drawer closes on its expected 50, which is added to
    // the 90 to make the carried float.
    EXPECT_EQ(row("latest")["reason"], "next_day_rollover");
    EXPECT_DOUBLE_EQ(r.json()["opening_cash"].get<double>(), 90 + 50);
}

TEST_F(OpenShift, WhoeverLastPutTheMorningPromptOffClosesTheDrawer) {
    shift({.id = "dismissed", .business_date = "2025-03-13", .opened_at = "2025-03-13T07:00:00.000Z"});
    shift({.id = "undated", .opened_at = "2025-03-14T07:30:00.000Z", .no_business_date = true});
    // Two people put off the same drawer. The entry from 09:00 outweighs the one from 08:00, so
    // Asha is expected and not Ravi.
    run("INSERT INTO audit_log (id, business_id, entity_type, entity_id, action, actor_id, created_at) VALUES "
        "('a1', 'biz-1', 'cash_shift', 'dismissed', 'cash_shift_rollover_dismissed', 'st-ravi', "
        "'2025-03-14T08:00:00.000Z'), ('a2', 'biz-1', 'cash_shift', 'dismissed', 'cash_shift_rollover_dismissed', "
        "'st-asha', '2025-03-14T09:00:00.000Z')");
    ASSERT_EQ(open().status, 201u);
    EXPECT_EQ(row("dismissed")["closed_by"], "st-asha");
    // Asha is also the one opening the new drawer, so the empty value here shows that closed_by
    // isn't simply filled with her: it needs a dismissal on record.
    EXPECT_TRUE(row("undated")["closed_by"].is_null());
    EXPECT_EQ(row("undated")["locked"], 1);  // undated drawers are stale even when opened today
}

TEST_F(OpenShift, LoginWithoutStaffRowIsRefusedAndNothingIsSettled) {
    shift({.id = "yday", .business_date = "2025-03-13", .opened_at = "2025-03-13T07:00:00.000Z"});
    // No staff row is linked to user-owner in this test, and the owner role doesn't make up for
    // that.
    as("owner", {}, "biz-1", std::string("out-1"), "user-owner");
    auto r = open(R"({"opening_cash":10})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.json(), nlohmann::json::parse(R"({"error":"This login is not linked to a staff member. Sign in with )"
                                              R"(a staff PIN to open a drawer."})"));
    // The refusal has to come before any settling: the old drawer stays open, no session is
    // started and nothing is queued for sync.
    EXPECT_EQ(row("yday")["locked"], 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM business_sessions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);

    // The same login gets today's open drawer when there is one.
    shift({.id = "today", .opened_at = "2025-03-14T07:00:00.000Z"});
    r = open();
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["id"], "today");

    // A token without an outlet is refused even though today's drawer exists, because the drawer
    // to adopt is looked for per outlet.
    as("cashier", {"cash_shifts:operate"}, "biz-1", std::nullopt, "st-asha");
    r = open();
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(error_of(r), "outlet_id missing in token");
}

TEST_F(OpenShift, AFloatBelowNothingIsRefusedAndNothingIsSettled) {
    shift({.id = "yday", .business_date = "2025-03-13", .opened_at = "2025-03-13T07:00:00.000Z"});
    // Covers a plain negative, the smallest one in whole cents and an extreme one; all three must
    // get the same message.
    for (const char* body : {R"({"opening_cash":-1})", R"({"opening_cash":-0.01})", R"({"opening_cash":-1e300})"}) {
        auto r = open(body);
        EXPECT_EQ(r.status, 400u) << body << " " << r.body;
        EXPECT_EQ(error_of(r), "Opening cash cannot be negative") << body;
    }
    EXPECT_EQ(row("yday")["locked"], 0);
    // Only the old drawer is there, so none of the three refused requests left a new one behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM staff_cash_shifts"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM business_sessions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);

    // Zero is the lowest float accepted, and the earlier refusals don't stand in the way of a
    // valid request.
    auto r = open(R"({"opening_cash":0})");
    EXPECT_EQ(r.status, 201u) << r.body;
}

}  // namespace
}  // namespace plivon::cash_shifts_test
