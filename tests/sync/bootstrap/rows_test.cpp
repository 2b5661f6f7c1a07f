// What each row of the snapshot becomes: every fallback of the row writers,
// one download per case through the local API against the fake cloud.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/bootstrap/fixture.hpp"

namespace plivon::bootstrap_test {
namespace {

struct Case {
    std::string name;
    json global;                 // the snapshot's business-wide lists
    json outlet_extra;           // lists of the outlet part beside the outlet row
    std::string query;           // one column of one row
    std::optional<std::string> expected;  // its text (typeof-aware: REAL shows as 12.0), none for NULL
};

class RowWriters : public BootstrapFixture {
protected:
    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const json done = bootstrap(outlet_snapshot(c.global, c.outlet_extra));
            ASSERT_EQ(done["status"], "complete") << done.dump();
            auto v = server_->pool().query_one<std::optional<std::string>>("SELECT CAST((" + c.query + ") AS TEXT)");
            ASSERT_TRUE(v.has_value()) << v.error().text();
            ASSERT_TRUE(v->has_value()) << "no row for " << c.query;
            EXPECT_EQ(**v, c.expected) << c.query;
        }
    }
};

const json kCategory = {{"id", "cat-1"}, {"name", "Drinks"}};

json item(const json& extra = json::object()) {
    json i = {{"id", "it-1"}, {"name", "Tea"}, {"category_id", "cat-1"}};
    i.update(extra);
    return i;
}

json menu(json item_row, const json& more = json::object()) {
    json g = {{"categories", json::array({kCategory})}, {"items", json::array({std::move(item_row)})}};
    g.update(more);
    return g;
}

TEST_F(RowWriters, CategoriesAndItemsFallBackColumnByColumn) {
    check({
        {"category under its uuid",
         {{"categories", {{{"uuid", "cat-u"}, {"name", "U"}}}}},
         {},
         "SELECT name FROM categories WHERE id = 'cat-u'",
         "U"},
        {"category without a name",
         {{"categories", {{{"id", "cat-n"}}}}},
         {},
         "SELECT name FROM categories WHERE id = 'cat-n'",
         "Unnamed"},
        {"display order 3.0 is no integer",
         {{"categories", {{{"id", "cat-d"}, {"display_order", 3.0}}}}},
         {},
         "SELECT display_order FROM categories WHERE id = 'cat-d'",
         "0"},
        {"display order as text",
         {{"categories", {{{"id", "cat-s"}, {"display_order", "3"}}}}},
         {},
         "SELECT display_order FROM categories WHERE id = 'cat-s'",
         "0"},
        {"negative display order",
         {{"categories", {{{"id", "cat-m"}, {"display_order", -4}}}}},
         {},
         "SELECT display_order FROM categories WHERE id = 'cat-m'",
         "-4"},
        {"empty created_at is the epoch",
         {{"categories", {{{"id", "cat-e"}, {"created_at", ""}}}}},
         {},
         "SELECT created_at FROM categories WHERE id = 'cat-e'",
         "1970-01-01T00:00:00Z"},
        {"integer price is a real",
         menu(item({{"base_price", 12}})),
         {},
         "SELECT printf('%.1f', base_price) || typeof(base_price) FROM items WHERE id = 'it-1'",
         "12.0real"},
        {"price as text",
         menu(item({{"base_price", "12"}})),
         {},
         "SELECT base_price FROM items WHERE id = 'it-1'",
         "0.0"},
        {"flags that default on",
         menu(item()),
         {},
         "SELECT tax_inclusive || is_vegetarian || active FROM items WHERE id = 'it-1'",
         "111"},
        {"flags that default off",
         menu(item()),
         {},
         "SELECT is_bestseller || daily_item || is_raw_material FROM items WHERE id = 'it-1'",
         "000"},
        {"flag given as 0 is absent",
         menu(item({{"active", 0}})),
         {},
         "SELECT active FROM items WHERE id = 'it-1'",
         "1"},
        {"mrp and increment",
         menu(item()),
         {},
         "SELECT mrp || '/' || increment FROM items WHERE id = 'it-1'",
         "0.0/1.0"},
        {"new item without oversell and recipe cost",
         menu(item()),
         {},
         "SELECT coalesce(allow_oversell, 'null') || coalesce(total_recipe_cost, 'null') || count_at_close FROM items "
         "WHERE id = 'it-1'",
         "nullnull0"},
        {"item without category",
         {{"items", {{{"id", "it-2"}}}}},
         {},
         "SELECT coalesce(category_id, 'null') || name || tax_category || unit FROM items WHERE id = 'it-2'",
         "nullUnnamedFoodpcs"},
    });
}

