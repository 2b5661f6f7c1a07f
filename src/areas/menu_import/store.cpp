/*
 * Looks up which rows of an import already exist, one SELECT per question, on the connection the
 * caller passes in. An id lookup gives the id or an empty optional, and a database failure comes
 * back as the error, so "not there" and "could not ask" stay apart. Deleted rows count as absent
 * in these lookups, so an import can reuse their names.
 */
#include "areas/menu_import/store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"

namespace plivon::menu_import::store {
Result<std::optional<std::string>> category_id(db::Connection& conn, std::string_view business_id,
                                               std::string_view name) {
    return conn.query_one<std::string>(
        "SELECT id FROM categories WHERE business_id = ? AND LOWER(name) = LOWER(?) AND deleted_at IS NULL",
        business_id, name);
}

Result<std::optional<std::int64_t>> max_display_order(db::Connection& conn, std::string_view business_id) {
    // MAX over no rows still yields one row holding NULL, so the value type is itself optional:
    // the outer level says whether a row came back, the inner whether it held a number.
    auto row = conn.query_one<std::optional<std::int64_t>>(
        "SELECT MAX(display_order) FROM categories WHERE business_id = ?", business_id);
    if (!row) return std::unexpected(std::move(row.error()));
    // Flattens the two levels: no categories gives none, a highest order of 7 gives 7.
    return row->value_or(std::nullopt);
}

// The typeof tests leave out rows whose barcode or name is stored as something other than text,
// since both are read into strings.
Result<std::vector<BarcodeRow>> live_barcodes(db::Connection& conn, std::string_view business_id) {
    return conn.query_all<BarcodeRow>(
        "SELECT barcode, name FROM items WHERE business_id = ? AND barcode IS NOT NULL AND barcode != '' "
        "AND deleted_at IS NULL AND typeof(barcode) = 'text' AND typeof(name) = 'text'",
        business_id);
}

Result<std::optional<std::string>> item_id(db::Connection& conn, std::string_view business_id,
                                           const std::optional<std::string>& category_id, std::string_view name) {
    // In SQL "category_id = NULL" matches no row, so an item without a category needs the IS NULL
    // statement below.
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

// The item id alone sets the scope, so it must already belong to the importing business.
Result<std::optional<std::string>> variant_id(db::Connection& conn, std::string_view item_id, std::string_view name) {
    return conn.query_one<std::string>(
        "SELECT id FROM item_variants WHERE item_id = ? AND LOWER(name) = LOWER(?) AND deleted_at IS NULL", item_id,
        name);
}

Result<std::optional<std::string>> addon_id(db::Connection& conn, std::string_view item_id, std::string_view name) {
    return conn.query_one<std::string>(
        "SELECT id FROM item_addons WHERE item_id = ? AND LOWER(name) = LOWER(?) AND deleted_at IS NULL", item_id,
        name);
}

Result<std::optional<std::string>> table_id(db::Connection& conn, std::string_view business_id,
                                            std::string_view table_number) {
    return conn.query_one<std::string>(
        "SELECT id FROM venue_tables WHERE business_id = ? AND LOWER(table_number) = LOWER(?) AND deleted_at IS NULL",
        business_id, table_number);
}

}  // namespace plivon::menu_import::store
