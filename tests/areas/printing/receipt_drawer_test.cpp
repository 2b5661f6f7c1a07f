// Receipts of orders and bills and the cash drawer, through the real server
// with loopback printers.
#include <gtest/gtest.h>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "printer_fixture.hpp"

namespace plivon::printing_test {
namespace {

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// ESC p for pin 2, then the on and off times a printer sends when no test sets its pulse columns:
// 0x19 is 25 and 0xFA is 250. The length is passed because the third byte is NUL, where a plain C
// string would end.
const std::string kPulse2("\x1B\x70\x00\x19\xFA", 5);

// Seeds one order and one receipt printer for every test. The printer row has no drawer pin, so a
// test that expects a pulse must set drawer_pin itself.
class Receipts : public PrintingServer {
protected:
    // The base SetUp goes first: it inserts out-1, and the UPDATE below would otherwise match no
    // row.
    void SetUp() override {
        PrintingServer::SetUp();
        printer("p-receipt", till.address(), false, true);
        // The address is set and the GSTIN is empty, so a single receipt shows both an outlet
        // value that wins and one that falls back to the business.
        run("UPDATE outlets SET address = 'Outlet Road', phone = '98450', gstin = '', fssai_no = 'FS-1' "
            "WHERE id = 'out-1'");
        order("o-1");
        // order() and line() leave the order's totals alone, so they are written here to agree
        // with the live lines: 2 x 50 + 1 x 100 = 200, plus 10 tax = 210.
        run("UPDATE orders SET subtotal = 200, total_amount = 210, tax_breakdown = '{\"5\": 10}', "
            "created_at = '2025-03-15 08:35:00' WHERE id = 'o-1'");
        line("l-1", "o-1", "Tea", 2, 1, std::nullopt, 50);
        line("l-2", "o-1", "Cake", 1, 1, std::nullopt, 100);
        line("l-3", "o-1", "Gone", 1, 1, std::nullopt, 100);
        // The cancelled line stays in the table and is not part of the 200 above; the receipt has
        // to leave it out.
        run("UPDATE order_items SET cancelled_at = 'x' WHERE id = 'l-3'");
    }
    std::int64_t drawer_audits() {
        return *scalar<std::int64_t>("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'cash_drawer'");
    }
    // A member, not a local of SetUp: it is listening before SetUp asks for its address and lives
    // until after TearDown.
    LoopbackPrinter till;
};

TEST_F(Receipts, OrderReceiptPrintsWhatTheOrderHolds) {
    auto r = post("/orders/o-1/print-receipt");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"errors":[],"success":true})");
    // The size is asserted before jobs[0] is read, so a missing ticket ends the test instead of
    // indexing an empty list.
    const auto jobs = till.wait_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    const std::string& receipt = jobs[0];
    EXPECT_EQ(receipt.substr(0, 2), std::string("\x1B\x40", 2));  // no pulse in front
    // The outlet address wins over the business's; its empty GSTIN gives way.
    EXPECT_TRUE(contains(receipt, "Outlet Road\n"));
    EXPECT_FALSE(contains(receipt, "Biz Street"));
    EXPECT_TRUE(contains(receipt, "GSTIN: BIZGSTIN\n"));
    EXPECT_TRUE(contains(receipt, "TAX INVOICE"));
    EXPECT_TRUE(contains(receipt, "FSSAI No: FS-1"));
    EXPECT_TRUE(contains(receipt, "Bill: N-o-1\n"));
    EXPECT_TRUE(contains(receipt, "Table: Takeaway\n"));
    // 08:35 UTC in Asia/Kolkata, day first, 24 hours.
    EXPECT_TRUE(contains(receipt, "Date : 15/03/2025 14:05\n"));
    EXPECT_TRUE(contains(receipt, "Cashier : Asha\n"));
    // The 48 columns of 80mm paper: item 22 (3 + 19), rate 8, quantity 6, amount 12.
    EXPECT_TRUE(contains(receipt, "Tea" + std::string(19, ' ') + "   50.00" + "     2" + "      100.00\n"));
    EXPECT_FALSE(contains(receipt, "Gone"));
    // The tax of 10 under key "5" is split in halves, 5.00 at 2.5% each. The label fills 36
    // columns (11 + 25) and the amount 12.
    EXPECT_TRUE(contains(receipt, "CGST @ 2.5%" + std::string(25, ' ') + "        5.00\n"));
    EXPECT_TRUE(contains(receipt, "TOTAL" + std::string(31, ' ') + "      210.00\n"));

