// Holding a cart: the hold row and, in the same transaction, what it takes
// off the shelf.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access/claims.hpp"
#include "areas/availability/service.hpp"
#include "areas/catalogue/service.hpp"
#include "areas/common/error.hpp"
#include "areas/common/owner.hpp"
#include "areas/customers/service.hpp"
#include "areas/held_orders/records.hpp"
#include "areas/held_orders/service.hpp"
#include "areas/held_orders/store.hpp"
#include "base/ids.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::held_orders {
namespace {

constexpr std::int64_t kDefaultKeepMinutes = 15;

// A hold never names another business's customer or item. An id that names
// nothing is kept as sent: a customer this server has not seen yet, or a
// cart line of free text (it holds no stock).
std::expected<void, common::Error> check_references(db::Connection& conn, std::string_view business_id,
                                                    const std::optional<std::string>& customer_id,
                                                    const nlohmann::json& cart) {
    // An absent customer skips the check, so a walk-in cart passes. Only Owner::other refuses,
    // with the same "not found" wording whoever the owner is.
    if (customer_id) {
        auto owner = customers::customer_owner(conn, *customer_id, business_id);
        if (!owner) return std::unexpected(common::Error::database(owner.error()));
        if (*owner == common::Owner::other) return std::unexpected(common::Error::not_found("Customer not found"));
    }
    // These are the same cart_lines that hold_cart later writes as the hold's stock lines, so each
    // item id stored there has been checked here first.
    for (const auto& [item_id, quantity] : cart_lines(cart)) {
        auto owner = catalogue::item_owner(conn, item_id, business_id);
        if (!owner) return std::unexpected(common::Error::database(owner.error()));
        if (*owner == common::Owner::other) return std::unexpected(common::Error::not_found("Item not found"));
    }
    return {};
}

// The business's "held_order_keep_minutes": JSON when the text reads as
// JSON, else the text itself; anything unusable keeps stock 15 minutes.
std::int64_t keep_minutes(db::Connection& conn, std::string_view business_id) {
    // A failed read is treated like a missing setting: the hold goes ahead with 15 minutes instead
    // of being refused.
    auto text = store::keep_minutes_text(conn, business_id);
    if (!text || !*text) return kDefaultKeepMinutes;
    // With exceptions off, bad JSON gives a discarded value. The text 30 becomes the number 30,
    // while the text abc doesn't parse and goes on as the string "abc" for parse_keep_minutes to
    // accept or turn down.
    auto value = nlohmann::json::parse(**text, nullptr, false);
    if (value.is_discarded()) value = **text;
    return availability::parse_keep_minutes(value).value_or(kDefaultKeepMinutes);
}

}  // namespace

