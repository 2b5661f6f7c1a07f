// The cloud's command that moves bills to another business date: the reading
// of its bill list, the checks in their order, the dry run, the once-only
// marker, and what a real run writes (and does not write).

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>
#include <utility>

#include "areas/sync_admin/service.hpp"
#include "sync_admin_fixture.hpp"

namespace plivon::sync_admin_test {
namespace {

using nlohmann::json;

// Checks the command in two stages: parse_bill_date_params on JSON alone, then run_set_bill_dates
// against a seeded database. The helpers of BillDates form the usual path: sold() stores a bill
// with its order and payment, move() and params() build the request, command() runs it, and
// place() reads back where a row ended up. A finished command leaves its result under its id, and
// a later run with that id returns this result, so commands that should each do work need
// different ids.
json bills_of(std::size_t n) {
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i) {
        list.push_back({{"id", "b" + std::to_string(i)}, {"business_date", "2024-05-01"}, {"session_id", "s"}});
    }
    return list;
}

TEST(BillDateParams, RefusalsInTheirOrder) {
    // A valid first entry, so that an error in the next one must be reported with index 1.
    const json good = {{"id", "b1"}, {"business_date", "2024-05-01"}, {"session_id", "s1"}};
    // The fourth element after three good ones.
    auto with = [&](json element) {
        // Puts the element behind three valid ones, so the expected messages name index 3.
        json list = json::array();
        for (const char* id : {"g0", "g1", "g2"})
            list.push_back({{"id", id}, {"business_date", "2024-05-01"}, {"session_id", "s"}});
        list.push_back(std::move(element));
        return json{{"bills", std::move(list)}};
    };
    struct Case {
        json params;
        std::string error;
    };
    const std::string list_text = "params.bills must be a list of {id, business_date, session_id}";
    // The expected texts follow the checks from the outside in: the list's type, that it is not
    // empty, its size, then each entry. A value of the wrong type, such as the number 20240501,
    // and an id of blanks both count as missing. February 30 has the right form but is no real day
    // and is refused with the same text. In the last case " b1 " equals b1 once trimmed, so the
    // bill is listed twice.
    const Case cases[] = {
        {json::object(), list_text},
        {json{{"bills", nullptr}}, list_text},
        {json{{"bills", json::object()}}, list_text},
        {json::array(), list_text},
        {json{{"bills", json::array()}}, "params.bills is empty"},
        {json{{"bills", bills_of(5001)}}, "params.bills has 5001 entries; at most 5000 per command"},
        {json{{"bills", json::array({good, {{"id", "  "}, {"business_date", "2024-05-01"}, {"session_id", "s"}}})}},
         "bills[1].id is missing"},
        {with("not an object"), "bills[3].id is missing"},
        {with({{"id", "b4"}, {"business_date", 20240501}, {"session_id", "s"}}), "bills[3].business_date is missing"},
        {with({{"id", "b4"}, {"business_date", "2024-05-01"}}), "bills[3].session_id is missing"},
        {json{{"bills", json::array({{{"id", "b1"}, {"business_date", "2024-2-5"}, {"session_id", "s"}}})}},
         "bills[0].business_date '2024-2-5' is not YYYY-MM-DD"},
        {json{{"bills", json::array({{{"id", "b1"}, {"business_date", "2024-02-30"}, {"session_id", "s"}}})}},
         "bills[0].business_date '2024-02-30' is not YYYY-MM-DD"},
        // The id is checked first, then the date's presence, then its form.
        {json{{"bills", json::array({{{"business_date", "bad"}, {"session_id", "s"}}})}}, "bills[0].id is missing"},
        {json{{"bills", json::array({good, {{"id", " b1 "}, {"business_date", "2024-05-02"}, {"session_id", "s"}}})}},
         "bill b1 is listed twice"},
    };
    for (const Case& c : cases) {
        auto parsed = sync_admin::parse_bill_date_params(c.params);
        // The text is cut at 200 characters because the case with 5001 bills would otherwise print
        // its whole list on a failure.
        ASSERT_FALSE(parsed.has_value()) << c.params.dump().substr(0, 200);
        EXPECT_EQ(parsed.error(), c.error) << c.params.dump().substr(0, 200);
    }
}

TEST(BillDateParams, TrimsAndKeepsTheOrderAndAcceptsFiveThousand) {
    // Spaces and a tab around the values are dropped before the checks. 2024-02-29 is accepted as
    // a leap day, and b2 stays ahead of b1, so the result is not sorted.
    auto parsed = sync_admin::parse_bill_date_params(
        json{{"bills", json::array({{{"id", " b2 "}, {"business_date", " 2024-02-05\t"}, {"session_id", " s "}},
                                    {{"id", "b1"}, {"business_date", "2024-02-29"}, {"session_id", "s"}}})}});
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].id, "b2");
    EXPECT_EQ((*parsed)[0].business_date, "2024-02-05");
    EXPECT_EQ((*parsed)[0].session_id, "s");
    EXPECT_EQ((*parsed)[1].id, "b1");
    // Exactly 5000 is still allowed, while the test above shows 5001 refused.
    EXPECT_EQ(sync_admin::parse_bill_date_params(json{{"bills", bills_of(5000)}})->size(), 5000u);
}

