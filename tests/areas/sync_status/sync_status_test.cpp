// GET /api/v1/sync/status on the real server: the ten keys in their order,
// each figure from its table, the degraded defaults, and that the cloud
// token itself never shows.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/app_state.hpp"
#include "support/builders.hpp"
#include "support/test_server.hpp"
#include "sync/sync_log.hpp"

namespace plivon {
namespace {

// The server is a member and therefore built before the constructor's body runs, which is why the
// body can already seed through pool(). Each test gets its own server and database contents.
class SyncStatusRoute : public ::testing::Test {
protected:
    SyncStatusRoute() { test::Seed(pool()).organization().business({}).outlet({}); }
    db::DbPool& pool() { return server_.pool(); }
    runtime::AppState& state() { return *server_.state(); }
    // Each call makes a new request, so a test can change a row and ask again to see the effect.
    // The check is an EXPECT because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    nlohmann::json status() {
        auto r = test::client_as(server_, {.role = "waiter"}).get("/api/v1/sync/status");
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json();
    }
    // A failed ASSERT leaves only this helper. The test is marked as failed but carries on with
    // its next statement.
    void sql(const std::string& text) { ASSERT_TRUE(pool().execute(text)) << text; }
    // Without an error the column is not named in the insert, so the row counts as one that has
    // not failed. The 'x' in updated_at is arbitrary, as the grouping does not depend on it.
    void queue(const std::string& type, const std::string& id, const std::string& error = "") {
        if (error.empty()) {
            ASSERT_TRUE(pool().execute(
                "INSERT INTO pending_sync (entity_type, entity_id, operation, updated_at) VALUES (?, ?, 'upsert', 'x')",
                type, id));
        } else {
            ASSERT_TRUE(
                pool().execute("INSERT INTO pending_sync (entity_type, entity_id, operation, updated_at, "
                               "last_error) VALUES (?, ?, 'upsert', 'x', ?)",
                               type, id, error));
        }
    }

