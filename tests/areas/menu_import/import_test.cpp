// The bulk import of a menu and venue tables: counters, per-row error
// texts, outbox rows, the outlet of the tables, update mode, and bodies or
// failures that must leave nothing written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "areas/catalogue/catalogue_fixture.hpp"
#include "support/http_client.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::menu_import_test {
namespace {

using catalogue_test::CatalogueFixture;
using nlohmann::json;
using staff_test::error_of;

// Posts whole import files to the server and compares the reply's counters and error texts with
// the rows and outbox entries that result. Two outcomes run through the tests: a bad row is
// reported and the rest is imported, while a refused or aborted request leaves nothing behind.
// Items are matched to categories, and variants and add-ons to items, by name, so a row that
// failed earlier also fails those that depend on it. The row total counts the outbox together with
// the menu tables, so a stray sync entry is caught as well.
class MenuImport : public CatalogueFixture {
protected:
    // Suits well-formed bodies: a json object cannot hold a repeated key, and dump() throws on
    // bytes that are not UTF-8. Tests of such bodies call post with raw text.
    test::HttpResponse import(const json& body) { return post("/import", body.dump()); }
    // Adds up all businesses, not just the caller's. A created row normally counts twice, once in
    // its table and once in pending_sync.
    std::int64_t menu_rows() {
        return count(
            "SELECT (SELECT COUNT(*) FROM categories) + (SELECT COUNT(*) FROM items) + "
            "(SELECT COUNT(*) FROM item_variants) + (SELECT COUNT(*) FROM item_addons) + "
            "(SELECT COUNT(*) FROM venue_tables) + (SELECT COUNT(*) FROM pending_sync)");
    }
};

TEST_F(MenuImport, ASmallMenuWithOneBadRowImportsTheRestAndNamesTheBadRow) {
    // Subscribed before the import, so that the event it sends is not missed.
    auto events = subscribe();
    // The second category differs from the first only in case and is skipped. Tea's barcode is
    // trimmed to 111, which makes Toast a duplicate within the file. An unknown category does not
    // stop an item, so Tea, Bun and the formula-looking name make three created. Sugar has no item
    // to hang on, while Jam finds Bun.
    auto r = import(
        {{"categories", {{{"name", "Drinks"}}, {{"name", "drinks"}}, {{"name", "Food"}}}},
         {"items",
          {{{"category_name", "Drinks"}, {"name", "Tea"}, {"base_price", 20}, {"barcode", " 111 "}},
           {{"category_name", "Food"}, {"name", "Toast"}, {"barcode", "111"}},
           {{"category_name", "Food"}, {"name", "Bun"}, {"mrp", 15.5}, {"tax_category", ""}},
           {{"category_name", "Nowhere"}, {"name", "=HYPERLINK(\"x\")"}}}},
         {"variants", {{{"item_name", "Tea"}, {"name", "Large"}, {"price_modifier", 5}}}},
         {"addons", {{{"item_name", "Coffee"}, {"name", "Sugar"}}, {{"item_name", "Bun"}, {"name", "Jam"}}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The skipped category is counted but brings no error text; the skipped Toast brings both,
    // because its barcode belongs to a different item.
    EXPECT_EQ(r.json(),
              json({{"success", true},
                    {"categories_created", 2},
                    {"categories_skipped", 1},
                    {"items_created", 3},
                    {"items_skipped", 1},
                    {"items_updated", 0},
                    {"variants_created", 1},
                    {"addons_created", 1},
                    {"tables_created", 0},
                    {"tables_skipped", 0},
                    {"errors",
                     {"item Toast: skipped (not imported), duplicate barcode '111' already used by 'Tea' in this "
                      "import file",
                      "item not found for addon: Coffee - Sugar"}}}));
    // Keys in their declared order.
    EXPECT_LT(r.body.find("\"success\""), r.body.find("\"categories_created\""));

    EXPECT_EQ(count("SELECT COUNT(*) FROM categories WHERE business_id = 'biz-1'"), 2);
    EXPECT_EQ(scalar("SELECT barcode FROM items WHERE name = 'Tea'"), "111");
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE name = 'Toast'"), 0);
    EXPECT_EQ(scalar("SELECT tax_category FROM items WHERE name = 'Bun'"), "Food");
    EXPECT_EQ(scalar<double>("SELECT mrp FROM items WHERE name = 'Bun'"), 15.5);
    // A formula-looking name is plain text: stored as sent, without a category.
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE name = '=HYPERLINK(\"x\")' AND category_id IS NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items i JOIN categories c ON c.id = i.category_id "
                    "WHERE i.name = 'Tea' AND c.name = 'Drinks'"),
              1);
    // The outbox matches the created counters: skipped rows queue nothing.
    EXPECT_EQ(outbox_of("category"), 2);
    EXPECT_EQ(outbox_of("item"), 3);
    EXPECT_EQ(outbox_of("item_variant"), 1);
    EXPECT_EQ(outbox_of("item_addon"), 1);
    // The whole import announces itself with one change event, not one per row.
    EXPECT_EQ(entity_changes(events), 1);

    // The same file again: everything is found and skipped, nothing doubles.
    auto again = import({{"categories", {{{"name", "DRINKS"}, {"display_order", -1}}}},
                         {"items", {{{"category_name", "DRINKS"}, {"name", "tea"}, {"barcode", "111"}}}}});
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["categories_skipped"], 1);
    EXPECT_EQ(again.json()["items_skipped"], 1);
    EXPECT_EQ(again.json()["errors"], json::array());
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 3);
}

TEST_F(MenuImport, StoredBarcodesAndDisplayOrderAreHonoured) {
    // The deleted category holds the highest display_order, to show that deleted rows still count
    // when the next position is worked out.
    run("INSERT INTO categories (id, business_id, name, display_order, deleted_at) VALUES "
        "('c-old', 'biz-1', 'Gone', 7, '2025-01-01')");
    run("INSERT INTO items (id, business_id, name, barcode) VALUES ('i-old', 'biz-1', 'Cola', '999')");
    auto r = import({{"categories", {{{"name", "Last"}, {"display_order", -1}}, {{"name", "Zero"}}}},
                     {"items",
                      {{{
                            "category_name",
                            "",
                        },
                        {"name", "Pepsi"},
                        {"barcode", "999"}},
                       {{"category_name", ""}, {"name", "Blank"}, {"barcode", "   "}}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    // A display_order of -1 asks for the next free place: 7 from the deleted row, plus 1, is 8. A
    // category that gives no order gets 0, not the next place.
    EXPECT_EQ(scalar<std::int64_t>("SELECT display_order FROM categories WHERE name = 'Last'"), 8);
    EXPECT_EQ(scalar<std::int64_t>("SELECT display_order FROM categories WHERE name = 'Zero'"), 0);
    // The text says existing item when the barcode belongs to a stored row, and speaks of this
    // import file when the clash is between two rows sent together.
    EXPECT_EQ(
        r.json()["errors"],
        json({"item Pepsi: skipped (not imported), duplicate barcode '999' already used by existing item 'Cola'"}));
    // A barcode of blanks is stored as NULL, so items without one do not clash with each other.
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE name = 'Blank' AND barcode IS NULL"), 1);
}

TEST_F(MenuImport, UpdateModeRewritesAndAFailedRewriteIsReportedWithoutAnOutboxRow) {
    run("INSERT INTO items (id, business_id, name, base_price, mrp, barcode) VALUES "
        "('i-tea', 'biz-1', 'Tea', 10, 12, '555'), ('i-bun', 'biz-1', 'Bun', 10, NULL, NULL)");
    run("INSERT INTO item_variants (id, business_id, item_id, name, price_modifier) VALUES "
        "('v-1', 'biz-1', 'i-tea', 'Large', 1)");
    // A rewrite of the bun fails inside the database.
    run("CREATE TRIGGER refuse_bun BEFORE UPDATE ON items WHEN OLD.id = 'i-bun' "
        "BEGIN SELECT RAISE(ABORT, 'bun is locked'); END");
    auto r = import({{"duplicate_action", "update"},
                     {"items",
                      {{{"category_name", ""}, {"name", "tea"}, {"base_price", 30}, {"tax_category", ""}},
                       {{"category_name", ""}, {"name", "Bun"}, {"base_price", 40}}}},
                     {"variants", {{{"item_name", "tea"}, {"name", "LARGE"}, {"price_modifier", 9}}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The bun counts as neither updated nor skipped; its one trace is the error text.
    EXPECT_EQ(r.json()["items_updated"], 1);
    EXPECT_EQ(r.json()["items_skipped"], 0);
    ASSERT_EQ(r.json()["errors"].size(), 1u);
    EXPECT_THAT(r.json()["errors"][0].get<std::string>(),
                testing::AllOf(testing::StartsWith("item Bun: "), testing::EndsWith("bun is locked")));
    EXPECT_EQ(scalar<double>("SELECT base_price FROM items WHERE id = 'i-tea'"), 30.0);
    // An update replaces the row and does not merge it: mrp was 12 and barcode 555, and both
    // become NULL because the file leaves them out. The value_or fallbacks differ from nullopt on
    // purpose, so a missing row would fail the check instead of passing as NULL.
    EXPECT_EQ(scalar<std::optional<double>>("SELECT mrp FROM items WHERE id = 'i-tea'").value_or(0.0), std::nullopt);
    EXPECT_EQ(scalar<std::optional<std::string>>("SELECT barcode FROM items WHERE id = 'i-tea'").value_or("?"),
              std::nullopt);
    EXPECT_EQ(scalar("SELECT tax_category FROM items WHERE id = 'i-tea'"), "");
    EXPECT_EQ(scalar<double>("SELECT price_modifier FROM item_variants WHERE id = 'v-1'"), 9.0);
    EXPECT_EQ(outbox("item", "i-tea", "upsert"), 1);
    EXPECT_EQ(outbox("item", "i-bun", "upsert"), 0);
    // The variant row v-1 keeps its id: LARGE matched Large, and the stored row was changed
    // instead of a second one being added.
    EXPECT_EQ(outbox("item_variant", "v-1", "upsert"), 1);

    // "Update" with a capital letter is skip mode.
    auto skip = import(
        {{"duplicate_action", "Update"}, {"items", {{{"category_name", ""}, {"name", "Tea"}, {"base_price", 99}}}}});
    EXPECT_EQ(skip.json()["items_skipped"], 1);
    // The price stays at 30 from the update above; the 99 was ignored.
    EXPECT_EQ(scalar<double>("SELECT base_price FROM items WHERE id = 'i-tea'"), 30.0);
}

// Prices are never below zero: such a row is reported and not written, in
// either mode; a variant's modifier may take money off the item's price.
TEST_F(MenuImport, NegativePricesAreRowsThatDoNotImport) {
    run("INSERT INTO items (id, business_id, name, base_price) VALUES ('i-tea', 'biz-1', 'Tea', 10)");
    // Both modes run on the same database, so the second pass meets the Coffee, Small and Milk
    // that the first one stored.
    for (const char* mode : {"skip", "update"}) {
        SCOPED_TRACE(mode);
        auto r = import({{"duplicate_action", mode},
                         {"items",
                          {{{"category_name", ""}, {"name", "Adj"}, {"base_price", -450}},
                           {{"category_name", ""}, {"name", "Tea"}, {"base_price", -0.01}},
                           {{"category_name", ""}, {"name", "Coffee"}, {"base_price", 30}}}},
                         {"variants",
                          {{{"item_name", "Coffee"}, {"name", "Small"}, {"price_modifier", -5}},
                           {{"item_name", "Adj"}, {"name", "Big"}, {"price_modifier", 5}}}},
                         {"addons",
                          {{{"item_name", "Coffee"}, {"name", "Refund"}, {"price", -5}},
                           {{"item_name", "Coffee"}, {"name", "Milk"}, {"price", 0}}}}});
        ASSERT_EQ(r.status, 200) << r.body;
        // Tea already exists, yet skip mode reports its price instead of skipping it silently, so
        // the price check comes before the duplicate check. Adj was refused, which leaves its
        // variant Big without an item and adds an error of its own. The texts follow the order
        // items, variants, add-ons.
        EXPECT_EQ(r.json()["errors"],
                  json({"item Adj: base price cannot be negative", "item Tea: base price cannot be negative",
                        "item not found for variant: Adj - Big", "addon Coffee - Refund: price cannot be negative"}));
        EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE name = 'Adj'"), 0);
        EXPECT_EQ(scalar<double>("SELECT base_price FROM items WHERE id = 'i-tea'"), 10.0);
        EXPECT_EQ(outbox("item", "i-tea", "upsert"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM item_addons WHERE name = 'Refund'"), 0);
        // Still one Milk after the second pass: an add-on that is already there is not added
        // again. Its price of 0 is allowed, as the limit is below zero.
        EXPECT_EQ(count("SELECT COUNT(*) FROM item_addons WHERE name = 'Milk'"), 1);
        // The modifier of -5 is kept, since it adjusts the item's price and is not a price itself.
        EXPECT_EQ(scalar<double>("SELECT price_modifier FROM item_variants WHERE name = 'Small'"), -5.0);
    }
}

// One import holds at most 20,000 rows, every list counted: one more is
// refused whole, with the cap and the count in the reply, before anything
// is written.
TEST_F(MenuImport, AnImportAboveTheRowCapIsRefusedWhole) {
    // Variants of an item the file does not hold cost no write, so the
    // largest import stays quick.
    const auto body = [](int orphan_variants) {
        json variants = json::array();
        for (int i = 0; i < orphan_variants; ++i)
            variants.push_back({{"item_name", "Gone"}, {"name", "V" + std::to_string(i)}});
        return json{{"categories", {{{"name", "Drinks"}}}},
                    {"items", {{{"category_name", "Drinks"}, {"name", "Tea"}}}},
                    {"variants", variants}};
    };
    auto events = subscribe();
    auto r = import(body(19'999));
    // The reply is cut to 300 characters because a wrongly accepted import would answer with
    // thousands of error texts.
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    EXPECT_EQ(r.json(), json({{"error",
                               "An import can hold at most 20000 rows (categories, items, variants, add-ons and "
                               "tables together); this one has 20001. Import it in parts."},
                              {"max_rows", 20000},
                              {"rows", 20001}}));
    // The category and Tea were valid, so zero rows shows that the count is taken before any list
    // is processed.
    EXPECT_EQ(menu_rows(), 0);
    EXPECT_EQ(entity_changes(events), 0);

    r = import(body(19'998));
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.json()["items_created"], 1);
    // The list of errors is not shortened: there is one text for each orphan variant.
    EXPECT_EQ(r.json()["errors"].size(), 19'998u);
}

TEST_F(MenuImport, TablesGoIntoAnOutletOfTheCallersBusiness) {
    // T1 sits in the other outlet, out-2, to show that table numbers are compared across outlets.
    run("INSERT INTO venue_tables (id, business_id, outlet_id, table_number) VALUES ('t-old', 'biz-1', 'out-2', 'T1')");
    auto r = import({{"outlet_id", "out-1"},
                     {"tables",
                      {{{"table_number", "t1"}, {"seats", 6}},
                       {{"table_number", "T2"}},
                       {{"table_number", "T3"}, {"seats", -2}},
                       {{"table_number", "T4"}, {"seats", 8}}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["tables_created"], 3);
    // The skipped row is t1, which matches T1 without regard to case although that table stands in
    // out-2. T2, T3 and T4 are the three created in out-1.
    EXPECT_EQ(r.json()["tables_skipped"], 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM venue_tables WHERE outlet_id = 'out-1' AND status = 'vacant' AND active = 1"),
              3);
    // Four seats is the default for a missing number, and a negative one such as T3's -2 also
    // becomes 4 instead of an error.
    EXPECT_EQ(scalar<std::int64_t>("SELECT seats FROM venue_tables WHERE table_number = 'T2'"), 4);
    EXPECT_EQ(scalar<std::int64_t>("SELECT seats FROM venue_tables WHERE table_number = 'T3'"), 4);
    EXPECT_EQ(scalar<std::int64_t>("SELECT seats FROM venue_tables WHERE table_number = 'T4'"), 8);
    EXPECT_EQ(outbox_of("venue_table"), 3);

    // No outlet: one text, nothing counted.
    auto none = import({{"outlet_id", ""}, {"tables", {{{"table_number", "T9"}}, {{"table_number", "T10"}}}}});
    ASSERT_EQ(none.status, 200) << none.body;
    // Two tables were sent but the text appears once, because the outlet is settled for the list
    // as a whole. The request still succeeds, so other lists would not be held up.
    EXPECT_EQ(none.json()["errors"],
              json({"tables skipped: outlet could not be determined (select a specific outlet and retry)"}));
    EXPECT_EQ(none.json()["tables_created"], 0);

    // Another business's outlet: refused, nothing written.
    const auto before = menu_rows();
    // The category needs no outlet and would be valid alone; it is sent along to show that a
    // foreign outlet refuses the whole body and not just its tables.
    auto foreign = import(
        {{"outlet_id", "out-x"}, {"categories", {{{"name", "Sneaky"}}}}, {"tables", {{{"table_number", "X1"}}}}});
    EXPECT_EQ(foreign.status, 400) << foreign.body;
    EXPECT_EQ(error_of(foreign), "Outlet not found");
    EXPECT_EQ(menu_rows(), before);

    // A paired terminal imports only into its own outlet.
    pair_to("out-1");
    auto other = import({{"outlet_id", "out-2"}, {"tables", {{{"table_number", "X2"}}}}});
    EXPECT_EQ(other.status, 403) << other.body;
    EXPECT_EQ(error_of(other), "OUTLET_NOT_THIS_TERMINAL");
    auto own = import({{"tables", {{{"table_number", "X3"}}}}});
    EXPECT_EQ(own.json()["tables_created"], 1);
    EXPECT_EQ(scalar("SELECT outlet_id FROM venue_tables WHERE table_number = 'X3'"), "out-1");
    // The two new rows are table X3 and its outbox entry; the refused X2 added neither.
    EXPECT_EQ(menu_rows(), before + 2);
}

TEST_F(MenuImport, BadBodiesAndAbortedImportsLeaveNothingWritten) {
    const struct {
        const char* name;
        std::string body;
        unsigned status;
    } bodies[] = {
        {"bytes that are not UTF-8", "{\"categories\":[{\"name\":\"Caf\xe9\"}]}", 400},
        {"an item without a name", R"({"items":[{"category_name":"A"}]})", 422},
        {"a table without a number", R"({"tables":[{"seats":2}]})", 422},
        {"a fractional display order", R"({"categories":[{"name":"A","display_order":1.5}]})", 422},
        {"a key given twice", R"({"categories":[{"name":"A","name":"B"}]})", 422},
        {"a price as text", R"({"items":[{"category_name":"","name":"A","base_price":"12"}]})", 422},
        {"not JSON", "name,price\nTea,10\n", 400},
    };
    for (const auto& b : bodies) {
        auto r = post("/import", b.body);
        EXPECT_EQ(r.status, b.status) << b.name << ": " << r.body;
        // Checked after each body, so a partial write is reported under the name of the case that
        // caused it.
        EXPECT_EQ(menu_rows(), 0) << b.name;
    }

    // The outbox refuses items: the categories already written roll back too.
    run("CREATE TRIGGER refuse_item_outbox BEFORE INSERT ON pending_sync WHEN NEW.entity_type = 'item' "
        "BEGIN SELECT RAISE(ABORT, 'outbox is full'); END");
    auto aborted = import(
        {{"categories", {{{"name", "Drinks"}}}}, {"items", {{{"category_name", "Drinks"}, {"name", "Tea"}}}}});
    EXPECT_EQ(aborted.status, 500) << aborted.body;
    EXPECT_THAT(error_of(aborted), testing::EndsWith("outbox is full"));
    // Zero here covers the category, the item and the outbox together, since menu_rows counts them
    // all.
    EXPECT_EQ(menu_rows(), 0);
}

}  // namespace
}  // namespace plivon::menu_import_test
