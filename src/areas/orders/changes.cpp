// Changes to an order as a whole: its discount, a void, its header (table,
// customer, outlet, notes) and its status.

#include "areas/orders/service.hpp"

#include <cctype>
#include <cmath>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "access/claims.hpp"
#include "access/outlet_guards.hpp"
#include "areas/common/error.hpp"
#include "areas/common/outlet_refusal.hpp"
#include "areas/orders/records.hpp"
#include "areas/orders/store.hpp"
#include "areas/orders/support.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "runtime/hooks.hpp"
#include "runtime/live_events.hpp"

namespace plivon::orders {
namespace {

// The order's outbox row, on the caller's transaction.
std::expected<void, common::Error> record_order(db::Connection& conn, std::string_view order_id) {
    // A failure here goes back as an error, so the transaction that called it is undone and the
    // order's change never stands without its outbox row.
    if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kOrder, order_id, outbox::Op::kUpsert); !r)
        return std::unexpected(common::Error::database(r.error()));
    return {};
}

// A discount change with the order's totals and outbox row in one
// transaction, then the order. `change` runs first inside the transaction:
// its checks see every payment committed before, and none can commit between
// them and the write.
template <typename Change>
std::expected<Order, common::Error> change_discount(runtime::AppState& state, const access::Claims& caller,
                                                    std::string_view order_id, const std::string& now,
                                                    Change&& change) {
    // The three steps share one connection and the first error ends the closure, which undoes what
    // the earlier steps wrote. The totals come after `change` because they depend on the discount
    // it has just written.
    auto changed = db::run_in_transaction(*state.pool, common::Error::database, [&](db::Connection& conn) {
        if (auto r = change(conn); !r) return r;
        if (auto r = recalculate_order_totals(state, conn, order_id, now); !r) return r;
        return record_order(conn, order_id);
    });
    if (!changed) return std::unexpected(changed.error());
    // Read back after the commit, so the caller gets the order with its recalculated totals.
    return reload(state, caller, order_id, kOrderNotFound);
}

// The redemption of the order's coupon removed and its use given back. A
// failed lookup counts as no coupon, and the coupon's own failures do not
// stop the clearing.
void release_coupon(const runtime::AppState& state, db::Connection& conn, std::string_view order_id,
                    std::string_view business_id) {
    // The hook may be unset; the clearing then goes on without looking for a coupon.
    const runtime::CouponRelease release = state.hooks().coupon_release;
    if (release == nullptr) return;
    auto coupon = store::order_coupon(conn, order_id, business_id);
    // Three layers are opened in turn: the lookup succeeded, it found a row, and that row holds a
    // coupon. Only then is there something to release, and the cast drops the hook's result on
    // purpose.
    if (coupon && *coupon && **coupon) (void)release(conn, order_id, business_id, ***coupon);
}

// The clearing steps, on the change's transaction.
std::expected<void, common::Error> clear_discounts(const runtime::AppState& state, db::Connection& conn,
                                                   std::string_view order_id, std::string_view business_id,
                                                   const std::string& now) {
    // The coupon is looked up through the order, so its release runs before the order's discount
    // is cleared.
    release_coupon(state, conn, order_id, business_id);
    if (auto r = store::clear_discounts(conn, order_id, business_id, now); !r)
        return std::unexpected(common::Error::database(r.error()));
    return {};
}

}  // namespace

