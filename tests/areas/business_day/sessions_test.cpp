// Opening the business day by hand and by the till, and the session reads.

#include <optional>
#include <string>
#include <vector>
#include "business_day_fixture.hpp"

#include "areas/business_day/service.hpp"
#include "db/transaction.hpp"
#include "time/business_time.hpp"

namespace plivon::business_day_test {
namespace {

using nlohmann::json;

// Drives the opening of a business day along two paths, then the reads that list sessions or fetch
// one. By hand means POST /sessions/open; the till's path is ensure(), which calls
// ensure_open_session directly in a transaction. Both work on the same business_sessions rows, so
// several tests open a day one way and look for it the other way. The expected timestamps and
// dates rest on the fixture's clock standing at 10:00 UTC on 2025-03-14.
class Sessions : public BusinessDayFixture {
protected:
    // ensure_open_session inside a write transaction of its own, committed.
    business_day::OpenSession ensure(const std::string& outlet = "out-1") {
        // The day is read and the session found or opened under one write transaction, so both
        // steps see the same data. The commit at the end makes a newly opened session available to
        // the queries and calls that follow.
        auto tx = db::begin_immediate(server_->pool());
        EXPECT_TRUE(tx.has_value());
        auto today = time::read_business_day(tx->conn(), outlet, "biz-1", server_->state()->clock.now());
        EXPECT_TRUE(today.has_value());
        // ASSERT macros return without a value and can't be used in a function that returns one.
        // The checks here are EXPECTs, and this explicit return stops before an absent day is
        // dereferenced.
        if (!today) return {};
        auto day = business_day::ensure_open_session(tx->conn(), "user-owner", "biz-1", outlet, *today);
        EXPECT_TRUE(day.has_value()) << (day ? "" : day.error().text());
        EXPECT_TRUE(tx->commit().has_value());
        return day ? *day : business_day::OpenSession{};
    }
};

// 201 marks a session that was created, 200 one that was already open. The second call's
// shift_name "Evening" is ignored: the body must equal the first one exactly, with shift_name
// still null.
TEST_F(Sessions, OpeningTwiceAnswersTheSameSession) {
    const auto first = post("/sessions/open", R"({"outlet_id":"out-1"})");
    ASSERT_EQ(first.status, 201u) << first.body;
    const json s = first.json();
    const std::string id = s["id"];
    EXPECT_EQ(id.size(), 36u);
    // The id is generated on each run, so it is checked for length and then spliced into the
    // expected body.
    EXPECT_EQ(first.body, R"({"id":")" + id +
                              R"(","business_id":"biz-1","outlet_id":"out-1","business_date":"2025-03-14",)"
                              R"("shift_name":null,"status":"open","opened_at":"2025-03-14T10:00:00.000Z",)"
                              R"("closed_at":null,"opened_by":"user-owner","closed_by":null})");
    EXPECT_EQ(pending("business_session", id), 1);

    const auto again = post("/sessions/open", R"({"outlet_id":"out-1","shift_name":"Evening"})");
    ASSERT_EQ(again.status, 200u) << again.body;
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(count("SELECT COUNT(*) FROM business_sessions"), 1);
}