TEST_F(RowWriters, AnItemKeepsTheLocalColumnsTheCloudDoesNotSend) {
    seed().outlet({.id = "out-1"});
    run("INSERT INTO categories (id, business_id, name) VALUES ('cat-1', 'biz-1', 'Drinks')");
    run("INSERT INTO items (id, business_id, category_id, name, allow_oversell, cost_price, total_recipe_cost, "
        "count_at_close, deleted_at, updated_at) VALUES ('it-1', 'biz-1', 'cat-1', 'Old', 1, 25.0, 3.5, 1, "
        "'2024-01-01', '2999-01-01T00:00:00Z')");
    check({
        {"absent keys keep the stored values",
         menu(item()),
         {},
         "SELECT allow_oversell || '/' || cost_price || '/' || total_recipe_cost || '/' || count_at_close || '/' || "
         "name || '/' || coalesce(deleted_at, 'live') FROM items WHERE id = 'it-1'",
         "1/25.0/3.5/1/Tea/live"},
        {"null clears oversell and zeroes the cost",
         menu(item({{"allow_oversell", nullptr}, {"cost_price", nullptr}, {"count_at_close", nullptr}})),
         {},
         "SELECT coalesce(allow_oversell, 'null') || '/' || cost_price || '/' || count_at_close FROM items WHERE id = "
         "'it-1'",
         "null/0.0/0"},
    });
}

TEST_F(RowWriters, VariantsAddonsModifiersAndOverridesFallBack) {
    const json variant = {{"id", "v-1"}, {"item_id", "it-1"}};
    const json addon = {{"id", "a-1"}, {"item_id", "it-1"}};
    check({
        {"variant flags given as numbers",
         menu(item(), {{"item_variants", {{{"id", "v-1"}, {"item_id", "it-1"}, {"active", 0}, {"is_default", 1}}}}}),
         {},
         "SELECT name || active || is_default FROM item_variants WHERE id = 'v-1'",
         "Default10"},
        {"variant order 2.0 and price as text",
         menu(item(), {{"item_variants",
                        {{{"id", "v-1"}, {"item_id", "it-1"}, {"display_order", 2.0}, {"price_modifier", "12.5"}}}}}),
         {},
         "SELECT display_order || '/' || price_modifier FROM item_variants WHERE id = 'v-1'",
         "0/0.0"},
        {"add-on without a name",
         menu(item(), {{"item_addons", {addon}}}),
         {},
         "SELECT name || '/' || price || '/' || active FROM item_addons WHERE id = 'a-1'",
         "Extra/0.0/1"},
        {"modifier that is a string",
         {{"item_modifiers", {"just text"}}},
         {},
         "SELECT '[' || name || ']' || display_order || active FROM item_modifiers WHERE id = ''",
         "[]01"},
        {"modifier order keeps its low 32 bits",
         {{"item_modifiers", {{{"id", "m-1"}, {"display_order", 4294967297}}}}},
         {},
         "SELECT display_order FROM item_modifiers WHERE id = 'm-1'",
         "1"},
        {"override without a price",
         menu(item(), {{"item_variants", {variant}}}),
         {{"item_outlets", {{{"item_id", "it-1"}, {"outlet_id", "out-1"}, {"price_override", "9"}}}}},
         "SELECT coalesce(price_override, 'null') || is_active || created_at FROM item_outlets WHERE item_id = 'it-1'",
         "null11970-01-01T00:00:00Z"},
        {"override priced at zero",
         menu(item(), {{"item_variants", {variant}}}),
         {{"variant_outlets",
           {{{"variant_id", "v-1"}, {"outlet_id", "out-1"}, {"price_override", 0}, {"created_at", "x"}}}}},
         "SELECT price_override || '/' || created_at FROM variant_outlets WHERE variant_id = 'v-1'",
         "0.0/x"},
    });
}

