#pragma once
// Recipe lines: how much of an ingredient (itself an item of the business)
// one unit of an item, or of one of its variants, uses.

#include <optional>
#include <string>

#include <boost/describe.hpp>

namespace plivon::recipes {

struct CreateIngredientRequest {
    std::optional<std::string> variant_id;  // none: a line of the item as a whole
    std::string ingredient_id;
    double quantity = 0.0;
    std::string unit;
    std::optional<double> yield_percentage;  // none: 100
};
BOOST_DESCRIBE_STRUCT(CreateIngredientRequest, (), (variant_id, ingredient_id, quantity, unit, yield_percentage))

// A line joined with its ingredient item (whose keys are null when the
// ingredient's row is missing).
struct ItemIngredient {
    std::string id;
    std::string business_id;
    std::string item_id;
    std::optional<std::string> variant_id;
    std::string ingredient_id;
    double quantity = 0.0;
    std::string unit;
    double yield_percentage = 0.0;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> ingredient_name;
    std::optional<std::string> ingredient_unit;
    std::optional<double> ingredient_price;
};
BOOST_DESCRIBE_STRUCT(ItemIngredient, (),
                      (id, business_id, item_id, variant_id, ingredient_id, quantity, unit, yield_percentage,
                       created_at, updated_at, ingredient_name, ingredient_unit, ingredient_price))

}  // namespace plivon::recipes
