#include "drivers/probes.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include "drivers/escpos.hpp"

namespace plivon::drivers {

namespace {

// Full-width grid: a solid row every 8 rows, byte-boundary lines elsewhere.
std::string grid(std::size_t row_bytes, std::size_t height) {
    std::string data;
    data.reserve(row_bytes * height);
    for (std::size_t y = 0; y < height; ++y) data.append(row_bytes, y % 8 == 0 ? '\xFF' : '\x81');
    return data;
}

}  // namespace

Bytes raster_probe_tickets(std::string_view paper_size) {
    const std::size_t C = paper_columns(paper_size);
    const std::size_t D = 12 * C;
    const std::size_t B = D / 8;
    const auto b16 = static_cast<std::uint16_t>(B);
    Bytes out;
    out.reserve(B * 200 + 8192);

    out += esc_init();
    out += center_line("RASTER PROBE 1/2");
    out += center_line(std::string(paper_size) + " / " + std::to_string(D) + " dots");
    out += rule_line(C, '-');
    out += text_line("1. TEXT PATH (raw UTF-8)");
    out += text_line("   EN: Invoice");
    out += text_line("   ML: മലയാളം");
    out += text_line("   AR: فاتورة");
    out += text_line("   (garbage above is expected)");
    out += escpos_feed_lines(3);
    out += text_line("2. GS v 0 small (64x64)");
    out += esc_align(0);
    out += escpos_raster_image(8, 64, std::string(512, '\xFF'));
    out += escpos_feed_lines(2);
    out += text_line("2b. GS v 0 full width (" + std::to_string(D) + "x48, sparse)");
    out += esc_align(0);
    out += escpos_raster_image(b16, 48, grid(B, 48));
    out += escpos_feed_lines(3);
    out += text_line("3. ESC * fallback strip");
    out += esc_align(0);
    out.append("\x1B\x2A\x00\xC0\x00", 5);
    out.append(192, '\xFF');
    out += escpos_feed_lines(3);
    out += text_line("4. Banded " + std::to_string(D) + "x100 (2x50 rows)");
    out += esc_align(0);
    out += escpos_raster_image(b16, 50, grid(B, 50));
    out += escpos_raster_image(b16, 50, grid(B, 50));
    out += escpos_feed_lines(2);
    out += rule_line(C, '-');
    out += center_line("END TICKET 1");
    out += escpos_feed_lines(4);
    out += esc_cut();

    out += esc_init();
    out += center_line("RASTER PROBE 2/2");
    out += text_line("Single-command height ladder.");
    out += text_line("Last block printed = the cap.");
    out += rule_line(C, '-');
    for (std::uint16_t h : {96, 128, 200, 255}) {
        out += text_line(std::to_string(h) + " rows:");
        out += esc_align(0);
        out += escpos_raster_image(b16, h, grid(B, h));
        out += escpos_feed_lines(2);
    }
    out += rule_line(C, '-');
    out += center_line("END TICKET 2");
    out += escpos_feed_lines(4);
    out += esc_cut();
    return out;
}

Bytes code_page_probe_ticket(std::string_view paper_size) {
    const std::size_t C = paper_columns(paper_size);
    Bytes out;
    out.reserve(8192);
    out += esc_init();
    out += center_line("CODE PAGE PROBE (#646)");
    out += rule_line(C, '-');
    out += text_line("Same bytes, every code page.");
    out += text_line("Find the line that reads as");
    out += text_line("Arabic letters. Note its n.");
    out += text_line("Most lines will be noise -");
    out += text_line("that is the expected result.");
    out += rule_line(C, '-');
    for (int n = 0; n <= 63; ++n) {
        out += esc_code_page(static_cast<std::uint8_t>(n));
        out += esc_align(0);
        std::string label = std::to_string(n);
        if (label.size() < 2) label.insert(0, " ");
        out += label + " ";
        for (int c = 0xC1; c <= 0xDA; ++c) out.push_back(static_cast<char>(c));
        out += esc_line_feed();
    }
    out += esc_code_page(0);
    out += esc_init();
    out += rule_line(C, '-');
    out += text_line("If one line shows Arabic:");
    out += text_line("resident font works - no");
    out += text_line("raster needed for Arabic.");
    out += text_line("If none does: raster is");
    out += text_line("required. Either way ML/TA");
    out += text_line("still need raster.");
    out += center_line("END CODE PAGE PROBE");
    out += escpos_feed_lines(4);
    out += esc_cut();
    return out;
}

}  // namespace plivon::drivers
