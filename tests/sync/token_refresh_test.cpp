// The cloud token refresh against a fake cloud on loopback: when an owner's
// token is renewed, what each kind of reply leaves behind, and that a
// terminal with a device credential only renews its device token.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/time_format.hpp"
#include "device/cloud_token.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/cloud_tokens.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_server.hpp"
#include "sync/sync_log.hpp"
#include "sync/token_refresh.hpp"

namespace plivon::sync {
namespace {

using test::FakeCloud;
using test::FakeRequest;
using test::FakeResponse;
namespace keys = runtime::keys;

// In seconds, the same unit as now(), so a lifetime such as 8 * kDay (691200) can be passed to the
// token builders directly.
constexpr std::int64_t kDay = 86400;
const std::string kRefreshPath = "/api/v1/auth/refresh";
// The fixed front of a failure line. The failure test finds it and compares what follows with the
// expected reason, so the dash and the trailing space have to match the logged text exactly.
const std::string kFailed = "Cloud token refresh failed — sync will stop working when the token expires. Reason: ";

// Each test gets its own fake cloud and its own server pointed at it, with one organization,
// business and outlet seeded. The helpers read results back from three places: the requests the
// cloud received, the stored key-value state and the sync log.
class TokenRefresh : public ::testing::Test {
protected:
    // options() runs here while server_ is still unbuilt. That works because it touches only
    // cloud_, which is declared earlier and so already exists.
    TokenRefresh() : server_(options()) {
        // With the clock pinned, now() gives the same value when a token is minted and when its
        // remaining life is judged, so the day counts in the tests are exact.
        server_.clock().pin(std::chrono::sys_days{std::chrono::year{2026} / 6 / 1});
        test::Seed(pool()).organization().business({}).outlet({});
    }
    test::TestServer::Options options() {
        test::TestServer::Options o;
        o.cloud_url = cloud_.url();
        return o;
    }
    db::DbPool& pool() { return server_.pool(); }
    runtime::AppState& state() { return *server_.state(); }
    std::int64_t now() { return base::unix_seconds(server_.clock().now()); }
    // Reads the database, not the copy held in memory. The renewal test compares this with
    // state().cloud_token() to tell storing from caching.
    std::optional<std::string> key(std::string_view k) { return runtime::cloud_state_get(pool(), k); }
    // A failed ASSERT in a helper returns from the helper only. The calling test is marked failed
    // but carries on.
    void store(const std::string& token) { ASSERT_TRUE(device::store_cloud_token(state(), token)); }
    // The handler keeps its own copy of the reply, since it is called after this function has
    // returned and the argument may be gone.
    void refresh_reply(const FakeResponse& reply) {
        cloud_.on("POST", kRefreshPath, [reply](const FakeRequest&) { return reply; });
    }
    std::size_t refreshes() { return cloud_.requests_to(kRefreshPath).size(); }
    std::vector<std::string> log_lines() { return read_sync_log(state()); }
    bool logged(const std::string& text) {
        for (const auto& l : log_lines()) {
            if (l.ends_with(text)) return true;
        }
        return false;
    }

