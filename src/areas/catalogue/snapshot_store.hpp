#pragma once
// The catalogue's writes of the cloud's outlet snapshot, each on the
// bootstrap's open transaction: categories, items, variants, add-ons (the
// items' variants and add-ons the snapshot no longer carries deleted after),
// modifiers and the per-outlet overrides. The snapshot is the cloud's, so nothing here
// records an outbox row.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "areas/catalogue/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::catalogue::snapshot {

using Result = std::expected<void, db::DbError>;

Result replace_category(db::Connection& conn, const CloudCategory& c);

struct ItemRow {
    std::string id, business_id;
    std::optional<std::string> category_id;
    std::string name;
    std::optional<std::string> description;
    double base_price = 0, mrp = 0, tax_rate = 0;
    std::string tax_category;
    bool tax_inclusive = true, active = true;
    std::optional<std::string> image_path, item_code, barcode, hsn_code, rack_location;
    bool is_vegetarian = true, is_bestseller = false;
    std::int64_t display_order = 0;
    bool daily_item = false;
    std::string unit;
    bool is_raw_material = false;
    double increment = 1;
    std::string created_at, updated_at;
    std::optional<bool> allow_oversell;
    std::optional<double> total_recipe_cost;
    double cost_price = 0;
    bool count_at_close = false;
    // Whether the record carried these keys: a key it lacks keeps the stored
    // value of an existing item.
    bool has_allow_oversell = false, has_total_recipe_cost = false, has_cost_price = false, has_count_at_close = false;
};
// Inserts the item or updates the stored one in place (live again).
Result upsert_item(db::Connection& conn, const ItemRow& i);

struct VariantRow {
    std::string id, business_id;
    std::optional<std::string> item_id;
    std::string name;
    double price_modifier = 0;
    bool active = true, is_default = false;
    std::int64_t display_order = 0;
};
// Inserts the variant or updates the stored one in place (live again); its
// outlets' overrides stay.
Result upsert_variant(db::Connection& conn, const VariantRow& v);

struct AddonRow {
    std::string id, business_id;
    std::optional<std::string> item_id;
    std::string name;
    double price = 0;
    bool active = true;
};
// As upsert_variant, for an add-on.
Result upsert_addon(db::Connection& conn, const AddonRow& a);

// Deletes the variants and add-ons of the items named that are not among
// those named (every argument a JSON array of ids), with their overrides.
Result delete_children_not_carried(db::Connection& conn, std::string_view item_ids, std::string_view variant_ids,
                                   std::string_view addon_ids);

// The modifier's times are not written: a replaced modifier carries the time
// of the run, so any change the cloud makes after it wins.
Result replace_modifier(db::Connection& conn, const CloudModifier& m);

enum class OverrideKind { item, variant, addon };
struct OverrideRow {
    std::string parent_id, outlet_id;
    bool is_active = true;
    std::optional<double> price_override;
    std::string created_at, updated_at;
};
Result replace_override(db::Connection& conn, OverrideKind kind, const OverrideRow& o);
// Deletes the outlet's item, variant and add-on overrides.
Result delete_outlet_overrides(db::Connection& conn, std::string_view outlet_id);

}  // namespace plivon::catalogue::snapshot
