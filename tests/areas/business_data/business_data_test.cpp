// The business switch's commands on the real server with a fake cloud on
// loopback: the drain status, the export path and its checks, the clear of
// the business data with its export first and its refusals, and the demo
// data with its pictures.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/password_hash.hpp"
#include "access/tokens.hpp"
#include "areas/business_data/service.hpp"
#include "areas/images/images_fixture.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "commands/bodies.hpp"
#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "outbox/export.hpp"
#include "platform/shell.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/pull_lock.hpp"
#include "support/builders.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_windows.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"
#include "sync/payloads.hpp"

namespace plivon {
namespace {

namespace fs = std::filesystem;
using test::call;
using test::error_text;
using test::FakeCloud;
using test::FakeRequest;
using test::FakeResponse;
using test::value;

// A token that reads as a device token (its claims say typ "device").
std::string device_token() {
    return base::base64url_encode(R"({"alg":"HS256"})") + "." +
           base::base64url_encode(R"({"typ":"device","business_id":"biz-1","device_id":"dev-1"})") + ".sig";
}

class BusinessData : public ::testing::Test {
protected:
    BusinessData() : server_(options()), d_(server_.shell()) {
        server_.shell().manage(server_.state());
        test::Seed(pool()).organization().business({}).outlet({});
        set_state(runtime::keys::kSelectedOutletId, "out-1");
        set_state(runtime::keys::kSelectedBusinessId, "biz-1");
        cloud_.on("POST", "/api/v1/devices/token",
                  [](const FakeRequest&) { return FakeResponse::json(200, {{"token", "released-device-token"}}); });
        cloud_.on("POST", "/api/v1/devices/self/release",
                  [](const FakeRequest&) { return FakeResponse::json(200, {}); });
    }

    test::TestServer::Options options() {
        test::TestServer::Options o;
        o.cloud_url = cloud_.url();
        return o;
    }
    db::DbPool& pool() { return server_.pool(); }
    runtime::AppState& state() { return *server_.state(); }
    void set_state(std::string_view key, const std::string& v) { runtime::cloud_state_set(pool(), key, v); }
    std::int64_t count(const std::string& table) {
        return *pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM " + table);
    }
    void category(const std::string& id, const std::string& name = "Drinks") {
        ASSERT_TRUE(pool().execute("INSERT INTO categories (id, business_id, name) VALUES (?, 'biz-1', ?)", id, name));
    }
    void queue(const std::string& type, const std::string& id, std::int64_t batch_refusals = 0) {
        ASSERT_TRUE(pool().execute(
            "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at, batch_refusals) "
            "VALUES (?, ?, 'upsert', '2026-01-01 10:00:00', ?)",
            type, id, batch_refusals));
    }
    std::set<std::string> state_keys() {
        auto keys = pool().query_all<std::string>("SELECT key FROM cloud_sync_state");
        return {keys->begin(), keys->end()};
    }
    nlohmann::json drain_status() { return nlohmann::json::parse(value(call(d_, "get_switch_drain_status"))); }
    fs::path export_dir() { return server_.data_dir() / "unsynced-exports"; }

    FakeCloud cloud_;
    test::TestServer server_;
    commands::Dispatcher d_;
};

// --- The export path -----------------------------------------------------------

TEST_F(BusinessData, ExportPathsOutsideTheExportFolderOrMisnamedAreRefused) {
    const auto path = nlohmann::json::parse(value(call(d_, "unsynced_export_path"))).get<std::string>();
    EXPECT_EQ(fs::path(path).parent_path(), export_dir());
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("unsynced-sales-")) << path;
    EXPECT_FALSE(fs::exists(export_dir()));  // nothing is made on disk

