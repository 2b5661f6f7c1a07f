// A member's rights are those of the role its row names, over the real
// server: a role's slug is one role's in a business (409 on a create or
// rename that takes one in use), and no other role of the same slug, made
// here, stored before or pulled from the cloud, widens or narrows what a
// member's tokens carry (PIN login, outlet selection, refresh, session). A
// member is stored with its role's id, however the staff routes, the pull
// or the outlet snapshot name the role, so a rename or a later role of the
// same slug changes nothing; the lists come out as the role cache gives
// them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "access/password_hash.hpp"
#include "access/permissions.hpp"
#include "access/tokens.hpp"
#include "base/log.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/cloud_tokens.hpp"
#include "support/fake_cloud.hpp"
#include "support/http_client.hpp"
#include "support/staff_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"
#include "sync/cloud_rows/registry.hpp"
#include "sync/pull/cycle.hpp"

namespace plivon::staff_test {
namespace {

using nlohmann::json;
using Names = std::set<std::string>;

constexpr const char* kPin = "4321";
constexpr const char* kSlugTaken = R"({"error":"A role with this slug already exists"})";

// bcrypt of kPin, made once.
const std::string& pin_hash() {
    static const std::string hash = *access::hash_password(kPin);
    return hash;
}

// A reply's JSON object; an empty one when the body is none.
json body_of(const test::HttpResponse& r) {
    auto parsed = json::parse(r.body, nullptr, false);
    return parsed.is_object() ? parsed : json::object();
}

// What a till does for a member: a PIN login, then the outlet's selection.
struct SignedIn {
    std::string token;  // the selection's
    Names at_login;     // the PIN login's list
    Names selected;     // the selection token's list
};

class MemberRights : public ServerFixture {
protected:
    test::TestServer::Options server_options() override {
        return {.cloud_url = cloud_.url(), .data_dir = data_.path()};
    }

    void SetUp() override {
        ServerFixture::SetUp();
        seed().outlets({{.id = "out-1"}});
        ASSERT_EQ(get("/roles").status, 200u);  // seeds the built-in roles
        manager_id_ = role_id("manager");
        waiter_id_ = role_id("waiter");
        ASSERT_FALSE(manager_id_.empty());
        ASSERT_FALSE(waiter_id_.empty());
        waiter_ = stored(waiter_id_);
        // The owner's Finance: the manager's rights and three it lacks.
        finance_ = stored(manager_id_);
        for (const char* p : {"settings:security", "accounting:manage", "customers:delete"}) {
            ASSERT_FALSE(finance_.contains(p)) << p;
            finance_.insert(p);
        }
        finance_id_ = create(json{{"name", "Finance"}, {"slug", "finance"}, {"permissions", finance_}});
        ASSERT_FALSE(finance_id_.empty());
        run("INSERT INTO customers (id, business_id, name) VALUES ('cu-1', 'biz-1', 'Asha')");
    }

    std::string role_id(const std::string& slug) {
        return scalar("SELECT id FROM roles WHERE slug = ? AND business_id = 'biz-1'", slug).value_or("");
    }
    Names stored(const std::string& id) {
        return json::parse(scalar("SELECT permissions FROM roles WHERE id = ?", id).value_or("[]")).get<Names>();
    }
    std::string create(const json& body) {
        auto r = post("/roles", body.dump());
        EXPECT_EQ(r.status, 201u) << r.body;
        return body_of(r).value("id", "");
    }
    void member(const std::string& id, const std::string& code, const std::string& role) {
        seed().staff({.id = id, .name = id, .code = code, .pin_hash = pin_hash(), .role_id = role, .outlet = "out-1"});
    }

