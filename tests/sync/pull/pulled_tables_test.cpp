// Every table the pull merges into, on the server's own migrated database
// holding two businesses (this till works for biz-1): a pulled row never
// changes a row of the other business, whether it names that business or
// names this one under an id the other business already holds; and every
// arm bounds the values it takes. The tables are those of the synced
// entities the pull carries: one added there without a case here fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "outbox/entities.hpp"
#include "sync/cloud_rows/registry.hpp"
#include "sync/pull/frame.hpp"
#include "sync/pull/pull_fixture.hpp"

namespace plivon::pull_test {
namespace {

using ::testing::HasSubstr;

constexpr const char* kOld = "2000-01-01T00:00:00Z";
constexpr const char* kNewer = "2030-01-01T00:00:00Z";
constexpr const char* kForeign = "the row belongs to business biz-2, not to this till's business biz-1";

class PulledTables : public PullFixture {
protected:
    void SetUp() override {
        PullFixture::SetUp();
        // Rows of biz-2 that its rows below hang on.
        run("INSERT INTO items (id, business_id, name) VALUES ('i-b', 'biz-2', 'Their tea')");
        run("INSERT INTO item_variants (id, business_id, item_id, name) VALUES ('v-b', 'biz-2', 'i-b', 'Large')");
        run("INSERT INTO item_addons (id, business_id, item_id, name) VALUES ('a-b', 'biz-2', 'i-b', 'Honey')");
        run("INSERT INTO suppliers (id, business_id, name) VALUES ('s-b', 'biz-2', 'Their supplier')");
        run("INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('st-b', 'biz-2', 'Them', 'T1')");
        run("INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date) VALUES ('b-b', 'biz-2', "
            "'out-b', 'B-9', '2000-01-01')");
        run("INSERT INTO orders (id, business_id, outlet_id, order_number, business_date) VALUES ('o-b', 'biz-2', "
            "'out-b', '9', '2000-01-01')");
        // And one of this business.
        run("INSERT INTO items (id, business_id, name) VALUES ('i-1', 'biz-1', 'Our tea')");
    }

