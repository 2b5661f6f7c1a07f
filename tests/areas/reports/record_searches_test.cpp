// The list searches other areas run on lists they have loaded.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "areas/reports/record_searches.hpp"

namespace plivon::reports {
namespace {

// Any type with an address() of six bytes can be searched, here held through shared_ptr; tag tells
// apart two devices that share an address.
struct Device {
    std::array<std::uint8_t, 6> mac;
    int tag;
    std::array<std::uint8_t, 6> address() const { return mac; }
};

TEST(RecordSearches, PeripheralByLowerCaseColonAddress) {
    auto a = std::make_shared<Device>(Device{{0xAA, 0xBB, 0xCC, 0x0D, 0x0E, 0x0F}, 1});
    auto b = std::make_shared<Device>(Device{{0xAA, 0xBB, 0xCC, 0x0D, 0x0E, 0x0F}, 2});
    // c goes first in the list below, so the match on a shows that the search passes over a device
    // with another address.
    auto c = std::make_shared<Device>(Device{{1, 2, 3, 4, 5, 6}, 3});
    auto found = find_peripheral_by_address(std::vector{c, a, b}, "aa:bb:cc:0d:0e:0f");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ((*found)->tag, 1);  // the first in scan order
    // The text must match exactly: capitals, missing colons and single-digit bytes all find
    // nothing, so 0x0D has to be written as "0d".
    EXPECT_FALSE(find_peripheral_by_address(std::vector{a}, "AA:BB:CC:0D:0E:0F").has_value());
    EXPECT_FALSE(find_peripheral_by_address(std::vector{a}, "aabbcc0d0e0f").has_value());
    EXPECT_FALSE(find_peripheral_by_address(std::vector{a}, "aa:bb:cc:d:e:f").has_value());
}

TEST(RecordSearches, StaleDayByExactDate) {
    std::vector<std::pair<std::string, int>> days{{"2025-03-01", 1}, {"2025-03-02", 2}, {"2025-03-02", 3}};
    // Two entries carry this date; the earlier one wins, giving 2 and not 3.
    EXPECT_EQ(find_stale_day(days, "2025-03-02")->second, 2);
    EXPECT_FALSE(find_stale_day(days, "2025-03-03").has_value());
    // A prefix of all three stored dates still finds nothing.
    EXPECT_FALSE(find_stale_day(days, "2025-03-0").has_value());
}

TEST(RecordSearches, PendingCountNames) {
    // Status is compared with its case, so "Counted" in row 4 is still pending, as is a row with
    // no status.
    std::vector<ClosingCountRow> rows{{"1", "Milk", "l", "counted"},
                                      {"2", "Bread", "pcs", "skipped"},
                                      {"3", "Eggs", "pcs", std::nullopt},
                                      {"4", "Rice", "kg", "Counted"}};
    EXPECT_EQ(pending_count_item_names(rows, false), (std::vector<std::string>{"Bread", "Eggs", "Rice"}));
    // With true, the skipped Bread drops out as well; names keep the order of the rows.
    EXPECT_EQ(pending_count_item_names(rows, true), (std::vector<std::string>{"Eggs", "Rice"}));
}

TEST(RecordSearches, OrdersKeepTheirPlaceWithOrWithoutSupplier) {
    struct Order {
        std::string id;
        std::optional<std::string> supplier_id;
    };
    std::map<std::string, std::string, std::less<>> suppliers{{"s-1", "Fresh Farms"}};
    // po-2 names a supplier absent from the map and po-3 names none; both stay in the result with
    // an empty supplier.
    auto out = attach_order_suppliers(std::vector<Order>{{"po-1", "s-1"}, {"po-2", "s-gone"}, {"po-3", std::nullopt}},
                                      suppliers);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].supplier, "Fresh Farms");
    EXPECT_EQ(out[1].order.id, "po-2");
    EXPECT_FALSE(out[1].supplier.has_value());
    EXPECT_FALSE(out[2].supplier.has_value());
}

TEST(RecordSearches, StockRowsKeptWhenNonZeroOrListed) {
    // The last number decides: -2.5 is kept, 0.0 is dropped, and -0.0 equals zero, so c stays only
    // because it is listed. NaN compares unequal to zero, which keeps d unlisted.
    std::vector<StockRow> rows{{"a", "A", "kg", 1, -2.5},
                               {"b", "B", "kg", 0, 0.0},
                               {"c", "C", "kg", 0, -0.0},
                               {"d", "D", "kg", 0, std::nan("")}};
    auto kept = keep_nonzero_or_listed(rows, {"c"});
    std::vector<std::string> ids;
    ids.reserve(kept.size());
    for (const auto& r : kept) ids.push_back(r.item_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "d"}));
}

}  // namespace
}  // namespace plivon::reports
