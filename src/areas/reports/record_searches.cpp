/*
 * Filters and formats lists already in memory; the two filters take their rows by value, move out
 * what they keep and preserve the order.
 */
#include "areas/reports/record_searches.hpp"

#include <fmt/format.h>
#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace plivon::reports {

std::string lower_colon_address(const std::array<std::uint8_t, 6>& a) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", a[0], a[1], a[2], a[3], a[4], a[5]);
}

std::vector<std::string> pending_count_item_names(std::vector<ClosingCountRow> rows, bool skipped_settles) {
    std::vector<std::string> names;
    for (auto& row : rows) {
        // A row without a status is still pending. With skipped_settles false, a "skipped" row is
        // pending too.
        const bool settled = row.status && (*row.status == "counted" || (skipped_settles && *row.status == "skipped"));
        if (!settled) names.push_back(std::move(row.name));
    }
    return names;
}

std::vector<StockRow> keep_nonzero_or_listed(std::vector<StockRow> rows,
                                             const std::set<std::string, std::less<>>& listed) {
    // A row at 0.0 survives only if its item is listed, while one at -2.5 is kept regardless.
    std::vector<StockRow> kept;
    for (auto& row : rows) {
        // -0.0 == 0.0 and NaN != 0.0, as the rule asks.
        if (row.at_day_end != 0.0 || listed.contains(row.item_id)) kept.push_back(std::move(row));
    }
    return kept;
}

}  // namespace plivon::reports
