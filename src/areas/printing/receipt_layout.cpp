/*
 * Reads a printer's stored layout text into a ReceiptLayout. Parsing is strict and returns an
 * error, while layout_or_default drops that error and gives the complete defaults, so a caller
 * never sees a half-read layout.
 */
#include "areas/printing/receipt_layout.hpp"
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "drivers/escpos.hpp"
#include "json/reader.hpp"

namespace plivon::printing {

ReceiptLayout default_receipt_layout() { return ReceiptLayout{}; }

std::string default_footer_text() { return std::string(kDefaultFooterText); }

std::expected<ReceiptLayout, std::string> parse_receipt_layout(std::string_view text) {
    plivon::json::Reader reader(text);
    ReceiptLayout layout;
    plivon::json::read_value(reader, layout);
    if (reader.failed()) return std::unexpected(reader.take_error().to_string());
    // The reader stops after one value, so the remainder is checked here: `{}` with a newline
    // after it passes, `{} x` fails.
    for (std::size_t i = reader.index(); i < text.size(); ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::unexpected("trailing characters");
    }
    return layout;
}

ReceiptLayout layout_or_default(std::string_view text) {
    auto parsed = parse_receipt_layout(text);
    return parsed ? std::move(*parsed) : default_receipt_layout();
}

drivers::Charset layout_charset(const ReceiptLayout& layout) {
    return layout.non_latin_text ? drivers::Charset::utf8 : drivers::Charset::ascii;
}

}  // namespace plivon::printing
