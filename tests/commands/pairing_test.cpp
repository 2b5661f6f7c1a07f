// Pairing this terminal through the desktop commands, against the fake cloud
// on loopback: the start and its overlapping starts, the poll's verdicts and
// what an approval stores, and the credential state the window reads.

#include <gtest/gtest.h>

#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "db/pool.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "support/cloud_tokens.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace plivon {
namespace {

using commands::Dispatcher;
using test::call;
using test::FakeResponse;
using test::value;
namespace keys = runtime::keys;
using nlohmann::json;

constexpr const char* kStart = "/api/v1/devices/pair/start";
constexpr const char* kPoll = "/api/v1/devices/pair/poll";

// Each test scripts the cloud's replies, sends commands through d_, and checks three things: the
// outcome, the requests the cloud received, and the rows left in cloud_sync_state.
class Pairing : public ::testing::Test {
protected:
    // options() runs while server_ is still being built; it may touch only cloud_, which is ready
    // by then.
    Pairing() : server_(options()), d_(server_.shell()) {}
    test::TestServer::Options options() {
        test::TestServer::Options o;
        o.cloud_url = cloud_.url();
        return o;
    }
    // Replaces the row if the key exists, so tests can set a state again halfway through.
    void put(std::string_view key, std::string_view v) {
        ASSERT_TRUE(
            server_.pool().execute("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES (?, ?)", key, v));
    }
    // A failed query and a missing key both give nullopt.
    std::optional<std::string> get(std::string_view key) {
        auto v = server_.pool().query_one<std::string>("SELECT value FROM cloud_sync_state WHERE key = ?", key);
        return v ? *v : std::nullopt;
    }
    // Expects an answer that is a failure and returns its JSON text. It uses EXPECT because ASSERT
    // needs a function returning void; without an outcome it returns "", which then fails the
    // caller's comparison.
    std::string error_of(const std::optional<commands::Outcome>& o) {
        EXPECT_TRUE(o.has_value());
        if (!o) return "";
        EXPECT_FALSE(o->ok) << o->json;
        return o->json;
    }
    // Built with sorted keys and no spaces, the form in which the commands answer, so the two can
    // be compared as text.
    static std::string err(const std::string& code, const std::string& message) {
        return json{{"code", code}, {"message", message}}.dump();
    }
    // Leaves a pairing in progress: a stored device code and secret, ready for a poll. Called
    // again in the same test, it replaces both.
    void start_ok(const std::string& device_code = "dc-1", const json& args = {{"workspaceId", "shop"}}) {
        cloud_.script("POST", kStart, {FakeResponse::json(200, {{"device_code", device_code}, {"user_code", "U"}})});
        value(call(d_, "device_pair_start", args));
    }

    // The order matters: server_ takes its address from cloud_, and d_ takes its shell from
    // server_. Destruction runs the other way, so the cloud is the last to go.
    test::FakeCloud cloud_;
    test::TestServer server_;
    Dispatcher d_;
};

TEST_F(Pairing, StartSendsTheHashOfTheKeptSecretAndStoresTheCode) {
    cloud_.script("POST", kStart,
                  {FakeResponse::json(200, {{"device_code", "dc-1"}, {"user_code", "ABCD-1234"}, {"extra", 1}})});
    // The workspace is trimmed, put in lower case and its underscores turned into hyphens: "
    // My_Shop_One " becomes "my-shop-one". The device name is only trimmed.
    const std::string reply = value(call(d_, "device_pair_start",
                                         {{"workspaceId", "  My_Shop_One "},
                                          {"deviceName", "  Front counter "},
                                          {"legacyInstallId", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"}}));
    // The cloud's reply names neither time, so 600 and 5 are the defaults; its unknown "extra"
    // field is ignored.
    EXPECT_EQ(reply, R"({"user_code":"ABCD-1234","expires_in":600,"interval":5,"workspace_id":"my-shop-one"})");

    const auto requests = cloud_.requests_to(kStart);
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    // Sorted keys, compact; no bearer token and none of the sync headers.
    const auto secret = get(keys::kPairingSecret);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), 64u);
    // The cloud is sent only the SHA-256 of the secret, taken over the 64 characters as stored.
    // The earlier install id passed by the window is used as the identifier.
    EXPECT_EQ(r.body, R"({"device_info":{"identifier":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","name":"Front counter",)"
                      R"("type":"pos"},"secret_hash":")" +
                          base::sha256_hex(*secret) + R"(","workspace_id":"my-shop-one"})");
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
    for (const char* h : {"Authorization", "X-App-Version", "X-Platform", "X-Outlet-ID", "X-Schema-Version",
                          "X-Pending-Sync-Count", "X-Counter-ID"}) {
        EXPECT_FALSE(r.header(h)) << h;
    }
    EXPECT_EQ(get(keys::kPairingDeviceCode), "dc-1");
    EXPECT_EQ(get(keys::kWorkspaceId), "my-shop-one");
    // A first start takes number 1; later starts count up from there.
    EXPECT_EQ(get(keys::kPairingStartSeq), "1");
    // The code and the secret never reach the window.
    EXPECT_EQ(reply.find("dc-1"), std::string::npos);
    // The poll reads both from the database, so the window has no need of them.
    EXPECT_EQ(reply.find(*secret), std::string::npos);
}

