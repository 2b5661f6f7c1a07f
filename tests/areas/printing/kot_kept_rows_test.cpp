// A kitchen ticket's printers, staff name, time zone and date and time
// formats are kept in memory
// between changes of their rows: a ticket after a change, made through its
// route or written straight into the table (as the pull and a bootstrap
// write), shows it at once, and a ticket with nothing changed reads none of
// those rows again.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "printer_fixture.hpp"
#include "support/http_client.hpp"
#include "support/statement_log.hpp"

namespace plivon::printing_test {
namespace {

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// The fixture keeps one server running through a whole test, so rows kept from an earlier ticket
// are still there when a later one prints. That is what makes a missed change visible.
class KotKeptRows : public PrintingServer {
protected:
    void SetUp() override {
        // The log goes in before the base class sets itself up, so it is in place for whatever
        // that set-up starts.
        log_ = &test::StatementLog::install();
        PrintingServer::SetUp();
    }

    // A new line in a batch of its own, printed; the reply's body.
    nlohmann::json print_line(const std::string& name, const std::optional<std::string>& item = std::nullopt) {
        // The counter gives both the line's id and its batch number. With a batch of its own, a
        // line is alone on its ticket, and a printer's job count goes up by one for each printed
        // call.
        ++lines_;
        line("l-" + std::to_string(lines_), "o-1", name, 1, lines_, item);
        auto r = post("/orders/o-1/print-kot");
        // A line that finds no printer still answers 200, as the last case of the first test
        // shows. The outcome is in the body's success field, which the callers check.
        EXPECT_EQ(r.status, 200u) << r.body;
        return body(r);
    }

    test::HttpResponse put(const std::string& path, const nlohmann::json& json) {
        return http().put_json("/api/v1" + path, json.dump());
    }

    nlohmann::json kitchen_printer(const std::string& address, bool active = true) {
        return {{"outlet_id", "out-2"}, {"name", "P p-kitchen"},  {"connection_type", "network"},
                {"address", address},   {"is_kot_printer", true}, {"is_active", active}};
    }

