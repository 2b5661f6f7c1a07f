/*
 * Builds printer output as plain byte strings that callers join in print order; no state is kept
 * between calls. The line builders put an alignment command before their text, and the column
 * helpers measure in UTF-8 characters rather than bytes, so accented names still line up. Number
 * formatting ends in one fixed-point routine.
 */
#include "areas/printing/escpos.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace plivon::printing {

namespace {
// Pushes byte by byte, so an n of 0, as in esc_bold(false), is kept as a real byte.
Bytes three(char a, char b, std::uint8_t n) {
    Bytes out;
    out.push_back(a);
    out.push_back(b);
    out.push_back(static_cast<char>(n));
    return out;
}
}  // namespace

Bytes esc_init() { return Bytes("\x1B\x40", 2); }
Bytes esc_bold(bool on) { return three('\x1B', 'E', on ? 1 : 0); }
Bytes esc_align(std::uint8_t n) { return three('\x1B', 'a', n); }
Bytes esc_char_size(std::uint8_t n) { return three('\x1B', '!', n); }
Bytes esc_cut() { return three('\x1D', 'V', 1); }
Bytes esc_code_page(std::uint8_t n) { return three('\x1B', 't', n); }
Bytes esc_line_feed() { return Bytes("\n", 1); }
Bytes escpos_feed_lines(std::uint8_t n) { return three('\x1B', 'd', n); }

Bytes escpos_raster_image(std::uint16_t row_bytes, std::uint16_t height, std::string_view data) {
    // The length is given because the last byte is NUL; without it the string would stop after
    // three bytes. Both sizes follow low byte first: a height of 300 goes out as 2C 01.
    Bytes out("\x1D\x76\x30\x00", 4);
    out.push_back(static_cast<char>(row_bytes & 0xFF));
    out.push_back(static_cast<char>(row_bytes >> 8));
    out.push_back(static_cast<char>(height & 0xFF));
    out.push_back(static_cast<char>(height >> 8));
    out.append(data);
    return out;
}

Bytes text_bytes(std::string_view text) { return Bytes(text); }

Bytes text_line(std::string_view text) {
    // Alignment is set on every line, so a centred line before this one does not carry over.
    Bytes out = esc_align(0);
    out.append(text);
    out.push_back('\n');
    return out;
}

Bytes center_line(std::string_view text) {
    Bytes out = esc_align(1);
    out.append(text);
    out.push_back('\n');
    return out;
}

Bytes rule_line(std::size_t columns, char ch) {
    Bytes out = esc_align(0);
    out.append(columns, ch);
    out.push_back('\n');
    return out;
}

std::size_t char_count(std::string_view text) { return base::utf8_char_count(text); }

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so the cut falls only where a new one
        // starts: "née" cut to 2 gives the three bytes of "né".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

std::string pad_column(std::string_view text, std::size_t width) {
    std::string out(first_chars(text, width));
    const std::size_t have = char_count(out);
    if (have < width) out.append(width - have, ' ');
    return out;
}

std::string right_align(std::string_view text, std::size_t width) {
    const std::size_t have = char_count(text);
    std::string out;
    if (have < width) out.assign(width - have, ' ');
    out.append(text);
    return out;
}

std::size_t paper_columns(std::string_view paper_size) {
    std::uint64_t value = 0;
    bool any = false;
    for (char c : paper_size) {
        if (c < '0' || c > '9') continue;
        any = true;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Leaving here keeps a long run of digits from overflowing the 64-bit value.
        if (value > std::numeric_limits<std::uint32_t>::max()) return 48;
    }
    if (!any) return 48;
    // Digits are joined and other characters skipped: "58mm" gives 58 and 32 columns, "80mm" gives
    // 80 and 48.
    return value < 60 ? 32 : 48;
}

std::string format_fixed(double value, int decimals) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The largest double has 309 digits before the point, so 400 bytes leave room for up to 88
    // decimals.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string format_quantity(double qty) {
    if (std::isfinite(qty) && qty == std::trunc(qty)) return format_fixed(qty, 0);
    return format_fixed(qty, 1);
}

}  // namespace plivon::printing
