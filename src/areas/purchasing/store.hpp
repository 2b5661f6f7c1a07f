#pragma once
// The SQL of purchase orders, their lines, payments and daily numbers. Every
// statement keyed by a request value binds it; an order is always addressed
// with the caller's business. The supplier and stock-ledger reads only read
// (those tables belong to their own areas).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/common/owner.hpp"
#include "areas/purchasing/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::purchasing::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

// ---------------------------------------------------------------------------
// Reads of one order

Result<std::optional<PurchaseOrder>> order(db::Connection& conn, std::string_view id, std::string_view business_id);
// The order's `outlet_id` (none inside when it is NULL); none when the
// business has no such order.
Result<std::optional<std::optional<std::string>>> order_outlet(db::Connection& conn, std::string_view id,
                                                               std::string_view business_id);
// Oldest line first (lines written together keep their written order).
Result<std::vector<PurchaseOrderItem>> lines(db::Connection& conn, std::string_view order_id);
Result<std::optional<PurchaseOrderItem>> line(db::Connection& conn, std::string_view line_id,
                                              std::string_view order_id);
Result<std::vector<PurchaseOrderPayment>> payments(db::Connection& conn, std::string_view order_id,
                                                   std::string_view business_id);
Result<std::optional<PurchaseOrderPayment>> payment(db::Connection& conn, std::string_view id);
// The order's "purchase_receipt" movements, newest first.
Result<std::vector<ReceiveHistoryEntry>> receive_history(db::Connection& conn, std::string_view order_id,
                                                         std::string_view business_id);

// ---------------------------------------------------------------------------
// Suppliers (read only)

Result<std::optional<OrderSupplier>> supplier(db::Connection& conn, std::string_view id, std::string_view business_id);
// Every supplier of the business, active or not.
Result<std::vector<OrderSupplier>> suppliers_of(db::Connection& conn, std::string_view business_id);
Result<common::Owner> supplier_owner(db::Connection& conn, std::string_view id, std::string_view business_id);

// ---------------------------------------------------------------------------
// Writes

// The next number of the business's day (1 for the day's first order).
Result<std::int64_t> next_daily_counter(db::Connection& conn, std::string_view business_id, std::string_view date_key);
Result<void> insert_order(db::Connection& conn, const PurchaseOrder& order);
Result<void> insert_line(db::Connection& conn, const PurchaseOrderItem& line);
Result<void> delete_lines(db::Connection& conn, std::string_view order_id);

Result<void> set_totals(db::Connection& conn, std::string_view order_id, const OrderTotals& totals);
// Supplier, expected delivery date and notes as given (none clears them);
// how many rows changed.
Result<std::int64_t> update_header(db::Connection& conn, std::string_view id, std::string_view business_id,
                                   const std::optional<std::string>& supplier_id,
                                   const std::optional<std::string>& expected_delivery_date,
                                   const std::optional<std::string>& notes, std::string_view now);

// Names of the draft's stock lines that have no cost yet, in line order.
Result<std::vector<std::string>> uncosted_stock_lines(db::Connection& conn, std::string_view order_id,
                                                      std::string_view business_id);
// Moves a draft of the business to `status`; how many rows changed.
Result<std::int64_t> submit_draft(db::Connection& conn, std::string_view id, std::string_view business_id,
                                  std::string_view now);
Result<std::int64_t> cancel(db::Connection& conn, std::string_view id, std::string_view business_id,
                            std::string_view now);

Result<void> insert_payment(db::Connection& conn, const PurchaseOrderPayment& payment);
Result<void> add_paid(db::Connection& conn, std::string_view order_id, double amount, std::string_view now);

Result<void> add_received(db::Connection& conn, std::string_view line_id, double quantity, std::string_view now);
// The status after a receipt; the delivery date only when one is given.
Result<void> set_received_status(db::Connection& conn, std::string_view order_id, std::string_view status,
                                 const std::optional<std::string>& delivery_date, std::string_view now);

// ---------------------------------------------------------------------------
// The list

// The orders the filters match, newest first; a page when `limit` is given.
Result<std::vector<PurchaseOrder>> list_orders(db::Connection& conn, std::string_view business_id,
                                               const PurchaseOrderListParams& filters, bool due_only,
                                               std::optional<std::int64_t> limit, std::int64_t offset);

// The count and the money sums of the matching orders, each order's amounts
// taken in whole paise.
struct ListSums {
    std::int64_t total = 0;
    double total_paise = 0;
    double paid_paise = 0;
    double due_paise = 0;
};
BOOST_DESCRIBE_STRUCT(ListSums, (), (total, total_paise, paid_paise, due_paise))
Result<ListSums> list_sums(db::Connection& conn, std::string_view business_id, const PurchaseOrderListParams& filters,
                           bool due_only);

}  // namespace plivon::purchasing::store
