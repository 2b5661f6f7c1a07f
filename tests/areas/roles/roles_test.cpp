// Roles administration over the real server: seeding on first read, create,
// read, update, delete, the outbox rows, the cache reload, and the refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "access/permissions.hpp"
#include "support/builders.hpp"
#include "support/http_client.hpp"
#include "support/staff_fixture.hpp"
#include "support/temp_dir.hpp"

namespace plivon::staff_test {
namespace {

using nlohmann::json;

// Sends role requests to a running test server over HTTP and checks what each one leaves behind in
// the answer, the roles table, the pending_sync outbox and the permission cache in the server's
// state. A test picks its caller with as(), sends requests, then reads rows back with count() and
// scalar(). The Roles fixture creates roles and reads the cache; RoleGrants adds the seeded roles
// and a split of the permissions into those a manager holds and lacks; TemplateSlugs adds a server
// that can restart over the same data. Where setup writes outbox rows of its own, pending_sync is
// cleared before the step under test.
class Roles : public ServerFixture {
protected:
    // A wrong status is reported with EXPECT because ASSERT cannot be used in a function that
    // returns a value. The test then carries on, with "" if the answer is a JSON object without an
    // id, so a later failure may only be a consequence of this one.
    std::string create(const std::string& body) {
        auto r = post("/roles", body);
        EXPECT_EQ(r.status, 201u) << r.body;
        return json::parse(r.body).value("id", "");
    }
    // A business and slug with no cache entry and an entry with no permissions both come back as
    // the empty set. Order and repeats are lost in the set too, so tests that care about either
    // read the stored text instead.
    std::set<std::string> cached(const std::string& business, const std::string& slug) {
        auto names = server_->state()->role_permissions(business, slug);
        if (!names) return {};
        return std::set<std::string>(names->begin(), names->end());
    }
};

TEST_F(Roles, FirstListSeedsTheBuiltInRolesOnce) {
    auto r = get("/roles");
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto roles = json::parse(r.body);
    const auto templates = access::role_templates_by_slug();
    // Must be an ASSERT: the loop indexes a const json array, and reading past its end is
    // undefined behaviour.
    ASSERT_EQ(roles.size(), 5u);
    // Seeded rows carry SQLite's own time form, such as "2025-03-01 09:15:02". Roles made over
    // POST carry a "T", nine fraction digits and an offset instead, which this pattern would not
    // match, since regex_match needs the whole string to fit.
    const std::regex sqlite_time(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(roles[i]["slug"], templates[i].slug);
        EXPECT_EQ(roles[i]["name"], templates[i].name);
        EXPECT_EQ(roles[i]["permissions"].get<std::vector<std::string>>(), templates[i].permissions);
        EXPECT_EQ(roles[i]["active"], true);
        EXPECT_EQ(roles[i]["business_id"], "biz-1");
        EXPECT_TRUE(std::regex_match(roles[i]["created_at"].get<std::string>(), sqlite_time));
        // A role without a landing page leaves the key out altogether; it is not sent as null.
        EXPECT_FALSE(roles[i].contains("default_landing_page"));
    }
    // The loop compares the answer with the templates' own order, so a reordering of both would go
    // unnoticed. These two literals pin the ends of the list.
    EXPECT_EQ(roles[0]["slug"], "owner");
    EXPECT_EQ(roles[4]["slug"], "cashier");

    // The second read has to find the seeded rows and add none; seeding again would leave ten
    // rows, not five.
    EXPECT_EQ(get("/roles").status, 200u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE business_id = 'biz-1'"), 5);
    EXPECT_EQ(outbox_of("role"), 0);
    // Seeding touched only the caller's business.
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE business_id = 'biz-2'"), 0);
}

TEST_F(Roles, FailedSeedingAnswersAnEmptyList) {
    as("owner", {}, "no-such-business");  // no businesses row: the inserts fail
    auto r = get("/roles");
    // A failed seeding is not an error to the reader: the answer is still 200, with no roles in
    // it.
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "[]");
    // Counts over every business, so a partly finished seeding would show up here as well.
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles"), 0);
}

TEST_F(Roles, CreateWritesTheRowTheOutboxAndTheCache) {
    // The body asks for "biz-2", yet the expected answer says "biz-1": the business is the
    // caller's, and the field in the body has no effect.
    auto r = post("/roles", R"({"name":"Barista","slug":"barista","permissions":["orders:view","menu:view"],)"
                            R"("default_landing_page":"/pos","business_id":"biz-2"})");
    ASSERT_EQ(r.status, 201u) << r.body;
    const std::string id = json::parse(r.body)["id"];
    // The text form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(id.size(), 36u);
    // Comparing the raw text also pins the order of the keys and the time format, which a parsed
    // comparison would let pass. Both times are the fixture's fixed instant, so they are equal on
    // a new role.
    EXPECT_EQ(r.body, R"({"id":")" + id +
                          R"(","business_id":"biz-1","name":"Barista","slug":"barista","permissions":["orders:view",)"
                          R"("menu:view"],"active":true,"created_at":"2025-03-01T09:15:02.123456700+00:00",)"
                          R"("updated_at":"2025-03-01T09:15:02.123456700+00:00","default_landing_page":"/pos"})");
    EXPECT_EQ(outbox("role", id, "upsert"), 1);
    EXPECT_EQ(cached("biz-1", "barista"), (std::set<std::string>{"orders:view", "menu:view"}));

