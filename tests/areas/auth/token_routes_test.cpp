// Token refresh, outlet selection, the session and the business list.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "access/permissions.hpp"
#include "auth_fixture.hpp"
#include "base/time_format.hpp"
#include "runtime/keys.hpp"
#include "support/http_client.hpp"

namespace plivon::auth_test {
namespace {

// An unknown slug falls back to the cashier's permissions. The list is a copy, so sorting it
// leaves the template as it was. Sorting is needed because the tests compare vectors, where order
// counts, and expect the server's template lists in ascending order.
std::vector<std::string> sorted_template(const std::string& slug) {
    auto list = access::find_role_template(slug) ? access::find_role_template(slug)->permissions
                                                 : access::cashier_permissions();
    std::sort(list.begin(), list.end());
    return list;
}

class TokenRoutes : public AuthFixture {
protected:
    // The user's name is NULL on purpose: the session test expects the email in its place. r-admin
    // is stored without a permission list, unlike the other two roles. The tests make their tokens
    // directly with token_for, so the password 'x' is never used to sign in.
    void SetUp() override {
        start();
        seed_tenancy();
        run("INSERT INTO users (id, email, password, name) VALUES ('u-1', 'boss@example.com', 'x', NULL)");
        add_role("r-waiter", "waiter", R"(["orders:create"])");
        add_role("r-chef", "chef", R"(["kitchen:view"])");
        add_role("r-admin", "admin", std::nullopt);
        add_staff("s-1", "AB12", "r-waiter", "out-a");
        add_staff("s-2", "ADM", "r-admin", "out-a");
    }
    test::HttpResponse refresh(const std::string& token) { return post("/auth/refresh", "", token); }
};

TEST_F(TokenRoutes, RefreshLifetimeFollowsTheRoleReadNow) {
    // token_role is what the presented token claims, while role and days are what the new token
    // must carry.
    struct Case {
        std::string sub;
        std::string token_role;
        std::string role;
        std::int64_t days;
    };
    const std::vector<Case> cases{
        {"s-1", "waiter", "waiter", 1},
        {"s-2", "waiter", "admin", 30},   // the role read now, not the token's
        {"u-1", "owner", "owner", 30},
        {"u-1", "manager", "manager", 1},  // a user keeps the token's role
    };
    for (const auto& c : cases) {
        // The presented token lives one day, so the 30 days expected for s-2 and the owner cannot
        // have been copied from it. The outlet and device are set to values of their own so that
        // their passage into the new token can be seen.
        auto r = refresh(token_for(c.sub, c.token_role, 1, std::string("out-b"), std::string("dev-9")));
        ASSERT_EQ(r.status, 200u) << c.sub << " " << r.body;
        // The first 15 characters are the opening brace, the quoted key and the colon, which
        // proves that permissions comes first in the raw text. The parsed JSON would not show
        // that.
        EXPECT_EQ(r.body.substr(0, 15), R"({"permissions":)");
        const auto claims = claims_of(r.json()["token"]);
        EXPECT_EQ(claims.role, c.role);
        EXPECT_EQ(r.json()["role"], c.role);
        // For s-2 the token says waiter but the database says admin, so the difference must be 30
        // * 86400 = 2592000 seconds. For s-1 it is 86400.
        EXPECT_EQ(claims.exp - claims.iat, c.days * 86400) << c.sub << " " << c.token_role;
        // Compared with the server's own clock, which the tests can pin, and not with the
        // machine's time.
        EXPECT_EQ(claims.iat, base::unix_seconds(server_->clock().now()));
        EXPECT_EQ(claims.outlet_id, "out-b");
        EXPECT_EQ(claims.device_id, "dev-9");
        // The list in the reply and the one inside the token must agree, order included.
        EXPECT_EQ(claims.permissions, r.json()["permissions"].get<std::vector<std::string>>());
    }
    EXPECT_EQ(claims_of(refresh(token_for("u-1", "owner")).json()["token"]).permissions, sorted_template("owner"));
    // No outlet or device in: none out.
    const auto bare = claims_of(refresh(token_for("s-1", "waiter", 1, std::nullopt)).json()["token"]);
    EXPECT_FALSE(bare.outlet_id);
    EXPECT_FALSE(bare.device_id);
}

TEST_F(TokenRoutes, RefreshReadsTheRoleAgain) {
    // The same token is presented at every step, so any change in the replies comes from the
    // database and not from the token.
    const auto token = token_for("s-1", "waiter");
    run("UPDATE roles SET permissions = '[\"orders:create\",\"orders:view\"]' WHERE id = 'r-waiter'");
    EXPECT_EQ(refresh(token).json()["permissions"], nlohmann::json::array({"orders:create", "orders:view"}));
    // role_id now holds the slug 'chef' and not the id 'r-chef'. The role must be found that way
    // too.
    run("UPDATE staff_members SET role_id = 'chef' WHERE id = 's-1'");  // by slug
    auto r = refresh(token);
    EXPECT_EQ(r.json()["role"], "chef");
    EXPECT_EQ(r.json()["permissions"], nlohmann::json::array({"kitchen:view"}));
    // A stored list that cannot be parsed as JSON gives no permissions at all; it does not fall
    // back to a template.
    run("UPDATE roles SET permissions = 'nonsense' WHERE id = 'r-chef'");
    EXPECT_EQ(refresh(token).json()["permissions"], nlohmann::json::array());
}

TEST_F(TokenRoutes, RefreshGraceAndBadTokens) {
    const auto issued = server_->clock().now();
    const auto token = token_for("s-1", "waiter");  // expires a day after `issued`
    // Day 14 after issue is 13 days past the expiry, still accepted. The next step, 15 days past
    // it, is refused, so the grace period ends somewhere between the two.
    server_->clock().pin(issued + std::chrono::days(1) + std::chrono::days(13));
    EXPECT_EQ(refresh(token).status, 200u);
    server_->clock().pin(issued + std::chrono::days(1) + std::chrono::days(15));
    auto late = refresh(token);
    EXPECT_EQ(late.status, 401u);
    EXPECT_EQ(late.body, "");
    // The clock goes back so that the token is valid again, and the refusals below come from its
    // form and not from its age.
    server_->clock().pin(issued);

    EXPECT_EQ(refresh(token + "x").status, 401u);
    // The client's own bearer is cleared, so the header written by hand is the one sent, and the
    // last request carries none. The scheme in lower case is refused although the token behind it
    // is good. These calls bypass post(), hence the full path.
    client_->set_bearer(std::nullopt);
    EXPECT_EQ(client_->request("POST", "/api/v1/auth/refresh", "", {{"Authorization", "bearer " + token}}).status,
              401u);
    EXPECT_EQ(client_->request("POST", "/api/v1/auth/refresh").status, 401u);
}

TEST_F(TokenRoutes, RefreshIsRefusedForAccountsThatWentAway) {
    const auto staff_token = token_for("s-1", "waiter");
    // The token was issued while the member was active. Deactivation takes effect on the next
    // request, without waiting for the token to expire.
    run("UPDATE staff_members SET is_active = 0 WHERE id = 's-1'");
    auto inactive = refresh(staff_token);
    EXPECT_EQ(inactive.status, 401u);
    EXPECT_EQ(inactive.body, R"({"error":"This account is no longer active"})");
    // Protected routes refuse with an empty 401; the refresh route still
    // answers with its own text.
    EXPECT_EQ(get("/auth/session", staff_token).status, 401u);
    // The two refusals are told apart by body: the same token gets an empty 401 here and a message
    // from the refresh just below.
    EXPECT_EQ(get("/auth/session", staff_token).body, "");
    EXPECT_EQ(refresh(staff_token).body, R"({"error":"This account is no longer active"})");

    const auto deleted_token = token_for("s-2", "admin");
    run("UPDATE staff_members SET deleted_at = '2025-01-01' WHERE id = 's-2'");
    auto deleted = refresh(deleted_token);
    EXPECT_EQ(deleted.status, 401u);
    EXPECT_EQ(error_of(deleted), "This account no longer exists");
    // Soft-deleted (as a cloud pull delivers a removal): refused on protected
    // routes too.
    EXPECT_EQ(get("/auth/session", deleted_token).status, 401u);
    EXPECT_EQ(error_of(refresh(deleted_token)), "This account no longer exists");

    // A user whose row is gone altogether gets the same text as a staff member whose row is still
    // there with deleted_at set.
    const auto owner_token = token_for("u-1", "owner");
    run("DELETE FROM users WHERE id = 'u-1'");
    EXPECT_EQ(error_of(refresh(owner_token)), "This account no longer exists");
}

TEST_F(TokenRoutes, SelectOutletOfTheOwnBusinessOnly) {
    const auto owner = token_for("u-1", "owner", 30, std::nullopt, std::string("dev-1"));
    // out-c is not an outlet of the token's business. The answer is a plain "not found", and the
    // state key checked below shows that a refused choice stores nothing.
    auto other = post("/auth/select-outlet", R"({"outlet_id":"out-c"})", owner);
    EXPECT_EQ(other.status, 404u);
    EXPECT_EQ(other.body, R"({"error":"Outlet not found"})");
    EXPECT_FALSE(state_key(runtime::keys::kSelectedOutletId));

    // Text after the closing brace of the JSON body is tolerated, and the request still succeeds.
    auto r = post("/auth/select-outlet", R"({"outlet_id":"out-b"} trailing)", owner);
    ASSERT_EQ(r.status, 200u) << r.body;
    // Ten characters, up to the quote that opens the token's text, so token is the first key of
    // the raw reply.
    EXPECT_EQ(r.body.substr(0, 10), R"({"token":")");
    const auto claims = claims_of(r.json()["token"]);
    EXPECT_EQ(claims.outlet_id, "out-b");
    // Choosing an outlet replaces the outlet alone: the device of the presented token is carried
    // into the new one.
    EXPECT_EQ(claims.device_id, "dev-1");
    EXPECT_EQ(claims.exp - claims.iat, 30 * 86400);
    EXPECT_EQ(claims.permissions, sorted_template("owner"));
    // The choice is also kept in the server's stored state, together with the business it belongs
    // to, and not just in the token.
    EXPECT_EQ(state_key(runtime::keys::kSelectedOutletId), "out-b");
    EXPECT_EQ(state_key(runtime::keys::kSelectedBusinessId), "biz-1");

    auto staff = post("/auth/select-outlet", R"({"outlet_id":"out-a"})", token_for("s-1", "manager"));
    ASSERT_EQ(staff.status, 200u);
    // A manager's token gets one day here, the same lifetime as in the refresh cases.
    EXPECT_EQ(claims_of(staff.json()["token"]).exp - claims_of(staff.json()["token"]).iat, 86400);

    // A member deactivated or soft-deleted is refused before the route, as
    // on every protected route (only the refresh answers with its own texts).
    run("UPDATE staff_members SET is_active = 0 WHERE id = 's-1'");
    auto inactive = post("/auth/select-outlet", R"({"outlet_id":"out-a"})", token_for("s-1", "waiter"));
    EXPECT_EQ(inactive.status, 401u);
    EXPECT_EQ(inactive.body, "");
    // The value 'x' is no date, yet the member counts as deleted: what matters is that deleted_at
    // is set.
    run("UPDATE staff_members SET deleted_at = 'x' WHERE id = 's-2'");
    auto deleted = post("/auth/select-outlet", R"({"outlet_id":"out-a"})", token_for("s-2", "admin"));
    EXPECT_EQ(deleted.status, 401u);
    EXPECT_EQ(deleted.body, "");
    // The owner's token is still good, so this request gets as far as the body, where the missing
    // outlet_id gives 422 and not 401.
    EXPECT_EQ(post("/auth/select-outlet", R"({})", owner).status, 422u);
}

TEST_F(TokenRoutes, SessionOfAnOwnerAndOfAStaffMember) {
    auto owner = get("/auth/session", token_for("u-1", "owner", 30, std::nullopt));
    ASSERT_EQ(owner.status, 200u) << owner.body;
    const auto s = owner.json();
    EXPECT_EQ(s["is_valid"], true);
    // The stored name is NULL, so the email takes its place. A client can show name without a
    // check of its own.
    EXPECT_EQ(s["user"], (nlohmann::json{{"id", "u-1"},
                                         {"email", "boss@example.com"},
                                         {"name", "boss@example.com"},
                                         {"org_id", "org-1"},
                                         {"org_role", "owner"}}));
    EXPECT_EQ(s["organization"]["owner_email"], "boss@example.com");
    EXPECT_EQ(s["businesses"].size(), 2u);
    // business is a shorter object than the entries of businesses, and its owner_email is empty
    // even though the organization's is filled.
    EXPECT_EQ(s["business"],
              (nlohmann::json{{"id", "biz-1"}, {"name", "One"}, {"business_type", "cafe"}, {"owner_email", ""}}));
    EXPECT_TRUE(s["device"].is_null());
    EXPECT_TRUE(s["current_outlet_id"].is_null());
    EXPECT_EQ(s["permissions"].get<std::vector<std::string>>(), sorted_template("owner"));

    // A staff member has no user object, and the organization comes without the owner's email. The
    // device's business_id is the business of the token.
    auto staff = get("/auth/session", token_for("s-1", "waiter", 1, std::string("out-a"), std::string("dev-2")));
    ASSERT_EQ(staff.status, 200u);
    EXPECT_TRUE(staff.json()["user"].is_null());
    EXPECT_EQ(staff.json()["organization"]["owner_email"], "");
    EXPECT_EQ(staff.json()["device"], (nlohmann::json{{"id", "dev-2"}, {"business_id", "biz-1"}}));
    EXPECT_EQ(staff.json()["current_outlet_id"], "out-a");

    // A member's token naming a business other than the member's own.
    EXPECT_EQ(get("/auth/session", token_for("s-1", "waiter", 1, std::nullopt, std::nullopt, "biz-2")).status, 401u);

    // A business without a row is no error for a user's session: business and organization are
    // null and the list is empty, with status 200.
    auto no_org = get("/auth/session", token_for("u-1", "owner", 1, std::nullopt, std::nullopt, "biz-404", ""));
    ASSERT_EQ(no_org.status, 200u) << no_org.body;
    EXPECT_TRUE(no_org.json()["organization"].is_null());
    EXPECT_EQ(no_org.json()["businesses"], nlohmann::json::array());
    EXPECT_TRUE(no_org.json()["business"].is_null());

    // In contrast to the case above, naming an organization that has no row is an error, status
    // 500, and not a null member.
    auto missing_org = get("/auth/session", token_for("u-1", "owner", 1, std::nullopt, std::nullopt, "biz-1", "org-x"));
    EXPECT_EQ(missing_org.status, 500u);
    EXPECT_EQ(error_of(missing_org), "organization missing");
    EXPECT_EQ(get("/auth/session").status, 401u);
}

// The list holds the businesses of the caller's own organization (that of
// the business its token names), in record form; another organization's on
// the same server stay unseen, names and ids alike.
TEST_F(TokenRoutes, BusinessListHoldsOnlyTheCallersOrganization) {
    run("INSERT INTO organizations (id, name) VALUES ('org-9', 'Nine')");
    // The ids are chosen so that their text order differs from the expected order: "biz-10" sorts
    // before "biz-9" as text, but the list must give biz-9 first.
    run("INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz-9', 'org-9', 'N', 'x'), "
        "('biz-10', 'org-9', 'Ten', 'y')");
    // Record form means id, name, business_type in that order, not the ascending keys of the
    // session's entries. The bodies are compared as text, so a change of order fails.
    const std::string org_one = R"([{"id":"biz-1","name":"One","business_type":"cafe"},)"
                                R"({"id":"biz-2","name":"Two","business_type":"bar"}])";
    const std::string org_nine = R"([{"id":"biz-9","name":"N","business_type":"x"},)"
                                 R"({"id":"biz-10","name":"Ten","business_type":"y"}])";
    struct Case {
        const char* who;
        std::string token;
        std::string body;
    };
    // The rows differ in caller, business and named organization. The last shows that an unknown
    // business gives an empty array with status 200, not a 404.
    const std::vector<Case> cases = {
        {"a waiter of biz-1", token_for("s-1", "waiter"), org_one},
        {"the owner at biz-2", token_for("u-1", "owner", 1, std::nullopt, std::nullopt, "biz-2"), org_one},
        {"an owner of org-9", token_for("u-9", "owner", 1, std::nullopt, std::nullopt, "biz-10", "org-9"), org_nine},
        // The business decides, not an organization the token names beside it.
        {"a token naming org-9 for biz-1", token_for("u-1", "owner", 1, std::nullopt, std::nullopt, "biz-1", "org-9"),
         org_one},
        {"a business that does not exist", token_for("u-1", "owner", 1, std::nullopt, std::nullopt, "biz-x"), "[]"},
    };
    for (const Case& c : cases) {
        auto r = get("/org/businesses", c.token);
        EXPECT_EQ(r.status, 200u) << c.who;
        EXPECT_EQ(r.body, c.body) << c.who;
    }
}

}  // namespace
}  // namespace plivon::auth_test
