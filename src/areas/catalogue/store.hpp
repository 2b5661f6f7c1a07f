#pragma once
// The catalogue's SQL. Every function runs on the connection it is given (a
// pooled connection or an open transaction's) and binds every value; the
// only text put together at run time is the item list's filter and sort
// clauses, chosen from fixed pieces.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "areas/catalogue/records.hpp"
#include "db/connection.hpp"
#include "db/kept.hpp"
#include "db/pool.hpp"

namespace plivon::catalogue::store {

template <typename T>
using DbResult = std::expected<T, db::DbError>;

// --- categories ----------------------------------------------------------------
DbResult<std::vector<Category>> list_categories(db::Connection& conn, std::string_view business_id);
// A live category of the business (`live_only`), or any row of it.
DbResult<std::optional<Category>> find_category(db::Connection& conn, std::string_view id, std::string_view business_id,
                                                bool live_only);
// The largest display order over every row of the business, deleted ones too.
DbResult<std::optional<std::int64_t>> max_category_order(db::Connection& conn, std::string_view business_id);
DbResult<void> insert_category(db::Connection& conn, std::string_view id, std::string_view business_id,
                               const CreateCategoryRequest& body, std::int64_t display_order);
// The fields present, one statement each; the number of rows of the last.
DbResult<std::int64_t> update_category(db::Connection& conn, std::string_view id, std::string_view business_id,
                                       const UpdateCategoryRequest& body);
DbResult<std::int64_t> soft_delete_category(db::Connection& conn, std::string_view id, std::string_view business_id);
DbResult<std::int64_t> set_category_order(db::Connection& conn, std::string_view id, std::string_view business_id,
                                          std::int64_t position);
DbResult<bool> category_exists(db::Connection& conn, std::string_view id, std::string_view business_id);

// --- items ---------------------------------------------------------------------
// Any row of the business (deleted ones too), unless `live_only`.
DbResult<std::optional<ItemRow>> find_item(db::Connection& conn, std::string_view id, std::string_view business_id,
                                           bool live_only);
// A live item of the business resolved at an outlet (its override's flag and price).
DbResult<std::optional<ItemRow>> find_item_at_outlet(db::Connection& conn, std::string_view id,
                                                     std::string_view business_id,
                                                     const std::optional<std::string>& outlet_id);
DbResult<bool> live_item_exists(db::Connection& conn, std::string_view id, std::string_view business_id);
// Whether the row of that id (a deleted one too) is of the business; none
// when no row has it.
DbResult<std::optional<bool>> item_in_business(db::Connection& conn, std::string_view id, std::string_view business_id);
DbResult<void> insert_item(db::Connection& conn, std::string_view id, std::string_view business_id,
                           const CreateItemRequest& body);
// One UPDATE of the fields present plus `updated_at`; the number of rows changed.
DbResult<std::int64_t> update_item(db::Connection& conn, std::string_view id, std::string_view business_id,
                                   const UpdateItemRequest& body, bool allow_oversell_null,
                                   std::string_view updated_at);
DbResult<std::int64_t> soft_delete_item(db::Connection& conn, std::string_view id, std::string_view business_id);

struct ItemPage {
    std::int64_t total = 0;
    std::vector<ItemRow> rows;
};
struct Paging {
    std::uint32_t limit = 20;
    std::int64_t offset = 0;
};
DbResult<ItemPage> list_items(db::Connection& conn, std::string_view business_id,
                              const std::optional<std::string>& outlet_id, const ItemListParams& params,
                              const std::optional<Paging>& paging);

// The menu's version: raised by every write of the catalogue's tables (a
// trigger in the writing transaction); the epoch is the database's own.
struct MenuVersion {
    std::string epoch;
    std::int64_t version = 0;
};
BOOST_DESCRIBE_STRUCT(MenuVersion, (), (epoch, version))
// None when the row is missing (the cache then stays out of the way).
DbResult<std::optional<MenuVersion>> menu_version(db::Connection& conn);
// The same as the database holds it now, kept in memory between the commits
// that change what it is read from (db/kept.hpp): read again on `conn`, a
// connection of `pool` outside a transaction, only once one did.
DbResult<std::optional<MenuVersion>> kept_menu_version(db::DbPool& pool, db::Connection& conn);
// The kept one while it stands, from memory alone; none when it must be read
// (or there is no row).
std::optional<MenuVersion> kept_menu_version_now(const db::DbPool& pool);
// The kept versions (one value, under the empty key).
db::KeptValues<std::optional<MenuVersion>>& kept_menu_versions();
// `use(version)` on the kept one while it stands, with no copy made (a till's
// every poll asks): its result, or none when the version must be read or
// there is no row.
template <class Use>
auto kept_menu_version_now(const db::DbPool& pool, Use&& use)
    -> std::optional<std::invoke_result_t<Use&, const MenuVersion&>> {
    using Result = std::invoke_result_t<Use&, const MenuVersion&>;
    auto found = kept_menu_versions().peek(pool, "", [&](const std::optional<MenuVersion>& version) {
        return version ? std::optional<Result>(use(*version)) : std::nullopt;
    });
    if (!found) return std::nullopt;
    return std::move(*found);
}

// The next number of the business's barcode counter (1 for the first).
DbResult<std::int64_t> next_barcode_number(db::Connection& conn, std::string_view business_id);

// --- variants and add-ons ------------------------------------------------------
// The two tables share their shape; only the name of the price column differs.
struct OptionTable {
    std::string_view table;
    std::string_view price;
};
inline constexpr OptionTable kVariants{"item_variants", "price_modifier"};
inline constexpr OptionTable kAddons{"item_addons", "price"};

// The lowest price modifier among the item's variants; none without variants.
DbResult<std::optional<double>> lowest_variant_modifier(db::Connection& conn, std::string_view item_id,
                                                        std::string_view business_id);

struct OptionValues {
    std::string_view name;
    double price = 0.0;
    bool active = true;
    bool is_default = false;
};

// Row is ItemVariant for kVariants and ItemAddon for kAddons.
template <typename Row>
DbResult<std::vector<Row>> list_options(db::Connection& conn, const OptionTable& t, std::string_view item_id,
                                        std::string_view business_id);
// The options of the given items (by item id alone), in storage order.
template <typename Row>
DbResult<std::vector<Row>> options_of_items(db::Connection& conn, const OptionTable& t,
                                            const std::vector<std::string>& item_ids);
template <typename Row>
DbResult<std::optional<Row>> find_option(db::Connection& conn, const OptionTable& t, std::string_view id,
                                         std::optional<std::string_view> business_id);
// Whether the option of that id is of the business (and of the item, when
// one is given); none when no option has it.
DbResult<std::optional<bool>> option_in_business(db::Connection& conn, const OptionTable& t, std::string_view id,
                                                 std::string_view business_id, std::optional<std::string_view> item_id);
DbResult<void> insert_option(db::Connection& conn, const OptionTable& t, std::string_view id,
                             std::string_view business_id, std::string_view item_id, const OptionValues& v);
DbResult<std::int64_t> update_option(db::Connection& conn, const OptionTable& t, std::string_view id,
                                     std::string_view business_id, const OptionValues& v);
// Clears the flag on every option of the item, then sets it on `id`.
DbResult<void> make_default_option(db::Connection& conn, const OptionTable& t, std::string_view item_id,
                                   std::string_view id, std::string_view business_id);
DbResult<std::int64_t> delete_option(db::Connection& conn, const OptionTable& t, std::string_view id,
                                     std::string_view business_id);

// --- modifiers -----------------------------------------------------------------
DbResult<std::vector<ItemModifier>> list_modifiers(db::Connection& conn, std::string_view business_id);
DbResult<std::optional<ItemModifier>> find_modifier(db::Connection& conn, std::string_view id,
                                                    std::optional<std::string_view> business_id);
DbResult<void> insert_modifier(db::Connection& conn, std::string_view id, std::string_view business_id,
                               const CreateModifierRequest& body);
DbResult<std::int64_t> update_modifier(db::Connection& conn, std::string_view id, std::string_view business_id,
                                       const CreateModifierRequest& body);
DbResult<std::int64_t> delete_modifier(db::Connection& conn, std::string_view id, std::string_view business_id);

// --- per-outlet overrides ------------------------------------------------------
// Every outlet of the business (or only `bound_outlet`) with the item's override.
DbResult<std::vector<ItemOutletOverride>> list_item_outlets(db::Connection& conn, std::string_view item_id,
                                                            std::string_view business_id,
                                                            const std::optional<std::string>& bound_outlet);
DbResult<bool> outlet_of_business(db::Connection& conn, std::string_view outlet_id, std::string_view business_id);
DbResult<void> upsert_item_outlet(db::Connection& conn, std::string_view item_id, std::string_view outlet_id,
                                  const UpsertOutletOverrideRequest& body);
DbResult<std::int64_t> delete_item_outlet(db::Connection& conn, std::string_view item_id, std::string_view outlet_id);

}  // namespace plivon::catalogue::store
