// The desktop commands: bootstrap_from_cloud and get_bootstrap_progress, and
// pairing completion through device_pair_finish, with the fake cloud.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "runtime/app_state.hpp"
#include "support/fake_cloud.hpp"
#include "support/wait.hpp"
#include "sync/bootstrap/fixture.hpp"
#include "sync/bootstrap/run.hpp"

namespace plivon::bootstrap_test {
namespace {

class Commands : public BootstrapFixture {
protected:
    void SetUp() override {
        BootstrapFixture::SetUp();
        server_->shell().manage(server_->state());
        dispatcher_.emplace(server_->shell());
        saved_ = sync::bootstrap::services();
    }
    void TearDown() override {
        dispatcher_->stop();
        dispatcher_.reset();
        sync::bootstrap::services() = saved_;
        BootstrapFixture::TearDown();
    }
    commands::Outcome call(const std::string& name, const json& args = json::object()) {
        auto o = test::call(*dispatcher_, name, args);
        EXPECT_TRUE(o.has_value());
        return o.value_or(commands::Outcome{});
    }
    std::optional<std::string> key(const char* k) {
        return scalar<std::optional<std::string>>("SELECT (SELECT value FROM cloud_sync_state WHERE key = ?)", k)
            .value_or(std::nullopt);
    }
    void set_key(const char* k, const std::string& v) {
        run("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES (?, ?)", k, v);
    }
    // A paired terminal approved for biz-1 / out-1, holding a device token.
    void approved(const json& claims = {{"typ", "device"}, {"organization_id", "org-1"}}) {
        set_key("device_id", "dev-1");
        set_key("device_secret", "s3cret");
        set_key("pairing_approved", R"({"business_id":"biz-1","outlet_id":"out-1"})");
        json c = claims;
        c["exp"] = 4102444800;  // 2100
        store_token(cloud_token(c));
    }