    EXPECT_TRUE(business_data::validate_export_path(state(), (export_dir() / "unsynced-sales-.json").string()));
    const std::vector<std::string> refused = {
        (server_.data_dir() / "unsynced-sales-1.json").string(),
        (export_dir() / "sub" / "unsynced-sales-1.json").string(),
        (export_dir() / ".." / "unsynced-exports" / "unsynced-sales-1.json").string(),
        (export_dir() / "sales-1.json").string(),
        (export_dir() / "unsynced-sales-1.json.part").string(),
        (export_dir() / "unsynced-sales-1.JSON").string(),
        (export_dir() / "unsynced-sales-..json").string(),
        "unsynced-sales-1.json",
        "/etc/unsynced-sales-1.json",
    };
    for (const auto& p : refused) {
        SCOPED_TRACE(p);
        // Even without allowUnsynced the path is checked first.
        const auto reply = call(d_, "clear_business_data", {{"exportPath", p}});
        EXPECT_EQ(error_text(*reply), "not an export path: " + p);
    }
    EXPECT_EQ(count("outlets"), 1);  // nothing was cleared
}

// --- The clear -------------------------------------------------------------------

TEST_F(BusinessData, ClearEmptiesTheBusinessAndKeepsTheTerminalsIdentity) {
    category("cat-1");
    ASSERT_TRUE(pool().execute("INSERT INTO app_settings (key, value) VALUES ('printer_width', '80')"));
    ASSERT_TRUE(
        pool().execute("INSERT OR REPLACE INTO entity_sync_state (entity_type, last_synced_at, updated_at) VALUES "
                       "('item', '2026-05-01', "
                       "'2026-05-01')"));
    set_state(runtime::keys::kAppMode, "cloud");
    set_state(runtime::keys::kDeviceInstallId, "install-1");
    set_state(runtime::keys::kDeviceId, "dev-1");
    set_state(runtime::keys::kDeviceSecret, "device-secret-1");
    set_state(runtime::keys::kSwitchDrainToken, "drain-token");
    set_state(runtime::keys::kCloudAuthToken, "owner-token");
    state().set_cloud_token(device_token());  // a device token cached: not kept
    // The business's refunds, petty cash, goods slips, scanners and sign-in
    // events go with it (their parents are left out: the rows alone show it).
    const std::vector<std::string> also_cleared = {"credit_notes",      "credit_note_items", "petty_cash_transactions",
                                                   "supplier_receipts", "barcode_scanners",  "staff_login_events"};
    {
        auto conn = pool().acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->get().execute_batch(
            "PRAGMA foreign_keys = OFF;"
            "INSERT INTO credit_notes (id, business_id, outlet_id, bill_id, credit_note_number, reason, refund_type, "
            "business_date) VALUES ('cn-1', 'biz-1', 'out-1', 'b-1', 'CN-1', 'spilt', 'cash', '2026-05-01');"
            "INSERT INTO credit_note_items (id, credit_note_id, business_id, item_name, quantity, unit_price, "
            "item_total) VALUES ('cni-1', 'cn-1', 'biz-1', 'Tea', 1, 10, 10);"
            "INSERT INTO petty_cash_transactions (id, business_id, outlet_id, staff_id, transaction_type, amount, "
            "category, description) VALUES ('pc-1', 'biz-1', 'out-1', 's-1', 'cash_out', 5, 'Milk', 'milk');"
            "INSERT INTO supplier_receipts (id, business_id, outlet_id, supplier_id, business_date, slip_total, "
            "created_at, updated_at) VALUES ('sr-1', 'biz-1', 'out-1', 'sup-1', '2026-05-01', 40, 'x', 'x');"
            "INSERT INTO barcode_scanners (id, business_id, outlet_id, name) VALUES ('sc-1', 'biz-1', 'out-1', 'Gun');"
            "INSERT INTO staff_login_events (id, business_id, outlet_id, staff_id, event_type, business_date, "
            "created_at) VALUES ('le-1', 'biz-1', 'out-1', 's-1', 'login', '2026-05-01', 'x');"
            "PRAGMA foreign_keys = ON;"));
    }
    for (const std::string& table : also_cleared) ASSERT_EQ(count(table), 1) << table;

    EXPECT_EQ(value(call(d_, "clear_business_data")), "null");

    for (const std::string table : {"categories", "outlets", "businesses", "organizations", "pending_sync"}) {
        EXPECT_EQ(count(table), 0) << table;
    }
    for (const std::string& table : also_cleared) EXPECT_EQ(count(table), 0) << table;
    EXPECT_EQ(count("app_settings WHERE key = 'printer_width'"), 1);
    EXPECT_EQ(*pool().query_one<std::string>("SELECT last_synced_at FROM entity_sync_state WHERE entity_type = 'item'"),
              "1970-01-01T00:00:00Z");
    EXPECT_EQ(state_keys(), (std::set<std::string>{"app_mode", "jwt_secret", "device_install_id", "cloud_auth_token"}));
    EXPECT_EQ(runtime::cloud_state_get(pool(), runtime::keys::kCloudAuthToken), "owner-token");
    EXPECT_EQ(state().cloud_token(), "owner-token");
    EXPECT_FALSE(fs::exists(export_dir()));

    // The credential is released on the cloud: its token first, then the release.
    const auto asked = cloud_.requests_to("/api/v1/devices/token");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].json(), (nlohmann::json{{"device_id", "dev-1"}, {"device_secret", "device-secret-1"}}));
    const auto released = cloud_.requests_to("/api/v1/devices/self/release");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].header("Authorization"), "Bearer released-device-token");
    EXPECT_TRUE(released[0].body.empty());
}

// A table that cannot be emptied (here a trigger refuses the delete) fails
// the clear, names the table, and leaves every table as it was, those emptied
// before it included.
TEST_F(BusinessData, ATableThatCannotBeEmptiedFailsTheClearAndClearsNothing) {
    category("cat-1");
    ASSERT_TRUE(
        pool().execute("INSERT INTO items (id, business_id, name, category_id) VALUES ('i-1', 'biz-1', 'Tea', "
                       "'cat-1')"));
    ASSERT_TRUE(
        pool().execute("CREATE TRIGGER keep_categories BEFORE DELETE ON categories BEGIN "
                       "SELECT RAISE(ABORT, 'categories are kept'); END"));

    const auto reply = call(d_, "clear_business_data");
    ASSERT_TRUE(reply);
    const std::string error = error_text(*reply);
    EXPECT_NE(error.find("failed to clear categories"), std::string::npos) << error;
    EXPECT_NE(error.find("categories are kept"), std::string::npos) << error;
    EXPECT_NE(error.find("nothing was cleared"), std::string::npos) << error;
    for (const std::string table : {"categories", "items", "outlets", "businesses", "organizations"}) {
        EXPECT_EQ(count(table), 1) << table;
    }
    EXPECT_EQ(runtime::cloud_state_get(pool(), runtime::keys::kSelectedOutletId), "out-1");
}

