#pragma once
// The ESC/POS vocabulary every ticket is built from: one function per
// printer command, the line builders, fixed-width columns and the rule that
// turns a printer's paper size into a number of character columns.
//
// A byte stream is a std::string used as a byte buffer. Text is never
// transcoded: it reaches the printer as its UTF-8 bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace plivon::printing {

using Bytes = std::string;

Bytes esc_init();                        // 1B 40
Bytes esc_bold(bool on);                 // 1B 45 n
Bytes esc_align(std::uint8_t n);         // 1B 61 n
Bytes esc_char_size(std::uint8_t n);     // 1B 21 n
Bytes esc_cut();                         // 1D 56 01
Bytes esc_code_page(std::uint8_t n);     // 1B 74 n
Bytes esc_line_feed();                   // 0A
Bytes escpos_feed_lines(std::uint8_t n); // 1B 64 n
// GS v 0 (mode 0): the header and the data unchanged; the caller makes the
// data exactly row_bytes * height long.
Bytes escpos_raster_image(std::uint16_t row_bytes, std::uint16_t height, std::string_view data);

Bytes text_bytes(std::string_view text);
Bytes text_line(std::string_view text);    // left-aligned line
Bytes center_line(std::string_view text);  // centred line
Bytes rule_line(std::size_t columns, char ch);

// Number of Unicode scalar values in a UTF-8 text.
std::size_t char_count(std::string_view text);
// The first `count` characters of a text (whole when shorter).
std::string_view first_chars(std::string_view text, std::size_t count);
// Exactly `width` characters: cut at the width, or padded with spaces.
std::string pad_column(std::string_view text, std::size_t width);
// Right-aligned in `width` characters; a longer text is kept whole.
std::string right_align(std::string_view text, std::size_t width);
// 32 columns for rolls under 60 (58 mm), else 48.
std::size_t paper_columns(std::string_view paper_size);

// Quantities: whole numbers without a decimal point, others with one
// decimal (ties to even on the exact binary value).
std::string format_quantity(double qty);
// Fixed point with `decimals` decimals, ties to even on the exact value.
std::string format_fixed(double value, int decimals);

}  // namespace plivon::printing
