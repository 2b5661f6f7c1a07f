/*
 * Ties each entity the cloud sends to the functions that convert and merge its rows, in one
 * constant table that serves both the pull and the outlet snapshot. A pulled row finds its entry
 * by pull key and goes through that entry's pull arm. The snapshot takes the entries that have a
 * stage, sorted by stage number, and each brings its lists and its write arm. While building, the
 * table is compared in both directions with outbox::kSyncedEntities, and the lookups rely on what
 * that check proves. The pointers and the span handed out lead into the table itself, so they stay
 * valid for the whole run.
 */
#include "sync/cloud_rows/registry.hpp"

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "areas/availability/service.hpp"
#include "areas/business_day/service.hpp"
#include "areas/catalogue/service.hpp"
#include "areas/counters/service.hpp"
#include "areas/customers/service.hpp"
#include "areas/inventory/service.hpp"
#include "areas/outlets/service.hpp"
#include "areas/petty_cash/service.hpp"
#include "areas/printers/service.hpp"
#include "areas/roles/service.hpp"
#include "areas/scanners/service.hpp"
#include "areas/staff/service.hpp"
#include "areas/suppliers/service.hpp"
#include "areas/tables/service.hpp"
#include "base/text.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"
#include "outbox/entities.hpp"
#include "sync/bootstrap/snapshot.hpp"
#include "sync/cloud_rows/arms.hpp"
#include "sync/cloud_rows/columns.hpp"
#include "sync/cloud_rows/convert.hpp"
#include "sync/cloud_rows/sales.hpp"

