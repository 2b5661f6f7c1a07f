// TSPL programs byte for byte: the worked designs below are written out
// line by line, as the printer receives them.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drivers/tspl.hpp"

namespace plivon::drivers {
namespace {

// The lines joined with CR LF after each.
std::string program(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (std::string_view l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

LabelConfig roll(double width, double height) {
    LabelConfig c;
    c.layout_type = LabelLayoutType::roll;
    c.width_mm = width;
    c.height_mm = height;
    return c;
}

TEST(TsplGolden, TestLabelFiftyByThirtyAt203Dpi) {
    EXPECT_EQ(build_test_label_program(roll(50, 30), 0, false), program({"SIZE 50.0 mm,30.0 mm",
                                                                         "GAP 2.0 mm,0 mm",
                                                                         "DIRECTION 1",
                                                                         "REFERENCE 0,0",
                                                                         "CLS",
                                                                         "BOX 0,0,399,239,2",
                                                                         "BAR 0,0,16,16",
                                                                         "BAR 384,0,16,16",
                                                                         "BAR 0,224,16,16",
                                                                         "BAR 384,224,16,16",
                                                                         "BAR 40,0,2,12",
                                                                         "BAR 80,0,2,24",
                                                                         "BAR 120,0,2,12",
                                                                         "BAR 160,0,2,24",
                                                                         "BAR 200,0,2,12",
                                                                         "BAR 240,0,2,24",
                                                                         "BAR 280,0,2,12",
                                                                         "BAR 320,0,2,24",
                                                                         "BAR 360,0,2,12",
                                                                         "TEXT 104,28,\"2\",0,1,1,\"50x30.0mm 203dpi\"",
                                                                         "PRINT 1,1"}));
}

TEST(TsplGolden, CalibrationMeasuresTheGapThenPrintsTheTestLabelWithoutGap) {
    const std::string test_label = build_test_label_program(roll(50, 30), 0, true);
    EXPECT_EQ(test_label.find("GAP "), std::string::npos);
    EXPECT_EQ(build_calibration_program(roll(50, 30), 0), program({"SIZE 50.0 mm,30.0 mm", "GAPDETECT"}) + test_label);
    EXPECT_EQ(test_label.substr(0, 22), "SIZE 50.0 mm,30.0 mm\r\n");
}

TEST(TsplGolden, TestLabelAt300Dpi) {
    // 11.81 dots a millimetre: corners of 24 dots, ticks 4 dots thick, and a
    // caption in font "1" doubled (25 target dots: 24 ties with font "3").
    EXPECT_EQ(build_test_label_program(roll(50, 25), 1, false), program({"SIZE 50.0 mm,25.0 mm",
                                                                         "GAP 2.0 mm,0 mm",
                                                                         "DIRECTION 1",
                                                                         "REFERENCE 0,0",
                                                                         "CLS",
                                                                         "BOX 0,0,590,294,2",
                                                                         "BAR 0,0,24,24",
                                                                         "BAR 567,0,24,24",
                                                                         "BAR 0,271,24,24",
                                                                         "BAR 567,271,24,24",
                                                                         "BAR 59,0,4,18",
                                                                         "BAR 118,0,4,35",
                                                                         "BAR 177,0,4,18",
                                                                         "BAR 236,0,4,35",
                                                                         "BAR 295,0,4,18",
                                                                         "BAR 354,0,4,35",
                                                                         "BAR 413,0,4,18",
                                                                         "BAR 472,0,4,35",
                                                                         "BAR 531,0,4,18",
                                                                         "TEXT 167,41,\"1\",0,2,2,\"50x25.0mm 300dpi\"",
                                                                         "PRINT 1,1"}));
}

TEST(TsplGolden, TwoColumnGridJobOfThreeCopies) {
    LabelConfig c;
    c.layout_type = LabelLayoutType::grid;
    c.width_mm = 38;
    c.height_mm = 25;
    c.columns = 2;
    c.column_gap_mm = 2;
    c.liner_gap_mm = 2;
    c.lines = {LabelLineKind::business_name, LabelLineKind::item_name, LabelLineKind::price, LabelLineKind::barcode};
    c.business_name = "Cafe One";
    c.font_size_business_name = c.font_size_item_name = c.font_size_barcode_text = 8;
    c.font_size_price = 9;
    c.barcode_height_percent = 45;
    c.show_code_text = true;
    const LabelJobItem tea{
        .mrp = std::nullopt, .name = "Masala Tea", .barcode = "8906017250049", .base_price = 20, .copies = 3};
    EXPECT_EQ(build_label_program(c, {tea}, 0), program({"SIZE 78.0 mm,25.0 mm",
                                                         "GAP 2.0 mm,0 mm",
                                                         "DIRECTION 1",
                                                         "REFERENCE 0,0",
                                                         "CLS",
                                                         "TEXT 104,15,\"2\",0,1,1,\"Cafe One\"",
                                                         "TEXT 92,35,\"2\",0,1,1,\"Masala Tea\"",
                                                         "TEXT 86,55,\"2\",0,1,1,\"Sale: 20.00\"",
                                                         "BARCODE 0,75,\"128\",90,0,0,2,4,\"8906017250049\"",
                                                         "TEXT 74,165,\"2\",0,1,1,\"8906017250049\"",
                                                         "TEXT 424,15,\"2\",0,1,1,\"Cafe One\"",
                                                         "TEXT 412,35,\"2\",0,1,1,\"Masala Tea\"",
                                                         "TEXT 406,55,\"2\",0,1,1,\"Sale: 20.00\"",
                                                         "BARCODE 320,75,\"128\",90,0,0,2,4,\"8906017250049\"",
                                                         "TEXT 394,165,\"2\",0,1,1,\"8906017250049\"",
                                                         "PRINT 1,1",
                                                         "CLS",
                                                         "TEXT 104,15,\"2\",0,1,1,\"Cafe One\"",
                                                         "TEXT 92,35,\"2\",0,1,1,\"Masala Tea\"",
                                                         "TEXT 86,55,\"2\",0,1,1,\"Sale: 20.00\"",
                                                         "BARCODE 0,75,\"128\",90,0,0,2,4,\"8906017250049\"",
                                                         "TEXT 74,165,\"2\",0,1,1,\"8906017250049\"",
                                                         "PRINT 1,1",
                                                         "CLS"}));
}

TEST(TsplGolden, QrCodeWithQuotesAndBackslashesEscaped) {
    // The item name and the code hold quotes, backslashes and a rupee sign:
    // quotes and backslashes are escaped, the rupee sign prints as "Rs." (as
    // receipts print it), and the code-text band under the QR code stays
    // blank. Centred by the 18 characters printed, an escape pair being one.
    LabelConfig c = roll(50, 30);
    c.lines = {LabelLineKind::item_name, LabelLineKind::barcode};
    c.qr_code = true;
    c.show_code_text = true;
    const LabelJobItem item{.name = "Tea \"Royal\" \\ 5\u20B9", .barcode = "Q\"1\\", .base_price = 5, .copies = 1};
    EXPECT_EQ(build_label_program(c, {item}, 0),
              program({"SIZE 50.0 mm,30.0 mm", "GAP 2.0 mm,0 mm", "DIRECTION 1", "REFERENCE 0,0", "CLS",
                       "TEXT 92,46,\"2\",0,1,1,\"Tea \\\"Royal\\\" \\\\ 5Rs.\"", "QRCODE 150,66,M,4,A,0,\"Q\\\"1\\\\\"",
                       "PRINT 1,1", "CLS"}));
}

TEST(TsplGolden, JewelryTagWithTheTailOnTheRight) {
    LabelConfig c;
    c.layout_type = LabelLayoutType::jewelry;
    c.width_mm = 80;
    c.height_mm = 12;
    c.columns = 1;
    c.flap_width_mm = 28;
    c.tail_width_mm = 25;
    c.tail_on_right = true;
    c.left_flap_lines = {LabelLineKind::item_name, LabelLineKind::price};
    c.right_flap_lines = {LabelLineKind::barcode};
    c.font_size_item_name = 6.5;
    c.font_size_price = c.font_size_compare_price = 8;
    c.show_code_text = true;
    const LabelJobItem ring{.name = "Ring", .barcode = "R1", .base_price = 1500, .copies = 1};
    EXPECT_EQ(build_label_program(c, {ring}, 0),
              program({"SIZE 80.0 mm,12.0 mm", "GAP 2.0 mm,0 mm", "DIRECTION 1", "REFERENCE 0,0", "CLS",
                       "TEXT 96,32,\"1\",0,1,1,\"Ring\"", "TEXT 34,44,\"2\",0,1,1,\"Sale: 1500.00\"",
                       "BARCODE 279,16,\"128\",43,0,0,2,4,\"R1\"", "TEXT 324,60,\"2\",0,1,1,\"R1\"", "PRINT 1,1",
                       "CLS"}));
}

TEST(TsplFonts, ClosestCellHeightWithTiesToTheEarlierFont) {
    const struct {
        double target;
        std::string_view name;
        std::int64_t multiplier, width, height;
    } cases[] = {
        {16.92, "2", 1, 12, 20}, {25.0, "1", 2, 16, 24},  // ties with font "3" x 1
        {50.0, "1", 4, 32, 48},  // ties with "3" x 2 and "5" x 1
        {0.0, "1", 1, 8, 12},    {1000.0, "5", 4, 128, 192}, {std::numeric_limits<double>::quiet_NaN(), "1", 1, 8, 12},
    };
    for (const auto& c : cases) {
        const TsplFont f = choose_tspl_font(c.target);
        EXPECT_EQ(f.name, c.name) << c.target;
        EXPECT_EQ(f.multiplier, c.multiplier) << c.target;
        EXPECT_EQ(f.char_width, c.width) << c.target;
        EXPECT_EQ(f.height, c.height) << c.target;
    }
    // 8 and 9 px at 203 dpi are both font "2", 20 dots.
    EXPECT_NEAR(tspl_text_height_mm(8, 0), 2.5025, 1e-4);
    EXPECT_EQ(tspl_text_height_mm(9, 0), tspl_text_height_mm(8, 0));
}

TEST(TsplNumbers, DotsRoundHalfAwayAndSaturate) {
    EXPECT_EQ(mm_to_dots(40, 0), 320);
    EXPECT_EQ(mm_to_dots(38, 0), 304);
    EXPECT_EQ(mm_to_dots(-1, 0), -8);
    EXPECT_EQ(mm_to_dots(std::numeric_limits<double>::quiet_NaN(), 0), 0);
    EXPECT_EQ(mm_to_dots(1e300, 2), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(mm_to_dots(-1e300, 2), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(dpi_index(203), 0u);
    EXPECT_EQ(dpi_index(300), 1u);
    EXPECT_EQ(dpi_index(600), 2u);
    EXPECT_FALSE(dpi_index(200));
    EXPECT_FALSE(dpi_index(0));
}

TEST(TsplText, OnlyPrintableAsciiSurvivesAndQuotesCannotEndTheString) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"plain", "plain"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\path", "C:\\\\path"},
        {"caf\u00e9 \u20B9 10", "caf  10"},
        {"line\r\nbreak\ttab\x1b!", "linebreaktab!"},
        {"\"\r\nPRINT 1,1\r\nTEXT", "\\\"PRINT 1,1TEXT"},
        {"\xff\xfe broken \x80", " broken "},
        {"\U0001F600", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_tspl_text(c.in), c.out) << c.in;

    // A name that tries to close its string and start a command of its own
    // stays one TEXT argument on one line.
    LabelConfig cfg = roll(50, 30);
    cfg.lines = {LabelLineKind::item_name};
    const LabelJobItem evil{.name = "x\"\r\nPRINT 99\r\n\"", .barcode = "b"};
    const std::string out = build_label_program(cfg, {evil}, 0);
    EXPECT_NE(out.find(",\"x\\\"PRINT 99\\\"\"\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("PRINT 99\r\n"), std::string::npos);
}

LabelConfig lines_config(std::vector<LabelLineKind> lines) {
    LabelConfig c = roll(40, 25);
    c.lines = std::move(lines);
    c.show_code_text = true;
    c.font_size_price = c.font_size_compare_price = 9;
    return c;
}

TEST(TsplLayout, RowsColumnsCopiesAndBlankLabels) {
    // Five labels on three across: two rows, the second of two labels.
    LabelConfig c = lines_config({LabelLineKind::item_name});
    c.columns = 3;
    const std::vector<LabelJobItem> items{{.name = "A", .copies = 2},
                                          {.name = "B", .copies = 0},
                                          {.name = "C", .copies = 2}};
    const std::string out = build_label_program(c, items, 0);
    EXPECT_EQ(out.rfind("SIZE 120.0 mm,25.0 mm", 0), 0u);
    std::size_t prints = 0;
    for (std::size_t p = out.find("PRINT 1,1"); p != std::string::npos; p = out.find("PRINT 1,1", p + 1)) ++prints;
    EXPECT_EQ(prints, 2u);
    std::size_t texts = 0;
    for (std::size_t p = out.find("TEXT "); p != std::string::npos; p = out.find("TEXT ", p + 1)) ++texts;
    EXPECT_EQ(texts, 5u);  // copies 0 prints one label

    // Columns 0 counts as one across.
    LabelConfig zero = lines_config({LabelLineKind::item_name});
    zero.columns = 0;
    const std::string one = build_label_program(zero, {{.name = "A", .copies = 2}}, 0);
    EXPECT_EQ(one.rfind("SIZE 40.0 mm,25.0 mm", 0), 0u);

    // A design with no lines prints blank labels.
    EXPECT_EQ(build_label_program(lines_config({}), {{.name = "A", .copies = 1}}, 0),
              program({"SIZE 40.0 mm,25.0 mm", "GAP 2.0 mm,0 mm", "DIRECTION 1", "REFERENCE 0,0", "CLS", "PRINT 1,1",
                       "CLS"}));
}

TEST(TsplLayout, EmptyLinesCloseUpAndComparePriceFallsBackToSale) {
    LabelConfig c = lines_config({LabelLineKind::business_name, LabelLineKind::compare_price, LabelLineKind::unknown,
                                  LabelLineKind::custom_text});
    const LabelJobItem plain{.name = "X", .barcode = "1", .base_price = 12.5};
    auto elements = layout_label_elements(c.lines, plain, c, 0, 0, 40, 25);
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements[0].text, "Sale: 12.50");
    // One line alone is centred: (25 - 2.5025) / 2.
    EXPECT_NEAR(elements[0].y_mm, (25 - tspl_text_height_mm(9, 0)) / 2, 1e-9);

    LabelJobItem with_mrp = plain;
    with_mrp.mrp = 15;
    EXPECT_EQ(label_line_text(LabelLineKind::compare_price, c, with_mrp), "MRP: 15.00");
    EXPECT_EQ(label_line_text(LabelLineKind::unknown, c, with_mrp), "");
}

TEST(TsplLayout, BarcodeHeightIsClampedAndUnprintableCodesKeepTheirSpace) {
    LabelConfig c = lines_config({LabelLineKind::barcode});
    c.show_code_text = false;
    c.barcode_height_percent = 5;
    EXPECT_DOUBLE_EQ(label_element_height(LabelLineKind::barcode, c, 0, 20), 2.0);
    c.barcode_height_percent = 120;
    EXPECT_DOUBLE_EQ(label_element_height(LabelLineKind::barcode, c, 0, 20), 18.0);
    c.barcode_height_percent = std::numeric_limits<double>::infinity();
    EXPECT_DOUBLE_EQ(label_element_height(LabelLineKind::barcode, c, 0, 20), 9.0);

    // A code of no printable character writes neither the barcode nor its
    // text, but the item name above it sits where it would with the code.
    LabelConfig with_name = lines_config({LabelLineKind::item_name, LabelLineKind::barcode});
    const std::string blank = build_label_program(with_name, {{.name = "N", .barcode = "\u20B9\u20B9"}}, 0);
    const std::string real = build_label_program(with_name, {{.name = "N", .barcode = "12"}}, 0);
    EXPECT_EQ(blank.find("BARCODE"), std::string::npos);
    const auto first_text = [](const std::string& p) {
        return p.substr(p.find("TEXT "), p.find("\r\n", p.find("TEXT ")) - p.find("TEXT "));
    };
    EXPECT_EQ(first_text(blank), first_text(real));
    EXPECT_EQ(blank.find("TEXT ", blank.find("TEXT ") + 1), std::string::npos);
}

TEST(TsplLayout, LineSpacingShrinksToWhatTheLabelHasLeft) {
    LabelConfig c = lines_config({LabelLineKind::item_name, LabelLineKind::price});
    c.height_mm = 6;
    c.line_spacing_mm = 3;
    const LabelJobItem item{.name = "X", .base_price = 1};
    auto e = layout_label_elements(c.lines, item, c, 0, 0, 40, 6);
    ASSERT_EQ(e.size(), 2u);
    const double h = tspl_text_height_mm(8, 0);
    // 6 mm holds the two lines with 0.995 mm to spare: that is the spacing.
    EXPECT_NEAR(e[1].y_mm - e[0].y_mm, h + (6 - 2 * h), 1e-9);
    EXPECT_NEAR(e[0].y_mm, 0, 1e-9);
    // A label already full gets none.
    e = layout_label_elements(c.lines, item, c, 0, 0, 40, 4);
    EXPECT_NEAR(e[1].y_mm - e[0].y_mm, h, 1e-9);
}

TEST(TsplTestLabel, RulerStopsBelowTheRowWidthAndTheRowHasNoLimit) {
    LabelConfig c = roll(38, 25);
    c.columns = 2;
    c.column_gap_mm = 2;
    const std::string two = build_test_label_program(c, 0, false);
    EXPECT_EQ(two.rfind("SIZE 78.0 mm,25.0 mm\r\n", 0), 0u);
    EXPECT_NE(two.find(",\"78x25.0mm 203dpi\""), std::string::npos);

    // 50 mm: the last tick is at 45 mm.
    const std::string fifty = build_test_label_program(roll(50, 25), 0, false);
    EXPECT_NE(fifty.find("BAR 360,0,2,12\r\n"), std::string::npos);
    EXPECT_EQ(fifty.find("BAR 400,0,"), std::string::npos);
    EXPECT_NE(fifty.find("BOX 0,0,399,199,2\r\n"), std::string::npos);

    LabelConfig wide = roll(300, 25);
    wide.columns = 16;
    wide.column_gap_mm = 100;
    EXPECT_EQ(build_test_label_program(wide, 0, false).rfind("SIZE 6300.0 mm,25.0 mm", 0), 0u);
}

// What a 50 mm label can and cannot carry: an item without a barcode has its
// 36-character id as the code, which is twice the label's width even at the
// narrowest module; an EAN-13 fits.
TEST(TsplLayout, ACodeTooWideForTheLabelIsLeftOutAndItsTextCutToFit) {
    LabelConfig c = roll(50, 30);
    c.lines = {LabelLineKind::item_name, LabelLineKind::barcode};
    c.show_code_text = true;
    const std::string id = "3f2a9c1e-7b4d-4e5f-8a6b-0c1d2e3f4a5b";
    const std::string wide = build_label_program(c, {{.name = "Tea", .barcode = id, .id = id}}, 0);
    EXPECT_EQ(wide.find("BARCODE"), std::string::npos) << wide;
    // 400 dots across, 12 a character of font 2: 33 characters of the id.
    EXPECT_NE(wide.find(",\"2\",0,1,1,\"" + id.substr(0, 33) + "\"\r\n"), std::string::npos) << wide;
    EXPECT_NE(wide.find("\"Tea\""), std::string::npos);

    const std::string ean = build_label_program(c, {{.name = "Tea", .barcode = "8906017250049"}}, 0);
    EXPECT_NE(ean.find("BARCODE "), std::string::npos) << ean;
    EXPECT_NE(ean.find("\"8906017250049\"\r\n"), std::string::npos);

    // The width the printer gives a code: digits go two to a symbol.
    const struct {
        std::string_view data;
        std::int64_t modules;
    } widths[] = {{"ABC", 5 * 11 + 13}, {"8906017250049", 10 * 11 + 13},
                  {"12", 3 * 11 + 13},  {"A1234B", 8 * 11 + 13},
                  {"A1", 4 * 11 + 13},  {id, 38 * 11 + 13}};
    for (const auto& w : widths) EXPECT_EQ(code128_width_dots(w.data, 2), 2 * w.modules) << w.data;
}

TEST(TsplLayout, TextOutsideAsciiIsSpelledInAsciiOrNamedByTheItemsId) {
    LabelConfig c = roll(50, 30);
    c.lines = {LabelLineKind::business_name, LabelLineKind::item_name, LabelLineKind::custom_text};
    c.business_name = "\u0915\u0948\u092B\u093C\u0947";  // "कैफ़े"
    // Beside ASCII too: the parts outside it are spelled, not dropped.
    c.custom_text = "Caf\u00E9 \u0926\u093F\u0932\u094D\u0932\u0940 \u20B9";  // "Café दिल्ली ₹"
    const LabelJobItem paneer{.name = "\u092A\u0928\u0940\u0930", .barcode = "1", .id = "item-1"};  // "पनीर"
    EXPECT_EQ(label_line_text(LabelLineKind::item_name, c, paneer), "paneer");
    EXPECT_EQ(label_line_text(LabelLineKind::business_name, c, paneer), "kaife");
    EXPECT_EQ(label_line_text(LabelLineKind::custom_text, c, paneer), "Cafe dilli Rs.");
    const std::string out = build_label_program(c, {paneer}, 0);
    EXPECT_NE(out.find("\"paneer\"\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\"Cafe dilli Rs.\"\r\n"), std::string::npos) << out;

    // Two words with an ASCII space between them: both spelled, none lost.
    const LabelJobItem tikka{.name = "\u092A\u0928\u0940\u0930 \u091F\u093F\u0915\u094D\u0915\u093E", .id = "x"};
    EXPECT_EQ(label_line_text(LabelLineKind::item_name, c, tikka), "paneer tikka");
    const LabelJobItem sign{.name = "Paneer Tikka \u20B9", .id = "x"};
    EXPECT_EQ(label_line_text(LabelLineKind::item_name, c, sign), "Paneer Tikka Rs.");

    // Nothing to spell (pictures): the item's id's first eight characters.
    const LabelJobItem pizza{.name = "\U0001F355\U0001F355", .barcode = "1", .id = "3f2a9c1e-7b4d"};
    EXPECT_EQ(label_line_text(LabelLineKind::item_name, c, pizza), "3f2a9c1e");
    // Pictures beside a blank are nothing readable either.
    EXPECT_EQ(label_line_text(LabelLineKind::item_name, c, {.name = "\U0001F355 \U0001F355", .id = "ab"}), "ab");
    // An empty name stays an empty line.
    EXPECT_EQ(label_line_text(LabelLineKind::item_name, c, {.name = "", .id = "3f2a9c1e-7b4d"}), "");
}

TEST(TsplLayout, EveryTextLineIsCutToItsLabelsWidth) {
    // 50 mm at 203 dpi is 400 dots; the item name's 12-dot font fits 33
    // characters, so a name of 36 is cut there and starts at the edge: a
    // label 6 mm high has no height for a third line of 20 dots.
    LabelConfig c = roll(50, 6);
    c.lines = {LabelLineKind::item_name, LabelLineKind::custom_text};
    c.custom_text = "short";
    const LabelJobItem item{.name = std::string(30, 'a') + " bbbbb", .id = "x"};
    const std::string out = build_label_program(c, {item}, 0);
    EXPECT_NE(out.find(",\"2\",0,1,1,\"" + std::string(30, 'a') + " bb\"\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("TEXT 2,"), std::string::npos) << out;
    EXPECT_EQ(out.find("bbbbb"), std::string::npos) << out;
    // A text that fits is printed whole, centred.
    EXPECT_NE(out.find("TEXT 170,"), std::string::npos) << out;
    EXPECT_NE(out.find("\"short\"\r\n"), std::string::npos) << out;
}

// A name wider than its label goes on to a second line under it, broken
// between words, where the label has the height for one more line; only
// then, and only past that line, is it cut.
TEST(TsplLayout, ALongItemNameTakesTheLabelsFreeSecondLine) {
    LabelConfig c = roll(50, 30);
    c.lines = {LabelLineKind::item_name, LabelLineKind::price};
    const LabelJobItem naan{.name = "Butter Garlic Naan with Extra Cheese and Chilli", .base_price = 60, .id = "x"};
    // Three lines of 20 dots (2.5025 mm) centred on 30 mm: from 89.88 dots.
    EXPECT_EQ(build_label_program(c, {naan}, 0),
              program({"SIZE 50.0 mm,30.0 mm", "GAP 2.0 mm,0 mm", "DIRECTION 1", "REFERENCE 0,0", "CLS",
                       "TEXT 26,90,\"2\",0,1,1,\"Butter Garlic Naan with Extra\"",
                       "TEXT 98,110,\"2\",0,1,1,\"Cheese and Chilli\"", "TEXT 134,130,\"2\",0,1,1,\"Sale: 60.00\"",
                       "PRINT 1,1", "CLS"}));

    // 6 mm holds the two lines of the design and not a third: cut at 33.
    LabelConfig low = c;
    low.height_mm = 6;
    EXPECT_EQ(build_label_program(low, {naan}, 0),
              program({"SIZE 50.0 mm,6.0 mm", "GAP 2.0 mm,0 mm", "DIRECTION 1", "REFERENCE 0,0", "CLS",
                       "TEXT 2,4,\"2\",0,1,1,\"Butter Garlic Naan with Extra Che\"",
                       "TEXT 134,24,\"2\",0,1,1,\"Sale: 60.00\"", "PRINT 1,1", "CLS"}));

    // More than two lines' worth: the second line is cut at the width.
    const LabelJobItem longer{.name = naan.name + ", Mint Chutney on the side", .id = "x"};
    const std::string out = build_label_program(c, {longer}, 0);
    EXPECT_NE(out.find("TEXT 26,90,\"2\",0,1,1,\"Butter Garlic Naan with Extra\"\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("TEXT 2,110,\"2\",0,1,1,\"Cheese and Chilli, Mint Chutney o\"\r\n"), std::string::npos) << out;

    // Other texts are cut as before, room or not.
    LabelConfig custom = c;
    custom.lines = {LabelLineKind::custom_text};
    custom.custom_text = naan.name;
    const std::string cut = build_label_program(custom, {naan}, 0);
    EXPECT_NE(cut.find("\"Butter Garlic Naan with Extra Che\"\r\n"), std::string::npos) << cut;
    EXPECT_EQ(cut.find("Chilli"), std::string::npos) << cut;

    // A jewelry flap is a label of its own: 28 mm holds 28 characters of
    // its 6.5 px font (8 dots each), and the tag has the height.
    LabelConfig tag;
    tag.layout_type = LabelLayoutType::jewelry;
    tag.width_mm = 80;
    tag.height_mm = 12;
    tag.flap_width_mm = 28;
    tag.tail_width_mm = 25;
    tag.tail_on_right = true;
    tag.font_size_item_name = 6.5;
    tag.left_flap_lines = {LabelLineKind::item_name};
    const std::string flap = build_label_program(tag, {{.name = "Gold Chain 22K Hallmarked Rope Design", .id = "x"}},
                                                 0);
    EXPECT_NE(flap.find(",\"1\",0,1,1,\"Gold Chain 22K Hallmarked\"\r\n"), std::string::npos) << flap;
    EXPECT_NE(flap.find(",\"1\",0,1,1,\"Rope Design\"\r\n"), std::string::npos) << flap;
}

}  // namespace
}  // namespace plivon::drivers
