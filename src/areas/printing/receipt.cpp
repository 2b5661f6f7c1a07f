// Order and bill receipts: gather what the receipt shows, render it under
// the printer's layout, put a drawer pulse in front when asked, send it.
#include <cmath>
#include <cstdint>
#include <expected>
#include <map>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access/claims.hpp"
#include "access/permissions.hpp"
#include "areas/common/error.hpp"
#include "areas/printing/records.hpp"
#include "areas/printing/service.hpp"
#include "areas/printing/store.hpp"
#include "areas/printing/ticket_render.hpp"
#include "db/pool.hpp"
#include "drivers/escpos.hpp"
#include "drivers/printer.hpp"
#include "drivers/transport.hpp"
#include "runtime/app_state.hpp"
#include "telemetry/log_event.hpp"
#include "time/business_time.hpp"
#include "time/local_time.hpp"

namespace plivon::printing {

namespace {

using nlohmann::json;

struct OrderHeaderRow {
    std::string name;
    std::optional<std::string> outlet_name;
    std::string order_number;
    std::string table_number;
    double subtotal = 0, discount_amount = 0, total_tax_amount = 0, cgst_amount = 0, total_amount = 0;
    std::optional<std::string> address, gstin, state_code, o_address, o_phone, bill_number;
    std::string business_id;
    std::optional<std::string> o_gstin, o_fssai_no, created_at;
};
BOOST_DESCRIBE_STRUCT(OrderHeaderRow, (),
                      (name, outlet_name, order_number, table_number, subtotal, discount_amount, total_tax_amount,
                       cgst_amount, total_amount, address, gstin, state_code, o_address, o_phone, bill_number,
                       business_id, o_gstin, o_fssai_no, created_at))

struct BillHeaderRow {
    std::string name;
    std::optional<std::string> outlet_name;
    std::string bill_number;
    std::optional<std::string> table_number;
    std::string outlet_id;
    double subtotal = 0, discount_amount = 0, total_tax_amount = 0, cgst_amount = 0, total_amount = 0;
    std::optional<std::string> address, gstin, state_code, o_address, o_phone;
    std::string business_id;
    std::optional<std::string> o_gstin, o_fssai_no, created_at;
};
BOOST_DESCRIBE_STRUCT(BillHeaderRow, (),
                      (name, outlet_name, bill_number, table_number, outlet_id, subtotal, discount_amount,
                       total_tax_amount, cgst_amount, total_amount, address, gstin, state_code, o_address, o_phone,
                       business_id, o_gstin, o_fssai_no, created_at))

struct LineRow {
    std::string item_name;
    std::optional<std::string> variant_name;
    double quantity = 0, unit_price = 0, item_total = 0, tax_rate = 0;
    std::optional<std::string> notes;
    std::optional<double> unit_mrp;
};
BOOST_DESCRIBE_STRUCT(LineRow, (),
                      (item_name, variant_name, quantity, unit_price, item_total, tax_rate, notes, unit_mrp))

struct OutletFormatRow {
    std::optional<std::string> date_format;
    std::optional<std::string> time_format;
    std::optional<std::int64_t> disable_gst;
};
BOOST_DESCRIBE_STRUCT(OutletFormatRow, (), (date_format, time_format, disable_gst))

struct SettingRow {
    std::string key;
    std::optional<std::string> value;
};
BOOST_DESCRIBE_STRUCT(SettingRow, (), (key, value))

struct ReceiptFormats {
    std::string date_format;
    std::string time_format;
    bool disable_item_wise_tax = false;
};

json num(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
json opt_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

ReceiptFormats load_receipt_formats(db::DbPool& pool, const std::optional<std::string>& outlet_id,
                                    std::string_view business_id) {
    ReceiptFormats f;
    std::optional<std::string> date_format, time_format;
    if (outlet_id) {
        auto row = pool.query_one<OutletFormatRow>(
            "SELECT date_format, time_format, disable_gst FROM outlets WHERE id = ? AND business_id = ?", *outlet_id,
            business_id);
        if (row && *row) {
            if ((*row)->date_format && !(*row)->date_format->empty()) date_format = (*row)->date_format;
            if ((*row)->time_format && !(*row)->time_format->empty()) time_format = (*row)->time_format;
            if ((*row)->disable_gst == 1) f.disable_item_wise_tax = true;
        }
    }
    auto rows = pool.query_all<SettingRow>(
        "SELECT key, value FROM settings WHERE business_id = ? AND key IN ('date_format', 'time_format', "
        "'disable_item_wise_tax')",
        business_id);
    if (rows) {
        for (const auto& r : *rows) {
            const json v = r.value ? json::parse(*r.value, nullptr, false) : json();
            if (r.key == "disable_item_wise_tax") {
                if (v.is_boolean() && v.get<bool>()) f.disable_item_wise_tax = true;
                continue;
            }
            if (!v.is_string() || v.get<std::string>().empty()) continue;
            auto& slot = r.key == "date_format" ? date_format : time_format;
            if (!slot) slot = v.get<std::string>();
        }
    }
    f.date_format = date_format.value_or(std::string(time::kDefaultDateFormat));
    f.time_format = time_format.value_or(std::string(time::kDefaultTimeFormat));
    return f;
}

std::optional<std::string> cashier_name(db::DbPool& pool, const std::optional<std::string>& user_id) {
    if (!user_id) return std::nullopt;
    auto name = pool.query_one<std::optional<std::string>>(
        "SELECT COALESCE(\n                (SELECT name FROM staff_members WHERE id = ?),\n"
        "                (SELECT name FROM users WHERE id = ?)\n             )",
        *user_id, *user_id);
    if (!name || !*name) return std::nullopt;
    return **name;
}

json receipt_item_json(const LineRow& row) {
    return json{{"qty", num(row.quantity)},
                {"name", row.item_name},
                {"variant", opt_text(row.variant_name)},
                {"unit_price", num(row.unit_price)},
                {"item_total", num(row.item_total)},
                {"tax_rate", num(row.tax_rate)},
                {"notes", opt_text(row.notes)},
                {"mrp", num(row.unit_mrp.value_or(0.0))}};
}

time::TimeZone receipt_zone(db::DbPool& pool, std::string_view business_id, const std::optional<std::string>& outlet) {
    std::optional<std::string_view> o;
    if (outlet) o = *outlet;
    if (auto zone = time::outlet_timezone_pooled(pool, o, business_id)) return *zone;
    if (auto kolkata = time::TimeZone::find(time::kDefaultTimezone)) return *kolkata;
    return time::TimeZone::utc();
}

// The particulars both receipts share (either header row).
template <typename Header>
json receipt_ticket(const Header& h, const ReceiptFormats& formats, std::string timestamp,
                    const std::optional<std::string>& cashier) {
    json t = json::object();
    t["business_name"] = h.name;
    t["outlet_name"] = h.outlet_name.value_or("");
    t["address"] = h.o_address ? *h.o_address : h.address.value_or("");
    t["phone"] = h.o_phone.value_or("");
    if (h.o_gstin && !h.o_gstin->empty()) t["gstin"] = *h.o_gstin;
    else if (h.gstin && !h.gstin->empty()) t["gstin"] = *h.gstin;
    else t["gstin"] = "";
    t["fssai"] = h.o_fssai_no.value_or("");
    t["timestamp"] = std::move(timestamp);
    t["subtotal"] = num(h.subtotal);
    t["discount_amount"] = num(h.discount_amount);
    t["total_amount"] = num(h.total_amount);
    t["disable_item_wise_tax"] = formats.disable_item_wise_tax;
    t["cashier"] = opt_text(cashier);
    return t;
}

drivers::Bytes with_drawer_pulse(drivers::Bytes receipt, const drivers::OutletPrinter& printer, bool open_drawer,
                                 bool& pulsed) {
    pulsed = false;
    if (!open_drawer) return receipt;
    drivers::Bytes pulse = drawer_pulse_bytes(printer.drawer_pin, printer.drawer_pulse_on, printer.drawer_pulse_off);
    if (pulse.empty()) return receipt;
    pulsed = true;
    return pulse + receipt;
}

ReceiptPrintOutcome print_ticket(json ticket, const drivers::OutletPrinter& printer, bool open_drawer) {
    ticket["paper_size"] = printer.paper_size;
    ticket["receipt_layout"] = printer.receipt_layout.value_or("{}");
    bool pulsed = false;
    const drivers::Bytes bytes = with_drawer_pulse(render_receipt_escpos(ticket), printer, open_drawer, pulsed);
    ReceiptPrintOutcome outcome;
    const auto bill = ticket.find("bill_number");
    const std::string title = "Receipt " + (bill != ticket.end() && bill->is_string() ? bill->get<std::string>() : "-");
    if (auto sent = drivers::send_to_printer(printer, bytes, title); !sent) {
        outcome.errors.push_back("Print failed: " + sent.error());
        return outcome;
    }
    outcome.printed = true;
    if (pulsed) outcome.drawer_printer = DrawerPrinter{printer.id, printer.outlet_id};
    return outcome;
}

ReceiptPrintOutcome no_printer() {
    ReceiptPrintOutcome outcome;
    outcome.errors.push_back("No receipt printer configured");
    return outcome;
}

}  // namespace

std::expected<ReceiptPrintOutcome, common::Error> print_order_receipt(runtime::AppState& state,
                                                                      std::string_view business_id,
                                                                      std::string_view order_id,
                                                                      const std::optional<std::string>& acting_user_id,
                                                                      bool open_drawer) {
    db::DbPool& pool = *state.pool;
    const std::optional<std::string> outlet = store::order_outlet(pool, order_id);
    std::optional<std::string_view> outlet_view;
    if (outlet) outlet_view = *outlet;
    const auto printer = store::find_receipt_printer(pool, business_id, outlet_view);
    if (!printer) return no_printer();

    auto row = pool.query_one<OrderHeaderRow>(
        "SELECT b.name, o.name as outlet_name, ord.order_number, COALESCE(bi.table_display, '') as table_number,\n"
        "                ord.subtotal, COALESCE(ord.discount_amount, 0.0) as discount_amount, \n"
        "                COALESCE(ord.total_tax_amount, 0.0) as total_tax_amount, \n"
        "                COALESCE(ord.cgst_amount, 0.0) as cgst_amount, ord.total_amount,\n"
        "                b.address, b.gstin, b.state_code, o.address as o_address, o.phone as o_phone, "
        "bi.bill_number,\n"
        "                ord.business_id, o.gstin as o_gstin, o.fssai_no as o_fssai_no,\n"
        "                ord.created_at\n"
        "         FROM orders ord\n"
        "         JOIN businesses b ON ord.business_id = b.id\n"
        "         LEFT JOIN outlets o ON ord.outlet_id = o.id\n"
        "         LEFT JOIN bills bi ON ord.bill_id = bi.id\n"
        "         WHERE ord.id = ?",
        order_id);
    if (!row) return std::unexpected(common::Error::internal("Fetch order data: " + row.error().text()));
    OrderHeaderRow h;
    if (*row) {
        h = std::move(**row);
    } else {
        // The order or its business row is gone: print what the lines say.
        h.name = "Restaurant";
        h.order_number = std::string(order_id);
    }

    const ReceiptFormats formats = load_receipt_formats(pool, outlet, h.business_id);
    const time::TimeZone zone = receipt_zone(pool, h.business_id, outlet);
    const std::string stamp = time::format_local_date_time({formats.date_format, formats.time_format}, h.created_at,
                                                           zone, state.clock.now());
    const auto cashier = cashier_name(pool, acting_user_id);

    auto lines = pool.query_all<LineRow>(
        "SELECT item_name, variant_name, quantity, unit_price, item_total, tax_rate, notes, unit_mrp\n"
        "         FROM order_items WHERE order_id = ? AND cancelled_at IS NULL AND quantity > 0",
        order_id);
    if (!lines) return std::unexpected(common::Error::internal("Fetch order items: " + lines.error().text()));

    json breakdown = json::object();
    if (auto text = pool.query_one<std::optional<std::string>>("SELECT tax_breakdown FROM orders WHERE id = ?",
                                                               order_id);
        text && *text && **text) {
        json parsed = json::parse(***text, nullptr, false);
        if (!parsed.is_discarded()) breakdown = std::move(parsed);
    }

    json ticket = receipt_ticket(h, formats, stamp, cashier);
    ticket["bill_number"] = h.bill_number.value_or(h.order_number);
    ticket["table_name"] = h.table_number;
    json items = json::array();
    for (const auto& line : *lines) items.push_back(receipt_item_json(line));
    ticket["items"] = std::move(items);
    ticket["tax_breakdown"] = std::move(breakdown);
    return print_ticket(std::move(ticket), *printer, open_drawer);
}

std::expected<ReceiptPrintOutcome, common::Error> print_bill_receipt(runtime::AppState& state,
                                                                     std::string_view business_id,
                                                                     std::string_view bill_id,
                                                                     const std::optional<std::string>& acting_user_id,
                                                                     bool open_drawer) {
    db::DbPool& pool = *state.pool;
    auto row = pool.query_one<BillHeaderRow>(
        "SELECT b.name, o.name as outlet_name, bi.bill_number, bi.table_display as table_number, bi.outlet_id,\n"
        "                bi.subtotal, COALESCE(bi.discount_amount, 0.0) as discount_amount, \n"
        "                COALESCE(bi.total_tax_amount, 0.0) as total_tax_amount, \n"
        "                COALESCE(bi.cgst_amount, 0.0) as cgst_amount, bi.total_amount,\n"
        "                b.address, b.gstin, b.state_code, o.address as o_address, o.phone as o_phone,\n"
        "                bi.business_id, o.gstin as o_gstin, o.fssai_no as o_fssai_no,\n"
        "                bi.created_at\n"
        "         FROM bills bi\n"
        "         JOIN businesses b ON bi.business_id = b.id\n"
        "         LEFT JOIN outlets o ON bi.outlet_id = o.id\n"
        "         WHERE bi.id = ?",
        bill_id);
    if (!row) return std::unexpected(common::Error::internal("Fetch bill data: " + row.error().text()));
    if (!*row) return std::unexpected(common::Error::internal("Bill " + std::string(bill_id) + " not found"));
    const BillHeaderRow& r = **row;
    const BillHeaderRow& h = r;
    const std::optional<std::string> outlet = r.outlet_id;

    const ReceiptFormats formats = load_receipt_formats(pool, outlet, h.business_id);
    const time::TimeZone zone = receipt_zone(pool, h.business_id, outlet);
    const std::string stamp = time::format_local_date_time({formats.date_format, formats.time_format}, h.created_at,
                                                           zone, state.clock.now());
    const auto cashier = cashier_name(pool, acting_user_id);
    const auto printer = store::find_receipt_printer(pool, business_id, std::string_view(r.outlet_id));
    if (!printer) return no_printer();

    auto lines = pool.query_all<LineRow>(
        "SELECT oi.item_name, oi.variant_name, oi.quantity, oi.unit_price, oi.item_total, oi.tax_rate, oi.notes, "
        "oi.unit_mrp\n"
        "         FROM order_items oi\n"
        "         JOIN orders o ON oi.order_id = o.id\n"
        "         WHERE o.bill_id = ? AND oi.cancelled_at IS NULL AND oi.quantity > 0\n"
        "         ORDER BY oi.created_at ASC",
        bill_id);
    if (!lines) return std::unexpected(common::Error::internal("Fetch bill items: " + lines.error().text()));

    auto breakdowns = pool.query_all<std::optional<std::string>>(
        "SELECT tax_breakdown FROM orders WHERE bill_id = ? AND deleted_at IS NULL", bill_id);
    if (!breakdowns)
        return std::unexpected(common::Error::internal("Fetch tax breakdowns: " + breakdowns.error().text()));
    std::map<std::string, double> sums;
    for (const auto& text : *breakdowns) {
        if (!text) continue;
        const json parsed = json::parse(*text, nullptr, false);
        if (!parsed.is_object()) continue;
        bool all_numbers = true;
        for (const auto& [k, v] : parsed.items()) all_numbers = all_numbers && v.is_number();
        if (!all_numbers) continue;
        for (const auto& [k, v] : parsed.items()) sums[k] += v.get<double>();
    }
    json breakdown = json::object();
    for (const auto& [k, v] : sums) breakdown[k] = num(v);

    json ticket = receipt_ticket(h, formats, stamp, cashier);
    ticket["bill_number"] = r.bill_number;
    ticket["table_name"] = r.table_number.value_or("");
    json items = json::array();
    for (const auto& line : *lines) items.push_back(receipt_item_json(line));
    ticket["items"] = std::move(items);
    ticket["tax_breakdown"] = std::move(breakdown);
    return print_ticket(std::move(ticket), *printer, open_drawer);
}

namespace {

bool may_open_drawer(const access::Claims& claims) {
    if (access::is_owner_or_admin(claims.role)) return true;
    return access::effective_permissions(claims.role, claims.permissions).contains("cash_shifts:operate");
}

bool can_open_drawer_on_print(bool open_drawer, const access::Claims& claims) {
    if (!open_drawer) return false;
    if (may_open_drawer(claims)) return true;
    telemetry::log_event("receipt print asked to open the cash drawer without cash_shifts:operate (role " +
                             claims.role + ") \u2014 printing, drawer skipped",
                         3);
    return false;
}

}  // namespace

std::expected<ReceiptPrintOutcome, common::Error> print_receipt(runtime::AppState& state, const access::Claims& claims,
                                                                ReceiptOf of, std::string_view id,
                                                                const PrintReceiptRequest& request) {
    // The drawer first, so its warning is logged even for an unknown id.
    const bool open_drawer = can_open_drawer_on_print(request.open_drawer, claims);
    const bool is_bill = of == ReceiptOf::bill;
    auto exists = is_bill ? store::bill_exists_in_business(*state.pool, id, claims.business_id)
                          : store::order_exists_in_business(*state.pool, id, claims.business_id);
    if (!exists) return std::unexpected(common::Error::database(exists.error()));
    if (!*exists) return std::unexpected(common::Error::not_found(is_bill ? "Bill not found" : "Order not found"));
    auto outcome = is_bill ? print_bill_receipt(state, claims.business_id, id, claims.sub, open_drawer)
                           : print_order_receipt(state, claims.business_id, id, claims.sub, open_drawer);
    if (!outcome) return outcome;
    open_drawer_for_sale(state, claims, *outcome, is_bill ? std::optional<std::string>(id) : std::nullopt);
    return outcome;
}

}  // namespace plivon::printing
