// Staff PIN login: the reply, the lockout and its reply, the outlet rule,
// role permissions, and the login events each attempt records.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "access/permissions.hpp"
#include "auth_fixture.hpp"
#include "base/time_format.hpp"
#include "runtime/keys.hpp"

namespace plivon::auth_test {
namespace {

// Posts staff PIN logins and checks the reply, the token's claims, the failure count and lock end
// on the staff row, and the events and selection left behind. The fixture adds a waiter and an
// admin at out-a and a waiter without an outlet. Read together, the tests fix the order of the
// steps: body, quick code, then the outlet's membership of the business and the lock, then the
// PIN, the count reset and last the member's own outlet. The server clock stands still unless a
// test pins it, so lock times are exact.
std::string pin_body(const std::string& code, const std::string& pin, const nlohmann::json& outlet = nullptr,
                     const std::string& business = "biz-1") {
    nlohmann::json body{{"quick_code", code}, {"pin", pin}, {"business_id", business}};
    // A null outlet leaves the field out, while an empty string is sent as it is; the route treats
    // the two differently.
    if (!outlet.is_null()) body["outlet_id"] = outlet;
    return body.dump();
}

class PinLogin : public AuthFixture {
protected:
    void SetUp() override {
        start();
        seed_tenancy();
        // The list holds a duplicate and is unsorted, so the login test can see that stored
        // permissions are passed on unchanged.
        add_role("r-waiter", "waiter", R"(["orders:create","tables:view","orders:create"])", "/tables");
        add_role("r-admin", "admin", std::nullopt);
        add_staff("s-1", "AB12", "r-waiter", "out-a");
        add_staff("s-admin", "ADM", "admin", "out-a");  // role matched by slug
        add_staff("s-free", "FREE", "r-waiter", std::nullopt);
    }

    // "type/reason@outlet" of every event, in insertion order.
    std::vector<std::string> event_log() {
        auto rows = server_->pool().query_all<std::string>(
            "SELECT event_type || '/' || COALESCE(reason, '-') || '@' || outlet_id FROM staff_login_events ORDER BY "
            "rowid");
        EXPECT_TRUE(rows.has_value());
        return rows.value_or(std::vector<std::string>{});
    }
    std::int64_t attempts(const std::string& id) {
        return scalar<std::int64_t>("SELECT pin_failed_attempts FROM staff_members WHERE id = ?", id).value_or(-1);
    }
    // The query gives an optional inside an optional, the outer for the row and the inner for
    // NULL. Both empty cases come out as no lock, so a missing staff row looks the same as an
    // unlocked one.
    std::optional<std::string> locked_until(const std::string& id) {
        return scalar<std::optional<std::string>>("SELECT pin_locked_until FROM staff_members WHERE id = ?", id)
            .value_or(std::nullopt);
    }
};

TEST_F(PinLogin, SignsInWithTheRolesPermissionsAndRecordsTheLogin) {
    // The code is stored as AB12, so this lower-case one shows that letter case does not matter.
    auto r = post("/auth/pin/login", pin_body("ab12", kPin));
    ASSERT_EQ(r.status, 200u) << r.body;
    // Written in field order; display_name is always null here.
    EXPECT_EQ(r.body.substr(0, 10), R"({"token":")");
    const auto at = r.body.find(R"("staff_member":)");
    ASSERT_NE(at, std::string::npos);
    // The reply is compared as text because parsing would hide the field order. The offset 15 is
    // the length of the staff_member key with its quotes and colon.
    EXPECT_EQ(
        r.body.substr(at + 15),
        R"({"id":"s-1","name":"Name of s-1","display_name":null,"role_slug":"waiter","permissions":["orders:create","tables:view","orders:create"],"outlet_ids":["out-a"],"default_landing_page":"/tables"}})");

    const auto claims = claims_of(r.json()["token"]);
    EXPECT_EQ(claims.sub, "s-1");
    EXPECT_EQ(claims.org_id, "org-1");
    EXPECT_EQ(claims.business_id, "biz-1");
    EXPECT_EQ(claims.outlet_id, "out-a");
    EXPECT_EQ(claims.role, "waiter");
    EXPECT_EQ(claims.exp - claims.iat, 86400);
    EXPECT_EQ(claims.permissions, (std::vector<std::string>{"orders:create", "tables:view", "orders:create"}));

    EXPECT_EQ(event_log(), std::vector<std::string>{"login/-@out-a"});
    const auto id = scalar("SELECT id FROM staff_login_events");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync WHERE entity_type = 'staff_login_event' AND operation = "
                    "'upsert' AND entity_id = (SELECT id FROM staff_login_events)"),
              1);
    EXPECT_EQ(scalar("SELECT created_at FROM staff_login_events"), "2025-03-01T09:15:02.250Z");
    EXPECT_EQ(scalar("SELECT business_date FROM staff_login_events"), "2025-03-01");
    EXPECT_EQ(state_key(runtime::keys::kSelectedBusinessId), "biz-1");
    // The request named no outlet, so the member's own outlet went into the token, the event and
    // the selection.
    EXPECT_EQ(state_key(runtime::keys::kSelectedOutletId), "out-a");
}

