// Changes to the lines of an order: a new quantity, a cancelled line, and
// the cancel ticket of what the kitchen already had.

#include "areas/orders/service.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/orders/records.hpp"
#include "areas/orders/store.hpp"
#include "areas/orders/support.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "runtime/hooks.hpp"

namespace plivon::orders {
namespace {

// The common end of a change to one line, on the change's transaction: the
// order's totals, then the line's and the order's outbox rows.
std::expected<void, common::Error> finish_line_change(const runtime::AppState& state, db::Connection& conn,
                                                      std::string_view order_id, std::string_view line_id,
                                                      const std::string& now) {
    // Both single-line changes call this as their last step, after the line itself is written, and
    // hand its result back from their transaction callback. The first step that fails ends the
    // chain, so a later row is not recorded after an earlier error. This error already is a
    // common::Error and passes through unchanged, while the two outbox errors below are wrapped as
    // database errors.
    if (auto r = recalculate_order_totals(state, conn, order_id, now); !r) return std::unexpected(r.error());
    if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kOrderItem, line_id, outbox::Op::kUpsert); !r)
        return std::unexpected(common::Error::database(r.error()));
    if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kOrder, order_id, outbox::Op::kUpsert); !r)
        return std::unexpected(common::Error::database(r.error()));
    return {};
}

}  // namespace

// Sets one line's quantity and answers with the whole order read afresh. Checks, line update,
// totals and outbox rows run on one transaction; the read at the end runs after it.
std::expected<Order, common::Error> update_order_item_quantity(runtime::AppState& state, const access::Claims& caller,
                                                               std::string_view order_id, std::string_view line_id,
                                                               double quantity) {
    // Written as a negated comparison so that NaN is refused along with zero and negative values;
    // quantity <= 0 would let NaN through.
    if (!(quantity > 0)) return std::unexpected(common::Error::invalid("Quantity must be greater than 0"));
    // Read once, so the line and the order's totals are stamped with the same instant.
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    auto changed = db::run_in_transaction(*state.pool, common::Error::database, [&](db::Connection& conn) {
        using Result = std::expected<void, common::Error>;
        auto line = store::line_for_change(conn, line_id, order_id, caller.business_id);
        // The callback has no declared return type, so each return must have exactly the same
        // type; that is why the errors are wrapped in Result. The outer test catches a failed
        // read, the inner one a line that was not found for this order and business.
        if (!line) return Result(std::unexpected(common::Error::database(line.error())));
        if (!*line) return Result(std::unexpected(common::Error::not_found("Order item not found")));
        if (auto paid = refuse_paid_bill(conn, order_id); !paid) return paid;
        auto addons = store::addon_sum(conn, line_id);
        // Add-ons are added once per line and are not multiplied by the quantity: 2.5 at a unit
        // price of 40 with add-ons of 15 gives 2.5 * 40 + 15 = 115.
        const double total = round2(quantity * (*line)->unit_price + (addons ? *addons : 0.0));
        if (auto ok = check_line_total(total); !ok) return ok;
        // True only when the kitchen already has the line and the new quantity is lower. A sent
        // line going from 3 to 2 counts; going from 3 to 4, or an unsent line going from 3 to 2,
        // does not.
        const bool reduction = (*line)->kot_sent != 0 && (*line)->quantity > quantity;
        if (auto r = store::update_line_quantity(conn, line_id, order_id, quantity, total, now, reduction); !r)
            return Result(std::unexpected(common::Error::database(r.error())));
        return finish_line_change(state, conn, order_id, line_id, now);
    });
    // The transaction is over by now, so an error from reload means the order could not be read
    // back, not that the new quantity was refused.
    if (!changed) return std::unexpected(changed.error());
    return reload(state, caller, order_id, "Failed to load order");
}

std::expected<Order, common::Error> cancel_order_item(runtime::AppState& state, const access::Claims& caller,
                                                      std::string_view order_id, std::string_view line_id) {
    constexpr std::string_view kGone = "Order item not found or already cancelled";
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    auto cancelled = db::run_in_transaction(*state.pool, common::Error::database, [&](db::Connection& conn) {
        using Result = std::expected<void, common::Error>;
        // Yields the line's sent flag if a live line is found. The flag has to be read before the
        // cancel, which receives it as its last argument.
        auto kot = store::live_line_kot_sent(conn, line_id, order_id, caller.business_id);
        if (!kot) return Result(std::unexpected(common::Error::database(kot.error())));
        if (!*kot) return Result(std::unexpected(common::Error::not_found(kGone)));
        if (auto paid = refuse_paid_bill(conn, order_id); !paid) return paid;
        auto changed = store::cancel_line(conn, line_id, order_id, now, **kot != 0);
        if (!changed) return Result(std::unexpected(common::Error::database(changed.error())));
        // A cancel that touches no row is answered like a missing line, and leaves before totals
        // and outbox rows are written for a change that did not happen.
        if (*changed == 0) return Result(std::unexpected(common::Error::not_found(kGone)));
        return finish_line_change(state, conn, order_id, line_id, now);
    });
    if (!cancelled) return std::unexpected(cancelled.error());
    return reload(state, caller, order_id, "Failed to load order");
}

