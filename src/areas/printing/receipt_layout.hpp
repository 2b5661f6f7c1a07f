#pragma once
// A printer's receipt layout: twenty switches and a footer, stored as JSON
// text with the printer, and whether the printer is set up for non-Latin
// text. Both ticket renderers read it the same way.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "drivers/escpos.hpp"

namespace plivon::printing {

inline constexpr std::string_view kDefaultFooterText = "Thank You... Visit Again !";

struct ReceiptLayout {
    bool show_business_name = true;
    bool show_outlet_name = true;
    bool show_address = true;
    bool show_phone = true;
    bool show_gstin = true;
    bool show_fssai = true;
    bool show_cashier = true;
    bool show_table = true;
    bool show_mrp_column = false;
    bool show_rate_column = true;
    bool show_qty_column = true;
    bool show_amount_column = true;
    bool show_discount_row = false;
    bool show_tax_rate_row = false;
    bool show_subtotal = true;
    bool show_total_discount = true;
    bool show_savings = true;
    bool show_tax_summary = true;
    bool show_barcode = false;
    bool show_qrcode = false;
    std::string footer_text = std::string(kDefaultFooterText);
    // Set when the printer takes UTF-8 text (a font or firmware for non-Latin
    // scripts). Left unset, the printer is taken to be in its factory code
    // table and gets ASCII only (see drivers::Charset). Last, so that the
    // array form of layouts stored before it reads as it did.
    bool non_latin_text = false;

    // Every key may be absent and then keeps its default.
    static constexpr std::array<std::string_view, 22> json_defaulted = {
        "show_business_name",  "show_outlet_name",   "show_address",      "show_phone",        "show_gstin",
        "show_fssai",          "show_cashier",       "show_table",        "show_mrp_column",   "show_rate_column",
        "show_qty_column",     "show_amount_column", "show_discount_row", "show_tax_rate_row", "show_subtotal",
        "show_total_discount", "show_savings",       "show_tax_summary",  "show_barcode",      "show_qrcode",
        "footer_text",         "non_latin_text"};
};
BOOST_DESCRIBE_STRUCT(ReceiptLayout, (),
                      (show_business_name, show_outlet_name, show_address, show_phone, show_gstin, show_fssai,
                       show_cashier, show_table, show_mrp_column, show_rate_column, show_qty_column, show_amount_column,
                       show_discount_row, show_tax_rate_row, show_subtotal, show_total_discount, show_savings,
                       show_tax_summary, show_barcode, show_qrcode, footer_text, non_latin_text))

ReceiptLayout default_receipt_layout();
std::string default_footer_text();

// One JSON object (or the array form, in field order) and nothing but white
// space after it. A key given twice, a value of another type (null included)
// or text that is not JSON fails the whole reading: there is no partial
// layout. The error is the reader's text.
std::expected<ReceiptLayout, std::string> parse_receipt_layout(std::string_view text);

// What the renderers use: the parsed layout, or the defaults.
ReceiptLayout layout_or_default(std::string_view text);

// How the printer of a layout is sent text.
drivers::Charset layout_charset(const ReceiptLayout& layout);

}  // namespace plivon::printing
