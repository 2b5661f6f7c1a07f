#pragma once
// The real server on loopback with two businesses, outlets in UTC, a few
// items, tokens for callers of either business, and direct database access
// for arranging and checking rows.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/tokens.hpp"
#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "support/test_server.hpp"

namespace plivon::inventory_test {

class InventoryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<test::TestServer>();
        pin("2025-03-14T10:00:00Z");
        run("INSERT INTO organizations (id, name) VALUES ('org-1', 'Org')");
        for (const char* business : {"biz-1", "biz-2"}) {
            run("INSERT INTO businesses (id, organization_id, name, business_type) VALUES (?, 'org-1', ?, 'cafe')",
                std::string(business), std::string(business));
        }
        // Outlets keep UTC so that a business day ends at midnight UTC.
        run("INSERT INTO outlets (id, business_id, name, timezone) VALUES ('out-1', 'biz-1', 'Main', 'UTC')");
        run("INSERT INTO outlets (id, business_id, name, timezone) VALUES ('out-2', 'biz-1', 'Second', 'UTC')");
        run("INSERT INTO outlets (id, business_id, name, timezone) VALUES ('out-9', 'biz-2', 'Other', 'UTC')");
        item("bread", "Bread", "pcs", true);
        item("cake", "Cake", "pcs", true);
        item("milk", "Milk", "l", false);
        client_.emplace(server_->port());
        as("owner");
    }
    void TearDown() override {
        client_.reset();
        server_.reset();
    }

    void pin(const char* at) { server_->clock().pin(*base::parse_timestamp(at)); }

    void item(const std::string& id, const std::string& name, const std::string& unit, bool daily,
              const std::string& business = "biz-1") {
        run("INSERT INTO items (id, business_id, name, unit, daily_item) VALUES (?, ?, ?, ?, ?)", id, business, name,
            unit, daily ? 1 : 0);
    }
    // A real level (stamped with a time, not the placeholder).
    void level(const std::string& item_id, double quantity, const std::string& outlet = "out-1",
               const std::string& business = "biz-1", const std::string& updated_at = "2025-03-14T08:00:00Z") {
        run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit, updated_at) "
            "VALUES (?, ?, ?, ?, ?, 'pcs', ?)",
            "lvl-" + outlet + "-" + item_id, business, outlet, item_id, quantity, updated_at);
    }
    double level_of(const std::string& item_id, const std::string& outlet = "out-1") {
        auto q = server_->pool().query_scalar<double>(
            "SELECT current_quantity FROM inventory_levels WHERE outlet_id = ? AND item_id = ?", outlet, item_id);
        EXPECT_TRUE(q.has_value()) << item_id;
        return q ? *q : -9999;
    }

    // Signs the client's requests as a caller with this role.
    void as(const std::string& role, std::vector<std::string> permissions = {}, const std::string& business = "biz-1",
            std::optional<std::string> outlet = std::string("out-1"), const std::string& sub = "") {
        access::Claims c = access::new_claims(sub.empty() ? "user-" + role : sub, "org-1", business, outlet, role,
                                              std::nullopt, 1, server_->clock().now());
        c.permissions = std::move(permissions);
        auto token = access::sign_token(c, server_->state()->jwt_secret);
        ASSERT_TRUE(token.has_value());
        client_->set_bearer(*token);
    }
    // Pairs the terminal with the cloud and binds it to an outlet.
    void pair_to(const std::string& outlet) {
        run("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('device_id', 'dev-1')");
        run("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('device_secret', 'secret')");
        run("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('selected_outlet_id', ?)", outlet);
    }

    template <class... A>
    void run(std::string_view sql, const A&... args) {
        auto r = server_->pool().execute(sql, args...);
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
    std::int64_t outbox(std::string_view type, std::string_view id) {
        return count("SELECT COUNT(*) FROM pending_sync WHERE entity_type = ? AND entity_id = ?", type, id);
    }

    test::HttpClient& http() { return *client_; }
    test::HttpResponse get(const std::string& path) { return http().get("/api/v1" + path); }
    test::HttpResponse post(const std::string& path, const std::string& body) {
        return http().post_json("/api/v1" + path, body);
    }
    test::HttpResponse put(const std::string& path, const std::string& body) {
        return http().put_json("/api/v1" + path, body);
    }
    test::HttpResponse patch(const std::string& path, const std::string& body) {
        return http().request("PATCH", "/api/v1" + path, body, {{"Content-Type", "application/json"}});
    }

    std::unique_ptr<test::TestServer> server_;
    std::optional<test::HttpClient> client_;
};

}  // namespace plivon::inventory_test
