// Staff administration over the real server: quick codes, hashed PINs,
// roles and outlets, PIN reset, delete, and the refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "access/password_hash.hpp"
#include "access/permissions.hpp"
#include "access/route_table.hpp"
#include "app/bind_routes.hpp"
#include "areas/admin_panel/routes.hpp"
#include "areas/audit_log/routes.hpp"
#include "areas/roles/routes.hpp"
#include "areas/staff/routes.hpp"
#include "areas/staff/service.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"
#include "support/builders.hpp"
#include "support/http_client.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::staff_test {
namespace {

using nlohmann::json;

// Tests create members through the route and then look at the table and the outbox. run("DELETE
// FROM pending_sync") between the two phases empties the outbox, so that a later count speaks of
// the second phase alone.
class Staff : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // The stored permission lists are all empty. What the tests expect of the owner, admin and
        // cashier roles therefore cannot come from these lists. r-other has the same slug as
        // r-cashier but belongs to biz-2.
        run("INSERT INTO roles (id, business_id, name, slug, permissions) VALUES "
            "('r-cashier', 'biz-1', 'Cashier', 'cashier', '[]'), ('r-owner', 'biz-1', 'Owner', 'owner', '[]'), "
            "('r-admin', 'biz-1', 'Admin', 'admin', '[]'), ('r-other', 'biz-2', 'Cashier', 'cashier', '[]')");
        // out-b2 exists in biz-2, for tests that name an outlet outside the caller's business.
        seed().outlets(
            {{.id = "out-1"}, {.id = "o-9", .name = "Nine"}, {.id = "out-b2", .business = "biz-2", .name = "Other"}});
    }
    // Creates a member through the route and returns its id. The 201 is checked inside, so a bare
    // call also serves as the check that a create is accepted. The quick_code sent here is stored
    // in the staff_code column.
    std::string create(const std::string& name, const std::string& code, const std::string& pin = "1234",
                       const std::string& role = "r-cashier") {
        auto r = post("/staff", json{{"role_id", role}, {"name", name}, {"quick_code", code}, {"pin", pin}}.dump());
        EXPECT_EQ(r.status, 201u) << r.body;
        return json::parse(r.body).value("id", "");
    }
    // Reads the table, because the routes do not answer the hash. Gives an empty string when there
    // is no row or no hash.
    std::string pin_hash(const std::string& id) {
        return scalar("SELECT pin_hash FROM staff_members WHERE id = ?", id).value_or("");
    }
    std::int64_t staff_rows() { return count("SELECT COUNT(*) FROM staff_members"); }
};

TEST_F(Staff, CreateStoresTrimmedFieldsAndAHashedPin) {
    // The name ends in a no-break space, which is trimmed like the plain blanks around it. The
    // body also asks for biz-2, yet the member lands in the caller's biz-1. Of the two outlets the
    // first is the one stored.
    auto r = post("/staff", R"({"role_id":"r-cashier","name":"  Asha K \u00a0","quick_code":" A1 ","pin":"4321",)"
                            R"("outlet_ids":["out-1","out-2"],"display_name":"Ash","email":"a@x.in","phone":"99",)"
                            R"("business_id":"biz-2"})");
    ASSERT_EQ(r.status, 201u) << r.body;
    const std::string id = json::parse(r.body)["id"];
    // Comparing the whole text fixes the order of the members and shows that display_name, email,
    // phone and the PIN hash are not answered.
    EXPECT_EQ(r.body, R"({"id":")" + id +
                          R"(","business_id":"biz-1","name":"Asha K","quick_code":"A1","role_id":"r-cashier",)"
                          R"("is_active":1,"outlet_id":"out-1","created_at":"2025-03-01T09:15:02.123456700+00:00",)"
                          R"("updated_at":"2025-03-01T09:15:02.123456700+00:00"})");
    // A bcrypt hash is 60 characters long and starts with its variant and cost, here 2b and 12. It
    // contains a random salt, so the same PIN hashes differently each time and must be checked
    // with verify_password, not by comparing hashes.
    const std::string hash = pin_hash(id);
    EXPECT_EQ(hash.size(), 60u);
    EXPECT_EQ(hash.rfind("$2b$12$", 0), 0u);
    EXPECT_TRUE(access::verify_password("4321", hash));
    EXPECT_FALSE(access::verify_password("1234", hash));
    EXPECT_EQ(outbox("staff_member", id, "upsert"), 1);

    // Without outlet ids, or with an empty list, no outlet.
    const std::string plain = create("Ravi", "R1");
    EXPECT_TRUE(json::parse(get("/staff/" + plain).body)["outlet_id"].is_null());
    auto empty = post("/staff", R"({"role_id":"r-cashier","name":"E","quick_code":"E1","pin":"1","outlet_ids":[]})");
    // An empty list is accepted and means no outlet, the same as leaving the field out.
    EXPECT_TRUE(json::parse(empty.body)["outlet_id"].is_null());
}

