// The sync access gate and the credential upkeep of each sync cycle, against
// a fake cloud on loopback: pauses and their lifting, the forced renewal
// after a 401, a retiring terminal's empty push, and the move of an owner-
// signed terminal to a device credential of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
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
#include "sync/device_access.hpp"
#include "sync/sync_log.hpp"
#include "sync/worker.hpp"

namespace plivon::sync {
namespace {

using test::FakeCloud;
using test::FakeRequest;
using test::FakeResponse;
namespace keys = runtime::keys;

// Drives the sync access gate, the credential upkeep and whole worker runs, and judges them by the
// traces they leave: keys in the cloud state, lines in the sync log and requests that reached the
// fake cloud. A test sets up the credential and the outbox, gives the cloud its answers, then
// makes the call. Time comes from the server's pinned clock, so token lifetimes and retry windows
// compare exactly. The gate returns full, push_only or paused; the upkeep is handed the outcome of
// a cycle and shows its work through side effects alone.
constexpr std::int64_t kDay = 86400;
const std::string kTokenPath = "/api/v1/devices/token";
const std::string kPushPath = "/api/v1/sync/push";

// Fixture for a terminal in cloud mode with out-1 of biz-1 selected. It sets up no credential: a
// test calls pair() for a terminal with a device credential, store() for the token in use, or
// both.
class DeviceAccess : public ::testing::Test {
protected:
    // options() runs ahead of the body and already needs cloud_. The clock is pinned to midnight
    // on 1 June 2026 before a test can mint a token, because expiries are counted from now().
    DeviceAccess() : server_(options()) {
        server_.clock().pin(std::chrono::sys_days{std::chrono::year{2026} / 6 / 1});
        test::Seed(pool()).two_businesses().outlet({});
        runtime::cloud_state_set(pool(), keys::kSelectedOutletId, "out-1");
        runtime::cloud_state_set(pool(), keys::kSelectedBusinessId, "biz-1");
        state().set_app_mode("cloud");
    }
    test::TestServer::Options options() {
        test::TestServer::Options o;
        o.cloud_url = cloud_.url();
        return o;
    }
    db::DbPool& pool() { return server_.pool(); }
    runtime::AppState& state() { return *server_.state(); }
    std::int64_t now() { return base::unix_seconds(server_.clock().now()); }
    // Looks the key up afresh on each call and gives an empty optional for an absent key, which is
    // how the tests see that a mark was lifted or never set.
    std::optional<std::string> key(std::string_view k) { return runtime::cloud_state_get(pool(), k); }
    void set(std::string_view k, const std::string& v) { runtime::cloud_state_set(pool(), k, v); }
    // Returns void because ASSERT_TRUE requires it. A failed assertion ends just this helper: the
    // test is marked failed, yet its body carries on.
    void store(const std::string& token) { ASSERT_TRUE(device::store_cloud_token(state(), token)); }
    void pair() { test::Seed(pool()).paired_terminal("out-1"); }
    // Timestamp that many seconds from the pinned clock, in the text form the retry keys are
    // stored in, so a test can compare strings for equality. in(0) is the present moment.
    std::string in(std::int64_t seconds) {
        return base::format_rfc3339_offset(server_.clock().now() + std::chrono::seconds(seconds));
    }
    // Counts log lines that contain the text, not occurrences: a line holding it twice adds 1. The
    // whole log is read, so counts add up over the steps of a test, and a repeated message shows
    // as 2.
    std::size_t count_in_log(const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : read_sync_log(state())) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // Makes the outbox non-empty. The row names category 'c', which this fixture does not create;
    // a test that expects the row to be pushed has to insert the category itself.
    void queue_row() {
        ASSERT_TRUE(pool().execute(
            "INSERT INTO pending_sync (entity_type, entity_id, operation, updated_at) VALUES ('category', 'c', "
            "'upsert', '2026-01-01')"));
    }

