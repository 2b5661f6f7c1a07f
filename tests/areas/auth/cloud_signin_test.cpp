// Sign-in through the cloud: forwarding, the local mirror, the stored cloud
// token, the outlet refresh, the change of business, and every way the cloud
// can fail.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth_fixture.hpp"
#include "base/log.hpp"
#include "device/claim_readers.hpp"
#include "device/cloud_token.hpp"
#include "runtime/keys.hpp"
#include "support/fake_cloud.hpp"

namespace plivon::auth_test {
namespace {

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = a.local_endpoint().port();
    a.close();
    return port;
}

const std::string kPassword = "pw-Secret-123";

std::string signin_body(const std::string& username = "cloud@example.com") {
    return nlohmann::json{{"tenant_id", "t"},
                          {"username", username},
                          {"password", kPassword},
                          {"device_info", {{"name", "Till"}, {"identifier", "dev-1"}}}}
        .dump();
}

class CloudSignIn : public AuthFixture {
protected:
    void SetUp() override {
        start(/*with_cloud=*/true, /*mode=*/std::nullopt);
        cloud_token_ = cloud_jwt({{"sub", "cu-1"}, {"business_id", "cb-1"}});
        answer_ = {{"success", true},
                   {"token", cloud_token_},
                   {"tenant_id", "tenant-x"},
                   {"user", {{"id", "cu-1"}, {"email", "cloud@example.com"}, {"name", "Cloudy"}, {"extra", {1, 2}}}},
                   {"business", {{"id", "cb-1"}, {"name", "Cloud Biz"}}},
                   {"businesses", {{{"id", "cb-1"}, {"name", "Cloud Biz"}, {"business_type", "cafe"}}}},
                   {"organization", {{"id", "co-1"}, {"tenant_id", "tenant-x"}, {"name", "Cloud Org"}}},
                   {"device", {{"id", "dev-7"}, {"business_id", "cb-1"}, {"role", "pos"}}},
                   {"role", "owner"},
                   {"outlet_ids", {"co-out-1", "co-out-4"}},
                   {"unknown", {{"deep", true}}}};
        cloud_->on("POST", "/api/v1/auth/signin", [this](const test::FakeRequest&) {
            std::lock_guard lock(mutex_);
            return reply_ ? *reply_ : test::FakeResponse::json(200, answer_);
        });
        cloud_->on("GET", "/api/v1/outlets", [](const test::FakeRequest&) {
            return test::FakeResponse::json(
                200, nlohmann::json::array(
                         {{{"id", "co-out-1"}, {"business_id", "cb-1"}, {"name", "Main"}, {"posLayout", "grid"}},
                          {{"id", "co-out-2"}, {"business_id", "cb-1"}},
                          {{"id", "co-out-3"}, {"business_id", "other"}, {"name", "Elsewhere"}},
                          {{"id", "co-out-4"},
                           {"business_id", "cb-1"},
                           {"name", "Second"},
                           {"pos_layout", "list"},
                           {"posLayout", "grid"},
                           {"bill_number_prefix", "S"},
                           {"created_at", "2024-05-05T00:00:00Z"}},
                          5}));
        });
    }
    void answer_with(test::FakeResponse response) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(response);
    }
    std::optional<std::string> cached_token() { return server_->state()->cloud_token(); }

    std::mutex mutex_;
    std::optional<test::FakeResponse> reply_;
    nlohmann::json answer_;
    std::string cloud_token_;
};

