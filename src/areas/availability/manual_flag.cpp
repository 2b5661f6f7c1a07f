// The availability routes: the menu's availability at the caller's outlet,
// and the manual "finished" statement of an item for the outlet's business
// date.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "access/outlet_guards.hpp"
#include "access/permissions.hpp"
#include "areas/availability/records.hpp"
#include "areas/availability/service.hpp"
#include "areas/availability/store.hpp"
#include "areas/common/error.hpp"
#include "areas/common/outlet_refusal.hpp"
#include "base/ids.hpp"
#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "runtime/live_events.hpp"
#include "time/business_time.hpp"

namespace plivon::availability {
namespace {

// An empty outlet id counts as none, so later code tests only for absence. Other text passes as it
// stands: a blank " " is not trimmed and would count as an outlet.
std::optional<std::string> non_empty(const std::optional<std::string>& v) {
    if (v && !v->empty()) return v;
    return std::nullopt;
}

}  // namespace

// Owners and admins pass on their role alone, before the permission set is built. Other roles need
// "holds:release" in the effective permissions, which are worked out from the role and the
// caller's own list together.
bool can_release_others(const access::Claims& caller) {
    if (access::is_owner_or_admin(caller.role)) return true;
    return access::effective_permissions(caller.role, caller.permissions).contains("holds:release");
}

// Call this after the commit, as set_item_availability does: a client that reads on receiving the
// event would otherwise still find the old stock.
void notify_stock_changed(const runtime::AppState& state, const std::string& business_id,
                          const std::optional<std::string>& outlet_id) {
    state.publish(runtime::LiveEvent::entities_changed(business_id, outlet_id));
    state.publish(runtime::LiveEvent::refresh("items", business_id, outlet_id));
}

std::expected<std::vector<ItemAvailabilityReply>, common::Error> list_item_availability(runtime::AppState& state,
                                                                                        const access::Claims& caller) {
    const auto outlet = non_empty(caller.outlet_id);
    // One reading of the clock serves both the business date and the held-stock times, so a list
    // made around the change of day does not mix two moments.
    const auto now = state.clock.now();
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    // A date that cannot be resolved does not fail the list, because this helper falls back to a
    // default zone. set_item_availability returns an error instead, since its date is stored with
    // the mark.
    const std::string date = outlet_business_date_or_default(conn->get(), caller.business_id, outlet, now);
    auto map = menu_availability(conn->get(), outlet, caller.business_id, date, now);
    if (!map) return std::unexpected(common::Error::database(map.error()));
    return availability_replies(*map);
}

// The outlet is settled first, then checked along with the item and the date on a pooled
// connection, and then the mark and its sync record are written in one transaction. An error
// return before the commit sends no event.
std::expected<SetAvailabilityReply, common::Error> set_item_availability(runtime::AppState& state,
                                                                         const access::Claims& caller,
                                                                         std::string_view item_id,
                                                                         const SetAvailabilityRequest& request) {
    const auto now = state.clock.now();
    auto chosen = non_empty(request.outlet_id);
    if (!chosen) chosen = non_empty(caller.outlet_id);
    // The terminal binding is read on a connection of its own: before ours.
    auto guarded = access::ensure_own_outlet(state, chosen ? std::optional<std::string_view>(*chosen)
                                                           : std::optional<std::string_view>());
    if (!guarded) return std::unexpected(common::outlet_refusal(guarded.error()));
    if (!*guarded) {
        return std::unexpected(common::Error::invalid("OUTLET_REQUIRED")
                                   .with("message", "Select an outlet before marking an item finished."));
    }
    const std::string outlet = **guarded;

    std::string business_date;
    {
        // The scope gives this connection up before begin_immediate takes one from the same pool,
        // so a request does not hold two at once.
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::database(conn.error()));
        auto ours = access::is_business_outlet(conn->get(), outlet, caller.business_id);
        if (!ours) return std::unexpected(common::Error::database(ours.error()));
        if (!*ours) {
            return std::unexpected(common::Error{common::Error::Kind::forbidden, "OUTLET_NOT_IN_BUSINESS"}.with(
                "message", "That outlet does not belong to this business."));
        }
        // An item of another business is not the caller's to mark. An id that
        // names no item at all is left to the foreign key, as before.
        auto owner = store::item_business(conn->get(), item_id);
        if (!owner) return std::unexpected(common::Error::database(owner.error()));
        if (*owner && **owner != caller.business_id) return std::unexpected(common::Error::not_found());
        auto date = time::current_business_date(conn->get(), outlet, caller.business_id, now);
        if (!date) return std::unexpected(common::Error::database(date.error()));
        business_date = std::move(*date);
    }

    // The row's own times come from the system clock, whatever time the
    // server pins for its business rules.
    const std::string written_at = base::format_rfc3339_offset(std::chrono::system_clock::now());
    // The id for a row that has to be created. The upsert returns the id of the row it wrote, and
    // the sync record has to name that one, not this.
    const std::string new_id = base::new_uuid_v4();
    {
        // An immediate transaction takes SQLite's write lock at its start, so another writer is
        // waited for here and not between the upsert and the sync record.
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        auto id = store::upsert_item_stock(tx->conn(), {.id = new_id,
                                                        .business_id = caller.business_id,
                                                        .outlet_id = outlet,
                                                        .item_id = item_id,
                                                        .date = business_date,
                                                        .in_stock = request.in_stock,
                                                        .written_at = written_at});
        if (!id) return std::unexpected(common::Error::database(id.error()));
        // Recorded in the same transaction as the row, so a mark is not stored without its sync
        // operation, nor an operation queued for a mark that was rolled back.
        if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kItemStock, *id, outbox::Op::kUpsert);
            !r)
            return std::unexpected(common::Error::database(r.error()));
        if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    }
    notify_stock_changed(state, caller.business_id, outlet);
    return SetAvailabilityReply{business_date, request.in_stock, std::string(item_id)};
}

}  // namespace plivon::availability
