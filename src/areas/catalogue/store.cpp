/*
 * Builds and runs the SQL behind the catalogue on a connection the caller passes in; no function
 * here begins or commits a transaction, so the caller groups the writes that must stand or fall
 * together. The first part reads and edits rows for local requests, mostly scoped by business id,
 * and resolves an item's price and active flag at an outlet by joining its override. Variants and
 * add-ons share one set of functions, with an OptionTable naming the table and price column. The
 * second part writes imported rows and merges rows from the cloud, either replacing the stored row
 * or letting the newer one win. Database errors go back to the caller as the unexpected value.
 */
#include "areas/catalogue/store.hpp"

#include <fmt/format.h>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "areas/catalogue/records.hpp"
#include "areas/catalogue/service.hpp"
#include "areas/common/cloud_statement.hpp"
#include "areas/common/pulled_merge.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/kept.hpp"
#include "db/pool.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::catalogue::store {
namespace {

// SQL text, not a time: it is spliced into statements and SQLite evaluates it when they run. The
// result is UTC with milliseconds and has a fixed width, so two such strings compare as text in
// the order of their times.
constexpr std::string_view kNowMillis = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// Ends without a space or a WHERE, so whatever is appended must begin with a space. Any non-zero
// `active` reads as 1.
constexpr std::string_view kCategoryColumns =
    "SELECT id, business_id, name, display_order, active != 0 AS active, printer_group_id, created_at, updated_at "
    "FROM categories";

// The stored columns of `items` i, flags read as 0 or 1. `active` and
// `base_price` are given separately so that the list can resolve them at an
// outlet.
std::string item_columns(std::string_view active, std::string_view base_price) {
    // Both arguments go into the text unescaped, so they must be fixed SQL expressions, never
    // request values. Every column gets an alias, so a resolved price still comes out as
    // `base_price`. The text ends in a space and the caller appends its FROM directly.
    std::string s =
        "SELECT i.id AS id, i.business_id AS business_id, i.category_id AS category_id, i.name AS name, "
        "i.description AS description, ";
    s += base_price;
    s += " AS base_price, i.mrp AS mrp, i.tax_rate AS tax_rate, i.tax_category AS tax_category, "
         "i.tax_inclusive != 0 AS tax_inclusive, ";
    s += active;
    s += " AS active, i.image_path AS image_path, i.item_code AS item_code, i.barcode AS barcode, "
         "i.hsn_code AS hsn_code, i.rack_location AS rack_location, i.is_vegetarian != 0 AS is_vegetarian, "
         "i.is_bestseller != 0 AS is_bestseller, i.display_order AS display_order, i.daily_item != 0 AS daily_item, "
         "i.count_at_close != 0 AS count_at_close, i.allow_oversell AS allow_oversell, i.unit AS unit, "
         "i.is_raw_material != 0 AS is_raw_material, i.increment AS increment, i.cost_price AS cost_price, "
         "i.created_at AS created_at, i.updated_at AS updated_at ";
    return s;
}

// Gives the item's own stored values, with no outlet looked at. The text is built once, on first
// use, and ends in a space so that a WHERE can follow directly.
const std::string& plain_item_select() {
    static const std::string s = item_columns("i.active != 0", "i.base_price") + "FROM items i ";
    return s;
}

// The join holds the first placeholder, so the outlet must be bound before anything in the WHERE.
// The LEFT JOIN keeps items without an override. With a base price of 100, an override of 80 gives
// 80, an override of 0 gives 0, and a NULL or missing one gives 100. The active flag falls back in
// the same way.
const std::string& outlet_item_select() {
    static const std::string s = item_columns("COALESCE(io.is_active, i.active) != 0",
                                              "COALESCE(io.price_override, i.base_price)") +
                                 "FROM items i LEFT JOIN item_outlets io ON i.id = io.item_id AND io.outlet_id = ? ";
    return s;
}

// Table and column names cannot be bound as parameters, so they are joined into the text; an
// OptionTable must therefore hold fixed names only. The price keeps its own column name in the
// result.
std::string option_columns(const OptionTable& t) {
    std::string s = "SELECT id, business_id, item_id, name, ";
    s += t.price;
    s += ", active != 0 AS active, is_default != 0 AS is_default, created_at, updated_at FROM ";
    s += t.table;
    return s;
}

// The table lets these columns be NULL; they read as 0, false and "".
constexpr std::string_view kModifierColumns =
    "SELECT id, business_id, name, COALESCE(display_order, 0) AS display_order, "
    "COALESCE(active, 0) != 0 AS active, COALESCE(created_at, '') AS created_at, "
    "COALESCE(updated_at, '') AS updated_at FROM item_modifiers";

// Turns the ids into one JSON array such as ["a","b"] for json_each, so a list of any length needs
// one placeholder and one statement text. The JSON library throws on text that is not valid UTF-8.
std::string ids_json(const std::vector<std::string>& ids) { return nlohmann::json(ids).dump(); }

// Joins two pieces; three are joined by nesting, as in sql(sql(head, kNowMillis), tail). No space
// is added between them.
std::string sql(std::string_view a, std::string_view b) {
    std::string s(a);
    s += b;
    return s;
}

}  // namespace

// --- categories ----------------------------------------------------------------

DbResult<std::vector<Category>> list_categories(db::Connection& conn, std::string_view business_id) {
    // Inactive categories are listed too; only soft-deleted ones are left out. Categories with the
    // same display_order come in no promised order.
    return conn.query_all<Category>(
        sql(kCategoryColumns, " WHERE business_id = ? AND deleted_at IS NULL ORDER BY display_order ASC"), business_id);
}

// With live_only false, a soft-deleted category is found as well, so the caller can still see a
// row that the list hides.
DbResult<std::optional<Category>> find_category(db::Connection& conn, std::string_view id, std::string_view business_id,
                                                bool live_only) {
    if (live_only) {
        return conn.query_one<Category>(
            sql(kCategoryColumns, " WHERE id = ? AND business_id = ? AND deleted_at IS NULL LIMIT 1"), id, business_id);
    }
    return conn.query_one<Category>(sql(kCategoryColumns, " WHERE id = ? AND business_id = ? LIMIT 1"), id,
                                    business_id);
}

// MAX over no rows is NULL, which comes back as an empty optional, so a business with no
// categories can be told from one whose highest order is 0. Soft-deleted categories still count
// towards the maximum.
DbResult<std::optional<std::int64_t>> max_category_order(db::Connection& conn, std::string_view business_id) {
    return conn.query_scalar<std::optional<std::int64_t>>(
        "SELECT MAX(display_order) FROM categories WHERE business_id = ?", business_id);
}