    // Must stay above server_: members are built in the order of their declaration, and the
    // server's options take their address from cloud_.url(). Destruction runs the other way, so
    // the cloud outlives the server that calls it.
    FakeCloud cloud_;
    test::TestServer server_;
};

// ---------------------------------------------------------------------------
// The gate

TEST_F(DeviceAccess, AWorkspaceSwitchPushesOnlyEvenWithTheMarkSet) {
    // The token names biz-2 while the constructor selected biz-1; that difference is the workspace
    // switch. The reapproval mark set next would pause a terminal without the switch.
    store(test::mint_owner_token("biz-2", now(), kDay));
    set(keys::kDeviceReapprovalNeeded, "invalid_secret");
    EXPECT_EQ(decide_sync_access(state()), SyncAccess::push_only);
    EXPECT_EQ(count_in_log("An owner signed in to a different workspace: uploading this terminal's unsynced sales "
                           "before the switch; pulls are paused."),
              1u);
    // The switch is decided ahead of the mark, so the gate must not log a pause it does not apply.
    EXPECT_EQ(count_in_log("Sync paused"), 0u);
}

// Walks one mark through three owner tokens: without an expiry, expired one second ago, and with
// 60 seconds left. Just the last one lifts the pause.
TEST_F(DeviceAccess, ALapsedOwnerSignInLiftsByItselfOnlyWithTimeLeft) {
    set(keys::kDeviceReapprovalNeeded, "owner_token_lapsed");
    store(test::mint_cloud_token({{"sub", "o"}, {"business_id", "biz-1"}}));  // no expiry
    EXPECT_EQ(decide_sync_access(state()), SyncAccess::paused);
    EXPECT_EQ(count_in_log("Sync paused: this terminal needs to be approved again (owner_token_lapsed). Sales are "
                           "kept and will sync after approval."),
              1u);
    store(test::mint_owner_token("biz-1", now(), -1));
    EXPECT_EQ(decide_sync_access(state()), SyncAccess::paused);
    store(test::mint_owner_token("biz-1", now(), 60));
    EXPECT_EQ(decide_sync_access(state()), SyncAccess::full);
    // The gate removes the mark itself rather than merely overlooking it, so later cycles are not
    // paused either.
    EXPECT_FALSE(key(keys::kDeviceReapprovalNeeded));
    // Another reason is never lifted this way.
    set(keys::kDeviceReapprovalNeeded, "device_revoked");
    // The token with 60 seconds left is still stored, so the reason alone makes the difference
    // between this call and the full one above.
    EXPECT_EQ(decide_sync_access(state()), SyncAccess::paused);
}

// The gate may itself ask for a new token. A refusal writes the reapproval mark in the middle of
// the call, and the gate has to take it into account before it answers, or this cycle would still
// run.
TEST_F(DeviceAccess, ARefusalDuringTheGatesRenewalPausesTheSameCycle) {
    pair();
    cloud_.on("POST", kTokenPath,
              [](const FakeRequest&) { return FakeResponse::json(401, {{"error", "invalid_secret"}}); });
    EXPECT_EQ(decide_sync_access(state()), SyncAccess::paused);
    // Two separate lines are expected: the renewal reports the refusal, then the gate reports the
    // pause with the same reason in brackets.
    EXPECT_EQ(count_in_log("Device token renewal failed: re-approval needed: invalid_secret"), 1u);
    EXPECT_EQ(count_in_log("approved again (invalid_secret)"), 1u);
    // The window holds the next gate back from the cloud.
    EXPECT_EQ(decide_sync_access(state()), SyncAccess::paused);
    // Counts over both gate calls: the first sent the request, the second must add none.
    EXPECT_EQ(cloud_.requests_to(kTokenPath).size(), 1u);
}

TEST_F(DeviceAccess, AWorkingCredentialGivesAFullCycle) {
    pair();
    // Minted once and captured by value, so the handler's answer and the expected stored token are
    // the same string.
    const std::string fresh = test::mint_device_token("biz-1", now(), kDay);
    cloud_.on("POST", kTokenPath, [fresh](const FakeRequest&) { return FakeResponse::json(200, {{"token", fresh}}); });
    EXPECT_EQ(decide_sync_access(state()), SyncAccess::full);
    EXPECT_EQ(key(keys::kCloudAuthToken), fresh);
}

// ---------------------------------------------------------------------------
// The upkeep: after a 401

TEST_F(DeviceAccess, A401ForcesARenewalAndEndsTheUpkeep) {
    pair();
    // A day is left on this token, where the periodic test further down uses 60 seconds to make a
    // renewal due. So it is the 401 that forces the request here, not the token's age.
    store(test::mint_device_token("biz-1", now(), kDay));
    // Two days instead of one make this token differ from the stored one; with the same lifetime
    // the check could not tell a renewal from no change.
    const std::string fresh = test::mint_device_token("biz-1", now(), 2 * kDay);
    cloud_.on("POST", kTokenPath, [fresh](const FakeRequest&) { return FakeResponse::json(200, {{"token", fresh}}); });
    set(keys::kDeviceTokenRetryAfter, in(30));  // not respected here
    // The outcome carries two signals at once, a 401 from the push and device_retiring from the
    // pull. The 401 wins and ends the upkeep, so the retirement mark checked below stays unset.
    maintain_device_credential(state(), {.push_failure = "Sync push returned 401 Unauthorized: {}",
                                         .pull_result = std::optional<std::string>("device_retiring")});
    EXPECT_EQ(cloud_.requests_to(kTokenPath).size(), 1u);
    EXPECT_EQ(key(keys::kCloudAuthToken), fresh);
    // No retirement step ran.
    EXPECT_FALSE(key(keys::kDeviceRetiring));

    cloud_.on("POST", kTokenPath, [](const FakeRequest&) { return FakeResponse::text(500, "x"); });
    // This time the 401 comes from the pull and the push has no failure: either side is enough to
    // force the renewal. The cloud's 500 then ends up in the log with its body.
    maintain_device_credential(state(), {.push_failure = std::nullopt,
                                         .pull_result = std::optional<std::string>("Pull returned 401 Unauthorized")});
    EXPECT_EQ(count_in_log("Device token renewal after 401 failed: device token request returned 500: x"), 1u);
}

TEST_F(DeviceAccess, A401WithoutACredentialIsAnOrdinaryFailure) {
    // An owner token without pair() leaves no device credential to renew with. The token does name
    // dev-9, but the failed push also keeps the terminal from registering one, hence no request of
    // any kind.
    store(test::mint_owner_token("biz-1", now(), kDay, "dev-9"));
    maintain_device_credential(state(), {.push_failure = "Sync push returned 401 Unauthorized: {}"});
    EXPECT_TRUE(cloud_.requests().empty());
}

// ---------------------------------------------------------------------------
// The upkeep: retirement

TEST_F(DeviceAccess, ARetiringTerminalIsNotedOnceAndTellsTheCloudWhenDrained) {
    // One terminal is taken through successive cycles: rows still queued, queue empty but push
    // failed, drained, cloud busy, no pull, and a good pull. The steps build on each other's
    // stored state, so their order matters.
    pair();
    store(test::mint_device_token("biz-1", now(), kDay));
    cloud_.on("POST", kPushPath, [](const FakeRequest&) { return FakeResponse::json(200, {{"success", true}}); });
    const CycleOutcome refused{.pull_result = std::optional<std::string>("Pull refused: device_retiring")};
    // Set up before the first upkeep call so that the notice logged there is caught; it collects
    // the process log, which is checked apart from the sync log.
    log::Capture capture;

    queue_row();
    maintain_device_credential(state(), refused);
    // Kept for the comparison after the clock has moved: the mark holds the time retirement was
    // first seen.
    const auto since = key(keys::kDeviceRetiring);
    EXPECT_EQ(since, in(0));
    EXPECT_EQ(count_in_log("This terminal is being retired: its remaining sales are still pushed; pulls are refused."),
              1u);
    EXPECT_EQ(capture.count("Terminal is retiring: pushing the remaining queue, pulls refused by the cloud"), 1u);
    EXPECT_TRUE(cloud_.requests_to(kPushPath).empty());  // the outbox holds a row

    ASSERT_TRUE(pool().execute("DELETE FROM pending_sync"));
    // The outbox is empty now, but an empty queue is not enough: with a failed push in the same
    // cycle the terminal does not report itself drained.
    maintain_device_credential(state(), {.push_failure = "Push failed", .pull_result = refused.pull_result});
    EXPECT_TRUE(cloud_.requests_to(kPushPath).empty());  // this cycle's push failed

    // Moves the clock from 00:00:00 to 00:02:00. Were the mark written again by the next call, it
    // would no longer equal the value in since.
    server_.clock().advance(std::chrono::seconds(120));
    maintain_device_credential(state(), refused);
    const auto pushes = cloud_.requests_to(kPushPath);
    ASSERT_EQ(pushes.size(), 1u);
    // An empty operations list is the whole message. It goes out with the stored token and the
    // usual push headers, and a pending count of 0 agrees with the list.
    EXPECT_EQ(pushes[0].body, R"({"operations":[]})");
    EXPECT_EQ(pushes[0].header("Authorization"), "Bearer " + *key(keys::kCloudAuthToken));
    EXPECT_EQ(pushes[0].header("X-Platform"), "windows");
    EXPECT_EQ(pushes[0].header("X-Outlet-ID"), "out-1");
    EXPECT_EQ(pushes[0].header("X-Pending-Sync-Count"), "0");
    EXPECT_EQ(count_in_log("Queue empty: told the cloud this retiring terminal is drained."), 1u);
    // Noted once: the first time stays, no second notice.
    EXPECT_EQ(key(keys::kDeviceRetiring), since);
    EXPECT_EQ(count_in_log("This terminal is being retired"), 1u);

    // The 200 above does not end the reporting: the next drained cycle sends the empty push again
    // and now meets the 503, which becomes a captured warning.
    cloud_.on("POST", kPushPath, [](const FakeRequest&) { return FakeResponse::text(503, "busy"); });
    maintain_device_credential(state(), refused);
    EXPECT_TRUE(capture.contains("empty push to finish retirement returned 503 Service Unavailable"));

    // A cycle without a pull leaves the mark; a successful pull ends it.
    maintain_device_credential(state(), {});
    EXPECT_TRUE(key(keys::kDeviceRetiring));
    // The two levels of optional matter. Leaving pull_result out, as in the call before, means no
    // pull took place; giving it an empty string optional means a pull that succeeded; a text
    // inside is the failure.
    maintain_device_credential(state(), {.pull_result = std::optional<std::string>()});
    EXPECT_FALSE(key(keys::kDeviceRetiring));
}

// ---------------------------------------------------------------------------
// The upkeep: moving to a device credential

TEST_F(DeviceAccess, AnOwnerSignedTerminalRegistersAndStoresACredentialOfItsOwn) {
    // The way to an own credential: the owner token names dev-9, a clean cycle lets the upkeep
    // register a hash of a new secret under that id, the keys are stored, and the secret is
    // exchanged for a device token that takes the owner token's place.
    const std::string owner = test::mint_owner_token("biz-1", now(), 30 * kDay, "dev-9");
    store(owner);
    cloud_.on("POST", "/api/v1/devices/dev-9/credential",
              [](const FakeRequest&) { return FakeResponse::json(201, {{"ok", true}}); });
    const std::string device_token = test::mint_device_token("biz-1", now(), kDay);
    cloud_.on("POST", kTokenPath,
              [device_token](const FakeRequest&) { return FakeResponse::json(200, {{"token", device_token}}); });

    maintain_device_credential(state(), {.pull_result = std::optional<std::string>()});

    const auto registered = cloud_.requests_to("/api/v1/devices/dev-9/credential");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].header("Authorization"), "Bearer " + owner);
    // Registration goes out without the platform header that the pushes carry.
    EXPECT_FALSE(registered[0].header("X-Platform"));
    const auto body = registered[0].json();
    // The exact size matters: with secret_hash and outlet_id checked below, there is no room for a
    // further field that might carry more than intended.
    ASSERT_EQ(body.size(), 2u);
    const auto secret = key(keys::kDeviceSecret);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), 64u);
    // The hash is taken over the stored secret's 64 characters as they stand, so the expected
    // value can be worked out from the key just read.
    EXPECT_EQ(body["secret_hash"], base::sha256_hex(*secret));
    EXPECT_EQ(body["outlet_id"], "out-1");
    EXPECT_EQ(registered[0].body.find(*secret), std::string::npos);  // the secret never leaves
    EXPECT_EQ(key(keys::kDeviceId), "dev-9");
    EXPECT_EQ(key(keys::kDevicePairedCloudApiUrl), cloud_.url());
    EXPECT_EQ(key(keys::kDeviceBusinessId), "biz-1");
    // The new credential is exchanged at once, with the new secret.
    const auto exchanged = cloud_.requests_to(kTokenPath);
    ASSERT_EQ(exchanged.size(), 1u);
    // The exchange sends the secret itself, where registration sent its hash; it must be the one
    // just stored, or the cloud could not match the two.
    EXPECT_EQ(exchanged[0].json()["device_secret"], *secret);
    // Both kinds of token share one key, so storing the device token is what ends the use of the
    // owner's sign-in.
    EXPECT_EQ(key(keys::kCloudAuthToken), device_token);
    EXPECT_EQ(count_in_log("This terminal now syncs with its own device credential; the owner's sign-in is no longer "
                           "used for sync."),
              1u);
}

