// What a pulled staff member and a pulled role do to the row held here: the
// columns a newer row changes and those it keeps, and which text out of
// bounds the refusal names when a row has more than one.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "sync/pull/pull_fixture.hpp"

namespace plivon::pull_test {
namespace {

// Both tests drive rows through `people`, which takes a pull key and a JSON row and gives back
// either success or an error text.
class PeopleColumns : public PullFixture {};

// Each case pulls a first row, changes it locally, pulls a row with the same id and a later update
// time, then reads the result back as one string, so a column wrongly kept or wrongly changed
// shows in a single comparison.
TEST_F(PeopleColumns, ANewerMemberOrRoleChangesWhatItMayAndKeepsTheRest) {
    struct Case {
        const char* name;
        const char* key;
        json first;
        // Sets a column that neither pulled row carries, so a pull that replaced the whole row
        // instead of updating it would lose the value.
        const char* local;  // a change made here after the first row
        json newer;
        const char* read;
        // The values stand in the order `read` joins them. In SQLite, joining with NULL gives
        // NULL, so one empty column would spoil the whole string.
        const char* expected;
    };
    // For the member, out-1, u-1 and the 2030 creation come from the first row, Second, 22, h2 and
    // r-b from the newer one, and the final 3 from the local update. For the role, b, c, b is
    // stored as ["b","c"].
    const Case cases[] = {
        {"a member keeps its outlet, its user and its creation",
         "staff_members",
         {{"id", "sm-n"},
          {"business_id", "biz-1"},
          {"outlet_id", "out-1"},
          {"display_name", "First"},
          {"quick_code", "11"},
          {"pin_hash", "h1"},
          {"role_id", "r-a"},
          {"is_active", true},
          {"user_id", "u-1"},
          {"created_at", "2030-01-01T00:00:00Z"},
          {"updated_at", "2030-01-01T00:00:00Z"}},
         "UPDATE staff_members SET pin_failed_attempts = 3 WHERE id = 'sm-n'",
         {{"id", "sm-n"},
          {"business_id", "biz-1"},
          {"outlet_id", "out-2"},
          {"display_name", "Second"},
          {"quick_code", "22"},
          {"pin_hash", "h2"},
          {"role_id", "r-b"},
          {"is_active", true},
          {"user_id", "u-2"},
          {"created_at", "2031-01-01T00:00:00Z"},
          {"updated_at", "2030-02-01T00:00:00Z"},
          {"deleted_at", "2030-02-01T00:00:00Z"}},
         "SELECT outlet_id || '|' || name || '|' || staff_code || '|' || pin_hash || '|' || role_id || '|' || "
         "is_active || '|' || user_id || '|' || created_at || '|' || updated_at || '|' || deleted_at || '|' || "
         "pin_failed_attempts FROM staff_members WHERE id = 'sm-n'",
         "out-1|Second|22|h2|r-b|1|u-1|2030-01-01T00:00:00Z|2030-02-01T00:00:00Z|2030-02-01T00:00:00Z|3"},
        {"a role keeps its creation and its landing page; its permissions are stored once each",
         "staff_roles",
         {{"ID", "ro-n"},
          {"BusinessID", "biz-1"},
          {"Name", "First"},
          {"Slug", "first"},
          {"Permissions", {"a", "a"}},
          {"CreatedAt", "2030-01-01T00:00:00Z"},
          {"UpdatedAt", "2030-01-01T00:00:00Z"}},
         "UPDATE roles SET default_landing_page = '/pos' WHERE id = 'ro-n'",
         {{"ID", "ro-n"},
          {"BusinessID", "biz-1"},
          {"Name", "Second"},
          {"Slug", "second"},
          {"Permissions", {"b", "c", "b"}},
          {"CreatedAt", "2031-01-01T00:00:00Z"},
          {"UpdatedAt", "2030-02-01T00:00:00Z"}},
         "SELECT name || '|' || slug || '|' || permissions || '|' || created_at || '|' || updated_at || '|' || "
         "default_landing_page FROM roles WHERE id = 'ro-n'",
         R"(Second|second|["b","c"]|2030-01-01T00:00:00Z|2030-02-01T00:00:00Z|/pos)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = people(c.key, c.first);
        ASSERT_TRUE(first.has_value()) << first.error();
        // Has to run between the two pulls: earlier there is no row to update, and later the newer
        // pull would no longer be tested against the local value.
        run(c.local);
        auto newer = people(c.key, c.newer);
        ASSERT_TRUE(newer.has_value()) << newer.error();
        EXPECT_EQ(scalar(c.read), std::string(c.expected));
    }
}

TEST_F(PeopleColumns, ARowWithTwoTextsOutOfBoundsIsRefusedForTheOneReadFirst) {
    // The byte 0xff can't occur in valid UTF-8, whatever stands before it.
    const std::string bad = "a\xff";
    const json member = {{"id", "sm-x"}, {"business_id", "biz-1"}};
    const json role = {{"ID", "ro-x"}, {"BusinessID", "biz-1"}};
    // Takes the row by value, so `member` and `role` stay unchanged and every case starts from the
    // same valid ids.
    const auto with = [](json row, const json& extra) {
        row.update(extra);
        return row;
    };
    struct Case {
        const char* key;
        json row;
        // The key as the row spells it, not the column: the role cases expect `created_at` in one
        // spelling and `Name` in the other.
        const char* named;
    };
    // Each pair fixes which of two fields is read first. The role pairs link up: Name before Slug,
    // Slug before Permissions, Permissions before the creation time, and that before UpdatedAt.
    const Case cases[] = {
        {"staff_members", with(member, {{"outlet_id", bad}, {"display_name", bad}}), "outlet_id"},
        {"staff_members", with(member, {{"name", bad}, {"quick_code", bad}}), "name"},
        {"staff_members", with(member, {{"quick_code", bad}, {"pin_hash", bad}}), "quick_code"},
        {"staff_members", with(member, {{"role_slug", bad}, {"role_id", bad}}), "role_slug"},
        {"staff_members", with(member, {{"user_id", bad}, {"created_at", bad}}), "user_id"},
        {"staff_members", with(member, {{"updated_at", bad}, {"deleted_at", bad}}), "updated_at"},
        {"staff_roles", with(role, {{"Name", bad}, {"Slug", bad}}), "Name"},
        {"staff_roles", with(role, {{"Slug", bad}, {"Permissions", {bad}}}), "Slug"},
        {"staff_roles", with(role, {{"Permissions", {bad}}, {"CreatedAt", bad}}), "Permissions"},
        {"staff_roles", with(role, {{"created_at", bad}, {"UpdatedAt", bad}}), "created_at"},
    };
    for (const Case& c : cases) {
        auto applied = people(c.key, c.row);
        // Stops the test if a row is accepted, since the next check reads an error that would not
        // exist.
        ASSERT_FALSE(applied.has_value()) << c.key << " " << c.named;
        EXPECT_EQ(applied.error(), "value of \"" + std::string(c.named) + "\" is not valid UTF-8")
            << c.key << " " << c.named;
    }
    // All member cases share one id and all role cases another, so one count per table after the
    // loop shows that no refused row was stored.
    EXPECT_EQ(count("SELECT COUNT(*) FROM staff_members WHERE id = 'sm-x'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE id = 'ro-x'"), 0);
}

}  // namespace
}  // namespace plivon::pull_test
