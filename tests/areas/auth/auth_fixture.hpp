#pragma once
// The real server on loopback (optionally with a fake cloud), one
// organisation with two businesses and outlets, staff members with PINs,
// and direct database access for arranging and checking rows.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/password_hash.hpp"
#include "access/tokens.hpp"
#include "areas/staff/service.hpp"
#include "base/base64.hpp"
#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_server.hpp"

namespace plivon::auth_test {

using namespace std::chrono_literals;

inline const std::string kPin = "4321";

// bcrypt of kPin, made once (each hash costs a quarter of a second).
inline const std::string& pin_hash() {
    static const std::string hash = *access::hash_password(kPin);
    return hash;
}

// The "error" text of a JSON error reply, or the body in angle brackets.
inline std::string error_of(const test::HttpResponse& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("error") || !j["error"].is_string()) return "<" + r.body + ">";
    return j["error"].get<std::string>();
}

// A token in JSON Web Token form with these claims and a dummy signature
// (what the cloud would issue; this server never verifies those).
inline std::string cloud_jwt(const nlohmann::json& claims) {
    return base::base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + base::base64url_encode(claims.dump()) +
           ".c2ln";
}

class AuthFixture : public ::testing::Test {
protected:
    // Starts the server; `with_cloud` points it at a fake cloud.
    void start(bool with_cloud = false, std::optional<std::string> mode = std::string("local")) {
        test::TestServer::Options options;
        if (with_cloud) {
            cloud_ = std::make_unique<test::FakeCloud>();
            options.cloud_url = cloud_->url();
        }
        server_ = std::make_unique<test::TestServer>(options);
        server_->clock().pin(*base::parse_timestamp("2025-03-01T09:15:02.250Z"));
        server_->state()->set_app_mode(std::move(mode));
        client_.emplace(server_->port());
    }

    // org-1 with businesses biz-1 (outlets out-a, out-b) and biz-2 (out-c).
    void seed_tenancy() {
        seed()
            .organization("org-1", "Org One", "2024-01-01 00:00:00")
            .business({.id = "biz-1", .name = "One", .created_at = "2024-01-01 00:00:00"})
            .business({.id = "biz-2", .name = "Two", .type = "bar", .created_at = "2024-02-01 00:00:00"})
            .outlets({{.id = "out-a", .name = "A", .created_at = "2024-01-01 00:00:00"},
                      {.id = "out-b", .name = "B", .created_at = "2024-01-02 00:00:00"},
                      {.id = "out-c", .business = "biz-2", .name = "C"}});
    }

    // A role of biz-1.
    void add_role(const std::string& id, const std::string& slug, const std::optional<std::string>& permissions,
                  const std::optional<std::string>& landing = std::nullopt, const std::string& business = "biz-1") {
        seed().role({.id = id,
                     .name = slug,
                     .slug = slug,
                     .business = business,
                     .permissions = permissions,
                     .landing_page = landing});
    }

    // A staff member of biz-1 with kPin.
    void add_staff(const std::string& id, const std::string& code, const std::optional<std::string>& role_id,
                   const std::optional<std::string>& outlet, const std::optional<std::string>& hash = pin_hash(),
                   const std::string& business = "biz-1") {
        seed().staff({.id = id,
                      .name = "Name of " + id,
                      .code = code,
                      .business = business,
                      .pin_hash = hash,
                      .role_id = role_id,
                      .outlet = outlet});
    }
    test::Seed seed() { return test::Seed(server_->pool()); }

    std::string token_for(const std::string& sub, const std::string& role, std::int64_t days = 1,
                          std::optional<std::string> outlet = std::string("out-a"),
                          std::optional<std::string> device = std::nullopt, const std::string& business = "biz-1",
                          const std::string& org = "org-1") {
        return test::token_for(*server_, {.role = role,
                                          .business = business,
                                          .outlet = std::move(outlet),
                                          .sub = sub,
                                          .device = std::move(device),
                                          .organization = org,
                                          .days = days});
    }
    // The claims of a token this server signed (expiry not checked).
    access::Claims claims_of(const std::string& token) {
        auto c = access::decode_token_with_grace(token, server_->state()->jwt_secret, server_->clock().now());
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
        return c.value_or(access::Claims{});
    }

    template <class... A>
    void run(std::string_view sql, const A&... args) {
        auto r = server_->pool().execute(sql, args...);
        ASSERT_TRUE(r.has_value()) << r.error().text() << " in " << sql;
    }
    template <class T = std::string, class... A>
    std::optional<T> scalar(std::string_view sql, const A&... args) {
        auto v = server_->pool().query_one<T>(sql, args...);
        EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
        return v ? *v : std::nullopt;
    }
    std::int64_t count(std::string_view sql) { return scalar<std::int64_t>(sql).value_or(-1); }
    std::optional<std::string> state_key(std::string_view key) {
        return runtime::cloud_state_get(server_->pool(), key);
    }
    void cloud_state_set_raw(std::string_view key, std::string_view value) {
        runtime::cloud_state_set(server_->pool(), key, value);
    }

    test::HttpResponse post(const std::string& path, const std::string& body,
                            const std::optional<std::string>& bearer = std::nullopt) {
        client_->set_bearer(bearer);
        return client_->post_json("/api/v1" + path, body);
    }
    test::HttpResponse get(const std::string& path, const std::optional<std::string>& bearer = std::nullopt) {
        client_->set_bearer(bearer);
        return client_->get("/api/v1" + path);
    }

    void TearDown() override {
        client_.reset();
        server_.reset();
        cloud_.reset();
    }

    std::unique_ptr<test::FakeCloud> cloud_;
    std::unique_ptr<test::TestServer> server_;
    std::optional<test::HttpClient> client_;
};

}  // namespace plivon::auth_test