TEST_F(BusinessData, ADeviceTokenIsNotKeptAndNoCredentialMeansNoRelease) {
    set_state(runtime::keys::kCloudAuthToken, device_token());
    state().set_cloud_token(std::nullopt);
    EXPECT_EQ(value(call(d_, "clear_business_data")), "null");
    EXPECT_EQ(state_keys(), (std::set<std::string>{"jwt_secret"}));
    EXPECT_EQ(state().cloud_token(), std::nullopt);
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(BusinessData, UnsyncedChangesStopTheClearUnlessExportedFirst) {
    category("cat-1");
    category("cat-2");
    queue("category", "cat-1");
    queue("category", "cat-2");
    const std::string unsynced =
        "UNSYNCED_OPERATIONS: This terminal has 2 change(s) not yet synced to the cloud, which may include sales. "
        "Clearing would delete them for good, so nothing was cleared. Let it sync first (check the sync status), "
        "then try again.";
    EXPECT_EQ(error_text(*call(d_, "clear_business_data")), unsynced);
    EXPECT_EQ(error_text(*call(d_, "clear_business_data", {{"allowUnsynced", false}})), unsynced);
    EXPECT_EQ(count("categories"), 2);

    // Fewer confirmed than queued: the file is written, nothing discarded.
    const std::string path = (export_dir() / "unsynced-sales-test.json").string();
    EXPECT_EQ(error_text(*call(d_, "clear_business_data",
                               {{"allowUnsynced", true}, {"exportPath", path}, {"confirmedCount", 1}})),
              "QUEUE_GREW: 2 unsynced change(s) are queued now, not 1; nothing was discarded. Confirm the new number.");
    EXPECT_EQ(count("categories"), 2);
    ASSERT_TRUE(fs::exists(path));

    // The new number confirmed: exported again, then cleared; the reply is the file.
    EXPECT_EQ(value(call(d_, "clear_business_data",
                         {{"allowUnsynced", true}, {"exportPath", path}, {"confirmedCount", 2}})),
              nlohmann::json(path).dump());
    EXPECT_EQ(count("categories"), 0);
    EXPECT_EQ(count("pending_sync"), 0);
    std::ifstream in(path);
    const auto doc = nlohmann::json::parse(in);
    EXPECT_EQ(doc["count"], 2);
    EXPECT_EQ(doc["kind"], "plivon-unsynced-export");
    EXPECT_EQ(doc["business_id"], "biz-1");
    std::set<std::string> exported_ids;
    for (const auto& row : doc["rows"]) exported_ids.insert(row["payload"]["id"].get<std::string>());
    EXPECT_EQ(exported_ids, (std::set<std::string>{"cat-1", "cat-2"}));
}

TEST_F(BusinessData, WithoutAPathTheExportGoesToANewDefaultFile) {
    category("cat-1");
    queue("category", "cat-1");
    const auto reply = value(call(d_, "clear_business_data", {{"allowUnsynced", true}, {"confirmedCount", 5}}));
    const fs::path path = nlohmann::json::parse(reply).get<std::string>();
    EXPECT_EQ(path.parent_path(), export_dir());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(count("categories"), 0);
}

TEST_F(BusinessData, AnExportThatCannotBeWrittenClearsNothing) {
    category("cat-1");
    queue("category", "cat-1");
    // A folder where the export folder should be made.
    fs::create_directories(server_.data_dir());
    std::ofstream(export_dir()) << "in the way";
    const auto reply = call(d_, "clear_business_data", {{"allowUnsynced", true}});
    const std::string text = error_text(*reply);
    EXPECT_TRUE(text.starts_with("EXPORT_FAILED: The 1 unsynced change(s) could not all be saved to a file (")) << text;
    EXPECT_TRUE(text.ends_with("), so nothing was discarded or cleared.")) << text;
    EXPECT_EQ(count("categories"), 1);
    EXPECT_EQ(count("pending_sync"), 1);
}

TEST_F(BusinessData, TheWipeRefusesRowsThatChangedSinceTheExport) {
    category("cat-1");
    category("cat-2");
    queue("category", "cat-1");
    queue("category", "cat-2");
    const fs::path path = export_dir() / "unsynced-sales-w.json";
    // The export's fingerprints, over the payloads the push would send.
    outbox::EntityFetcher fetch = [](db::Connection& conn, std::string_view type, std::string_view id) {
        const sync::FetchOutcome fetched = sync::fetch_entity(conn, type, id);
        if (const auto* payload = std::get_if<nlohmann::json>(&fetched)) {
            return outbox::FetchOutcome(std::optional<nlohmann::json>(*payload));
        }
        if (const auto* error = std::get_if<sync::FetchError>(&fetched)) {
            return outbox::FetchOutcome(std::unexpected(error->text));
        }
        return outbox::FetchOutcome(std::optional<nlohmann::json>());
    };
    auto exported = outbox::export_unsynced_operations(pool(), path, fetch, {}, std::chrono::system_clock::now());
    ASSERT_TRUE(exported) << exported.error();
    auto fingerprints = exported->fingerprints;

    // An edit after the export, and a row the push took meanwhile.
    ASSERT_TRUE(pool().execute("UPDATE categories SET name = 'Food' WHERE id = 'cat-1'"));
    ASSERT_TRUE(pool().execute("DELETE FROM pending_sync WHERE entity_id = 'cat-2'"));
    queue("category", "cat-3");
    auto refused = business_data::wipe_business_data(state(), fingerprints, commands::business_data_sync_calls());
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_FALSE(refused->cleared);
    EXPECT_EQ(refused->changed, 2u);  // cat-1 edited, cat-3 new; cat-2 gone counts for nothing
    EXPECT_EQ(count("categories"), 2);

    // The rows the file now holds: cleared.
    auto again = outbox::export_unsynced_operations(pool(), path, fetch, {}, std::chrono::system_clock::now());
    ASSERT_TRUE(again) << again.error();
    auto cleared = business_data::wipe_business_data(state(), again->fingerprints,
                                                     commands::business_data_sync_calls());
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_TRUE(cleared->cleared);
    EXPECT_EQ(count("categories"), 0);
}

TEST_F(BusinessData, APullInProgressKeepsTheClearOut) {
    // The pull holds its lock; the clear gives up after its wait.
    std::unique_lock pull(runtime::pull_lock());
    const auto started = std::chrono::steady_clock::now();
    const auto reply = business_data::clear_business_data(state(), {}, commands::business_data_sync_calls());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "SYNC_IN_PROGRESS: A sync is in progress. Nothing was cleared; try again in a moment.");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(29));
    EXPECT_EQ(count("outlets"), 1);
}

