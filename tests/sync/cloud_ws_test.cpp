// The WebSocket link to the cloud, through the real server and a real till
// socket on loopback, against the fake cloud's scripted WebSocket: what the
// tills receive, what wakes the sync worker, and how the link comes back
// after the cloud ends or spoils a connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "runtime/keys.hpp"
#include "support/fake_cloud.hpp"
#include "support/staff_fixture.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"
#include "sync/cloud_ws.hpp"

namespace plivon {
namespace {

using namespace std::chrono_literals;
using test::WsStep;
namespace keys = runtime::keys;

constexpr const char* kCloudWs = "/api/v1/sync/ws";

class CloudLink : public staff_test::ServerFixture {
protected:
    test::TestServer::Options server_options() override {
        test::TestServer::Options o;
        o.cloud_url = cloud_.url();
        o.cloud_link = true;
        // One second of the back-off lasts 10 ms here.
        o.cloud_link_second = 10ms;
        return o;
    }
    void SetUp() override {
        ServerFixture::SetUp();
        seed().outlet({.id = "out-1", .business = "biz-1"});
        run("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES (?, 'out-1')", keys::kSelectedOutletId);
    }
    void sign_in(const std::string& token) {
        run("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES (?, ?)", keys::kCloudAuthToken, token);
        server_->state()->set_cloud_token(token);
    }
    std::unique_ptr<test::WsClient> till() {
        auto t = std::make_unique<test::WsClient>(server_->port(), "/ws?token=" + owner_token());
        EXPECT_TRUE(t->open()) << t->handshake().status;
        return t;
    }
    std::size_t wakes() const { return server_->state()->sync_trigger->pending(); }

    test::FakeCloud cloud_;
};

TEST_F(CloudLink, ADataUpdateReachesTheTillsWithSortedKeysAndWakesTheWorkerOnce) {
    cloud_.ws_script(kCloudWs, {{WsStep::wait(), WsStep::ping(), WsStep::binary("{\"type\":\"data_update\"}"),
                                 WsStep::text(R"({"type":"data_update","payload":{"b":1,"a":2},"x":0})")}});
    auto t = till();
    sign_in("tok en/+&=");
    ASSERT_TRUE(test::wait_until([&] { return cloud_.ws_connections() == 1; }));
    ASSERT_EQ(wakes(), 0u);
    cloud_.release();
    EXPECT_EQ(t->read(), R"({"payload":{"a":2,"b":1},"type":"data_update"})");
    // The ping and the binary frame woke nothing; the ping was answered. The
    // wake follows the tills' copy, so it may land just after the read.
    EXPECT_TRUE(test::wait_until([&] { return wakes() >= 1u; }));
    EXPECT_EQ(wakes(), 1u);
    EXPECT_TRUE(test::wait_until([&] { return cloud_.ws_pongs() >= 1; }));

    // The token goes only in the address, percent-encoded.
    const auto upgrades = cloud_.requests_to(kCloudWs);
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].query, "token=tok%20en%2F%2B%26%3D");
    for (const char* h : {"Authorization", "X-App-Version", "X-Platform", "X-Outlet-ID", "X-Schema-Version",
                          "X-Pending-Sync-Count", "X-Counter-ID"}) {
        EXPECT_FALSE(upgrades[0].header(h)) << h;
    }
}

TEST_F(CloudLink, OtherTextMessagesWakeTheWorkerButReachNoTill) {
    cloud_.ws_script(kCloudWs, {{WsStep::wait(), WsStep::text(R"({"type":"online_order_received"})"),
                                 WsStep::text("not json at all"), WsStep::text(R"(["data_update"])"),
                                 WsStep::text(R"({"type":"DATA_UPDATE","payload":{"n":0}})"),
                                 // A type given twice is its last value.
                                 WsStep::text(R"({"type":"data_update","type":"other","payload":{"n":0}})"),
                                 WsStep::text(R"({"type":"online_order_received","payload":{"n":1}})")}});
    auto t = till();
    sign_in("tok");
    ASSERT_TRUE(test::wait_until([&] { return cloud_.ws_connections() == 1; }));
    cloud_.release();
    // Messages are handled in order: the first the till sees is the last one.
    EXPECT_EQ(t->read(), R"({"payload":{"n":1},"type":"online_order_received"})");
    EXPECT_TRUE(test::wait_until([&] { return wakes() >= 6u; }));
    EXPECT_EQ(wakes(), 6u);
}

TEST_F(CloudLink, OfANameGivenTwiceTheTillsGetTheLastValueAtEveryDepth) {
    cloud_.ws_script(kCloudWs,
                     {{WsStep::wait(),
                       WsStep::text(R"({"type":"other","type":"data_update","payload":{"n":0},)"
                                    R"("payload":{"n":1,"m":{"k":1,"k":2},"n":3}})"),
                       WsStep::text(R"({"payload":{"id":"a"},"type":"data_update","type":"online_order_received"})")}});
    auto t = till();
    sign_in("tok");
    ASSERT_TRUE(test::wait_until([&] { return cloud_.ws_connections() == 1; }));
    cloud_.release();
    EXPECT_EQ(t->read(), R"({"payload":{"m":{"k":2},"n":3},"type":"data_update"})");
    EXPECT_EQ(t->read(), R"({"payload":{"id":"a"},"type":"online_order_received"})");
    EXPECT_TRUE(test::wait_until([&] { return wakes() >= 2u; }));
    EXPECT_EQ(wakes(), 2u);
}

