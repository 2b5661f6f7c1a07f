#pragma once
// The real server on loopback with the fake cloud answering the outlet
// snapshot, and helpers that start a download through the local API and wait
// for its end through the public progress route.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "runtime/app_state.hpp"
#include "support/fake_cloud.hpp"
#include "support/staff_fixture.hpp"
#include "support/wait.hpp"

namespace plivon::bootstrap_test {

using nlohmann::json;

// A token shaped like the cloud's (header.claims.signature); nothing here
// checks its signature.
inline std::string cloud_token(const json& claims) {
    return base::base64url_encode(R"({"alg":"HS256"})") + "." + base::base64url_encode(claims.dump()) + ".sig";
}

class BootstrapFixture : public staff_test::ServerFixture {
protected:
    test::TestServer::Options server_options() override {
        test::TestServer::Options o;
        o.cloud_url = cloud_.url();
        return o;
    }

    void SetUp() override {
        ServerFixture::SetUp();
        store_token(cloud_token({{"sub", "owner"}, {"organization_id", "org-1"}}));
    }

    void store_token(const std::string& token) {
        run("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('cloud_auth_token', ?)", token);
        server_->state()->set_cloud_token(std::nullopt);
    }

    void serve(const std::string& body) {
        cloud_.on("GET", "/api/v1/sync/bootstrap",
                  [body](const test::FakeRequest&) { return test::FakeResponse::text(200, body, "application/json"); });
    }

    // The progress as the public route answers it (no token).
    json progress() {
        test::HttpClient anonymous(server_->port());
        auto r = anonymous.get("/api/v1/sync/bootstrap/progress");
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.status == 200 ? r.json() : json::object();
    }

    // Waits for the running download to end and give its slot back.
    json wait_done() {
        const bool ended = test::wait_until([&] { return !server_->state()->bootstrap_progress->run_claimed(); },
                                            std::chrono::seconds(60));
        EXPECT_TRUE(ended) << "the download did not end";
        return progress();
    }

    // One whole download of `snapshot` through the start route.
    json bootstrap(const json& snapshot, const std::string& outlet = "out-1") {
        serve(snapshot.dump());
        auto r = client_->get("/api/v1/sync/bootstrap?outlet_id=" + outlet);
        EXPECT_EQ(r.status, 202u) << r.body;
        return wait_done();
    }

    test::FakeCloud cloud_;
};

// The smallest snapshot a till can work with: its outlet.
inline json outlet_snapshot(json global = json::object(), const json& outlet_extra = json::object()) {
    json outlet = {{"outlet", json::array({{{"id", "out-1"}, {"name", "Main"}}})}};
    if (outlet_extra.is_object()) outlet.update(outlet_extra);
    if (!global.is_object()) global = json::object();
    return json{{"global", std::move(global)}, {"outlet", std::move(outlet)}};
}

}  // namespace plivon::bootstrap_test
