/*
 * Declares the plain data an order travels in between database rows, JSON and the cloud merge; the
 * work on it happens in the service and its store. A request body is decoded into one of the
 * request structs, the service writes it, and the OrderRow read back is turned into an Order with
 * its lines and their add-ons nested inside. Those structs are followed by a Boost.Describe list,
 * through which generic code can see their members. The cloud structs go another way: a macro
 * declares their columns with defaults, and a cloud_columns table beside it sets the merge rule
 * for single columns.
 */
#pragma once
// Orders as stored and on the wire: the row the queries decode, the order the
// routes answer with (lines and add-ons nested), and the request bodies of
// the orders routes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

#include "areas/common/cloud_record.hpp"

namespace plivon::orders {

// One `orders` row as the loader's query reads it. `tax_breakdown` is the
// stored text; the customer columns come from the loader's join and are
// absent from the list's query.
struct OrderRow {
    // Optional members are columns that may hold nothing, plain ones are expected to have a value.
    // Changing a member here also touches order_from_row, which carries the members over to Order
    // one by one.
    std::string id;
    std::string business_id;
    std::string outlet_id;
    std::optional<std::string> table_id;
    std::optional<std::string> customer_id;
    std::optional<std::string> session_id;
    std::optional<std::string> bill_id;
    std::string order_number;
    std::string status;
    double subtotal = 0;
    std::string discount_type;
    // The discount as it was entered, while discount_amount is the money it came to: 12.5 percent
    // on a subtotal of 80 gives a value of 12.5 and an amount of 10.
    double discount_value = 0;
    double discount_amount = 0;
    double total_tax_amount = 0;
    // The subtotal less the discount plus the tax, as compute_totals works it out.
    double total_amount = 0;
    // JSON text with tax sums under rate names, such as 4.5 under the key 5%. Text that is not
    // JSON makes decode_order give up the whole order, while an absent value is accepted.
    std::optional<std::string> tax_breakdown;
    std::optional<std::string> notes;
    std::string business_date;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> coupon_id;
    std::optional<std::string> coupon_code;
    std::optional<std::int32_t> loyalty_points_redeemed;
    std::optional<double> loyalty_discount_amount;
    std::optional<std::string> updated_by_member_biz_id;
    std::optional<std::string> created_by_member_biz_id;
    std::optional<std::int64_t> guest_count;
    // Kept apart from customer_id, which is what the order itself names and may match no customer.
    // The nested customer of an Order is built when this and customer_name are both present.
    std::optional<std::string> customer_id_joined;
    std::optional<std::string> customer_name;
    std::optional<std::string> customer_phone;
    std::optional<std::string> customer_email;
    // An absent source becomes "pos" when the row is turned into an Order.
    std::optional<std::string> order_source;
};
// A member left out of this list compiles but stays invisible to code that works through the
// description, so a new member has to be added in both places.
BOOST_DESCRIBE_STRUCT(OrderRow, (),
                      (id, business_id, outlet_id, table_id, customer_id, session_id, bill_id, order_number, status,
                       subtotal, discount_type, discount_value, discount_amount, total_tax_amount, total_amount,
                       tax_breakdown, notes, business_date, created_at, updated_at, coupon_id, coupon_code,
                       loyalty_points_redeemed, loyalty_discount_amount, updated_by_member_biz_id,
                       created_by_member_biz_id, guest_count, customer_id_joined, customer_name, customer_phone,
                       customer_email, order_source))

struct OrderItemAddon {
    std::string id;
    std::string business_id;
    // The id of the order line this belongs to; load_order_with_items uses it to hang the add-on
    // on its line.
    std::string order_item_id;
    std::optional<std::string> addon_id;
    std::string addon_name;
    // Counted once for the line and not per unit: 3 units at 40 with an add-on of 5 come to 125.
    double price = 0;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(OrderItemAddon, (),
                      (id, business_id, order_item_id, addon_id, addon_name, price, created_at, updated_at))

struct OrderItem {
    std::string id;
    std::string business_id;
    std::string order_id;
    // May be absent, and then the line gets no tax rate from the catalogue and is not part of the
    // stock check.
    std::optional<std::string> item_id;
    std::optional<std::string> variant_id;
    std::string item_name;
    std::optional<std::string> variant_name;
    // A floating-point number, so a line can hold part of a unit, such as 0.5.
    double quantity = 0;
    std::string unit;
    double unit_price = 0;
    std::optional<double> unit_mrp;
    // Quantity times unit price plus the add-on prices, rounded. It has to be worked out again
    // when the quantity changes.
    double item_total = 0;
    double tax_rate = 0;
    // When true, item_total already contains the tax: 105 at a rate of 5 is 100 net and 5 tax.
    // When false, the tax comes on top.
    bool tax_inclusive = false;
    std::optional<std::string> notes;
    // The round the line was ordered in. write_round stores 1 for a request without a number or
    // with one below 2.
    std::int32_t batch_number = 1;
    std::optional<std::string> cancelled_at;
    std::optional<double> original_quantity;
    bool cancel_kot_sent = false;
    // Decides whether a cancelled or reduced line is announced to the kitchen: send_cancel_kot
    // collects print rounds just from lines with this flag set.
    bool kot_sent = false;
    std::string created_at;
    std::string updated_at;
    // Filled for every line by load_order_with_items, with an empty list where the line has no
    // add-ons.
    std::optional<std::vector<OrderItemAddon>> addons;

