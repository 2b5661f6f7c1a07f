#include "areas/menu_import/store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/menu_import/records.hpp"
#include "db/connection.hpp"

namespace plivon::menu_import::store {
namespace {

Result<void> done(Result<std::int64_t> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace

Result<std::optional<std::string>> category_id(db::Connection& conn, std::string_view business_id,
                                               std::string_view name) {
    return conn.query_one<std::string>(
        "SELECT id FROM categories WHERE business_id = ? AND LOWER(name) = LOWER(?) AND deleted_at IS NULL",
        business_id, name);
}

Result<std::optional<std::int64_t>> max_display_order(db::Connection& conn, std::string_view business_id) {
    auto row = conn.query_one<std::optional<std::int64_t>>(
        "SELECT MAX(display_order) FROM categories WHERE business_id = ?", business_id);
    if (!row) return std::unexpected(std::move(row.error()));
    return row->value_or(std::nullopt);
}

Result<void> insert_category(db::Connection& conn, std::string_view id, std::string_view business_id,
                             std::string_view name, std::int64_t display_order) {
    return done(
        conn.execute("INSERT INTO categories (id, business_id, name, display_order, active) VALUES (?, ?, ?, ?, 1)", id,
                     business_id, name, display_order));
}

Result<std::vector<BarcodeRow>> live_barcodes(db::Connection& conn, std::string_view business_id) {
    return conn.query_all<BarcodeRow>(
        "SELECT barcode, name FROM items WHERE business_id = ? AND barcode IS NOT NULL AND barcode != '' "
        "AND deleted_at IS NULL AND typeof(barcode) = 'text' AND typeof(name) = 'text'",
        business_id);
}

Result<std::optional<std::string>> item_id(db::Connection& conn, std::string_view business_id,
                                           const std::optional<std::string>& category_id, std::string_view name) {
    if (category_id) {
        return conn.query_one<std::string>(
            "SELECT id FROM items WHERE business_id = ? AND category_id = ? AND LOWER(name) = LOWER(?) "
            "AND deleted_at IS NULL",
            business_id, *category_id, name);
    }
    return conn.query_one<std::string>(
        "SELECT id FROM items WHERE business_id = ? AND category_id IS NULL AND LOWER(name) = LOWER(?) "
        "AND deleted_at IS NULL",
        business_id, name);
}

Result<std::int64_t> update_item(db::Connection& conn, std::string_view id, std::string_view business_id,
                                 const ImportItem& item, const std::optional<std::string>& barcode) {
    return conn.execute(
        "UPDATE items SET description = ?, base_price = ?, mrp = ?, tax_rate = ?, tax_category = ?, "
        "tax_inclusive = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), barcode = ? "
        "WHERE id = ? AND business_id = ?",
        item.description, item.base_price, item.mrp, item.tax_rate, item.tax_category, item.tax_inclusive, barcode, id,
        business_id);
}

Result<void> insert_item(db::Connection& conn, std::string_view id, std::string_view business_id,
                         const std::optional<std::string>& category_id, const ImportItem& item,
                         const std::optional<std::string>& barcode, std::string_view tax_category) {
    return done(conn.execute(
        "INSERT INTO items (id, business_id, category_id, name, description, base_price, mrp, barcode, tax_rate, "
        "tax_category, tax_inclusive, active) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
        id, business_id, category_id, item.name, item.description, item.base_price, item.mrp, barcode, item.tax_rate,
        tax_category, item.tax_inclusive));
}

Result<std::optional<std::string>> variant_id(db::Connection& conn, std::string_view item_id, std::string_view name) {
    return conn.query_one<std::string>(
        "SELECT id FROM item_variants WHERE item_id = ? AND LOWER(name) = LOWER(?) AND deleted_at IS NULL", item_id,
        name);
}

Result<std::int64_t> update_variant(db::Connection& conn, std::string_view id, double price_modifier) {
    return conn.execute(
        "UPDATE item_variants SET price_modifier = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
        "WHERE id = ?",
        price_modifier, id);
}

Result<void> insert_variant(db::Connection& conn, std::string_view id, std::string_view business_id,
                            std::string_view item_id, std::string_view name, double price_modifier) {
    return done(
        conn.execute("INSERT INTO item_variants (id, business_id, item_id, name, price_modifier, active, is_default) "
                     "VALUES (?, ?, ?, ?, ?, 1, 0)",
                     id, business_id, item_id, name, price_modifier));
}

Result<std::optional<std::string>> addon_id(db::Connection& conn, std::string_view item_id, std::string_view name) {
    return conn.query_one<std::string>(
        "SELECT id FROM item_addons WHERE item_id = ? AND LOWER(name) = LOWER(?) AND deleted_at IS NULL", item_id,
        name);
}

Result<std::int64_t> update_addon(db::Connection& conn, std::string_view id, double price) {
    return conn.execute(
        "UPDATE item_addons SET price = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?", price, id);
}

Result<void> insert_addon(db::Connection& conn, std::string_view id, std::string_view business_id,
                          std::string_view item_id, std::string_view name, double price) {
    return done(conn.execute(
        "INSERT INTO item_addons (id, business_id, item_id, name, price, active) VALUES (?, ?, ?, ?, ?, 1)", id,
        business_id, item_id, name, price));
}

Result<std::optional<std::string>> table_id(db::Connection& conn, std::string_view business_id,
                                            std::string_view table_number) {
    return conn.query_one<std::string>(
        "SELECT id FROM venue_tables WHERE business_id = ? AND LOWER(table_number) = LOWER(?) AND deleted_at IS NULL",
        business_id, table_number);
}

Result<void> insert_table(db::Connection& conn, std::string_view id, std::string_view business_id,
                          std::string_view outlet_id, std::string_view table_number, std::int32_t seats) {
    return done(
        conn.execute("INSERT INTO venue_tables (id, business_id, outlet_id, table_number, seats, status, active) "
                     "VALUES (?, ?, ?, ?, ?, 'vacant', 1)",
                     id, business_id, outlet_id, table_number, seats));
}

}  // namespace plivon::menu_import::store