namespace plivon::sync::cloud_rows {
namespace {

using arms::Key;
using arms::pull_row;
using arms::snapshot_row;
using bootstrap::Rows;
using bootstrap::SyncBootstrapResponse;

// The snapshot's lists, as the stages name them.
constexpr SnapshotList list(std::string_view label, std::string_view error_prefix,
                            const Rows& (*rows)(const SyncBootstrapResponse&)) {
    // Only the function is stored, and the list is picked once a response is at hand. The lambdas
    // passed in capture nothing, so they turn into plain function pointers that a constant table
    // can hold. Their written return type matters: without "-> const Rows&" a lambda would return
    // a copy of the list and no longer fit the pointer's type.
    return SnapshotList{label, error_prefix, rows};
}

// The registry, in the pull's apply order; the snapshot's own order is its
// stages' numbers.
constexpr CloudRowKind kCloudRows[] = {
    {.table = "outlets",
     .pull_key = "outlets",
     .pull = &pull_row<&outlet, &outlets::merge_cloud_outlet, Key::text_id>,
     .snapshot = {.order = 1,
                  .first = list("Outlet", "Outlet error: ",
                                [](const SyncBootstrapResponse& s) -> const Rows& { return s.outlet.outlet; })},
     .write = &arms::write_outlet},
    {.table = "settings",
     .pull_key = "settings",
     .pull = &pull_row<&setting, &outlets::merge_cloud_setting, Key::text_id>,
     .snapshot = {.order = 13,
                  .first = list("Settings", "Setting error: ",
                                [](const SyncBootstrapResponse& s) -> const Rows& { return s.global.settings; })},
     .write = &arms::write_setting},
    {.table = "expense_categories",
     .pull_key = "expense_categories",
     .pull = &pull_row<&described<petty_cash::CloudExpenseCategory>, &petty_cash::merge_cloud_expense_category,
                       Key::string_id_first>,
     .not_null = nullable_columns<petty_cash::CloudExpenseCategory>},
    {.table = "suppliers",
     .pull_key = "suppliers",
     .pull = &pull_row<&described<suppliers::CloudSupplier>, &suppliers::merge_cloud_supplier, Key::string_id_first>,
     .not_null = nullable_columns<suppliers::CloudSupplier>},
    {.table = "categories",
     .pull_key = "categories",
     .pull = &pull_row<&category, &catalogue::merge_cloud_category, Key::string_id_first>,
     .not_null = nullable_columns<catalogue::CloudCategory>,
     .snapshot = {.order = 2,
                  .first = list("Categories", "Category error: ",
                                [](const SyncBootstrapResponse& s) -> const Rows& { return s.global.categories; })},
     .write = &snapshot_row<&category, &catalogue::merge_cloud_category>},
    {.table = "items",
     .pull_key = "items",
     .pull = &pull_row<&item, &catalogue::merge_cloud_item, Key::string_id_first>,
     .not_null = nullable_columns<catalogue::CloudItem>,
     .snapshot = {.order = 3,
                  .first = list("Items", "Item error: ",
                                [](const SyncBootstrapResponse& s) -> const Rows& { return s.global.items; }),
                  .carried = Carried::items},
     .write = &snapshot_row<&item, &catalogue::merge_cloud_item>},
    {.table = "item_variants",
     .pull_key = "item_variants",
     .pull = &pull_row<&variant, &catalogue::merge_cloud_variant, Key::string_id_first>,
     .not_null = nullable_columns<catalogue::CloudVariant>,
     .snapshot = {.order = 4,
                  .first = list("Variants", "Variant error: ",
                                [](const SyncBootstrapResponse& s) -> const Rows& { return s.global.item_variants; }),
                  .carried = Carried::variants},
     .write = &snapshot_row<&variant, &catalogue::merge_cloud_variant>},
    {.table = "item_addons",
     .pull_key = "item_addons",
     .pull = &pull_row<&addon, &catalogue::merge_cloud_addon, Key::string_id_first>,
     .not_null = nullable_columns<catalogue::CloudAddon>,
     .snapshot = {.order = 5,
                  .first = list("Addons", "Addon error: ",
                                [](const SyncBootstrapResponse& s) -> const Rows& { return s.global.item_addons; }),
                  .carried = Carried::addons,
                  .prune_after = true},
     .write = &snapshot_row<&addon, &catalogue::merge_cloud_addon>},
    {.table = "item_modifiers",
     .pull_key = "item_modifiers",
     .pull = &pull_row<&modifier, &catalogue::merge_cloud_modifier, Key::string_id_first>,
     .not_null = nullable_columns<catalogue::CloudModifier>,
     .snapshot = {.order = 6,
                  .first = list("Modifiers", "Modifier error: ",
                                [](const SyncBootstrapResponse& s) -> const Rows& { return s.global.item_modifiers; })},
     .write = &snapshot_row<&modifier, &catalogue::merge_cloud_modifier>},
    {.table = "item_outlets",
     .pull_key = "item_outlets",
     .pull = &arms::pull_item_override,
     .snapshot = {.order = 8,
                  .first = list("Outlet Overrides", "ItemOutlet error: ",
                                [](const SyncBootstrapResponse& s) -> const Rows& { return s.outlet.item_outlets; })},
     .write = &arms::write_item_override},
    {.table = "variant_outlets",
     .pull_key = "variant_outlets",
     .pull = &arms::pull_variant_override,
     .snapshot = {.order = 9,
                  .first = list(
                      "Variant Overrides", "VariantOutlet error: ",
                      [](const SyncBootstrapResponse& s) -> const Rows& { return s.outlet.variant_outlets; })},
     .write = &arms::write_variant_override},
    {.table = "addon_outlets",
     .pull_key = "addon_outlets",
     .pull = &arms::pull_addon_override,
     .snapshot = {.order = 10,
                  .first = list("Addon Overrides", "AddonOutlet error: ",
                                [](const SyncBootstrapResponse& s) -> const Rows& { return s.outlet.addon_outlets; })},
     .write = &arms::write_addon_override},
    {.table = "venue_tables",
     .pull_key = "tables",
     .pull = &pull_row<&venue_table, &tables::merge_cloud_table, Key::text_id>,
     .snapshot = {.order = 7,
                  .first = list("Global Tables", "Global Table error: ",
                                [](const SyncBootstrapResponse& s) -> const Rows& { return s.global.tables; }),
                  .second = list("Outlet Tables", "Outlet Table error: ",
                                 [](const SyncBootstrapResponse& s) -> const Rows& { return s.outlet.tables; })},
     .write = &snapshot_row<&venue_table, &tables::merge_cloud_table>},
    {.table = "counters",
     .pull_key = "counters",
     .pull = &pull_row<&described<counters::CloudCounter>, &counters::merge_cloud_counter, Key::text_id>},
    {.table = "item_stock",
     .pull_key = "item_stock",
     .pull = &pull_row<&item_stock, &availability::merge_cloud_item_stock, Key::string_id_first>},
    {.table = "item_suppliers",
     .pull_key = "item_suppliers",
     .pull = &pull_row<&described<suppliers::CloudItemSupplier>, &suppliers::merge_cloud_item_supplier,
                       Key::string_id_first>,
     .not_null = nullable_columns<suppliers::CloudItemSupplier>},
    {.table = "inventory_transactions", .pull_key = "inventory_movements", .pull = &arms::pull_stock_movement},
    {.table = "outlet_printers",
     .pull_key = "outlet_printers",
     .pull = &pull_row<&described<printers::CloudPrinter>, &printers::merge_cloud_printer, Key::text_id>},
    {.table = "barcode_scanners",
     .pull_key = "barcode_scanners",
     .pull = &pull_row<&described<scanners::CloudScanner>, &scanners::merge_cloud_scanner, Key::text_id>},
    {.table = "roles",
     .pull_key = "staff_roles",
     .pull = &pull_row<&role, &roles::merge_cloud_role, Key::text_id>,
     .snapshot = {.order = 11,
                  .first = list("Roles", "Role error: ",
                                [](const SyncBootstrapResponse& s) -> const Rows& { return s.global.roles; })},
     .write = &snapshot_row<&role, &roles::merge_cloud_role>},
    {.table = "staff_members",
     .pull_key = "staff_members",
     .pull = &pull_row<&staff_member, &staff::merge_cloud_staff_member, Key::text_id>,
     .snapshot = {.order = 12,
                  .first = list("Staff", "Staff error: ",
                                [](const SyncBootstrapResponse& s) -> const Rows& { return s.outlet.staff_members; })},
     .write = &snapshot_row<&staff_member, &staff::merge_cloud_staff_member>},
    {.table = "customers",
     .pull_key = "customers",
     .pull = &pull_row<&customer, &customers::merge_cloud_customer, Key::text_id>,
     .snapshot = {.order = 14,
                  .first = list("Customers", "Customer error: ",
                                [](const SyncBootstrapResponse& s) -> const Rows& { return s.global.customers; })},
     .write = &snapshot_row<&customer, &customers::merge_cloud_customer>},
    {.table = "business_sessions",
     .pull_key = "business_sessions",
     .pull = &pull_row<&business_session, &business_day::merge_cloud_business_session, Key::text_id>},
    {.table = "bills", .pull_key = "bills", .pull = &arms::pull_bill},
    {.table = "orders", .pull_key = "orders", .pull = &arms::pull_order},
    {.table = "order_items", .pull_key = "order_items", .pull = &arms::pull_order_item},
    {.table = "bill_payments", .pull_key = "payments", .pull = &arms::pull_payment},
    {.table = "petty_cash_transactions", .pull_key = "petty_cash_transactions", .pull = &arms::pull_voucher_decision},
    // Only the snapshot writes the stock levels (the stock snapshot of the
    // pull keeps its own rule: sync/pull/stock_snapshot.hpp).
    {.table = "inventory_levels",
     .snapshot = {.order = 15,
                  .first = list(
                      "Inventory", "Inventory error: ",
                      [](const SyncBootstrapResponse& s) -> const Rows& { return s.outlet.inventory_levels; }),
                  .stock_levels = true},
     .write = &snapshot_row<&stock_level, &inventory::merge_cloud_level>},
};

// The registry against the synced-entity table: every entity the pull
// carries has one row with its pull key and table; every entity the snapshot
// writes has one row with its table and a stage; no row holds what the table
// does not say; the stages number 1..n once each; only pulled rows are
// prechecked. (That each row has the arms its key and stage call for is a
// test's: the address of an arm, a template's instance, is no constant the
// build may compare when it checks for null pointers.)
consteval bool agrees_with_synced_entities() {
    // First direction, from the synced entities to the registry: finds an entity that has no entry
    // here, or more than one.
    for (const outbox::SyncedEntity& e : outbox::kSyncedEntities) {
        // Counts rather than yes-or-no marks, so that a second entry for the same entity is
        // noticed as well as a missing one.
        std::size_t pulled = 0;
        std::size_t written = 0;
        for (const CloudRowKind& k : kCloudRows) {
            // The step is tested before the keys are compared, because an entry that only the
            // snapshot writes has an empty pull key, and an entity the pull does not carry must
            // not match it by an equally empty one.
            if (e.pull_step > 0 && k.pull_key == e.pull_key) {
                // Pull key and table often differ, as with "tables" and "venue_tables", so a
                // matching key alone does not show that the entry is the right one.
                if (k.table != e.table) return false;
                ++pulled;
            }
            // Matched by table and not by pull key, since inventory_levels has a stage but no pull
            // key. An entry with the right table but order 0 is not counted, so leaving out the
            // stage of an entity the snapshot writes fails below.
            if (e.bootstrap && k.table == e.table && k.snapshot.order > 0) {
                ++written;
            }
        }
        if (pulled != (e.pull_step > 0 ? 1U : 0U)) return false;
        if (e.bootstrap && written != 1) return false;
    }
    // Gathered during the next loop and used after it as the highest place the stage numbers may
    // reach.
    std::size_t stages = 0;
    for (const CloudRowKind& k : kCloudRows) {
        bool known = false;
        // Second direction, from the registry back to the entities: finds an entry whose table,
        // pull key or stage no entity accounts for. The key and the stage must both fit the same
        // entity; two entities of one table that each fit half do not make the entry known.
        for (const outbox::SyncedEntity& e : outbox::kSyncedEntities) {
            if (e.table != k.table) continue;
            // An empty pull key passes here, as the entry then makes no claim about the pull. An
            // entity that is pulled but has no entry with its key was already caught by the first
            // loop.
            const bool pull_matches = k.pull_key.empty() || (e.pull_step > 0 && e.pull_key == k.pull_key);
            // Order 0 likewise claims nothing. A stage is accepted only for an entity marked as
            // part of the bootstrap.
            const bool snapshot_matches = k.snapshot.order == 0 || e.bootstrap;
            if (pull_matches && snapshot_matches) known = true;
        }
        if (!known) return false;
        if (!k.not_null.empty() && k.pull_key.empty()) return false;
        if (k.snapshot.order > 0) ++stages;
    }
    // There are as many places as staged entries, so one entry at each place leaves no entry over
    // with a number beyond the last. With 15 stages, two entries numbered 7 fail at place 7, and
    // an entry moved from 14 to 16 fails at place 14, which is then empty.
    for (std::size_t order = 1; order <= stages; ++order) {
        std::size_t at = 0;
        for (const CloudRowKind& k : kCloudRows) at += static_cast<std::size_t>(k.snapshot.order) == order ? 1 : 0;
        if (at != 1) return false;
    }
    return true;
}
// A mismatch stops the build here. The message does not say which entity is at fault, so compare
// the entry last added or changed with its synced entity: table, pull key, bootstrap mark and
// stage number.
static_assert(agrees_with_synced_entities(),
              "the registry of the cloud's rows and outbox::kSyncedEntities disagree: each entity the pull carries "
              "or the snapshot writes needs its one row in kCloudRows");

}  // namespace

// The entries come in the order they are written in the table, which is the pull's order and not
// that of the stages.
std::span<const CloudRowKind> cloud_row_kinds() { return kCloudRows; }

const CloudRowKind* pulled_kind(std::string_view pull_key) {
    // Without this an empty key would match inventory_levels, whose pull key is empty and whose
    // pull arm is null, and apply_pulled_row would call through that null pointer.
    if (pull_key.empty()) return nullptr;
    for (const CloudRowKind& k : kCloudRows) {
        // The first match is the only one, because the build check refuses two entries with the
        // same pull key.
        if (k.pull_key == pull_key) return &k;
    }
    return nullptr;
}

// Takes the table's name, not the pull's key: "roles" finds the entry that the pull knows as
// "staff_roles", while "staff_roles" finds nothing here. An empty name needs no test of its own,
// as each entry names a table.
const CloudRowKind* kind_of_table(std::string_view table) {
    for (const CloudRowKind& k : kCloudRows) {
        if (k.table == table) return &k;
    }
    return nullptr;
}

// Builds a new list on each call, but its pointers are the same ones that pulled_kind and
// kind_of_table return, so entries can be compared by address.
std::vector<const CloudRowKind*> snapshot_stages() {
    std::vector<const CloudRowKind*> stages;
    for (const CloudRowKind& k : kCloudRows) {
        if (k.snapshot.order > 0) stages.push_back(&k);
    }
    // The sort need not be stable, since the build check leaves no two stages with the same
    // number. Settings stand second in the table but have order 13, so they come after
    // staff_members (12) and before customers (14).
    std::ranges::sort(stages, {}, [](const CloudRowKind* k) { return k->snapshot.order; });
    return stages;
}

std::optional<Applied> apply_pulled_row(db::Connection& conn, std::string_view pull_key, const nlohmann::json& row,
                                        const PrefetchedOrders& orders) {
    const CloudRowKind* kind = pulled_kind(pull_key);
    // An unknown key is told apart from a row that failed: here the outer optional is empty, while
    // a failed row gives a filled optional that holds an error.
    if (kind == nullptr) return std::nullopt;
    // The arm is called without a null test, so an entry with a pull key must also have a pull
    // arm, which the build check does not cover. The context only refers to the caller's orders
    // and ends with this call, so an arm must not keep it.
    return kind->pull(conn, row, PullContext{orders});
}

Applied snapshot_outcome(const std::expected<outbox::Merged, db::DbError>& merged) {
    // The error side of Applied is text, so the database error is reduced to its message here.
    if (!merged) return std::unexpected(merged.error().text());
    // The merge reports a foreign row as an answer and not as a database error, so it has to be
    // tested separately before the answer is passed on. The message uses the table and id that the
    // merge reports as held.
    if (merged->change == outbox::Merged::Change::foreign) {
        return std::unexpected(
            fmt::format("{} {} belongs to another business", merged->held_table, base::debug_quoted(merged->held_id)));
    }
    // Any other change goes back as the merge gave it, so the caller can still see which one it
    // was.
    return *merged;
}

}  // namespace plivon::sync::cloud_rows
