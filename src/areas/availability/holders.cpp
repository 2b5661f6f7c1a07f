// Who holds an item's stock at the caller's outlet: open orders, unsettled
// or just-paid bills, and live held orders.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/availability/service.hpp"
#include "areas/availability/store.hpp"
#include "db/pool.hpp"

namespace plivon::availability {

// Works out the item's figures first, then takes off what is held and lists who holds it. Without
// an outlet the holder list stays empty and the figures are returned as resolved. The first failed
// read that returns an error ends the call, so a partly filled reply is never returned.
std::expected<HeldStockItem, common::Error> list_stock_holders(runtime::AppState& state, const access::Claims& caller,
                                                               std::string_view item_id) {
    const auto fail = [](const db::DbError& e) { return std::unexpected(common::Error::database(e)); };
    std::optional<std::string> outlet;
    // An empty outlet id counts as no outlet, so the checks below need only test the optional.
    if (caller.outlet_id && !caller.outlet_id->empty()) outlet = caller.outlet_id;
    // Read once, so that the business date, the held quantities and the seconds left all refer to
    // the same moment.
    const auto now = state.clock.now();
    const std::vector<std::string> ids{std::string(item_id)};

    // Every statement reads on the one borrowed connection, outside any
    // transaction.
    auto conn = state.pool->acquire();
    // As the reads share no transaction, a commit between two of them can leave the listed holders
    // out of step with the held total.
    if (!conn) return fail(conn.error());
    db::Connection& c = conn->get();
    const std::string business_date = outlet_business_date_or_default(c, caller.business_id, outlet, now);
    auto figures = resolve_item_availability(c, outlet, caller.business_id, business_date, ids);
    if (!figures) return fail(figures.error());

    HeldStockItem reply;
    reply.item_id = std::string(item_id);
    auto name = store::item_name(c, item_id, caller.business_id);
    if (!name) return fail(name.error());
    reply.name = std::move(*name);

    if (outlet) {
        // Held quantities are worked out for the business date, while the holder lists below use
        // the date that daily_item_business_date gives; keep the two apart.
        auto held = held_quantities_for_day(c, caller.business_id, *outlet, ids, business_date, now);
        if (!held) return fail(held.error());
        apply_held_quantities(*figures, *held);

        auto daily_date = daily_item_business_date(c, *outlet, business_date);
        if (!daily_date) return fail(daily_date.error());
        auto holders = reserved_by_open_orders_per_holder(c, caller.business_id, *outlet, ids, *daily_date, now);
        if (!holders) return fail(holders.error());
        for (const HolderRow& row : *holders) {
            // Written as a negated test so that a NaN quantity is skipped along with zero and
            // negative ones.
            if (!(row.quantity > 0.0)) continue;
            auto detail = store::holder_detail(c, row.holder_id);
            if (!detail) return fail(detail.error());
            StockHolder h;
            // The bill id only picks the kind; the id reported is holder_id in both cases.
            h.kind = row.bill_id ? "bill" : "order";
            h.id = row.holder_id;
            h.quantity = round_quantity(row.quantity);
            h.bill_number = std::move(detail->bill_number);
            h.table_number = std::move(detail->table_number);
            reply.holders.push_back(std::move(h));
        }

        const bool release_others = can_release_others(caller);
        auto lines = live_held_lines(c, caller.business_id, *outlet, ids, *daily_date, now);
        if (!lines) return fail(lines.error());
        for (HeldLine& line : *lines) {
            StockHolder h;
            h.kind = "held_order";
            h.id = std::move(line.held_order_id);
            h.quantity = round_quantity(line.quantity);
            h.held_by_name = std::move(line.held_by_name);
            // A held order with no recorded holder is nobody's own, so only a caller with the
            // wider right can release it. For example, a line held by "u1" gives caller "u2" mine
            // = false, and can_release then equals release_others.
            const bool mine = line.held_by && *line.held_by == caller.sub;
            h.mine = mine;
            h.seconds_left = line.seconds_left;
            h.can_release = mine || release_others;
            reply.holders.push_back(std::move(h));
        }
    }

    // Has to come after apply_held_quantities, which works on this same map. If the item has no
    // entry, the reply keeps its initial figures.
    if (const auto it = figures->find(reply.item_id); it != figures->end()) {
        reply.quantity = it->second.quantity;
        reply.held = it->second.held;
        reply.available = it->second.available;
    }
    return reply;
}

}  // namespace plivon::availability
