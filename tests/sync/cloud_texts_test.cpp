// What the cloud answers goes into the log file, the sync log and the error
// texts, but never a secret it quotes: a cloud that echoes the request it
// refuses (a sign-in's password, a device's secret) or writes a PIN or a
// token into its message, in the error replies of the sign-in, the push, the
// pull, the pairing's first token and the token refresh, and in a socket
// message, leaves none of them in the log file of the real server.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/redact.hpp"
#include "base/time_format.hpp"
#include "device/cloud_token.hpp"
#include "device/pairing.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/cloud_tokens.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "sync/device_log_drain.hpp"
#include "sync/pull/cycle.hpp"
#include "sync/push.hpp"
#include "sync/sync_log.hpp"
#include "sync/token_refresh.hpp"
#include "sync/worker.hpp"
#include "telemetry/capture.hpp"
#include "telemetry/device_log.hpp"
#include "telemetry/level.hpp"
#include "telemetry/log_event.hpp"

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

// Every text of a table that the till or the cloud may read an error from.
std::string table_texts(db::DbPool& pool, const std::string& table, const std::string& columns) {
    return pool.query_scalar<std::string>("SELECT COALESCE(group_concat(" + columns + ", char(10)), '') FROM " + table)
        .value();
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
        telemetry::set_device_log_threshold(telemetry::DeviceLogLevel::warn);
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
    // Where a sync run keeps its texts, by name: its history, the device
    // log's queue, the sync log, and last the log file (read once the server
    // has ended).
    std::vector<std::pair<std::string, std::string>> kept_texts() {
        std::vector<std::pair<std::string, std::string>> places;
        places.emplace_back("sync_history", table_texts(pool(), "sync_history", "COALESCE(error_message, '')"));
        places.emplace_back("device_log_queue", table_texts(pool(), "device_log_queue", "message"));
        std::string sync_log;
        for (const auto& line : sync::read_sync_log(state())) sync_log += line + "\n";
        places.emplace_back("sync log", sync_log);
        places.emplace_back("log file", log_file());
        return places;
    }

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

TEST_F(CloudTexts, ABearerTokenACloudQuotesWithEachRefusedOperationIsKeptNowhere) {
    // A paired terminal that syncs with its device token.
    const std::int64_t now = base::unix_seconds(server_->clock().now());
    const std::string device_token = test::mint_device_token("biz-1", now, 86400);
    test::Seed(pool()).paired_terminal("out-1");
    ASSERT_TRUE(device::store_cloud_token(state(), device_token));
    state().set_app_mode("cloud");
    telemetry::set_device_log_threshold(telemetry::DeviceLogLevel::info);
    for (const char* id : {"cat-1", "cat-2", "cat-3"}) {
        ASSERT_TRUE(pool().execute("INSERT INTO categories (id, business_id, name) VALUES (?, 'biz-1', 'Tea')", id));
        ASSERT_TRUE(
            pool().execute("INSERT INTO pending_sync (entity_type, entity_id, operation, updated_at) VALUES "
                           "('category', ?, 'upsert', '2026-01-01 10:00:00')",
                           id));
    }
    // The cloud takes the batch and refuses each operation, quoting the
    // request and the credential it came with.
    cloud_.on("POST", "/api/v1/sync/push", [](const FakeRequest& r) {
        const std::string auth = r.header("Authorization").value_or("");
        nlohmann::json failed = nlohmann::json::array();
        nlohmann::json errors = nlohmann::json::array();
        const nlohmann::json request = r.json();
        for (const auto& op : request["operations"]) {
            failed.push_back(op["id"]);
            errors.push_back({{"operation_id", op["id"]},
                              {"message", "cannot apply " + op.dump() + " of POST /api/v1/sync/push auth=" + auth}});
        }
        return FakeResponse::json(200, {{"failed_operation_ids", failed}, {"errors", errors}});
    });
    cloud_.on("POST", "/api/v1/sync/pull-state", [](const FakeRequest&) {
        return FakeResponse::json(200, {{"entities", nlohmann::json::object()},
                                        {"server_timestamp", "2026-01-01T00:00:00Z"}});
    });

    // Five runs: each row is refused five times and quarantined.
    sync::SyncWorker worker(state());
    for (int run = 0; run < 5; ++run) {
        ASSERT_TRUE(pool().execute("UPDATE pending_sync SET next_attempt_at = NULL"));
        worker.manual_run();
    }
    const auto pushes = cloud_.requests_to("/api/v1/sync/push");
    ASSERT_EQ(pushes.size(), 5u);
    ASSERT_EQ(pushes[0].header("Authorization"), "Bearer " + device_token);
    telemetry::flush_device_log_writer();

    // The refusals were kept, their reason with them.
    EXPECT_EQ(*pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM sync_errors WHERE quarantined = 1"), 3);
    std::vector<std::pair<std::string, std::string>> places;
    for (const auto& [table, columns] :
         std::vector<std::pair<std::string, std::string>>{{"sync_errors", "error || ' ' || COALESCE(payload, '')"},
                                                          {"sync_history", "COALESCE(error_message, '')"},
                                                          {"device_log_queue", "message"}}) {
        places.emplace_back(table, table_texts(pool(), table, columns));
        EXPECT_NE(places.back().second.find("auth=Bearer [redacted]"), std::string::npos) << table << ":\n"
                                                                                          << places.back().second;
    }
    // What the till reads of them, and what went up to the cloud.
    auto reply = test::client_as(*server_).get("/api/v1/sync/status");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_NE(reply.body.find("auth=Bearer [redacted]"), std::string::npos) << reply.body;
    places.emplace_back("GET /sync/status", reply.body);
    const auto uploads = cloud_.requests_to("/api/v1/device-logs");
    EXPECT_FALSE(uploads.empty());
    for (const auto& upload : uploads) places.emplace_back("device-log upload", upload.body);
    for (const auto& line : sync::read_sync_log(state())) places.emplace_back("sync log", line);
    const std::string file = log_file();
    EXPECT_NE(file.find("cannot apply"), std::string::npos);
    places.emplace_back("log file", file);
    const std::string signature = device_token.substr(device_token.rfind('.') + 1);
    for (const auto& [where, text] : places) {
        EXPECT_EQ(text.find(device_token), std::string::npos) << "the device token in " << where << ":\n" << text;
        EXPECT_EQ(text.find(signature), std::string::npos) << "its signature in " << where << ":\n" << text;
    }
}

TEST_F(CloudTexts, ASignInRefusalHandedToTheTillHoldsNoPasswordTheCloudQuotes) {
    const nlohmann::json signin = {{"tenant_id", "t"},
                                   {"username", "owner@example.com"},
                                   {"password", kPassword},
                                   {"device_info", {{"name", "Till"}, {"identifier", "dev-1"}}}};
    // The cloud echoes the request: as a member, inside its message, and in
    // a body that is no JSON.
    const auto echo_json = [](unsigned status) {
        return [status](const FakeRequest& r) {
            return FakeResponse::json(status, {{"error", "refused"},
                                               {"message", "Invalid credentials for " + r.body},
                                               {"request", r.json()},
                                               {"success", false}});
        };
    };
    const auto echo_text = [](unsigned status) {
        return [status](const FakeRequest& r) { return FakeResponse::text(status, "refused request " + r.body); };
    };
    struct Case {
        unsigned status;
        bool json;
    };
    state().set_app_mode(std::nullopt);
    for (const Case c : {Case{401, true}, Case{422, true}, Case{500, true}, Case{401, false}, Case{422, false},
                         Case{500, false}, Case{200, true}}) {
        cloud_.on("POST", "/api/v1/auth/signin",
                  c.json ? std::function<FakeResponse(const FakeRequest&)>(echo_json(c.status))
                         : std::function<FakeResponse(const FakeRequest&)>(echo_text(c.status)));
        const auto r = server_->client().post_json("/api/v1/auth/signin", signin.dump());
        const std::string label = std::to_string(c.status) + (c.json ? " json" : " text");
        EXPECT_EQ(r.status, c.status == 200 ? 401u : c.status) << label;
        EXPECT_EQ(r.body.find(kPassword), std::string::npos) << label << ": " << r.body;
        // Still the cloud's answer, readable, with what is no secret.
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        ASSERT_FALSE(body.is_discarded()) << label << ": " << r.body;
        EXPECT_NE(r.body.find("owner@example.com"), std::string::npos) << label << ": " << r.body;
        if (c.json && c.status != 200) {
            EXPECT_EQ(body["error"], "refused") << label;
            EXPECT_EQ(body["request"]["password"], "[redacted]") << label;
            EXPECT_EQ(body["request"]["device_info"]["name"], "Till") << label;
        }
    }
    EXPECT_EQ(cloud_.requests_to("/api/v1/auth/signin").size(), 7u);

    // The owner's password change passes a refusal on the same way.
    runtime::cloud_state_set(pool(), keys::kCloudAuthToken, test::mint_owner_token("biz-1", 1'700'000'000, 3600));
    state().set_cloud_token(runtime::cloud_state_get(pool(), keys::kCloudAuthToken));
    cloud_.on("POST", "/api/v1/auth/change-password", echo_json(422));
    const nlohmann::json change = {{"current_password", kPassword}, {"new_password", kSecret}};
    const auto changed = test::client_as(*server_).post_json("/api/v1/auth/change-password", change.dump());
    EXPECT_EQ(changed.status, 422u) << changed.body;
    ASSERT_EQ(cloud_.requests_to("/api/v1/auth/change-password").size(), 1u);
    for (const char* secret : {kPassword, kSecret}) {
        EXPECT_EQ(changed.body.find(secret), std::string::npos) << changed.body;
    }
    const std::string file = log_file();
    for (const char* secret : {kPassword, kSecret}) EXPECT_EQ(file.find(secret), std::string::npos) << secret;
}

// A paired terminal that syncs with its device token and captures its info
// lines into the device log, which the manual run uploads.
void pair_and_capture(db::DbPool& pool, runtime::AppState& state, const test::TestServer& server) {
    const std::int64_t now = base::unix_seconds(server.clock().now());
    test::Seed(pool).paired_terminal("out-1");
    ASSERT_TRUE(device::store_cloud_token(state, test::mint_device_token("biz-1", now, 86400)));
    state.set_app_mode("cloud");
    telemetry::set_device_log_threshold(telemetry::DeviceLogLevel::info);
    ASSERT_TRUE(pool.execute("INSERT INTO categories (id, business_id, name) VALUES ('cat-1', 'biz-1', 'Tea')"));
    ASSERT_TRUE(
        pool.execute("INSERT INTO pending_sync (entity_type, entity_id, operation, updated_at) VALUES "
                     "('category', 'cat-1', 'upsert', '2026-01-01 10:00:00')"));
}

// A cloud's error body kept as text may quote a JSON text quoted in another
// (a gateway's message about an upstream answer that echoed the request):
// the secret two quotings deep is redacted wherever the body is kept.
TEST_F(CloudTexts, ASecretInJsonQuotedTwiceInACloudsErrorBodyIsKeptNowhere) {
    const std::string echoed = nlohmann::json{{"username", "owner@example.com"}, {"password", kPassword}}.dump();
    const std::string upstream = nlohmann::json{{"detail", "upstream refused " + echoed}}.dump();
    const std::string body = "gateway error " + nlohmann::json{{"message", upstream}}.dump();
    ASSERT_NE(body.find(R"(\\\"password\\\":\\\")"), std::string::npos) << body;
    pair_and_capture(pool(), state(), *server_);
    cloud_.on("POST", "/api/v1/sync/push", [body](const FakeRequest&) { return FakeResponse::text(500, body); });
    cloud_.on("POST", "/api/v1/sync/pull-state", [](const FakeRequest&) {
        return FakeResponse::json(200, {{"entities", nlohmann::json::object()},
                                        {"server_timestamp", "2026-01-01T00:00:00Z"}});
    });
    sync::SyncWorker worker(state());
    worker.manual_run();
    ASSERT_EQ(cloud_.requests_to("/api/v1/sync/push").size(), 1u);
    // Every row the run captured is in the queue before it goes up.
    telemetry::flush_device_log_writer();
    sync::drain_device_logs(state(), {});

    const auto uploads = cloud_.requests_to("/api/v1/device-logs");
    ASSERT_FALSE(uploads.empty());
    std::string uploaded;
    for (const auto& upload : uploads) uploaded += upload.body;
    auto places = kept_texts();
    places.emplace_back("device-log upload", uploaded);
    for (const auto& [where, text] : places) {
        EXPECT_NE(text.find("upstream refused"), std::string::npos) << where << ":\n" << text;
        EXPECT_NE(text.find("[redacted]"), std::string::npos) << where << ":\n" << text;
        EXPECT_EQ(text.find(kPassword), std::string::npos) << where << ":\n" << text;
    }
}

// A refused password change tells the user why: the field errors the cloud
// gives keep their messages (a field's name is no secret), while every
// secret the request carried is gone from the reply, whatever the cloud
// wrote it in.
TEST_F(CloudTexts, ACloudsFieldErrorsReachTheTillWithTheirMessagesButNotTheRequestsSecrets) {
    runtime::cloud_state_set(pool(), keys::kCloudAuthToken, test::mint_owner_token("biz-1", 1'700'000'000, 3600));
    state().set_cloud_token(runtime::cloud_state_get(pool(), keys::kCloudAuthToken));
    const std::string current = "cur-Planted-41";
    const std::string fresh = "new-Planted-42";
    const nlohmann::json change = {{"current_password", current}, {"new_password", fresh}};

    cloud_.script("POST", "/api/v1/auth/change-password",
                  {FakeResponse::json(422, {{"message", "weak"}, {"errors", {{"new_password", {"too short"}}}}})});
    auto reply = test::client_as(*server_).post_json("/api/v1/auth/change-password", change.dump());
    ASSERT_EQ(reply.status, 422u) << reply.body;
    auto body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(body["message"], "weak");
    EXPECT_EQ(body["errors"]["new_password"], nlohmann::json::array({"too short"})) << reply.body;

    // A cloud that echoes the request: in a field's message, as a key, in a
    // quoted JSON text, and under a key of its own.
    cloud_.on("POST", "/api/v1/auth/change-password", [](const FakeRequest& r) {
        const auto sent = r.json();
        const std::string now = sent["new_password"];
        const std::string was = sent["current_password"];
        return FakeResponse::json(422, {{"message", "The given data was invalid for " + r.body},
                                        {"errors",
                                         {{"new_password", {"'" + now + "' is too short", "must differ from " + was}},
                                          {"current_password", {"does not match"}},
                                          {"session_token", "tok-7"}}},
                                        {now, "echoed as a key"},
                                        {"echo", nlohmann::json{{"detail", "got " + r.body}}.dump()},
                                        {"your_input", was}});
    });
    reply = test::client_as(*server_).post_json("/api/v1/auth/change-password", change.dump());
    ASSERT_EQ(reply.status, 422u) << reply.body;
    for (const std::string& secret : {current, fresh, std::string("tok-7")}) {
        EXPECT_EQ(reply.body.find(secret), std::string::npos) << secret << " in " << reply.body;
    }
    body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(body["errors"]["new_password"],
              nlohmann::json::array({"'[redacted]' is too short", "must differ from [redacted]"}));
    EXPECT_EQ(body["errors"]["current_password"], nlohmann::json::array({"does not match"}));
    // A member of `errors` that names no field of the request and names a
    // secret is redacted as anywhere else.
    EXPECT_EQ(body["errors"]["session_token"], "[redacted]");
    EXPECT_EQ(body["[redacted]"], "echoed as a key");
    EXPECT_EQ(body["your_input"], "[redacted]");
    EXPECT_TRUE(body["message"].get<std::string>().starts_with("The given data was invalid for {")) << reply.body;

    // The sign-in keeps its field errors the same way.
    state().set_app_mode(std::nullopt);
    cloud_.on("POST", "/api/v1/auth/signin", [](const FakeRequest&) {
        return FakeResponse::json(422, {{"message", "invalid"},
                                        {"errors", {{"password", {"The password must be at least 8 characters."}}}}});
    });
    const nlohmann::json signin = {{"tenant_id", "t"},
                                   {"username", "owner@example.com"},
                                   {"password", kPassword},
                                   {"device_info", {{"name", "Till"}, {"identifier", "dev-1"}}}};
    reply = server_->client().post_json("/api/v1/auth/signin", signin.dump());
    ASSERT_EQ(reply.status, 422u) << reply.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body)["errors"]["password"],
              nlohmann::json::array({"The password must be at least 8 characters."}));

    const std::string file = log_file();
    EXPECT_NE(file.find("Cloud password change refused with status 422"), std::string::npos);
    for (const std::string& secret : {current, fresh, std::string("tok-7")}) {
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    }
}

// A log line passes the redaction once on its way to where it is written:
// no pass ever reads a line whose secret a pass has taken out already (as
// the log file's pass did after the escape of an outside value, and the log
// event's and the sync log's own), and a line one event writes to several
// places passes once for all of them. What the cloud said is kept nowhere
// with its secrets.
TEST_F(CloudTexts, EachLogLinePassesTheRedactionOnceOnItsWay) {
    base::RedactionProbe probe;
    const auto read_once = [&](const std::string& marker, const std::string& secret) {
        const auto passes = probe.passes_with(marker);
        EXPECT_FALSE(passes.empty()) << marker;
        for (const auto& read : passes) EXPECT_NE(read.find(secret), std::string::npos) << "read again: " << read;
        return passes.size();
    };
    pair_and_capture(pool(), state(), *server_);

    // A line for the sync log, the log file and the device log: one pass.
    sync::add_sync_log(state(), "M-sync-1 refused token=tok-S1");
    EXPECT_EQ(read_once("M-sync-1", "tok-S1"), 1u);
    // An event for the log file and the device log: one pass.
    telemetry::log_event("M-event-2 password=pw-S2", telemetry::DeviceLogLevel::warn);
    EXPECT_EQ(read_once("M-event-2", "pw-S2"), 1u);
    // A log line quoting an outside value: one pass, the escape after it.
    log::warn(log::kRootTarget, "M-line-3 {}", log::untrusted("{\"pin\":\"pin-S3\"}\n"));
    EXPECT_EQ(read_once("M-line-3", "pin-S3"), 1u);

    // A cloud's refusal of a sign-in, logged and handed to the till.
    state().set_app_mode(std::nullopt);
    cloud_.on("POST", "/api/v1/auth/signin", [](const FakeRequest&) {
        return FakeResponse::text(
            401,
            nlohmann::json{{"message", "M-signin-4 refused device_secret=ds-S4"}, {"device_secret", "ds-S4"}}.dump(),
            "application/json");
    });
    const nlohmann::json signin = {{"tenant_id", "t"},
                                   {"username", "owner@example.com"},
                                   {"password", kPassword},
                                   {"device_info", {{"name", "Till"}, {"identifier", "dev-1"}}}};
    const auto refused = server_->client().post_json("/api/v1/auth/signin", signin.dump());
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body.find("ds-S4"), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("M-signin-4"), std::string::npos) << refused.body;

    // A cloud's refusal of a push, kept in the sync log, the run's history,
    // the log file and the device log.
    state().set_app_mode("cloud");
    cloud_.on("POST", "/api/v1/sync/push",
              [](const FakeRequest&) { return FakeResponse::text(422, "M-push-5 refused Bearer tok-S5"); });
    cloud_.on("POST", "/api/v1/sync/pull-state", [](const FakeRequest&) {
        return FakeResponse::json(200, {{"entities", nlohmann::json::object()},
                                        {"server_timestamp", "2026-01-01T00:00:00Z"}});
    });
    sync::SyncWorker worker(state());
    worker.manual_run();
    telemetry::flush_device_log_writer();
    ASSERT_EQ(cloud_.requests_to("/api/v1/sync/push").size(), 1u);

    const auto places = kept_texts();
    for (const auto& [where, text] : places) {
        EXPECT_NE(text.find("M-push-5 refused Bearer [redacted]"), std::string::npos) << where << ":\n" << text;
        for (const char* secret : {"tok-S1", "pw-S2", "pin-S3", "ds-S4", "tok-S5"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where << ":\n" << text;
        }
    }
    const std::string& file = places.back().second;
    for (const char* said : {"[Sync] M-sync-1 refused token=[redacted]", "M-event-2 password=[redacted]",
                             R"(M-line-3 {"pin":"[redacted]"}\n)", "M-signin-4 refused"}) {
        EXPECT_NE(file.find(said), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace plivon