TEST_F(PinLogin, AdminRoleStillGetsOneDayAndMayUseAnyOutlet) {
    auto r = post("/auth/pin/login", pin_body("ADM", kPin, "out-b"));
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto claims = claims_of(r.json()["token"]);
    EXPECT_EQ(claims.exp - claims.iat, 86400);
    EXPECT_EQ(claims.role, "admin");
    EXPECT_EQ(claims.outlet_id, "out-b");
    // NULL stored permissions: the admin template (no cache entry), sorted.
    auto expected = access::find_role_template("admin") ? access::find_role_template("admin")->permissions
                                                        : access::cashier_permissions();
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(claims.permissions, expected);
    // A role without a landing page leaves the field out, whereas the empty display name is
    // written as null.
    EXPECT_FALSE(r.json()["staff_member"].contains("default_landing_page"));
}

TEST_F(PinLogin, UnknownCodesAndInactiveStaffGetOneAnswerAndNoEvent) {
    add_staff("s-off", "OFF", "r-waiter", "out-a");
    run("UPDATE staff_members SET is_active = 0 WHERE id = 's-off'");
    add_staff("s-gone", "GONE", "r-waiter", "out-a");
    run("UPDATE staff_members SET deleted_at = '2025-01-01' WHERE id = 's-gone'");
    // Unknown code, untrimmed space, inactive, deleted, empty and wrong business all share one
    // reply, so a caller cannot tell which applied. None of them leaves an event, unlike a wrong
    // PIN for a member who was found.
    for (const auto& body : {pin_body("NOPE", kPin), pin_body(" AB12", kPin), pin_body("OFF", kPin),
                             pin_body("GONE", kPin), pin_body("", ""), pin_body("AB12", kPin, nullptr, "biz-404")}) {
        auto r = post("/auth/pin/login", body);
        EXPECT_EQ(r.status, 401u) << body;
        EXPECT_EQ(r.body, R"({"error":"Invalid PIN or Quick Code"})");
    }
    EXPECT_TRUE(event_log().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);

    // Body refusals come before anything else.
    EXPECT_EQ(post("/auth/pin/login", R"({"quick_code":"AB12"})").status, 422u);
    // An explicit null business_id is refused, although leaving the field out is allowed.
    EXPECT_EQ(post("/auth/pin/login", R"({"quick_code":"AB12","pin":"1","business_id":null})").status, 422u);
    EXPECT_EQ(post("/auth/pin/login", "").status, 400u);
    EXPECT_TRUE(event_log().empty());
}

TEST_F(PinLogin, WithoutABusinessIdTheServersBusinessIsUsed) {
    auto r = post("/auth/pin/login", R"({"quick_code":"AB12","pin":")" + kPin + R"("})");
    EXPECT_EQ(r.status, 200u) << r.body;
}

