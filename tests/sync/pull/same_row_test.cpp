// The same cloud row through the outlet snapshot's writer and through the
// pull's arm: both must store the same row, but for the columns where the
// two are meant to differ (listed with each case).

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "areas/inventory/service.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "sync/bootstrap/rows.hpp"
#include "sync/cloud_rows/registry.hpp"
#include "sync/pull/pull_fixture.hpp"
#include "sync/pull/stock_snapshot.hpp"

namespace plivon::pull_test {
namespace {

using SnapshotWriter = sync::cloud_rows::SnapshotArm;

// The outlet snapshot's writer of a table, from the registry.
SnapshotWriter writer(std::string_view table) {
    const auto* kind = sync::cloud_rows::kind_of_table(table);
    return kind != nullptr ? kind->write : nullptr;
}

struct SameRow {
    std::string name;
    std::string pull_key;
    SnapshotWriter snapshot_writer;
    std::string table;
    json row;  // its `key` names the stored row
    std::string key = "id";
    // Where the snapshot stores something else than the pull, by design:
    // the column and the snapshot's value (the pull's is the row's own,
    // unless `pulled` says otherwise).
    std::map<std::string, json> snapshot_only = {};
    // The pull refuses the row (by design) with a text that holds this.
    std::optional<std::string> pull_refusal = std::nullopt;
    // Columns where the snapshot stores the time it was written at instead
    // of the cloud's.
    std::vector<std::string> snapshot_time = {};
    // The pull's value of a column of `snapshot_only` where it is not the
    // row's own (a default of the pull's).
    std::map<std::string, json> pulled = {};
    // Columns where the pull stores a value of its own making (an id of its
    // own, the time it wrote at) and the snapshot the row's (or its
    // `snapshot_only` value).
    std::vector<std::string> pull_own = {};
    // The row's key that names the stored row, where it is not `key`.
    std::string row_key = "";
    // Columns where the snapshot stores a value of its own making (an id of
    // its own) and the pull the row's.
    std::vector<std::string> snapshot_own = {};
};

class SameRowBothPaths : public PullFixture {
protected:
    // The stored row as a JSON object of every column; null when there is none.
    json stored(const std::string& table, const std::string& key, const std::string& id) {
        auto args = server_->pool().query_one<std::string>(
            "SELECT group_concat(quote(name) || ', ' || name, ', ') FROM pragma_table_info(?)", table);
        EXPECT_TRUE(args.has_value() && args->has_value()) << table;
        if (!args || !args->has_value()) return nullptr;
        auto text = server_->pool().query_one<std::string>(
            "SELECT json_object(" + **args + ") FROM " + table + " WHERE " + key + " = ?", id);
        EXPECT_TRUE(text.has_value()) << text.error().text();
        if (!text || !text->has_value()) return nullptr;
        return json::parse(**text);
    }

    // One row through its arm of the pull, on a pooled connection; a level
    // ("levels") through the stock snapshot of out-1, as its only level.
    ArmResult pull(std::string_view key, const json& row) {
        if (key == "levels") return take_stock_snapshot(row);
        auto conn = server_->pool().acquire();
        if (!conn) return std::unexpected(conn.error().text());
        auto applied = sync::cloud_rows::apply_pulled_row(**conn, key, row);
        if (!applied) return std::unexpected(std::string("key not handled"));
        return *applied;
    }

    ArmResult take_stock_snapshot(const json& level) {
        std::optional<inventory::StockMark> mark;
        {
            auto conn = server_->pool().acquire();
            if (!conn) return std::unexpected(conn.error().text());
            auto read = inventory::stock_mark(**conn, "out-1");
            if (!read) return std::unexpected(read.error().text());
            mark = *read;
        }
        const json snapshot = {{"server_timestamp", "2030-01-03T00:00:00Z"},
                               {"stock_entered_in_cloud", true},
                               {"levels", json::array({level})}};
        auto outcome = sync::pull::apply_stock_snapshot(*server_->state(), "out-1", snapshot, *mark);
        if (!outcome) return std::unexpected(outcome.error());
        if (!std::holds_alternative<sync::pull::StockSnapshotApplied>(*outcome)) {
            return std::unexpected(std::string("the stock snapshot was not taken"));
        }
        return {};
    }

    void forget(const std::string& table, const std::string& key, const std::string& id) {
        run("DELETE FROM " + table + " WHERE " + key + " = ?", id);
    }

