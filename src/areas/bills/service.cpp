// The bill audit row, the stock task of a paid bill, the BillWithOrders
// writer and the refresh of a bill's sums.

#include "areas/bills/service.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "areas/bills/records.hpp"
#include "areas/bills/store.hpp"
#include "areas/orders/service.hpp"
#include "areas/stock_deduction/service.hpp"
#include "audit/audit.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::bills {

// Recomputes from the orders instead of adding a difference, so running it twice gives the same
// sums. The paid amount, status and round-off of the bill are left alone. A failed read returns
// before anything is written.
std::expected<void, db::DbError> refresh_bill_sums(db::Connection& conn, std::string_view bill_id,
                                                   std::string_view now) {
    auto sums = orders::bill_order_sums(conn, bill_id);
    if (!sums) return std::unexpected(std::move(sums.error()));
    return store::set_bill_sums(conn, bill_id, sums->subtotal, sums->discount_amount, sums->total_tax_amount,
                                sums->cgst_amount, sums->sgst_amount, sums->total_amount, now);
}

std::expected<void, db::DbError> write_bill_audit(db::Connection& conn, std::string_view business_id,
                                                  std::string_view outlet_id, std::string_view bill_id,
                                                  std::string_view action, std::string_view actor_id,
                                                  std::string_view created_at) {
    return audit::write_audit_log(conn, {.business_id = std::string(business_id),
                                         .outlet_id = std::string(outlet_id),
                                         .entity_type = "bill",
                                         .entity_id = std::string(bill_id),
                                         .action = std::string(action),
                                         .actor_id = std::string(actor_id),
                                         .created_at = std::string(created_at)});
}

// The ids are taken by value and moved on because the work goes on after the caller returns; views
// into the caller's strings could dangle by then.
void bill_stock_deduction_task(const runtime::AppState& state, std::string business_id, std::string bill_id,
                               std::string outlet_id, SystemTime now) {
    stock_deduction::start_bill_inventory_deduction(state, std::move(business_id), std::move(bill_id),
                                                    std::move(outlet_id), now);
}

std::string bill_with_orders_json(const BillWithOrders& reply) {
    std::string out = json::to_json(reply.bill);
    // The three lists are spliced into the bill's own object: {"id":"b1"} loses its brace, gains
    // ,"orders":[],"order_ids":[],"payments":[] and is closed again below. This relies on the
    // bill's JSON ending in its brace, with no trailing space, and holding at least one key, or
    // the leading comma would be invalid.
    out.pop_back();  // the bill's closing brace
    out.append(",\"orders\":");
    json::write(out, reply.orders);
    out.append(",\"order_ids\":");
    json::write(out, reply.order_ids);
    out.append(",\"payments\":");
    json::write(out, reply.payments);
    out.push_back('}');
    return out;
}

// The store:: qualifier matters: without it the name would resolve to this function and call
// itself.
std::expected<std::int64_t, db::DbError> move_bill_day(db::Connection& conn, std::string_view bill_id,
                                                       std::string_view business_date, std::string_view session_id) {
    return store::move_bill_day(conn, bill_id, business_date, session_id);
}

// Same forwarding for the payment rows. It is separate from move_bill_day, so a caller correcting
// a day has to call both to keep bill and payments on the same date.
std::expected<std::int64_t, db::DbError> move_bill_payments_day(db::Connection& conn, std::string_view bill_id,
                                                                std::string_view business_date,
                                                                std::string_view session_id) {
    return store::move_bill_payments_day(conn, bill_id, business_date, session_id);
}

}  // namespace plivon::bills
