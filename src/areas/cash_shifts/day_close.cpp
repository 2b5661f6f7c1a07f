// Closing the business day from the till at End Shift: its guards, the
// end-of-day stock of daily items and the close of the day's sessions.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/business_day/service.hpp"
#include "areas/cash_shifts/records.hpp"
#include "areas/cash_shifts/service.hpp"
#include "areas/cash_shifts/store.hpp"
#include "areas/cash_shifts/support.hpp"
#include "areas/common/error.hpp"
#include "areas/inventory/records.hpp"
#include "areas/inventory/service.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "runtime/app_state.hpp"
#include "runtime/live_events.hpp"

namespace plivon::cash_shifts {

using common::Error;

// Runs the end-of-day stock steps for one outlet and date on the caller's connection, in a fixed
// order: the unpaid daily lines are deducted first, because the item ids that step returns become
// the keys for zeroing at the end. The first failing step returns its error at once and leaves the
// earlier writes to the caller's transaction, so call this only inside one that is dropped on
// error.
std::expected<inventory::ZeroedLists, db::DbError> day_close_stock(db::Connection& conn, std::string_view business_id,
                                                                   std::string_view outlet_id,
                                                                   std::string_view business_date, std::string_view now,
                                                                   base::SystemTime at, std::string_view closer) {
    auto deducted = inventory::deduct_unpaid_daily_lines(conn, business_id, outlet_id, business_date, std::nullopt, now,
                                                         at);
    if (!deducted) return std::unexpected(std::move(deducted.error()));
    if (auto r = inventory::resolve_kept_day(conn, business_id, outlet_id, business_date, now); !r)
        return std::unexpected(std::move(r.error()));
    inventory::OutletItemKeys keys;
    // The keys come from the deduction's result alone and all carry this one outlet; the mapped
    // values are not needed here. When nothing was deducted the set is empty, and
    // zero_daily_levels is still called.
    for (const auto& [item_id, _] : *deducted) keys.emplace(std::string(outlet_id), item_id);
    const std::string note = "EOD write-off \u2013 daily item (End of Day, day closed by " + std::string(closer) + ")";
    return inventory::zero_daily_levels(conn, business_id, std::string(outlet_id), keys, note, now);
}

// Checks whether the day may close and does the stock part of closing it. Both refusals, a missing
// stock count and another open drawer, come before day_close_stock, so a refused close has written
// no stock. end_shift calls this before it locks its own drawer and closes the returned sessions
// after that, all on one transaction.
std::expected<DayClosePlan, Error> prepare_day_close(db::Connection& conn, const access::Claims& claims,
                                                     const StaffCashShift& shift, std::string_view day,
                                                     base::SystemTime at) {
    auto mode = inventory::effective_closing_count_mode(conn, claims.business_id, shift.outlet_id);
    if (!mode) return std::unexpected(Error::database(mode.error()));
    if (*mode != inventory::ClosingCountMode::off) {
        auto items = inventory::closing_count_items(conn, claims.business_id, shift.id);
        if (!items) return std::unexpected(Error::database(items.error()));
        // In skippable mode the flag passed is true, in the other counting modes false; with the
        // mode off the items are not even read. One name left in the result is enough to refuse,
        // and the names go back with the error.
        const auto missing = inventory::pending_count_item_names(std::move(*items),
                                                                 *mode == inventory::ClosingCountMode::skippable);
        if (!missing.empty())
            return std::unexpected(Error::conflict("Count the closing stock first")
                                       .with("code", "stock_count_required")
                                       .with("items", missing));
    }
    // This drawer's own row is still unlocked at this point, since end_shift sets locked_at only
    // after the plan is ready. Its id is passed along so that it can be told apart from the other
    // drawers of the day.
    auto others = store::other_open_shifts(conn, claims.business_id, shift.outlet_id, day, shift.id);
    if (!others) return std::unexpected(Error::database(others.error()));
    if (*others > 0)
        return std::unexpected(Error::conflict("Other cash drawers on this day are still open")
                                   .with("code", "other_drawers_open")
                                   .with("open_count", *others));
    DayClosePlan plan;
    auto sessions = store::open_session_ids(conn, claims.business_id, shift.outlet_id, day);
    if (!sessions) return std::unexpected(Error::database(sessions.error()));
    plan.sessions = std::move(*sessions);
    auto closer = inventory::actor_display_name(conn, claims.sub);
    if (!closer) return std::unexpected(Error::database(closer.error()));
    // The text time and the clock value both derive from the same `at`, so the stock rows and the
    // drawer that end_shift locks carry one moment.
    auto zeroed = day_close_stock(conn, claims.business_id, shift.outlet_id, day, base::format_rfc3339_millis(at), at,
                                  *closer);
    if (!zeroed) return std::unexpected(Error::database(zeroed.error()));
    plan.written_off = std::move(zeroed->written_off);
    plan.reset_to_zero = std::move(zeroed->reset_to_zero);
    return plan;
}

// Returns no value on success, which includes an empty list, and otherwise the error of the first
// session that could not be closed. Sessions closed earlier in the loop stay closed only if the
// caller commits, so a returned error must end the request without a commit.
std::optional<Error> close_day_sessions(db::Connection& conn, const access::Claims& claims,
                                        const std::vector<std::string>& sessions, std::string_view now) {
    // Oldest first, on End Shift's transaction: one unresolved bill refuses
    // the whole request, and a session another close got to first is skipped.
    for (const auto& id : sessions) {
        auto done = business_day::finish_day_close(conn, claims.business_id, id, claims.sub, now);
        if (done) continue;
        if (done.error().kind == business_day::DayCloseError::Kind::session_not_open) continue;
        return business_day::day_close_error(done.error());
    }
    return std::nullopt;
}

// Called after End Shift has committed, so that a screen which reloads on the event reads the new
// stock levels. A day close that wrote off and reset nothing publishes neither event.
void announce_day_close(runtime::AppState& state, const access::Claims& claims, const LockedShift& locked) {
    if (locked.written_off.empty() && locked.reset_to_zero.empty()) return;
    state.publish(runtime::LiveEvent::entities_changed(claims.business_id, locked.shift.outlet_id));
    state.publish(runtime::LiveEvent::refresh("items", claims.business_id, locked.shift.outlet_id));
}

}  // namespace plivon::cash_shifts
