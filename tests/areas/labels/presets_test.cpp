// Label presets as the designer stores them: reading the stored array,
// filling in the defaults, and the geometry check with its texts.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "areas/labels/records.hpp"
#include "areas/labels/service.hpp"
#include "drivers/tspl.hpp"
#include "json/reader.hpp"

namespace plivon::labels {
namespace {

using drivers::LabelConfig;
using drivers::LabelLayoutType;
using drivers::LabelLineKind;

// Parses and resolves a preset in one step. A preset that does not read is recorded as a failure
// and gives a default config, so the caller goes on without touching an empty result.
LabelConfig resolved(std::string_view preset_json) {
    auto preset = json::read<PresetJson>(preset_json);
    EXPECT_TRUE(preset.has_value()) << (preset ? "" : preset.error().to_string());
    return preset ? resolve_label_config(*preset) : LabelConfig{};
}

// Returns the refusal text, or nullopt when the label can be printed.
std::optional<std::string> geometry_of(std::string_view preset_json) {
    return validate_geometry(resolved(preset_json));
}

TEST(LabelPresets, AnIdAloneIsABlankFortyByTwentyFiveGrid) {
    const LabelConfig c = resolved(R"({"id":"p"})");
    EXPECT_EQ(c.layout_type, LabelLayoutType::grid);
    EXPECT_EQ(c.width_mm, 40);
    EXPECT_EQ(c.height_mm, 25);
    EXPECT_EQ(c.columns, 1u);
    // Two different gaps: the liner gap lies between rows and comes from linerGapMm, the column
    // gap lies between labels in a row and comes from gap. Their defaults differ, 2 and 0.
    EXPECT_EQ(c.liner_gap_mm, 2);
    EXPECT_EQ(c.column_gap_mm, 0);
    EXPECT_FALSE(c.qr_code);
    EXPECT_TRUE(c.show_code_text);
    EXPECT_EQ(c.font_size_business_name, 8);
    EXPECT_EQ(c.font_size_item_name, 8);
    EXPECT_EQ(c.font_size_price, 9);
    EXPECT_EQ(c.font_size_compare_price, 9);
    EXPECT_EQ(c.font_size_barcode_text, 8);
    EXPECT_EQ(c.font_size_custom_text, 8);
    EXPECT_EQ(c.barcode_height_percent, 45);
    EXPECT_EQ(c.line_spacing_mm, 0);
    EXPECT_TRUE(c.lines.empty());
    // The defaults have to pass the geometry check themselves, or a preset with just an id could
    // not print.
    EXPECT_FALSE(validate_geometry(c));
}

TEST(LabelPresets, JewelryDefaultsAndTheTailPosition) {
    const LabelConfig tag = resolved(R"({"id":"j","layoutType":"jewelry","columns":4})");
    EXPECT_EQ(tag.layout_type, LabelLayoutType::jewelry);
    EXPECT_EQ(tag.width_mm, 80);
    EXPECT_EQ(tag.height_mm, 12);
    // The preset asks for four columns; a jewelry tag is one across whatever is stored.
    EXPECT_EQ(tag.columns, 1u);
    EXPECT_EQ(tag.flap_width_mm, 28);
    EXPECT_EQ(tag.tail_width_mm, 25);
    EXPECT_TRUE(tag.tail_on_right);
    EXPECT_EQ(tag.font_size_item_name, 6.5);
    EXPECT_EQ(tag.font_size_price, 8);
    EXPECT_EQ(tag.font_size_compare_price, 8);
    EXPECT_FALSE(validate_geometry(tag));

    // Anything but the exact word center leaves the tail on the right, including left and a
    // capitalised Center.
    for (const char* position : {"left", "Center", "right"}) {
        EXPECT_TRUE(
            resolved(std::string(R"({"id":"j","layoutType":"jewelry","jewelryTailPosition":")") + position + "\"}")
                .tail_on_right)
            << position;
    }
    // With the tail in the centre the flaps lie on both sides of it: 28 + 25 + 28 = 81 mm on an 80
    // mm tag. The widest flap that fits is (80 - 25) / 2 = 27.5.
    EXPECT_EQ(geometry_of(R"({"id":"j","layoutType":"jewelry","jewelryTailPosition":"center"})"),
              "The right jewelry flap ends at 81.0mm on a 80.0mm tag. Reduce the flap width to 27.5mm or less, or set "
              "the tail on the right to free the 25.0mm strap.");
    // With the tail on the right the flaps lie side by side, so 2 * 45 = 90 mm and the limit is 80
    // / 2 = 40.
    EXPECT_EQ(geometry_of(R"({"id":"j","layoutType":"jewelry","jewelryFlapWidth":45})"),
              "The right jewelry flap ends at 90.0mm on a 80.0mm tag. Reduce the flap width to 40.0mm or less.");
    // A flap wider than the tag is refused by the range check first.
    EXPECT_EQ(geometry_of(R"({"id":"j","layoutType":"jewelry","jewelryFlapWidth":81})"),
              "Jewelry flap 81.0mm and tail 25.0mm must each be between 0 and the 80.0mm tag width.");
}

// Names are matched with their case, and a value that is not known falls back to the default
// instead of failing. Numbers are pulled into range: zero columns becomes 1, and line spacing is
// held between 0 and 10.
TEST(LabelPresets, ValuesResolvedExactly) {
    EXPECT_FALSE(resolved(R"({"id":"p","format":"2D"})").qr_code);
    EXPECT_TRUE(resolved(R"({"id":"p","format":"2d"})").qr_code);
    EXPECT_EQ(resolved(R"({"id":"p","layoutType":"roll"})").layout_type, LabelLayoutType::roll);
    EXPECT_EQ(resolved(R"({"id":"p","layoutType":"Roll"})").layout_type, LabelLayoutType::grid);
    EXPECT_EQ(resolved(R"({"id":"p","columns":0})").columns, 1u);
    EXPECT_EQ(resolved(R"({"id":"p","lineSpacingMm":25})").line_spacing_mm, 10);
    EXPECT_EQ(resolved(R"({"id":"p","lineSpacingMm":-3})").line_spacing_mm, 0);
    EXPECT_FALSE(resolved(R"({"id":"p","showCodeText":false})").show_code_text);
    // Unknown line names stay in the list as unknown, in their place, so the other entries keep
    // their positions.
    const LabelConfig named = resolved(R"({"id":"p","lines":["price","Price","barcode","custom_text","x"]})");
    EXPECT_EQ(named.lines,
              (std::vector<LabelLineKind>{LabelLineKind::price, LabelLineKind::unknown, LabelLineKind::barcode,
                                          LabelLineKind::custom_text, LabelLineKind::unknown}));
}

TEST(LabelGeometry, EachRuleWithItsTextInOrder) {
    // A case without a refusal must pass. The limits themselves are allowed: 2 and 300 mm, and 16
    // columns.
    const struct {
        std::string_view preset;
        std::optional<std::string_view> refusal;
    } cases[] = {
        {R"({"id":"p","width":2,"height":300})", std::nullopt},
        {R"({"id":"p","width":1.5})",
         "Label size 1.5x25.0mm is outside the printable range. Width and height must each be between 2mm and 300mm."},
        {R"({"id":"p","height":300.5})",
         "Label size 40.0x300.5mm is outside the printable range. Width and height must each be between 2mm and "
         "300mm."},
        {R"({"id":"p","columns":16})", std::nullopt},
        {R"({"id":"p","columns":17})", "Labels across is 17. It must be between 1 and 16."},
        {R"({"id":"p","linerGapMm":150})",
         "Label gaps are out of range: die-cut gap 150.0mm, column gap 0.0mm. Each must be between 0 and 100mm."},
        {R"({"id":"p","gap":-0.5})",
         "Label gaps are out of range: die-cut gap 2.0mm, column gap -0.5mm. Each must be between 0 and 100mm."},
        // The size answers first when several rules break.
        {R"({"id":"p","width":1,"columns":17,"gap":200})",
         "Label size 1.0x25.0mm is outside the printable range. Width and height must each be between 2mm and 300mm."},
    };
    for (const auto& c : cases) {
        const auto got = geometry_of(c.preset);
        if (c.refusal) {
            // Stops the test when there is no text, since the next line reads it.
            ASSERT_TRUE(got) << c.preset;
            EXPECT_EQ(*got, *c.refusal) << c.preset;
        } else {
            EXPECT_FALSE(got) << c.preset << ": " << got.value_or("");
        }
    }
    LabelConfig nan;
    // NaN compares false with both limits, so a test for too small or too large would let it
    // through; the check has to refuse it all the same.
    nan.width_mm = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(validate_geometry(nan));
    LabelConfig zero;
    // Set directly, because resolving a preset would turn 0 into 1 and this text could not be
    // reached.
    zero.columns = 0;
    EXPECT_EQ(validate_geometry(zero), "Labels across is 0. It must be between 1 and 16.");
}

// One bad element must not hide the good ones. Those skipped here have a value of the wrong type,
// a fraction or negative count, a repeated key, no object at all or no id.
TEST(LabelPresets, StoredArrayElementsThatDoNotReadAreSkipped) {
    const std::string_view stored =
        R"([{"id":"a","width":"40"},
            {"id":"a","columns":2.0},
            {"id":"a","columns":-1},
            {"id":"a","id":"a"},
            7,
            {"name":"no id"},
            {"id":"a","height":30,"name":"mine"},
            {"id":"a","height":40}])";
    // The result has two levels: the outer one says whether the stored text was a readable array,
    // the inner one whether a preset with this id was found.
    auto found = find_preset(stored, "a");
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->height, 30);  // the first that reads; later ones are never used
    // Ids are compared with their case, so this is a readable array without a match.
    auto other = find_preset(stored, "A");
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);

    // The array form holds exactly the 25 values.
    std::string array_form = R"([["x","roll",50)";
    // Three values and 22 nulls make 25.
    for (int i = 0; i < 22; ++i) array_form += ",null";
    array_form += "]]";
    auto as_array = find_preset(array_form, "x");
    ASSERT_TRUE(as_array);
    ASSERT_TRUE(*as_array);
    EXPECT_EQ((*as_array)->width, 50);
    // Too few values make the element unreadable, not the whole array, so the outer result holds
    // and the inner one is empty.
    EXPECT_FALSE(*find_preset(R"([["x","roll",50]])", "x"));

    // Here the outer result itself must be empty. Besides other JSON types, that covers an array
    // cut short, a second value after the first, and empty text.
    for (std::string_view unreadable : {"null", "{}", "\"[]\"", "not json", "[{\"id\":\"a\"}", "[] []", ""}) {
        EXPECT_FALSE(find_preset(unreadable, "a")) << unreadable;
    }
    // An empty array is readable, and blanks around it do no harm; it just has no match.
    auto empty = find_preset(" [ ] ", "a");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
}

// Seven labels at three across fill three rows of three, so 9 - 7 = 2 are blank. Six fill two rows
// exactly, and the hint is left out.
TEST(LabelPrintMessage, BlankPositionsAreExplained) {
    EXPECT_EQ(label_print_message(7, "Shelf Printer", 3, 2),
              "Sent 7 label(s) to Shelf Printer. Check the printer. This design prints 3 across, so the last 2 "
              "label(s) in the row will be blank \u2014 increase copies to fill the row.");
    EXPECT_EQ(label_print_message(6, "Shelf Printer", 3, 0), "Sent 6 label(s) to Shelf Printer. Check the printer.");
}

}  // namespace
}  // namespace plivon::labels
