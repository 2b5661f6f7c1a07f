// Ending a hold's claim by hand: the holder discards it, a permitted person
// releases its stock, and the till clears the listed holds at Close Day.

#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "access/permissions.hpp"
#include "areas/availability/service.hpp"
#include "areas/common/error.hpp"
#include "areas/held_orders/records.hpp"
#include "areas/held_orders/service.hpp"
#include "areas/held_orders/store.hpp"
#include "audit/audit.hpp"
#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"

namespace plivon::held_orders {
namespace {

// Only words the refusal in release_held_order. The decision itself is made by
// availability::can_release_others, so the two have to be kept in step.
constexpr std::string_view kReleasePermission = "holds:release";

// Builds the audit entry's record of a hold that is about to be deleted, so it needs the hold and
// its lines read beforehand. Missing holder fields are written as null, which keeps the same keys
// in every entry.
nlohmann::json clearing_changes(const HeldOrder& hold, const std::vector<store::LineSum>& lines) {
    const auto text_or_null = [](const std::optional<std::string>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    nlohmann::json items = nlohmann::json::array();
    for (const auto& l : lines) {
        items.push_back(cleared_held_item_entry(l.item_id, l.quantity));
    }
    return {{"customer_name", hold.customer_name},
            {"held_at", hold.held_at},
            {"held_by", text_or_null(hold.held_by)},
            {"held_by_name", text_or_null(hold.held_by_name)},
            {"items", std::move(items)}};
}

}  // namespace

nlohmann::json cleared_held_item_entry(std::string_view item_id, std::optional<double> quantity) {
    nlohmann::json entry = nlohmann::json::object();
    entry["item_id"] = item_id;
    // The first test asks whether a quantity is present, not whether it is non-zero: 0 stays 0 and
    // 2.5 stays 2.5. A missing, NaN or infinite quantity becomes null, as JSON has no number for
    // those.
    entry["quantity"] = quantity && std::isfinite(*quantity) ? nlohmann::json(*quantity) : nlohmann::json(nullptr);
    return entry;
}

// Looks the hold up first to tell "not found" from "not yours", then deletes under conditions that
// are tested again inside the write transaction. Only the holder gets through; the release
// permission doesn't help here.
std::expected<void, common::Error> discard_held_order(runtime::AppState& state, const access::Claims& caller,
                                                      std::string_view id) {
    HeldOrder hold;
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::database(conn.error()));
        auto found = load_live_held_order(conn->get(), caller, id);
        if (!found) return std::unexpected(std::move(found.error()));
        hold = std::move(*found);
    }
    if (!is_holder(hold, caller)) {
        return std::unexpected(common::Error{common::Error::Kind::forbidden, "NOT_YOUR_HELD_ORDER"}.with(
            "message", "Only the person who held this order can discard it."));
    }
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        // The conditions of the look-up again: a resume that committed since
        // makes this a 404 and never loses a resumed hold.
        auto deleted = store::delete_own_unresumed(tx->conn(), hold.id, caller.sub);
        if (!deleted) return std::unexpected(common::Error::database(deleted.error()));
        // Anything but one deleted row means the hold changed since the look-up, so the
        // transaction is undone and the caller gets the same answer as for an unknown id.
        if (*deleted != 1) {
            if (auto r = tx->rollback(); !r) return std::unexpected(common::Error::database(r.error()));
            return std::unexpected(held_order_not_found());
        }
        // Runs only once the row above is known to be deleted, so the lines of a hold that was
        // resumed in between are left alone.
        if (auto r = store::delete_lines(tx->conn(), hold.id); !r)
            return std::unexpected(common::Error::database(r.error()));
        if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    }
    // Uses the hold's own outlet, and only after the commit, when the freed stock can be read by
    // others.
    availability::notify_stock_changed(state, caller.business_id, hold.outlet_id);
    return {};
}