    ArmResult apply(const std::string& key, const json& row) {
        return on_conn([&](db::Connection& c) { return sync::pull::apply_pull_entities(c, key, row, {}); });
    }
};

// One pulled table: the row of biz-2 that holds the id "taken", what shows
// whether it changed, and a pulled row (of biz-1, newer) for that id.
struct Table {
    const char* key;
    const char* seed;   // inserts the biz-2 row "taken", changed at kOld
    const char* check;  // what a change would alter
    const char* held;   // what check reads before and after
    json row;           // the pulled row, without business_id and times
};

std::vector<Table> tables() {
    return {
        {"expense_categories",
         "INSERT INTO expense_categories (id, business_id, name, created_at, updated_at) VALUES ('taken', 'biz-2', "
         "'Theirs', '2000-01-01', '2000-01-01')",
         "SELECT business_id || '|' || name FROM expense_categories WHERE id = 'taken'",
         "biz-2|Theirs",
         {{"name", "Taken"}}},
        {"suppliers",
         "INSERT INTO suppliers (id, business_id, name, updated_at) VALUES ('taken', 'biz-2', 'Theirs', '2000-01-01')",
         "SELECT business_id || '|' || name FROM suppliers WHERE id = 'taken'",
         "biz-2|Theirs",
         {{"name", "Taken"}}},
        {"categories",
         "INSERT INTO categories (id, business_id, name, updated_at) VALUES ('taken', 'biz-2', 'Theirs', "
         "'2000-01-01')",
         "SELECT business_id || '|' || name FROM categories WHERE id = 'taken'",
         "biz-2|Theirs",
         {{"name", "Taken"}}},
        {"items",
         "INSERT INTO items (id, business_id, name, updated_at) VALUES ('taken', 'biz-2', 'Theirs', '2000-01-01')",
         "SELECT business_id || '|' || name FROM items WHERE id = 'taken'",
         "biz-2|Theirs",
         {{"name", "Taken"}}},
        {"item_variants",
         "INSERT INTO item_variants (id, business_id, item_id, name, updated_at) VALUES ('taken', 'biz-2', 'i-b', "
         "'Theirs', '2000-01-01')",
         "SELECT business_id || '|' || name FROM item_variants WHERE id = 'taken'",
         "biz-2|Theirs",
         {{"item_id", "i-1"}, {"name", "Taken"}}},
        {"item_addons",
         "INSERT INTO item_addons (id, business_id, item_id, name, updated_at) VALUES ('taken', 'biz-2', 'i-b', "
         "'Theirs', '2000-01-01')",
         "SELECT business_id || '|' || name FROM item_addons WHERE id = 'taken'",
         "biz-2|Theirs",
         {{"item_id", "i-1"}, {"name", "Taken"}}},
        {"item_modifiers",
         "INSERT INTO item_modifiers (id, business_id, name, updated_at) VALUES ('taken', 'biz-2', 'Theirs', "
         "'2000-01-01')",
         "SELECT business_id || '|' || name FROM item_modifiers WHERE id = 'taken'",
         "biz-2|Theirs",
         {{"name", "Taken"}}},
        {"item_stock",
         "INSERT INTO item_stock (id, business_id, item_id, date, in_stock, updated_at) VALUES ('taken', 'biz-2', "
         "'i-b', '2030-01-01', 1, '2000-01-01')",
         "SELECT business_id || '|' || in_stock FROM item_stock WHERE id = 'taken'",
         "biz-2|1",
         {{"item_id", "i-1"}, {"date", "2030-01-01"}, {"in_stock", false}}},
        {"item_suppliers",
         "INSERT INTO item_suppliers (id, business_id, item_id, supplier_id, cost_price, created_at, updated_at) "
         "VALUES ('taken', 'biz-2', 'i-b', 's-b', 5, '2000-01-01', '2000-01-01')",
         "SELECT business_id || '|' || cost_price FROM item_suppliers WHERE id = 'taken'",
         "biz-2|5.0",
         {{"item_id", "i-b"}, {"supplier_id", "s-b"}, {"cost_price", 9}}},
        {"outlets",
         "INSERT INTO outlets (id, business_id, name, updated_at) VALUES ('taken', 'biz-2', 'Theirs', '2000-01-01')",
         "SELECT business_id || '|' || name FROM outlets WHERE id = 'taken'",
         "biz-2|Theirs",
         {{"name", "Taken"}}},
        {"settings",
         "INSERT INTO settings (id, business_id, key, value, updated_at) VALUES ('taken', 'biz-2', 'k', '\"theirs\"', "
         "'2000-01-01')",
         "SELECT business_id || '|' || value FROM settings WHERE id = 'taken'",
         "biz-2|\"theirs\"",
         {{"key", "k"}, {"value", "taken"}}},
        {"tables",
         "INSERT INTO venue_tables (id, business_id, outlet_id, table_number, updated_at) VALUES ('taken', 'biz-2', "
         "'out-b', 'T-theirs', '2000-01-01')",
         "SELECT business_id || '|' || table_number FROM venue_tables WHERE id = 'taken'",
         "biz-2|T-theirs",
         {{"outlet_id", "out-1"}, {"table_number", "T-taken"}}},
        {"counters",
         "INSERT INTO counters (id, business_id, outlet_id, name, created_at, updated_at) VALUES ('taken', 'biz-2', "
         "'out-b', 'Theirs', '2000-01-01', '2000-01-01')",
         "SELECT business_id || '|' || name FROM counters WHERE id = 'taken'",
         "biz-2|Theirs",
         {{"outlet_id", "out-1"}, {"name", "Taken"}}},
        {"outlet_printers",
         "INSERT INTO outlet_printers (id, business_id, outlet_id, name, connection_type, address, updated_at) VALUES "
         "('taken', 'biz-2', 'out-b', 'Theirs', 'network', '10.0.0.9:9100', '2000-01-01')",
         "SELECT business_id || '|' || name FROM outlet_printers WHERE id = 'taken'",
         "biz-2|Theirs",
         {{"outlet_id", "out-1"}, {"name", "Taken"}, {"connection_type", "network"}, {"address", "127.0.0.1:9100"}}},
        {"barcode_scanners",
         "INSERT INTO barcode_scanners (id, business_id, outlet_id, name, updated_at) VALUES ('taken', 'biz-2', "
         "'out-b', 'Theirs', '2000-01-01')",
         "SELECT business_id || '|' || name FROM barcode_scanners WHERE id = 'taken'",
         "biz-2|Theirs",
         {{"outlet_id", "out-1"}, {"name", "Taken"}}},
        {"staff_roles",
         "INSERT INTO roles (id, business_id, name, slug, updated_at) VALUES ('taken', 'biz-2', 'Theirs', 'theirs', "
         "'2000-01-01')",
         "SELECT business_id || '|' || name FROM roles WHERE id = 'taken'",
         "biz-2|Theirs",
         {{"name", "Taken"}, {"slug", "taken"}}},
        {"staff_members",
         "INSERT INTO staff_members (id, business_id, name, staff_code, updated_at) VALUES ('taken', 'biz-2', "
         "'Theirs', 'X1', '2000-01-01')",
         "SELECT business_id || '|' || name FROM staff_members WHERE id = 'taken'",
         "biz-2|Theirs",
         {{"name", "Taken"}, {"staff_code", "X2"}}},
        {"customers",
         "INSERT INTO customers (id, business_id, name, updated_at) VALUES ('taken', 'biz-2', 'Theirs', "
         "'2000-01-01')",
         "SELECT business_id || '|' || name FROM customers WHERE id = 'taken'",
         "biz-2|Theirs",
         {{"name", "Taken"}}},
        {"business_sessions",
         "INSERT INTO business_sessions (id, business_id, outlet_id, business_date, status) VALUES ('taken', "
         "'biz-2', 'out-b', '2000-01-01', 'open')",
         "SELECT business_id || '|' || status FROM business_sessions WHERE id = 'taken'",
         "biz-2|open",
         {{"outlet_id", "out-1"}, {"business_date", "2000-01-01"}, {"status", "closed"}}},
        {"petty_cash_transactions",
         "INSERT INTO petty_cash_transactions (id, business_id, outlet_id, staff_id, transaction_type, amount, "
         "category, description, status) VALUES ('taken', 'biz-2', 'out-b', 'st-b', 'cash_out', 10, 'misc', 'x', "
         "'pending')",
         "SELECT business_id || '|' || status FROM petty_cash_transactions WHERE id = 'taken'",
         "biz-2|pending",
         {{"status", "approved"}}},
        {"bills",
         "INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date, status, updated_at) VALUES "
         "('taken', 'biz-2', 'out-b', 'B-theirs', '2000-01-01', 'unpaid', '2000-01-01')",
         "SELECT business_id || '|' || status FROM bills WHERE id = 'taken'",
         "biz-2|unpaid",
         {{"outlet_id", "out-1"}, {"bill_number", "B-taken"}, {"business_date", "2030-01-01"}, {"status", "paid"}}},
        {"orders",
         "INSERT INTO orders (id, business_id, outlet_id, order_number, business_date, status, updated_at) VALUES "
         "('taken', 'biz-2', 'out-b', '1', '2000-01-01', 'draft', '2000-01-01')",
         "SELECT business_id || '|' || status FROM orders WHERE id = 'taken'",
         "biz-2|draft",
         {{"outlet_id", "out-1"}, {"order_number", "2"}, {"business_date", "2030-01-01"}, {"status", "completed"}}},
        {"order_items",
         "INSERT INTO order_items (id, business_id, order_id, item_name, updated_at) VALUES ('taken', 'biz-2', "
         "'o-b', 'Theirs', '2000-01-01')",
         "SELECT business_id || '|' || COALESCE(deleted_at, 'kept') FROM order_items WHERE id = 'taken'",
         "biz-2|kept",
         {{"order_id", "o-b"}, {"item_name", "Taken"}, {"deleted_at", kNewer}}},
        {"payments",
         "INSERT INTO bill_payments (id, business_id, bill_id, payment_method, business_date, updated_at) VALUES "
         "('taken', 'biz-2', 'b-b', 'cash', '2000-01-01', '2000-01-01')",
         "SELECT business_id || '|' || COALESCE(deleted_at, 'kept') FROM bill_payments WHERE id = 'taken'",
         "biz-2|kept",
         {{"bill_id", "b-b"}, {"amount", 5}, {"deleted_at", kNewer}}},
        // A movement changes its level too: neither of the other business's
        // may move.
        {"inventory_movements",
         "INSERT INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, transaction_type, "
         "quantity_change, quantity_before, quantity_after, unit, created_at) VALUES ('taken', 'biz-2', 'out-b', "
         "'i-b', 'Their tea', 'adjustment', 1, 0, 1, 'pcs', '2000-01-01'); INSERT INTO inventory_levels (id, "
         "business_id, outlet_id, item_id, current_quantity) VALUES ('level-b', 'biz-2', 'out-b', 'i-b', 1)",
         "SELECT (SELECT business_id || '|' || quantity_change FROM inventory_transactions WHERE id = 'taken') || "
         "'|' || (SELECT group_concat(current_quantity) FROM inventory_levels WHERE business_id = 'biz-2')",
         "biz-2|1.0|1.0",
         {{"outlet_id", "out-b"}, {"item_id", "i-b"}, {"item_name", "Tea"}, {"quantity_change", 5}}},
    };
}

// The pulled entities of the registry of the cloud's rows (which the build
// holds to the synced-entity table), keyed on their own id or on a pair of
// ids (the per-outlet overrides).
std::set<std::string> pulled_keys(bool pair) {
    std::set<std::string> keys;
    for (const auto& kind : sync::cloud_rows::cloud_row_kinds()) {
        if (kind.pull == nullptr) continue;
        for (const auto& e : outbox::kSyncedEntities) {
            if (e.pull_key == kind.pull_key && e.key[1].empty() != pair) keys.emplace(kind.pull_key);
        }
    }
    return keys;
}

// The table a pulled key's rows live in, from the registry.
std::string table_of_pull_key(std::string_view key) {
    const auto* kind = sync::cloud_rows::pulled_kind(key);
    return kind != nullptr ? std::string(kind->table) : "<not pulled>";
}

TEST(PulledTablesList, EveryPulledEntityHasItsForeignBusinessCaseAndNoOtherHasOne) {
    std::set<std::string> cased;
    for (const Table& t : tables()) {
        EXPECT_TRUE(cased.insert(t.key).second) << t.key << " has two cases";
        // The case seeds the entity's own table.
        EXPECT_THAT(t.seed, HasSubstr("INSERT INTO " + table_of_pull_key(t.key) + " (")) << t.key;
    }
    EXPECT_EQ(cased, pulled_keys(false));
}

// Every row of the registry has the arms its key and its stage call for,
// and none besides: a pull key without a pull arm, or a stage without a
// writer or a list, would fail only when a row of it arrives.
TEST(PulledTablesList, EveryRegistryRowHasTheArmsItsKeyAndStageCallFor) {
    for (const auto& kind : sync::cloud_rows::cloud_row_kinds()) {
        SCOPED_TRACE(std::string(kind.table));
        EXPECT_EQ(kind.pull != nullptr, !kind.pull_key.empty());
        EXPECT_EQ(kind.write != nullptr, kind.snapshot.order > 0);
        if (kind.snapshot.order > 0) {
            EXPECT_NE(kind.snapshot.first.rows, nullptr);
        }
    }
}

TEST_F(PulledTables, APulledRowNeverChangesARowOfAnotherBusiness) {
    const auto all = tables();
    for (const std::string& key : pulled_keys(false)) {
        SCOPED_TRACE(key);
        const Table* found = nullptr;
        for (const Table& t : all) {
            if (t.key == key) found = &t;
        }
        if (found == nullptr) {
            ADD_FAILURE() << "the pulled table " << key << " has no foreign-business case";
            continue;
        }
        const Table& t = *found;
        ASSERT_TRUE(server_->pool().execute_batch(t.seed)) << t.seed;
        ASSERT_EQ(scalar(t.check), t.held);
        json row = t.row;
        row["id"] = "taken";
        row["created_at"] = kOld;
        row["updated_at"] = kNewer;

        // Naming the other business: refused.
        row["business_id"] = "biz-2";
        auto foreign = apply(t.key, row);
        ASSERT_FALSE(foreign.has_value());
        EXPECT_THAT(foreign.error(), HasSubstr(kForeign));
        EXPECT_EQ(scalar(t.check), t.held);

        // Naming this business under the other business's id: whatever the
        // arm answers, the row stays the other business's and unchanged.
        row["business_id"] = "biz-1";
        (void)apply(t.key, row);
        EXPECT_EQ(scalar(t.check), t.held);
    }
}

TEST_F(PulledTables, AnOutletOverrideHasTheBusinessOfItsParentAndOutlet) {
    run("INSERT INTO item_outlets (item_id, outlet_id, price_override, updated_at) VALUES ('i-b', 'out-b', 5, "
        "'2000-01-01')");
    struct Case {
        const char* key;
        const char* parent_key;
        const char* parent;
        const char* outlet;
    };
    const Case cases[] = {
        {"item_outlets", "item_id", "i-b", "out-b"},     // held by biz-2: a newer row must not change it
        {"item_outlets", "item_id", "i-b", "out-1"},     // another business's item at our outlet
        {"item_outlets", "item_id", "i-1", "out-b"},     // our item at another business's outlet
        {"variant_outlets", "variant_id", "v-b", "out-1"}, {"addon_outlets", "addon_id", "a-b", "out-1"},
    };
    // Every pulled table keyed on a pair has its case, and its parent's key.
    std::set<std::string> cased;
    for (const auto& c : cases) {
        cased.insert(c.key);
        for (const auto& e : outbox::kSyncedEntities) {
            if (e.pull_key == c.key) {
                EXPECT_EQ(e.key[0], c.parent_key) << c.key;
            }
        }
    }
    EXPECT_EQ(cased, pulled_keys(true));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.parent + "@" + c.outlet);
        const json row = {{c.parent_key, c.parent},
                          {"outlet_id", c.outlet},
                          {"price_override", 9},
                          {"created_at", kOld},
                          {"updated_at", kNewer}};
        auto applied = apply(c.key, row);
        ASSERT_FALSE(applied.has_value());
        EXPECT_THAT(applied.error(), HasSubstr(kForeign));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_outlets"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM variant_outlets"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM addon_outlets"), 0);
    EXPECT_EQ(scalar("SELECT CAST(price_override AS TEXT) FROM item_outlets WHERE item_id = 'i-b'"), "5.0");

