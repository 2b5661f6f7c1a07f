// The table of synced entities against the migrated schema and the pull's
// arms: every table the schema builds is either a synced entity's or one
// this server keeps to itself, every entity's table and key are there, and
// the keys the pull's arms take are exactly the entities' pull keys. A table
// left out of the entity table would otherwise fail softly: its outbox rows
// dropped by the push as "not found", its pulled rows applied as nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "outbox/entities.hpp"
#include "outbox/priority.hpp"
#include "support/test_db.hpp"
#include "sync/pull/frame.hpp"
#include "sync/pull/records.hpp"

namespace plivon::sync {
namespace {

using outbox::kSyncedEntities;
using outbox::Push;
using outbox::SyncedEntity;

// The tables this server never exchanges row by row with the cloud: its own
// queue and state, the migrations it ran, the log, the device, sign-in, the
// business (the outlet snapshot's header, not one of its lists), and records
// the cloud learns of only through a synced parent (a purchase order's
// lines) or never (held orders, notifications, the journal). A migration
// that adds a table adds it here or to the entity table.
const std::set<std::string, std::less<>> kLocalTables = {
    "accounting_accounts",
    "app_settings",
    "applied_migrations",
    "audit_log",
    "barcode_sequences",
    "businesses",
    "cache_versions",
    "cloud_sync_state",
    // The customer search's trigram index, made from the customers by triggers.
    "customers_search",
    "customers_search_config",
    "customers_search_content",
    "customers_search_data",
    "customers_search_idx",
    "customers_search_inner",
    "customers_search_inner_config",
    "customers_search_inner_data",
    "customers_search_inner_idx",
    "device_log_queue",
    "devices",
    "entity_sync_state",
    "held_order_items",
    "held_orders",
    "journal_entries",
    "journal_lines",
    "kept_day_leftovers",
    // Every id a staff row has held here, made by a trigger.
    "known_staff_ids",
    "menu_version",
    "notifications",
    "order_daily_counters",
    "organization_members",
    "organizations",
    "pending_sync",
    "po_daily_counters",
    "printer_groups",
    "purchase_order_items",
    "report_item_days",
    "sync_backup",
    "sync_entity_stats",
    "sync_errors",
    "sync_history",
    "users",
};

class SyncedEntities : public ::testing::Test {
protected:
    std::set<std::string, std::less<>> schema_tables() {
        auto names = db_.pool().query_all<std::string>(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
        EXPECT_TRUE(names.has_value()) << names.error().text();
        return names ? std::set<std::string, std::less<>>(names->begin(), names->end())
                     : std::set<std::string, std::less<>>{};
    }
    std::vector<std::string> columns(std::string_view table) {
        auto names = db_.pool().query_all<std::string>("SELECT name FROM pragma_table_info(?) ORDER BY cid", table);
        EXPECT_TRUE(names.has_value()) << names.error().text();
        return names ? *names : std::vector<std::string>{};
    }
    std::vector<std::string> primary_key(std::string_view table) {
        auto names = db_.pool().query_all<std::string>("SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk",
                                                       table);
        EXPECT_TRUE(names.has_value()) << names.error().text();
        return names ? *names : std::vector<std::string>{};
    }
    // The columns of each unique index, in index order.
    std::vector<std::vector<std::string>> unique_keys(std::string_view table) {
        std::vector<std::vector<std::string>> keys;
        auto indexes = db_.pool().query_all<std::string>("SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1",
                                                         table);
        EXPECT_TRUE(indexes.has_value()) << indexes.error().text();
        for (const auto& index : indexes ? *indexes : std::vector<std::string>{}) {
            auto cols = db_.pool().query_all<std::string>("SELECT name FROM pragma_index_info(?) ORDER BY seqno",
                                                          index);
            EXPECT_TRUE(cols.has_value()) << cols.error().text();
            if (cols) keys.push_back(*cols);
        }
        return keys;
    }

    test::TestDatabase db_;
};

std::vector<std::string> key_of(const SyncedEntity& e) {
    std::vector<std::string> key{std::string(e.key[0])};
    if (!e.key[1].empty()) key.emplace_back(e.key[1]);
    return key;
}

std::string label(const SyncedEntity& e) {
    return std::string(e.type.empty() ? "(pulled only)" : e.type) + " in " + std::string(e.table);
}

TEST_F(SyncedEntities, EveryTableOfTheSchemaIsSyncedOrKeptLocal) {
    const auto tables = schema_tables();
    ASSERT_FALSE(tables.empty());
    for (const auto& table : tables) {
        const bool synced = outbox::is_synced_table(table);
        const bool local = kLocalTables.contains(table);
        EXPECT_TRUE(synced || local) << table << " is neither a synced entity's table nor a local one";
        EXPECT_FALSE(synced && local) << table << " is a synced entity's table and listed as local";
    }
    for (const auto& table : kLocalTables) EXPECT_TRUE(tables.contains(table)) << table << " is not in the schema";
}

TEST_F(SyncedEntities, EveryEntityHasItsTableAndKeyInTheSchema) {
    const auto tables = schema_tables();
    for (const SyncedEntity& e : kSyncedEntities) {
        if (!tables.contains(e.table)) {
            ADD_FAILURE() << label(e) << ": no such table";
            continue;
        }
        const auto cols = columns(e.table);
        const auto key = key_of(e);
        for (const auto& column : key) {
            EXPECT_NE(std::find(cols.begin(), cols.end(), column), cols.end())
                << label(e) << ": no key column " << column;
        }
        // The key names one row: it is the primary key or a unique index.
        const auto uniques = unique_keys(e.table);
        EXPECT_TRUE(primary_key(e.table) == key || std::find(uniques.begin(), uniques.end(), key) != uniques.end())
            << label(e) << ": the key does not name one row";
    }
}

TEST_F(SyncedEntities, ThePullArmsTakeExactlyTheEntitiesPullKeys) {
    const auto tables = schema_tables();
    std::map<std::string_view, int> arms;
    for (std::string_view key : pull::pull_arm_keys()) ++arms[key];
    for (const auto& [key, count] : arms) {
        EXPECT_EQ(count, 1) << "pull key " << key << " has " << count << " arms";
        const auto entity = std::find_if(kSyncedEntities.begin(), kSyncedEntities.end(),
                                         [&](const SyncedEntity& e) { return e.pull_key == key; });
        if (entity == kSyncedEntities.end()) {
            ADD_FAILURE() << "pull key " << key << " has an arm but no synced entity";
            continue;
        }
        EXPECT_TRUE(tables.contains(entity->table)) << "pull key " << key << ": no table " << entity->table;
    }
    for (const SyncedEntity& e : kSyncedEntities) {
        if (e.pull_key.empty()) continue;
        EXPECT_TRUE(arms.contains(e.pull_key)) << label(e) << ": pull key " << e.pull_key << " has no arm";
        // The reply's rows of a key are applied only when the key is in the
        // apply order.
        EXPECT_NE(std::find(pull::PULL_APPLY_ORDER.begin(), pull::PULL_APPLY_ORDER.end(), e.pull_key),
                  pull::PULL_APPLY_ORDER.end())
            << label(e) << ": pull key " << e.pull_key << " is never applied";
    }
}

// The push's ranks and the pull's order of keys (parents before the rows
// that refer to them), as the tables' writers and the cloud expect them.
TEST(SyncedEntityLists, PushRanksAndPullOrder) {
    const std::map<std::string_view, int> ranks(outbox::kPushEntityPriority.begin(), outbox::kPushEntityPriority.end());
    EXPECT_EQ(ranks, (std::map<std::string_view, int>{{"category", 1},
                                                      {"item", 2},
                                                      {"item_variant", 3},
                                                      {"item_addon", 4},
                                                      {"item_ingredient", 5},
                                                      {"venue_table", 6},
                                                      {"customer", 7},
                                                      {"setting", 8},
                                                      {"item_stock", 9},
                                                      {"inventory_transaction", 9},
                                                      {"inventory_level", 10},
                                                      {"staff_member", 9},
                                                      {"business_session", 9},
                                                      {"staff_cash_shift", 10},
                                                      {"bill", 11},
                                                      {"order", 12},
                                                      {"order_item", 13},
                                                      {"order_item_addon", 14},
                                                      {"payment", 15},
                                                      {"bill_payment", 15},
                                                      {"petty_cash_transaction", 16},
                                                      {"credit_note", 17},
                                                      {"credit_note_item", 18}}));
    EXPECT_EQ(ranks.size(), outbox::kPushEntityPriority.size()) << "a type ranked twice";
    // A type left unranked goes last.
    const std::string ordered = outbox::push_priority_case("t");
    EXPECT_TRUE(ordered.ends_with(" ELSE 99 END")) << ordered;

    const std::vector<std::string_view> order(pull::PULL_APPLY_ORDER.begin(), pull::PULL_APPLY_ORDER.end());
    EXPECT_EQ(order, (std::vector<std::string_view>{"outlets",
                                                    "settings",
                                                    "expense_categories",
                                                    "suppliers",
                                                    "categories",
                                                    "items",
                                                    "item_variants",
                                                    "item_addons",
                                                    "item_modifiers",
                                                    "item_outlets",
                                                    "variant_outlets",
                                                    "addon_outlets",
                                                    "tables",
                                                    "counters",
                                                    "item_stock",
                                                    "item_suppliers",
                                                    "inventory_movements",
                                                    "outlet_printers",
                                                    "barcode_scanners",
                                                    "staff_roles",
                                                    "staff_members",
                                                    "customers",
                                                    "business_sessions",
                                                    "bills",
                                                    "orders",
                                                    "order_items",
                                                    "payments",
                                                    "petty_cash_transactions"}));
}

}  // namespace
}  // namespace plivon::sync
