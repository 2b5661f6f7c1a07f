// The list searches of End Shift, the stale-day count and the end-of-day
// step.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/inventory/records.hpp"
#include "areas/inventory/service.hpp"

namespace plivon::inventory {

// Items with no status, or with one not named here, stay pending. A skipped item settles only when
// skipped_settles is true. The list is taken by value so that names can be moved out.
std::vector<std::string> pending_count_item_names(std::vector<ClosingCountItem> items, bool skipped_settles) {
    std::vector<std::string> names;
    for (auto& item : items) {
        const bool settled = item.status &&
                             (*item.status == "counted" || (skipped_settles && *item.status == "skipped"));
        if (!settled) names.push_back(std::move(item.name));
    }
    return names;
}

// Dates are compared as exact text, and the first match is moved out of the caller's copy.
std::optional<StaleDayCountResult> find_stale_day(std::vector<StaleDayCountResult> days,
                                                  std::string_view business_date) {
    for (auto& day : days) {
        if (day.business_date == business_date) return std::move(day);
    }
    return std::nullopt;
}

// Only at_day_end counts, not level: an unlisted line at 0 is dropped, one at -2 stays. Order is
// kept.
std::vector<DayEndStockLine> keep_nonzero_or_listed(std::vector<DayEndStockLine> lines, const ItemTotals& listed) {
    std::vector<DayEndStockLine> kept;
    for (auto& line : lines) {
        // -0.0 == 0 and NaN != 0, as the rule asks.
        if (line.at_day_end != 0 || listed.contains(line.item_id)) kept.push_back(std::move(line));
    }
    return kept;
}

}  // namespace plivon::inventory
