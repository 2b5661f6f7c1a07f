// Resolving a bill nobody settled, and taking money back off one: the void
// (never a sale, only while nothing is paid; its stock is put right), the
// carrying forward (a sale still owed), and withdrawing every payment.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "access/claims.hpp"
#include "areas/bills/records.hpp"
#include "areas/bills/service.hpp"
#include "areas/bills/store.hpp"
#include "areas/common/error.hpp"
#include "areas/inventory/service.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "runtime/live_events.hpp"
#include "telemetry/log_event.hpp"

namespace plivon::bills {
namespace {

using common::Error;
using outbox::Entity;
using outbox::Op;

constexpr int kInfo = 2;

// A void or a carrying forward under way: its write transaction, the live
// bill it resolves and the trimmed reason.
struct Resolving {
    db::ImmediateTransaction tx;
    store::BillState bill;
    std::string reason;
};

std::expected<Resolving, Error> begin_resolving(runtime::AppState& state, const access::Claims& caller,
                                                std::string_view bill_id, std::string_view reason_text,
                                                std::string_view no_reason) {
    std::string reason(base::trim_white_space(reason_text));
    if (reason.empty()) return std::unexpected(Error::invalid(no_reason));
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(Error::database(tx.error()));
    auto bill = store::live_bill_state(tx->conn(), bill_id, caller.business_id);
    if (!bill) return std::unexpected(Error::database(bill.error()));
    if (!*bill) return std::unexpected(Error::not_found("Bill not found"));
    return Resolving{std::move(*tx), std::move(**bill), std::move(reason)};
}

}  // namespace

namespace {

// On the void's transaction: every sales deduction of the bill given back
// by a "void_restore" movement and a raised level (once per bill; an item
// without a level at its outlet is skipped).
std::expected<void, db::DbError> restore_voided_bill_stock(db::Connection& conn, const base::Clock& clock,
                                                           std::string_view bill_id, std::string_view business_id) {
    // Once per bill: an earlier restore stops a second one.
    auto restored = store::void_restores(conn, bill_id, business_id);
    if (!restored) return std::unexpected(std::move(restored.error()));
    if (*restored > 0) return {};
    auto deductions = store::bill_sales_deductions(conn, bill_id, business_id);
    if (!deductions) return std::unexpected(std::move(deductions.error()));
    for (const store::Deduction& d : *deductions) {
        const double restore = -d.quantity_change;
        // Read after the previous row's update, so two takings of one item
        // chain.
        if (!d.outlet_id || !d.item_id) continue;  // no level without an outlet and an item
        auto level = inventory::stock_level(conn, business_id, *d.outlet_id, *d.item_id);
        if (!level) return std::unexpected(std::move(level.error()));
        if (!*level) continue;  // no level at that outlet: nothing to put back
        const std::string at = base::format_rfc3339_millis(clock.now());
        auto moved = inventory::move_stock(conn, {.business_id = business_id,
                                                  .outlet_id = d.outlet_id,
                                                  .item_id = d.item_id,
                                                  .item_name = d.item_name,
                                                  .type = "void_restore",
                                                  .reference_id = std::string(bill_id),
                                                  .reference_type = "bill",
                                                  .change = restore,
                                                  .stated = inventory::StatedLevel::given,
                                                  .before = **level,
                                                  .after = **level + restore,
                                                  .unit = d.unit,
                                                  .created_at = at,
                                                  .level = inventory::LevelWrite::add_to_existing,
                                                  .level_updated_at = at});
        if (!moved) return std::unexpected(std::move(moved.error()));
    }
    return {};
}

// On the void's transaction: each day-close sale of the bill's lines
// re-booked as not sold and written off instead, on the close's time; levels
// unchanged. Once per line.
std::expected<void, db::DbError> reclassify_day_close_sales(db::Connection& conn, std::string_view bill_id,
                                                            std::string_view business_id) {
    // The day-close sales of the bill's lines not yet re-booked.
    auto sales = store::day_close_sales(conn, bill_id, business_id);
    if (!sales) return std::unexpected(std::move(sales.error()));
    // The goods left the shelf but were not sold: the sale is cancelled and
    // the same quantity written off, both on the day of the close. Levels
    // stay as they are.
    for (const store::DayCloseSale& t : *sales) {
        // Ledger rows only, restating the sale's own quantities.
        const auto restated = [&](std::string_view type, double change, double before, double after,
                                  std::string notes) {
            return inventory::move_stock(conn, {.business_id = t.business_id,
                                                .outlet_id = t.outlet_id,
                                                .item_id = t.item_id,
                                                .item_name = t.item_name,
                                                .type = type,
                                                .reference_id = t.reference_id,
                                                .reference_type = "bill_at_day_close_voided",
                                                .change = change,
                                                .stated = inventory::StatedLevel::given,
                                                .before = before,
                                                .after = after,
                                                .unit = t.unit,
                                                .notes = std::move(notes),
                                                .created_at = t.created_at,
                                                .records = inventory::StockRecords::movement});
        };
        if (auto r = restated("sales_deduction", -t.quantity_change, t.quantity_after, t.quantity_before,
                              "Bill voided after the day's close: not sold");
            !r)
            return std::unexpected(std::move(r.error()));
        if (auto r = restated("eod_writeoff", t.quantity_change, t.quantity_before, t.quantity_after,
                              "Bill voided after the day's close: written off instead");
            !r)
            return std::unexpected(std::move(r.error()));
    }
    return {};
}

}  // namespace

std::expected<VoidedBill, Error> void_bill(runtime::AppState& state, const access::Claims& caller,
                                           std::string_view bill_id, const VoidBillRequest& request) {
    auto resolving = begin_resolving(state, caller, bill_id, request.reason, "A reason is required to void a bill");
    if (!resolving) return std::unexpected(std::move(resolving.error()));
    auto& [tx, bill, reason] = *resolving;
    const std::string& business_id = caller.business_id;
    db::Connection& conn = tx.conn();
    if (bill.cancelled_at || bill.status == BillStatus::kCancelled)
        return std::unexpected(Error::conflict("This bill is already void"));
    // Once money has changed hands, only a credit note can take the sale back.
    auto paid = store::live_payment_sum(conn, bill_id, business_id);
    if (!paid) return std::unexpected(Error::database(paid.error()));
    if (*paid > 0) {
        return std::unexpected(
            Error::conflict("This bill has been paid against. Raise a credit note instead of voiding it.")
                .with("paid_amount", *paid));
    }

    const std::string at = base::format_rfc3339_offset(state.clock.now());
    auto updated = store::mark_voided(conn, bill_id, business_id, caller.sub, reason, at);
    if (!updated) return std::unexpected(Error::database(updated.error()));
    if (auto r = restore_voided_bill_stock(conn, state.clock, bill_id, business_id); !r)
        return std::unexpected(Error::database(r.error()));
    if (auto r = reclassify_day_close_sales(conn, bill_id, business_id); !r)
        return std::unexpected(Error::database(r.error()));
    if (auto r = write_bill_audit(conn, business_id, bill.outlet_id, bill_id, "bill_voided", caller.sub, at); !r)
        return std::unexpected(Error::database(r.error()));
    if (auto r = outbox::record_sync_operation(conn, Entity::kBill, bill_id, Op::kUpsert); !r)
        return std::unexpected(Error::database(r.error()));
    if (auto r = tx.commit(); !r) return std::unexpected(Error::database(r.error()));

    state.live_events->send(runtime::LiveEvent::entities_changed(business_id));
    return VoidedBill{at, std::string(bill_id), std::string(BillStatus::kCancelled)};
}

std::expected<DeferredBill, Error> carry_bill_forward(runtime::AppState& state, const access::Claims& caller,
                                                      std::string_view bill_id, const DeferBillRequest& request) {
    auto resolving = begin_resolving(state, caller, bill_id, request.reason,
                                     "A reason is required to carry a bill forward");
    if (!resolving) return std::unexpected(std::move(resolving.error()));
    auto& [tx, bill, reason] = *resolving;
    const std::string& business_id = caller.business_id;
    db::Connection& conn = tx.conn();
    if (bill.deferred_at) return std::unexpected(Error::conflict("This bill was already carried forward"));
    if (bill.status == BillStatus::kCancelled) return std::unexpected(Error::conflict("A void bill is not owed"));
    if (bill.status == BillStatus::kPaid) return std::unexpected(Error::conflict("This bill is already paid"));

    const std::string at = base::format_rfc3339_offset(state.clock.now());
    auto updated = store::mark_deferred(conn, bill_id, business_id, caller.sub, reason, at);
    if (!updated) return std::unexpected(Error::database(updated.error()));
    if (auto r = write_bill_audit(conn, business_id, bill.outlet_id, bill_id, "bill_carried_unpaid", caller.sub, at);
        !r)
        return std::unexpected(Error::database(r.error()));
    if (auto r = outbox::record_sync_operation(conn, Entity::kBill, bill_id, Op::kUpsert); !r)
        return std::unexpected(Error::database(r.error()));
    if (auto r = tx.commit(); !r) return std::unexpected(Error::database(r.error()));
    return DeferredBill{at, std::string(bill_id)};
}

std::expected<Bill, Error> mark_bill_unpaid(runtime::AppState& state, const access::Claims& caller,
                                            std::string_view bill_id) {
    const std::string& business_id = caller.business_id;
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(Error::database(tx.error()));
    db::Connection& conn = tx->conn();
    auto bill = store::live_bill_state(conn, bill_id, business_id);
    if (!bill) return std::unexpected(Error::database(bill.error()));
    if (!*bill) return std::unexpected(Error::not_found("Bill not found"));
    // A voided bill has nothing paid to withdraw; making it "unpaid" would
    // bring back a sale whose stock the void already returned.
    if ((*bill)->cancelled_at || (*bill)->status == BillStatus::kCancelled)
        return std::unexpected(Error::conflict("This bill is already void"));
    // Money already refunded by a credit note would be withdrawn twice.
    auto notes = store::credit_note_count(conn, bill_id, business_id);
    if (!notes) return std::unexpected(Error::database(notes.error()));
    if (*notes > 0) return std::unexpected(Error::conflict("Bill has credit notes"));

    const std::string at = base::format_rfc3339_offset(state.clock.now());
    auto ids = store::live_payment_ids(conn, bill_id, business_id);
    if (!ids) return std::unexpected(Error::database(ids.error()));
    auto withdrawn = store::withdraw_payments(conn, bill_id, business_id, at);
    if (!withdrawn) return std::unexpected(Error::database(withdrawn.error()));
    for (const std::string& id : *ids) {
        if (auto r = outbox::record_sync_operation(conn, Entity::kPayment, id, Op::kUpsert); !r)
            return std::unexpected(Error::database(r.error()));
    }
    std::string joined;
    for (const std::string& id : *ids) joined += (joined.empty() ? "" : ", ") + id;
    telemetry::log_event(fmt::format("Bill {} marked unpaid: soft-deleted {} payment(s) [{}] and queued each for push",
                                     bill_id, ids->size(), joined),
                         kInfo);
    auto updated = store::reset_unpaid(conn, bill_id, business_id, at);
    if (!updated) return std::unexpected(Error::database(updated.error()));
    if (auto r = outbox::record_sync_operation(conn, Entity::kBill, bill_id, Op::kUpsert); !r)
        return std::unexpected(Error::database(r.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(Error::database(r.error()));
    return store::bill_reply(*state.pool, bill_id, business_id);
}

}  // namespace plivon::bills