TEST_F(Staff, BadCreateBodiesChangeNothing) {
    // text need only occur somewhere in the reply: the 400 cases give the full body, the 422 cases
    // the part of the decoder's message that matters.
    struct Case {
        const char* body;
        unsigned status;
        const char* text;
    } cases[] = {
        {R"({"role_id":"r-cashier","name":"   ","quick_code":"B1","pin":"1234"})", 400,
         R"({"error":"name, quick_code and pin are required"})"},
        {R"({"role_id":"r-cashier","name":"Bo","quick_code":"\u2003\t","pin":"1234"})", 400,
         R"({"error":"name, quick_code and pin are required"})"},
        {R"({"role_id":"r-cashier","name":"Bo","quick_code":"B1","pin":""})", 400,
         R"({"error":"name, quick_code and pin are required"})"},
        {R"({"name":"Bo","quick_code":"B1","pin":"1234"})", 422, "missing field `role_id`"},
        {R"({"role_id":"r-cashier","name":"Bo","quick_code":"B1","pin":1234})", 422, "invalid type"},
        {R"({"role_id":"r-cashier","name":"Bo","quick_code":"B1","pin":"1","outlet_ids":null})", 422, "invalid type"},
    };
    // The second case has a quick code of an em space and a tab, which counts as blank once
    // trimmed. A PIN sent as a number is refused and not turned into text, and a null outlet_ids
    // is refused although the field may be left out.
    for (const auto& c : cases) {
        auto r = post("/staff", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
    }
    EXPECT_EQ(staff_rows(), 0);
    EXPECT_EQ(outbox_of("staff_member"), 0);
}

TEST_F(Staff, AnyNonEmptyPinIsAccepted) {
    // Only an empty PIN is refused; what a PIN holds is the till's choice.
    for (const char* pin : {"    ", "abcd", "12 34"}) {
        // The code is built from the PIN's length and text to keep the three apart after trimming:
        // four blanks give P4, abcd gives P4abcd and 12 34 gives P512 34. The PIN itself is not
        // trimmed, or the four blanks would count as empty.
        const std::string id = create(std::string("P ") + pin, "P" + std::to_string(std::strlen(pin)) + pin, pin);
        EXPECT_TRUE(access::verify_password(pin, pin_hash(id))) << pin;
    }
    // A NUL inside a PIN would cut the hashed text short: refused.
    auto r = post("/staff", R"({"role_id":"r-cashier","name":"N","quick_code":"N1","pin":"12\u000034"})");
    // The escape is valid JSON, so the body decodes and the failure comes from hashing. That makes
    // it a 500 and not a 400 or 422.
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(error_of(r).rfind("encountered unexpected or invalid data: bcrypt: ", 0), 0u) << r.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM staff_members WHERE staff_code = 'N1'"), 0);
}

TEST_F(Staff, DuplicateQuickCodeIsRefusedWithNothingWritten) {
    create("Asha", "A1");
    // Both counts are taken after the first create and serve as the baseline for the refused one.
    const auto rows = staff_rows();
    const auto queued = outbox_of("staff_member");
    // The code has a leading blank: it is trimmed before it is stored, so it collides with A1.
    auto r = post("/staff", R"({"role_id":"r-cashier","name":"Other","quick_code":" A1","pin":"1111"})");
    // The clash is found by the database's unique constraint, and its error comes back as a 500.
    EXPECT_EQ(r.status, 500u);
    EXPECT_NE(error_of(r).find("UNIQUE"), std::string::npos) << r.body;
    EXPECT_EQ(staff_rows(), rows);
    EXPECT_EQ(outbox_of("staff_member"), queued);

    // Updating another member to that code fails the same way.
    const std::string ravi = create("Ravi", "R1");
    r = put("/staff/" + ravi, R"({"quick_code":"A1"})");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(scalar("SELECT staff_code FROM staff_members WHERE id = ?", ravi), "R1");

    // The same code in another business is fine.
    as("owner", {}, "biz-2");
    // Uses r-other because a member's role must belong to the caller's business, which is now
    // biz-2.
    create("Asha", "A1", "1234", "r-other");
}

TEST_F(Staff, UpdateChangesWhatIsGiven) {
    auto created = post(
        "/staff", R"({"role_id":"r-cashier","name":"Asha","quick_code":"A1","pin":"1234","outlet_ids":["out-1"]})");
    const std::string id = json::parse(created.body)["id"];
    const std::string first_hash = pin_hash(id);
    // Without this the create's own upsert would already satisfy the count below.
    run("DELETE FROM pending_sync");
    // Moves the clock from second 02 to 03, so that updated_at can be told apart from created_at.
    server_->clock().advance(std::chrono::seconds(1));

    // An empty object changes no field, yet it still counts as a write: updated_at moves and an
    // upsert is queued.
    auto r = put("/staff/" + id, "{}");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto member = json::parse(r.body);
    EXPECT_EQ(member["outlet_id"], "out-1");
    EXPECT_EQ(member["name"], "Asha");
    EXPECT_EQ(member["updated_at"], "2025-03-01T09:15:03.123456700+00:00");
    EXPECT_EQ(member["created_at"], "2025-03-01T09:15:02.123456700+00:00");
    EXPECT_EQ(outbox("staff_member", id, "upsert"), 1);
    EXPECT_EQ(pin_hash(id), first_hash);

    // Absent and empty mean different things here. An empty outlet list clears the outlet, while
    // leaving it out, as above, keeps it. An empty PIN keeps the old hash.
    member = json::parse(put("/staff/" + id, R"({"is_active":false,"pin":"","outlet_ids":[],"email":"x@y"})").body);
    EXPECT_EQ(member["is_active"], 0);
    EXPECT_TRUE(member["outlet_id"].is_null());
    EXPECT_EQ(pin_hash(id), first_hash);

    member = json::parse(
        put("/staff/" + id, R"({"is_active":true,"name":"","pin":"9999","outlet_ids":["o-9","o-8"]})").body);
    EXPECT_EQ(member["is_active"], 1);
    // Unlike create, which refuses a blank name, an update stores an empty one as sent.
    EXPECT_EQ(member["name"], "");
    EXPECT_EQ(member["outlet_id"], "o-9");
    EXPECT_TRUE(access::verify_password("9999", pin_hash(id)));
}

TEST_F(Staff, PinResetEndsALockAndReplacesThePin) {
    const std::string id = create("Asha", "A1", "1234");
    // Locks the member until long after the test clock's time, so the lock cannot run out during
    // the test.
    run("UPDATE staff_members SET pin_failed_attempts = 5, pin_locked_until = '2099-01-01T00:00:00+00:00' WHERE id = ?",
        id);
    // A new PIN through the update route does not end the lock.
    ASSERT_EQ(put("/staff/" + id, R"({"pin":"5678"})").status, 200u);
    // There is a single member in the table, so the query needs no id.
    EXPECT_EQ(count("SELECT pin_failed_attempts FROM staff_members"), 5);
    run("DELETE FROM pending_sync");

    // The route takes no input; a body with unknown content is accepted and has no effect.
    auto r = post("/staff/" + id + "/reset-password", R"({"ignored":true})");
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::string pin = json::parse(r.body)["temporary_password"];
    EXPECT_TRUE(std::regex_match(pin, std::regex("[0-9]{4}")));
    // Pins the whole reply, so that nothing but the temporary PIN is given out.
    EXPECT_EQ(r.body, R"({"temporary_password":")" + pin + R"("})");
    EXPECT_EQ(count("SELECT pin_failed_attempts FROM staff_members"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM staff_members WHERE pin_locked_until IS NULL"), 1);
    EXPECT_TRUE(access::verify_password(pin, pin_hash(id)));
    // The new PIN is random and may by chance be 5678 itself, once in 10000 evenly spread draws.
    // The old PIN would then rightly still verify.
    if (pin != "5678") {
        EXPECT_FALSE(access::verify_password("5678", pin_hash(id)));
    }
    EXPECT_EQ(outbox("staff_member", id, "upsert"), 1);
}

TEST_F(Staff, TemporaryPinsAreFourDigitsWithLeadingZeros) {
    bool leading_zero = false;
    // With evenly spread digits each draw starts with 0 one time in ten. The chance that 400 draws
    // show none is 0.9 to the power of 400, less than one in 10^18, so the check at the end does
    // not fail by luck.
    for (int i = 0; i < 400; ++i) {
        const std::string pin = staff::generate_temporary_pin();
        ASSERT_TRUE(std::regex_match(pin, std::regex("[0-9]{4}"))) << pin;
        leading_zero = leading_zero || pin.front() == '0';
    }
    EXPECT_TRUE(leading_zero);
}

TEST_F(Staff, AnotherBusinesssMemberIsNotFound) {
    run("INSERT INTO staff_members (id, business_id, name, staff_code, pin_hash, role_id) VALUES "
        "('s-2', 'biz-2', 'Theirs', 'T1', 'h', 'r-other')");
    // All six requests are sent, in this order, while the list is built; the loop then just checks
    // the replies. An id in biz-2 and an id that does not exist must look the same to the caller.
    for (const auto& r : {get("/staff/s-2"), put("/staff/s-2", R"({"name":"Mine"})"), del("/staff/s-2"),
                          post("/staff/s-2/reset-password", ""), get("/staff/none"), del("/staff/none")}) {
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, R"({"error":"Staff not found"})");
    }
    EXPECT_EQ(scalar("SELECT name FROM staff_members WHERE id = 's-2'"), "Theirs");
    // The hash was set to a recognisable text, so a reset that went through despite its 404 would
    // show here.
    EXPECT_EQ(scalar("SELECT pin_hash FROM staff_members WHERE id = 's-2'"), "h");
    EXPECT_EQ(outbox_of("staff_member"), 0);
}

TEST_F(Staff, DeleteRemovesTheRowForGood) {
    const std::string id = create("Asha", "A1");
    auto r = del("/staff/" + id);
    EXPECT_EQ(r.status, 204u);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(staff_rows(), 0);
    EXPECT_EQ(outbox("staff_member", id, "delete"), 1);
    EXPECT_EQ(del("/staff/" + id).status, 404u);

    // A member with a cash shift stays: the database refuses.
    const std::string kept = create("Ravi", "R1");
    // The shift refers to the member by a foreign key, which is what stops the delete below.
    run("INSERT INTO staff_cash_shifts (id, business_id, outlet_id, staff_id) VALUES ('sh-1', 'biz-1', 'out-1', ?)",
        kept);
    r = del("/staff/" + kept);
    EXPECT_EQ(r.status, 500u);
    EXPECT_NE(error_of(r).find("FOREIGN KEY"), std::string::npos) << r.body;
    EXPECT_EQ(staff_rows(), 1);
    // The row stays, so no deletion may be queued for it. The delete and its outbox entry have to
    // succeed or fail together.
    EXPECT_EQ(outbox("staff_member", kept, "delete"), 0);
}

TEST_F(Staff, ListShowsEveryMemberOfTheBusiness) {
    create("Asha", "A1");
    // These rows are inserted directly because a create through the route yields an active member
    // with a role.
    run("INSERT INTO staff_members (id, business_id, name, staff_code, role_id, is_active) VALUES "
        "('s-off', 'biz-1', 'Off', 'O1', 'r-cashier', 0)");
    run("INSERT INTO staff_members (id, business_id, name, staff_code, role_id, deleted_at) VALUES "
        "('s-del', 'biz-1', 'Del', 'D1', 'r-cashier', '2025-01-01T00:00:00Z')");
    run("INSERT INTO staff_members (id, business_id, name, staff_code, role_id) VALUES "
        "('s-none', 'biz-1', 'No role', 'N1', NULL), ('s-x', 'biz-2', 'Other', 'X1', 'r-other')");
    // The query asks for biz-2, but the list still follows the caller's own business.
    auto r = get("/staff?business_id=biz-2");
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto list = json::parse(r.body);
    // Asha, s-off, s-del and s-none: inactive members, those with deleted_at set and those without
    // a role are listed, and just s-x of biz-2 is left out.
    ASSERT_EQ(list.size(), 4u);
    std::set<std::string> ids;
    for (const auto& m : list) {
        ids.insert(m["id"]);
        EXPECT_EQ(m["business_id"], "biz-1");
        EXPECT_FALSE(m.contains("pin_hash"));
        if (m["id"] == "s-none") {
            EXPECT_TRUE(m["role_id"].is_null());
        }
        if (m["id"] == "s-off") {
            EXPECT_EQ(m["is_active"], 0);
        }
    }
    EXPECT_TRUE(ids.count("s-off") && ids.count("s-del") && ids.count("s-none"));
    // A member without a role can be read alone as well.
    EXPECT_TRUE(json::parse(get("/staff/s-none").body)["role_id"].is_null());
}

TEST_F(Staff, NonOwnersCannotHandOutOwnerOrForeignRoles) {
    as("manager");  // the full manager template, which holds the cashier's rights
    // Owner and admin are tried by id and by slug, since a role can be named either way. Their
    // stored permission lists are empty, so the refusal must rest on which role it is, not on the
    // rights listed in it.
    for (const char* role : {"r-owner", "r-admin", "owner", "admin", "r-other"}) {
        auto r = post("/staff", json{{"role_id", role}, {"name", "Boss"}, {"quick_code", "B1"}, {"pin", "1"}}.dump());
        EXPECT_EQ(r.status, 403u) << role;
        // An exact match: this refusal carries no list of required rights, unlike the one for a
        // role with rights the caller lacks.
        EXPECT_EQ(r.body, R"({"error":"Insufficient permissions"})");
    }
    EXPECT_EQ(staff_rows(), 0);
    EXPECT_EQ(outbox_of("staff_member"), 0);

    const std::string id = create("Asha", "A1");
    create("Slugged", "S1", "1", "cashier");  // a role named by its slug
    // Drops the entries of the two accepted creates, so the refused update can be checked against
    // zero.
    run("DELETE FROM pending_sync");
    EXPECT_EQ(put("/staff/" + id, R"({"role_id":"r-owner"})").status, 403u);
    EXPECT_EQ(scalar("SELECT role_id FROM staff_members WHERE id = ?", id), "r-cashier");
    EXPECT_EQ(outbox_of("staff_member"), 0);
    // Other changes by the same caller still go through.
    EXPECT_EQ(put("/staff/" + id, R"({"name":"Asha K"})").status, 200u);

    as("owner");
    // The very change that was refused to the manager, to show that the caller made the
    // difference.
    EXPECT_EQ(put("/staff/" + id, R"({"role_id":"r-owner"})").status, 200u);
}

TEST_F(Staff, NobodyHandsOutAnotherBusinesssRoleOrOutlet) {
    const std::string id = create("Asha", "A1");
    run("DELETE FROM pending_sync");
    struct Case {
        const char* name;
        json fields;
        unsigned status;
        const char* body;
    };
    // Another business's role is a 403, while an outlet that is foreign or unknown is a 400. The
    // last id contains a quote and SQL text; it has to be compared as a plain value and so is
    // simply not found.
    const std::vector<Case> cases = {
        {"a role of another business", {{"role_id", "r-other"}}, 403, R"({"error":"Insufficient permissions"})"},
        {"an outlet of another business", {{"outlet_ids", {"out-b2"}}}, 400, R"({"error":"Outlet not found"})"},
        {"an outlet that does not exist",
         {{"outlet_ids", {"no-such-outlet' OR 1=1 --"}}},
         400,
         R"({"error":"Outlet not found"})"},
    };
    // Owners and admins may hand out any role of their own business, so these refusals come from
    // the business boundary and not from a lack of rights.
    for (const char* role : {"owner", "admin"}) {
        as(role);
        for (const auto& c : cases) {
            json create_body = {{"role_id", "r-cashier"}, {"name", "New"}, {"quick_code", "N1"}, {"pin", "1"}};
            // Replaces role_id in the first case and adds outlet_ids in the others, leaving the
            // rest of the body valid. The code N1 can be reused each round because no create goes
            // through.
            create_body.update(c.fields);
            auto made = post("/staff", create_body.dump());
            EXPECT_EQ(made.status, c.status) << role << ", create with " << c.name;
            EXPECT_EQ(made.body, c.body) << role << ", create with " << c.name;
            auto changed = put("/staff/" + id, c.fields.dump());
            EXPECT_EQ(changed.status, c.status) << role << ", update with " << c.name;
            EXPECT_EQ(changed.body, c.body) << role << ", update with " << c.name;
        }
    }
    EXPECT_EQ(staff_rows(), 1);
    EXPECT_EQ(scalar("SELECT role_id FROM staff_members WHERE id = ?", id), "r-cashier");
    EXPECT_EQ(count("SELECT COUNT(*) FROM staff_members WHERE outlet_id IS NOT NULL"), 0);
    EXPECT_EQ(outbox_of("staff_member"), 0);
    // The business's own outlet is taken.
    EXPECT_EQ(put("/staff/" + id, R"({"outlet_ids":["out-1"]})").status, 200u);
}

TEST_F(Staff, PinsOf512BytesOrMoreAreRefusedBeforeHashing) {
    const std::string id = create("Asha", "A1");
    const std::string first_hash = pin_hash(id);
    run("DELETE FROM pending_sync");
    // Sits exactly on the limit: 512 bytes is the shortest PIN refused for its length, and the 511
    // at the end is the longest accepted.
    const std::string too_long(512, '7');
    auto made = post("/staff",
                     json{{"role_id", "r-cashier"}, {"name", "B"}, {"quick_code", "B1"}, {"pin", too_long}}.dump());
    EXPECT_EQ(made.status, 400u);
    EXPECT_EQ(made.body, R"({"error":"pin must be shorter than 512 bytes"})");
    auto changed = put("/staff/" + id, json{{"pin", too_long}}.dump());
    EXPECT_EQ(changed.status, 400u);
    EXPECT_EQ(changed.body, R"({"error":"pin must be shorter than 512 bytes"})");
    EXPECT_EQ(staff_rows(), 1);
    // The update must leave the old PIN working, not just answer with an error.
    EXPECT_EQ(pin_hash(id), first_hash);
    EXPECT_EQ(outbox_of("staff_member"), 0);
    // One byte less is a PIN like any other.
    create("Long", "L1", std::string(511, '7'));
}

// A member's PIN signs in with the rights of its role: a caller may not give
// a member a role with rights the caller lacks itself.
TEST_F(Staff, NonOwnersHandOutOnlyRolesWithinTheirOwnRights) {
    // Copied into strings because the list is written out as JSON for r-all and its entries are
    // compared with the replies.
    std::vector<std::string> all;
    all.reserve(access::kAllPermissions.size());
    for (std::string_view p : access::kAllPermissions) all.emplace_back(p);
    run("INSERT INTO roles (id, business_id, name, slug, permissions) VALUES ('r-all', 'biz-1', 'All', 'all', ?), "
        "('r-lead', 'biz-1', 'Lead', 'lead', '[\"orders:view\",\"staff:view\"]')",
        json(all).dump());
    // With an empty list of explicit permissions this gives the rights that the manager role has
    // by itself.
    const auto manager = access::effective_permissions("manager", {});
    std::vector<std::string> lacking;
    for (const std::string& p : all) {
        // The right to change a settings section holds reading it.
        const bool read_of_held = p.ends_with(":read") && manager.contains(p.substr(0, p.size() - 5));
        if (!manager.contains(p) && !read_of_held) lacking.push_back(p);
    }
    // The reply's list is compared as an exact array, so the expected names must be in the same
    // sorted order.
    std::sort(lacking.begin(), lacking.end());
    // If the manager held every right, r-all would be no more than its own role and the refusals
    // below would have nothing to show.
    ASSERT_FALSE(lacking.empty());
    // Checks that a refusal names precisely the rights the caller lacks: no more, no fewer, and in
    // order.
    const auto refused = [&](const test::HttpResponse& r, const std::string& what) {
        EXPECT_EQ(r.status, 403u) << what << " " << r.body;
        const auto body = json::parse(r.body, nullptr, false);
        EXPECT_EQ(body.value("error", ""), "Insufficient permissions") << what;
        EXPECT_EQ(body.value("required", json::array()), json(lacking)) << what;
    };

    as("manager");
    for (const char* role : {"r-all", "all"}) {  // by id and by slug
        refused(post("/staff", json{{"role_id", role}, {"name", "Boss"}, {"quick_code", "B1"}, {"pin", "1"}}.dump()),
                std::string("create with ") + role);
    }
    EXPECT_EQ(staff_rows(), 0);
    // r-lead holds orders:view and staff:view, both within the manager's rights, so this create is
    // accepted.
    const std::string id = create("Asha", "A1", "1234", "r-lead");
    run("DELETE FROM pending_sync");
    // The name alone would be allowed. Sent together with a refused role it must not be stored
    // either: the change is taken whole or not at all.
    refused(put("/staff/" + id, R"({"role_id":"r-all","name":"Asha K"})"), "update to r-all");
    EXPECT_EQ(scalar("SELECT role_id FROM staff_members WHERE id = ?", id), "r-lead");
    EXPECT_EQ(scalar("SELECT name FROM staff_members WHERE id = ?", id), "Asha");
    EXPECT_EQ(outbox_of("staff_member"), 0);
    EXPECT_EQ(put("/staff/" + id, R"({"role_id":"r-cashier"})").status, 200u);

    // A narrower caller may not hand out the cashier's rights it lacks, but
    // may give what it holds.
    as("supervisor", {"staff:view", "staff:manage", "orders:view"});
    {
        auto r = post("/staff",
                      json{{"role_id", "r-cashier"}, {"name", "New"}, {"quick_code", "N1"}, {"pin", "1"}}.dump());
        EXPECT_EQ(r.status, 403u) << r.body;
        // r-cashier is stored with an empty list, yet rights are reported as required, so the
        // cashier role's own rights count in the comparison. orders:view must not be among them
        // because this caller holds it.
        const auto required = json::parse(r.body, nullptr, false).value("required", json::array());
        EXPECT_FALSE(required.empty());
        for (const auto& name : required) EXPECT_NE(name, "orders:view");
    }
    EXPECT_EQ(put("/staff/" + id, R"({"role_id":"r-all"})").status, 403u);
    // Both rights of r-lead are held by this caller. The member Ravi is needed again further down.
    create("Ravi", "R1", "1234", "r-lead");

    // Owners and admins hand out every role of their business.
    for (const char* role : {"owner", "admin"}) {
        as(role);
        // Besides the check itself, this leaves Asha with r-all, the state that the manager's
        // refusals below depend on.
        EXPECT_EQ(put("/staff/" + id, R"({"role_id":"r-all"})").status, 200u) << role;
    }

    // Nor may it set the PIN of a member whose role has rights it lacks: it
    // would sign in as that member. Nor change such a member otherwise.
    const std::string lead = scalar("SELECT id FROM staff_members WHERE name = 'Ravi'").value_or("");
    ASSERT_FALSE(lead.empty());
    // Taken while Asha holds r-all and before the manager tries anything, to be compared after the
    // refusals and again after the owner's reset.
    const std::string hash_before = pin_hash(id);
    run("DELETE FROM pending_sync");
    as("manager");
    refused(post("/staff/" + id + "/reset-password", ""), "reset of an r-all member's PIN");
    refused(put("/staff/" + id, R"({"pin":"4321"})"), "new PIN of an r-all member");
    refused(put("/staff/" + id, R"({"pin":"4321","name":"Asha K"})"), "new PIN and name of an r-all member");
    EXPECT_EQ(pin_hash(id), hash_before);
    EXPECT_EQ(scalar("SELECT name FROM staff_members WHERE id = ?", id), "Asha");
    EXPECT_EQ(outbox_of("staff_member"), 0);
    refused(put("/staff/" + id, R"({"name":"Asha K"})"), "new name of an r-all member");
    // Ravi's role is within the manager's rights, so the same two requests that were refused for
    // Asha are accepted here.
    EXPECT_EQ(post("/staff/" + lead + "/reset-password", "").status, 200u);
    EXPECT_EQ(put("/staff/" + lead, R"({"pin":"4321"})").status, 200u);
    as("owner");
    EXPECT_EQ(post("/staff/" + id + "/reset-password", "").status, 200u);
    // Shows that the owner's reset really replaced the PIN and did not just answer 200.
    EXPECT_NE(pin_hash(id), hash_before);
}

// A member whose role holds rights the caller lacks is above the caller:
// it is neither changed (renamed, re-coded, demoted, deactivated) nor
// deleted, whatever the change would give or take.
TEST_F(Staff, NonOwnersLeaveMembersAboveThemAlone) {
    const std::vector<std::string> all(access::kAllPermissions.begin(), access::kAllPermissions.end());
    run("INSERT INTO roles (id, business_id, name, slug, permissions) VALUES ('r-all', 'biz-1', 'All', 'all', ?)",
        json(all).dump());
    // Two members above the manager for different reasons: r-all through its long permission list,
    // r-owner through being the owner role, as its stored list is empty.
    const std::string boss = create("Boss", "B1", "1234", "r-all");
    const std::string owner = create("Owner", "O1", "1234", "r-owner");
    const std::string asha = create("Asha", "A1");
    const auto manager = access::effective_permissions("manager", {});
    std::vector<std::string> lacking;
    for (const std::string& p : all) {
        // Has to follow the same rule as the server, by which holding x also covers x:read;
        // otherwise the expected list would have names that the reply does not.
        const bool read_of_held = p.ends_with(":read") && manager.contains(p.substr(0, p.size() - 5));
        if (!manager.contains(p) && !read_of_held) lacking.push_back(p);
    }
    std::sort(lacking.begin(), lacking.end());
    ASSERT_FALSE(lacking.empty());
    // Joins the members into one text, hash included, so that a single comparison covers them all.
    // The inner query sorts by id to keep the text the same from call to call.
    const auto rows = [&] {
        return scalar(
                   "SELECT group_concat(id || name || staff_code || role_id || is_active || pin_hash, ';') FROM "
                   "(SELECT * FROM staff_members ORDER BY id)")
            .value_or("");
    };
    const std::string before = rows();
    run("DELETE FROM pending_sync");

    as("manager");
    // The last entry is an empty change. It is refused too, because even that would move
    // updated_at and queue an upsert. Demoting is refused although the new role is one the manager
    // may hand out: the member's present role counts as well.
    const std::vector<std::pair<const char*, json>> changes = {
        {"rename", {{"name", "Boss K"}}},       {"re-code", {{"quick_code", "B9"}}},
        {"demote", {{"role_id", "r-cashier"}}}, {"deactivate", {{"is_active", false}}},
        {"move", {{"outlet_ids", {"out-1"}}}},  {"touch", json::object()},
    };
    for (const std::string& id : {boss, owner}) {
        for (const auto& [what, body] : changes) {
            auto r = put("/staff/" + id, body.dump());
            EXPECT_EQ(r.status, 403u) << what << " " << r.body;
            EXPECT_EQ(error_of(r), "Insufficient permissions") << what;
            // The same list is expected for both members, so the owner role is treated as holding
            // every right despite its empty stored list.
            EXPECT_EQ(json::parse(r.body, nullptr, false).value("required", json::array()), json(lacking)) << what;
        }
        auto r = del("/staff/" + id);
        EXPECT_EQ(r.status, 403u) << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false).value("required", json::array()), json(lacking));
    }
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(outbox_of("staff_member"), 0);

    // A member within the manager's rights is changed and deleted as before.
    EXPECT_EQ(put("/staff/" + asha, R"({"name":"Asha K","quick_code":"A2","is_active":false})").status, 200u);
    EXPECT_EQ(del("/staff/" + asha).status, 204u);
    // The owner still changes anyone.
    as("owner");
    EXPECT_EQ(put("/staff/" + boss, R"({"role_id":"r-cashier"})").status, 200u);
    EXPECT_EQ(del("/staff/" + boss).status, 204u);
}

