/*
 * Holds the SQL behind three jobs on the terminal's business data: reporting on the outbox drain,
 * wiping the business, and seeding a demo business. The drain reads take the pool, while the wipe
 * and the seeding work on one connection, so that the caller can run them in a single transaction;
 * nothing here begins, commits or rolls back. For a wipe, the queued keys and the owner's token
 * have to be read before the deletes, and the token is written back after the state keys are
 * cleared. The list of tables to empty is checked at compile time against the table of synced
 * entities.
 */
#include "areas/business_data/store.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "outbox/entities.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"

namespace plivon::business_data::store {

std::expected<std::int64_t, db::DbError> count_pending_sync(db::DbPool& pool) {
    return pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM pending_sync");
}

std::expected<std::optional<std::string>, db::DbError> next_retry_at(db::DbPool& pool) {
    // MIN over no matching rows still yields one row holding NULL, hence the optional inside the
    // scalar. Retries already due are left out: at 10:00 UTC, rows due at 09:58 and 10:02 and one
    // without a time give 10:02. datetime() normalises the stamps only for the comparison with
    // now; MIN itself compares the stored text, so it relies on the stamps sharing one format.
    return pool.query_scalar<std::optional<std::string>>(
        "SELECT MIN(next_attempt_at) FROM pending_sync WHERE next_attempt_at IS NOT NULL AND "
        "datetime(next_attempt_at) > datetime('now')");
}

std::expected<std::vector<DrainRow>, db::DbError> drain_rows(db::DbPool& pool) {
    // The direction and resolved_at tests stand in the ON clause, not in a WHERE, so an outbox row
    // without an open dead letter still comes back, with refusals, refusal and refused_payload
    // empty. A row matched by two open dead letters would come back twice. Column order and
    // aliases follow DrainRow's fields; change them together.
    return pool.query_all<DrainRow>(
        "SELECT ps.entity_type, ps.entity_id, ps.batch_refusals, ps.last_error, se.attempts AS refusals, "
        "se.error AS refusal, se.payload AS refused_payload FROM pending_sync ps LEFT JOIN sync_errors se ON "
        "se.direction = 'push' AND se.entity_type = ps.entity_type AND se.entity_id = ps.entity_id AND "
        "se.resolved_at IS NULL");
}

// A failed query also gives none, so the caller cannot tell it from an absent business; the name
// suits display, not an existence check.
std::optional<std::string> business_name(db::DbPool& pool, const std::string& business_id) {
    auto name = pool.query_one<std::string>("SELECT name FROM businesses WHERE id = ?", business_id);
    return name ? *name : std::nullopt;
}

std::optional<std::string> outlet_name(db::DbPool& pool, const std::string& outlet_id) {
    auto name = pool.query_one<std::string>("SELECT name FROM outlets WHERE id = ?", outlet_id);
    return name ? *name : std::nullopt;
}

namespace {

// Order matters: order_item_addons goes before order_items, order_items before orders, and
// businesses before organizations, so no row is deleted while a listed child still points at it. A
// new table belongs above the tables it refers to. The sync state tables are not listed, because
// the wipe keeps part of their content; reset_pull_cursors and delete_unkept_state handle them.
constexpr auto kBusinessTables = std::to_array<BusinessTable>({
    // First: the reports' sales per day are kept from the lines, orders and
    // bills below, whose removals then have nothing to take from them.
    {"report_item_days", "DELETE FROM report_item_days"},
    {"order_item_addons", "DELETE FROM order_item_addons"},
    {"order_items", "DELETE FROM order_items"},
    {"bill_payments", "DELETE FROM bill_payments"},
    {"credit_note_items", "DELETE FROM credit_note_items"},
    {"credit_notes", "DELETE FROM credit_notes"},
    {"orders", "DELETE FROM orders"},
    {"bills", "DELETE FROM bills"},
    {"business_sessions", "DELETE FROM business_sessions"},
    {"kept_day_leftovers", "DELETE FROM kept_day_leftovers"},
    {"staff_cash_shifts", "DELETE FROM staff_cash_shifts"},
    {"petty_cash_transactions", "DELETE FROM petty_cash_transactions"},
    {"inventory_transactions", "DELETE FROM inventory_transactions"},
    {"inventory_levels", "DELETE FROM inventory_levels"},
    {"item_stock", "DELETE FROM item_stock"},
    {"item_ingredients", "DELETE FROM item_ingredients"},
    {"item_outlets", "DELETE FROM item_outlets"},
    {"variant_outlets", "DELETE FROM variant_outlets"},
    {"addon_outlets", "DELETE FROM addon_outlets"},
    {"item_variants", "DELETE FROM item_variants"},
    {"item_addons", "DELETE FROM item_addons"},
    {"item_modifiers", "DELETE FROM item_modifiers"},
    {"items", "DELETE FROM items"},
    {"categories", "DELETE FROM categories"},
    {"outlet_printers", "DELETE FROM outlet_printers"},
    {"barcode_scanners", "DELETE FROM barcode_scanners"},
    {"printer_groups", "DELETE FROM printer_groups"},
    {"venue_tables", "DELETE FROM venue_tables"},
    {"loyalty_transactions", "DELETE FROM loyalty_transactions"},
    {"loyalty_accounts", "DELETE FROM loyalty_accounts"},
    {"coupon_redemptions", "DELETE FROM coupon_redemptions"},
    {"coupons", "DELETE FROM coupons"},
    {"supplier_receipts", "DELETE FROM supplier_receipts"},
    {"purchase_order_payments", "DELETE FROM purchase_order_payments"},
    {"purchase_order_items", "DELETE FROM purchase_order_items"},
    {"purchase_orders", "DELETE FROM purchase_orders"},
    {"po_daily_counters", "DELETE FROM po_daily_counters"},
    {"item_suppliers", "DELETE FROM item_suppliers"},
    {"suppliers", "DELETE FROM suppliers"},
    {"expense_categories", "DELETE FROM expense_categories"},
    {"staff_login_events", "DELETE FROM staff_login_events"},
    {"staff_members", "DELETE FROM staff_members"},
    {"roles", "DELETE FROM roles"},
    {"devices", "DELETE FROM devices"},
    {"outlets", "DELETE FROM outlets"},
    {"settings", "DELETE FROM settings"},
    {"customers", "DELETE FROM customers"},
    {"barcode_sequences", "DELETE FROM barcode_sequences"},
    {"audit_log", "DELETE FROM audit_log"},
    {"organization_members", "DELETE FROM organization_members"},
    {"users", "DELETE FROM users"},
    {"businesses", "DELETE FROM businesses"},
    {"organizations", "DELETE FROM organizations"},
    {"pending_sync", "DELETE FROM pending_sync"},
    {"sync_history", "DELETE FROM sync_history"},
    {"sync_entity_stats", "DELETE FROM sync_entity_stats"},
    {"sync_backup", "DELETE FROM sync_backup"},
});

// Each statement empties the table it names, and the tables of synced
// entities here are exactly those the entity table says the wipe clears.
consteval bool matches_entity_table() {
    for (const BusinessTable& t : kBusinessTables) {
        const std::string_view head = "DELETE FROM ";
        // What follows the prefix must equal the name exactly, so a misspelt table or an added
        // WHERE clause stops the build.
        if (!t.delete_all.starts_with(head) || t.delete_all.substr(head.size()) != t.name) return false;
        // A table that is not synced passes here, since the entity table has no say over it.
        if (outbox::is_synced_table(t.name) && !outbox::wipe_clears(t.name)) return false;
    }
    // The opposite direction: an entity flagged as wiped but absent from the list would leave its
    // rows behind for the next business.
    for (const auto& e : outbox::kSyncedEntities) {
        if (!e.wiped) continue;
        bool listed = false;
        for (const BusinessTable& t : kBusinessTables) listed = listed || t.name == e.table;
        if (!listed) return false;
    }
    return true;
}
// Checks membership only, not order: a parent placed above its child still compiles.
static_assert(matches_entity_table(), "the wipe's tables disagree with the synced entities' wipe flags");

}  // namespace

// On failure the tables before the failing one are already emptied on this connection, so the
// caller has to roll back to get them back. The names in both results are views of string literals
// and stay valid after the call.
std::expected<std::vector<TableCleared>, TableNotCleared> delete_business_tables(db::Connection& conn) {
    std::vector<TableCleared> cleared;
    cleared.reserve(kBusinessTables.size());
    for (const BusinessTable& t : kBusinessTables) {
        auto deleted = conn.execute(t.delete_all);
        if (!deleted) return std::unexpected(TableNotCleared{t.name, std::move(deleted.error())});
        cleared.push_back({t.name, *deleted});
    }
    return cleared;
}

std::expected<std::int64_t, db::DbError> reset_pull_cursors(db::Connection& conn) {
    // Without a WHERE clause every cursor is reset; the rows stay and only their position changes.
    return conn.execute(
        "UPDATE entity_sync_state SET last_synced_at = '1970-01-01T00:00:00Z', updated_at = datetime('now')");
}

// cloud_auth_token is not among the kept keys, so this removes it too. A token to be kept must be
// read with stored_cloud_token beforehand and written with keep_owner_token afterwards.
std::expected<std::int64_t, db::DbError> delete_unkept_state(db::Connection& conn) {
    // Ties the three placeholders to the array: a fourth kept key stops the build until the
    // statement and its arguments get one more.
    static_assert(kKeptStateKeys.size() == 3);
    return conn.execute("DELETE FROM cloud_sync_state WHERE key NOT IN (?, ?, ?)", kKeptStateKeys[0], kKeptStateKeys[1],
                        kKeptStateKeys[2]);
}

std::expected<std::int64_t, db::DbError> keep_owner_token(db::Connection& conn, std::string_view token) {
    return conn.execute("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('cloud_auth_token', ?)", token);
}

// Reads on the caller's connection, so inside a transaction it sees that transaction's own
// deletes; after delete_unkept_state it finds nothing.
std::expected<std::optional<std::string>, db::DbError> stored_cloud_token(db::Connection& conn) {
    return runtime::cloud_state_read(conn, runtime::keys::kCloudAuthToken);
}

// Has to run before delete_business_tables, which empties pending_sync as well. The rows come in
// no promised order.
std::expected<std::vector<QueuedKey>, db::DbError> queued_keys(db::Connection& conn) {
    return conn.query_all<QueuedKey>("SELECT entity_type, entity_id, operation FROM pending_sync");
}

// Stricter than delete_unkept_state: app_mode and device_install_id go as well, so
// store_local_mode must come after this, or its row would be deleted again.
std::expected<std::int64_t, db::DbError> delete_state_but_secret(db::Connection& conn) {
    return conn.execute("DELETE FROM cloud_sync_state WHERE key != 'jwt_secret'");
}

std::expected<std::int64_t, db::DbError> store_local_mode(db::Connection& conn) {
    return conn.execute("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('app_mode', 'local')");
}

// Each row refers to ids inserted before it, so the order has to stay. An early return leaves the
// earlier rows in place for the caller to roll back.
std::expected<void, db::DbError> insert_demo_account(db::Connection& conn, const DemoAccount& a) {
    if (auto r = conn.execute("INSERT INTO organizations (id, name) VALUES (?, ?)", a.organization_id, a.name); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = conn.execute(
            "INSERT INTO businesses (id, organization_id, name, business_type) VALUES (?, ?, ?, 'restaurant')",
            a.business_id, a.organization_id, a.name);
        !r) {
        return std::unexpected(r.error());
    }
    if (auto r = conn.execute(
            "INSERT INTO outlets (id, business_id, name, bill_number_prefix, active) VALUES (?, ?, ?, 'BILL', 1)",
            a.outlet_id, a.business_id, a.name);
        !r) {
        return std::unexpected(r.error());
    }
    // The password is stored as handed in, with no hashing here, so the caller must pass a
    // finished hash.
    if (auto r = conn.execute("INSERT INTO users (id, email, password, name) VALUES (?, ?, ?, ?)", a.user_id, a.email,
                              a.password_hash, a.user_name);
        !r) {
        return std::unexpected(r.error());
    }
    // The membership's id is built from the two it links: organisation "o1" and user "u1" give
    // "o1_u1".
    if (auto r = conn.execute(
            "INSERT INTO organization_members (id, organization_id, user_id, role) VALUES (?, ?, ?, 'owner')",
            a.organization_id + "_" + a.user_id, a.organization_id, a.user_id);
        !r) {
        return std::unexpected(r.error());
    }
    return {};
}

std::expected<std::int64_t, db::DbError> insert_role(db::Connection& conn, std::string_view id,
                                                     std::string_view business_id, std::string_view name,
                                                     std::string_view slug, std::string_view permissions) {
    // OR IGNORE makes a role that already exists a success that changes nothing, whereas the other
    // demo inserts report a duplicate as an error. A foreign key violation is still an error.
    return conn.execute("INSERT OR IGNORE INTO roles (id, business_id, name, slug, permissions) VALUES (?, ?, ?, ?, ?)",
                        id, business_id, name, slug, permissions);
}

std::expected<std::int64_t, db::DbError> insert_venue_table(db::Connection& conn, std::string_view id,
                                                            std::string_view business_id, std::string_view outlet_id,
                                                            std::string_view table_number, std::int32_t seats) {
    return conn.execute(
        "INSERT INTO venue_tables (id, business_id, outlet_id, table_number, seats, status, active) "
        "VALUES (?, ?, ?, ?, ?, 'vacant', 1)",
        id, business_id, outlet_id, table_number, static_cast<std::int64_t>(seats));
}

std::expected<std::int64_t, db::DbError> insert_category(db::Connection& conn, std::string_view id,
                                                         std::string_view business_id, std::string_view name,
                                                         std::int64_t display_order) {
    return conn.execute("INSERT INTO categories (id, business_id, name, display_order, active) VALUES (?, ?, ?, ?, 1)",
                        id, business_id, name, display_order);
}

std::expected<std::int64_t, db::DbError> insert_item(db::Connection& conn, const DemoItem& item) {
    // The nine arguments follow the column order, and active is the literal 1. The bool is bound
    // as the integer 1 or 0.
    return conn.execute(
        "INSERT INTO items (id, business_id, category_id, name, description, base_price, tax_rate, tax_category, "
        "tax_inclusive, active) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
        item.id, item.business_id, item.category_id, item.name, item.description, item.base_price, item.tax_rate,
        item.tax_category, static_cast<std::int64_t>(item.tax_inclusive ? 1 : 0));
}

std::expected<std::int64_t, db::DbError> insert_variant(db::Connection& conn, std::string_view id,
                                                        std::string_view business_id, std::string_view item_id,
                                                        std::string_view name, double price_modifier) {
    // is_default is fixed at 0, so no variant inserted here is marked as its item's default.
    return conn.execute(
        "INSERT INTO item_variants (id, business_id, item_id, name, price_modifier, active, is_default) "
        "VALUES (?, ?, ?, ?, ?, 1, 0)",
        id, business_id, item_id, name, price_modifier);
}

std::expected<std::int64_t, db::DbError> insert_addon(db::Connection& conn, std::string_view id,
                                                      std::string_view business_id, std::string_view item_id,
                                                      std::string_view name, double price) {
    return conn.execute(
        "INSERT INTO item_addons (id, business_id, item_id, name, price, active) VALUES (?, ?, ?, ?, ?, 1)", id,
        business_id, item_id, name, price);
}

}  // namespace plivon::business_data::store