// Works in three steps: checks and look-ups on a pooled connection, one immediate transaction for
// the hold and its lines, then a fresh read for the answer. The flag in HoldResult is true only
// when this call stored the hold, and false when an existing one is handed back.
std::expected<HoldResult, common::Error> hold_cart(runtime::AppState& state, const access::Claims& caller,
                                                   const HoldRequest& request) {
    auto outlet = require_outlet(caller);
    if (!outlet) return std::unexpected(std::move(outlet.error()));
    // Read once, so the cap on held_at and every view returned below are judged at the same
    // moment.
    const auto now = state.clock.now();
    if (!request.cart.is_array() || request.cart.empty()) {
        return std::unexpected(common::Error::invalid("EMPTY_CART").with("message", "Cannot hold an empty cart."));
    }

    // A till may date a hold back, never forward.
    SystemTime held_at = now;
    // With the server at 10:00, a sent 10:05 becomes 10:00 and a sent 09:50 stays. Text that
    // doesn't parse leaves held_at at the server's time instead of failing the hold.
    if (request.held_at) {
        if (auto sent = base::parse_timestamp(*request.held_at)) held_at = std::min(*sent, now);
    }
    // An empty id, or one over 64 bytes, is replaced by a new UUID. A till that wants its resend
    // recognised therefore has to send an id of 1 to 64 bytes.
    const std::string id = request.id && !request.id->empty() && request.id->size() <= 64 ? *request.id
                                                                                          : base::new_uuid_v4();
    std::optional<std::string> customer_id;
    // An empty customer id counts as no customer, so it is neither checked nor stored as an empty
    // string.
    if (request.customer_id && !request.customer_id->empty()) customer_id = request.customer_id;
    std::optional<std::string> held_by_name;
    std::string business_date;
    std::int64_t minutes = kDefaultKeepMinutes;
    {
        // The braces end this borrow before begin_immediate asks the same pool for a connection.
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::database(conn.error()));
        // A resend of a hold that is stored already (a lost answer) gets the
        // stored hold back. Only this outlet's: a hold of another outlet with
        // the same id is not this till's cart.
        if (request.id) {
            // Comes before the reference checks, so a resend is answered with the stored hold even
            // if its cart would no longer pass them.
            auto earlier = store::find(conn->get(), caller.business_id, *outlet, *request.id);
            if (!earlier) return std::unexpected(common::Error::database(earlier.error()));
            if (*earlier) return HoldResult{false, held_order_view(**earlier, caller, now)};
        }
        if (auto r = check_references(conn->get(), caller.business_id, customer_id, request.cart); !r)
            return std::unexpected(std::move(r.error()));
        minutes = keep_minutes(conn->get(), caller.business_id);
        held_by_name = staff_display_name(conn->get(), caller.sub);
        // Worked out from held_at and not from now, so a hold dated back is booked to the business
        // day it was made on.
        business_date = availability::outlet_business_date_or_default(conn->get(), caller.business_id, *outlet,
                                                                      held_at);
    }
    const std::string held_at_text = base::format_rfc3339_millis(held_at);
    // The window runs from held_at. A hold dated 09:30 with 15 minutes ends at 09:45, so one that
    // arrives at 10:00 is stored with its window already over.
    const std::string until_text = base::format_rfc3339_millis(held_at + std::chrono::minutes(minutes));
    const std::string cart_text = json::to_json(request.cart);

    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        auto inserted = store::insert_hold(tx->conn(), {.id = id,
                                                        .business_id = caller.business_id,
                                                        .outlet_id = *outlet,
                                                        .customer_id = customer_id,
                                                        .customer_name = request.customer_name,
                                                        .cart = cart_text,
                                                        .held_by = caller.sub,
                                                        .held_by_name = held_by_name,
                                                        .held_at = held_at_text,
                                                        .keeps_stock_until = until_text,
                                                        .business_date = business_date});
        if (!inserted) return std::unexpected(common::Error::database(inserted.error()));
        // Zero rows means the id exists. The write is rolled back before the look-up, which then
        // runs on a separate connection; a hold this caller can find is returned as a resend, and
        // anything else is a 409.
        if (*inserted == 0) {
            // The id was taken after the look above, or by another business.
            if (auto r = tx->rollback(); !r) return std::unexpected(common::Error::database(r.error()));
            auto conn = state.pool->acquire();
            if (!conn) return std::unexpected(common::Error::database(conn.error()));
            auto winner = find_held_order(conn->get(), caller, id);
            if (!winner) return std::unexpected(std::move(winner.error()));
            if (*winner) return HoldResult{false, held_order_view(**winner, caller, now)};
            return std::unexpected(common::Error::conflict("HELD_ORDER_EXISTS")
                                       .with("message", "This held order is already on the till."));
        }
        // Written in the transaction of the hold row, since a committed hold without its lines
        // would take nothing off the shelf. A failure on any line returns before the commit.
        for (const auto& [item_id, quantity] : cart_lines(request.cart)) {
            if (auto r = store::insert_line(tx->conn(), id, item_id, quantity, caller.business_id); !r)
                return std::unexpected(common::Error::database(r.error()));
        }
        if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    }
    // Sent after the commit, so that whoever reads stock on this signal finds the new lines. The
    // paths that return an existing hold skip it because they changed nothing.
    availability::notify_stock_changed(state, caller.business_id, *outlet);

    // The answer is built from the stored row, not from the request. An error from here on doesn't
    // undo the hold, which is already committed; a resend with the same accepted id gets it back.
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto stored = load_live_held_order(conn->get(), caller, id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return HoldResult{true, held_order_view(*stored, caller, now)};
}

}  // namespace plivon::held_orders