// A role_id must name a role of the caller's business as stored (its id or
// its slug, exactly): anything else would sign the member in with the
// fallback rights of a member without a role.
TEST_F(Staff, ARoleIdThatNamesNoRoleIsRefused) {
    const std::string id = create("Asha", "A1");
    run("DELETE FROM pending_sync");
    // An owner may hand out every role of the business, so it gets past the check on rights. Even
    // so an unknown role is refused, with the same 400 as for the manager.
    for (const char* caller : {"owner", "manager"}) {
        as(caller);
        // Covers an unknown name, an empty one, other letter case, blanks on either side, the
        // display name and a trailing line break. A role_id is neither trimmed nor folded, unlike
        // name and quick_code, which are trimmed.
        for (const char* role : {"nope", "", "R-CASHIER", " r-cashier", "r-cashier ", "Cashier", "r-cashier\n"}) {
            SCOPED_TRACE(std::string(caller) + " with '" + role + "'");
            auto made = post("/staff",
                             json{{"role_id", role}, {"name", "New"}, {"quick_code", "N1"}, {"pin", "1"}}.dump());
            EXPECT_EQ(made.status, 400u) << made.body;
            EXPECT_EQ(made.body, R"({"error":"Role not found"})");
            auto changed = put("/staff/" + id, json{{"role_id", role}}.dump());
            EXPECT_EQ(changed.status, 400u) << changed.body;
            EXPECT_EQ(changed.body, R"({"error":"Role not found"})");
        }
    }
    // The one row is Asha's, so none of the creates above left a member behind.
    EXPECT_EQ(staff_rows(), 1);
    EXPECT_EQ(scalar("SELECT role_id FROM staff_members WHERE id = ?", id), "r-cashier");
    EXPECT_EQ(outbox_of("staff_member"), 0);
    // The role's id and its slug, as stored, are taken; the member is stored
    // with the role's id either way.
    run("UPDATE staff_members SET role_id = NULL WHERE id = ?", id);
    // The role was set to NULL just before, so r-cashier in the row below can come from nothing
    // but this request.
    EXPECT_EQ(put("/staff/" + id, R"({"role_id":"cashier"})").status, 200u);
    EXPECT_EQ(scalar("SELECT role_id FROM staff_members WHERE id = ?", id), "r-cashier");
    EXPECT_EQ(put("/staff/" + id, R"({"role_id":"r-cashier"})").status, 200u);
    EXPECT_EQ(scalar("SELECT role_id FROM staff_members WHERE id = ?", id), "r-cashier");
    const std::string by_slug = create("Ann", "N2", "1234", "cashier");
    // Create turns the slug into the role's id just as update does.
    EXPECT_EQ(scalar("SELECT role_id FROM staff_members WHERE id = ?", by_slug), "r-cashier");
}

