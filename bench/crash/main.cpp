// The till day with 16 tills against a server in a child process, killed
// with SIGKILL at random moments (10 times, fixed seed) and restarted on the
// same data folder each time. Afterwards every write that a till had
// acknowledged with 2xx must be there: the orders (with the number they were
// given), their lines, quantity changes, line cancels and printed marks, the
// bills (with their numbers), payments, settled bills (paid, their payments
// adding up to the total) and credit notes, and the outbox must hold a row
// for each acknowledged order, line, bill, payment and credit note. Order,
// bill and credit note numbers must have no duplicates, and PRAGMA
// integrity_check must answer "ok" after every kill.
//
// The child runs the server's start-up routine on a temporary data folder
// and a free loopback port (this program started again with --serve).
// Prints acknowledged, found and lost counts; exits 1 on any loss.
//
// Run: build/bench_crash [kills, default 10] [seed, default 20261217]

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "db/startup.hpp"
#include "support/loopback_printer.hpp"
#include "support/server_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/till_day.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Every outcome becomes one string: SQLite's own verdict, the error text of a failed open or
// query, or "no answer" when no row came back. Callers only compare it with "ok", so a database
// that cannot be opened counts as damaged just like one that fails the check.
std::string integrity(const fs::path& db) {
    auto pool = plivon::db::DbPool::create(db);
    if (!pool) return "open failed: " + pool.error().text();
    // The result has two layers: the outer one says whether the query ran, the inner one whether
    // it gave a row. Hence the two tests and the double dereference, a pattern the checks in main
    // repeat.
    auto verdict = (*pool)->query_one<std::string>("PRAGMA integrity_check");
    std::string text = !verdict ? verdict.error().text() : (*verdict ? **verdict : "no answer");
    (*pool)->close();
    return text;
}

// Keeps acknowledged == found + lost, because the tally lambda in main raises acknowledged and
// exactly one of the other two per call. The example holds the first lost id and stays empty while
// nothing is lost.
struct Tally {
    std::int64_t acknowledged = 0;
    std::int64_t found = 0;
    std::int64_t lost = 0;
    std::string example;
};