TEST_F(DeviceAccess, ARegisteredCredentialStaysWhenItsFirstTokenFails) {
    // Takes back the selection made in the constructor, so that neither a business nor an outlet
    // can be filled in from there.
    ASSERT_TRUE(pool().execute("DELETE FROM cloud_sync_state WHERE key = 'selected_business_id'"));
    ASSERT_TRUE(pool().execute("DELETE FROM cloud_sync_state WHERE key = 'selected_outlet_id'"));
    // Built from raw claims in order to leave business_id out; device_id and an expiry a day ahead
    // are still there, and the terminal can register.
    store(test::mint_cloud_token({{"sub", "o"}, {"device_id", "dev-9"}, {"exp", now() + kDay}}));
    cloud_.on("POST", "/api/v1/devices/dev-9/credential",
              [](const FakeRequest&) { return FakeResponse::json(200, nlohmann::json::object()); });
    // Registration succeeds and the exchange after it fails. The credential is not rolled back,
    // since the cloud already knows it; the log says that the token is pending.
    cloud_.on("POST", kTokenPath, [](const FakeRequest&) { return FakeResponse::text(502, "gateway"); });
    maintain_device_credential(state(), {});
    // Neither the token nor the selection named a business: three keys only.
    EXPECT_TRUE(key(keys::kDeviceId) && key(keys::kDeviceSecret) && key(keys::kDevicePairedCloudApiUrl));
    EXPECT_FALSE(key(keys::kDeviceBusinessId));
    EXPECT_FALSE(cloud_.requests_to("/api/v1/devices/dev-9/credential")[0].json().contains("outlet_id"));
    EXPECT_EQ(count_in_log("Device credential registered; token pending: device token request returned 502: gateway"),
              1u);
}