    access::Claims claims_of(const std::string& token) {
        auto claims = access::decode_token_with_grace(token, server_->state()->jwt_secret, server_->clock().now());
        EXPECT_TRUE(claims.has_value());
        return claims.value_or(access::Claims{});
    }
    Names listed(const std::string& token) {
        const auto claims = claims_of(token);
        return Names(claims.permissions.begin(), claims.permissions.end());
    }
    SignedIn sign_in(const std::string& code) {
        test::HttpClient till(server_->port());
        auto login = till.post_json("/api/v1/auth/pin/login",
                                    json{{"quick_code", code}, {"pin", kPin}, {"business_id", "biz-1"}}.dump());
        EXPECT_EQ(login.status, 200u) << code << " " << login.body;
        SignedIn out;
        const auto reply = body_of(login);
        out.at_login = reply.value("staff_member", json::object()).value("permissions", json::array()).get<Names>();
        EXPECT_EQ(listed(reply.value("token", "")), out.at_login) << code;
        till.set_bearer(reply.value("token", ""));
        auto selected = till.post_json("/api/v1/auth/select-outlet", R"({"outlet_id":"out-1"})");
        EXPECT_EQ(selected.status, 200u) << code << " " << selected.body;
        out.token = body_of(selected).value("token", "");
        out.selected = listed(out.token);
        // The selection's token names the member's role as the login does.
        EXPECT_EQ(claims_of(out.token).role, reply.value("staff_member", json::object()).value("role_slug", ""));
        return out;
    }
    // Every token route's list for the member, in the order each gives it:
    // the login's, the selection's, a refresh's and the session's.
    struct Lists {
        std::vector<std::string> login, selection, refresh, session;
    };
    Lists lists_in_order(const std::string& code) {
        test::HttpClient till(server_->port());
        auto login = till.post_json("/api/v1/auth/pin/login",
                                    json{{"quick_code", code}, {"pin", kPin}, {"business_id", "biz-1"}}.dump());
        EXPECT_EQ(login.status, 200u) << code << " " << login.body;
        using List = std::vector<std::string>;
        Lists out;
        out.login =
            body_of(login).value("staff_member", json::object()).value("permissions", json::array()).get<List>();
        EXPECT_EQ(claims_of(body_of(login).value("token", "")).permissions, out.login) << code;
        till.set_bearer(body_of(login).value("token", ""));
        auto selected = till.post_json("/api/v1/auth/select-outlet", R"({"outlet_id":"out-1"})");
        EXPECT_EQ(selected.status, 200u) << code << " " << selected.body;
        out.selection = claims_of(body_of(selected).value("token", "")).permissions;
        till.set_bearer(body_of(selected).value("token", ""));
        auto refreshed = till.post_json("/api/v1/auth/refresh", "");
        EXPECT_EQ(refreshed.status, 200u) << refreshed.body;
        out.refresh = body_of(refreshed).value("permissions", json::array()).get<List>();
        auto session = till.get("/api/v1/auth/session");
        EXPECT_EQ(session.status, 200u) << session.body;
        out.session = body_of(session).value("permissions", json::array()).get<List>();
        return out;
    }
    std::vector<Names> every_list(const std::string& code) {
        const Lists in = lists_in_order(code);
        const auto names = [](const std::vector<std::string>& l) { return Names(l.begin(), l.end()); };
        return {names(in.login), names(in.selection), names(in.refresh), names(in.session)};
    }
    std::optional<std::string> role_of(const std::string& staff_id) {
        return scalar("SELECT role_id FROM staff_members WHERE id = ?", staff_id);
    }

    // One pull of these entities from the fake cloud, as the sync worker
    // runs it.
    void pull(const json& entities) {
        runtime::cloud_state_set(server_->pool(), runtime::keys::kSelectedBusinessId, "biz-1");
        runtime::cloud_state_set(server_->pool(), runtime::keys::kSelectedOutletId, "out-1");
        runtime::cloud_state_set(server_->pool(), runtime::keys::kCloudAuthToken, "owner-token");
        const json page = {{"entities", entities}, {"server_timestamp", "2030-02-01T00:00:00Z"}};
        cloud_.on("POST", "/api/v1/sync/pull-state",
                  [page](const test::FakeRequest&) { return test::FakeResponse::json(200, page); });
        auto pulled = sync::pull::pull_cycle(*server_->state());
        ASSERT_TRUE(pulled.has_value()) << pulled.error();
    }
    // One outlet download of this snapshot through the local API, waited for
    // through its progress.
    void bootstrap(const json& snapshot) {
        run("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('cloud_auth_token', ?)",
            test::mint_cloud_token({{"sub", "owner"}, {"organization_id", "org-1"}}));
        server_->state()->set_cloud_token(std::nullopt);
        cloud_.on("GET", "/api/v1/sync/bootstrap", [body = snapshot.dump()](const test::FakeRequest&) {
            return test::FakeResponse::text(200, body, "application/json");
        });
        ASSERT_EQ(get("/sync/bootstrap?outlet_id=out-1").status, 202u);
        ASSERT_TRUE(test::wait_until([&] { return !server_->state()->bootstrap_progress->run_claimed(); },
                                     std::chrono::seconds(60)));
        EXPECT_EQ(get("/sync/bootstrap/progress").json().value("status", ""), "complete");
    }
    // A member as the cloud sends it.
    static json cloud_member(const std::string& id, const std::string& code, const json& role) {
        json m = {{"id", id},
                  {"business_id", "biz-1"},
                  {"display_name", id},
                  {"quick_code", code},
                  {"pin_hash", pin_hash()},
                  {"is_active", true},
                  {"created_at", "2030-01-01T00:00:00Z"},
                  {"updated_at", "2030-01-01T00:00:00Z"}};
        m.update(role);
        return m;
    }
    static json cloud_role(const std::string& id, const std::string& slug, const json& permissions) {
        return {{"id", id},
                {"business_id", "biz-1"},
                {"name", slug},
                {"slug", slug},
                {"permissions", permissions},
                {"created_at", "2030-01-01T00:00:00Z"},
                {"updated_at", "2030-01-01T00:00:00Z"}};
    }

