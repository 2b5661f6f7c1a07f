// Password change on a stand-alone server (the local account) and on a
// cloud-linked one (forwarded with the terminal's cloud sign-in).

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include "auth_fixture.hpp"
#include "runtime/keys.hpp"
#include "support/fake_cloud.hpp"

namespace plivon::auth_test {
namespace {

// Sends password changes to servers in two set-ups and checks who answers them.
// LocalPasswordChange seeds a user row whose hash matches kPin, so the terminal checks and stores
// the password itself. CloudPasswordChange seeds no user and puts a fake cloud behind the server,
// so a success has to come from forwarding the request with the cached cloud token. The cloud
// tests set that token, and where needed the canned reply, before posting.
std::string change_body(const std::string& current, const std::string& fresh) {
    return nlohmann::json{{"current_password", current}, {"new_password", fresh}}.dump();
}

std::string password_signin_body(const std::string& password) {
    return nlohmann::json{{"tenant_id", "t"},
                          {"username", "boss@example.com"},
                          {"password", password},
                          {"device_info", {{"name", "Till"}, {"identifier", "dev-1"}}}}
        .dump();
}

class LocalPasswordChange : public AuthFixture {
protected:
    void SetUp() override {
        start();
        seed_tenancy();
        // An updated_at far in the past lets the test see that a successful change moves it.
        run("INSERT INTO users (id, email, password, updated_at) VALUES ('u-1', 'boss@example.com', ?, '2000-01-01')",
            pin_hash());
        run("INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ('m', 'org-1', 'u-1', "
            "'owner')");
        token_ = token_for("u-1", "owner");
    }
    std::string token_;
};

TEST_F(LocalPasswordChange, ChecksTheCurrentPasswordBeforeTheNewOne) {
    // Both passwords are unacceptable here, so the reply shows which check runs first.
    auto wrong = post("/auth/change-password", change_body("nope", "x"), token_);
    EXPECT_EQ(wrong.status, 400u);
    EXPECT_EQ(error_of(wrong), "Incorrect current password");
    auto short_one = post("/auth/change-password", change_body(kPin, "12345"), token_);
    EXPECT_EQ(short_one.status, 400u);
    EXPECT_EQ(error_of(short_one), "Password must be at least 6 characters");
    // The upper limit is exclusive: 512 bytes is refused. At the lower end five characters fail
    // and the six of 654321 pass.
    auto long_one = post("/auth/change-password", change_body(kPin, std::string(512, 'p')), token_);
    EXPECT_EQ(long_one.status, 400u);
    EXPECT_EQ(error_of(long_one), "Password must be shorter than 512 bytes");
    EXPECT_EQ(scalar("SELECT password FROM users WHERE id = 'u-1'"), pin_hash());

    auto ok = post("/auth/change-password", change_body(kPin, "654321"), token_);
    ASSERT_EQ(ok.status, 200u) << ok.body;
    EXPECT_EQ(ok.body, R"({"message":"Password changed successfully","success":true})");
    EXPECT_NE(scalar("SELECT updated_at FROM users WHERE id = 'u-1'"), "2000-01-01");
    EXPECT_EQ(post("/auth/signin", password_signin_body(kPin)).status, 401u);
    EXPECT_EQ(post("/auth/signin", password_signin_body("654321")).status, 200u);
}

TEST_F(LocalPasswordChange, OnlyUserAccountsHaveAPasswordHere) {
    // The token is accepted, but its subject s-1 has no row in users, hence 404 and not 401.
    auto r = post("/auth/change-password", change_body(kPin, "654321"), token_for("s-1", "waiter"));
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(error_of(r), "User not found");
    EXPECT_EQ(post("/auth/change-password", change_body(kPin, "654321")).status, 401u);
    EXPECT_EQ(post("/auth/change-password", R"({"current_password":"x"})", token_).status, 422u);
}

class CloudPasswordChange : public AuthFixture {
protected:
    void SetUp() override {
        start(/*with_cloud=*/true, std::string("cloud"));
        // The handler reads reply_ at each call, so a later answer_with takes effect without
        // registering the route again. The mutex covers reply_, which the test replaces while the
        // handler may be copying it on another thread.
        cloud_->on("POST", "/api/v1/auth/change-password", [this](const test::FakeRequest&) {
            std::lock_guard lock(mutex_);
            return reply_;
        });
    }
    void answer_with(test::FakeResponse r) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(r);
    }
    void cache_token(std::optional<std::string> token) { server_->state()->set_cloud_token(std::move(token)); }
    std::mutex mutex_;
    // This success body differs from what the route returns, which shows that the terminal writes
    // its own success reply.
    test::FakeResponse reply_ = test::FakeResponse::json(200, {{"ok", true}});
};

TEST_F(CloudPasswordChange, ForwardsWithTheOwnersCloudSignIn) {
    const std::string owner_token = cloud_jwt({{"business_id", "cb-1"}});
    cache_token(owner_token);
    // No local check: a one-character password goes to the cloud.
    auto r = post("/auth/change-password", change_body("old", "n"), token_for("u-1", "owner"));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"message":"Password changed successfully","success":true})");
    const auto sent = cloud_->requests_to("/api/v1/auth/change-password");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"current_password":"old","new_password":"n"})");
    // The caller's own token authorises the call to this server; the cloud gets the cached owner
    // token instead.
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + owner_token);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

    // A JSON refusal passes through with its status and fields. The caller is an admin this time,
    // so that role is covered as well.
    answer_with(test::FakeResponse::json(422, {{"error", "too weak"}, {"field", "new_password"}}));
    auto refused = post("/auth/change-password", change_body("old", "n"), token_for("u-1", "admin"));
    EXPECT_EQ(refused.status, 422u);
    EXPECT_EQ(refused.body, R"({"error":"too weak","field":"new_password"})");

    // A reply that is not JSON keeps its status, and its text is wrapped in an error field so that
    // callers still get JSON.
    answer_with(test::FakeResponse::text(502, "<h1>down</h1>", "text/html"));
    auto html = post("/auth/change-password", change_body("old", "n"), token_for("u-1", "owner"));
    EXPECT_EQ(html.status, 502u);
    EXPECT_EQ(html.body, R"({"error":"<h1>down</h1>"})");
}

