/*
 * Signs access tokens for made-up callers and writes the rows a test starts from straight into the
 * database through its pool. A caller becomes claims, then a token signed with the running
 * server's own secret, then a client that carries it as its bearer. The seeding methods pass their
 * SQL and values through one checked helper and return the seed itself, so calls chain in the
 * order written.
 */
#include "support/builders.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/claims.hpp"
#include "access/tokens.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace plivon::test {

std::string token_for(const TestServer& server, const Caller& caller) {
    // An empty sub is made from the role: "cashier" gives "user-cashier". The time comes from the
    // server's clock, so a test that sets that clock gets tokens dated by it.
    access::Claims claims = access::new_claims(caller.sub.empty() ? "user-" + caller.role : caller.sub,
                                               caller.organization, caller.business, caller.outlet, caller.role,
                                               caller.device, caller.days, server.clock().now());
    // Must be set before signing, as the token is made from the claims as they stand then.
    claims.permissions = caller.permissions;
    auto token = access::sign_token(claims, server.state()->jwt_secret);
    EXPECT_TRUE(token.has_value()) << (token ? "" : token.error());
    // A failed signing marks the test failed but still returns, with an empty token.
    return token.value_or("");
}

HttpClient client_as(const TestServer& server, const Caller& caller) {
    HttpClient client(server.port());
    client.set_bearer(token_for(server, caller));
    return client;
}

// Defined here and not in the header, so only this file can instantiate it implicitly.
template <class... A>
void Seed::run(std::string_view sql, const A&... args) {
    auto r = pool_.execute(sql, args...);
    // ASSERT_TRUE returns from this helper only: the calling method still returns the seed, and
    // later calls of the chain still run.
    ASSERT_TRUE(r.has_value()) << r.error().text() << " in " << sql;
}

// A timestamp not given is the column's default, datetime('now').
Seed& Seed::organization(const std::string& id, const std::string& name, const std::optional<std::string>& created_at) {
    run("INSERT INTO organizations (id, name, created_at) VALUES (?, ?, COALESCE(?, datetime('now')))", id, name,
        created_at);
    return *this;
}

Seed& Seed::business(const Business& b) {
    run("INSERT INTO businesses (id, organization_id, name, business_type, created_at) "
        "VALUES (?, ?, ?, ?, COALESCE(?, datetime('now')))",
        b.id, b.organization, b.name, b.type, b.created_at);
    return *this;
}

Seed& Seed::two_businesses() {
    return organization().business({.id = "biz-1", .name = "One"}).business({.id = "biz-2", .name = "Two"});
}

// Each timestamp falls back by itself: with only created_at given, updated_at is still the present
// time.
Seed& Seed::outlet(const Outlet& o) {
    run("INSERT INTO outlets (id, business_id, name, timezone, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, COALESCE(?, datetime('now')), COALESCE(?, datetime('now')))",
        o.id, o.business, o.name, o.timezone, o.created_at, o.updated_at);
    return *this;
}

Seed& Seed::outlets(const std::vector<Outlet>& list) {
    for (const Outlet& o : list) outlet(o);
    return *this;
}

Seed& Seed::staff(const StaffMember& s) {
    run("INSERT INTO staff_members (id, business_id, name, staff_code, pin_hash, role_id, outlet_id, user_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        s.id, s.business, s.name, s.code, s.pin_hash, s.role_id, s.outlet, s.user_id);
    return *this;
}

Seed& Seed::role(const Role& r) {
    run("INSERT INTO roles (id, business_id, name, slug, permissions, default_landing_page) VALUES (?, ?, ?, ?, ?, ?)",
        r.id, r.business, r.name, r.slug, r.permissions, r.landing_page);
    return *this;
}

Seed& Seed::paired_terminal(const std::string& outlet, const std::string& device_id, const std::string& secret) {
    // The outlet is the first parameter but is bound last, to match the order of the keys.
    run("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('device_id', ?), ('device_secret', ?), "
        "('selected_outlet_id', ?)",
        device_id, secret, outlet);
    return *this;
}

}  // namespace plivon::test
