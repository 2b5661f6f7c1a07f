#pragma once
// Small builders shared by the access-control tests: a migrated database, a
// shared state with a pinned clock, tokens, and a router served on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/tokens.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/app_state.hpp"
#include "support/builders.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace plivon::access_test {

using namespace std::chrono_literals;
using access::Claims;
using runtime::AppState;
using runtime::AppStatePtr;

inline constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// 2025-03-01T10:00:00.250Z: a fraction of a second, so whole-second rounding shows.
inline const access::TokenTime kNow = access::TokenTime(std::chrono::seconds(1740823200)) + 250ms;
inline constexpr std::int64_t kNowSeconds = 1740823200;

// A migrated database in a temporary folder, with one organisation and two
// businesses ("biz-1", "biz-2").
class Database {
public:
    Database() {
        auto pool = db::open_pool(dir_ / "plivon.db");
        if (!pool) throw std::runtime_error(pool.error());
        pool_ = *pool;
        auto migrated = db::run_migrations(pool_);
        if (!migrated) throw std::runtime_error(migrated.error());
        test::Seed(*pool_).two_businesses();
    }
    ~Database() {
        if (pool_) pool_->close();
    }

    template <class... Args>
    void exec(std::string_view sql, const Args&... args) {
        auto r = pool_->execute(sql, args...);
        if (!r) throw std::runtime_error(std::string(sql) + ": " + r.error().text());
    }

    // A role named after its slug, stamped 2020-01-01 00:00:00; `permissions`
    // is stored as it stands (none: NULL).
    void add_role(const std::string& id, const std::string& business, const std::string& slug,
                  const std::optional<std::string>& permissions) {
        exec(
            "INSERT INTO roles (id, business_id, name, slug, permissions, updated_at) "
            "VALUES (?, ?, ?, ?, ?, '2020-01-01 00:00:00')",
            id, business, slug, slug, permissions);
    }

    const std::shared_ptr<db::DbPool>& pool() const { return pool_; }

private:
    test::TempDir dir_;
    std::shared_ptr<db::DbPool> pool_;
};

inline runtime::AppStatePtr make_state(std::shared_ptr<db::DbPool> pool) {
    auto state = std::make_shared<runtime::AppState>();
    state->pool = std::move(pool);
    state->jwt_secret = std::string(kSecret);
    state->clock.pin(kNow);
    return state;
}

// Claims of a caller of business biz-1, issued now for one day.
inline access::Claims claims_for(std::string role, std::vector<std::string> permissions = {},
                                 std::string sub = "user-1") {
    access::Claims c = access::new_claims(std::move(sub), "org-1", "biz-1", std::string("out-1"), std::move(role),
                                          std::nullopt, 1, kNow);
    c.permissions = std::move(permissions);
    return c;
}

inline std::string sign(const access::Claims& c, std::string_view secret = kSecret) {
    auto token = access::sign_token(c, secret);
    if (!token) throw std::runtime_error(token.error());
    return *token;
}

inline test::HeaderList bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// A router served over loopback until the object goes.
class Served {
public:
    explicit Served(std::shared_ptr<http::Router> router) : router_(std::move(router)) {
        http::HttpServer::Options options;
        options.io_threads = 2;
        http_ = std::make_unique<http::HttpServer>(router_, options);
        auto bound = http::try_bind(http_->io_context(), "127.0.0.1", 0);
        if (!bound) throw std::runtime_error(bound.error());
        http_->serve(std::move(*bound));
    }
    ~Served() { http_->stop(); }
    test::HttpClient client() const { return test::HttpClient(http_->port()); }
    std::uint16_t port() const { return http_->port(); }

private:
    std::shared_ptr<http::Router> router_;
    std::unique_ptr<http::HttpServer> http_;
};

}  // namespace plivon::access_test
