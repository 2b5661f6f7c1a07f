// What the cloud answers goes into the log file, the sync log and the error
// texts, but never a secret it quotes: a cloud that echoes the request it
// refuses (a sign-in's password, a device's secret) or writes a PIN or a
// token into its message, in the error replies of the sign-in, the push, the
// pull, the pairing's first token and the token refresh, and in a socket
// message, leaves none of them in the log file of the real server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ios>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "device/pairing.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/cloud_tokens.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "sync/pull/cycle.hpp"
#include "sync/push.hpp"
#include "sync/sync_log.hpp"
#include "sync/token_refresh.hpp"

namespace plivon {
namespace {

using test::FakeRequest;
using test::FakeResponse;
namespace keys = runtime::keys;

constexpr const char* kPassword = "pw-Planted-9f2c";
constexpr const char* kPin = "80417263";
constexpr const char* kToken = "tok-Planted-77aa";
constexpr const char* kSecret = "ds-Planted-c0ffee";

// The ways a cloud writes what it was sent into its answer: the request
// quoted inside its message (escaped JSON), keyed members, and plain words.
std::string quoting_body(const std::string& secret = kSecret) {
    const nlohmann::json quoted = {{"username", "owner@example.com"}, {"password", kPassword}, {"pin", kPin}};
    return nlohmann::json{{"error", "refused"},
                          {"message", "Invalid credentials for " + quoted.dump() + " with Authorization: Bearer " +
                                          kToken + " and device_secret=" + secret},
                          {"device_secret", secret},
                          {"token", kToken}}
        .dump();
}
std::string plain_body() {
    return std::string("refused: password=") + kPassword + " pin: " + kPin + " token=" + kToken + " deviceSecret=\"" +
           kSecret + "\"";
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CloudTexts : public ::testing::Test {
protected:
    void SetUp() override {
        log::Options options;
        options.console = false;
        options.filter = *log::Filter::parse("trace");
        options.file = dir_ / "plivon.log";
        ASSERT_FALSE(log::install(options));
        installed_ = true;
        test::TestServer::Options o;
        o.cloud_url = cloud_.url();
        server_ = std::make_unique<test::TestServer>(o);
        test::Seed(pool()).organization().business({}).outlet({});
        runtime::cloud_state_set(pool(), keys::kSelectedOutletId, "out-1");
        runtime::cloud_state_set(pool(), keys::kSelectedBusinessId, "biz-1");
    }
    void TearDown() override {
        server_.reset();
        if (installed_) log::shutdown();
    }
    // The log file as it stands once every queued line is written.
    std::string log_file() {
        server_.reset();
        log::shutdown();
        installed_ = false;
        return read_file(dir_ / "plivon.log");
    }
    db::DbPool& pool() { return server_->pool(); }
    runtime::AppState& state() { return *server_->state(); }

    test::TempDir dir_;
    bool installed_ = false;
    test::FakeCloud cloud_;
    std::unique_ptr<test::TestServer> server_;
};

TEST_F(CloudTexts, NoSecretTheCloudQuotesReachesTheLogFile) {
    // Sign-in: the refusal quotes the request.
    cloud_.on("POST", "/api/v1/auth/signin",
              [](const FakeRequest&) { return FakeResponse::text(401, quoting_body(), "application/json"); });
    state().set_app_mode(std::nullopt);
    const nlohmann::json signin = {{"tenant_id", "t"},
                                   {"username", "owner@example.com"},
                                   {"password", kPassword},
                                   {"device_info", {{"name", "Till"}, {"identifier", "dev-1"}}}};
    EXPECT_EQ(server_->client().post_json("/api/v1/auth/signin", signin.dump()).status, 401u);

    // The push, refused whole, then one row refused with the cloud's reason.
    runtime::cloud_state_set(pool(), keys::kCloudAuthToken, test::mint_owner_token("biz-1", 1'700'000'000, 3600));
    ASSERT_TRUE(pool().execute("INSERT INTO categories (id, business_id, name) VALUES ('cat-1', 'biz-1', 'Tea')"));
    ASSERT_TRUE(
        pool().execute("INSERT INTO pending_sync (entity_type, entity_id, operation, updated_at) VALUES "
                       "('category', 'cat-1', 'upsert', '2026-01-01 10:00:00')"));
    cloud_.script("POST", "/api/v1/sync/push",
                  {FakeResponse::text(422, quoting_body(), "application/json"),
                   FakeResponse::text(200, "ok " + plain_body())});
    cloud_.on("POST", "/api/v1/sync/push", [](const FakeRequest& r) {
        const auto id = r.json()["operations"][0]["id"];
        return FakeResponse::json(200, {{"failed_operation_ids", {id}},
                                        {"errors", {{{"operation_id", id}, {"message", plain_body()}}}}});
    });
    std::vector<std::string> texts;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(pool().execute("UPDATE pending_sync SET next_attempt_at = NULL"));
        auto pushed = sync::push_cycle(state());
        if (!pushed) texts.push_back(pushed.error());
        if (pushed && pushed->rejection_note) texts.push_back(*pushed->rejection_note);
    }
    EXPECT_EQ(cloud_.requests_to("/api/v1/sync/push").size(), 3u);

    // The pull, refused whole, then a reply whose entity error quotes.
    cloud_.script("POST", "/api/v1/sync/pull-state",
                  {FakeResponse::text(500, plain_body()),
                   FakeResponse::json(200, {{"entities", nlohmann::json::object()},
                                            {"entity_errors", {{"items", "could not load: " + quoting_body()}}},
                                            {"server_timestamp", "2026-01-01T00:00:00Z"}})});
    auto refused = sync::pull::pull_cycle(state());
    ASSERT_FALSE(refused);
    texts.push_back(refused.error());
    EXPECT_TRUE(sync::pull::pull_cycle(state()));

    // The token refresh of an owner token about to run out.
    cloud_.script("POST", "/api/v1/auth/refresh", {FakeResponse::text(401, quoting_body(), "application/json")});
    sync::refresh_cloud_token(state());
    EXPECT_EQ(cloud_.requests_to("/api/v1/auth/refresh").size(), 1u);

    // Pairing: approved, and the first device token refused with a reply
    // that quotes the new credential's own secret.
    runtime::cloud_state_set(pool(), keys::kCloudAuthToken, "");
    cloud_.script("POST", "/api/v1/devices/pair/start",
                  {FakeResponse::json(200, {{"device_code", "dc-1"}, {"user_code", "U"}})});
    ASSERT_TRUE(device::start_pairing(state(), "shop", std::nullopt, std::nullopt));
    const auto secret = runtime::cloud_state_get(pool(), keys::kPairingSecret);
    ASSERT_TRUE(secret && !secret->empty());
    cloud_.script(
        "POST", "/api/v1/devices/pair/poll",
        {FakeResponse::json(
            200, {{"status", "approved"}, {"device_id", "dev-9"}, {"business_id", "biz-1"}, {"outlet_id", "out-1"}})});
    cloud_.script("POST", "/api/v1/devices/token",
                  {FakeResponse::text(500, quoting_body(*secret), "application/json")});
    ASSERT_TRUE(device::poll_pairing(state()));
    EXPECT_EQ(cloud_.requests_to("/api/v1/devices/token").size(), 1u);

    for (auto& line : sync::read_sync_log(state())) texts.push_back(std::move(line));
    // The texts returned and kept quote the cloud too.
    EXPECT_NE(texts[0].find("Sync push returned 422"), std::string::npos) << texts[0];
    const std::string file = log_file();
    texts.push_back(file);
    // Every call's answer was logged, so the file is where a secret would be.
    for (const char* said :
         {"Cloud signin failed with status 401 Unauthorized", "Push HTTP error: 422",
          "Could not parse sync push response", "Pull HTTP error: 500", "Cloud could not load 1 entity type(s)",
          "Cloud token refresh failed", "paired, but the first device token failed"}) {
        EXPECT_NE(file.find(said), std::string::npos) << said;
    }
    EXPECT_NE(file.find("[redacted]"), std::string::npos);
    for (const auto& text : texts) {
        for (const std::string& planted :
             {std::string(kPassword), std::string(kPin), std::string(kToken), std::string(kSecret), *secret}) {
            EXPECT_EQ(text.find(planted), std::string::npos) << planted << " in:\n" << text;
        }
    }
}

}  // namespace
}  // namespace plivon