// Stops a hold from keeping stock without deleting it: the row stays and is returned with its
// release recorded. Repeating the call is harmless to the data, since a hold that no longer keeps
// stock is returned as it stands, with nothing written.
std::expected<HeldOrderView, common::Error> release_held_order(runtime::AppState& state, const access::Claims& caller,
                                                               std::string_view id) {
    const auto now = state.clock.now();
    HeldOrder hold;
    {
        // The look-up, the checks and the release in one write: a resume or
        // release that commits meanwhile is seen before anything is changed.
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        auto found = load_live_held_order(tx->conn(), caller, id);
        if (!found) return std::unexpected(std::move(found.error()));
        hold = std::move(*found);
        // A hold that keeps nothing has nothing to release.
        if (!hold_keeps_stock(hold, now)) return held_order_view(hold, caller, now);
        // Reached only while the hold still keeps stock, so a caller without the permission gets a
        // refusal for an active hold but a plain view of an expired one. The holder needs no
        // permission.
        if (!is_holder(hold, caller) && !availability::can_release_others(caller)) {
            return std::unexpected(common::Error::forbidden()
                                       .with("required", nlohmann::json::array({kReleasePermission}))
                                       .with("required_label", access::permission_description(kReleasePermission)));
        }
        // Read through the transaction's own connection and saved with the release, next to the
        // caller's id.
        const std::optional<std::string> name = staff_display_name(tx->conn(), caller.sub);
        if (auto r = store::release(tx->conn(), caller.business_id, hold.id, base::format_rfc3339_millis(now),
                                    caller.sub, name);
            !r)
            return std::unexpected(common::Error::database(r.error()));
        if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    }
    availability::notify_stock_changed(state, caller.business_id, hold.outlet_id);
    // Reads the row again because `hold` still has its state from before the release. The view
    // uses the same `now` that was written as the release time.
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto reloaded = load_live_held_order(conn->get(), caller, id);
    if (!reloaded) return std::unexpected(std::move(reloaded.error()));
    return held_order_view(*reloaded, caller, now);
}

// Deletes the outlet's resumed holds and, of the others, just those the till listed. With A
// resumed, B listed and C neither, A and B go, C stays and the reply says 1. Everything happens in
// one transaction, so a failure part way returns before the commit.
std::expected<ClearReply, common::Error> clear_held_orders(runtime::AppState& state, const access::Claims& caller,
                                                           const std::optional<ClearRequest>& request) {
    // A missing body counts as unconfirmed, and the refusal comes before anything is read or
    // deleted.
    if (!request || !request->confirm) {
        return std::unexpected(common::Error::invalid("CONFIRMATION_REQUIRED")
                                   .with("message", "Confirm clearing the held orders to close the day."));
    }
    auto outlet = require_outlet(caller);
    if (!outlet) return std::unexpected(std::move(outlet.error()));
    const std::string now_text = base::format_rfc3339_millis(state.clock.now());
    std::optional<std::string> actor_name;
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::database(conn.error()));
        actor_name = staff_display_name(conn->get(), caller.sub);
    }

    std::int64_t cleared = 0;
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        // This one list serves both loops. It isn't read again after the first deletes, which is
        // why the second loop has to skip resumed holds itself.
        auto holds = store::list_all(tx->conn(), caller.business_id, *outlet);
        if (!holds) return std::unexpected(common::Error::database(holds.error()));
        // Resumed holds go whether listed or not, with no audit entry and no effect on the count.
        for (const HeldOrder& h : *holds) {
            if (!h.resumed_at) continue;
            if (auto r = store::delete_held_order(tx->conn(), h.id); !r)
                return std::unexpected(common::Error::database(r.error()));
        }
        // The ids only filter the outlet's own holds. A repeated id therefore clears and counts
        // once, and an id that isn't among those holds is ignored without an error.
        const std::unordered_set<std::string> listed(request->ids.begin(), request->ids.end());
        for (const HeldOrder& h : *holds) {
            if (h.resumed_at || !listed.contains(h.id)) continue;
            // Has to come before the delete, as the audit entry needs the quantities the hold was
            // keeping.
            auto lines = store::lines(tx->conn(), h.id);
            if (!lines) return std::unexpected(common::Error::database(lines.error()));
            // Shares the transaction with the delete, so a listed hold can't be cleared without
            // its entry: if the entry fails, the function returns before the commit.
            if (auto r = audit::write_audit_log(tx->conn(), {.business_id = caller.business_id,
                                                             .outlet_id = *outlet,
                                                             .entity_type = "held_order",
                                                             .entity_id = h.id,
                                                             .action = "held_order_cleared",
                                                             .actor_id = caller.sub,
                                                             .actor_name = actor_name,
                                                             .actor_role = caller.role,
                                                             .device_id = std::nullopt,
                                                             .changes = clearing_changes(h, *lines),
                                                             .created_at = now_text});
                !r)
                return std::unexpected(common::Error::database(r.error()));
            if (auto r = store::delete_held_order(tx->conn(), h.id); !r)
                return std::unexpected(common::Error::database(r.error()));
            ++cleared;
        }
        if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    }
    // Only the listed holds count here. A call that removed nothing but resumed ones sends no
    // stock signal.
    if (cleared > 0) availability::notify_stock_changed(state, caller.business_id, *outlet);
    return ClearReply{cleared};
}

}  // namespace plivon::held_orders
