// What text from data becomes on its way to a printer: controls dropped,
// tabs and line breaks turned into spaces, what no printer font shows
// replaced, and the widths counted on what is printed.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ios>
#include <string>

#include "base/text.hpp"
#include "drivers/escpos.hpp"
#include "drivers/probes.hpp"
#include "support/escpos_bytes.hpp"

namespace plivon::drivers {
namespace {

using namespace test::escpos;

// No byte that could start or feed a printer command: nothing below 0x20,
// no DEL.
bool only_text_bytes(const std::string& s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

TEST(PrinterText, Cases) {
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "Masala Dosa", "Masala Dosa"},
        {"empty", "", ""},
        {"drawer pulse and kick", std::string("Tea\x10\x14\x01\x00\x05\x1Bp\x00\x19", 12) + "\u00fa", "Teap\u00fa"},
        {"reset and cut", std::string("a\x1B@b\x1DV\x01x", 8), "a@bVx"},
        {"every other C0 control", std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x0E\x0F\x1A\x1C\x1D\x1E\x1F", 16),
         ""},
        {"DEL and C1 controls", "a\x7Fx\u009By\u0080\u009F", "axy"},
        {"tab", "Qty\t2", "Qty 2"},
        {"LF", "no onion\nextra hot", "no onion extra hot"},
        {"CR LF is one break", "a\r\nb", "a b"},
        {"lone CR, LF CR, blank line", "a\rb\n\rc\n\nd", "a b  c  d"},
        {"VT, FF, NEL, U+2028, U+2029", "a\x0Bg\x0Ch\u0085i\u2028j\u2029k", "a g h i j k"},
        {"bidi override", "\u202Eabc", "?abc"},
        {"bidi marks and isolates", "\u200E\u200F\u061C\u2066x\u2069", "????x?"},
        {"byte order mark", "\uFEFFTea", "?Tea"},
        {"zero-width space, soft hyphen", "a\u200Bb\u00ADc", "a?b?c"},
        {"noncharacters", "\uFFFF\uFFFE\uFDD0", "???"},
        {"private use", "\uE000", "?"},
        {"emoji beyond the BMP", "Tea \U0001F600\U0001F375", "Tea ??"},
        {"emoji in the BMP and the emoji selector", "\u2615 \u2764\uFE0F", "? \u2764?"},
        {"lone byte", "\xFA", "?"},
        {"cut sequences", "a\xC3 b\xE2\x82 c\xF0\x9F\x98", "a? b? c?"},
        {"overlong and encoded surrogate", "\xC0\xAF \xED\xA0\x80", "?? ???"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "????"},
        {"rupee, Malayalam, Arabic, accents, CJK",
         "\u20B9 \u0D2E\u0D32\u0D2F\u0D3E\u0D33\u0D02 \u0641 Caf\u00E9 \u4E2D",
         "\u20B9 \u0D2E\u0D32\u0D2F\u0D3E\u0D33\u0D02 \u0641 Caf\u00E9 \u4E2D"},
        {"joiners that spell Indic words", "\u0D28\u0D4D\u200D \u0915\u094D\u200C\u0937",
         "\u0D28\u0D4D\u200D \u0915\u094D\u200C\u0937"},
    };
    for (const auto& c : cases) {
        const std::string once = printer_text(c.in);
        EXPECT_EQ(once, c.out) << c.what;
        EXPECT_EQ(printer_text(once), once) << c.what << ": a second pass changes nothing";
        EXPECT_TRUE(base::is_valid_utf8(once)) << c.what;
        // The line operations carry the same text between their own commands.
        EXPECT_EQ(text_bytes(c.in), c.out) << c.what;
        EXPECT_EQ(text_line(c.in), LEFT + c.out + "\n") << c.what;
        EXPECT_EQ(center_line(c.in), CENTER + c.out + "\n") << c.what;
    }
}

TEST(PrinterText, NoCodePointOrByteGetsThroughAsAControl) {
    std::size_t kept = 0;
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string s;
        base::append_utf8(s, cp);
        const std::string out = printer_text(s);
        ASSERT_TRUE(only_text_bytes(out)) << "U+" << std::hex << cp;
        ASSERT_LE(base::utf8_char_count(out), 1u) << "U+" << std::hex << cp;
        if (out == s) ++kept;
    }
    // Most of the BMP's assigned characters print as themselves; nothing
    // beyond it does.
    EXPECT_GT(kept, 50000u);
    EXPECT_LT(kept, 0x10000u);
    for (int b = 0; b < 256; ++b) {
        for (int n : {0, 0x61, 0x80, 0xBF}) {
            std::string s{static_cast<char>(b)};
            if (n != 0) s.push_back(static_cast<char>(n));
            ASSERT_TRUE(only_text_bytes(printer_text(s))) << b << " " << n;
        }
    }
}

TEST(PrinterText, ColumnsCountWhatIsPrinted) {
    const std::string dosa = std::string("Masala Dosa\x1B\x70\x00\x19\xFA\x1D\x56\x01", 19);
    // "Masala Dosap?V" is 14 characters: the column keeps them and pads to 20.
    EXPECT_EQ(pad_column(dosa, 20), "Masala Dosap?V" + std::string(6, ' '));
    EXPECT_EQ(right_align(std::string("\x10\x14"
                                      "5",
                                      3),
                          4),
              "   5");
    EXPECT_EQ(char_count(dosa), 14u);
    EXPECT_EQ(pad_column("a\tb\r\nc", 6), "a b c ");
}

TEST(PrinterText, ProbePaperSizeIsPrintedAsText) {
    const std::string hostile = std::string("58mm\x1B\x70\x00\x19\xFA", 9);
    const std::string out = raster_probe_tickets(hostile);
    EXPECT_NE(out.find(CENTER + "58mmp? / 384 dots\n"), std::string::npos);
    // Apart from that line the tickets are those of a clean paper size.
    EXPECT_EQ(out, raster_probe_tickets("58mmp?"));
}

}  // namespace
}  // namespace plivon::drivers