TEST_F(RowWriters, PeopleSettingsCustomersAndTablesFallBack) {
    check({
        {"role without a name is named by its id",
         {{"roles", {{{"id", "r-1"}}}}},
         {},
         "SELECT name || '/' || slug || '/' || coalesce(permissions, 'SQLNULL') FROM roles WHERE id = 'r-1'",
         "r-1/role/null"},
        {"role under staff_roles with capitalised keys",
         {{"staff_roles", {{{"ID", "r-2"}, {"Name", "Boss"}, {"Permissions", {"b", "a"}}}}}},
         {},
         "SELECT name || permissions FROM roles WHERE id = 'r-2'",
         R"(Boss["b","a"])"},
        {"role whose permissions are null",
         {{"roles", {{{"id", "r-3"}, {"permissions", nullptr}, {"Permissions", 1}}}}},
         {},
         "SELECT permissions FROM roles WHERE id = 'r-3'",
         "null"},
        {"staff stored by the role id the cloud gives when no role is held",
         {},
         {{"staff_members", {{{"id", "s-1"}, {"role_slug", "cashier"}, {"role_id", "r-9"}, {"quick_code", "7"}}}}},
         "SELECT role_id || '/' || staff_code || '/' || name || '/' || outlet_id FROM staff_members WHERE id = 's-1'",
         "r-9/7/Staff/out-1"},
        {"staff stored by the id of the snapshot's role of its slug",
         {{"roles", {{{"id", "r-5"}, {"slug", "cashier"}}}}},
         {{"staff_members", {{{"id", "s-4"}, {"role_slug", "cashier"}, {"role_id", "r-9"}, {"quick_code", "8"}}}}},
         "SELECT role_id FROM staff_members WHERE id = 's-4'",
         "r-5"},
        {"staff active flag given as 0, \"name\" not read, a code of its own",
         {},
         {{"staff_members", {{{"id", "s-2"}, {"is_active", 0}, {"name", "Ann"}}}}},
         "SELECT is_active || name || '[' || staff_code || ']' FROM staff_members WHERE id = 's-2'",
         "1Staff[sys-s-2]"},
        {"staff inactive",
         {},
         {{"staff_members", {{{"id", "s-3"}, {"is_active", false}, {"staff_code", "9"}}}}},
         "SELECT is_active || staff_code FROM staff_members WHERE id = 's-3'",
         "09"},
        {"setting text keeps its quotes",
         {{"settings", {{{"key", "k1"}, {"value", "abc"}}}}},
         {},
         "SELECT value FROM settings WHERE key = 'k1'",
         "\"abc\""},
        {"setting number",
         {{"settings", {{{"key", "k2"}, {"value", 15}}}}},
         {},
         "SELECT value FROM settings WHERE key = 'k2'",
         "15"},
        {"setting without a value",
         {{"settings", {{{"key", "k3"}}}}},
         {},
         "SELECT value FROM settings WHERE key = 'k3'",
         "null"},
        {"setting object with sorted keys",
         {{"settings", {{{"key", "k4"}, {"value", {{"b", 1}, {"a", {2, 3}}}}}}}},
         {},
         "SELECT value FROM settings WHERE key = 'k4'",
         R"({"a":[2,3],"b":1})"},
        {"the later of two equal keys",
         {{"settings", {{{"key", "k5"}, {"value", 1}}, {{"key", "k5"}, {"value", 2}}}}},
         {},
         "SELECT value || count(*) FROM settings WHERE key = 'k5'",
         "21"},
        {"setting times in the offset form",
         {{"settings", {{{"key", "k6"}, {"value", 1}}}}},
         {},
         "SELECT created_at FROM settings WHERE key = 'k6'",
         "2025-03-01T09:15:02.123456700+00:00"},
        {"customer without a name",
         {{"customers", {{{"id", "c-1"}, {"updated_at", ""}}}}},
         {},
         "SELECT name || '/' || updated_at FROM customers WHERE id = 'c-1'",
         "Unnamed/1970-01-01T00:00:00Z"},
        {"table seats from capacity",
         {{"tables", {{{"id", "t-1"}, {"seats", 4.0}, {"capacity", 6}, {"name", "T1"}}}}},
         {},
         "SELECT seats || table_number || outlet_id FROM venue_tables WHERE id = 't-1'",
         "6T1out-1"},
        {"table with negative seats",
         {{"tables", {{{"id", "t-2"}, {"seats", -1}, {"table_number", "2"}}}}},
         {},
         "SELECT seats FROM venue_tables WHERE id = 't-2'",
         "-1"},
        {"table defaults",
         {},
         {{"tables", {{{"id", "t-3"}, {"table_number", "3"}, {"status", ""}, {"active", "no"}}}}},
         "SELECT seats || status || active FROM venue_tables WHERE id = 't-3'",
         "2vacant1"},
    });
}

