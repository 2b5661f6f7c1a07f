// Reading bills: the list, one bill in full (which also repairs totals that
// have drifted from its orders), and the recalculation on request.

#include <cmath>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/bills/records.hpp"
#include "areas/bills/service.hpp"
#include "areas/bills/store.hpp"
#include "areas/common/error.hpp"
#include "base/money.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"

namespace plivon::bills {
namespace {

using common::Error;

struct Rounded {
    double total = 0;
    double round_off = 0;
};
Rounded round_off(double raw, std::optional<double> unit) {
    if (!unit || !(*unit > 0)) return {raw, 0};
    const double total = base::round_to_unit(raw, *unit);
    return {total, total - raw};
}

}  // namespace

std::expected<std::vector<Bill>, common::Error> list_bills(runtime::AppState& state, const access::Claims& caller,
                                                           const StartEndListParams& params) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto rows = store::list_bills(conn->get(), caller.business_id, caller.outlet_id, params);
    if (!rows) return std::unexpected(common::Error::database(rows.error()));
    return std::move(*rows);
}

namespace {

// A bill with its orders and live payments, its figures recomputed from the
// orders; `drifted` when the stored subtotal, tax or total differ from them
// (CGST, SGST and round-off alone do not count). With `repair` such figures
// are also written back to the row.
struct LoadedBill {
    BillWithOrders reply;
    bool drifted = false;
};
std::expected<LoadedBill, Error> load_bill(runtime::AppState& state, db::Connection& c, std::string_view bill_id,
                                           std::string_view business_id, bool repair) {
    auto bill = read_bill_with_header(c, bill_id, business_id);
    if (!bill || !*bill) return std::unexpected(Error::not_found("Bill not found"));
    auto orders = store::load_bill_orders(c, bill_id, business_id);
    if (!orders) return std::unexpected(Error::database(orders.error()));

    LoadedBill loaded{BillWithOrders{std::move(**bill), std::move(*orders), {}, {}}, false};
    BillWithOrders& reply = loaded.reply;
    double sub = 0, tax = 0, cgst = 0, sgst = 0;
    for (const BillOrder& o : reply.orders) {
        reply.order_ids.push_back(o.id);
        sub += o.subtotal;
        tax += o.total_tax_amount;
        cgst += o.cgst_amount;
        sgst += o.sgst_amount;
    }
    Bill& b = reply.bill;
    double raw = sub + tax - b.discount_amount;
    if (raw < 0) raw = 0;
    const Rounded total = round_off(raw, store::round_off_unit(c, business_id));

    loaded.drifted = !reply.orders.empty() &&
                     (std::fabs(b.subtotal - sub) > 0.005 || std::fabs(b.total_amount - total.total) > 0.005 ||
                      std::fabs(b.total_tax_amount - tax) > 0.005);
    if (loaded.drifted) {
        // A failed repair still answers with the recomputed figures.
        if (repair) {
            (void)store::repair_figures(c, bill_id, business_id, {sub, tax, cgst, sgst, total.total, total.round_off},
                                        base::format_rfc3339_offset(state.clock.now()));
        }
        b.subtotal = sub;
        b.total_tax_amount = tax;
        b.cgst_amount = cgst;
        b.sgst_amount = sgst;
        b.total_amount = total.total;
    }
    if (auto payments = store::live_payments(c, bill_id, business_id)) reply.payments = std::move(*payments);
    return loaded;
}

}  // namespace

std::expected<BillWithOrders, common::Error> get_bill(runtime::AppState& state, const access::Claims& caller,
                                                      std::string_view bill_id) {
    const std::string& business_id = caller.business_id;
    std::optional<LoadedBill> read;
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::database(conn.error()));
        auto loaded = load_bill(state, conn->get(), bill_id, business_id, false);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        if (!loaded->drifted) return std::move(loaded->reply);
        read = std::move(*loaded);
    }
    // Totals that drifted from the orders are put right on reading: read
    // again and written in one write, so that an order changed meanwhile is
    // counted in what is stored.
    bool read_failed = false;
    auto repaired = db::run_in_transaction(
        *state.pool, [](const db::DbError& e) { return Error::database(e); },
        [&](db::Connection& c) -> std::expected<BillWithOrders, Error> {
            auto loaded = load_bill(state, c, bill_id, business_id, true);
            if (!loaded) {
                read_failed = true;
                return std::unexpected(std::move(loaded.error()));
            }
            return std::move(loaded->reply);
        });
    if (repaired || read_failed) return repaired;
    // A repair that could not be written still answers with the figures
    // recomputed on reading.
    return std::move(read->reply);
}

std::expected<Bill, Error> recalculate_bill_totals(runtime::AppState& state, const access::Claims& caller,
                                                   std::string_view bill_id) {
    const std::string& business_id = caller.business_id;
    return db::run_in_transaction(
        *state.pool, [](const db::DbError& e) { return Error::database(e); },
        [&](db::Connection& c) -> std::expected<Bill, Error> {
            auto sums = store::order_sums(c, bill_id, business_id);
            if (!sums) return std::unexpected(Error::database(sums.error()));
            if (!*sums) return std::unexpected(Error::database(db::DbError::row_not_found()));
            const store::OrderSums& s = **sums;
            const Rounded total = round_off(s.total_amount, store::round_off_unit(c, business_id));
            const double cgst = base::round_cents(s.total_tax_amount * 0.5);
            const double sgst = base::round_cents(s.total_tax_amount) - cgst;
            auto updated = store::store_recalculated(c, bill_id, business_id, s.discount_amount,
                                                     {s.subtotal, s.total_tax_amount, cgst, sgst, total.total,
                                                      total.round_off},
                                                     base::format_rfc3339_offset(state.clock.now()));
            if (!updated) return std::unexpected(Error::database(updated.error()));
            // No bill of the caller's business has this id: nothing was done.
            if (*updated == 0) return std::unexpected(Error::not_found("Bill not found"));
            auto bill = read_bill_back(c, bill_id, business_id);
            if (!bill) return std::unexpected(Error::database(bill.error()));
            if (!*bill) return std::unexpected(Error::not_found("Bill not found"));
            return std::move(**bill);
        });
}

}  // namespace plivon::bills