TEST_F(Staff, NonOwnersCannotTakeOverAnOwnersStaffRow) {
    const std::string boss = create("Boss", "B1", "1234", "r-owner");
    // Names the admin role by its slug, so that a member created this way is covered as well.
    const std::string slugged = create("Admin", "D1", "1234", "admin");
    run("DELETE FROM pending_sync");
    as("manager", {"staff:view", "staff:manage"});
    // Both roles have empty stored lists, so comparing those lists alone would find nothing this
    // caller lacks. The refusals must come from the roles being owner and admin.
    for (const std::string& id : {boss, slugged}) {
        EXPECT_EQ(post("/staff/" + id + "/reset-password", "").status, 403u);
        EXPECT_EQ(put("/staff/" + id, R"({"pin":"9999"})").status, 403u);
        EXPECT_EQ(del("/staff/" + id).status, 403u);
    }
    // Counts the rows because the loop also tried to delete both members.
    EXPECT_EQ(staff_rows(), 2);
    EXPECT_EQ(outbox_of("staff_member"), 0);
    // The owner still can.
    as("owner");
    EXPECT_EQ(post("/staff/" + boss + "/reset-password", "").status, 200u);
}

TEST_F(Staff, DeactivatedMembersLoseTheirTokens) {
    const std::string id = create("Asha", "A1");
    // The token's subject is the member's own id, which ties this client to the staff row. The
    // fixture's usual client stays separate and does the deactivating.
    test::HttpClient staff_client = test::client_as(
        *server_, {.role = "manager", .permissions = {"staff:view"}, .outlet = std::nullopt, .sub = id});
    // Shows that the token works at first, so the 401 below is due to the deactivation.
    EXPECT_EQ(staff_client.get("/api/v1/staff").status, 200u);

    ASSERT_EQ(put("/staff/" + id, R"({"is_active":false})").status, 200u);
    EXPECT_EQ(staff_client.get("/api/v1/staff").status, 401u);
    ASSERT_EQ(put("/staff/" + id, R"({"is_active":true})").status, 200u);
    // The same token is accepted again once the member is active. The server therefore looks at
    // the member's present state on each request and does not cancel the token for good.
    EXPECT_EQ(staff_client.get("/api/v1/staff").status, 200u);
}