// The staff code is unique within a business: members the cloud sends
// without one must not take each other's place.
TEST_F(RowWriters, StaffWithoutCodesAreAllKept) {
    const json staff = json::array({{{"id", "s-a"}, {"display_name", "Ann"}},
                                    {{"id", "s-b"}, {"display_name", "Bo"}, {"quick_code", ""}},
                                    {{"id", "s-c"}, {"display_name", "Cy"}, {"staff_code", "7"}}});
    const json done = bootstrap(outlet_snapshot({}, {{"staff_members", staff}}));
    ASSERT_EQ(done["status"], "complete") << done.dump();
    auto codes = server_->pool().query_all<std::string>(
        "SELECT id || ':' || staff_code FROM staff_members WHERE id IN ('s-a', 's-b', 's-c') ORDER BY id");
    ASSERT_TRUE(codes.has_value()) << codes.error().text();
    EXPECT_EQ(*codes, (std::vector<std::string>{"s-a:sys-s-a", "s-b:sys-s-b", "s-c:7"}));
}

TEST_F(RowWriters, OutletAndBusinessRowsFallBack) {
    const auto outlet_case = [](std::string name, const json& extra, std::string query, std::string expected) {
        json row = {{"id", "out-1"}};
        if (extra.is_object()) row.update(extra);
        return Case{std::move(name), json::object(), {{"outlet", {row}}}, std::move(query), std::move(expected)};
    };
    check({
        outlet_case("camelCase flags when the snake key is no flag", {{"disable_gst", "yes"}, {"disableGst", true}},
                    "SELECT disable_gst FROM outlets WHERE id = 'out-1'", "1"),
        outlet_case("the snake key wins", {{"disable_gst", false}, {"disableGst", true}},
                    "SELECT disable_gst FROM outlets WHERE id = 'out-1'", "0"),
        outlet_case("an empty layout stays empty", {{"pos_layout", ""}, {"posLayout", "grid"}},
                    "SELECT '[' || pos_layout || ']' FROM outlets WHERE id = 'out-1'", "[]"),
        outlet_case("layout from camelCase", {{"posLayout", "grid"}, {"enableBarcodeScanner", true}},
                    "SELECT pos_layout || enable_barcode_scanner FROM outlets WHERE id = 'out-1'", "grid1"),
        outlet_case("defaults", {},
                    "SELECT name || operating_hours || eod_mode || eod_close_mode || settings || pos_layout || "
                    "created_at FROM outlets WHERE id = 'out-1'",
                    "Outlet{}singlesoft{}touch1970-01-01T00:00:00Z"),
        outlet_case("settings sorted, hours as text", {{"settings", {{"b", 1}, {"a", 2}}}, {"operating_hours", "9-5"}},
                    "SELECT settings || operating_hours FROM outlets WHERE id = 'out-1'", R"({"a":2,"b":1}9-5)"),
        outlet_case("settings array is no object", {{"settings", {1, 2}}, {"operating_hours", {{"mon", 1}}}},
                    "SELECT settings || operating_hours FROM outlets WHERE id = 'out-1'", R"({}{"mon":1})"),
    });
}