TEST_F(PinLogin, FiveWrongPinsLockForFifteenMinutes) {
    for (int i = 1; i <= 4; ++i) {
        auto r = post("/auth/pin/login", pin_body("AB12", "0000"));
        EXPECT_EQ(r.status, 401u);
        EXPECT_EQ(attempts("s-1"), i);
        EXPECT_FALSE(locked_until("s-1"));
    }
    auto fifth = post("/auth/pin/login", pin_body("AB12", ""));  // an empty PIN is a wrong PIN
    EXPECT_EQ(fifth.status, 401u);
    EXPECT_EQ(attempts("s-1"), 5);
    // This is 09:15:02.250 plus 15 minutes. The column uses the +00:00 form, while created_at of
    // the events ends in Z.
    EXPECT_EQ(locked_until("s-1"), "2025-03-01T09:30:02.250+00:00");

    // Locked: even the right PIN is refused, and nothing changes.
    auto locked = post("/auth/pin/login", pin_body("AB12", kPin));
    EXPECT_EQ(locked.status, 429u);
    EXPECT_EQ(
        locked.body,
        R"({"error":"Account locked. Try again in 15 minute(s).","locked_until":"2025-03-01T09:30:02.250+00:00","retry_after_seconds":900})");
    EXPECT_EQ(attempts("s-1"), 5);

    struct Step {
        std::chrono::milliseconds before_end;
        std::int64_t seconds;
        std::int64_t minutes;
    };
    const auto end = *base::parse_timestamp("2025-03-01T09:30:02.250Z");
    // The seconds are cut to whole ones and the minutes rounded up from those: 841 s is 14 minutes
    // and 1 second, so 15; 30 s gives 1; 500 ms is cut to 0 s and so gives 0 minutes, though the
    // account is still locked.
    for (const auto& s : std::vector<Step>{{841s, 841, 15}, {30s, 30, 1}, {500ms, 0, 0}}) {
        server_->clock().pin(end - s.before_end);
        auto r = post("/auth/pin/login", pin_body("AB12", "0000"));
        ASSERT_EQ(r.status, 429u);
        EXPECT_EQ(r.json()["retry_after_seconds"], s.seconds);
        EXPECT_EQ(r.json()["error"], "Account locked. Try again in " + std::to_string(s.minutes) + " minute(s).");
    }
    EXPECT_EQ(attempts("s-1"), 5);

    // Run out: one more wrong PIN locks again at once, from that attempt.
    server_->clock().pin(end + 1s);
    // At 09:30:03.250 the lock is one second past. Expiry does not clear the count, so it goes
    // from 5 to 6 and the new lock ends 15 minutes later, at 09:45:03.250.
    EXPECT_EQ(post("/auth/pin/login", pin_body("AB12", "0000")).status, 401u);
    EXPECT_EQ(attempts("s-1"), 6);
    EXPECT_EQ(locked_until("s-1"), "2025-03-01T09:45:03.250+00:00");

    // After that lock, the right PIN opens and resets.
    server_->clock().pin(end + 16min);
    EXPECT_EQ(post("/auth/pin/login", pin_body("AB12", kPin)).status, 200u);
    EXPECT_EQ(attempts("s-1"), 0);
    EXPECT_FALSE(locked_until("s-1"));

    const auto log = event_log();
    // Eleven attempts: six wrong PINs (the first five and one after the lock), four met by the
    // lock (the right PIN and the three steps) and one login.
    ASSERT_EQ(log.size(), 11u);
    EXPECT_EQ(std::count(log.begin(), log.end(), "login_failed/wrong_pin@out-a"), 6);
    EXPECT_EQ(std::count(log.begin(), log.end(), "login_failed/locked@out-a"), 4);
    EXPECT_EQ(log.back(), "login/-@out-a");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync WHERE entity_type = 'staff_login_event'"), 11);
}

