// The server status and sync commands of the desktop window on the real
// server: status, progress by the newest run, per-entity figures, the outbox
// rows with their labels, a sync now, and dropping the cloud sign-in.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "platform/app_env.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/test_server.hpp"

namespace plivon {
namespace {

using test::call;
using test::error_text;
using test::value;

// Runs the status, sync and legacy database commands against a seeded test server and compares
// their JSON replies. The tests set up a situation directly, through rows in pending_sync and
// sync_history or through fields of the shared AppState, and then ask the dispatcher what it
// reports. Commands and tests work on the same pool and state, so a change made by either side is
// seen by the other. Replies are compared as raw text where field order and explicit nulls matter,
// and as parsed JSON elsewhere.
class ServerStatusCommands : public ::testing::Test {
protected:
    // The state is registered with the shell before a test can send a command. The seed supplies
    // the parent rows, 'biz-1' and 'out-1', that later inserts refer to.
    ServerStatusCommands() : d_(server_.shell()) {
        server_.shell().manage(server_.state());
        test::Seed(pool()).organization().business({}).outlet({});
    }
    db::DbPool& pool() { return server_.pool(); }
    runtime::AppState& state() { return *server_.state(); }
    // Parsing throws on text that is not JSON, which ends the test there instead of comparing
    // against an empty value.
    nlohmann::json json_of(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
        return nlohmann::json::parse(value(call(d_, command, args)));
    }
    // A failed assertion in a helper leaves the helper, not the test, so the statement is printed
    // to explain the failures that may follow.
    void sql(const std::string& text) { ASSERT_TRUE(pool().execute(text)) << text; }
    // The time is passed as plain text, so tests can use letters such as 'a' and 'b' where just
    // some value is needed. Without an error argument last_error is stored as NULL.
    void queue(const std::string& type, const std::string& id, const std::string& at,
               const std::optional<std::string>& error = std::nullopt) {
        ASSERT_TRUE(
            pool().execute("INSERT INTO pending_sync (entity_type, entity_id, operation, updated_at, "
                           "last_error) VALUES (?, ?, 'upsert', ?, ?)",
                           type, id, at, error));
    }