    std::optional<commands::Dispatcher> dispatcher_;
    sync::bootstrap::BootstrapServices saved_;
};

TEST_F(Commands, BootstrapFromCloudChecksItsParamsAndStarts) {
    struct Refused {
        json params;
        const char* error;
    };
    for (const Refused& r :
         std::vector<Refused>{{{{"outlet_id", "out-1"}}, "business_id is required"},
                              {json::object(), "business_id is required"},
                              {{{"business_id", "biz-1"}}, "outlet_id is required"},
                              {{{"business_id", "biz-1"}, {"outlet_id", ""}}, "outlet_id is required"}}) {
        SCOPED_TRACE(r.params.dump());
        EXPECT_EQ(test::error_text(call("bootstrap_from_cloud", {{"params", r.params}})), r.error);
    }
    // No params and no selection: asks for a new sign-in, changes nothing.
    for (const json& args : {json::object(), json{{"params", nullptr}}}) {
        auto none = call("bootstrap_from_cloud", args);
        ASSERT_TRUE(none.ok) << none.json;
        EXPECT_EQ(json::parse(none.json), json({{"success", false},
                                                {"message", "No outlet or business selected. Please login again."},
                                                {"categories", 0},
                                                {"items", 0},
                                                {"tables", 0},
                                                {"needs_relogin", true}}));
    }
    EXPECT_EQ(json::parse(call("get_bootstrap_progress").json)["status"], "");
    EXPECT_TRUE(cloud_.requests().empty());

    // Kept stock: the snapshot's levels are not written and the cursor stays.
    serve(outlet_snapshot({{"items", {{{"id", "i1"}}}}}, {{"inventory_levels", {{{"id", "l1"}, {"item_id", "i1"}}}}})
              .dump());
    auto started = call("bootstrap_from_cloud",
                        {{"params", {{"business_id", "biz-1"}, {"outlet_id", "out-1"}, {"include_stock", false}}}});
    ASSERT_TRUE(started.ok) << started.json;
    EXPECT_EQ(json::parse(started.json)["message"], "Bootstrap process started in background");
    const json done = wait_done();
    EXPECT_EQ(done["status"], "complete");
    EXPECT_EQ(done["total_items"], 2);
    EXPECT_EQ(json::parse(call("get_bootstrap_progress").json), done);
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels"), 0);
    EXPECT_EQ(key("selected_outlet_id"), "out-1");

    // Without params the stored selection is used, stock included.
    ASSERT_TRUE(call("bootstrap_from_cloud").ok);
    EXPECT_EQ(wait_done()["status"], "complete");
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels"), 1);
}

TEST_F(Commands, PairingRefusesWhatWasNotApproved) {
    struct Mismatch {
        const char* name;
        std::function<void()> arrange;
        json args;
        const char* code;
    };
    const std::vector<Mismatch> cases = {
        {"no credential", [] {}, {{"businessId", "biz-1"}, {"outletId", "out-1"}}, "not_paired"},
        {"another outlet", [&] { approved(); }, {{"businessId", "biz-1"}, {"outletId", "out-2"}}, "approval_mismatch"},
        {"the device belongs elsewhere",
         [&] {
             approved();
             set_key("device_business_id", "biz-2");
         },
         {{"businessId", "biz-1"}, {"outletId", "out-1"}},
         "approval_mismatch"},
        {"an approval without its outlet falls back to the selection",
         [&] {
             run("DELETE FROM cloud_sync_state WHERE key = 'device_business_id'");
             set_key("pairing_approved", R"({"business_id":"biz-1"})");
             set_key("selected_business_id", "biz-1");
             set_key("selected_outlet_id", "out-7");
         },
         {{"businessId", "biz-1"}, {"outletId", "out-1"}},
         "approval_mismatch"},
    };
    for (const Mismatch& m : cases) {
        SCOPED_TRACE(m.name);
        m.arrange();
        auto o = call("device_pair_finish", m.args);
        ASSERT_FALSE(o.ok);
        EXPECT_EQ(json::parse(o.json)["code"], m.code) << o.json;
    }
    EXPECT_EQ(progress()["status"], "");
    EXPECT_EQ(key("selected_outlet_id"), "out-7");
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(Commands, PairingWithoutAnOrganisationPutsTheSelectionBack) {
    approved({{"typ", "device"}});
    auto o = call("device_pair_finish", {{"businessId", "biz-1"}, {"outletId", "out-1"}});
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(json::parse(o.json),
              json({{"code", "bootstrap_failed"}, {"message", "the device token names no organisation"}}));
    const json p = progress();
    EXPECT_EQ(p["status"], "error");
    EXPECT_EQ(p["current_entity"], "Connecting to cloud...");
    // There was no selection before: both keys are gone again.
    EXPECT_EQ(key("selected_business_id"), std::nullopt);
    EXPECT_EQ(key("selected_outlet_id"), std::nullopt);
    EXPECT_TRUE(key("pairing_approved").has_value());
}

TEST_F(Commands, AFailedDownloadFailsThePairingAndKeepsTheApproval) {
    approved();
    set_key("selected_business_id", "biz-2");
    cloud_.script("GET", "/api/v1/sync/bootstrap", {test::FakeResponse::text(500, "down")});
    auto o = call("device_pair_finish", {{"businessId", "biz-1"}, {"outletId", "out-1"}});
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(json::parse(o.json)["code"], "bootstrap_failed");
    EXPECT_EQ(json::parse(o.json)["message"], "Cloud error (500 Internal Server Error): down");
    EXPECT_EQ(progress()["current_entity"], "Bootstrap failed: Cloud error (500 Internal Server Error): down");
    EXPECT_EQ(key("selected_business_id"), "biz-2");
    EXPECT_EQ(key("selected_outlet_id"), std::nullopt);
    EXPECT_TRUE(key("pairing_approved").has_value());
}

// Ending the program cuts a pairing's download that waits on the cloud: the
// pairing fails as a failed download does, and the program is not held up
// for the request's 30 s timeout.
TEST_F(Commands, StoppingCutsAPairingDownloadThatWaitsOnTheCloud) {
    approved();
    cloud_.script("GET", "/api/v1/sync/bootstrap", {test::FakeResponse::hang()});
    auto promise = std::make_shared<std::promise<commands::Outcome>>();
    auto answer = promise->get_future();
    ASSERT_TRUE(dispatcher_->dispatch(commands::Call{"device_pair_finish",
                                                     json{{"businessId", "biz-1"}, {"outletId", "out-1"}}},
                                      [promise](commands::Outcome o) { promise->set_value(std::move(o)); }));
    ASSERT_TRUE(test::wait_until([&] { return !cloud_.requests_to("/api/v1/sync/bootstrap").empty(); }));
    const auto start = std::chrono::steady_clock::now();
    dispatcher_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const commands::Outcome o = answer.get();
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(json::parse(o.json)["code"], "bootstrap_failed") << o.json;
    EXPECT_EQ(progress()["status"], "error");
    EXPECT_EQ(key("selected_outlet_id"), std::nullopt);
    EXPECT_TRUE(key("pairing_approved").has_value());
}

TEST_F(Commands, PairingCompletesSeedsClaimsTheCounterAndAnswersTheOutlet) {
    approved({{"typ", "device"}, {"organization_id", "org-new"}});
    set_key("workspace_id", "acme");
    run("DELETE FROM businesses WHERE id = 'biz-1'");
    run("INSERT INTO counters (id, business_id, outlet_id, name, prefix, current_device_id, created_at, updated_at) "
        "VALUES ('ctr-1', 'biz-1', 'out-1', 'Till', NULL, 'dev-1', 'x', 'x')");
    std::vector<std::string> pulls;
    sync::bootstrap::services().pull_cycle = [&](runtime::AppState&) -> std::expected<void, std::string> {
        pulls.push_back("pull");
        return std::unexpected(std::string("cloud away"));
    };
    json snap = outlet_snapshot();
    snap["outlet"]["outlet"][0]["bill_number_prefix"] = "M";
    serve(snap.dump());
    auto o = call("device_pair_finish", {{"businessId", "biz-1"}, {"outletId", "out-1"}});
    ASSERT_TRUE(o.ok) << o.json;
    EXPECT_EQ(json::parse(o.json), json({{"id", "out-1"},
                                         {"name", "Main"},
                                         {"business_id", "biz-1"},
                                         {"bill_number_prefix", "M"},
                                         {"pos_layout", "touch"},
                                         {"address", nullptr}}));
    EXPECT_EQ(pulls.size(), 1u);  // a failed first pull does not fail the pairing
    EXPECT_EQ(scalar("SELECT name || '/' || slug FROM organizations WHERE id = 'org-new'"), "acme/acme");
    EXPECT_EQ(scalar("SELECT organization_id FROM businesses WHERE id = 'biz-1'"), "org-new");
    EXPECT_EQ(scalar("SELECT value FROM app_settings WHERE key = 'local_counter_id'"), "ctr-1");
    EXPECT_EQ(scalar("SELECT value FROM app_settings WHERE key = 'local_counter_prefix'"), "");
    EXPECT_EQ(key("pairing_approved"), std::nullopt);
    EXPECT_EQ(key("selected_outlet_id"), "out-1");
    EXPECT_EQ(progress()["status"], "complete");

    // Called again, it checks against the selection the first call made, and
    // keeps the counter it has.
    run("UPDATE counters SET id = 'ctr-2' WHERE id = 'ctr-1'");
    ASSERT_TRUE(call("device_pair_finish", {{"businessId", "biz-1"}, {"outletId", "out-1"}}).ok);
    EXPECT_EQ(scalar("SELECT value FROM app_settings WHERE key = 'local_counter_id'"), "ctr-1");
}

TEST_F(Commands, ARefusedCredentialNamesTheRefusal) {
    approved();
    sync::bootstrap::services().ensure_device_token =
        [](runtime::AppState&) -> std::expected<void, sync::bootstrap::BootstrapServices::TokenFailure> {
        return std::unexpected(sync::bootstrap::BootstrapServices::TokenFailure{"device_revoked", "401"});
    };
    auto o = call("device_pair_finish", {{"businessId", "biz-1"}, {"outletId", "out-1"}});
    EXPECT_EQ(json::parse(o.json),
              json({{"code", "device_revoked"},
                    {"message", "The cloud refused this terminal's credential. Get a new code."}}));
    EXPECT_EQ(progress()["status"], "");
}

}  // namespace
}  // namespace plivon::bootstrap_test
