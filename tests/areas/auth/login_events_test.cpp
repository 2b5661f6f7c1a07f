// PIN logout events and the close of an open login when the application
// exits.

#include "areas/auth/login_events.hpp"
#include <chrono>
#include <optional>
#include <vector>
#include "auth_fixture.hpp"
#include "base/log.hpp"
#include "base/time_format.hpp"
#include "platform/shell.hpp"
#include "runtime/keys.hpp"
#include "support/http_client.hpp"

namespace plivon::auth_test {
namespace {

// Drives PIN logout over HTTP and calls the exit hook directly, then reads staff_login_events and
// pending_sync to see what was booked. SetUp starts the server, seeds the tenancy and adds staff
// member s-1 with home outlet out-a. The logout route takes the staff member and outlet from the
// caller's token, while the hook works from the stored events. The server clock stands still
// unless a test moves it, so expected timestamps are exact.
class LoginEvents : public AuthFixture {
protected:
    void SetUp() override {
        start();
        seed_tenancy();
        add_staff("s-1", "AB12", std::nullopt, "out-a");
    }
    // COALESCE is needed because SQLite's || yields NULL as soon as one operand is NULL. A login
    // by s-1 without a reason reads s-1:login/-@out-a.
    std::vector<std::string> event_log() {
        auto rows = server_->pool().query_all<std::string>(
            "SELECT staff_id || ':' || event_type || '/' || COALESCE(reason, '-') || '@' || outlet_id FROM "
            "staff_login_events ORDER BY rowid");
        EXPECT_TRUE(rows.has_value());
        return rows.value_or(std::vector<std::string>{});
    }
    // Writes through insert_login_event instead of a route, so a test can book events without a
    // token. The call also queues the event for sync, which the pending_sync counts below include.
    void add_event(const std::string& staff, const std::string& type, const std::string& outlet = "out-a") {
        auto id = auth::insert_login_event(server_->pool(), "biz-1", outlet, staff, type, std::nullopt,
                                           server_->clock().now());
        ASSERT_TRUE(id.has_value()) << id.error().text();
    }
    test::HttpResponse logout(const std::string& body, const std::string& token) {
        return post("/auth/pin/logout", body, token);
    }
};

TEST_F(LoginEvents, LogoutReasonsAreRecordedAsKnownOrAsLogout) {
    // The token says out-b while s-1 belongs to out-a, so the expected @out-b shows that the
    // token's outlet decides.
    const auto token = token_for("s-1", "waiter", 1, std::string("out-b"));
    struct Case {
        std::string body;
        std::string reason;
    };
    // A missing or null reason, a body that is no object and an unknown text all become logout.
    // The match is case-sensitive, so LOCK falls back too, and login is an event type here, not an
    // accepted reason.
    for (const auto& c : std::vector<Case>{{"{}", "logout"},
                                           {R"({"reason":null})", "logout"},
                                           {"[]", "logout"},
                                           {R"({"reason":"switch_user"})", "switch_user"},
                                           {R"({"reason":"lock"})", "lock"},
                                           {R"({"reason":"app_close"})", "app_close"},
                                           {R"({"reason":"LOCK"})", "logout"},
                                           {R"({"reason":""})", "logout"},
                                           {R"({"reason":"login"})", "logout"}}) {
        auto r = logout(c.body, token);
        ASSERT_EQ(r.status, 200u) << c.body;
        EXPECT_EQ(r.body, R"({"recorded":true,"success":true})");
        EXPECT_EQ(event_log().back(), "s-1:logout/" + c.reason + "@out-b") << c.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM staff_login_events"), 9);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync p JOIN staff_login_events e ON p.entity_id = e.id WHERE "
                    "p.entity_type = 'staff_login_event' AND p.operation = 'upsert'"),
              9);

