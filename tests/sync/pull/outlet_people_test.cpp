// The pull's arms for outlets, settings, venue tables, counters, printers,
// scanners, roles, staff, customers, business days and petty cash decisions,
// on the server's own migrated database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "sync/cloud_rows/dates.hpp"
#include "sync/pull/pull_fixture.hpp"

namespace plivon::pull_test {
namespace {

using sync::cloud_rows::timestamp_date_part;
using sync::cloud_rows::utc_now_text;
using sync::cloud_rows::ymd_date_text;
using ::testing::HasSubstr;

// The date is cut out as text at the "T", with no time zone conversion and no check that it is a
// date.
TEST(CloudDates, BusinessDateOfPrimaryOrFallback) {
    struct Case {
        std::optional<std::string> primary, fallback;
        std::string expected;
    };
    // The fallback is used when the primary is absent, not when it is empty: an empty primary
    // gives an empty date. Without a "T" the primary is returned whole, so "2024-05-01 23:10:00"
    // keeps its time. "0123456789T" gives "0123456789", which shows that the digits are not
    // examined.
    const Case cases[] = {
        {"2024-05-01T23:10:00+05:30", std::nullopt, "2024-05-01"},
        {"2024-05-01 23:10:00", std::nullopt, "2024-05-01 23:10:00"},
        {"2024-05-01", "2024-06-01T00:00:00Z", "2024-05-01"},
        {"", "2024-05-02T01:00:00Z", ""},
        {std::nullopt, "2024-05-02T01:00:00Z", "2024-05-02"},
        {"2024-05-01T", std::nullopt, "2024-05-01"},
        {"0123456789T", std::nullopt, "0123456789"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ymd_date_text(c.primary, c.fallback), c.expected) << c.primary.value_or("<none>");
    }
    // Neither: today's UTC date.
    const std::string today = utc_now_text().substr(0, 10);
    EXPECT_EQ(ymd_date_text(std::nullopt, std::nullopt), today);
}

// Unlike ymd_date_text, this cut also stops at a space, and an absent time stays absent instead of
// becoming today.
TEST(CloudDates, DatePartAndNow) {
    EXPECT_EQ(timestamp_date_part("2024-05-01T10:00:00Z"), "2024-05-01");
    EXPECT_EQ(timestamp_date_part("2024-05-01 10:00"), "2024-05-01");
    // A separator in first place leaves an empty text, which callers must tell apart from nullopt.
    EXPECT_EQ(timestamp_date_part("T10:00"), "");
    EXPECT_EQ(timestamp_date_part("2024-05-01"), "2024-05-01");
    EXPECT_EQ(timestamp_date_part(std::nullopt), std::nullopt);
    const std::string now = utc_now_text();
    // 24 characters are 10 for the date, the "T", 8 for the time, the dot, 3 for milliseconds and
    // the "Z". It is an ASSERT because the checks below index into the text and need it to be that
    // long.
    ASSERT_EQ(now.size(), 24u) << now;
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now[19], '.');
    EXPECT_EQ(now.back(), 'Z');
}

// Adds the outlet row and a reader for its columns; the rows of the other arms are written out in
// their tests, as each needs different keys. The arms are reached through people(), which takes
// the cloud's table key and the row.
class OutletPeopleArms : public PullFixture {
protected:
    // The id out-9 and the stamp are fixed, so a test that writes several variants has to delete
    // the row in between, or give another id or a later stamp.
    json outlet(const json& extra = json::object()) {
        json row = {{"id", "out-9"},
                    {"business_id", "biz-1"},
                    {"name", "Nine"},
                    {"created_at", "2030-01-01T00:00:00Z"},
                    {"updated_at", "2030-01-02T00:00:00Z"}};
        row.update(extra);
        return row;
    }
    // The column name is joined into the SQL because a name cannot be bound, so pass literals from
    // the test; the id is bound. The cast lets numbers and flags be compared as text. A missing
    // result and a NULL column both come back as nullopt, so this cannot tell a row that was not
    // written from one with a NULL.
    std::optional<std::string> outlet_text(const std::string& column, const std::string& id = "out-9") {
        return scalar<std::optional<std::string>>("SELECT CAST(" + column + " AS TEXT) FROM outlets WHERE id = ?", id)
            .value_or(std::nullopt);
    }
};

TEST_F(OutletPeopleArms, OutletConversions) {
    // An expected value of nullptr stands for a NULL column, which is a different outcome from the
    // empty text.
    struct Case {
        const char* name;
        json extra;
        const char* column;
        const char* expected;
    };
    // A flag is set by true or by a number other than zero, so 7 and 2.5 both give 1, while the
    // text "1" does not count. The snake_case key is read first, and its false beats a true under
    // the camelCase key. Defaults fill absent keys: an empty pos_layout stays empty. An object is
    // stored as JSON text with its keys sorted, so b, a becomes a, b; text in its place is stored
    // unchanged. A value of the wrong type is not converted: a rate of "5" gives 0.0 and a numeric
    // phone gives NULL.
    const Case cases[] = {
        {"disable_gst number 1", {{"disable_gst", 1}}, "disable_gst", "1"},
        {"disableGst true", {{"disableGst", true}}, "disable_gst", "1"},
        {"boolean under the first key wins", {{"disable_gst", false}, {"disableGst", true}}, "disable_gst", "0"},
        {"string 1 is no flag", {{"disable_gst", "1"}}, "disable_gst", "0"},
        {"integer under the second key", {{"enableBarcodeScanner", 7}}, "enable_barcode_scanner", "1"},
        {"active absent", json::object(), "active", "1"},
        {"active 0", {{"active", 0}}, "active", "0"},
        {"active 2.5", {{"active", 2.5}}, "active", "1"},
        {"country default", json::object(), "country_code", "IN"},
        {"regime default", json::object(), "tax_regime", "india_gst"},
        {"year mode default", json::object(), "bill_year_mode", "india_fy"},
        {"empty pos_layout stays empty", {{"pos_layout", ""}}, "pos_layout", ""},
        {"pos_layout default", json::object(), "pos_layout", "touch"},
        {"settings object", {{"settings", {{"b", 1}, {"a", "x"}}}}, "settings", R"({"a":"x","b":1})"},
        {"settings as text", {{"settings", R"({"a":"x","b":1})"}}, "settings", R"({"a":"x","b":1})"},
        {"operating_hours null", {{"operating_hours", nullptr}}, "operating_hours", "{}"},
        {"secondary rate as text is no number", {{"secondary_tax_rate", "5"}}, "secondary_tax_rate", "0.0"},
        {"numeric phone is no text", {{"phone", 98765}}, "phone", nullptr},
    };
    for (const auto& c : cases) {
        // Every variant has the same stamp, so a row left from the case before would win as not
        // older and hide the new values.
        run("DELETE FROM outlets WHERE id = 'out-9'");
        auto applied = people("outlets", outlet(c.extra));
        ASSERT_TRUE(applied.has_value()) << c.name << ": " << applied.error();
        auto value = outlet_text(c.column);
        if (c.expected == nullptr) {
            EXPECT_FALSE(value.has_value()) << c.name;
        } else {
            EXPECT_EQ(value.value_or("<null>"), c.expected) << c.name;
        }
    }
}

// Both stamps are compared as moments in UTC, cut to milliseconds, whatever their notation; the
// incoming row must be strictly later.
TEST_F(OutletPeopleArms, NewerWinsAtMillisecondPrecision) {
    struct Case {
        const char* local;
        const char* incoming;
        bool updated;
    };
    // The stored text has no zone and is read as UTC, so the first pair is equal. 0.0004 s is cut
    // to 0 ms and stays equal, while 0.001 s is later. 09:30 at offset -00:01 is 09:31 UTC, later;
    // 10:00 at +01:00 is 09:00 UTC, earlier. With an empty stamp on either side the stored row
    // stays, even against one from 2031.
    const Case cases[] = {
        {"2030-01-15 09:30:00", "2030-01-15T09:30:00Z", false},
        {"2030-01-15 09:30:00", "2030-01-15T09:30:00.0004Z", false},
        {"2030-01-15 09:30:00", "2030-01-15T09:30:00.001Z", true},
        {"2030-01-15 09:30:00", "2030-01-15T09:30:00-00:01", true},
        {"2030-01-15 09:30:00", "2030-01-15T10:00:00+01:00", false},
        {"2030-01-15 09:30:00", "2030-01-14T23:59:59Z", false},
        {"", "2031-01-01T00:00:00Z", false},
        {"2030-01-15 09:30:00", "", false},
    };
    for (const auto& c : cases) {
        run("DELETE FROM outlets WHERE id = 'out-9'");
        // Written by SQL to put the stamp in the table exactly as spelled in the case. The opening
        // hours are a value the incoming row does not carry, so a partial write would show.
        run("INSERT INTO outlets (id, business_id, name, operating_hours, updated_at) VALUES ('out-9', 'biz-1', "
            "'Old', '{\"mon\":1}', ?)",
            std::string(c.local));
        auto applied = people("outlets", outlet({{"name", "New"}, {"updated_at", c.incoming}}));
        // A row that loses on age is still a success; the name read next tells what happened.
        ASSERT_TRUE(applied.has_value()) << applied.error();
        EXPECT_EQ(outlet_text("name"), c.updated ? "New" : "Old") << c.local << " vs " << c.incoming;
        // A refused update keeps every column.
        if (!c.updated) {
            EXPECT_EQ(outlet_text("operating_hours"), "{\"mon\":1}");
        }
    }
    // The same row twice leaves the table as after the first time.
    ASSERT_TRUE(people("outlets", outlet({{"id", "out-7"}})).has_value());
    // The second write has an equal stamp and the same id, so it must neither fail as a duplicate
    // nor add a row.
    ASSERT_TRUE(people("outlets", outlet({{"id", "out-7"}})).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM outlets WHERE id = 'out-7'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);
}

TEST_F(OutletPeopleArms, SettingsKeepOneRowPerKey) {
    // Has the same business and key as the incoming setting, but another id and a stamp of 2099,
    // far later than the incoming 2030.
    run("INSERT INTO settings (id, business_id, key, value, updated_at) VALUES ('s-old', 'biz-1', 'tip', '5', "
        "'2099-01-01 00:00:00')");
    auto applied = people("settings", {{"id", "s-new"},
                                       {"business_id", "biz-1"},
                                       {"key", "tip"},
                                       {"value", 15},
                                       {"created_at", "2030-01-01T00:00:00Z"},
                                       {"updated_at", "2030-01-01T00:00:00Z"}});
    ASSERT_TRUE(applied.has_value()) << applied.error();
    // The incoming row displaces the one held under the same business and key although its stamp
    // is earlier: here the key decides, not the age. One row is left, and it has the new id.
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE business_id = 'biz-1' AND key = 'tip'"), 1);
    EXPECT_EQ(scalar("SELECT value FROM settings WHERE id = 's-new'"), "15");

    // The value column holds text: null for both an absent and a null value, true for both the
    // boolean and the string, since a string is stored without added quotes. An array becomes
    // compact JSON.
    const std::pair<json, const char*> values[] = {{json::object(), "null"},
                                                   {{{"value", nullptr}}, "null"},
                                                   {{{"value", true}}, "true"},
                                                   {{{"value", "true"}}, "true"},
                                                   {{{"value", {1, 2}}}, "[1,2]"}};
    int n = 0;
    for (const auto& [extra, expected] : values) {
        // The counter gives each case its own id and key; with a shared key one case would
        // displace the row of the case before. The rows have no stamps, which this arm accepts.
        json row = {{"id", "v" + std::to_string(n)}, {"business_id", "biz-1"}, {"key", "k" + std::to_string(n)}};
        row.update(extra);
        ASSERT_TRUE(people("settings", row).has_value());
        EXPECT_EQ(scalar("SELECT value FROM settings WHERE id = ?", "v" + std::to_string(n)), expected);
        ++n;
    }
}

TEST_F(OutletPeopleArms, VenueTablesCountersPrintersScanners) {
    // The cloud's key "tables" writes to venue_tables. Here an empty status is replaced by the
    // default, unlike an outlet's pos_layout, where empty is kept.
    ASSERT_TRUE(people("tables", stamped({{"id", "t1"},
                                          {"business_id", "biz-1"},
                                          {"outlet_id", "out-1"},
                                          {"table_number", "4"},
                                          {"status", ""},
                                          {"seats", 4.5}}))
                    .has_value());
    EXPECT_EQ(scalar("SELECT status FROM venue_tables WHERE id = 't1'"), "vacant");
    // A fraction is not cut to a whole number: 4.5 seats gives 2, not 4.
    EXPECT_EQ(scalar<std::int64_t>("SELECT seats FROM venue_tables WHERE id = 't1'"), 2);

    // Held with a device, and with an earlier stamp than the row that follows, so that row is
    // applied.
    run("INSERT INTO counters (id, business_id, outlet_id, name, current_device_id, created_at, updated_at) VALUES "
        "('c1', 'biz-1', 'out-1', 'Front', 'dev-1', '2030-01-01', '2030-01-01 00:00:00')");
    ASSERT_TRUE(people("counters", {{"id", "c1"},
                                    {"business_id", "biz-1"},
                                    {"outlet_id", "out-1"},
                                    {"name", "Front"},
                                    {"created_at", "2030-01-01"},
                                    {"updated_at", "2030-01-02T00:00:00Z"}})
                    .has_value());
    // The newer row does not name current_device_id, and the column is cleared, not kept. The
    // printer below shows the opposite rule for some of its columns, so check which one applies
    // before adding a column to an arm.
    EXPECT_EQ(count("SELECT COUNT(*) FROM counters WHERE id = 'c1' AND current_device_id IS NULL"), 1);
    // A counter without a creation time is refused by the database.
    auto no_created = people("counters", {{"id", "c2"},
                                          {"business_id", "biz-1"},
                                          {"outlet_id", "out-1"},
                                          {"name", "Back"},
                                          {"updated_at", "2030-01-01T00:00:00Z"}});
    ASSERT_FALSE(no_created.has_value());
    EXPECT_NE(no_created.error().find("NOT NULL constraint failed: counters.created_at"), std::string::npos)
        << no_created.error();

    // Layout, dpi and drawer pin get values that differ from what the next row says, which is
    // nothing, so keeping them can be seen.
    run("INSERT INTO outlet_printers (id, business_id, outlet_id, name, connection_type, address, receipt_layout, "
        "dpi, drawer_pin, updated_at) VALUES ('p1', 'biz-1', 'out-1', 'Old', 'tcp', '10.0.0.9', '{\"w\":1}', 300, "
        "'pin2', '2030-01-01 00:00:00')");
    ASSERT_TRUE(people("outlet_printers", {{"id", "p1"},
                                           {"created_at", "2030-01-01T00:00:00Z"},
                                           {"business_id", "biz-1"},
                                           {"outlet_id", "out-1"},
                                           {"name", "Kitchen"},
                                           {"connection_type", "tcp"},
                                           {"address", "10.0.0.10"},
                                           {"updated_at", "2030-02-01T00:00:00Z"}})
                    .has_value());
    // Name follows the newer row, while layout, dpi and drawer pin keep the local values because
    // the cloud row is silent on them. The paper size was named by neither side and reads 80mm.
    EXPECT_EQ(scalar("SELECT name || '|' || paper_size || '|' || receipt_layout || '|' || dpi || '|' || drawer_pin "
                     "FROM outlet_printers WHERE id = 'p1'"),
              "Kitchen|80mm|{\"w\":1}|300|pin2");
    auto no_address = people("outlet_printers",
                             {{"id", "p2"}, {"business_id", "biz-1"}, {"name", "X"}, {"connection_type", "tcp"}});
    EXPECT_FALSE(no_address.has_value());

    ASSERT_TRUE(people("barcode_scanners", {{"id", "sc1"},
                                            {"business_id", "biz-1"},
                                            {"outlet_id", "out-1"},
                                            {"name", "Gun"},
                                            {"connection_type", "serial"},
                                            {"address", "/dev/ttyS0"}})
                    .has_value());
    // The row gave none of these three, so they are defaults: 1500, and both flags on. It had no
    // stamps either, yet was accepted, unlike the counter without a creation time.
    EXPECT_EQ(scalar("SELECT cooldown_ms || '|' || auto_add || '|' || active FROM barcode_scanners WHERE id = 'sc1'"),
              "1500|1|1");
    // A scanner of an outlet not held here fails on the foreign key.
    auto orphan = people("barcode_scanners", {{"id", "sc2"},
                                              {"business_id", "biz-1"},
                                              {"outlet_id", "out-zz"},
                                              {"name", "Gun"},
                                              {"connection_type", "serial"},
                                              {"address", "x"}});
    // The link to the outlet is not dropped to let the scanner in, so an outlet has to be applied
    // before the rows that name it.
    ASSERT_FALSE(orphan.has_value());
    EXPECT_THAT(orphan.error(), HasSubstr("FOREIGN KEY constraint failed"));
}

// The parts share rows: member u9 from the first loop is the one later locked out, deactivated and
// activated again, so its id and business must stay as they are.
TEST_F(OutletPeopleArms, StaffCodesRolesAndDeactivation) {
    struct Case {
        const char* id;
        json extra;
        const char* code;
    };
    // quick_code is preferred to staff_code, but an empty text or a number does not count as a
    // code: u8 has both and still falls through to "sys-" plus its id. Codes are text, so 0042
    // keeps its zeros.
    const Case cases[] = {
        {"u7", json::object(), "sys-u7"},
        {"u8", {{"quick_code", ""}, {"staff_code", 42}}, "sys-u8"},
        {"u9", {{"quick_code", "0042"}, {"staff_code", "77"}}, "0042"},
        {"u10", {{"staff_code", "S10"}}, "S10"},
    };
    for (const auto& c : cases) {
        json row = {{"id", c.id}, {"business_id", "biz-1"}};
        row.update(c.extra);
        auto applied = people("staff_members", stamped(row));
        ASSERT_TRUE(applied.has_value()) << applied.error();
        EXPECT_EQ(scalar("SELECT staff_code FROM staff_members WHERE id = ?", std::string(c.id)), c.code) << c.id;
    }
    // Member u7 was sent without a name and gets this one, where a customer without a name is
    // refused.
    EXPECT_EQ(scalar("SELECT name FROM staff_members WHERE id = 'u7'"), "Staff");

    // A member is stored with the id of the role the cloud names: the cloud's
    // id when a role of the business has it, else the id of the business's
    // role of its slug (or of the slug given as the id), else as given.
    run("INSERT INTO roles (id, business_id, name, slug, permissions) VALUES ('r-1', 'biz-1', 'Boss', 'boss', '[]'), "
        "('r-mgr', 'biz-1', 'Manager', 'manager', '[]'), ('r-far', 'biz-2', 'Far', 'far', '[]')");
    // names holds the role keys as the cloud sends them, and stored is the role id expected in the
    // member's row.
    struct RoleCase {
        const char* id;
        json names;
        const char* stored;
    };
    // u11 has a known id, so its slug is not used. u12's r-9 is unknown and the slug manager leads
    // to r-mgr. u14 gives a slug as the id, and boss leads to r-1. For u15 and u16 nothing
    // matches, so r-9 and ghost are stored as sent, which means a member can hold a role id that
    // no role has. u17 names biz-2's role: it is not matched as a role of this business, but the
    // id is still stored as given.
    const RoleCase role_cases[] = {
        {"u11", {{"role_slug", "manager"}, {"role_id", "r-1"}}, "r-1"},
        {"u12", {{"role_slug", "manager"}, {"role_id", "r-9"}}, "r-mgr"},
        {"u13", {{"role_slug", "manager"}}, "r-mgr"},
        {"u14", {{"role_id", "boss"}}, "r-1"},
        {"u15", {{"role_slug", "ghost"}, {"role_id", "r-9"}}, "r-9"},
        {"u16", {{"role_slug", "ghost"}}, "ghost"},
        {"u17", {{"role_id", "r-far"}, {"role_slug", "far"}}, "r-far"},
    };
    for (const RoleCase& c : role_cases) {
        // Gives two names on purpose: the display name Asha must win over A.
        json row = {{"id", c.id}, {"business_id", "biz-1"}, {"display_name", "Asha"}, {"name", "A"}};
        row.update(c.names);
        auto applied = people("staff_members", stamped(row));
        ASSERT_TRUE(applied.has_value()) << applied.error();
        EXPECT_EQ(scalar("SELECT role_id || '|' || name FROM staff_members WHERE id = ?", std::string(c.id)),
                  std::string(c.stored) + "|Asha")
            << c.id;
    }

    // An older row that deactivates: the rest is kept, the deactivation applies;
    // a lockout survives.
    run("UPDATE staff_members SET name = 'Local', pin_hash = 'h-local', pin_failed_attempts = 5, pin_locked_until = "
        "'2099-01-01T00:00:00Z', updated_at = '2030-06-01 00:00:00' WHERE id = 'u9'");
    // The stamp is January and the held row's is June, so by age this row loses; is_active false
    // is the one value taken from it.
    ASSERT_TRUE(people("staff_members", {{"id", "u9"},
                                         {"created_at", "2030-01-01T00:00:00Z"},
                                         {"business_id", "biz-1"},
                                         {"name", "Cloud"},
                                         {"pin_hash", "h-cloud"},
                                         {"is_active", false},
                                         {"updated_at", "2030-01-01T00:00:00Z"}})
                    .has_value());
    // Name and pin hash stay local and the five failed attempts are kept, while the member is now
    // inactive. Without this exception to the age rule, someone removed in the cloud would stay
    // active here after any later local edit.
    EXPECT_EQ(scalar("SELECT name || '|' || pin_hash || '|' || is_active || '|' || pin_failed_attempts FROM "
                     "staff_members WHERE id = 'u9'"),
              "Local|h-local|0|5");
    // Brings the member back with a stamp of July, later than the held one, so this time the name
    // is taken as well.
    ASSERT_TRUE(people("staff_members", {{"id", "u9"},
                                         {"created_at", "2030-01-01T00:00:00Z"},
                                         {"business_id", "biz-1"},
                                         {"name", "Cloud"},
                                         {"is_active", true},
                                         {"updated_at", "2030-07-01T00:00:00Z"}})
                    .has_value());
    // The lock until 2099 remains although the rest of the row was replaced: a pull must not let a
    // locked member in early.
    EXPECT_EQ(scalar("SELECT name || '|' || is_active || '|' || pin_locked_until FROM staff_members WHERE id = 'u9'"),
              "Cloud|1|2099-01-01T00:00:00Z");

    // Roles: the capitalised form is stored like its lower-case twin.
    ASSERT_TRUE(people("staff_roles", {{"ID", "r-cap"},
                                       {"BusinessID", "biz-1"},
                                       {"Name", "Chef"},
                                       {"Slug", "chef"},
                                       {"Permissions", {"menu:write"}},
                                       {"CreatedAt", "2030-01-01T00:00:00Z"},
                                       {"UpdatedAt", "2030-01-01T00:00:00Z"}})
                    .has_value());
    // The permissions array is stored as compact JSON text.
    EXPECT_EQ(scalar("SELECT name || '|' || slug || '|' || permissions FROM roles WHERE id = 'r-cap'"),
              "Chef|chef|[\"menu:write\"]");
    // Holds both spellings of one key. The lower-case one is present, so its null is used and the
    // capitalised list is ignored.
    ASSERT_TRUE(people("staff_roles", {{"id", "r-null"},
                                       {"created_at", "2030-01-01T00:00:00Z"},
                                       {"updated_at", "2030-01-01T00:00:00Z"},
                                       {"business_id", "biz-1"},
                                       {"permissions", nullptr},
                                       {"Permissions", {"menu:write"}}})
                    .has_value());
    // A null is stored as SQL NULL, not as the text null that a setting gets, and the missing name
    // becomes an empty text.
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE id = 'r-null' AND permissions IS NULL AND name = ''"), 1);
    ASSERT_TRUE(people("staff_roles", {{"id", "r-text"},
                                       {"created_at", "2030-01-01T00:00:00Z"},
                                       {"updated_at", "2030-01-01T00:00:00Z"},
                                       {"business_id", "biz-1"},
                                       {"permissions", "menu:write"}})
                    .has_value());
    // A plain text is stored as a JSON string, with its quotes, so that the column can still be
    // parsed as JSON. A setting's text, by contrast, is stored bare.
    EXPECT_EQ(scalar("SELECT permissions FROM roles WHERE id = 'r-text'"), "\"menu:write\"");
}

// For a business day it is the status that decides, not the age: the day rows below carry no
// updated_at, and a close is applied while a reopening is not.
TEST_F(OutletPeopleArms, BusinessDayStaysClosedAndCustomersSoftDelete) {
    // Closed here with its own time and closer, so a reopening that got through would change all
    // three columns read below.
    run("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, status, opened_at, closed_at, "
        "closed_by) VALUES ('d-closed', 'biz-1', 'out-1', '2030-03-01', 'closed', '2030-03-01T08:00:00Z', "
        "'2030-03-01T23:00:00Z', 'u-local')");
    run("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, status, opened_at) VALUES "
        "('d-open', 'biz-1', 'out-1', '2030-03-02', 'open', '2030-03-02T08:00:00Z')");
    // The keys shared by the three rows; each copy adds its id and what it changes. It names no
    // business date, which matters for the new day.
    json day = {{"business_id", "biz-1"}, {"outlet_id", "out-1"}, {"opened_at", "2030-03-01T08:00:00Z"}};
    json reopen = day;
    reopen.update({{"id", "d-closed"}, {"status", "open"}, {"closed_at", nullptr}});
    // Reported as success although the held day is left closed, so the pull does not treat the row
    // as failed.
    ASSERT_TRUE(people("business_sessions", reopen).has_value());
    EXPECT_EQ(scalar("SELECT status || '|' || closed_at || '|' || closed_by FROM business_sessions WHERE id = "
                     "'d-closed'"),
              "closed|2030-03-01T23:00:00Z|u-local");
    json close = day;
    close.update({{"id", "d-open"}, {"status", "closed"}, {"closed_at", "2030-03-02T22:00:00Z"}, {"closed_by", "u-c"}});
    ASSERT_TRUE(people("business_sessions", close).has_value());
    // The close brings its time and its closer along with the status.
    EXPECT_EQ(scalar("SELECT status || '|' || closed_at || '|' || closed_by FROM business_sessions WHERE id = "
                     "'d-open'"),
              "closed|2030-03-02T22:00:00Z|u-c");
    json fresh = day;
    fresh.update({{"id", "d-new"}, {"opened_at", "2030-03-01T22:15:00Z"}});
    ASSERT_TRUE(people("business_sessions", fresh).has_value());
    // The date comes from opened_at, 2030-03-01T22:15Z, and the status defaults to open. The
    // closed day above has the same outlet and date, so a date may have more than one session.
    EXPECT_EQ(scalar("SELECT business_date || '|' || status FROM business_sessions WHERE id = 'd-new'"),
              "2030-03-01|open");

    ASSERT_TRUE(people("customers", {{"id", "cu1"},
                                     {"created_at", "2030-01-01T00:00:00Z"},
                                     {"updated_at", "2030-01-01T00:00:00Z"},
                                     {"business_id", "biz-1"},
                                     {"name", "Ravi"},
                                     {"deleted_at", "2030-01-01T00:00:00Z"}})
                    .has_value());
    // A customer deleted in the cloud is stored with the deletion time, not left out or removed.
    EXPECT_EQ(scalar("SELECT deleted_at FROM customers WHERE id = 'cu1'"), "2030-01-01T00:00:00Z");
    // The name gets no default here, so the database refuses the row.
    auto nameless = people("customers", stamped({{"id", "cu2"}, {"business_id", "biz-1"}}));
    ASSERT_FALSE(nameless.has_value());
    EXPECT_NE(nameless.error().find("NOT NULL"), std::string::npos);
}

TEST_F(OutletPeopleArms, PettyCashDecisionsOnlyMovePendingVouchers) {
    // The vouchers name this member as their staff, and the cases name the same member as
    // approver, so the row has to be there first.
    seed().staff({.id = "st-1", .name = "Asha", .code = "A1"});
    // The stamp of 2000 is a marker: it still being there after a case proves that the voucher was
    // not touched.
    auto voucher = [&](const std::string& id, const std::string& status) {
        run("INSERT INTO petty_cash_transactions (id, business_id, outlet_id, staff_id, transaction_type, amount, "
            "category, description, status, updated_at) VALUES (?, 'biz-1', 'out-1', 'st-1', 'cash_out', 10, 'misc', "
            "'tea', ?, '2000-01-01 00:00:00')",
            id, status);
    };
    struct Case {
        const char* name;
        json row;
        const char* expected;  // status|approved_by|approved_at, or nullptr: unchanged
    };
    // The status must match exactly, so "Approved" is ignored like "pending". The time is turned
    // into UTC with milliseconds: 10:00 at +05:30 is stored as 04:30:00.000Z. An unreadable time
    // or an unknown approver does not stop the decision; that column is left empty and the other
    // one is still filled.
    const Case cases[] = {
        {"pending is no decision", {{"status", "pending"}}, nullptr},
        {"capital A is no decision", {{"status", "Approved"}}, nullptr},
        {"no status", json::object(), nullptr},
        {"approved with an offset",
         {{"status", "approved"}, {"approved_by", "st-1"}, {"approved_at", "2030-03-01T10:00:00+05:30"}},
         "approved|st-1|2030-03-01T04:30:00.000Z"},
        {"a time that is none",
         {{"status", "rejected"}, {"approved_by", "st-1"}, {"approved_at", "soon"}},
         "rejected|st-1|"},
        {"an approver not held here",
         {{"status", "approved"}, {"approved_by", "st-zz"}, {"approved_at", "2030-03-01 10:00:00Z"}},
         "approved||2030-03-01T10:00:00.000Z"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a fresh pending voucher, because one that has been decided would no
        // longer accept a decision.
        const std::string id = "pc" + std::to_string(n++);
        voucher(id, "pending");
        json row = c.row;
        // The rows carry an id but no business_id and are accepted; a business_id that is present
        // and wrong is refused in the next test.
        row["id"] = id;
        auto applied = people("petty_cash_transactions", row);
        ASSERT_TRUE(applied.has_value()) << c.name << ": " << applied.error();
        // Without COALESCE a NULL approver or time would make the whole text NULL, and an
        // undecided voucher could not be compared.
        auto got = scalar(
            "SELECT status || '|' || COALESCE(approved_by, '') || '|' || COALESCE(approved_at, '') FROM "
            "petty_cash_transactions WHERE id = ?",
            id);
        EXPECT_EQ(got, c.expected ? c.expected : "pending||") << c.name;
        // The old stamp must be gone after a decision and still there without one, so ignored rows
        // do not make a voucher look changed.
        EXPECT_EQ(count("SELECT COUNT(*) FROM petty_cash_transactions WHERE id = ? AND updated_at = "
                        "'2000-01-01 00:00:00'",
                        id),
                  c.expected ? 0 : 1)
            << c.name;
    }
    // A decided voucher is never changed again; an unknown one is no failure.
    voucher("pc-done", "approved");
    ASSERT_TRUE(people("petty_cash_transactions", {{"id", "pc-done"}, {"status", "rejected"}}).has_value());
    // The voucher was decided here first, so the cloud's "rejected" comes too late and is dropped
    // without an error.
    EXPECT_EQ(scalar("SELECT status FROM petty_cash_transactions WHERE id = 'pc-done'"), "approved");
    EXPECT_TRUE(people("petty_cash_transactions", {{"id", "pc-none"}, {"status", "approved"}}).has_value());
}

TEST_F(OutletPeopleArms, HostileRowsAreRefusedAndChangeNothing) {
    // A row of biz-2 put in by SQL, with an old stamp, for the last step to run into.
    run("INSERT INTO customers (id, business_id, name, updated_at) VALUES ('cu-b', 'biz-2', 'Theirs', '2000-01-01')");
    // 11 x 1024 x 1024 = 11534336 bytes, well above the limit of 1048576 that the refusals name.
    const std::string huge(std::size_t{11} * 1024 * 1024, 'x');
    struct Case {
        const char* name;
        const char* key;
        json row;
        const char* refusal;
    };
    // Shows what is checked before a row is written: the business, a text id, the length of a
    // value and its UTF-8. The capitalised BusinessID of a role is held to the same rule. For the
    // setting the long text sits inside an object, and the refusal names the outer key, "value".
    // The byte 0xFF cannot occur in UTF-8.
    const Case cases[] = {
        {"another business",
         "customers",
         {{"id", "cu-x"}, {"business_id", "biz-2"}, {"name", "Mine?"}},
         "the row belongs to business biz-2, not to this till's business biz-1"},
        {"a numeric id",
         "customers",
         {{"id", 7}, {"business_id", "biz-1"}, {"name", "N"}},
         "the row has no text \"id\""},
        {"no id at all", "outlets", {{"business_id", "biz-1"}, {"name", "N"}}, "the row has no text \"id\""},
        {"not an object", "tables", json::array({1, 2}), "the row has no text \"id\""},
        {"a 11 MB name",
         "customers",
         {{"id", "cu-big"}, {"business_id", "biz-1"}, {"name", huge}},
         "value of \"name\" is longer than 1048576 bytes"},
        {"a 11 MB setting",
         "settings",
         {{"id", "s-big"}, {"business_id", "biz-1"}, {"key", "k"}, {"value", {{"v", huge}}}},
         "value of \"value\" is longer than 1048576 bytes"},
        {"invalid UTF-8",
         "customers",
         {{"id", "cu-bad"}, {"business_id", "biz-1"}, {"name", std::string("a\xff")}},
         "value of \"name\" is not valid UTF-8"},
        {"a role of another business",
         "staff_roles",
         {{"ID", "r-b"}, {"BusinessID", "biz-2"}},
         "the row belongs to business biz-2, not to this till's business biz-1"},
        {"a decision for another business",
         "petty_cash_transactions",
         {{"id", "pc-b"}, {"business_id", "biz-2"}, {"status", "approved"}},
         "the row belongs to business biz-2, not to this till's business biz-1"},
    };
    for (const auto& c : cases) {
        auto applied = people(c.key, c.row);
        ASSERT_FALSE(applied.has_value()) << c.name;
        // The whole text is compared, so a change of wording in a refusal has to be made here too.
        EXPECT_EQ(applied.error(), c.refusal) << c.name;
    }
    // Limited to biz-1 because the row of biz-2 is meant to be there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE business_id = 'biz-1'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 0);
    // A row of this business whose id is held under another business never
    // changes that row.
    ASSERT_TRUE(people("customers", {{"id", "cu-b"},
                                     {"created_at", "2030-01-01T00:00:00Z"},
                                     {"business_id", "biz-1"},
                                     {"name", "Taken"},
                                     {"updated_at", "2030-01-01T00:00:00Z"}})
                    .has_value());
    // The incoming stamp of 2030 is later than the held one of 2000-01-01, so it is the other
    // business, not the age, that protects the row. The write reports success, like a row that is
    // too old.
    EXPECT_EQ(scalar("SELECT name || '|' || business_id FROM customers WHERE id = 'cu-b'"), "Theirs|biz-2");
    // Keys of other arms are not this arm's.
    auto conn = server_->pool().acquire();
    ASSERT_TRUE(conn.has_value());
    // Keys are matched with their case, so "Outlets" is not "outlets".
    EXPECT_FALSE(people_arm(**conn, "Outlets", json::object()).has_value());
    EXPECT_FALSE(people_arm(**conn, "bills", json::object()).has_value());
}

}  // namespace
}  // namespace plivon::pull_test
