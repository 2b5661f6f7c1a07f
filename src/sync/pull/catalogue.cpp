// The catalogue arms of the pull: expense categories, suppliers, categories,
// items with their variants, add-ons and modifiers, the per-outlet
// overrides, the availability rows and the item-supplier links. Each reads
// its row by the pull's value rules (a value is bounded as in every arm),
// refuses a row of another business, and hands the values, in the order of
// its owner's statement, to the owner's merge; the owners hold the SQL.

#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "areas/availability/service.hpp"
#include "areas/catalogue/service.hpp"
#include "areas/petty_cash/service.hpp"
#include "areas/suppliers/service.hpp"
#include "base/text.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"
#include "sync/cloud_rows/convert.hpp"
#include "sync/pull/arms.hpp"
#include "sync/pull/convert.hpp"
#include "sync/pull/row_values.hpp"

namespace plivon::sync::pull {
namespace {

// A merge with a mode as the pull calls it: a newer row wins.
template <class Record>
auto newer(std::expected<outbox::Merged, db::DbError> (*merge)(db::Connection&, const Record&, outbox::MergeMode)) {
    return [merge](db::Connection& conn, const Record& r) { return merge(conn, r, outbox::MergeMode::newer); };
}

ArmResult arm_result(const std::expected<outbox::Merged, db::DbError>& r) {
    if (r) return *r;
    return std::unexpected(r.error().text());
}

// An override has its business through its parent row and its outlet: a
// pulled override never ties this till to another business's item, variant,
// add-on or outlet. A parent or outlet not held here is left to the
// statement, which fails on it as on any missing parent.
ArmResult checked_override(db::Connection& tx, const cloud_rows::Converted<catalogue::CloudOverride>& o,
                           catalogue::OverrideTable table) {
    if (o.problem) return std::unexpected(*o.problem);
    if (o.row.parent_id && o.row.outlet_id) {
        auto owners = catalogue::pulled_override_owners(tx, table, *o.row.parent_id, *o.row.outlet_id);
        if (!owners) return std::unexpected(owners.error().text());
        const auto expected = rows::selected_business(tx);
        for (const auto& owner : {owners->parent, owners->outlet}) {
            if (auto refused = rows::foreign_business_refusal(owner, expected)) return std::unexpected(*refused);
        }
    }
    return arm_result(catalogue::merge_cloud_override(tx, table, o.row, outbox::MergeMode::newer));
}

// A row of a table keyed on `id` must carry its id as a string: without one
// its conflict clause could never match, and every pull would add a copy.
std::optional<ArmResult> missing_key(const nlohmann::json& row, std::string_view key) {
    if (text_of(row, key)) return std::nullopt;
    return ArmResult(std::unexpected("the row has no string \"" + std::string(key) + "\""));
}

// A row read by the converters the bootstrap shares, merged by its owner:
// refused first for a text out of bounds, or another business.
template <class Record, class Merge>
ArmResult merge_converted(db::Connection& tx, const cloud_rows::Converted<Record>& c, Merge merge) {
    if (c.problem) return std::unexpected(*c.problem);
    if (auto refused = rows::foreign_business_refusal(c.row.business_id, rows::selected_business(tx))) {
        return std::unexpected(*refused);
    }
    return arm_result(merge(tx, c.row));
}

ArmResult expense_category(db::Connection& tx, const nlohmann::json& r) {
    if (auto refused = missing_key(r, "id")) return *refused;
    return merge_converted(tx, cloud_rows::expense_category(r), &petty_cash::merge_cloud_expense_category);
}

ArmResult supplier(db::Connection& tx, const nlohmann::json& r) {
    if (auto refused = missing_key(r, "id")) return *refused;
    return merge_converted(tx, cloud_rows::supplier(r), &suppliers::merge_cloud_supplier);
}

ArmResult category(db::Connection& tx, const nlohmann::json& r) {
    if (auto refused = missing_key(r, "id")) return *refused;
    return merge_converted(tx, cloud_rows::category(r, cloud_rows::Target::pull()),
                           newer(&catalogue::merge_cloud_category));
}

ArmResult item(db::Connection& tx, const nlohmann::json& r) {
    if (auto refused = missing_key(r, "id")) return *refused;
    return merge_converted(tx, cloud_rows::item(r, cloud_rows::Target::pull()), newer(&catalogue::merge_cloud_item));
}

ArmResult variant(db::Connection& tx, const nlohmann::json& r) {
    if (auto refused = missing_key(r, "id")) return *refused;
    return merge_converted(tx, cloud_rows::variant(r, cloud_rows::Target::pull()),
                           newer(&catalogue::merge_cloud_variant));
}

ArmResult addon(db::Connection& tx, const nlohmann::json& r) {
    if (auto refused = missing_key(r, "id")) return *refused;
    return merge_converted(tx, cloud_rows::addon(r, cloud_rows::Target::pull()), newer(&catalogue::merge_cloud_addon));
}

ArmResult modifier(db::Connection& tx, const nlohmann::json& r) {
    if (auto refused = missing_key(r, "id")) return *refused;
    return merge_converted(tx, cloud_rows::modifier(r, cloud_rows::Target::pull()),
                           newer(&catalogue::merge_cloud_modifier));
}

ArmResult outlet_override(db::Connection& tx, const nlohmann::json& r, catalogue::OverrideTable table,
                          std::string_view parent_key) {
    // These rows are keyed on the pair: both ids must be there.
    if (auto refused = missing_key(r, parent_key)) return *refused;
    if (auto refused = missing_key(r, "outlet_id")) return *refused;
    return checked_override(tx, cloud_rows::outlet_override(r, parent_key, cloud_rows::Target::pull()), table);
}

ArmResult item_stock(db::Connection& tx, const nlohmann::json& r) {
    if (auto refused = missing_key(r, "id")) return *refused;
    return merge_converted(tx, cloud_rows::item_stock(r), &availability::merge_cloud_item_stock);
}

ArmResult item_supplier(db::Connection& tx, const nlohmann::json& r) {
    if (auto refused = missing_key(r, "id")) return *refused;
    return merge_converted(tx, cloud_rows::item_supplier(r), &suppliers::merge_cloud_item_supplier);
}

// A value of the row that an arm binds with no fallback, so that it is NULL
// when the row lacks it or gives another JSON kind.
struct NullableValue {
    enum class Kind { text, real, integer, boolean };
    std::string_view key;  // also the column's name
    Kind kind;
};

struct PrecheckedArm {
    std::string_view entity_key;
    std::string_view table;
    std::vector<NullableValue> nullable;
};

// The values the arms above bind by these rules (the keys taken with a
// fallback are never NULL and are left out). An arm changed above changes
// here too.
const std::vector<PrecheckedArm>& prechecked_arms() {
    using K = NullableValue::Kind;
    static const std::vector<PrecheckedArm> arms = {
        {"expense_categories",
         "expense_categories",
         {{"id", K::text},
          {"business_id", K::text},
          {"name", K::text},
          {"account_code", K::text},
          {"created_at", K::text},
          {"updated_at", K::text},
          {"deleted_at", K::text}}},
        {"suppliers",
         "suppliers",
         {{"id", K::text},
          {"business_id", K::text},
          {"name", K::text},
          {"created_at", K::text},
          {"updated_at", K::text}}},
        {"categories",
         "categories",
         {{"id", K::text},
          {"business_id", K::text},
          {"name", K::text},
          {"printer_group_id", K::text},
          {"created_at", K::text},
          {"updated_at", K::text},
          {"deleted_at", K::text}}},
        {"items",
         "items",
         {{"id", K::text},
          {"business_id", K::text},
          {"category_id", K::text},
          {"name", K::text},
          {"description", K::text},
          {"mrp", K::real},
          {"image_path", K::text},
          {"item_code", K::text},
          {"barcode", K::text},
          {"hsn_code", K::text},
          {"rack_location", K::text},
          {"display_order", K::integer},
          {"allow_oversell", K::boolean},
          {"total_recipe_cost", K::real},
          {"created_at", K::text},
          {"updated_at", K::text},
          {"deleted_at", K::text}}},
        {"item_variants",
         "item_variants",
         {{"id", K::text},
          {"business_id", K::text},
          {"item_id", K::text},
          {"name", K::text},
          {"created_at", K::text},
          {"updated_at", K::text},
          {"deleted_at", K::text}}},
        {"item_addons",
         "item_addons",
         {{"id", K::text},
          {"business_id", K::text},
          {"item_id", K::text},
          {"name", K::text},
          {"created_at", K::text},
          {"updated_at", K::text},
          {"deleted_at", K::text}}},
        {"item_modifiers",
         "item_modifiers",
         {{"id", K::text},
          {"business_id", K::text},
          {"name", K::text},
          {"created_at", K::text},
          {"updated_at", K::text}}},
        {"item_suppliers",
         "item_suppliers",
         {{"id", K::text},
          {"business_id", K::text},
          {"item_id", K::text},
          {"supplier_id", K::text},
          {"outlet_id", K::text},
          {"cost_price", K::real},
          {"created_at", K::text},
          {"updated_at", K::text},
          {"deleted_at", K::text}}},
    };
    return arms;
}

const PrecheckedArm* prechecked_arm(std::string_view entity_key) {
    for (const auto& arm : prechecked_arms()) {
        if (arm.entity_key == entity_key) return &arm;
    }
    return nullptr;
}

bool binds_null(const nlohmann::json& row, const NullableValue& value) {
    const nlohmann::json* v = member(row, value.key);
    if (v == nullptr) return true;
    switch (value.kind) {
        case NullableValue::Kind::text: return !v->is_string();
        case NullableValue::Kind::real: return !v->is_number();
        case NullableValue::Kind::integer: return !integer_of(row, value.key).has_value();
        case NullableValue::Kind::boolean: return !v->is_boolean();
    }
    return false;
}

// Whether every text of the row is within the bounds the arms hold values
// to: a row with one that is not fails on it in its arm, first.
bool texts_within_bounds(const nlohmann::json& row) {
    for (const auto& [key, value] : row.items()) {
        if (!value.is_string()) continue;
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() > rows::kMaxTextBytes || !base::is_valid_utf8(text)) return false;
    }
    return true;
}

ArmResult item_outlet(db::Connection& tx, const nlohmann::json& r) {
    return outlet_override(tx, r, catalogue::OverrideTable::item_outlets, "item_id");
}
ArmResult variant_outlet(db::Connection& tx, const nlohmann::json& r) {
    return outlet_override(tx, r, catalogue::OverrideTable::variant_outlets, "variant_id");
}
ArmResult addon_outlet(db::Connection& tx, const nlohmann::json& r) {
    return outlet_override(tx, r, catalogue::OverrideTable::addon_outlets, "addon_id");
}

struct CatalogueArm {
    std::string_view key;
    ArmResult (*apply)(db::Connection&, const nlohmann::json&);
};

constexpr CatalogueArm kCatalogueArms[] = {
    {"expense_categories", expense_category},
    {"suppliers", supplier},
    {"categories", category},
    {"items", item},
    {"item_variants", variant},
    {"item_addons", addon},
    {"item_modifiers", modifier},
    {"item_outlets", item_outlet},
    {"variant_outlets", variant_outlet},
    {"addon_outlets", addon_outlet},
    {"item_stock", item_stock},
    {"item_suppliers", item_supplier},
};

}  // namespace

