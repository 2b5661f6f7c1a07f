// Cash drawer benchmarks, each next to the raw SQL of the same work.
//
//   EndShiftCloseDay     End Shift with the day close on a day of 2,000 paid
//                        bills (cash) and 500 daily items with stock; a fresh
//                        drawer, session and levels are set up (untimed)
//                        before each run (target < 500 ms)
//   EndShiftRawSql       the ceiling: the same reads and writes as plain
//                        statements in one transaction (figures, unpaid
//                        check, drawer update, day totals, session update,
//                        set-based stock write-off)
//   RolloverStatus       the morning prompt's status read over 30 days of
//                        drawers with one drawer left open (target < 20 ms)
//   RolloverStatusRawSql the ceiling: the status's statements alone
//
// Run: build/bench_cash_shifts

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>

#include "access/claims.hpp"
#include "areas/cash_shifts/service.hpp"
#include "base/time_format.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "support/busy_day.hpp"
#include "support/test_server.hpp"

namespace {

using namespace plivon;

// One server whose business day 2025-03-14 holds 2,000 paid bills (each
// with one cash payment) and 500 daily items with stock at the outlet.
test::TestServer& day_server() {
    // The static local runs this lambda once, on the first call, so both end-of-shift benchmarks
    // share one seeded database. The pointer is never deleted, so the server lives until the
    // process ends.
    static test::TestServer* server = [] {
        auto* s = new test::TestServer();
        // Pinning the clock puts the server's present on the evening of the seeded day, whatever
        // the date on which the benchmark is run.
        s->clock().pin(*base::parse_timestamp("2025-03-14T20:00:00Z"));
        test::seed_busy_day(s->pool(), 2000, 500);
        return s;
    }();
    return *server;
}

// Drawer and session ids stay unique across benchmarks and across the
// repeated calls the benchmark library makes of each.
int next_run() {
    // The count starts at 0 and is raised before it is returned, so the first run works on
    // drawer-1 and sess-1.
    static int run = 0;
    return ++run;
}

// An open drawer and session for the day, and stock back on the shelves.
void reopen_day(db::DbPool& pool, int run) {
    // Drawers locked by earlier runs stay in the table under their own ids. Moving them to the
    // 13th takes their figures out of the day about to be closed.
    test::must_write(
        pool.execute("UPDATE staff_cash_shifts SET business_date = '2025-03-13' WHERE locked_at IS NOT NULL"));
    // Sessions are deleted rather than re-dated, so the insert below leaves exactly one, open, for
    // the run to close.
    test::must_write(pool.execute("DELETE FROM business_sessions"));
    test::must_write(
        pool.execute("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, status, opened_at) "
                     "VALUES (?, 'biz-1', 'out-1', '2025-03-14', 'open', '2025-03-14T07:00:00.000Z')",
                     fmt::format("sess-{}", run)));
    // No locked_at is given, which leaves the new drawer open. The re-dating update above picks
    // drawers by that same column, so it will pass this one over until a run has locked it.
    test::must_write(
        pool.execute("INSERT INTO staff_cash_shifts (id, business_id, outlet_id, staff_id, business_date, "
                     "opened_at, opening_cash) VALUES (?, 'biz-1', 'out-1', 'st-1', '2025-03-14', "
                     "'2025-03-14T07:00:00.000Z', 500)",
                     fmt::format("drawer-{}", run)));
    // A close takes the stock down to zero. Without putting 5 back, the next run would start from
    // what the last one left and have no stock to write off.
    test::must_write(pool.execute("UPDATE inventory_levels SET current_quantity = 5"));
    // The raw benchmark builds its write-off ids from the level ids ('w-' and the id), so they
    // come out the same in each run. The old rows have to go before they are inserted again.
    test::must_write(pool.execute("DELETE FROM inventory_transactions"));
}

// Calls the service function directly, so no HTTP or token check is in the time. Each pass needs
// its own open drawer and session, because the call it times closes them.
void BM_EndShiftCloseDay(benchmark::State& state) {
    auto& server = day_server();
    const access::Claims claims = test::bench_owner();
    cash_shifts::LockShiftRequest request;
    // The same amount that the raw benchmark writes as declared_closing_cash.
    request.counted_cash = 200500;
    request.close_day = true;
    for (auto _ : state) {
        // The reset rewrites the stock levels and clears the write-offs, work that would otherwise
        // be counted as part of the close.
        state.PauseTiming();
        const int run = next_run();
        reopen_day(server.pool(), run);
        state.ResumeTiming();
        auto locked = cash_shifts::end_shift(*server.state(), claims, fmt::format("drawer-{}", run), request);
        // The result is tested for an error before its value is read. The 500 is the number of
        // daily items seeded: a close that wrote off fewer did less work than the benchmark claims
        // to time.
        if (!locked || locked->written_off.size() != 500) {
            // SkipWithError records the failure but does not leave the loop, hence the return
            // after it.
            state.SkipWithError(locked ? "unexpected write-off count" : locked.error().text.c_str());
            return;
        }
    }
}
// MinTime lets the library choose the number of passes to fill about two seconds, and it may call
// the function again with a larger number. Nothing here may rely on a fixed count of runs.
BENCHMARK(BM_EndShiftCloseDay)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Starts from the same reset as the service benchmark, so the two times can be compared. The
// statements share one connection and one transaction, and their results are checked together at
// the end.
void BM_EndShiftRawSql(benchmark::State& state) {
    auto& server = day_server();
    for (auto _ : state) {
        state.PauseTiming();
        const int run = next_run();
        reopen_day(server.pool(), run);
        // Both ids are formatted while the timer is paused, which leaves the SQL and the
        // transaction as the timed work.
        const std::string drawer = fmt::format("drawer-{}", run);
        const std::string session = fmt::format("sess-{}", run);
        state.ResumeTiming();
        // An immediate transaction takes the write lock at the start, so the reads below and the
        // writes after them see one unchanged state of the day.
        auto tx = db::begin_immediate(server.pool());
        auto& c = tx->conn();
        // The outlet is read from the bill, hence the join. COALESCE turns the null that SUM gives
        // for no rows into 0.0, so an empty day still yields a number.
        auto sales = c.query_scalar<double>(
            "SELECT COALESCE(SUM(bp.amount), 0.0) FROM bill_payments bp JOIN bills b ON b.id = bp.bill_id "
            "WHERE bp.business_id = 'biz-1' AND b.outlet_id = 'out-1' AND LOWER(bp.payment_method) = 'cash' "
            "AND bp.deleted_at IS NULL AND bp.business_date = '2025-03-14'");
        // The count decides nothing here. It is read for its cost, and the check at the end asks
        // whether the query worked, not how many bills it found.
        auto unpaid = c.query_scalar<std::int64_t>(
            "SELECT COUNT(*) FROM bills WHERE business_id = 'biz-1' AND outlet_id = 'out-1' AND business_date = "
            "'2025-03-14' AND status IN ('unpaid', 'billed', 'partial') AND deleted_at IS NULL AND cancelled_at IS "
            "NULL AND deferred_at IS NULL");
        auto totals = c.query_scalar<double>(
            "SELECT COALESCE(SUM(b.total_amount), 0.0) FROM bills b WHERE b.business_id = 'biz-1' AND b.outlet_id = "
            "'out-1' AND b.business_date = '2025-03-14' AND b.deleted_at IS NULL AND b.total_amount >= 0");
        // One statement writes a row for each daily item that has a level. With the 5 set by the
        // reset, a row gets a change of -5, a quantity before of 5 and a quantity after of 0.
        auto writeoff = c.execute(
            "INSERT INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, transaction_type, "
            "quantity_change, quantity_before, quantity_after, unit, notes, created_at) SELECT 'w-' || l.id, "
            "l.business_id, l.outlet_id, l.item_id, i.name, 'eod_writeoff', -l.current_quantity, l.current_quantity, "
            "0, l.unit, 'raw', '2025-03-14T20:00:00.000Z' FROM inventory_levels l JOIN items i ON i.id = l.item_id "
            "WHERE l.business_id = 'biz-1' AND l.outlet_id = 'out-1' AND i.daily_item = 1");
        // Has to follow the insert above, which reads current_quantity; run first, it would make
        // the write-offs all zero.
        auto zero = c.execute("UPDATE inventory_levels SET current_quantity = 0 WHERE outlet_id = 'out-1'");
        // If the sales query failed, 0.0 fills the parameter so that the statement can still be
        // built. The check below then stops the run before that figure is committed.
        auto lock = c.execute(
            "UPDATE staff_cash_shifts SET cash_sales = ?, locked_at = '2025-03-14T20:00:00.000Z', "
            "declared_closing_cash = 200500 WHERE id = ?",
            sales ? *sales : 0.0, drawer);
        auto close = c.execute("UPDATE business_sessions SET status = 'closed', total_sales = ? WHERE id = ?",
                               totals ? *totals : 0.0, session);
        // The commit stands last in the chain, so it is reached after all the statements have
        // succeeded. If one failed, the transaction is never committed and the benchmark is marked
        // as failed.
        if (!sales || !unpaid || !totals || !writeoff || !zero || !lock || !close || !tx->commit()) {
            state.SkipWithError("raw end shift failed");
            return;
        }
    }
}
BENCHMARK(BM_EndShiftRawSql)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One server with 30 days of drawers (two a day, each day closed) and
// yesterday's drawer left open.
test::TestServer& history_server() {
    // Built once and kept for the life of the process, like the busy day, but in a database of its
    // own, so the drawers of the end-of-shift runs cannot turn up in the status.
    static test::TestServer* server = [] {
        auto* s = new test::TestServer();
        // The 31st is the day after the last seeded one, which makes the 30th yesterday and its
        // open drawer stale.
        s->clock().pin(*base::parse_timestamp("2025-03-31T10:00:00Z"));
        auto& pool = s->pool();
        test::seed_bench_business(pool);
        // A day takes 2 drawers, 60 bills, 60 payments and a session, 123 rows, so 3,690 over the
        // 30 days. One transaction saves a commit for each of them.
        auto tx = db::begin_immediate(pool);
        if (!tx) throw std::runtime_error(tx.error().text());
        auto& c = tx->conn();
        for (int day = 1; day <= 30; ++day) {
            const std::string date = fmt::format("2025-03-{:02}", day);
            for (int k = 0; k < 2; ++k) {
                // True once in the whole loop, for the second drawer of the 30th. The status
                // benchmark fails unless it finds exactly this one.
                const bool open = day == 30 && k == 1;
                // The first drawer runs from 08:00 to 13:00 and the second from 14:00 to 19:00;
                // the open one gets a null locked_at instead. The raw status queries have the
                // 13:00 and 14:00 of the 30th written into them, so these hours must change
                // together with those.
                test::must_write(c.execute(
                    "INSERT INTO staff_cash_shifts (id, business_id, outlet_id, staff_id, business_date, "
                    "opened_at, locked_at, opening_cash) VALUES (?, 'biz-1', 'out-1', 'st-1', ?, ?, ?, 100)",
                    fmt::format("d-{}-{}", day, k), date, fmt::format("{}T{:02}:00:00.000Z", date, 8 + k * 6),
                    open ? std::optional<std::string>() : fmt::format("{}T{:02}:00:00.000Z", date, 13 + k * 6)));
            }
            for (int b = 0; b < 60; ++b) {
                const std::string bill = fmt::format("b-{}-{}", day, b);
                // Ten bills fall in each hour from 09 to 14, with the bill's number as the minute:
                // bill 0 is at 09:00, bill 37 at 12:37 and bill 59 at 14:59.
                const std::string at = fmt::format("{}T{:02}:{:02}:00.000Z", date, 9 + b / 10, b % 60);
                test::must_write(
                    c.execute("INSERT INTO bills (id, business_id, outlet_id, bill_number, total_amount, paid_amount, "
                              "status, business_date, created_at, updated_at) VALUES (?, 'biz-1', 'out-1', ?, 50, 50, "
                              "'paid', ?, ?, ?)",
                              bill, bill, date, at, at));
                test::must_write(
                    c.execute("INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, "
                              "business_date, created_at, updated_at) VALUES (?, 'biz-1', ?, 50, 'cash', ?, ?, ?)",
                              "p-" + bill, bill, date, at, at));
            }
            // The 30th keeps its session open with a null closed_at, to go with its open drawer;
            // the days before it are closed at 23:00.
            test::must_write(
                c.execute("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, status, "
                          "opened_at, closed_at) VALUES (?, 'biz-1', 'out-1', ?, ?, ?, ?)",
                          "s-" + date, date, day == 30 ? "open" : "closed", date + "T07:00:00.000Z",
                          day == 30 ? std::optional<std::string>() : date + "T23:00:00.000Z"));
        }
        if (auto ok = tx->commit(); !ok) throw std::runtime_error(ok.error().text());
        return s;
    }();
    return *server;
}

// The status is read again and again from the same data, so there is no reset and no pausing of
// the timer, unlike in the end-of-shift benchmarks.
void BM_RolloverStatus(benchmark::State& state) {
    auto& server = history_server();
    const access::Claims claims = test::bench_owner();
    for (auto _ : state) {
        auto status = cash_shifts::rollover_status(*server.state(), claims);
        if (!status || status->stale_shifts.size() != 1) {
            state.SkipWithError(status ? "unexpected stale drawers" : status.error().text.c_str());
            return;
        }
        // Hands a value from the result to the library so that the compiler cannot drop it as
        // unused.
        benchmark::DoNotOptimize(status->stale_days.size());
    }
}
BENCHMARK(BM_RolloverStatus)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The dates and times that depend on the clock or on an earlier answer are written in as
// constants, so the time is that of the five statements and of taking a connection.
void BM_RolloverStatusRawSql(benchmark::State& state) {
    auto& server = history_server();
    for (auto _ : state) {
        // Taken anew in each pass and given up at the end of it, so the cost of the pool is in the
        // figure.
        auto conn = server.pool().acquire();
        auto& c = conn->get();
        // Finds d-30-1, the drawer seeded without a lock. A drawer with no business date would
        // count as stale too.
        auto stale = c.query_all<std::string>(
            "SELECT id FROM staff_cash_shifts WHERE business_id = 'biz-1' AND outlet_id = 'out-1' AND locked_at IS "
            "NULL AND (business_date IS NULL OR business_date < '2025-03-31') ORDER BY opened_at DESC");
        // Looks for the drawer before the open one, which was opened at 14:00. That is d-30-0, and
        // its lock time of 13:00 is where the next query starts counting.
        auto start = c.query_scalar<std::string>(
            "SELECT COALESCE(locked_at, opened_at) FROM staff_cash_shifts WHERE business_id = 'biz-1' AND outlet_id = "
            "'out-1' AND business_date = '2025-03-30' AND opened_at < '2025-03-30T14:00:00.000Z' ORDER BY opened_at "
            "DESC LIMIT 1");
        // Takes in the payments from 13:00 on, those of bills 40 to 59: 20 payments of 50, or
        // 1,000. Passing both sides through datetime() compares them in one format, but it has to
        // be worked out for the rows tested.
        auto sales = c.query_scalar<double>(
            "SELECT COALESCE(SUM(bp.amount), 0.0) FROM bill_payments bp JOIN bills b ON b.id = bp.bill_id WHERE "
            "bp.business_id = 'biz-1' AND b.outlet_id = 'out-1' AND LOWER(bp.payment_method) = 'cash' AND "
            "bp.deleted_at IS NULL AND bp.business_date = '2025-03-30' AND datetime(bp.created_at) >= "
            "datetime('2025-03-30T13:00:00.000Z')");
        // All the seeded bills are paid, so the answer is 0; the cost lies in finding that out
        // over the two days.
        auto unpaid = c.query_scalar<std::int64_t>(
            "SELECT COUNT(*) FROM bills WHERE business_id = 'biz-1' AND outlet_id = 'out-1' AND business_date IN "
            "('2025-03-30', '2025-03-31') AND status IN ('unpaid', 'billed', 'partial') AND deleted_at IS NULL");
        auto sessions = c.query_all<std::string>(
            "SELECT id FROM business_sessions WHERE business_id = 'biz-1' AND outlet_id = 'out-1' AND status = "
            "'open' AND business_date < '2025-03-31'");
        if (!stale || !start || !sales || !unpaid || !sessions) {
            state.SkipWithError("raw status failed");
            return;
        }
        benchmark::DoNotOptimize(stale->size() + sessions->size());
    }
}
BENCHMARK(BM_RolloverStatusRawSql)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// Supplies a main that runs the benchmarks registered above. With a filter on the command line, a
// server that no chosen benchmark asks for is never built.
BENCHMARK_MAIN();