// The order comes from the argument, not from the body, so the caller decides where a category
// without one goes. An absent `active` means active. The creation and update times are not named,
// so the table's defaults fill them.
DbResult<void> insert_category(db::Connection& conn, std::string_view id, std::string_view business_id,
                               const CreateCategoryRequest& body, std::int64_t display_order) {
    auto r = conn.execute(
        "INSERT INTO categories (id, business_id, name, display_order, active, printer_group_id) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        id, business_id, body.name, display_order, body.active.value_or(true), body.printer_group_id);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Runs one UPDATE for each field given, so a failure half way leaves the earlier fields changed
// unless the caller rolls back. A body with no fields runs nothing and returns 0, the same answer
// as for an unknown id. Soft-deleted rows are updated too.
DbResult<std::int64_t> update_category(db::Connection& conn, std::string_view id, std::string_view business_id,
                                       const UpdateCategoryRequest& body) {
    std::int64_t changed = 0;
    // The column name is joined into the text and must stay one of the literals passed below; the
    // value is bound.
    auto step = [&](std::string_view column, const auto& value) -> DbResult<void> {
        std::string s = "UPDATE categories SET ";
        s += column;
        s += " = ?, updated_at = ";
        s += kNowMillis;
        s += " WHERE id = ? AND business_id = ?";
        auto r = conn.execute(s, value, id, business_id);
        if (!r) return std::unexpected(std::move(r.error()));
        // Overwritten, not added up: every step has the same WHERE, so the last count stands for
        // them all. A new name and a new active flag on one category return 1, not 2.
        changed = *r;
        return {};
    };
    if (body.name) {
        if (auto r = step("name", *body.name); !r) return std::unexpected(std::move(r.error()));
    }
    if (body.active) {
        if (auto r = step("active", *body.active); !r) return std::unexpected(std::move(r.error()));
    }
    if (body.display_order) {
        if (auto r = step("display_order", *body.display_order); !r) return std::unexpected(std::move(r.error()));
    }
    if (body.printer_group_id) {
        if (auto r = step("printer_group_id", *body.printer_group_id); !r) return std::unexpected(std::move(r.error()));
    }
    return changed;
}

// Keeps the row and only stamps it, so lookups without the live filter still find it. Deleting it
// again succeeds, counts 1 and moves the stamp forward.
DbResult<std::int64_t> soft_delete_category(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.execute(sql(sql("UPDATE categories SET deleted_at = ", kNowMillis),
                            " WHERE id = ? AND business_id = ?"),
                        id, business_id);
}

// Sets this one row's position and looks at no other, so a reorder calls it once for each category
// and the caller keeps the positions distinct.
DbResult<std::int64_t> set_category_order(db::Connection& conn, std::string_view id, std::string_view business_id,
                                          std::int64_t position) {
    return conn.execute(sql(sql("UPDATE categories SET display_order = ?, updated_at = ", kNowMillis),
                            " WHERE id = ? AND business_id = ?"),
                        position, id, business_id);
}

// True for soft-deleted categories as well. EXISTS yields one row of 0 or 1 in every case, so a
// missing category is false and not an empty result.
DbResult<bool> category_exists(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM categories WHERE id = ? AND business_id = ?)", id,
                                   business_id);
}

// --- items ---------------------------------------------------------------------

DbResult<std::optional<ItemRow>> find_item(db::Connection& conn, std::string_view id, std::string_view business_id,
                                           bool live_only) {
    // The price and active flag are the item's own here; find_item_at_outlet gives those that hold
    // at an outlet.
    std::string s = plain_item_select() + "WHERE i.id = ? AND i.business_id = ?";
    if (live_only) s += " AND i.deleted_at IS NULL";
    return conn.query_one<ItemRow>(s, id, business_id);
}

DbResult<std::optional<bool>> item_in_business(db::Connection& conn, std::string_view id,
                                               std::string_view business_id) {
    // Three answers: empty when no item has the id, false when it belongs to another business,
    // true when it is this one's. The business is bound first because its placeholder stands in
    // the select list, ahead of the WHERE. Soft-deleted items are answered for too.
    return conn.query_one<bool>("SELECT business_id = ? FROM items WHERE id = ?", business_id, id);
}

DbResult<std::optional<ItemRow>> find_item_at_outlet(db::Connection& conn, std::string_view id,
                                                     std::string_view business_id,
                                                     const std::optional<std::string>& outlet_id) {
    // The outlet is bound first, for the join. Without an outlet the join compares with NULL and
    // matches nothing, so the item's own price and flag come back and the item is still found.
    return conn.query_one<ItemRow>(outlet_item_select() +
                                       "WHERE i.id = ? AND i.business_id = ? AND i.deleted_at IS NULL",
                                   outlet_id, id, business_id);
}

// Unlike category_exists, this leaves soft-deleted rows out, so a deleted item cannot be taken for
// one that can still be used.
DbResult<bool> live_item_exists(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.query_scalar<bool>(
        "SELECT EXISTS(SELECT 1 FROM items WHERE id = ? AND business_id = ? AND deleted_at IS NULL)", id, business_id);
}

