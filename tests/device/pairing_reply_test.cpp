// The cloud's answers to a pairing start and poll, against the fake cloud on
// loopback: an answer the reply reader refuses stores nothing of itself.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/pairing.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_server.hpp"

namespace plivon {
namespace {

using test::FakeResponse;
namespace keys = runtime::keys;

// Start and poll are scripted separately, so a test can let the start succeed and spoil only the
// poll.
constexpr const char* kStart = "/api/v1/devices/pair/start";
constexpr const char* kPoll = "/api/v1/devices/pair/poll";

// A server whose cloud address is the fake cloud, with no terminal seeded. The credential keys
// therefore begin empty, and any value found after a refused answer must have come from that
// answer.
class PairingReplies : public ::testing::Test {
protected:
    PairingReplies() : server_(options()) {}
    test::TestServer::Options options() {
        test::TestServer::Options o;
        o.cloud_url = cloud_.url();
        return o;
    }
    runtime::AppState& state() { return *server_.state(); }
    std::optional<std::string> key(std::string_view k) { return runtime::cloud_state_get(server_.pool(), k); }
    // The stored trace of a started pairing; empty means that the start left nothing behind to
    // poll with.
    std::optional<std::string> device_code() { return key(keys::kPairingDeviceCode); }
    // Takes raw text because a JSON value built in code cannot hold the same key twice or carry
    // text after its end.
    static FakeResponse json_text(const std::string& body) { return FakeResponse::text(200, body, "application/json"); }

    // Must stay above `server_`, whose options read this object's address during construction.
    test::FakeCloud cloud_;
    test::TestServer server_;
};

TEST_F(PairingReplies, AStartAnswerTheReaderRefusesStartsNothing) {
    struct Case {
        const char* name;
        std::string body;
        std::string message;
    };
    // Each body has a usable `device_code` and `user_code`, so only the fault can cause the
    // refusal. The first two faults sit inside `extra`, which the record does not use: skipped
    // parts are checked too. The second opens 200 arrays against a limit of 128.
    const std::vector<Case> cases = {
        {"a key twice inside a key the record skips", R"({"device_code":"dc-1","user_code":"U","extra":{"a":1,"a":2}})",
         "could not read pairing response: duplicate field `a`"},
        {"nested too deep inside a key the record skips",
         R"({"device_code":"dc-1","user_code":"U","extra":)" + std::string(200, '[') + std::string(200, ']') + "}",
         "could not read pairing response: nested more than 128 deep"},
        {"text after the answer", R"({"device_code":"dc-1","user_code":"U"} x)",
         "could not read pairing response: [json.exception.parse_error.101]"},
    };
    // All cases share one server, so a device code stored by one would also show in the next; the
    // trace names the case that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_.script("POST", kStart, {json_text(c.body)});
        auto started = device::start_pairing(state(), "shop", std::nullopt, std::nullopt);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().code, "internal");
        // Matched by its start, since the parser's own message goes on after the error id.
        EXPECT_TRUE(started.error().message.starts_with(c.message)) << started.error().message;
        EXPECT_EQ(device_code(), std::nullopt);
    }
    // The same answer without the fault starts the pairing.
    cloud_.script("POST", kStart, {json_text(R"({"device_code":"dc-1","user_code":"U","extra":{"a":1}})")});
    auto started = device::start_pairing(state(), "shop", std::nullopt, std::nullopt);
    // `extra` is still there but without the repeated key, which shows that the fault was refused
    // and not the unknown field.
    ASSERT_TRUE(started) << started.error().json();
    EXPECT_EQ(started->user_code, "U");
}

TEST_F(PairingReplies, AnApprovalTheReaderRefusesStoresNoCredential) {
    cloud_.script("POST", kStart, {json_text(R"({"device_code":"dc-1","user_code":"U"})")});
    // The poll needs a pairing under way, so a failed start ends the test here.
    ASSERT_TRUE(device::start_pairing(state(), "shop", std::nullopt, std::nullopt));
    // The ids come first and the repeated `k` last, inside `meta`. A reader that stored fields as
    // it met them would already have kept the device id before reaching the fault.
    cloud_.script("POST", kPoll,
                  {json_text(R"({"status":"approved","device_id":"dev-9","business_id":"biz-1","outlet_id":"out-1",)"
                             R"("meta":{"k":1,"k":2}})")});
    auto polled = device::poll_pairing(state());
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().code, "internal");
    EXPECT_EQ(polled.error().message, "could not read poll response: duplicate field `k`");
    // An approval is taken whole or not at all: neither a credential nor an outlet choice may
    // remain from the refused answer.
    EXPECT_EQ(key(keys::kDeviceId), std::nullopt);
    EXPECT_EQ(key(keys::kDeviceSecret), std::nullopt);
    EXPECT_EQ(key(keys::kSelectedOutletId), std::nullopt);
}

}  // namespace
}  // namespace plivon
