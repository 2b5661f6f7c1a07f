#pragma once
// Purchase orders: what a business orders from a supplier for one of its
// outlets. Drafts are created with the day's PO number and their computed
// totals, changed while they are drafts, submitted, cancelled, paid (each
// payment raises the paid amount) and received (each receipt raises the
// lines' received quantities and, through the stock ledger, the outlet's
// levels, in the same transaction).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/purchasing/records.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "runtime/app_state.hpp"

namespace plivon::purchasing {

// The most lines one purchase order holds, and the most entries one receipt
// takes, as a till's order is bounded: past them one request would hold the
// writer, and every till waiting on it, for seconds.
inline constexpr std::size_t kMaxLinesPerPurchaseOrder = 500;
inline constexpr std::size_t kMaxEntriesPerReceipt = 500;

// "PO-<YYYYMMDD>-<counter>", the counter padded to at least four digits.
std::string format_po_number(std::string_view date_key, std::int64_t counter);

// A line's tax rate as stored: two decimals, halves away from zero.
double stored_tax_rate(double rate);

// The order's money over its lines, computed in line order; the tax of a
// line uses its rate as sent.
OrderTotals totals_of(const std::vector<CreatePOItemRequest>& lines);

// Each order with its supplier when the map holds the order's supplier id;
// every order is kept, in order.
std::vector<PurchaseOrderWithSupplier> attach_order_suppliers(
    std::vector<PurchaseOrder> orders, const std::unordered_map<std::string, OrderSupplier>& suppliers);

// One order of the business with its lines, supplier, payments and receive
// history, read after (never inside) a caller's transaction. An order that
// is not the business's is the row-not-found error.
std::expected<PurchaseOrderDetail, db::DbError> load_purchase_order_detail(db::DbPool& pool, std::string_view id,
                                                                           std::string_view business_id);

std::expected<PurchaseOrderList, common::Error> list_purchase_orders(runtime::AppState& state,
                                                                     const access::Claims& caller,
                                                                     const PurchaseOrderListParams& params);
std::expected<PurchaseOrderDetail, common::Error> get_purchase_order(runtime::AppState& state,
                                                                     const access::Claims& caller, std::string_view id);

std::expected<PurchaseOrderDetail, common::Error> create_purchase_order(runtime::AppState& state,
                                                                        const access::Claims& caller,
                                                                        const CreatePurchaseOrderRequest& request);
std::expected<PurchaseOrderDetail, common::Error> update_purchase_order(runtime::AppState& state,
                                                                        const access::Claims& caller,
                                                                        std::string_view id,
                                                                        const UpdatePurchaseOrderRequest& request);

std::expected<PurchaseOrderDetail, common::Error> submit_purchase_order(runtime::AppState& state,
                                                                        const access::Claims& caller,
                                                                        std::string_view id);
std::expected<PurchaseOrderDetail, common::Error> cancel_purchase_order(runtime::AppState& state,
                                                                        const access::Claims& caller,
                                                                        std::string_view id);

std::expected<PaymentReply, common::Error> add_purchase_order_payment(runtime::AppState& state,
                                                                      const access::Claims& caller, std::string_view id,
                                                                      const POPaymentRequest& request);

std::expected<PurchaseOrderDetail, common::Error> receive_purchase_order(runtime::AppState& state,
                                                                         const access::Claims& caller,
                                                                         std::string_view id,
                                                                         const ReceivePORequest& request);

}  // namespace plivon::purchasing
