/*
 * Decides whether the lines of an order can be sold from the stock at hand, and builds the refusal
 * when they cannot. Quantities are summed per item, the availability of the distinct ids is read,
 * held stock is applied to that same map, and the items that fall short end up in one conflict
 * error with both a list and a sentence. The two reads fail in opposite directions: a failed
 * availability read lets the order through, a failed held-stock read refuses it. The overload that
 * takes a pool only adds the acquiring of a connection and treats its failure as the second kind.
 */
#include "areas/availability/service.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "areas/availability/store.hpp"
#include "areas/common/error.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"

namespace plivon::availability {
namespace {

constexpr std::string_view kStockCheckTarget = log::target::kItemAvailability;

// The finished part and the short part of the refusal message.
std::string refusal_message(const std::vector<std::string>& finished, const std::vector<std::string>& short_parts) {
    const auto joined = [](const std::vector<std::string>& parts) {
        std::string s;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) s += ", ";
            s += parts[i];
        }
        return s;
    };
    // One finished item and two short ones give "Tea is finished and cannot be sold. Not enough
    // stock — remaining: Rice (2), Milk (1.5)."
    std::string finished_text;
    if (finished.size() == 1) finished_text = finished[0] + " is finished and cannot be sold.";
    else if (finished.size() > 1)
        finished_text = "These items are finished and cannot be sold: " + joined(finished) + ".";
    std::string short_text;
    if (short_parts.size() == 1) short_text = "Not enough stock \u2014 only " + short_parts[0] + " left.";
    else if (short_parts.size() > 1) short_text = "Not enough stock \u2014 remaining: " + joined(short_parts) + ".";
    if (!finished_text.empty() && !short_text.empty()) return finished_text + " " + short_text;
    if (!finished_text.empty()) return finished_text;
    if (!short_text.empty()) return short_text;
    // Reached when every refused item is finished and none of their names could be read, since
    // unnamed finished items are not passed in.
    return "Some items are finished and cannot be sold.";
}

}  // namespace

