#pragma once
// Request bodies of areas that are not built yet. Each moves into its
// area's records.hpp when that area lands. Each is a plain record: its fields
// are its keys, in order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

namespace plivon::common {

// --- Request bodies of the local API -------------------------------------

struct PrintReceiptRequest {
    std::optional<bool> open_drawer;
};
BOOST_DESCRIBE_STRUCT(PrintReceiptRequest, (), (open_drawer))

// --- The cloud sign-in reply ----------------------------------------------

// --- Values stored or exchanged whole -------------------------------------

// The optional argument of the bootstrap command.
struct BootstrapParams {
    std::optional<std::string> outlet_id;
    std::optional<std::string> business_id;
    std::optional<bool> include_stock;
};
BOOST_DESCRIBE_STRUCT(BootstrapParams, (), (outlet_id, business_id, include_stock))

// A barcode-label preset; its keys are lower camel case.
struct PresetJson {
    std::optional<std::string> id;
    std::optional<std::string> layoutType;
    std::optional<double> width;
    std::optional<double> height;
    std::optional<double> gap;
    std::optional<double> linerGapMm;
    std::optional<std::int32_t> columns;
    std::optional<std::string> format;
    std::optional<bool> showCodeText;
    std::optional<std::string> businessName;
    std::optional<std::string> customText;
    std::optional<std::vector<nlohmann::json>> lines;
    std::optional<std::vector<nlohmann::json>> leftFlapLines;
    std::optional<std::vector<nlohmann::json>> rightFlapLines;
    std::optional<double> jewelryFlapWidth;
    std::optional<double> jewelryTailWidth;
    std::optional<std::string> jewelryTailPosition;
    std::optional<double> fontSizeBusinessName;
    std::optional<double> fontSizeItemName;
    std::optional<double> fontSizePrice;
    std::optional<double> fontSizeComparePrice;
    std::optional<double> fontSizeBarcodeText;
    std::optional<double> fontSizeCustomText;
    std::optional<double> barcodeHeightPercent;
    std::optional<double> lineSpacingMm;
};
BOOST_DESCRIBE_STRUCT(PresetJson, (),
                      (id, layoutType, width, height, gap, linerGapMm, columns, format, showCodeText, businessName,
                       customText, lines, leftFlapLines, rightFlapLines, jewelryFlapWidth, jewelryTailWidth,
                       jewelryTailPosition, fontSizeBusinessName, fontSizeItemName, fontSizePrice, fontSizeComparePrice,
                       fontSizeBarcodeText, fontSizeCustomText, barcodeHeightPercent, lineSpacingMm))

}  // namespace plivon::common
