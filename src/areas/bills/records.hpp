#pragma once
// Bills and their payments as the routes store, read and answer them.
//
// A `Bill` is read from any query by column name: `table_id` must be a
// column (it may be NULL); the optional columns may be NULL and are then
// left out of the reply, except `table_id`, which is written as null. The
// standard reads (service.hpp) select every column of the record, with NULL
// for the ones a read does not show.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

#include "areas/common/cloud_record.hpp"

namespace plivon::bills {

// The values of `bills.status`. "billed" is never written here; a row from
// the cloud can carry it, and it counts as unsettled.
struct BillStatus {
    static constexpr std::string_view kUnpaid = "unpaid";
    static constexpr std::string_view kPartial = "partial";
    static constexpr std::string_view kPaid = "paid";
    static constexpr std::string_view kCancelled = "cancelled";
    static constexpr std::string_view kBilled = "billed";
};

struct Bill {
    std::string id;
    std::string business_id;
    std::string outlet_id;
    std::optional<std::string> table_id;
    std::string bill_number;
    double subtotal = 0;
    double discount_amount = 0;
    double total_tax_amount = 0;
    double cgst_amount = 0;
    double sgst_amount = 0;
    double total_amount = 0;
    double paid_amount = 0;
    std::string status;
    std::string business_date;
    std::optional<std::string> session_id;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> business_name;
    std::optional<std::string> outlet_name;
    std::optional<std::string> address;
    std::optional<std::string> phone;
    std::optional<std::string> gstin;
    std::optional<std::string> order_ids;  // the stored JSON text, not parsed
    std::optional<std::string> table_display;
    std::optional<std::string> created_by_member_biz_id;
    std::optional<std::string> updated_by_member_biz_id;
    std::optional<std::string> created_by_name;
    std::optional<std::string> deferred_at;

    static constexpr std::array<std::string_view, 12> json_omit_if_absent{"session_id",
                                                                          "business_name",
                                                                          "outlet_name",
                                                                          "address",
                                                                          "phone",
                                                                          "gstin",
                                                                          "order_ids",
                                                                          "table_display",
                                                                          "created_by_member_biz_id",
                                                                          "updated_by_member_biz_id",
                                                                          "created_by_name",
                                                                          "deferred_at"};
};
BOOST_DESCRIBE_STRUCT(Bill, (),
                      (id, business_id, outlet_id, table_id, bill_number, subtotal, discount_amount, total_tax_amount,
                       cgst_amount, sgst_amount, total_amount, paid_amount, status, business_date, session_id,
                       created_at, updated_at, business_name, outlet_name, address, phone, gstin, order_ids,
                       table_display, created_by_member_biz_id, updated_by_member_biz_id, created_by_name, deferred_at))

// One `bill_payments` row as the add-payment route answers it; every key is
// written.
struct BillPayment {
    std::string id;
    std::string business_id;
    std::string bill_id;
    double amount = 0;
    std::string payment_method;
    std::string business_date;
    std::optional<std::string> session_id;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(BillPayment, (),
                      (id, business_id, bill_id, amount, payment_method, business_date, session_id, created_at,
                       updated_at))

struct BillPaymentBrief {
    std::string id;
    double amount = 0;
    std::string payment_method;
    std::string created_at;
};
BOOST_DESCRIBE_STRUCT(BillPaymentBrief, (), (id, amount, payment_method, created_at))

struct BillLineAddon {
    std::string id;
    std::optional<std::string> addon_id;
    std::string addon_name;
    double price = 0;
};
BOOST_DESCRIBE_STRUCT(BillLineAddon, (), (id, addon_id, addon_name, price))

struct BillLine {
    std::string id;
    std::optional<std::string> item_id;
    std::optional<std::string> variant_id;
    std::string item_name;
    std::optional<std::string> variant_name;
    double quantity = 0;
    double unit_price = 0;
    double item_total = 0;
    double tax_rate = 0;
    std::optional<bool> tax_inclusive;
    std::optional<std::string> notes;
    // Absent (and its key left out) for a line without add-ons.
    std::optional<std::vector<BillLineAddon>> addons;

