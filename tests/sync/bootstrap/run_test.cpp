// The download as a whole: the start and progress routes, the request to the
// cloud, the one transaction, the failures and what they leave behind, a
// hostile snapshot, and the sync worker held back while a download runs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_cloud.hpp"
#include "sync/bootstrap/fixture.hpp"
#include "sync/worker.hpp"

namespace plivon::bootstrap_test {
namespace {

using std::chrono::milliseconds;

class BootstrapRun : public BootstrapFixture {};

TEST_F(BootstrapRun, AnEmptySnapshotCompletesAndSetsTheMarkers) {
    const json before = progress();
    EXPECT_EQ(before, json({{"status", ""},
                            {"current_entity", ""},
                            {"entities_processed", 0},
                            {"total_entities", 0},
                            {"items_processed", 0},
                            {"total_items", 0},
                            {"is_complete", false}}));
    seed().outlet({.id = "out-1"});
    const json done = bootstrap(json::object());
    EXPECT_EQ(done["status"], "complete");
    EXPECT_EQ(done["current_entity"], "Pulling recent bills...");
    EXPECT_EQ(done["entities_processed"], 15);
    EXPECT_EQ(done["total_entities"], 15);
    EXPECT_EQ(done["items_processed"], 0);
    EXPECT_EQ(done["is_complete"], true);
    EXPECT_EQ(scalar("SELECT value FROM cloud_sync_state WHERE key = 'last_pull_sequence'"), "0");
    EXPECT_EQ(scalar("SELECT value FROM cloud_sync_state WHERE key = 'last_pull_at'"), "2025-03-01T09:15:02.123Z");
    EXPECT_EQ(scalar("SELECT value FROM cloud_sync_state WHERE key = 'selected_outlet_id'"), "out-1");
    EXPECT_EQ(scalar("SELECT value FROM cloud_sync_state WHERE key = 'selected_business_id'"), "biz-1");

    // The request: the query in order, percent-encoded, and only the bearer.
    const auto sent = cloud_.requests_to("/api/v1/sync/bootstrap");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "outlet_id=out-1&business_id=biz-1");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + *server_->state()->cloud_token());
    EXPECT_FALSE(sent[0].header("X-Outlet-ID").has_value());
    EXPECT_EQ(outbox_of("category"), 0);
}

TEST_F(BootstrapRun, AWholeSnapshotLandsWithItsCountsAndNoOutboxRows) {
    json snap = outlet_snapshot({{"categories", {{{"id", "c1"}}, {{"id", "c2"}}}},
                                 {"items", {{{"id", "i1"}, {"category_id", "c1"}}}},
                                 {"item_variants", {{{"id", "v1"}, {"item_id", "i1"}}}},
                                 {"item_addons", {{{"id", "a1"}, {"item_id", "i1"}}}},
                                 {"customers", {{{"id", "cu1"}}, {{"id", "cu2"}}, {{"id", "cu3"}}}},
                                 {"suppliers", {{{"id", "ignored"}}}}},
                                {{"inventory_levels", {{{"id", "l1"}, {"item_id", "i1"}}}}, {"open_session", {1, 2}}});
    snap["snapshot_at"] = 1234567;
    const json done = bootstrap(snap);
    ASSERT_EQ(done["status"], "complete") << done.dump();
    EXPECT_EQ(done["total_items"], 10);
    EXPECT_EQ(done["items_processed"], 10);
    EXPECT_EQ(scalar("SELECT value FROM cloud_sync_state WHERE key = 'last_pull_sequence'"), "1234567");
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE business_id = 'biz-1'"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);
}

TEST_F(BootstrapRun, AFailingRowRollsBackEverythingAndSaysWhere) {
    seed().outlet({.id = "out-1"});
    run("INSERT INTO customers (id, business_id, name) VALUES ('theirs', 'biz-2', 'Kept')");
    run("INSERT INTO cloud_sync_state (key, value) VALUES ('last_pull_sequence', '77')");
    const json snap = outlet_snapshot(
        {{"categories", {{{"id", "c1"}}}},
         {"customers", {{{"id", "cu1"}}, {{"id", "cu2"}}, {{"id", "theirs"}}, {{"id", "cu4"}}}}});
    serve(snap.dump());
    ASSERT_EQ(client_->get("/api/v1/sync/bootstrap?outlet_id=out-1").status, 202u);
    const json done = wait_done();
    EXPECT_EQ(done["status"], "error");
    EXPECT_EQ(done["current_entity"],
              "Bootstrap failed: Customer error: customers \"theirs\" belongs to another business");
    EXPECT_EQ(done["is_complete"], true);
    EXPECT_EQ(done["items_processed"], 4);  // the outlet, a category, two customers
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE business_id = 'biz-1'"), 0);
    EXPECT_EQ(scalar("SELECT name || business_id FROM customers WHERE id = 'theirs'"), "Keptbiz-2");
    EXPECT_EQ(scalar("SELECT value FROM cloud_sync_state WHERE key = 'last_pull_sequence'"), "77");
}

