/*
 * Holds the rows of an import request and the counts that answer it. Rows refer to each other by
 * name, not id: an item names its category, and a variant or add-on names its item, so the
 * referenced rows have to be handled first. Each struct is described to Boost for reflection, and
 * a member left out of that list is invisible to code that walks it. The json_defaulted lists name
 * members that have a default value here.
 */
#pragma once
// The body of a bulk import of a menu and venue tables, and its summary.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

namespace plivon::menu_import {

struct ImportCategory {
    std::string name;
    // Negative: after the business's last category.
    std::int32_t display_order = 0;

    static constexpr std::array<std::string_view, 1> json_defaulted{"display_order"};
};
BOOST_DESCRIBE_STRUCT(ImportCategory, (), (name, display_order))

struct ImportItem {
    // Matched by exact spelling against the categories of the same request. A blank or unmatched
    // name leaves the item without a category.
    std::string category_name;
    std::string name;
    std::string description;
    // A negative price gets the row refused, not the whole import.
    double base_price = 0;
    std::optional<double> mrp;
    // Trimmed before use; one of only white space counts as none.
    std::optional<std::string> barcode;
    double tax_rate = 0;
    // An empty text is also turned into "Food" when a new item is inserted.
    std::string tax_category = "Food";
    bool tax_inclusive = true;

    static constexpr std::array<std::string_view, 5> json_defaulted{"description", "base_price", "tax_rate",
                                                                    "tax_category", "tax_inclusive"};
};
BOOST_DESCRIBE_STRUCT(ImportItem, (),
                      (category_name, name, description, base_price, mrp, barcode, tax_rate, tax_category,
                       tax_inclusive))

struct ImportVariant {
    std::string item_name;
    std::string name;
    // May be negative, to make the variant cheaper than its item.
    double price_modifier = 0;

    static constexpr std::array<std::string_view, 1> json_defaulted{"price_modifier"};
};
BOOST_DESCRIBE_STRUCT(ImportVariant, (), (item_name, name, price_modifier))

struct ImportAddon {
    std::string item_name;
    std::string name;
    // Unlike a variant's modifier, this may not be negative.
    double price = 0;

    static constexpr std::array<std::string_view, 1> json_defaulted{"price"};
};
BOOST_DESCRIBE_STRUCT(ImportAddon, (), (item_name, name, price))

struct ImportTable {
    std::string table_number;
    // 0 or less: 4 seats.
    std::int32_t seats = 0;

    static constexpr std::array<std::string_view, 1> json_defaulted{"seats"};
};
BOOST_DESCRIBE_STRUCT(ImportTable, (), (table_number, seats))

struct ImportRequest {
    // "update" rewrites existing items, variants and add-ons; anything else skips them.
    std::string duplicate_action = "skip";
    // An empty text is treated as not given.
    std::optional<std::string> outlet_id;
    std::vector<ImportCategory> categories;
    std::vector<ImportItem> items;
    std::vector<ImportVariant> variants;
    std::vector<ImportAddon> addons;
    std::vector<ImportTable> tables;

    static constexpr std::array<std::string_view, 6> json_defaulted{"duplicate_action", "categories", "items",
                                                                    "variants",         "addons",     "tables"};
};
BOOST_DESCRIBE_STRUCT(ImportRequest, (), (duplicate_action, outlet_id, categories, items, variants, addons, tables))

struct ImportResult {
    // Stays true when single rows are refused; those show up in errors.
    bool success = true;
    std::int32_t categories_created = 0;
    std::int32_t categories_skipped = 0;
    std::int32_t items_created = 0;
    // Counts existing items left alone in skip mode and rows refused for a duplicate barcode,
    // which add an error text as well.
    std::int32_t items_skipped = 0;
    std::int32_t items_updated = 0;
    // New variants only; rewritten or skipped ones are counted nowhere.
    std::int32_t variants_created = 0;
    std::int32_t addons_created = 0;
    std::int32_t tables_created = 0;
    std::int32_t tables_skipped = 0;
    // One text per row that was not written, in processing order.
    std::vector<std::string> errors;
};
BOOST_DESCRIBE_STRUCT(ImportResult, (),
                      (success, categories_created, categories_skipped, items_created, items_skipped, items_updated,
                       variants_created, addons_created, tables_created, tables_skipped, errors))

}  // namespace plivon::menu_import
