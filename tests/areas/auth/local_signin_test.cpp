// First-time local set-up and the owner's password sign-in on a stand-alone
// server.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth_fixture.hpp"
#include "runtime/keys.hpp"
#include "support/http_client.hpp"

namespace plivon::auth_test {
namespace {

std::string setup_body(const std::string& business, const std::string& owner, const std::string& email,
                       const std::string& password, const nlohmann::json& prefix = nullptr) {
    nlohmann::json body{
        {"business_name", business}, {"owner_name", owner}, {"owner_email", email}, {"password", password}};
    if (!prefix.is_null()) body["bill_number_prefix"] = prefix;
    return body.dump();
}

std::string signin_body(const std::string& username, const std::string& password) {
    return nlohmann::json{{"tenant_id", "t"},
                          {"username", username},
                          {"password", password},
                          {"device_info", {{"name", "Till"}, {"identifier", "dev-1"}}}}
        .dump();
}

class LocalSetup : public AuthFixture {
protected:
    void SetUp() override { start(); }
};

TEST_F(LocalSetup, CreatesTheTenancyAndSignsTheOwnerIn) {
    auto status = get("/auth/local-setup-status");
    EXPECT_EQ(status.status, 200u);
    EXPECT_EQ(status.body, R"({"needs_setup":true})");

    auto r = post("/auth/local-setup",
                  setup_body("  Cafe Uno ", " Asha ", "  Owner@Example.COM ", "12345678", " ab12 "));
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto reply = r.json();
    EXPECT_EQ(reply["role"], "owner");
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["user"]["email"], "owner@example.com");
    EXPECT_EQ(reply["user"]["name"], "Asha");
    EXPECT_EQ(reply["user"]["org_name"], "Cafe Uno");
    EXPECT_EQ(reply["user"]["org_role"], "owner");
    EXPECT_EQ(reply["organization"]["currency"], "INR");
    EXPECT_EQ(reply["organization"]["financial_year_start_month"], 4);
    ASSERT_EQ(reply["businesses"].size(), 1u);
    EXPECT_EQ(reply["businesses"][0]["business_type"], "restaurant");
    EXPECT_EQ(reply["businesses"][0]["is_active"], true);
    // Free objects come out with their keys sorted.
    EXPECT_LT(r.body.find("\"businesses\""), r.body.find("\"current_business_id\""));
    EXPECT_LT(r.body.find("\"token\""), r.body.find("\"user\""));

    const std::string business = reply["current_business_id"];
    const std::string outlet = reply["current_outlet_id"];
    const auto claims = claims_of(reply["token"]);
    EXPECT_EQ(claims.role, "owner");
    EXPECT_EQ(claims.business_id, business);
    EXPECT_EQ(claims.outlet_id, outlet);
    EXPECT_EQ(claims.exp - claims.iat, 30 * 86400);
    EXPECT_TRUE(claims.permissions.empty());

