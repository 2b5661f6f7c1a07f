// A signed-in cashier's token after the outlet download and the business
// wipe change the member's row: refused from the next request on when the
// download deactivates or deletes the member, or when the wipe removes it,
// also after a download without the member and after a restart; the owner's
// token goes on working throughout.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "access/password_hash.hpp"
#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/ws_client.hpp"
#include "sync/bootstrap/fixture.hpp"

namespace plivon::bootstrap_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPin = "4321";
constexpr const char* kPinnedAt = "2025-03-01T09:15:02.1234567Z";

// bcrypt of kPin, made once (each hash costs a quarter of a second).
const std::string& pin_hash() {
    static const std::string hash = *access::hash_password(kPin);
    return hash;
}

class MemberTokens : public BootstrapFixture {
protected:
    // The data folder outlives a server, so the test can start another on it.
    test::TestServer::Options server_options() override {
        test::TestServer::Options o = BootstrapFixture::server_options();
        o.data_dir = data_.path();
        return o;
    }

    void SetUp() override {
        BootstrapFixture::SetUp();
        seed().outlet({}).role({.id = "r-cash",
                                .name = "Cashier",
                                .slug = "cashier",
                                .permissions = R"(["orders:view","orders:create"])"});
        seed().staff({.id = "s-cash",
                      .name = "Asha",
                      .code = "0042",
                      .pin_hash = pin_hash(),
                      .role_id = "r-cash",
                      .outlet = "out-1"});
    }
    void TearDown() override {
        if (dispatcher_) dispatcher_->stop();
        dispatcher_.reset();
        BootstrapFixture::TearDown();
    }

    // The cashier's token from a PIN sign-in at this till.
    std::string sign_in() {
        test::HttpClient till(server_->port());
        auto r = till.post_json(
            "/api/v1/auth/pin/login",
            json{{"quick_code", "0042"}, {"pin", kPin}, {"business_id", "biz-1"}, {"outlet_id", "out-1"}}.dump());
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.status == 200 ? r.json().value("token", "") : "";
    }

    // The status of a list and of a new order with `token`.
    unsigned list_orders(const std::string& token) {
        test::HttpClient till(server_->port());
        till.set_bearer(token);
        return till.get("/api/v1/orders").status;
    }
    unsigned create_order(const std::string& token) {
        test::HttpClient till(server_->port());
        till.set_bearer(token);
        const json order = {{"items", json::array({{{"item_name", "Tea"}, {"quantity", 1}, {"unit_price", 10}}})}};
        auto r = till.post_json("/api/v1/orders", order.dump());
        EXPECT_TRUE(r.status == 201u || r.body.empty()) << r.body;
        return r.status;
    }

    // The snapshot of out-1 with these staff members.
    static json snapshot_with(const json& members) { return outlet_snapshot({}, {{"staff_members", members}}); }
    static json cashier(const json& extra) {
        json row = {{"id", "s-cash"},
                    {"display_name", "Asha"},
                    {"quick_code", "0042"},
                    {"pin_hash", pin_hash()},
                    {"role_id", "r-cash"},
                    {"created_at", "2025-01-01T00:00:00Z"},
                    {"updated_at", "2025-02-01T00:00:00Z"}};
        row.update(extra);
        return row;
    }

    void expect_downloaded(const json& done) { EXPECT_EQ(done.value("status", ""), "complete") << done.dump(); }

    commands::Outcome command(const std::string& name, const json& args = json::object()) {
        if (!dispatcher_) {
            server_->shell().manage(server_->state());
            dispatcher_.emplace(server_->shell());
        }
        auto o = test::call(*dispatcher_, name, args);
        EXPECT_TRUE(o.has_value()) << name;
        return o.value_or(commands::Outcome{});
    }

    // Stops the server and starts another on the same data folder, its
    // clock pinned where the first one's was.
    void restart() {
        if (dispatcher_) dispatcher_->stop();
        dispatcher_.reset();
        client_.reset();
        server_.reset();
        server_ = std::make_unique<test::TestServer>(server_options());
        pin(kPinnedAt);
        client_.emplace(server_->port());
        as("owner");
    }

    test::TempDir data_;
    std::optional<commands::Dispatcher> dispatcher_;
};

TEST_F(MemberTokens, AMemberTheDownloadDeactivatesIsRefusedFromTheNextRequestOn) {
    const std::string token = sign_in();
    ASSERT_EQ(list_orders(token), 200u);
    ASSERT_EQ(create_order(token), 201u);
    test::WsClient socket(server_->port(), "/ws?token=" + token);
    ASSERT_TRUE(socket.open()) << socket.handshake().status << " " << socket.handshake().body;

    expect_downloaded(bootstrap(snapshot_with(json::array({cashier({{"is_active", false}})}))));
    EXPECT_EQ(scalar<std::int64_t>("SELECT is_active FROM staff_members WHERE id = 's-cash'"), 0);

    EXPECT_EQ(list_orders(token), 401u);
    EXPECT_EQ(create_order(token), 401u);
    socket.drain_until_end(10s);
    EXPECT_TRUE(socket.ended());
    EXPECT_EQ(socket.close_code(), 1008);
    EXPECT_EQ(get("/orders").status, 200u) << "the owner's token";
}

TEST_F(MemberTokens, AMemberTheCloudDeletedStaysDeletedAfterTheDownload) {
    const std::string token = sign_in();
    ASSERT_EQ(list_orders(token), 200u);

    expect_downloaded(bootstrap(snapshot_with(json::array({cashier({{"deleted_at", "2025-02-20T08:00:00Z"}})}))));
    EXPECT_EQ(scalar("SELECT deleted_at FROM staff_members WHERE id = 's-cash'"), "2025-02-20T08:00:00Z");

    EXPECT_EQ(list_orders(token), 401u);
    EXPECT_EQ(create_order(token), 401u);
    // The member's row is the cloud's: a download that brings it back live
    // lets the member in again.
    expect_downloaded(bootstrap(snapshot_with(json::array({cashier(json::object())}))));
    EXPECT_EQ(list_orders(token), 200u);
}

TEST_F(MemberTokens, AMemberTheWipeRemovedIsRefusedAfterADownloadWithoutThemAndAfterARestart) {
    const std::string token = sign_in();
    ASSERT_EQ(list_orders(token), 200u);
    ASSERT_EQ(create_order(token), 201u);

    // What the till queued has reached the cloud.
    run("DELETE FROM pending_sync");
    const commands::Outcome wiped = command("clear_business_data");
    ASSERT_TRUE(wiped.ok) << wiped.json;
    ASSERT_EQ(count("SELECT COUNT(*) FROM staff_members"), 0);
    ASSERT_EQ(count("SELECT COUNT(*) FROM staff_login_events"), 0);
    EXPECT_EQ(list_orders(token), 401u);

    // The next business's download, which does not hold the member.
    expect_downloaded(bootstrap(outlet_snapshot()));
    EXPECT_EQ(list_orders(token), 401u);
    EXPECT_EQ(create_order(token), 401u);
    EXPECT_EQ(create_order(owner_token()), 201u);

    restart();
    EXPECT_EQ(list_orders(token), 401u);
    EXPECT_EQ(create_order(token), 401u);
    EXPECT_EQ(list_orders(owner_token()), 200u);
}

}  // namespace
}  // namespace plivon::bootstrap_test
