#pragma once
// The menu catalogue's records: the rows the routes answer with, in their
// JSON key order, and the request bodies and query string they read.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/common/cloud_record.hpp"

namespace plivon::catalogue {

// --- replies -----------------------------------------------------------------

struct Category {
    std::string id;
    std::string business_id;
    std::string name;
    std::int32_t display_order = 0;
    bool active = true;
    std::optional<std::string> printer_group_id;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(Category, (),
                      (id, business_id, name, display_order, active, printer_group_id, created_at, updated_at))

struct ItemVariant {
    std::string id;
    std::string business_id;
    std::string item_id;
    std::string name;
    double price_modifier = 0.0;
    bool active = true;
    bool is_default = false;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(ItemVariant, (),
                      (id, business_id, item_id, name, price_modifier, active, is_default, created_at, updated_at))

struct ItemAddon {
    std::string id;
    std::string business_id;
    std::string item_id;
    std::string name;
    double price = 0.0;
    bool active = true;
    bool is_default = false;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(ItemAddon, (),
                      (id, business_id, item_id, name, price, active, is_default, created_at, updated_at))

// The 28 stored fields of an item in their order; `OVERSELL` is what
// `allow_oversell` reads as.
#define PLIVON_ITEM_STORED_FIELDS(OVERSELL)    \
    std::string id;                            \
    std::string business_id;                   \
    std::optional<std::string> category_id;    \
    std::string name;                          \
    std::optional<std::string> description;    \
    double base_price = 0.0;                   \
    std::optional<double> mrp;                 \
    double tax_rate = 0.0;                     \
    std::string tax_category;                  \
    bool tax_inclusive = true;                 \
    bool active = true;                        \
    std::optional<std::string> image_path;     \
    std::optional<std::string> item_code;      \
    std::optional<std::string> barcode;        \
    std::optional<std::string> hsn_code;       \
    std::optional<std::string> rack_location;  \
    bool is_vegetarian = true;                 \
    bool is_bestseller = false;                \
    std::optional<std::int32_t> display_order; \
    bool daily_item = false;                   \
    bool count_at_close = false;               \
    std::optional<OVERSELL> allow_oversell;    \
    std::string unit;                          \
    bool is_raw_material = false;              \
    double increment = 1.0;                    \
    double cost_price = 0.0;                   \
    std::string created_at;                    \
    std::string updated_at;
#define PLIVON_ITEM_STORED_NAMES                                                                                     \
    id, business_id, category_id, name, description, base_price, mrp, tax_rate, tax_category, tax_inclusive, active, \
        image_path, item_code, barcode, hsn_code, rack_location, is_vegetarian, is_bestseller, display_order,        \
        daily_item, count_at_close, allow_oversell, unit, is_raw_material, increment, cost_price, created_at,        \
        updated_at

// One stored items row as the statements select it. `allow_oversell` keeps
// its stored integer: NULL, 0 or any other value.
struct ItemRow {
    PLIVON_ITEM_STORED_FIELDS(std::int64_t)
};
BOOST_DESCRIBE_STRUCT(ItemRow, (), (PLIVON_ITEM_STORED_NAMES))

struct Item {
    PLIVON_ITEM_STORED_FIELDS(bool)
    // Filled by the listing from stock availability; sellable otherwise.
    bool in_stock = true;
    bool in_stock_today = true;
    std::optional<std::string> stock_reason;
    std::optional<double> quantity;
    std::optional<double> held;
    std::optional<double> available;
    std::optional<std::vector<ItemVariant>> variants;
    std::optional<std::vector<ItemAddon>> addons;