TEST_F(CloudLink, TheLinkComesBackAfterACloseAnOversizeMessageOrBrokenText) {
    const std::string oversize(std::size_t{1} << 20 | 1, 'a');
    cloud_.ws_script(kCloudWs, {{WsStep::text(oversize)},
                                {WsStep::text("{\"type\":\"data_update\",\"payload\":\"\xff\xfe\"}")},
                                {WsStep::close()},
                                {WsStep::drop()},
                                {WsStep::wait(), WsStep::text(R"({"type":"data_update","payload":{"k":"after"}})")}});
    auto t = till();
    log::Capture capture;
    sign_in("secret-token-77");
    ASSERT_TRUE(test::wait_until([&] { return cloud_.ws_connections() == 5; }, 30s));
    // None of the spoiled messages reached the tills or woke the worker.
    EXPECT_EQ(wakes(), 0u);
    cloud_.release();
    EXPECT_EQ(t->read(), R"({"payload":{"k":"after"},"type":"data_update"})");
    EXPECT_TRUE(test::wait_until([&] { return wakes() >= 1u; }));
    EXPECT_EQ(wakes(), 1u);

    std::vector<std::string> link_lines;
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.message.find("secret-token-77"), std::string::npos) << line.message;
        if (line.target == "plivon_server_lib::sync::ws_client") link_lines.push_back(line.message);
    }
    const std::string connecting = "WS client: connecting to ws://127.0.0.1:" + std::to_string(cloud_.port());
    EXPECT_EQ(std::count(link_lines.begin(), link_lines.end(), connecting), 5);
    EXPECT_EQ(std::count(link_lines.begin(), link_lines.end(), "WS client: connected"), 5);
    EXPECT_EQ(std::count(link_lines.begin(), link_lines.end(), "WS client: server closed connection"), 1);
    EXPECT_EQ(std::count_if(link_lines.begin(), link_lines.end(),
                            [](const std::string& l) { return l.starts_with("WS client: error: "); }),
              2);
    // Each ended connection is followed by the shortest wait.
    EXPECT_EQ(std::count(link_lines.begin(), link_lines.end(), "WS client: reconnecting in 1s"), 4);
}

TEST_F(CloudLink, ARefusedHandshakeIsTriedAgainAndNothingIsAttemptedWithoutAToken) {
    log::Capture capture;
    cloud_.on("GET", kCloudWs, [](const test::FakeRequest&) { return test::FakeResponse::json(401, {}); });
    // No token: no attempt while the waits grow.
    ASSERT_TRUE(test::wait_until([&] { return capture.contains("no cloud token yet, retrying in "); }, 30s));
    EXPECT_TRUE(cloud_.requests().empty());
    sign_in("tok");
    EXPECT_TRUE(test::wait_until([&] { return cloud_.requests_to(kCloudWs).size() >= 3; }, 30s));
    EXPECT_EQ(cloud_.ws_connections(), 0u);

    std::vector<std::uint64_t> waits;  // the no-token waits, then the retries
    std::size_t failures = 0;
    for (const auto& line : capture.lines()) {
        for (const char* head : {"WS client: no cloud token yet, retrying in ", "WS client: reconnecting in "}) {
            if (line.message.starts_with(head)) {
                waits.push_back(std::stoull(line.message.substr(std::string(head).size())));
            }
        }
        if (line.message.starts_with("WS client: connection failed: ")) ++failures;
    }
    EXPECT_GE(failures, 2u);
    // One sequence (doubling up to 300): the token's arrival does not start it over.
    ASSERT_GE(waits.size(), 3u);
    for (std::size_t i = 1; i < waits.size(); ++i) {
        EXPECT_EQ(waits[i], std::min<std::uint64_t>(waits[i - 1] * 2, 300)) << i;
    }
}

TEST(CloudLinkAddress, SchemesBecomeWebSocketSchemesAndTheBackOffDoublesTo300) {
    EXPECT_EQ(sync::cloud_ws_base("https://api.example.test/base"), "wss://api.example.test/base");
    EXPECT_EQ(sync::cloud_ws_base("http://127.0.0.1:8080"), "ws://127.0.0.1:8080");
    EXPECT_EQ(sync::cloud_ws_base("ftp://x"), "ftp://x");
    std::vector<std::uint64_t> waits = {1};
    while (waits.size() < 11) waits.push_back(sync::next_retry_delay(waits.back()));
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
}

}  // namespace
}  // namespace plivon