TEST_F(PinLogin, ResettingThePinEndsTheLockout) {
    for (int i = 0; i < 5; ++i) post("/auth/pin/login", pin_body("AB12", "0000"));
    ASSERT_TRUE(locked_until("s-1"));
    client_->set_bearer(token_for("owner-1", "owner"));
    auto reset = client_->post_json("/api/v1/staff/s-1/reset-password", "{}");
    ASSERT_EQ(reset.status, 200u) << reset.body;
    const std::string fresh = reset.json()["temporary_password"];
    EXPECT_EQ(attempts("s-1"), 0);
    EXPECT_FALSE(locked_until("s-1"));
    EXPECT_EQ(post("/auth/pin/login", pin_body("AB12", fresh)).status, 200u);
}

TEST_F(PinLogin, UnreadableLockEndsDoNotLock) {
    // The stored end is in 2099 but not in the format the login writes, so it does not count as a
    // lock. The old count of 7 does not block the right PIN either.
    run("UPDATE staff_members SET pin_failed_attempts = 7, pin_locked_until = '2099-01-01 00:00:00' WHERE id = 's-1'");
    EXPECT_EQ(post("/auth/pin/login", pin_body("AB12", kPin)).status, 200u);
    EXPECT_EQ(attempts("s-1"), 0);
}

TEST_F(PinLogin, ConcurrentWrongPinsAreEachCountedOrRefusedAsLocked) {
    constexpr int kClients = 16;
    // Sized before the threads start, so each one writes its own element and no lock is needed.
    std::vector<unsigned> statuses(kClients);
    std::vector<std::thread> threads;
    threads.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            test::HttpClient c(server_->port());
            statuses[i] = c.post_json("/api/v1/auth/pin/login", pin_body("AB12", "999" + std::to_string(i))).status;
        });
    }
    for (auto& t : threads) t.join();
    // Exactly five wrong PINs were counted before the lock; every later
    // attempt met the lock.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401u), 5);
    // This needs the lock check and the count to act as one step per staff member. Otherwise
    // attempts already past the check could be counted after the fifth, giving more than five
    // 401s. The clock stands still, so the lock cannot run out meanwhile.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429u), kClients - 5);
    EXPECT_EQ(attempts("s-1"), 5);
    EXPECT_TRUE(locked_until("s-1"));
    const auto log = event_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "login_failed/wrong_pin@out-a"), 5);
    EXPECT_EQ(std::count(log.begin(), log.end(), "login_failed/locked@out-a"), kClients - 5);
}

TEST_F(PinLogin, ACountThatCannotBeKeptRefusesTheAttempt) {
    run("CREATE TRIGGER no_count BEFORE UPDATE OF pin_failed_attempts ON staff_members BEGIN SELECT RAISE(ABORT, "
        "'counter broken'); END");
    auto wrong = post("/auth/pin/login", pin_body("AB12", "0000"));
    EXPECT_EQ(wrong.status, 500u);
    EXPECT_NE(error_of(wrong).find("counter broken"), std::string::npos) << wrong.body;
    // The right PIN fails too, because the login resets the count even when it is already 0, and
    // the trigger aborts that write.
    auto right = post("/auth/pin/login", pin_body("AB12", kPin));
    EXPECT_EQ(right.status, 500u);
    // The wrong PIN's event is kept though its count failed; the right PIN leaves no login event.
    EXPECT_EQ(event_log(), std::vector<std::string>{"login_failed/wrong_pin@out-a"});
}

TEST_F(PinLogin, StaffWithoutAUsableHashCanNeverSignIn) {
    add_staff("s-nohash", "NOH", "r-waiter", "out-a", std::nullopt);
    add_staff("s-empty", "EMP", "r-waiter", "out-a", std::string());
    add_staff("s-bad", "BAD", "r-waiter", "out-a", std::string("$2b$12$notahash"));
    // A missing, empty or malformed hash is handled as a wrong PIN: the same 401, and the failure
    // count rises to 1.
    for (const auto& [code, id] :
         std::vector<std::pair<std::string, std::string>>{{"NOH", "s-nohash"}, {"EMP", "s-empty"}, {"BAD", "s-bad"}}) {
        auto r = post("/auth/pin/login", pin_body(code, kPin));
        EXPECT_EQ(r.status, 401u) << code;
        EXPECT_EQ(attempts(id), 1) << code;
    }
}

