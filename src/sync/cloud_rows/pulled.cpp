// The converters of the rows only the pull brings (the sales rows, the
// outlet's devices and business days, the voucher decisions, the expense
// categories, suppliers and availability rows): each reads its row as its
// record's description says (columns.hpp), and what the description leaves
// to it in its place among the columns.

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "areas/availability/service.hpp"
#include "areas/bills/service.hpp"
#include "areas/business_day/service.hpp"
#include "areas/orders/service.hpp"
#include "areas/petty_cash/service.hpp"
#include "base/time_format.hpp"
#include "sync/cloud_rows/columns.hpp"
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
    auto b = read_columns<bills::CloudBill>(r, [&](std::string_view field, bills::CloudBill& out) {
        // Without its halves a bill's tax is split as its receipt prints it:
        // CGST the rounded half, SGST the rest.
        if (field == "cgst_amount") {
            out.cgst_amount = r.number("cgst_amount").value_or(round2(out.total_tax_amount * 0.5));
        } else if (field == "sgst_amount") {
            out.sgst_amount = r.number("sgst_amount").value_or(round2(out.total_tax_amount) - out.cgst_amount);
        } else if (field == "business_date") {
            out.business_date = business_date_of(r, "created_at");
        } else if (field == "order_ids") {
            out.order_ids = json_column(r, "order_ids", true, "[]");
        }
    });
    return {std::move(b), r.problem()};
}

Converted<orders::CloudOrder> order(const nlohmann::json& row) {
    Reader r(row);
    auto o = read_columns<orders::CloudOrder>(r, [&](std::string_view field, orders::CloudOrder& out) {
        // An order's halves are not rounded (a bill's are).
        if (field == "cgst_amount") {
            out.cgst_amount = r.number("cgst_amount").value_or(out.total_tax_amount * 0.5);
        } else if (field == "sgst_amount") {
            out.sgst_amount = r.number("sgst_amount").value_or(out.total_tax_amount * 0.5);
        } else if (field == "tax_breakdown") {
            out.tax_breakdown = json_column(r, "tax_breakdown", false, "{}");
        } else if (field == "business_date") {
            out.business_date = business_date_of(r, "created_at");
        }
    });
    return {std::move(o), r.problem()};
}

Converted<orders::CloudOrderItem> order_item(const nlohmann::json& row) {
    Reader r(row);
    auto i = read_columns<orders::CloudOrderItem>(r);
    // The first quantity of a line is its own, else the quantity it came with.
    if (!i.original_quantity && r.number("quantity")) i.original_quantity = i.quantity;
    return {std::move(i), r.problem()};
}

Converted<orders::CloudOrderItemAddon> order_item_addon(const nlohmann::json& row, std::string_view business_id,
                                                        std::string_view order_item_id) {
    Reader r(row);
    auto a = read_columns<orders::CloudOrderItemAddon>(r);
    a.business_id = std::string(business_id);
    a.order_item_id = std::string(order_item_id);
    return {std::move(a), r.problem()};
}

Converted<bills::CloudPayment> payment(const nlohmann::json& row) {
    Reader r(row);
    auto p = read_columns<bills::CloudPayment>(r, [&](std::string_view field, bills::CloudPayment& out) {
        if (field == "business_date") out.business_date = business_date_of(r, "created_at");
    });
    return {std::move(p), r.problem()};
}

Converted<business_day::CloudBusinessSession> business_session(const nlohmann::json& row) {
    Reader r(row);
    auto s = read_columns<business_day::CloudBusinessSession>(r, [&](std::string_view field,
                                                                     business_day::CloudBusinessSession& out) {
        if (field == "business_date") out.business_date = business_date_of(r, "opened_at");
    });
    return {std::move(s), r.problem()};
}

Converted<petty_cash::CloudVoucherDecision> voucher_decision(const nlohmann::json& row) {
    Reader r(row);
    auto d = read_columns<petty_cash::CloudVoucherDecision>(r, [&](std::string_view field,
                                                                   petty_cash::CloudVoucherDecision& out) {
        if (field == "approved_at") out.approved_at = decision_time(r.text("approved_at"));
    });
    d.updated_at = utc_now_text();
    return {std::move(d), r.problem()};
}

Converted<availability::CloudItemStock> item_stock(const nlohmann::json& row) {
    Reader r(row);
    auto s = read_columns<availability::CloudItemStock>(r,
                                                        [&](std::string_view field, availability::CloudItemStock& out) {
                                                            if (field == "date")
                                                                out.date = timestamp_date_part(r.text("date"));
                                                        });
    return {std::move(s), r.problem()};
}

}  // namespace plivon::sync::cloud_rows
