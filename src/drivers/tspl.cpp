#include "drivers/tspl.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text_breaks.hpp"
#include "base/transliterate.hpp"

namespace plivon::drivers {

namespace {

constexpr std::array<std::uint64_t, 3> kDpi{203, 300, 600};

// Test-label constants by resolution.
constexpr std::array<std::int64_t, 3> kCornerDots{16, 24, 47};
constexpr std::array<std::int64_t, 3> kCaptionTopLimit{28, 41, 83};
constexpr std::array<std::int64_t, 3> kRulerTickDots{2, 4, 7};
constexpr double kCaptionFontPx = 8;
constexpr double kLongTickMm = 3.0;
constexpr double kShortTickMm = 1.5;
constexpr double kRulerStepMm = 5.0;
// The narrowest Code 128 module printed, in dots: one dot is below what
// scanners read off a thermal label.
constexpr std::int64_t kNarrowestModule = 2;
constexpr std::size_t kIdCharacters = 8;

struct FontCell {
    std::string_view name;
    std::int64_t width;
    std::int64_t height;
};
constexpr std::array<FontCell, 5> kFonts{{{"1", 8, 12}, {"2", 12, 20}, {"3", 16, 24}, {"4", 24, 32}, {"5", 32, 48}}};

std::size_t clamp_index(std::size_t index) { return std::min(index, kDpi.size() - 1); }

// A double as a signed 64-bit integer: NaN gives 0, values beyond the range
// the nearest limit.
std::int64_t saturate(double v) {
    if (std::isnan(v)) return 0;
    constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
    if (v >= kMax) return std::numeric_limits<std::int64_t>::max();
    if (v <= -kMax) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

std::int64_t round_dots(double mm, double d) { return saturate(std::round(mm * d)); }

// Where content of `content` dots starts inside `available` dots: centred,
// never left of the start.
std::int64_t centre_offset(std::int64_t available, std::int64_t content) {
    return saturate(std::max((static_cast<double>(available) - static_cast<double>(content)) * 0.5, 0.0));
}

// Fixed notation with `decimals` decimals, the way the label designs have
// always printed numbers ("NaN" for a number that is none).
std::string fixed(double v, int decimals) {
    if (std::isnan(v)) return "NaN";
    return fmt::format("{:.{}f}", v, decimals);
}

double total_row_width(const LabelConfig& c) {
    if (c.layout_type == LabelLayoutType::jewelry) return c.width_mm;
    const double n = std::max<std::uint32_t>(c.columns, 1);
    return n * c.width_mm + (n - 1) * c.column_gap_mm;
}

double font_target_dots(double px, double d) { return px / 96 * 25.4 * d; }

void line(std::string& out, std::string_view text) {
    out += text;
    out += "\r\n";
}

void header(std::string& out, const LabelConfig& c, bool with_gap) {
    line(out, "SIZE " + fixed(total_row_width(c), 1) + " mm," + fixed(c.height_mm, 1) + " mm");
    if (with_gap) line(out, "GAP " + fixed(c.liner_gap_mm, 1) + " mm,0 mm");
    line(out, "DIRECTION 1");
    line(out, "REFERENCE 0,0");
    line(out, "CLS");
}

void text_command(std::string& out, std::int64_t x, std::int64_t y, const TsplFont& font, std::string_view escaped) {
    out += fmt::format("TEXT {},{},\"{}\",0,{},{},\"{}\"\r\n", x, y, font.name, font.multiplier, font.multiplier,
                       escaped);
}

// Escaped text cut to at most `count` characters of the label (an escape
// pair counts as the one character it prints).
std::string first_label_chars(const std::string& escaped, std::int64_t count) {
    std::string out;
    std::int64_t shown = 0;
    for (std::size_t i = 0; i < escaped.size() && shown < count; ++i, ++shown) {
        if (escaped[i] == '\\' && i + 1 < escaped.size()) out += escaped[i++];
        out += escaped[i];
    }
    return out;
}

// The characters an escaped text prints (an escape pair is one).
std::int64_t label_char_count(std::string_view escaped) {
    std::int64_t count = 0;
    for (std::size_t i = 0; i < escaped.size(); ++i, ++count) {
        if (escaped[i] == '\\' && i + 1 < escaped.size()) ++i;
    }
    return count;
}

void write_element(std::string& out, const LabelElement& e, double d) {
    std::string text = escape_tspl_text(e.text);
    if (text.empty()) return;
    const std::int64_t xd = round_dots(e.x_mm, d);
    const std::int64_t wd = round_dots(e.width_mm, d);
    const std::int64_t yd = round_dots(e.y_mm, d);
    switch (e.kind) {
        case LabelElementKind::text: {
            const TsplFont font = choose_tspl_font(font_target_dots(e.size, d));
            // No line runs past its label into the next one.
            text = first_label_chars(text, std::max<std::int64_t>(wd / font.char_width, 0));
            if (text.empty()) return;
            text_command(out, xd + centre_offset(wd, font.char_width * label_char_count(text)), yd, font, text);
            break;
        }
        case LabelElementKind::barcode: {
            // A symbol wider than its label even at the narrowest module cannot
            // be scanned and prints over the next label: it is left out, and
            // its text line (if shown) stays.
            if (code128_width_dots(e.text, kNarrowestModule) > wd) return;
            const auto chars = static_cast<std::int64_t>(text.size());
            const std::int64_t modules = 11 * chars + 35;
            std::int64_t narrow = wd / std::max<std::int64_t>(11 * chars + 55, 1);
            if (narrow < 3) narrow = 2;
            narrow = std::min<std::int64_t>(narrow, 6);
            const std::int64_t x = xd + centre_offset(wd, modules * narrow);
            out += fmt::format("BARCODE {},{},\"128\",{},0,0,{},{},\"{}\"\r\n", x, yd, round_dots(e.size, d), narrow,
                               2 * narrow, text);
            break;
        }
        case LabelElementKind::qr_code: {
            std::int64_t cell = round_dots(e.size, d) / 25;
            if (cell < 2) cell = 1;
            cell = std::min<std::int64_t>(cell, 10);
            const std::int64_t x = xd + centre_offset(wd, 25 * cell);
            out += fmt::format("QRCODE {},{},M,{},A,0,\"{}\"\r\n", x, yd, cell, text);
            break;
        }
    }
}

double font_size_of(LabelLineKind kind, const LabelConfig& c) {
    switch (kind) {
        case LabelLineKind::business_name: return c.font_size_business_name;
        case LabelLineKind::item_name: return c.font_size_item_name;
        case LabelLineKind::price: return c.font_size_price;
        case LabelLineKind::compare_price: return c.font_size_compare_price;
        case LabelLineKind::custom_text: return c.font_size_custom_text;
        case LabelLineKind::barcode: return c.font_size_barcode_text;
        case LabelLineKind::unknown: return 0;
    }
    return 0;
}

// The test pattern over the whole row, without the header.
void test_pattern(std::string& out, const LabelConfig& c, std::size_t dpi) {
    const double d = dots_per_mm(dpi);
    const double row_mm = total_row_width(c);
    const std::int64_t wd = round_dots(row_mm, d);
    const std::int64_t hd = round_dots(c.height_mm, d);
    out += fmt::format("BOX 0,0,{},{},2\r\n", wd - 1, hd - 1);
    const std::int64_t s = kCornerDots[dpi];
    out += fmt::format("BAR 0,0,{},{}\r\n", s, s);
    out += fmt::format("BAR {},0,{},{}\r\n", wd - s, s, s);
    out += fmt::format("BAR 0,{},{},{}\r\n", hd - s, s, s);
    out += fmt::format("BAR {},{},{},{}\r\n", wd - s, hd - s, s, s);
    const std::int64_t thickness = kRulerTickDots[dpi];
    for (std::int64_t k = 1;; ++k) {
        const double u = kRulerStepMm * static_cast<double>(k);
        if (!(u < row_mm)) break;
        const double length = k % 2 == 0 ? kLongTickMm : kShortTickMm;
        out += fmt::format("BAR {},0,{},{}\r\n", round_dots(u, d), thickness, round_dots(length, d));
    }
    const std::string caption = escape_tspl_text(fixed(row_mm, 0) + "x" + fixed(c.height_mm, 1) + "mm " +
                                                 std::to_string(kDpi[dpi]) + "dpi");
    const TsplFont font = choose_tspl_font(font_target_dots(kCaptionFontPx, d));
    const std::int64_t x = centre_offset(wd, font.char_width * static_cast<std::int64_t>(caption.size()));
    const std::int64_t y = std::min(std::max<std::int64_t>(hd - font.height, 0), kCaptionTopLimit[dpi]);
    text_command(out, x, y, font, caption);
    line(out, "PRINT 1,1");
}

}  // namespace

std::optional<std::size_t> dpi_index(std::uint64_t dpi) {
    for (std::size_t i = 0; i < kDpi.size(); ++i) {
        if (kDpi[i] == dpi) return i;
    }
    return std::nullopt;
}

std::uint64_t dpi_of_index(std::size_t index) { return kDpi[clamp_index(index)]; }

double dots_per_mm(std::size_t index) { return static_cast<double>(kDpi[clamp_index(index)]) / 25.4; }

std::int64_t mm_to_dots(double mm, std::size_t index) { return round_dots(mm, dots_per_mm(index)); }

TsplFont choose_tspl_font(double target) {
    TsplFont best{.name = "1", .multiplier = 1, .char_width = 8, .height = 12};
    double best_diff = std::numeric_limits<double>::infinity();
    for (const FontCell& f : kFonts) {
        for (std::int64_t m = 1; m <= 4; ++m) {
            const double diff = std::abs(static_cast<double>(f.height * m) - target);
            if (diff < best_diff) {
                best_diff = diff;
                best = {.name = f.name, .multiplier = m, .char_width = f.width * m, .height = f.height * m};
            }
        }
    }
    return best;
}

double tspl_text_height_mm(double font_px, std::size_t index) {
    const double d = dots_per_mm(index);
    return static_cast<double>(choose_tspl_font(font_target_dots(font_px, d)).height) / d;
}

std::string escape_tspl_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Byte by byte: every byte of a multi-byte UTF-8 character (and every
    // stray byte) lies above 126, so whole characters drop out together.
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c >= 32 && c <= 126) {
            out += ch;
        }
    }
    return out;
}