TEST_F(Sessions, OnlyTodaysDateIsAccepted) {
    session("old", "2025-03-13");
    // Yesterday, tomorrow, an unpadded month and a different date format all get the same 400 and
    // message.
    for (const char* date : {"2025-03-13", "2025-03-15", "2025-3-14", "14/03/2025", ""}) {
        const auto r = post("/sessions/open", std::string(R"({"outlet_id":"out-1","business_date":")") + date + "\"}");
        EXPECT_EQ(r.status, 400u) << date;
        EXPECT_EQ(r.body, R"({"error":"business_date must be the outlet's current business date"})") << date;
    }
    // Nothing ran: yesterday is still open and nothing was opened.
    EXPECT_EQ(status_of("old"), "open");
    EXPECT_EQ(count("SELECT COUNT(*) FROM business_sessions"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);

    // The same request with today's date goes through and closes the older day, which shows that
    // the refusals above were what kept it open. The shift name keeps its surrounding spaces.
    const auto today = post("/sessions/open",
                            R"({"outlet_id":"out-1","business_date":"2025-03-14","shift_name":" A "})");
    ASSERT_EQ(today.status, 201u) << today.body;
    EXPECT_EQ(today.json()["shift_name"], " A ");
    EXPECT_EQ(status_of("old"), "closed");
}

// The reply is 200 because today's session existed, yet the request still changed data: the close
// of the older day must be kept even though nothing was opened.
TEST_F(Sessions, OpeningClosesEarlierDaysAndKeepsThatCloseWhenTodayIsOpenAlready) {
    session("old", "2025-03-12");
    session("today", "2025-03-14");
    const auto r = post("/sessions/open", R"({"outlet_id":"out-1"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["id"], "today");
    EXPECT_EQ(status_of("old"), "closed");
    EXPECT_EQ(scalar("SELECT closed_at FROM business_sessions WHERE id = 'old'"), "2025-03-14T10:00:00.000Z");
    // closed_by stays NULL for a day closed on the way, while the audit row does name the user
    // whose request caused it.
    EXPECT_FALSE(nullable("SELECT closed_by FROM business_sessions WHERE id = 'old'").has_value());
    EXPECT_EQ(scalar("SELECT action FROM audit_log WHERE entity_id = 'old'"), "session_auto_closed");
    EXPECT_EQ(scalar("SELECT actor_id FROM audit_log WHERE entity_id = 'old'"), "user-owner");
}

TEST_F(Sessions, AClosedDayIsOpenedAgainByHandButNotByTheTill) {
    session("closed", "2025-03-14", "closed");
    // The till gets the closed session's id back and adds no row.
    EXPECT_EQ(ensure().session_id, "closed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM business_sessions"), 1);

    const auto r = post("/sessions/open", R"({"outlet_id":"out-1"})");
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_NE(r.json()["id"], "closed");
    // Opening by hand adds a second session for the date and leaves the closed one in place, so a
    // date can have more than one row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM business_sessions WHERE business_date = '2025-03-14'"), 2);
    // The till now finds the open one.
    EXPECT_EQ(ensure().session_id, r.json()["id"].get<std::string>());
}

TEST_F(Sessions, TheTillOpensADayOnlyForSingleDayOutlets) {
    struct Case {
        std::optional<std::string> mode;
        // A missing mode counts as single. The comparison is exact, so "Single" with a capital
        // doesn't open a day.
        bool opens;
    } cases[] = {{"single", true}, {std::nullopt, true}, {"Single", false}, {"shifts", false}, {"", false}};
    for (const auto& c : cases) {
        run("DELETE FROM pending_sync");
        // A session left from the previous case could be found and returned, and the result would
        // no longer show what the mode decides.
        run("DELETE FROM business_sessions");
        run("UPDATE outlets SET eod_mode = ? WHERE id = 'out-1'", c.mode);
        const auto day = ensure();
        // The business date is filled in even when no session is opened, so callers must test
        // session_id on its own.
        EXPECT_EQ(day.business_date, "2025-03-14");
        EXPECT_EQ(day.session_id.has_value(), c.opens) << c.mode.value_or("NULL");
        EXPECT_EQ(count("SELECT COUNT(*) FROM business_sessions"), c.opens ? 1 : 0);
        if (c.opens) {
            EXPECT_EQ(scalar("SELECT shift_name FROM business_sessions"), "Full Day");
            EXPECT_EQ(scalar("SELECT opened_by FROM business_sessions"), "user-owner");
            EXPECT_EQ(pending("business_session", *day.session_id), 1);
        }
    }
}

TEST_F(Sessions, TheDaysSessionPrefersOpenThenFirstOpened) {
    // The lookup returns an optional inside a result: the outer level says whether the query
    // worked, the inner one whether the day has a session. There is no commit, as the lambda only
    // reads.
    auto find = [&] {
        auto tx = db::begin_immediate(server_->pool());
        auto id = business_day::find_session_for_day(tx->conn(), "biz-1", "out-1", "2025-03-14");
        EXPECT_TRUE(id.has_value());
        return id ? *id : std::nullopt;
    };
    EXPECT_FALSE(find().has_value());
    // The later opened session is inserted first, so picking the first inserted row would give c2
    // where c1 is expected. The open pair below is arranged the same way.
    session("c2", "2025-03-14", "closed", "out-1", "2025-03-14T09:00:00.000Z");
    session("c1", "2025-03-14", "closed", "out-1", "2025-03-14T07:00:00.000Z");
    EXPECT_EQ(find(), "c1");
    session("o2", "2025-03-14", "open", "out-1", "2025-03-14T09:30:00.000Z");
    session("o1", "2025-03-14", "open", "out-1", "2025-03-14T09:10:00.000Z");
    // c1 opened at 07:00, before o1 at 09:10, but an open session wins over a closed one. Opening
    // time decides between sessions of equal status.
    EXPECT_EQ(find(), "o1");
}

TEST_F(Sessions, OutletGuards) {
    // Another business's outlet is no outlet of the caller's.
    auto r = post("/sessions/open", R"({"outlet_id":"out-9"})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"error":"Outlet not found"})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM business_sessions"), 0);

    // Before pairing, out-9 was refused as not found with 400. Once paired to out-1, a request for
    // out-2 gets 403 instead, and out-1 itself can still be opened.
    pair_to("out-1");
    r = post("/sessions/open", R"({"outlet_id":"out-2"})");
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, R"({"error":"OUTLET_NOT_THIS_TERMINAL","message":"This terminal can only change its own )"
                      R"(outlet's settings. Use the admin app for other outlets."})");
    EXPECT_EQ(post("/sessions/open", R"({"outlet_id":"out-1"})").status, 201u);
}