TEST_F(CloudSignIn, MirrorsTheAccountStoresTheCloudTokenAndAnswersWithALocalToken) {
    auto r = post("/auth/signin", signin_body());
    ASSERT_EQ(r.status, 200u) << r.body;

    // The cloud got the request exactly as received, and nothing more.
    const auto sent = cloud_->requests_to("/api/v1/auth/signin");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(
        sent[0].body,
        R"({"tenant_id":"t","username":"cloud@example.com","password":"pw-Secret-123","device_info":{"name":"Till","identifier":"dev-1"}})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(sent[0].header("Authorization"));
    EXPECT_FALSE(sent[0].header("Accept"));

    // Every key, sorted at every level.
    const auto ordered = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"business", "businesses", "cloud_token", "device", "organization",
                                              "outlet_ids", "role", "success", "tenant_id", "token", "user"}));
    EXPECT_NE(r.body.find(R"("business":{"business_type":null,"id":"cb-1","name":"Cloud Biz"})"), std::string::npos);
    EXPECT_NE(r.body.find(R"("device":{"business_id":"cb-1","id":"dev-7","outlet_id":null,"role":"pos"})"),
              std::string::npos);
    const auto reply = r.json();
    EXPECT_EQ(reply["cloud_token"], cloud_token_);
    const auto claims = claims_of(reply["token"]);
    EXPECT_EQ(claims.sub, "cu-1");
    EXPECT_EQ(claims.org_id, "co-1");
    EXPECT_EQ(claims.business_id, "cb-1");
    EXPECT_EQ(claims.outlet_id, "co-out-1");
    EXPECT_EQ(claims.role, "owner");
    EXPECT_EQ(claims.device_id, "dev-7");
    EXPECT_EQ(claims.exp - claims.iat, 30 * 86400);
    EXPECT_TRUE(claims.permissions.empty());

    EXPECT_EQ(scalar("SELECT slug FROM organizations WHERE id = 'co-1'"), "tenant-x");
    EXPECT_EQ(scalar("SELECT business_type FROM businesses WHERE id = 'cb-1'"), "restaurant");
    EXPECT_EQ(scalar("SELECT password FROM users WHERE id = 'cu-1'"), "lcfvz_yftpnhr");
    EXPECT_EQ(scalar("SELECT role FROM organization_members WHERE id = 'co-1_cu-1'"), "owner");
    EXPECT_EQ(state_key(runtime::keys::kSelectedBusinessId), "cb-1");
    EXPECT_EQ(state_key(runtime::keys::kCloudAuthToken), cloud_token_);
    EXPECT_EQ(cached_token(), cloud_token_);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);

    // Outlets: new ones of this business only, with their defaults.
    const auto outlet_request = cloud_->requests_to("/api/v1/outlets");
    ASSERT_EQ(outlet_request.size(), 1u);
    EXPECT_EQ(outlet_request[0].header("Authorization"), "Bearer " + cloud_token_);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outlets"), 2);
    EXPECT_EQ(scalar("SELECT pos_layout FROM outlets WHERE id = 'co-out-1'"), "grid");
    EXPECT_EQ(scalar("SELECT created_at FROM outlets WHERE id = 'co-out-1'"), "2025-03-01T09:15:02.250+00:00");
    EXPECT_EQ(scalar("SELECT bill_number_prefix FROM outlets WHERE id = 'co-out-1'"), "");
    EXPECT_EQ(scalar("SELECT updated_at FROM outlets WHERE id = 'co-out-1'"), "1970-01-01T00:00:00Z");
    EXPECT_EQ(scalar("SELECT pos_layout FROM outlets WHERE id = 'co-out-4'"), "list");
    EXPECT_EQ(scalar("SELECT created_at FROM outlets WHERE id = 'co-out-4'"), "2024-05-05T00:00:00Z");
}

TEST_F(CloudSignIn, ALocalAccountKeepsItsIdAndPassword) {
    run("INSERT INTO users (id, email, password, name) VALUES ('local-1', 'cloud@example.com', 'bcrypt-hash', 'Old')");
    run("INSERT INTO organizations (id, name) VALUES ('co-1', 'x')");
    run("INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('cb-1', 'co-1', 'x', 'x')");
    run("INSERT INTO outlets (id, business_id, name, pos_layout) VALUES ('co-out-1', 'cb-1', 'Kept', 'touch')");
    answer_["cloud_token"] = "other-cloud-token";
    answer_["device"] = nullptr;
    answer_["outlet_ids"] = nlohmann::json::array();
    auto r = post("/auth/signin", signin_body());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(scalar("SELECT password FROM users WHERE id = 'local-1'"), "bcrypt-hash");
    EXPECT_EQ(scalar("SELECT name FROM users WHERE id = 'local-1'"), "Cloudy");
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM organization_members WHERE id = 'co-1_local-1'"), 1);
    const auto claims = claims_of(r.json()["token"]);
    EXPECT_EQ(claims.sub, "local-1");
    EXPECT_FALSE(claims.outlet_id);
    EXPECT_FALSE(claims.device_id);
    // Stored: the cloud's cloud_token; replied: the cloud's token.
    EXPECT_EQ(state_key(runtime::keys::kCloudAuthToken), "other-cloud-token");
    EXPECT_EQ(r.json()["cloud_token"], cloud_token_);
    EXPECT_EQ(scalar("SELECT name FROM outlets WHERE id = 'co-out-1'"), "Kept");
    EXPECT_EQ(scalar("SELECT pos_layout FROM outlets WHERE id = 'co-out-1'"), "touch");
}