    // Must stay declared before d_, which is constructed from this server's shell and is destroyed
    // before it.
    test::TestServer server_;
    commands::Dispatcher d_;
};

TEST_F(ServerStatusCommands, AFreshServerIsIdleAndEmpty) {
    EXPECT_EQ(value(call(d_, "get_server_status")),
              R"({"sqlite_ok":true,"server_port":9388,"pending_sync_count":0,"sync_in_progress":false})");
    EXPECT_EQ(value(call(d_, "get_sync_progress")),
              R"({"status":"idle","message":"No sync activity","pushed":null,"pulled":null,"errors":null})");
    EXPECT_EQ(value(call(d_, "get_pending_sync_details")), "[]");
    // The seeded outlet's business rows are no synced entity tables.
    EXPECT_EQ(value(call(d_, "get_sync_entity_stats")), "[]");
}

TEST_F(ServerStatusCommands, ProgressFollowsTheFlagThenTheNewestRun) {
    // Three queued rows and no run yet: the message is made from the queue alone.
    queue("order_item", "l1", "a");
    queue("order_item", "l2", "b");
    queue("order_item", "l3", "c");
    EXPECT_EQ(json_of("get_sync_progress")["message"], "3 items pending sync");
    EXPECT_EQ(json_of("get_server_status")["pending_sync_count"], 3);

    // The three rows are still queued, but a recorded run now takes precedence and its figures
    // replace the pending message.
    sql("INSERT INTO sync_history (id, sync_type, status, started_at, completed_at, entities_pushed, "
        "entities_pulled) VALUES ('h1', 'periodic', 'success', 'a', '2026-06-01T10:00:00Z', 12, 4)");
    EXPECT_EQ(value(call(d_, "get_sync_progress")),
              R"({"status":"success","message":"Last sync: periodic pushed 12, pulled 4","pushed":12,"pulled":4,)"
              R"("errors":null})");

    // Later than h1 in both times, so it is the newest run. It has no error text, which gives the
    // general message and null errors, and the counts left out of the insert are reported as 0.
    sql("INSERT INTO sync_history (id, sync_type, status, started_at, completed_at) VALUES "
        "('h2', 'manual', 'failed', 'b', '2026-06-01T11:00:00Z')");
    EXPECT_EQ(value(call(d_, "get_sync_progress")),
              R"({"status":"error","message":"Sync failed","pushed":0,"pulled":0,"errors":null})");
    // The same run with a text: it becomes the message and also the single element of errors.
    sql("UPDATE sync_history SET error_message = 'boom' WHERE id = 'h2'");
    const auto failed = json_of("get_sync_progress");
    EXPECT_EQ(failed["message"], "boom");
    EXPECT_EQ(failed["errors"], nlohmann::json::array({"boom"}));

    // The flag outranks the failed run: the status turns to syncing, the errors vanish and the
    // message counts the queue again. It is cleared right after the request, so nothing later runs
    // with it set.
    state().sync_in_progress.store(true);
    const auto running = json_of("get_sync_progress");
    state().sync_in_progress.store(false);
    EXPECT_EQ(running["status"], "syncing");
    EXPECT_EQ(running["message"], "Syncing 3 pending items...");
    EXPECT_TRUE(running["errors"].is_null());
}

TEST_F(ServerStatusCommands, EntityStatsListTheFixedTypesMostQueuedFirst) {
    // Neither category is queued, and the later of the two updated_at values, 2026-01-05, is
    // expected as last_synced_at.
    sql("INSERT INTO categories (id, business_id, name, updated_at) VALUES ('c1', 'biz-1', 'A', '2026-01-02'), "
        "('c2', 'biz-1', 'B', '2026-01-05')");
    queue("item", "gone", "a");   // an empty table with queued rows is listed
    queue("order_item", "l", "a");  // a type outside the fixed list is not
    queue("bill", "b", "a");
    const auto stats = json_of("get_sync_entity_stats");
    // Array order counts in this comparison, key order within an object does not. Bill and item
    // have one queued row each and so come before category, which has none.
    EXPECT_EQ(stats, nlohmann::json::parse(R"([
        {"entity_type":"bill","total_count":0,"pending_sync":1,"last_synced_at":null,"last_error":null},
        {"entity_type":"item","total_count":0,"pending_sync":1,"last_synced_at":null,"last_error":null},
        {"entity_type":"category","total_count":2,"pending_sync":0,"last_synced_at":"2026-01-05","last_error":null}
    ])"));
}

TEST_F(ServerStatusCommands, PendingDetailsCarryLabelsAndTheirOrder) {
    sql("INSERT INTO categories (id, business_id, name) VALUES ('c1', 'biz-1', 'Drinks')");
    sql("INSERT INTO venue_tables (id, business_id, outlet_id, table_number) VALUES ('t1', 'biz-1', 'out-1', 'T7')");
    // The older of the two category rows, yet expected first because it carries an error.
    queue("category", "c1", "2026-01-01", "refused");
    // No category has this id, so the row is still listed but its label is null.
    queue("category", "c-gone", "2026-01-03");
    queue("venue_table", "t1", "2026-01-02");
    queue("item_addon", "a1", "2026-01-02");
    const auto all = json_of("get_pending_sync_details");
    ASSERT_EQ(all.size(), 4u);
    // By type; within a type rows with an error first, then the newest.
    EXPECT_EQ(all[0]["entity_id"], "c1");
    EXPECT_EQ(all[0]["label"], "Drinks");
    EXPECT_EQ(all[0]["last_error"], "refused");
    EXPECT_EQ(all[1]["entity_id"], "c-gone");
    EXPECT_TRUE(all[1]["label"].is_null());
    EXPECT_EQ(all[2]["entity_type"], "item_addon");
    EXPECT_TRUE(all[2]["label"].is_null());
    // A table is labelled with its table_number, where a category is labelled with its name.
    EXPECT_EQ(all[3]["label"], "T7");
    // Fixes the number of fields in a row, so an added or dropped one is noticed.
    EXPECT_EQ(all[3].size(), 7u);
    EXPECT_EQ(json_of("get_pending_sync_details", {{"entityType", "venue_table"}}).size(), 1u);
    EXPECT_EQ(json_of("get_pending_sync_details", {{"entityType", ""}}).size(), 0u);
    // A JSON null counts as no filter and brings back all four rows.
    EXPECT_EQ(json_of("get_pending_sync_details", {{"entityType", nullptr}}).size(), 4u);
}

TEST_F(ServerStatusCommands, ClearCloudAuthDropsTheRowAndTheHeldCopy) {
    // The token is put in both the table and the running state, so a command that dropped just one
    // of them would fail a check below.
    runtime::cloud_state_set(pool(), runtime::keys::kCloudAuthToken, "t");
    state().set_cloud_token(std::string("t"));
    EXPECT_EQ(value(call(d_, "clear_cloud_auth")), "null");
    EXPECT_FALSE(runtime::cloud_state_get(pool(), runtime::keys::kCloudAuthToken));
    EXPECT_FALSE(state().cloud_token());
    // Nothing stored is no failure.
    EXPECT_EQ(value(call(d_, "clear_cloud_auth")), "null");
}

TEST_F(ServerStatusCommands, TriggerSyncQueuesARunAndFailsOnceTheWorkerIsGone) {
    EXPECT_EQ(value(call(d_, "trigger_sync")), "null");
    // The request must still be waiting when it is counted, so nothing may be taking runs off this
    // queue in the fixture.
    EXPECT_EQ(state().sync_trigger->pending(), 1u);
    // Closing the channel is how the test plays a worker that has gone. The command then passes
    // the channel's error on instead of reporting success.
    state().sync_trigger->close();
    auto r = call(d_, "trigger_sync");
    ASSERT_TRUE(r);
    EXPECT_EQ(error_text(*r), "channel closed");
}

TEST_F(ServerStatusCommands, TheLegacyDatabaseIsDetectedButNeverMigrated) {
    const auto folder = server_.shell().app_data_dir();
    ASSERT_TRUE(folder);
    EXPECT_EQ(value(call(d_, "detect_legacy_postgres")), "false");
    // An empty pgdata folder in the current environment's data folder is enough for detection; no
    // database files are needed inside.
    std::filesystem::create_directories(platform::env_data_dir(*folder, platform::current_app_env()) / "pgdata");
    EXPECT_EQ(value(call(d_, "detect_legacy_postgres")), "true");
    // Asked while the legacy folder is present, so the refusal does not come from a lack of
    // something to migrate.
    auto r = call(d_, "migrate_from_postgres");
    ASSERT_TRUE(r);
    EXPECT_EQ(error_text(*r),
              "Automated migration is not available. Please use 'Fresh Start' to re-sync your data from the cloud.");
}

}  // namespace
}  // namespace plivon
