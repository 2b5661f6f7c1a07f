/*
 * Turns one ticket's JSON into the ESC/POS bytes of a printed receipt. Paper width and layout are
 * settled first, because the column widths, the line breaks and the charset depend on them; the
 * heading, item table, totals, symbols and footer are then appended to a single buffer in printing
 * order. Ticket fields are read through small type-checked lookups, so an absent or mistyped field
 * becomes a fallback instead of an exception. Bold and character size are printer modes that last
 * until changed, so each block that turns one on also turns it off.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/printing/receipt_layout.hpp"
#include "areas/printing/ticket_render.hpp"
#include "base/money.hpp"
#include "drivers/escpos.hpp"

namespace plivon::printing {

namespace {

using nlohmann::json;

// Gives nullopt for a non-object, a missing key and a value that is not a string alike: a bill
// number sent as the number 42 counts as absent and is not converted. An empty string is still
// returned as a value, so callers that must skip it test for that themselves.
std::optional<std::string> text_of(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Integers and fractions both come back as double. A number sent as text, such as "12.50", is not
// parsed and gives the fallback.
double number_of(const json& object, const char* key, double fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return fallback;
    return it->get<double>();
}

// Only a JSON true counts; 1 and "true" read as false.
bool true_of(const json& object, const char* key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string nonempty_or(std::optional<std::string> text) { return text ? std::move(*text) : std::string(); }

struct Column {
    const char* header;
    std::size_t width;
};

// A receipt row after repeated items are added up.
struct ReceiptRow {
    std::string name, variant, notes;
    // unit_price, mrp and tax_rate belong to the identity of a row, together with the three
    // strings above; qty and item_total are running sums over the items merged into it.
    double qty = 1, unit_price = 0, item_total = 0, mrp = 0, tax_rate = 0;
};

// A tax key such as "5", "18%" or "2.5": trailing percent signs removed, then
// a decimal number in the usual notation (inf, infinity and nan read too).
std::optional<double> tax_key_rate(std::string key) {
    while (!key.empty() && key.back() == '%') key.pop_back();
    if (key.empty()) return std::nullopt;
    // The sign is stepped over for the check only. The conversions below read the whole key, so
    // "-5" keeps its minus.
    std::size_t i = 0;
    if (key[0] == '+' || key[0] == '-') i = 1;
    std::string rest = key.substr(i);
    std::string lower;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 0x7F have where char is signed.
    for (char c : rest) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "inf" || lower == "infinity" || lower == "nan") {
        return std::strtod(key.c_str(), nullptr);
    }
    // Digits on both sides of the point share one count, so "5." and ".5" pass while "." alone is
    // refused.
    std::size_t digits = 0, j = 0;
    while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j]))) ++j, ++digits;
    if (j < rest.size() && rest[j] == '.') {
        ++j;
        while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j]))) ++j, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (j < rest.size() && (rest[j] == 'e' || rest[j] == 'E')) {
        ++j;
        if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
        std::size_t exp_digits = 0;
        while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j]))) ++j, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    // The key must be used up entirely: "18%" arrives here as "18" and passes, "5 %" arrives as "5
    // " and is refused. strtod alone would accept the latter, since it ignores whatever follows
    // the number.
    if (j != rest.size()) return std::nullopt;
    return std::strtod(key.c_str(), nullptr);
}

double round2(double v) { return base::round_cents(v); }

// The CODE128 length byte holds the data plus the two code-set bytes, a "{"
// inside the data would start a code-set escape, and code set B holds only
// the printable ASCII characters: other data would print a wrong or broken
// symbol (and a printer that gives up on the symbol reads the rest of it as
// commands), so it is left off.
bool barcode_printable(std::string_view data) {
    // 253 characters plus the two code-set bytes make 255, the most a single length byte can hold.
    if (data.size() > 253) return false;
    // Bytes from 0x80 up fail on every platform: as signed char they are negative and below 0x20,
    // as unsigned char they are above 0x7E.
    return std::all_of(data.begin(), data.end(), [](char c) { return c >= 0x20 && c <= 0x7E && c != '{'; });
}

}  // namespace

// A ticket that is not an object still gives a receipt: text lookups find nothing, numbers take
// their fallbacks, and the item and tax loops are skipped.
drivers::Bytes render_receipt_escpos(const json& ticket) {
    drivers::Bytes out;
    out.reserve(1024);

    const std::size_t W = drivers::paper_columns(text_of(ticket, "paper_size").value_or("80mm"));
    // A ticket without a layout is read as `{}`, in which every key keeps its default. Malformed
    // layout text ends at the same defaults.
    const ReceiptLayout layout = layout_or_default(text_of(ticket, "receipt_layout").value_or("{}"));
    const drivers::Charset cs = layout_charset(layout);
    const bool wide = W == 48;
    // Summary lines are split into a label of L columns and an amount of 12, which together fill
    // the paper: 36 and 12 when W is 48.
    const std::size_t L = W - 12;
    const Column mrp_col{"MRP", wide ? 8u : 6u};
    const Column rate_col{"RATE", wide ? 8u : 6u};
    const Column qty_col{"QTY", wide ? 6u : 4u};
    const Column amount_col{"AMOUNT", wide ? 12u : 8u};
    std::size_t shown_width = 0;
    if (layout.show_mrp_column) shown_width += mrp_col.width;
    if (layout.show_rate_column) shown_width += rate_col.width;
    if (layout.show_qty_column) shown_width += qty_col.width;
    if (layout.show_amount_column) shown_width += amount_col.width;
    // The item name gets what the shown number columns leave. With W at 48 and the default layout,
    // 8 + 6 + 12 = 26 are taken and N is 22; showing MRP too brings it down to 14. The test keeps
    // the unsigned subtraction from wrapping round to a huge width.
    const std::size_t N = W > shown_width ? W - shown_width : 0;

    auto rule = [&] { out += drivers::rule_line(W, '-'); };
    // A text longer than the paper is broken at its words here, not by the
    // printer wherever its columns run out.
    auto centered = [&](std::string_view text) {
        for (const std::string& part : drivers::wrap_words(text, W, cs)) out += drivers::center_line(part, cs);
    };
    auto row = [&](const std::string& text) {
        out += drivers::text_bytes(text, cs);
        out += drivers::esc_line_feed();
    };
    auto summary_row = [&](std::string_view label, double amount) {
        row(drivers::pad_column(label, L, cs) + drivers::right_align(drivers::format_fixed(amount, 2), 12, cs));
    };

    // Looked up once because it decides two lines: the title and the GSTIN line further down.
    // Turning show_gstin off therefore removes "TAX INVOICE" as well.
    const std::string gstin = nonempty_or(text_of(ticket, "gstin"));
    // Must come before any other output, so that modes left on by an earlier job do not carry over
    // into this receipt.
    out += drivers::esc_init();
    if (layout.show_gstin && !gstin.empty()) out += drivers::center_line("TAX INVOICE", cs);
    if (auto business = text_of(ticket, "business_name"); layout.show_business_name && business) {
        out += drivers::esc_char_size(0x10);
        out += drivers::esc_bold(true);
        centered(*business);
        // Both modes are put back here, or the outlet name and everything after it would print in
        // the heading's style.
        out += drivers::esc_bold(false);
        out += drivers::esc_char_size(0x00);
    }
    if (auto outlet = text_of(ticket, "outlet_name"); layout.show_outlet_name && outlet && !outlet->empty())
        centered(*outlet);
    if (auto address = text_of(ticket, "address"); layout.show_address && address && !address->empty())
        centered(*address);
    if (auto phone = text_of(ticket, "phone"); layout.show_phone && phone && !phone->empty())
        out += drivers::center_line("Phone: " + *phone, cs);
    if (layout.show_gstin && !gstin.empty()) out += drivers::center_line("GSTIN: " + gstin, cs);
    if (auto fssai = text_of(ticket, "fssai"); layout.show_fssai && fssai && !fssai->empty())
        out += drivers::center_line("FSSAI No: " + *fssai, cs);
    out += drivers::esc_line_feed();

    const auto bill_number = text_of(ticket, "bill_number");
    out += drivers::esc_bold(true);
    out += drivers::text_line("Bill: " + bill_number.value_or("-"), cs);
    out += drivers::esc_bold(false);
    if (layout.show_table) {
        // An absent table name and an empty one both print as "Takeaway".
        std::string table = nonempty_or(text_of(ticket, "table_name"));
        out += drivers::text_line("Table: " + (table.empty() ? std::string("Takeaway") : table), cs);
    }
    // The date has no layout switch and is printed as the ticket spells it, without parsing or
    // time zone conversion.
    if (auto timestamp = text_of(ticket, "timestamp")) out += drivers::text_line("Date : " + *timestamp, cs);
    if (auto cashier = text_of(ticket, "cashier"); layout.show_cashier && cashier && !cashier->empty())
        out += drivers::text_line("Cashier : " + *cashier, cs);
    out += drivers::esc_line_feed();
    rule();

    // The order here sets the order of the headings, and the item loop appends its cells in the
    // same order with the same widths. A column added or moved in one place must be changed in the
    // other, or the numbers end up under the wrong heading.
    std::vector<Column> columns;
    if (layout.show_mrp_column) columns.push_back(mrp_col);
    if (layout.show_rate_column) columns.push_back(rate_col);
    if (layout.show_qty_column) columns.push_back(qty_col);
    if (layout.show_amount_column) columns.push_back(amount_col);

    out += drivers::esc_bold(true);
    {
        std::string header = drivers::pad_column("ITEM", N, cs);
        for (const Column& c : columns) header += drivers::right_align(c.header, c.width, cs);
        row(header);
    }
    out += drivers::esc_bold(false);
    rule();

    std::vector<std::pair<std::string, double>> taxes;
    if (ticket.is_object()) {
        if (auto it = ticket.find("tax_breakdown"); it != ticket.end() && it->is_object()) {
            for (const auto& [key, value] : it->items()) {
                // Entries that are not numbers are dropped. The rest are copied because they are
                // sorted later and the ticket is const.
                if (value.is_number()) taxes.emplace_back(key, value.get<double>());
            }
        }
    }

    std::vector<ReceiptRow> rows;
    if (ticket.is_object()) {
        if (auto it = ticket.find("items"); it != ticket.end() && it->is_array()) {
            for (const json& item : *it) {
                ReceiptRow r;
                // An item without a quantity counts as one piece, while missing prices and rates
                // become 0.
                r.qty = number_of(item, "qty", 1);
                r.name = nonempty_or(text_of(item, "name"));
                r.variant = nonempty_or(text_of(item, "variant"));
                r.unit_price = number_of(item, "unit_price", 0);
                r.item_total = number_of(item, "item_total", 0);
                r.notes = nonempty_or(text_of(item, "notes"));
                r.mrp = number_of(item, "mrp", 0);
                r.tax_rate = number_of(item, "tax_rate", 0);
                // Items merge only when everything but quantity and total is equal, with prices
                // compared exactly. Two teas at 20.00 become one row with qty 2 and total 40.00; a
                // different note on one keeps them apart. The row stays where its first item
                // stood.
                auto same = std::find_if(rows.begin(), rows.end(), [&](const ReceiptRow& k) {
                    return k.name == r.name && k.variant == r.variant && k.notes == r.notes &&
                           k.unit_price == r.unit_price && k.mrp == r.mrp && k.tax_rate == r.tax_rate;
                });
                if (same != rows.end()) {
                    same->qty += r.qty;
                    same->item_total += r.item_total;
                } else {
                    rows.push_back(std::move(r));
                }
            }
        }
    }

    for (const ReceiptRow& r : rows) {
        const std::string qty_text = drivers::format_quantity(r.qty);
        std::string item_text = r.name;
        if (!r.variant.empty()) item_text += " (" + r.variant + ")";
        std::string cell = item_text;
        // One column is kept free between the name and the first number. With N at 22 a name of 21
        // characters shares the line with its numbers; one of 22 is printed above them over the
        // full paper width. The inner test avoids 0 - 1 when the number columns take the whole
        // paper.
        if (drivers::char_count(item_text, cs) > (N > 0 ? N - 1 : 0)) {
            for (const std::string& part : drivers::wrap_words(item_text, W, cs)) out += drivers::text_line(part, cs);
            cell.clear();
        }
        // An emptied cell is still padded to N, which keeps the numbers under their headings.
        std::string line = drivers::pad_column(cell, N, cs);
        if (layout.show_mrp_column) line += drivers::right_align(drivers::format_fixed(r.mrp, 2), mrp_col.width, cs);
        if (layout.show_rate_column)
            line += drivers::right_align(drivers::format_fixed(r.unit_price, 2), rate_col.width, cs);
        if (layout.show_qty_column) line += drivers::right_align(qty_text, qty_col.width, cs);
        if (layout.show_amount_column)
            line += drivers::right_align(drivers::format_fixed(r.item_total, 2), amount_col.width, cs);
        row(line);
        if (!r.notes.empty()) row("  > " + r.notes);

        std::string detail;
        // The discount is not read from the item but worked out from the merged sums: 2 x 50.00
        // with a total of 90.00 gives 10.00. The 0.01 threshold below keeps tiny floating-point
        // remainders from printing as a discount, and a total above the list price prints none.
        const double discount = r.qty * r.unit_price - r.item_total;
        if (discount > 0.01 && layout.show_discount_row) detail += "Disc: " + drivers::format_fixed(discount, 2);
        if (layout.show_tax_rate_row && r.tax_rate > 0) {
            if (!detail.empty()) detail += "    ";
            detail += "GST%: " + drivers::format_fixed(r.tax_rate, 2) + "%";
        }
        if (!detail.empty()) row("  " + detail);
    }
    rule();

    // When the ticket sets this flag, the subtotal and the tax rows are left out whatever the
    // layout says; the discount and the total still print.
    const bool item_wise_tax = !true_of(ticket, "disable_item_wise_tax");
    const double discount_amount = number_of(ticket, "discount_amount", 0);
    if (item_wise_tax && layout.show_subtotal) summary_row("Subtotal", number_of(ticket, "subtotal", 0));
    // Negated so that it reads as a deduction: 15 prints as -15.00.
    if (discount_amount > 0 && layout.show_total_discount) summary_row("Discount", -discount_amount);
    if (item_wise_tax && layout.show_tax_summary) {
        // Keys are compared as text, not as numbers, so "12" comes before "5".
        std::sort(taxes.begin(), taxes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const auto regime = text_of(ticket, "tax_regime");
        // A ticket that names no regime is treated as Indian GST.
        const bool india = !regime || *regime == "india_gst";
        for (const auto& [key, amount] : taxes) {
            if (amount <= 0.01) continue;
            if (india) {
                // The two halves add up to the tax: CGST is rounded to the paisa,
                // SGST takes the rest (as the bill stores them).
                const double rate = tax_key_rate(key).value_or(0.0) / 2;
                const double cgst = round2(amount / 2);
                // Key "5" gives a rate of 2.5, hence the one decimal in both labels. A key that is
                // not a number gives 0.0%, but its amount is still printed.
                summary_row("CGST @ " + drivers::format_fixed(rate, 1) + "%", cgst);
                summary_row("SGST @ " + drivers::format_fixed(rate, 1) + "%", amount - cgst);
            } else {
                summary_row("Tax (" + key + ")", amount);
            }
        }
    }

    rule();
    out += drivers::esc_bold(true);
    out += drivers::esc_char_size(0x10);
    // The total is the ticket's own figure; nothing here adds up the rows or checks them against
    // it.
    summary_row("TOTAL", number_of(ticket, "total_amount", 0));
    out += drivers::esc_char_size(0x00);
    out += drivers::esc_bold(false);

    if (discount_amount > 0.01 && layout.show_savings) {
        rule();
        out += drivers::esc_bold(true);
        out += drivers::center_line("You Saved", cs);
        out += drivers::center_line(text_of(ticket, "currency_symbol").value_or("\u20B9") + " " +
                                        drivers::format_fixed(discount_amount, 2),
                                    cs);
        out += drivers::esc_bold(false);
        rule();
    }

    // The heading prints "-" for a missing bill number, but here it becomes empty, so that no
    // symbol encodes the dash. Without a bill number the QR code is left out too, even if the
    // ticket carries zatca_qr_code.
    const std::string code_data = bill_number.value_or("");
    if (!code_data.empty()) {
        // Data that fails this check costs only the barcode; the QR code below is decided
        // separately.
        if (layout.show_barcode && barcode_printable(code_data)) {
            out += drivers::esc_align(1);
            out.append("\x1D\x68\x50\x1D\x77\x02\x1D\x6B\x49", 9);
            // The count includes the "{B" that follows, so the four characters "A102" are sent
            // with length 6.
            out.push_back(static_cast<char>(code_data.size() + 2));
            out.append("{B");
            out += code_data;
            out.push_back('\n');
            out += drivers::esc_line_feed();
        }
        if (layout.show_qrcode) {
            // The ticket's own QR content takes precedence, and the bill number stands in when it
            // is absent or empty.
            std::string qr = nonempty_or(text_of(ticket, "zatca_qr_code"));
            if (qr.empty()) qr = code_data;
            // The store command's length is 16 bits.
            if (qr.size() + 3 <= 0xFFFF) {
                // The extra 3 are the bytes appended just before the data, which the length has to
                // cover.
                const std::size_t len = qr.size() + 3;
                out += drivers::esc_align(1);
                // The explicit counts matter because these commands contain zero bytes; appended
                // as a plain C string, each would end at its first zero.
                out.append("\x1D\x28\x6B\x04\x00\x31\x41\x32\x00", 9);
                out.append("\x1D\x28\x6B\x03\x00\x31\x43\x04", 8);
                out.append("\x1D\x28\x6B\x03\x00\x31\x45\x30", 8);
                out.append("\x1D\x28\x6B", 3);
                // Low byte first: 300 bytes of data give len 303, or 0x012F, sent as 0x2F and then
                // 0x01.
                out.push_back(static_cast<char>(len & 0xFF));
                out.push_back(static_cast<char>(len >> 8));
                out.append("\x31\x50\x30", 3);
                // Appended as raw bytes and not through text_bytes, so the receipt's charset does
                // not alter the encoded content.
                out += qr;
                out.append("\x1D\x28\x6B\x03\x00\x31\x51\x30", 8);
                out.push_back('\n');
                out += drivers::esc_line_feed();
            }
        }
    }

    if (!layout.footer_text.empty()) centered(layout.footer_text);
    // The feed has to precede the cut: the cutter sits beyond the print head, and without it the
    // last lines would still be below the blade.
    out += drivers::escpos_feed_lines(4);
    out += drivers::esc_cut();
    return out;
}

}  // namespace plivon::printing