    // Must stay above server_: members are built in declaration order and the server's options
    // need the cloud's URL. Destruction runs in reverse, so the server goes away before the cloud
    // it talks to.
    FakeCloud cloud_;
    test::TestServer server_;
};

TEST_F(TokenRefresh, ATokenWithMoreThanSevenDaysLeftIsLeftAlone) {
    // Eight days is one day outside the seven-day window, so no request, no sync log line and no
    // "Refreshing" message may follow.
    store(test::mint_owner_token("biz-1", now(), 8 * kDay));
    log::Capture capture;
    refresh_cloud_token(state());
    EXPECT_EQ(refreshes(), 0u);
    EXPECT_TRUE(log_lines().empty());
    EXPECT_FALSE(capture.contains("Refreshing cloud token"));
}

TEST_F(TokenRefresh, ATokenExpiringWithinSevenDaysIsRenewedAndStoredThenCached) {
    const std::string old = test::mint_owner_token("biz-1", now(), 6 * kDay);
    store(old);
    // The different lifetime is what sets this token apart from the old one. The user object in
    // the reply below is extra data that must not disturb the renewal.
    const std::string fresh = test::mint_owner_token("biz-1", now(), 30 * kDay);
    refresh_reply(FakeResponse::json(200, {{"token", fresh}, {"user", {{"id", "u"}}}}));
    log::Capture capture;
    refresh_cloud_token(state());

    const auto sent = cloud_.requests_to(kRefreshPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + old);
    // The refresh is a bare POST: the old token in the Authorization header is all that identifies
    // the caller, with no body, query or sync headers.
    EXPECT_TRUE(sent[0].body.empty());
    EXPECT_TRUE(sent[0].query.empty());
    EXPECT_FALSE(sent[0].header("X-Platform"));
    EXPECT_FALSE(sent[0].header("X-Pending-Sync-Count"));
    EXPECT_EQ(key(keys::kCloudAuthToken), fresh);
    EXPECT_EQ(state().cloud_token(), fresh);

    // The three lines in their order, and never a token.
    std::vector<std::string> seen;
    // One pass does two jobs: it checks every captured line for both tokens and collects the
    // expected messages in the order they appear.
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.message.find(fresh), std::string::npos);
        EXPECT_EQ(line.message.find(old), std::string::npos);
        for (const char* text : {"Refreshing cloud token via ", "Cloud token refreshed successfully",
                                 "Auto-refreshed cloud token (was expiring soon)"}) {
            // Unrelated lines are skipped, but a repeated message is added again, so the
            // comparison below also proves that each appears exactly once.
            if (line.message.starts_with(text)) seen.emplace_back(text);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Refreshing cloud token via ", "Cloud token refreshed successfully",
                                              "Auto-refreshed cloud token (was expiring soon)"}));
    EXPECT_TRUE(capture.contains("Refreshing cloud token via " + cloud_.url() + kRefreshPath));
}

