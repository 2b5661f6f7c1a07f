#pragma once
// The menu catalogue: categories, items, variants, add-ons, modifiers,
// per-outlet overrides and barcode numbering. Every statement is limited to
// the caller's business (from the token, never from the request). Each write
// runs in one transaction together with its outbox row; item writes then
// tell the tills that data changed.
//
// A write that would change no row of the caller's business changes nothing,
// records nothing and reports the row as not found.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/claims.hpp"
#include "areas/catalogue/records.hpp"  // IWYU pragma: export
#include "areas/common/error.hpp"
#include "areas/common/owner.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"
#include "outbox/entities.hpp"
#include "runtime/app_state.hpp"

namespace plivon::catalogue {

template <typename T>
using Result = std::expected<T, common::Error>;

// "P" and the number, at least six digits: 1 -> "P000001", 1000000 -> "P1000000".
std::string barcode_text(std::int64_t number);

// The text form of `updated_at` written by an item update: date, a blank,
// time, and a fraction of 3, 6 or 9 digits (none on a whole second).
std::string item_update_time(base::SystemTime t);

// Categories.
Result<std::vector<Category>> list_categories(runtime::AppState& state, const access::Claims& caller);
Result<Category> get_category(runtime::AppState& state, const access::Claims& caller, std::string_view id);
Result<Category> create_category(runtime::AppState& state, const access::Claims& caller,
                                 const CreateCategoryRequest& body);
Result<Category> update_category(runtime::AppState& state, const access::Claims& caller, std::string_view id,
                                 const UpdateCategoryRequest& body);
Result<void> delete_category(runtime::AppState& state, const access::Claims& caller, std::string_view id);
Result<void> reorder_categories(runtime::AppState& state, const access::Claims& caller, const ReorderRequest& body);

// Items.
Result<Item> create_item(runtime::AppState& state, const access::Claims& caller, const CreateItemRequest& body);
Result<Item> update_item(runtime::AppState& state, const access::Claims& caller, std::string_view id,
                         const UpdateItemRequest& body, bool allow_oversell_null);
Result<void> delete_item(runtime::AppState& state, const access::Claims& caller, std::string_view id);
Result<Item> get_item(runtime::AppState& state, const access::Claims& caller, std::string_view id);

struct ItemList {
    std::vector<Item> items;
    bool paged = false;
    std::uint32_t page = 1;
    std::uint32_t limit = 20;
    std::int64_t total = 0;
};
Result<ItemList> list_items(runtime::AppState& state, const access::Claims& caller, const ItemListParams& params);
Result<BarcodeResponse> generate_barcode(runtime::AppState& state, const access::Claims& caller);

// Variants and add-ons: the same rules over their two tables (their routes
// answer bare statuses).
namespace store {
struct OptionTable;
}
template <typename Row, typename Body>
struct ItemOptions {
    outbox::EntityType entity;  // the outbox entity type
    const store::OptionTable* table;
    double (*price_of)(const Body&);

