#pragma once
// Recipe lines of the business's items. Lines belong to the business, not
// to an outlet; every change is queued for the cloud as an
// "item_ingredient" outbox row in its own transaction.

#include <expected>
#include <string_view>
#include <vector>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/recipes/records.hpp"
#include "runtime/app_state.hpp"

namespace plivon::recipes {

// Every line of the item, oldest first (variant lines with base lines).
std::expected<std::vector<ItemIngredient>, common::Error> list_item_ingredients(runtime::AppState& state,
                                                                                const access::Claims& caller,
                                                                                std::string_view item_id);
// Adds the line of (item, variant or none, ingredient), or updates the one
// there: one line per key. 400 "Item not found" / "Ingredient not found" for
// an item or ingredient outside the business.
std::expected<ItemIngredient, common::Error> upsert_item_ingredient(runtime::AppState& state,
                                                                    const access::Claims& caller,
                                                                    std::string_view item_id,
                                                                    const CreateIngredientRequest& request);
// 404 when the business has no such line; nothing is queued then.
std::expected<void, common::Error> delete_item_ingredient(runtime::AppState& state, const access::Claims& caller,
                                                          std::string_view line_id);

}  // namespace plivon::recipes