TEST_F(PinLogin, StaffOfAnotherOutletAreRefusedAfterTheCountIsReset) {
    // Starting from 3 makes the reset visible: the right PIN clears the count before the outlet
    // rule refuses the login.
    run("UPDATE staff_members SET pin_failed_attempts = 3 WHERE id = 's-1'");
    // The empty text is not taken as a missing outlet; it differs from out-a and is refused.
    for (const nlohmann::json& outlet : {nlohmann::json("out-b"), nlohmann::json("")}) {
        auto r = post("/auth/pin/login", pin_body("AB12", kPin, outlet));
        EXPECT_EQ(r.status, 403u);
        EXPECT_EQ(error_of(r), "This staff member belongs to a different outlet.");
    }
    EXPECT_EQ(attempts("s-1"), 0);
    // An empty outlet books the event to the selected outlet; there is none.
    EXPECT_EQ(event_log(), std::vector<std::string>{"login_failed/wrong_outlet@out-b"});

    // A staff member without an outlet works anywhere; the request's outlet
    // becomes the selection.
    auto free = post("/auth/pin/login", pin_body("FREE", kPin, "out-b"));
    ASSERT_EQ(free.status, 200u);
    EXPECT_EQ(free.json()["staff_member"]["outlet_ids"], nlohmann::json::array({"out-b"}));
    EXPECT_EQ(state_key(runtime::keys::kSelectedOutletId), "out-b");
}

TEST_F(PinLogin, AnOutletThatIsNotOneOfTheBusinessIsRefusedWithNothingWritten) {
    run("UPDATE staff_members SET pin_failed_attempts = 2 WHERE id = 's-free'");
    // The admin and the member without an outlet may work at any outlet of the business, but not
    // beyond it.
    for (const char* code : {"FREE", "ADM", "AB12"}) {
        for (const char* outlet : {"out-c", "no-such-outlet' OR 1=1 --"}) {
            // Right and wrong PINs get the same reply, so the outlet is checked before the PIN.
            for (const std::string& pin : {kPin, std::string("0000")}) {
                auto r = post("/auth/pin/login", pin_body(code, pin, outlet));
                EXPECT_EQ(r.status, 400u) << code << " at " << outlet;
                EXPECT_EQ(error_of(r), "Outlet not found") << code << " at " << outlet;
            }
        }
    }
    EXPECT_TRUE(event_log().empty());
    // Still 2: the right PIN did not reset it and the wrong one did not raise it.
    EXPECT_EQ(attempts("s-free"), 2);
    EXPECT_FALSE(state_key(runtime::keys::kSelectedOutletId));
    EXPECT_FALSE(state_key(runtime::keys::kSelectedBusinessId));
    // An unknown quick code still gets the one answer for every failed sign-in.
    EXPECT_EQ(post("/auth/pin/login", pin_body("NOPE", kPin, "out-c")).status, 401u);
}

TEST_F(PinLogin, NoOutletAnywhereMeansNoEventButTheLoginStands) {
    // Neither the request, the member nor the selection gives an outlet, and an event cannot be
    // booked without one. The login still succeeds, with no outlet in its token.
    auto r = post("/auth/pin/login", pin_body("FREE", kPin));
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.json()["staff_member"]["outlet_ids"], nlohmann::json::array());
    EXPECT_FALSE(claims_of(r.json()["token"]).outlet_id);
    EXPECT_TRUE(event_log().empty());
    EXPECT_FALSE(state_key(runtime::keys::kSelectedOutletId));

    // With a selected outlet the event is booked there.
    cloud_state_set_raw(runtime::keys::kSelectedOutletId, "out-b");
    EXPECT_EQ(post("/auth/pin/login", pin_body("FREE", kPin)).status, 200u);
    EXPECT_EQ(event_log(), std::vector<std::string>{"login/-@out-b"});
}