    Result<std::vector<Row>> list(runtime::AppState& state, const access::Claims& caller,
                                  std::string_view item_id) const;
    Result<Row> get(runtime::AppState& state, const access::Claims& caller, std::string_view id) const;
    // The item must be one of the caller's business.
    Result<Row> create(runtime::AppState& state, const access::Claims& caller, std::string_view item_id,
                       const Body& body) const;
    // Writes all four values; absent ones take their defaults.
    Result<Row> update(runtime::AppState& state, const access::Claims& caller, std::string_view id,
                       const Body& body) const;
    // Only an option of the path's item can become its default.
    Result<Row> set_default(runtime::AppState& state, const access::Claims& caller, std::string_view item_id,
                            std::string_view id) const;
    Result<void> remove(runtime::AppState& state, const access::Claims& caller, std::string_view id) const;
};
extern const ItemOptions<ItemVariant, CreateVariantRequest> item_variants;
extern const ItemOptions<ItemAddon, CreateAddonRequest> item_addons;

// Whose item, variant or add-on an id from a request names (deleted rows
// count), on the caller's connection; see areas/common/owner.hpp.
std::expected<common::Owner, db::DbError> item_owner(db::Connection& conn, std::string_view item_id,
                                                     std::string_view business_id);
// With `item_id`, a variant of another item counts as another's.
std::expected<common::Owner, db::DbError> variant_owner(db::Connection& conn, std::string_view variant_id,
                                                        std::string_view business_id,
                                                        std::optional<std::string_view> item_id = std::nullopt);
std::expected<common::Owner, db::DbError> addon_owner(db::Connection& conn, std::string_view addon_id,
                                                      std::string_view business_id);

// Modifiers.
Result<std::vector<ItemModifier>> list_modifiers(runtime::AppState& state, const access::Claims& caller);
Result<ItemModifier> create_modifier(runtime::AppState& state, const access::Claims& caller,
                                     const CreateModifierRequest& body);
Result<ItemModifier> update_modifier(runtime::AppState& state, const access::Claims& caller, std::string_view id,
                                     const CreateModifierRequest& body);
Result<void> delete_modifier(runtime::AppState& state, const access::Claims& caller, std::string_view id);

// Per-outlet overrides. A paired terminal changes only its own outlet's.
Result<std::vector<ItemOutletOverride>> list_item_outlets(runtime::AppState& state, const access::Claims& caller,
                                                          std::string_view item_id);
Result<void> upsert_item_outlet(runtime::AppState& state, const access::Claims& caller, std::string_view item_id,
                                std::string_view outlet_id, const UpsertOutletOverrideRequest& body);
Result<void> delete_item_outlet(runtime::AppState& state, const access::Claims& caller, std::string_view item_id,
                                std::string_view outlet_id);

// ---------------------------------------------------------------------------
// Rows of the bulk import, on the import's transaction; updates answer the
// number of rows changed. Timestamps not given are SQLite's, to the
// millisecond.

struct ImportedItem {
    std::string name;
    std::string description;
    double base_price = 0;
    std::optional<double> mrp;
    double tax_rate = 0;
    std::string tax_category;
    bool tax_inclusive = true;
};
std::expected<void, db::DbError> import_category(db::Connection& conn, std::string_view id,
                                                 std::string_view business_id, std::string_view name,
                                                 std::int64_t display_order);
std::expected<std::int64_t, db::DbError> import_update_item(db::Connection& conn, std::string_view id,
                                                            std::string_view business_id, const ImportedItem& item,
                                                            const std::optional<std::string>& barcode);
std::expected<void, db::DbError> import_insert_item(db::Connection& conn, std::string_view id,
                                                    std::string_view business_id,
                                                    const std::optional<std::string>& category_id,
                                                    const ImportedItem& item, const std::optional<std::string>& barcode,
                                                    std::string_view tax_category);
std::expected<std::int64_t, db::DbError> import_update_variant(db::Connection& conn, std::string_view id,
                                                               double price_modifier);
std::expected<void, db::DbError> import_insert_variant(db::Connection& conn, std::string_view id,
                                                       std::string_view business_id, std::string_view item_id,
                                                       std::string_view name, double price_modifier);
std::expected<std::int64_t, db::DbError> import_update_addon(db::Connection& conn, std::string_view id, double price);
std::expected<void, db::DbError> import_insert_addon(db::Connection& conn, std::string_view id,
                                                     std::string_view business_id, std::string_view item_id,
                                                     std::string_view name, double price);

// The catalogue's rows from the cloud, merged on the caller's transaction
// (outbox/cloud_merge.hpp); nothing is recorded in the outbox. A row held
// here by another business is never changed, and the snapshot's row naming
// another business's item, parent or outlet is refused too.
//  - newer (the pull): a new row is inserted with every value; a held one
//    (same id, or the same pair for the per-outlet overrides) takes the
//    listed columns only when the cloud's `updated_at` is later at
//    millisecond precision and it is of the same business
//    (common::pulled_row_wins).
//  - replace (the outlet snapshot): the row takes the place of the held one.
//    Items, variants and add-ons are updated in place and made live (a
//    deleted variant or add-on would take every outlet's overrides of it
//    with it); the variants', add-ons' and modifiers' times are not written,
//    so they carry the time of the run and any change the cloud makes after
//    it wins.
std::expected<outbox::Merged, db::DbError> merge_cloud_category(db::Connection& conn, const CloudCategory& c,
                                                                outbox::MergeMode mode);
// Of the columns with a `has_` flag, an item keeps its own `allow_oversell`
// and `count_at_close` when the row lacks the key (the snapshot keeps all
// four); `total_recipe_cost` and `cost_price` take a pulled row's values
// (none, the default) like every column.
std::expected<outbox::Merged, db::DbError> merge_cloud_item(db::Connection& conn, const CloudItem& i,
                                                            outbox::MergeMode mode);
// A pulled variant keeps the item it was first stored under.
std::expected<outbox::Merged, db::DbError> merge_cloud_variant(db::Connection& conn, const CloudVariant& v,
                                                               outbox::MergeMode mode);
std::expected<outbox::Merged, db::DbError> merge_cloud_addon(db::Connection& conn, const CloudAddon& a,
                                                             outbox::MergeMode mode);
std::expected<outbox::Merged, db::DbError> merge_cloud_modifier(db::Connection& conn, const CloudModifier& m,
                                                                outbox::MergeMode mode);
std::expected<outbox::Merged, db::DbError> merge_cloud_override(db::Connection& conn, OverrideTable table,
                                                                const CloudOverride& o, outbox::MergeMode mode);
// Deletes the variants and add-ons of the items named that are not among
// those named (every argument a JSON array of ids), with their overrides:
// what the outlet snapshot no longer carries of the items it carries.
std::expected<void, db::DbError> delete_children_not_carried(db::Connection& conn, std::string_view item_ids,
                                                             std::string_view variant_ids, std::string_view addon_ids);
// Deletes the outlet's item, variant and add-on overrides (before the
// outlet snapshot writes its own).
std::expected<void, db::DbError> delete_outlet_overrides(db::Connection& conn, std::string_view outlet_id);
// The businesses of a pulled override's parent row (the item, variant or
// add-on) and of its outlet; each none when that row is not held here.
struct PulledOverrideOwners {
    std::optional<std::string> parent;
    std::optional<std::string> outlet;
};
std::expected<PulledOverrideOwners, db::DbError> pulled_override_owners(db::Connection& conn, OverrideTable table,
                                                                        std::string_view parent_id,
                                                                        std::string_view outlet_id);

}  // namespace plivon::catalogue