// One failed registration: the cloud's reply, the wait it should cause, and the text expected in
// the log. An empty window means that no retry time is stored.
struct RegistrationCase {
    std::string name;
    FakeResponse reply;
    std::optional<std::int64_t> window;  // device_migration_retry_after, from now
    // Looked for as part of a log line, directly after the "(will retry): " prefix, so it may stop
    // early, as the network case does after its dash.
    std::string failure;
};
// Listed by its name, not as the bytes gtest would print.
void PrintTo(const RegistrationCase& c, std::ostream* os) { *os << c.name; }

class CredentialRegistration : public DeviceAccess, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(CredentialRegistration, FailuresAreRetriedAfterTheirWindow) {
    const RegistrationCase& c = GetParam();
    store(test::mint_owner_token("biz-1", now(), 30 * kDay, "dev-9"));
    // Captures c by value, so the handler owns its copy of the reply.
    cloud_.on("POST", "/api/v1/devices/dev-9/credential", [c](const FakeRequest&) { return c.reply; });
    maintain_device_credential(state(), {});
    EXPECT_EQ(count_in_log("Moving to a device credential failed (will retry): " + c.failure), 1u);
    EXPECT_FALSE(key(keys::kDeviceId));
    // Compares the stored text with the window counted from the pinned clock: 600 gives 00:10:00
    // on the same day, kDay gives midnight of the next.
    EXPECT_EQ(key(keys::kDeviceMigrationRetryAfter),
              c.window ? std::optional<std::string>(in(*c.window)) : std::nullopt);
    // Inside the window nothing is sent; without one the next cycle tries again.
    maintain_device_credential(state(), {});
    // The clock has not moved between the two calls. With a window the total stays at 1; without
    // one the second call sends again and makes it 2.
    EXPECT_EQ(cloud_.requests_to("/api/v1/devices/dev-9/credential").size(), c.window ? 1u : 2u);
}