void print_tally(const char* what, const Tally& t) {
    std::printf("%-22s %12lld %8lld %6lld  %s\n", what, static_cast<long long>(t.acknowledged),
                static_cast<long long>(t.found), static_cast<long long>(t.lost), t.example.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode has to be handled before the ordinary arguments are parsed, because
    // std::atoi("--serve") would give 0 kills and the child would start a benchmark of its own.
    if (argc == 4 && std::string(argv[1]) == "--serve") {
        return plivon::bench::serve_child(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])));
    }
    // A count of 0, which std::atoi also gives for text that is no number, skips the kill loop:
    // the tills then run for about a second and the checks follow a clean stop only.
    const int kills = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::uint32_t seed = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 20261217u;
    constexpr int kTills = 16;

    plivon::test::TempDir temp;
    const fs::path data_dir = temp.path() / "data";
    const fs::path db_file = data_dir / plivon::db::kDatabaseFileName;
    const fs::path log = temp.path() / "server.log";
    fs::create_directories(data_dir);

    const plivon::bench::OutletPrinters printers;
    const std::vector<std::uint16_t> ports = printers.ports();

    // The venue is written through an in-process server on the same folder,
    // which is then stopped: the child finds it migrated and seeded.
    plivon::bench::Venue venue;
    {
        plivon::test::TestServer::Options options;
        options.data_dir = data_dir;
        options.nested_borrow_check = false;
        plivon::test::TestServer seeder(options);
        venue = plivon::bench::seed_venue(seeder.pool(), ports);
    }

    // Chosen once and reused for every restart, because the tills get the port a single time in
    // their options and must find each new server at the same place.
    const std::uint16_t port = plivon::test::closed_port();
    pid_t child = plivon::bench::spawn_child("bench_crash", data_dir, port, log);
    // A negative value means the server never became ready; otherwise it is the wait in
    // milliseconds. Exit code 2 marks a run that could not be carried out, as opposed to 1 for a
    // run whose checks failed.
    if (plivon::bench::wait_child_ready(child, port) < 0) {
        std::fprintf(stderr, "the server did not start; its log: %s\n", log.c_str());
        return 2;
    }
    std::printf("crash: %d tills, %d kills (seed %u), server pid %d on 127.0.0.1:%u, load average %.1f\n", kTills,
                kills, seed, static_cast<int>(child), port, plivon::bench::load_average());

    // Set by this thread while the till day reads it through a pointer, so it must be atomic and
    // must outlive the thread.
    std::atomic<bool> stop{false};
    // Written by the till thread alone and read here only after join(), which is what makes the
    // plain, unlocked assignment correct.
    plivon::bench::TillDayResult day;
    // The lambda captures locals by reference, so each return after this point has to set stop and
    // join first. Destroying a std::thread that is still joinable would end the program through
    // std::terminate.
    std::thread tills([&] {
        plivon::bench::TillDayOptions options;
        options.port = port;
        options.tills = kTills;
        // An upper limit that the stop flag normally cuts short: the gaps of 10 kills add up to 40
        // s at most, plus restarts and integrity checks.
        options.duration = std::chrono::minutes(10);
        options.seed = seed;
        // Makes the result carry the ids and numbers of acknowledged writes, the list that all the
        // checks after the last stop walk through.
        options.keep_acknowledged = true;
        options.manager = false;
        options.stop = &stop;
        day = plivon::bench::run_till_day(venue, options);
    });

    // One seed gives one sequence of gaps, but which write a kill interrupts still depends on
    // scheduling, so two runs with the same seed need not hit the same spot.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> gap_ms(1000, 4000);
    std::vector<std::string> damaged;
    std::vector<double> restart_ms;
    for (int k = 1; k <= kills; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(rng)));
        ::kill(child, SIGKILL);
        // Waiting here does more than reap the child: once waitpid returns, the process is gone
        // and its file locks and listening socket with it, so the check below and the next child
        // can take over the file and the port.
        int status = 0;
        ::waitpid(child, &status, 0);
        // Runs before the new child starts, so this is the first open after the kill. SQLite's
        // recovery of an interrupted transaction happens here, and the verdict covers the file
        // before any new write reaches it.
        const std::string verdict = integrity(db_file);
        // Damage is recorded without ending the run, so later kills are still tried; a single
        // entry is enough to turn the final result into FAIL.
        if (verdict != "ok") damaged.push_back("after kill " + std::to_string(k) + ": " + verdict);
        child = plivon::bench::spawn_child("bench_crash", data_dir, port, log);
        const double ready = plivon::bench::wait_child_ready(child, port);
        if (ready < 0) {
            std::fprintf(stderr, "the server did not start again after kill %d; its log: %s\n", k, log.c_str());
            stop = true;
            tills.join();
            return 2;
        }
        restart_ms.push_back(ready);
    }
    // Some load on the last start too, then a clean stop.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The tills end before the server is told to stop, so the list of acknowledged writes is
    // complete and no request is cut off by the shutdown.
    stop = true;
    tills.join();
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);

    // Opened only after the child has exited, so the checks see what is in the database files and
    // nothing that the server held in memory.
    auto pool = plivon::db::DbPool::create(db_file);
    if (!pool) {
        std::fprintf(stderr, "cannot open the database: %s\n", pool.error().text().c_str());
        return 2;
    }
    auto conn = (*pool)->acquire();
    if (!conn) return 2;
    auto& c = **conn;
    // Only acknowledged writes are judged. A request cut off by a kill may or may not have been
    // stored, so the stored totals printed at the end can be higher than the acknowledged ones.
    const auto& acked = day.acknowledged;
    // A failing query gives -1, which never equals the expected 1, so the write is counted as lost
    // instead of being skipped.
    auto count = [&](std::string_view sql, const std::string& id) {
        auto n = c.query_scalar<std::int64_t>(sql, id);
        return n ? *n : -1;
    };
    auto tally = [](Tally& t, bool ok, const std::string& id) {
        ++t.acknowledged;
        if (ok) {
            ++t.found;
        } else {
            ++t.lost;
            if (t.example.empty()) t.example = "e.g. " + id;
        }
    };

    Tally orders, lines, quantities, cancels, printed, outbox_orders, outbox_lines;
    for (const auto& o : acked.orders) {
        // Finding the row is not enough: the stored number must equal the one in the till's
        // answer. If a till was told "12" and the row holds "13", the order counts as lost.
        auto number = c.query_one<std::string>("SELECT order_number FROM orders WHERE id = ? AND outlet_id = ?", o.id,
                                               o.outlet_id);
        tally(orders, number && *number && **number == o.number, o.id);
        // Exactly one outbox row is expected, so a second row for the same order fails the check
        // as surely as a missing one.
        tally(outbox_orders,
              count("SELECT COUNT(*) FROM pending_sync WHERE entity_type = 'order' AND entity_id = ?", o.id) == 1,
              o.id);
    }
    for (const auto& id : acked.lines) {
        tally(lines, count("SELECT COUNT(*) FROM order_items WHERE id = ?", id) == 1, id);
        tally(outbox_lines,
              count("SELECT COUNT(*) FROM pending_sync WHERE entity_type = 'order_item' AND entity_id = ?", id) == 1,
              id);
    }
    for (const auto& [id, qty] : acked.quantities) {
        // Compared without a tolerance, because a single stored value is read back and nothing is
        // summed, unlike the settled bills below.
        auto stored = c.query_one<double>("SELECT quantity FROM order_items WHERE id = ?", id);
        tally(quantities, stored && *stored && **stored == qty, id);
    }
    for (const auto& id : acked.cancelled) {
        // A cancelled line stays in the table with cancelled_at set, so a row that is missing and
        // a row without the mark both count as a lost cancel.
        tally(cancels, count("SELECT COUNT(*) FROM order_items WHERE id = ? AND cancelled_at IS NOT NULL", id) == 1,
              id);
    }
    for (const auto& id : acked.printed) {
        tally(printed, count("SELECT COUNT(*) FROM order_items WHERE id = ? AND kot_sent = 1", id) == 1, id);
    }
    Tally bills, payments, settled, credit_notes, outbox_bills, outbox_payments, outbox_notes;
    for (const auto& b : acked.bills) {
        auto number = c.query_one<std::string>("SELECT bill_number FROM bills WHERE id = ? AND outlet_id = ?", b.id,
                                               b.outlet_id);
        tally(bills, number && *number && **number == b.number, b.id);
        tally(outbox_bills,
              count("SELECT COUNT(*) FROM pending_sync WHERE entity_type = 'bill' AND entity_id = ?", b.id) == 1, b.id);
    }
    for (const auto& id : acked.payments) {
        tally(payments, count("SELECT COUNT(*) FROM bill_payments WHERE id = ?", id) == 1, id);
        tally(outbox_payments,
              count("SELECT COUNT(*) FROM pending_sync WHERE entity_type = 'payment' AND entity_id = ?", id) == 1, id);
    }
    // A settled bill is paid, and its payments add up to its total.
    for (const auto& id : acked.settled) {
        // Yields total minus live payments, and no row at all unless the bill is 'paid'. A total
        // of 252 with payments of 100 and 152 gives 0; without the 152 it gives 152. COALESCE
        // turns "no payments" into 0, so such a bill is short by its whole total.
        auto short_by = c.query_one<double>(
            "SELECT total_amount - (SELECT COALESCE(SUM(amount), 0) FROM bill_payments p WHERE p.bill_id = b.id "
            "AND p.deleted_at IS NULL) FROM bills b WHERE id = ? AND status = 'paid'",
            id);
        // The tolerance absorbs floating-point rounding in the sum, and std::abs makes an overpaid
        // bill fail as well as an underpaid one.
        const bool ok = short_by && *short_by && std::abs(**short_by) < 0.01;
        tally(settled, ok, id);
        // Right after the tally, lost == 1 together with !ok means that this bill is the first
        // loss, the one named in the example. Only then are its status and amounts fetched and
        // appended.
        if (!ok && settled.lost == 1) {
            auto row = c.query_one<std::string>(
                "SELECT 'status ' || status || ', total ' || printf('%.17g', total_amount) || ', paid ' || "
                "printf('%.17g', paid_amount) || ', payments ' || (SELECT group_concat(printf('%.17g', amount), ' + ') "
                "FROM bill_payments p WHERE p.bill_id = b.id AND p.deleted_at IS NULL) FROM bills b WHERE id = ?",
                id);
            if (row && *row) settled.example += " (" + **row + ")";
        }
    }
    for (const auto& n : acked.credit_notes) {
        auto number = c.query_one<std::string>("SELECT credit_note_number FROM credit_notes WHERE id = ?", n.id);
        tally(credit_notes, number && *number && **number == n.number, n.id);
        tally(outbox_notes,
              count("SELECT COUNT(*) FROM pending_sync WHERE entity_type = 'credit_note' AND entity_id = ?", n.id) == 1,
              n.id);
    }
    // Counts the numbers that repeat, not the rows: a number used three times in one outlet adds
    // 1, and the same number in two outlets adds nothing. It looks at all stored rows, including
    // writes that were never acknowledged.
    const auto duplicate_numbers = c.query_scalar<std::int64_t>(
        "SELECT (SELECT COUNT(*) FROM (SELECT 1 FROM orders GROUP BY outlet_id, order_number HAVING COUNT(*) > 1)) + "
        "(SELECT COUNT(*) FROM (SELECT 1 FROM bills GROUP BY outlet_id, bill_number HAVING COUNT(*) > 1)) + "
        "(SELECT COUNT(*) FROM (SELECT 1 FROM credit_notes GROUP BY outlet_id, credit_note_number "
        "HAVING COUNT(*) > 1))");
    const auto stored_bills = c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM bills");
    const auto stored_notes = c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM credit_notes");
    const auto stored_orders = c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM orders");
    const auto final_integrity = c.query_one<std::string>("PRAGMA integrity_check");
    const std::string final_verdict = final_integrity && *final_integrity ? **final_integrity
                                                                          : std::string("no answer");
    // The reference c points into this borrowed connection, so every query has to come before this
    // line; the connection goes back before the pool is closed.
    conn->release();
    (*pool)->close();

    std::int64_t failed_requests = 0;
    for (const auto& [name, f] : day.steps) {
        for (const auto& [code, n] : f.failures) failed_requests += n;
    }
    double restart_max = 0, restart_sum = 0;
    for (double ms : restart_ms) {
        restart_sum += ms;
        restart_max = std::max(restart_max, ms);
    }
    std::printf(
        "%d kills; restart to /health: mean %.0f ms, max %.0f ms; %lld whole flows, %lld requests failed "
        "(the server was down)\n",
        kills, restart_ms.empty() ? 0.0 : restart_sum / static_cast<double>(restart_ms.size()), restart_max,
        static_cast<long long>(day.flows), static_cast<long long>(failed_requests));
    std::printf("%-22s %12s %8s %6s\n", "write", "acknowledged", "found", "lost");
    print_tally("order (with number)", orders);
    print_tally("order line", lines);
    print_tally("quantity change", quantities);
    print_tally("line cancel", cancels);
    print_tally("KOT printed mark", printed);
    print_tally("bill (with number)", bills);
    print_tally("payment", payments);
    print_tally("bill settled", settled);
    print_tally("credit note", credit_notes);
    print_tally("outbox row: order", outbox_orders);
    print_tally("outbox row: line", outbox_lines);
    print_tally("outbox row: bill", outbox_bills);
    print_tally("outbox row: payment", outbox_payments);
    print_tally("outbox row: credit", outbox_notes);
    std::printf(
        "stored: %lld orders, %lld bills, %lld credit notes; duplicate order, bill or credit note numbers: "
        "%lld\n",
        static_cast<long long>(stored_orders ? *stored_orders : -1),
        static_cast<long long>(stored_bills ? *stored_bills : -1),
        static_cast<long long>(stored_notes ? *stored_notes : -1),
        static_cast<long long>(duplicate_numbers ? *duplicate_numbers : -1));
    std::printf("integrity_check after each kill: %s; at the end: %s\n",
                damaged.empty() ? "ok" : damaged.front().c_str(), final_verdict.c_str());

    const std::int64_t lost = orders.lost + lines.lost + quantities.lost + cancels.lost + printed.lost + bills.lost +
                              payments.lost + settled.lost + credit_notes.lost + outbox_orders.lost +
                              outbox_lines.lost + outbox_bills.lost + outbox_payments.lost + outbox_notes.lost;
    // A duplicate query that failed is not taken as "no duplicates". At least one acknowledged
    // order is required, since otherwise a run in which no till got through would pass with 0 lost
    // out of 0.
    const bool ok = lost == 0 && damaged.empty() && final_verdict == "ok" && duplicate_numbers &&
                    *duplicate_numbers == 0 && orders.acknowledged > 0;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