    // Outlet formats month first and 12 hours.
    run("UPDATE outlets SET date_format = 'MM/DD/YYYY', time_format = '12h' WHERE id = 'out-1'");
    ASSERT_EQ(post("/orders/o-1/print-receipt").status, 200u);
    // Jobs pile up over the test, so the second receipt is at index 1 once two have arrived.
    EXPECT_TRUE(contains(till.wait_jobs(2)[1], "Date : 03/15/2025 02:05 PM\n"));
}

TEST_F(Receipts, BillReceiptSumsItsOrders) {
    order("o-2");
    run("UPDATE orders SET tax_breakdown = '{\"5\": 2.5, \"18\": 1.8}' WHERE id = 'o-2'");
    line("l-9", "o-2", "Juice", 1, 1, std::nullopt, 60);
    // The bill row carries its own number, table and totals; 260 is the 200 of o-1 plus the 60 of
    // o-2.
    run("INSERT INTO bills (id, business_id, outlet_id, bill_number, table_display, subtotal, total_amount, "
        "business_date, created_at) VALUES ('b-1', 'biz-1', 'out-1', 'INV-0042', 'T4', 260, 275, '2025-03-15', "
        "'2025-03-15T08:35:00Z')");
    // This link is what puts both orders on the bill, and it also changes how o-1 prints on its
    // own further down.
    run("UPDATE orders SET bill_id = 'b-1' WHERE id IN ('o-1', 'o-2')");
    auto r = post("/bills/b-1/print-receipt");
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::string receipt = till.wait_jobs(1).at(0);
    EXPECT_TRUE(contains(receipt, "Bill: INV-0042\n"));
    EXPECT_TRUE(contains(receipt, "Table: T4\n"));
    EXPECT_TRUE(contains(receipt, "Juice"));
    // 5 -> 10 + 2.5 = 12.5, 18 -> 1.8, keys in byte order ("18" before "5").
    const std::size_t at18 = receipt.find("CGST @ 9.0%" + std::string(25, ' ') + "        0.90\n");
    // Half of 12.5 is 6.25, and half of 1.8 is the 0.90 looked for above.
    const std::size_t at5 = receipt.find("CGST @ 2.5%" + std::string(25, ' ') + "        6.25\n");
    // Both must be found before they are compared: npos is the largest size_t, so a missing 5% row
    // would still satisfy the "less than" below.
    ASSERT_NE(at18, std::string::npos);
    ASSERT_NE(at5, std::string::npos);
    EXPECT_LT(at18, at5);
    // The same order now prints the bill's number and table.
    ASSERT_EQ(post("/orders/o-1/print-receipt").status, 200u);
    EXPECT_TRUE(contains(till.wait_jobs(2)[1], "Bill: INV-0042\n"));

    EXPECT_EQ(post("/bills/nope/print-receipt").body, R"({"error":"Bill not found"})");
    // An order id is not accepted as a bill id, nor the other way round, though both rows exist.
    EXPECT_EQ(post("/bills/o-1/print-receipt").status, 404u);
    EXPECT_EQ(post("/orders/b-1/print-receipt").status, 404u);
}

TEST_F(Receipts, DrawerOpensWithTheReceiptForCallersWhoMay) {
    run("UPDATE outlet_printers SET drawer_pin = 'pin2' WHERE id = 'p-receipt'");
    run("INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date) VALUES ('b-1', 'biz-1', "
        "'out-1', 'INV-1', '2025-03-15')");
    ASSERT_EQ(post("/bills/b-1/print-receipt", R"({"open_drawer": true})").status, 200u);
    const std::string with_pulse = till.wait_jobs(1).at(0);
    // Pulse and ticket travel in one job, the five pulse bytes ahead of the two of ESC @ that
    // start the receipt.
    EXPECT_EQ(with_pulse.substr(0, 7), kPulse2 + std::string("\x1B\x40", 2));
    EXPECT_EQ(drawer_audits(), 1);
    EXPECT_EQ(scalar("SELECT changes FROM audit_log WHERE entity_type = 'cash_drawer'"),
              R"({"bill_id":"b-1","reason":"sale"})");
    // The audit row is filed under the printer that was pulsed; the bill appears only in its
    // changes.
    EXPECT_EQ(scalar("SELECT entity_id || '/' || action || '/' || actor_role FROM audit_log"), "p-receipt/open/owner");

    // A waiter without cash_shifts:operate gets the receipt, not the drawer.
    as("waiter", {"orders:view"});
    log::Capture capture;
    // The skipped drawer is not an error to the caller: the answer is the same as for a plain
    // print, and only the log tells of it.
    ASSERT_EQ(post("/orders/o-1/print-receipt", R"({"open_drawer": true})").body, R"({"errors":[],"success":true})");
    EXPECT_EQ(till.wait_jobs(2).at(1).substr(0, 2), std::string("\x1B\x40", 2));
    EXPECT_TRUE(capture.contains(
        "receipt print asked to open the cash drawer without cash_shifts:operate (role waiter) \u2014 printing, "
        "drawer skipped"));
    // A cashier may; "true" as a text is no body at all.
    as("cashier", {"orders:view", "cash_shifts:operate"});
    ASSERT_EQ(post("/orders/o-1/print-receipt", R"({"open_drawer": "true"})").status, 200u);
    EXPECT_EQ(till.wait_jobs(3).at(2).substr(0, 2), std::string("\x1B\x40", 2));
    ASSERT_EQ(post("/orders/o-1/print-receipt", R"({"open_drawer": true})").status, 200u);
    EXPECT_EQ(till.wait_jobs(4).at(3).substr(0, 5), kPulse2);
    // One row from the owner and one from the cashier; neither the waiter's request nor the one
    // with the text "true" adds any.
    EXPECT_EQ(drawer_audits(), 2);
    // Order o-1 is on no bill in this test, so the sale is recorded with a null bill_id.
    EXPECT_EQ(scalar("SELECT changes FROM audit_log WHERE actor_role = 'cashier'"),
              R"({"bill_id":null,"reason":"sale"})");
}