// Its 300 characters exceed the 200 that the Unavailable case looks for, so a log line that holds
// just the beginning of the body satisfies it.
const std::string kLong(300, 'e');

// The wait depends on the kind of failure: a day after a 409, ten minutes after a 503, and none
// when no answer came at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialRegistration,
    ::testing::Values(RegistrationCase{"Conflict", FakeResponse::text(409, "taken"), kDay,
                                       "credential registration returned 409 Conflict: taken"},
                      RegistrationCase{"Unavailable", FakeResponse::text(503, kLong), 600,
                                       "credential registration returned 503 Service Unavailable: " +
                                           kLong.substr(0, 200)},
                      RegistrationCase{"NoAnswer", FakeResponse::dropped(), std::nullopt, "Network failure — "}),
    [](const auto& info) { return info.param.name; });

// A cycle in which one condition for the move is broken. The defaults describe the good case,
// cloud mode and a cycle without failures, so an entry names little beyond what it breaks.
struct NoMigrationCase {
    std::string name;
    std::optional<std::string> mode = "cloud";
    nlohmann::json claims;
    CycleOutcome cycle;
};
// Listed by its name, not as the bytes gtest would print.
void PrintTo(const NoMigrationCase& c, std::ostream* os) { *os << c.name; }

class NoMigration : public DeviceAccess, public ::testing::WithParamInterface<NoMigrationCase> {};

