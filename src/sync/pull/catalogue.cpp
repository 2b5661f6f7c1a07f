// The catalogue arms of the pull: expense categories, suppliers, categories,
// items with their variants, add-ons and modifiers, the per-outlet
// overrides, the availability rows and the item-supplier links. Each reads
// its row by the pull's value rules and hands the values, in the order of
// its owner's statement, to the owner's merge; the owners hold the SQL.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "areas/availability/service.hpp"
#include "areas/catalogue/service.hpp"
#include "areas/petty_cash/service.hpp"
#include "areas/suppliers/service.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "sync/pull/arms.hpp"
#include "sync/pull/convert.hpp"

namespace plivon::sync::pull {
namespace {

ArmResult arm_result(const std::expected<void, db::DbError>& r) {
    if (r) return {};
    return std::unexpected(r.error().text());
}

// A row of a table keyed on `id` must carry its id as a string: without one
// its conflict clause could never match, and every pull would add a copy.
std::optional<ArmResult> missing_key(const nlohmann::json& row, std::string_view key) {
    if (text_of(row, key)) return std::nullopt;
    return ArmResult(std::unexpected("the row has no string \"" + std::string(key) + "\""));
}

// The part of a time text before its first "T" or blank.
std::optional<std::string> stock_date_part(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto cut = text->find_first_of("T ");
    return cut == std::string::npos ? *text : text->substr(0, cut);
}

ArmResult expense_category(db::Connection& tx, const nlohmann::json& r) {
    if (auto refused = missing_key(r, "id")) return *refused;
    return arm_result(petty_cash::merge_pulled_expense_category(
        tx, {text_value(r, "id"), text_value(r, "business_id"), text_value(r, "name"), text_value(r, "account_code"),
             integer_value(r, "display_order", 0), text_value(r, "created_at"), text_value(r, "updated_at"),
             text_value(r, "deleted_at")}));
}

ArmResult supplier(db::Connection& tx, const nlohmann::json& r) {
    if (auto refused = missing_key(r, "id")) return *refused;
    return arm_result(suppliers::merge_pulled_supplier(tx, {text_value(r, "id"), text_value(r, "business_id"),
                                                            text_value(r, "name"), bool_value(r, "active", 1),
                                                            text_value(r, "created_at"), text_value(r, "updated_at")}));
}

ArmResult category(db::Connection& tx, const nlohmann::json& r) {
    if (auto refused = missing_key(r, "id")) return *refused;
    return arm_result(catalogue::merge_pulled_category(
        tx, {text_value(r, "id"), text_value(r, "business_id"), text_value(r, "name"),
             integer_value(r, "display_order", 0), bool_value(r, "active", 1), text_value(r, "printer_group_id"),
             text_value(r, "created_at"), text_value(r, "updated_at"), text_value(r, "deleted_at")}));
}

ArmResult item(db::Connection& tx, const nlohmann::json& r) {
    if (auto refused = missing_key(r, "id")) return *refused;
    return arm_result(catalogue::merge_pulled_item(tx, {text_value(r, "id"),
                                                        text_value(r, "business_id"),
                                                        text_value(r, "category_id"),
                                                        text_value(r, "name"),
                                                        text_value(r, "description"),
                                                        real_value(r, "base_price", 0.0),
                                                        real_value(r, "mrp", std::nullopt),
                                                        real_value(r, "tax_rate", 0.0),
                                                        text_value_or(r, "tax_category", "Food"),
                                                        bool_value(r, "tax_inclusive", 1),
                                                        bool_value(r, "active", 1),
                                                        text_value(r, "image_path"),
                                                        text_value(r, "item_code"),
                                                        text_value(r, "barcode"),
                                                        text_value(r, "hsn_code"),
                                                        text_value(r, "rack_location"),
                                                        bool_value(r, "is_vegetarian", 1),
                                                        bool_value(r, "is_bestseller", 0),
                                                        integer_value(r, "display_order", std::nullopt),
                                                        bool_value(r, "daily_item", 0),
                                                        bool_value(r, "allow_oversell", std::nullopt),
                                                        text_value_or(r, "unit", "pcs"),
                                                        bool_value(r, "is_raw_material", 0),
                                                        real_value(r, "increment", 1.0),
                                                        real_value(r, "total_recipe_cost", std::nullopt),
                                                        real_value(r, "cost_price", 0.0),
                                                        text_value(r, "created_at"),
                                                        text_value(r, "updated_at"),
                                                        text_value(r, "deleted_at"),
                                                        bool_value(r, "count_at_close", 0),
                                                        presence_value(r, "allow_oversell"),
                                                        presence_value(r, "count_at_close")}));
}

ArmResult variant(db::Connection& tx, const nlohmann::json& r) {
    if (auto refused = missing_key(r, "id")) return *refused;
    // The display order is kept as a 32-bit value: its low 32 bits.
    db::SqlValue order = std::int64_t{0};
    if (auto n = integer_of(r, "display_order")) {
        order = std::int64_t{static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n)))};
    }
    return arm_result(catalogue::merge_pulled_variant(
        tx, {text_value(r, "id"), text_value(r, "business_id"), text_value(r, "item_id"), text_value(r, "name"),
             real_value(r, "price_modifier", 0.0), bool_value(r, "active", 1), bool_value(r, "is_default", 0), order,
             text_value(r, "created_at"), text_value(r, "updated_at"), text_value(r, "deleted_at")}));
}