TEST_F(CloudSignIn, AnAnswerWithoutOrganisationIsPassedOnUntouched) {
    answer_.erase("organization");
    answer_["user"] = nullptr;
    auto r = post("/auth/signin", signin_body());
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.json()["token"], cloud_token_);
    EXPECT_TRUE(r.json()["cloud_token"].is_null());
    EXPECT_TRUE(r.json()["organization"].is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM businesses"), 0);
    EXPECT_FALSE(state_key(runtime::keys::kCloudAuthToken));
    EXPECT_FALSE(cached_token());
}

TEST_F(CloudSignIn, FailuresOfTheCloudReachTheClientAndChangeNothing) {
    auto missing_role = answer_;
    missing_role.erase("role");
    auto bad_summary = answer_;
    bad_summary["businesses"] = {{{"id", "cb-1"}, {"name", "n"}}};
    auto refused = answer_;
    refused["success"] = false;
    refused["message"] = "Wrong password for this tenant";
    // A refusal without the fields of a granted sign-in.
    auto refused_without_role = refused;
    refused_without_role.erase("role");

    struct Case {
        test::FakeResponse cloud;
        unsigned status;
        std::string body_start;
    };
    const std::vector<Case> cases{
        {test::FakeResponse::json(401, {{"message", "bad creds"}, {"error", "Unauthorized"}}), 401,
         R"({"error":"Unauthorized","message":"bad creds"})"},
        {test::FakeResponse::text(502, "<html><body>Bad gateway</body></html>", "text/html"), 502,
         R"({"error":"<html><body>Bad gateway</body></html>"})"},
        {test::FakeResponse::text(500, "[1,2]"), 500, "[1,2]"},
        // Nested deeper than any reader here accepts: passed on as text.
        {test::FakeResponse::text(401, std::string(200, '[') + std::string(200, ']')), 401, R"({"error":"[[[[)"},
        {test::FakeResponse::json(200, refused), 401, R"({"error":"Wrong password for this tenant"})"},
        {test::FakeResponse::json(200, refused_without_role), 401, R"({"error":"Wrong password for this tenant"})"},
        {test::FakeResponse::json(200, {{"success", false}}), 401, R"({"error":"Sign-in was refused by the cloud"})"},
        {test::FakeResponse::json(200, {{"success", false}, {"error", "Account locked"}}), 401,
         R"({"error":"Account locked"})"},
        {test::FakeResponse::json(200, missing_role), 500,
         R"({"error":"Cloud response format error: missing field `role` at line 1 column )"},
        {test::FakeResponse::json(200, bad_summary), 500,
         R"({"error":"Cloud response format error: businesses[0]: missing field `business_type`)"},
        {test::FakeResponse::text(200, "<html>maintenance</html>", "text/html"), 500,
         R"({"error":"Cloud response format error: )"},
        // A granted sign-in with text after it is no one JSON value: nothing
        // of it is taken.
        {test::FakeResponse::text(200, answer_.dump() + " trailing", "application/json"), 500,
         R"({"error":"Cloud response format error: [json.exception.parse_error.101] )"},
        // A refusal that gives a key twice is passed on as the text it is,
        // not as one of its two values.
        {test::FakeResponse::text(401, R"({"error":"first","error":"second"})", "application/json"), 401,
         R"({"error":"{\"error\":\"first\",\"error\":\"second\"}"})"},
    };
    for (const auto& c : cases) {
        answer_with(c.cloud);
        auto r = post("/auth/signin", signin_body());
        EXPECT_EQ(r.status, c.status) << c.body_start;
        EXPECT_EQ(r.body.substr(0, c.body_start.size()), c.body_start) << r.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
    EXPECT_FALSE(state_key(runtime::keys::kCloudAuthToken));
    EXPECT_FALSE(state_key(runtime::keys::kSelectedBusinessId));
    EXPECT_TRUE(cloud_->requests_to("/api/v1/outlets").empty());
}

TEST_F(CloudSignIn, ABodyTheReaderRefusesNeverReachesTheCloud) {
    auto r = post("/auth/signin", R"({"tenant_id":"t","username":"u","password":"p","device_info":null})");
    EXPECT_EQ(r.status, 422u);
    EXPECT_TRUE(cloud_->requests().empty());
}

TEST_F(CloudSignIn, ASlowCloudTimesOut) {
    auto options = server_->state()->http_client->options();
    options.request_timeout = 300ms;
    server_->state()->http_client->set_options(options);
    auto slow = test::FakeResponse::json(200, answer_);
    slow.delay = 3s;
    answer_with(slow);
    auto r = post("/auth/signin", signin_body());
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(error_of(r).rfind("Cloud connection error: ", 0), 0u) << r.body;
    EXPECT_NE(error_of(r).find("imeout"), std::string::npos) << r.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 0);
}

TEST_F(CloudSignIn, AnAnswerThatCannotBeReadWholeIsAReadFailure) {
    auto options = server_->state()->http_client->options();
    options.max_body_bytes = 64;
    server_->state()->http_client->set_options(options);
    auto r = post("/auth/signin", signin_body());
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"({"error":"Failed to read cloud response"})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 0);
}

TEST_F(CloudSignIn, NoSecretReachesTheLog) {
    log::Capture capture;
    answer_["cloud_token"] = "second-secret-token";
    ASSERT_EQ(post("/auth/signin", signin_body()).status, 200u);
    auto missing_role = answer_;
    missing_role.erase("role");
    answer_with(test::FakeResponse::json(200, missing_role));
    ASSERT_EQ(post("/auth/signin", signin_body()).status, 500u);
    answer_with(test::FakeResponse::json(401, {{"token", "third-secret-token"}, {"error", "no"}}));
    ASSERT_EQ(post("/auth/signin", signin_body()).status, 401u);

    bool saw_format_error = false;
    for (const auto& line : capture.lines()) {
        for (const std::string& secret :
             {kPassword, cloud_token_, std::string("second-secret-token"), std::string("third-secret-token")}) {
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
        }
        if (line.message.starts_with("Failed to deserialize AuthResponse")) saw_format_error = true;
    }
    EXPECT_TRUE(saw_format_error);
}

// The answer's reading rules name only the record's own keys: one of those
// given twice fails the sign-in, any other key is skipped, twice or not.
TEST_F(CloudSignIn, AKeyTheRecordDoesNotListMayComeTwice) {
    answer_with(
        test::FakeResponse::text(200, R"({"extra":1,"extra":{"a":2},)" + answer_.dump().substr(1), "application/json"));
    auto r = post("/auth/signin", signin_body());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 1);

    answer_with(test::FakeResponse::text(200, R"({"role":"staff",)" + answer_.dump().substr(1), "application/json"));
    auto twice = post("/auth/signin", signin_body());
    EXPECT_EQ(twice.status, 500u);
    EXPECT_TRUE(twice.body.starts_with(R"({"error":"Cloud response format error: duplicate field `role`)"))
        << twice.body;
}

// The outlets the cloud lists come whole or not at all; the sign-in stands
// either way.
TEST_F(CloudSignIn, AnOutletListWithAKeyGivenTwiceAddsNoOutlet) {
    cloud_->script(
        "GET", "/api/v1/outlets",
        {test::FakeResponse::text(200,
                                  R"([{"id":"co-out-1","business_id":"cb-1","name":"Main"},)"
                                  R"({"id":"co-out-2","business_id":"cb-1","name":"Second","name":"Other"}])",
                                  "application/json")});
    auto r = post("/auth/signin", signin_body());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(cloud_->requests_to("/api/v1/outlets").size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outlets"), 0);
}

TEST_F(CloudSignIn, ASecretGivenTwiceIsMaskedInTheLogAsOnce) {
    log::Capture capture;
    answer_with(test::FakeResponse::text(401, R"({"token":"fourth-secret-token","token":"fifth-secret-token"})",
                                         "application/json"));
    ASSERT_EQ(post("/auth/signin", signin_body()).status, 401u);
    bool saw_refusal = false;
    for (const auto& line : capture.lines()) {
        for (const std::string secret : {"fourth-secret-token", "fifth-secret-token"}) {
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
        }
        if (line.message.starts_with("Cloud signin failed with status 401")) saw_refusal = true;
    }
    EXPECT_TRUE(saw_refusal);
}

TEST_F(CloudSignIn, ACloudThatIsDownIsAConnectionError) {
    server_->state()->cloud_api_url = "http://127.0.0.1:" + std::to_string(closed_port());
    auto r = post("/auth/signin", signin_body());
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(error_of(r).rfind("Cloud connection error: ", 0), 0u) << r.body;
}

TEST_F(CloudSignIn, AChangeOfBusinessKeepsTheSignInOfTheBusinessLeft) {
    const std::string old_token = cloud_jwt({{"business_id", "old-biz"}});
    ASSERT_TRUE(device::store_cloud_token(*server_->state(), old_token));
    run("INSERT INTO pending_sync (entity_type, entity_id, operation) VALUES ('order', 'o-1', 'upsert')");

    ASSERT_EQ(post("/auth/signin", signin_body()).status, 200u);
    EXPECT_EQ(state_key(runtime::keys::kQueueBusinessId), "old-biz");
    EXPECT_EQ(state_key(runtime::keys::kSwitchDrainToken), old_token);
    EXPECT_EQ(state_key(runtime::keys::kCloudAuthToken), cloud_token_);

    // Moving back to the queue's business clears the kept sign-in.
    answer_["business"]["id"] = "old-biz";
    answer_["token"] = cloud_jwt({{"business_id", "old-biz"}});
    ASSERT_EQ(post("/auth/signin", signin_body()).status, 200u);
    EXPECT_FALSE(state_key(runtime::keys::kSwitchDrainToken));
    EXPECT_EQ(state_key(runtime::keys::kQueueBusinessId), "old-biz");
}

TEST_F(CloudSignIn, ASwitchThatCannotBeRecordedStopsTheSignInWhileSalesAreQueued) {
    ASSERT_TRUE(device::store_cloud_token(*server_->state(), cloud_jwt({{"business_id", "old-biz"}})));
    cloud_state_set_raw(runtime::keys::kSelectedBusinessId, "old-biz");
    run("CREATE TRIGGER no_switch BEFORE INSERT ON cloud_sync_state WHEN NEW.key = 'queue_business_id' BEGIN SELECT "
        "RAISE(ABORT, 'switch store broken'); END");
    run("INSERT INTO pending_sync (entity_type, entity_id, operation) VALUES ('order', 'o-1', 'upsert')");

    auto r = post("/auth/signin", signin_body());
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(error_of(r), "SWITCH_NOT_RECORDED");
    const std::string message = r.json()["message"];
    EXPECT_EQ(message.rfind("This terminal could not keep the sign-in it needs to upload the current business's "
                            "unsynced sales, so nothing was changed: record the business being left: ",
                            0),
              0u)
        << message;
    EXPECT_EQ(state_key(runtime::keys::kSelectedBusinessId), "old-biz");
    EXPECT_EQ(device::token_business_id(state_key(runtime::keys::kCloudAuthToken).value_or("")), "old-biz");
    EXPECT_EQ(count("SELECT COUNT(*) FROM businesses WHERE id = 'cb-1'"), 1);  // the mirror stays

    // With nothing queued the sign-in goes ahead unrecorded.
    run("DELETE FROM pending_sync");
    EXPECT_EQ(post("/auth/signin", signin_body()).status, 200u);
    EXPECT_EQ(state_key(runtime::keys::kSelectedBusinessId), "cb-1");
}

}  // namespace
}  // namespace plivon::auth_test
