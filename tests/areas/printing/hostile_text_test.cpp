// Names, notes and table numbers that hold printer commands, through the real
// server to loopback printers: each ticket carries them only as text, and
// its own commands are the only ones on the wire.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "printer_fixture.hpp"
#include "support/escpos_bytes.hpp"

namespace plivon::printing_test {
namespace {

using nlohmann::json;
using test::escpos::BOLD_OFF;
using test::escpos::BOLD_ON;
using test::escpos::CENTER;
using test::escpos::CUT;
using test::escpos::DOUBLE_H;
using test::escpos::FEED4;
using test::escpos::INIT;
using test::escpos::LEFT;
using test::escpos::NORMAL;

const std::string PULSE_PIN2("\x1B\x70\x00\x19\xFA", 5);

// Real-time drawer pulse (DLE DC4), drawer kick (ESC p), reset (ESC @) and
// cut (GS V): the texts below carry every one of them.
const std::string ITEM_NAME = std::string("Tea\x10\x14\x01\x00\x05\x1Bp\x00\x19", 12) + "\u00fa";
const std::string VARIANT = "Large\r\n\u202E\U0001F600";  // a line break, an RTL override, an emoji
const std::string NOTES = std::string("no ice\x1B@\x1DV\x01\nextra hot", 21);
const std::string ADDON = std::string("Milk\x10\x14\x01\x00\x05", 9);
const std::string TABLE = std::string("7\x1Bi\x1DV\x00", 6);
// What they print as.
// The printers here are in their factory code table: ASCII only, "ú" spelled
// "u", the override and the emoji (no spelling) a '?' each.
const std::string ITEM_PRINTED = "Teapu (Large \?\?)";  // 16 characters
const std::string NOTES_PRINTED = "no ice@V extra hot";

std::string rule(int n, char c) { return LEFT + std::string(n, c) + "\n"; }
std::string centered(const std::string& t) { return CENTER + t + "\n"; }
std::string left(const std::string& t) { return LEFT + t + "\n"; }
std::string spaces(std::size_t n) { return std::string(n, ' '); }
std::string summary(const std::string& label, const std::string& amount) {
    return label + spaces(36 - label.size()) + spaces(12 - amount.size()) + amount + "\n";
}

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// The commands that data must never bring: only the ticket's own reset (at
// its start), its own cut (at its end) and, where asked, one drawer pulse
// (before the reset).
void expect_only_own_commands(const std::string& job, bool pulse) {
    const std::size_t start = pulse ? PULSE_PIN2.size() : 0;
    EXPECT_EQ(occurrences(job, std::string("\x10\x14", 2)), 0u) << "DLE DC4";
    EXPECT_EQ(occurrences(job, std::string("\x1Bp", 2)), pulse ? 1u : 0u) << "ESC p";
    EXPECT_EQ(occurrences(job, INIT), 1u) << "ESC @";
    EXPECT_EQ(job.find(INIT), start);
    EXPECT_EQ(occurrences(job, std::string("\x1DV", 2)), 1u) << "GS V";
    EXPECT_EQ(job.rfind(CUT), job.size() - CUT.size());
}

class HostileText : public PrintingServer {
protected:
    std::string create_order_with_hostile_line(const std::string& table_id) {
        const json line = {{"item_name", ITEM_NAME}, {"variant_name", VARIANT},
                           {"quantity", 1},          {"unit_price", 10},
                           {"notes", NOTES},         {"addons", json::array({{{"addon_name", ADDON}, {"price", 0}}})}};
        auto r = post("/orders", json{{"table_id", table_id}, {"items", json::array({line})}}.dump());
        EXPECT_EQ(r.status, 201u) << r.body;
        return body(r).value("id", "");
    }
    // An order row with the hostile line, for the receipts.
    void hostile_order() {
        order("o-1");
        run("UPDATE orders SET subtotal = 10, total_amount = 10.5, tax_breakdown = '{\"5\": 0.5}', "
            "created_at = '2025-03-15 08:35:00' WHERE id = 'o-1'");
        line("l-1", "o-1", ITEM_NAME, 1, 1, std::nullopt, 10);
        run("UPDATE order_items SET variant_name = ?, notes = ? WHERE id = 'l-1'", VARIANT, NOTES);
        run("UPDATE businesses SET name = ? WHERE id = 'biz-1'", std::string("Cafe\x1B@", 6));
        run("UPDATE outlets SET name = ?, address = ?, phone = ?, gstin = '' WHERE id = 'out-1'", "MG Road\u202E",
            "Outlet\r\nRoad\t1", std::string("98450\x10\x14\x01\x00\x05", 10));
        run("UPDATE staff_members SET name = ? WHERE id = 'user-owner'", "Asha\u202E\U0001F600");
    }
    // The receipt of the hostile order from its heading row on; the text
    // above it is the caller's.
    static std::string receipt_body() {
        return rule(48, '-') + BOLD_ON + "ITEM" + spaces(18) + "    RATE" + "   QTY" + "      AMOUNT" + "\n" +
               BOLD_OFF + rule(48, '-') + ITEM_PRINTED + spaces(22 - 16) + "   10.00" + "     1" + "       10.00" +
               "\n" + "  > " + NOTES_PRINTED + "\n" + rule(48, '-') + summary("Subtotal", "10.00") +
               summary("CGST @ 2.5%", "0.25") + summary("SGST @ 2.5%", "0.25") + rule(48, '-') + BOLD_ON + DOUBLE_H +
               summary("TOTAL", "10.50") + NORMAL + BOLD_OFF + centered("Thanks@V") + FEED4 + CUT;
    }
    static std::string receipt_head() {
        return INIT + centered("TAX INVOICE") + DOUBLE_H + BOLD_ON + centered("Cafe@") + BOLD_OFF + NORMAL +
               centered("MG Road?") + centered("Outlet Road 1") + centered("Phone: 98450") +
               centered("GSTIN: BIZGSTIN") + "\n";
    }
    void receipt_printer(const LoopbackPrinter& till) {
        printer("p-receipt", till.address(), false, true);
        run("UPDATE outlet_printers SET receipt_layout = ? WHERE id = 'p-receipt'",
            R"({"footer_text": "Thanks\u001b@\u001dV\u0001", "show_barcode": true})");
    }
};

TEST_F(HostileText, KotCarriesTheLineOnlyAsText) {
    LoopbackPrinter kitchen;
    printer("p-kitchen", kitchen.address(), true, false);
    auto table = post("/tables", json{{"table_number", TABLE}, {"outlet_id", "out-1"}}.dump());
    ASSERT_EQ(table.status, 201u) << table.body;
    const std::string order_id = create_order_with_hostile_line(body(table)["id"]);
    ASSERT_FALSE(order_id.empty());

    auto r = post("/orders/" + order_id + "/print-kot");
    ASSERT_EQ(r.status, 200u) << r.body;
    ASSERT_EQ(body(r)["success"], true) << r.body;
    const auto jobs = kitchen.wait_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    // 48 columns: QTY 6, ITEM 33, PRICE 9.
    const auto ticket = [](const std::string& by_line) {
        return INIT + rule(48, '=') + DOUBLE_H + BOLD_ON + centered("KOT #1") + BOLD_OFF + NORMAL + BOLD_ON +
               centered("Table: Table 7iV") + centered("Order: 20250315-0001") + BOLD_OFF + rule(48, '=') +
               left("15/03/2025 14:05") + by_line + rule(48, '-') + BOLD_ON + "QTY   ITEM" + spaces(29) + "    PRICE" +
               "\n" + BOLD_OFF + rule(48, '-') + "1     " + ITEM_PRINTED + spaces(33 - 16) + "    10.00" + "\n" +
               spaces(6) + "+ Milk" + "\n" + BOLD_ON + "  > " + NOTES_PRINTED + "\n" + BOLD_OFF + rule(48, '-') +
               FEED4 + CUT;
    };
    EXPECT_EQ(jobs[0], ticket(left("By: Asha")));
    expect_only_own_commands(jobs[0], false);

    // The reprint of the batch (which names no sender) carries the line the same way.
    ASSERT_EQ(post("/orders/" + order_id + "/print-kot/1").status, 200u);
    ASSERT_EQ(kitchen.wait_jobs(2).size(), 2u);
    EXPECT_EQ(kitchen.jobs()[1], ticket(""));
    expect_only_own_commands(kitchen.jobs()[1], false);
}

TEST_F(HostileText, ReceiptCarriesEveryTextOnlyAsText) {
    LoopbackPrinter till;
    receipt_printer(till);
    hostile_order();
    auto r = post("/orders/o-1/print-receipt");
    ASSERT_EQ(r.body, R"({"errors":[],"success":true})");
    const auto jobs = till.wait_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    // The order's own number prints as its barcode (layout switch on).
    const std::string barcode = CENTER + std::string("\x1D\x68\x50\x1D\x77\x02\x1D\x6B\x49\x07", 10) + "{BN-o-1\n\n";
    std::string expected = receipt_head() + BOLD_ON + left("Bill: N-o-1") + BOLD_OFF + left("Table: Takeaway") +
                           left("Date : 15/03/2025 14:05") + left("Cashier : Asha??") + "\n" + receipt_body();
    expected.insert(expected.size() - (centered("Thanks@V") + FEED4 + CUT).size(), barcode);
    EXPECT_EQ(jobs[0], expected);
    expect_only_own_commands(jobs[0], false);
}

TEST_F(HostileText, DrawerPulseIsTheOnlyOneOnABillReceipt) {
    LoopbackPrinter till;
    receipt_printer(till);
    run("UPDATE outlet_printers SET drawer_pin = 'pin2' WHERE id = 'p-receipt'");
    hostile_order();
    // A bill number and a table text that hold commands (and a stray byte).
    run("INSERT INTO bills (id, business_id, outlet_id, bill_number, table_display, subtotal, total_amount, "
        "business_date, created_at) VALUES ('b-1', 'biz-1', 'out-1', ?, ?, 10, 10.5, '2025-03-15', "
        "'2025-03-15T08:35:00Z')",
        std::string("INV\x1Bp\x00\x19\xFA", 8), TABLE);
    run("UPDATE orders SET bill_id = 'b-1' WHERE id = 'o-1'");

    ASSERT_EQ(post("/bills/b-1/print-receipt", R"({"open_drawer": true})").body, R"({"errors":[],"success":true})");
    const auto jobs = till.wait_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    // No barcode: CODE128 cannot carry the bill number, and its bytes stay
    // out of the job.
    const std::string expected = PULSE_PIN2 + receipt_head() + BOLD_ON + left("Bill: INVp?") + BOLD_OFF +
                                 left("Table: 7iV") + left("Date : 15/03/2025 14:05") + left("Cashier : Asha??") +
                                 "\n" + receipt_body();
    EXPECT_EQ(jobs[0], expected);
    expect_only_own_commands(jobs[0], true);
    EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'cash_drawer'"), 1);

    // A reason text of the drawer route goes to the audit row, never to the printer.
    ASSERT_EQ(post("/drawer/open", json{{"reason", ITEM_NAME}}.dump()).status, 200u);
    ASSERT_EQ(till.wait_jobs(2).size(), 2u);
    EXPECT_EQ(till.jobs()[1], PULSE_PIN2);
}

}  // namespace
}  // namespace plivon::printing_test
