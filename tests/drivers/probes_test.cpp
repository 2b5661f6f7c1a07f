// The probe tickets, checked against the byte layout of each block.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "drivers/probes.hpp"
#include "support/escpos_bytes.hpp"

namespace plivon::drivers {
namespace {

using namespace test::escpos;

// Rebuilds the probe tickets by hand and compares them with what the drivers produce. grid makes
// the expected pixel rows, a solid one every eighth row and only the two edge dots in between, and
// image puts the raster header in front of them. The 58mm test joins these into two whole tickets,
// so a change to any byte, text or feed fails it; the wide paper and code page checks look at
// chosen parts only.
std::string grid(std::size_t row_bytes, std::size_t height) {
    std::string out;
    for (std::size_t y = 0; y < height; ++y) out += std::string(row_bytes, y % 8 == 0 ? '\xFF' : '\x81');
    return out;
}

// Width in bytes and height in rows each go out low byte first with a zero high byte, so neither
// can pass 255. The data must hold row_lo times height bytes, which is not checked here: 48 by 50
// needs 2400.
std::string image(std::uint8_t row_lo, std::uint8_t height, const std::string& data) {
    return std::string("\x1D\x76\x30\x00", 4) + static_cast<char>(row_lo) + '\0' + static_cast<char>(height) + '\0' +
           data;
}

TEST(Probes, RasterProbeAt58mm) {
    const std::string out = raster_probe_tickets("58mm");
    const std::string rule = LEFT + std::string(32, '-') + "\n";
    const std::string feed2("\x1B\x64\x02", 3), feed3("\x1B\x64\x03", 3), feed4("\x1B\x64\x04", 3);
    const std::string cut("\x1D\x56\x01", 3);
    // In the ESC * strip, C0 00 is the column count, 192, and as many FF bytes follow. The 100
    // rows of block 4 are two images of 50, each starting its own grid, so row 50 is solid
    // although row 48 was too.
    const std::string ticket1 = std::string("\x1B\x40", 2) + CENTER + "RASTER PROBE 1/2\n" + CENTER +
                                "58mm / 384 dots\n" + rule + LEFT + "1. TEXT PATH (raw UTF-8)\n" + LEFT +
                                "   EN: Invoice\n" + LEFT + "   ML: \u0D2E\u0D32\u0D2F\u0D3E\u0D33\u0D02\n" + LEFT +
                                "   AR: \u0641\u0627\u062A\u0648\u0631\u0629\n" + LEFT +
                                "   (garbage above is expected)\n" + feed3 + LEFT + "2. GS v 0 small (64x64)\n" + LEFT +
                                image(8, 64, std::string(512, '\xFF')) + feed2 + LEFT +
                                "2b. GS v 0 full width (384x48, sparse)\n" + LEFT + image(48, 48, grid(48, 48)) +
                                feed3 + LEFT + "3. ESC * fallback strip\n" + LEFT +
                                std::string("\x1B\x2A\x00\xC0\x00", 5) + std::string(192, '\xFF') + feed3 + LEFT +
                                "4. Banded 384x100 (2x50 rows)\n" + LEFT + image(48, 50, grid(48, 50)) +
                                image(48, 50, grid(48, 50)) + feed2 + rule + CENTER + "END TICKET 1\n" + feed4 + cut;
    std::string ticket2 = std::string("\x1B\x40", 2) + CENTER + "RASTER PROBE 2/2\n" + LEFT +
                          "Single-command height ladder.\n" + LEFT + "Last block printed = the cap.\n" + rule;
    // 255 is the tallest block whose height still fits the single byte that image takes.
    for (int h : {96, 128, 200, 255}) {
        ticket2 += LEFT;
        ticket2 += std::to_string(h) + " rows:\n";
        ticket2 += LEFT;
        ticket2 += image(48, static_cast<std::uint8_t>(h), grid(48, h));
        ticket2 += feed2;
    }
    ticket2 += rule + CENTER + "END TICKET 2\n" + feed4 + cut;
    // Compared inside EXPECT_TRUE, so a mismatch does not dump both binary streams; the size check
    // below then tells whether the length differs.
    EXPECT_TRUE(out == ticket1 + ticket2);
    EXPECT_EQ(out.size(), ticket1.size() + ticket2.size());
    // 80 mm: 576 dots, 72-byte rows; the paper text is printed as passed.
    const std::string wide = raster_probe_tickets("");
    EXPECT_NE(wide.find(CENTER + " / 576 dots\n"), std::string::npos);
    // 576 dots are 72 bytes a row; of the ladder, only the 96-row step is looked for.
    EXPECT_NE(wide.find(image(72, 96, grid(72, 96))), std::string::npos);
}

TEST(Probes, CodePageProbe) {
    const std::string out = code_page_probe_ticket("80mm");
    std::string sample;
    for (int c = 0xC1; c <= 0xDA; ++c) sample.push_back(static_cast<char>(c));
    const std::string first = std::string("\x1B\x74\x00", 3) + LEFT + " 0 " + sample + "\n";
    const std::string last = std::string("\x1B\x74\x3F", 3) + LEFT + "63 " + sample + "\n";
    // 3 bytes select the table, 3 align left, 3 are the number and its space, 26 the sample C1 to
    // DA, and 1 ends the line.
    EXPECT_EQ(first.size(), 36u);
    const std::size_t at_first = out.find(first);
    const std::size_t at_last = out.find(last);
    ASSERT_NE(at_first, std::string::npos);
    ASSERT_NE(at_last, std::string::npos);
    // Tables 0 to 63 take 36 bytes each with nothing between them, so the last line starts 63 * 36
    // = 2268 bytes after the first.
    EXPECT_EQ(at_last - at_first, 63u * 36u);
    // Back to table 0 and initialised before the closing text.
    EXPECT_EQ(out.substr(at_last + 36, 5), std::string("\x1B\x74\x00\x1B\x40", 5));
    EXPECT_EQ(out.substr(0, 2 + 3 + 23), std::string("\x1B\x40", 2) + CENTER + "CODE PAGE PROBE (#646)\n");
    EXPECT_EQ(out.substr(out.size() - 6), std::string("\x1B\x64\x04\x1D\x56\x01", 6));
}

}  // namespace
}  // namespace plivon::drivers