std::optional<std::string_view> prechecked_table(std::string_view entity_key) {
    if (const auto* arm = prechecked_arm(entity_key)) return arm->table;
    return std::nullopt;
}

std::optional<std::string> precheck_catalogue_row(std::string_view entity_key, const nlohmann::json& row,
                                                  const RowPrecheck& context) {
    const auto* arm = prechecked_arm(entity_key);
    if (arm == nullptr) return std::nullopt;
    // In the order the arm checks.
    if (auto refused = missing_key(row, "id")) return refused->error();
    if (!texts_within_bounds(row)) return std::nullopt;
    if (auto refused = rows::foreign_business_refusal(text_of(row, "business_id"), context.business)) return refused;
    auto columns = context.not_null.find(arm->table);
    if (columns == context.not_null.end()) return std::nullopt;
    // The database checks a row's NOT NULL columns in the table's order and
    // names the first that fails.
    for (const auto& column : columns->second) {
        for (const auto& value : arm->nullable) {
            if (value.key != column) continue;
            if (binds_null(row, value)) {
                return db::DbError::database(SQLITE_CONSTRAINT_NOTNULL,
                                             fmt::format("NOT NULL constraint failed: {}.{}", arm->table, column))
                    .text();
            }
            break;
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> catalogue_arm_keys() {
    std::vector<std::string_view> keys;
    keys.reserve(std::size(kCatalogueArms));
    for (const CatalogueArm& arm : kCatalogueArms) keys.push_back(arm.key);
    return keys;
}

std::optional<ArmResult> apply_catalogue_row(db::Connection& conn, std::string_view entity_key,
                                             const nlohmann::json& row) {
    for (const CatalogueArm& arm : kCatalogueArms) {
        if (arm.key == entity_key) return arm.apply(conn, row);
    }
    return std::nullopt;
}

}  // namespace plivon::sync::pull