TEST_F(Sessions, BodiesThatDoNotFitAreRefusedBeforeTheRoute) {
    // A missing or null outlet_id is well-formed JSON of the wrong shape and gives 422, while JSON
    // cut off in the middle gives 400.
    EXPECT_EQ(post("/sessions/open", R"({"shift_name":"x"})").status, 422u);
    EXPECT_EQ(post("/sessions/open", R"({"outlet_id":null})").status, 422u);
    EXPECT_EQ(post("/sessions/open", R"({"outlet_id":)").status, 400u);
    // The body is valid this time, so the 403 comes from the caller holding sessions:view alone.
    as("cashier", {"sessions:view"});
    EXPECT_EQ(post("/sessions/open", R"({"outlet_id":"out-1"})").status, 403u);
}

TEST_F(Sessions, ListFiltersAndOrder) {
    session("a", "2025-03-12", "closed", "out-1", "2025-03-12T08:00:00.000Z");
    session("b", "2025-03-13", "open", "out-2", "2025-03-13T08:00:00.000Z");
    session("c", "2025-03-14", "open", "out-1", "2025-03-14T08:00:00.000Z");
    // This row has the latest opening time of the four, so a list that ignored the business would
    // put it first.
    session("x", "2025-03-14", "open", "out-9", "2025-03-14T09:00:00.000Z", "biz-2");
    auto ids = [&](const std::string& query) {
        std::vector<std::string> out;
        const auto r = get("/sessions" + query);
        EXPECT_EQ(r.status, 200u) << query << " " << r.body;
        for (const auto& s : r.json()) out.push_back(s["id"]);
        return out;
    };
    using V = std::vector<std::string>;
    // Newest first. The parentheses around V{...} are needed because the preprocessor would
    // otherwise split the macro arguments at the commas inside the braces.
    EXPECT_EQ(ids(""), (V{"c", "b", "a"}));
    EXPECT_EQ(ids("?outlet_id=out-1"), (V{"c", "a"}));
    // An outlet_id present without a value still filters and matches nothing; it isn't treated as
    // if it were left out.
    EXPECT_EQ(ids("?outlet_id="), V{});
    EXPECT_EQ(ids("?status=open&business_date=2025-03-13"), V{"b"});
    EXPECT_EQ(ids("?status=Open"), V{});
    // A repeated key is refused rather than resolved to one of its two values.
    EXPECT_EQ(get("/sessions?status=open&status=closed").status, 400u);
}

TEST_F(Sessions, ActiveAndSingleReads) {
    session("early", "2025-03-13", "open", "out-1", "2025-03-13T08:00:00.000Z");
    session("late", "2025-03-14", "open", "out-1", "2025-03-14T08:00:00.000Z");
    session("x", "2025-03-14", "open", "out-9", "2025-03-14T09:00:00.000Z", "biz-2");

    // The token's outlet (out-1), the later opened day, other keys ignored.
    auto r = get("/sessions/active?status=closed&business_date=2020-01-01");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["id"], "late");
    // An outlet_id given without a value doesn't fall back to the token's outlet, which would have
    // found "late".
    r = get("/sessions/active?outlet_id=");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, R"({"error":"No active session found"})");
    EXPECT_EQ(get("/sessions/active?outlet_id=out-9").status, 404u);

    // With no outlet in the token and none in the query there is nothing to search by, hence 400
    // and not 404.
    as_at("owner", std::nullopt);
    r = get("/sessions/active");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"error":"outlet_id is required"})");

    // Reading by id needs no outlet, so it works with the same token. The other business's session
    // is reported as not found.
    EXPECT_EQ(get("/sessions/early").json()["business_date"], "2025-03-13");
    r = get("/sessions/x");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, R"({"error":"Session not found"})");
}

}  // namespace
}  // namespace plivon::business_day_test
