// The test print and the two probes, through the real server to printers
// listening on loopback: the bytes each printer receives, the replies, and
// the failures (nothing sent, only the "error" key).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "areas/printers/printer_fixture.hpp"
#include "areas/printers/service.hpp"
#include "areas/printing/ticket_render.hpp"
#include "drivers/printer.hpp"
#include "drivers/probes.hpp"
#include "support/http_client.hpp"
#include "support/loopback_printer.hpp"
#include "support/private_bluez.hpp"
#include "support/private_cups.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::printers_test {
namespace {

using staff_test::error_of;

// Drives the test print and both probe routes over HTTP and compares the bytes a loopback printer
// captured with what the render functions return for the same settings. The tests plant printer
// rows straight in the database, post through send and then read the captured jobs. The clock is
// pinned in SetUp because the ticket carries a timestamp, so a byte comparison needs a known one.
// device_ belongs to the fixture, so each test starts with a printer that has received nothing.
// The USB and Bluetooth tests put a private CUPS scheduler or a BlueZ mock in between, and skip
// where these cannot run.
class PrinterDiagnostics : public PrinterServer {
protected:
    void SetUp() override {
        PrinterServer::SetUp();
        // The half second shows how fractions are written: 08:35:00.5Z must come out as
        // 08:35:00.500+00:00, padded to three digits.
        pin("2025-03-15T08:35:00.5Z");
    }
    // An empty body goes out as a POST with no body argument at all, so the routes are also
    // exercised without one. That branch spells out the /api/v1 prefix, while post is given the
    // path without it.
    test::HttpResponse send(const std::string& id, const std::string& what, const std::string& body = "") {
        return body.empty() ? http().request("POST", "/api/v1/printers/" + id + "/" + what)
                            : post("/printers/" + id + "/" + what, body);
    }
    // The row exists, so the request gets past the printer lookup and has to fail at the
    // transport: a 500 that names the address, not a 404.
    test::HttpResponse send_to_unknown_ble() {
        printer("p-ble-gone", std::string("out-1"), "AA:BB:CC:00:00:01", "58mm", "bluetooth");
        return send("p-ble-gone", "raster-probe");
    }
    LoopbackPrinter device_;
};

TEST_F(PrinterDiagnostics, TestTicketIsAKitchenTicketOfOneLine) {
    drivers::OutletPrinter p;
    p.paper_size = "58mm";
    const auto ticket = printers::test_ticket(p, "2025-03-15T08:35:00.500+00:00");
    // Both sides are JSON values, so the key order and line breaks of this literal do not matter.
    // Only the paper size was set above, so the "{}" layout is what a printer without one gets.
    EXPECT_EQ(ticket, nlohmann::json::parse(R"({"order_number":"TEST","table_name":"",
        "timestamp":"2025-03-15T08:35:00.500+00:00","batch_number":0,"paper_size":"58mm","receipt_layout":"{}",
        "items":[{"qty":1,"name":"Test Ticket","variant":"","addons":[],"notes":""}]})"));
    // The layout travels inside the ticket as text, not as a nested object.
    p.receipt_layout = R"({"show_table":false})";
    EXPECT_EQ(printers::test_ticket(p, "t")["receipt_layout"], R"({"show_table":false})");
}

TEST_F(PrinterDiagnostics, TestPrintGoesThroughTheKitchenRenderer) {
    printer("p-1", std::nullopt, device_.address(), "58mm");  // a shared printer is printed to like any other
    // An inactive printer must still take a test print. The layout is set so that the expected
    // ticket below has to carry it too.
    run("UPDATE outlet_printers SET is_active = 0, receipt_layout = '{\"footer_text\":\"x\"}' WHERE id = 'p-1'");
    auto r = send("p-1", "test", R"({"ignored":true})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"message":"Test print sent","success":true})");
    const auto jobs = device_.wait_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    // Only the paper size and the layout are repeated from the stored row. Equal bytes mean that
    // the other differences, such as the inactive flag, leave no trace on the ticket.
    drivers::OutletPrinter row;
    row.paper_size = "58mm";
    row.receipt_layout = R"({"footer_text":"x"})";
    EXPECT_EQ(jobs[0], printing::render_kot_escpos(printers::test_ticket(row, "2025-03-15T08:35:00.500+00:00")));
    // Guards the comparison above: two renderings that were both empty would also be equal.
    EXPECT_NE(jobs[0].find("Test Ticket"), std::string::npos);
}

TEST_F(PrinterDiagnostics, ProbesReportTheBytesThePrinterReceived) {
    printer("p-1", std::string("out-2"), device_.address(), "2 inch");  // no digits below 60: the 48-column default
    auto r = send("p-1", "raster-probe");
    ASSERT_EQ(r.status, 200) << r.body;
    auto jobs = device_.wait_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    const std::string raster = drivers::raster_probe_tickets("2 inch");
    EXPECT_EQ(jobs[0], raster);
    // nlohmann::json sorts its keys, so dump gives message, paper_size, payload_bytes, success,
    // and the reply must match that text exactly.
    EXPECT_EQ(r.body, nlohmann::json({{"message",
                                       "Raster probe sent - read the printed ticket. Each block is labelled; a label "
                                       "followed by blank paper means that command is unsupported."},
                                      {"paper_size", "2 inch"},
                                      {"payload_bytes", raster.size()},
                                      {"success", true}})
                          .dump());

    r = send("p-1", "code-page-probe");
    ASSERT_EQ(r.status, 200) << r.body;
    // The device counts jobs from the start of the test, so the second probe is awaited as job 2
    // and found at index 1.
    jobs = device_.wait_jobs(2);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1], drivers::code_page_probe_ticket("2 inch"));
    const auto reply = nlohmann::json::parse(r.body);
    EXPECT_EQ(reply["payload_bytes"], jobs[1].size());
    EXPECT_EQ(reply["paper_size"], "2 inch");
    EXPECT_EQ(reply["message"],
              "Code page probe sent - read the printed ticket. Every line sends the same bytes under a different code "
              "page; note the n of any line that reads as Arabic letters. Most lines being noise is the expected "
              "result. The ticket resets the printer to page 0 at the end.");
}