    // Points at the object that install returns by reference; the fixture does not free it.
    test::StatementLog* log_ = nullptr;
    std::int64_t lines_ = 0;
};

// Each change is made, then the very next ticket must show it.
TEST_F(KotKeptRows, EachChangeShowsOnTheNextTicket) {
    LoopbackPrinter kitchen, moved, bar, bar_moved;
    printer("p-kitchen", kitchen.address(), true, false, std::string("out-2"));
    printer("p-bar", bar.address(), false, false, std::string("out-2"));
    printer("p-bar-2", bar_moved.address(), false, false, std::string("out-2"));
    routed_item("item-beer", "g-bar", std::string("p-bar"), std::string("out-2"));
    order("o-1", "out-2");

    // The first ticket fills what is kept: the default zone (out-2 and the
    // business have none), the owner's name, the kitchen printer.
    auto first = print_line("Soup");
    ASSERT_EQ(first["success"], true) << first.dump();
    ASSERT_EQ(kitchen.wait_jobs(1).size(), 1u);
    EXPECT_TRUE(has(kitchen.jobs()[0], "By: Asha"));
    EXPECT_TRUE(has(kitchen.jobs()[0], "15/03/2025 14:05\n")) << kitchen.jobs()[0];
    // The bar route must be used once before its group changes. Otherwise the later case would
    // load the group for the first time and prove nothing about kept rows.
    ASSERT_EQ(print_line("Beer", std::string("item-beer"))["success"], true);
    ASSERT_EQ(bar.wait_jobs(1).size(), 1u);

    // The closures capture the test's locals by reference, so a Case must not outlive the test
    // body. They return void because a failing ASSERT inside them returns from the closure.
    struct Case {
        std::string what;
        std::function<void()> change;
        std::function<void()> check;
    };
    // The order of the cases matters: each starts from the state the earlier ones left, and job
    // counts add up. The moved printer gets Dal, Rice and Tea, 3 jobs; the kitchen printer gets
    // Soup, Naan, Lassi and Kulfi, 4 jobs.
    const std::vector<Case> cases = {
        {"the kitchen printer's address, through its route",
         [&] {
             auto r = put("/printers/p-kitchen", kitchen_printer(moved.address()));
             ASSERT_EQ(r.status, 200u) << r.body;
         },
         [&] {
             ASSERT_EQ(print_line("Dal")["success"], true);
             ASSERT_EQ(moved.wait_jobs(1).size(), 1u);
             EXPECT_TRUE(has(moved.jobs()[0], "Dal"));
             // Still just the Soup ticket; with the old address kept, Dal would have come here.
             EXPECT_EQ(kitchen.jobs().size(), 1u);
         }},
        {"the staff member's name, through its route",
         [&] {
             auto r = put("/staff/user-owner", {{"name", "Bina"}});
             ASSERT_EQ(r.status, 200u) << r.body;
         },
         [&] {
             ASSERT_EQ(print_line("Rice")["success"], true);
             ASSERT_EQ(moved.wait_jobs(2).size(), 2u);
             EXPECT_TRUE(has(moved.jobs()[1], "By: Bina")) << moved.jobs()[1];
         }},
        {"the business's time zone, through the settings route",
         [&] {
             auto r = put("/settings/timezone", {{"value", "Asia/Tokyo"}});
             ASSERT_EQ(r.status, 200u) << r.body;
         },
         [&] {
             ASSERT_EQ(print_line("Tea")["success"], true);
             ASSERT_EQ(moved.wait_jobs(3).size(), 3u);
             // The tickets' moment is 08:35 UTC, which is 14:05 in the default zone and 17:35 in
             // Tokyo, nine hours ahead of UTC.
             EXPECT_TRUE(has(moved.jobs()[2], "15/03/2025 17:35\n")) << moved.jobs()[2];
         }},
        {"the bar group's printer, through its route",
         [&] {
             auto r = put("/printer-groups/g-bar",
                          {{"outlet_id", "out-2"}, {"name", "G g-bar"}, {"printer_id", "p-bar-2"}});
             ASSERT_EQ(r.status, 200u) << r.body;
         },
         [&] {
             ASSERT_EQ(print_line("Beer", std::string("item-beer"))["success"], true);
             ASSERT_EQ(bar_moved.wait_jobs(1).size(), 1u);
             EXPECT_EQ(bar.jobs().size(), 1u);
         }},
        {"the kitchen printer's address, written straight into its row (as the pull writes)",
         [&] { run("UPDATE outlet_printers SET address = ? WHERE id = 'p-kitchen'", kitchen.address()); },
         [&] {
             ASSERT_EQ(print_line("Naan")["success"], true);
             ASSERT_EQ(kitchen.wait_jobs(2).size(), 2u);
             EXPECT_TRUE(has(kitchen.jobs()[1], "Naan"));
             EXPECT_EQ(moved.jobs().size(), 3u);
         }},
        {"the outlet's time format, written straight into its row (as the pull writes)",
         [&] { run("UPDATE outlets SET time_format = '12h' WHERE id = 'out-2'"); },
         [&] {
             ASSERT_EQ(print_line("Lassi")["success"], true);
             ASSERT_EQ(kitchen.wait_jobs(3).size(), 3u);
             // The Tokyo zone set earlier still holds, so 17:35 turns into 05:35 PM and the date
             // keeps its default form.
             EXPECT_TRUE(has(kitchen.jobs()[2], "15/03/2025 05:35 PM\n")) << kitchen.jobs()[2];
         }},
        {"the business's date format, through the settings route",
         [&] {
             auto r = put("/settings/date_format", {{"value", "MM/DD/YYYY"}});
             ASSERT_EQ(r.status, 200u) << r.body;
         },
         [&] {
             ASSERT_EQ(print_line("Kulfi")["success"], true);
             ASSERT_EQ(kitchen.wait_jobs(4).size(), 4u);
             EXPECT_TRUE(has(kitchen.jobs()[3], "03/15/2025 05:35 PM\n")) << kitchen.jobs()[3];
         }},
        {"the kitchen printer switched off, through its route",
         [&] {
             auto r = put("/printers/p-kitchen", kitchen_printer(kitchen.address(), false));
             ASSERT_EQ(r.status, 200u) << r.body;
         },
         [&] {
             // The two bar printers are still on, but they are not kitchen printers, so Kheer has
             // nowhere to go and comes back as unprinted.
             auto reply = print_line("Kheer");
             EXPECT_EQ(reply["success"], false);
             EXPECT_EQ(reply["unprinted_items"], nlohmann::json::array({"Kheer"}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A failed ASSERT leaves its closure but not this loop, so later cases can fail in its
        // wake. Look at the first reported trace.
        c.change();
        c.check();
    }
}

// What a ticket reads once nothing has changed, and again after a change.
TEST_F(KotKeptRows, ATicketWithNothingChangedReadsNoKeptRow) {
    LoopbackPrinter kitchen;
    printer("p-kitchen", kitchen.address(), true, false, std::string("out-2"));
    order("o-1", "out-2");
    ASSERT_EQ(print_line("Soup")["success"], true);

    // Picks the logged statements that name a table whose rows are kept. One that names two of
    // them is listed twice, which does not matter because the checks ask whether the list is
    // empty.
    const auto reads_of = [](const std::map<std::string, test::StatementFigures>& ran) {
        std::vector<std::string> kept;
        for (const auto& [sql, figures] : ran) {
            for (const char* table :
                 {"outlet_printers", "printer_groups", "staff_members", "FROM outlets", "FROM settings"}) {
                if (has(sql, table)) kept.push_back(sql);
            }
        }
        return kept;
    };

    // Recording starts after the first ticket, which had to read the rows to fill what is kept.
    log_->start();
    ASSERT_EQ(print_line("Dal")["success"], true);
    const auto quiet = log_->stop();
    EXPECT_EQ(reads_of(quiet), std::vector<std::string>{});
    // Guards against passing on an empty log: the quiet ticket must still be seen reading
    // cache_versions.
    bool version_read = false;
    for (const auto& [sql, figures] : quiet) version_read = version_read || has(sql, "FROM cache_versions");
    EXPECT_TRUE(version_read);

    // This runs before the log starts, since the UPDATE itself names outlet_printers and would be
    // taken for a read. A new name does not alter the ticket's route, yet it is enough to have the
    // rows read again.
    run("UPDATE outlet_printers SET name = 'Kitchen' WHERE id = 'p-kitchen'");
    log_->start();
    ASSERT_EQ(print_line("Rice")["success"], true);
    const auto after = log_->stop();
    EXPECT_FALSE(reads_of(after).empty());
    ASSERT_EQ(kitchen.wait_jobs(3).size(), 3u);
}

}  // namespace
}  // namespace plivon::printing_test
