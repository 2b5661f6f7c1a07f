#pragma once
// TSPL label programs: a resolved label design and the items to label become
// the ASCII command lines a thermal label printer runs, plus the two
// diagnostic programs (a test label, and a gap calibration followed by it).
//
// Everything here is pure arithmetic and text. Lengths are millimetres and
// font sizes CSS pixels (96 per inch); the printer works in dots at
// dpi / 25.4 dots per millimetre. Every command line ends with CR LF, and
// every text that reaches a quoted argument goes through escape_tspl_text,
// so no text from data can end the string it sits in or carry a byte
// outside printable ASCII.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plivon::drivers {

enum class LabelLayoutType { grid, roll, jewelry };

enum class LabelLineKind { business_name, item_name, price, compare_price, barcode, custom_text, unknown };

// A label design, resolved: every value present.
struct LabelConfig {
    LabelLayoutType layout_type = LabelLayoutType::grid;
    double width_mm = 40;  // one label; a jewelry design: the whole tag
    double height_mm = 25;
    double liner_gap_mm = 2;   // die-cut gap between rows (GAP)
    double column_gap_mm = 0;  // between the labels of a row
    std::uint32_t columns = 1; // 0 is taken as 1
    std::string business_name;
    std::string custom_text;
    std::vector<LabelLineKind> lines;
    std::vector<LabelLineKind> left_flap_lines;
    std::vector<LabelLineKind> right_flap_lines;
    double flap_width_mm = 0;
    double tail_width_mm = 0;
    bool tail_on_right = false;
    bool qr_code = false;
    bool show_code_text = false;
    double font_size_business_name = 8;
    double font_size_item_name = 8;
    double font_size_price = 8;
    double font_size_compare_price = 8;
    double font_size_barcode_text = 8;
    double font_size_custom_text = 8;
    double barcode_height_percent = 45;
    double line_spacing_mm = 0;
};

// One item to label.
struct LabelJobItem {
    std::optional<double> mrp;
    std::string name;
    std::string barcode;  // the item's barcode, or its id when it has none
    double base_price = 0;
    std::uint32_t copies = 1;  // 0 is taken as 1
    std::string id;            // named on the label when nothing of the name prints
};

enum class LabelElementKind { text, barcode, qr_code };

// One thing placed on a label. `x_mm` and `width_mm` are those of the label
// (or flap) the element is centred in, from the left edge of the row.
struct LabelElement {
    LabelElementKind kind = LabelElementKind::text;
    double x_mm = 0;
    double y_mm = 0;
    double width_mm = 0;
    double size = 0;  // text: font size in px; codes: symbol height in mm
    std::string text; // not yet escaped; a text line is cut to the width
};

// One of the printer's bitmap fonts at a whole scale.
struct TsplFont {
    std::string_view name;
    std::int64_t multiplier = 1;
    std::int64_t char_width = 8;  // dots
    std::int64_t height = 12;     // dots
};

// 0, 1 or 2 for a 203, 300 or 600 dpi printer; none for anything else.
std::optional<std::size_t> dpi_index(std::uint64_t dpi);
// The dpi of an index (203 for an index out of range).
std::uint64_t dpi_of_index(std::size_t index);
// dpi / 25.4, unrounded.
double dots_per_mm(std::size_t dpi_index);

// round(mm x dots per mm), half away from zero, saturating (NaN gives 0).
std::int64_t mm_to_dots(double mm, std::size_t dpi_index);

// The font whose cell height, scaled, comes closest to the target height in
// dots; ties go to the earlier font, then to the smaller multiplier.
TsplFont choose_tspl_font(double target_dots);
// The printed height, in mm, of a text line of that font size.
double tspl_text_height_mm(double font_px, std::size_t dpi_index);
// Printable ASCII only: a double quote becomes \" and a backslash \\; every
// other byte outside 32..126 (controls, any non-ASCII character) is dropped.
std::string escape_tspl_text(std::string_view text);

// The text of one line. A business name, item name or custom text is
// printed as base::ascii_spelling makes it (ASCII letters for other scripts,
// "Rs." for the rupee sign); an item name that still shows nothing readable
// gives the item's id's first eight characters.
std::string label_line_text(LabelLineKind kind, const LabelConfig& config, const LabelJobItem& item);
// The dots the Code 128 symbol of that data (after escape_tspl_text) takes
// at a module width, as the printer encodes it: digits packed in pairs where
// that is shorter. Quiet zones are not counted: the label's own margin is one.
std::int64_t code128_width_dots(std::string_view data, std::int64_t module_dots);
double label_element_height(LabelLineKind kind, const LabelConfig& config, std::size_t dpi_index, double height_mm);
// The vertical layout of one label (or one jewelry flap) at x offset `x_mm`.
// An item name wider than the label continues on a second line under it,
// broken between words, when the label has the height for one more line.
std::vector<LabelElement> layout_label_elements(const std::vector<LabelLineKind>& lines, const LabelJobItem& item,
                                                const LabelConfig& config, std::size_t dpi_index, double x_mm,
                                                double width_mm, double height_mm);

// The whole program of a print job: every copy of every item, `columns`
// labels to a row, each row ending with PRINT 1,1 and CLS.
std::string build_label_program(const LabelConfig& config, const std::vector<LabelJobItem>& items,
                                std::size_t dpi_index);
// A frame round the whole row, corner squares, a millimetre ruler along the
// top and a caption with the size and resolution.
std::string build_test_label_program(const LabelConfig& config, std::size_t dpi_index, bool skip_gap);
// SIZE, GAPDETECT, then the test label without its GAP line.
std::string build_calibration_program(const LabelConfig& config, std::size_t dpi_index);

}  // namespace plivon::drivers