TEST(StaffRoutes, EveryRouteOfTheseAreasIsBoundToTheTable) {
    access::RouteBinder binder;
    // An empty state is enough: registering only binds handlers to table entries, and none of them
    // is run here.
    auto state = std::make_shared<runtime::AppState>();
    staff::register_routes(binder, state);
    roles::register_routes(binder, state);
    audit_log::register_routes(binder, state);
    admin_panel::register_routes(binder, state);
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(binder.errors().empty()) << binder.errors().front();
    // Every table route of these areas has its handler.
    for (const auto& e : access::route_table()) {
        // The other areas' routes are skipped because their register functions are not called in
        // this test and would count as unbound.
        const bool ours = e.pattern.starts_with("/staff") || e.pattern.starts_with("/roles") || e.pattern == "/audit" ||
                          e.pattern.starts_with("/admin");
        if (ours) {
            EXPECT_TRUE(binder.is_bound(e.method, e.pattern)) << e.method << " " << e.pattern;
        }
    }
}

TEST(StaffRoutes, RoutesThatWaitRunOnTheBlockingPool) {
    auto state = std::make_shared<runtime::AppState>();
    auto router = app::build_router(state);
    // Asks the router how it would run a request without running it, so no database or server is
    // needed. The request has no body, so the answer rests on method and path.
    auto plan_of = [&](const char* method, const char* path) {
        http::Request request;
        request.method = method;
        request.path = path;
        return router->plan(request).blocking;
    };
    // These three can hash a PIN, which is slow by design, and they also write to the database. On
    // an I/O thread that would hold up other connections.
    EXPECT_TRUE(plan_of("POST", "/api/v1/staff"));
    EXPECT_TRUE(plan_of("PUT", "/api/v1/staff/abc"));
    EXPECT_TRUE(plan_of("POST", "/api/v1/staff/abc/reset-password"));
    // Reads and deletes wait on the database too.
    EXPECT_TRUE(plan_of("GET", "/api/v1/staff"));
    EXPECT_TRUE(plan_of("DELETE", "/api/v1/staff/abc"));
    // What answers from memory stays on the I/O threads.
    EXPECT_FALSE(plan_of("GET", "/api/v1/health"));
    // Health is reachable with and without the API prefix, and both paths have to stay off the
    // blocking pool so that it can answer while that pool is busy.
    EXPECT_FALSE(plan_of("GET", "/health"));
    EXPECT_FALSE(plan_of("GET", "/api/v1/permissions/catalog"));
}

}  // namespace
}  // namespace plivon::staff_test
