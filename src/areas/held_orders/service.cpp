/*
 * Holds the rules that the held-order routes share, and the listing of holds. Lookups go from the
 * caller's outlet to the store and turn database failures into common errors. Whether a hold keeps
 * stock is worked out from its stored times at a given now, never stored as a flag, so a hold runs
 * out without any write. Views are built on that same test, which keeps the flags shown to a till
 * in line with the check made on resume.
 */
#include "areas/held_orders/service.hpp"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/availability/service.hpp"
#include "areas/cash_shifts/service.hpp"
#include "areas/common/error.hpp"
#include "areas/held_orders/records.hpp"
#include "areas/held_orders/store.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"

namespace plivon::held_orders {

// An empty outlet id counts as missing, so it never reaches a query as a value to match.
std::expected<std::string, common::Error> require_outlet(const access::Claims& caller) {
    if (!caller.outlet_id || caller.outlet_id->empty()) {
        return std::unexpected(
            common::Error::invalid("OUTLET_REQUIRED").with("message", "Select an outlet before holding an order."));
    }
    return *caller.outlet_id;
}

common::Error held_order_not_found() {
    return common::Error::not_found("HELD_ORDER_NOT_FOUND").with("message", "This held order is no longer there.");
}

// The outlet is checked before the store is asked. A hold of another outlet or business reads as
// none, just like an unknown id, so callers answer both with the same 404.
std::expected<std::optional<HeldOrder>, common::Error> find_held_order(db::Connection& conn,
                                                                       const access::Claims& caller,
                                                                       std::string_view id) {
    auto outlet = require_outlet(caller);
    if (!outlet) return std::unexpected(std::move(outlet.error()));
    auto row = store::find(conn, caller.business_id, *outlet, id);
    if (!row) return std::unexpected(common::Error::database(row.error()));
    return std::move(*row);
}

std::expected<HeldOrder, common::Error> load_live_held_order(db::Connection& conn, const access::Claims& caller,
                                                             std::string_view id) {
    auto row = find_held_order(conn, caller, id);
    if (!row) return std::unexpected(std::move(row.error()));
    // Resumed rows stay in the table for a while, so finding a row doesn't prove that the hold is
    // still open.
    if (!*row || (*row)->resumed_at) return std::unexpected(held_order_not_found());
    return std::move(**row);
}

std::optional<std::string> staff_display_name(db::Connection& conn, std::string_view person_id) {
    auto name = cash_shifts::staff_display_name(conn, person_id);
    return name ? std::move(*name) : std::nullopt;
}

bool hold_keeps_stock(const HeldOrder& hold, SystemTime now) {
    if (hold.released_at || hold.resumed_at) return false;
    // Times are compared as text, so keeps_stock_until must have the form that
    // format_rfc3339_millis writes. The end is exclusive: a hold kept until 10:30:00.000 has
    // stopped at that very millisecond. The second test keeps an end time too far ahead from
    // holding stock.
    return hold.keeps_stock_until > base::format_rfc3339_millis(now) &&
           hold.keeps_stock_until <= base::format_rfc3339_millis(now + availability::kHeldKeepWindow);
}

bool is_holder(const HeldOrder& hold, const access::Claims& caller) {
    return hold.held_by && *hold.held_by == caller.sub;
}

// The view fits one caller at one moment, since mine, can_release and can_discard depend on who
// asks. Don't reuse it for another person.
HeldOrderView held_order_view(const HeldOrder& hold, const access::Claims& caller, SystemTime now) {
    HeldOrderView v;
    const bool keeps = hold_keeps_stock(hold, now);
    const bool mine = is_holder(hold, caller);
    v.id = hold.id;
    v.customer_id = hold.customer_id;
    v.customer_name = hold.customer_name;
    v.cart = nlohmann::json::parse(hold.cart, nullptr, false);
    // An unreadable cart is shown as an empty array, so one bad row doesn't break the whole list.
    if (v.cart.is_discarded()) v.cart = nlohmann::json::array();
    v.held_by = hold.held_by;
    v.held_by_name = hold.held_by_name;
    v.held_at = hold.held_at;
    v.keeps_stock_until = hold.keeps_stock_until;
    v.released_at = hold.released_at;
    v.released_by_name = hold.released_by_name;
    v.keeps_stock = keeps;
    v.seconds_left = keeps ? availability::seconds_until(hold.keeps_stock_until, now) : 0;
    v.mine = mine;
    // Once the stock is no longer kept there is nothing to release, even for the holder.
    // Discarding stays open to the holder after that, but to nobody else.
    v.can_release = keeps && (mine || availability::can_release_others(caller));
    v.can_discard = mine;
    return v;
}

std::vector<std::pair<std::string, double>> cart_lines(const nlohmann::json& cart) {
    std::vector<std::pair<std::string, double>> out;
    std::unordered_map<std::string, std::size_t> place;  // item id -> index in out
    if (!cart.is_array()) return out;
    for (const nlohmann::json& line : cart) {
        if (!line.is_object()) continue;
        const auto id = line.find("id");
        const auto quantity = line.find("quantity");
        if (id == line.end() || !id->is_string() || quantity == line.end() || !quantity->is_number()) continue;
        const double q = quantity->get<double>();
        if (!(q > 0.0)) continue;
        const std::string& item = id->get_ref<const std::string&>();
        // out.size() is the index a new item is about to get. Lines A 2, B 1, A 3 give (A, 5), (B,
        // 1): the second A finds index 0 and adds to it. Indexes stay right when out grows, where
        // pointers would not.
        const auto [at, fresh] = place.try_emplace(item, out.size());
        if (fresh) out.emplace_back(item, q);
        else out[at->second].second += q;
    }
    return out;
}

std::expected<std::vector<HeldOrderView>, common::Error> list_held_orders(runtime::AppState& state,
                                                                          const access::Claims& caller) {
    auto outlet = require_outlet(caller);
    if (!outlet) return std::unexpected(std::move(outlet.error()));
    const auto now = state.clock.now();
    // Resumed holds stay a day, for repeated presses of Resume; then they go,
    // through the writer, before the list is read.
    const std::string cutoff = base::format_rfc3339_millis(now - std::chrono::seconds(86400));
    // The purge goes by time alone, so it covers every business and outlet, not just the caller's.
    // If it fails, the list fails too.
    auto purged = db::run_in_transaction(*state.pool,
                                         [&](db::Connection& c) { return store::purge_resumed_before(c, cutoff); });
    if (!purged) return std::unexpected(common::Error::database(purged.error()));
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto rows = store::list_unresumed(conn->get(), caller.business_id, *outlet);
    if (!rows) return std::unexpected(common::Error::database(rows.error()));
    std::vector<HeldOrderView> out;
    out.reserve(rows->size());
    // One now serves every row, so the seconds left agree across the list.
    for (const HeldOrder& row : *rows) out.push_back(held_order_view(row, caller, now));
    return out;
}

}  // namespace plivon::held_orders