// --- The switch-drain status ------------------------------------------------------

TEST_F(BusinessData, AnEmptyOutboxIsNeitherBlockedNorEscaped) {
    const auto s = drain_status();
    const std::string text = value(call(d_, "get_switch_drain_status"));
    EXPECT_TRUE(text.starts_with(R"({"pending":0,"stuck":0,"switch_pending":false,"blocked_reason":null,)")) << text;
    EXPECT_EQ(s["escape_offered"], false);
    EXPECT_EQ(s["business_id"], "biz-1");
    EXPECT_EQ(s["outlet_id"], "out-1");
    EXPECT_EQ(s["outlet_name"], "Main");
}

TEST_F(BusinessData, StuckRowsFollowTheirRefusalsAndPayloads) {
    category("cat-a");
    category("cat-b");
    category("cat-c");
    category("cat-d");
    category("cat-e");
    set_state(runtime::keys::kCloudAuthToken, "owner-token");
    queue("category", "cat-a", 3);  // three batch refusals: stuck
    queue("category", "cat-b", 2);  // two: not
    queue("category", "cat-c");     // five refusals with the same payload: stuck
    queue("category", "cat-d");     // four, a missing parent: stuck
    queue("category", "cat-e");     // four, another error: not
    // Dead letters whose payload is the entity's as the push sends it now.
    const auto dead_letter = [&](const std::string& id, int attempts, const std::string& error) {
        const auto fetched = sync::fetch_entity(pool(), "category", id);
        ASSERT_TRUE(std::holds_alternative<nlohmann::json>(fetched));
        ASSERT_TRUE(pool().execute(
            "INSERT INTO sync_errors (id, direction, entity_type, entity_id, error, payload, attempts, first_seen_at, "
            "last_seen_at) VALUES (?, 'push', 'category', ?, ?, ?, ?, '2026', '2026')",
            "se-" + id, id, error, std::get<nlohmann::json>(fetched).dump(), attempts));
    };
    dead_letter("cat-c", 5, "refused");
    dead_letter("cat-d", 4, "FOREIGN KEY constraint failed");
    dead_letter("cat-e", 4, "refused");
    auto s = drain_status();
    EXPECT_EQ(s["pending"], 5);
    EXPECT_EQ(s["stuck"], 3) << s.dump();
    EXPECT_TRUE(s["blocked_reason"].is_null());
    EXPECT_EQ(s["escape_offered"], false);

    // Edited since the refusal: another chance.
    ASSERT_TRUE(pool().execute("UPDATE categories SET name = 'Renamed' WHERE id = 'cat-c'"));
    EXPECT_EQ(drain_status()["stuck"], 2);
    // A resolved dead letter does not count.
    ASSERT_TRUE(pool().execute("UPDATE sync_errors SET resolved_at = '2026' WHERE entity_id = 'cat-d'"));
    EXPECT_EQ(drain_status()["stuck"], 1);
}

