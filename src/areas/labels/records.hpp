#pragma once
// Request and reply records of label printing, and the stored form of a
// label design (a preset of the business setting `barcode_presets`).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

namespace plivon::labels {

// Body of the test-label and calibration routes: the label stock to try,
// before any preset is saved. A null is refused like a wrong type.
struct LabelDiagnosticRequest {
    double width_mm = 0;
    double height_mm = 0;
    double liner_gap_mm = 2.0;
    std::uint32_t columns = 1;
    double column_gap_mm = 0.0;
    std::uint64_t dpi = 203;

    static constexpr std::array<std::string_view, 4> json_defaulted{"liner_gap_mm", "columns", "column_gap_mm", "dpi"};
};
BOOST_DESCRIBE_STRUCT(LabelDiagnosticRequest, (), (width_mm, height_mm, liner_gap_mm, columns, column_gap_mm, dpi))

struct LabelPrintItem {
    std::string item_id;
    std::optional<std::uint32_t> copies;  // 1 when absent; 0 counts as 1
};
BOOST_DESCRIBE_STRUCT(LabelPrintItem, (), (item_id, copies))

// Body of the label-print route.
struct LabelPrintRequest {
    std::string preset_id;
    std::vector<LabelPrintItem> items;
};
BOOST_DESCRIBE_STRUCT(LabelPrintRequest, (), (preset_id, items))

// Reply of the label-print route (keys in byte order).
struct LabelPrintReply {
    std::uint32_t blank_trailing_labels = 0;
    std::uint32_t labels = 0;
    std::string message;
    bool success = true;
};
BOOST_DESCRIBE_STRUCT(LabelPrintReply, (), (blank_trailing_labels, labels, message, success))

// One stored label design as the admin panel's designer writes it. Every
// value but the id may be missing; keys the designer keeps for itself are
// skipped.
struct PresetJson {
    std::string id;
    std::optional<std::string> layout_type;
    std::optional<double> width;
    std::optional<double> height;
    std::optional<double> gap;
    std::optional<double> liner_gap_mm;
    std::optional<std::uint32_t> columns;
    std::optional<std::string> format;
    std::optional<bool> show_code_text;
    std::optional<std::string> business_name;
    std::optional<std::string> custom_text;
    std::optional<std::vector<std::string>> lines;
    std::optional<std::vector<std::string>> left_flap_lines;
    std::optional<std::vector<std::string>> right_flap_lines;
    std::optional<double> jewelry_flap_width;
    std::optional<double> jewelry_tail_width;
    std::optional<std::string> jewelry_tail_position;
    std::optional<double> font_size_business_name;
    std::optional<double> font_size_item_name;
    std::optional<double> font_size_price;
    std::optional<double> font_size_compare_price;
    std::optional<double> font_size_barcode_text;
    std::optional<double> font_size_custom_text;
    std::optional<double> barcode_height_percent;
    std::optional<double> line_spacing_mm;

    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> json_rename{{
        {"layout_type", "layoutType"},
        {"liner_gap_mm", "linerGapMm"},
        {"show_code_text", "showCodeText"},
        {"business_name", "businessName"},
        {"custom_text", "customText"},
        {"left_flap_lines", "leftFlapLines"},
        {"right_flap_lines", "rightFlapLines"},
        {"jewelry_flap_width", "jewelryFlapWidth"},
        {"jewelry_tail_width", "jewelryTailWidth"},
        {"jewelry_tail_position", "jewelryTailPosition"},
        {"font_size_business_name", "fontSizeBusinessName"},
        {"font_size_item_name", "fontSizeItemName"},
        {"font_size_price", "fontSizePrice"},
        {"font_size_compare_price", "fontSizeComparePrice"},
        {"font_size_barcode_text", "fontSizeBarcodeText"},
        {"font_size_custom_text", "fontSizeCustomText"},
        {"barcode_height_percent", "barcodeHeightPercent"},
        {"line_spacing_mm", "lineSpacingMm"},
    }};
};
BOOST_DESCRIBE_STRUCT(PresetJson, (),
                      (id, layout_type, width, height, gap, liner_gap_mm, columns, format, show_code_text,
                       business_name, custom_text, lines, left_flap_lines, right_flap_lines, jewelry_flap_width,
                       jewelry_tail_width, jewelry_tail_position, font_size_business_name, font_size_item_name,
                       font_size_price, font_size_compare_price, font_size_barcode_text, font_size_custom_text,
                       barcode_height_percent, line_spacing_mm))

}  // namespace plivon::labels