TEST_F(RowWriters, TheBusinessRecordIsTrimmedAndNeverBlanksAColumn) {
    json snap = outlet_snapshot();
    snap["business"] = {{"id", "biz-1"}, {"name", "  Cafe  "}, {"gstin", "   "}, {"organization_id", " org-x "}};
    run("UPDATE businesses SET gstin = 'G1' WHERE id = 'biz-1'");
    ASSERT_EQ(bootstrap(snap)["status"], "complete");
    EXPECT_EQ(scalar("SELECT name || '/' || gstin || '/' || organization_id FROM businesses WHERE id = 'biz-1'"),
              "Cafe/G1/ org-x ");
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations WHERE id = ' org-x '"), 1);

    // A record of another business changes nothing.
    snap["business"] = {{"id", "biz-2"}, {"name", "Hijack"}, {"organization_id", "org-y"}};
    ASSERT_EQ(bootstrap(snap)["status"], "complete");
    EXPECT_EQ(scalar("SELECT name FROM businesses WHERE id = 'biz-1'"), "Cafe");
    EXPECT_EQ(scalar("SELECT name FROM businesses WHERE id = 'biz-2'"), "Two");
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations WHERE id = 'org-y'"), 0);
}

TEST_F(RowWriters, AnItemDropsItsOldVariantsAndOverridesOnlyOfTheSnapshot) {
    seed().outlet({.id = "out-1"}).outlet({.id = "out-2"});
    run("INSERT INTO categories (id, business_id, name) VALUES ('cat-1', 'biz-1', 'Drinks')");
    for (const char* id : {"it-1", "it-2"}) {
        run("INSERT INTO items (id, business_id, category_id, name) VALUES (?, 'biz-1', 'cat-1', 'x')", id);
        run("INSERT INTO item_variants (id, business_id, item_id, name) VALUES (?, 'biz-1', ?, 'old')",
            std::string("v-") + id, id);
        run("INSERT INTO variant_outlets (variant_id, outlet_id) VALUES (?, 'out-2')", std::string("v-") + id);
        run("INSERT INTO item_outlets (item_id, outlet_id) VALUES (?, 'out-2')", id);
    }
    ASSERT_EQ(bootstrap(outlet_snapshot(menu(item())))["status"], "complete");
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_variants WHERE item_id = 'it-1'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM variant_outlets WHERE variant_id = 'v-it-1'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_variants WHERE item_id = 'it-2'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM variant_outlets WHERE variant_id = 'v-it-2'"), 1);
    // Overrides of an outlet that is not in the snapshot stay.
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_outlets WHERE outlet_id = 'out-2'"), 2);
}