    static constexpr std::array<std::string_view, 6> json_omit_if_absent{"stock_reason", "quantity", "held",
                                                                         "available",    "variants", "addons"};
};
BOOST_DESCRIBE_STRUCT(Item, (),
                      (PLIVON_ITEM_STORED_NAMES, in_stock, in_stock_today, stock_reason, quantity, held, available,
                       variants, addons))

// The stored fields copied; sellable, no stock figures, no variants or add-ons.
Item item_from_row(ItemRow row);

struct ItemModifier {
    std::string id;
    std::string business_id;
    std::string name;
    std::int32_t display_order = 0;
    bool active = true;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(ItemModifier, (), (id, business_id, name, display_order, active, created_at, updated_at))

struct ItemOutletOverride {
    std::string item_id;
    std::string outlet_id;
    std::string outlet_name;
    bool is_active = true;
    std::optional<double> price_override;
};
BOOST_DESCRIBE_STRUCT(ItemOutletOverride, (), (item_id, outlet_id, outlet_name, is_active, price_override))

struct BarcodeResponse {
    std::string barcode;
};
BOOST_DESCRIBE_STRUCT(BarcodeResponse, (), (barcode))

// --- requests ----------------------------------------------------------------

struct CreateCategoryRequest {
    std::string name;
    std::optional<std::int32_t> display_order;
    std::optional<bool> active;
    std::optional<std::string> printer_group_id;
};
BOOST_DESCRIBE_STRUCT(CreateCategoryRequest, (), (name, display_order, active, printer_group_id))

struct UpdateCategoryRequest {
    std::optional<std::string> name;
    std::optional<std::int32_t> display_order;
    std::optional<bool> active;
    std::optional<std::string> printer_group_id;
};
BOOST_DESCRIBE_STRUCT(UpdateCategoryRequest, (), (name, display_order, active, printer_group_id))

struct ReorderRequest {
    std::vector<std::string> ids;
};
BOOST_DESCRIBE_STRUCT(ReorderRequest, (), (ids))

// The 24 fields of an item body in their order; the two
// that creation requires (`name`, `base_price`) differ in type.
#define PLIVON_ITEM_REQUEST_FIELDS(TEXT, NUMBER) \
    std::optional<std::string> category_id;      \
    TEXT name;                                   \
    std::optional<std::string> description;      \
    NUMBER base_price;                           \
    std::optional<double> mrp;                   \
    std::optional<double> tax_rate;              \
    std::optional<std::string> tax_category;     \
    std::optional<bool> tax_inclusive;           \
    std::optional<bool> active;                  \
    std::optional<std::string> image_path;       \
    std::optional<std::string> item_code;        \
    std::optional<std::string> barcode;          \
    std::optional<std::string> hsn_code;         \
    std::optional<std::string> rack_location;    \
    std::optional<bool> is_vegetarian;           \
    std::optional<bool> is_bestseller;           \
    std::optional<std::int32_t> display_order;   \
    std::optional<bool> daily_item;              \
    std::optional<bool> count_at_close;          \
    std::optional<bool> allow_oversell;          \
    std::optional<std::string> unit;             \
    std::optional<bool> is_raw_material;         \
    std::optional<double> increment;             \
    std::optional<double> cost_price;
#define PLIVON_ITEM_REQUEST_NAMES                                                                               \
    category_id, name, description, base_price, mrp, tax_rate, tax_category, tax_inclusive, active, image_path, \
        item_code, barcode, hsn_code, rack_location, is_vegetarian, is_bestseller, display_order, daily_item,   \
        count_at_close, allow_oversell, unit, is_raw_material, increment, cost_price

struct CreateItemRequest {
    PLIVON_ITEM_REQUEST_FIELDS(std::string, double)
};
BOOST_DESCRIBE_STRUCT(CreateItemRequest, (), (PLIVON_ITEM_REQUEST_NAMES))

// Every field optional; absent and null leave the column, except
// `allow_oversell`, whose null the route detects separately and stores as
// NULL.
struct UpdateItemRequest {
    PLIVON_ITEM_REQUEST_FIELDS(std::optional<std::string>, std::optional<double>)
};
BOOST_DESCRIBE_STRUCT(UpdateItemRequest, (), (PLIVON_ITEM_REQUEST_NAMES))

struct ItemListParams {
    std::optional<std::string> category_id;
    std::optional<bool> include_raw;
    std::optional<bool> raw_only;
    std::optional<std::uint32_t> page;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> search;
    std::optional<std::string> sort_by;
};
BOOST_DESCRIBE_STRUCT(ItemListParams, (), (category_id, include_raw, raw_only, page, limit, search, sort_by))

struct CreateVariantRequest {
    std::string name;
    std::optional<double> price_modifier;
    std::optional<bool> active;
    std::optional<bool> is_default;
};
BOOST_DESCRIBE_STRUCT(CreateVariantRequest, (), (name, price_modifier, active, is_default))

struct CreateAddonRequest {
    std::string name;
    std::optional<double> price;
    std::optional<bool> active;
    std::optional<bool> is_default;
};
BOOST_DESCRIBE_STRUCT(CreateAddonRequest, (), (name, price, active, is_default))

struct CreateModifierRequest {
    std::string name;
    std::optional<std::int32_t> display_order;
    std::optional<bool> active;
};
BOOST_DESCRIBE_STRUCT(CreateModifierRequest, (), (name, display_order, active))

struct UpsertOutletOverrideRequest {
    bool is_active = true;
    std::optional<double> price_override;
};
BOOST_DESCRIBE_STRUCT(UpsertOutletOverrideRequest, (), (is_active, price_override))

// A category and a modifier as the cloud sends them. The outlet snapshot
// replaces the stored row with one and the pull merges it when it is newer;
// both take it from one converter (sync/cloud_rows). A name is none only in
// a pulled row that lacked it (the database refuses such a row).
struct CloudCategory {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudCategory,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, name)
        (std::int64_t, display_order, 0)
        (bool, active, true)
        (std::optional<std::string>, printer_group_id)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
        (std::optional<std::string>, deleted_at)
    )
    // clang-format on
};

// An item as the cloud sends it. Four columns are carried only when the row
// has their key (a cloud that does not know a column leaves it alone): the
// snapshot keeps all four as held here, a newer pulled row two of them.
struct CloudItem {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudItem,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, category_id)
        (std::optional<std::string>, name)
        (std::optional<std::string>, description)
        (double, base_price, 0)
        (std::optional<double>, mrp)
        (double, tax_rate, 0)
        (std::string, tax_category, "Food")
        (bool, tax_inclusive, true)
        (bool, active, true)
        (std::optional<std::string>, image_path)
        (std::optional<std::string>, item_code)
        (std::optional<std::string>, barcode)
        (std::optional<std::string>, hsn_code)
        (std::optional<std::string>, rack_location)
        (bool, is_vegetarian, true)
        (bool, is_bestseller, false)
        (std::optional<std::int64_t>, display_order)
        (bool, daily_item, false)
        (std::optional<bool>, allow_oversell)
        (std::string, unit, "pcs")
        (bool, is_raw_material, false)
        (double, increment, 1)
        (std::optional<double>, total_recipe_cost)
        (double, cost_price, 0)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
        (std::optional<std::string>, deleted_at)
        (bool, count_at_close, false)
    )
    // clang-format on
    common::CloudPresence present;
    static constexpr common::CloudColumn cloud_columns[] = {
        {.field = "allow_oversell",
         .newer = common::CloudNewer::when_present,
         .replace = common::CloudReplace::when_present},
        {.field = "total_recipe_cost", .replace = common::CloudReplace::when_present},
        {.field = "cost_price", .replace = common::CloudReplace::when_present},
        // The snapshot holds live items.
        {.field = "deleted_at", .replace = common::CloudReplace::clear},
        {.field = "count_at_close",
         .newer = common::CloudNewer::when_present,
         .replace = common::CloudReplace::when_present},
    };
};

// A variant and an add-on of an item, as the cloud sends them. A newer row
// never moves one to another item. The snapshot's rows are live, and carry
// the time of the run (the table's default), so that any change the cloud
// makes after it wins.
inline constexpr common::CloudColumn kItemChildColumns[] = {
    {.field = "item_id", .newer = common::CloudNewer::keep},
    {.field = "created_at", .replace = common::CloudReplace::omit},
    {.field = "updated_at", .replace = common::CloudReplace::table_default},
    {.field = "deleted_at", .replace = common::CloudReplace::clear},
};

struct CloudVariant {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudVariant,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, item_id)
        (std::optional<std::string>, name)
        (double, price_modifier, 0)
        (bool, active, true)
        (bool, is_default, false)
        (std::int64_t, display_order, 0)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
        (std::optional<std::string>, deleted_at)
    )
    // clang-format on
    static constexpr const auto& cloud_columns = kItemChildColumns;
};

