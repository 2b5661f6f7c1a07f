// The device token against a fake cloud on loopback: what one request sends,
// how each kind of reply is classified and recorded, the renewal rule with
// its two retry windows, and that neither the secret nor a token is logged.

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
#include "device/device_token.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/cloud_tokens.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_server.hpp"

namespace plivon::device {
namespace {

using test::FakeCloud;
using test::FakeRequest;
using test::FakeResponse;
namespace keys = runtime::keys;

// The one cloud route these tests answer and count; `token_reply` scripts it and `token_requests`
// reads it back.
constexpr std::string_view kTokenPath = "/api/v1/devices/token";
// Seeded as the terminal's secret, expected word for word in the request body, and searched for in
// the captured log lines.
constexpr std::string_view kSecret = "s3cret-device-value";

// Joins a server under test to the fake cloud. A test scripts the reply with `token_reply`,
// prepares stored keys with `set` or `store_token`, calls the token functions on `state()`, then
// checks the requests that arrived and the keys left behind. The clock is pinned, so stored times
// can be compared as exact strings.
class DeviceTokenFixture : public ::testing::Test {
protected:
    // The seeded terminal gives the `dev-1` and the secret that later assertions expect. Pinning
    // the clock to 09:00 on 1 June 2026 makes `in(60)` mean the same text in the test and in the
    // stored key.
    DeviceTokenFixture() : server_(options()) {
        server_.clock().pin(std::chrono::sys_days{std::chrono::year{2026} / 6 / 1} + std::chrono::hours(9));
        test::Seed(pool()).organization().business({}).outlet({}).paired_terminal("out-1", "dev-1",
                                                                                  std::string(kSecret));
    }
    // Runs while `server_` is still being constructed, so it may use `cloud_` but nothing that
    // reaches through `server_`.
    test::TestServer::Options options() {
        test::TestServer::Options o;
        o.cloud_url = cloud_.url();
        return o;
    }
    db::DbPool& pool() { return server_.pool(); }
    runtime::AppState& state() { return *server_.state(); }
    std::int64_t now() { return base::unix_seconds(server_.clock().now()); }
    // An absent key comes back as an empty optional, which is how tests tell a cleared key from
    // one holding a value.
    std::optional<std::string> key(std::string_view k) { return runtime::cloud_state_get(pool(), k); }
    void set(std::string_view k, const std::string& v) { runtime::cloud_state_set(pool(), k, v); }
    // The reply is captured by copy because the handler outlives the call, often made with a
    // temporary. Calling this again changes the answer for later requests, as the log test does
    // between its refusal and its success.
    void token_reply(const FakeResponse& reply) {
        cloud_.on("POST", std::string(kTokenPath), [reply](const FakeRequest&) { return reply; });
    }
    std::size_t token_requests() { return cloud_.requests_to(std::string(kTokenPath)).size(); }
    void store_token(const std::string& token) { ASSERT_TRUE(store_cloud_token(state(), token)); }
    // A time `seconds` from the pinned now, as a stored window holds it.
    std::string in(std::int64_t seconds) {
        // A negative value gives a window that has ended, zero one that ends exactly now. The
        // result follows the clock, so after an `advance` the same argument yields a later time.
        return base::format_rfc3339_offset(server_.clock().now() + std::chrono::seconds(seconds));
    }