    auto one = get("/roles/" + id);
    EXPECT_EQ(one.status, 200u);
    // Reading the stored role back gives byte for byte what the create answered.
    EXPECT_EQ(one.body, r.body);

    // An empty list is stored as "[]".
    const std::string empty = create(R"({"name":"Empty","slug":"empty","permissions":[]})");
    EXPECT_EQ(scalar("SELECT permissions FROM roles WHERE id = ?", empty), "[]");
}

TEST_F(Roles, BodiesThatDoNotDecodeChangeNothing) {
    // Text that is not complete JSON is answered 400; JSON that parses but has the wrong shape is
    // answered 422. A repeated key counts as a wrong shape and is refused, where many parsers
    // would quietly keep the last value.
    struct Case {
        const char* body;
        unsigned status;
        const char* mentions;
    } cases[] = {
        {R"({"name":"X","slug":"x"})", 422, "`permissions`"},
        {R"({"name":"X","slug":"x","permissions":"all"})", 422, "expected a sequence"},
        {R"({"name":"X","name":"Y","slug":"x","permissions":[]})", 422, "duplicate field `name`"},
        {R"("role")", 422, "struct CreateRoleRequest"},
        {R"({"name":)", 400, "Failed to parse"},
    };
    for (const auto& c : cases) {
        auto r = post("/roles", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_NE(r.body.find(c.mentions), std::string::npos) << r.body;
    }
    // Zero over the whole table also shows that a POST does not seed the built-in roles; in these
    // tests that happens on the list read.
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles"), 0);
    EXPECT_EQ(outbox_of("role"), 0);
}

TEST_F(Roles, UpdateAppliesWhatIsGiven) {
    const std::string id = create(
        R"({"name":"Barista","slug":"barista","permissions":["orders:view"],"default_landing_page":"/pos"})");
    // Drops the outbox row of the create, so the count of 1 below belongs to the update alone.
    run("DELETE FROM pending_sync");
    // Moves the clock on from 09:15:02 to 09:16:02, so that a changed updated_at can be told from
    // an untouched created_at.
    server_->clock().advance(std::chrono::seconds(60));

    // An empty object keeps every field, but it is still a write: updated_at moves and an outbox
    // row is added.
    auto r = put("/roles/" + id, "{}");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto role = json::parse(r.body);
    EXPECT_EQ(role["name"], "Barista");
    EXPECT_EQ(role["permissions"], json::array({"orders:view"}));
    EXPECT_EQ(role["default_landing_page"], "/pos");
    EXPECT_EQ(role["created_at"], "2025-03-01T09:15:02.123456700+00:00");
    EXPECT_EQ(role["updated_at"], "2025-03-01T09:16:02.123456700+00:00");
    EXPECT_EQ(outbox("role", id, "upsert"), 1);

    // null is treated like a missing field, so it cannot clear the landing page. An empty string
    // is a value and does replace it, as the next check shows.
    EXPECT_EQ(json::parse(put("/roles/" + id, R"({"default_landing_page":null})").body)["default_landing_page"],
              "/pos");
    EXPECT_EQ(json::parse(put("/roles/" + id, R"({"default_landing_page":""})").body)["default_landing_page"], "");
    // An empty name is accepted as given. The new slug and list must reach the cache in the same
    // request, under "bar", the slug the role has from now on.
    role = json::parse(put("/roles/" + id, R"({"name":"","slug":"bar","permissions":["menu:view"]})").body);
    EXPECT_EQ(role["name"], "");
    EXPECT_EQ(role["slug"], "bar");
    EXPECT_EQ(cached("biz-1", "bar"), (std::set<std::string>{"menu:view"}));
}

TEST_F(Roles, EmptyPermissionsOfABuiltInRoleFallBackInTheCache) {
    ASSERT_EQ(get("/roles").status, 200u);
    const auto manager = scalar("SELECT id FROM roles WHERE slug = 'manager' AND business_id = 'biz-1'");
    ASSERT_TRUE(manager);
    auto r = put("/roles/" + *manager, R"({"permissions":[]})");
    ASSERT_EQ(r.status, 200u);
    // The answer and the row keep the empty list as it was sent; only the cache swaps in the
    // template's rights. What a role shows and what it grants can therefore differ.
    EXPECT_EQ(json::parse(r.body)["permissions"], json::array());
    EXPECT_EQ(scalar("SELECT permissions FROM roles WHERE id = ?", *manager), "[]");
    const auto* full = access::find_role_template("manager");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(cached("biz-1", "manager"), std::set<std::string>(full->permissions.begin(), full->permissions.end()));
}

TEST_F(Roles, StoredPermissionsThatAreNotAListShowEmpty) {
    // Four stored values that are not a list of strings: NULL, text that is not JSON, an array
    // with a number in it, and an object. For r-mixed one wrong element empties the whole list;
    // "a" is not kept on its own.
    run("INSERT INTO roles (id, business_id, name, slug, permissions) VALUES ('r-null', 'biz-1', 'N', 'n', NULL), "
        "('r-text', 'biz-1', 'T', 't', 'orders:view'), ('r-mixed', 'biz-1', 'M', 'm', '[\"a\", 1]'), "
        "('r-object', 'biz-1', 'O', 'o', '{\"a\":1}')");
    for (const char* id : {"r-null", "r-text", "r-mixed", "r-object"}) {
        auto r = get(std::string("/roles/") + id);
        ASSERT_EQ(r.status, 200u) << id;
        const auto role = json::parse(r.body);
        EXPECT_EQ(role["permissions"], json::array()) << id;
        EXPECT_FALSE(role.contains("default_landing_page")) << id;
    }
}

TEST_F(Roles, AnotherBusinesssRoleIsNotFound) {
    run("INSERT INTO roles (id, business_id, name, slug, permissions) VALUES ('r-2', 'biz-2', 'Theirs', 'x', '[]')");
    // The elements of a braced list are evaluated left to right, so all six requests are sent
    // before the first check runs. A role of another business must answer exactly like an id that
    // does not exist, otherwise the answer would reveal that it is there.
    for (const auto& r : {get("/roles/r-2"), put("/roles/r-2", R"({"name":"Mine"})"), del("/roles/r-2"),
                          get("/roles/no-such-id"), put("/roles/no-such-id", "{}"), del("/roles/no-such-id")}) {
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, R"({"error":"Role not found"})");
    }
    // The PUT and the DELETE reached neither the row nor the outbox.
    EXPECT_EQ(scalar("SELECT name FROM roles WHERE id = 'r-2'"), "Theirs");
    EXPECT_EQ(outbox_of("role"), 0);
}

TEST_F(Roles, DeleteRefusesSystemRolesAndRolesInUse) {
    // The slug of r-twin is the id of r-old. Once a member is stored with role_id 'r-old', that
    // text fits both roles, and only r-old may count as in use.
    run("INSERT INTO roles (id, business_id, name, slug, permissions) VALUES ('r-owner', 'biz-1', 'Owner', 'owner', "
        "'[]'), ('r-admin', 'biz-1', 'Admin', 'admin', '[]'), ('r-old', 'biz-1', 'Old', 'old', '[]'), "
        "('r-gone', 'biz-1', 'Gone', 'gone', '[]'), ('r-free', 'biz-1', 'Free', 'free', '[]'), "
        "('r-slug', 'biz-1', 'Named', 'named', '[]'), ('r-twin', 'biz-1', 'Twin', 'r-old', '[]')");
    // An inactive member still keeps its role in use, and so does the deleted member inserted
    // next.
    run("INSERT INTO staff_members (id, business_id, name, staff_code, role_id, is_active) VALUES "
        "('s-1', 'biz-1', 'Off', 'S1', 'r-old', 0)");
    run("INSERT INTO staff_members (id, business_id, name, staff_code, role_id, deleted_at) VALUES "
        "('s-2', 'biz-1', 'Gone', 'S2', 'r-gone', '2025-01-01T00:00:00Z')");
    // A row that names its role by the slug, not yet given the id.
    run("INSERT INTO staff_members (id, business_id, name, staff_code, role_id) VALUES "
        "('s-3', 'biz-1', 'Named', 'S3', 'named')");

    auto r = del("/roles/r-owner");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(error_of(r), "Cannot delete a default system role");
    for (const char* used : {"/roles/r-old", "/roles/r-gone", "/roles/r-slug"}) {
        SCOPED_TRACE(used);
        r = del(used);
        EXPECT_EQ(r.status, 409u);
        EXPECT_EQ(error_of(r), "Role is assigned to one or more staff members");
    }
    // All seven inserted roles are still there after the four refusals.
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles"), 7);
    // A slug that a member's row holds as another role's id is no use of it.
    EXPECT_EQ(del("/roles/r-twin").status, 204u);
    // Clears what came before, so that the total of 2 further down covers r-admin and r-free
    // alone.
    run("DELETE FROM pending_sync");
    EXPECT_EQ(outbox_of("role"), 0);

    // "admin" is not a system slug.
    r = del("/roles/r-admin");
    EXPECT_EQ(r.status, 204u);
    EXPECT_TRUE(r.body.empty());
    r = del("/roles/r-free");
    EXPECT_EQ(r.status, 204u);
    EXPECT_EQ(outbox("role", "r-free", "delete"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE id IN ('r-admin', 'r-free')"), 0);
    EXPECT_EQ(del("/roles/r-free").status, 404u);
    // The second delete of r-free found nothing and so added no row.
    EXPECT_EQ(outbox_of("role"), 2);

    // A built-in role whose slug was changed can go.
    ASSERT_EQ(put("/roles/r-owner", R"({"slug":"former-owner"})").status, 200u);
    // The refusal for system roles goes by the slug stored at the time of the delete, so the same
    // id that was refused above can now be removed.
    EXPECT_EQ(del("/roles/r-owner").status, 204u);
}

TEST_F(Roles, OnlyOwnersAndAdminsGiveOutTheirSlugs) {
    as("manager");  // the full manager template
    for (const char* slug : {"owner", "admin"}) {
        // The refusal here is the plain one, with no list of missing permissions: it is about the
        // slug, whatever the list holds.
        auto r = post("/roles", std::string(R"({"name":"Boss","slug":")") + slug + R"(","permissions":[]})");
        EXPECT_EQ(r.status, 403u) << slug;
        EXPECT_EQ(r.body, R"({"error":"Insufficient permissions"})");
    }
    const std::string id = create(R"({"name":"Shift lead","slug":"lead","permissions":[]})");
    run("DELETE FROM pending_sync");
    auto r = put("/roles/" + id, R"({"slug":"admin"})");
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(scalar("SELECT slug FROM roles WHERE id = ?", id), "lead");
    EXPECT_EQ(outbox_of("role"), 0);
    // Only "lead" exists: neither refused POST left a row, and no list read has seeded the
    // built-in roles in this test.
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles"), 1);

    as("admin");
    EXPECT_EQ(put("/roles/" + id, R"({"slug":"admin"})").status, 200u);
    as("owner");
    // The slug "owner" is free here because the built-in roles were not seeded.
    create(R"({"name":"Co-owner","slug":"owner","permissions":[]})");
}

TEST_F(Roles, CallersWithoutThePermissionAreRefused) {
    as("waiter", {"orders:view"});
    EXPECT_EQ(get("/roles").status, 403u);
    EXPECT_EQ(post("/roles", R"({"name":"X","slug":"x","permissions":[]})").status, 403u);
    // roles:view opens the list but not the delete.
    as("cashier", {"roles:view"});
    EXPECT_EQ(get("/roles").status, 200u);
    // The id does not exist, yet the answer is 403 and not 404: the permission is checked before
    // the role is looked up.
    EXPECT_EQ(del("/roles/anything").status, 403u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE slug = 'x'"), 0);
}

// A caller hands out, in a role it creates or changes, only rights it holds,
// and leaves the role it signs in with alone; owners and admins hand out all.
class RoleGrants : public Roles {
protected:
    // A failed ASSERT returns from here, and GoogleTest then skips the test body, so the tests can
    // rely on every field being filled.
    void SetUp() override {
        Roles::SetUp();
        ASSERT_EQ(get("/roles").status, 200u);  // seeds the built-in roles
        manager_id_ = scalar("SELECT id FROM roles WHERE slug = 'manager' AND business_id = 'biz-1'").value_or("");
        ASSERT_FALSE(manager_id_.empty());
        manager_list_ = scalar("SELECT permissions FROM roles WHERE id = ?", manager_id_).value_or("");
        const auto* manager = access::find_role_template("manager");
        ASSERT_NE(manager, nullptr);
        held_.insert(manager->permissions.begin(), manager->permissions.end());
        // Sorts every known permission into held or lacking. A name ending in ":read" also counts
        // as held when the manager has the name without those five characters: "abc:read" is
        // covered by "abc".
        for (std::string_view p : access::kAllPermissions) {
            all_.emplace_back(p);
            // The right to change a settings section holds reading it.
            const bool read_of_held = p.ends_with(":read") && held_.contains(std::string(p.substr(0, p.size() - 5)));
            if (!held_.contains(std::string(p)) && !read_of_held) lacking_.emplace_back(p);
        }
        // expect_refused compares arrays element by element, so this list has to be in the sorted
        // order that the refusal is expected to use.
        std::sort(lacking_.begin(), lacking_.end());
        // Tests take front() and back() of this list, which is undefined on an empty vector.
        ASSERT_FALSE(lacking_.empty());
        run("DELETE FROM pending_sync");
    }
    // The refusal of a grant: 403 with exactly the names the caller lacks.
    void expect_refused(const test::HttpResponse& r, const std::vector<std::string>& lacking) {
        EXPECT_EQ(r.status, 403u) << r.body;
        // With exceptions off, a body that is not JSON gives a discarded value, which fails the
        // is_object() check as a normal test failure instead of throwing.
        const auto body = json::parse(r.body, nullptr, false);
        // Leaves only this helper; the calling test goes on to its next step.
        ASSERT_TRUE(body.is_object()) << r.body;
        EXPECT_EQ(body.value("error", ""), "Insufficient permissions");
        // A missing "required" reads as an empty array, so it fails whenever names are expected.
        EXPECT_EQ(body.value("required", json::array()), json(lacking)) << r.body;
    }
    std::string manager_id_;
    // The raw column text rather than a parsed list, so that any rewriting of the row shows.
    std::string manager_list_;
    // The template's names alone; reads that follow from a held right are not added here.
    std::set<std::string> held_;
    std::vector<std::string> all_;
    std::vector<std::string> lacking_;
};

TEST_F(RoleGrants, AManagerCannotGrantWhatItLacks) {
    as("manager");
    const std::int64_t roles_before = count("SELECT COUNT(*) FROM roles");

    // A new role with every permission, or with one the manager lacks.
    expect_refused(post("/roles", json{{"name", "All"}, {"slug", "all"}, {"permissions", all_}}.dump()), lacking_);
    // Of the two names sent, the refusal must list just the lacking one and leave out orders:view,
    // which the manager holds.
    expect_refused(
        post("/roles",
             json{{"name", "One"}, {"slug", "one"}, {"permissions", {lacking_.front(), "orders:view"}}}.dump()),
        {lacking_.front()});
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles"), roles_before);

    // A role within the manager's own rights is made.
    const std::string lead = create(R"({"name":"Lead","slug":"lead","permissions":["orders:view","roles:view"]})");
    run("DELETE FROM pending_sync");

    // Adding rights it lacks to that role.
    expect_refused(put("/roles/" + lead, json{{"permissions", {"orders:view", lacking_.back()}}}.dump()),
                   {lacking_.back()});
    // The body also carries a new name. A refusal applies nothing of it, which the later check for
    // the name "Lead" confirms.
    expect_refused(put("/roles/" + lead, json{{"name", "Everything"}, {"permissions", all_}}.dump()), lacking_);
    EXPECT_EQ(scalar("SELECT permissions FROM roles WHERE id = ?", lead), R"(["orders:view","roles:view"])");
    EXPECT_EQ(outbox_of("role"), 0);
    // The refused updates must not have reached the cache either.
    EXPECT_EQ(cached("biz-1", "lead"), (std::set<std::string>{"orders:view", "roles:view"}));

    // Rights it holds may be added. Once the owner gives the role a right
    // the manager lacks, the role is above the manager: it is neither
    // renamed nor stripped of that right or any other.
    EXPECT_EQ(put("/roles/" + lead, R"({"permissions":["orders:view","roles:view","menu:view"]})").status, 200u);
    as("owner");
    ASSERT_EQ(put("/roles/" + lead, json{{"permissions", {"orders:view", lacking_.front()}}}.dump()).status, 200u);
    // Taken after the owner's change, as the text that the three refused updates below must leave
    // in place.
    const std::string given = scalar("SELECT permissions FROM roles WHERE id = ?", lead).value_or("");
    run("DELETE FROM pending_sync");
    as("manager");
    // The body names no permission at all, so the refusal comes from what the role already holds.
    expect_refused(put("/roles/" + lead, json{{"name", "Shift lead"}}.dump()), {lacking_.front()});
    // This list keeps the right the manager lacks and adds one it holds. It is refused all the
    // same: leaving that right in place is not enough to be let through.
    expect_refused(put("/roles/" + lead, json{{"permissions", {lacking_.front(), "menu:view"}}}.dump()),
                   {lacking_.front()});
    expect_refused(put("/roles/" + lead, R"({"permissions":["menu:view"]})"), {lacking_.front()});
    EXPECT_EQ(scalar("SELECT permissions FROM roles WHERE id = ?", lead), given);
    EXPECT_EQ(scalar("SELECT name FROM roles WHERE id = ?", lead), "Lead");
    EXPECT_EQ(outbox_of("role"), 0);
}

// What the owner gave a role above the manager stays as the owner left it:
// the owner role's own list included, which a manager could otherwise empty
// for the owner's next tokens.
TEST_F(RoleGrants, AManagerLeavesRolesAboveItAlone) {
    const std::string owner_id = scalar("SELECT id FROM roles WHERE slug = 'owner' AND business_id = 'biz-1'")
                                     .value_or("");
    ASSERT_FALSE(owner_id.empty());
    // Written straight to the table, because the requests under test are the manager's. r-big
    // lists every permission, so a manager lacks exactly lacking_ on it; r-admin lists none.
    run("INSERT INTO roles (id, business_id, name, slug, permissions) VALUES ('r-big', 'biz-1', 'Big', 'big', ?), "
        "('r-admin', 'biz-1', 'Admin', 'admin', '[]')",
        json(all_).dump());
    // Folds the whole table into one string, in id order, so a single comparison covers every
    // role. COALESCE matters: a NULL list would turn its row's text into NULL, and group_concat
    // skips NULLs, hiding that role.
    const auto snapshot = [&] {
        return scalar(
                   "SELECT group_concat(id || '|' || name || '|' || slug || '|' || COALESCE(permissions, ''), ';') "
                   "FROM "
                   "(SELECT * FROM roles ORDER BY id)")
            .value_or("");
    };
    const std::string before = snapshot();

    as("manager");
    struct Case {
        const char* what;
        const char* method;
        std::string id;
        json body;
        std::vector<std::string> required;  // none: the plain refusal
    };
    // Deleting the owner role is expected to give the 403 with the missing names, not the 409 for
    // system roles: the caller's rights come first. An empty last field selects the plain refusal,
    // and the body of a DELETE entry is never sent.
    const std::vector<Case> cases = {
        {"empty the owner role", "PUT", owner_id, {{"permissions", json::array()}}, lacking_},
        {"rename the owner role", "PUT", owner_id, {{"name", "Boss"}}, lacking_},
        {"re-slug the owner role", "PUT", owner_id, {{"slug", "former-owner"}}, lacking_},
        {"delete the owner role", "DELETE", owner_id, {}, lacking_},
        {"strip a role above", "PUT", "r-big", {{"permissions", {"menu:view"}}}, lacking_},
        {"rename a role above", "PUT", "r-big", {{"name", "Small"}}, lacking_},
        {"delete a role above", "DELETE", "r-big", {}, lacking_},
        // The admin role lists nothing the manager lacks, yet passes every check.
        {"rename the admin role", "PUT", "r-admin", {{"name", "Helper"}}, {}},
        {"delete the admin role", "DELETE", "r-admin", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = std::string(c.method) == "PUT" ? put("/roles/" + c.id, c.body.dump()) : del("/roles/" + c.id);
        if (c.required.empty()) {
            EXPECT_EQ(r.status, 403u);
            EXPECT_EQ(r.body, R"({"error":"Insufficient permissions"})");
        } else {
            expect_refused(r, c.required);
        }
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(outbox_of("role"), 0);

    // Once the owner brings the role within the manager's rights, the
    // manager may change and delete it.
    as("owner");
    // With the list cut to menu:view, which the manager holds, the two requests refused above now
    // pass.
    ASSERT_EQ(put("/roles/r-big", R"({"permissions":["menu:view"]})").status, 200u);
    as("manager");
    EXPECT_EQ(put("/roles/r-big", R"({"name":"Small"})").status, 200u);
    EXPECT_EQ(del("/roles/r-big").status, 204u);
}

// A role's permissions are stored once each: every copy of a name went into
// the tokens of its members, and enough copies made each of their requests
// too large to be read.
TEST_F(Roles, EachPermissionIsStoredOnce) {
    // 20,002 names with only two different ones. The last orders:view must not move that name
    // behind menu:view: each keeps the place of its first appearance.
    std::vector<std::string> many(20000, "orders:view");
    many.emplace_back("menu:view");
    many.emplace_back("orders:view");
    auto made = post("/roles", json{{"name", "Many"}, {"slug", "many"}, {"permissions", many}}.dump());
    // The body is cut to 200 characters because a failure could otherwise print thousands of
    // names.
    ASSERT_EQ(made.status, 201u) << made.body.substr(0, 200);
    const std::string id = json::parse(made.body).value("id", "");
    EXPECT_EQ(json::parse(made.body)["permissions"], json::array({"orders:view", "menu:view"}));
    // Checks the row as well as the answer, since repeats dropped only while answering would still
    // be stored.
    EXPECT_EQ(scalar("SELECT permissions FROM roles WHERE id = ?", id), R"(["orders:view","menu:view"])");

    // A member of the role signs in, and its token opens the routes.
    auto member = post("/staff", json{{"role_id", id}, {"name", "Asha"}, {"quick_code", "A1"}, {"pin", "4321"}}.dump());
    ASSERT_EQ(member.status, 201u) << member.body;
    // A client of its own, so that the member's token does not replace that of the fixture's
    // caller, who sends the update further down.
    test::HttpClient as_member(server_->port());
    auto login = as_member.post_json("/api/v1/auth/pin/login",
                                     R"({"quick_code":"A1","pin":"4321","business_id":"biz-1"})");
    ASSERT_EQ(login.status, 200u) << login.body.substr(0, 200);
    const auto signed_in = json::parse(login.body);
    EXPECT_EQ(signed_in["staff_member"]["permissions"], json::array({"orders:view", "menu:view"}));
    as_member.set_bearer(signed_in.value("token", ""));
    EXPECT_EQ(as_member.get("/api/v1/auth/session").status, 200u);

    // An update keeps each name once as well.
    auto changed = put("/roles/" + id, R"({"permissions":["menu:view","bills:view","menu:view","bills:view"]})");
    ASSERT_EQ(changed.status, 200u) << changed.body;
    EXPECT_EQ(json::parse(changed.body)["permissions"], json::array({"menu:view", "bills:view"}));
    EXPECT_EQ(scalar("SELECT permissions FROM roles WHERE id = ?", id), R"(["menu:view","bills:view"])");
    // cached() returns a set and cannot show repeats; the stored text above is what proves there
    // are none.
    EXPECT_EQ(cached("biz-1", "many"), (std::set<std::string>{"menu:view", "bills:view"}));
}

// A caller that is not owner or admin may not give a role the slug of a
// built-in role: every start merges that template's rights into each role of
// the slug, whatever the caller put in its list.
class TemplateSlugs : public RoleGrants {
protected:
    // Points the server at a folder the fixture owns, so the database outlives a single server
    // object.
    test::TestServer::Options server_options() override { return {.data_dir = data_.path()}; }
    // The server again over the same data folder, as after a restart.
    void restart() {
        // The order matters: the client goes first, then the old server, before a new one opens
        // the same folder. Assigning the new server directly would build it while the old one
        // still had the data open.
        client_.reset();
        server_.reset();
        server_ = std::make_unique<test::TestServer>(server_options());
        // The clock belongs to the server just replaced, so the new one has to be set to a fixed
        // time again.
        pin("2025-03-01T09:15:02.1234567Z");
        client_.emplace(server_->port());
    }
    // Each role of the server with what it grants: its stored names, and
    // the cache's list of its business and slug.
    std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> grants() {
        std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> out;
        // Packs each role into one JSON string, so the query reads a single column. json() embeds
        // the stored list as an array rather than quoted text, and the CASE gives NULL or
        // malformed text an empty array, since json() raises an error on malformed input.
        auto rows = server_->pool().query_all<std::string>(
            "SELECT json_object('id', id, 'business', business_id, 'slug', slug, 'permissions', "
            "CASE WHEN json_valid(permissions) THEN json(permissions) ELSE json_array() END) FROM roles");
        // If the query fails, the test is marked failed and the loop runs over nothing.
        EXPECT_TRUE(rows.has_value());
        for (const std::string& text : rows.value_or(std::vector<std::string>{})) {
            const auto row = json::parse(text);
            const auto stored = row["permissions"].get<std::set<std::string>>();
            out[row["id"].get<std::string>()] = {stored, cached(row["business"].get<std::string>(),
                                                                row["slug"].get<std::string>())};
        }
        return out;
    }
    test::TempDir data_;
};

TEST_F(TemplateSlugs, OnlyOwnersAndAdminsGiveATemplatesSlug) {
    const std::vector<std::string> held{"roles:manage", "roles:view", "staff:manage", "staff:view"};
    const test::Caller supervisor{.role = "supervisor", .permissions = held};
    as(supervisor);
    for (const char* slug : {"manager", "cashier", "waiter", "chef"}) {
        SCOPED_TRACE(slug);
        // staff:view is among the caller's rights, so the slug alone causes the refusal; the body
        // without a "required" list confirms which rule answered.
        auto made = post("/roles", json{{"name", "Trap"}, {"slug", slug}, {"permissions", {"staff:view"}}}.dump());
        EXPECT_EQ(made.status, 403u) << made.body;
        EXPECT_EQ(made.body, R"({"error":"Insufficient permissions"})");
        const std::string own_slug = std::string("trap-") + slug;
        // The same role under a slug of its own is allowed. It then serves to try the other way
        // in, a rename to the template's slug.
        const std::string trap = create(
            json{{"name", "Trap"}, {"slug", own_slug}, {"permissions", {"staff:view"}}}.dump());
        auto renamed = put("/roles/" + trap, json{{"slug", slug}, {"name", "Trap"}}.dump());
        EXPECT_EQ(renamed.status, 403u) << renamed.body;
        EXPECT_EQ(renamed.body, R"({"error":"Insufficient permissions"})");
        EXPECT_EQ(scalar("SELECT slug FROM roles WHERE id = ?", trap), own_slug);
    }
    // One role for each of the four slugs, all from the permitted creates.
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE name = 'Trap'"), 4);

    // No role grants more after a start than before it.
    const auto before = grants();
    restart();
    const auto after = grants();
    // Compares stored names and cached rights for every role, so rights added during the start
    // would show in either place.
    EXPECT_EQ(after, before);
    for (const auto& [id, granted] : after) {
        if (scalar("SELECT name FROM roles WHERE id = ?", id) == "Trap") {
            EXPECT_EQ(granted.first, std::set<std::string>{"staff:view"}) << id;
        }
    }

    // Owners and admins still give them, once the built-in role of the slug
    // has another.
    for (const char* role : {"owner", "admin"}) {
        as(role);
        // Each caller takes a different slug, because the first round leaves "cashier" in use by
        // its new role.
        const std::string slug = std::string(role) == "owner" ? "cashier" : "chef";
        const auto built_in = scalar("SELECT id FROM roles WHERE slug = ? AND business_id = 'biz-1'", slug);
        ASSERT_TRUE(built_in);
        ASSERT_EQ(put("/roles/" + *built_in, json{{"slug", slug + "-old"}}.dump()).status, 200u);
        create(json{{"name", "Second " + slug}, {"slug", slug}, {"permissions", {"orders:view"}}}.dump());
    }
}

TEST_F(RoleGrants, AManagerCannotChangeItsOwnRole) {
    as("manager");
    // A wider list, a new name and an empty object are all refused. Since even a body that changes
    // nothing gets 403, it is the role being the caller's own that counts, not the change.
    for (const json& body : {json{{"permissions", all_}}, json{{"name", "Boss"}}, json::object()}) {
        auto r = put("/roles/" + manager_id_, body.dump());
        EXPECT_EQ(r.status, 403u) << body.dump() << " " << r.body;
        EXPECT_EQ(error_of(r), "Insufficient permissions");
    }
    // Compared as raw text with the value read in SetUp.
    EXPECT_EQ(scalar("SELECT permissions FROM roles WHERE id = ?", manager_id_), manager_list_);
    EXPECT_EQ(scalar("SELECT name FROM roles WHERE id = ?", manager_id_), "Manager");
    EXPECT_EQ(outbox_of("role"), 0);

    // The owner may change it freely.
    as("owner");
    EXPECT_EQ(put("/roles/" + manager_id_, json{{"permissions", all_}}.dump()).status, 200u);
}

TEST_F(RoleGrants, AnEmptyListGrantsWhatTheSlugFallsBackOn) {
    // A caller holding only the roles rights: an empty list on a custom slug
    // gives the cashier's list at sign-in, which this caller lacks.
    const std::set<std::string> held{"roles:view", "roles:manage", "orders:view"};
    as("supervisor", std::vector<std::string>(held.begin(), held.end()));
    // An unknown slug with an empty list yields the fallback rights, the same situation as the
    // role posted below.
    const auto cashier = access::effective_permissions("no-such-template", {});
    std::vector<std::string> lacking;
    // Keeps the order effective_permissions gives, because the comparison with the answer's list
    // is sensitive to order.
    for (const std::string& p : cashier) {
        if (!held.contains(p)) lacking.push_back(p);
    }
    ASSERT_FALSE(lacking.empty());
    expect_refused(post("/roles", R"({"name":"Empty","slug":"empty","permissions":[]})"), lacking);
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE slug = 'empty'"), 0);
    // The same caller may create a role once the list names a right it holds: a non-empty list is
    // judged by its own names, without the fallback.
    EXPECT_EQ(create(R"({"name":"Viewer","slug":"viewer","permissions":["orders:view"]})").size(), 36u);
}

TEST_F(RoleGrants, OwnersAndAdminsGrantEverything) {
    for (const char* role : {"owner", "admin"}) {
        as(role);
        // Each round needs its own slug, as the first round's role stays in the table.
        const std::string slug = std::string("all-") + role;
        auto r = post("/roles", json{{"name", "All"}, {"slug", slug}, {"permissions", all_}}.dump());
        ASSERT_EQ(r.status, 201u) << role << " " << r.body;
        // cached() folds repeats together, so an equal size means no permission was lost on the
        // way to the cache.
        EXPECT_EQ(cached("biz-1", slug).size(), all_.size()) << role;
    }
}

}  // namespace
}  // namespace plivon::staff_test