namespace {

// A text as the printer can draw it: its parts outside ASCII spelled in
// ASCII letters, the rupee sign as "Rs.".
std::string printable_label_text(const std::string& text) { return base::ascii_spelling(text); }

// The characters of a text that a label prints (those escape_tspl_text
// keeps), unescaped.
std::string printed_label_chars(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 32 && c <= 126) out.push_back(ch);
    }
    return out;
}

// Whether a spelled text shows nothing a reader could go by: only blanks and
// the '?' of characters that have no spelling.
bool nothing_readable(std::string_view printed) {
    return std::all_of(printed.begin(), printed.end(), [](char c) { return c == ' ' || c == '?'; });
}

}  // namespace

std::int64_t code128_width_dots(std::string_view data, std::int64_t module_dots) {
    // The printer picks the code sets itself: a run of digits long enough to
    // pay for the switch is packed two to a symbol (code set C). Every symbol
    // is 11 modules; a start and a check symbol are added and the stop takes 13.
    const std::string printed = escape_tspl_text(data);
    std::int64_t symbols = 0;
    std::size_t i = 0;
    while (i < printed.size()) {
        std::size_t run = 0;
        while (i + run < printed.size() && printed[i + run] >= '0' && printed[i + run] <= '9') ++run;
        const bool whole = i == 0 && run == printed.size();
        if (run >= 4 || (whole && run >= 2)) {
            const auto pairs = static_cast<std::int64_t>(run / 2);
            const bool back_to_b = i + run < printed.size() || run % 2 == 1;
            symbols += pairs + static_cast<std::int64_t>(run % 2) + (i == 0 ? 0 : 1) + (back_to_b ? 1 : 0);
            i += run;
        } else {
            symbols += static_cast<std::int64_t>(std::max<std::size_t>(run, 1));
            i += std::max<std::size_t>(run, 1);
        }
    }
    return ((symbols + 2) * 11 + 13) * module_dots;
}