// Suite and test name read as one sentence: no migration is tried when its conditions fail.
TEST_P(NoMigration, IsTriedWhenItsConditionsFail) {
    const NoMigrationCase& c = GetParam();
    state().set_app_mode(c.mode);
    // Copied because the parameter is const and the expiry can be set only here: the fixture's
    // clock does not exist yet when the cases are listed.
    nlohmann::json claims = c.claims;
    claims["exp"] = now() + kDay;
    store(test::mint_cloud_token(claims));
    // Registration for dev-9 would be accepted, so a missing device id afterwards comes from the
    // upkeep holding back and not from a refusal.
    cloud_.on("POST", "/api/v1/devices/dev-9/credential",
              [](const FakeRequest&) { return FakeResponse::json(200, {}); });
    maintain_device_credential(state(), c.cycle);
    EXPECT_TRUE(cloud_.requests_to("/api/v1/devices/dev-9/credential").empty());
    EXPECT_FALSE(key(keys::kDeviceId));
}

// Claims with which an owner-signed terminal would register after a clean cycle. Cases that use
// them unchanged break the cycle or the mode instead.
const nlohmann::json kOwnerClaims{{"sub", "o"}, {"business_id", "biz-1"}, {"device_id", "dev-9"}};

// The first four cases spoil the cycle or the mode; the last three spoil the token, with a device
// type, an empty device id, or a device id that is a number and not a string.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoMigration,
    ::testing::Values(
        NoMigrationCase{.name = "PushFailed", .claims = kOwnerClaims, .cycle = {.push_failure = "Push failed"}},
        NoMigrationCase{.name = "PullFailed",
                        .claims = kOwnerClaims,
                        .cycle = {.pull_result = std::optional<std::string>("Pull failed")}},
        NoMigrationCase{.name = "LocalMode", .mode = "local", .claims = kOwnerClaims},
        NoMigrationCase{.name = "ModeUnset", .mode = std::nullopt, .claims = kOwnerClaims},
        NoMigrationCase{.name = "DeviceToken",
                        .claims = {{"typ", "device"}, {"business_id", "biz-1"}, {"device_id", "dev-9"}}},
        NoMigrationCase{.name = "EmptyDeviceIdClaim", .claims = {{"sub", "o"}, {"device_id", ""}}},
        NoMigrationCase{.name = "NumberDeviceIdClaim", .claims = {{"sub", "o"}, {"device_id", 9}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeviceAccess, ADeviceIdFromATokenStaysOneSegmentOfTheAddress) {
    // The id comes out of a token and goes into a path. Unescaped, "../" would climb out of
    // devices/ and "?" would start a query; escaped, "/" becomes %2F, "?" %3F and "=" %3D, while
    // the dots stay.
    store(test::mint_owner_token("biz-1", now(), kDay, "../admin?x=1"));
    maintain_device_credential(state(), {});
    const auto sent = cloud_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/api/v1/devices/..%2Fadmin%3Fx%3D1/credential");
}

// ---------------------------------------------------------------------------
// In the sync worker

TEST_F(DeviceAccess, APausedManualRunIsRecordedAsFailedAndSendsNothing) {
    pair();
    set(keys::kDeviceReapprovalNeeded, "device_revoked");
    // A device token with a day left rules out the token as the cause: the pause comes from the
    // mark alone.
    store(test::mint_device_token("biz-1", now(), kDay));
    queue_row();
    SyncWorker worker(state());
    worker.manual_run();
    EXPECT_TRUE(cloud_.requests_to(kPushPath).empty());
    const auto row = pool().query_one<std::string>(
        "SELECT status || '|' || error_message FROM sync_history ORDER BY started_at DESC LIMIT 1");
    // Two checks in one: row says that the query ran, *row that it found a record. The text is
    // behind both, hence the double dereference below.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row, "failed|This terminal needs to be approved again before it can sync");
    // The paused run ends early, and it must still give the in-progress flag back on that way out.
    EXPECT_FALSE(state().sync_in_progress.load());
}

TEST_F(DeviceAccess, APeriodicRunRenewsTheDeviceTokenBeforeItPushes) {
    pair();
    store(test::mint_device_token("biz-1", now(), 60));  // due for renewal
    const std::string fresh = test::mint_device_token("biz-1", now(), kDay);
    cloud_.on("POST", kTokenPath, [fresh](const FakeRequest&) { return FakeResponse::json(200, {{"token", fresh}}); });
    cloud_.on("POST", kPushPath, [](const FakeRequest&) { return FakeResponse::json(200, {{"success", true}}); });
    // Has to exist before the run, as the queued upsert refers to it by id.
    ASSERT_TRUE(pool().execute("INSERT INTO categories (id, business_id, name) VALUES ('c', 'biz-1', 'Drinks')"));
    queue_row();
    SyncWorker worker(state());
    worker.periodic_run();
    const auto pushes = cloud_.requests_to(kPushPath);
    ASSERT_EQ(pushes.size(), 1u);
    // The header shows the order: had the push gone first, it would have carried the token with 60
    // seconds left.
    EXPECT_EQ(pushes[0].header("Authorization"), "Bearer " + fresh);
}

}  // namespace
}  // namespace plivon::sync