TEST_F(Pairing, ABlankNameIsTheDefaultAndTheStoredWorkspaceIsUsedWhenNoneIsTyped) {
    put(keys::kWorkspaceId, "stored-ws");
    cloud_.script(
        "POST", kStart,
        {FakeResponse::json(200, {{"device_code", "d"}, {"user_code", "U"}, {"expires_in", 90}, {"interval", 2}})});
    // Text made of spaces counts as not given, for the workspace and for the name. Here the cloud
    // does send times, and 90 and 2 replace the defaults.
    EXPECT_EQ(value(call(d_, "device_pair_start", {{"workspaceId", "  "}, {"deviceName", "   "}})),
              R"({"user_code":"U","expires_in":90,"interval":2,"workspace_id":"stored-ws"})");
    const auto body = cloud_.requests_to(kStart).at(0).json();
    EXPECT_EQ(body["device_info"]["name"], "Desktop POS \u00b7 Windows");
    EXPECT_EQ(body["workspace_id"], "stored-ws");
}

// The kept code and secret belong together: the cloud knows dc-good by the hash of that secret.
// Were a failed start to overwrite either one, the earlier pairing could no longer be finished.
TEST_F(Pairing, FailedStartsKeepTheEarlierPairingAndStillTakeANumber) {
    start_ok("dc-good");
    const auto secret = get(keys::kPairingSecret);
    struct Case {
        const char* name;
        FakeResponse reply;
        std::string expected;
    };
    // An error code from the cloud is passed on with its message. An empty body, an empty code or
    // an HTML page falls back to http_ and the status, so 409 gives "http_409".
    const std::vector<Case> cases = {
        {"409 without a body", FakeResponse::text(409, ""), err("http_409", "The cloud answered 409.")},
        {"409 with an empty error", FakeResponse::json(409, {{"error", ""}}),
         err("http_409", "The cloud answered 409.")},
        {"502 with a page", FakeResponse::text(502, "<html>bad gateway</html>", "text/html"),
         err("http_502", "The cloud answered 502.")},
        {"the cloud's own refusal", FakeResponse::json(403, {{"error", "workspace_unknown"}, {"message", "No such"}}),
         err("workspace_unknown", "No such")},
    };
    int number = 1;
    for (const auto& c : cases) {
        cloud_.script("POST", kStart, {c.reply});
        EXPECT_EQ(error_of(call(d_, "device_pair_start", {{"workspaceId", "shop"}})), c.expected) << c.name;
        // start_ok took number 1, so the first failed case must leave 2, the next 3, and so on.
        EXPECT_EQ(get(keys::kPairingStartSeq), std::to_string(++number)) << c.name;
        EXPECT_EQ(get(keys::kPairingDeviceCode), "dc-good") << c.name;
        EXPECT_EQ(get(keys::kPairingSecret), secret) << c.name;
    }

    // Replies that are not a start record: named as the internal failure.
    for (const json& body :
         {json{{"user_code", "U"}}, json{{"device_code", "d"}, {"user_code", "U"}, {"interval", "5"}},
          json{{"device_code", "d"}, {"user_code", "U"}, {"expires_in", 1.5}}}) {
        // The bodies lack the device code, give the interval as a string, and give a fractional
        // expiry. Each is refused as a whole, with no default put in for the bad field.
        cloud_.script("POST", kStart, {FakeResponse::json(200, body)});
        const auto e = json::parse(error_of(call(d_, "device_pair_start", {{"workspaceId", "shop"}})));
        EXPECT_EQ(e["code"], "internal") << body;
        EXPECT_TRUE(e["message"].get<std::string>().starts_with("could not read pairing response: ")) << e;
    }
    // The record itself is complete here, but text after the JSON value makes the reply
    // unreadable.
    cloud_.script("POST", kStart, {FakeResponse::text(200, R"({"device_code":"d","user_code":"U"} trailing)")});
    EXPECT_EQ(json::parse(error_of(call(d_, "device_pair_start", {{"workspaceId", "shop"}})))["code"], "internal");
    EXPECT_EQ(get(keys::kPairingDeviceCode), "dc-good");
}