std::string label_line_text(LabelLineKind kind, const LabelConfig& config, const LabelJobItem& item) {
    switch (kind) {
        case LabelLineKind::business_name: return printable_label_text(config.business_name);
        case LabelLineKind::item_name: {
            std::string name = printable_label_text(item.name);
            if (nothing_readable(escape_tspl_text(name)) && !item.name.empty()) {
                return std::string(item.id.substr(0, std::min(item.id.size(), kIdCharacters)));
            }
            return name;
        }
        case LabelLineKind::price: return "Sale: " + fixed(item.base_price, 2);
        case LabelLineKind::compare_price:
            return item.mrp ? "MRP: " + fixed(*item.mrp, 2) : "Sale: " + fixed(item.base_price, 2);
        case LabelLineKind::barcode: return item.barcode;
        case LabelLineKind::custom_text: return printable_label_text(config.custom_text);
        case LabelLineKind::unknown: return {};
    }
    return {};
}

double label_element_height(LabelLineKind kind, const LabelConfig& config, std::size_t index, double height_mm) {
    switch (kind) {
        case LabelLineKind::unknown: return 0;
        case LabelLineKind::barcode: {
            double p = config.barcode_height_percent;
            if (!std::isfinite(p)) p = 45;
            p = std::clamp(p, 10.0, 90.0);
            double h = height_mm * p / 100;
            if (config.show_code_text) h += tspl_text_height_mm(config.font_size_barcode_text, index);
            return h;
        }
        default: return tspl_text_height_mm(font_size_of(kind, config), index);
    }
}