    // The names have to match described members by spelling, which the compiler does not check.
    // The count in the type must follow the list: too many names fail to compile, too few leave an
    // empty entry at the end.
    static constexpr std::array<std::string_view, 1> json_omit_if_absent{"addons"};
};
BOOST_DESCRIBE_STRUCT(OrderItem, (),
                      (id, business_id, order_id, item_id, variant_id, item_name, variant_name, quantity, unit,
                       unit_price, unit_mrp, item_total, tax_rate, tax_inclusive, notes, batch_number, cancelled_at,
                       original_quantity, cancel_kot_sent, kot_sent, created_at, updated_at, addons))

struct OrderCustomer {
    std::string id;
    std::string name;
    // Empty when the customer row has no phone, unlike the email, which stays absent.
    std::string phone;
    std::optional<std::string> email;
};
BOOST_DESCRIBE_STRUCT(OrderCustomer, (), (id, name, phone, email))

// The order as the routes answer with it, keys in this order.
struct Order {
    std::string id;
    std::string business_id;
    std::string outlet_id;
    std::optional<std::string> table_id;
    std::optional<std::string> customer_id;
    std::optional<std::string> session_id;
    std::optional<std::string> bill_id;
    std::string order_number;
    std::string status;
    double subtotal = 0;
    std::string discount_type;
    double discount_value = 0;
    double discount_amount = 0;
    double total_tax_amount = 0;
    double total_amount = 0;
    // The parsed form of the row's text, so it is nested in an answer as JSON and not as a quoted
    // string. order_from_row leaves it unset and decode_order fills it.
    std::optional<nlohmann::json> tax_breakdown;
    std::optional<std::string> notes;
    std::string business_date;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> coupon_id;
    std::optional<std::string> coupon_code;
    std::optional<std::int32_t> loyalty_points_redeemed;
    std::optional<double> loyalty_discount_amount;
    std::optional<std::string> updated_by_member_biz_id;
    std::optional<std::string> created_by_member_biz_id;
    std::optional<std::int64_t> guest_count;
    // Set by load_order_with_items. Orders from list_orders leave it absent, so absent means not
    // loaded, while an empty list means an order without lines.
    std::optional<std::vector<OrderItem>> items;
    std::optional<OrderCustomer> customer;
    std::string order_source;

