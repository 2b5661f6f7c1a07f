#pragma once
// The real server on loopback with two businesses (org-1 with biz-1 and
// biz-2, no outlets yet), tokens for callers of either, the builders of
// support/builders.hpp, and direct database access for arranging and
// checking rows.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "support/builders.hpp"
#include "support/test_server.hpp"

namespace plivon::staff_test {

class ServerFixture : public ::testing::Test {
protected:
    // What a fixture needs of its server beyond the defaults (a cloud address, say).
    virtual test::TestServer::Options server_options() { return {}; }

    void SetUp() override {
        server_ = std::make_unique<test::TestServer>(server_options());
        pin("2025-03-01T09:15:02.1234567Z");
        seed().two_businesses();
        client_.emplace(server_->port());
        as("owner");
    }
    void TearDown() override {
        client_.reset();
        server_.reset();
    }

    // Pins the server's clock at a timestamp ("2025-03-14T10:00:00Z").
    void pin(const char* at) { server_->clock().pin(*base::parse_timestamp(at)); }

    // Rows written straight into the server's database.
    test::Seed seed() { return test::Seed(server_->pool()); }

    // Signs the client's requests as a caller with this role (at out-1).
    void as(const std::string& role, std::vector<std::string> permissions = {}, const std::string& business = "biz-1") {
        as(test::Caller{.role = role, .permissions = std::move(permissions), .business = business});
    }
    void as(const test::Caller& caller) { client_->set_bearer(token(caller)); }
    // A token of the caller, for clients of other threads.
    std::string token(const test::Caller& caller) { return test::token_for(*server_, caller); }
    // A token of the owner of biz-1 at out-1.
    std::string owner_token() { return token({}); }
    // Pairs the terminal with the cloud and binds it to an outlet.
    void pair_to(const std::string& outlet) { seed().paired_terminal(outlet); }

    template <class... A>
    void run(std::string_view sql, const A&... args) {
        auto r = server_->pool().execute(sql, args...);
        ASSERT_TRUE(r.has_value()) << r.error().text() << " in " << sql;
    }
    // For a test that holds a pooled connection itself: the pool refuses the
    // same thread a second one.
    template <class... A>
    static void run_on(db::Connection& conn, std::string_view sql, const A&... args) {
        auto r = conn.execute(sql, args...);
        ASSERT_TRUE(r.has_value()) << r.error().text() << " in " << sql;
    }
    template <class... A>
    std::int64_t count(std::string_view sql, const A&... args) {
        auto n = server_->pool().query_scalar<std::int64_t>(sql, args...);
        EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().text());
        return n ? *n : -1;
    }
    template <class T = std::string, class... A>
    std::optional<T> scalar(std::string_view sql, const A&... args) {
        auto v = server_->pool().query_one<T>(sql, args...);
        EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
        return v ? *v : std::nullopt;
    }
    std::int64_t outbox(std::string_view type, std::string_view id, std::string_view op) {
        auto n = server_->pool().query_scalar<std::int64_t>(
            "SELECT COUNT(*) FROM pending_sync WHERE entity_type = ? AND entity_id = ? AND operation = ?", type, id,
            op);
        return n ? *n : -1;
    }
    std::int64_t outbox_of(std::string_view type) {
        auto n = server_->pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM pending_sync WHERE entity_type = ?",
                                                            type);
        return n ? *n : -1;
    }

    test::HttpClient& http() { return *client_; }
    test::HttpResponse get(const std::string& path) { return http().get("/api/v1" + path); }
    test::HttpResponse post(const std::string& path, const std::string& body) {
        return http().post_json("/api/v1" + path, body);
    }
    test::HttpResponse put(const std::string& path, const std::string& body) {
        return http().put_json("/api/v1" + path, body);
    }
    test::HttpResponse del(const std::string& path) { return http().request("DELETE", "/api/v1" + path); }

    std::unique_ptr<test::TestServer> server_;
    std::optional<test::HttpClient> client_;
};

// The "error" text of a JSON error reply.
inline std::string error_of(const test::HttpResponse& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("error")) return "<" + r.body + ">";
    return j["error"].get<std::string>();
}

}  // namespace plivon::staff_test