struct CloudAddon {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudAddon,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, item_id)
        (std::optional<std::string>, name)
        (double, price, 0)
        (bool, active, true)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
        (std::optional<std::string>, deleted_at)
    )
    // clang-format on
    static constexpr const auto& cloud_columns = kItemChildColumns;
};

// One outlet's override of an item, a variant or an add-on, keyed on the
// parent's id (stored as "item_id", "variant_id" or "addon_id") and the
// outlet's.
enum class OverrideTable { item_outlets, variant_outlets, addon_outlets };
struct CloudOverride {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudOverride,
        (std::optional<std::string>, parent_id)
        (std::optional<std::string>, outlet_id)
        (bool, is_active, true)
        (std::optional<double>, price_override)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
        (std::optional<std::string>, business_id)
    )
    // clang-format on
    static constexpr std::string_view cloud_key[] = {"parent_id", "outlet_id"};
    static constexpr common::CloudColumn cloud_columns[] = {
        // Read under its parent's key, which the table says.
        {.field = "parent_id", .read = common::CloudRead::none},
        // The business the snapshot writes it for, for its guard; none from
        // the pull, where it is that of its parent and outlet.
        {.field = "business_id", .read = common::CloudRead::none, .stored = false},
    };
};

// The snapshot's modifiers carry the time of the run (the table's default),
// so that any change the cloud makes after it wins.
struct CloudModifier {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudModifier,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, name)
        (std::int64_t, display_order, 0)
        (bool, active, true)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
    )
    // clang-format on
    static constexpr common::CloudColumn cloud_columns[] = {
        {.field = "created_at", .replace = common::CloudReplace::omit},
        {.field = "updated_at", .replace = common::CloudReplace::table_default},
    };
};

}  // namespace plivon::catalogue