TEST_F(PrinterDiagnostics, AUsbPrinterGetsTheProbeThroughThePrintScheduler) {
    if (const std::string why = test::PrivateCups::skip_reason(); !why.empty()) GTEST_SKIP() << why;
    // The scheduler is given the loopback printer's address, so a job sent by way of CUPS ends in
    // the same capture as a network job.
    test::PrivateCups cups(device_.address());
    ASSERT_TRUE(cups.start()) << "the private CUPS scheduler did not come up on " << cups.server();
    cups.use_for_usb_printers();
    // For a usb printer the address column holds the name of a print queue, not a host.
    printer("p-usb", std::string("out-1"), "rawq", "58mm", "usb");
    auto r = send("p-usb", "code-page-probe");
    ASSERT_EQ(r.status, 200) << r.body;
    // The job passes through a scheduler first, hence the explicit, generous wait.
    const auto jobs = device_.wait_jobs(1, std::chrono::seconds(20));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], drivers::code_page_probe_ticket("58mm"));
    EXPECT_EQ(nlohmann::json::parse(r.body)["payload_bytes"], jobs[0].size());
    EXPECT_EQ(cups.job_titles(), std::vector<std::string>{"Test print"});

    auto missing = send("p-none", "code-page-probe");
    EXPECT_EQ(missing.status, 404);
    // Here the row exists but its queue does not, which is a 500 from the transport; the unknown
    // id above is a 404 from the lookup.
    printer("p-noqueue", std::string("out-1"), "no-such-queue", "58mm", "usb");
    auto failed = send("p-noqueue", "test");
    EXPECT_EQ(failed.status, 500);
    // rfind with position 0 tests for a prefix, so the wording after it is left open.
    EXPECT_EQ(error_of(failed).rfind("OpenPrinter failed: ", 0), 0u) << failed.body;
}

TEST_F(PrinterDiagnostics, ABluetoothPrinterGetsTheTestTicketInSlices) {
    if (const std::string why = test::PrivateBluez::skip_reason(); !why.empty()) GTEST_SKIP() << why;
    test::PrivateBluez bluez;
    ASSERT_TRUE(bluez.start()) << "the BlueZ mock did not come up";
    printer("p-ble", std::string("out-1"), "AA:BB:CC:0D:0E:0F", "58mm", "bluetooth");
    auto r = send("p-ble", "test");
    ASSERT_EQ(r.status, 200) << r.body;
    drivers::OutletPrinter row;
    row.paper_size = "58mm";
    const std::string expected = printing::render_kot_escpos(
        printers::test_ticket(row, "2025-03-15T08:35:00.500+00:00"));
    std::string hex;
    // The mock reports what was written as hex text, so the expected ticket is spelled the same
    // way: byte 0x1B becomes "1b". The loop variable is unsigned because a signed char of 0x80 or
    // more would be formatted as a negative number.
    for (const unsigned char c : expected) hex += fmt::format("{:02x}", c);
    const nlohmann::json writes = bluez.writes();
    std::string written;
    // Joining the slices in order checks that none is lost, repeated or swapped, whatever their
    // size.
    for (const auto& w : writes["char0013"]) written += w[0].get<std::string>();
    EXPECT_EQ(written, hex);

    // Sent while the mock is still up, so the failure concerns this one device and not a lack of
    // Bluetooth.
    auto missing = send_to_unknown_ble();
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, R"({"error":"BLE printer not found: AA:BB:CC:00:00:01"})");
}

TEST_F(PrinterDiagnostics, FailuresAnswerWithTheErrorAlone) {
    printer("p-dead", std::string("out-1"), "127.0.0.1:" + std::to_string(test::closed_port()));
    printer("p-odd", std::string("out-1"), "bad host:9100");
    // The capital N matters: connection types are matched by case, so "Network" is not "network".
    printer("p-types", std::string("out-1"), "x", "80mm", "Network");
    // This row points at the live device, so a request that got past the business check would show
    // up in the accepted count below.
    printer("p-theirs", std::string("out-9"), device_.address());
    for (const char* what : {"test", "raster-probe", "code-page-probe"}) {
        auto refused = send("p-dead", what);
        EXPECT_EQ(refused.status, 500);
        EXPECT_EQ(refused.body, R"({"error":"Connection failed: Connection refused"})");
        auto odd = send("p-odd", what);
        EXPECT_EQ(odd.status, 500);
        EXPECT_EQ(odd.body, R"({"error":"Invalid printer address: bad host:9100"})");
        EXPECT_EQ(send("p-types", what).body, R"({"error":"Unsupported connection type: Network"})");
        auto theirs = send("p-theirs", what);
        EXPECT_EQ(theirs.status, 404);
        EXPECT_EQ(error_of(theirs), "Printer not found");
        EXPECT_EQ(send("p-none", what).status, 404);
    }
    EXPECT_EQ(device_.accepted(), 0u);

    as("cashier");
    // The printer is valid and reachable, so the caller's role is what brings the 403, and it must
    // do so before any connection is opened.
    printer("p-1", std::string("out-1"), device_.address());
    EXPECT_EQ(send("p-1", "test").status, 403);
    EXPECT_EQ(device_.accepted(), 0u);
}

}  // namespace
}  // namespace plivon::printers_test