    // Every list of the member is `names`, and its token opens no cash shift.
    void expect_rights(const std::string& code, const Names& names) {
        for (const Names& list : every_list(code)) EXPECT_EQ(list, names) << code;
        test::HttpClient till(server_->port());
        till.set_bearer(sign_in(code).token);
        EXPECT_EQ(till.post_json("/api/v1/cash-shifts", R"({"opening_cash":100})").status, 403u) << code;
        EXPECT_EQ(count("SELECT COUNT(*) FROM staff_cash_shifts"), 0);
    }

    // What a member's token may do, tried through the routes.
    std::vector<unsigned> statuses(const std::string& token) {
        test::HttpClient till(server_->port());
        till.set_bearer(token);
        return {till.get("/api/v1/orders").status, till.post_json("/api/v1/customers", R"({"name":"Ravi"})").status,
                till.get("/api/v1/bills").status,
                till.post_json("/api/v1/cash-shifts", R"({"opening_cash":100})").status};
    }

    // What the owner keeps for Finance, tried with a member's token: each
    // answers 403.
    void expect_owner_rights_refused(const std::string& token) {
        test::HttpClient till(server_->port());
        till.set_bearer(token);
        EXPECT_EQ(till.put_json("/api/v1/settings/pin_lockout_minutes", R"({"value":1})").status, 403u);
        EXPECT_EQ(till.request("DELETE", "/api/v1/customers/cu-1").status, 403u);
        EXPECT_EQ(till.post_json("/api/v1/roles",
                                 R"({"name":"Guard","slug":"guard","permissions":["settings:security"]})")
                      .status,
                  403u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'pin_lockout_minutes'"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE id = 'cu-1' AND deleted_at IS NULL"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE slug = 'guard'"), 0);
    }

    // The server again over the same data folder, as after a restart.
    void restart() {
        client_.reset();
        server_.reset();
        server_ = std::make_unique<test::TestServer>(server_options());
        client_.emplace(server_->port());
        as("owner");
    }

    test::FakeCloud cloud_;
    test::TempDir data_;
    std::string manager_id_;
    std::string waiter_id_;
    std::string finance_id_;
    Names waiter_;
    Names finance_;
};

// A manager gives the waiter role Finance's slug and moves itself into it:
// its tokens, and every waiter's, keep the waiter's rights.
TEST_F(MemberRights, ARoleGivenAnotherRolesSlugLendsNothing) {
    member("s-mona", "M1", manager_id_);
    member("s-wes", "W1", waiter_id_);
    client_->set_bearer(sign_in("M1").token);

    auto renamed = put("/roles/" + waiter_id_, R"({"slug":"finance"})");
    EXPECT_EQ(renamed.status, 409u);
    EXPECT_EQ(renamed.body, kSlugTaken);
    EXPECT_EQ(scalar("SELECT slug FROM roles WHERE id = ?", waiter_id_), "waiter");
    ASSERT_EQ(put("/staff/s-mona", json{{"role_id", waiter_id_}}.dump()).status, 200u);

    for (const char* code : {"M1", "W1"}) {
        SCOPED_TRACE(code);
        const SignedIn in = sign_in(code);
        EXPECT_EQ(in.at_login, waiter_);
        EXPECT_EQ(in.selected, waiter_);
        expect_owner_rights_refused(in.token);
    }
    EXPECT_EQ(outbox_of("role"), 1);  // Finance's create alone
}

// A member holding only the roles and staff rights takes a slug first and
// moves into its role; the owner's role of that slug, made later, is refused
// and lends that member nothing.
TEST_F(MemberRights, ASlugTakenFirstGainsNothingFromTheOwnersLaterRole) {
    const std::string supervisor = create(
        json{{"name", "Supervisor"}, {"slug", "supervisor"}, {"permissions", {"roles:manage", "staff:manage"}}});
    member("s-sam", "S1", supervisor);
    client_->set_bearer(sign_in("S1").token);
    const std::string audit = create(json{{"name", "Audit"}, {"slug", "audit"}, {"permissions", {"staff:manage"}}});
    ASSERT_EQ(put("/staff/s-sam", json{{"role_id", audit}}.dump()).status, 200u);

    as("owner");
    auto later = post("/roles", json{{"name", "Audit"}, {"slug", "audit"}, {"permissions", finance_}}.dump());
    EXPECT_EQ(later.status, 409u);
    EXPECT_EQ(later.body, kSlugTaken);
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE slug = 'audit'"), 1);

    const SignedIn in = sign_in("S1");
    EXPECT_EQ(in.at_login, Names{"staff:manage"});
    EXPECT_EQ(in.selected, Names{"staff:manage"});
    expect_owner_rights_refused(in.token);
}

// A manager's role of Finance's slug with one right is refused, and every
// Finance member keeps Finance's rights, after a restart too.
TEST_F(MemberRights, ARoleOfTheSameSlugNarrowsNobody) {
    member("s-mona", "M1", manager_id_);
    member("s-fay", "F1", finance_id_);
    client_->set_bearer(sign_in("M1").token);
    auto made = post("/roles", R"({"name":"Finance","slug":"finance","permissions":["menu:view"]})");
    EXPECT_EQ(made.status, 409u);
    EXPECT_EQ(made.body, kSlugTaken);
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE slug = 'finance'"), 1);

    const SignedIn before = sign_in("F1");
    EXPECT_EQ(before.at_login, finance_);
    EXPECT_EQ(before.selected, finance_);
    restart();
    const SignedIn after = sign_in("F1");
    EXPECT_EQ(after.at_login, finance_);
    EXPECT_EQ(after.selected, finance_);
}

// A slug is one role's within a business: a create or a rename that takes
// one in use is refused and writes nothing; keeping one's own slug, a free
// slug and another business's slug are fine.
TEST_F(MemberRights, ASlugInUseIsRefusedOnCreateAndRename) {
    run("INSERT INTO roles (id, business_id, name, slug, permissions) VALUES ('r-other', 'biz-2', 'Bar', 'bar', "
        "'[\"menu:view\"]')");
    const std::string lead = create(json::parse(R"({"name":"Lead","slug":"lead","permissions":["orders:view"]})"));
    run("DELETE FROM pending_sync");
    const auto rows = [&] {
        return scalar("SELECT group_concat(id || ':' || slug, ' ') FROM (SELECT id, slug FROM roles ORDER BY id)")
            .value_or("");
    };
    const std::string before = rows();

    struct Case {
        const char* what;
        const char* method;
        std::string path;
        std::string body;
    };
    const std::vector<Case> refused = {
        {"a create with a built-in role's slug", "POST", "/roles",
         R"({"name":"Till","slug":"cashier","permissions":[]})"},
        {"a create with a custom role's slug", "POST", "/roles", R"({"name":"F2","slug":"finance","permissions":[]})"},
        {"a rename to a custom role's slug", "PUT", "/roles/" + lead, R"({"slug":"finance"})"},
        {"a rename to a built-in role's slug", "PUT", "/roles/" + lead, R"({"slug":"waiter","name":"W"})"},
        {"a built-in role renamed to another's slug", "PUT", "/roles/" + waiter_id_, R"({"slug":"manager"})"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        auto r = std::string(c.method) == "POST" ? post(c.path, c.body) : put(c.path, c.body);
        EXPECT_EQ(r.status, 409u) << r.body;
        EXPECT_EQ(r.body, kSlugTaken);
    }
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(scalar("SELECT name FROM roles WHERE id = ?", lead), "Lead");
    EXPECT_EQ(outbox_of("role"), 0);

    EXPECT_EQ(put("/roles/" + lead, R"({"slug":"lead","name":"Shift lead"})").status, 200u);
    EXPECT_EQ(put("/roles/" + lead, R"({"slug":"shift-lead"})").status, 200u);
    EXPECT_FALSE(create(json::parse(R"({"name":"Bar","slug":"bar","permissions":[]})")).empty());
    // The slug the rename left is free again.
    EXPECT_FALSE(create(json::parse(R"({"name":"Lead","slug":"lead","permissions":[]})")).empty());
}

// Two live roles of one slug already in the database (written before slugs
// were kept apart, or pulled from the cloud): each member's tokens carry its
// own role's rights, whichever row came first, and a start does not change
// that.
TEST_F(MemberRights, DuplicatesStoredOrPulledLendNothing) {
    const Names narrow{"menu:view"};
    // Stored: a copy of Finance's slug written after it, and a slug whose
    // narrow row came first.
    run("INSERT INTO roles (id, business_id, name, slug, permissions) VALUES ('r-after', 'biz-1', 'Copy', "
        "'finance', '[\"menu:view\"]')");
    run("INSERT INTO roles (id, business_id, name, slug, permissions) VALUES ('r-first', 'biz-1', 'Old', 'books', "
        "'[\"menu:view\"]'), ('r-second', 'biz-1', 'Books', 'books', ?)",
        json(finance_).dump());
    // Pulled: the cloud's role of the waiter's slug, with Finance's rights.
    run("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('selected_business_id', 'biz-1')");
    {
        auto conn = server_->pool().acquire();
        ASSERT_TRUE(conn.has_value());
        auto pulled = sync::cloud_rows::apply_pulled_row(**conn, "staff_roles",
                                                         {{"id", "r-cloud"},
                                                          {"business_id", "biz-1"},
                                                          {"name", "Waiter"},
                                                          {"slug", "waiter"},
                                                          {"permissions", finance_},
                                                          {"created_at", "2030-01-01T00:00:00Z"},
                                                          {"updated_at", "2030-01-01T00:00:00Z"}});
        ASSERT_TRUE(pulled.has_value());
        ASSERT_TRUE(pulled->has_value()) << pulled->error();
    }
    ASSERT_EQ(count("SELECT COUNT(*) FROM roles WHERE slug = 'waiter'"), 2);
    access::load_role_perms(*server_->state());

    // Each member with the role its row names; a start merges the waiter's
    // template into both waiter rows, so the lists are read as they stand.
    const std::vector<std::pair<std::string, std::string>> members = {
        {"F1", finance_id_}, {"C1", "r-after"},  {"O1", "r-first"},
        {"N1", "r-second"},  {"W1", waiter_id_}, {"K1", "r-cloud"},
    };
    for (const auto& [code, role] : members) member("s-" + code, code, role);
    const auto check = [&] {
        EXPECT_EQ(stored("r-after"), narrow);
        EXPECT_EQ(stored("r-first"), narrow);
        EXPECT_TRUE(stored("r-cloud").contains("settings:security"));
        EXPECT_FALSE(stored(waiter_id_).contains("settings:security"));
        for (const auto& [code, role] : members) {
            SCOPED_TRACE(code);
            const Names own = stored(role);
            for (const Names& list : every_list(code)) EXPECT_EQ(list, own);
        }
    };
    check();
    restart();
    check();
    expect_owner_rights_refused(sign_in("W1").token);
}

// A member holding only the roles and staff rights makes a one-right role,
// names it by its slug for itself, then renames it: it keeps that one right,
// also after a restart, and the role, now in use, cannot be deleted. A slug
// given to the staff routes is stored as the role's id.
TEST_F(MemberRights, ARoleGivenBySlugIsStoredAsItsIdAndSurvivesARename) {
    const Names four{"roles:view", "roles:manage", "staff:view", "staff:manage"};
    const std::string lead = create(json{{"name", "Lead"}, {"slug", "lead"}, {"permissions", four}});
    member("s-lee", "L1", lead);
    client_->set_bearer(sign_in("L1").token);

    auto made = post("/roles", R"({"name":"P1","slug":"p1","permissions":["staff:view"]})");
    ASSERT_EQ(made.status, 201u) << made.body;
    const std::string p1 = body_of(made).value("id", "");
    auto moved = put("/staff/s-lee", R"({"role_id":"p1"})");
    ASSERT_EQ(moved.status, 200u) << moved.body;
    EXPECT_EQ(body_of(moved).value("role_id", ""), p1);
    EXPECT_EQ(role_of("s-lee"), p1);
    ASSERT_EQ(put("/roles/" + p1, R"({"slug":"p1b"})").status, 200u);
    auto deleted = del("/roles/" + p1);
    EXPECT_EQ(deleted.status, 409u);
    EXPECT_EQ(deleted.body, R"({"error":"Role is assigned to one or more staff members"})");

    const std::vector<unsigned> refused{403u, 403u, 403u, 403u};
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "before a restart" : "after a restart");
        for (const Names& list : every_list("L1")) EXPECT_EQ(list, Names{"staff:view"});
        EXPECT_EQ(statuses(sign_in("L1").token), refused);
        restart();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE name = 'Ravi'"), 0);

    // The owner's create and update by a built-in role's slug.
    auto wyn = post("/staff", R"({"role_id":"waiter","name":"Wyn","quick_code":"W2","pin":"4321"})");
    ASSERT_EQ(wyn.status, 201u) << wyn.body;
    EXPECT_EQ(body_of(wyn).value("role_id", ""), waiter_id_);
    const std::string wyn_id = body_of(wyn).value("id", "");
    ASSERT_EQ(put("/staff/" + wyn_id, R"({"role_id":"finance"})").status, 200u);
    EXPECT_EQ(role_of(wyn_id), finance_id_);
}

// Rows stored by a slug before (or by a pull whose role had not come yet)
// are given their role's id at the next start, once, in every business; a
// slug that names no role stays until that role arrives. A manager's rename
// of the waiter role then leaves every waiter a waiter.
TEST_F(MemberRights, MembersStoredByASlugAreGivenTheRolesIdAtStart) {
    run("INSERT INTO roles (id, business_id, name, slug, permissions) VALUES ('r-bar', 'biz-2', 'Bar', 'waiter', "
        "'[\"menu:view\"]')");
    const std::string books = create(json::parse(R"({"name":"Books","slug":"books","permissions":["reports:view"]})"));
    member("s-mona", "M1", manager_id_);
    member("s-wes", "W1", "waiter");
    member("s-bo", "B1", "books");
    member("s-gus", "G1", "ghost");
    seed().staff({.id = "s-two", .name = "Two", .code = "T1", .business = "biz-2", .role_id = "waiter"});
    run("UPDATE staff_members SET updated_at = '2025-01-01T00:00:00Z'");
    run("DELETE FROM pending_sync");

    // Not turned yet: a role named by its slug is in use all the same.
    auto deleted = del("/roles/" + books);
    EXPECT_EQ(deleted.status, 409u);
    EXPECT_EQ(deleted.body, R"({"error":"Role is assigned to one or more staff members"})");

    const std::string line = "staff member(s) that named their role by its slug now name it by its id";
    {
        log::Capture capture;
        restart();
        EXPECT_EQ(capture.count("3 " + line), 1u);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"s-mona", manager_id_}, {"s-wes", waiter_id_}, {"s-bo", books}, {"s-gus", "ghost"}, {"s-two", "r-bar"}};
    const auto check_rows = [&] {
        for (const auto& [id, role] : expected) EXPECT_EQ(role_of(id), role) << id;
        EXPECT_EQ(count("SELECT COUNT(*) FROM staff_members WHERE updated_at <> '2025-01-01T00:00:00Z'"), 0);
        EXPECT_EQ(outbox_of("staff_member"), 0);
    };
    check_rows();
    {
        log::Capture capture;
        restart();
        EXPECT_EQ(capture.count(line), 0u);
    }
    check_rows();

