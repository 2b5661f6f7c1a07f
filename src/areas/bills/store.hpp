#pragma once
// Every statement of the bills area, named. Reads keyed by an id from a
// request are scoped to the caller's business.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/bills/records.hpp"
#include "areas/common/error.hpp"
#include "base/clock.hpp"
#include "base/log_targets.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"

namespace plivon::bills::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

// Where the bill routes' log lines go.
inline constexpr std::string_view kLogTarget = log::target::kBills;

// The bill's orders that are not soft-deleted, each with its active lines
// (not cancelled, quantity above 0) and their add-ons, in query order;
// `log_progress` logs each order's loading and a failure.
Result<std::vector<BillOrder>> load_bill_orders(db::Connection& conn, std::string_view bill_id,
                                                std::string_view business_id, bool log_progress = false);

// The bill's live payments, oldest first.
Result<std::vector<BillPaymentBrief>> live_payments(db::Connection& conn, std::string_view bill_id,
                                                    std::string_view business_id);

// SUM of the bill's live payments (0 without any).
Result<double> live_payment_sum(db::Connection& conn, std::string_view bill_id, std::string_view business_id);

// The business's `billing_round_off_unit` when it is one JSON number; a
// failing read counts as none.
std::optional<double> round_off_unit(db::Connection& conn, std::string_view business_id);

// The columns a bill is known by in a reply and what a resolving route reads.
struct BillState {
    std::string outlet_id;
    std::string status;
    std::optional<std::string> cancelled_at;
    std::optional<std::string> deferred_at;
};
BOOST_DESCRIBE_STRUCT(BillState, (), (outlet_id, status, cancelled_at, deferred_at))
// The live (not soft-deleted) bill of the business.
Result<std::optional<BillState>> live_bill_state(db::Connection& conn, std::string_view bill_id,
                                                 std::string_view business_id);

// The business day and session a payment is dated to.
struct PaymentDay {
    std::string business_date;
    std::optional<std::string> session_id;
};

// Whether a request's `paid_on` asks for today: absent or "bill_day" is
// false, "now" true, any other text refused.
std::expected<bool, common::Error> paid_on_now(const std::optional<std::string>& paid_on);

// The payment-day guard, on the caller's transaction: the bill's own day and
// session, or with `pay_now` the outlet's current day and its session. A day
// before today is refused when its sessions are all closed (409
// "payment_day_closed") or its drawers all counted (409
// "payment_day_counted").
std::expected<PaymentDay, common::Error> check_payment_day(db::Connection& conn, std::string_view business_id,
                                                           std::chrono::system_clock::time_point now, const Bill& bill,
                                                           bool pay_now);

// Whether a bill still takes money: its status, void and deletion.
struct BillStanding {
    std::string status;
    std::optional<std::string> cancelled_at;
    std::optional<std::string> deleted_at;
};
BOOST_DESCRIBE_STRUCT(BillStanding, (), (status, cancelled_at, deleted_at))
Result<std::optional<BillStanding>> bill_standing(db::Connection& conn, std::string_view bill_id,
                                                  std::string_view business_id);
// A payment by id, as the payment route answers it.
Result<std::optional<BillPayment>> payment_by_id(db::Connection& conn, std::string_view payment_id);

// The bill with its orders and live payments, read on one pooled connection
// (the bill by the read-back; a failing payments read gives none).
Result<BillWithOrders> bill_with_orders(db::DbPool& pool, std::string_view bill_id, std::string_view business_id);

// The business's live bills (the outlet's when one is given) that the
// filters pick, newest first.
Result<std::vector<Bill>> list_bills(db::Connection& conn, std::string_view business_id,
                                     const std::optional<std::string>& outlet_id, const StartEndListParams& params);
// The figures of the bill's live orders, summed (a row of zeros without any).
struct OrderSums {
    double subtotal = 0;
    double discount_amount = 0;
    double total_tax_amount = 0;
    double total_amount = 0;
};
BOOST_DESCRIBE_STRUCT(OrderSums, (), (subtotal, discount_amount, total_tax_amount, total_amount))
Result<std::optional<OrderSums>> order_sums(db::Connection& conn, std::string_view bill_id,
                                            std::string_view business_id);

// "SELECT <the read-back columns> FROM bills bi <creator joins>", for the
// list to add its conditions to.
const std::string& bill_list_select();

// The ledger as a void reads it: how many "void_restore" movements the bill
// has, its "sales_deduction" movements, and the day-close sales of its lines
// not yet re-booked.
Result<std::int64_t> void_restores(db::Connection& conn, std::string_view bill_id, std::string_view business_id);
struct Deduction {
    std::optional<std::string> outlet_id;
    std::optional<std::string> item_id;
    std::string item_name;
    double quantity_change = 0;
    std::string unit;
};
BOOST_DESCRIBE_STRUCT(Deduction, (), (outlet_id, item_id, item_name, quantity_change, unit))

struct DayCloseSale {
    std::string business_id;
    std::optional<std::string> outlet_id;
    std::optional<std::string> item_id;
    std::string item_name;
    std::string reference_id;
    double quantity_change = 0;
    double quantity_before = 0;
    double quantity_after = 0;
    std::string unit;
    std::string created_at;
};
BOOST_DESCRIBE_STRUCT(DayCloseSale, (),
                      (business_id, outlet_id, item_id, item_name, reference_id, quantity_change, quantity_before,
                       quantity_after, unit, created_at))
Result<std::vector<Deduction>> bill_sales_deductions(db::Connection& conn, std::string_view bill_id,
                                                     std::string_view business_id);
Result<std::vector<DayCloseSale>> day_close_sales(db::Connection& conn, std::string_view bill_id,
                                                  std::string_view business_id);