class BillDates : public SyncAdminFixture {
protected:
    void SetUp() override {
        SyncAdminFixture::SetUp();
        run("INSERT INTO cloud_sync_state (key, value) VALUES ('selected_business_id', 'biz-1')");
        session("s-old", "2024-05-01");
        // This session's date carries a time, yet it must match a move to 2024-05-02, so only the
        // day counts in the comparison.
        session("s-new", "2024-05-02T06:00:00");
        // The day is right and only the outlet differs, so a refusal of this session can come only
        // from the outlet check.
        session("s-other-outlet", "2024-05-02", "out-2");
    }

    // Calls the command directly on the running server's state. The result is either the report as
    // JSON or the text of the error.
    std::expected<json, std::string> command(const std::string& id, const json& params) {
        return sync_admin::run_set_bill_dates(*server_->state(), id, params);
    }
    // The defaults belong together: s-new is a session for 2024-05-02, so a plain move(id) passes
    // the session checks. A test that wants a refusal changes one of the two.
    static json move(const std::string& bill, const std::string& date = "2024-05-02",
                     const std::string& session = "s-new") {
        return {{"id", bill}, {"business_date", date}, {"session_id", session}};
    }
    // A null dry_run leaves the key out altogether, which is how the case of a command that does
    // not mention it is built.
    static json params(json moves, const json& dry_run = json()) {
        json p = {{"bills", std::move(moves)}, {"outlet_id", "out-1"}};
        if (!dry_run.is_null()) p["dry_run"] = dry_run;
        return p;
    }

    // A bill on 2024-05-01 in s-old with one order and one payment.
    void sold(const std::string& b) {
        bill({.id = b, .business_date = "2024-05-01", .session = std::string("s-old")});
        order(b + "-o", b, false, "2024-05-01", std::string("s-old"));
        payment(b + "-p", b, false, "2024-05-01", std::string("s-old"));
    }
    // Gives a row's date and session as one text, such as "2024-05-02|s-new". Joining NULL with ||
    // gives NULL in SQL, so COALESCE keeps the date readable when there is no session. The table
    // name is put into the statement itself, as SQL cannot bind one, so callers pass fixed names
    // only.
    std::string place(const std::string& table, const std::string& id) {
        return scalar("SELECT business_date || '|' || COALESCE(session_id, 'null') FROM " + table + " WHERE id = ?", id)
            .value_or("<none>");
    }
};

TEST_F(BillDates, ARealRunMovesTheBillItsOrdersAndPaymentsAndQueuesNothing) {
    sold("b1");
    // An old, known stamp, so the check further down can show that the move leaves updated_at
    // alone.
    run("UPDATE bills SET updated_at = '2024-05-01 12:00:00' WHERE id = 'b1'");
    // A deleted payment moves with its bill as well, which makes payments_changed 2 here.
    payment("b1-p-deleted", "b1", /*deleted=*/true);
    auto r = command("cmd-1", params(json::array({move("b1")}), false));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->dump(), R"({"already_correct":0,"bills_changed":1,"bills_listed":1,"bills_touched":1,"dry_run":false,)"
                         R"("orders_changed":1,"payments_changed":2,"skipped":[],"touched_by_date":{"2024-05-02":1}})");
    EXPECT_EQ(place("bills", "b1"), "2024-05-02|s-new");
    EXPECT_EQ(place("orders", "b1-o"), "2024-05-02|s-new");
    EXPECT_EQ(place("bill_payments", "b1-p"), "2024-05-02|s-new");
    EXPECT_EQ(place("bill_payments", "b1-p-deleted"), "2024-05-02|s-new");
    EXPECT_EQ(scalar("SELECT updated_at FROM bills WHERE id = 'b1'"), "2024-05-01 12:00:00");
    EXPECT_EQ(queue_size(), 0);

    // The audit row records the old and new value of both fields, so a move can be traced back. It
    // has no actor id, and without COALESCE that NULL would turn the whole joined text into NULL.
    auto audit = scalar(
        "SELECT business_id || '|' || outlet_id || '|' || entity_id || '|' || actor_name || '|' || "
        "COALESCE(actor_id, 'null') || '|' || changes FROM audit_log WHERE action = 'set_bill_dates'");
    EXPECT_EQ(audit, R"(biz-1|out-1|b1|remote command|null|{"business_date":{"from":"2024-05-01","to":"2024-05-02"},)"
                     R"("command_id":"cmd-1","orders_changed":1,"payments_changed":2,)"
                     R"("session_id":{"from":"s-old","to":"s-new"}})");
    // The marker holds the report word for word, since it is what a repeat of the command answers
    // with.
    EXPECT_EQ(scalar("SELECT value FROM app_settings WHERE key = 'command_executed:cmd-1'"), r->dump());
}

