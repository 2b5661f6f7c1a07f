// Issuing a credit note against a paid bill: pricing, refusals that leave
// nothing behind, the over-return check and numbers under concurrency.

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "areas/credit_notes/service.hpp"
#include "credit_notes_fixture.hpp"
#include "support/http_client.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::credit_notes_test {
namespace {

using credit_notes::price_returned_line;
using credit_notes::split_tax;

// Checks how a returned line is priced and taxed, first on the two calculation functions and then
// through POST /credit-notes on the running server. The server tests lay down a bill with its
// lines, issue a note and look at the answer and the stored rows. A refused request must leave no
// row in the tables that written_rows counts and no change in stock. Further tests cover how
// earlier returns limit a new one, how a number is built from the outlet's prefix, the year and a
// counter, and how numbering holds when several clients issue at once.
TEST(CreditNoteAmounts, TaxSplitsIntoPaiseHalves) {
    struct Case {
        double tax, cgst, sgst;
    };
    // The first half is rounded to whole paise and the second is what remains of the rounded tax,
    // so the two add up to it. For 0.01 the first half is 0.5 paise, rounded to 1, and the second
    // gets 0; rounding both would make 0.02 out of 0.01.
    const Case cases[] = {
        {4.5, 2.25, 2.25}, {0.125, 0.06, 0.07},  // 6.25 paise rounds to 6; 12.5 rounds away from zero to 13
        {5, 2.5, 2.5},     {0.01, 0.01, 0.0},   {0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto halves = split_tax(c.tax);
        EXPECT_DOUBLE_EQ(halves.cgst, c.cgst) << c.tax;
        EXPECT_DOUBLE_EQ(halves.sgst, c.sgst) << c.tax;
    }
}

TEST(CreditNoteAmounts, LinesArePricedAfterTheBillsDiscount) {
    // 100 at 5 % on top, with the bill's 10 % discount.
    auto exclusive = price_returned_line(100, 0.1, 1, 5, false);
    // The unit price itself is reduced: 100 less 10 % is 90, 5 % of that is 4.5, and the line
    // comes to 94.5.
    EXPECT_DOUBLE_EQ(exclusive.unit_price, 90);
    EXPECT_DOUBLE_EQ(exclusive.taxable, 90);
    EXPECT_DOUBLE_EQ(exclusive.tax, 4.5);
    EXPECT_DOUBLE_EQ(exclusive.item_total, 94.5);
    // 105 with 5 % inside, no discount.
    auto inclusive = price_returned_line(105, 0, 1, 5, true);
    // With the tax inside, the price is divided by 1.05 instead, and the total stays what the
    // customer paid.
    EXPECT_DOUBLE_EQ(inclusive.taxable, 100);
    EXPECT_DOUBLE_EQ(inclusive.tax, 5);
    EXPECT_DOUBLE_EQ(inclusive.item_total, 105);
}

TEST_F(CreditNotes, TaxExclusiveReturnWithTheBillsDiscount) {
    // 20 off a subtotal of 200 is the ratio of 0.1 that lowers the returned line.
    bill("b1", "paid", 200, 20);
    run("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, opened_at) "
        "VALUES ('s1', 'biz-1', 'out-1', '2025-02-10', '2025-02-10T08:00:00Z')");
    // The note takes its session from the bill, so the bill must have one before the note is
    // issued.
    run("UPDATE bills SET session_id = 's1' WHERE id = 'b1'");
    line("b1", {.id = "l1",
                .item_id = "paneer",
                .item_name = "Paneer Tikka",
                .quantity = 2,
                .unit_price = 100,
                .tax_rate = 5});
    // line does not set these two columns; they are filled here to see them carried over to the
    // note's item.
    run("UPDATE order_items SET hsn_code = '2106', unit_mrp = 120 WHERE id = 'l1'");

    auto r = issue("b1", {{"l1", 1}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const json note = r.json();
    const std::vector<std::string> keys = {"id",
                                           "business_id",
                                           "outlet_id",
                                           "bill_id",
                                           "credit_note_number",
                                           "subtotal",
                                           "discount_amount",
                                           "total_tax_amount",
                                           "cgst_amount",
                                           "sgst_amount",
                                           "total_amount",
                                           "round_off_amount",
                                           "reason",
                                           "refund_type",
                                           "status",
                                           "created_by_staff_id",
                                           "business_date",
                                           "session_id",
                                           "created_at",
                                           "updated_at",
                                           "deleted_at",
                                           "items"};
    std::vector<std::string> got;
    // nlohmann::json sorts its keys, which would hide the order in which they were sent;
    // ordered_json keeps it.
    const auto in_order = nlohmann::ordered_json::parse(r.body);
    for (const auto& [key, value] : in_order.items()) got.push_back(key);
    EXPECT_EQ(got, keys);

    // Sixteen characters: the prefix, two digits of the year and a counter padded with zeros.
    EXPECT_EQ(note["credit_note_number"], "CN24000000000001");  // February belongs to the year that began in 2024
    EXPECT_EQ(note["outlet_id"], "out-1");
    EXPECT_DOUBLE_EQ(note["subtotal"].get<double>(), 90);
    // The bill's discount is already inside the lowered unit price. Showing it again as the note's
    // own would count it twice.
    EXPECT_DOUBLE_EQ(note["discount_amount"].get<double>(), 0);
    EXPECT_DOUBLE_EQ(note["total_tax_amount"].get<double>(), 4.5);
    EXPECT_DOUBLE_EQ(note["cgst_amount"].get<double>(), 2.25);
    EXPECT_DOUBLE_EQ(note["sgst_amount"].get<double>(), 2.25);
    // The raw total of 94.5 is rounded to a whole 95, and the 0.5 added is kept in
    // round_off_amount.
    EXPECT_DOUBLE_EQ(note["total_amount"].get<double>(), 95);
    EXPECT_DOUBLE_EQ(note["round_off_amount"].get<double>(), 0.5);
    EXPECT_EQ(note["status"], "issued");
    EXPECT_EQ(note["created_by_staff_id"], "user-owner");
    // The business date is the bill's, while created_at follows the server clock, which stands
    // almost three weeks later here.
    EXPECT_EQ(note["business_date"], "2025-02-10");
    EXPECT_EQ(note["session_id"], "s1");
    EXPECT_EQ(note["created_at"], "2025-03-01T09:15:02.123456700+00:00");
    EXPECT_EQ(note["updated_at"], note["created_at"]);
    EXPECT_TRUE(note["deleted_at"].is_null());
    ASSERT_EQ(note["items"].size(), 1u);
    const json& item = note["items"][0];
    EXPECT_EQ(item["credit_note_id"], note["id"]);
    EXPECT_EQ(item["item_id"], "paneer");
    EXPECT_TRUE(item["variant_id"].is_null());
    EXPECT_DOUBLE_EQ(item["unit_price"].get<double>(), 90);
    EXPECT_DOUBLE_EQ(item["item_total"].get<double>(), 94.5);
    EXPECT_DOUBLE_EQ(item["cgst_amount"].get<double>(), 2.25);
    EXPECT_EQ(item["hsn_code"], "2106");
    EXPECT_DOUBLE_EQ(item["unit_mrp"].get<double>(), 120);
    EXPECT_EQ(item["unit"], "pcs");

    // Stored as answered, recorded for the cloud, and read back alike.
    auto detail = get("/credit-notes/" + note["id"].get<std::string>());
    ASSERT_EQ(detail.status, 200u);
    // The answer to the POST and a later read must agree in every field, generated ids and stamps
    // included.
    EXPECT_EQ(detail.json(), note);
    EXPECT_EQ(outbox("credit_note", note["id"].get<std::string>(), "upsert"), 1);
    EXPECT_EQ(outbox("credit_note_item", item["id"].get<std::string>(), "upsert"), 1);
    // The bill itself is untouched.
    EXPECT_EQ(scalar<std::string>("SELECT status FROM bills WHERE id = 'b1'"), "paid");
}

TEST_F(CreditNotes, StampsAreRfc3339WithAnOffset) {
    // The fraction keeps the digits it has: three here, nine under the fixture's usual clock. The
    // answer spells the offset +00:00 where the pinned time has Z.
    pin("2025-02-10T10:20:30.125Z");
    bill("b1");
    line("b1", {.id = "l1", .item_id = "cola", .item_name = "Cola", .quantity = 1, .unit_price = 40});
    auto r = issue("b1", {{"l1", 1}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["created_at"], "2025-02-10T10:20:30.125+00:00");
    EXPECT_EQ(r.json()["updated_at"], "2025-02-10T10:20:30.125+00:00");
    EXPECT_EQ(r.json()["items"][0]["created_at"], "2025-02-10T10:20:30.125+00:00");
}

TEST_F(CreditNotes, TaxInclusiveReturnsAndTheirRoundOff) {
    // Subtotal and discount are both 0 on this bill, yet the prices come through unreduced. A
    // subtotal of 0 must therefore count as no discount and not end in 0 divided by 0.
    bill("b1");
    line("b1", {.id = "incl",
                .item_id = "paneer",
                .item_name = "Paneer Tikka",
                .quantity = 1,
                .unit_price = 105,
                .tax_rate = 5,
                .tax_inclusive = true});
    line("b1", {.id = "odd", .item_id = "cola", .item_name = "Cola", .quantity = 3, .unit_price = 94.49});
    auto r = issue("b1", {{"incl", 1}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_DOUBLE_EQ(r.json()["subtotal"].get<double>(), 100);
    EXPECT_DOUBLE_EQ(r.json()["total_tax_amount"].get<double>(), 5);
    EXPECT_DOUBLE_EQ(r.json()["total_amount"].get<double>(), 105);
    EXPECT_DOUBLE_EQ(r.json()["round_off_amount"].get<double>(), 0);

    // A raw total of 94.49 is refunded as 94.
    auto down = issue("b1", {{"odd", 1}}, "upi");
    ASSERT_EQ(down.status, 200u) << down.body;
    EXPECT_DOUBLE_EQ(down.json()["total_amount"].get<double>(), 94);
    // The sign tells what was added to the raw total, so rounding down gives a negative amount.
    // The difference is not exact in binary, hence the tolerance.
    EXPECT_NEAR(down.json()["round_off_amount"].get<double>(), -0.49, 1e-9);
    // The counter goes on from the first note although the refund type differs.
    EXPECT_EQ(down.json()["credit_note_number"], "CN24000000000002");
}

TEST_F(CreditNotes, ATinyTaxSplitsAsStored) {
    bill("b1");
    // 2.5 at 5 % gives 0.125 of tax.
    line("b1", {.id = "l1", .item_id = "cola", .item_name = "Cola", .quantity = 1, .unit_price = 2.5, .tax_rate = 5});
    auto r = issue("b1", {{"l1", 1}});
    ASSERT_EQ(r.status, 200u) << r.body;
    // The tax is kept unrounded, while its halves are whole paise and add up to 0.13.
    EXPECT_DOUBLE_EQ(r.json()["total_tax_amount"].get<double>(), 0.125);
    EXPECT_DOUBLE_EQ(r.json()["cgst_amount"].get<double>(), 0.06);
    EXPECT_DOUBLE_EQ(r.json()["sgst_amount"].get<double>(), 0.07);
    EXPECT_DOUBLE_EQ(r.json()["items"][0]["cgst_amount"].get<double>(), 0.06);
    EXPECT_DOUBLE_EQ(r.json()["items"][0]["sgst_amount"].get<double>(), 0.07);
}

TEST_F(CreditNotes, RefusalsLeaveNothingBehind) {
    bill("b1");
    line("b1", {.id = "l1",
                .item_id = "paneer",
                .item_name = "Paneer Tikka",
                .quantity = 2,
                .unit_price = 100,
                .tax_rate = 5});
    line("b1", {.id = "l2", .item_id = "cola", .item_name = "Cola", .quantity = 1, .unit_price = 40});
    // The line stays in the table but, once cancelled, must be treated as not on the bill.
    run("UPDATE order_items SET cancelled_at = '2025-02-10T09:00:00Z' WHERE id = 'l2'");
    line("b1", {.id = "l3", .item_id = "burger", .item_name = "Burger", .quantity = 1, .unit_price = 150});
    bill("b-other");
    line("b-other", {.id = "lo", .item_id = "cola", .item_name = "Cola", .quantity = 1, .unit_price = 40});
    // These bills have no lines, and the cases against them send none, so the status alone
    // decides.
    for (const char* status : {"unpaid", "partial", "cancelled"}) bill(std::string("b-") + status, status);
    bill("bx", "paid", 0, 0, "out-x", "2025-02-10", "biz-2");
    line("bx", {.id = "lx", .item_id = "cola", .item_name = "Cola", .quantity = 1, .unit_price = 40}, "biz-2");
    // Stock and accounts are in place so that a request that got far enough would have something
    // to change; without them, finding no trace would prove less.
    level("paneer", 5);
    accounts({"1010", "4010", "2200"});

    struct Case {
        const char* name;
        std::string bill;
        std::vector<std::pair<std::string, double>> lines;
        std::string refund_type;
        unsigned status;
        std::string error;
    };
    // The cases run in turn on one database, so a leftover from one would show in the next as
    // well. Some fail late on purpose: l3 is fine in the request that asks for too many of l1, and
    // a quantity of 0 is turned down only when its item is written, after the note itself. Twice 1
    // of l1 would fit the 2 sold, yet listing a line twice is refused. The comparison has no
    // tolerance: 2.001 is more than 2.
    const Case cases[] = {
        {"unpaid bill", "b-unpaid", {}, "cash", 400, "Cannot issue a credit note against an unpaid bill"},
        {"partial bill", "b-partial", {}, "cash", 400, "Cannot issue a credit note against an unpaid bill"},
        {"void bill", "b-cancelled", {}, "cash", 400, "Cannot issue a credit note against an unpaid bill"},
        {"no such bill", "nope", {}, "cash", 404, "Original bill not found"},
        {"another business's bill", "bx", {{"lx", 1}}, "cash", 404, "Original bill not found"},
        {"no such line", "b1", {{"l1", 1}, {"ghost", 1}}, "cash", 400, "Order item not found: ghost"},
        {"a line of another bill", "b1", {{"lo", 1}}, "cash", 400, "Order item not found: lo"},
        {"a cancelled line", "b1", {{"l2", 1}}, "cash", 400, "Order item not found: l2"},
        {"more than was sold",
         "b1",
         {{"l3", 1}, {"l1", 3}},
         "cash",
         400,
         "Returned quantity (3) exceeds available quantity (2) for item Paneer Tikka"},
        {"a hair more than was sold",
         "b1",
         {{"l1", 2.001}},
         "cash",
         400,
         "Returned quantity (2.001) exceeds available quantity (2) for item Paneer Tikka"},
        {"the same line twice", "b1", {{"l1", 1}, {"l1", 1}}, "cash", 400, "Order item listed more than once: l1"},
        {"a refund type of another case", "b1", {{"l1", 1}}, "Cash", 500, "Failed to create credit note record"},
        {"a line of nothing", "b1", {{"l1", 1}, {"l3", 0}}, "cash", 500, "Failed to create credit note item record"},
    };
    for (const Case& c : cases) {
        auto r = issue(c.bill, c.lines, c.refund_type);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(staff_test::error_of(r), c.error) << c.name;
        // With exceptions turned off, an answer that is not JSON gives a discarded value instead
        // of throwing out of the loop.
        auto body = json::parse(r.body, nullptr, false);
        if (c.status == 500) {
            // The database's reason beside the failed step, nothing else.
            ASSERT_TRUE(body.is_object()) << c.name;
            EXPECT_EQ(body.size(), 2u) << c.name;
            EXPECT_TRUE(body.contains("details")) << c.name;
            // rfind from position 0 is a test for how the text starts: details must come ahead of
            // the error.
            EXPECT_EQ(r.body.rfind("{\"details\":", 0), 0u) << c.name;
        } else {
            EXPECT_EQ(body.size(), 1u) << c.name;
        }
        EXPECT_EQ(written_rows(), 0) << c.name;
        // A missing level row reads as -1 and fails, so the row must still be there with its 5.
        EXPECT_DOUBLE_EQ(level_of("paneer").value_or(-1), 5) << c.name;
    }
}

// What earlier credit notes returned of a line bounds what may be returned
// now; when that cannot be read the return is refused, not taken as nothing
// returned. The items are put behind a view whose quantity cannot be read.
TEST_F(CreditNotes, AnUnreadableReturnedQuantityRefusesTheReturn) {
    bill("b1");
    line("b1", {.id = "l1", .item_id = "paneer", .item_name = "Paneer Tikka", .quantity = 2, .unit_price = 100});
    level("paneer", 5);
    accounts({"1010", "4010", "2200"});
    // One of the two sold comes back first, so another one would still fit. The refusal below can
    // then come only from the earlier quantity being unreadable.
    ASSERT_EQ(issue("b1", {{"l1", 1}}).status, 200u);
    const auto before = written_rows();
    const auto level_before = level_of("paneer");

    run("ALTER TABLE credit_note_items RENAME TO credit_note_items_kept");
    // SQLite's json() raises an error on malformed text, but only when the column is read.
    // COUNT(*) does not read quantity, so written_rows keeps working on the view.
    run("CREATE VIEW credit_note_items AS SELECT id, credit_note_id, business_id, item_id, variant_id, item_name, "
        "json('unreadable ' || id) AS quantity FROM credit_note_items_kept");
    auto r = issue("b1", {{"l1", 1}});
    EXPECT_EQ(r.status, 500u) << r.body;
    // The wording matters: an insert into the view would fail too, but at a later step and with
    // another message.
    EXPECT_EQ(staff_test::error_of(r), "Database error checking returned quantity");
    EXPECT_EQ(written_rows(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM credit_notes"), 1);
    EXPECT_EQ(level_of("paneer"), level_before);
}

TEST_F(CreditNotes, ReturnsAddUpToWhatWasSold) {
    bill("b1");
    line("b1", {.id = "a", .item_id = "cola", .item_name = "Cola", .quantity = 2, .unit_price = 40});
    line("b1", {.id = "b", .item_id = "cola", .item_name = "Cola", .quantity = 1, .unit_price = 40});
    line("b1", {.id = "half", .item_id = "paneer", .item_name = "Paneer Tikka", .quantity = 1.5, .unit_price = 10});

    ASSERT_EQ(issue("b1", {{"a", 1}}).status, 200u);
    // Lines of one item and variant share what was returned of it.
    auto shared = issue("b1", {{"b", 1}});
    EXPECT_EQ(shared.status, 400u);
    // One of b was sold, and the one returned from a counts against it: 1 - 1 leaves 0.
    EXPECT_EQ(staff_test::error_of(shared), "Returned quantity (1) exceeds available quantity (0) for item Cola");
    // Exactly what is left is accepted; then nothing is.
    ASSERT_EQ(issue("b1", {{"a", 1}}).status, 200u);
    auto none_left = issue("b1", {{"a", 0.5}});
    // Two of a were sold and both are back, so even half a unit is too much.
    EXPECT_EQ(staff_test::error_of(none_left), "Returned quantity (0.5) exceeds available quantity (0) for item Cola");

    ASSERT_EQ(issue("b1", {{"half", 1}}).status, 200u);
    auto fraction = issue("b1", {{"half", 1}});
    // Quantities need not be whole: 1.5 sold less 1 returned leaves 0.5, printed without trailing
    // zeros.
    EXPECT_EQ(staff_test::error_of(fraction),
              "Returned quantity (1) exceeds available quantity (0.5) for item Paneer Tikka");
    // Six requests were sent and three accepted; the refused ones added no note.
    EXPECT_EQ(count("SELECT COUNT(*) FROM credit_notes"), 3);
}

TEST_F(CreditNotes, AnEmptyReturnIsANoteOfNothing) {
    bill("b1");
    accounts({"1010", "4010", "2200"});
    auto r = issue("b1", {});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["items"], json::array());
    EXPECT_DOUBLE_EQ(r.json()["total_amount"].get<double>(), 0);
    // The journal is written even for a note of nothing: two lines, both with an amount of 0.
    EXPECT_EQ(count("SELECT COUNT(*) FROM journal_lines WHERE amount = 0"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM journal_lines"), 2);
}

TEST_F(CreditNotes, ABillOfAnotherOutletNumbersInTheBusinessSeries) {
    bill("b1");
    line("b1", {.id = "l1", .item_id = "cola", .item_name = "Cola", .quantity = 2, .unit_price = 40});
    bill("b2", "paid", 0, 0, "out-2");
    line("b2", {.id = "l2", .item_id = "cola", .item_name = "Cola", .quantity = 2, .unit_price = 40});

    // Another business's numbers are its own.
    bill("bx", "paid", 0, 0, "out-x", "2025-02-10", "biz-2");
    // Holds number 7 in biz-2. A counter that looked across businesses would go on from 8.
    run("INSERT INTO credit_notes (id, business_id, outlet_id, bill_id, credit_note_number, reason, refund_type, "
        "business_date) VALUES ('theirs', 'biz-2', 'out-x', 'bx', 'CN24000000000007', 'r', 'cash', '2025-02-10')");

    ASSERT_EQ(issue("b1", {{"l1", 1}}).json()["credit_note_number"], "CN24000000000001");
    // Both outlets use the prefix CN: the second outlet continues the
    // business's series instead of minting a number the business holds.
    auto other = issue("b2", {{"l2", 1}});
    ASSERT_EQ(other.status, 200u) << other.body;
    EXPECT_EQ(other.json()["credit_note_number"], "CN24000000000002");
    EXPECT_EQ(other.json()["outlet_id"], "out-2");
}

TEST_F(CreditNotes, TheOutletsPrefixStartAndYearMode) {
    // Calendar mode takes the year as it stands in the date, so 2025-02-10 gives 25 where the
    // default mode gives 24.
    run("UPDATE outlets SET credit_note_prefix = 'RT', bill_year_mode = 'calendar', "
        "settings = '{\"credit_note_start_number\": 100}' WHERE id = 'out-1'");
    run("UPDATE outlets SET credit_note_prefix = '', settings = '{\"credit_note_start_number\": 100.0}' "
        "WHERE id = 'out-2'");
    bill("b1");
    line("b1", {.id = "l1", .item_id = "cola", .item_name = "Cola", .quantity = 5, .unit_price = 40});
    // The first of April opens a new financial year, so the default mode gives 25 for this bill;
    // the day before would still give 24.
    bill("b2", "paid", 0, 0, "out-2", "2025-04-01");
    line("b2", {.id = "l2", .item_id = "cola", .item_name = "Cola", .quantity = 5, .unit_price = 40});
    bill("b3", "paid", 0, 0, "out-1", "10/02/2025");
    line("b3", {.id = "l3", .item_id = "cola", .item_name = "Cola", .quantity = 5, .unit_price = 40});

    EXPECT_EQ(issue("b1", {{"l1", 1}}).json()["credit_note_number"], "RT25000000000100");
    // The configured start sets only the first number; after that the counter follows the last one
    // used.
    EXPECT_EQ(issue("b1", {{"l1", 1}}).json()["credit_note_number"], "RT25000000000101");
    // An empty prefix stays empty; a start written with a fraction is no start.
    EXPECT_EQ(issue("b2", {{"l2", 1}}).json()["credit_note_number"], "2500000000000001");
    // A business date that is not a date takes the year of today (UTC, 2025).
    EXPECT_EQ(issue("b3", {{"l3", 1}}).json()["credit_note_number"], "RT25000000000102");
}

TEST_F(CreditNotes, ConcurrentIssuesNeverShareANumber) {
    constexpr int kTills = 8;
    // Also the quantity sold on each bill: a till returns one unit five times, so none of the 40
    // requests can be refused for quantity.
    constexpr int kEach = 5;
    for (int t = 0; t < kTills; ++t) {
        const std::string id = "b" + std::to_string(t);
        bill(id);
        line(id, {.id = "l" + std::to_string(t),
                  .item_id = "cola",
                  .item_name = "Cola",
                  .quantity = kEach,
                  .unit_price = 40});
    }
    // Sized before the threads start. Each thread appends to its own inner vector and the outer
    // one is not resized meanwhile, so no lock is needed.
    std::vector<std::vector<test::HttpResponse>> replies(kTills);
    std::vector<std::thread> tills;
    // Fetched once on the main thread; the threads only read it.
    const std::string token = owner_token();
    tills.reserve(kTills);
    for (int t = 0; t < kTills; ++t) {
        // t is copied because the loop goes on changing it while threads run. What is captured by
        // reference outlives them, since they are joined below.
        tills.emplace_back([&, t] {
            // One client for each thread, so no connection is shared between them.
            test::HttpClient client(server_->port());
            client.set_bearer(token);
            for (int i = 0; i < kEach; ++i) {
                json body = {{"bill_id", "b" + std::to_string(t)},
                             {"reason", "r"},
                             {"refund_type", "cash"},
                             {"items", {{{"order_item_id", "l" + std::to_string(t)}, {"quantity", 1}}}}};
                replies[t].push_back(client.post_json("/api/v1/credit-notes", body.dump()));
            }
        });
    }
    for (std::thread& t : tills) t.join();
    std::set<std::string> numbers;
    for (const auto& per_till : replies) {
        for (const auto& r : per_till) {
            ASSERT_EQ(r.status, 200u) << r.body;
            numbers.insert(r.json()["credit_note_number"].get<std::string>());
        }
    }
    // A set drops repeats, so 40 entries mean 40 different numbers.
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kTills * kEach));
    // Zero padding makes text order equal to number order. Forty different values with 1 as the
    // lowest and 40 as the highest also mean that no number was skipped.
    EXPECT_EQ(*numbers.begin(), "CN24000000000001");
    EXPECT_EQ(*numbers.rbegin(), "CN24000000000040");
}

TEST_F(CreditNotes, IssuingNeedsTheRight) {
    bill("b1");
    line("b1", {.id = "l1", .item_id = "cola", .item_name = "Cola", .quantity = 1, .unit_price = 40});
    // Being allowed to view bills and credit notes does not include issuing one.
    as("waiter", {"bills:view", "credit_notes:view"});
    auto r = issue("b1", {{"l1", 1}});
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(written_rows(), 0);
    // The create right is enough by itself; this cashier is given no view rights.
    as("cashier", {"credit_notes:create"});
    EXPECT_EQ(issue("b1", {{"l1", 1}}).status, 200u);
}

}  // namespace
}  // namespace plivon::credit_notes_test
