// Taking money against a bill: one tender at a time, or the whole bill
// settled at once with one or several tenders. Both date their payments by
// the payment-day guard and refuse a bill that is not open for payment.

#include <cmath>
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
#include "areas/orders/service.hpp"
#include "areas/tables/service.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/money.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"

namespace plivon::bills {
namespace {

using common::Error;
using outbox::Entity;
using outbox::Op;

std::optional<Error> check_amount(double amount) {
    if (std::isfinite(amount) && amount >= 0 && amount <= base::kMaxMoneyAmount) return std::nullopt;
    return Error::invalid(fmt::format("Amount must be a number from 0 to {}", base::kMaxMoneyAmountText));
}

// A paid, voided or deleted bill takes no more money: a second payment or
// settlement would count the sale twice.
std::optional<Error> check_open_for_payment(db::Connection& conn, std::string_view bill_id,
                                            std::string_view business_id) {
    auto row = store::bill_standing(conn, bill_id, business_id);
    if (!row) return Error::database(row.error());
    if (!*row) return Error::not_found("Bill not found");
    const store::BillStanding& c = **row;
    if (c.status == BillStatus::kPaid || c.status == BillStatus::kCancelled || c.cancelled_at || c.deleted_at)
        return Error::conflict("Bill is not open for payment");
    return std::nullopt;
}

std::expected<void, Error> take_payment(db::Connection& conn, std::string_view id, std::string_view business_id,
                                        std::string_view bill_id, const store::PaymentDay& day, double amount,
                                        std::string_view method, const std::optional<std::string>& notes,
                                        std::string_view now) {
    auto r = store::insert_payment(conn, id, business_id, bill_id, day, amount, method, notes, now);
    if (!r) return std::unexpected(Error::database(r.error()));
    return {};
}

// The bill money is about to be taken against, read in full inside the
// write (deleted ones too, so that they are refused as not open). With
// `unreadable_is_missing` a failed read also answers 404.
std::expected<Bill, Error> open_bill_for_taking(db::Connection& conn, std::string_view bill_id,
                                                std::string_view business_id, bool unreadable_is_missing) {
    auto bill = read_bill_full(conn, bill_id, business_id, false);
    if (!bill && !unreadable_is_missing) return std::unexpected(Error::database(bill.error()));
    if (!bill || !*bill) return std::unexpected(Error::not_found("Bill not found"));
    if (auto closed = check_open_for_payment(conn, bill_id, business_id)) return std::unexpected(std::move(*closed));
    return std::move(**bill);
}

// The bill's total less what its payments hold, in whole paise, never below
// zero.
double left_to_pay(double total, double held) {
    const double left = base::round_cents(base::round_cents(total) - base::round_cents(held));
    return left > 0 ? left : 0.0;
}

// A DbError of the write's begin or commit.
Error database_error(const db::DbError& e) { return Error::database(e); }

}  // namespace

std::expected<BillPayment, Error> add_bill_payment(runtime::AppState& state, const access::Claims& caller,
                                                   const CreatePaymentRequest& request) {
    if (auto bad = check_amount(request.amount)) return std::unexpected(std::move(*bad));
    auto pay_now = store::paid_on_now(request.paid_on);
    if (!pay_now) return std::unexpected(std::move(pay_now.error()));
    const std::string& business_id = caller.business_id;

    // Handed to the writer as a whole, so that the thread holding the
    // connection runs it in turn instead of passing the connection here.
    struct Taken {
        std::string payment_id;
        bool paid = false;
        std::string outlet_id;
        SystemTime now;
    };
    auto taken = db::run_in_transaction(
        *state.pool, database_error, [&](db::Connection& conn) -> std::expected<Taken, Error> {
            auto bill = open_bill_for_taking(conn, request.bill_id, business_id, false);
            if (!bill) return std::unexpected(std::move(bill.error()));

            const SystemTime now = state.clock.now();
            auto day = store::check_payment_day(conn, business_id, now, *bill, *pay_now);
            if (!day) return std::unexpected(std::move(day.error()));

            std::string payment_id = base::new_uuid_v4();
            const std::string stamp = base::format_rfc3339_offset(now);
            if (auto r = take_payment(conn, payment_id, business_id, request.bill_id, *day, request.amount,
                                      request.payment_method, request.notes, stamp);
                !r)
                return std::unexpected(std::move(r.error()));

            // A sum that cannot be read must not be stored as nothing paid.
            auto sum = store::live_payment_sum(conn, request.bill_id, business_id);
            if (!sum) return std::unexpected(Error::database(sum.error()));
            // Compared in paise: tenders that add up to the total (882.56 +
            // 1323.84 of 2206.40) pay the bill even where their binary sum
            // falls a hair short.
            const double paid_amount = base::round_cents(*sum);
            const bool paid = !(paid_amount < base::round_cents(bill->total_amount));
            auto updated = store::set_paid_amount(conn, request.bill_id, paid_amount,
                                                  paid ? BillStatus::kPaid : BillStatus::kPartial, stamp);
            if (!updated) return std::unexpected(Error::database(updated.error()));
            if (auto r = outbox::record_sync_operation(conn, Entity::kPayment, payment_id, Op::kUpsert); !r)
                return std::unexpected(Error::database(r.error()));
            if (auto r = outbox::record_sync_operation(conn, Entity::kBill, request.bill_id, Op::kUpsert); !r)
                return std::unexpected(Error::database(r.error()));
            return Taken{std::move(payment_id), paid, std::move(bill->outlet_id), now};
        });
    if (!taken) return std::unexpected(std::move(taken.error()));
    const std::string& payment_id = taken->payment_id;

    if (taken->paid) bill_stock_deduction_task(state, business_id, request.bill_id, taken->outlet_id, taken->now);

    auto conn2 = state.pool->acquire();
    if (!conn2) return std::unexpected(Error::database(conn2.error()));
    auto payment = store::payment_by_id(conn2->get(), payment_id);
    if (!payment) return std::unexpected(Error::database(payment.error()));
    if (!*payment) return std::unexpected(Error::database(db::DbError::row_not_found()));
    return std::move(**payment);
}

std::expected<BillWithOrders, Error> settle_bill(runtime::AppState& state, const access::Claims& caller,
                                                 std::string_view bill_id, const MarkPaidRequest& request) {
    if (request.amount) {
        if (auto bad = check_amount(*request.amount)) return std::unexpected(std::move(*bad));
    }
    if (request.split_payments) {
        for (const SplitPaymentRequest& tender : *request.split_payments) {
            if (auto bad = check_amount(tender.amount)) return std::unexpected(std::move(*bad));
        }
    }
    auto pay_now = store::paid_on_now(request.paid_on);
    if (!pay_now) return std::unexpected(std::move(pay_now.error()));
    const std::string& business_id = caller.business_id;

    // Handed to the writer as a whole (see add_bill_payment).
    struct Settled {
        std::string outlet_id;
        SystemTime now;
    };
    auto settled = db::run_in_transaction(
        *state.pool, database_error, [&](db::Connection& conn) -> std::expected<Settled, Error> {
            auto opened = open_bill_for_taking(conn, bill_id, business_id, true);
            if (!opened) return std::unexpected(std::move(opened.error()));
            Bill& bill = *opened;
            const double total = bill.total_amount;

            if (request.expected_total_amount && std::fabs(total - *request.expected_total_amount) > 0.01) {
                return std::unexpected(
                    Error::invalid("Bill total has changed")
                        .with("message",
                              fmt::format("Expected {} but bill is now {}. Please refresh.",
                                          base::money_text(*request.expected_total_amount), base::money_text(total))));
            }

            const SystemTime now = state.clock.now();
            auto day = store::check_payment_day(conn, business_id, now, bill, *pay_now);
            if (!day) return std::unexpected(std::move(day.error()));

            // What the bill already holds: a settlement without an amount pays
            // what is left, so the payments never add up to more than the bill.
            auto held = store::live_payment_sum(conn, bill_id, business_id);
            if (!held) return std::unexpected(Error::database(held.error()));
            const bool part_paid = *held != 0;
            const double amount = request.amount.value_or(part_paid ? left_to_pay(total, *held) : total);
            const std::string stamp = base::format_rfc3339_offset(now);

            // Payments that already cover the bill settle it as they stand: a
            // payment of nothing would only be pushed and counted as one.
            const bool covered = part_paid && !request.amount && amount == 0;
            const auto takes_nothing = [&](double tendered) { return covered && base::round_cents(tendered) == 0; };

            std::vector<std::string> payment_ids;
            if (request.split_payments) {
                double sum = 0;
                for (const SplitPaymentRequest& tender : *request.split_payments) sum += tender.amount;
                if (std::fabs(sum - amount) > 0.01) {
                    return std::unexpected(
                        Error::invalid("Payment sum mismatch")
                            .with("message",
                                  fmt::format("Total of split payments ({}) must match the payment amount ({})",
                                              base::money_text(sum), base::money_text(amount))));
                }
                for (const SplitPaymentRequest& tender : *request.split_payments) {
                    if (takes_nothing(tender.amount)) continue;
                    payment_ids.push_back(base::new_uuid_v4());
                    if (auto r = take_payment(conn, payment_ids.back(), business_id, bill_id, *day, tender.amount,
                                              tender.payment_method, tender.notes, stamp);
                        !r)
                        return std::unexpected(std::move(r.error()));
                }
            } else if (!takes_nothing(amount)) {
                payment_ids.push_back(base::new_uuid_v4());
                if (auto r = take_payment(conn, payment_ids.back(), business_id, bill_id, *day, amount,
                                          request.payment_method, request.notes, stamp);
                    !r)
                    return std::unexpected(std::move(r.error()));
            }

            // A bill that held payments before reads what its payments add up
            // to, old and new; one without reads the settlement amount.
            double paid_amount = amount;
            if (part_paid) {
                auto sum = store::live_payment_sum(conn, bill_id, business_id);
                if (!sum) return std::unexpected(Error::database(sum.error()));
                paid_amount = base::round_cents(*sum);
            }
            if (auto updated = store::settle(conn, bill_id, paid_amount, stamp); !updated)
                return std::unexpected(Error::database(updated.error()));

            // The tables of every order of the bill, soft-deleted ones included;
            // those of this business are freed.
            auto bill_tables = orders::bill_table_ids(conn, bill_id, business_id);
            if (!bill_tables) return std::unexpected(Error::database(bill_tables.error()));
            auto order_ids = orders::mark_bill_orders_paid(conn, bill_id, business_id, stamp);
            if (!order_ids) return std::unexpected(Error::database(order_ids.error()));
            auto table_ids = tables::free_tables(conn, business_id, *bill_tables, stamp);
            if (!table_ids) return std::unexpected(Error::database(table_ids.error()));

            if (auto r = outbox::record_sync_operation(conn, Entity::kBill, bill_id, Op::kUpsert); !r)
                return std::unexpected(Error::database(r.error()));
            for (const std::string& id : payment_ids) {
                if (auto r = outbox::record_sync_operation(conn, Entity::kPayment, id, Op::kUpsert); !r)
                    return std::unexpected(Error::database(r.error()));
            }
            for (const std::string& id : *order_ids) {
                if (auto r = outbox::record_sync_operation(conn, Entity::kOrder, id, Op::kUpsert); !r)
                    return std::unexpected(Error::database(r.error()));
            }
            for (const std::string& id : *table_ids) {
                if (auto r = outbox::record_sync_operation(conn, Entity::kVenueTable, id, Op::kUpsert); !r)
                    return std::unexpected(Error::database(r.error()));
            }
            return Settled{std::move(bill.outlet_id), now};
        });
    if (!settled) return std::unexpected(std::move(settled.error()));

    // Started before the reply is read, so a failed read cannot skip it.
    bill_stock_deduction_task(state, business_id, std::string(bill_id), settled->outlet_id, settled->now);

    auto reply = store::bill_with_orders(*state.pool, bill_id, business_id);
    if (!reply) return std::unexpected(Error::database(reply.error()));
    log::debug(store::kLogTarget, "Bill {} has {} orders with items", bill_id, reply->orders.size());
    return std::move(*reply);
}

}  // namespace plivon::bills
