// The production router: the catalogue route and the health probe, served
// through build_router with the real access layers.

#include <gtest/gtest.h>

#include "access/access_fixture.hpp"
#include "app/bind_routes.hpp"
#include "runtime/app_state.hpp"
#include "support/http_client.hpp"

namespace plivon::access_test {
namespace {

// Sends real HTTP requests to the router that build_router makes over a test database, and checks
// status, headers and body. One test reads the permission catalogue with and without a signed
// token; the other sets a database flag and shows that the health paths still answer while the
// catalogue refuses. The members build on each other in declaration order: the state takes the
// database's pool, the router takes the state and the client comes from the running server, so
// reordering them would use a member before it is constructed.
class ProductionRouter : public ::testing::Test {
protected:
    Database db_;
    runtime::AppStatePtr state_ = make_state(db_.pool());
    Served served_{app::build_router(state_)};
    test::HttpClient client_ = served_.client();
};

TEST_F(ProductionRouter, PermissionCatalogue) {
    auto anonymous = client_.get("/api/v1/permissions/catalog");
    EXPECT_EQ(anonymous.status, 401u);
    EXPECT_EQ(anonymous.body, "");

    // Any signed-in caller, whatever the permissions.
    auto r = client_.get("/api/v1/permissions/catalog", bearer(sign(claims_for("barista", {"x:y"}))));
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Keys in alphabetical order at every level.
    EXPECT_TRUE(r.body.starts_with(R"({"all_permissions":["menu:view","menu:write",)")) << r.body.substr(0, 80);
    // Matched in the raw text, since lookups by key in the parsed body would pass whatever order
    // the keys came in.
    EXPECT_NE(r.body.find(R"({"name":"Owner","permissions":["menu:view",)"), std::string::npos);
    EXPECT_NE(r.body.find(R"("groups":[{"name":"Menu","permissions":[{"key":"menu:view","label":"View menu items"},)"),
              std::string::npos);

    const auto body = r.json();
    EXPECT_EQ(body["all_permissions"].size(), 81u);
    // Stops the test on a wrong size, because index 21 below is the last of 22 groups.
    ASSERT_EQ(body["groups"].size(), 22u);
    EXPECT_EQ(body["groups"][21]["name"], "Petty Cash");
    EXPECT_EQ(body["groups"][21]["permissions"][0]["label"], "Approve or reject petty cash vouchers");
    ASSERT_EQ(body["default_roles"].size(), 5u);
    const auto& manager = body["default_roles"][1];
    EXPECT_EQ(manager["slug"], "manager");
    EXPECT_EQ(manager["name"], "Manager");
    ASSERT_EQ(manager["permissions"].size(), 65u);
    // Indexes 61 to 64 are the last four of 65, so a permission added or moved earlier in the list
    // shifts them.
    EXPECT_EQ(manager["permissions"][61], "cash_shifts:skip_count");
    EXPECT_EQ(manager["permissions"][62], "holds:release");
    EXPECT_EQ(manager["permissions"][63], "petty_cash:approve");
    EXPECT_EQ(manager["permissions"][64], "stock:manage");
    const auto& cashier = body["default_roles"][4];
    ASSERT_EQ(cashier["permissions"].size(), 31u);
    EXPECT_EQ(cashier["permissions"][30], "holds:release");
    // Array equality also compares order, so the first role must list all 81 keys in the
    // catalogue's own sequence.
    EXPECT_EQ(body["default_roles"][0]["permissions"], body["all_permissions"]);
}

TEST_F(ProductionRouter, HealthAnswersWithoutTokenEvenWhenDeauthorised) {
    db_.exec("INSERT INTO app_settings (key, value) VALUES ('is_deauthorized', 'true')");
    for (const char* path : {"/health", "/api/v1/health"}) {
        // The malformed token would fail any check of it, so a 200 shows that these paths ignore
        // the header.
        auto r = client_.get(path, {{"Authorization", "Bearer nonsense"}});
        EXPECT_EQ(r.status, 200u) << path;
        EXPECT_EQ(r.body, R"({"cash_drawer":true,"non_latin_print":false,"status":"ok"})") << path;
    }
    // The catalogue route is guarded.
    auto refused = client_.get("/api/v1/permissions/catalog", bearer(sign(claims_for("owner"))));
    // The token here is signed, so the answer is 403 and not the 401 that a call without one gets.
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.json()["error"], "COUNTER_DEVICE_MISMATCH");
}

}  // namespace
}  // namespace plivon::access_test