TEST_F(Receipts, FailedOrMissingPrinterIsReportedNotHidden) {
    // A pin is set so that only the refused connection can keep the audit count at zero.
    run("UPDATE outlet_printers SET drawer_pin = 'pin5', address = ? WHERE id = 'p-receipt'",
        "127.0.0.1:" + std::to_string(closed_port()));
    auto failed = post("/orders/o-1/print-receipt", R"({"open_drawer": true})");
    EXPECT_EQ(failed.body, R"({"errors":["Print failed: Connection failed: Connection refused"],"success":false})");
    EXPECT_EQ(drawer_audits(), 0);
    // The address still refuses connections, so the changed message shows that an inactive printer
    // is not even tried.
    run("UPDATE outlet_printers SET is_active = 0");
    EXPECT_EQ(post("/orders/o-1/print-receipt").body,
              R"({"errors":["No receipt printer configured"],"success":false})");
    // Another business's active receipt printer is never used.
    LoopbackPrinter foreign;
    // With no outlet this printer is shared within biz-2, so the business is what keeps it from
    // being picked.
    printer("p-foreign", foreign.address(), false, true, std::nullopt, "biz-2");
    EXPECT_EQ(post("/orders/o-1/print-receipt").body,
              R"({"errors":["No receipt printer configured"],"success":false})");
    EXPECT_TRUE(foreign.jobs().empty());
}

// Seeds no printer: each test adds its own, and the signed-in owner comes from the base.
class Drawer : public PrintingServer {};

TEST_F(Drawer, OpenSendsThePulseAndAudits) {
    LoopbackPrinter till;
    printer("p-receipt", till.address(), false, true);
    // The printer exists but has no pin, which answers 409; having no printer at all answers 404
    // further down.
    auto none = post("/drawer/open");
    EXPECT_EQ(none.status, 409u);
    EXPECT_EQ(none.body, R"({"error":"No cash drawer is configured on this outlet's receipt printer"})");
    run("UPDATE outlet_printers SET drawer_pin = 'pin2', drawer_pulse_on = 0, drawer_pulse_off = 300");
    auto r = post("/drawer/open");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"success":true})");
    // Both times are brought into 1 to 255 before sending: on 0 becomes 0x01 and off 300 becomes
    // 0xFF.
    EXPECT_EQ(till.wait_jobs(1).at(0), std::string("\x1B\x70\x00\x01\xFF", 5));
    // The request had no body, so the outlet is out-1 and the reason is "no_sale".
    EXPECT_EQ(scalar("SELECT outlet_id || '|' || changes || '|' || actor_id FROM audit_log"),
              R"(out-1|{"bill_id":null,"reason":"no_sale"}|user-owner)");
    // A body of the wrong shape is no body; a reason and bill id are kept.
    ASSERT_EQ(post("/drawer/open", R"({"reason": 5, "outlet_id": "out-2"})").status, 200u);
    ASSERT_EQ(post("/drawer/open", R"({"reason": "float check", "bill_id": "b-9"})").status, 200u);
    EXPECT_EQ(scalar("SELECT changes FROM audit_log ORDER BY rowid DESC LIMIT 1"),
              R"({"bill_id":"b-9","reason":"float check"})");
    // The 409 sent nothing, so three opens make three jobs. The one with reason 5 succeeded
    // because its outlet_id was dropped too: out-2 has no printer yet and would have answered 404.
    EXPECT_EQ(till.wait_jobs(3).size(), 3u);

    // An outlet with no printer of its own and none shared: 404.
    auto other = post("/drawer/open", R"({"outlet_id": "out-2"})");
    EXPECT_EQ(other.status, 404u);
    EXPECT_EQ(other.body, R"({"error":"No active receipt printer configured"})");
    // A shared printer serves every outlet.
    run("UPDATE outlet_printers SET outlet_id = NULL");
    EXPECT_EQ(post("/drawer/open", R"({"outlet_id": "out-2"})").status, 200u);

    // A failed send answers 500 and audits nothing.
    run("UPDATE outlet_printers SET address = ?", "127.0.0.1:" + std::to_string(closed_port()));
    // Rows from the earlier opens are already there, so the failure is checked against this count
    // and not against zero.
    const auto before = scalar<std::int64_t>("SELECT COUNT(*) FROM audit_log");
    auto failed = post("/drawer/open");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body, R"({"error":"Cash drawer: Connection failed: Connection refused"})");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM audit_log"), before);
}