std::vector<LabelElement> layout_label_elements(const std::vector<LabelLineKind>& lines, const LabelJobItem& item,
                                                const LabelConfig& config, std::size_t index, double x_mm,
                                                double width_mm, double height_mm) {
    struct Placed {
        LabelLineKind kind;
        std::string text;
        double height;
    };
    std::vector<Placed> placed;
    double total = 0;
    std::size_t code_text_lines = 0;
    const bool code_text = config.show_code_text && !config.qr_code;
    for (const LabelLineKind kind : lines) {
        std::string text = label_line_text(kind, config, item);
        if (text.empty()) continue;
        const double h = label_element_height(kind, config, index, height_mm);
        total += h;
        if (kind == LabelLineKind::barcode && code_text) ++code_text_lines;
        placed.push_back({kind, std::move(text), h});
    }
    // An item name wider than its label goes on to a second line under it
    // when the label has the height for one more line; what is still too
    // wide is cut there, as every line is.
    const double d = dots_per_mm(index);
    for (std::size_t i = 0; i < placed.size(); ++i) {
        if (placed[i].kind != LabelLineKind::item_name) continue;
        if (!(total + placed[i].height <= height_mm)) continue;
        const TsplFont font = choose_tspl_font(font_target_dots(font_size_of(placed[i].kind, config), d));
        const std::int64_t fits = round_dots(width_mm, d) / font.char_width;
        if (fits <= 0) continue;
        const std::string printed = printed_label_chars(placed[i].text);
        const auto lines = base::wrap_lines(printed, static_cast<std::size_t>(fits));
        if (lines.size() < 2) continue;
        std::string rest(printed.substr(static_cast<std::size_t>(lines[1].data() - printed.data())));
        placed[i].text = std::string(lines[0]);
        Placed second{placed[i].kind, std::move(rest), placed[i].height};
        total += second.height;
        placed.insert(placed.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(second));
        ++i;
    }
    const std::size_t gaps = (placed.empty() ? 0 : placed.size() - 1) + code_text_lines;
    double spacing = 0;
    if (gaps > 0 && std::isfinite(config.line_spacing_mm) && config.line_spacing_mm > 0) {
        spacing = std::min(config.line_spacing_mm, std::max(height_mm - total, 0.0) / static_cast<double>(gaps));
    }
    double y = std::max((height_mm - (total + static_cast<double>(gaps) * spacing)) * 0.5, 0.0);

    std::vector<LabelElement> out;
    for (Placed& p : placed) {
        if (p.kind != LabelLineKind::barcode) {
            out.push_back({LabelElementKind::text, x_mm, y, width_mm, font_size_of(p.kind, config), std::move(p.text)});
            y += p.height + spacing;
            continue;
        }
        const double t = tspl_text_height_mm(config.font_size_barcode_text, index);
        const double symbol = config.show_code_text ? p.height - t : p.height;
        out.push_back({config.qr_code ? LabelElementKind::qr_code : LabelElementKind::barcode, x_mm, y, width_mm,
                       symbol, p.text});
        if (code_text) {
            out.push_back({LabelElementKind::text, x_mm, y + (p.height - t) + spacing, width_mm,
                           config.font_size_barcode_text, std::move(p.text)});
            y += p.height + 2 * spacing;
        } else {
            y += p.height + spacing;
        }
    }
    return out;
}

