/*
 * Turns stored presets and diagnostic requests into a LabelConfig, and decides whether that config
 * can be printed. For a saved design the path is find_preset, which picks one preset out of the
 * stored array, then resolve_label_config, which fills in defaults, then validate_geometry.
 * Resolving corrects only a few values and lets impossible sizes, gaps and flaps through, so
 * validation has to run on its result before a program is built. Diagnostics enter through
 * diagnostic_config and meet the same validation. The functions share no state and do no database
 * or printer work.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "areas/labels/records.hpp"
#include "areas/labels/service.hpp"
#include "drivers/tspl.hpp"
#include "json/reader.hpp"

namespace plivon::labels {

namespace {

using drivers::LabelConfig;
using drivers::LabelLayoutType;
using drivers::LabelLineKind;

// These limits are inclusive. The size, column and gap limits make validate_geometry refuse a
// design, while the line spacing limit only clamps the value in resolve_label_config.
constexpr double kMinLabelMm = 2;
constexpr double kMaxLabelMm = 300;
constexpr std::uint32_t kMaxColumns = 16;
constexpr double kMaxGapMm = 100;
constexpr double kMaxLineSpacingMm = 10;

// Inclusive, and false for NaN.
bool within(double v, double low, double high) { return v >= low && v <= high; }

// One decimal, or none, as the refusal texts write lengths.
std::string mm(double v, int decimals) {
    // fmt would write this value in lower case, so the spelling is fixed here.
    if (std::isnan(v)) return "NaN";
    // The text is rounded but the check is not: a width of 300.04 is refused, yet the message
    // shows it as 300.0.
    return fmt::format("{:.{}f}", v, decimals);
}

// A missing list and an empty one both give no lines. An unrecognised name stays in the list as
// `unknown`, so the result has as many entries as the input, in the same order.
std::vector<LabelLineKind> kinds(const std::optional<std::vector<std::string>>& names) {
    std::vector<LabelLineKind> out;
    if (!names) return out;
    out.reserve(names->size());
    for (const std::string& n : *names) out.push_back(parse_line_kind(n));
    return out;
}

}  // namespace

LabelLineKind parse_line_kind(std::string_view name) {
    if (name == "business_name") return LabelLineKind::business_name;
    if (name == "item_name") return LabelLineKind::item_name;
    if (name == "price") return LabelLineKind::price;
    if (name == "compare_price") return LabelLineKind::compare_price;
    if (name == "barcode") return LabelLineKind::barcode;
    if (name == "custom_text") return LabelLineKind::custom_text;
    return LabelLineKind::unknown;
}

LabelConfig resolve_label_config(const PresetJson& p) {
    LabelConfig c;
    // An empty optional equals no string, so a missing layout falls through to grid just as an
    // unrecognised one does.
    if (p.layout_type == "roll") c.layout_type = LabelLayoutType::roll;
    else if (p.layout_type == "jewelry") c.layout_type = LabelLayoutType::jewelry;
    else c.layout_type = LabelLayoutType::grid;
    const bool jewelry = c.layout_type == LabelLayoutType::jewelry;

    // A jewelry tag is one across whatever the preset stores. For other layouts 0 is raised to 1,
    // but there is no upper cap here: 20 passes through and is refused by validate_geometry.
    c.columns = jewelry ? 1 : std::max<std::uint32_t>(p.columns.value_or(1), 1);
    c.qr_code = p.format == "2d";
    c.business_name = p.business_name.value_or("");
    c.custom_text = p.custom_text.value_or("");
    c.lines = kinds(p.lines);
    c.left_flap_lines = kinds(p.left_flap_lines);
    c.right_flap_lines = kinds(p.right_flap_lines);
    // The layout must be settled before this point, because several defaults depend on it: an
    // unsized jewelry tag becomes 80 x 12 mm, any other label 40 x 25 mm.
    c.width_mm = p.width.value_or(jewelry ? 80 : 40);
    c.height_mm = p.height.value_or(jewelry ? 12 : 25);
    c.liner_gap_mm = p.liner_gap_mm.value_or(2);
    c.column_gap_mm = p.gap.value_or(0);
    c.flap_width_mm = p.jewelry_flap_width.value_or(28);
    c.tail_width_mm = p.jewelry_tail_width.value_or(25);
    // Only the exact text "center" moves the tail between the flaps; a missing or different
    // position leaves it on the right.
    c.tail_on_right = p.jewelry_tail_position != "center";
    c.show_code_text = p.show_code_text.value_or(true);
    c.font_size_business_name = p.font_size_business_name.value_or(8);
    c.font_size_item_name = p.font_size_item_name.value_or(jewelry ? 6.5 : 8);
    c.font_size_price = p.font_size_price.value_or(jewelry ? 8 : 9);
    c.font_size_compare_price = p.font_size_compare_price.value_or(jewelry ? 8 : 9);
    c.font_size_barcode_text = p.font_size_barcode_text.value_or(8);
    c.font_size_custom_text = p.font_size_custom_text.value_or(8);
    c.barcode_height_percent = p.barcode_height_percent.value_or(45);
    // std::clamp would keep a NaN; a spacing that is no number is none.
    const double spacing = p.line_spacing_mm.value_or(0);
    // Spacing is corrected instead of refused: 12 becomes 10 and -1 becomes 0.
    c.line_spacing_mm = std::isnan(spacing) ? 0 : std::clamp(spacing, 0.0, kMaxLineSpacingMm);
    return c;
}

std::optional<std::string> validate_geometry(const LabelConfig& c) {
    // Since `within` is false for NaN, the negated test refuses a NaN as well as a size out of
    // range. The checks below can therefore rely on a finite width.
    if (!within(c.width_mm, kMinLabelMm, kMaxLabelMm) || !within(c.height_mm, kMinLabelMm, kMaxLabelMm)) {
        return "Label size " + mm(c.width_mm, 1) + "x" + mm(c.height_mm, 1) +
               "mm is outside the printable range. Width and height must each be between " + mm(kMinLabelMm, 0) +
               "mm and " + mm(kMaxLabelMm, 0) + "mm.";
    }
    if (c.columns < 1 || c.columns > kMaxColumns) {
        return fmt::format("Labels across is {}. It must be between 1 and {}.", c.columns, kMaxColumns);
    }
    if (!within(c.liner_gap_mm, 0, kMaxGapMm) || !within(c.column_gap_mm, 0, kMaxGapMm)) {
        return "Label gaps are out of range: die-cut gap " + mm(c.liner_gap_mm, 1) + "mm, column gap " +
               mm(c.column_gap_mm, 1) + "mm. Each must be between 0 and " + mm(kMaxGapMm, 0) + "mm.";
    }
    // Flap and tail widths are judged for jewelry only; in other layouts they may hold any value
    // without causing a refusal.
    if (c.layout_type == LabelLayoutType::jewelry) {
        // This also keeps NaN out of the sum below, where `end > c.width_mm` would be false for a
        // NaN and let the design pass.
        if (!within(c.flap_width_mm, 0, c.width_mm) || !within(c.tail_width_mm, 0, c.width_mm)) {
            return "Jewelry flap " + mm(c.flap_width_mm, 1) + "mm and tail " + mm(c.tail_width_mm, 1) +
                   "mm must each be between 0 and the " + mm(c.width_mm, 1) + "mm tag width.";
        }
        // The far edge of the right flap. With 28 mm flaps and a 25 mm tail it is 56 mm when the
        // tail is on the right, but 81 mm when the tail lies between the flaps, which is too long
        // for an 80 mm tag.
        const double end = c.tail_on_right ? 2 * c.flap_width_mm : 2 * c.flap_width_mm + c.tail_width_mm;
        if (end > c.width_mm) {
            // The widest flap that would fit is half of what the flaps may share: on an 80 mm tag
            // with a 25 mm tail in the middle, (80 - 25) * 0.5 = 27.5 mm.
            const double max_flap = std::max((c.width_mm - (c.tail_on_right ? 0 : c.tail_width_mm)) * 0.5, 0.0);
            const std::string suffix = c.tail_on_right ? ""
                                                       : ", or set the tail on the right to free the " +
                                                             mm(c.tail_width_mm, 1) + "mm strap";
            return "The right jewelry flap ends at " + mm(end, 1) + "mm on a " + mm(c.width_mm, 1) +
                   "mm tag. Reduce the flap width to " + mm(max_flap, 1) + "mm or less" + suffix + ".";
        }
    }
    return std::nullopt;
}

std::expected<std::optional<PresetJson>, UnreadablePresets> find_preset(std::string_view stored,
                                                                        std::string_view preset_id) {
    // The whole value must be one JSON array; its elements are read one by
    // one afterwards, so a broken preset costs only itself.
    json::Reader r(stored);
    auto first = r.peek_after_whitespace();
    if (!first || *first != '[' || !r.enter_container()) return std::unexpected(UnreadablePresets{});
    r.eat();
    std::vector<std::string_view> elements;
    for (bool at_first = true; r.next_element(at_first); at_first = false) {
        if (!r.peek_after_whitespace()) break;
        // Taken after the whitespace is passed, so the slice starts at the value itself. The
        // slices are views into `stored`, and none of them outlives this call.
        const std::size_t start = r.index();
        r.skip_value();
        if (r.failed()) break;
        elements.push_back(stored.substr(start, r.index() - start));
    }
    // A failure inside the loop only breaks out of it; here it becomes the refusal of the whole
    // value.
    if (r.failed()) return std::unexpected(UnreadablePresets{});
    r.leave_container();
    r.end_seq();
    // Anything but whitespace after the closing bracket also makes the stored value unreadable.
    if (r.failed() || r.peek_after_whitespace()) return std::unexpected(UnreadablePresets{});

    for (std::string_view element : elements) {
        // Elements are decoded in stored order only until one matches, so a preset after the match
        // is never decoded.
        auto preset = json::read<PresetJson>(element);
        if (preset && preset->id == preset_id) return std::move(*preset);
    }
    // An unknown id is a successful, empty result, which lets the caller tell it apart from an
    // unreadable setting.
    return std::nullopt;
}

// Copies the request's numbers uncorrected, so a column count of 0 reaches validate_geometry and
// is refused, where a preset's 0 would have become 1. The roll layout keeps the zero flap and tail
// out of the jewelry checks.
LabelConfig diagnostic_config(const LabelDiagnosticRequest& request) {
    LabelConfig c;
    c.layout_type = LabelLayoutType::roll;
    c.width_mm = request.width_mm;
    c.height_mm = request.height_mm;
    c.liner_gap_mm = request.liner_gap_mm;
    c.column_gap_mm = request.column_gap_mm;
    c.columns = request.columns;
    c.flap_width_mm = 0;
    c.tail_width_mm = 0;
    c.tail_on_right = false;
    c.qr_code = false;
    c.show_code_text = false;
    c.font_size_business_name = c.font_size_item_name = c.font_size_price = c.font_size_compare_price =
        c.font_size_barcode_text = c.font_size_custom_text = 8;
    c.barcode_height_percent = 45;
    c.line_spacing_mm = 0;
    return c;
}

// `blank` must already be worked out by the caller; this function does not check it against the
// other counts. For 10 labels printed 3 across it is 2, and the second sentence is added; at 0 the
// message ends after the first.
std::string label_print_message(std::uint32_t labels, std::string_view printer_name, std::uint32_t across,
                                std::uint32_t blank) {
    std::string message = fmt::format("Sent {} label(s) to {}. Check the printer.", labels, printer_name);
    if (blank > 0) {
        message += fmt::format(
            " This design prints {} across, so the last {} label(s) in the row will be blank \u2014 increase copies "
            "to fill the row.",
            across, blank);
    }
    return message;
}

}  // namespace plivon::labels
