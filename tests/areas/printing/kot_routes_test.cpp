// KOT printing through the real server: routing of each line to its
// kitchen printer, one ticket per batch and printer, marking only what
// printed, the batch reprint and the update job.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/printing/service.hpp"
#include "base/log.hpp"
#include "printer_fixture.hpp"
#include "runtime/app_state.hpp"

namespace plivon::printing_test {
namespace {

// The item rows of a ticket: the text between the heading row's rule and the
// closing rule.
std::string ticket_items(const std::string& ticket) {
    // The explicit length 3 keeps the zero byte, at which a plain C string would end. The prefix
    // also tells a rule from the dashes that strike out a cancelled line, which follow a carriage
    // return. With 48 dashes this fits the wide ticket; tests on 58mm printers build their own
    // 32-dash rule.
    const std::string rule = std::string("\x1B\x61\x00", 3) + std::string(48, '-') + "\n";
    // The search starts at the heading's QTY so that a rule above the heading is not taken.
    // Without a QTY the inner find gives npos, the outer one then finds nothing, and the result is
    // empty.
    const std::size_t first = ticket.find(rule, ticket.find("QTY"));
    const std::size_t last = ticket.rfind(rule);
    if (first == std::string::npos || last == std::string::npos || last < first) return {};
    return ticket.substr(first + rule.size(), last - first - rule.size());
}

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// Each test sets up printers, orders and lines as rows, prints through a route or a service, and
// then compares the bytes that reached the loopback printers with the reply and the kot_sent
// marks.
class KotPrinting : public PrintingServer {
protected:
    // The tickets of three runs over batch 1 of order o-1, in order: the
    // first print of its unsent lines, its reprint and its update job (empty
    // when a run fails).
    std::vector<std::string> first_reprint_update(LoopbackPrinter& kitchen) {
        // Each run waits for its job before the next one starts, so the position in the returned
        // vector tells which run made the ticket. Callers check for a size of 3 before they index
        // it.
        if (body(post("/orders/o-1/print-kot"))["success"] != true || kitchen.wait_jobs(1).size() != 1) return {};
        if (body(post("/orders/o-1/print-kot/1"))["success"] != true || kitchen.wait_jobs(2).size() != 2) return {};
        // The job is started directly and hands nothing back here, so its ticket arriving at the
        // printer is the sign that it ran.
        printing::start_update_kot_job(server_->state(), "biz-1", "o-1", std::string("user-owner"), {1},
                                       std::string("out-1"));
        return kitchen.wait_jobs(3);
    }
};

TEST_F(KotPrinting, TwoBatchesRouteToTwoPrintersInOrder) {
    LoopbackPrinter kitchen, bar;
    printer("p-kitchen", kitchen.address(), true, false);
    printer("p-bar", bar.address(), false, false);
    // The item belongs to a group and the group names the printer. Lines without an item, such as
    // Naan, go to the outlet's kitchen printer.
    routed_item("item-beer", "g-bar", std::string("p-bar"));
    order("o-1");
    line("l-1", "o-1", "Paneer Tikka", 2, 2);
    line("l-2", "o-1", "Beer", 1, 2, std::string("item-beer"));
    line("l-3", "o-1", "Naan", 3, 3);
    line("l-4", "o-1", "Soup", 1, 0);  // batch 0 prints as batch 1
    run("INSERT INTO order_item_addons (id, business_id, order_item_id, addon_name) VALUES ('a1', 'biz-1', 'l-1', "
        "'Extra Cheese')");

    auto r = post("/orders/o-1/print-kot");
    ASSERT_EQ(r.status, 200u) << r.body;
    // The batch number is the highest one printed and the count is of lines. Comparing the whole
    // text also fixes the set of fields and their order.
    EXPECT_EQ(r.body, R"({"batch_number":3,"errors":[],"printed_count":4,"success":true,"unprinted_items":[]})");

    const auto kitchen_jobs = kitchen.wait_jobs(3);
    ASSERT_EQ(kitchen_jobs.size(), 3u);
    // Batches in ascending order: 1, 2, 3.
    EXPECT_TRUE(has(kitchen_jobs[0], "KOT #1"));
    EXPECT_TRUE(has(ticket_items(kitchen_jobs[0]), "Soup"));
    EXPECT_TRUE(has(kitchen_jobs[1], "KOT #2") && has(kitchen_jobs[1], "ROUND 2"));
    // The wide ticket has 6 + 33 + 9 = 48 columns for quantity, name and price. "Paneer Tikka" has
    // 12 letters, so 21 spaces fill its column, and the 9 after them are the empty price. The
    // add-on has a row of its own, indented by the quantity column.
    EXPECT_EQ(ticket_items(kitchen_jobs[1]), "2     Paneer Tikka" + std::string(21, ' ') + std::string(9, ' ') + "\n" +
                                                 std::string(6, ' ') + "+ Extra Cheese\n");
    EXPECT_TRUE(has(kitchen_jobs[2], "KOT #3") && has(ticket_items(kitchen_jobs[2]), "Naan"));
    for (const auto& job : kitchen_jobs) {
        // An order without a table prints as Takeaway.
        EXPECT_TRUE(has(job, "Table: Takeaway"));
        EXPECT_TRUE(has(job, "Order: N-o-1"));
        EXPECT_TRUE(has(job, "By: Asha"));
        // The outlet's local time (Asia/Kolkata), not UTC, in its default
        // formats.
        EXPECT_TRUE(has(job, "15/03/2025 14:05\n")) << job;
    }
    const auto bar_jobs = bar.wait_jobs(1);
    ASSERT_EQ(bar_jobs.size(), 1u);
    // Batch 2 is split over two printers: both tickets carry KOT #2, and each shows just its own
    // printer's lines.
    EXPECT_TRUE(has(bar_jobs[0], "KOT #2") && has(ticket_items(bar_jobs[0]), "Beer"));
    EXPECT_FALSE(has(bar_jobs[0], "Paneer"));
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM order_items WHERE kot_sent = 1"), 4);

    // Nothing left to send.
    auto again = post("/orders/o-1/print-kot");
    // Having nothing to print counts as success, with batch 0 and a note in errors. A caller that
    // treats a non-empty errors list as failure would misread this reply.
    EXPECT_EQ(
        again.body,
        R"({"batch_number":0,"errors":["No unsent items found"],"printed_count":0,"success":true,"unprinted_items":[]})");
    EXPECT_EQ(kitchen.jobs().size(), 3u);
}

TEST_F(KotPrinting, FailedPrinterReportsFalseAndMarksNothingItDidNotPrint) {
    LoopbackPrinter kitchen;
    printer("p-kitchen", kitchen.address(), true, false);
    // Nothing listens on the closed port, so the connection is refused at once and the error text
    // is predictable.
    printer("p-dead", "127.0.0.1:" + std::to_string(closed_port()), false, false);
    routed_item("item-cake", "g-dessert", std::string("p-dead"));
    order("o-1");
    line("l-1", "o-1", "Cake", 1, 1, std::string("item-cake"));
    line("l-2", "o-1", "Rice", 1, 1);

    // The capture has to exist before the request, or the lines logged during the print would be
    // missed.
    log::Capture capture;
    auto r = post("/orders/o-1/print-kot");
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto reply = body(r);
    EXPECT_EQ(reply["success"], false);
    // The count takes in Cake, whose send failed, as well as Rice. The failure is told by success
    // and errors, so this number is not the lines that came out on paper.
    EXPECT_EQ(reply["printed_count"], 2);
    ASSERT_EQ(reply["errors"].size(), 1u);
    EXPECT_EQ(reply["errors"][0], "Print to 'P p-dead' failed: Connection failed: Connection refused");
    EXPECT_EQ(kitchen.wait_jobs(1).size(), 1u);
    // Marks follow the printer: Cake stays unsent because its printer failed, while Rice of the
    // same batch is marked. That lets the next print pick up Cake alone.
    EXPECT_EQ(scalar<std::int64_t>("SELECT kot_sent FROM order_items WHERE id = 'l-1'"), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT kot_sent FROM order_items WHERE id = 'l-2'"), 1);
    EXPECT_TRUE(capture.contains("[KOT] Send failed to 'P p-dead' (order=o-1): Connection failed"));
    EXPECT_TRUE(capture.contains("KOT print errors for order o-1: [\"Print to 'P p-dead' failed:"));

    // The unprinted line goes out with the next print once the printer is back.
    LoopbackPrinter revived;
    run("UPDATE outlet_printers SET address = ? WHERE id = 'p-dead'", revived.address());
    auto retry = post("/orders/o-1/print-kot");
    EXPECT_EQ(body(retry)["success"], true);
    ASSERT_EQ(revived.wait_jobs(1).size(), 1u);
    EXPECT_TRUE(has(revived.jobs()[0], "Cake"));
    // Rice was marked the first time, so the retry sends nothing more to the kitchen printer.
    EXPECT_EQ(kitchen.jobs().size(), 1u);
}

TEST_F(KotPrinting, RoutingRule) {
    LoopbackPrinter group_printer, outlet_kitchen, shared_kitchen, other_outlet;
    printer("p-group", group_printer.address(), false, false, std::string("out-2"));
    printer("p-out1", outlet_kitchen.address(), true, false);
    printer("p-other", other_outlet.address(), true, false, std::string("out-2"));
    // A group of all outlets; its printer need not be a kitchen printer nor of the outlet.
    routed_item("item-a", "g-all", std::string("p-group"), std::nullopt);
    // A group of another outlet gives no printer: the outlet's kitchen printer takes it.
    routed_item("item-b", "g-out2", std::string("p-group"), std::string("out-2"));
    // A group whose printer is inactive falls back too.
    printer("p-off", group_printer.address(), false, false);
    // The switched-off printer shares its address with group_printer. A ticket wrongly sent to it
    // would turn up among that printer's jobs.
    run("UPDATE outlet_printers SET is_active = 0 WHERE id = 'p-off'");
    routed_item("item-c", "g-off", std::string("p-off"));
    order("o-1");
    line("l-1", "o-1", "Alpha", 1, 1, std::string("item-a"));
    line("l-2", "o-1", "Bravo", 1, 1, std::string("item-b"));
    line("l-3", "o-1", "Charlie", 1, 1, std::string("item-c"));
    auto r = post("/orders/o-1/print-kot");
    ASSERT_EQ(body(r)["success"], true) << r.body;
    ASSERT_EQ(group_printer.wait_jobs(1).size(), 1u);
    EXPECT_TRUE(has(group_printer.jobs()[0], "Alpha"));
    ASSERT_EQ(outlet_kitchen.wait_jobs(1).size(), 1u);
    // Both lines fell back to the same printer in the same batch, so they share one ticket and
    // keep the order of the lines.
    const std::string items = ticket_items(outlet_kitchen.jobs()[0]);
    EXPECT_TRUE(has(items, "Bravo") && has(items, "Charlie"));
    EXPECT_LT(items.find("Bravo"), items.find("Charlie"));
    EXPECT_TRUE(other_outlet.jobs().empty());

    // An outlet without a kitchen printer never borrows another outlet's.
    order("o-2", "out-2");
    // With this flag off, outlet out-2 has no kitchen printer left, while p-out1 is still one for
    // the first outlet and must not be used in its place.
    run("UPDATE outlet_printers SET is_kot_printer = 0 WHERE id = 'p-other'");
    line("l-9", "o-2", "Lonely", 1, 1);
    log::Capture capture;
    auto none = post("/orders/o-2/print-kot");
    // Having no printer is not a print error: errors stays empty, success is false and the dish is
    // named in unprinted_items. The batch number is still given.
    EXPECT_EQ(none.body,
              R"({"batch_number":1,"errors":[],"printed_count":0,"success":false,"unprinted_items":["Lonely"]})");
    EXPECT_TRUE(capture.contains("[KOT] No KOT printer found for outlet out-2. All printers for outlet: ["));
    EXPECT_EQ(scalar<std::int64_t>("SELECT kot_sent FROM order_items WHERE id = 'l-9'"), 0);
    EXPECT_TRUE(other_outlet.jobs().empty());
}

TEST_F(KotPrinting, OrdersAndPrintersOfAnotherBusinessAreNotReached) {
    LoopbackPrinter foreign;
    // A printer with no outlet is shared by the whole business. For the order o-1 below, the
    // business is therefore what keeps this printer out.
    printer("p-foreign", foreign.address(), true, false, std::nullopt, "biz-2");
    order("o-9", "out-9", "biz-2");
    line("l-1", "o-9", "Secret", 1, 1);
    auto r = post("/orders/o-9/print-kot");
    // An order of another business answers 404, the same as an id that does not exist.
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, R"({"error":"Order not found"})");
    EXPECT_EQ(post("/orders/nope/print-kot").status, 404u);
    // Our own order never routes to the other business's shared kitchen printer.
    order("o-1");
    line("l-2", "o-1", "Ours", 1, 1);
    EXPECT_EQ(body(post("/orders/o-1/print-kot"))["unprinted_items"], nlohmann::json::array({"Ours"}));
    EXPECT_TRUE(foreign.jobs().empty());
}

TEST_F(KotPrinting, ReprintPrintsTheBatchAgainAndWritesNothing) {
    LoopbackPrinter kitchen;
    printer("p-kitchen", kitchen.address(), true, false, std::string("out-1"), "biz-1", "network", "58mm");
    run("INSERT INTO venue_tables (id, business_id, outlet_id, table_number) VALUES ('t-7', 'biz-1', 'out-1', '7')");
    order("o-1", "out-1", "biz-1", std::string("t-7"));
    // The last argument is the price of the line as printed: two teas at 20 show 20.00, with no
    // multiplying by the quantity.
    line("l-1", "o-1", "Tea", 2, 2, std::nullopt, 20);
    line("l-2", "o-1", "Coffee", 3, 2);
    // One line is sent and changed, one is plain and unsent, and one is cancelled and unsent. A
    // reprint takes the whole batch whatever these marks say, hence a count of 3.
    run("UPDATE order_items SET kot_sent = 1, original_quantity = 3, quantity = 2 WHERE id = 'l-2'");
    line("l-3", "o-1", "Vada", 1, 2);
    run("UPDATE order_items SET cancelled_at = '2025-03-15 09:00:00' WHERE id = 'l-3'");

    for (int round = 0; round < 2; ++round) {
        auto r = post("/orders/o-1/print-kot/2");
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.body, R"({"batch_number":2,"errors":[],"printed_count":3,"success":true,"unprinted_items":[]})");
    }
    const auto jobs = kitchen.wait_jobs(2);
    ASSERT_EQ(jobs.size(), 2u);
    // 58 mm: 4 + 20 + 8 columns; the price, the change and the strike-through.
    const std::string rule32 = std::string("\x1B\x61\x00", 3) + std::string(32, '-') + "\n";
    const std::string tea = "2   Tea" + std::string(17, ' ') + "   20.00";
    const std::string vada = "1   Vada" + std::string(16, ' ') + std::string(8, ' ');
    EXPECT_TRUE(has(jobs[0], "Table: Table 7"));
    // The text "3->2 " takes five places in a quantity column of four, and the name gives up one:
    // 5 + 12 letters + 7 spaces = 24, the same as 4 + 20. The cancelled row ends in a carriage
    // return, so the dashes print over it on the same paper line.
    EXPECT_TRUE(has(jobs[0], rule32 + tea + "\n" + "3->2 Coffee [CHG]" + std::string(7, ' ') + std::string(8, ' ') +
                                 "\n" + vada + "\r" + std::string(32, '-') + "\n" + rule32))
        << jobs[0];
    // The one marked row is Coffee, set by hand above. Tea and Vada were printed twice and are
    // still unsent.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM order_items WHERE kot_sent = 1"), 1);

