// The converters of the rows only the pull brings (the sales rows, the
// outlet's devices and business days, the voucher decisions, the expense
// categories, suppliers and availability rows): each reads its row by the
// rules of reader.hpp, in the order of its owner's statement, so that the
// first text out of bounds is the same one whatever the row holds.

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "areas/availability/service.hpp"
#include "areas/bills/service.hpp"
#include "areas/business_day/service.hpp"
#include "areas/counters/service.hpp"
#include "areas/orders/service.hpp"
#include "areas/petty_cash/service.hpp"
#include "areas/printers/service.hpp"
#include "areas/scanners/service.hpp"
#include "areas/suppliers/service.hpp"
#include "base/time_format.hpp"
#include "sync/cloud_rows/convert.hpp"
#include "sync/cloud_rows/dates.hpp"
#include "sync/cloud_rows/reader.hpp"

namespace plivon::sync::cloud_rows {
namespace {

double round2(double value) { return std::round(value * 100.0) / 100.0; }

// A JSON array (a bill's order ids) or object (an order's tax breakdown) as
// its compact text, a string unchanged, anything else the empty form.
std::optional<std::string> json_column(Reader& r, std::string_view key, bool array, std::string_view empty) {
    const auto* v = value_of(r.row(), key);
    if (v != nullptr && (array ? v->is_array() : v->is_object())) return r.serialised(key);
    if (v != nullptr && v->is_string()) return r.text(key);
    return std::string(empty);
}

// The row's business date: the one it gives (even empty), else the date of
// `fallback_key`'s time, else today's.
std::string business_date_of(Reader& r, std::string_view fallback_key) {
    const auto date = r.text("business_date");
    const auto fallback = r.text(fallback_key);
    std::string out = ymd_date_text(date, fallback);
    r.measure("business_date", out);
    return out;
}

// An RFC 3339 time (space, 'T' or 't' between date and time) as UTC with
// milliseconds; none when it is not one.
std::optional<std::string> decision_time(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    if (text->size() > 10 && ((*text)[10] == ' ' || (*text)[10] == 't')) (*text)[10] = 'T';
    auto parsed = base::parse_timestamp(*text);
    if (!parsed) return std::nullopt;
    return base::format_rfc3339_millis(*parsed);
}

}  // namespace

Converted<bills::CloudBill> bill(const nlohmann::json& row) {
    Reader r(row);
    bills::CloudBill b;
    b.id = r.text("id");
    b.business_id = r.text("business_id");
    b.outlet_id = r.text("outlet_id");
    b.table_id = r.text("table_id");
    b.table_display = r.text("table_display");
    b.bill_number = r.text("bill_number");
    b.subtotal = r.number("subtotal").value_or(0.0);
    b.discount_amount = r.number("discount_amount").value_or(0.0);
    // Without its halves a bill's tax is split as its receipt prints it:
    // CGST the rounded half, SGST the rest.
    b.total_tax_amount = r.number("total_tax_amount").value_or(0.0);
    b.cgst_amount = r.number("cgst_amount").value_or(round2(b.total_tax_amount * 0.5));
    b.sgst_amount = r.number("sgst_amount").value_or(round2(b.total_tax_amount) - b.cgst_amount);
    b.total_amount = r.number("total_amount").value_or(0.0);
    b.paid_amount = r.number("paid_amount").value_or(0.0);
    b.status = r.text("status").value_or("unpaid");
    b.business_date = business_date_of(r, "created_at");
    b.session_id = r.text("session_id");
    b.order_ids = json_column(r, "order_ids", true, "[]");
    b.tax_regime = r.text("tax_regime");
    b.tax_label = r.text("tax_label");
    b.has_secondary_tax = r.flag("has_secondary_tax").value_or(false);
    b.secondary_tax_label = r.text("secondary_tax_label");
    b.secondary_tax_rate = r.number("secondary_tax_rate").value_or(0.0);
    b.compounding = r.flag("compounding").value_or(false);
    b.zatca_status = r.text("zatca_status").value_or("pending");
    b.zatca_qr_code = r.text("zatca_qr_code");
    b.zatca_invoice_xml = r.text("zatca_invoice_xml");
    b.zatca_error = r.text("zatca_error");
    b.created_at = r.text("created_at");
    b.updated_at = r.text("updated_at");
    b.deleted_at = r.text("deleted_at");
    b.created_by_member_biz_id = r.text("created_by_member_biz_id");
    b.updated_by_member_biz_id = r.text("updated_by_member_biz_id");
    return {std::move(b), r.problem()};
}

Converted<orders::CloudOrder> order(const nlohmann::json& row) {
    Reader r(row);
    orders::CloudOrder o;
    o.id = r.text("id");
    o.business_id = r.text("business_id");
    o.outlet_id = r.text("outlet_id");
    o.table_id = r.text("table_id");
    o.customer_id = r.text("customer_id");
    o.session_id = r.text("session_id");
    o.bill_id = r.text("bill_id");
    o.order_number = r.text("order_number");
    o.status = r.text("status").value_or("draft");
    o.subtotal = r.number("subtotal").value_or(0.0);
    o.discount_amount = r.number("discount_amount").value_or(0.0);
    // An order's halves are not rounded (a bill's are).
    const auto tax = r.number("total_tax_amount");
    const double half = tax ? *tax * 0.5 : 0.0;
    o.total_tax_amount = tax.value_or(0.0);
    o.cgst_amount = r.number("cgst_amount").value_or(half);
    o.sgst_amount = r.number("sgst_amount").value_or(half);
    o.total_amount = r.number("total_amount").value_or(0.0);
    o.tax_breakdown = json_column(r, "tax_breakdown", false, "{}");
    o.notes = r.text("notes");
    o.business_date = business_date_of(r, "created_at");
    o.created_at = r.text("created_at");
    o.updated_at = r.text("updated_at");
    o.deleted_at = r.text("deleted_at");
    o.order_source = r.text("order_source").value_or("pos");
    o.discount_type = r.text("discount_type").value_or("fixed");
    o.discount_value = r.number("discount_value").value_or(0.0);
    o.coupon_id = r.text("coupon_id");
    o.coupon_code = r.text("coupon_code");
    o.loyalty_points_redeemed = r.integer("loyalty_points_redeemed").value_or(0);
    o.loyalty_discount_amount = r.number("loyalty_discount_amount").value_or(0.0);
    return {std::move(o), r.problem()};
}

Converted<orders::CloudOrderItem> order_item(const nlohmann::json& row) {
    Reader r(row);
    orders::CloudOrderItem i;
    i.id = r.text("id");
    i.business_id = r.text("business_id");
    i.order_id = r.text("order_id");
    i.item_id = r.text("item_id");
    i.variant_id = r.text("variant_id");
    i.item_name = r.text("item_name");
    i.variant_name = r.text("variant_name");
    const auto quantity = r.number("quantity");
    i.quantity = quantity.value_or(1.0);
    // The first quantity of a line is its own, else the quantity it came with.
    i.original_quantity = r.number("original_quantity");
    if (!i.original_quantity) i.original_quantity = quantity;
    i.unit = r.text("unit").value_or("pcs");
    i.unit_price = r.number("unit_price").value_or(0.0);
    i.unit_mrp = r.number("unit_mrp");
    i.item_total = r.number("item_total").value_or(0.0);
    i.tax_rate = r.number("tax_rate").value_or(0.0);
    i.tax_inclusive = r.flag("tax_inclusive").value_or(false);
    i.notes = r.text("notes");
    i.batch_number = r.integer("batch_number").value_or(1);
    i.kot_sent = r.integer("kot_sent").value_or(0);
    i.cancel_kot_sent = r.integer("cancel_kot_sent").value_or(0);
    i.cancelled_at = r.text("cancelled_at");
    i.created_at = r.text("created_at");
    i.updated_at = r.text("updated_at");
    i.deleted_at = r.text("deleted_at");
    return {std::move(i), r.problem()};
}

Converted<orders::CloudOrderItemAddon> order_item_addon(const nlohmann::json& row, std::string_view business_id,
                                                        std::string_view order_item_id) {
    Reader r(row);
    orders::CloudOrderItemAddon a;
    a.id = r.text("id");
    a.business_id = std::string(business_id);
    a.order_item_id = std::string(order_item_id);
    a.addon_id = r.text("addon_id");
    a.addon_name = r.text("addon_name").value_or("");
    a.price = r.number("price").value_or(0.0);
    a.created_at = r.text("created_at");
    a.updated_at = r.text("updated_at");
    return {std::move(a), r.problem()};
}

Converted<bills::CloudPayment> payment(const nlohmann::json& row) {
    Reader r(row);
    bills::CloudPayment p;
    p.id = r.text("id");
    p.business_id = r.text("business_id");
    p.bill_id = r.text("bill_id");
    p.amount = r.number("amount").value_or(0.0);
    p.payment_method = r.text("payment_method").value_or("cash");
    p.notes = r.text("notes");
    p.business_date = business_date_of(r, "created_at");
    p.session_id = r.text("session_id");
    p.created_at = r.text("created_at");
    p.updated_at = r.text("updated_at");
    p.deleted_at = r.text("deleted_at");
    return {std::move(p), r.problem()};
}

Converted<business_day::CloudBusinessSession> business_session(const nlohmann::json& row) {
    Reader r(row);
    business_day::CloudBusinessSession s;
    s.id = r.text("id");
    s.business_id = r.text("business_id");
    s.outlet_id = r.text("outlet_id");
    s.business_date = business_date_of(r, "opened_at");
    s.shift_name = r.text("shift_name");
    s.status = r.text("status").value_or("open");
    s.opened_at = r.text("opened_at");
    s.closed_at = r.text("closed_at");
    s.opened_by = r.text("opened_by");
    s.closed_by = r.text("closed_by");
    return {std::move(s), r.problem()};
}

Converted<counters::CloudCounter> counter(const nlohmann::json& row) {
    Reader r(row);
    counters::CloudCounter c;
    c.id = r.text("id");
    c.business_id = r.text("business_id");
    c.outlet_id = r.text("outlet_id");
    c.name = r.text("name");
    c.prefix = r.text("prefix");
    c.current_device_id = r.text("current_device_id");
    c.created_at = r.text("created_at");
    c.updated_at = r.text("updated_at");
    return {std::move(c), r.problem()};
}

Converted<printers::CloudPrinter> printer(const nlohmann::json& row) {
    Reader r(row);
    printers::CloudPrinter p;
    p.id = r.text("id");
    p.business_id = r.text("business_id");
    p.outlet_id = r.text("outlet_id");
    p.name = r.text("name");
    p.connection_type = r.text("connection_type");
    p.address = r.text("address");
    p.paper_size = r.text("paper_size").value_or("80mm");
    p.is_kot_printer = r.flag("is_kot_printer").value_or(false);
    p.is_receipt_printer = r.flag("is_receipt_printer").value_or(false);
    p.is_active = r.flag("is_active").value_or(true);
    p.show_unit_price = r.flag("show_unit_price").value_or(true);
    p.created_at = r.text("created_at");
    p.updated_at = r.text("updated_at");
    return {std::move(p), r.problem()};
}

Converted<scanners::CloudScanner> scanner(const nlohmann::json& row) {
    Reader r(row);
    scanners::CloudScanner s;
    s.id = r.text("id");
    s.business_id = r.text("business_id");
    s.outlet_id = r.text("outlet_id");
    s.name = r.text("name");
    s.connection_type = r.text("connection_type");
    s.address = r.text("address");
    s.cooldown_ms = r.integer("cooldown_ms").value_or(1500);
    s.auto_add = r.flag("auto_add").value_or(true);
    s.active = r.flag("active").value_or(true);
    s.created_at = r.text("created_at");
    s.updated_at = r.text("updated_at");
    return {std::move(s), r.problem()};
}

Converted<petty_cash::CloudVoucherDecision> voucher_decision(const nlohmann::json& row) {
    Reader r(row);
    petty_cash::CloudVoucherDecision d;
    d.status = r.text("status").value_or("");
    d.id = r.text("id");
    d.approved_at = decision_time(r.text("approved_at"));
    d.approved_by = r.text("approved_by");
    d.business_id = r.text("business_id");
    d.updated_at = utc_now_text();
    return {std::move(d), r.problem()};
}

Converted<petty_cash::CloudExpenseCategory> expense_category(const nlohmann::json& row) {
    Reader r(row);
    petty_cash::CloudExpenseCategory c;
    c.id = r.text("id");
    c.business_id = r.text("business_id");
    c.name = r.text("name");
    c.account_code = r.text("account_code");
    c.display_order = r.integer("display_order").value_or(0);
    c.created_at = r.text("created_at");
    c.updated_at = r.text("updated_at");
    c.deleted_at = r.text("deleted_at");
    return {std::move(c), r.problem()};
}

Converted<suppliers::CloudSupplier> supplier(const nlohmann::json& row) {
    Reader r(row);
    suppliers::CloudSupplier s;
    s.id = r.text("id");
    s.business_id = r.text("business_id");
    s.name = r.text("name");
    s.active = r.flag("active").value_or(true);
    s.created_at = r.text("created_at");
    s.updated_at = r.text("updated_at");
    return {std::move(s), r.problem()};
}

Converted<suppliers::CloudItemSupplier> item_supplier(const nlohmann::json& row) {
    Reader r(row);
    suppliers::CloudItemSupplier s;
    s.id = r.text("id");
    s.business_id = r.text("business_id");
    s.item_id = r.text("item_id");
    s.supplier_id = r.text("supplier_id");
    s.outlet_id = r.text("outlet_id");
    s.cost_price = r.number("cost_price");
    s.created_at = r.text("created_at");
    s.updated_at = r.text("updated_at");
    s.deleted_at = r.text("deleted_at");
    return {std::move(s), r.problem()};
}

Converted<availability::CloudItemStock> item_stock(const nlohmann::json& row) {
    Reader r(row);
    availability::CloudItemStock s;
    s.id = r.text("id");
    s.business_id = r.text("business_id");
    // An empty outlet is the every-outlet row.
    s.outlet_id = r.nonempty_text("outlet_id");
    s.item_id = r.text("item_id");
    // The day of the row's date (the part before its time).
    s.date = timestamp_date_part(r.text("date"));
    s.in_stock = r.flag("in_stock").value_or(true);
    s.created_at = r.text("created_at");
    s.updated_at = r.text("updated_at");
    return {std::move(s), r.problem()};
}

}  // namespace plivon::sync::cloud_rows
