#pragma once
// The ESC/POS vocabulary every ticket is built from: one function per
// printer command, the line builders, fixed-width columns and the rule that
// turns a printer's paper size into a number of character columns.
//
// A byte stream is a std::string used as a byte buffer. Text is never
// transcoded and no code table is selected: it reaches the printer as its
// UTF-8 bytes, after `printer_text` has made it printable. Every text
// operation below (text_bytes, text_line, center_line, pad_column,
// right_align, char_count) takes text as it comes from data and works on
// what `printer_text` makes of it, so names, notes and table numbers can
// never carry a printer command, and widths count what is printed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plivon::drivers {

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

// What a text is printed as; the one gate between data and printer bytes.
// - C0 and C1 control characters and DEL are dropped, so no byte below 0x20
//   and no 0x7F leaves here: nothing in a text can be a command.
// - Tab and line breaks (LF, CR, CR LF as one, VT, FF, NEL, U+2028, U+2029)
//   become one space each. Tickets print their texts on one line in fixed
//   columns; a break inside a name would start a line of its own and push
//   the columns after it out of place.
// - Characters a printer cannot show become '?' (one column, and the same
//   byte in every code table): ill-formed UTF-8 (each maximal ill-formed
//   part), characters outside the Basic Multilingual Plane (emoji among
//   them), emoji shown as pictures and the emoji/text variation selectors,
//   format characters (bidi marks and overrides such as U+200E and U+202E,
//   the byte order mark U+FEFF, zero-width space, soft hyphen), private-use
//   and unassigned code points and noncharacters (U+FFFE, U+FFFF). Zero
//   width non-joiner and joiner (U+200C, U+200D) stay: Indic and Persian
//   words are spelt with them.
// Everything else (Latin, the rupee sign, Malayalam, Arabic, ...) passes as
// its UTF-8 bytes. Applying it twice changes nothing.
//
// What a printer is sent depends on whether it is set up for non-Latin text
// (`Charset::utf8`: the text as its UTF-8 bytes, as above) or left in its
// factory code table (`Charset::ascii`). No code table is ever selected, and
// printable ASCII is the one part that every table draws the same, so there
// the rupee sign prints as "Rs.", every other run of characters outside ASCII
// is spelled in ASCII letters ("पनीर" as "paneer", "Crème" as "Creme"; see
// base::ascii_spelling), and only what has no spelling prints as '?': each
// byte one column, so rows keep their widths.
enum class Charset { utf8, ascii };
std::string printer_text(std::string_view text, Charset charset = Charset::utf8);

Bytes text_bytes(std::string_view text, Charset charset = Charset::utf8);
Bytes text_line(std::string_view text, Charset charset = Charset::utf8);    // left-aligned line
Bytes center_line(std::string_view text, Charset charset = Charset::utf8);  // centred line
Bytes rule_line(std::size_t columns, char ch);

// Number of characters (Unicode scalar values) a text prints as.
std::size_t char_count(std::string_view text, Charset charset = Charset::utf8);
// The first `count` characters of a text (whole when shorter).
std::string_view first_chars(std::string_view text, std::size_t count);
// Exactly `width` printed characters: cut at the width, or padded with
// spaces.
std::string pad_column(std::string_view text, std::size_t width, Charset charset = Charset::utf8);
// Right-aligned in `width` printed characters; a longer text is kept whole.
std::string right_align(std::string_view text, std::size_t width, Charset charset = Charset::utf8);
// The text's printed form in lines of at most `width` characters. A text
// that fits is its one line, as it is; a longer one is broken between words
// as base::wrap_lines breaks it (the blanks at a break are dropped) and a
// word longer than a line is cut across lines.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width, Charset charset = Charset::utf8);
// The same with a first line of `first_width` characters, as
// base::wrap_lines breaks it: a first word too long for that line starts the
// second and leaves the first empty.
std::vector<std::string> wrap_words(std::string_view text, std::size_t first_width, std::size_t width,
                                    Charset charset = Charset::utf8);
// 32 columns for rolls under 60 (58 mm), else 48.
std::size_t paper_columns(std::string_view paper_size);

// Quantities: whole numbers without a decimal point, others with one
// decimal (ties to even on the exact binary value).
std::string format_quantity(double qty);
// Fixed point with `decimals` decimals, ties to even on the exact value.
std::string format_fixed(double value, int decimals);

}  // namespace plivon::drivers
