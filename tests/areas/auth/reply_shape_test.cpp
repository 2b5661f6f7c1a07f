// The exact bytes of the replies that carry free objects: the owner's
// sign-in, the session and the token refresh. Tills read them by key, but cached replies and
// the admin panel's snapshots compare them whole, so the key order (ascending
// at every level), the nulls and the fixed members must not drift.

#include <optional>
#include <string>

#include "auth_fixture.hpp"
#include "support/http_client.hpp"

namespace plivon::auth_test {
namespace {

// The body with the token's text replaced by "<token>".
std::string without_token(const test::HttpResponse& r) {
    // The token is parsed from the JSON but searched for as plain text in the raw body, so the
    // other bytes stay exactly as received and can be compared whole. If the text is not found,
    // the body is returned unchanged and the caller's comparison fails on it.
    std::string body = r.body;
    const std::string token = r.json()["token"];
    const auto at = body.find(token);
    if (at != std::string::npos) body.replace(at, token.size(), "<token>");
    return body;
}

class ReplyShape : public AuthFixture {
protected:
    // The rows updated here must already exist, so seed_tenancy() runs first. The updated_at
    // values are fixed because they appear in the compared bytes. biz-1 gets a gstin and an
    // address while biz-2 keeps none, so one reply shows both the filled and the null form of
    // those members.
    void SetUp() override {
        start();
        seed_tenancy();
        run("UPDATE businesses SET gstin = '29ABCDE1234F1Z5', address = 'MG Road', updated_at = '2024-01-03 "
            "00:00:00' WHERE id = 'biz-1'");
        run("UPDATE businesses SET updated_at = '2024-02-03 00:00:00' WHERE id = 'biz-2'");
        // The hash is bound as a parameter, and OwnerSignIn sends kPin as the password that has to
        // match it.
        run("INSERT INTO users (id, email, password, name) VALUES ('u-1', 'boss@example.com', ?, 'Boss')", pin_hash());
        run("INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ('m-1', 'org-1', 'u-1', "
            "'owner')");
    }
};

// Shared by the sign-in and the session, so both replies are held to the same organization object.
// A change to the seeded organization has to be repeated here.
constexpr std::string_view kOrganization =
    R"({"created_at":"2024-01-01 00:00:00","currency":"INR","financial_year_start_month":4,"id":"org-1",)"
    R"("name":"Org One","owner_email":"boss@example.com","timezone":"Asia/Kolkata"})";
// The order of the elements counts as well as the order of the keys: biz-1 stands before biz-2.
constexpr std::string_view kBusinesses =
    R"([{"address":"MG Road","business_type":"cafe","created_at":"2024-01-01 00:00:00","gstin":"29ABCDE1234F1Z5",)"
    R"("id":"biz-1","is_active":true,"name":"One","org_id":"org-1","updated_at":"2024-01-03 00:00:00"},)"
    R"({"address":null,"business_type":"bar","created_at":"2024-02-01 00:00:00","gstin":null,"id":"biz-2",)"
    R"("is_active":true,"name":"Two","org_id":"org-1","updated_at":"2024-02-03 00:00:00"}])";

TEST_F(ReplyShape, OwnerSignIn) {
    // The raw literals are cut around kPin so that the JSON stays valid with the PIN spliced in as
    // a string.
    auto r = post("/auth/signin", R"({"tenant_id":"t","username":"boss@example.com","password":")" + kPin +
                                      R"(","device_info":{"name":"a","identifier":"b"}})");
    ASSERT_EQ(r.status, 200u) << r.body;
    // The request names no business or outlet, yet the reply already carries biz-1 and out-a as
    // the current ones. The user object has org_name here, which the session's user object does
    // not.
    EXPECT_EQ(without_token(r), std::string(R"({"businesses":)") + std::string(kBusinesses) +
                                    R"(,"current_business_id":"biz-1","current_outlet_id":"out-a","organization":)" +
                                    std::string(kOrganization) +
                                    R"(,"role":"owner","success":true,"token":"<token>","user":{"email":)"
                                    R"("boss@example.com","id":"u-1","name":"Boss","org_id":"org-1",)"
                                    R"("org_name":"Org One","org_role":"owner"}})");
}

TEST_F(ReplyShape, Session) {
    // No outlet but a device in the token: current_outlet_id is written as null, and device
    // becomes an object joined with the token's business.
    auto owner = get("/auth/session", token_for("u-1", "owner", 30, std::nullopt, std::string("dev-1")));
    ASSERT_EQ(owner.status, 200u) << owner.body;
    // The permissions are copied from the reply itself, so this test fixes their place and compact
    // form but not their contents.
    const std::string permissions = owner.json()["permissions"].dump();
    EXPECT_EQ(owner.body,
              std::string(R"({"business":{"business_type":"cafe","id":"biz-1","name":"One","owner_email":""},)"
                          R"("businesses":)") +
                  std::string(kBusinesses) +
                  R"(,"current_business_id":"biz-1","current_outlet_id":null,)"
                  R"("device":{"business_id":"biz-1","id":"dev-1"},"is_valid":true,"organization":)" +
                  std::string(kOrganization) + R"(,"permissions":)" + permissions +
                  R"(,"user":{"email":"boss@example.com","id":"u-1","name":"Boss","org_id":"org-1",)"
                  R"("org_role":"owner"}})");

    // The opposite mix, an outlet without a device. The members that have no value stay in the
    // reply as null, or as [] for businesses, instead of being left out.
    auto stranger = get("/auth/session",
                        token_for("s-9", "waiter", 1, std::string("out-c"), std::nullopt, "biz-2", ""));
    ASSERT_EQ(stranger.status, 200u) << stranger.body;
    const std::string staff_permissions = stranger.json()["permissions"].dump();
    EXPECT_EQ(stranger.body,
              R"({"business":{"business_type":"bar","id":"biz-2","name":"Two","owner_email":""},"businesses":[],)"
              R"("current_business_id":"biz-2","current_outlet_id":"out-c","device":null,"is_valid":true,)"
              R"("organization":null,"permissions":)" +
                  staff_permissions + R"(,"user":null})");
}

TEST_F(ReplyShape, Refresh) {
    auto r = post("/auth/refresh", "", token_for("u-1", "owner", 30));
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::string permissions = r.json()["permissions"].dump();
    // Three members and nothing else: a refresh repeats no user, business or outlet beside the
    // token.
    EXPECT_EQ(without_token(r), R"({"permissions":)" + permissions + R"(,"role":"owner","token":"<token>"})");
}

}  // namespace
}  // namespace plivon::auth_test