TEST_F(BillDates, ADryRunChangesNothingButCountsAndIsRememberedAsRun) {
    sold("b1");
    // Only a JSON false asks for a real run. A missing key, true, the text "false" and the number
    // 0 all leave it dry.
    for (const json& dry : {json(), json(true), json("false"), json(0)}) {
        // The value becomes part of the id, for example dry-null and dry-true. With one shared id
        // the second round would return the first stored result and test nothing.
        const std::string id = "dry-" + dry.dump();
        auto r = command(id, params(json::array({move("b1")}), dry));
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ((*r)["dry_run"], true) << dry.dump();
        EXPECT_EQ((*r)["bills_touched"], 1);
        EXPECT_EQ((*r)["payments_changed"], 1);
        // A dry run uses up its command id just as a real one does.
        EXPECT_TRUE(scalar("SELECT value FROM app_settings WHERE key = ?", "command_executed:" + id));
    }
    EXPECT_EQ(place("bills", "b1"), "2024-05-01|s-old");
    EXPECT_EQ(place("orders", "b1-o"), "2024-05-01|s-old");
    EXPECT_EQ(audit_rows("set_bill_dates"), 0);

    // The same id again, now asking for a real run: the stored dry result.
    auto again = command("dry-null", params(json::array({move("b1")}), false));
    ASSERT_TRUE(again.has_value()) << again.error();
    // The stored report comes back with this one key added. The real run asked for here does not
    // happen, so following a dry run with a real one takes a new command id.
    EXPECT_EQ((*again)["already_executed"], true);
    EXPECT_EQ((*again)["dry_run"], true);
    // The added key must take its alphabetical place, second after already_correct, and not be put
    // at the end.
    EXPECT_EQ(again->begin().key(), "already_correct");
    EXPECT_EQ(std::next(again->begin()).key(), "already_executed");
    EXPECT_EQ(place("bills", "b1"), "2024-05-01|s-old");
}

