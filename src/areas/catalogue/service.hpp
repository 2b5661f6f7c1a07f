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
#include "areas/catalogue/records.hpp"
#include "base/time_format.hpp"
#include "http/api_error.hpp"
#include "runtime/app_state.hpp"

namespace plivon::catalogue {

struct Failure {
    enum class Kind { not_found, database, refused };
    Kind kind = Kind::database;
    std::string text;                          // not found: the reply's text; database: the error's text
    std::optional<http::ApiErrorReply> reply;  // refused: the ready reply
};
template <typename T>
using Result = std::expected<T, Failure>;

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

// Variants and add-ons (their routes answer bare statuses).
Result<std::vector<ItemVariant>> list_item_variants(runtime::AppState& state, const access::Claims& caller,
                                                    std::string_view item_id);
Result<ItemVariant> get_item_variant(runtime::AppState& state, const access::Claims& caller, std::string_view id);
Result<ItemVariant> create_item_variant(runtime::AppState& state, const access::Claims& caller,
                                        std::string_view item_id, const CreateVariantRequest& body);
Result<ItemVariant> update_item_variant(runtime::AppState& state, const access::Claims& caller, std::string_view id,
                                        const CreateVariantRequest& body);
Result<ItemVariant> set_default_item_variant(runtime::AppState& state, const access::Claims& caller,
                                             std::string_view item_id, std::string_view id);
Result<void> delete_item_variant(runtime::AppState& state, const access::Claims& caller, std::string_view id);

Result<std::vector<ItemAddon>> list_item_addons(runtime::AppState& state, const access::Claims& caller,
                                                std::string_view item_id);
Result<ItemAddon> get_item_addon(runtime::AppState& state, const access::Claims& caller, std::string_view id);
Result<ItemAddon> create_item_addon(runtime::AppState& state, const access::Claims& caller, std::string_view item_id,
                                    const CreateAddonRequest& body);
Result<ItemAddon> update_item_addon(runtime::AppState& state, const access::Claims& caller, std::string_view id,
                                    const CreateAddonRequest& body);
Result<ItemAddon> set_default_item_addon(runtime::AppState& state, const access::Claims& caller,
                                         std::string_view item_id, std::string_view id);
Result<void> delete_item_addon(runtime::AppState& state, const access::Claims& caller, std::string_view id);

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

}  // namespace plivon::catalogue