TEST_F(BusinessData, BlockedReasonsAndTheNextRetry) {
    category("cat-1");
    queue("category", "cat-1");
    ASSERT_TRUE(pool().execute(
        "UPDATE pending_sync SET next_attempt_at = '2001-01-01T00:00:00Z', last_error = 'push failed: HTTP 500'"));
    state().set_cloud_token(std::nullopt);
    auto s = drain_status();
    EXPECT_EQ(s["blocked_reason"], "This terminal is not signed in to the cloud.");
    EXPECT_EQ(s["escape_offered"], true);
    EXPECT_EQ(s["last_error"], "push failed: HTTP 500");
    EXPECT_TRUE(s["next_retry_at"].is_null());  // in the past

    ASSERT_TRUE(pool().execute("UPDATE pending_sync SET next_attempt_at = '2999-01-01T00:00:00Z'"));
    set_state(runtime::keys::kCloudAuthToken, "owner-token");
    set_state(runtime::keys::kDeviceReapprovalNeeded, "device_retired");
    s = drain_status();
    EXPECT_EQ(s["blocked_reason"], "This terminal needs to be approved again (device_retired).");
    EXPECT_EQ(s["next_retry_at"], "2999-01-01T00:00:00Z");
}

// --- Demo data --------------------------------------------------------------------

TEST_F(BusinessData, TheDemoTillHasItsMenuTablesRolesAndOwner) {
    category("cat-old");
    set_state(runtime::keys::kDeviceId, "dev-1");
    set_state(runtime::keys::kDeviceSecret, "secret");
    const auto reply = nlohmann::json::parse(
        nlohmann::json::parse(value(call(d_, "seed_demo_data", {{"zipPath", nullptr}}))).get<std::string>());
    const std::string business = reply["business_id"];
    const std::string outlet = reply["outlet_id"];

    EXPECT_EQ(count("categories WHERE id = 'cat-old'"), 0);
    const auto categories = pool().query_all<std::string>("SELECT name FROM categories ORDER BY display_order");
    EXPECT_EQ(*categories, (std::vector<std::string>{"Hot Beverages", "Juice", "Shake", "Snacks"}));
    EXPECT_EQ(count("items WHERE business_id = '" + business + "' AND tax_rate = 5 AND tax_inclusive = 1"), 64);
    EXPECT_EQ(count("item_variants") + count("item_addons"), 0);
    EXPECT_EQ(count("venue_tables WHERE seats = 4 AND status = 'vacant' AND outlet_id = '" + outlet + "'"), 8);
    EXPECT_EQ(*pool().query_one<std::string>("SELECT description FROM items WHERE name = 'Mint tea'"),
              "Kerala style black tea with lemon");
    EXPECT_EQ(*pool().query_one<double>("SELECT base_price FROM items WHERE name = 'palkappa beef'"), 150.0);
    EXPECT_EQ(count("roles WHERE business_id = '" + business + "'"), 5);
    EXPECT_EQ(count("pending_sync") + count("audit_log"), 0);
    EXPECT_EQ(state_keys(),
              (std::set<std::string>{"jwt_secret", "app_mode", "selected_business_id", "selected_outlet_id"}));
    EXPECT_EQ(runtime::cloud_state_get(pool(), runtime::keys::kAppMode), "local");
    EXPECT_EQ(state().get_app_mode(), "local");

    // The owner can sign in with the configured password.
    const auto hash = pool().query_one<std::string>("SELECT password FROM users WHERE email = ?",
                                                    std::string(business_data::kDemoOwnerEmail));
    ASSERT_TRUE(hash && *hash);
    EXPECT_TRUE(access::verify_password(business_data::demo_owner_password(), **hash));
    EXPECT_EQ(business_data::demo_owner_password(), "90817263");

    // The token is the owner's for 30 days, and the server takes it.
    const auto claims = access::decode_token(reply["token"].get<std::string>(), state().jwt_secret,
                                             std::chrono::system_clock::now());
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->role, "owner");
    EXPECT_EQ(claims->business_id, business);
    EXPECT_EQ(claims->outlet_id, outlet);
    EXPECT_EQ(claims->exp - claims->iat, 30 * 86400);
    auto http = server_.client();
    const auto items = http.get("/api/v1/items", {{"Authorization", "Bearer " + reply["token"].get<std::string>()}});
    EXPECT_EQ(items.status, 200) << items.body;
}

TEST(DemoMenu, IsSeventyThreeCrLfLinesWithNoBareLineFeed) {
    const std::string_view csv = business_data::demo_menu_csv();
    EXPECT_EQ(csv.size(), 3529u);
    std::size_t lines = 0;
    for (std::size_t i = 0; i < csv.size(); ++i) {
        if (csv[i] != '\n') continue;
        ++lines;
        EXPECT_TRUE(i > 0 && csv[i - 1] == '\r') << "line " << lines;
    }
    EXPECT_EQ(lines, 73u);
    EXPECT_TRUE(csv.ends_with("table,T8,4,,,,,,,,,\r\n"));
}