TEST_F(Pairing, NoWorkspaceAnywhereIsRefusedBeforeTheCloudIsAsked) {
    EXPECT_EQ(error_of(call(d_, "device_pair_start")), err("workspace_required", "Enter the Workspace ID."));
    // The number is taken before the workspace is looked for, so even a start refused locally uses
    // one up.
    EXPECT_EQ(get(keys::kPairingStartSeq), "1");
    EXPECT_TRUE(cloud_.requests_to(kStart).empty());
    // An organisation's slug serves when nothing is typed or stored.
    ASSERT_TRUE(server_.pool().execute("INSERT INTO organizations (id, name, slug) VALUES ('o', 'O', 'org-slug')"));
    cloud_.script("POST", kStart, {FakeResponse::json(200, {{"device_code", "d"}, {"user_code", "U"}})});
    // No workspace was typed, and the refused start above stored none, so the slug is the one left
    // to use.
    EXPECT_EQ(json::parse(value(call(d_, "device_pair_start")))["workspace_id"], "org-slug");
}

TEST_F(Pairing, AnOlderStartWhoseReplyComesLateIsSupersededByTheNewerOne) {
    // A's reply waits until the test lets it go; B starts meanwhile.
    FakeResponse late = FakeResponse::json(200, {{"device_code", "dc-A"}, {"user_code", "UA"}});
    // The reply is held back until release(), which fixes the order of events without sleeping.
    late.gated = true;
    cloud_.script("POST", kStart, {late, FakeResponse::json(200, {{"device_code", "dc-B"}, {"user_code", "UB"}})});
    auto a = std::async(std::launch::async, [&] { return call(d_, "device_pair_start", {{"workspaceId", "shop"}}); });
    // B may start only once A's request has arrived. Otherwise B could reach the cloud first and
    // take the gated reply meant for A.
    ASSERT_TRUE(test::wait_until([&] { return cloud_.requests_to(kStart).size() == 1; }));
    // B finishes while A still waits, so one start does not block another.
    EXPECT_EQ(json::parse(value(call(d_, "device_pair_start", {{"workspaceId", "shop"}})))["user_code"], "UB");
    // Has to come before a.get(), since A is still waiting for its reply.
    cloud_.release();
    EXPECT_EQ(error_of(a.get()), err("superseded", "A newer pairing code was asked for. Use the code on screen."));

    EXPECT_EQ(get(keys::kPairingDeviceCode), "dc-B");
    const auto requests = cloud_.requests_to(kStart);
    ASSERT_EQ(requests.size(), 2u);
    // The stored secret must be the one whose hash B sent. With B's code beside A's secret, the
    // cloud would hold a different hash from the terminal's.
    EXPECT_EQ(requests[1].json()["secret_hash"], base::sha256_hex(*get(keys::kPairingSecret)));
}