TEST_F(BillDates, CountsWhatNeededNoRewriteAndWhatPartlyDid) {
    // All three rows already there.
    bill({.id = "b-ok", .business_date = "2024-05-02", .session = std::string("s-new")});
    order("b-ok-o", "b-ok", false, "2024-05-02", std::string("s-new"));
    // The bill is right, one order is not.
    bill({.id = "b-part", .business_date = "2024-05-02", .session = std::string("s-new")});
    order("b-part-o", "b-part", false, "2024-05-01", std::string("s-new"));
    // The date is right but no session.
    bill({.id = "b-null", .business_date = "2024-05-02"});
    // An order only in the array (pointing at another bill), one only pointing.
    bill({.id = "b-arr", .business_date = "2024-05-01", .order_ids = std::string(R"(["o-listed"])")});
    // This bill is not in the command. Its order o-listed moves because b-arr lists it, while the
    // bill itself keeps its date.
    bill({.id = "b-elsewhere", .business_date = "2024-04-01"});
    order("o-listed", "b-elsewhere");
    order("o-pointing", "b-arr");
    // Not JSON: adds nothing, fails nothing.
    bill({.id = "b-garbled", .business_date = "2024-05-01", .order_ids = std::string("[not json")});

    auto r = command(
        "c",
        params(json::array({move("b-ok"), move("b-part"), move("b-null"), move("b-arr"), move("b-garbled")}), false));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["already_correct"], 1);
    // A bill is touched when any of its rows changes: b-part, b-null, b-arr and b-garbled. Only
    // three of these count as changed bills, since in b-part just the order was wrong.
    EXPECT_EQ((*r)["bills_touched"], 4);
    EXPECT_EQ((*r)["bills_changed"], 3);
    // The three are b-part-o, o-listed and o-pointing, so orders are found both through the bill's
    // array and through their own bill id.
    EXPECT_EQ((*r)["orders_changed"], 3);
    // Counts touched bills by their new date, so b-part is included. The extra parentheses keep
    // the commas between braces from splitting the macro's arguments.
    EXPECT_EQ((*r)["touched_by_date"], (json{{"2024-05-02", 4}}));
    EXPECT_EQ(place("orders", "o-listed"), "2024-05-02|s-new");
    EXPECT_EQ(place("orders", "o-pointing"), "2024-05-02|s-new");
    EXPECT_EQ(place("bills", "b-elsewhere"), "2024-04-01|null");
    // One audit row for each touched bill, and none for b-ok, which needed no change.
    EXPECT_EQ(audit_rows("set_bill_dates"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_id = 'b-ok'"), 0);
}

TEST_F(BillDates, SkipsBillsThatFailACheckAndMovesTheRest) {
    sold("b-move");
    sold("b-queued");
    // A change waiting on a payment or an order holds back the whole bill, even though the bill's
    // own row has nothing queued.
    queued("bill_payment", "b-queued-p");
    sold("b-order-queued");
    queued("order", "b-order-queued-o");
    bill({.id = "b-out2", .outlet = "out-2"});
    sold("b-session");
    sold("b-day");

    auto r = command("c",
                     params(json::array({move("missing"), move("b-out2"),
                                         move("b-session", "2024-05-02", "s-other-outlet"), move("b-day", "2024-05-03"),
                                         move("b-queued"), move("b-order-queued"), move("b-move")}),
                            false));
    ASSERT_TRUE(r.has_value()) << r.error();
    // The skipped bills keep the order of the command, each with its own reason, and a skipped
    // bill does not make the command fail.
    EXPECT_EQ((*r)["skipped"], (json::array({{{"id", "missing"}, {"reason", "bill not on this till"}},
                                             {{"id", "b-out2"}, {"reason", "bill belongs to another outlet"}},
                                             {{"id", "b-session"}, {"reason", "session not on this till"}},
                                             {{"id", "b-day"}, {"reason", "session is for another day (2024-05-02)"}},
                                             {{"id", "b-queued"}, {"reason", "has changes not yet pushed"}},
                                             {{"id", "b-order-queued"}, {"reason", "has changes not yet pushed"}}})));
    EXPECT_EQ((*r)["bills_touched"], 1);
    // Seven listed bills are six skipped and one moved.
    EXPECT_EQ((*r)["bills_listed"], 7);
    EXPECT_EQ(place("bills", "b-move"), "2024-05-02|s-new");
    // Neither the bill nor its payment has moved, so a skipped bill is not left half on the new
    // day.
    EXPECT_EQ(place("bills", "b-queued"), "2024-05-01|s-old");
    EXPECT_EQ(place("bill_payments", "b-queued-p"), "2024-05-01|s-old");
}

TEST_F(BillDates, FailuresBeforeTheTransactionChangeNothing) {
    sold("b1");
    struct Case {
        std::string id;
        json params;
        std::string error;
    };
    // Each case breaks one thing in an otherwise usable command. An outlet id that is a number
    // counts as missing, and OUT-1 does not match out-1 because case matters.
    const Case cases[] = {
        {"  ", params(json::array({move("b1")}), false), "command id is missing"},
        {"c", json{{"outlet_id", "out-1"}}, "params.bills must be a list of {id, business_date, session_id}"},
        {"c", json{{"bills", json::array({move("b1")})}, {"dry_run", false}}, "params.outlet_id is missing"},
        {"c", json{{"bills", json::array({move("b1")})}, {"outlet_id", 7}}, "params.outlet_id is missing"},
        {"c", json{{"bills", json::array({move("b1")})}, {"outlet_id", "OUT-1"}},
         "command is for outlet OUT-1, this till is out-1"},
    };
    // The id "c" can be used again and again here because a refused command stores no marker.
    for (const Case& c : cases) {
        auto r = command(c.id, c.params);
        ASSERT_FALSE(r.has_value()) << c.params.dump();
        EXPECT_EQ(r.error(), c.error);
    }
    // Removed only after the loop, because the last case there needs a selected outlet to compare
    // with.
    run("DELETE FROM cloud_sync_state WHERE key = 'selected_outlet_id'");
    auto r = command("c", params(json::array({move("b1")}), false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no outlet is selected on this till");

    EXPECT_EQ(place("bills", "b1"), "2024-05-01|s-old");
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'command_executed:%'"), 0);
}

TEST_F(BillDates, ADatabaseFailureMidwayUndoesEveryMoveAndStoresNoMarker) {
    sold("b1");
    sold("b2");
    // The trigger refuses only b2, which is listed after b1. RAISE(ABORT) undoes just the failing
    // statement, so b1 can return to its old place only if one transaction encloses all the moves.
    run("CREATE TRIGGER refuse_b2 BEFORE UPDATE ON bills WHEN OLD.id = 'b2' BEGIN SELECT RAISE(ABORT, 'b2 is "
        "locked'); END");
    auto r = command("c", params(json::array({move("b1"), move("b2")}), false));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("b2 is locked"), std::string::npos) << r.error();
    EXPECT_EQ(place("bills", "b1"), "2024-05-01|s-old");
    EXPECT_EQ(audit_rows("set_bill_dates"), 0);
    // Without a marker the same command id can be sent again and will do its work then.
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key = 'command_executed:c'"), 0);
}

}  // namespace
}  // namespace plivon::sync_admin_test