// A till whose sales were all pushed may be seeded, which deletes them: the
// reply and the log say what went, not only that the demo is in.
TEST_F(BusinessData, TheDemoSeedSaysWhatItReplaced) {
    category("cat-old");
    ASSERT_TRUE(pool().execute_batch(
        "INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date) "
        "VALUES ('bill-1', 'biz-1', 'out-1', 'B1', '2024-01-01'), ('bill-2', 'biz-1', 'out-1', 'B2', '2024-01-01');"
        "INSERT INTO orders (id, business_id, outlet_id, bill_id, order_number, business_date) "
        "VALUES ('o1', 'biz-1', 'out-1', 'bill-1', '1', '2024-01-01'), "
        "('o2', 'biz-1', 'out-1', 'bill-2', '2', '2024-01-01'), ('o3', 'biz-1', 'out-1', NULL, '3', '2024-01-01')"));
    log::Capture capture;
    const auto reply = nlohmann::json::parse(
        nlohmann::json::parse(value(call(d_, "seed_demo_data", {{"zipPath", nullptr}}))).get<std::string>());
    const nlohmann::json& replaced = reply["replaced"];
    EXPECT_EQ(replaced.value("orders", 0), 3) << reply.dump();
    EXPECT_EQ(replaced.value("bills", 0), 2);
    EXPECT_EQ(replaced.value("categories", 0), 1);
    EXPECT_FALSE(replaced.contains("items")) << "a table that held nothing is not named";
    EXPECT_TRUE(reply.contains("token") && reply.contains("business_id") && reply.contains("outlet_id"));
    EXPECT_TRUE(
        capture.contains("The demo data replaced the till's earlier data, deleted: 3 orders, 2 bills, 1 categories"));
    EXPECT_EQ(count("orders") + count("bills"), 0);

    // Seeded again, it replaces the first demo's rows.
    const auto again = nlohmann::json::parse(
        nlohmann::json::parse(value(call(d_, "seed_demo_data", {{"zipPath", nullptr}}))).get<std::string>());
    EXPECT_GT(again["replaced"].value("items", 0), 0);
}

TEST_F(BusinessData, TheDemoSeedRefusesWhileTheOutboxHoldsRows) {
    category("cat-1");
    queue("category", "cat-1");
    EXPECT_TRUE(error_text(*call(d_, "seed_demo_data")).starts_with("UNSYNCED_OPERATIONS: This terminal has 1 change"));
    EXPECT_EQ(count("categories"), 1);
}

// A delete that fails leaves the old data whole and says so: no demo
// business beside half of the old one, no mode switched.
TEST_F(BusinessData, TheDemoSeedThatCannotClearTheOldDataChangesNothing) {
    category("cat-old");
    set_state(runtime::keys::kSelectedBusinessId, "biz-1");
    const std::string mode_before = runtime::cloud_state_get(pool(), runtime::keys::kAppMode).value_or("");
    ASSERT_TRUE(pool().execute_batch(
        "CREATE TRIGGER keep_categories BEFORE DELETE ON categories BEGIN SELECT RAISE(ABORT, 'held'); END"));
    const std::string error = error_text(*call(d_, "seed_demo_data", {{"zipPath", nullptr}}));
    EXPECT_TRUE(error.starts_with("could not clear the old data: ")) << error;
    EXPECT_NE(error.find("held"), std::string::npos) << error;
    EXPECT_EQ(count("categories WHERE id = 'cat-old'"), 1);
    EXPECT_EQ(count("items"), 0);
    EXPECT_EQ(count("users"), count("users WHERE email <> '" + std::string(business_data::kDemoOwnerEmail) + "'"));
    EXPECT_EQ(runtime::cloud_state_get(pool(), runtime::keys::kSelectedBusinessId), "biz-1");
    EXPECT_EQ(runtime::cloud_state_get(pool(), runtime::keys::kAppMode).value_or(""), mode_before);

    ASSERT_TRUE(pool().execute_batch("DROP TRIGGER keep_categories"));
    ASSERT_FALSE(value(call(d_, "seed_demo_data", {{"zipPath", nullptr}})).empty());
    EXPECT_EQ(count("categories WHERE id = 'cat-old'"), 0);
}

TEST_F(BusinessData, CatalogueRowsAreReadFieldByField) {
    const std::string csv =
        "header,ignored\r\n"
        "table,T9,many\r\n"          // seats not a number: 4
        "table,T10\r\n"              // two fields: skipped
        "item,Snacks,Odd,,abc,x,,true\r\n"  // eight fields: price 0, tax 0, Food, inclusive
        "item,Snacks,Short,,1,5,Food\r\n"   // seven fields: skipped
        "Item,Snacks,Capital,,1,5,Food,TRUE\r\n"  // kind is case-sensitive: skipped
        "item,snacks,Lower,,2,5,Food,FALSE,Large,10.5,Cheese,20\r\n"
        "\r\n";
    auto seeded = business_data::insert_demo_data(state(), csv);
    ASSERT_TRUE(seeded) << seeded.error();
    EXPECT_EQ(*pool().query_one<std::int64_t>("SELECT seats FROM venue_tables WHERE table_number = 'T9'"), 4);
    EXPECT_EQ(count("venue_tables"), 1);
    EXPECT_EQ(count("items"), 2);
    EXPECT_EQ(count("items WHERE name = 'Odd' AND base_price = 0 AND tax_rate = 0 AND tax_category = 'Food' AND "
                    "tax_inclusive = 1 AND description = ''"),
              1);
    EXPECT_EQ(count("items WHERE name = 'Lower' AND tax_inclusive = 0"), 1);
    EXPECT_EQ(count("categories"), 2);  // Snacks and snacks
    EXPECT_EQ(count("item_variants WHERE name = 'Large' AND price_modifier = 10.5"), 1);
    EXPECT_EQ(count("item_addons WHERE name = 'Cheese' AND price = 20"), 1);
}