TEST_F(BootstrapRun, IdsOfAnotherBusinessAreNeverTakenOver) {
    seed().outlet({.id = "out-9", .business = "biz-2", .name = "Theirs"});
    run("INSERT INTO categories (id, business_id, name) VALUES ('c-theirs', 'biz-2', 'Theirs')");
    struct Attack {
        const char* name;
        json snapshot;
        const char* error;
    };
    const std::vector<Attack> attacks = {
        {"their outlet as ours",
         {{"outlet", {{"outlet", {{{"id", "out-9"}}}}}}},
         "Bootstrap failed: Outlet error: outlets \"out-9\" belongs to another business"},
        {"their category", outlet_snapshot({{"categories", {{{"id", "c-theirs"}, {"name", "Ours"}}}}}),
         "Bootstrap failed: Category error: categories \"c-theirs\" belongs to another business"},
        {"an override of their outlet",
         outlet_snapshot({{"categories", {{{"id", "c1"}}}}, {"items", {{{"id", "i1"}, {"category_id", "c1"}}}}},
                         {{"item_outlets", {{{"item_id", "i1"}, {"outlet_id", "out-9"}}}}}),
         "Bootstrap failed: ItemOutlet error: outlets \"out-9\" belongs to another business"},
        {"a table of their outlet", outlet_snapshot({{"tables", {{{"id", "t1"}, {"outlet_id", "out-9"}}}}}),
         "Bootstrap failed: Global Table error: outlets \"out-9\" belongs to another business"},
    };
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(bootstrap(a.snapshot)["current_entity"], a.error);
    }
    EXPECT_EQ(scalar("SELECT business_id || name FROM outlets WHERE id = 'out-9'"), "biz-2Theirs");
    EXPECT_EQ(scalar("SELECT business_id || name FROM categories WHERE id = 'c-theirs'"), "biz-2Theirs");
}

TEST_F(BootstrapRun, TheCloudsRefusalsBecomeTheProgressError) {
    struct Reply {
        const char* name;
        test::FakeResponse response;
        const char* error;
    };
    std::vector<Reply> replies = {
        {"forbidden", test::FakeResponse::text(403, "forbidden"),
         "Bootstrap failed: Cloud error (403 Forbidden): forbidden"},
        {"not JSON", test::FakeResponse::text(200, "<html>"), "Bootstrap failed: JSON parse error: "},
        {"a null list", test::FakeResponse::text(200, R"({"global":{"items":null}})"),
         "Bootstrap failed: JSON parse error: invalid type: null, expected a sequence"},
        {"a dropped connection", test::FakeResponse::dropped(), "Bootstrap failed: Cloud connection error: "},
        {"a snapshot cut short", test::FakeResponse::text(200, R"({"global":{"items":[{"id":)"),
         "Bootstrap failed: JSON parse error: EOF"},
    };
    for (const Reply& r : replies) {
        SCOPED_TRACE(r.name);
        // The client tries a dropped connection once more.
        std::vector<test::FakeResponse> script = {r.response};
        if (r.response.drop) script.push_back(r.response);
        cloud_.script("GET", "/api/v1/sync/bootstrap", script);
        ASSERT_EQ(client_->get("/api/v1/sync/bootstrap?outlet_id=out-1").status, 202u);
        const json done = wait_done();
        EXPECT_EQ(done["status"], "error");
        EXPECT_EQ(done["current_entity"].get<std::string>().rfind(r.error, 0), 0u) << done["current_entity"];
    }
}