TEST_F(Pairing, PollVerdictsThatStoreNothing) {
    start_ok("dc-1");
    const auto secret = get(keys::kPairingSecret);
    struct Case {
        const char* name;
        FakeResponse reply;
        std::string expected;
        bool ok;
    };
    // Expired, like cancelled, is an answer and not an error, and a 404 means expired whatever its
    // body. Status words are matched by case. An approval has to name a device, a business and an
    // outlet before it counts.
    const std::vector<Case> cases = {
        {"pending", FakeResponse::json(200, {{"status", "pending"}}), R"({"status":"pending"})", true},
        {"cancelled", FakeResponse::json(200, {{"status", "cancelled"}}), R"({"status":"cancelled"})", true},
        {"404 is expired", FakeResponse::text(404, "gone"), R"({"status":"expired"})", true},
        {"500 with the cloud's error", FakeResponse::json(500, {{"error", "boom"}, {"message", "Broke."}}),
         err("boom", "Broke."), false},
        {"502 html", FakeResponse::text(502, "<html></html>", "text/html"), err("http_502", "The cloud answered 502."),
         false},
        {"a status in capitals", FakeResponse::json(200, {{"status", "APPROVED"}}),
         err("internal", "unknown pairing status APPROVED"), false},
        {"approved without a business",
         FakeResponse::json(
             200, {{"status", "approved"}, {"device_id", "dev"}, {"business_id", nullptr}, {"outlet_id", "o"}}),
         err("approval_incomplete",
             "The approval did not say which business and outlet this terminal is for. Get a new code."),
         false},
        {"approved with an empty device id",
         FakeResponse::json(200, {{"status", "approved"}, {"device_id", ""}, {"business_id", "b"}, {"outlet_id", "o"}}),
         err("internal", "approved pairing carried no device id"), false},
    };
    // All cases share the one pairing from start_ok. This works because none of these verdicts
    // clears it, not even cancelled or expired; the window has to ask for a new code itself.
    for (const auto& c : cases) {
        cloud_.script("POST", kPoll, {c.reply});
        const auto o = call(d_, "device_pair_poll");
        ASSERT_TRUE(o);
        EXPECT_EQ(o->ok, c.ok) << c.name;
        EXPECT_EQ(o->json, c.expected) << c.name;
        EXPECT_EQ(get(keys::kPairingDeviceCode), "dc-1") << c.name;
        EXPECT_EQ(get(keys::kPairingSecret), secret) << c.name;
        EXPECT_FALSE(get(keys::kDeviceId)) << c.name;
    }
    // A poll sends the device code alone; the secret stays on the terminal.
    for (const auto& r : cloud_.requests_to(kPoll)) EXPECT_EQ(r.body, R"({"device_code":"dc-1"})");
}

TEST_F(Pairing, PollWithoutAWholePairingSendsNothing) {
    put(keys::kPairingDeviceCode, "dc");
    // An empty secret counts as a missing one, so a code by itself is not a pairing.
    put(keys::kPairingSecret, "");
    EXPECT_EQ(error_of(call(d_, "device_pair_poll")), err("no_pairing", "No pairing is in progress. Get a new code."));
    EXPECT_TRUE(cloud_.requests_to(kPoll).empty());
}

// A first device token request that fails leaves the approval standing; the
// sync's token upkeep fetches one later.
TEST_F(Pairing, AFailedFirstTokenLeavesTheApprovalStanding) {
    start_ok("dc-1");
    cloud_.script(
        "POST", kPoll,
        {FakeResponse::json(
            200, {{"status", "approved"}, {"device_id", "dev-9"}, {"business_id", "biz-1"}, {"outlet_id", "out-1"}})});
    // A 503 is taken as passing trouble: the poll still succeeds and reports token_ready as false.
    // A 401 that revokes the device, tested further down, makes the poll fail.
    cloud_.script("POST", "/api/v1/devices/token", {FakeResponse::text(503, "down")});
    EXPECT_EQ(
        value(call(d_, "device_pair_poll")),
        R"({"status":"approved","device_id":"dev-9","business_id":"biz-1","outlet_id":"out-1","token_ready":false})");
    EXPECT_EQ(get(keys::kDeviceId), "dev-9");
    EXPECT_FALSE(get(keys::kCloudAuthToken));
}

