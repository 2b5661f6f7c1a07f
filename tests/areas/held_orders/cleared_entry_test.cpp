// The entry a cleared hold's item gets in its audit row.

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "areas/held_orders/service.hpp"
#include "json/writer.hpp"

namespace plivon::held_orders_test {
namespace {

// Checks the JSON entry built for one cleared item, covering a fraction, a whole number, the
// infinities, NaN and an absent quantity. Values that JSON has no number for come out as null, the
// same as an absent one.
TEST(ClearedHeldItemEntry, ItemIdThenQuantityOrNull) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<double> quantity;
        const char* written;
    } cases[] = {
        {2.5, R"({"item_id":"tea","quantity":2.5})"},
        {3.0, R"({"item_id":"tea","quantity":3.0})"},
        {kInf, R"({"item_id":"tea","quantity":null})"},
        {-kInf, R"({"item_id":"tea","quantity":null})"},
        {std::numeric_limits<double>::quiet_NaN(), R"({"item_id":"tea","quantity":null})"},
        {std::nullopt, R"({"item_id":"tea","quantity":null})"},
    };
    for (const Case& c : cases) {
        const auto entry = held_orders::cleared_held_item_entry("tea", c.quantity);
        EXPECT_EQ(entry.size(), 2u);
        // Comparing the exact text pins the field order and the decimal in 3.0, and the streamed
        // text tells which case failed.
        EXPECT_EQ(json::to_json(entry), c.written) << c.written;
    }
}

}  // namespace
}  // namespace plivon::held_orders_test