std::string format_quantity(double value) {
    // Below 2^53 a whole double converts to an integer exactly, so 3.0 is shown as "3" and not in
    // a decimal form.
    if (std::fabs(value) < 9007199254740992.0 && std::trunc(value) == value) {
        return std::to_string(static_cast<std::int64_t>(value));
    }
    char buf[64];
    // Given no precision, to_chars writes the fewest digits that read back as the same double, so
    // 2.5 gives "2.5". It adds no terminating zero, hence the string built from the end pointer.
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::expected<void, common::Error> check_item_availability(db::DbPool& pool,
                                                           const std::optional<std::string>& outlet_id,
                                                           std::string_view business_id,
                                                           const std::vector<RequestedLine>& lines,
                                                           std::string_view business_date, SystemTime now) {
    if (lines.empty()) return {};
    auto conn = pool.acquire();
    if (!conn) {
        // Without a connection neither the availability nor the held stock
        // can be read; the held stock decides.
        log::error(kStockCheckTarget, "reserved-stock lookup failed: {}", conn.error().text());
        return std::unexpected(common::Error::internal("STOCK_CHECK_FAILED"));
    }
    return check_item_availability(**conn, outlet_id, business_id, lines, business_date, now);
}

std::expected<void, common::Error> check_item_availability(db::Connection& conn,
                                                           const std::optional<std::string>& outlet_id,
                                                           std::string_view business_id,
                                                           const std::vector<RequestedLine>& lines,
                                                           std::string_view business_date, SystemTime now) {
    if (lines.empty()) return {};
    std::vector<std::string> ids;
    std::unordered_map<std::string, double> requested;
    for (const RequestedLine& line : lines) {
        // An item may stand on several lines: 2 and 3 of it must be tested as 5, since each line
        // alone could pass. ids takes an item only at its first line, which keeps it free of
        // duplicates and in the order of the request.
        auto [it, fresh] = requested.try_emplace(line.item_id, 0.0);
        if (fresh) ids.push_back(line.item_id);
        it->second += line.quantity;
    }

    auto map = resolve_item_availability(conn, outlet_id, business_id, business_date, ids);
    if (!map) {
        log::warn(kStockCheckTarget, "availability check failed, allowing the order through: {}", map.error().text());
        return {};
    }
    // Held stock only changes what is left of an item whose stock is
    // counted; an untracked item needs no walk over the open orders.
    std::vector<std::string> counted;
    for (const std::string& id : ids) {
        if (const auto it = map->find(id); it != map->end() && it->second.quantity) counted.push_back(id);
    }
    if (outlet_id && !counted.empty()) {
        auto held = held_quantities_for_day(conn, business_id, *outlet_id, counted, business_date, now);
        if (!held) {
            log::error(kStockCheckTarget, "reserved-stock lookup failed: {}", held.error().text());
            return std::unexpected(common::Error::internal("STOCK_CHECK_FAILED"));
        }
        // Has to run before the refusal loop, which reads held and available from this map.
        apply_held_quantities(*map, *held);
    }

    struct Refused {
        // Points into the map, which must neither be changed nor destroyed until the refusals have
        // been written out.
        const ItemAvailability* item;
        // Empty for a finished item, a number for one that is merely short; the message and the
        // reason both turn on this.
        std::optional<double> remaining;
    };
    std::vector<Refused> refused;
    for (const std::string& id : ids) {
        const auto it = map->find(id);
        // An id the availability read gave no entry for is not refused here.
        if (it == map->end()) continue;
        const ItemAvailability& a = it->second;
        if (!a.in_stock) {
            // With 4 counted and all 4 held by others, the item is short with 0 left, not
            // finished. A manual mark or a count of zero makes it finished instead.
            const bool all_held = !a.marked_manually && a.held > 0 && a.quantity && *a.quantity > 0;
            refused.push_back({&a, all_held ? std::optional<double>(0.0) : std::nullopt});
            continue;
        }
        // No available figure means there is nothing to compare the request with, so the item
        // passes.
        if (a.oversell_allowed || !a.available) continue;
        // A negative remainder counts as 0. Both sides go through round_quantity so that they are
        // compared in the same form: 4 requested against 3 left is refused with 3 remaining.
        const double left = round_quantity(std::max(*a.available, 0.0));
        if (round_quantity(requested[id]) > left) refused.push_back({&a, left});
    }
    if (refused.empty()) return {};

    nlohmann::json items = nlohmann::json::array();
    std::vector<std::string> finished;
    std::vector<std::string> short_parts;
    for (const Refused& r : refused) {
        auto name = store::item_name(conn, r.item->item_id, business_id);
        // A failed name lookup is treated like a missing name, so it cannot replace the refusal
        // with a database error.
        const std::optional<std::string> known = name ? *name : std::nullopt;
        nlohmann::json entry = nlohmann::json::object();
        entry["available"] = r.remaining && std::isfinite(*r.remaining) ? nlohmann::json(*r.remaining) : nullptr;
        entry["item_id"] = r.item->item_id;
        entry["name"] = known ? nlohmann::json(*known) : nlohmann::json(nullptr);
        entry["reason"] = r.remaining ? "insufficient" : r.item->reason.value_or("quantity");
        items.push_back(std::move(entry));
        // A short item without a name still appears as "This item (2)". A finished one without a
        // name is left out of the sentence but stays in the items list.
        if (r.remaining)
            short_parts.push_back(known.value_or("This item") + " (" + format_quantity(*r.remaining) + ")");
        else if (known) finished.push_back(*known);
    }
    return std::unexpected(common::Error::conflict("ITEM_UNAVAILABLE")
                               .with("items", std::move(items))
                               .with("message", refusal_message(finished, short_parts)));
}

}  // namespace plivon::availability