// A bootstrap (or a second one, as a re-pairing runs) of one outlet updates
// the variants and add-ons it carries in place: the prices another outlet
// set for them stay, and only what the snapshot left out goes.
TEST_F(RowWriters, AnOutletsBootstrapKeepsTheOtherOutletsVariantAndAddonPrices) {
    seed().outlet({.id = "out-1"}).outlet({.id = "out-2"});
    run("INSERT INTO categories (id, business_id, name) VALUES ('cat-1', 'biz-1', 'Drinks')");
    run("INSERT INTO items (id, business_id, category_id, name) VALUES ('it-1', 'biz-1', 'cat-1', 'Tea')");
    for (const char* v : {"v-1", "v-gone"}) {
        run("INSERT INTO item_variants (id, business_id, item_id, name) VALUES (?, 'biz-1', 'it-1', 'old')", v);
        run("INSERT INTO variant_outlets (variant_id, outlet_id, price_override) VALUES (?, 'out-2', 7)", v);
    }
    for (const char* a : {"a-1", "a-gone"}) {
        run("INSERT INTO item_addons (id, business_id, item_id, name) VALUES (?, 'biz-1', 'it-1', 'old')", a);
        run("INSERT INTO addon_outlets (addon_id, outlet_id, price_override) VALUES (?, 'out-2', 3)", a);
    }
    run("INSERT INTO variant_outlets (variant_id, outlet_id, price_override) VALUES ('v-1', 'out-1', 1)");
    const json snap = outlet_snapshot(
        menu(item(),
             {{"item_variants", {{{"id", "v-1"}, {"item_id", "it-1"}, {"name", "Large"}, {"price_modifier", 12}}}},
              {"item_addons", {{{"id", "a-1"}, {"item_id", "it-1"}, {"name", "Honey"}, {"price", 4}}}}}),
        {{"variant_outlets", {{{"variant_id", "v-1"}, {"outlet_id", "out-1"}, {"price_override", 11}}}},
         {"addon_outlets", {{{"addon_id", "a-1"}, {"outlet_id", "out-1"}, {"price_override", 5}}}}});
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(bootstrap(snap)["status"], "complete");
        EXPECT_EQ(scalar("SELECT name || '/' || price_modifier FROM item_variants WHERE id = 'v-1'"), "Large/12.0");
        EXPECT_EQ(scalar("SELECT name || '/' || price FROM item_addons WHERE id = 'a-1'"), "Honey/4.0");
        // The other outlet's prices of what the snapshot carries stay ...
        EXPECT_EQ(scalar("SELECT CAST(price_override AS TEXT) FROM variant_outlets WHERE variant_id = 'v-1' AND "
                         "outlet_id = 'out-2'"),
                  "7.0");
        EXPECT_EQ(scalar("SELECT CAST(price_override AS TEXT) FROM addon_outlets WHERE addon_id = 'a-1' AND outlet_id "
                         "= 'out-2'"),
                  "3.0");
        // ... this outlet's are the snapshot's ...
        EXPECT_EQ(scalar("SELECT CAST(price_override AS TEXT) FROM variant_outlets WHERE variant_id = 'v-1' AND "
                         "outlet_id = 'out-1'"),
                  "11.0");
        EXPECT_EQ(scalar("SELECT CAST(price_override AS TEXT) FROM addon_outlets WHERE addon_id = 'a-1' AND outlet_id "
                         "= 'out-1'"),
                  "5.0");
        // ... and what it no longer carries is gone, with its overrides.
        EXPECT_EQ(count("SELECT COUNT(*) FROM item_variants WHERE id = 'v-gone'"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM item_addons WHERE id = 'a-gone'"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM variant_outlets"), 2);
        EXPECT_EQ(count("SELECT COUNT(*) FROM addon_outlets"), 2);
    }
}

TEST_F(RowWriters, StockLevelsAreReplacedOnlyWhenAsked) {
    const json levels = {
        {"inventory_levels", {{{"id", "l-1"}, {"item_id", "it-1"}, {"current_quantity", "5"}, {"unit", nullptr}}}}};
    run("INSERT OR REPLACE INTO entity_sync_state (entity_type, last_synced_at) VALUES ('inventory_movements', "
        "'2025-01-01T00:00:00Z')");
    run("INSERT INTO cloud_sync_state (key, value) VALUES ('stock_cursor_since', 'x')");
    ASSERT_EQ(bootstrap(outlet_snapshot(menu(item()), levels))["status"], "complete");
    EXPECT_EQ(scalar("SELECT current_quantity || '/' || min_quantity || '/' || unit || '/' || outlet_id FROM "
                     "inventory_levels WHERE id = 'l-1'"),
              "0.0/0.0/pcs/out-1");
    EXPECT_EQ(scalar("SELECT last_synced_at FROM entity_sync_state WHERE entity_type = 'inventory_movements'"),
              "1970-01-01T00:00:00Z");
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_sync_state WHERE key = 'stock_cursor_since'"), 0);
}

}  // namespace
}  // namespace plivon::bootstrap_test
