// The list searches of End Shift, the stale-day count and the end-of-day
// step, over lists built by hand.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "areas/inventory/records.hpp"
#include "areas/inventory/service.hpp"

namespace plivon::inventory_test {
namespace {

using inventory::ClosingCountItem;
using inventory::DayEndStockLine;
using inventory::StaleDayCountResult;

// Hand-built lists are passed to three pure search functions, with no server or database. The
// cases sit where a looser comparison would give another answer: duplicate or partial dates,
// status text in another letter case, and zero, negative zero and NaN quantities.
TEST(ListSearches, StaleDayByExactDate) {
    const std::vector<StaleDayCountResult> days{{"2025-03-01", {{"a", "A", "kg", 0, 1}}},
                                                {"2025-03-02", {{"b", "B", "kg", 0, 2}}},
                                                {"2025-03-02", {{"c", "C", "kg", 0, 3}}}};
    auto found = inventory::find_stale_day(days, "2025-03-02");
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->items.size(), 1u);
    EXPECT_EQ(found->items[0].item_id, "b");  // the first of two with the date
    EXPECT_FALSE(inventory::find_stale_day(days, "2025-03-03").has_value());
    // This is a prefix of all three dates, so it shows that the whole text must match.
    EXPECT_FALSE(inventory::find_stale_day(days, "2025-03-0").has_value());
    EXPECT_FALSE(inventory::find_stale_day({}, "2025-03-01").has_value());
}

TEST(ListSearches, PendingCountNames) {
    const std::vector<ClosingCountItem> rows{{"1", "Milk", "l", "counted"},
                                             {"2", "Bread", "pcs", "skipped"},
                                             {"3", "Eggs", "pcs", std::nullopt},
                                             {"4", "Rice", "kg", "Counted"}};
    // Whatever is not exactly "counted" is pending, including a missing status and the capitalised
    // "Counted".
    EXPECT_EQ(inventory::pending_count_item_names(rows, false), (std::vector<std::string>{"Bread", "Eggs", "Rice"}));
    // With the flag set, skipped items are no longer pending, so Bread drops out.
    EXPECT_EQ(inventory::pending_count_item_names(rows, true), (std::vector<std::string>{"Eggs", "Rice"}));
}

TEST(ListSearches, StockLinesKeptWhenNonZeroOrListed) {
    const std::vector<DayEndStockLine> lines{{"a", "A", "kg", 1, -2.5},
                                             {"b", "B", "kg", 0, 0.0},
                                             {"c", "C", "kg", 0, -0.0},
                                             {"d", "D", "kg", 0, std::nan("")}};
    // Negative zero equals zero, so c stays only because it is listed, while b is zero and
    // unlisted and is dropped. NaN compares unequal to zero, so d is kept.
    const auto kept = inventory::keep_nonzero_or_listed(lines, {{"c", 1.0}});
    std::vector<std::string> ids;
    ids.reserve(kept.size());
    for (const auto& line : kept) ids.push_back(line.item_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "d"}));
}

}  // namespace
}  // namespace plivon::inventory_test