// The bill's live credit notes.
Result<std::int64_t> credit_note_count(db::Connection& conn, std::string_view bill_id, std::string_view business_id);

// --- Numbering ----------------------------------------------------------------

// The outlet's bill number prefix, settings and year mode.
struct OutletNumbering {
    std::optional<std::string> bill_number_prefix;
    std::optional<std::string> settings;
    std::string bill_year_mode;
};
BOOST_DESCRIBE_STRUCT(OutletNumbering, (), (bill_number_prefix, settings, bill_year_mode))
Result<std::optional<OutletNumbering>> outlet_numbering(db::Connection& conn, std::string_view outlet_id);
// The outlet's highest bill number in the namespace `space` (whose length in
// code points is given): the longest, then greatest.
Result<std::optional<std::string>> highest_bill_number(db::Connection& conn, std::string_view outlet_id,
                                                       const std::string& space, std::int64_t space_code_points);

// --- Creation -----------------------------------------------------------------

// Order figures a new bill sums; `live_bill_id` is set while the order is on
// a bill that still stands.
struct OrderForBill {
    double subtotal = 0;
    double discount_amount = 0;
    double total_tax_amount = 0;
    double cgst_amount = 0;
    double sgst_amount = 0;
    std::string outlet_id;
    std::string business_date;
    std::optional<std::string> table_id;
    std::optional<std::string> live_bill_id;
};
BOOST_DESCRIBE_STRUCT(OrderForBill, (),
                      (subtotal, discount_amount, total_tax_amount, cgst_amount, sgst_amount, outlet_id, business_date,
                       table_id, live_bill_id))
Result<std::optional<OrderForBill>> order_for_bill(db::Connection& conn, std::string_view order_id,
                                                   std::string_view business_id);
// Active (not cancelled) lines of the orders of a JSON list of ids.
Result<std::int64_t> active_line_count(db::Connection& conn, std::string_view order_ids_json,
                                       std::string_view business_id);
// The number shown for a table of the business.
Result<std::optional<std::string>> table_number(db::Connection& conn, std::string_view table_id,
                                                std::string_view business_id);

// --- Writes -------------------------------------------------------------------

// A new unpaid bill.
struct NewBill {
    std::string_view id;
    std::string_view business_id;
    std::string_view outlet_id;
    const std::optional<std::string>& table_id;
    const std::optional<std::string>& table_display;
    std::string_view bill_number;
    double subtotal = 0;
    double discount_amount = 0;
    double total_tax_amount = 0;
    double cgst_amount = 0;
    double sgst_amount = 0;
    double total_amount = 0;
    double round_off_amount = 0;
    std::string_view business_date;
    const std::optional<std::string>& session_id;
    std::string_view order_ids_json;
    std::string_view created_at;
    std::string_view created_by;
};
Result<void> insert_bill(db::Connection& conn, const NewBill& bill);

// One payment against a bill, dated to the day and session given.
Result<void> insert_payment(db::Connection& conn, std::string_view id, std::string_view business_id,
                            std::string_view bill_id, const PaymentDay& day, double amount, std::string_view method,
                            const std::optional<std::string>& notes, std::string_view now);
// The bill's paid amount and status after a payment.
Result<void> set_paid_amount(db::Connection& conn, std::string_view bill_id, double paid_amount,
                             std::string_view status, std::string_view now);
// The bill settled: status "paid", with the paid amount given.
Result<void> settle(db::Connection& conn, std::string_view bill_id, double paid_amount, std::string_view now);
// The bill's stored figures put right (the business's bill only); the number
// of rows changed.
struct BillFigures {
    double subtotal = 0;
    double total_tax_amount = 0;
    double cgst_amount = 0;
    double sgst_amount = 0;
    double total_amount = 0;
    double round_off_amount = 0;
};
Result<std::int64_t> repair_figures(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                                    const BillFigures& f, std::string_view now);
// The same with the discount, as a recalculation stores them.
Result<std::int64_t> store_recalculated(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                                        double discount_amount, const BillFigures& f, std::string_view now);
// The bill voided, or carried forward, by the caller with the reason.
Result<void> mark_voided(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                         std::string_view by, std::string_view reason, std::string_view at);
Result<void> mark_deferred(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                           std::string_view by, std::string_view reason, std::string_view at);
// The ids of the bill's live payments, and those payments soft-deleted.
Result<std::vector<std::string>> live_payment_ids(db::Connection& conn, std::string_view bill_id,
                                                  std::string_view business_id);
Result<void> withdraw_payments(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                               std::string_view at);
// The bill back to unpaid with nothing paid.
Result<void> reset_unpaid(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                          std::string_view at);

// The bill's money figures set to the sums of its orders.
Result<void> set_bill_sums(db::Connection& conn, std::string_view bill_id, double subtotal, double discount_amount,
                           double total_tax_amount, double cgst_amount, double sgst_amount, double total_amount,
                           std::string_view now);

// The bill, or all its payments (soft-deleted ones too), moved to a business
// date and session; rows already on both are left alone and not counted.
// No other column changes, `updated_at` included.
Result<std::int64_t> move_bill_day(db::Connection& conn, std::string_view bill_id, std::string_view business_date,
                                   std::string_view session_id);
Result<std::int64_t> move_bill_payments_day(db::Connection& conn, std::string_view bill_id,
                                            std::string_view business_date, std::string_view session_id);

// The bill read back after a commit, on a pooled connection: 500 with the
// database's text when it fails or finds nothing.
std::expected<Bill, common::Error> bill_reply(db::DbPool& pool, std::string_view bill_id, std::string_view business_id);

}  // namespace plivon::bills::store