TEST_F(Pairing, AnApprovalStoresTheCredentialAndClearsPausesOnAFreshTill) {
    start_ok("dc-1");
    const auto secret = get(keys::kPairingSecret);
    // These rows are filled in so that the checks below can show the approval removing them.
    for (auto k : {keys::kDeviceReapprovalNeeded, keys::kDeviceRetiring, keys::kDeviceTokenRetryAfter,
                   keys::kDeviceTokenExpiredRetryAfter}) {
        put(k, "x");
    }
    cloud_.script(
        "POST", kPoll,
        {FakeResponse::json(
            200, {{"status", "approved"}, {"device_id", "dev-9"}, {"business_id", "biz-1"}, {"outlet_id", "out-1"}})});
    // The new credential fetches its first device token at once.
    const std::string token = test::mint_device_token("biz-1", 1'700'000'000, 86'400);
    cloud_.script("POST", "/api/v1/devices/token",
                  {FakeResponse::json(200, {{"token", token}, {"expires_in", 86400}})});
    EXPECT_EQ(
        value(call(d_, "device_pair_poll")),
        R"({"status":"approved","device_id":"dev-9","business_id":"biz-1","outlet_id":"out-1","token_ready":true})");
    EXPECT_EQ(get(keys::kCloudAuthToken), token);
    const auto token_requests = cloud_.requests_to("/api/v1/devices/token");
    // Exactly one token request, made during the poll itself with the device id just approved.
    ASSERT_EQ(token_requests.size(), 1u);
    EXPECT_EQ(json::parse(token_requests[0].body)["device_id"], "dev-9");
    EXPECT_EQ(get(keys::kDeviceId), "dev-9");
    // The pairing secret becomes the device secret unchanged, since its hash is what the cloud was
    // given at the start.
    EXPECT_EQ(get(keys::kDeviceSecret), secret);
    EXPECT_EQ(get(keys::kDevicePairedCloudApiUrl), cloud_.url());
    // No business or outlet is selected on this till, so the approved pair is kept as a set-up
    // still to be done.
    EXPECT_EQ(get(keys::kPairingApproved), R"({"business_id":"biz-1","outlet_id":"out-1"})");
    EXPECT_EQ(get(keys::kDeviceBusinessId), "biz-1");
    for (auto k : {keys::kPairingSecret, keys::kPairingDeviceCode, keys::kDeviceReapprovalNeeded, keys::kDeviceRetiring,
                   keys::kDeviceTokenRetryAfter, keys::kDeviceTokenExpiredRetryAfter}) {
        EXPECT_FALSE(get(k)) << k;
    }
    // The code and the secret went with the approval, so a second poll finds no pairing.
    EXPECT_EQ(error_of(call(d_, "device_pair_poll")), err("no_pairing", "No pairing is in progress. Get a new code."));

    const auto status = json::parse(value(call(d_, "get_device_auth_status")));
    EXPECT_EQ(status["credential"], "device");
    EXPECT_EQ(status["pending_setup"], json({{"business_id", "biz-1"}, {"outlet_id", "out-1"}}));
    // The credential was paired with the address the server is running against, so there is
    // nothing to report.
    EXPECT_TRUE(status["cloud_mismatch"].is_null());
}

TEST_F(Pairing, AnApprovalForAnotherBusinessOrOutletOfASetUpTillIsRefused) {
    start_ok("dc-1");
    // A selected business and outlet make this a till that is already set up, and an approval must
    // then match both.
    put(keys::kSelectedBusinessId, "biz-1");
    put(keys::kSelectedOutletId, "out-1");
    // Scripts one approval and polls for it, always on the pairing from start_ok.
    auto approve = [&](const char* business, const char* outlet) {
        cloud_.script("POST", kPoll,
                      {FakeResponse::json(200, {{"status", "approved"},
                                                {"device_id", "dev"},
                                                {"business_id", business},
                                                {"outlet_id", outlet}})});
        return call(d_, "device_pair_poll");
    };
    EXPECT_EQ(error_of(approve("biz-2", "out-1")),
              err("business_mismatch",
                  "This terminal was approved for a different business than the one whose data it holds."));
    // Ids are compared by case: "OUT-1" is not "out-1".
    EXPECT_EQ(error_of(approve("biz-1", "OUT-1")),
              err("outlet_mismatch",
                  "This terminal was approved for a different outlet. Ask the approver to choose "
                  "this terminal's own outlet."));
    EXPECT_FALSE(get(keys::kDeviceId));
    // A refused approval keeps the pairing, which is what lets the third approval below succeed
    // with the same code.
    EXPECT_EQ(get(keys::kPairingDeviceCode), "dc-1");
    // The right outlet: stored, and no set-up is pending for a till that has one.
    EXPECT_TRUE(approve("biz-1", "out-1")->ok);
    EXPECT_EQ(get(keys::kDeviceId), "dev");
    EXPECT_FALSE(get(keys::kPairingApproved));
}

TEST_F(Pairing, ARefusedFirstTokenFailsThePollButKeepsTheCredential) {
    start_ok("dc-1");
    cloud_.script("POST", "/api/v1/devices/token", {FakeResponse::json(401, {{"error", "device_revoked"}})});
    cloud_.script("POST", kPoll,
                  {FakeResponse::json(
                      200, {{"status", "approved"}, {"device_id", "dev"}, {"business_id", "b"}, {"outlet_id", "o"}})});
    const auto o = call(d_, "device_pair_poll");
    // The poll reports the refusal, yet the credential was stored before the token was asked for
    // and stays in place.
    EXPECT_EQ(error_of(o), err("device_revoked", "The cloud refused this terminal's new credential. Get a new code."));
    EXPECT_EQ(get(keys::kDeviceId), "dev");
    EXPECT_TRUE(get(keys::kDeviceSecret));
}

