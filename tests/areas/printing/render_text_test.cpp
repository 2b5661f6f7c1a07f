// Text from data in the two ticket renderers: rows keep their columns and
// barcodes carry printable text only, whatever the names hold.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "areas/printing/ticket_render.hpp"
#include "support/escpos_bytes.hpp"

namespace plivon::printing {
namespace {

using nlohmann::json;
using namespace test::escpos;

// The item lines of a KOT: between the rule under the heading row and the
// closing rule.
std::string kot_items(const json& items) {
    const std::string all = render_kot_escpos(json{{"paper_size", "58mm"}, {"items", items}});
    const std::string rule = LEFT + std::string(32, '-') + "\n";
    const std::size_t from = all.find(rule, all.find("QTY")) + rule.size();
    return all.substr(from, all.rfind(rule) - from);
}

TEST(PrinterText, KotRowsKeepTheirColumns) {
    const json hostile = {{"qty", 2},
                          {"name", std::string("Dosa\r\n\x1B\x70\x00\x19\xFA", 11)},
                          {"variant", "\u202E\U0001F600"},
                          {"unit_price", 50},
                          {"addons", json::array({std::string("Ghee\x10\x14\x01\x00\x05", 9)})},
                          {"notes", "\x1B@crisp\x1DV\x01\n"}};
    // 4 + 20 + 8 columns: "Dosa p? (\?\?)" is 12 characters.
    EXPECT_EQ(kot_items(json::array({hostile})), "2   Dosa p? (\?\?)" + std::string(8, ' ') + "   50.00\n" +
                                                     std::string(4, ' ') + "+ Ghee\n" + BOLD_ON + "  > @crispV \n" +
                                                     BOLD_OFF);
    // A cancelled line strikes through as many characters as it prints.
    json cancelled = hostile;
    cancelled["cancelled"] = true;
    EXPECT_EQ(kot_items(json::array({cancelled})),
              "2   Dosa p? (\?\?)" + std::string(8, ' ') + "   50.00\r" + std::string(32, '-') + "\n");
}

TEST(PrinterText, ReceiptItemFitsItsCellByWhatIsPrinted) {
    // 21 printed characters fit the 22-character item cell (with one space to
    // spare); the controls must not push the name onto a line of its own.
    const std::string name("Paneer Butter Masala\x1B\x70\x00\x19", 24);
    const std::string out = render_receipt_escpos(
        json{{"items", json::array({{{"name", name}, {"qty", 1}, {"unit_price", 5}, {"item_total", 5}}})}});
    EXPECT_NE(out.find("Paneer Butter Masalap " + std::string("    5.00") + "     1" + "        5.00\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find('\x19'), std::string::npos);
}

TEST(PrinterText, ReceiptBarcodeOnlyForPrintableAscii) {
    const std::string layout = R"({"footer_text": "", "show_barcode": true})";
    const std::string barcode_command("\x1D\x6B\x49", 3);
    EXPECT_NE(render_receipt_escpos(json{{"bill_number", "INV-7"}, {"receipt_layout", layout}}).find(barcode_command),
              std::string::npos);
    for (const std::string& bill :
         {std::string("INV\x1Bp\x00\x19", 7), std::string("INV\x7F"), std::string("\u20B97")}) {
        const std::string out = render_receipt_escpos(json{{"bill_number", bill}, {"receipt_layout", layout}});
        EXPECT_EQ(out.find(barcode_command), std::string::npos) << bill;
        EXPECT_EQ(out.find(std::string("\x1B\x70", 2)), std::string::npos) << bill;
    }
}

}  // namespace
}  // namespace plivon::printing