// One row of the failure table. Fields left out keep their defaults: no token, no cloud reply and
// no lapse.
struct FailureCase {
    std::string name;
    // Seconds from the pinned now; a negative value such as -5 means the token ran out five
    // seconds ago.
    std::optional<std::int64_t> token_left;  // none: no token stored
    bool device_token = false;
    // When empty, the refresh must give up before sending anything, and the test expects zero
    // requests.
    std::optional<FakeResponse> reply;
    std::string reason_starts;
    bool lapsed = false;
};
// Listed by its name, not as the bytes gtest would print.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TokenRefreshFailures : public TokenRefresh, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TokenRefreshFailures, AreReportedAndOnlyARefusedRunOutOwnerTokenLapses) {
    const FailureCase& c = GetParam();
    // Stays empty when no token is stored, so the later comparison then checks that the key is
    // still absent.
    std::optional<std::string> before;
    if (c.token_left) {
        before = c.device_token ? test::mint_device_token("biz-1", now(), *c.token_left)
                                : test::mint_owner_token("biz-1", now(), *c.token_left);
        store(*before);
    }
    if (c.reply) refresh_reply(*c.reply);
    log::Capture capture;
    refresh_cloud_token(state());

    // A dropped connection still counts as one request, because the cloud received it before
    // failing to answer.
    EXPECT_EQ(refreshes(), c.reply ? 1u : 0u);
    const auto lines = log_lines();
    // Has to be an ASSERT, as the lines below index the first entry.
    ASSERT_EQ(lines.size(), 1u);
    const auto at = lines[0].find(kFailed);
    ASSERT_NE(at, std::string::npos) << lines[0];
    // Only the start is compared, which leaves the parser's or the network's own wording after it
    // free to vary.
    EXPECT_TRUE(lines[0].substr(at + kFailed.size()).starts_with(c.reason_starts)) << lines[0];
    // No failure may replace or erase the stored token, not even a refusal that marks it as
    // lapsed.
    EXPECT_EQ(key(keys::kCloudAuthToken), before);
    // The lapse needs both a 401 and an expired token. A 401 with three days left does not set it,
    // and neither does a 500 at -5 seconds.
    EXPECT_EQ(key(keys::kDeviceReapprovalNeeded),
              c.lapsed ? std::optional<std::string>("owner_token_lapsed") : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenRefreshFailures,
    ::testing::Values(FailureCase{.name = "NoToken", .reason_starts = "No cloud token available to refresh"},
                      FailureCase{.name = "DeviceTokenWithoutCredential",
                                  .token_left = 3 * kDay,
                                  .device_token = true,
                                  .reason_starts = "a device token is renewed at /devices/token, not /auth/refresh"},
                      FailureCase{.name = "RefusedAfterRunningOut",
                                  .token_left = -5,
                                  .reply = FakeResponse::json(401, {{"error", "expired"}}),
                                  .reason_starts = R"(Cloud refresh returned 401 Unauthorized: {"error":"expired"})",
                                  .lapsed = true},
                      FailureCase{.name = "RefusedWithTimeLeft",
                                  .token_left = 3 * kDay,
                                  .reply = FakeResponse::json(401, {{"error", "nope"}}),
                                  .reason_starts = "Cloud refresh returned 401 Unauthorized: "},
                      FailureCase{.name = "ServerError",
                                  .token_left = -5,
                                  .reply = FakeResponse::text(500, "down"),
                                  .reason_starts = "Cloud refresh returned 500 Internal Server Error: down"},
                      FailureCase{.name = "NoTokenField",
                                  .token_left = kDay,
                                  .reply = FakeResponse::json(200, {{"user", "x"}}),
                                  .reason_starts = "No 'token' field in refresh response"},
                      FailureCase{.name = "NumberToken",
                                  .token_left = kDay,
                                  .reply = FakeResponse::json(200, {{"token", 5}}),
                                  .reason_starts = "No 'token' field in refresh response"},
                      FailureCase{.name = "NotJson",
                                  .token_left = kDay,
                                  .reply = FakeResponse::text(200, "<html>"),
                                  .reason_starts = "Failed to parse refresh response: "},
                      // A token given twice is no token: neither is kept.
                      FailureCase{.name = "TokenTwice",
                                  .token_left = kDay,
                                  .reply = FakeResponse::text(200, R"({"token":"first","token":"second"})",
                                                              "application/json"),
                                  .reason_starts = "Failed to parse refresh response: duplicate field `token`"},
                      FailureCase{.name = "NoAnswer",
                                  .token_left = kDay,
                                  .reply = FakeResponse::dropped(),
                                  .reason_starts = "Network failure — "}),
    [](const auto& info) { return info.param.name; });

TEST_F(TokenRefresh, ADeviceCredentialOnlyRenewsTheDeviceToken) {
    test::Seed(pool()).paired_terminal("out-1");
    // One day left would normally call for a renewal, so the device credential alone is what keeps
    // this owner token from being refreshed.
    store(test::mint_owner_token("biz-1", now(), kDay));
    cloud_.on("POST", "/api/v1/devices/token",
              [](const FakeRequest&) { return FakeResponse::json(401, {{"error", "invalid_secret"}}); });
    // Answers with success on purpose: a mistaken owner refresh would go through and show up in
    // the count below.
    refresh_reply(FakeResponse::json(200, {{"token", "never"}}));
    refresh_cloud_token(state());
    EXPECT_EQ(refreshes(), 0u);
    EXPECT_EQ(cloud_.requests_to("/api/v1/devices/token").size(), 1u);
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_TRUE(log_lines()[0].ends_with("Device token renewal failed: re-approval needed: invalid_secret"))
        << log_lines()[0];
}

}  // namespace
}  // namespace plivon::sync
