// Golden bytes of the ESC/POS layer: every expected stream is spelled out
// byte by byte, never produced by the code under test.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "drivers/escpos.hpp"
#include "support/escpos_bytes.hpp"

namespace plivon::drivers {
namespace {

using namespace test::escpos;

TEST(EscPos, CommandBytes) {
    EXPECT_EQ(esc_bold(true), std::string("\x1B\x45\x01", 3));
    EXPECT_EQ(esc_bold(false), std::string("\x1B\x45\x00", 3));
    EXPECT_EQ(esc_char_size(0x10), std::string("\x1B\x21\x10", 3));
    EXPECT_EQ(esc_cut(), std::string("\x1D\x56\x01", 3));
    EXPECT_EQ(escpos_feed_lines(4), std::string("\x1B\x64\x04", 3));
    EXPECT_EQ(esc_code_page(17), std::string("\x1B\x74\x11", 3));
    EXPECT_EQ(esc_init(), std::string("\x1B\x40", 2));
    EXPECT_EQ(rule_line(32, '='), LEFT + std::string(32, '=') + "\n");
    EXPECT_EQ(text_line(""), LEFT + "\n");
    EXPECT_EQ(center_line("KOT #3"), CENTER + "KOT #3\n");
    // Text goes out as its UTF-8 bytes, unchanged.
    EXPECT_EQ(text_bytes("\u20B9 \u0D2E\u0D32 \u0641"), "\u20B9 \u0D2E\u0D32 \u0641");
}

TEST(EscPos, RasterImageHeaderThenDataUnchanged) {
    const std::string data(512, '\xAB');
    const std::string bytes = escpos_raster_image(8, 64, data);
    ASSERT_EQ(bytes.size(), 520u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x1D\x76\x30\x00\x08\x00\x40\x00", 8));
    EXPECT_EQ(bytes.substr(8), data);
    EXPECT_EQ(escpos_raster_image(0x1234, 0x0102, "").substr(4), std::string("\x34\x12\x02\x01", 4));
}

TEST(EscPos, PadColumnCutsAndPadsByCharacters) {
    EXPECT_EQ(pad_column("QTY", 4), "QTY ");
    EXPECT_EQ(pad_column("abcdefghijklmnopqrstuvwxy", 20), "abcdefghijklmnopqrst");
    EXPECT_EQ(pad_column("", 3), "   ");
    EXPECT_EQ(pad_column("abc", 0), "");
    // Malayalam: six scalar values; a cut at 3 may split a consonant from its sign.
    EXPECT_EQ(pad_column("\u0D2E\u0D32\u0D2F\u0D3E\u0D33\u0D02", 3), "\u0D2E\u0D32\u0D2F");
    EXPECT_EQ(pad_column("\u0641\u0627", 4), "\u0641\u0627  ");
}

TEST(EscPos, PaperColumns) {
    const struct {
        const char* paper;
        std::size_t columns;
    } cases[] = {{"80mm", 48}, {"58mm", 32}, {"57 mm", 32},         {"59mm", 32},   {"60mm", 48},
                 {"", 48},     {"wide", 48}, {"99999999999mm", 48}, {"2 inch", 32}, {"3 1/8in", 48}};
    for (const auto& c : cases) EXPECT_EQ(paper_columns(c.paper), c.columns) << c.paper;
}

}  // namespace
}  // namespace plivon::drivers