// Applies a batch of cancels and reductions in one transaction and reports the kitchen rounds they
// touch. Unlike the single-line calls, it skips entries that do not apply and recalculates the
// order once, after the loop.
std::expected<CancelTicketOutcome, common::Error> send_cancel_kot(runtime::AppState& state,
                                                                  const access::Claims& caller,
                                                                  std::string_view order_id,
                                                                  const SendCancelKotRequest& request) {
    CancelTicketOutcome outcome;
    // No changes means a default outcome, with no transaction opened and no order loaded.
    if (request.changes.empty()) return outcome;
    // The whole request is checked before anything is written. Negative values and NaN are
    // refused; zero passes because the loop below treats a reduction to 0 as a cancel.
    for (const KotChangeItem& change : request.changes) {
        if (change.action == "reduce" && change.quantity && !(*change.quantity >= 0))
            return std::unexpected(common::Error::invalid("Quantity must be greater than 0"));
    }
    constexpr std::string_view kLoadFailed = "Failed to load order";
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    // Filled only with lines the kitchen already had. It is declared outside the block, but used
    // up before the commit.
    std::vector<std::string> announced;
    {
        // The braces end the transaction's lifetime before reload takes a connection from the same
        // pool. Every early return inside them leaves without reaching the commit.
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        db::Connection& conn = tx->conn();
        // Checked where the lines are changed, so a bill paid a moment before
        // keeps them.
        auto mine = store::order_of_business(conn, order_id, caller.business_id);
        if (!mine) return std::unexpected(common::Error::database(mine.error()));
        if (!*mine) return std::unexpected(common::Error::not_found(kLoadFailed));
        if (auto paid = refuse_paid_bill(conn, order_id); !paid) return std::unexpected(paid.error());
        if (auto outlet = store::order_outlet(conn, order_id); outlet) outcome.outlet_id = *outlet;
        for (const KotChangeItem& change : request.changes) {
            // Read inside the loop on the transaction's own connection, so an item listed twice is
            // judged the second time by what the first entry wrote.
            auto found = store::line_for_ticket(conn, change.item_id, order_id);
            if (!found) return std::unexpected(common::Error::database(found.error()));
            // An item that is not found is passed over, and the rest of the batch still goes
            // ahead.
            if (!*found) continue;
            const store::LineForTicket line = **found;
            const bool sent = line.kot_sent != 0;
            std::expected<std::int64_t, db::DbError> written;
            // With a line at 3, "reduce" to 0 cancels it, "reduce" to 2 takes the next branch, and
            // "reduce" to 3 or more changes nothing. A "reduce" without a quantity, or another
            // action, also falls through to the continue, which skips the outbox row too.
            if (change.action == "cancel" ||
                (change.action == "reduce" && change.quantity && *change.quantity == 0 && line.quantity > 0)) {
                written = store::cancel_line(conn, change.item_id, order_id, now, sent);
            } else if (change.action == "reduce" && change.quantity && *change.quantity < line.quantity) {
                auto addons = store::addon_sum(conn, change.item_id);
                const double total = round2(*change.quantity * line.unit_price + (addons ? *addons : 0.0));
                written = store::reduce_line(conn, change.item_id, order_id, *change.quantity, total, line.quantity,
                                             now, sent);
            } else {
                continue;
            }
            if (!written) return std::unexpected(common::Error::database(written.error()));
            // Lines the kitchen never received are changed and recorded for sync, but add no round
            // and are not marked as announced.
            if (sent) {
                announced.push_back(change.item_id);
                const auto round = static_cast<std::int32_t>(line.batch_number);
                // Keeps each round once: lines from batches 2, 1 and 2 leave the list as 2, 1,
                // which the sort after the commit turns into 1, 2.
                if (std::find(outcome.rounds.begin(), outcome.rounds.end(), round) == outcome.rounds.end())
                    outcome.rounds.push_back(round);
            }
            if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kOrderItem, change.item_id,
                                                       outbox::Op::kUpsert);
                !r)
                return std::unexpected(common::Error::database(r.error()));
        }
        // Reached even when every entry was skipped, so the order's row is recorded and its totals
        // recalculated regardless.
        if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kOrder, order_id, outbox::Op::kUpsert); !r)
            return std::unexpected(common::Error::database(r.error()));
        if (auto r = recalculate_order_totals(state, conn, order_id, now); !r) return std::unexpected(r.error());
        // A marking that fails leaves that line unannounced; its round is
        // still printed.
        for (const std::string& id : announced) (void)store::mark_cancel_announced(conn, id);
        if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    }
    std::sort(outcome.rounds.begin(), outcome.rounds.end());
    // Has to follow the commit, because reload reads through the pool and not on the transaction's
    // connection.
    auto loaded = reload(state, caller, order_id, kLoadFailed);
    if (!loaded) return std::unexpected(loaded.error());
    outcome.order = std::move(*loaded);
    return outcome;
}

}  // namespace plivon::orders
