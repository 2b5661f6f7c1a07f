// The availability map built from the rows of the availability query: each
// row's manual mark, counted quantity and oversell permission against the
// business default, case by case.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "areas/availability/service.hpp"

namespace plivon::availability_test {
namespace {

using availability::AvailabilityRow;

TEST(AvailabilityMap, EachRowAgainstTheBusinessDefault) {
    EXPECT_TRUE(availability::build_availability_map({}, true).empty());

    struct Case {
        const char* name;
        std::optional<std::int64_t> manual_flag;
        std::optional<double> stored_quantity;
        std::optional<std::int64_t> allow_oversell;
        bool business_allows;
        bool in_stock;
        bool marked_manually;
        std::optional<double> quantity;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {"marked finished with stock", 0, 12.0, std::nullopt, true, false, true, 12.0, "manual"},
        {"marked available, not counted", 1, std::nullopt, std::nullopt, false, true, false, std::nullopt,
         std::nullopt},
        {"nothing left, business refuses", std::nullopt, 0.0, std::nullopt, false, false, false, 0.0, "quantity"},
        {"nothing left, business allows", std::nullopt, 0.0, std::nullopt, true, true, false, 0.0, "quantity"},
        {"the item's own 0 wins", std::nullopt, 0.0, 0, true, false, false, 0.0, "quantity"},
        {"2 counts as allowed", std::nullopt, 0.0, 2, false, true, false, 0.0, "quantity"},
        {"a trace rounds to nothing", std::nullopt, 0.0004, std::nullopt, false, false, false, 0.0, "quantity"},
        {"three decimals shown", std::nullopt, 2.4567, std::nullopt, false, true, false, 2.457, std::nullopt},
        {"below zero", std::nullopt, -1.5, std::nullopt, false, false, false, -1.5, "quantity"},
    };
    for (const Case& c : cases) {
        const AvailabilityRow row{"a", c.manual_flag, c.stored_quantity, c.allow_oversell};
        auto map = availability::build_availability_map({row}, c.business_allows);
        ASSERT_EQ(map.size(), 1u) << c.name;
        const availability::ItemAvailability& a = map.at("a");
        EXPECT_EQ(a.item_id, "a") << c.name;
        EXPECT_EQ(a.in_stock, c.in_stock) << c.name;
        EXPECT_EQ(a.marked_manually, c.marked_manually) << c.name;
        EXPECT_EQ(a.quantity, c.quantity) << c.name;
        EXPECT_EQ(a.available, c.quantity) << c.name;
        EXPECT_EQ(a.held, 0.0) << c.name;
        EXPECT_EQ(a.reason, c.reason) << c.name;
    }

    // A later row of the same id replaces the earlier one.
    auto map = availability::build_availability_map({{"a", 0, 1.0, std::nullopt}, {"a", std::nullopt, 3.0, 1}}, false);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("a").quantity, 3.0);
    EXPECT_FALSE(map.at("a").marked_manually);
}

}  // namespace
}  // namespace plivon::availability_test
