// The cloud counter routes on the real server, against a fake cloud on
// loopback: listing an outlet's counters as the cloud knows them, and
// binding this terminal to one (which authorises a de-authorised terminal).

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/fake_cloud.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace plivon {
namespace {

using test::FakeCloud;
using test::FakeRequest;
using test::FakeResponse;

// Drives a TestServer whose cloud address points at a FakeCloud. A test scripts the fake cloud's
// replies, sends a request to the till as some caller, then checks the till's answer, the requests
// the fake cloud recorded and the settings left in the database. The constructor selects biz-1 and
// out-1 and stores a terminal token, so the tests start from a connected terminal, with biz-2 and
// its out-9 as the foreign side. The failure cases run on the same set-up through a parameterised
// subclass.
class CloudCounters : public ::testing::Test {
protected:
    CloudCounters() : server_(options()) {
        test::Seed(pool()).two_businesses().outlet({}).outlet({.id = "out-9", .business = "biz-2", .name = "Other"});
        runtime::cloud_state_set(pool(), runtime::keys::kSelectedBusinessId, "biz-1");
        runtime::cloud_state_set(pool(), runtime::keys::kSelectedOutletId, "out-1");
        runtime::cloud_state_set(pool(), runtime::keys::kCloudAuthToken, "terminal-token");
    }
    test::TestServer::Options options() {
        test::TestServer::Options o;
        o.cloud_url = cloud_.url();
        return o;
    }
    db::DbPool& pool() { return server_.pool(); }
    // An absent key and a failed read both come back as nullopt.
    std::optional<std::string> setting(std::string_view key) {
        auto conn = pool().acquire();
        auto v = runtime::app_setting_get(conn->get(), key);
        return v ? *v : std::nullopt;
    }
    test::HttpResponse list(const std::string& outlet, const test::Caller& caller = {}) {
        return test::client_as(server_, caller).get("/api/v1/local/cloud/outlets/" + outlet + "/counters");
    }
    // The id is joined into the path without encoding, so a test can pass one that is already
    // percent-encoded.
    test::HttpResponse activate(const std::string& counter, const test::Caller& caller = {}) {
        return test::client_as(server_, caller)
            .request("POST", "/api/v1/local/cloud/counters/" + counter + "/activate");
    }

    // Must stay declared before server_: members are built in this order, and options() already
    // calls cloud_.url() while server_ is being initialised.
    FakeCloud cloud_;
    test::TestServer server_;
};

TEST_F(CloudCounters, ListsTheCloudsCountersOfAnOutletOfTheCallersBusiness) {
    const nlohmann::json counters = nlohmann::json::array({{{"id", "c1"}, {"name", "Front"}, {"prefix", "F"}}});
    cloud_.on("GET", "/api/v1/outlets/out-1/counters",
              [counters](const FakeRequest&) { return FakeResponse::json(200, counters); });
    auto r = list("out-1", {.role = "waiter"});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json(), counters);
    const auto sent = cloud_.requests();
    ASSERT_EQ(sent.size(), 1u);
    // The cloud sees the terminal's stored token, not the waiter's own.
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer terminal-token");

    // Another business's outlet, or a caller of another business: refused
    // before the cloud is asked.
    EXPECT_EQ(list("out-9").status, 404u);
    // This caller belongs to out-9's business, but the terminal is selected for biz-1, hence 403
    // where the biz-1 caller above got 404.
    EXPECT_EQ(list("out-9", {.business = "biz-2", .outlet = "out-9"}).status, 403u);
    // Still the one request of the first listing.
    EXPECT_EQ(cloud_.requests().size(), 1u);
}

struct CloudFailure {
    std::string name;
    std::optional<FakeResponse> reply;  // none: no cloud token stored
    unsigned status;
    std::string error;
};
// Listed by its name, not as the bytes gtest would print.
void PrintTo(const CloudFailure& c, std::ostream* os) { *os << c.name; }

// Takes WithParamInterface rather than TestWithParam, because CloudCounters already brings in the
// one ::testing::Test base a test may have.
class CloudCounterFailures : public CloudCounters, public ::testing::WithParamInterface<CloudFailure> {};

TEST_P(CloudCounterFailures, AreAnsweredWithoutBindingAnything) {
    const CloudFailure& c = GetParam();
    if (c.reply) {
        // Both cloud routes give the same reply, so one case covers listing and binding.
        FakeResponse reply = *c.reply;
        cloud_.on("GET", "/api/v1/outlets/out-1/counters", [reply](const FakeRequest&) { return reply; });
        cloud_.on("POST", "/api/v1/counters/c1/activate", [reply](const FakeRequest&) { return reply; });
    } else {
        // The token is kept in two places, the table row and the running state, and both are
        // cleared to make the terminal signed out.
        ASSERT_TRUE(pool().execute("DELETE FROM cloud_sync_state WHERE key = 'cloud_auth_token'"));
        server_.state()->set_cloud_token(std::nullopt);
    }
    // The braces send both requests before the loop body runs, the listing first.
    for (const auto& r : {list("out-1"), activate("c1")}) {
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.json()["error"], c.error) << r.body;
    }
    EXPECT_FALSE(setting(runtime::keys::kLocalCounterId));
}

