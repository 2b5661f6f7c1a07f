#pragma once
// The lookups of the bulk import. Every statement runs on the import's own
// transaction; names match stored rows through the database's LOWER(). The
// rows it writes are written by their owners (catalogue, tables).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/menu_import/records.hpp"
#include "db/connection.hpp"

namespace plivon::menu_import::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

Result<std::optional<std::string>> category_id(db::Connection& conn, std::string_view business_id,
                                               std::string_view name);
// Over every category of the business, deleted ones included; none without any.
Result<std::optional<std::int64_t>> max_display_order(db::Connection& conn, std::string_view business_id);

struct BarcodeRow {
    std::string barcode;
    std::string name;
};
BOOST_DESCRIBE_STRUCT(BarcodeRow, (), (barcode, name))
// The barcodes of live items, with the name of the item that carries each.
Result<std::vector<BarcodeRow>> live_barcodes(db::Connection& conn, std::string_view business_id);

// With a category: the live item of that name in it; without: one of no category.
Result<std::optional<std::string>> item_id(db::Connection& conn, std::string_view business_id,
                                           const std::optional<std::string>& category_id, std::string_view name);

Result<std::optional<std::string>> variant_id(db::Connection& conn, std::string_view item_id, std::string_view name);

Result<std::optional<std::string>> addon_id(db::Connection& conn, std::string_view item_id, std::string_view name);

// Live tables of the whole business, whatever their outlet.
Result<std::optional<std::string>> table_id(db::Connection& conn, std::string_view business_id,
                                            std::string_view table_number);

}  // namespace plivon::menu_import::store
