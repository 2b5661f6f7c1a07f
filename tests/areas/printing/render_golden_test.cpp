// Golden bytes of the receipt layout reading and both ticket renderers.
// Every expected stream is spelled out byte by byte from the ticket formats,
// never produced by the code under test.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "areas/printing/receipt_layout.hpp"
#include "areas/printing/ticket_render.hpp"
#include "support/escpos_bytes.hpp"

namespace plivon::printing {
namespace {

using nlohmann::json;
using namespace test::escpos;

// Literal command bytes, written out once for the expectations below.
const std::string LF("\n");

std::string rule(int n, char c) { return LEFT + std::string(n, c) + LF; }
std::string centered(const std::string& t) { return CENTER + t + LF; }
std::string left(const std::string& t) { return LEFT + t + LF; }
std::string spaces(int n) { return std::string(n, ' '); }

// Shows where two byte streams part, with both tails in hex.
::testing::AssertionResult SameBytes(const std::string& expected, const std::string& actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    auto hex = [](const std::string& s, std::size_t from) {
        std::string out;
        char buf[4];
        for (std::size_t i = from; i < s.size() && i < from + 48; ++i) {
            std::snprintf(buf, sizeof buf, "%02X ", static_cast<unsigned char>(s[i]));
            out += buf;
        }
        return out;
    };
    return ::testing::AssertionFailure() << "streams differ at byte " << at << " (expected " << expected.size()
                                         << " bytes, got " << actual.size() << ")\n expected: " << hex(expected, at)
                                         << "\n actual:   " << hex(actual, at);
}

// --- receipt layout ----------------------------------------------------------

TEST(ReceiptLayout, ReadsObjectsAndArraysWithDefaults) {
    const ReceiptLayout defaults;
    for (const char* text : {"{}", "[]", " {} \n"}) {
        auto layout = parse_receipt_layout(text);
        ASSERT_TRUE(layout) << text;
        EXPECT_TRUE(layout->show_table);
        EXPECT_FALSE(layout->show_mrp_column);
        EXPECT_EQ(layout->footer_text, "Thank You... Visit Again !");
    }
    auto mrp = parse_receipt_layout(R"({"show_mrp_column": true, "unknown": [1, {"x": null}]})");
    ASSERT_TRUE(mrp);
    EXPECT_TRUE(mrp->show_mrp_column);
    EXPECT_TRUE(mrp->show_rate_column);
    auto array = parse_receipt_layout("[false, true]");
    ASSERT_TRUE(array);
    EXPECT_FALSE(array->show_business_name);
    EXPECT_TRUE(array->show_outlet_name);
    auto empty_footer = parse_receipt_layout(R"({"footer_text": ""})");
    ASSERT_TRUE(empty_footer);
    EXPECT_EQ(empty_footer->footer_text, "");
    EXPECT_EQ(default_footer_text().size(), 26u);
}

TEST(ReceiptLayout, OneBadFieldFailsTheWholeReading) {
    for (const char* text :
         {R"({"show_barcode": true, "show_phone": null})", R"({"show_table": "false"})",
          R"({"show_table": false, "show_table": true})", R"({"footer_text": 5})", R"({"show_table": 0})", R"({} {})",
          R"({"show_table": false} x)", "", "not json", "\"{}\"", "42"}) {
        EXPECT_FALSE(parse_receipt_layout(text)) << text;
    }
}

// --- KOT renderer -----------------------------------------------------------------

// The fixed frame of a ticket around its banner and item lines.
std::string kot_frame(int w, const std::string& heading, const std::string& head_lines, const std::string& after_rule,
                      const std::string& banner, const std::string& header_row, const std::string& items) {
    return INIT + rule(w, '=') + DOUBLE_H + BOLD_ON + centered(heading) + BOLD_OFF + NORMAL + BOLD_ON + head_lines +
           BOLD_OFF + rule(w, '=') + after_rule + banner + BOLD_ON + header_row + LF + BOLD_OFF + rule(w, '-') + items +
           rule(w, '-') + FEED4 + CUT;
}

std::string header_80() { return "QTY   ITEM" + spaces(29) + "    PRICE"; }
std::string header_58() { return "QTY ITEM" + spaces(16) + "   PRICE"; }

TEST(KotRender, EmptyTicketAt80And58mm) {
    EXPECT_TRUE(SameBytes(kot_frame(48, "KOT #1", centered("Table: -") + centered("Order: -"), "", rule(48, '-'),
                                    header_80(), ""),
                          render_kot_escpos(json::object())));
    EXPECT_TRUE(SameBytes(kot_frame(32, "KOT #1", centered("Table: -") + centered("Order: -"), "", rule(32, '-'),
                                    header_58(), ""),
                          render_kot_escpos(json{{"paper_size", "58mm"}})));
    // Not an object at all: every key takes its default.
    EXPECT_EQ(render_kot_escpos(json::array()), render_kot_escpos(json::object()));
}

TEST(KotRender, RoundsUpdatesAndHeadLines) {
    const std::string round3 = rule(48, '=') + DOUBLE_H + BOLD_ON + centered("ROUND 3") + BOLD_OFF + NORMAL +
                               rule(48, '=');
    const json ticket = {{"batch_number", 3},
                         {"table_name", "Table 7"},
                         {"order_number", "A-12"},
                         {"timestamp", "2024-05-01T12:30:45.123Z"},
                         {"generated_by", "Asha"}};
    EXPECT_TRUE(SameBytes(kot_frame(48, "KOT #3", centered("Table: Table 7") + centered("Order: A-12"),
                                    left("2024-05-01T12:30:45") + left("By: Asha"), round3, header_80(), ""),
                          render_kot_escpos(ticket)));

    json update = ticket;
    update["is_adjustment"] = true;
    update["receipt_layout"] = R"({"show_table": false})";
    update["generated_by"] = "";
    const std::string banner = rule(48, '=') + DOUBLE_H + BOLD_ON + centered("ORDER UPDATE - R3") + BOLD_OFF + NORMAL +
                               rule(48, '=');
    EXPECT_TRUE(SameBytes(kot_frame(48, "KOT #3", centered("Order: A-12"), left("2024-05-01T12:30:45"), banner,
                                    header_80(), ""),
                          render_kot_escpos(update)));

    // Batch 2.0, a negative batch and a layout given as an object count as
    // missing; a number as order number too.
    const json odd = {{"batch_number", 2.0},
                      {"order_number", 12},
                      {"receipt_layout", {{"show_table", false}}},
                      {"timestamp", "short"}};
    EXPECT_TRUE(SameBytes(kot_frame(48, "KOT #1", centered("Table: -") + centered("Order: -"), left("short"),
                                    rule(48, '-'), header_80(), ""),
                          render_kot_escpos(odd)));
    EXPECT_EQ(render_kot_escpos(json{{"batch_number", -2}}), render_kot_escpos(json::object()));
    EXPECT_EQ(render_kot_escpos(json{{"batch_number", 0}}).find("KOT #0") != std::string::npos, true);
}

std::string kot_items(const json& items, const std::string& paper = "80mm") {
    const std::string all = render_kot_escpos(json{{"paper_size", paper}, {"items", items}});
    const std::string empty = render_kot_escpos(json{{"paper_size", paper}});
    // The item lines sit between the rule under the heading row and the last rule.
    const int w = paper == "58mm" ? 32 : 48;
    const std::string tail = rule(w, '-') + FEED4 + CUT;
    const std::size_t start = empty.size() - tail.size();
    return all.substr(start, all.size() - empty.size());
}

TEST(KotRender, ItemLines) {
    // 2 x Paneer Tikka (Full) at 250: 6 + 33 + 9 columns.
    EXPECT_EQ(kot_items(
                  json::array({{{"qty", 2}, {"name", "Paneer Tikka"}, {"variant", "Full"}, {"unit_price", 250}}})),
              "2     Paneer Tikka (Full)" + spaces(14) + "   250.00" + LF);
    // Add-ons (text, object with addon_name, object whose name is not text)
    // and a bold note after them.
    const json with_extras = json::array(
        {{{"qty", 1.5},
          {"name", "Dosa"},
          {"addons",
           json::array(
               {"Extra Cheese", {{"addon_name", "Extra Cheese"}}, {{"name", 5}, {"addon_name", "Skipped"}}, 7})},
          {"notes", "no onion"}}});
    EXPECT_EQ(kot_items(with_extras), "1.5   Dosa" + spaces(29) + spaces(9) + LF + spaces(6) + "+ Extra Cheese" + LF +
                                          spaces(6) + "+ Extra Cheese" + LF + BOLD_ON + "  > no onion" + LF + BOLD_OFF);
    // A cancelled line: its row, CR, one dash per character, LF; no add-ons, no note.
    const std::string row = "2     Soup" + spaces(29) + spaces(9);
    EXPECT_EQ(kot_items(json::array(
                  {{{"qty", 2}, {"name", "Soup"}, {"cancelled", true}, {"addons", {"X"}}, {"notes", "hot"}}})),
              row + "\r" + std::string(48, '-') + LF);
    // Reduced 3 -> 2 prints as changed; 2 -> 3 as an ordinary line.
    EXPECT_EQ(kot_items(json::array({{{"qty", 2}, {"original_qty", 3}, {"name", "Tea"}}})),
              "3->2  Tea [CHG]" + spaces(24) + spaces(9) + LF);
    EXPECT_EQ(kot_items(json::array({{{"qty", 3}, {"original_qty", 2}, {"name", "Tea"}}})),
              "3     Tea" + spaces(30) + spaces(9) + LF);
    // At 32 columns 10->8 takes five columns and a space; a label too long
    // for what is left goes on below, [CHG] with it.
    EXPECT_EQ(kot_items(json::array({{{"qty", 8}, {"original_qty", 10}, {"name", "Butter Chicken Masala"}}}), "58mm"),
              "10->8 Butter Chicken" + spaces(4) + spaces(8) + LF + spaces(4) + "Masala [CHG]" + LF);
    // A text quantity counts as missing; a non-object item prints qty 1 and no name;
    // a price wider than its column is not cut.
    EXPECT_EQ(kot_items(json::array({{{"qty", "2"}, {"name", "Vada"}}, "junk"}), "58mm"),
              "1   Vada" + spaces(16) + spaces(8) + LF + "1   " + spaces(20) + spaces(8) + LF);
    const std::string wide = kot_items(json::array({{{"name", "Thali"}, {"unit_price", 123456.78}}}), "58mm");
    EXPECT_EQ(wide, "1   Thali" + spaces(15) + "123456.78" + LF);
    EXPECT_EQ(wide.size() - 1, 33u);
}

// No digit of a quantity is dropped. A quantity, or a change old->new, too
// wide for its column is printed whole with a space after it, and that
// line's item text is as much shorter, so the price keeps its column and
// the row its width; the text goes on below in the item column as ever.
TEST(KotRender, QuantitiesPrintWhole) {
    const struct {
        const char* what;
        json item;
        std::string at58;  // 4 + 20 + 8 columns
        std::string at80;  // 6 + 33 + 9 columns
    } cases[] = {
        {"12 -> 2",
         {{"qty", 2}, {"original_qty", 12}, {"name", "Paneer Tikka"}, {"unit_price", 250}},
         "12->2 Paneer Tikka [CHG]" + std::string("  250.00") + LF,
         "12->2 Paneer Tikka [CHG]" + spaces(15) + "   250.00" + LF},
        {"100 -> 20",
         {{"qty", 20}, {"original_qty", 100}, {"name", "Dal Makhani"}},
         "100->20 Dal Makhani" + spaces(5) + spaces(8) + LF + spaces(4) + "[CHG]" + LF,
         "100->20 Dal Makhani [CHG]" + spaces(14) + spaces(9) + LF},
        {"3 -> 1 fills the 58 mm column and keeps its space",
         {{"qty", 1}, {"original_qty", 3}, {"name", "Paneer Tikka Masala"}, {"unit_price", 280}},
         "3->1 Paneer Tikka Masala" + std::string("  280.00") + LF + spaces(4) + "[CHG]" + LF,
         "3->1  Paneer Tikka Masala [CHG]" + spaces(8) + "   280.00" + LF},
        {"a quantity of 1,000",
         {{"qty", 1000}, {"name", "Butter Naan"}, {"unit_price", 40}},
         "1000 Butter Naan" + spaces(8) + "   40.00" + LF,
         "1000  Butter Naan" + spaces(22) + "    40.00" + LF},
        {"1,000 -> 10, whose first word starts on the next line at 58 mm",
         {{"qty", 10}, {"original_qty", 1000}, {"name", "Thiruvananthapuram Meals"}},
         "1000->10 " + spaces(15) + spaces(8) + LF + spaces(4) + "Thiruvananthapuram" + LF + spaces(4) + "Meals [CHG]" +
             LF,
         "1000->10 Thiruvananthapuram Meals [CHG]" + spaces(9) + LF},
        {"a fractional quantity",
         {{"qty", 12.5}, {"name", "Lassi"}},
         "12.5 Lassi" + spaces(14) + spaces(8) + LF,
         "12.5  Lassi" + spaces(28) + spaces(9) + LF},
        {"a fractional change",
         {{"qty", 1.5}, {"original_qty", 2.5}, {"name", "Chicken Biryani Family Pack"}},
         "2.5->1.5 Chicken Biryani" + spaces(8) + LF + spaces(4) + "Family Pack [CHG]" + LF,
         "2.5->1.5 Chicken Biryani Family Pack" + spaces(3) + spaces(9) + LF + spaces(6) + "[CHG]" + LF},
        {"a cancelled line of 1,000, struck through at its full width",
         {{"qty", 1000}, {"name", "Tea"}, {"cancelled", true}},
         "1000 Tea" + spaces(16) + spaces(8) + "\r" + std::string(32, '-') + LF,
         "1000  Tea" + spaces(30) + spaces(9) + "\r" + std::string(48, '-') + LF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kot_items(json::array({c.item}), "58mm"), c.at58) << c.what;
        EXPECT_EQ(kot_items(json::array({c.item}), "80mm"), c.at80) << c.what;
    }
}

TEST(KotRender, ControlBytesAndLongNamesStayInTheirColumns) {
    // ESC is dropped and its "@" printed: one word of 501 characters, cut
    // into lines of the column's 33.
    const std::string name(500, 'N');
    const std::string out = kot_items(json::array({{{"name", name + "\x1B\x40"}, {"qty", 1}}}));
    std::string expected = "1     " + std::string(33, 'N') + spaces(9) + LF;
    for (int k = 1; k < 15; ++k) expected += spaces(6) + std::string(33, 'N') + LF;
    expected += spaces(6) + std::string(5, 'N') + "@" + LF;
    EXPECT_EQ(out, expected);
}

// A dish name longer than its column goes on in that column on the lines
// below, broken between words; the quantity and the price stay on its first
// line. Names that fit keep their one row (the tests above).
TEST(KotRender, LongItemTextsContinueInTheirColumn) {
    const std::string naan = "Butter Garlic Naan with Extra Cheese and Chilli";
    const json plain = json::array({{{"qty", 2},
                                     {"name", naan},
                                     {"unit_price", 60},
                                     {"addons", json::array({"Extra Butter"})},
                                     {"notes", "well done"}}});
    const std::string extras_48 = spaces(6) + "+ Extra Butter" + LF + BOLD_ON + "  > well done" + LF + BOLD_OFF;
    const std::string extras_32 = spaces(4) + "+ Extra Butter" + LF + BOLD_ON + "  > well done" + LF + BOLD_OFF;
    // 48 columns: 6 + 33 + 9.
    EXPECT_EQ(kot_items(plain), "2     Butter Garlic Naan with Extra" + spaces(4) + "    60.00" + LF + spaces(6) +
                                    "Cheese and Chilli" + LF + extras_48);
    // 32 columns: 4 + 20 + 8.
    EXPECT_EQ(kot_items(plain, "58mm"), "2   Butter Garlic Naan" + spaces(2) + "   60.00" + LF + spaces(4) +
                                            "with Extra Cheese" + LF + spaces(4) + "and Chilli" + LF + extras_32);

    // A reduced quantity: [CHG] ends the text, wherever that falls.
    const json changed = json::array({{{"qty", 2}, {"original_qty", 3}, {"name", naan}}});
    EXPECT_EQ(kot_items(changed), "3->2  Butter Garlic Naan with Extra" + spaces(4) + spaces(9) + LF + spaces(6) +
                                      "Cheese and Chilli [CHG]" + LF);
    EXPECT_EQ(kot_items(changed, "58mm"), "3->2 Butter Garlic Naan" + spaces(1) + spaces(8) + LF + spaces(4) +
                                              "with Extra Cheese" + LF + spaces(4) + "and Chilli [CHG]" + LF);

    // A cancelled line: every line of it struck through.
    const json cancelled = json::array({{{"qty", 1}, {"name", naan}, {"cancelled", true}, {"unit_price", 60}}});
    EXPECT_EQ(kot_items(cancelled), "1     Butter Garlic Naan with Extra" + spaces(4) + "    60.00" + "\r" +
                                        std::string(48, '-') + LF + spaces(6) + "Cheese and Chilli" + "\r" +
                                        std::string(23, '-') + LF);
    EXPECT_EQ(kot_items(cancelled, "58mm"), "1   Butter Garlic Naan" + spaces(2) + "   60.00" + "\r" +
                                                std::string(32, '-') + LF + spaces(4) + "with Extra Cheese" + "\r" +
                                                std::string(21, '-') + LF + spaces(4) + "and Chilli" + "\r" +
                                                std::string(14, '-') + LF);

    // The variant belongs to the text; a name of exactly the column's width
    // is its first line.
    EXPECT_EQ(kot_items(json::array({{{"name", "Paneer Butter Masala"}, {"variant", "Half Plate with Extra Gravy"}}}),
                        "58mm"),
              "1   Paneer Butter Masala" + spaces(8) + LF + spaces(4) + "(Half Plate with" + LF + spaces(4) +
                  "Extra Gravy)" + LF);
}

// Columns count what is drawn: a printer in its code table gets the name
// spelled in ASCII letters, broken on that spelling; one set for non-Latin
// text gets the script, counted by its characters.
TEST(KotRender, LongNamesOfOtherScriptsBreakOnWhatIsPrinted) {
    const json items = json::array(
        {{{"qty", 1},
          // शाही पनीर और बटर नान के साथ
          {"name",
           "\u0936\u093E\u0939\u0940 \u092A\u0928\u0940\u0930 \u0914\u0930 \u092C\u091F\u0930 "
           "\u0928\u093E\u0928 \u0915\u0947 \u0938\u093E\u0925"},
          {"unit_price", 320}}});
    EXPECT_EQ(kot_items(items, "58mm"),
              "1   shahi paneer aur" + spaces(4) + "  320.00" + LF + spaces(4) + "batar nan ke sath" + LF);
    const std::string utf8 = render_kot_escpos(
        json{{"paper_size", "58mm"}, {"receipt_layout", R"({"non_latin_text": true})"}, {"items", items}});
    // 20 scalar values on the first line, the rest under it.
    EXPECT_NE(utf8.find("1   \u0936\u093E\u0939\u0940 \u092A\u0928\u0940\u0930 \u0914\u0930 "
                        "\u092C\u091F\u0930 \u0928\u093E\u0928" +
                        std::string("  320.00") + LF + spaces(4) + "\u0915\u0947 \u0938\u093E\u0925" + LF),
              std::string::npos)
        << utf8;
}

// --- receipt renderer --------------------------------------------------------------

std::string summary(int w, const std::string& label, const std::string& amount) {
    const int l = w - 12;
    std::string padded = label.substr(0, l);
    padded += spaces(l - static_cast<int>(padded.size()));
    return padded + spaces(12 - static_cast<int>(amount.size())) + amount + LF;
}

TEST(ReceiptRender, EmptyTicketAt48Columns) {
    const std::string expected = INIT + LF + BOLD_ON + left("Bill: -") + BOLD_OFF + left("Table: Takeaway") + LF +
                                 rule(48, '-') + BOLD_ON + "ITEM" + spaces(18) + "    RATE" + "   QTY" +
                                 "      AMOUNT" + LF + BOLD_OFF + rule(48, '-') + rule(48, '-') +
                                 summary(48, "Subtotal", "0.00") + rule(48, '-') + BOLD_ON + DOUBLE_H +
                                 summary(48, "TOTAL", "0.00") + NORMAL + BOLD_OFF +
                                 centered("Thank You... Visit Again !") + FEED4 + CUT;
    EXPECT_TRUE(SameBytes(expected, render_receipt_escpos(json::object())));
}

TEST(ReceiptRender, FullReceiptAt32Columns) {
    const json ticket = {
        {"paper_size", "58mm"},
        {"receipt_layout", R"({"show_discount_row": true, "show_tax_rate_row": true})"},
        {"gstin", "29ABCDE1234F1Z5"},
        {"business_name", "Cafe"},
        {"outlet_name", "MG Road"},
        {"address", "1 Main St"},
        {"phone", "98450"},
        {"fssai", "F-1"},
        {"bill_number", "B-7"},
        {"table_name", ""},
        {"timestamp", "15/03/2025 14:05"},
        {"cashier", "Ravi"},
        {"tax_breakdown", {{"5", 10}, {"12", 24}, {"18", 0.01}, {"x", "bad"}}},
        {"items", json::array({{{"qty", 1}, {"name", "Tea"}, {"unit_price", 20}, {"item_total", 20}, {"tax_rate", 5}},
                               {{"qty", 1}, {"name", "Tea"}, {"unit_price", 20}, {"item_total", 20}, {"tax_rate", 5}},
                               {{"qty", 2},
                                {"name", "Dosa"},
                                {"variant", "Ghee"},
                                {"unit_price", 100},
                                {"item_total", 180},
                                {"notes", "crisp"}}})},
        {"subtotal", 220},
        {"discount_amount", 20},
        {"total_amount", 234},
    };
    const std::string expected = INIT + centered("TAX INVOICE") + DOUBLE_H + BOLD_ON + centered("Cafe") + BOLD_OFF +
                                 NORMAL + centered("MG Road") + centered("1 Main St") + centered("Phone: 98450") +
                                 centered("GSTIN: 29ABCDE1234F1Z5") + centered("FSSAI No: F-1") + LF + BOLD_ON +
                                 left("Bill: B-7") + BOLD_OFF + left("Table: Takeaway") +
                                 left("Date : 15/03/2025 14:05") + left("Cashier : Ravi") + LF + rule(32, '-') +
                                 BOLD_ON + "ITEM" + spaces(10) + "  RATE" + " QTY" + "  AMOUNT" + LF + BOLD_OFF +
                                 rule(32, '-') +
        // Two equal Tea lines add up; the detail line shows the GST rate.
                                 "Tea" + spaces(11) + " 20.00" + "   2" + "   40.00" + LF + "  GST%: 5.00%" + LF +
        // "Dosa (Ghee)" is 11 characters, within N - 1 = 13.
                                 "Dosa (Ghee)" + spaces(3) + "100.00" + "   2" + "  180.00" + LF + "  > crisp" + LF +
                                 "  Disc: 20.00" + LF + rule(32, '-') + summary(32, "Subtotal", "220.00") +
                                 summary(32, "Discount", "-20.00") + summary(32, "CGST @ 6.0%", "12.00") +
                                 summary(32, "SGST @ 6.0%", "12.00") + summary(32, "CGST @ 2.5%", "5.00") +
                                 summary(32, "SGST @ 2.5%", "5.00") + rule(32, '-') + BOLD_ON + DOUBLE_H +
                                 summary(32, "TOTAL", "234.00") + NORMAL + BOLD_OFF + rule(32, '-') + BOLD_ON +
                                 centered("You Saved") + centered("Rs. 20.00") + BOLD_OFF + rule(32, '-') +
                                 centered("Thank You... Visit Again !") + FEED4 + CUT;
    EXPECT_TRUE(SameBytes(expected, render_receipt_escpos(ticket)));
}

// The bytes from the rule above the summary to the footer.
std::string summary_block(const json& extra) {
    json ticket = {{"receipt_layout", R"({"footer_text": ""})"}};
    ticket.update(extra);
    const std::string out = render_receipt_escpos(ticket);
    const std::string header_end = BOLD_OFF + rule(48, '-') + rule(48, '-');
    const std::size_t from = out.find(header_end) + header_end.size();
    return out.substr(from, out.size() - from - (FEED4 + CUT).size());
}

TEST(ReceiptRender, TaxRowsAndTotals) {
    const std::string total_block = rule(48, '-') + BOLD_ON + DOUBLE_H + summary(48, "TOTAL", "0.00") + NORMAL +
                                    BOLD_OFF;
    // Other regimes print one row per key; unreadable keys split at 0.0%.
    EXPECT_EQ(summary_block({{"tax_regime", ""}, {"tax_breakdown", {{"5", 10}}}}),
              summary(48, "Subtotal", "0.00") + summary(48, "Tax (5)", "10.00") + total_block);
    EXPECT_EQ(summary_block({{"tax_breakdown", {{"18%", 36}, {"GST", 3}}}}),
              summary(48, "Subtotal", "0.00") + summary(48, "CGST @ 9.0%", "18.00") +
                  summary(48, "SGST @ 9.0%", "18.00") + summary(48, "CGST @ 0.0%", "1.50") +
                  summary(48, "SGST @ 0.0%", "1.50") + total_block);
    // The halves add up to the tax: CGST rounded to the paisa, SGST the rest.
    EXPECT_EQ(summary_block({{"tax_breakdown", {{"5", 0.05}, {"12", 10.01}}}}),
              summary(48, "Subtotal", "0.00") + summary(48, "CGST @ 6.0%", "5.01") +
                  summary(48, "SGST @ 6.0%", "5.00") + summary(48, "CGST @ 2.5%", "0.03") +
                  summary(48, "SGST @ 2.5%", "0.02") + total_block);
    // disable_item_wise_tax hides the subtotal and tax rows, not the discount
    // and total; a text "true" does not hide them.
    EXPECT_EQ(summary_block(
                  {{"disable_item_wise_tax", true}, {"discount_amount", 0.01}, {"tax_breakdown", {{"5", 10}}}}),
              summary(48, "Discount", "-0.01") + total_block);
    EXPECT_EQ(summary_block({{"disable_item_wise_tax", "true"}}), summary(48, "Subtotal", "0.00") + total_block);
    // A discount of 0.02 also prints the savings box.
    EXPECT_EQ(summary_block({{"discount_amount", 0.02}, {"currency_symbol", "Rs"}}),
              summary(48, "Subtotal", "0.00") + summary(48, "Discount", "-0.02") + total_block + rule(48, '-') +
                  BOLD_ON + centered("You Saved") + centered("Rs 0.02") + BOLD_OFF + rule(48, '-'));
}

TEST(ReceiptRender, BarcodeAndQrBytes) {
    const std::string total_block = summary(48, "Subtotal", "0.00") + rule(48, '-') + BOLD_ON + DOUBLE_H +
                                    summary(48, "TOTAL", "0.00") + NORMAL + BOLD_OFF;
    const std::string barcode = CENTER + std::string("\x1D\x68\x50\x1D\x77\x02\x1D\x6B\x49\x05", 10) + "{B" + "B12" +
                                LF + LF;
    const std::string qr_head = CENTER + std::string("\x1D\x28\x6B\x04\x00\x31\x41\x32\x00", 9) +
                                std::string("\x1D\x28\x6B\x03\x00\x31\x43\x04", 8) +
                                std::string("\x1D\x28\x6B\x03\x00\x31\x45\x30", 8);
    const std::string qr_tail = std::string("\x1D\x28\x6B\x03\x00\x31\x51\x30", 8) + LF + LF;
    const auto with = [](const std::string& layout) { return R"({"footer_text": "", )" + layout + "}"; };
    EXPECT_EQ(summary_block({{"bill_number", "B12"}, {"receipt_layout", with(R"("show_barcode": true)")}}),
              total_block + barcode);
    EXPECT_EQ(summary_block({{"bill_number", "B12"}, {"receipt_layout", with(R"("show_qrcode": true)")}}),
              total_block + qr_head + std::string("\x1D\x28\x6B\x06\x00\x31\x50\x30", 8) + "B12" + qr_tail);
    EXPECT_EQ(summary_block({{"bill_number", "B12"},
                             {"zatca_qr_code", "QRDATA"},
                             {"receipt_layout", with(R"("show_barcode": true, "show_qrcode": true)")}}),
              total_block + barcode + qr_head + std::string("\x1D\x28\x6B\x09\x00\x31\x50\x30", 8) + "QRDATA" +
                  qr_tail);
    // No bill number: neither symbol, whatever else is there.
    EXPECT_EQ(summary_block({{"zatca_qr_code", "QRDATA"},
                             {"receipt_layout", with(R"("show_barcode": true, "show_qrcode": true)")}}),
              total_block);
    // Data CODE128 cannot carry is left off (the QR code still prints).
    const std::string long_bill(254, '7');
    EXPECT_EQ(summary_block({{"bill_number", long_bill}, {"receipt_layout", with(R"("show_barcode": true)")}}),
              total_block);
    EXPECT_EQ(summary_block({{"bill_number", "A{C"}, {"receipt_layout", with(R"("show_barcode": true)")}}),
              total_block);
    const std::string max_bill(253, '7');
    EXPECT_NE(summary_block({{"bill_number", max_bill}, {"receipt_layout", with(R"("show_barcode": true)")}}),
              total_block);
}

TEST(ReceiptRender, ItemCellsAndColumns) {
    // MRP column on at 32 columns: item width 8 and the header in 8, 6, 6, 4, 8.
    const std::string out = render_receipt_escpos(
        json{{"paper_size", "58mm"}, {"receipt_layout", R"({"show_mrp_column": true})"}});
    EXPECT_NE(out.find(BOLD_ON + "ITEM" + spaces(4) + "   MRP" + "  RATE" + " QTY" + "  AMOUNT" + LF),
              std::string::npos);
    // QTY hidden (an unknown key beside it is ignored): the item column grows by 6.
    const std::string no_qty = render_receipt_escpos(
        json{{"receipt_layout", R"({"show_qty_column": false, "extra": 1})"},
             {"items", json::array({{{"name", std::string(27, 'x')}, {"qty", 2}}})}});
    EXPECT_NE(no_qty.find(BOLD_ON + "ITEM" + spaces(24) + "    RATE" + "      AMOUNT" + LF), std::string::npos);
    EXPECT_NE(no_qty.find(std::string(27, 'x') + " " + "    0.00" + "        0.00" + LF), std::string::npos);
    // An item text of N characters gets a line of its own above a blank cell.
    const std::string own_line = render_receipt_escpos(json{
        {"items", json::array({{{"name", std::string(22, 'y')}, {"qty", 1}, {"unit_price", 5}, {"item_total", 5}}})}});
    EXPECT_NE(own_line.find(left(std::string(22, 'y')) + spaces(22) + "    5.00" + "     1" + "        5.00" + LF),
              std::string::npos);
    // Different notes keep equal dishes apart.
    const std::string apart = render_receipt_escpos(
        json{{"items", json::array({{{"name", "Tea"}, {"notes", "a"}}, {{"name", "Tea"}, {"notes", "b"}}})}});
    EXPECT_NE(apart.find("  > a\n"), std::string::npos);
    EXPECT_NE(apart.find("  > b\n"), std::string::npos);
}

// --- text for a printer in its factory code table ----------------------------

// A bill with the rupee sign (the savings box), a Devanagari name and a
// 36-character name, at both widths. Left in its code table the printer gets
// ASCII only, other scripts spelled in ASCII letters: one byte and one column
// per drawn character, so every row keeps its width; set for non-Latin text it
// gets the UTF-8 text.
json mixed_script_ticket(const char* paper, const std::string& layout) {
    return json{{"paper_size", paper},
                {"receipt_layout", layout},
                {"business_name", "\u0915\u0948\u092B\u093C\u0947 Caf\u00E9"},  // "कैफ़े Café"
                {"bill_number", "B-9"},
                {"items",
                 json::array({{{"name", "\u091A\u093E\u092F"},  // "चाय", 3 scalars
                               {"qty", 2},
                               {"unit_price", 15},
                               {"item_total", 30}},
                              {{"name", std::string(36, 'n')}, {"qty", 1}, {"unit_price", 70}, {"item_total", 70}}})},
                {"subtotal", 100},
                {"discount_amount", 10},
                {"total_amount", 90}};
}

TEST(ReceiptRender, CodeTablePrintersGetAsciiThatKeepsTheColumns) {
    const std::string layout = R"({"footer_text": "\u0927\u0928\u094D\u092F\u0935\u093E\u0926 \u20B9"})";
    const auto body = [&](int w, const std::string& item_header, const std::string& tea, const std::string& long_name,
                          const std::string& long_row) {
        return INIT + DOUBLE_H + BOLD_ON + centered("kaife Cafe") + BOLD_OFF + NORMAL + LF + BOLD_ON +
               left("Bill: B-9") + BOLD_OFF + left("Table: Takeaway") + LF + rule(w, '-') + BOLD_ON + item_header + LF +
               BOLD_OFF + rule(w, '-') + tea + long_name + long_row + rule(w, '-') + summary(w, "Subtotal", "100.00") +
               summary(w, "Discount", "-10.00") + rule(w, '-') + BOLD_ON + DOUBLE_H + summary(w, "TOTAL", "90.00") +
               NORMAL + BOLD_OFF + rule(w, '-') + BOLD_ON + centered("You Saved") + centered("Rs. 10.00") + BOLD_OFF +
               rule(w, '-') + centered("dhanyavad Rs.") + FEED4 + CUT;
    };
    // 32 columns: item 14, rate 6, qty 4, amount 8.
    const std::string at32 = body(32, "ITEM" + spaces(10) + "  RATE" + " QTY" + "  AMOUNT",
                                  "chay" + spaces(10) + " 15.00" + "   2" + "   30.00" + LF,
                                  // A word longer than the paper is cut across two lines.
                                  left(std::string(32, 'n')) + left(std::string(4, 'n')),
                                  spaces(14) + " 70.00" + "   1" + "   70.00" + LF);
    EXPECT_TRUE(SameBytes(at32, render_receipt_escpos(mixed_script_ticket("58mm", layout))));
    // 48 columns: item 22, rate 8, qty 6, amount 12.
    const std::string at48 = body(48, "ITEM" + spaces(18) + "    RATE" + "   QTY" + "      AMOUNT",
                                  "chay" + spaces(18) + "   15.00" + "     2" + "       30.00" + LF,
                                  left(std::string(36, 'n')), spaces(22) + "   70.00" + "     1" + "       70.00" + LF);
    const std::string printed = render_receipt_escpos(mixed_script_ticket("80mm", layout));
    EXPECT_TRUE(SameBytes(at48, printed));
    for (const char c : printed) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << "a byte outside ASCII";
}

TEST(ReceiptRender, NonLatinPrintersGetTheTextAsItIs) {
    const std::string out = render_receipt_escpos(
        mixed_script_ticket("58mm", R"({"footer_text": "", "non_latin_text": true})"));
    EXPECT_NE(out.find(centered("\u0915\u0948\u092B\u093C\u0947 Caf\u00E9")), std::string::npos);
    // The name counts its three scalar values in its cell of 14.
    EXPECT_NE(out.find("\u091A\u093E\u092F" + spaces(11) + " 15.00"), std::string::npos);
    EXPECT_NE(out.find(centered("\u20B9 10.00")), std::string::npos);
    EXPECT_EQ(out.find("Rs."), std::string::npos);
}

TEST(KotRender, CodeTablePrintersGetAsciiToo) {
    const json items = json::array(
        {{{"qty", 1}, {"name", "\u091A\u093E\u092F \u20B9"}, {"addons", json::array({"\u0918\u0940"})}}});
    const std::string ascii = render_kot_escpos(
        json{{"paper_size", "58mm"}, {"table_name", "\u0967"}, {"items", items}});
    EXPECT_NE(ascii.find(centered("Table: 1")), std::string::npos);  // the Devanagari digit one
    // 4 + 20 + 8 columns: "chay Rs." is 8 characters, the price column blank.
    EXPECT_NE(ascii.find("1   chay Rs." + spaces(12 + 8) + "\n"), std::string::npos) << ascii;
    EXPECT_NE(ascii.find(spaces(4) + "+ ghi\n"), std::string::npos);
    const std::string utf8 = render_kot_escpos(
        json{{"paper_size", "58mm"}, {"receipt_layout", R"({"non_latin_text": true})"}, {"items", items}});
    EXPECT_NE(utf8.find("\u091A\u093E\u092F \u20B9"), std::string::npos);
}

// Dish names of three scripts on a kitchen printer in its code table, at both
// widths: each is spelled in ASCII letters the cook can read, one column per
// letter, and the rows keep their widths.
TEST(KotRender, CodeTablePrintersSpellDishNamesOfOtherScripts) {
    const json items = json::array({
        {{"qty", 2}, {"name", "\u092A\u0928\u0940\u0930 \u091F\u093F\u0915\u094D\u0915\u093E"}},  // पनीर टिक्का
        {{"qty", 1},
         {"name", "\u0BAE\u0B9A\u0BBE\u0BB2\u0BBE \u0BA4\u0BCB\u0B9A\u0BC8"},
         {"unit_price", 80}},  // மசாலா தோசை
        {{"qty", 1}, {"name", "Cr\u00E8me br\u00FBl\u00E9e"}, {"notes", "\u0915\u092E \u0924\u0940\u0916\u093E"}},
    });
    const auto kot = [&](const char* paper) {
        return render_kot_escpos(json{{"paper_size", paper}, {"table_name", "T1"}, {"items", items}});
    };
    // 32 columns: qty 4, item 20, price 8.
    const std::string at32 = kot("58mm");
    EXPECT_NE(at32.find("2   paneer tikka" + spaces(8) + spaces(8) + LF), std::string::npos) << at32;
    EXPECT_NE(at32.find("1   masala thosai" + spaces(7) + "   80.00" + LF), std::string::npos) << at32;
    EXPECT_NE(at32.find("1   Creme brulee" + spaces(8) + spaces(8) + LF), std::string::npos) << at32;
    EXPECT_NE(at32.find(BOLD_ON + "  > kam teekha" + LF), std::string::npos) << at32;
    // 48 columns: qty 6, item 33, price 9.
    const std::string at48 = kot("80mm");
    EXPECT_NE(at48.find("2     paneer tikka" + spaces(21) + spaces(9) + LF), std::string::npos) << at48;
    EXPECT_NE(at48.find("1     masala thosai" + spaces(20) + "    80.00" + LF), std::string::npos) << at48;
    EXPECT_NE(at48.find("1     Creme brulee" + spaces(21) + spaces(9) + LF), std::string::npos) << at48;
    for (const std::string* out : {&at32, &at48}) {
        EXPECT_EQ(out->find('?'), std::string::npos) << "a question mark where a spelling exists";
        for (const char c : *out) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << "a byte outside ASCII";
    }
    // Only what has no spelling is a question mark, one column of it.
    const std::string pictures = render_kot_escpos(
        json{{"paper_size", "58mm"}, {"items", json::array({{{"qty", 1}, {"name", "Tea \U0001F375 \u2615"}}})}});
    EXPECT_NE(pictures.find("1   Tea ? ?" + spaces(13) + spaces(8) + LF), std::string::npos) << pictures;
}

// On 58 mm paper a receipt's long texts are broken at their words within the
// 32 columns, not left to the printer's wrap in the middle of a word.
TEST(ReceiptRender, LongAddressesAndItemNamesWrapAtWordsWithinThePaper) {
    const std::string address = "12 Temple Street, Fort Kochi 682001";  // 35 characters
    const std::string dish = "Chicken Tikka Masala with Garlic Naan and Raita Bowl";  // 52 characters
    const auto receipt = [&](const char* paper) {
        return render_receipt_escpos(
            json{{"paper_size", paper},
                 {"address", address},
                 {"receipt_layout", R"({"show_address": true})"},
                 {"items", json::array({{{"name", dish}, {"qty", 1}, {"unit_price", 250}, {"item_total", 250}}})}});
    };
    const std::string at32 = receipt("58mm");
    EXPECT_NE(at32.find(centered("12 Temple Street, Fort Kochi") + centered("682001")), std::string::npos) << at32;
    EXPECT_NE(at32.find(left("Chicken Tikka Masala with Garlic") + left("Naan and Raita Bowl") + spaces(14) + "250.00" +
                        "   1" + "  250.00" + LF),
              std::string::npos)
        << at32;
    // At 48 columns the address fits on its line; the dish breaks once.
    const std::string at48 = receipt("80mm");
    EXPECT_NE(at48.find(centered(address)), std::string::npos) << at48;
    EXPECT_NE(at48.find(left("Chicken Tikka Masala with Garlic Naan and Raita") + left("Bowl")), std::string::npos)
        << at48;
}

}  // namespace
}  // namespace plivon::printing