    EXPECT_EQ(scalar("SELECT bill_number_prefix FROM outlets WHERE id = ?", outlet), "AB12");
    EXPECT_EQ(scalar("SELECT name FROM outlets WHERE id = ?", outlet), "Cafe Uno");
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles"), 5);
    EXPECT_EQ(state_key(runtime::keys::kSelectedBusinessId), business);
    EXPECT_EQ(state_key(runtime::keys::kSelectedOutletId), outlet);
    const auto hash = scalar("SELECT password FROM users WHERE email = 'owner@example.com'");
    ASSERT_TRUE(hash);
    EXPECT_TRUE(hash->starts_with("$2b$12$"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);

    EXPECT_EQ(get("/auth/local-setup-status").body, R"({"needs_setup":false})");
    // A second set-up is refused whatever it carries, once the fields pass.
    auto again = post("/auth/local-setup", setup_body("Other", "Bo", "bo@example.com", "abcdefgh"));
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(error_of(again), "owner account already exists");
    EXPECT_EQ(post("/auth/local-setup", setup_body("Other", "Bo", "bo@example.com", "short")).status, 400u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 1);

    // The owner signs in with the password, by any spacing and case of the address.
    auto signin = post("/auth/signin", signin_body(" OWNER@example.com ", "12345678"));
    ASSERT_EQ(signin.status, 200u) << signin.body;
    EXPECT_EQ(signin.json()["current_outlet_id"], outlet);
}

TEST_F(LocalSetup, RefusesBadFieldsBeforeWritingAnything) {
    struct Case {
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases{
        {setup_body("   ", "Asha", "a@b.c", "12345678"), "business_name, owner_name and owner_email are required"},
        {setup_body("Cafe", "\u00a0\u2003", "a@b.c", "12345678"),
         "business_name, owner_name and owner_email are required"},
        {setup_body("Cafe", "Asha", " ", "12345678"), "business_name, owner_name and owner_email are required"},
        {setup_body("Cafe", "Asha", "a@b.c", "1234567"), "password must be at least 8 characters"},
        {setup_body("Cafe", "Asha", "a@b.c", std::string(512, 'p')), "password must be shorter than 512 bytes"},
        {setup_body("Cafe", "Asha", "a@b.c", "12345678", "ABCDEFGHI"),
         "billing code must be 1-8 uppercase letters or digits"},
        {setup_body("Cafe", "Asha", "a@b.c", "12345678", "AB-1"),
         "billing code must be 1-8 uppercase letters or digits"},
        {setup_body("Cafe", "Asha", "a@b.c", "12345678", "A B"),
         "billing code must be 1-8 uppercase letters or digits"},
    };
    for (const auto& c : cases) {
        auto r = post("/auth/local-setup", c.body);
        EXPECT_EQ(r.status, 400u) << c.body;
        EXPECT_EQ(error_of(r), c.error) << c.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 0);

    // Missing field: the body reader's plain-text refusal names it.
    auto missing = post("/auth/local-setup", R"({"business_name":"x","owner_name":"y","owner_email":"z"})");
    EXPECT_EQ(missing.status, 422u);
    EXPECT_NE(missing.body.find("missing field `password`"), std::string::npos) << missing.body;
}

TEST_F(LocalSetup, AcceptsEightBytePasswordsAndDefaultsTheBillingCode) {
    // Four two-byte characters are eight bytes.
    auto r = post("/auth/local-setup", setup_body("Cafe", "Asha", "a@b.c", "\u00e9\u00e9\u00e9\u00e9", "  "));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(scalar("SELECT bill_number_prefix FROM outlets"), "BILL");
}

TEST_F(LocalSetup, OnlyInStandaloneMode) {
    for (const auto& mode : {std::optional<std::string>{}, std::optional<std::string>("cloud")}) {
        server_->state()->set_app_mode(mode);
        auto r = post("/auth/local-setup", setup_body("", "", "", ""));
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(error_of(r), "local setup is only available in standalone mode");
    }
}

TEST_F(LocalSetup, AnAddressAlreadyTakenLeavesNoRowsBehind) {
    run("INSERT INTO users (id, email, password) VALUES ('u-0', 'a@b.c', 'x')");
    auto r = post("/auth/local-setup", setup_body("Cafe", "Asha", "A@B.C", "12345678"));
    EXPECT_EQ(r.status, 500u);
    EXPECT_NE(error_of(r).find("UNIQUE"), std::string::npos) << r.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM businesses"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outlets"), 0);
}

TEST_F(LocalSetup, TwoSimultaneousSetUpsCreateOneOwner) {
    std::vector<unsigned> statuses(4);
    std::vector<std::thread> threads;
    threads.reserve(statuses.size());
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        threads.emplace_back([&, i] {
            test::HttpClient c(server_->port());
            statuses[i] = c.post_json("/api/v1/auth/local-setup",
                                      setup_body("Cafe " + std::to_string(i), "Asha",
                                                 "owner" + std::to_string(i) + "@b.c", "12345678"))
                              .status;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409u), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM organization_members WHERE role = 'owner'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 1);
}

class LocalSignIn : public AuthFixture {
protected:
    void SetUp() override {
        start();
        seed_tenancy();
        run("INSERT INTO users (id, email, password, name) VALUES ('u-1', 'Boss@Example.com', ?, NULL)", pin_hash());
        run("INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ('m-1', 'org-1', 'u-1', "
            "'owner')");
    }
};

TEST_F(LocalSignIn, SelectsTheOldestBusinessAndOutlet) {
    cloud_state_set_raw(runtime::keys::kSelectedBusinessId, "biz-2");
    auto r = post("/auth/signin", signin_body("  boss@example.COM", kPin));
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto reply = r.json();
    EXPECT_EQ(reply["current_business_id"], "biz-1");
    EXPECT_EQ(reply["current_outlet_id"], "out-a");
    // A NULL name falls back to the lower-cased address.
    EXPECT_EQ(reply["user"]["name"], "boss@example.com");
    EXPECT_EQ(reply["user"]["org_name"], "Org One");
    ASSERT_EQ(reply["businesses"].size(), 2u);
    EXPECT_EQ(reply["businesses"][0]["id"], "biz-1");
    EXPECT_EQ(reply["businesses"][1]["id"], "biz-2");
    EXPECT_TRUE(reply["businesses"][0]["gstin"].is_null());
    EXPECT_EQ(state_key(runtime::keys::kSelectedBusinessId), "biz-1");
    EXPECT_EQ(state_key(runtime::keys::kSelectedOutletId), "out-a");
    EXPECT_EQ(claims_of(reply["token"]).sub, "u-1");
}

TEST_F(LocalSignIn, RefusalsTellNothingAboutWhichPartWasWrong) {
    run("INSERT INTO users (id, email, password) VALUES ('u-2', 'mirror@example.com', 'lcfvz_yftpnhr')");
    struct Case {
        std::string user;
        std::string password;
    };
    for (const auto& c : std::vector<Case>{{"nobody@example.com", kPin},
                                           {"boss@example.com", "wrong"},
                                           {"boss@example.com", " " + kPin},
                                           {"boss@example.com", ""},
                                           {"mirror@example.com", "lcfvz_yftpnhr"}}) {
        auto r = post("/auth/signin", signin_body(c.user, c.password));
        EXPECT_EQ(r.status, 401u) << c.user;
        EXPECT_EQ(r.body, R"({"error":"Invalid email or password"})");
    }
    EXPECT_FALSE(state_key(runtime::keys::kSelectedBusinessId));
}

TEST_F(LocalSignIn, OwnershipBusinessAndOutletRules) {
    run("INSERT INTO users (id, email, password) VALUES ('u-3', 'manager@example.com', ?)", pin_hash());
    run("INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ('m-3', 'org-1', 'u-3', "
        "'manager')");
    auto manager = post("/auth/signin", signin_body("manager@example.com", kPin));
    EXPECT_EQ(manager.status, 403u);
    EXPECT_EQ(error_of(manager), "user is not an organization owner");

    run("INSERT INTO organizations (id, name) VALUES ('org-2', 'Empty')");
    run("INSERT INTO users (id, email, password) VALUES ('u-4', 'empty@example.com', ?)", pin_hash());
    run("INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ('m-4', 'org-2', 'u-4', "
        "'owner')");
    auto empty = post("/auth/signin", signin_body("empty@example.com", kPin));
    EXPECT_EQ(empty.status, 424u);
    EXPECT_EQ(error_of(empty), "no business configured");
    EXPECT_FALSE(state_key(runtime::keys::kSelectedBusinessId));

    // No active outlet: no outlet in the token, and the earlier selection stays.
    run("UPDATE outlets SET active = 0 WHERE business_id = 'biz-1'");
    cloud_state_set_raw(runtime::keys::kSelectedOutletId, "out-x");
    auto r = post("/auth/signin", signin_body("boss@example.com", kPin));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_TRUE(r.json()["current_outlet_id"].is_null());
    EXPECT_FALSE(claims_of(r.json()["token"]).outlet_id);
    EXPECT_EQ(state_key(runtime::keys::kSelectedOutletId), "out-x");
}

TEST_F(LocalSignIn, BodyRefusalsComeFromTheReader) {
    auto no_device = post("/auth/signin", R"({"tenant_id":"t","username":"u","password":"p"})");
    EXPECT_EQ(no_device.status, 422u);
    EXPECT_NE(no_device.body.find("missing field `device_info`"), std::string::npos) << no_device.body;
    auto wrong_case = post(
        "/auth/signin",
        R"({"tenant_id":"t","Username":"u","password":"p","device_info":{"name":"a","identifier":"b"}})");
    EXPECT_EQ(wrong_case.status, 422u);
    EXPECT_NE(wrong_case.body.find("missing field `username`"), std::string::npos);
    auto number = post("/auth/signin",
                       R"({"tenant_id":"t","username":5,"password":"p","device_info":{"name":"a","identifier":"b"}})");
    EXPECT_EQ(number.status, 422u);
    EXPECT_NE(number.body.find("username: invalid type"), std::string::npos) << number.body;
    // Extra keys anywhere are ignored; the array form reads like the object.
    auto extra = post("/auth/signin", R"({"tenant_id":"t","username":"boss@example.com","password":")" + kPin +
                                          R"(","x":1,"device_info":{"name":"a","identifier":"b","y":[1]}})");
    EXPECT_EQ(extra.status, 200u) << extra.body;
    auto array = post("/auth/signin", R"(["t","boss@example.com",")" + kPin + R"(",["a","b"]])");
    EXPECT_EQ(array.status, 200u) << array.body;
}

TEST_F(LocalSignIn, SignOutAndPinProfileAreFixedReplies) {
    client_->set_bearer(std::nullopt);
    auto out = client_->request("POST", "/api/v1/auth/signout", "not json", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(out.status, 200u);
    EXPECT_EQ(out.body, R"({"success":true})");
    EXPECT_EQ(get("/auth/profile/pin").status, 401u);
    const auto token = token_for("u-1", "owner");
    auto profile = get("/auth/profile/pin", token);
    EXPECT_EQ(profile.status, 200u);
    EXPECT_EQ(profile.body, R"({"is_set":false,"quick_code":null})");
    // Sign-out changes nothing: the token still opens the session.
    EXPECT_EQ(post("/auth/signout", "{}", token).status, 200u);
    EXPECT_EQ(get("/auth/session", token).status, 200u);
}

}  // namespace
}  // namespace plivon::auth_test