// Sets or replaces the order's discount. All checks sit in the closure given to change_discount,
// so they judge the same state the write changes; a discount that comes to nothing takes the same
// path as a removal.
std::expected<Order, common::Error> apply_order_discount(runtime::AppState& state, const access::Claims& caller,
                                                         std::string_view order_id,
                                                         const ApplyDiscountRequest& request) {
    // Any type other than "percent" is treated as a flat amount of money.
    const bool percent = request.discount_type == "percent";
    const double value = request.discount_amount;
    // One stamp serves both the discount write and the recalculated totals.
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    // The subtotal and the bill are read where the discount is written: a line
    // or a payment committed a moment before counts.
    const auto apply = [&](db::Connection& conn) -> std::expected<void, common::Error> {
        auto found = store::live_order_subtotal(conn, order_id, caller.business_id);
        if (!found || !*found) return std::unexpected(common::Error::not_found(kOrderNotFound));
        const double subtotal = **found;
        // The paid check comes before the checks of the value, so a settled bill answers with the
        // conflict even when the value is bad too.
        if (auto paid = refuse_paid_bill(conn, order_id); !paid) return paid;
        // Written as a negated comparison so that NaN, which compares false with everything, is
        // refused as well; `value < 0` would let it through.
        if (!(value >= 0)) return std::unexpected(common::Error::invalid("Discount cannot be negative"));
        if (percent && value > 100)
            return std::unexpected(common::Error::invalid("Discount percentage cannot exceed 100"));
        // A flat discount equal to the subtotal is allowed and one above it is not, which also
        // turns away infinity.
        if (!percent && value > subtotal)
            return std::unexpected(common::Error::invalid("Discount cannot exceed the order subtotal"));
        // With a subtotal of 250, a "percent" value of 10 gives 250 * 0.10 = 25, while a flat
        // value of 10 gives 10.
        const double amount = round2(percent ? subtotal * (value / 100.0) : value);
        // Reached by a value of 0, by any percentage of a zero subtotal, and by a discount too
        // small to survive the rounding. The coupon is released here as well.
        if (amount == 0) return clear_discounts(state, conn, order_id, caller.business_id, now);
        // Both figures are passed on: `value` as the caller entered it and `amount` as the money
        // it came to.
        auto set = store::set_discount(conn, order_id, caller.business_id, request.discount_type, value, amount, now);
        if (!set) return std::unexpected(common::Error::database(set.error()));
        return {};
    };
    return change_discount(state, caller, order_id, now, apply);
}

// Needs no subtotal, only that the order exists and its bill is unpaid. An order without a
// discount goes through the same steps, totals and outbox row included.
std::expected<Order, common::Error> remove_order_discount(runtime::AppState& state, const access::Claims& caller,
                                                          std::string_view order_id) {
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    const auto remove = [&](db::Connection& conn) -> std::expected<void, common::Error> {
        auto found = store::order_exists(conn, order_id, caller.business_id);
        if (!found || !*found) return std::unexpected(common::Error::not_found(kOrderNotFound));
        if (auto paid = refuse_paid_bill(conn, order_id); !paid) return paid;
        return clear_discounts(state, conn, order_id, caller.business_id, now);
    };
    return change_discount(state, caller, order_id, now, remove);
}

std::expected<VoidConfirmation, common::Error> void_order(runtime::AppState& state, const access::Claims& caller,
                                                          std::string_view order_id, const VoidOrderRequest& request) {
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    // The notes are read under the write lock, so two voids at once both keep
    // their line.
    auto voided = db::run_in_transaction(*state.pool, common::Error::database, [&](db::Connection& conn) {
        using Result = std::expected<void, common::Error>;
        // Two optionals are nested: the outer one is empty when no live order matches, the inner
        // one when the order has no notes.
        auto notes = store::live_order_notes(conn, order_id, caller.business_id);
        if (!notes || !*notes) return Result(std::unexpected(common::Error::not_found(kOrderNotFound)));
        const std::optional<std::string>& old = **notes;
        const std::string line = "VOIDED: " + request.reason;
        // Notes of "No onions" and a reason of "Guest left" give "No onions", a line break, then
        // "VOIDED: Guest left". Missing or empty notes give the VOIDED line alone, without a
        // leading blank line.
        const std::string updated = (old && !old->empty()) ? *old + "\n" + line : line;
        if (auto r = store::void_order(conn, order_id, caller.business_id, updated, now); !r)
            return Result(std::unexpected(common::Error::database(r.error())));
        return record_order(conn, order_id);
    });
    if (!voided) return std::unexpected(voided.error());
    return VoidConfirmation{"Order voided successfully", true};
}