TEST_F(Drawer, TestRouteUsesBodyValuesOverStoredOnes) {
    LoopbackPrinter kitchen;
    printer("p-kot", kitchen.address(), true, false);
    // The test route finds the printer by its id, so neither being inactive nor being a kitchen
    // printer stops the pulse.
    run("UPDATE outlet_printers SET is_active = 0");
    auto none = post("/printers/p-kot/open-drawer");
    EXPECT_EQ(none.status, 409u);
    EXPECT_EQ(none.body, R"({"error":"This printer has no cash drawer pin configured"})");
    // 25.0 is not a whole number: no body, so the stored "none" applies.
    EXPECT_EQ(post("/printers/p-kot/open-drawer", R"({"pin": "pin5", "pulse_on": 25.0})").status, 409u);
    log::Capture capture;
    auto r = post("/printers/p-kot/open-drawer", R"({"pin": "pin5", "pulse_on": 0})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"message":"Drawer pulse sent on pin5","success":true})");
    // pin5 is sent as 0x01, the on time 0 is raised to 1, and the off time missing from the body
    // stays at 250 (0xFA).
    EXPECT_EQ(kitchen.wait_jobs(1).at(0), std::string("\x1B\x70\x01\x01\xFA", 5));
    // The log gives the pulse as asked for, 0/250, not the raised value that was sent.
    EXPECT_TRUE(capture.contains("cash drawer test sent on printer 'P p-kot' (network " + kitchen.address() +
                                 "): pin pin5, pulse 0/250, 5 bytes accepted"));
    EXPECT_EQ(scalar("SELECT changes FROM audit_log"), R"({"bill_id":null,"reason":"test"})");

    printer("p-foreign", kitchen.address(), false, true, std::nullopt, "biz-2");
    // The body brings a valid pin, so the answer cannot be the 409 for a missing one; a printer of
    // another business is simply not found.
    auto foreign = post("/printers/p-foreign/open-drawer", R"({"pin": "pin2"})");
    EXPECT_EQ(foreign.status, 404u);
    EXPECT_EQ(foreign.body, R"({"error":"Printer not found"})");
}

TEST_F(Drawer, PulseSentStillAnswers200WhenItsAuditFails) {
    LoopbackPrinter till;
    printer("p-receipt", till.address(), false, true);
    run("UPDATE outlet_printers SET drawer_pin = 'pin2'");
    // The trigger aborts every insert into audit_log, so the audit fails only after the pulse has
    // gone out.
    run("CREATE TRIGGER no_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
    log::Capture capture;
    auto r = post("/drawer/open");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"success":true})");
    EXPECT_EQ(till.wait_jobs(1).size(), 1u);
    EXPECT_TRUE(capture.contains("audit row failed"));
}

TEST_F(Drawer, PermissionsOfTheRoutes) {
    as("waiter", {"orders:view"});
    EXPECT_EQ(post("/drawer/open").status, 403u);
    // Neither p nor o exists, so a 403 instead of a 404 shows that the permission is checked
    // before the row is looked up.
    EXPECT_EQ(post("/printers/p/open-drawer").status, 403u);
    EXPECT_EQ(post("/orders/o/print-kot").status, 403u);
    // Without a token the caller is unknown, which answers 401 and not 403.
    client_->set_bearer(std::nullopt);
    EXPECT_EQ(post("/drawer/open").status, 401u);
}

}  // namespace
}  // namespace plivon::printing_test
