// Sending a range of business dates again: what is in scope, what the outbox
// holds afterwards, the audit row, the refusals, and the wake of the worker.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "runtime/app_state.hpp"
#include "runtime/hooks.hpp"
#include "support/builders.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "sync_admin_fixture.hpp"

namespace plivon::sync_admin_test {
namespace {

// The count sits at file scope because count_wake is a plain function that receives only the
// AppState and so has nowhere else to keep it. Being atomic, it can be raised on a thread of the
// server while a test reads it on its own.
std::atomic<int> g_wakes{0};
void count_wake(runtime::AppState&) { ++g_wakes; }

class Resend : public SyncAdminFixture {
protected:
    test::TestServer::Options server_options() override {
        test::TestServer::Options options;
        options.adjust_hooks = [](runtime::AreaHooks& hooks) { hooks.sync_wake = &count_wake; };
        return options;
    }
    // The count outlives a single test, so it goes back to zero before the base SetUp. Without
    // that, wakes left by an earlier test in the same process would show up in the next one's
    // expectations.
    void SetUp() override {
        g_wakes = 0;
        SyncAdminFixture::SetUp();
    }

    // Two days of sales at out-1 and what must stay out of scope.
    void sales() {
        // b1 carries a time late in the evening, so it must still count as a sale of 2024-05-01.
        // With b2 it makes the total of the two-day range: 120.5 + 80 = 200.5.
        bill({.id = "b1", .business_date = "2024-05-01T23:30:00", .total = 120.5});
        bill({.id = "b2", .business_date = "2024-05-02", .total = 80});
        // This bill lies before every range that matches sales, yet it decides first_business_date
        // in the replies, which looks at the outlet's bills beyond the requested dates.
        bill({.id = "b-early", .business_date = "2024-04-20", .total = 5});
        bill({.id = "b-deleted", .business_date = "2024-05-01", .deleted = true});
        bill({.id = "b-out2", .business_date = "2024-05-01", .outlet = "out-2"});
        bill({.id = "b-biz2", .business_date = "2024-05-01", .outlet = "out-b", .business = "biz-2"});
        bill({.id = "b-bad-date", .business_date = "not a date"});
        order("o1", "b1");
        order("o2", "b2");
        // The two exclusions are tested apart: o-deleted is a deleted order on the live bill b1,
        // while o-of-deleted is a live order on a deleted bill.
        order("o-deleted", "b1", /*deleted=*/true);
        order("o-of-deleted", "b-deleted");
        // order() writes out-1 on each row, so this order claims the selected outlet and only its
        // bill places it at out-2. It stays out of the count only if scope follows the bill and
        // not the order's own outlet.
        order("o-out2", "b-out2");
        line("l1", "o1");
        line("l-cancelled", "o1", /*cancelled=*/true);
        line("l-deleted", "o2", false, /*deleted=*/true);
        // Neither of these two lines is deleted itself. They drop out because of a parent, one
        // step up for the first and two steps up, through the order to the bill, for the second.
        line("l-of-deleted-order", "o-deleted");
        line("l-of-deleted-bill", "o-of-deleted");
        addon("a1", "l1");
        addon("a-of-deleted-order", "l-of-deleted-order");
        payment("p1", "b1");
        payment("p-deleted", "b2", /*deleted=*/true);
        payment("p-of-deleted", "b-deleted");
        payment("p-out2", "b-out2");
    }