    static constexpr std::array<std::string_view, 1> json_omit_if_absent{"addons"};
};
BOOST_DESCRIBE_STRUCT(BillLine, (),
                      (id, item_id, variant_id, item_name, variant_name, quantity, unit_price, item_total, tax_rate,
                       tax_inclusive, notes, addons))

struct BillOrder {
    std::string id;
    std::string order_number;
    double subtotal = 0;
    std::string discount_type = "fixed";
    double discount_value = 0;
    double discount_amount = 0;
    double total_tax_amount = 0;
    double cgst_amount = 0;
    double sgst_amount = 0;
    double total_amount = 0;
    nlohmann::json tax_breakdown;  // null when absent or not JSON
    std::vector<BillLine> items;
};
BOOST_DESCRIBE_STRUCT(BillOrder, (),
                      (id, order_number, subtotal, discount_type, discount_value, discount_amount, total_tax_amount,
                       cgst_amount, sgst_amount, total_amount, tax_breakdown, items))

// The bill's keys flattened into one object, then "orders", "order_ids" (the
// ids of `orders`) and "payments". The bill inside never carries its stored
// `order_ids` text, so the key occurs once. Written by
// `bill_with_orders_json`.
struct BillWithOrders {
    Bill bill;
    std::vector<BillOrder> orders;
    std::vector<std::string> order_ids;
    std::vector<BillPaymentBrief> payments;
};

// --- Request bodies -----------------------------------------------------

struct CreateBillRequest {
    std::vector<std::string> order_ids;
    std::optional<std::string> table_id;
};
BOOST_DESCRIBE_STRUCT(CreateBillRequest, (), (order_ids, table_id))

// Which business day a payment is dated to: "bill_day" (the default) or
// "now". Read as text and checked by `paid_on_now`.
struct CreatePaymentRequest {
    std::string bill_id;
    double amount = 0;
    std::string payment_method;
    std::optional<std::string> notes;
    std::optional<std::string> paid_on;
};
BOOST_DESCRIBE_STRUCT(CreatePaymentRequest, (), (bill_id, amount, payment_method, notes, paid_on))

struct SplitPaymentRequest {
    std::string payment_method;
    double amount = 0;
    std::optional<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(SplitPaymentRequest, (), (payment_method, amount, notes))

struct MarkPaidRequest {
    std::string payment_method;
    std::optional<double> amount;
    std::optional<std::string> notes;
    std::optional<double> expected_total_amount;
    std::optional<double> waiter_tip_amount;  // read and not used
    std::optional<std::vector<SplitPaymentRequest>> split_payments;
    std::optional<std::string> paid_on;
};
BOOST_DESCRIBE_STRUCT(MarkPaidRequest, (),
                      (payment_method, amount, notes, expected_total_amount, waiter_tip_amount, split_payments,
                       paid_on))

// The reason of a void or a carrying forward; stored trimmed.
struct VoidBillRequest {
    std::string reason;
};
BOOST_DESCRIBE_STRUCT(VoidBillRequest, (), (reason))

struct DeferBillRequest {
    std::string reason;
};
BOOST_DESCRIBE_STRUCT(DeferBillRequest, (), (reason))

// The bill list's query.
struct StartEndListParams {
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::optional<std::string> table_id;
    std::optional<std::string> status;
    std::optional<std::int64_t> limit;
};
BOOST_DESCRIBE_STRUCT(StartEndListParams, (), (start, end, table_id, status, limit))

// --- Replies of their own -----------------------------------------------

struct VoidedBill {
    std::string cancelled_at;
    std::string id;
    std::string status;
};
BOOST_DESCRIBE_STRUCT(VoidedBill, (), (cancelled_at, id, status))

struct DeferredBill {
    std::string deferred_at;
    std::string id;
};
BOOST_DESCRIBE_STRUCT(DeferredBill, (), (deferred_at, id))

// A bill and a payment as the cloud sends them, for the pull's and the bill
// pull's newer-wins merges, taken from one converter (sync/cloud_rows). The
// business date is the date the row gives (or that of its creation time).
struct CloudBill {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudBill,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, outlet_id)
        (std::optional<std::string>, table_id)
        (std::optional<std::string>, table_display)
        (std::optional<std::string>, bill_number)
        (double, subtotal, 0)
        (double, discount_amount, 0)
        (double, total_tax_amount, 0)
        (double, cgst_amount, 0)
        (double, sgst_amount, 0)
        (double, total_amount, 0)
        (double, paid_amount, 0)
        (std::string, status, "unpaid")
        (std::optional<std::string>, business_date)
        (std::optional<std::string>, session_id)
        // The orders' ids as JSON text.
        (std::optional<std::string>, order_ids)
        (std::optional<std::string>, tax_regime)
        (std::optional<std::string>, tax_label)
        (bool, has_secondary_tax, false)
        (std::optional<std::string>, secondary_tax_label)
        (double, secondary_tax_rate, 0)
        (bool, compounding, false)
        (std::string, zatca_status, "pending")
        (std::optional<std::string>, zatca_qr_code)
        (std::optional<std::string>, zatca_invoice_xml)
        (std::optional<std::string>, zatca_error)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
        (std::optional<std::string>, deleted_at)
        (std::optional<std::string>, created_by_member_biz_id)
        (std::optional<std::string>, updated_by_member_biz_id)
    )
    // clang-format on
    static constexpr common::CloudColumn cloud_columns[] = {
        {.field = "bill_number", .newer = common::CloudNewer::keep},
        // Without its halves, a bill's tax is split as its receipt prints it.
        {.field = "cgst_amount", .read = common::CloudRead::none},
        {.field = "sgst_amount", .read = common::CloudRead::none},
        // Kept only when that day is held here, and a newer row without one
        // keeps the one held.
        {.field = "session_id",
         .newer_sql = "COALESCE(excluded.session_id, bills.session_id)",
         .value_sql = "(SELECT id FROM business_sessions WHERE id = :session_id)"},
        // The date the row gives, else that of its creation.
        {.field = "business_date", .read = common::CloudRead::none, .newer = common::CloudNewer::keep},
        {.field = "order_ids", .read = common::CloudRead::none},
    };
};

struct CloudPayment {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudPayment,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, bill_id)
        (double, amount, 0)
        (std::string, payment_method, "cash")
        (std::optional<std::string>, notes)
        (std::optional<std::string>, business_date)
        (std::optional<std::string>, session_id)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
        (std::optional<std::string>, deleted_at)
    )
    // clang-format on
    static constexpr common::CloudColumn cloud_columns[] = {
        {.field = "bill_id", .newer = common::CloudNewer::keep},
        {.field = "notes", .newer = common::CloudNewer::keep},
        // Kept only when that day is held here, and a newer row without one
        // keeps the one held.
        {.field = "session_id",
         .newer_sql = "COALESCE(excluded.session_id, bill_payments.session_id)",
         .value_sql = "(SELECT id FROM business_sessions WHERE id = :session_id)"},
        // The date the row gives, else that of its creation.
        {.field = "business_date", .read = common::CloudRead::none, .newer = common::CloudNewer::keep},
    };
};

}  // namespace plivon::bills
