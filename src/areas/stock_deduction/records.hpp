#pragma once
// The rows the stock deduction on billing reads: the sold lines of a bill
// and the recipe lines chosen for them. The credit-note stock restore reads
// order lines and recipes in the same shapes.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

namespace plivon::stock_deduction {

// One sold line of a bill's order, with its item.
struct DeductionLine {
    std::string item_id;
    std::optional<std::string> variant_id;
    double order_qty = 0.0;
    std::string item_name;
    std::string item_unit;
    std::int64_t daily_item = 0;
    std::string line_at;  // when the line was taken
};
BOOST_DESCRIBE_STRUCT(DeductionLine, (), (item_id, variant_id, order_qty, item_name, item_unit, daily_item, line_at))

// An order line in the shape the credit-note stock restore reads.
struct DeductionOrderItem {
    std::string id;
    std::string item_id;
    std::optional<std::string> variant_id;
    double quantity = 0.0;
    std::string item_name;
    std::string item_unit;
};
BOOST_DESCRIBE_STRUCT(DeductionOrderItem, (), (id, item_id, variant_id, quantity, item_name, item_unit))

// The recipe line chosen for one ingredient of a sold item, with the
// ingredient item's name and stock unit.
struct RecipeLine {
    std::string ingredient_id;
    double quantity = 0.0;  // for one unit of the sold item, in `unit`
    std::string unit;
    double yield_percentage = 0.0;
    std::string ingredient_name;
    std::string ingredient_unit;
};
BOOST_DESCRIBE_STRUCT(RecipeLine, (),
                      (ingredient_id, quantity, unit, yield_percentage, ingredient_name, ingredient_unit))

}  // namespace plivon::stock_deduction