ArmResult addon(db::Connection& tx, const nlohmann::json& r) {
    if (auto refused = missing_key(r, "id")) return *refused;
    return arm_result(catalogue::merge_pulled_addon(
        tx, {text_value(r, "id"), text_value(r, "business_id"), text_value(r, "item_id"), text_value(r, "name"),
             real_value(r, "price", 0.0), bool_value(r, "active", 1), text_value(r, "created_at"),
             text_value(r, "updated_at"), text_value(r, "deleted_at")}));
}

ArmResult modifier(db::Connection& tx, const nlohmann::json& r) {
    if (auto refused = missing_key(r, "id")) return *refused;
    return arm_result(
        catalogue::merge_pulled_modifier(tx, {text_value(r, "id"), text_value(r, "business_id"), text_value(r, "name"),
                                              integer_value(r, "display_order", 0), bool_value(r, "active", 1),
                                              text_value(r, "created_at"), text_value(r, "updated_at")}));
}

ArmResult outlet_override(db::Connection& tx, const nlohmann::json& r, catalogue::OverrideTable table,
                          std::string_view parent_key) {
    // These rows are keyed on the pair: both ids must be there.
    if (auto refused = missing_key(r, parent_key)) return *refused;
    if (auto refused = missing_key(r, "outlet_id")) return *refused;
    return arm_result(catalogue::merge_pulled_override(
        tx, table,
        {text_value(r, parent_key), text_value(r, "outlet_id"), bool_value(r, "is_active", 1),
         real_value(r, "price_override", std::nullopt), text_value(r, "created_at"), text_value(r, "updated_at")}));
}

ArmResult item_stock(db::Connection& tx, const nlohmann::json& r) {
    if (auto refused = missing_key(r, "id")) return *refused;
    db::SqlValue outlet = nullptr;
    if (auto o = text_of(r, "outlet_id"); o && !o->empty()) outlet = *o;
    db::SqlValue date = nullptr;
    if (auto d = stock_date_part(text_of(r, "date"))) date = *d;
    return arm_result(availability::merge_pulled_item_stock(
        tx, {text_value(r, "id"), text_value(r, "business_id"), outlet, text_value(r, "item_id"), date,
             bool_value(r, "in_stock", 1), text_value(r, "created_at"), text_value(r, "updated_at")}));
}

ArmResult item_supplier(db::Connection& tx, const nlohmann::json& r) {
    if (auto refused = missing_key(r, "id")) return *refused;
    return arm_result(suppliers::merge_pulled_item_supplier(
        tx, {text_value(r, "id"), text_value(r, "business_id"), text_value(r, "item_id"), text_value(r, "supplier_id"),
             text_value(r, "outlet_id"), real_value(r, "cost_price", std::nullopt), text_value(r, "created_at"),
             text_value(r, "updated_at"), text_value(r, "deleted_at")}));
}

}  // namespace

std::optional<ArmResult> apply_catalogue_row(db::Connection& conn, std::string_view entity_key,
                                             const nlohmann::json& row) {
    if (entity_key == "expense_categories") return expense_category(conn, row);
    if (entity_key == "suppliers") return supplier(conn, row);
    if (entity_key == "categories") return category(conn, row);
    if (entity_key == "items") return item(conn, row);
    if (entity_key == "item_variants") return variant(conn, row);
    if (entity_key == "item_addons") return addon(conn, row);
    if (entity_key == "item_modifiers") return modifier(conn, row);
    if (entity_key == "item_outlets")
        return outlet_override(conn, row, catalogue::OverrideTable::item_outlets, "item_id");
    if (entity_key == "variant_outlets") {
        return outlet_override(conn, row, catalogue::OverrideTable::variant_outlets, "variant_id");
    }
    if (entity_key == "addon_outlets") {
        return outlet_override(conn, row, catalogue::OverrideTable::addon_outlets, "addon_id");
    }
    if (entity_key == "item_stock") return item_stock(conn, row);
    if (entity_key == "item_suppliers") return item_supplier(conn, row);
    return std::nullopt;
}

}  // namespace plivon::sync::pull
