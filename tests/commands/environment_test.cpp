/*
 * Drives the environment switch, web storage and relaunch commands by name through a Dispatcher
 * built on a test server's shell, and compares their JSON or error text exactly. The fixture seeds
 * SQLite rows that the commands consult, while the effects of a switch are read back from files
 * under the app data directory and from the shell's restart flag. Commands that end in a restart
 * are not expected to answer, so they go through dispatch with a counting callback, and stop()
 * comes before the counter is read. A last test, outside the fixture, pins the JSON text of the
 * command records.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <vector>

#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "commands/records.hpp"
#include "db/pool.hpp"
#include "json/writer.hpp"
#include "runtime/keys.hpp"
#include "support/test_server.hpp"

namespace plivon {
namespace {

using commands::Dispatcher;
using test::call;
using test::error_text;
using test::value;

// Binary mode keeps the bytes as written, so a comparison also catches a stray line ending. A file
// that cannot be opened reads as an empty string, which then fails the comparison with the
// expected text.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The environment in force is production here: nothing filled the setting.
class EnvironmentCommands : public ::testing::Test {
protected:
    EnvironmentCommands() : d_(server_.shell()) {}
    // The result is dereferenced unchecked, so the server's shell must have a data directory.
    std::filesystem::path app() { return *server_.shell().app_data_dir(); }
    // Replaces any earlier mode, so a test may call it repeatedly. The ASSERT leaves only this
    // helper when it fails; the calling test carries on.
    void store_mode(const char* mode) {
        ASSERT_TRUE(server_.pool().execute("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES (?, ?)",
                                           runtime::keys::kAppMode, mode));
    }
    // Each row gets its own entity_id, i0 up to i(n-1), so n calls for n separate pending changes:
    // 3 gives i0, i1 and i2.
    void queue_outbox_rows(int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(server_.pool().execute(
                "INSERT INTO pending_sync (entity_type, entity_id, operation) VALUES ('item', ?, 'upsert')",
                "i" + std::to_string(i)));
        }
    }

    // Must stay above d_: members are built in this order and destroyed in reverse, so the shell
    // that d_ was given outlives it.
    test::TestServer server_;
    Dispatcher d_;
};

// Refusal is null while no mode is stored and nothing is queued. The address macros are joined to
// the raw strings around them, so they have to be string literals, and the whole reply is compared
// as text, which pins the key order too.
TEST_F(EnvironmentCommands, TheStatusListsTheChoicesAndTheRefusal) {
    EXPECT_EQ(value(call(d_, "get_env_switch_status")),
              R"({"current":"production","choices":[{"env":"production","cloudApiUrl":")" PLIVON_CLOUD_URL_PRODUCTION
              R"(","cloudAdminUrl":")" PLIVON_ADMIN_ORIGIN_PRODUCTION
              R"("},{"env":"staging","cloudApiUrl":")" PLIVON_CLOUD_URL_STAGING
              R"(","cloudAdminUrl":")" PLIVON_ADMIN_ORIGIN_STAGING R"("}],"refusal":null})");
    store_mode("cloud");
    // Three rows give the "3 change(s)" in the refusal below.
    queue_outbox_rows(3);
    const auto status = nlohmann::json::parse(value(call(d_, "get_env_switch_status")));
    EXPECT_EQ(status["refusal"],
              "3 change(s) have not synced to production yet. Sync first, so nothing is left behind.");
    // get_app_env reads the address the running server resolved.
    const auto env = nlohmann::json::parse(value(call(d_, "get_app_env")));
    EXPECT_EQ(env["env"], "production");
    EXPECT_EQ(env["cloudApiUrl"], server_.state()->cloud_api_url);
}

// With no mode stored, an unknown name, an environment this build leaves out and the current one
// each get their own text. " PROD " shows that the target is trimmed, matched without regard to
// case and accepted as a short form of production.
TEST_F(EnvironmentCommands, ASwitchIsRefusedWithTheFirstRuleThatApplies) {
    const nlohmann::json storage = {{"token", "abc"}};
    struct Case {
        std::string target;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {"nowhere",
              "PLIVON_ENV=\"nowhere\" is not one of local, staging, production — refusing to start rather than "
              "guessing. Unset it to use production."},
             {"local", "local is not offered in this build."},
             {" PROD ", "Already running against production."},
         }) {
        EXPECT_EQ(error_text(*call(d_, "switch_app_env", {{"target", c.target}, {"webStorage", storage}})), c.text);
    }
    // The next test switches to staging successfully with no mode stored, so here it is the stored
    // mode that brings the refusal.
    store_mode("local");
    EXPECT_EQ(error_text(*call(d_, "switch_app_env", {{"target", "staging"}, {"webStorage", storage}})),
              "A standalone till does not use a cloud, so it has nothing to switch.");
    // A refused switch must leave no trace: no recorded choice, no restore marker and no restart.
    EXPECT_FALSE(std::filesystem::exists(app() / "env_override"));
    EXPECT_FALSE(std::filesystem::exists(app() / "web_storage_restore"));
    EXPECT_FALSE(server_.shell().restart_requested());
}

TEST_F(EnvironmentCommands, ASwitchKeepsTheStorageRecordsTheChoiceAndRestartsWithoutAnswering) {
    // Atomic because the callback may run on a thread other than the test's.
    std::atomic<int> answers{0};
    // The dispatch must be accepted, or a count of zero answers would prove nothing.
    ASSERT_TRUE(
        d_.dispatch({"switch_app_env", nlohmann::json{{"target", "staging"}, {"webStorage", {{"b", "2"}, {"a", "1"}}}}},
                    [&](const commands::Outcome&) { ++answers; }));
    // The count is read only after stop(), which the test relies on to end the dispatched work;
    // read earlier, zero could just mean "not yet".
    d_.stop();
    EXPECT_EQ(answers.load(), 0);
    EXPECT_TRUE(server_.shell().restart_requested());
    EXPECT_EQ(read_file(app() / "env_override"), "staging");
    // nlohmann::json keeps object keys sorted, so b, a on the way in becomes a, b in the file.
    EXPECT_EQ(read_file(app() / "web_storage.json"), R"({"a":"1","b":"2"})");
    EXPECT_TRUE(std::filesystem::exists(app() / "web_storage_restore"));
}

TEST_F(EnvironmentCommands, AChoiceThatCannotBeRecordedUndoesTheCarryOver) {
    // A directory at that path makes the write fail without touching permissions.
    std::filesystem::create_directories(app() / "env_override");  // a folder where the file goes
    const auto r = call(d_, "switch_app_env", {{"target", "staging"}, {"webStorage", nlohmann::json::object()}});
    // rfind with position 0 can match only at the start, so this is a prefix test; the text after
    // the bracket is left unchecked.
    EXPECT_EQ(error_text(*r).rfind("Could not save env_override (", 0), 0u) << r->json;
    // The storage copy and its marker must both go when the choice is not recorded, or a later
    // start could restore storage for a switch that did not happen.
    EXPECT_FALSE(std::filesystem::exists(app() / "web_storage.json"));
    EXPECT_FALSE(std::filesystem::exists(app() / "web_storage_restore"));
    EXPECT_FALSE(server_.shell().restart_requested());
}

TEST_F(EnvironmentCommands, TheWindowStartSwapsAndConfirms) {
    // Without a restore marker there is nothing to hand back, so the answer is null.
    EXPECT_EQ(value(call(d_, "swap_web_storage_for_env", {{"webStorage", {{"k", "v"}}}})), "null");
    // The marker counts by existing; it is created empty.
    std::ofstream(app() / "web_storage_restore").flush();
    std::ofstream(app() / "web_storage.json") << R"({"z":"1","a":"2"})";
    // The kept storage comes back with sorted keys, z, a having become a, z. Both files are
    // checked as gone only after the confirm command.
    EXPECT_EQ(value(call(d_, "swap_web_storage_for_env", {{"webStorage", nlohmann::json::object()}})),
              R"({"a":"2","z":"1"})");
    EXPECT_EQ(value(call(d_, "confirm_web_storage_swap_for_env")), "null");
    EXPECT_FALSE(std::filesystem::exists(app() / "web_storage_restore"));
    EXPECT_FALSE(std::filesystem::exists(app() / "web_storage.json"));
}

TEST_F(EnvironmentCommands, RelaunchAsksForARestartAndNeverAnswers) {
    std::atomic<int> answers{0};
    ASSERT_TRUE(d_.dispatch({"relaunch_app", nlohmann::json::object()}, [&](const commands::Outcome&) { ++answers; }));
    d_.stop();
    EXPECT_EQ(answers.load(), 0);
    EXPECT_TRUE(server_.shell().restart_requested());
}

// The JSON forms the window reads: keys in order, null never left out
// unless the record says so.
TEST(CommandRecords, JsonForms) {
    using namespace commands;
    // Defaults describe a machine without a battery: level 100 and not charging.
    EXPECT_EQ(json::to_json(BatteryStatus{}), R"({"has_battery":false,"level":100,"is_charging":false})");
    EXPECT_EQ(json::to_json(BatteryStatus{true, 42, false}), R"({"has_battery":true,"level":42,"is_charging":false})");
    EXPECT_EQ(json::to_json(ServerStatus{}),
              R"({"sqlite_ok":true,"server_port":9388,"pending_sync_count":0,"sync_in_progress":false})");
    EXPECT_EQ(json::to_json(BusinessDataClearResult{}), R"({"exported_to":null,"exported_count":0})");
    EXPECT_EQ(
        json::to_json(PaymentResult{false, std::nullopt, "Declined", std::nullopt, std::nullopt, std::nullopt}),
        R"({"success":false,"reference_no":null,"message":"Declined","raw_response":null,"card_brand":null,"last_4":null})");
    // Unlike the null fields of PaymentResult above, an absent app_version is left out altogether;
    // the upload below shows it when set.
    EXPECT_EQ(json::to_json(DeviceLogEntry{"t", "warn", "m", std::nullopt, 3}),
              R"({"ts":"t","level":"warn","message":"m","count":3})");
    EXPECT_EQ(json::to_json(DeviceLogUpload{{DeviceLogEntry{"t", "error", "m", "0.1.0", 1}}}),
              R"({"entries":[{"ts":"t","level":"error","message":"m","app_version":"0.1.0","count":1}]})");
    // JSON has no form for infinity, so a total that is not finite is written as null.
    EXPECT_EQ(
        json::to_json(PulledBillRow{"b", "N1", "paid", std::numeric_limits<double>::infinity(), "2026-01-02", 1, 2, 3}),
        R"({"bill_id":"b","bill_number":"N1","status":"paid","total_amount":null,"business_date":"2026-01-02","orders_count":1,"order_items_count":2,"payments_count":3})");
    SyncProgress failed{"error", "Sync failed", 4, 0, std::nullopt};
    EXPECT_EQ(json::to_json(failed),
              R"({"status":"error","message":"Sync failed","pushed":4,"pulled":0,"errors":null})");
    SwitchDrainStatus empty;
    EXPECT_EQ(
        json::to_json(empty),
        R"({"pending":0,"stuck":0,"switch_pending":false,"blocked_reason":null,"business_id":null,"business_name":null,"outlet_id":null,"outlet_name":null,"sync_in_progress":false,"last_error":null,"next_retry_at":null,"escape_offered":false})");
    // An empty list must be [] and not null.
    EXPECT_EQ(json::to_json(std::vector<OutletListEntry>{}), "[]");
    EXPECT_EQ(json::to_json(RoleListEntry{"r", "b", "Cashier", "cashier", std::nullopt}),
              R"({"id":"r","business_id":"b","name":"Cashier","slug":"cashier","permissions":null})");
}

}  // namespace
}  // namespace plivon