    client_->set_bearer(sign_in("M1").token);
    ASSERT_EQ(put("/roles/" + waiter_id_, R"({"slug":"waiter2"})").status, 200u);
    expect_rights("W1", waiter_);
}

// A member the cloud names by a role's id and slug takes the role of that id
// when the till holds it, though a role of this till has the same slug; by
// the slug alone, the till's role of that slug; by an id not held yet, that
// id, whose role's rights it takes once the role arrives.
TEST_F(MemberRights, APulledMemberTakesTheRoleOfItsCloudId) {
    member("s-mona", "M1", manager_id_);
    client_->set_bearer(sign_in("M1").token);
    const Names supervisor = stored(manager_id_);
    const std::string local = create(json{{"name", "Supervisor"}, {"slug", "supervisor"}, {"permissions", supervisor}});
    const Names two{"menu:view", "orders:view"};

    pull({{"staff_roles", {cloud_role("r-sup", "supervisor", two)}},
          {"staff_members",
           {cloud_member("s-cloud", "C1", {{"role_id", "r-sup"}, {"role_slug", "supervisor"}}),
            cloud_member("s-slug", "S1", {{"role_slug", "supervisor"}}),
            cloud_member("s-later", "N1", {{"role_id", "r-later"}, {"role_slug", "ghost"}})}}});
    EXPECT_EQ(role_of("s-cloud"), "r-sup");
    EXPECT_EQ(role_of("s-slug"), local);
    EXPECT_EQ(role_of("s-later"), "r-later");
    expect_rights("C1", two);
    for (const Names& list : every_list("S1")) EXPECT_EQ(list, supervisor);

    pull({{"staff_roles", {cloud_role("r-later", "ghost", {"reports:view"})}}});
    for (const Names& list : every_list("N1")) EXPECT_EQ(list, Names{"reports:view"});
}

// The outlet snapshot's member of the cloud's two-right cashier role signs in
// with those two rights, not with the till's cashier role, and opens no cash
// shift.
TEST_F(MemberRights, ASnapshotMemberTakesTheRoleOfItsCloudId) {
    const Names two{"menu:view", "orders:view"};
    bootstrap(
        {{"global", {{"roles", {cloud_role("r-cash", "cashier", two)}}}},
         {"outlet",
          {{"outlet", {{{"id", "out-1"}, {"name", "Main"}}}},
           {"staff_members", {cloud_member("s-boot", "B1", {{"role_id", "r-cash"}, {"role_slug", "cashier"}})}}}}});
    ASSERT_EQ(count("SELECT COUNT(*) FROM roles WHERE slug = 'cashier' AND business_id = 'biz-1'"), 2);
    EXPECT_EQ(role_of("s-boot"), "r-cash");
    expect_rights("B1", two);
}

// The outlet selection and the session list a role's rights sorted, as the
// role cache holds them; a PIN login and a refresh in the role's stored
// order. A role whose list is found NULL (or the text null) keeps the set
// the cache holds for that role, not another role's of its slug; a start
// reloads the cache from the row, which then gives the cashier's list.
TEST_F(MemberRights, ListsComeAsTheRoleCacheHoldsThem) {
    const std::vector<std::string> stored_order{"orders:view", "menu:view", "orders:create"};
    const std::vector<std::string> sorted{"menu:view", "orders:create", "orders:view"};
    const std::string desk = create(json{{"name", "Desk"}, {"slug", "desk"}, {"permissions", stored_order}});
    member("s-dee", "D1", desk);
    Lists in = lists_in_order("D1");
    EXPECT_EQ(in.login, stored_order);
    EXPECT_EQ(in.refresh, stored_order);
    EXPECT_EQ(in.selection, sorted);
    EXPECT_EQ(in.session, sorted);

    // A second role of the slug, stored later (as a pull may), with a set
    // of its own in the cache.
    run("INSERT INTO roles (id, business_id, name, slug, permissions) VALUES ('r-twin', 'biz-1', 'Desk', 'desk', "
        "'[\"reports:view\",\"menu:view\"]')");
    member("s-tia", "T1", "r-twin");
    ASSERT_EQ(put("/roles/" + desk, R"({"permissions":["orders:view","orders:create"]})").status, 200u);
    const std::vector<std::string> desk_two{"orders:create", "orders:view"};
    const std::vector<std::string> twin_two{"menu:view", "reports:view"};
    for (const char* found : {"NULL", "'null'"}) {
        SCOPED_TRACE(found);
        run(std::string("UPDATE roles SET permissions = ") + found + " WHERE id IN (?, 'r-twin')", desk);
        for (const auto& [code, expected] : {std::pair{"D1", desk_two}, std::pair{"T1", twin_two}}) {
            in = lists_in_order(code);
            for (const auto* list : {&in.login, &in.selection, &in.refresh, &in.session}) EXPECT_EQ(*list, expected);
        }
    }
    restart();
    std::vector<std::string> cashier = access::cashier_permissions();
    std::sort(cashier.begin(), cashier.end());
    in = lists_in_order("T1");
    for (const auto* list : {&in.login, &in.selection, &in.refresh, &in.session}) EXPECT_EQ(*list, cashier);
}

}  // namespace
}  // namespace plivon::staff_test