std::expected<Order, common::Error> update_order(runtime::AppState& state, const access::Claims& caller,
                                                 std::string_view order_id, const UpdateOrderRequest& request) {
    // The outlet starts empty whatever the request says; it is filled in below only once the
    // requested outlet has passed its check.
    store::HeaderChange change{request.table_id, std::nullopt, request.customer_id, request.status, request.notes};
    // Read before the connection is taken: reading the binding borrows one.
    const auto bound = access::device_outlet_id(state);
    // A write like any other: through the writer, checks and change together.
    auto updated = db::run_in_transaction(
        *state.pool, common::Error::database, [&](db::Connection& conn) -> std::expected<void, common::Error> {
            auto current = store::order_outlet_in_business(conn, order_id, caller.business_id);
            if (!current) return std::unexpected(common::Error::database(current.error()));
            // An order that was not found and one without an outlet both end up empty here. The
            // missing order is caught later, when the update changes no row.
            std::optional<std::string> outlet = *current ? **current : std::nullopt;
            // Tests the outlet the order has now, before the one requested, so a device bound to
            // an outlet cannot move another outlet's order to its own.
            if (auto own = access::ensure_own_outlet_if_given(bound, outlet); !own)
                return std::unexpected(common::outlet_refusal(own.error()));
            if (request.outlet_id) {
                auto checked = access::check_requested_outlet(bound, request.outlet_id);
                if (!checked) return std::unexpected(common::outlet_refusal(checked.error()));
                change.outlet_id = *checked;
            }
            // Runs after the outlet is settled, since it checks the outlet about to be written
            // rather than the raw request.
            if (auto r = check_header_references(conn, caller.business_id, change.outlet_id, change.table_id,
                                                 change.customer_id);
                !r)
                return std::unexpected(r.error());
            const std::string now = base::format_rfc3339_offset(state.clock.now());
            auto changed = store::update_order_header(conn, order_id, caller.business_id, change, now);
            if (!changed) return std::unexpected(common::Error::database(changed.error()));
            // The update is limited to the caller's business, so zero rows means the order is not
            // there for this caller.
            if (*changed == 0) return std::unexpected(common::Error::not_found(kOrderNotFound));
            return {};
        });
    if (!updated) return std::unexpected(std::move(updated.error()));
    return reload(state, caller, order_id, kOrderNotFound);
}

// Does no read beforehand: the number of rows the update changed tells whether the order exists.
std::expected<Order, common::Error> update_order_status(runtime::AppState& state, const access::Claims& caller,
                                                        std::string_view order_id, std::string_view status) {
    // Declared outside the closure so that the event sent after the commit can name the outlet.
    std::optional<std::string> outlet;
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    auto changed = db::run_in_transaction(*state.pool, common::Error::database, [&](db::Connection& conn) {
        using Result = std::expected<void, common::Error>;
        auto rows = store::set_order_status(conn, order_id, caller.business_id, status, now);
        if (!rows) return Result(std::unexpected(common::Error::database(rows.error())));
        if (*rows == 0) return Result(std::unexpected(common::Error::not_found(kOrderNotFound)));
        // The outlet serves only the event, so a failed lookup leaves it empty and does not undo
        // the status change.
        if (auto o = store::order_outlet(conn, order_id); o) outlet = *o;
        return record_order(conn, order_id);
    });
    if (!changed) return std::unexpected(changed.error());
    // Sent only after the commit, so a listener that reads the order on this event finds the new
    // status, and a change that failed is never announced.
    state.publish(runtime::LiveEvent::entities_changed(caller.business_id, outlet));
    return reload(state, caller, order_id, kOrderNotFound);
}

}  // namespace plivon::orders