    // A reason of the wrong JSON type is refused before anything is written, unlike an unknown
    // text, which is recorded as logout.
    auto number = logout(R"({"reason":5})", token);
    EXPECT_EQ(number.status, 422u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM staff_login_events"), 9);
    EXPECT_EQ(post("/auth/pin/logout", "{}").status, 401u);
}

TEST_F(LoginEvents, WhoAndWhereALogoutIsBookedTo) {
    // Not a staff member of the token's business (an owner's user account).
    auto owner = logout("{}", token_for("u-1", "owner"));
    EXPECT_EQ(owner.body, R"({"recorded":false,"success":true})");
    // No outlet in the token and none selected: nothing to book it to.
    EXPECT_EQ(logout("{}", token_for("s-1", "waiter", 1, std::nullopt)).body, R"({"recorded":false,"success":true})");
    EXPECT_EQ(logout("{}", token_for("s-1", "waiter", 1, std::string())).body, R"({"recorded":false,"success":true})");
    EXPECT_TRUE(event_log().empty());
    cloud_state_set_raw(runtime::keys::kSelectedOutletId, "out-b");
    // The same kind of token now succeeds through the selected outlet. Booking at out-b, not at
    // out-a, shows that the member's home outlet is no fallback.
    EXPECT_EQ(logout("{}", token_for("s-1", "waiter", 1, std::nullopt)).body, R"({"recorded":true,"success":true})");
    EXPECT_EQ(event_log(), std::vector<std::string>{"s-1:logout/logout@out-b"});
    // A member deactivated since is refused before the route, as on every
    // protected route: nothing is booked for that token.
    run("UPDATE staff_members SET is_active = 0 WHERE id = 's-1'");
    const auto refused = logout("{}", token_for("s-1", "waiter", 1, std::nullopt));
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, "");
    EXPECT_EQ(event_log(), std::vector<std::string>{"s-1:logout/logout@out-b"});
}

TEST_F(LoginEvents, TheBusinessDateFollowsTheOutletsTradingDay) {
    run("UPDATE outlets SET timezone = 'Asia/Kolkata', operating_hours = ? WHERE id = 'out-a'",
        R"({"saturday":{"open":"18:00","close":"03:00"},"sunday":{"open":"18:00","close":"03:00"}})");
    // 2025-03-01T20:00Z is 01:30 on Sunday in Kolkata, inside Saturday's night.
    server_->clock().pin(*base::parse_timestamp("2025-03-01T20:00:00Z"));
    add_event("s-1", "login");
    // Sunday's 01:30 lies before the 03:00 close of the shift that opened on Saturday, so the date
    // is 2025-03-01 and not the local calendar date 2025-03-02.
    EXPECT_EQ(scalar("SELECT business_date FROM staff_login_events"), "2025-03-01");
    EXPECT_EQ(scalar("SELECT created_at FROM staff_login_events"), "2025-03-01T20:00:00.000Z");
}

TEST_F(LoginEvents, TheExitHookClosesTheLatestOpenLogin) {
    auto hook = auth::app_close_logout_hook();
    hook(server_->shell());  // empty table: nothing
    EXPECT_TRUE(event_log().empty());

    // All three events carry the same clock time, so insertion order makes the login of s-1 the
    // later one. The failed login after it neither closes it nor counts as a newer login.
    add_event("s-2", "login", "out-b");
    add_event("s-1", "login", "out-a");
    add_event("s-1", "login_failed");
    cloud_state_set_raw(runtime::keys::kSelectedOutletId, "out-c");
    server_->clock().advance(1h);
    hook(server_->shell());
    auto log = event_log();
    ASSERT_EQ(log.size(), 4u);
    // Only the holder of the latest login is closed, at its own outlet.
    EXPECT_EQ(log.back(), "s-1:logout/app_close@out-a");
    // Start time 09:15:02.250 plus the hour: the logout is stamped with the exit time, not the
    // login's.
    EXPECT_EQ(scalar("SELECT created_at FROM staff_login_events ORDER BY rowid DESC LIMIT 1"),
              "2025-03-01T10:15:02.250Z");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync WHERE entity_type = 'staff_login_event'"), 4);

    // A second exit finds the app-close logout and writes nothing.
    hook(server_->shell());
    EXPECT_EQ(event_log().size(), 4u);
}

TEST_F(LoginEvents, NoStateNoAttempt) {
    add_event("s-1", "login");
    platform::Shell::Options options;
    options.handle_signals = false;
    platform::Shell bare(options);
    auth::app_close_logout_hook()(bare);
    EXPECT_EQ(event_log().size(), 1u);
}

TEST_F(LoginEvents, AFailedCloseIsLoggedAndTheExitGoesOn) {
    add_event("s-1", "login");
    // The trigger is created after the seeded login, since it aborts every later insert into the
    // table.
    run("CREATE TRIGGER no_events BEFORE INSERT ON staff_login_events BEGIN SELECT RAISE(ABORT, 'disk says no'); "
        "END");
    plivon::log::Capture capture;
    auth::app_close_logout_hook()(server_->shell());
    EXPECT_TRUE(capture.contains("Failed to record the app-close logout: "));
    EXPECT_TRUE(capture.contains("disk says no"));
    EXPECT_EQ(event_log().size(), 1u);
    // The one queue row belongs to the seeded login; the failed logout left none behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 1);
}

}  // namespace
}  // namespace plivon::auth_test