    // A batch that is not a whole number, or is too large for 64 bits, is turned down with 400
    // before any batch is looked up.
    EXPECT_EQ(post("/orders/o-1/print-kot/abc").status, 400u);
    EXPECT_EQ(post("/orders/o-1/print-kot/1.5").status, 400u);
    EXPECT_EQ(post("/orders/o-1/print-kot/99999999999999999999").status, 400u);
    // A negative number does parse, so it gets as far as the lookup, finds no lines and gives 500
    // with the service's own text.
    auto missing = post("/orders/o-1/print-kot/-1");
    EXPECT_EQ(missing.status, 500u);
    EXPECT_EQ(missing.body, R"({"error":"No items found for batch -1"})");
    EXPECT_EQ(post("/orders/other/print-kot/2").status, 404u);
}

TEST_F(KotPrinting, UpdateJobPrintsWholeBatchesAsOrderUpdates) {
    LoopbackPrinter kitchen;
    printer("p-kitchen", kitchen.address(), true, false);
    order("o-1");
    line("l-1", "o-1", "Tea", 1, 1);
    line("l-2", "o-1", "Cake", 2, 1);
    line("l-3", "o-1", "Soup", 1, 3);
    line("l-4", "o-1", "Other batch", 1, 2);
    // Any text in cancelled_at makes the line cancelled; it need not be a time. The cancel is also
    // marked as already sent, and the line must still show, because the job prints the batch as it
    // stands.
    run("UPDATE order_items SET cancelled_at = 'x', cancel_kot_sent = 1 WHERE id = 'l-2'");

    // Batches 1 and 3 are asked for, so the line in batch 2 must stay off both tickets.
    printing::start_update_kot_job(server_->state(), "biz-1", "o-1", std::string("user-owner"), {1, 3},
                                   std::string("out-1"));
    const auto jobs = kitchen.wait_jobs(2);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_TRUE(has(jobs[0], "ORDER UPDATE - R1"));
    EXPECT_TRUE(has(jobs[0], "By: Asha"));
    EXPECT_TRUE(has(ticket_items(jobs[0]), "Tea"));
    // "Cake" and 29 spaces fill the 33 name columns and 9 more the price. The carriage return at
    // the end shows that the row is struck out.
    EXPECT_TRUE(has(ticket_items(jobs[0]), "Cake" + std::string(29, ' ') + std::string(9, ' ') + "\r"));
    EXPECT_FALSE(has(jobs[0], "Other batch"));
    EXPECT_TRUE(has(jobs[1], "ORDER UPDATE - R3") && has(jobs[1], "Soup"));
}

// The first print, the reprint and the update job build their tickets in one
// place; what each shows of the same lines differs only where its run says.
TEST_F(KotPrinting, EachRunShowsTheSameLinesItsOwnWay) {
    LoopbackPrinter kitchen;
    printer("p-kitchen", kitchen.address(), true, false);
    order("o-1");
    line("l-1", "o-1", "Tea", 2, 1);
    line("l-2", "o-1", "Coffee", 3, 1);
    line("l-3", "o-1", "Vada", 1, 1);
    run("INSERT INTO order_item_addons (id, business_id, order_item_id, addon_name) VALUES ('a1', 'biz-1', 'l-1', "
        "'Ginger')");
    // Unsent lines that already carry a change and a cancel print as ordinary
    // lines the first time.
    run("UPDATE order_items SET original_quantity = 3, quantity = 2 WHERE id = 'l-2'");
    run("UPDATE order_items SET cancelled_at = '2025-03-15 09:00:00' WHERE id = 'l-3'");

    // The same three rows serve all three runs, so a difference between the tickets comes from the
    // run and not from the data.
    const auto jobs = first_reprint_update(kitchen);
    ASSERT_EQ(jobs.size(), 3u);

    const std::string tea = "2     Tea" + std::string(30, ' ') + std::string(9, ' ') + "\n";
    const std::string ginger = std::string(6, ' ') + "+ Ginger\n";
    const std::string coffee_plain = "2     Coffee" + std::string(27, ' ') + std::string(9, ' ') + "\n";
    // On the wide ticket "3->2" fits in the six quantity columns, so the name keeps all 33: 12
    // letters with the mark, then 21 spaces.
    const std::string coffee_changed = "3->2  Coffee [CHG]" + std::string(21, ' ') + std::string(9, ' ') + "\n";
    const std::string vada_plain = "1     Vada" + std::string(29, ' ') + std::string(9, ' ') + "\n";
    const std::string vada_struck = "1     Vada" + std::string(29, ' ') + std::string(9, ' ') + "\r" +
                                    std::string(48, '-') + "\n";
    // The reprint carries no staff name and no update banner. It shares its item rows with the
    // update, and the name with neither of the other two.
    const struct {
        const char* run;
        std::string items;
        bool named;
        bool update_banner;
    } cases[] = {
        {"first print", tea + ginger + coffee_plain + vada_plain, true, false},
        {"reprint", tea + ginger + coffee_changed + vada_struck, false, false},
        {"update", tea + ginger + coffee_changed + vada_struck, true, true},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(ticket_items(jobs[i]), c.items) << c.run;
        EXPECT_EQ(has(jobs[i], "By: Asha"), c.named) << c.run;
        EXPECT_EQ(has(jobs[i], "ORDER UPDATE - R1"), c.update_banner) << c.run;
        EXPECT_TRUE(has(jobs[i], "KOT #1") && has(jobs[i], "Order: N-o-1") && has(jobs[i], "15/03/2025 14:05\n"))
            << c.run;
    }
}

// A dish name too long for the ticket's column reaches the kitchen whole on
// every run: the first print, the reprint (a changed and a cancelled line)
// and the update job, on a 58 mm printer.
TEST_F(KotPrinting, LongDishNamesReachTheKitchenWholeOnEveryRun) {
    LoopbackPrinter kitchen;
    printer("p-kitchen", kitchen.address(), true, false, std::string("out-1"), "biz-1", "network", "58mm");
    order("o-1");
    line("l-1", "o-1", "Butter Garlic Naan with Extra Cheese and Chilli", 2, 1, std::nullopt, 60);
    line("l-2", "o-1", "Paneer Butter Masala with Rice", 3, 1);
    run("UPDATE order_items SET original_quantity = 3, quantity = 2 WHERE id = 'l-2'");
    line("l-3", "o-1", "Mushroom Tikka Masala Dry", 1, 1);
    run("UPDATE order_items SET cancelled_at = '2025-03-15 09:00:00' WHERE id = 'l-3'");

    const auto jobs = first_reprint_update(kitchen);
    ASSERT_EQ(jobs.size(), 3u);

    // 4 + 20 + 8 columns.
    const std::string rule32 = std::string("\x1B\x61\x00", 3) + std::string(32, '-') + "\n";
    // Names wrap at spaces in 20 columns. "Butter Garlic Naan" has 18 letters and "with" would
    // make 23, so it moves down; "with Extra Cheese" has 17 and "and" would make 21. The price
    // stays on the first row, and later rows are indented by 4.
    const std::string naan = "2   Butter Garlic Naan" + std::string(2, ' ') + "   60.00\n" + std::string(4, ' ') +
                             "with Extra Cheese\n" + std::string(4, ' ') + "and Chilli\n";
    // "Paneer Butter Masala" is exactly 20 long and still fits, so the 8 spaces after it are the
    // empty price column alone.
    const std::string paneer_plain = "2   Paneer Butter Masala" + std::string(8, ' ') + "\n" + std::string(4, ' ') +
                                     "with Rice\n";
    // The wider quantity leaves 19 columns on the first row, so "Masala" moves down. The second
    // row has 20 again, but its 16 letters plus " [CHG]" would make 22, so the mark gets a row of
    // its own.
    const std::string paneer_changed = "3->2 Paneer Butter" + std::string(6, ' ') + std::string(8, ' ') + "\n" +
                                       std::string(4, ' ') + "Masala with Rice\n" + std::string(4, ' ') + "[CHG]\n";
    const std::string mushroom_plain = "1   Mushroom Tikka" + std::string(14, ' ') + "\n" + std::string(4, ' ') +
                                       "Masala Dry\n";
    // Each row of a wrapped name is struck out by itself: 32 dashes over the full first row and 14
    // over the second, which are its 4 spaces and the 10 letters of "Masala Dry".
    const std::string mushroom_struck = "1   Mushroom Tikka" + std::string(14, ' ') + "\r" + std::string(32, '-') +
                                        "\n" + std::string(4, ' ') + "Masala Dry\r" + std::string(14, '-') + "\n";
    const struct {
        const char* run;
        std::string items;
    } cases[] = {
        {"first print", naan + paneer_plain + mushroom_plain},
        {"reprint", naan + paneer_changed + mushroom_struck},
        {"update", naan + paneer_changed + mushroom_struck},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        // The rows are matched together with the rules above and below them, so an extra or
        // missing row between the rules fails the check too.
        std::string framed = rule32;
        framed += cases[i].items;
        framed += rule32;
        EXPECT_TRUE(has(jobs[i], framed)) << cases[i].run << "\n" << jobs[i];
    }
}

// Every kitchen ticket that prints a time (the first print, the reprint, and
// the update and cancel tickets of the cancel-ticket route) prints it in the
// outlet's zone with the outlet's date and time formats, and a reduced
// quantity whole.
TEST_F(KotPrinting, EveryTicketPrintsItsTimeInTheOutletsFormats) {
    LoopbackPrinter kitchen;
    printer("p-kitchen", kitchen.address(), true, false, std::string("out-1"), "biz-1", "network", "58mm");
    // The formats are set on the outlet before the first ticket, so all four tickets have to use
    // them.
    run("UPDATE outlets SET date_format = 'MM/DD/YYYY', time_format = '12h' WHERE id = 'out-1'");
    order("o-1");
    line("l-1", "o-1", "Tea", 12, 1);
    line("l-2", "o-1", "Coffee", 1, 1);

    ASSERT_EQ(body(post("/orders/o-1/print-kot"))["success"], true);
    ASSERT_EQ(kitchen.wait_jobs(1).size(), 1u);
    ASSERT_EQ(body(post("/orders/o-1/print-kot/1"))["success"], true);
    ASSERT_EQ(kitchen.wait_jobs(2).size(), 2u);
    // The quantity in a reduce is the new one, not the amount taken off: the ticket shows 12->2.
    // Waiting after each request keeps the four jobs in the order of the kinds listed below.
    const auto reduce = post("/orders/o-1/send-cancel-kot",
                             R"({"changes": [{"item_id": "l-1", "action": "reduce", "quantity": 2}]})");
    ASSERT_EQ(reduce.status, 200u) << reduce.body;
    ASSERT_EQ(kitchen.wait_jobs(3).size(), 3u);
    const auto cancel = post("/orders/o-1/send-cancel-kot", R"({"changes": [{"item_id": "l-2", "action": "cancel"}]})");
    ASSERT_EQ(cancel.status, 200u) << cancel.body;
    const auto jobs = kitchen.wait_jobs(4);
    ASSERT_EQ(jobs.size(), 4u);

    // 08:35 UTC is 14:05 in Kolkata.
    const std::string stamp = std::string("\x1B\x61\x00", 3) + "03/15/2025 02:05 PM\n";
    // The line ending is left off because it differs: a newline where Coffee is unchanged on the
    // update ticket, a carriage return and dashes where it is cancelled.
    const std::string coffee = "1   Coffee" + std::string(14, ' ') + std::string(8, ' ');
    const struct {
        const char* kind;
        std::string line;
    } kinds[] = {
        {"new", "12  Tea" + std::string(17, ' ') + std::string(8, ' ') + "\n"},
        {"reprint", "12  Tea" + std::string(17, ' ') + std::string(8, ' ') + "\n"},
        {"update", "12->2 Tea [CHG]" + std::string(9, ' ') + std::string(8, ' ') + "\n" + coffee + "\n"},
        {"cancel", coffee + "\r" + std::string(32, '-') + "\n"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(has(jobs[i], stamp)) << kinds[i].kind << "\n" << jobs[i];
        // The date as stored must not slip through anywhere on the ticket, even where the
        // formatted stamp is also present.
        EXPECT_FALSE(has(jobs[i], "2025-03-15")) << kinds[i].kind;
        EXPECT_TRUE(has(jobs[i], kinds[i].line)) << kinds[i].kind << "\n" << jobs[i];
    }
    EXPECT_TRUE(has(jobs[2], "ORDER UPDATE - R1") && has(jobs[3], "ORDER UPDATE - R1"));
}

// The printing services answer with the error itself, status and text, for
// callers that have no HTTP around them (the routes only map it).
TEST_F(KotPrinting, ServicesAnswerWithTheirErrorAlone) {
    access::Claims owner;
    owner.sub = "user-owner";
    owner.business_id = "biz-1";
    owner.role = "owner";
    runtime::AppState& state = *server_->state();
    order("o-1");
    line("l-1", "o-1", "Tea", 1, 1);

    // The three calls run while the array is built, before the loop checks any of them. None of
    // them prints, so they do not affect one another.
    const struct {
        const char* what;
        std::expected<printing::KotPrintSummary, common::Error> result;
        common::Error::Kind kind;
        std::string text;
    } cases[] = {
        {"print of an unknown order", printing::print_order_kot(state, owner, "nope"), common::Error::Kind::not_found,
         "Order not found"},
        {"reprint of an unknown order", printing::reprint_order_kot(state, owner, "nope", 1),
         common::Error::Kind::not_found, "Order not found"},
        {"reprint of an empty batch", printing::reprint_order_kot(state, owner, "o-1", 7),
         common::Error::Kind::internal, "No items found for batch 7"},
    };
    for (const auto& c : cases) {
        // This must stop the test on a value, because reading error() from an expected that holds
        // a value is undefined.
        ASSERT_FALSE(c.result.has_value()) << c.what;
        EXPECT_EQ(c.result.error().kind, c.kind) << c.what;
        EXPECT_EQ(c.result.error().text, c.text) << c.what;
    }
    // This test sets up no printer at all, so the drawer has no receipt printer to open it
    // through.
    auto drawer = printing::open_cash_drawer(state, owner, {});
    ASSERT_FALSE(drawer.has_value());
    EXPECT_EQ(drawer.error().kind, common::Error::Kind::not_found);
    EXPECT_EQ(drawer.error().text, "No active receipt printer configured");
    auto receipt = printing::print_receipt(state, owner, printing::ReceiptOf::bill, "nope", {});
    ASSERT_FALSE(receipt.has_value());
    EXPECT_EQ(receipt.error().text, "Bill not found");
}

}  // namespace
}  // namespace plivon::printing_test