    test::TestServer server_;
};

TEST_F(SyncStatusRoute, AFreshServerAnswersTheDefaultsInOrder) {
    auto r = test::client_as(server_).get("/api/v1/sync/status");
    ASSERT_EQ(r.status, 200u);
    // The raw body is compared because parsing would lose the order of the keys. It also pins that
    // empty figures appear as null, 0 or [] and are not left out.
    EXPECT_EQ(r.body, R"({"pending_sync_count":0,"last_sequence":0,"last_pull_at":null,"sync_in_progress":false,)"
                      R"("pending_by_entity":[],"last_error":null,"sync_log":[],"cloud_connected":false,)"
                      R"("quarantined_count":0,"quarantined":[]})");
    // This client carries no token, unlike the ones from client_as, and is turned away.
    EXPECT_EQ(test::HttpClient(server_.port()).get("/api/v1/sync/status").status, 401u);
}

TEST_F(SyncStatusRoute, TheOutboxIsGroupedByTypeLargestFirstWithTheGreatestError) {
    // Three orders, two of them with errors, give count 3 and error_count 2. The sample is "b"
    // because it is the greater text, and the item without an error reports null.
    queue("order", "o1", "a");
    queue("order", "o2", "b");
    queue("order", "o3");
    queue("item", "i1");
    const auto s = status();
    EXPECT_EQ(s["pending_sync_count"], 4);
    EXPECT_EQ(s["pending_by_entity"], nlohmann::json::parse(
                                          R"([{"entity_type":"order","count":3,"error_count":2,"sample_error":"b"},
                                              {"entity_type":"item","count":1,"error_count":0,"sample_error":null}])"));
}

TEST_F(SyncStatusRoute, TheLastPullSequenceIsReadAsASignedWholeNumberOrZero) {
    // The whole text must be an optional sign followed by digits; a space, a fraction or a lone
    // sign makes it 0. Both ends of the signed 64-bit range are accepted and one past the top
    // gives 0, not a clamped value. The lowest number is written as a subtraction because its
    // digits without the sign do not fit a long long.
    const std::vector<std::pair<std::string, long long>> cases = {{"42", 42},
                                                                  {"+42", 42},
                                                                  {"-3", -3},
                                                                  {"4 2", 0},
                                                                  {"abc", 0},
                                                                  {"", 0},
                                                                  {"+", 0},
                                                                  {" 42", 0},
                                                                  {"9223372036854775807", 9223372036854775807LL},
                                                                  {"-9223372036854775808",
                                                                   (-9223372036854775807LL - 1)},
                                                                  {"9223372036854775808", 0},
                                                                  {"1.5", 0}};
    for (const auto& [stored, expected] : cases) {
        // The value is pasted into the SQL text, so a new case must not contain a single quote.
        // Replacing keeps one row for the key throughout the loop.
        sql("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('last_pull_sequence', '" + stored + "')");
        EXPECT_EQ(status()["last_sequence"], expected) << "'" << stored << "'";
    }
    // A missing row gives the same 0 as an unreadable one.
    sql("DELETE FROM cloud_sync_state WHERE key = 'last_pull_sequence'");
    EXPECT_EQ(status()["last_sequence"], 0);
    sql("INSERT INTO cloud_sync_state (key, value) VALUES ('last_pull_at', '2026-06-01T10:00:00Z')");
    EXPECT_EQ(status()["last_pull_at"], "2026-06-01T10:00:00Z");
}

TEST_F(SyncStatusRoute, OnlyAFailedNewestFinishedRunGivesTheLastError) {
    sql("INSERT INTO sync_history (id, sync_type, status, started_at, completed_at, error_message) VALUES "
        "('h1', 'manual', 'failed', 'a', '2026-06-01T10:00:00Z', 'boom')");
    EXPECT_EQ(status()["last_error"], "boom");
    // A run under way is passed over while a finished one exists.
    sql("INSERT INTO sync_history (id, sync_type, status, started_at) VALUES ('h2', 'manual', 'running', 'b')");
    EXPECT_EQ(status()["last_error"], "boom");
    // h3 finished after h1 and succeeded, which clears the error. Its own message must not show,
    // since the status decides and not the presence of a text.
    sql("INSERT INTO sync_history (id, sync_type, status, started_at, completed_at, error_message) VALUES "
        "('h3', 'periodic', 'success', 'c', '2026-06-01T11:00:00Z', 'ignored')");
    EXPECT_TRUE(status()["last_error"].is_null());
    // h4 is the newest finished run and did fail, but has no message. The answer is null and does
    // not reach back to the 'boom' of h1.
    sql("INSERT INTO sync_history (id, sync_type, status, started_at, completed_at) VALUES "
        "('h4', 'manual', 'failed', 'd', '2026-06-01T12:00:00Z')");
    EXPECT_TRUE(status()["last_error"].is_null());
}

TEST_F(SyncStatusRoute, CloudConnectedPrefersTheHeldTokenAndNeverShowsIt) {
    sql("INSERT INTO cloud_sync_state (key, value) VALUES ('cloud_auth_token', 'stored-secret-token')");
    // With no token held in the state, the stored row decides, so the till counts as connected.
    state().set_cloud_token(std::nullopt);
    auto r = test::client_as(server_).get("/api/v1/sync/status");
    EXPECT_EQ(r.json()["cloud_connected"], true);
    EXPECT_EQ(r.body.find("stored-secret-token"), std::string::npos);
    // Reading the row does not fill the held copy.
    EXPECT_FALSE(state().cloud_token());
    // An empty token that is held differs from none held: it hides the filled row in the table,
    // and the answer is false.
    state().set_cloud_token(std::string());
    EXPECT_EQ(status()["cloud_connected"], false);
    // Back to no held token, so that the stored row is consulted again, this time with an empty
    // value.
    state().set_cloud_token(std::nullopt);
    sql("UPDATE cloud_sync_state SET value = '' WHERE key = 'cloud_auth_token'");
    EXPECT_EQ(status()["cloud_connected"], false);
}

TEST_F(SyncStatusRoute, OnlyUnresolvedQuarantinedDeadLettersAreListedNewestFirst) {
    // Row 3 is quarantined but resolved and row 4 is unresolved but not quarantined, so both fall
    // away although they were seen last. Row 2 comes before row 1 because it is the more recent,
    // the reverse of the order of insertion.
    sql("INSERT INTO sync_errors (id, direction, entity_type, entity_id, error, attempts, first_seen_at, last_seen_at, "
        "quarantined, resolved_at) VALUES "
        "('1', 'push', 'order', 'o1', 'bad', 5, 'f1', '2026-06-01', 1, NULL),"
        "('2', 'pull', 'item', 'i1', 'worse', 7, 'f2', '2026-06-03', 1, NULL),"
        "('3', 'push', 'bill', 'b1', 'fixed', 5, 'f3', '2026-06-04', 1, '2026-06-05'),"
        "('4', 'push', 'bill', 'b2', 'retrying', 2, 'f4', '2026-06-06', 0, NULL)");
    const auto s = status();
    EXPECT_EQ(s["quarantined_count"], 2);
    EXPECT_EQ(s["quarantined"], nlohmann::json::parse(
                                    R"([{"direction":"pull","entity_type":"item","entity_id":"i1","error":"worse",
                                         "attempts":7,"first_seen_at":"f2","last_seen_at":"2026-06-03"},
                                        {"direction":"push","entity_type":"order","entity_id":"o1","error":"bad",
                                         "attempts":5,"first_seen_at":"f1","last_seen_at":"2026-06-01"}])"));
}

TEST_F(SyncStatusRoute, TheSyncLogAndTheRunningFlagAreCopied) {
    for (int i = 0; i < 105; ++i) sync::add_sync_log(state(), "line " + std::to_string(i));
    state().sync_in_progress.store(true);
    const auto s = status();
    // The flag is lowered right after the request and before the checks, because a failing ASSERT
    // would leave the test early and the server would be torn down with a run still marked as
    // under way.
    state().sync_in_progress.store(false);
    EXPECT_EQ(s["sync_in_progress"], true);
    ASSERT_EQ(s["sync_log"].size(), 100u);
    EXPECT_TRUE(s["sync_log"][0].get<std::string>().ends_with("] line 5"));
    EXPECT_TRUE(s["sync_log"][99].get<std::string>().ends_with("] line 104"));
}

}  // namespace
}  // namespace plivon