TEST_F(BootstrapRun, WithoutATokenNothingIsAsked) {
    run("DELETE FROM cloud_sync_state WHERE key = 'cloud_auth_token'");
    server_->state()->set_cloud_token(std::nullopt);
    serve("{}");
    ASSERT_EQ(client_->get("/api/v1/sync/bootstrap?outlet_id=out-1").status, 202u);
    const json done = wait_done();
    EXPECT_EQ(done["status"], "error");
    EXPECT_EQ(done["current_entity"], "Bootstrap failed: Not authenticated with cloud");
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(BootstrapRun, TheStartRouteChecksItsCaller) {
    seed().outlet({.id = "out-9", .business = "biz-2"});
    test::HttpClient anonymous(server_->port());
    EXPECT_EQ(anonymous.get("/api/v1/sync/bootstrap?outlet_id=out-1").status, 401u);
    auto missing = client_->get("/api/v1/sync/bootstrap");
    EXPECT_EQ(missing.status, 400u);
    EXPECT_EQ(missing.body.rfind("Failed to deserialize query string: ", 0), 0u) << missing.body;
    EXPECT_EQ(client_->get("/api/v1/sync/bootstrap?outlet_id=a&outlet_id=b").status, 400u);
    EXPECT_EQ(client_->get("/api/v1/sync/bootstrap?outlet_id=").status, 400u);
    EXPECT_EQ(client_->get("/api/v1/sync/bootstrap?outlet_id=out-9").status, 403u);
    as("cashier");
    EXPECT_EQ(client_->get("/api/v1/sync/bootstrap?outlet_id=out-1").status, 403u);
    // None of the refusals touched the progress, the selection or the cloud.
    EXPECT_EQ(progress()["status"], "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_sync_state WHERE key LIKE 'selected_%'"), 0);
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(BootstrapRun, ASecondStartWhileOneRunsIsRefused) {
    seed().outlet({.id = "out-1"});
    test::FakeResponse slow = test::FakeResponse::text(200, "{}", "application/json");
    slow.delay = milliseconds(1500);
    cloud_.script("GET", "/api/v1/sync/bootstrap", {slow});
    ASSERT_EQ(client_->get("/api/v1/sync/bootstrap?outlet_id=out-1").status, 202u);
    EXPECT_EQ(progress()["status"], "fetching");
    auto second = client_->get("/api/v1/sync/bootstrap?outlet_id=out-1");
    EXPECT_EQ(second.status, 409u);
    EXPECT_EQ(second.json(), json({{"error", "BOOTSTRAP_IN_PROGRESS"}}));
    EXPECT_EQ(wait_done()["status"], "complete");
    EXPECT_EQ(cloud_.requests_to("/api/v1/sync/bootstrap").size(), 1u);
}

TEST_F(BootstrapRun, TheSyncWorkerWaitsForARunningDownload) {
    run("INSERT INTO cloud_sync_state (key, value) VALUES ('selected_outlet_id', 'out-1')");
    sync::SyncWorker worker(*server_->state());
    for (const char* status : {"fetching", "saving"}) {
        server_->state()->bootstrap_progress->set_status(status);
        worker.periodic_run();
        worker.manual_run();
        EXPECT_TRUE(server_->state()->sync_log->lines().empty()) << status;
    }
    server_->state()->bootstrap_progress->set_status("complete");
    worker.manual_run();
    EXPECT_FALSE(server_->state()->sync_log->lines().empty());
}

TEST_F(BootstrapRun, AHundredThousandItemsLandInOneRun) {
    json items = json::array();
    for (int i = 0; i < 100'000; ++i) items.push_back({{"id", "i" + std::to_string(i)}, {"name", "Item"}});
    const json done = bootstrap(outlet_snapshot({{"items", std::move(items)}}));
    ASSERT_EQ(done["status"], "complete") << done.dump();
    EXPECT_EQ(done["items_processed"], 100'001);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 100'000);
}

TEST_F(BootstrapRun, AHostileSnapshotIsRefusedBeforeAnyWrite) {
    const std::string big(std::size_t{10} * 1024 * 1024, 'x');
    struct Hostile {
        const char* name;
        std::string body;
        const char* error;
    };
    const std::vector<Hostile> cases = {
        {"a 10 MB text", R"({"outlet":{"outlet":[{"id":"out-1","name":")" + big + R"("}]}})",
         "Bootstrap failed: JSON parse error: a text longer than 1048576 bytes"},
        {"invalid UTF-8", "{\"outlet\":{\"outlet\":[{\"id\":\"out-1\",\"name\":\"\xed\xa0\x80\"}]}}",
         "Bootstrap failed: JSON parse error: invalid UTF-8"},
        {"a key twice", R"({"outlet":{"outlet":[{"id":"out-1","id":"out-2"}]}})",
         "Bootstrap failed: JSON parse error: duplicate key `id` in a row"},
        {"a list of the wrong type", R"({"outlet":{"outlet":{"id":"out-1"}}})",
         "Bootstrap failed: JSON parse error: invalid type: map, expected a sequence"},
    };
    for (const Hostile& h : cases) {
        SCOPED_TRACE(h.name);
        serve(h.body);
        ASSERT_EQ(client_->get("/api/v1/sync/bootstrap?outlet_id=out-1").status, 202u);
        const json done = wait_done();
        EXPECT_EQ(done["status"], "error");
        EXPECT_EQ(done["current_entity"].get<std::string>().rfind(h.error, 0), 0u) << done["current_entity"];
        EXPECT_EQ(count("SELECT COUNT(*) FROM outlets"), 0);
    }
}

}  // namespace
}  // namespace plivon::bootstrap_test