    // Members that are optional but not named here, such as table_id, bill_id and notes, are
    // outside this rule. Adding a name changes the shape of the answers, and the count of 9 has to
    // grow with it.
    static constexpr std::array<std::string_view, 9> json_omit_if_absent{"coupon_id",
                                                                         "coupon_code",
                                                                         "loyalty_points_redeemed",
                                                                         "loyalty_discount_amount",
                                                                         "updated_by_member_biz_id",
                                                                         "created_by_member_biz_id",
                                                                         "guest_count",
                                                                         "items",
                                                                         "customer"};
};
// Lists items, customer and order_source last, in the order of the struct. Moving a name here
// moves its key in the answer.
BOOST_DESCRIBE_STRUCT(Order, (),
                      (id, business_id, outlet_id, table_id, customer_id, session_id, bill_id, order_number, status,
                       subtotal, discount_type, discount_value, discount_amount, total_tax_amount, total_amount,
                       tax_breakdown, notes, business_date, created_at, updated_at, coupon_id, coupon_code,
                       loyalty_points_redeemed, loyalty_discount_amount, updated_by_member_biz_id,
                       created_by_member_biz_id, guest_count, items, customer, order_source))

// --- Request bodies ---------------------------------------------------------

struct CreateOrderAddonRequest {
    // An absent or empty id names no catalogue add-on, and the add-on then rests on its name and
    // price alone.
    std::optional<std::string> addon_id;
    std::string addon_name;
    double price = 0;
};
BOOST_DESCRIBE_STRUCT(CreateOrderAddonRequest, (), (addon_id, addon_name, price))

struct CreateOrderItemRequest {
    std::optional<std::string> item_id;
    std::optional<std::string> variant_id;
    std::string item_name;
    std::optional<std::string> variant_name;
    // Has to be above zero, so the default of 0 is refused by check_lines if nothing sets a
    // quantity.
    double quantity = 0;
    double unit_price = 0;
    // Wins over the catalogue item's own code, which write_round looks up when this is absent.
    std::optional<std::string> hsn_code;
    std::optional<std::string> notes;
    // The round the line belongs to; absent, 0 and 1 are all stored as 1.
    std::optional<std::int32_t> batch_number;
    std::optional<std::vector<CreateOrderAddonRequest>> addons;
};
BOOST_DESCRIBE_STRUCT(CreateOrderItemRequest, (),
                      (item_id, variant_id, item_name, variant_name, quantity, unit_price, hsn_code, notes,
                       batch_number, addons))

struct CreateOrderRequest {
    // A caller may choose the order's id. One already in use is answered with a conflict, and
    // without one the service makes a new id.
    std::optional<std::string> id;
    std::optional<std::string> table_id;
    std::optional<std::string> outlet_id;
    std::optional<std::string> customer_id;
    // Absent means "draft".
    std::optional<std::string> status;
    std::optional<std::string> notes;
    std::optional<std::int64_t> guest_count;
    // May be empty: the order is then created without lines and a warning is logged.
    std::vector<CreateOrderItemRequest> items;
};
BOOST_DESCRIBE_STRUCT(CreateOrderRequest, (), (id, table_id, outlet_id, customer_id, status, notes, guest_count, items))

struct AddOrderItemsRequest {
    std::vector<CreateOrderItemRequest> items;
};
BOOST_DESCRIBE_STRUCT(AddOrderItemsRequest, (), (items))

struct UpdateOrderItemRequest {
    // The new quantity of the line, not a difference to the old one.
    double quantity = 0;
};
BOOST_DESCRIBE_STRUCT(UpdateOrderItemRequest, (), (quantity))

struct CancelOrderItemRequest {
    std::optional<std::string> reason;
};
BOOST_DESCRIBE_STRUCT(CancelOrderItemRequest, (), (reason))

struct UpdateOrderStatusRequest {
    std::string status;
};
BOOST_DESCRIBE_STRUCT(UpdateOrderStatusRequest, (), (status))

struct VoidOrderRequest {
    // Added to the order's notes behind the word VOIDED; earlier notes are kept.
    std::string reason;
};
BOOST_DESCRIBE_STRUCT(VoidOrderRequest, (), (reason))

struct KotChangeItem {
    // The id of the order line, not of a catalogue item.
    std::string item_id;
    // The service acts on "cancel" and "reduce" and passes over other words.
    std::string action;
    // What is to remain, not what is taken off: with 5 on the line, 3 leaves 3. A reduce to 0
    // cancels the line, and a reduce without a quantity changes nothing.
    std::optional<double> quantity;
};
BOOST_DESCRIBE_STRUCT(KotChangeItem, (), (item_id, action, quantity))

struct SendCancelKotRequest {
    // Applied in the order given, so a later change to the same line sees the result of an earlier
    // one.
    std::vector<KotChangeItem> changes;
};
BOOST_DESCRIBE_STRUCT(SendCancelKotRequest, (), (changes))

struct ApplyDiscountRequest {
    std::string discount_type;
    // A percentage when discount_type is "percent", otherwise an amount of money, so 10 can mean a
    // tenth of the subtotal or 10 off.
    double discount_amount = 0;
};
BOOST_DESCRIBE_STRUCT(ApplyDiscountRequest, (), (discount_type, discount_amount))

struct UpdateOrderRequest {
    std::optional<std::string> table_id;
    // Checked against the outlet this device is bound to before it is stored, so the value written
    // is the one that check returns.
    std::optional<std::string> outlet_id;
    std::optional<std::string> customer_id;
    std::optional<std::string> status;
    std::optional<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(UpdateOrderRequest, (), (table_id, outlet_id, customer_id, status, notes))

// The reply of a void.
struct VoidConfirmation {
    std::string message;
    bool success = true;
};
BOOST_DESCRIBE_STRUCT(VoidConfirmation, (), (message, success))

// The query keys of the order list.
struct OrderListParams {
    std::optional<std::string> status;
    // Empty or the text "null" asks for orders without a table; absent means no filter by table.
    std::optional<std::string> table_id;
    std::optional<std::string> outlet_id;
    std::optional<std::string> business_date;
    std::optional<std::string> session_id;
    // Text, not a flag: just the exact value "true" turns the filter on.
    std::optional<std::string> unbilled;
};
BOOST_DESCRIBE_STRUCT(OrderListParams, (), (status, table_id, outlet_id, business_date, session_id, unbilled))

// An order and an order line as the cloud sends them, for the pull's and
// the bill pull's newer-wins merges, taken from one converter
// (sync/cloud_rows).
struct CloudOrder {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudOrder,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, outlet_id)
        (std::optional<std::string>, table_id)
        (std::optional<std::string>, customer_id)
        (std::optional<std::string>, session_id)
        (std::optional<std::string>, bill_id)
        (std::optional<std::string>, order_number)
        (std::string, status, "draft")
        (double, subtotal, 0)
        (double, discount_amount, 0)
        (double, total_tax_amount, 0)
        (double, cgst_amount, 0)
        (double, sgst_amount, 0)
        (double, total_amount, 0)
        // The tax breakdown as JSON text.
        (std::optional<std::string>, tax_breakdown)
        (std::optional<std::string>, notes)
        (std::optional<std::string>, business_date)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
        (std::optional<std::string>, deleted_at)
        (std::string, order_source, "pos")
        (std::string, discount_type, "fixed")
        (double, discount_value, 0)
        (std::optional<std::string>, coupon_id)
        (std::optional<std::string>, coupon_code)
        (std::int64_t, loyalty_points_redeemed, 0)
        (double, loyalty_discount_amount, 0)
    )
    // clang-format on
    static constexpr common::CloudColumn cloud_columns[] = {
        // Kept only when that day is held here, and a newer row without one
        // keeps the one held.
        {.field = "session_id",
         .newer_sql = "COALESCE(excluded.session_id, orders.session_id)",
         .value_sql = "(SELECT id FROM business_sessions WHERE id = :session_id)"},
        // The date the row gives, else that of its creation.
        {.field = "business_date", .read = common::CloudRead::none, .newer = common::CloudNewer::keep},
        {.field = "order_number", .newer = common::CloudNewer::keep},
        // Without its halves, an order's tax is split in two (not rounded).
        {.field = "cgst_amount", .read = common::CloudRead::none},
        {.field = "sgst_amount", .read = common::CloudRead::none},
        {.field = "tax_breakdown", .read = common::CloudRead::none},
    };
};

// A line from the cloud with the values it takes where a column has a default, such as a quantity
// of 1 and the unit "pcs". Quantity, item_total and the tax columns have no entry in
// cloud_columns, while the entries marked keep hold on to what is stored here. For cancelled_at
// the stored time is taken first and the incoming one fills a gap, so a cancellation made on the
// other side still arrives.
struct CloudOrderItem {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudOrderItem,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, order_id)
        (std::optional<std::string>, item_id)
        (std::optional<std::string>, variant_id)
        (std::optional<std::string>, item_name)
        (std::optional<std::string>, variant_name)
        (double, quantity, 1)
        (std::optional<double>, original_quantity)
        (std::string, unit, "pcs")
        (double, unit_price, 0)
        (std::optional<double>, unit_mrp)
        (double, item_total, 0)
        (double, tax_rate, 0)
        (bool, tax_inclusive, false)
        (std::optional<std::string>, notes)
        (std::int64_t, batch_number, 1)
        (std::int64_t, kot_sent, 0)
        (std::int64_t, cancel_kot_sent, 0)
        (std::optional<std::string>, cancelled_at)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
        (std::optional<std::string>, deleted_at)
    )
    // clang-format on
    // The kitchen state of a line held here (sent flags, round, first
    // quantity, price, notes) is kept.
    static constexpr common::CloudColumn cloud_columns[] = {
        {.field = "order_id", .newer = common::CloudNewer::keep},
        {.field = "item_id", .newer = common::CloudNewer::keep},
        {.field = "variant_id", .newer = common::CloudNewer::keep},
        {.field = "item_name", .newer = common::CloudNewer::keep},
        {.field = "variant_name", .newer = common::CloudNewer::keep},
        {.field = "original_quantity", .newer = common::CloudNewer::keep},
        {.field = "unit", .newer = common::CloudNewer::keep},
        {.field = "unit_price", .newer = common::CloudNewer::keep},
        {.field = "unit_mrp", .newer = common::CloudNewer::keep},
        {.field = "notes", .newer = common::CloudNewer::keep},
        {.field = "batch_number", .newer = common::CloudNewer::keep},
        {.field = "kot_sent", .newer = common::CloudNewer::keep},
        {.field = "cancel_kot_sent", .newer = common::CloudNewer::keep},
        // A line cancelled here stays cancelled when it was.
        {.field = "cancelled_at", .newer_sql = "COALESCE(order_items.cancelled_at, excluded.cancelled_at)"},
    };
};

// An add-on of an order line the bill pull brings; one held here already
// stays as it is.
struct CloudOrderItemAddon {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudOrderItemAddon,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, order_item_id)
        (std::optional<std::string>, addon_id)
        (std::string, addon_name, "")
        (double, price, 0)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
    )
    // clang-format on
    static constexpr common::CloudColumn cloud_columns[] = {
        // The business and the line it is written for.
        {.field = "business_id", .read = common::CloudRead::none},
        {.field = "order_item_id", .read = common::CloudRead::none},
        {.field = "created_at", .value_sql = "COALESCE(:created_at, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"},
        {.field = "updated_at", .value_sql = "COALESCE(:updated_at, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"},
    };
};

}  // namespace plivon::orders
