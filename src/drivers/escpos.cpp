#include "drivers/escpos.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>

#include "base/text.hpp"
#include "base/text_breaks.hpp"
#include "base/transliterate.hpp"

namespace plivon::drivers {

namespace {
Bytes three(char a, char b, std::uint8_t n) {
    Bytes out;
    out.push_back(a);
    out.push_back(b);
    out.push_back(static_cast<char>(n));
    return out;
}

constexpr char32_t kIllFormed = 0xFFFFFFFF;

// The scalar value at text[i], or kIllFormed; `i` moves past the sequence,
// or past its maximal ill-formed part (the longest start of a well-formed
// sequence, at least one byte), so each such part is one replacement.
char32_t next_scalar(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) return lead;
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0Fu;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07u;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return kIllFormed;
    }
    for (int k = 0; k < need; ++k) {
        if (i >= text.size()) return kIllFormed;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) return kIllFormed;
        cp = (cp << 6) | (c & 0x3Fu);
        ++i;
    }
    return cp;
}

bool is_line_break(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Whether a printer's font can show the character (controls and breaks are
// handled before this is asked).
bool printable(char32_t c) {
    if (c > 0xFFFF) return false;
    if (c == 0x200C || c == 0x200D) return true;
    if (c >= 0xFE00 && c <= 0xFE0F) return false;
    const auto ch = static_cast<UChar32>(c);
    switch (u_charType(ch)) {
        case U_FORMAT_CHAR:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
        case U_UNASSIGNED:  // noncharacters too
            return false;
        default: break;
    }
    return u_hasBinaryProperty(ch, UCHAR_EMOJI_PRESENTATION) == 0;
}

}  // namespace

std::string printer_text(std::string_view text, Charset charset) {
    std::string out;
    out.reserve(text.size());
    // For a printer that draws ASCII only, the printable characters outside
    // it are gathered as they come and spelled together when the run ends.
    bool in_run = false;
    std::size_t run_start = 0;
    std::size_t run_end = 0;
    auto flush = [&] {
        if (in_run) out += base::ascii_spelling(text.substr(run_start, run_end - run_start));
        in_run = false;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        // An ill-formed part is no break, no control and not printable.
        const char32_t c = next_scalar(text, i);
        if (charset == Charset::ascii) {
            if (c >= 0x80 && c != kIllFormed && !is_control(c) && !is_line_break(c) && printable(c)) {
                if (!in_run) run_start = start;
                in_run = true;
                run_end = i;
                continue;
            }
            flush();
        }
        if (c == 0x09 || is_line_break(c)) {
            if (c == 0x0D && i < text.size() && text[i] == '\n') ++i;  // CR LF is one break
            out.push_back(' ');
        } else if (is_control(c)) {
            continue;
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (charset == Charset::utf8 && printable(c)) {
            out.append(text.substr(start, i - start));
        } else {
            // For an ASCII printer, what is left here has no spelling.
            out.push_back('?');
        }
    }
    flush();
    return out;
}

Bytes esc_init() { return Bytes("\x1B\x40", 2); }
Bytes esc_bold(bool on) { return three('\x1B', 'E', on ? 1 : 0); }
Bytes esc_align(std::uint8_t n) { return three('\x1B', 'a', n); }
Bytes esc_char_size(std::uint8_t n) { return three('\x1B', '!', n); }
Bytes esc_cut() { return three('\x1D', 'V', 1); }
Bytes esc_code_page(std::uint8_t n) { return three('\x1B', 't', n); }
Bytes esc_line_feed() { return Bytes("\n", 1); }
Bytes escpos_feed_lines(std::uint8_t n) { return three('\x1B', 'd', n); }

Bytes escpos_raster_image(std::uint16_t row_bytes, std::uint16_t height, std::string_view data) {
    Bytes out("\x1D\x76\x30\x00", 4);
    out.push_back(static_cast<char>(row_bytes & 0xFF));
    out.push_back(static_cast<char>(row_bytes >> 8));
    out.push_back(static_cast<char>(height & 0xFF));
    out.push_back(static_cast<char>(height >> 8));
    out.append(data);
    return out;
}

Bytes text_bytes(std::string_view text, Charset charset) { return printer_text(text, charset); }

Bytes text_line(std::string_view text, Charset charset) {
    Bytes out = esc_align(0);
    out += printer_text(text, charset);
    out.push_back('\n');
    return out;
}

Bytes center_line(std::string_view text, Charset charset) {
    Bytes out = esc_align(1);
    out += printer_text(text, charset);
    out.push_back('\n');
    return out;
}

Bytes rule_line(std::size_t columns, char ch) {
    Bytes out = esc_align(0);
    out.append(columns, ch);
    out.push_back('\n');
    return out;
}

std::size_t char_count(std::string_view text, Charset charset) {
    return base::utf8_char_count(printer_text(text, charset));
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

std::string pad_column(std::string_view text, std::size_t width, Charset charset) {
    const std::string printed = printer_text(text, charset);
    std::string out(first_chars(printed, width));
    const std::size_t have = base::utf8_char_count(out);
    if (have < width) out.append(width - have, ' ');
    return out;
}

std::string right_align(std::string_view text, std::size_t width, Charset charset) {
    const std::string printed = printer_text(text, charset);
    const std::size_t have = base::utf8_char_count(printed);
    std::string out;
    if (have < width) out.assign(width - have, ' ');
    out += printed;
    return out;
}

std::vector<std::string> wrap_words(std::string_view text, std::size_t width, Charset charset) {
    return wrap_words(text, width, width, charset);
}

std::vector<std::string> wrap_words(std::string_view text, std::size_t first_width, std::size_t width,
                                    Charset charset) {
    // Broken on the printed form: its characters are the columns it takes.
    const std::string printed = printer_text(text, charset);
    std::vector<std::string> lines;
    for (const std::string_view line : base::wrap_lines(printed, first_width, width)) lines.emplace_back(line);
    return lines;
}

std::size_t paper_columns(std::string_view paper_size) {
    std::uint64_t value = 0;
    bool any = false;
    for (char c : paper_size) {
        if (c < '0' || c > '9') continue;
        any = true;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return 48;
    }
    if (!any) return 48;
    return value < 60 ? 32 : 48;
}

std::string format_fixed(double value, int decimals) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string format_quantity(double qty) {
    if (std::isfinite(qty) && qty == std::trunc(qty)) return format_fixed(qty, 0);
    return format_fixed(qty, 1);
}

}  // namespace plivon::drivers