// A cloud 404 keeps its status and error code. A cloud 401 keeps its code but becomes 502, as do a
// 500, a dropped connection and a 200 that cannot be used. The lambda's result becomes part of the
// test's name, so the names hold letters only.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloudCounterFailures,
    ::testing::Values(
        CloudFailure{"NoSignIn", std::nullopt, 409, "CLOUD_NOT_CONNECTED"},
        CloudFailure{"Unreachable", FakeResponse::dropped(), 502, "CLOUD_UNREACHABLE"},
        CloudFailure{"CloudRefusesTheRequest", FakeResponse::json(404, {{"error", "counter_not_found"}}), 404,
                     "counter_not_found"},
        CloudFailure{"CloudRefusesTheTerminal", FakeResponse::json(401, {{"error", "expired"}}), 502, "expired"},
        CloudFailure{"CloudFault", FakeResponse::text(500, "<html>"), 502, "CLOUD_ERROR"},
        CloudFailure{"UnreadableReply", FakeResponse::text(200, "not json"), 502, "CLOUD_BAD_REPLY"},
        CloudFailure{"WrongShape", FakeResponse::json(200, {{"id", "other"}}), 502, "CLOUD_BAD_REPLY"},
        // A list and a binding in one, but with a key given twice: neither
        // is taken.
        CloudFailure{"KeyGivenTwice",
                     FakeResponse::text(200, R"({"counters":[],"id":"c1","name":"Front","prefix":"F","prefix":"G"})",
                                        "application/json"),
                     502, "CLOUD_BAD_REPLY"}),
    [](const auto& info) { return info.param.name; });

TEST_F(CloudCounters, ActivationBindsTheTerminalAndAuthorisesItAgain) {
    cloud_.on("POST", "/api/v1/counters/c1/activate", [](const FakeRequest&) {
        return FakeResponse::json(200, {{"id", "c1"}, {"name", "Front"}, {"prefix", "F"}});
    });
    ASSERT_TRUE(pool().execute("INSERT INTO app_settings (key, value) VALUES ('is_deauthorized', 'true')"));
    // A de-authorised terminal still reaches these routes.
    auto r = activate("c1");
    ASSERT_EQ(r.status, 200u) << r.body;
    // The id and prefix come back under their setting names; the counter's name is left out.
    EXPECT_EQ(r.json(), nlohmann::json::parse(R"({"local_counter_id":"c1","local_counter_prefix":"F"})"));
    EXPECT_EQ(setting(runtime::keys::kLocalCounterId), "c1");
    EXPECT_EQ(setting(runtime::keys::kLocalCounterPrefix), "F");
    EXPECT_FALSE(setting(runtime::keys::kIsDeauthorized));
    const auto sent = cloud_.requests_to("/api/v1/counters/c1/activate");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer terminal-token");
    EXPECT_TRUE(sent[0].json()["install_id"].is_string());
    // An ordinary route answers too, so the terminal is authorised beyond the cloud routes.
    EXPECT_EQ(test::client_as(server_).get("/api/v1/orders").status, 200u);
}

TEST_F(CloudCounters, ActivationNeedsAManagerOfDevicesOfTheTerminalsBusiness) {
    // Scripted to succeed, so a request wrongly let through would be answered and recorded.
    cloud_.on("POST", "/api/v1/counters/c1/activate",
              [](const FakeRequest&) { return FakeResponse::json(200, {{"id", "c1"}}); });
    EXPECT_EQ(activate("c1", {.role = "waiter"}).status, 403u);
    EXPECT_EQ(activate("c1", {.business = "biz-2", .outlet = "out-9"}).status, 403u);
    EXPECT_TRUE(cloud_.requests().empty());
    // A bare client sends no token: 401, where the known callers above got 403.
    EXPECT_EQ(test::HttpClient(server_.port()).request("POST", "/api/v1/local/cloud/counters/c1/activate").status,
              401u);
}

TEST_F(CloudCounters, AnIdCannotLeaveItsSegmentOfTheCloudAddress) {
    auto r = activate("..%2Fadmin%3Fx=1");
    EXPECT_EQ(r.status, 404u) << r.body;  // the fake cloud knows no such counter
    const auto sent = cloud_.requests();
    ASSERT_EQ(sent.size(), 1u);
    // The server decodes the id to ../admin?x=1 and encodes it afresh as one segment. The equals
    // sign shows this: it was sent plain and arrives as %3D, so the text was not just passed
    // along.
    EXPECT_EQ(sent[0].target, "/api/v1/counters/..%2Fadmin%3Fx%3D1/activate");
}

}  // namespace
}  // namespace plivon