TEST_F(CloudPasswordChange, RefusalsBeforeAnyCloudCall) {
    // Only an owner or admin may change the owner's cloud password.
    cache_token(cloud_jwt({{"business_id", "cb-1"}}));
    auto staff = post("/auth/change-password", change_body("a", "b"), token_for("s-1", "manager"));
    EXPECT_EQ(staff.status, 403u);
    EXPECT_EQ(error_of(staff), "Insufficient permissions");

    // Only the in-memory copy counts, not the stored row.
    cache_token(std::nullopt);
    cloud_state_set_raw(runtime::keys::kCloudAuthToken, "stored-only");
    auto none = post("/auth/change-password", change_body("a", "b"), token_for("u-1", "owner"));
    EXPECT_EQ(none.status, 401u);
    EXPECT_EQ(error_of(none), "Cloud session expired. Please sign in again.");
    cache_token(std::string());
    EXPECT_EQ(post("/auth/change-password", change_body("a", "b"), token_for("u-1", "owner")).status, 401u);

    // A cached token of type device is not the owner's sign-in, so it gets 409 with its own code
    // instead of the 401 for a missing token.
    cache_token(cloud_jwt({{"typ", "device"}, {"business_id", "cb-1"}}));
    auto device = post("/auth/change-password", change_body("a", "b"), token_for("u-1", "owner"));
    EXPECT_EQ(device.status, 409u);
    EXPECT_EQ(
        device.body,
        R"({"code":"owner_sign_in_required","error":"Change your password in the Plivon admin app. This terminal no longer holds the owner's cloud sign-in."})");
    // The fake cloud has recorded nothing through the whole test, so each refusal was decided on
    // the terminal.
    EXPECT_TRUE(cloud_->requests().empty());
}

}  // namespace
}  // namespace plivon::auth_test