std::string build_label_program(const LabelConfig& config, const std::vector<LabelJobItem>& items, std::size_t index) {
    index = clamp_index(index);
    const double d = dots_per_mm(index);
    std::vector<const LabelJobItem*> labels;
    for (const LabelJobItem& item : items) {
        const std::uint32_t copies = std::max<std::uint32_t>(item.copies, 1);
        for (std::uint32_t k = 0; k < copies; ++k) labels.push_back(&item);
    }
    std::string out;
    out.reserve(256 + labels.size() * 320);
    header(out, config, true);
    const std::size_t per_row = std::max<std::uint32_t>(config.columns, 1);
    const bool jewelry = config.layout_type == LabelLayoutType::jewelry;
    for (std::size_t start = 0; start < labels.size(); start += per_row) {
        const std::size_t end = std::min(labels.size(), start + per_row);
        for (std::size_t i = start; i < end; ++i) {
            const LabelJobItem& item = *labels[i];
            const std::size_t position = i - start;
            if (jewelry) {
                // A tag is one label across; any further position is unused.
                if (position != 0) continue;
                const double right_x = config.tail_on_right ? config.flap_width_mm
                                                            : config.flap_width_mm + config.tail_width_mm;
                for (const auto& e : layout_label_elements(config.left_flap_lines, item, config, index, 0,
                                                           config.flap_width_mm, config.height_mm)) {
                    write_element(out, e, d);
                }
                for (const auto& e : layout_label_elements(config.right_flap_lines, item, config, index, right_x,
                                                           config.flap_width_mm, config.height_mm)) {
                    write_element(out, e, d);
                }
                continue;
            }
            const double x = static_cast<double>(position) * (config.width_mm + config.column_gap_mm);
            for (const auto& e :
                 layout_label_elements(config.lines, item, config, index, x, config.width_mm, config.height_mm)) {
                write_element(out, e, d);
            }
        }
        line(out, "PRINT 1,1");
        line(out, "CLS");
    }
    return out;
}

std::string build_test_label_program(const LabelConfig& config, std::size_t index, bool skip_gap) {
    index = clamp_index(index);
    std::string out;
    header(out, config, !skip_gap);
    test_pattern(out, config, index);
    return out;
}

std::string build_calibration_program(const LabelConfig& config, std::size_t index) {
    std::string out;
    line(out, "SIZE " + fixed(total_row_width(config), 1) + " mm," + fixed(config.height_mm, 1) + " mm");
    line(out, "GAPDETECT");
    out += build_test_label_program(config, index, true);
    return out;
}

}  // namespace plivon::drivers