    // Declared before `server_` because members are built in this order and the server's options
    // need the cloud's address. Destruction runs the other way, so the cloud outlives the server.
    FakeCloud cloud_;
    test::TestServer server_;
};

// Calls `fetch_device_token` directly, so no freshness rule or window decides whether the request
// goes out.
TEST_F(DeviceTokenFixture, ARequestSendsTheCredentialAloneAndASuccessIsRecorded) {
    const std::string fresh = test::mint_device_token("biz-1", now(), 86400);
    token_reply(FakeResponse::json(200, {{"token", fresh}, {"expires_in", 86400}}));
    set(keys::kDeviceTokenRetryAfter, in(-5));
    set(keys::kDeviceTokenExpiredRetryAfter, in(-5));
    set(keys::kDeviceBusinessId, "biz-old");

    auto token = fetch_device_token(state());
    ASSERT_TRUE(token) << token.error().display();
    EXPECT_EQ(*token, fresh);

    const auto sent = cloud_.requests_to(std::string(kTokenPath));
    ASSERT_EQ(sent.size(), 1u);
    // The body is compared as text, so an extra field or a changed field order fails here too.
    EXPECT_EQ(sent[0].body, R"({"device_id":"dev-1","device_secret":"s3cret-device-value"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // None of these headers may accompany the token request; the streamed name tells which one
    // turned up.
    for (const char* absent : {"Authorization", "X-App-Version", "X-Platform", "X-Outlet-ID", "X-Schema-Version",
                               "X-Pending-Sync-Count", "X-Counter-ID"}) {
        EXPECT_FALSE(sent[0].header(absent)) << absent;
    }
    // The stored row and the state's own accessor must both give the new token, or later callers
    // could go on with the old one.
    EXPECT_EQ(key(keys::kCloudAuthToken), fresh);
    EXPECT_EQ(state().cloud_token(), fresh);
    // The token's business wins over a stored one; the cloud address is kept.
    EXPECT_EQ(key(keys::kDeviceBusinessId), "biz-1");
    EXPECT_EQ(key(keys::kDevicePairedCloudApiUrl), cloud_.url());
    // Both windows were seeded five seconds in the past. Their absence shows that success removes
    // the keys, not merely that the windows have run out.
    EXPECT_FALSE(key(keys::kDeviceTokenRetryAfter));
    EXPECT_FALSE(key(keys::kDeviceTokenExpiredRetryAfter));
}

// One failing reply and what must follow from it. The table fills the fields by position, so
// inserting or reordering a field shifts the meaning of every row, and the two adjacent flags
// would swap without a compile error.
struct ReplyCase {
    std::string name;
    FakeResponse reply;
    // Sets the retiring key a minute in the past before the request, which changes the reason
    // recorded for a revoked device.
    bool retiring = false;
    // The error: a refusal's code, or the start of a failure's message.
    bool refusal = false;
    std::string text;
    // The re-approval mark expected afterwards; none means no mark is written. It can differ from
    // `text`: a revocation while retiring reports `device_revoked` but stores `device_retired`.
    std::optional<std::string> stored_reason;
};
// Listed by its name, not as the bytes gtest would print.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the shared fixture here, so the plain `TEST_F` cases can keep using that
// fixture without one.
class DeviceTokenReplies : public DeviceTokenFixture, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(DeviceTokenReplies, AreClassifiedRecordedAndOpenTheWindow) {
    const ReplyCase& c = GetParam();
    token_reply(c.reply);
    // Has to be stored before the fetch, since the reason is chosen while the reply is handled.
    if (c.retiring) set(keys::kDeviceRetiring, in(-60));
    // Taken before the request, whatever it holds, even nothing. The last check then proves that a
    // failed fetch neither drops nor replaces the stored token.
    const auto earlier = key(keys::kCloudAuthToken);

    auto token = fetch_device_token(state());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().reapproval_needed(), c.refusal) << token.error().display();
    if (c.refusal) {
        EXPECT_EQ(token.error().text, c.text);
        // `text` stays the bare code for comparisons, while `display()` adds the prefix for
        // people.
        EXPECT_EQ(token.error().display(), "re-approval needed: " + c.text);
    } else {
        // Only the start is compared, because the rest can come from the JSON parser or the
        // network layer.
        EXPECT_TRUE(token.error().text.starts_with(c.text)) << token.error().text;
    }
    EXPECT_EQ(key(keys::kDeviceReapprovalNeeded), c.stored_reason);
    // Every failure opens the 60 s window, and the credential stays.
    EXPECT_EQ(key(keys::kDeviceTokenRetryAfter), in(60));
    EXPECT_EQ(key(keys::kDeviceId), "dev-1");
    EXPECT_EQ(key(keys::kDeviceSecret), std::string(kSecret));
    EXPECT_EQ(key(keys::kCloudAuthToken), earlier);
}

// The opening tags take 12 characters, so the first 200 are the tags and 188 of the 300 x's.
const std::string kHtml = "<html><body>" + std::string(300, 'x') + "</body></html>";

// Status and code count together: `device_revoked` with 401 is a refusal and leaves a mark, while
// the same code with 403 is an ordinary failure. A 200 whose token is missing, not a string or
// repeated fails as well. The names become test names, so they must be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceTokenReplies,
    ::testing::Values(
        ReplyCase{"InvalidSecret", FakeResponse::json(401, {{"error", "invalid_secret"}, {"message", "no"}}), false,
                  true, "invalid_secret", "invalid_secret"},
        ReplyCase{"Revoked", FakeResponse::json(401, {{"error", "device_revoked"}}), false, true, "device_revoked",
                  "device_revoked"},
        ReplyCase{"RevokedWhileRetiringIsRecordedAsRetired", FakeResponse::json(401, {{"error", "device_revoked"}}),
                  true, true, "device_revoked", "device_retired"},
        ReplyCase{"OutletMissing", FakeResponse::json(409, {{"error", "device_outlet_missing"}}), false, true,
                  "device_outlet_missing", "device_outlet_missing"},
        ReplyCase{"RevokedWith403IsNoRefusal", FakeResponse::json(403, {{"error", "device_revoked"}}), false, false,
                  "device token request returned 403: device_revoked", std::nullopt},
        ReplyCase{"OtherConflict", FakeResponse::json(409, {{"error", "busy"}}), false, false,
                  "device token request returned 409: busy", std::nullopt},
        ReplyCase{"CodesAreCaseSensitive", FakeResponse::json(401, {{"error", "Invalid_Secret"}}), false, false,
                  "device token request returned 401: Invalid_Secret", std::nullopt},
        ReplyCase{"HtmlBodyShowsItsFirst200Characters", FakeResponse::text(502, kHtml, "text/html"), false, false,
                  "device token request returned 502: " + kHtml.substr(0, 200), std::nullopt},
        ReplyCase{"SuccessWithoutToken", FakeResponse::json(200, nlohmann::json::object()), false, false,
                  "could not read device token response: ", std::nullopt},
        ReplyCase{"SuccessWithNumberToken", FakeResponse::json(200, {{"token", 7}}), false, false,
                  "could not read device token response: ", std::nullopt},
        ReplyCase{"SuccessThatIsNotJson", FakeResponse::text(200, "ok"), false, false,
                  "could not read device token response: ", std::nullopt},
        // A token given twice is no token: the reply is refused whole.
        ReplyCase{"SuccessWithTheTokenTwice",
                  FakeResponse::text(200, R"({"token":"first","token":"second"})", "application/json"), false, false,
                  "could not read device token response: duplicate field `token`", std::nullopt},
        ReplyCase{"NoAnswer", FakeResponse::dropped(), false, false, "Network failure — ", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(DeviceTokenFailure, CutsALongBodyByCharactersNotBytes) {
    // 199 letters plus one two-byte é make 200 characters in 201 bytes. A cut at 200 bytes would
    // split the é and leave invalid UTF-8; a cut at 200 characters keeps it and drops "tail". The
    // result is compared whole, so both ends of the cut are checked.
    const std::string accented = std::string(199, 'a') + "\xC3\xA9" + "tail";
    const auto e = device_token_failure(500, accented);
    EXPECT_FALSE(e.reapproval_needed());
    EXPECT_EQ(e.text, "device token request returned 500: " + std::string(199, 'a') + "\xC3\xA9");
}

TEST_F(DeviceTokenFixture, WithoutACredentialNothingIsSent) {
    // Removes only the secret. The device id stays, so half a credential must count as none.
    ASSERT_TRUE(pool().execute("DELETE FROM cloud_sync_state WHERE key = 'device_secret'"));
    token_reply(FakeResponse::json(200, {{"token", "t"}}));
    // Even a forced call counts as success here: a terminal without a credential has nothing to
    // renew. The direct fetch below reports an error instead.
    EXPECT_TRUE(ensure_device_token(state(), true, false));
    EXPECT_EQ(token_requests(), 0u);
    auto direct = fetch_device_token(state());
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().text, "this terminal has no device credential");
    EXPECT_EQ(token_requests(), 0u);
    // The window opens although nothing was sent, so it follows from the failed fetch and not from
    // a reply.
    EXPECT_EQ(key(keys::kDeviceTokenRetryAfter), in(60));
}

// One stored token, the windows around it and whether a request must result. The defaults describe
// an unforced call that respects the windows and sends nothing, so a row names just what differs.
// Designated initialisers must keep the order of declaration.
struct RenewCase {
    std::string name;
    std::optional<std::int64_t> seconds_left;  // none: a device token without exp
    bool force = false;
    bool respect = true;
    std::optional<std::int64_t> retry_window;    // device_token_retry_after, from now
    std::optional<std::int64_t> expired_window;  // device_token_expired_retry_after
    bool requests = false;
};
// Listed by its name, not as the bytes gtest would print.
void PrintTo(const RenewCase& c, std::ostream* os) { *os << c.name; }

class DeviceTokenRenewal : public DeviceTokenFixture, public ::testing::WithParamInterface<RenewCase> {};

// Every case scripts a good reply, so a missing request comes from the rule and not from the
// cloud.
TEST_P(DeviceTokenRenewal, FollowsTheFreshnessRuleAndTheWindows) {
    const RenewCase& c = GetParam();
    // Without `seconds_left` the last argument is false and the 0 merely fills the place of a
    // lifetime.
    store_token(test::mint_device_token("biz-1", now(), c.seconds_left.value_or(0), c.seconds_left.has_value()));
    if (c.retry_window) set(keys::kDeviceTokenRetryAfter, in(*c.retry_window));
    if (c.expired_window) set(keys::kDeviceTokenExpiredRetryAfter, in(*c.expired_window));
    const std::string fresh = test::mint_device_token("biz-1", now(), 86400);
    token_reply(FakeResponse::json(200, {{"token", fresh}}));

    auto renewed = ensure_device_token(state(), c.force, c.respect);
    EXPECT_EQ(token_requests(), c.requests ? 1u : 0u);
    if (c.requests) {
        EXPECT_TRUE(renewed) << renewed.error().display();
        EXPECT_EQ(key(keys::kCloudAuthToken), fresh);
    } else if (c.retry_window || c.expired_window) {
        // A renewal held back by a window is an error to the caller, unlike a token that is not
        // yet due, which is a success without a request.
        ASSERT_FALSE(renewed);
        EXPECT_EQ(renewed.error().text, "device token renewal failed recently; retrying later");
    } else {
        EXPECT_TRUE(renewed);  // nothing was due
    }
}

// The limit is six hours, 21600 s: at 21601 the token is kept, at 21600 it is renewed. A token
// with 0 s left counts as expired and obeys only the short window; with 1 s left it is merely due
// and obeys only the long one. A window ending exactly now is already closed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceTokenRenewal,
    ::testing::Values(
        RenewCase{.name = "MoreThanSixHoursLeftIsLeftAlone", .seconds_left = 21601},
        RenewCase{.name = "ExactlySixHoursLeftIsRenewed", .seconds_left = 21600, .requests = true},
        RenewCase{.name = "ForceRenewsAFreshToken", .seconds_left = 21601, .force = true, .requests = true},
        RenewCase{.name = "ExpiredTokenIsStoppedByTheShortWindow", .seconds_left = 0, .expired_window = 1},
        RenewCase{.name = "ExpiredTokenIgnoresTheLongWindow", .seconds_left = 0, .retry_window = 30, .requests = true},
        RenewCase{.name = "DueTokenIsStoppedByTheLongWindow", .seconds_left = 1, .retry_window = 1},
        RenewCase{.name = "DueTokenIgnoresTheShortWindow", .seconds_left = 1, .expired_window = 10, .requests = true},
        RenewCase{.name = "AnEndedWindowStopsNothing", .seconds_left = 100, .retry_window = 0, .requests = true},
        RenewCase{.name = "WindowsAreNotRespectedWhenAskedSo",
                  .seconds_left = 100,
                  .respect = false,
                  .retry_window = 1,
                  .requests = true},
        RenewCase{.name = "TokenWithoutExpiryIsAlwaysRenewed", .seconds_left = std::nullopt, .requests = true}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeviceTokenFixture, AFailedRenewalOfAnExpiredTokenOpensBothWindows) {
    // Ten seconds past its expiry, so the failure concerns an expired token and must open the
    // short window as well as the long one.
    store_token(test::mint_device_token("biz-1", now(), -10));
    token_reply(FakeResponse::json(503, {{"error", "maintenance"}}));
    auto renewed = ensure_device_token(state(), false, true);
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().text, "device token request returned 503: maintenance");
    EXPECT_EQ(key(keys::kDeviceTokenRetryAfter), in(60));
    EXPECT_EQ(key(keys::kDeviceTokenExpiredRetryAfter), in(15));
    // 15 s on, the expired token is tried again; the 60 s window does not hold it.
    server_.clock().advance(std::chrono::seconds(16));
    (void)ensure_device_token(state(), false, true);
    // The clock moved 16 s: the 15 s window is over, but the 60 s one has 44 s to run. The second
    // request shows which of them counts.
    EXPECT_EQ(token_requests(), 2u);
}

TEST_F(DeviceTokenFixture, AnOwnersSignInForAnotherBusinessIsKeptAndForTheSameOneReplaced) {
    const std::string fresh = test::mint_device_token("biz-1", now(), 86400);
    token_reply(FakeResponse::json(200, {{"token", fresh}}));
    set(keys::kDeviceBusinessId, "biz-1");

    // The device belongs to `biz-1` and the sign-in to `biz-2`. Even a forced call that ignores
    // the windows must leave this token alone and still report success.
    const std::string other = test::mint_owner_token("biz-2", now(), 86400);
    store_token(other);
    EXPECT_TRUE(ensure_device_token(state(), true, false));
    EXPECT_EQ(token_requests(), 0u);
    EXPECT_EQ(key(keys::kCloudAuthToken), other);

    // Thirty days are left and nothing is forced, so freshness alone would keep this token. It is
    // replaced because it is an owner's token for the device's own business.
    store_token(test::mint_owner_token("biz-1", now(), std::int64_t{86400} * 30));
    EXPECT_TRUE(ensure_device_token(state(), false, true));
    EXPECT_EQ(token_requests(), 1u);
    EXPECT_EQ(key(keys::kCloudAuthToken), fresh);
}

TEST_F(DeviceTokenFixture, RecoveryClearsTheMarkAndIsLoggedOnce) {
    token_reply(FakeResponse::json(200, {{"token", test::mint_device_token("biz-1", now(), 86400)}}));
    set(keys::kDeviceReapprovalNeeded, "invalid_secret");
    log::Capture capture;
    ASSERT_TRUE(fetch_device_token(state()));
    // The first fetch clears the mark and logs the recovery. The second finds no mark, so the
    // message count must stay at one.
    ASSERT_TRUE(fetch_device_token(state()));
    EXPECT_FALSE(key(keys::kDeviceReapprovalNeeded));
    EXPECT_EQ(capture.count("This terminal's credential works again; sync resumes."), 1u);
}

TEST_F(DeviceTokenFixture, NeitherTheSecretNorATokenReachesTheLog) {
    const std::string fresh = test::mint_device_token("biz-1", now(), 86400);
    // Starts before either reply is scripted, so the lines of both the refusal and the success are
    // searched.
    log::Capture capture;
    token_reply(FakeResponse::json(401, {{"error", "invalid_secret"}}));
    (void)ensure_device_token(state(), true, false);
    token_reply(FakeResponse::json(200, {{"token", fresh}}));
    ASSERT_TRUE(ensure_device_token(state(), true, false));
    // Without any captured line the loop below would pass without checking anything.
    ASSERT_FALSE(capture.lines().empty());
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.message.find(kSecret), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find(fresh), std::string::npos) << line.message;
    }
}

}  // namespace
}  // namespace plivon::device