    // Parsing sorts the keys of an object, so a test that cares about the reply's key order
    // compares r.body directly instead of going through here.
    nlohmann::json body_of(const test::HttpResponse& r) { return nlohmann::json::parse(r.body); }
};

// The figures trace back to sales(): bills b1 and b2, orders o1 and o2, lines l1, l-cancelled and
// l-deleted, add-on a1, payments p1 and p-deleted.
TEST_F(Resend, PreviewCountsTheRangeOfThisBusinessAndOutletAndChangesNothing) {
    sales();
    auto r = post("/sync/resend/preview", R"({"from":"2024-05-01","to":"2024-05-02"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // Keys in the reply's order; a deleted line or payment of a live bill
    // counts, everything of a deleted bill or order does not.
    EXPECT_EQ(r.body, R"({"bills":2,"orders":2,"order_items":3,"order_item_addons":1,"payments":2,"days":2,)"
                      R"("total_amount":200.5,"first_business_date":"2024-04-20"})");
    // The preview shares its counting rules with the real resend but must stay read-only, hence no
    // outbox row, no audit row and no wake.
    EXPECT_EQ(queue_size(), 0);
    EXPECT_EQ(audit_rows("resend_sales"), 0);
    EXPECT_EQ(g_wakes, 0);
}

TEST_F(Resend, ARangeOfOneDayAndARangeWithoutBills) {
    sales();
    // Both ends of a range are inclusive, so equal dates mean one full day and not an empty range.
    auto one = body_of(post("/sync/resend/preview", R"({"from":"2024-05-01","to":"2024-05-01"})"));
    EXPECT_EQ(one["bills"], 1);  // b1, whose date carries a time
    EXPECT_EQ(one["days"], 1);

    // A range without bills is a success, not a refusal. The request is still audited and still
    // wakes the worker once, although nothing is queued, and first_business_date keeps its value
    // because it does not depend on the range.
    auto r = post("/sync/resend", R"({"from":"2023-01-01","to":"2023-01-31"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"bills":0,"orders":0,"order_items":0,"order_item_addons":0,"payments":0,"days":0,)"
                      R"("total_amount":0.0,"first_business_date":"2024-04-20"})");
    EXPECT_EQ(queue_size(), 0);
    EXPECT_EQ(audit_rows("resend_sales"), 1);
    EXPECT_EQ(g_wakes, 1);
}

TEST_F(Resend, QueuesEveryEntityOfTheRangeOnceAndAuditsTheRequest) {
    sales();
    // The subject and device are given values of their own so that the audit row below can be
    // shown to take them from the caller's token.
    as(test::Caller{.role = "manager", .permissions = {"devices:manage"}, .sub = "st-9", .device = "dev-7"});
    auto r = post("/sync/resend", R"({"from":"2024-05-01","to":"2024-05-02"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["bills"], 2);

    // This covers one half of the claim, that each expected entity is there exactly once as an
    // upsert. The deleted line and payment are also queued as upserts, not as deletes.
    for (const auto& [type, id] : std::vector<std::pair<std::string, std::string>>{{"bill", "b1"},
                                                                                   {"bill", "b2"},
                                                                                   {"order", "o1"},
                                                                                   {"order", "o2"},
                                                                                   {"order_item", "l1"},
                                                                                   {"order_item", "l-cancelled"},
                                                                                   {"order_item", "l-deleted"},
                                                                                   {"order_item_addon", "a1"},
                                                                                   {"payment", "p1"},
                                                                                   {"payment", "p-deleted"}}) {
        EXPECT_EQ(outbox(type, id, "upsert"), 1) << type << " " << id;
    }
    // The other half: 2 bills, 2 orders, 3 lines, 1 add-on and 2 payments make 10, so with all ten
    // found above there is no room for a row that is out of scope.
    EXPECT_EQ(queue_size(), 10);
    // Each queued row must carry a timestamp with a T, three digits of milliseconds and a closing
    // Z. The pattern matches the whole text, so the form 'YYYY-MM-DD hh:mm:ss' would not count.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync WHERE updated_at GLOB "
                    "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z'"),
              10);

    // In SQLite, joining with NULL gives NULL for the whole text, so the actor's name, which is
    // expected to be absent, needs COALESCE. The other columns have none and therefore must all be
    // filled for the comparison to succeed.
    auto audit = scalar(
        "SELECT business_id || '|' || outlet_id || '|' || entity_type || '|' || entity_id || '|' || actor_id || '|' "
        "|| actor_role || '|' || device_id || '|' || COALESCE(actor_name, 'null') || '|' || changes FROM audit_log "
        "WHERE action = 'resend_sales'");
    // The audited entity is the outlet itself, under the type 'sync'. The changes hold the range
    // and the counts with their keys in alphabetical order, unlike the reply, and leave out days,
    // total_amount and first_business_date.
    EXPECT_EQ(audit, R"(biz-1|out-1|sync|out-1|st-9|manager|dev-7|null|{"bills":2,"from":"2024-05-01",)"
                     R"("order_item_addons":1,"order_items":3,"orders":2,"payments":2,"to":"2024-05-02"})");
    EXPECT_EQ(g_wakes, 1);

    // Again: still one row per entity, one more audit row.
    ASSERT_EQ(post("/sync/resend", R"({"from":"2024-05-01","to":"2024-05-02"})").status, 200);
    EXPECT_EQ(queue_size(), 10);
    EXPECT_EQ(audit_rows("resend_sales"), 2);
}

TEST_F(Resend, AWaitingRowKeepsItsOperationAndErrorAndBecomesEligibleAgain) {
    sales();
    // The row is set up as one that has failed before: three attempts, two batch refusals and a
    // next attempt ten minutes ahead. Its operation is 'delete', so a resend that simply overwrote
    // the row with an upsert would be noticed.
    run("INSERT INTO pending_sync (entity_type, entity_id, operation, updated_at, last_error, last_attempt_at, "
        "attempts, next_attempt_at, batch_refusals) VALUES ('order', 'o1', 'delete', '2000-01-01 00:00:00', "
        "'refused', '2000-01-01 00:00:00', 3, datetime('now', '+600 seconds'), 2)");
    ASSERT_EQ(post("/sync/resend", R"({"from":"2024-05-01","to":"2024-05-01"})").status, 200);
    auto row = scalar(
        "SELECT operation || '|' || last_error || '|' || last_attempt_at || '|' || attempts || '|' || "
        "COALESCE(next_attempt_at, 'null') || '|' || batch_refusals || '|' || (updated_at <> '2000-01-01 00:00:00') "
        "FROM pending_sync WHERE entity_type = 'order' AND entity_id = 'o1'");
    // Operation, error and time of the last attempt survive. Attempts and batch refusals drop to 0
    // and next_attempt_at becomes NULL, which lifts the wait. The final 1 is the comparison's
    // result, showing that updated_at has moved.
    EXPECT_EQ(row, "delete|refused|2000-01-01 00:00:00|0|null|0|1");
}

TEST_F(Resend, RefusalsComeInTheirOrder) {
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    // The first body has the right shape but names a day that February lacks, the second lacks
    // zero padding, and the third puts the fault in "to" alone. The last has two valid dates in
    // the wrong order, which gets its own message.
    const Case cases[] = {
        {R"({"from":"2024-02-30","to":"2024-03-01"})", 400, "from and to must be dates (YYYY-MM-DD)"},
        {R"({"from":"2024-2-3","to":"2024-03-01"})", 400, "from and to must be dates (YYYY-MM-DD)"},
        {R"({"from":"2024-01-01","to":"01-05-2024"})", 400, "from and to must be dates (YYYY-MM-DD)"},
        {R"({"from":"2024-05-02","to":"2024-05-01"})", 400, "from is after to"},
    };
    for (const Case& c : cases) {
        for (const char* path : {"/sync/resend/preview", "/sync/resend"}) {
            auto r = post(path, c.body);
            EXPECT_EQ(r.status, c.status) << path << " " << c.body << " " << r.body;
            EXPECT_EQ(error_of(r), c.error) << path << " " << c.body;
        }
    }
    // A missing field fails while the body is being read, before the dates are checked, so it
    // answers 422 and not 400. Only the start of the text is compared, since rfind with position 0
    // can match nowhere else.
    auto missing = post("/sync/resend", R"({"from":"2024-05-01"})");
    EXPECT_EQ(missing.status, 422) << missing.body;
    EXPECT_EQ(missing.body.rfind("Failed to deserialize the JSON body into the target type: ", 0), 0u) << missing.body;
    EXPECT_EQ(queue_size(), 0);
    EXPECT_EQ(audit_rows("resend_sales"), 0);
    EXPECT_EQ(g_wakes, 0);
}

TEST_F(Resend, AStandaloneTillIsRefusedBeforeTheOutletIsLookedFor) {
    // No outlet is left in the table or in the token, so both refusals would apply at once.
    // Getting 409 shows that the mode is checked first.
    run("DELETE FROM cloud_sync_state WHERE key = 'selected_outlet_id'");
    server_->state()->set_app_mode("local");
    as(test::Caller{.outlet = std::nullopt});
    auto r = post("/sync/resend", R"({"from":"2024-05-01","to":"2024-05-01"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(error_of(r), "This till is not connected to the cloud; there is nothing to re-send to");
    // Even with no outlet to be found, a malformed date is what gets reported, so the dates are
    // checked ahead of the outlet.
    EXPECT_EQ(error_of(post("/sync/resend/preview", R"({"from":"2024-05-01","to":"x"})")),
              "from and to must be dates (YYYY-MM-DD)");

    // Only the mode changes here. With that obstacle gone, the same missing outlet now gives the
    // 400.
    server_->state()->set_app_mode("cloud");
    r = post("/sync/resend/preview", R"({"from":"2024-05-01","to":"2024-05-01"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "No outlet selected on this till");
}

TEST_F(Resend, AnEmptySelectionFallsBackToTheTokensOutlet) {
    sales();
    // The row stays in the table with an empty value, which must be treated like no selection. The
    // token's out-2 then decides the scope, giving b-out2 and its payment p-out2.
    select_outlet("");
    as(test::Caller{.outlet = std::string("out-2")});
    auto r = post("/sync/resend/preview", R"({"from":"2024-05-01","to":"2024-05-01"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["bills"], 1);  // b-out2
    EXPECT_EQ(body_of(r)["payments"], 1);
}

TEST_F(Resend, NeedsTheRightToManageDevices) {
    as(test::Caller{.role = "cashier", .permissions = {"orders:create"}});
    EXPECT_EQ(post("/sync/resend", R"({"from":"2024-05-01","to":"2024-05-01"})").status, 403);
    EXPECT_EQ(post("/sync/resend/preview", R"({"from":"2024-05-01","to":"2024-05-01"})").status, 403);
    // Without a bearer token the answer is 401, as opposed to the 403 for a known caller who lacks
    // the permission.
    http().set_bearer(std::nullopt);
    EXPECT_EQ(post("/sync/resend", R"({"from":"2024-05-01","to":"2024-05-01"})").status, 401);
}

TEST_F(Resend, AFailureInsideTheTransactionLeavesNothingAndWakesNothing) {
    sales();
    // The trigger makes the audit insert fail, and its message must reach the reply. An empty
    // outbox afterwards shows that the queued rows and the audit row stand or fall together, and a
    // count of 0 that a failed resend does not reach the wake.
    run("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
    auto r = post("/sync/resend", R"({"from":"2024-05-01","to":"2024-05-02"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(error_of(r).find("audit refused"), std::string::npos) << r.body;
    EXPECT_EQ(queue_size(), 0);
    EXPECT_EQ(g_wakes, 0);
}

}  // namespace
}  // namespace plivon::sync_admin_test