TEST_F(PinLogin, StoredPermissionsThatAreNotAListOfTextsGrantNone) {
    struct Case {
        std::optional<std::string> stored;
        bool from_template;
    };
    // One bad element voids the whole list, so orders:create is not granted in the first case.
    // JSON null acts like SQL NULL and brings in the template, while an empty list stays empty.
    const std::vector<Case> cases{{R"(["orders:create", 5])", false},
                                  {"{}", false},
                                  {"not json", false},
                                  {"[]", false},
                                  {"null", true},
                                  {std::nullopt, true}};
    auto expected_template = access::find_role_template("waiter")->permissions;
    std::sort(expected_template.begin(), expected_template.end());
    for (const auto& c : cases) {
        run("UPDATE roles SET permissions = ? WHERE id = 'r-waiter'", c.stored);
        auto r = post("/auth/pin/login", pin_body("AB12", kPin));
        ASSERT_EQ(r.status, 200u);
        const auto permissions = r.json()["staff_member"]["permissions"].get<std::vector<std::string>>();
        if (c.from_template) {
            EXPECT_EQ(permissions, expected_template) << c.stored.value_or("NULL");
        } else {
            EXPECT_TRUE(permissions.empty()) << c.stored.value_or("NULL");
        }
    }
}

TEST_F(PinLogin, AnUnmatchedRoleSignsInAsStaffWithTheCashierList) {
    // The role matches neither an id nor a slug, so the member signs in under the slug staff.
    add_staff("s-x", "XX", "no-such-role", "out-a");
    auto r = post("/auth/pin/login", pin_body("XX", kPin));
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.json()["staff_member"]["role_slug"], "staff");
    auto cashier = access::cashier_permissions();
    std::sort(cashier.begin(), cashier.end());
    EXPECT_EQ(r.json()["staff_member"]["permissions"].get<std::vector<std::string>>(), cashier);
}

TEST_F(PinLogin, NoBusinessAtAllIs503) {
    run("DELETE FROM outlets");
    run("DELETE FROM staff_members");
    run("DELETE FROM roles");
    run("DELETE FROM businesses");
    // The request names no business, so the server must find its own; with none left it answers
    // 503 and not the 401 of an unknown quick code.
    auto r = post("/auth/pin/login", R"({"quick_code":"AB12","pin":"1"})");
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(error_of(r), "No business configured on this server");
}

TEST_F(PinLogin, ASuccessfulLoginPurgesOldEventsTheCloudHas) {
    // Writes rows directly, without the queue entry that insert_login_event adds, so they count as
    // already pushed.
    auto add_event = [&](const std::string& id, const std::string& created) {
        run("INSERT INTO staff_login_events (id, business_id, outlet_id, staff_id, event_type, business_date, "
            "created_at) VALUES (?, 'biz-1', 'out-a', 's-1', 'login', '2024-01-01', ?)",
            id, created);
    };
    // The clock reads 2025-03-01T09:15:02.250Z, so the 90-day mark is 2024-12-01T09:15:02.250Z,
    // and the recent event lies 1 ms after it.
    add_event("old-pushed", "2024-11-30T09:15:02.249Z");   // 91 days back
    add_event("old-queued", "2024-11-30T09:15:02.249Z");
    add_event("recent", "2024-12-01T09:15:02.251Z");       // just inside 90 days
    // A queue entry means the cloud has not got the event yet, so its age alone does not remove
    // it.
    run("INSERT INTO pending_sync (entity_type, entity_id, operation) VALUES ('staff_login_event', 'old-queued', "
        "'upsert')");
    ASSERT_EQ(post("/auth/pin/login", pin_body("AB12", kPin)).status, 200u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM staff_login_events WHERE id = 'old-pushed'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM staff_login_events WHERE id IN ('old-queued', 'recent')"), 2);
}

}  // namespace
}  // namespace plivon::auth_test