    // Each case on its own: a failed assertion ends that case only.
    void check(const std::vector<SameRow>& cases) {
        for (const SameRow& c : cases) {
            SCOPED_TRACE(c.name);
            check_one(c);
        }
    }

    void check_one(const SameRow& c) {
        const std::string id = c.row.value(c.row_key.empty() ? c.key : c.row_key, "");
        // What an earlier case left when it failed half-way.
        forget(c.table, c.key, id);
        const auto before = scalar("SELECT datetime('now')");
        ASSERT_TRUE(before.has_value());
        {
            auto conn = server_->pool().acquire();
            ASSERT_TRUE(conn.has_value()) << conn.error().text();
            const sync::bootstrap::RunIds ids{.business_id = "biz-1", .outlet_id = "out-1"};
            auto written = c.snapshot_writer(**conn, c.row, ids);
            ASSERT_TRUE(written.has_value()) << written.error();
        }
        json snapshot = stored(c.table, c.key, id);
        ASSERT_TRUE(snapshot.is_object()) << "the snapshot stored no row";
        forget(c.table, c.key, id);

        auto pulled_result = pull(c.pull_key, c.row);
        if (c.pull_refusal) {
            ASSERT_FALSE(pulled_result.has_value()) << "the pull stored the row";
            EXPECT_NE(pulled_result.error().find(*c.pull_refusal), std::string::npos) << pulled_result.error();
            EXPECT_TRUE(stored(c.table, c.key, id).is_null());
            for (const auto& [column, value] : c.snapshot_only) EXPECT_EQ(snapshot[column], value) << column;
            return;
        }
        ASSERT_TRUE(pulled_result.has_value()) << pulled_result.error();
        json pulled = stored(c.table, c.key, id);
        ASSERT_TRUE(pulled.is_object()) << "the pull stored no row";
        forget(c.table, c.key, id);

        const auto pull_own = [&](const std::string& column) {
            return std::find(c.pull_own.begin(), c.pull_own.end(), column) != c.pull_own.end();
        };
        for (const auto& column : c.pull_own) {
            ASSERT_TRUE(pulled[column].is_string()) << column;
            EXPECT_NE(pulled[column], snapshot[column]) << column << " is no difference";
            // A time of the pull's is the server's clock (pinned).
            if (column.ends_with("_at")) {
                EXPECT_EQ(pulled[column], base::format_rfc3339_offset(server_->clock().now())) << column;
            }
            const auto listed = c.snapshot_only.find(column);
            EXPECT_EQ(snapshot[column],
                      listed != c.snapshot_only.end() ? listed->second : c.row.value(column, json(nullptr)))
                << column;
            snapshot.erase(column);
            pulled.erase(column);
        }
        for (const auto& column : c.snapshot_own) {
            ASSERT_TRUE(snapshot[column].is_string()) << column;
            EXPECT_NE(snapshot[column], c.row[column]) << column << " is no difference";
            EXPECT_EQ(pulled[column], c.row[column]) << column;
            snapshot.erase(column);
            pulled.erase(column);
        }
        for (const auto& [column, value] : c.snapshot_only) {
            if (pull_own(column)) continue;
            EXPECT_EQ(snapshot[column], value) << column;
            EXPECT_NE(pulled[column], value) << column << " is no difference";
            const auto own = c.pulled.find(column);
            EXPECT_EQ(pulled[column], own != c.pulled.end() ? own->second : c.row.value(column, json(nullptr)))
                << column;
            snapshot.erase(column);
            pulled.erase(column);
        }
        for (const auto& column : c.snapshot_time) {
            ASSERT_TRUE(snapshot[column].is_string()) << column;
            EXPECT_GE(snapshot[column].get<std::string>(), *before) << column;
            EXPECT_EQ(pulled[column], c.row[column]) << column;
            snapshot.erase(column);
            pulled.erase(column);
        }
        EXPECT_EQ(snapshot, pulled);
    }
};

json with(json row, const json& extra) {
    row.update(extra);
    return row;
}

const json kStamped = {{"business_id", "biz-1"},
                       {"created_at", "2030-01-01T00:00:00Z"},
                       {"updated_at", "2030-01-02T00:00:00Z"}};

TEST_F(SameRowBothPaths, CategoriesAndModifiers) {
    const auto category = [](const json& extra) { return with(with(kStamped, {{"id", "cat-1"}}), extra); };
    const auto modifier = [](const json& extra) { return with(with(kStamped, {{"id", "mod-1"}}), extra); };
    check({
        {"a category, every column", "categories", writer("categories"), "categories",
         category({{"name", "Drinks"},
                   {"display_order", 3},
                   {"active", false},
                   {"printer_group_id", "pg-1"},
                   {"deleted_at", "2030-01-02T00:00:00Z"}})},
        {"a category with a fraction for its order, a text flag", "categories", writer("categories"), "categories",
         category({{"name", "Snacks"}, {"display_order", 2.0}, {"active", "yes"}})},
        {"a category without a name: the snapshot's stand-in, the pull's refusal",
         "categories",
         writer("categories"),
         "categories",
         category({{"display_order", 1}}),
         "id",
         {{"name", "Unnamed"}},
         "NOT NULL constraint failed: categories.name"},
        {"a modifier, every column: the snapshot's times are its own",
         "item_modifiers",
         writer("item_modifiers"),
         "item_modifiers",
         modifier({{"name", "Less sugar"}, {"display_order", 4}, {"active", false}}),
         "id",
         {},
         std::nullopt,
         {"created_at", "updated_at"}},
        {"a modifier with an order past 32 bits: the snapshot keeps its low 32 bits",
         "item_modifiers",
         writer("item_modifiers"),
         "item_modifiers",
         modifier({{"name", "Extra hot"}, {"display_order", 4294967301LL}}),
         "id",
         {{"display_order", 5}},
         std::nullopt,
         {"created_at", "updated_at"}},
        {"a modifier without a name: the snapshot's empty name, the pull's refusal",
         "item_modifiers",
         writer("item_modifiers"),
         "item_modifiers",
         modifier({{"display_order", 4}}),
         "id",
         {{"name", ""}},
         "NOT NULL constraint failed: item_modifiers.name"},
    });
}

TEST_F(SameRowBothPaths, ItemsTheirVariantsAddonsAndOverrides) {
    run("INSERT INTO items (id, business_id, name, created_at, updated_at) VALUES ('it-p', 'biz-1', 'Tea', "
        "'2030-01-01T00:00:00Z', '2030-01-01T00:00:00Z')");
    const auto item = [](const json& extra) { return with(with(kStamped, {{"id", "it-1"}}), extra); };
    const auto child = [](const char* id, const json& extra) {
        return with(with(kStamped, {{"id", id}, {"item_id", "it-p"}}), extra);
    };
    const std::vector<std::string> own_times = {"created_at", "updated_at"};
    check({
        {"an item, every column", "items", writer("items"), "items",
         item({{"name", "Masala tea"},    {"description", "Strong"},
               {"base_price", 20},        {"mrp", 25.5},
               {"tax_rate", 5},           {"tax_category", "Beverage"},
               {"tax_inclusive", false},  {"active", false},
               {"image_path", "tea.jpg"}, {"item_code", "T1"},
               {"barcode", "890"},        {"hsn_code", "0902"},
               {"rack_location", "A1"},   {"is_vegetarian", false},
               {"is_bestseller", true},   {"display_order", 7},
               {"daily_item", true},      {"allow_oversell", true},
               {"unit", "cup"},           {"is_raw_material", true},
               {"increment", 0.5},        {"total_recipe_cost", 8.25},
               {"cost_price", 9},         {"count_at_close", true}})},
        {"an item without an MRP or an order: the snapshot's zeros, the pull's none",
         "items",
         writer("items"),
         "items",
         item({{"name", "Chai"}}),
         "id",
         {{"mrp", 0.0}, {"display_order", 0}}},
        {"an item whose order is a fraction",
         "items",
         writer("items"),
         "items",
         item({{"name", "Chai"}, {"mrp", 12}, {"display_order", 3.0}}),
         "id",
         {{"display_order", 0}},
         std::nullopt,
         {},
         {{"display_order", nullptr}}},
        {"an item without a name: the snapshot's stand-in, the pull's refusal",
         "items",
         writer("items"),
         "items",
         item(json::object()),
         "id",
         {{"name", "Unnamed"}},
         "NOT NULL constraint failed: items.name"},
        {"a deleted item: the snapshot holds live items",
         "items",
         writer("items"),
         "items",
         item({{"name", "Old"}, {"mrp", 30}, {"display_order", 1}, {"deleted_at", "2030-01-02T00:00:00Z"}}),
         "id",
         {{"deleted_at", nullptr}}},
        {"a variant, every column: the snapshot's times are its own",
         "item_variants",
         writer("item_variants"),
         "item_variants",
         child("v-1", {{"name", "Large"}, {"price_modifier", 5}, {"active", false}, {"is_default", true}}),
         "id",
         {},
         std::nullopt,
         own_times},
        {"a variant with an order past 32 bits: the pull keeps its low 32 bits",
         "item_variants",
         writer("item_variants"),
         "item_variants",
         child("v-3", {{"name", "Small"}, {"display_order", 4294967298LL}}),
         "id",
         {{"display_order", 4294967298LL}},
         std::nullopt,
         own_times,
         {{"display_order", 2}}},
        {"a variant without a name: the snapshot's stand-in, the pull's refusal",
         "item_variants",
         writer("item_variants"),
         "item_variants",
         child("v-2", json::object()),
         "id",
         {{"name", "Default"}},
         "NOT NULL constraint failed: item_variants.name"},
        {"an add-on, every column",
         "item_addons",
         writer("item_addons"),
         "item_addons",
         child("a-1", {{"name", "Ginger"}, {"price", 4.5}, {"active", false}}),
         "id",
         {},
         std::nullopt,
         own_times},
        {"an add-on without a name: the snapshot's stand-in, the pull's refusal",
         "item_addons",
         writer("item_addons"),
         "item_addons",
         child("a-2", json::object()),
         "id",
         {{"name", "Extra"}},
         "NOT NULL constraint failed: item_addons.name"},
        {"an item's override at the outlet", "item_outlets", writer("item_outlets"), "item_outlets",
         with(kStamped, {{"item_id", "it-p"}, {"outlet_id", "out-1"}, {"is_active", false}, {"price_override", 18}}),
         "item_id"},
        {"an override without times: the snapshot's epoch, the pull's refusal",
         "item_outlets",
         writer("item_outlets"),
         "item_outlets",
         {{"item_id", "it-p"}, {"outlet_id", "out-1"}},
         "item_id",
         {{"created_at", "1970-01-01T00:00:00Z"}, {"updated_at", "1970-01-01T00:00:00Z"}},
         "NOT NULL"},
    });
}

TEST_F(SameRowBothPaths, Customers) {
    const auto customer = [](const json& extra) { return with(with(kStamped, {{"id", "cu-1"}}), extra); };
    check({
        {"every column", "customers", writer("customers"), "customers",
         customer({{"name", "Ravi"}, {"phone", "98"}, {"email", "r@x.in"}, {"address", "MG Road"}})},
        {"a phone that is no text", "customers", writer("customers"), "customers",
         customer({{"name", "Ravi"}, {"phone", 98}})},
        {"without a name: the snapshot's stand-in, the pull's refusal",
         "customers",
         writer("customers"),
         "customers",
         customer({{"phone", "98"}}),
         "id",
         {{"name", "Unnamed"}},
         "NOT NULL constraint failed: customers.name"},
        {"deleted in the cloud: the snapshot holds live customers",
         "customers",
         writer("customers"),
         "customers",
         customer({{"name", "Ravi"}, {"deleted_at", "2030-01-02T00:00:00Z"}}),
         "id",
         {{"deleted_at", nullptr}}},
        {"without times: the snapshot's epoch, the pull's refusal",
         "customers",
         writer("customers"),
         "customers",
         {{"id", "cu-1"}, {"business_id", "biz-1"}, {"name", "Ravi"}},
         "id",
         {{"created_at", "1970-01-01T00:00:00Z"}, {"updated_at", "1970-01-01T00:00:00Z"}},
         "NOT NULL"},
    });
}

TEST_F(SameRowBothPaths, VenueTables) {
    const auto table = [](const json& extra) { return with(with(kStamped, {{"id", "t-1"}}), extra); };
    check({
        {"every column", "tables", writer("venue_tables"), "venue_tables",
         table({{"outlet_id", "out-1"},
                {"table_number", "T1"},
                {"seats", 6},
                {"status", "occupied"},
                {"active", false},
                {"deleted_at", "2030-01-02T00:00:00Z"}})},
        {"seats that are no integer, a capacity: the snapshot's capacity, the pull's default",
         "tables",
         writer("venue_tables"),
         "venue_tables",
         table({{"outlet_id", "out-1"}, {"table_number", "T4"}, {"seats", 4.0}, {"capacity", 3}}),
         "id",
         {{"seats", 3}},
         std::nullopt,
         {},
         {{"seats", 2}}},
        {"a name in place of a number: read by the snapshot, refused by the pull",
         "tables",
         writer("venue_tables"),
         "venue_tables",
         table({{"outlet_id", "out-1"}, {"name", "Patio 2"}}),
         "id",
         {{"table_number", "Patio 2"}},
         "NOT NULL constraint failed: venue_tables.table_number"},
        {"the outlet under its camelCase key: read by the snapshot, refused by the pull",
         "tables",
         writer("venue_tables"),
         "venue_tables",
         table({{"outletId", "out-2"}, {"table_number", "T2"}}),
         "id",
         {{"outlet_id", "out-2"}},
         "NOT NULL constraint failed: venue_tables.outlet_id"},
        {"an empty status, a text flag", "tables", writer("venue_tables"), "venue_tables",
         table({{"outlet_id", "out-1"}, {"table_number", "T2"}, {"status", ""}, {"active", "no"}})},
        {"no outlet: the snapshot's own",
         "tables",
         writer("venue_tables"),
         "venue_tables",
         table({{"table_number", "T3"}}),
         "id",
         {{"outlet_id", "out-1"}},
         "NOT NULL"},
    });
}

TEST_F(SameRowBothPaths, StaffMembers) {
    const auto member = [](const json& extra) {
        return with(with(kStamped, {{"id", "sm-1"}, {"outlet_id", "out-1"}}), extra);
    };
    check({
        {"every column", "staff_members", writer("staff_members"), "staff_members",
         member({{"display_name", "Asha K"},
                 {"name", "Asha"},
                 {"quick_code", "0042"},
                 {"staff_code", "77"},
                 {"pin_hash", "$argon2id$h"},
                 {"role_slug", "cashier"},
                 {"role_id", "r-9"},
                 {"is_active", true}})},
        {"named by its name, without a code or a PIN: the snapshot reads no \"name\", the pull no PIN as empty",
         "staff_members",
         writer("staff_members"),
         "staff_members",
         member({{"name", "Asha"}, {"role_id", "r-9"}}),
         "id",
         {{"name", "Staff"}, {"pin_hash", nullptr}},
         std::nullopt,
         {},
         {{"name", "Asha"}, {"pin_hash", ""}}},
        {"an empty quick code, a numeric flag", "staff_members", writer("staff_members"), "staff_members",
         member({{"quick_code", ""}, {"staff_code", "77"}, {"pin_hash", "$argon2id$h"}, {"is_active", 0}})},
        {"inactive", "staff_members", writer("staff_members"), "staff_members",
         member({{"staff_code", "9"}, {"pin_hash", "$argon2id$h"}, {"is_active", false}})},
        {"the snapshot is one outlet's, its members without a user; a deletion kept",
         "staff_members",
         writer("staff_members"),
         "staff_members",
         with(with(kStamped, {{"id", "sm-1"}}), {{"display_name", "Ben"},
                                                 {"pin_hash", "$argon2id$h"},
                                                 {"user_id", "u-9"},
                                                 {"deleted_at", "2030-01-02T00:00:00Z"}}),
         "id",
         {{"outlet_id", "out-1"}, {"user_id", nullptr}}},
    });
}

TEST_F(SameRowBothPaths, Outlets) {
    const auto outlet = [](const json& extra) { return with(with(kStamped, {{"id", "out-9"}}), extra); };
    // The snapshot leaves the tax columns to the stored row: a new row
    // takes the table's defaults, which are the pull's but for the country.
    const auto tax_defaults = [](std::map<std::string, json> more) {
        more.emplace("country_code", nullptr);
        return more;
    };
    const std::map<std::string, json> pulled_country = {{"country_code", "IN"}};
    check({
        {"every column",
         "outlets",
         writer("outlets"),
         "outlets",
         outlet({{"name", "Indiranagar"},
                 {"address", "100 Ft Road"},
                 {"phone", "080"},
                 {"bill_number_prefix", "IN-"},
                 {"gstin", "29ABC"},
                 {"fssai_no", "112"},
                 {"operating_hours", {{"mon", "9-5"}, {"fri", "9-11"}}},
                 {"eod_mode", "multi"},
                 {"eod_close_mode", "hard"},
                 {"active", false},
                 {"takeaway_whatsapp_phone", "98"},
                 {"takeaway_public", true},
                 {"slug", "indiranagar"},
                 {"city", "Bengaluru"},
                 {"state", "KA"},
                 {"pincode", "560038"},
                 {"currency", "INR"},
                 {"timezone", "Asia/Kolkata"},
                 {"date_format", "DD/MM"},
                 {"time_format", "24h"},
                 {"hide_kot", true},
                 {"disable_gst", true},
                 {"pos_layout", "list"},
                 {"enable_barcode_scanner", true},
                 {"settings", {{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}}}),
         "id",
         tax_defaults({}),
         std::nullopt,
         {},
         pulled_country},
        {"the tax columns: the pull's only",
         "outlets",
         writer("outlets"),
         "outlets",
         outlet({{"name", "Dubai Mall"},
                 {"country_code", "AE"},
                 {"tax_regime", "vat"},
                 {"tax_number", "TRN-1"},
                 {"bill_year_mode", "calendar"},
                 {"has_secondary_tax", true},
                 {"secondary_tax_label", "Cess"},
                 {"secondary_tax_rate", 1.5},
                 {"compounding", true}}),
         "id",
         tax_defaults({{"tax_regime", "india_gst"},
                       {"tax_number", nullptr},
                       {"bill_year_mode", "india_fy"},
                       {"has_secondary_tax", 0},
                       {"secondary_tax_label", nullptr},
                       {"secondary_tax_rate", 0.0},
                       {"compounding", 0}}),
         std::nullopt,
         {},
         {{"has_secondary_tax", 1}, {"compounding", 1}}},
        {"flags as integers: booleans only to the snapshot, integers too to the pull",
         "outlets",
         writer("outlets"),
         "outlets",
         outlet({{"name", "Koramangala"},
                 {"active", 0},
                 {"takeaway_public", 1},
                 {"hide_kot", 2},
                 {"disable_gst", "yes"},
                 {"disableGst", 1},
                 {"enable_barcode_scanner", 7}}),
         "id",
         tax_defaults({{"active", 1},
                       {"takeaway_public", 0},
                       {"hide_kot", 0},
                       {"disable_gst", 0},
                       {"enable_barcode_scanner", 0}}),
         std::nullopt,
         {},
         {{"country_code", "IN"},
          {"active", 0},
          {"takeaway_public", 1},
          {"hide_kot", 1},
          {"disable_gst", 1},
          {"enable_barcode_scanner", 1}}},
        {"the camelCase keys: flags read by both, the layout by the snapshot only",
         "outlets",
         writer("outlets"),
         "outlets",
         outlet({{"name", "Jayanagar"},
                 {"disable_gst", "true"},
                 {"disableGst", true},
                 {"enableBarcodeScanner", true},
                 {"posLayout", "grid"}}),
         "id",
         tax_defaults({{"pos_layout", "grid"}}),
         std::nullopt,
         {},
         {{"country_code", "IN"}, {"pos_layout", "touch"}}},
        {"settings that are no object or text: the snapshot's empty object, the pull's JSON text",
         "outlets",
         writer("outlets"),
         "outlets",
         outlet({{"name", "HSR"}, {"settings", json::array({1, 2})}, {"operating_hours", 24}}),
         "id",
         tax_defaults({{"settings", "{}"}}),
         std::nullopt,
         {},
         {{"country_code", "IN"}, {"settings", "[1,2]"}}},
        {"settings and hours as texts, no hours, an empty layout",
         "outlets",
         writer("outlets"),
         "outlets",
         outlet({{"name", "HSR"}, {"settings", R"({"x": 1})"}, {"operating_hours", nullptr}, {"pos_layout", ""}}),
         "id",
         tax_defaults({}),
         std::nullopt,
         {},
         pulled_country},
        {"without a name: the snapshot's stand-in, the pull's refusal",
         "outlets",
         writer("outlets"),
         "outlets",
         outlet({{"city", "Mysuru"}}),
         "id",
         {{"name", "Outlet"}},
         "NOT NULL constraint failed: outlets.name"},
        {"without times: the snapshot's epoch, the pull's refusal",
         "outlets",
         writer("outlets"),
         "outlets",
         {{"id", "out-9"}, {"business_id", "biz-1"}, {"name", "Mysuru"}},
         "id",
         {{"created_at", "1970-01-01T00:00:00Z"}, {"updated_at", "1970-01-01T00:00:00Z"}},
         "NOT NULL"},
    });
}

TEST_F(SameRowBothPaths, Roles) {
    const auto role = [](const json& extra) { return with(with(kStamped, {{"id", "ro-1"}}), extra); };
    const std::vector<std::string> own_times = {"created_at", "updated_at"};
    const json permissions = json::array({"orders.create", "bills.view"});
    check({
        {"every column: the snapshot's times are its own",
         "staff_roles",
         writer("roles"),
         "roles",
         role({{"name", "Cashier"}, {"slug", "cashier"}, {"permissions", permissions}}),
         "id",
         {},
         std::nullopt,
         own_times,
         {}},
        {"capitalised keys",
         "staff_roles",
         writer("roles"),
         "roles",
         {{"ID", "ro-1"},
          {"BusinessID", "biz-1"},
          {"Name", "Cashier"},
          {"Slug", "cashier"},
          {"Permissions", permissions},
          {"created_at", "2030-01-01T00:00:00Z"},
          {"updated_at", "2030-01-02T00:00:00Z"}},
         "id",
         {},
         std::nullopt,
         own_times,
         {},
         {},
         "ID"},
        {"permissions as a text: in its quotes on both",
         "staff_roles",
         writer("roles"),
         "roles",
         role({{"name", "Cashier"}, {"slug", "cashier"}, {"permissions", "all"}}),
         "id",
         {},
         std::nullopt,
         own_times},
        {"without a name or a slug: the snapshot's id and \"role\", the pull's empty texts",
         "staff_roles",
         writer("roles"),
         "roles",
         role({{"permissions", permissions}}),
         "id",
         {{"name", "ro-1"}, {"slug", "role"}},
         std::nullopt,
         own_times,
         {{"name", ""}, {"slug", ""}}},
        {"null permissions: the snapshot's text null, the pull's none",
         "staff_roles",
         writer("roles"),
         "roles",
         role({{"name", "Waiter"}, {"slug", "waiter"}, {"permissions", nullptr}, {"Permissions", permissions}}),
         "id",
         {{"permissions", "null"}},
         std::nullopt,
         own_times,
         {{"permissions", nullptr}}},
        {"without permissions: the snapshot's text null, the pull's none",
         "staff_roles",
         writer("roles"),
         "roles",
         role({{"name", "Waiter"}, {"slug", "waiter"}}),
         "id",
         {{"permissions", "null"}},
         std::nullopt,
         own_times,
         {{"permissions", nullptr}}},
        {"without an id: the snapshot's empty id, the pull's refusal",
         "staff_roles",
         writer("roles"),
         "roles",
         with(kStamped, {{"slug", "x"}}),
         "id",
         {{"id", ""}, {"name", ""}},
         "the row has no text \"id\""},
    });
}

TEST_F(SameRowBothPaths, Settings) {
    const auto setting = [](const json& extra) {
        return with(with(kStamped, {{"id", "set-1"}, {"key", "clock_guard_mode"}}), extra);
    };
    // The snapshot writes a setting under a new id, stamped with the time of
    // its run.
    const std::vector<std::string> own_times = {"created_at", "updated_at"};
    const std::vector<std::string> own_id = {"id"};
    const auto a_setting = [&](std::string name, const json& row, std::map<std::string, json> snapshot_only = {},
                               std::map<std::string, json> pulled = {}) {
        return SameRow{.name = std::move(name),
                       .pull_key = "settings",
                       .snapshot_writer = writer("settings"),
                       .table = "settings",
                       .row = row,
                       .key = "key",
                       .snapshot_only = std::move(snapshot_only),
                       .snapshot_time = own_times,
                       .pulled = std::move(pulled),
                       .snapshot_own = own_id};
    };
    check({
        a_setting("a text: in its quotes in the snapshot, as it stands in the pull", setting({{"value", "block"}}),
                  {{"value", "\"block\""}}),
        a_setting("the text true: in its quotes in the snapshot; the pull's is the flag's",
                  setting({{"value", "true"}}), {{"value", "\"true\""}}),
        a_setting("a flag", setting({{"value", true}})),
        a_setting("a number", setting({{"value", 15}})),
        a_setting("an object: compact, its members in order, on both",
                  setting({{"value", {{"b", 1}, {"a", json::array({1, 2})}}}})),
        a_setting("null", setting({{"value", nullptr}})),
        a_setting("no value", setting(json::object())),
    });
}

TEST_F(SameRowBothPaths, StockLevels) {
    const auto level = [](const json& extra) {
        return with({{"id", "lv-1"}, {"item_id", "it-p"}, {"updated_at", "2030-01-02T00:00:00Z"}}, extra);
    };
    // The stock snapshot puts a level in under an id of its own, stamped
    // with the time it takes the levels.
    const std::vector<std::string> own_id_and_time = {"id", "updated_at"};
    check({
        {"every column",
         "levels",
         writer("inventory_levels"),
         "inventory_levels",
         level({{"current_quantity", 7.5}, {"unit", "kg"}, {"min_quantity", 2}}),
         "item_id",
         {},
         std::nullopt,
         {},
         {},
         own_id_and_time},
        {"a quantity that is a text, no unit",
         "levels",
         writer("inventory_levels"),
         "inventory_levels",
         level({{"current_quantity", "7"}, {"unit", 3}, {"min_quantity", 1}}),
         "item_id",
         {},
         std::nullopt,
         {},
         {},
         own_id_and_time},
        {"without a reorder level: the snapshot's 0, the stock snapshot's none",
         "levels",
         writer("inventory_levels"),
         "inventory_levels",
         level({{"current_quantity", 3}}),
         "item_id",
         {{"min_quantity", 0.0}},
         std::nullopt,
         {},
         {{"min_quantity", nullptr}},
         own_id_and_time},
        {"without a time: the snapshot's epoch",
         "levels",
         writer("inventory_levels"),
         "inventory_levels",
         {{"id", "lv-1"}, {"item_id", "it-p"}, {"current_quantity", 3}, {"min_quantity", 1}},
         "item_id",
         {{"updated_at", "1970-01-01T00:00:00Z"}},
         std::nullopt,
         {},
         {},
         own_id_and_time},
    });
}

// Rows that the two paths do not store as one row at all.
TEST_F(SameRowBothPaths, ARoleUnderBothIdKeysIsTheSnapshotsByItsLowerCaseKeyAndThePullsByItsCapitalisedOne) {
    const json row = with(kStamped, {{"id", "ro-a"}, {"ID", "ro-b"}, {"name", "Cashier"}, {"slug", "cashier"}});
    {
        auto conn = server_->pool().acquire();
        ASSERT_TRUE(conn.has_value()) << conn.error().text();
        const sync::bootstrap::RunIds ids{.business_id = "biz-1", .outlet_id = "out-1"};
        auto written = writer("roles")(**conn, row, ids);
        ASSERT_TRUE(written.has_value()) << written.error();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE id = 'ro-a'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE id = 'ro-b'"), 0);
    forget("roles", "id", "ro-a");

    auto pulled = pull("staff_roles", row);
    ASSERT_TRUE(pulled.has_value()) << pulled.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE id = 'ro-b'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE id = 'ro-a'"), 0);
}

TEST_F(SameRowBothPaths, AStockLevelWithoutAnItemFailsTheSnapshotAndIsPassedOverByTheStockSnapshot) {
    // A level of another item, which the stock snapshot (listing none) drops.
    run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit, updated_at) "
        "VALUES ('lv-k', 'biz-1', 'out-1', 'it-k', 4, 'pcs', '2030-01-01T00:00:00Z')");
    for (const json& level : {json{{"id", "lv-1"}, {"current_quantity", 3}},
                              json{{"id", "lv-1"}, {"item_id", 12}, {"current_quantity", 3}}, json("lv-1")}) {
        SCOPED_TRACE(level.dump());
        {
            auto conn = server_->pool().acquire();
            ASSERT_TRUE(conn.has_value()) << conn.error().text();
            const sync::bootstrap::RunIds ids{.business_id = "biz-1", .outlet_id = "out-1"};
            auto written = writer("inventory_levels")(**conn, level, ids);
            ASSERT_FALSE(written.has_value()) << "the snapshot stored a level without an item";
            EXPECT_NE(written.error().find("NOT NULL constraint failed: inventory_levels.item_id"), std::string::npos)
                << written.error();
        }
        auto taken = take_stock_snapshot(level);
        ASSERT_TRUE(taken.has_value()) << taken.error();
        EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels"), 0);
    }
}
}  // namespace
}  // namespace plivon::pull_test