// --- Demo pictures ------------------------------------------------------------------

class DemoImages : public BusinessData {
protected:
    DemoImages() { EXPECT_TRUE(images_test::vips_ready()); }

    // Seeds one item whose picture lies at `path` on the fake cloud and waits
    // for the download to end (its image path set, or its warning logged).
    std::string seed_item_with_picture(const std::string& url) {
        const std::string csv = "header\r\nitem,Snacks,Pictured,,10,5,Food,TRUE,,,,," + url + "\r\n";
        auto seeded = business_data::insert_demo_data(state(), csv);
        EXPECT_TRUE(seeded) << seeded.error();
        return pool().query_one<std::string>("SELECT id FROM items WHERE name = 'Pictured'")->value_or("");
    }
    fs::path item_folder(const std::string& item_id) {
        const std::string business = *runtime::cloud_state_get(pool(), runtime::keys::kSelectedBusinessId);
        return state().images_dir / business / "items" / item_id;
    }
};

TEST_F(DemoImages, APictureOnTheCloudBecomesTheItemsImage) {
    const std::string picture = images_test::picture(1000, 333);
    cloud_.on("GET", "/demo/chai.png",
              [&](const FakeRequest&) { return FakeResponse::text(200, picture, "image/png"); });
    const std::string item = seed_item_with_picture(cloud_.url() + "/demo/chai.png");
    const fs::path folder = item_folder(item);
    ASSERT_TRUE(test::wait_until([&] {
        auto path = pool().query_one<std::optional<std::string>>("SELECT image_path FROM items WHERE id = ?", item);
        return path && *path && **path;
    }));
    const auto business = *runtime::cloud_state_get(pool(), runtime::keys::kSelectedBusinessId);
    EXPECT_EQ(**pool().query_one<std::string>("SELECT image_path FROM items WHERE id = ?", item),
              "/" + business + "/items/" + item);
    const auto original = images_test::read_stored(folder / "original.jpg");
    ASSERT_TRUE(original);
    EXPECT_EQ(original->width, 1000);
    const auto small = images_test::read_stored(folder / "thumbs" / "100x100.jpg");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->height, 33);
    EXPECT_TRUE(small->is_jpeg);
    EXPECT_TRUE(fs::exists(folder / "thumbs" / "300x300.jpg"));
    EXPECT_EQ(count("pending_sync"), 0);
}

TEST_F(DemoImages, BadAnswersAndForeignAddressesStoreNothing) {
    cloud_.on("GET", "/demo/not-a-picture.png",
              [](const FakeRequest&) { return FakeResponse::text(200, "<html>hello</html>", "image/png"); });
    const std::vector<std::string> urls = {
        cloud_.url() + "/demo/missing.png",         // 404
        cloud_.url() + "/demo/not-a-picture.png",   // does not decode
        "http://127.0.0.2:" + std::to_string(cloud_.port()) + "/demo/missing.png",  // not the cloud's address
        "file:///etc/passwd",
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        const std::string csv = "header\r\nitem,Snacks,Pictured,,10,5,Food,TRUE,,,,,\r\n";
        auto seeded = business_data::insert_demo_data(state(), csv);
        ASSERT_TRUE(seeded) << seeded.error();
        const std::string business = nlohmann::json::parse(*seeded)["business_id"];
        const std::string item = pool().query_one<std::string>("SELECT id FROM items")->value_or("");
        const std::size_t before = cloud_.requests().size();
        business_data::download_demo_image(state(), business, item, url);
        EXPECT_FALSE(fs::exists(state().images_dir / business / "items" / item));
        EXPECT_EQ(count("items WHERE image_path IS NOT NULL"), 0);
        if (!url.starts_with(cloud_.url())) {
            EXPECT_EQ(cloud_.requests().size(), before);
        }
    }
}

// --- The window's save ----------------------------------------------------------------

TEST_F(BusinessData, SavingAnExportWritesExactlyTheContent) {
    // Headless there is no dialog: nothing chosen, nothing written.
    EXPECT_EQ(value(call(d_, "save_export_file", {{"filename", "report.csv"}, {"content", "a,b\n"}})), "false");

    const fs::path file = server_.data_dir() / "report.csv";
    ASSERT_TRUE(business_data::write_export_content(file, "a long first text\r\n"));
    ASSERT_TRUE(business_data::write_export_content(file, "short"));
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "short");
    ASSERT_TRUE(business_data::write_export_content(file, ""));
    EXPECT_EQ(fs::file_size(file), 0u);
    auto refused = business_data::write_export_content(server_.data_dir() / "no-such-folder" / "x.csv", "x");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
}