    // Our own item at our own outlet lands, and a newer row changes it; a
    // parent not held here fails as a missing parent, kept for a later pull.
    ASSERT_TRUE(apply("item_outlets", {{"item_id", "i-1"},
                                       {"outlet_id", "out-1"},
                                       {"price_override", 7},
                                       {"created_at", kOld},
                                       {"updated_at", kOld}})
                    .has_value());
    ASSERT_TRUE(apply("item_outlets", {{"item_id", "i-1"},
                                       {"outlet_id", "out-1"},
                                       {"price_override", 8},
                                       {"created_at", kOld},
                                       {"updated_at", kNewer}})
                    .has_value());
    EXPECT_EQ(scalar("SELECT CAST(price_override AS TEXT) FROM item_outlets WHERE item_id = 'i-1'"), "8.0");
    auto orphan = apply("item_outlets",
                        {{"item_id", "i-later"}, {"outlet_id", "out-1"}, {"created_at", kOld}, {"updated_at", kOld}});
    ASSERT_FALSE(orphan.has_value());
    EXPECT_THAT(orphan.error(), HasSubstr("FOREIGN KEY constraint failed"));
}

TEST_F(PulledTables, TheCatalogueArmsBoundTheirValuesAsEveryArmDoes) {
    const std::string huge(std::size_t{11} * 1024 * 1024, 'x');
    struct Case {
        const char* key;
        json row;
        const char* refusal;
    };
    const Case cases[] = {
        {"categories", {{"id", "c-big"}, {"name", huge}}, "value of \"name\" is longer than 1048576 bytes"},
        {"items",
         {{"id", "i-big"}, {"name", "Tea"}, {"description", huge}},
         "value of \"description\" is longer than 1048576 bytes"},
        {"suppliers", {{"id", "s-bad"}, {"name", std::string("a\xff")}}, "value of \"name\" is not valid UTF-8"},
        {"item_outlets",
         {{"item_id", "i-1"}, {"outlet_id", "out-1"}, {"created_at", huge}},
         "value of \"created_at\" is longer than 1048576 bytes"},
        {"item_stock",
         {{"id", "st-big"}, {"item_id", "i-1"}, {"date", huge}},
         "value of \"date\" is longer than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        json row = c.row;
        row["business_id"] = "biz-1";
        for (const char* key : {"created_at", "updated_at"}) {
            if (!row.contains(key)) row[key] = kOld;
        }
        auto applied = apply(c.key, row);
        ASSERT_FALSE(applied.has_value());
        EXPECT_THAT(applied.error(), HasSubstr(c.refusal));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE id = 'i-big'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppliers WHERE id = 's-bad'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_outlets"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_stock"), 0);
}

}  // namespace
}  // namespace plivon::pull_test