TEST_F(Pairing, APollThatRacesANewStartLeavesTheNewerCodeInPlace) {
    start_ok("dc-old");
    FakeResponse approved = FakeResponse::json(
        200, {{"status", "approved"}, {"device_id", "dev"}, {"business_id", "b"}, {"outlet_id", "o"}});
    // Holds the approval so that a new start can complete while the poll is waiting.
    approved.gated = true;
    cloud_.script("POST", kPoll, {approved});
    auto poll = std::async(std::launch::async, [&] { return call(d_, "device_pair_poll"); });
    // Makes sure the poll has already sent dc-old before the code is replaced.
    ASSERT_TRUE(test::wait_until([&] { return cloud_.requests_to(kPoll).size() == 1; }));
    start_ok("dc-new");
    const auto new_secret = get(keys::kPairingSecret);
    cloud_.release();
    EXPECT_TRUE(poll.get()->ok);
    EXPECT_EQ(get(keys::kDeviceId), "dev");
    // The approval belongs to the secret that dc-old was started with. Storing the secret now in
    // the pairing row would give a credential whose hash the cloud does not know for this device.
    EXPECT_NE(get(keys::kDeviceSecret), new_secret);
    // The poll may clear only the pairing it began with; clearing whatever is stored would throw
    // away the code now on screen.
    EXPECT_EQ(get(keys::kPairingDeviceCode), "dc-new");
    EXPECT_EQ(get(keys::kPairingSecret), new_secret);
}

TEST_F(Pairing, TheAuthStatusOfAFreshTillAndOfAMovedCloud) {
    // Asking for the status creates nothing: install_id stays null until one is asked for or
    // adopted.
    EXPECT_EQ(value(call(d_, "get_device_auth_status")),
              R"({"credential":"none","device_id":null,"reapproval_needed":null,"retiring":false,)"
              R"("workspace_id":null,"install_id":null,"pending_setup":null,"cloud_mismatch":null})");
    put(keys::kCloudAuthToken, "owner-token");
    put(keys::kDevicePairedCloudApiUrl, PLIVON_CLOUD_URL_STAGING);
    // Without an outlet_id this is not a whole set-up, so it is reported as null.
    put(keys::kPairingApproved, R"({"business_id":"b"})");
    auto status = json::parse(value(call(d_, "get_device_auth_status")));
    EXPECT_EQ(status["credential"], "owner");
    EXPECT_TRUE(status["cloud_mismatch"].is_null());  // no device credential
    EXPECT_TRUE(status["pending_setup"].is_null());   // not a whole set-up

    put(keys::kDeviceId, "dev");
    put(keys::kDeviceSecret, "s");
    put(keys::kDeviceRetiring, "1");
    status = json::parse(value(call(d_, "get_device_auth_status")));
    // The owner token is still stored, but a device id and secret together take precedence over
    // it.
    EXPECT_EQ(status["credential"], "device");
    EXPECT_TRUE(status["retiring"].get<bool>());
    // An address belonging to a known environment is shown by its name, here staging; the fake
    // cloud's own address matches none and is shown as it is.
    EXPECT_EQ(status["cloud_mismatch"].dump(), R"({"paired":"staging","running":")" + cloud_.url() + R"("})");
    // Spaces around the address and slashes at its end are ignored, so this counts as the same
    // cloud.
    put(keys::kDevicePairedCloudApiUrl, " " + cloud_.url() + "// ");
    EXPECT_TRUE(json::parse(value(call(d_, "get_device_auth_status")))["cloud_mismatch"].is_null());
}

TEST_F(Pairing, TheInstallIdIsMadeOnceAndAdoptsAnEarlierUuid) {
    const std::string legacy = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(value(call(d_, "get_device_install_id", {{"legacyId", legacy}})), "\"" + legacy + "\"");
    // Asked without an earlier id, the command returns the stored one and does not make another.
    // The status below reads the same id.
    EXPECT_EQ(value(call(d_, "get_device_install_id")), "\"" + legacy + "\"");
    EXPECT_EQ(json::parse(value(call(d_, "get_device_auth_status")))["install_id"], legacy);
}

}  // namespace
}  // namespace plivon
