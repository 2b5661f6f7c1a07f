// The label routes through the real server, to label printers listening on
// loopback: what the printer receives, byte for byte, and every refusal in
// its order, with nothing sent when one answers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "areas/labels/label_fixture.hpp"
#include "support/http_client.hpp"
#include "support/loopback_printer.hpp"
#include "support/private_cups.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::labels_test {
namespace {

using staff_test::error_of;

// Joins the lines with CR LF after each one, the last included, so a missing final line ending in
// a job also breaks the comparison.
std::string program(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (std::string_view l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

// Two 38 mm labels with a 2 mm column gap make a row of 38 + 2 + 38 = 78 mm. Here gap is the space
// between columns and linerGapMm the space between rows; both are 2, so this preset alone cannot
// show them swapped.
constexpr std::string_view kTwoAcross =
    R"({"id":"shelf","layoutType":"grid","width":38,"height":25,"gap":2,"linerGapMm":2,"columns":2,"format":"1d",
        "showCodeText":true,"businessName":"Cafe One","lines":["business_name","item_name","price","barcode"],
        "fontSizeBusinessName":8,"fontSizeItemName":8,"fontSizePrice":9,"fontSizeBarcodeText":8,
        "barcodeHeightPercent":45,"lineSpacingMm":0,"name":"Shelf 38x25"})";

class LabelPrint : public LabelServer {
protected:
    // The base setup has to come first because the inserts need its database. The printer member
    // already exists by then, so its address can go into the row. Tests that need another design
    // call presets again, which replaces this one.
    void SetUp() override {
        LabelServer::SetUp();
        printer("p-label", shelf_.address());
        item("tea", "Masala Tea", "8906017250049", 20);
        presets("[" + std::string(kTwoAcross) + "]");
    }
    // The default printer id suits most tests; the refusal tests pass another to reach the lookup
    // and settings checks.
    test::HttpResponse print(const std::string& body, const std::string& printer_id = "p-label") {
        return post("/printers/" + printer_id + "/label-print", body);
    }
    LoopbackPrinter shelf_;
};

// Three copies on two columns take two rows, which is four positions, so one stays blank. The
// second row therefore holds just the left label.
TEST_F(LabelPrint, TwoAcrossJobReachesThePrinterByteForByte) {
    auto r = print(R"({"preset_id":"shelf","items":[{"item_id":"tea","copies":3}]})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The whole body is compared as text, so the key order and the count of blanks in both the
    // field and the message are fixed too.
    EXPECT_EQ(r.body,
              "{\"blank_trailing_labels\":1,\"labels\":3,\"message\":\"Sent 3 label(s) to Shelf Printer. Check the "
              "printer. This design prints 2 across, so the last 1 label(s) in the row will be blank \u2014 increase "
              "copies to fill the row.\",\"success\":true}");
    const auto jobs = shelf_.wait_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    // At 203 dpi a millimetre is about 8 dots, so a label is 304 by 200 dots. Text is centred at
    // 12 dots a character: "Cafe One" is 96 wide and starts at (304 - 96) / 2 = 104. The barcode
    // is 45% of 200 = 90 high. Four 20-dot text lines and the barcode fill 170, leaving 15 above.
    // The second column is shifted by 40 mm, or 320 dots, so 104 becomes 424.
    EXPECT_EQ(jobs[0], program({"SIZE 78.0 mm,25.0 mm",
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

// Copies may be absent or 0, and either counts as one label: 1 for the first cup, 1 for the lid
// and 2 for the last cup make 4. The repeated item is not merged with its first entry.
TEST_F(LabelPrint, ItemsInRequestOrderWithIdForAMissingBarcode) {
    item("cup", "Cup", std::nullopt, 5);
    item("lid", "Lid", "", 1);
    // No column count is given, so the default of one applies: each label is its own row and there
    // can be no blanks.
    presets(R"([{"id":"one","lines":["barcode","item_name"]}])");
    auto r = print(
        R"({"preset_id":"one","items":[{"item_id":"cup"},{"item_id":"lid","copies":0},{"item_id":"cup","copies":2}]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body(r)["labels"], 4);
    EXPECT_EQ(body(r)["blank_trailing_labels"], 0);
    EXPECT_EQ(body(r)["message"], "Sent 4 label(s) to Shelf Printer. Check the printer.");
    const auto jobs = shelf_.wait_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    const std::string& p = jobs[0];
    // Cup's code is its id; Lid's empty code prints no barcode; four rows.
    std::size_t codes = 0;
    // Searching again from at + 1 steps past the match just found. Three cup labels give three
    // barcodes, while the lid adds none.
    for (std::size_t at = p.find("BARCODE"); at != std::string::npos; at = p.find("BARCODE", at + 1)) ++codes;
    EXPECT_EQ(codes, 3u);
    EXPECT_NE(p.find(",\"cup\"\r\n"), std::string::npos);
    std::size_t rows = 0;
    for (std::size_t at = p.find("PRINT 1,1"); at != std::string::npos; at = p.find("PRINT 1,1", at + 1)) ++rows;
    EXPECT_EQ(rows, 4u);
    // The first and last "Cup" must stand on either side of "Lid", which would fail if equal items
    // were grouped. The quoted capital form does not match the barcode text, which is the
    // lower-case id.
    EXPECT_LT(p.find("\"Cup\""), p.find("\"Lid\""));
    EXPECT_LT(p.find("\"Lid\""), p.rfind("\"Cup\""));
}

// Several cases break more than one rule, and the error returned shows which check runs first: the
// item list and the total come before the printer lookup, since an unknown printer still gets the
// 400.
TEST_F(LabelPrint, RefusalsInTheirOrderSendNothing) {
    printer("p-browser", shelf_.address(), "browser");
    printer("p-upper", shelf_.address(), "TSPL");
    printer("p-150", shelf_.address(), "tspl", 150);
    printer("p-other", shelf_.address(), "tspl", 203, "biz-2");
    item("gone", "Gone", "1", 1);
    run("UPDATE items SET deleted_at = '2025-01-01' WHERE id = 'gone'");
    item("theirs", "Theirs", "2", 1, std::nullopt, "biz-2");
    const std::string one = R"({"preset_id":"shelf","items":[{"item_id":"tea"}]})";
    // The total is checked across the whole request: 300 + 201 is 501, one too many. The pair
    // 4294967295 and 2 would wrap to 1 in 32-bit arithmetic and pass, so the sum must not be kept
    // in that width. The language match is exact, so TSPL in capitals is treated as not tspl.
    // Deleted items and those of another business get the same answer as unknown ones.
    const struct {
        std::string printer;
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {"p-missing", R"({"preset_id":"shelf","items":[]})", 400, "No items to label"},
        {"p-missing",
         R"({"preset_id":"shelf","items":[{"item_id":"tea","copies":300},{"item_id":"tea","copies":201}]})", 400,
         "That is more than 500 labels in one job. Split it into smaller runs."},
        {"p-label",
         R"({"preset_id":"shelf","items":[{"item_id":"tea","copies":4294967295},{"item_id":"tea","copies":2}]})", 400,
         "That is more than 500 labels in one job. Split it into smaller runs."},
        {"p-missing", one, 404, "Printer not found"},
        {"p-other", one, 404, "Printer not found"},
        {"p-browser", one, 400,
         "This printer is set to browser label printing. Switch it to TSPL in printer settings."},
        {"p-upper", one, 400, "This printer is set to browser label printing. Switch it to TSPL in printer settings."},
        {"p-150", one, 400, "Printer DPI must be 203, 300 or 600"},
        {"p-label", R"({"preset_id":"nope","items":[{"item_id":"tea"}]})", 404, "Label preset not found"},
        {"p-label", R"({"preset_id":"shelf","items":[{"item_id":"tea"},{"item_id":"gone"}]})", 404, "Item not found"},
        {"p-label", R"({"preset_id":"shelf","items":[{"item_id":"theirs"}]})", 404, "Item not found"},
    };
    // The cases share one server and one listener, so a job sent by one of them would show in the
    // count after the loop.
    for (const auto& c : cases) {
        auto r = print(c.body, c.printer);
        EXPECT_EQ(r.status, c.status) << c.printer << " " << c.body << ": " << r.body;
        EXPECT_EQ(error_of(r), c.error) << c.body;
    }
    // All items are resolved before a connection is opened: the request with tea first and a
    // deleted item second must not leave a partly sent job.
    EXPECT_EQ(shelf_.accepted(), 0u);
}

// Separates three outcomes: nothing saved is a 404 that points to the designer, a value that is
// not a readable array is a 500, and an array without a usable match is a 404 for the preset.
TEST_F(LabelPrint, StoredPresetsThatCannotBeUsed) {
    const std::string one = R"({"preset_id":"shelf","items":[{"item_id":"tea"}]})";
    // SQL NULL counts as nothing saved, but the JSON text null is an unreadable value. A preset
    // with 17 columns reads well and is refused by the geometry check, while a width given as a
    // string makes the element unreadable, so it is skipped and the id is not found.
    const struct {
        std::optional<std::string> stored;
        int status;
        std::string error;
    } cases[] = {
        {std::nullopt, 404, "No label presets are saved. Create one in the barcode label designer first."},
        {"null", 500, "Saved label presets could not be read"},
        {R"({"id":"shelf"})", 500, "Saved label presets could not be read"},
        {"not json", 500, "Saved label presets could not be read"},
        {"[]", 404, "Label preset not found"},
        {R"([{"id":"shelf","columns":17}])", 400,
         "This label design cannot be printed: Labels across is 17. It must be between 1 and 16."},
        {R"([{"id":"shelf","width":"40"}])", 404, "Label preset not found"},
    };
    for (const auto& c : cases) {
        // Replaces the row left by the previous case, so each case sees just its own value.
        presets(c.stored);
        auto r = print(one);
        EXPECT_EQ(r.status, c.status) << c.stored.value_or("NULL") << ": " << r.body;
        EXPECT_EQ(error_of(r), c.error) << c.stored.value_or("NULL");
    }
    // Removes the row itself, which must answer like the stored NULL above. It also leaves biz-1
    // without presets for the next check.
    run("DELETE FROM settings WHERE key = 'barcode_presets'");
    EXPECT_EQ(error_of(print(one)), "No label presets are saved. Create one in the barcode label designer first.");
    // Another business's presets are not ours.
    presets("[" + std::string(kTwoAcross) + "]", "biz-2");
    EXPECT_EQ(print(one).status, 404);

    // A broken element beside a good one with the same id: the good one prints.
    presets(R"([{"id":"shelf","width":"x"},{"id":"shelf","lines":["item_name"],"columns":3}])");
    // Seven labels on three columns take three rows, so 9 - 7 = 2 positions stay blank.
    auto r = print(R"({"preset_id":"shelf","items":[{"item_id":"tea","copies":7}]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body(r)["blank_trailing_labels"], 2);
    EXPECT_EQ(shelf_.wait_jobs(1).size(), 1u);
    // Exactly one connection in the whole test, so none of the earlier refusals reached the
    // printer.
    EXPECT_EQ(shelf_.accepted(), 1u);
}

// 300 + 200 meets the limit of 500 exactly, which is still allowed; 501 is refused.
TEST_F(LabelPrint, JobsOfExactlyFiveHundredPassAndJewelryHasNoBlanks) {
    // The preset asks for three columns, but a jewelry tag is resolved to one. With three, 500
    // labels would take 167 rows and leave one position blank.
    presets(R"([{"id":"tag","layoutType":"jewelry","columns":3,"leftFlapLines":["item_name"]}])");
    auto r = print(R"({"preset_id":"tag","items":[{"item_id":"tea","copies":300},{"item_id":"tea","copies":200}]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body(r)["labels"], 500);
    EXPECT_EQ(body(r)["blank_trailing_labels"], 0);
    const auto jobs = shelf_.wait_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    std::size_t rows = 0;
    for (std::size_t at = jobs[0].find("PRINT 1,1"); at != std::string::npos; at = jobs[0].find("PRINT 1,1", at + 1))
        ++rows;
    // One PRINT for each label confirms the single column in the program itself, not just in the
    // reply.
    EXPECT_EQ(rows, 500u);
}

// The signed-in role keeps the permissions from the latest as call, so the requests after the
// second call run with stock:manage.
TEST_F(LabelPrint, NeedsStockManageAndReportsARefusedConnection) {
    // Managing devices does not allow printing labels; the test-label route asks for the opposite
    // permission.
    as("cashier", {"devices:manage"});
    EXPECT_EQ(print(R"({"preset_id":"shelf","items":[{"item_id":"tea"}]})").status, 403);
    as("cashier", {"stock:manage"});
    EXPECT_EQ(print(R"({"preset_id":"shelf","items":[{"item_id":"tea"}]})").status, 200);

    // Nothing listens on this port, so the connect fails at once and its reason goes back to the
    // client in the error text.
    printer("p-dead", "127.0.0.1:" + std::to_string(test::closed_port()));
    auto r = print(R"({"preset_id":"shelf","items":[{"item_id":"tea"}]})", "p-dead");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"Connection failed: Connection refused"})");

    // Bodies the reader refuses before the handler runs.
    EXPECT_EQ(print(R"({"items":[{"item_id":"tea"}]})").status, 422);
    // An item needs its item_id even when copies is present.
    EXPECT_EQ(print(R"({"preset_id":"shelf","items":[{"copies":1}]})").status, 422);
    EXPECT_EQ(print(R"({"preset_id":"shelf","items":[{"item_id":"tea","copies":-1}]})").status, 422);
    // This is one past the largest unsigned 32-bit value, so the reader refuses it with 422. The
    // value 4294967295 still reads and is refused later by the 500-label limit with 400.
    EXPECT_EQ(print(R"({"preset_id":"shelf","items":[{"item_id":"tea","copies":4294967296}]})").status, 422);
}

// The same program must arrive unchanged when it passes through a print queue instead of a direct
// connection.
TEST_F(LabelPrint, AUsbPrinterGetsTheProgramThroughThePrintScheduler) {
    // A machine that cannot run a private scheduler skips the test instead of failing it.
    if (const std::string why = test::PrivateCups::skip_reason(); !why.empty()) GTEST_SKIP() << why;
    LoopbackPrinter behind_queue;
    test::PrivateCups cups(behind_queue.address());
    // The scheduler must be up before USB printing is pointed at it, and a failed start ends the
    // test here.
    ASSERT_TRUE(cups.start()) << "the private CUPS scheduler did not come up on " << cups.server();
    cups.use_for_usb_printers();
    // Written by hand because the printer helper fixes the connection type to network. Here the
    // address is a queue name, not a host and port, and dpi is left to the column's default.
    run("INSERT INTO outlet_printers (id, business_id, name, connection_type, address, label_language) "
        "VALUES ('p-usb', 'biz-1', 'Queue', 'usb', 'rawq', 'tspl')");
    presets(R"([{"id":"one","width":50,"height":30,"lines":["item_name"]}])");
    auto r = print(R"({"preset_id":"one","items":[{"item_id":"tea"}]})", "p-usb");
    ASSERT_EQ(r.status, 200) << r.body;
    // The job is spooled before it is delivered, so the wait is longer than for a direct
    // connection.
    const auto jobs = behind_queue.wait_jobs(1, std::chrono::seconds(20));
    ASSERT_EQ(jobs.size(), 1u);
    // The label is 400 by 240 dots. "Masala Tea" is 120 wide and 20 high, so centring puts it at
    // (400 - 120) / 2 = 140 and (240 - 20) / 2 = 110.
    EXPECT_EQ(jobs[0], program({"SIZE 50.0 mm,30.0 mm", "GAP 2.0 mm,0 mm", "DIRECTION 1", "REFERENCE 0,0", "CLS",
                                "TEXT 140,110,\"2\",0,1,1,\"Masala Tea\"", "PRINT 1,1", "CLS"}));
}

// --- test label and calibration ---------------------------------------------------

class LabelDiagnostics : public LabelServer {
protected:
    // The stored language would make label-print refuse this printer. These routes must send
    // anyway, so a printer can be tried before its settings are changed.
    void SetUp() override {
        LabelServer::SetUp();
        // Stored as a 203 dpi browser printer: the request decides.
        printer("p-roll", roll_.address(), "browser", 203);
    }
    LoopbackPrinter roll_;
};

// The test label's bytes are checked first, then reused to build the expected calibration job, so
// both routes must draw the same outline.
TEST_F(LabelDiagnostics, TestLabelAndCalibrationBytes) {
    auto r = post("/printers/p-roll/test-label", R"({"width_mm":50,"height_mm":30})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(
        r.body,
        R"({"message":"Test label sent. Compare the printed outline against the stock with a ruler.","success":true})");
    // The label is 400 by 240 dots, so the box ends at 399,239. The 2 mm corner blocks are 16
    // dots, which puts the far ones at 400 - 16 = 384 and 240 - 16 = 224. The ticks along the top
    // stand 40 dots or 5 mm apart, with a longer one at each full 10 mm. The caption has 16
    // characters, 192 dots, so it starts at 104.
    const std::string label = program({"SIZE 50.0 mm,30.0 mm",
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
                                       "PRINT 1,1"});
    auto jobs = roll_.wait_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], label);

    // An unknown key is ignored, not refused.
    r = post("/printers/p-roll/calibrate", R"({"width_mm":50,"height_mm":30,"unknown":1})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body(r)["message"],
              "Calibration sent. The printer feeds several blank labels while it measures the gap \u2014 that is "
              "expected. It then prints one outlined label: if that outline sits square inside a single label, the gap "
              "is right.");
    // Asks for two because the listener still holds the test label; the calibration is the second
    // job.
    jobs = roll_.wait_jobs(2);
    ASSERT_EQ(jobs.size(), 2u);
    std::string without_gap = label;
    // Seventeen is the 15 characters of the GAP line plus CR LF.
    without_gap.erase(without_gap.find("GAP 2.0 mm,0 mm\r\n"), 17);
    // The size is sent before GAPDETECT and again with the outline. The outline carries no GAP
    // line, so it does not state a gap over the one just measured.
    EXPECT_EQ(jobs[1], "SIZE 50.0 mm,30.0 mm\r\nGAPDETECT\r\n" + without_gap);
}

// A body may be a plain array with the values in field order, and its resolution overrides the 203
// stored with the printer.
TEST_F(LabelDiagnostics, RequestResolutionAndArrayForm) {
    auto r = post("/printers/p-roll/test-label", R"([38,25,3,2,2,600])");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto jobs = roll_.wait_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    // The size covers the whole row, 38 + 2 + 38 = 78 mm, and the third value is the gap between
    // rows. The trailing 0 limits rfind to the start of the text, so this is a prefix test.
    EXPECT_EQ(jobs[0].rfind("SIZE 78.0 mm,25.0 mm\r\nGAP 3.0 mm,0 mm\r\n", 0), 0u) << jobs[0];
    EXPECT_NE(jobs[0].find("78x25.0mm 600dpi"), std::string::npos);
    // The corner block is still 2 mm: 2 * 600 / 25.4 is 47.2, rounded to 47 dots.
    EXPECT_NE(jobs[0].find("BAR 0,0,47,47\r\n"), std::string::npos);
}

// The checks run as body, geometry, resolution, printer. A 1.5 mm width with dpi 200 reports the
// size, and a missing printer with dpi 200 reports the resolution.
TEST_F(LabelDiagnostics, RefusalsComeBeforeThePrinterLookup) {
    // An absent dpi is accepted, but null is not, and 203.0 is refused because the field takes an
    // integer. Zero columns is an error here, whereas a stored preset raises it to one.
    const struct {
        std::string printer;
        std::string body;
        int status;
        std::string text;  // JSON error, or the start of a plain-text refusal
    } cases[] = {
        {"p-roll", R"({"width_mm":50})", 422, "Failed to deserialize the JSON body into the target type: "},
        {"p-roll", R"({"width_mm":50,"height_mm":30,"dpi":null})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"p-roll", R"({"width_mm":50,"height_mm":30,"dpi":-1})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"p-roll", R"({"width_mm":50,"height_mm":30,"dpi":203.0})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"p-roll", R"({"width_mm":50,"height_mm":30,"columns":4294967296})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"p-roll", R"({"width_mm":50,"height_mm":30,"columns":0})", 400,
         "Labels across is 0. It must be between 1 and 16."},
        {"p-roll", R"({"width_mm":50,"height_mm":30,"columns":17})", 400,
         "Labels across is 17. It must be between 1 and 16."},
        {"p-roll", R"({"width_mm":1.5,"height_mm":30,"dpi":200})", 400,
         "Label size 1.5x30.0mm is outside the printable range. Width and height must each be between 2mm and "
         "300mm."},
        {"p-roll", R"({"width_mm":50,"height_mm":30,"dpi":200})", 400, "Printer DPI must be 203, 300 or 600"},
        {"p-missing", R"({"width_mm":50,"height_mm":30,"dpi":200})", 400, "Printer DPI must be 203, 300 or 600"},
        {"p-missing", R"({"width_mm":50,"height_mm":30})", 404, "Printer not found"},
    };
    // Both routes run the same table, so their checks and texts must stay alike.
    for (const char* route : {"test-label", "calibrate"}) {
        for (const auto& c : cases) {
            auto r = post("/printers/" + c.printer + "/" + route, c.body);
            EXPECT_EQ(r.status, c.status) << route << " " << c.body << ": " << r.body;
            // A 422 is plain text that ends in a reader's detail, so just its start is compared;
            // the others carry a JSON error that must match in full.
            if (c.status == 422) EXPECT_EQ(r.body.rfind(c.text, 0), 0u) << r.body;
            else EXPECT_EQ(error_of(r), c.text) << route << " " << c.body;
        }
    }
    EXPECT_EQ(roll_.accepted(), 0u);

    // Another business's printer is not found; devices:manage is needed.
    printer("p-theirs", roll_.address(), "tspl", 203, "biz-2");
    EXPECT_EQ(post("/printers/p-theirs/test-label", R"({"width_mm":50,"height_mm":30})").status, 404);
    // From here on the role lacks devices:manage, so the ownership check above has to come first.
    as("cashier", {"stock:manage"});
    EXPECT_EQ(post("/printers/p-roll/test-label", R"({"width_mm":50,"height_mm":30})").status, 403);
    EXPECT_EQ(roll_.accepted(), 0u);
}

}  // namespace
}  // namespace plivon::labels_test
