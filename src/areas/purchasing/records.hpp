#pragma once
// Purchase orders: the rows of their four tables as the routes answer them,
// the request bodies and the list's query. Each record's fields are its JSON
// keys, in order; the request records' type names appear in the body
// reader's refusals ("expected struct CreatePOItemRequest").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

namespace plivon::purchasing {

// Values of `purchase_orders.status`.
inline constexpr std::string_view kDraft = "draft";
inline constexpr std::string_view kSubmitted = "submitted";
inline constexpr std::string_view kPartiallyReceived = "partially_received";
inline constexpr std::string_view kReceived = "received";
inline constexpr std::string_view kCancelled = "cancelled";

// When an order is still owed to its supplier: it is not cancelled and its
// total passes what was paid by more than one paisa. Both amounts are taken
// in whole paise, so an order paid to the paisa is never owed for a binary
// remainder such as 100 - 99.99. The one text the list's due filter and the
// suppliers' balances share, so they always agree on what is due.
inline constexpr std::string_view kPoDueCondition =
    "status <> 'cancelled' AND ROUND(total_amount * 100) - ROUND(COALESCE(paid_amount, 0) * 100) > 1";

// One row of `purchase_orders`.
struct PurchaseOrder {
    std::string id;
    std::string business_id;
    std::optional<std::string> outlet_id;
    std::optional<std::string> supplier_id;
    std::string po_number;
    std::string status;
    std::string order_date;
    std::optional<std::string> expected_delivery_date;
    std::optional<std::string> delivery_date;
    std::optional<std::string> notes;
    double subtotal = 0;
    double tax_amount = 0;
    double total_amount = 0;
    double paid_amount = 0;
    double cgst_amount = 0;
    double sgst_amount = 0;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(PurchaseOrder, (),
                      (id, business_id, outlet_id, supplier_id, po_number, status, order_date, expected_delivery_date,
                       delivery_date, notes, subtotal, tax_amount, total_amount, paid_amount, cgst_amount, sgst_amount,
                       created_at, updated_at))

// One row of `purchase_order_items`: an ordered line.
struct PurchaseOrderItem {
    std::string id;
    std::string purchase_order_id;
    std::optional<std::string> item_id;
    std::string item_name;
    std::string unit;
    double quantity_ordered = 0;
    double quantity_received = 0;
    double unit_cost = 0;
    std::optional<std::string> notes;
    std::string created_at;
    std::string updated_at;
    double tax_rate = 0;
};
BOOST_DESCRIBE_STRUCT(PurchaseOrderItem, (),
                      (id, purchase_order_id, item_id, item_name, unit, quantity_ordered, quantity_received, unit_cost,
                       notes, created_at, updated_at, tax_rate))

// One row of `purchase_order_payments`.
struct PurchaseOrderPayment {
    std::string id;
    std::string purchase_order_id;
    std::string business_id;
    double amount = 0;
    std::string payment_method;
    std::optional<std::string> reference_number;
    std::string payment_date;
    std::optional<std::string> notes;
    std::string created_at;
};
BOOST_DESCRIBE_STRUCT(PurchaseOrderPayment, (),
                      (id, purchase_order_id, business_id, amount, payment_method, reference_number, payment_date,
                       notes, created_at))

// One stock movement that receiving the order booked.
struct ReceiveHistoryEntry {
    std::string id;
    std::optional<std::string> item_id;
    std::string item_name;
    double quantity_change = 0;
    double quantity_before = 0;
    double quantity_after = 0;
    std::string unit;
    double unit_cost = 0;
    std::optional<std::string> outlet_id;
    std::string created_at;
};
BOOST_DESCRIBE_STRUCT(ReceiveHistoryEntry, (),
                      (id, item_id, item_name, quantity_change, quantity_before, quantity_after, unit, unit_cost,
                       outlet_id, created_at))

// The supplier an order names, as a row of `suppliers` with `active` read as
// a boolean.
struct OrderSupplier {
    std::string id;
    std::string business_id;
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> address;
    std::optional<std::string> contact_person;
    std::optional<std::string> payment_terms;
    std::optional<std::string> notes;
    bool active = true;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(OrderSupplier, (),
                      (id, business_id, name, phone, email, address, contact_person, payment_terms, notes, active,
                       created_at, updated_at))

// One order with everything hung on it: the order's keys at the top level,
// then its lines (oldest first), its supplier (or null), its payments
// (oldest first) and what was received against it (newest first).
struct PurchaseOrderDetail : PurchaseOrder {
    std::vector<PurchaseOrderItem> items;
    std::optional<OrderSupplier> supplier;
    std::vector<PurchaseOrderPayment> payments;
    std::vector<ReceiveHistoryEntry> receive_history;
};
BOOST_DESCRIBE_STRUCT(PurchaseOrderDetail, (PurchaseOrder), (items, supplier, payments, receive_history))

// The reply of a payment: the stored payment and the order after it.
struct PaymentReply {
    PurchaseOrderPayment payment;
    PurchaseOrderDetail purchase_order;
};
BOOST_DESCRIBE_STRUCT(PaymentReply, (), (payment, purchase_order))

// An order's money over its lines: the amounts before tax, their tax, the
// total, and the tax's CGST and SGST halves.
struct OrderTotals {
    double subtotal = 0;
    double tax_amount = 0;
    double total_amount = 0;
    double cgst_amount = 0;
    double sgst_amount = 0;
};

// ---------------------------------------------------------------------------
// Request bodies

struct CreatePOItemRequest {
    std::optional<std::string> item_id;
    std::string item_name;
    std::string unit;
    double quantity_ordered = 0;
    double unit_cost = 0;
    std::optional<double> tax_rate;
    std::optional<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(CreatePOItemRequest, (), (item_id, item_name, unit, quantity_ordered, unit_cost, tax_rate, notes))

struct CreatePurchaseOrderRequest {
    std::optional<std::string> outlet_id;
    std::optional<std::string> supplier_id;
    std::optional<std::string> expected_delivery_date;
    std::optional<std::string> notes;
    std::vector<CreatePOItemRequest> items;
};
BOOST_DESCRIBE_STRUCT(CreatePurchaseOrderRequest, (), (outlet_id, supplier_id, expected_delivery_date, notes, items))

// Every key optional; `items`, when sent, replaces every line, and
// `outlet_id` is read and ignored.
struct UpdatePurchaseOrderRequest {
    std::optional<std::string> outlet_id;
    std::optional<std::string> supplier_id;
    std::optional<std::string> expected_delivery_date;
    std::optional<std::string> notes;
    std::optional<std::vector<CreatePOItemRequest>> items;
};
BOOST_DESCRIBE_STRUCT(UpdatePurchaseOrderRequest, (), (outlet_id, supplier_id, expected_delivery_date, notes, items))

struct ReceivePOItemRequest {
    std::string purchase_order_item_id;
    double quantity_received = 0;
};
BOOST_DESCRIBE_STRUCT(ReceivePOItemRequest, (), (purchase_order_item_id, quantity_received))

struct ReceivePORequest {
    std::vector<ReceivePOItemRequest> items;
    std::optional<std::string> delivery_date;
};
BOOST_DESCRIBE_STRUCT(ReceivePORequest, (), (items, delivery_date))

struct POPaymentRequest {
    double amount = 0;
    std::string payment_method;
    std::optional<std::string> reference_number;
    std::optional<std::string> payment_date;
    std::optional<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(POPaymentRequest, (), (amount, payment_method, reference_number, payment_date, notes))

// ---------------------------------------------------------------------------
// The list

// Filters of GET /purchase-orders. A key sent with an empty value still
// filters (by the empty text); `due_only` counts only as exactly "true";
// `limit` counts only with `page`.
struct PurchaseOrderListParams {
    std::optional<std::string> outlet_id;
    std::optional<std::string> supplier_id;
    std::optional<std::string> status;
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;
    std::optional<std::string> due_only;
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> limit;
};
BOOST_DESCRIBE_STRUCT(PurchaseOrderListParams, (),
                      (outlet_id, supplier_id, status, date_from, date_to, due_only, page, limit))

// An order of the list with its supplier, when the business has it.
struct PurchaseOrderWithSupplier {
    PurchaseOrder order;
    std::optional<OrderSupplier> supplier;
};

// Sums over every order the filters match, all pages together.
struct PurchaseOrderTotals {
    double total_amount = 0;
    double paid_amount = 0;
    double due_amount = 0;
};
BOOST_DESCRIBE_STRUCT(PurchaseOrderTotals, (), (total_amount, paid_amount, due_amount))

struct PurchaseOrderList {
    std::vector<PurchaseOrderWithSupplier> data;
    // Set when a page was asked for.
    bool paged = false;
    std::int64_t total = 0;
    std::int64_t page = 0;
    std::int64_t limit = 0;
    PurchaseOrderTotals totals;
};

}  // namespace plivon::purchasing