// With a window, what the user does in the save dialog decides what the
// command writes and answers.
TEST_F(BusinessData, TheSaveDialogsChoiceIsWhatIsWrittenAndAnswered) {
    auto windows = std::make_shared<test::FakeWindows>();
    server_.shell().set_window_host(windows);
    const fs::path file = server_.data_dir() / "chosen.csv";
    const auto read = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto save = [&](const std::string& content) {
        return call(d_, "save_export_file", {{"filename", "sales 2026-12.csv"}, {"content", content}});
    };
    using Kind = platform::FileChoice::Kind;

    // Cancelled: false, nothing written.
    windows->choices.emplace_back(platform::FileChoice{Kind::cancelled, {}});
    EXPECT_EQ(value(save("a,b\n")), "false");
    EXPECT_FALSE(fs::exists(file));
    ASSERT_EQ(windows->dialogs.size(), 1u);
    EXPECT_EQ(windows->dialogs[0].kind, platform::FileDialogSpec::Kind::save_file);
    EXPECT_EQ(windows->dialogs[0].suggested_name, "sales 2026-12.csv");
    EXPECT_EQ(windows->dialogs[0].filter_name, "CSV Files");
    EXPECT_EQ(windows->dialogs[0].filter_extension, "csv");

    // Chosen: the text's bytes exactly; a shorter text then replaces it whole.
    windows->choices.emplace_back(platform::FileChoice{Kind::chosen, file});
    EXPECT_EQ(value(save("n\u00e4me,\u20b9\r\nlong line of the first text\r\n")), "true");
    EXPECT_EQ(read(), "n\u00e4me,\u20b9\r\nlong line of the first text\r\n");
    windows->choices.emplace_back(platform::FileChoice{Kind::chosen, file});
    EXPECT_EQ(value(save("x")), "true");
    EXPECT_EQ(read(), "x");

    // Not a path of this machine, or a folder that cannot be written: the
    // error, and the file as it was.
    windows->choices.emplace_back(platform::FileChoice{Kind::not_local, {}});
    auto not_local = save("y");
    ASSERT_TRUE(not_local);
    EXPECT_EQ(test::error_text(*not_local), "Invalid path selected");
    windows->choices.emplace_back(platform::FileChoice{Kind::chosen, server_.data_dir() / "missing" / "x.csv"});
    auto unwritable = save("y");
    ASSERT_TRUE(unwritable);
    EXPECT_EQ(test::error_text(*unwritable), "No such file or directory");
    windows->choices.emplace_back(std::unexpected(std::string("the window is gone")));
    auto no_dialog = save("y");
    ASSERT_TRUE(no_dialog);
    EXPECT_EQ(test::error_text(*no_dialog), "the window is gone");
    EXPECT_EQ(read(), "x");
}

TEST_F(BusinessData, TheBackupPickersAnswerTheChosenPathOrNull) {
    const std::string config_before = value(call(d_, "get_backup_config"));
    // Headless: no dialog, null.
    EXPECT_EQ(value(call(d_, "pick_backup_file")), "null");
    EXPECT_EQ(value(call(d_, "pick_backup_folder")), "null");

    auto windows = std::make_shared<test::FakeWindows>();
    server_.shell().set_window_host(windows);
    using Kind = platform::FileChoice::Kind;
    struct Case {
        const char* command;
        platform::FileChoice choice;
        std::string answer;
    };
    const std::string invalid_utf8 = std::string("/backups/plivon-\xff.db");
    const std::vector<Case> cases = {
        {"pick_backup_file", {Kind::chosen, "/backups/plivon-2026-12-18.db"}, R"("/backups/plivon-2026-12-18.db")"},
        {"pick_backup_file", {Kind::cancelled, {}}, "null"},
        {"pick_backup_file", {Kind::not_local, {}}, "null"},
        // What cannot be shown as UTF-8 is replaced.
        {"pick_backup_file", {Kind::chosen, invalid_utf8}, "\"/backups/plivon-\xEF\xBF\xBD.db\""},
        {"pick_backup_folder", {Kind::chosen, "/media/usb/backups"}, R"("/media/usb/backups")"},
        {"pick_backup_folder", {Kind::cancelled, {}}, "null"},
    };
    for (const auto& c : cases) {
        windows->choices.emplace_back(c.choice);
        EXPECT_EQ(value(call(d_, c.command)), c.answer) << c.command << " " << c.choice.path;
    }
    ASSERT_EQ(windows->dialogs.size(), cases.size());
    EXPECT_EQ(windows->dialogs[0].kind, platform::FileDialogSpec::Kind::open_file);
    EXPECT_EQ(windows->dialogs[0].filter_name, "Plivon Backup");
    EXPECT_EQ(windows->dialogs[0].filter_extension, "db");
    EXPECT_EQ(windows->dialogs[4].kind, platform::FileDialogSpec::Kind::pick_folder);
    EXPECT_TRUE(windows->dialogs[4].filter_extension.empty());
    // Nothing is stored: the backup folder setting is untouched.
    EXPECT_EQ(value(call(d_, "get_backup_config")), config_before);
}

}  // namespace
}  // namespace plivon