DbResult<void> insert_item(db::Connection& conn, std::string_view id, std::string_view business_id,
                           const CreateItemRequest& b) {
    // An empty category id means no category and is stored as NULL; stored as "", it would be an
    // id that no category answers to.
    std::optional<std::string> category = b.category_id;
    if (category && category->empty()) category.reset();
    // Binding is by position, so the columns and the values must be kept in the same order;
    // count_at_close comes last here, not beside daily_item as in the select. Absent fields with a
    // value_or get the default written out here, such as a tax rate of 0, while fields passed as
    // they are, such as mrp, go in as given.
    auto r = conn.execute(
        "INSERT INTO items (id, business_id, category_id, name, description, base_price, mrp, tax_rate, tax_category, "
        "tax_inclusive, active, image_path, item_code, barcode, hsn_code, rack_location, is_vegetarian, is_bestseller, "
        "display_order, daily_item, allow_oversell, unit, is_raw_material, increment, cost_price, count_at_close) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, business_id, category, b.name, b.description, b.base_price, b.mrp, b.tax_rate.value_or(0.0),
        b.tax_category.value_or("Food"), b.tax_inclusive.value_or(true), b.active.value_or(true), b.image_path,
        b.item_code, b.barcode, b.hsn_code, b.rack_location, b.is_vegetarian.value_or(true),
        b.is_bestseller.value_or(false), b.display_order, b.daily_item.value_or(false), b.allow_oversell,
        b.unit.value_or("pcs"), b.is_raw_material.value_or(false), b.increment.value_or(1.0),
        b.cost_price.value_or(0.0), b.count_at_close.value_or(false));
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// One fixed statement: a column whose field is absent keeps its value
// (IIF(given, new, old)), so every combination of fields shares one
// prepared statement and every value is bound.
DbResult<std::int64_t> update_item(db::Connection& conn, std::string_view id, std::string_view business_id,
                                   const UpdateItemRequest& b, bool allow_oversell_null, std::string_view updated_at) {
    std::optional<std::string> category;  // "" leaves the category: NULL
    if (b.category_id && !b.category_id->empty()) category = *b.category_id;
    // An absent field alone cannot say whether to keep the stored value or clear it, so
    // allow_oversell_null says it. With the field absent and the flag true, ?39 is true and ?40 is
    // NULL, which clears the column; with both absent, ?39 is false and the column is kept.
    const bool oversell_given = b.allow_oversell.has_value() || allow_oversell_null;
    const std::optional<bool> oversell = b.allow_oversell;
    // The arguments go in pairs: the odd number says whether the field was given, the even one is
    // its value. With no name, ?1 is false and the stored name stays; a category id of "" makes ?3
    // true and ?4 NULL, which clears the category. One argument too many or too few shifts every
    // pair after it. The update time is the caller's and is set even when no field is given.
    return conn.execute(
        "UPDATE items SET "
        "name = IIF(?1, ?2, name), category_id = IIF(?3, ?4, category_id), "
        "description = IIF(?5, ?6, description), base_price = IIF(?7, ?8, base_price), mrp = IIF(?9, ?10, mrp), "
        "tax_rate = IIF(?11, ?12, tax_rate), tax_category = IIF(?13, ?14, tax_category), "
        "tax_inclusive = IIF(?15, ?16, tax_inclusive), active = IIF(?17, ?18, active), "
        "image_path = IIF(?19, ?20, image_path), item_code = IIF(?21, ?22, item_code), "
        "barcode = IIF(?23, ?24, barcode), hsn_code = IIF(?25, ?26, hsn_code), "
        "rack_location = IIF(?27, ?28, rack_location), is_vegetarian = IIF(?29, ?30, is_vegetarian), "
        "is_bestseller = IIF(?31, ?32, is_bestseller), display_order = IIF(?33, ?34, display_order), "
        "daily_item = IIF(?35, ?36, daily_item), count_at_close = IIF(?37, ?38, count_at_close), "
        "allow_oversell = IIF(?39, ?40, allow_oversell), unit = IIF(?41, ?42, unit), "
        "is_raw_material = IIF(?43, ?44, is_raw_material), increment = IIF(?45, ?46, increment), "
        "cost_price = IIF(?47, ?48, cost_price), updated_at = ?49 WHERE id = ?50 AND business_id = ?51",
        b.name.has_value(), b.name, b.category_id.has_value(), category, b.description.has_value(), b.description,
        b.base_price.has_value(), b.base_price, b.mrp.has_value(), b.mrp, b.tax_rate.has_value(), b.tax_rate,
        b.tax_category.has_value(), b.tax_category, b.tax_inclusive.has_value(), b.tax_inclusive, b.active.has_value(),
        b.active, b.image_path.has_value(), b.image_path, b.item_code.has_value(), b.item_code, b.barcode.has_value(),
        b.barcode, b.hsn_code.has_value(), b.hsn_code, b.rack_location.has_value(), b.rack_location,
        b.is_vegetarian.has_value(), b.is_vegetarian, b.is_bestseller.has_value(), b.is_bestseller,
        b.display_order.has_value(), b.display_order, b.daily_item.has_value(), b.daily_item,
        b.count_at_close.has_value(), b.count_at_close, oversell_given, oversell, b.unit.has_value(), b.unit,
        b.is_raw_material.has_value(), b.is_raw_material, b.increment.has_value(), b.increment,
        b.cost_price.has_value(), b.cost_price, updated_at, id, business_id);
}

DbResult<std::int64_t> soft_delete_item(db::Connection& conn, std::string_view id, std::string_view business_id) {
    // Only the item's row is stamped; its variants, add-ons and overrides stay in their tables,
    // still tied to the item id.
    return conn.execute(sql(sql("UPDATE items SET deleted_at = ", kNowMillis), " WHERE id = ? AND business_id = ?"), id,
                        business_id);
}

DbResult<ItemPage> list_items(db::Connection& conn, std::string_view business_id,
                              const std::optional<std::string>& outlet_id, const ItemListParams& p,
                              const std::optional<Paging>& paging) {
    // Numbered parameters: ?1 the outlet, ?2 the business, ?3 the category
    // when that filter is on, then the search pattern (bound once, used
    // twice), then the paging numbers. One text per combination of filters.
    const bool by_category = p.category_id && !p.category_id->empty();
    // An empty search text counts as no search, as an empty category id counts as no category
    // filter.
    const bool by_search = p.search && !p.search->empty();
    // Holds the highest parameter number in use, starting at 2 for the outlet and the business.
    // With both filters, the category is ?3, the pattern ?4, the limit ?5 and the offset ?6; with
    // a search alone, the pattern is ?3, the limit ?4 and the offset ?5.
    int next = 2;
    std::string final_where = "WHERE i.business_id = ?2 AND i.deleted_at IS NULL";
    if (by_category) final_where += " AND i.category_id = ?" + std::to_string(++next);
    // raw_only wins over include_raw. With neither set, raw materials are left out of the list.
    if (p.raw_only.value_or(false)) final_where += " AND i.is_raw_material = 1";
    else if (!p.include_raw.value_or(false)) final_where += " AND i.is_raw_material = 0";
    if (by_search) {
        const std::string n = std::to_string(++next);
        // Lowering both sides makes the match ignore case for ASCII letters. An item without a
        // code gives NULL on the right of the OR, which still leaves a match on the name true.
        final_where += " AND (LOWER(i.name) LIKE LOWER(?" + n + ") OR LOWER(i.item_code) LIKE LOWER(?" + n + "))";
    }
    // The count uses this same join although it reads nothing from it, so that ?1 means the outlet
    // in both texts and both take the same leading arguments. The pair of item and outlet is
    // unique in item_outlets, so the join cannot list or count an item twice.
    const std::string from = "FROM items i LEFT JOIN item_outlets io ON i.id = io.item_id AND io.outlet_id = ?1 ";
    std::string order = " ORDER BY i.display_order ASC, i.name ASC";
    // The requested sort only picks one of the fixed clauses and never enters the SQL itself; a
    // name not known here keeps the default order.
    const std::string sort = p.sort_by.value_or("");
    if (sort == "name" || sort == "name_asc") order = " ORDER BY i.name ASC";
    else if (sort == "name_desc") order = " ORDER BY i.name DESC";
    else if (sort == "display_order_desc") order = " ORDER BY i.display_order DESC, i.name ASC";

    // Price and active flag are resolved at the outlet as in outlet_item_select, but with the
    // outlet as ?1, since the other parameters are numbered too.
    std::string select = item_columns("COALESCE(io.is_active, i.active) != 0",
                                      "COALESCE(io.price_override, i.base_price)") +
                         from + final_where + order;
    const std::string count = "SELECT COUNT(*) " + from + final_where;
    // Added after the count's text is made, so the total covers all matching items and not just
    // one page. These two numbers must come last, as the calls below bind them last.
    if (paging) select += " LIMIT ?" + std::to_string(next + 1) + " OFFSET ?" + std::to_string(next + 2);

    // The percent signs let the text match anywhere: a search for "tea" finds "Iced Tea".
    const std::optional<std::string> pattern = by_search ? std::optional<std::string>("%" + *p.search + "%")
                                                         : std::nullopt;
    ItemPage page;
    // The number of arguments is fixed at compile time, so each combination of filters needs its
    // own call. Each branch must bind just what the text holds, in numbered order: outlet,
    // business, then category, then pattern.
    auto run_count = [&]() -> DbResult<std::int64_t> {
        if (by_category && by_search)
            return conn.query_scalar<std::int64_t>(count, outlet_id, business_id, *p.category_id, *pattern);
        if (by_category) return conn.query_scalar<std::int64_t>(count, outlet_id, business_id, *p.category_id);
        if (by_search) return conn.query_scalar<std::int64_t>(count, outlet_id, business_id, *pattern);
        return conn.query_scalar<std::int64_t>(count, outlet_id, business_id);
    };
    // The total is only part of a paged reply.
    if (paging) {
        // Counted before the rows are read, by a statement of its own; the total and the page are
        // sure to agree only if nothing writes in between. Without paging, the count is not run
        // and page.total keeps its initial value.
        auto total = run_count();
        if (!total) return std::unexpected(std::move(total.error()));
        page.total = *total;
    }

    DbResult<std::vector<ItemRow>> rows;
    // The zeros are placeholders only: without paging the text has no LIMIT and neither number is
    // bound.
    const std::int64_t limit = paging ? paging->limit : 0;
    const std::int64_t offset = paging ? paging->offset : 0;
    // The same four combinations as in run_count, with the limit and offset added at the end. A
    // new filter has to be added to the text, to run_count and to both halves here.
    if (paging) {
        if (by_category && by_search)
            rows = conn.query_all<ItemRow>(select, outlet_id, business_id, *p.category_id, *pattern, limit, offset);
        else if (by_category)
            rows = conn.query_all<ItemRow>(select, outlet_id, business_id, *p.category_id, limit, offset);
        else if (by_search) rows = conn.query_all<ItemRow>(select, outlet_id, business_id, *pattern, limit, offset);
        else rows = conn.query_all<ItemRow>(select, outlet_id, business_id, limit, offset);
    } else {
        // Without paging the text ends at the ORDER BY, so these calls bind the filters alone.
        if (by_category && by_search)
            rows = conn.query_all<ItemRow>(select, outlet_id, business_id, *p.category_id, *pattern);
        else if (by_category) rows = conn.query_all<ItemRow>(select, outlet_id, business_id, *p.category_id);
        else if (by_search) rows = conn.query_all<ItemRow>(select, outlet_id, business_id, *pattern);
        else rows = conn.query_all<ItemRow>(select, outlet_id, business_id);
    }
    if (!rows) return std::unexpected(std::move(rows.error()));
    page.rows = std::move(*rows);
    return page;
}

// The version is one row for the whole database, not one for each business. If that row is absent
// the result is empty, not an error.
DbResult<std::optional<MenuVersion>> menu_version(db::Connection& conn) {
    return conn.query_one<MenuVersion>("SELECT epoch, version FROM menu_version WHERE id = 1");
}

// The one store of kept versions in the process, made on first use and shared by every caller
// through the reference.
db::KeptValues<std::optional<MenuVersion>>& kept_menu_versions() {
    static db::KeptValues<std::optional<MenuVersion>> kept(4);
    return kept;
}

DbResult<std::optional<MenuVersion>> kept_menu_version(db::DbPool& pool, db::Connection& conn) {
    // The key is a fixed one, because there is only one version to keep in each database. The
    // lambda hands the store menu_version as the way to read the value from the connection.
    return kept_menu_versions().get(pool, conn, "", [](db::Connection& c) { return menu_version(c); });
}

std::optional<MenuVersion> kept_menu_version_now(const db::DbPool& pool) {
    // Not a recursion: the second argument selects the overload that passes the kept version to a
    // function. The function given here returns the version unchanged, so the caller gets its own
    // copy.
    return kept_menu_version_now(pool, [](const MenuVersion& version) { return version; });
}

// Hands out 1 to a business with no sequence yet, then 2, 3 and so on. The insert, the increment
// and the read are one statement, so two callers cannot get the same number. If the surrounding
// transaction rolls back, the number goes back with it and is given again.
DbResult<std::int64_t> next_barcode_number(db::Connection& conn, std::string_view business_id) {
    return conn.query_scalar<std::int64_t>(
        "INSERT INTO barcode_sequences (business_id, next_value) VALUES (?, 1) "
        "ON CONFLICT(business_id) DO UPDATE SET next_value = next_value + 1 RETURNING next_value",
        business_id);
}

// --- variants and add-ons ------------------------------------------------------

template <typename Row>
DbResult<std::vector<Row>> list_options(db::Connection& conn, const OptionTable& t, std::string_view item_id,
                                        std::string_view business_id) {
    // An update leaves the rowid alone, so renaming or repricing an option does not move it in the
    // list. Inactive options are listed too.
    return conn.query_all<Row>(option_columns(t) + " WHERE item_id = ? AND business_id = ? ORDER BY rowid", item_id,
                               business_id);
}

// Reads the options of many items in one query, to save one query for each item. There is no
// business filter, so the ids must already come from the right business. Rows come in rowid order,
// not grouped by item or in the order of the ids, so the caller sorts them to their items. An
// empty list returns at once.
template <typename Row>
DbResult<std::vector<Row>> options_of_items(db::Connection& conn, const OptionTable& t,
                                            const std::vector<std::string>& item_ids) {
    if (item_ids.empty()) return std::vector<Row>{};
    return conn.query_all<Row>(option_columns(t) + " WHERE item_id IN (SELECT value FROM json_each(?)) ORDER BY rowid",
                               ids_json(item_ids));
}

// Without a business id the option is looked up by id alone, whoever owns it; a caller that needs
// it to be a given business's must pass the id or check the row.
template <typename Row>
DbResult<std::optional<Row>> find_option(db::Connection& conn, const OptionTable& t, std::string_view id,
                                         std::optional<std::string_view> business_id) {
    if (business_id)
        return conn.query_one<Row>(option_columns(t) + " WHERE id = ? AND business_id = ?", id, *business_id);
    return conn.query_one<Row>(option_columns(t) + " WHERE id = ?", id);
}

DbResult<std::optional<bool>> option_in_business(db::Connection& conn, const OptionTable& t, std::string_view id,
                                                 std::string_view business_id,
                                                 std::optional<std::string_view> item_id) {
    // The table name is one of the two fixed ones, never request text.
    const std::string from = " FROM " + std::string(t.table) + " WHERE id = ?";
    // The placeholders in the select list come before the one in the WHERE, so the option's id is
    // bound last. False then means the wrong business or the wrong item: an option of this
    // business under another item gives false. An id not in the table gives an empty result.
    if (item_id)
        return conn.query_one<bool>("SELECT business_id = ? AND item_id = ?" + from, business_id, *item_id, id);
    return conn.query_one<bool>("SELECT business_id = ?" + from, business_id, id);
}

// The template bodies live in this source file, so code elsewhere can link only to the row types
// instantiated here. A further row type needs its own three instantiations.
template DbResult<std::vector<ItemVariant>> list_options<ItemVariant>(db::Connection&, const OptionTable&,
                                                                      std::string_view, std::string_view);
template DbResult<std::vector<ItemVariant>> options_of_items<ItemVariant>(db::Connection&, const OptionTable&,
                                                                          const std::vector<std::string>&);
template DbResult<std::optional<ItemVariant>> find_option<ItemVariant>(db::Connection&, const OptionTable&,
                                                                       std::string_view,
                                                                       std::optional<std::string_view>);
template DbResult<std::vector<ItemAddon>> list_options<ItemAddon>(db::Connection&, const OptionTable&, std::string_view,
                                                                  std::string_view);
template DbResult<std::vector<ItemAddon>> options_of_items<ItemAddon>(db::Connection&, const OptionTable&,
                                                                      const std::vector<std::string>&);
template DbResult<std::optional<ItemAddon>> find_option<ItemAddon>(db::Connection&, const OptionTable&,
                                                                   std::string_view, std::optional<std::string_view>);

// Inactive variants count as well. With modifiers of 0, -10 and 25 the result is -10; an item
// without variants gives an empty optional, which is not the same as a lowest modifier of 0.
DbResult<std::optional<double>> lowest_variant_modifier(db::Connection& conn, std::string_view item_id,
                                                        std::string_view business_id) {
    return conn.query_scalar<std::optional<double>>(
        "SELECT MIN(price_modifier) FROM item_variants WHERE item_id = ? AND business_id = ?", item_id, business_id);
}

DbResult<void> insert_option(db::Connection& conn, const OptionTable& t, std::string_view id,
                             std::string_view business_id, std::string_view item_id, const OptionValues& v) {
    // Only the two names go through the format; every value is bound. Inserting a default option
    // does not clear the flag on the item's others, which is what make_default_option is for.
    auto r = conn.execute(fmt::format("INSERT INTO {} (id, business_id, item_id, name, {}, active, is_default) "
                                      "VALUES (?, ?, ?, ?, ?, ?, ?)",
                                      t.table, t.price),
                          id, business_id, item_id, v.name, v.price, v.active, v.is_default);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Writes all four values every time, so the caller must fill in the stored ones for whatever
// should stay. Only this row is touched: setting is_default here leaves the item's other options
// as they are.
DbResult<std::int64_t> update_option(db::Connection& conn, const OptionTable& t, std::string_view id,
                                     std::string_view business_id, const OptionValues& v) {
    return conn.execute(fmt::format("UPDATE {} SET name = ?, {} = ?, active = ?, is_default = ?, updated_at = {} "
                                    "WHERE id = ? AND business_id = ?",
                                    t.table, t.price, kNowMillis),
                        v.name, v.price, v.active, v.is_default, id, business_id);
}

DbResult<void> make_default_option(db::Connection& conn, const OptionTable& t, std::string_view item_id,
                                   std::string_view id, std::string_view business_id) {
    // The flag is cleared on all the item's options before it is set on one; the other way round,
    // the clearing would take the new default too. Every option of the item gets a new update
    // time, even those that were not the default.
    auto cleared = conn.execute(
        fmt::format("UPDATE {} SET is_default = 0, updated_at = {} WHERE item_id = ? AND business_id = ?", t.table,
                    kNowMillis),
        item_id, business_id);
    if (!cleared) return std::unexpected(std::move(cleared.error()));
    // This finds the option by id and business, not by item, and a miss is not reported, so the
    // caller must know that the id is one of this item's. It should run in one transaction with
    // the clearing, or a failure here leaves the item with no default.
    auto set = conn.execute(
        fmt::format("UPDATE {} SET is_default = 1, updated_at = {} WHERE id = ? AND business_id = ?", t.table,
                    kNowMillis),
        id, business_id);
    if (!set) return std::unexpected(std::move(set.error()));
    return {};
}

DbResult<std::int64_t> delete_option(db::Connection& conn, const OptionTable& t, std::string_view id,
                                     std::string_view business_id) {
    // Options are really deleted, not stamped as items are, so there is no live filter in their
    // queries. A count of 0 means the business has no such option.
    return conn.execute(fmt::format("DELETE FROM {} WHERE id = ? AND business_id = ?", t.table), id, business_id);
}

// --- modifiers -----------------------------------------------------------------

DbResult<std::vector<ItemModifier>> list_modifiers(db::Connection& conn, std::string_view business_id) {
    // The sort uses the column as selected, where a NULL order has become 0; such modifiers sort
    // among those with order 0 and then by name.
    return conn.query_all<ItemModifier>(
        sql(kModifierColumns, " WHERE business_id = ? ORDER BY display_order ASC, name ASC"), business_id);
}

DbResult<std::optional<ItemModifier>> find_modifier(db::Connection& conn, std::string_view id,
                                                    std::optional<std::string_view> business_id) {
    // As in find_option, leaving out the business id searches by id alone.
    if (business_id)
        return conn.query_one<ItemModifier>(sql(kModifierColumns, " WHERE id = ? AND business_id = ?"), id,
                                            *business_id);
    return conn.query_one<ItemModifier>(sql(kModifierColumns, " WHERE id = ?"), id);
}

DbResult<void> insert_modifier(db::Connection& conn, std::string_view id, std::string_view business_id,
                               const CreateModifierRequest& b) {
    // A modifier given no order gets 0, and one given no flag is active. The times are left to the
    // table.
    auto r = conn.execute(
        "INSERT INTO item_modifiers (id, business_id, name, display_order, active) VALUES (?, ?, ?, ?, ?)", id,
        business_id, b.name, b.display_order.value_or(0), b.active.value_or(true));
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Takes the create request, so this is a full overwrite and not a partial edit: a modifier with
// order 7 goes back to 0 when the request has no order, and an inactive one becomes active when it
// has no flag.
DbResult<std::int64_t> update_modifier(db::Connection& conn, std::string_view id, std::string_view business_id,
                                       const CreateModifierRequest& b) {
    return conn.execute(sql(sql("UPDATE item_modifiers SET name = ?, display_order = ?, active = ?, updated_at = ",
                                kNowMillis),
                            " WHERE id = ? AND business_id = ?"),
                        b.name, b.display_order.value_or(0), b.active.value_or(true), id, business_id);
}

DbResult<std::int64_t> delete_modifier(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.execute("DELETE FROM item_modifiers WHERE id = ? AND business_id = ?", id, business_id);
}

// --- per-outlet overrides ------------------------------------------------------

DbResult<std::vector<ItemOutletOverride>> list_item_outlets(db::Connection& conn, std::string_view item_id,
                                                            std::string_view business_id,
                                                            const std::optional<std::string>& bound_outlet) {
    // Starts from the outlets, so each outlet of the business gives a row even without an
    // override; it then reads as active with no price of its own. The item id is bound twice, once
    // to fill the column and once for the join, and the item itself is not looked up, so the
    // caller must check it. A NULL bound_outlet lifts the last filter; a set one narrows the list
    // to that outlet.
    return conn.query_all<ItemOutletOverride>(
        "SELECT ? AS item_id, o.id AS outlet_id, o.name AS outlet_name, COALESCE(io.is_active, 1) != 0 AS is_active, "
        "io.price_override AS price_override FROM outlets o "
        "LEFT JOIN item_outlets io ON io.item_id = ? AND io.outlet_id = o.id "
        "WHERE o.business_id = ? AND (? IS NULL OR o.id = ?) ORDER BY o.name ASC",
        item_id, item_id, business_id, bound_outlet, bound_outlet);
}

// The override table has no business column in these statements, so this is the check to make on
// the outlet before writing or deleting one.
DbResult<bool> outlet_of_business(db::Connection& conn, std::string_view outlet_id, std::string_view business_id) {
    return conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM outlets WHERE id = ? AND business_id = ?)", outlet_id,
                                   business_id);
}

// Neither id is checked against a business here; the caller does that first. Both values are
// overwritten together, so a request without a price removes a stored override price even if only
// the active flag was meant to change.
DbResult<void> upsert_item_outlet(db::Connection& conn, std::string_view item_id, std::string_view outlet_id,
                                  const UpsertOutletOverrideRequest& b) {
    // `excluded` is the row that the insert would have added, so the update takes the same values
    // without binding them again. The conflict clause depends on a unique key over item_id and
    // outlet_id.
    auto r = conn.execute(
        sql(sql("INSERT INTO item_outlets (item_id, outlet_id, is_active, price_override, updated_at) "
                "VALUES (?, ?, ?, ?, ",
                kNowMillis),
            ") ON CONFLICT(item_id, outlet_id) DO UPDATE SET is_active = excluded.is_active, "
            "price_override = excluded.price_override, updated_at = excluded.updated_at"),
        item_id, outlet_id, b.is_active, b.price_override);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

DbResult<std::int64_t> delete_item_outlet(db::Connection& conn, std::string_view item_id, std::string_view outlet_id) {
    // With the row gone, the joins above find nothing for this outlet and the item's own price and
    // flag hold there again. A count of 0 means there was no override.
    return conn.execute("DELETE FROM item_outlets WHERE item_id = ? AND outlet_id = ?", item_id, outlet_id);
}

}  // namespace plivon::catalogue::store

namespace plivon::catalogue {
namespace {

// The outcome of one write, its count of changed rows left out.
std::expected<void, db::DbError> written(std::expected<std::int64_t, db::DbError> r) {
    // A write that changed no row counts as done, so this suits only writes whose caller does not
    // need to know whether a row was found.
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// What a pulled row's newer-wins upsert into <table> did.
template <class Record>
std::expected<outbox::Merged, db::DbError> pulled(db::Connection& conn, std::string_view table, const Record& r,
                                                  std::expected<db::Connection::Upserted, db::DbError> done) {
    // The upsert has already run when this is called; only its result is read here. A failure is
    // passed on before the outcome is worked out, since there would be nothing to judge.
    if (!done) return std::unexpected(std::move(done.error()));
    return common::newer_outcome(conn, *done, table, r.id, r.business_id);
}

// Any value other than the two tested reads as the item table. A new override table has to be
// added here, in parent_table_of, in statements_of and in pulled_override_owners, or its rows
// would go to the items' table.
std::string_view name_of(OverrideTable table) {
    if (table == OverrideTable::variant_outlets) return "variant_outlets";
    if (table == OverrideTable::addon_outlets) return "addon_outlets";
    return "item_outlets";
}

// The table of an override's parent row.
std::string_view parent_table_of(OverrideTable table) {
    if (table == OverrideTable::variant_outlets) return "item_variants";
    if (table == OverrideTable::addon_outlets) return "item_addons";
    return "items";
}

}  // namespace

std::expected<void, db::DbError> import_category(db::Connection& conn, std::string_view id,
                                                 std::string_view business_id, std::string_view name,
                                                 std::int64_t display_order) {
    // Imported categories start active, with no printer group. The id is not looked up first, so
    // one already in the table comes back as an error.
    return written(
        conn.execute("INSERT INTO categories (id, business_id, name, display_order, active) VALUES (?, ?, ?, ?, 1)", id,
                     business_id, name, display_order));
}

// Leaves the name, category and active flag of the stored item alone. The barcode is an argument
// of its own and is written in every case, so an empty one clears the stored barcode; the caller
// passes the old one to keep it. The count tells whether the item was found.
std::expected<std::int64_t, db::DbError> import_update_item(db::Connection& conn, std::string_view id,
                                                            std::string_view business_id, const ImportedItem& item,
                                                            const std::optional<std::string>& barcode) {
    return conn.execute(
        "UPDATE items SET description = ?, base_price = ?, mrp = ?, tax_rate = ?, tax_category = ?, "
        "tax_inclusive = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), barcode = ? "
        "WHERE id = ? AND business_id = ?",
        item.description, item.base_price, item.mrp, item.tax_rate, item.tax_category, item.tax_inclusive, barcode, id,
        business_id);
}

std::expected<void, db::DbError> import_insert_item(db::Connection& conn, std::string_view id,
                                                    std::string_view business_id,
                                                    const std::optional<std::string>& category_id,
                                                    const ImportedItem& item, const std::optional<std::string>& barcode,
                                                    std::string_view tax_category) {
    // The tax category is the one passed in, not the item's own as in the update, so the caller
    // settles a missing one before the insert. Columns not named, such as unit and is_vegetarian,
    // get the table's defaults and not those of insert_item.
    return written(conn.execute(
        "INSERT INTO items (id, business_id, category_id, name, description, base_price, mrp, barcode, tax_rate, "
        "tax_category, tax_inclusive, active) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
        id, business_id, category_id, item.name, item.description, item.base_price, item.mrp, barcode, item.tax_rate,
        tax_category, item.tax_inclusive));
}

std::expected<std::int64_t, db::DbError> import_update_variant(db::Connection& conn, std::string_view id,
                                                               double price_modifier) {
    // Finds the variant by id alone, so the id must come from a lookup already limited to the
    // business. The name and flags stay as stored.
    return conn.execute(
        "UPDATE item_variants SET price_modifier = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
        "WHERE id = ?",
        price_modifier, id);
}

std::expected<void, db::DbError> import_insert_variant(db::Connection& conn, std::string_view id,
                                                       std::string_view business_id, std::string_view item_id,
                                                       std::string_view name, double price_modifier) {
    // An imported variant is active and never the default, so it cannot compete with a default the
    // item already has.
    return written(
        conn.execute("INSERT INTO item_variants (id, business_id, item_id, name, price_modifier, active, is_default) "
                     "VALUES (?, ?, ?, ?, ?, 1, 0)",
                     id, business_id, item_id, name, price_modifier));
}

std::expected<std::int64_t, db::DbError> import_update_addon(db::Connection& conn, std::string_view id, double price) {
    // As with an imported variant, only the price and the update time change, and the id alone
    // picks the row.
    return conn.execute(
        "UPDATE item_addons SET price = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?", price, id);
}

std::expected<void, db::DbError> import_insert_addon(db::Connection& conn, std::string_view id,
                                                     std::string_view business_id, std::string_view item_id,
                                                     std::string_view name, double price) {
    // Unlike the variant's insert, this does not name is_default, so the table decides it.
    return written(conn.execute(
        "INSERT INTO item_addons (id, business_id, item_id, name, price, active) VALUES (?, ?, ?, ?, ?, 1)", id,
        business_id, item_id, name, price));
}

std::expected<outbox::Merged, db::DbError> merge_cloud_category(db::Connection& conn, const CloudCategory& c,
                                                                outbox::MergeMode mode) {
    if (mode == outbox::MergeMode::replace) {
        // The statement is built on the first call and kept for the life of the process, as in the
        // merges below. The row is not part of it; each call binds its own.
        static const auto replace = common::replace_insert<CloudCategory>({.table = "categories"});
        // The write is handed over as a callable, not run here, so the helper can look at the
        // stored row's id and business before the row is replaced. The empty list says that a
        // category names no parent row to check.
        return common::replace_guarded(conn, "categories", c.id.value_or(""), c.business_id.value_or(""), {},
                                       [&] { return common::write_row(conn, replace, c); });
    }
    // The tail is the condition under which a pulled row may overwrite the stored one; when it
    // does not hold, the stored row stays as it is, and pulled() works out what happened.
    static const auto newer = common::newer_upsert<CloudCategory>(
        {.table = "categories", .tail = common::pulled_row_wins("categories")});
    return pulled(conn, "categories", c, common::upsert_row(conn, newer, c));
}

std::expected<outbox::Merged, db::DbError> merge_cloud_item(db::Connection& conn, const CloudItem& i,
                                                            outbox::MergeMode mode) {
    if (mode == outbox::MergeMode::replace) {
        // An upsert and not a replacing insert as for categories: the item's variants, add-ons and
        // overrides refer to this row, so it is updated in place and not deleted first.
        static const auto replace = common::replace_upsert<CloudItem>({.table = "items"});
        return common::replace_guarded(conn, "items", i.id.value_or(""), i.business_id.value_or(""), {},
                                       [&] { return common::write_row(conn, replace, i); });
    }
    static const auto newer = common::newer_upsert<CloudItem>(
        {.table = "items", .tail = common::pulled_row_wins("items")});
    return pulled(conn, "items", i, common::upsert_row(conn, newer, i));
}

// A variant's and an add-on's replace is an upsert, never a delete and
// insert: deleting one takes every outlet's overrides of it with it (ON
// DELETE CASCADE), and the snapshot being written is one outlet's. Nor may
// the item it names be another business's.
std::expected<outbox::Merged, db::DbError> merge_cloud_variant(db::Connection& conn, const CloudVariant& v,
                                                               outbox::MergeMode mode) {
    if (mode == outbox::MergeMode::replace) {
        static const auto replace = common::replace_upsert<CloudVariant>({.table = "item_variants"});
        // The list names the parent row to check together with the variant, here the item under
        // which it is filed.
        return common::replace_guarded(conn, "item_variants", v.id.value_or(""), v.business_id.value_or(""),
                                       {{"items", v.item_id}}, [&] { return common::write_row(conn, replace, v); });
    }
    static const auto newer = common::newer_upsert<CloudVariant>(
        {.table = "item_variants", .tail = common::pulled_row_wins("item_variants")});
    return pulled(conn, "item_variants", v, common::upsert_row(conn, newer, v));
}

std::expected<outbox::Merged, db::DbError> merge_cloud_addon(db::Connection& conn, const CloudAddon& a,
                                                             outbox::MergeMode mode) {
    if (mode == outbox::MergeMode::replace) {
        static const auto replace = common::replace_upsert<CloudAddon>({.table = "item_addons"});
        // Carries the add-on's item for the same check as a variant's.
        return common::replace_guarded(conn, "item_addons", a.id.value_or(""), a.business_id.value_or(""),
                                       {{"items", a.item_id}}, [&] { return common::write_row(conn, replace, a); });
    }
    static const auto newer = common::newer_upsert<CloudAddon>(
        {.table = "item_addons", .tail = common::pulled_row_wins("item_addons")});
    return pulled(conn, "item_addons", a, common::upsert_row(conn, newer, a));
}

std::expected<outbox::Merged, db::DbError> merge_cloud_modifier(db::Connection& conn, const CloudModifier& m,
                                                                outbox::MergeMode mode) {
    if (mode == outbox::MergeMode::replace) {
        // A replacing insert will do here, as for a category: unlike variants and add-ons,
        // modifiers have no per-outlet override tables hanging from them.
        static const auto replace = common::replace_insert<CloudModifier>({.table = "item_modifiers"});
        return common::replace_guarded(conn, "item_modifiers", m.id.value_or(""), m.business_id.value_or(""), {},
                                       [&] { return common::write_row(conn, replace, m); });
    }
    static const auto newer = common::newer_upsert<CloudModifier>(
        {.table = "item_modifiers", .tail = common::pulled_row_wins("item_modifiers")});
    return pulled(conn, "item_modifiers", m, common::upsert_row(conn, newer, m));
}

namespace {

// An override table's statements: its parent's column, and the newer-wins
// rule through its parent and outlet.
struct OverrideStatements {
    // The mode is part of each statement's type, so the two cannot be mixed up when they are
    // passed on.
    common::CloudSql<CloudOverride, outbox::MergeMode::replace> replace;
    common::CloudSql<CloudOverride, outbox::MergeMode::newer> newer;
};

OverrideStatements override_statements(std::string_view table, std::string_view parent_table, std::string_view parent) {
    // One CloudOverride record serves three tables: its parent_id field is written to the column
    // named here, which is item_id, variant_id or addon_id.
    const common::CloudShape shape{.table = table, .renamed_field = "parent_id", .renamed_column = parent};
    common::CloudShape newer = shape;
    // An override row has no business of its own, so the condition is built through the parent
    // table and its key. The text is held in a local so that it lives until the return line has
    // built the statements from it.
    const std::string wins = common::pulled_row_wins(table, {.parent_table = parent_table, .parent_key = parent});
    newer.tail = wins;
    return {common::replace_insert<CloudOverride>(shape), common::newer_upsert<CloudOverride>(newer)};
}

// The first call builds the statements of all three tables, whichever one is asked for; later
// calls only choose. They are static, so the reference stays valid.
const OverrideStatements& statements_of(OverrideTable table) {
    static const OverrideStatements items = override_statements("item_outlets", "items", "item_id");
    static const OverrideStatements variants = override_statements("variant_outlets", "item_variants", "variant_id");
    static const OverrideStatements addons = override_statements("addon_outlets", "item_addons", "addon_id");
    if (table == OverrideTable::variant_outlets) return variants;
    if (table == OverrideTable::addon_outlets) return addons;
    return items;
}

}  // namespace

std::expected<outbox::Merged, db::DbError> merge_cloud_override(db::Connection& conn, OverrideTable table,
                                                                const CloudOverride& o, outbox::MergeMode mode) {
    const OverrideStatements& sql = statements_of(table);
    if (mode == outbox::MergeMode::replace) {
        // The override has its business through its parent and its outlet:
        // neither may be another business's.
        const std::string business = o.business_id.value_or("");
        // The parent is checked before the outlet, and the first refusal ends the merge with
        // nothing written. An id that is absent is skipped, since there is no row to look up.
        for (const common::NamedRow row :
             {common::NamedRow{parent_table_of(table), o.parent_id}, common::NamedRow{"outlets", o.outlet_id}}) {
            if (!row.id) continue;
            auto refused = common::replace_refusal(conn, row.table, *row.id, business);
            if (!refused) return std::unexpected(std::move(refused.error()));
            // Two layers are unwrapped: the outer one held a database error, dealt with above, and
            // the inner one is set only when the row is refused. A row that passes goes on to the
            // next check.
            if (*refused) return **refused;
        }
        if (auto done = common::execute_row(conn, sql.replace, o); !done) {
            return std::unexpected(std::move(done.error()));
        }
        // The replace reads nothing of the override it replaces.
        return outbox::Merged::of(outbox::Merged::Change::inserted);
    }
    // The override's business was checked through its parent and outlet
    // before: a row the statement left alone is one as new as it or newer.
    auto done = common::upsert_row(conn, sql.newer, o);
    if (!done) return std::unexpected(std::move(done.error()));
    // No id and no business are passed, because an override has neither; the outcome then rests on
    // what the upsert reported.
    return common::newer_outcome(conn, *done, name_of(table), std::nullopt, std::nullopt);
}

std::expected<PulledOverrideOwners, db::DbError> pulled_override_owners(db::Connection& conn, OverrideTable table,
                                                                        std::string_view parent_id,
                                                                        std::string_view outlet_id) {
    // Starts with the item's query, which stands unless one of the two tests below changes it. The
    // texts are whole literals, so no table name is joined in.
    std::string_view parent_sql = "SELECT business_id FROM items WHERE id = ?";
    if (table == OverrideTable::variant_outlets) parent_sql = "SELECT business_id FROM item_variants WHERE id = ?";
    if (table == OverrideTable::addon_outlets) parent_sql = "SELECT business_id FROM item_addons WHERE id = ?";
    // The result has two layers: the outer is empty when there is no such row, the inner when its
    // business is NULL.
    auto parent = conn.query_one<std::optional<std::string>>(parent_sql, parent_id);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto outlet = conn.query_one<std::optional<std::string>>("SELECT business_id FROM outlets WHERE id = ?", outlet_id);
    if (!outlet) return std::unexpected(std::move(outlet.error()));
    // Both layers fold into one, so a missing row and a row without a business read alike as no
    // owner; the caller cannot tell them apart from this.
    return PulledOverrideOwners{parent->value_or(std::nullopt), outlet->value_or(std::nullopt)};
}

std::expected<void, db::DbError> delete_children_not_carried(db::Connection& conn, std::string_view item_ids,
                                                             std::string_view variant_ids, std::string_view addon_ids) {
    // With variants v1 and v2 stored under a named item and only v1 carried, v2 is deleted. An
    // empty carried array deletes all variants of the named items; items not named lose nothing.
    // The arrays must hold no null: NOT IN a list with a NULL is never true, so nothing would be
    // deleted.
    if (auto r = conn.execute(
            "DELETE FROM item_variants WHERE item_id IN (SELECT value FROM json_each(?)) AND id NOT IN "
            "(SELECT value FROM json_each(?))",
            item_ids, variant_ids);
        !r) {
        return std::unexpected(r.error());
    }
    // The same rule for add-ons. If this fails, the variants are already deleted, so both belong
    // in one transaction.
    return written(
        conn.execute("DELETE FROM item_addons WHERE item_id IN (SELECT value FROM json_each(?)) AND id NOT IN "
                     "(SELECT value FROM json_each(?))",
                     item_ids, addon_ids));
}

std::expected<void, db::DbError> delete_outlet_overrides(db::Connection& conn, std::string_view outlet_id) {
    // One statement for each override table, stopping at the first failure, so a partial clearing
    // is undone only by the caller's rollback. The items, variants and add-ons themselves stay,
    // and so do the overrides of other outlets.
    if (auto r = conn.execute("DELETE FROM item_outlets WHERE outlet_id = ?", outlet_id); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = conn.execute("DELETE FROM variant_outlets WHERE outlet_id = ?", outlet_id); !r) {
        return std::unexpected(r.error());
    }
    // Succeeds even when the outlet had no overrides at all, since the counts are dropped; running
    // it again does no harm.
    return written(conn.execute("DELETE FROM addon_outlets WHERE outlet_id = ?", outlet_id));
}

}  // namespace plivon::catalogue
