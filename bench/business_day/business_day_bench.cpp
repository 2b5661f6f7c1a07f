// Business day benchmarks, each next to the raw SQL of the same work.
//
//   CloseDay               closing a day by hand (the service behind PUT
//                          /sessions/:id/close) on a day of 2,000 paid bills
//                          (each with a cash payment) and 500 daily items
//                          with stock: the stale-day look, the end-of-day
//                          stock write-off with its ledger and outbox rows,
//                          the unpaid check, the six figures, the session,
//                          its audit and outbox rows. A fresh open session
//                          and stock back on the shelves are set up
//                          (untimed) before each run (target < 1 s, within
//                          2x of CloseDayRawSql)
//   CloseDayRawSql         the ceiling: the same statements, row by row as
//                          the service runs them (outbox rows read back
//                          included), bound and stepped in one immediate
//                          transaction without the layers above SQLite
//   CloseDayRawSetBased    for scale: the same rows written by a handful of
//                          set-based statements
//
// Run: build/bench_business_day

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/business_day/service.hpp"
#include "areas/inventory/records.hpp"
#include "base/time_format.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "support/busy_day.hpp"
#include "support/test_server.hpp"

namespace {

using namespace plivon;

constexpr int kBills = 2000;
// Also the number of write-offs that the three benchmarks check for, so that a run which did less
// work is reported as an error and not as a fast time.
constexpr int kDailyItems = 500;

// One server whose business day 2025-03-14 holds the paid bills and the
// daily items with stock at the outlet.
test::TestServer& day_server() {
    // Built on the first call and shared by the three benchmarks, so the seeding is paid for once.
    // The object is not deleted and lives until the process ends.
    static test::TestServer* server = [] {
        auto* s = new test::TestServer();
        // Pinned to the evening of the seeded day, before the seeding, so the service does not
        // work with the real date.
        s->clock().pin(*base::parse_timestamp("2025-03-14T20:00:00Z"));
        test::seed_busy_day(s->pool(), kBills, kDailyItems);
        return s;
    }();
    return *server;
}

// An open session for the day, stock back on the shelves, and the rows the
// previous close wrote gone.
void reopen_day(db::DbPool& pool, const std::string& session) {
    // Works on whole tables without a filter, which suits only a database that belongs to the
    // bench. Sessions go first so that the new one is the single session left.
    test::must_write(pool.execute("DELETE FROM business_sessions"));
    test::must_write(
        pool.execute("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, status, opened_at) "
                     "VALUES (?, 'biz-1', 'out-1', '2025-03-14', 'open', '2025-03-14T07:00:00.000Z')",
                     session));
    // A level above zero gives each daily item something to write off: 5 becomes a ledger change
    // of -5 and a level of 0. Without this reset the second run would find empty shelves.
    test::must_write(
        pool.execute("UPDATE inventory_levels SET current_quantity = 5, updated_at = '2025-03-14T08:00:00Z'"));
    // The set-based run builds the same ledger ids in each iteration, so the earlier rows must be
    // gone before it inserts them again. Emptying the three tables also keeps them from growing,
    // which would make later iterations slower than the first.
    test::must_write(pool.execute("DELETE FROM inventory_transactions"));
    test::must_write(pool.execute("DELETE FROM pending_sync"));
    test::must_write(pool.execute("DELETE FROM audit_log"));
}

// Times `close(session)` once per iteration on a day reopened (untimed)
// before it; a failure is the text `close` returns.
template <class Close>
void close_each_day(benchmark::State& state, Close close) {
    // The three benchmarks go through here, so they start from the same state and differ only in
    // `close`.
    auto& server = day_server();
    // Starts again from 0 whenever the library calls the benchmark anew. Repeating "sess-1" is
    // fine because reopen_day deletes the old sessions.
    int run = 0;
    for (auto _ : state) {
        // The reset rewrites many rows, so it is kept out of the measured time.
        state.PauseTiming();
        const std::string session = fmt::format("sess-{}", ++run);
        reopen_day(server.pool(), session);
        state.ResumeTiming();
        if (const std::optional<std::string> failed = close(server, session)) {
            // The library needs the loop to be left after an error is set, hence the return.
            state.SkipWithError(failed->c_str());
            return;
        }
    }
}

void BM_CloseDay(benchmark::State& state) {
    // Claims and request are the same for each run and are built outside the loop, so their cost
    // is not measured.
    const access::Claims claims = test::bench_owner();
    const business_day::CloseSessionRequest request;
    close_each_day(state, [&](test::TestServer& server, const std::string& session) -> std::optional<std::string> {
        auto closed = business_day::close_session(*server.state(), claims, session, request);
        if (!closed) return closed.error().text;
        if (closed->written_off.size() != kDailyItems) return "unexpected write-off count";
        return std::nullopt;
    });
}
BENCHMARK(BM_CloseDay)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Runs one statement and counts a failure.
template <class... A>
void step(db::Connection& c, bool& ok, std::string_view sql, const A&... args) {
    // A failure is remembered and the following statements still run. `ok` is not set back to true
    // here, so the caller can test it once before the commit.
    if (!c.execute(sql, args...)) ok = false;
}

// The day's unpaid check and figures, the session closed with them, its
// audit and outbox rows: the same in both raw runs.
bool raw_close_session(db::Connection& c, const std::string& session) {
    bool ok = true;
    // The count is run for its cost. What the return value tests is that the query worked, not
    // that the count is 0.
    auto unpaid = c.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM bills WHERE business_id = 'biz-1' AND outlet_id = 'out-1' AND business_date = "
        "'2025-03-14' AND status IN ('unpaid', 'billed', 'partial') AND deleted_at IS NULL AND cancelled_at IS "
        "NULL AND deferred_at IS NULL");
    auto sales = c.query_scalar<double>(
        "SELECT COALESCE(SUM(total_amount), 0.0) + COALESCE(SUM(total_tax_amount), 0.0) + "
        "COALESCE(SUM(discount_amount), 0.0) + COUNT(*) FROM bills WHERE business_id = 'biz-1' AND outlet_id = "
        "'out-1' AND business_date = '2025-03-14' AND deleted_at IS NULL AND total_amount >= 0");
    auto orders = c.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM orders WHERE business_id = 'biz-1' AND outlet_id = 'out-1' AND business_date = "
        "'2025-03-14'");
    // The join is needed because the outlet and the deletion of the bill are read from the bill,
    // while the day and the method come from the payment.
    auto cash = c.query_scalar<double>(
        "SELECT COALESCE(SUM(bp.amount), 0.0) FROM bill_payments bp JOIN bills b ON b.id = bp.bill_id "
        "WHERE bp.business_id = 'biz-1' AND b.outlet_id = 'out-1' AND bp.business_date = '2025-03-14' "
        "AND b.deleted_at IS NULL AND bp.deleted_at IS NULL AND LOWER(bp.payment_method) = 'cash'");
    // The zeros only keep the binding valid when a figure could not be read. The return value is
    // then false and the callers do not commit.
    step(c, ok,
         "UPDATE business_sessions SET status = 'closed', closed_at = '2025-03-14T20:00:00.000Z', "
         "closed_by = 'st-1', total_sales = ?, total_orders = ?, cash_in_hand = ? WHERE id = ?",
         sales ? *sales : 0.0, orders ? *orders : 0, cash ? *cash : 0.0, session);
    step(c, ok,
         "INSERT INTO audit_log (id, business_id, outlet_id, entity_type, entity_id, action, actor_id, "
         "created_at) VALUES (?, 'biz-1', 'out-1', 'session', ?, 'session_closed', 'st-1', "
         "'2025-03-14T20:00:00.000Z')",
         "audit-" + session, session);
    step(c, ok,
         "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
         "VALUES ('business_session', ?, 'upsert', datetime('now'))",
         session);
    return ok && unpaid && sales && orders && cash;
}

void BM_CloseDayRawSql(benchmark::State& state) {
    // Counts in step with the session number, because the callback is given the session id but not
    // the number that the ledger ids need.
    int run = 0;
    close_each_day(state, [&](test::TestServer& server, const std::string& session) -> std::optional<std::string> {
        ++run;
        // An immediate transaction takes SQLite's write lock at the start, so the reads below and
        // the writes after them see one unchanged state.
        auto tx = db::begin_immediate(server.pool());
        auto& c = tx->conn();
        bool ok = true;
        ok &= c.query_all<std::string>(
                   "SELECT id FROM business_sessions WHERE business_id = 'biz-1' AND outlet_id = 'out-1' AND status = "
                   "'open' AND business_date < '2025-03-14' ORDER BY business_date, opened_at")
                  .has_value();
        // has_value() tests that the query ran. Finding no closed session is the normal case and
        // does not count as a failure.
        ok &= c.query_one<std::int64_t>(
                   "SELECT 1 FROM business_sessions WHERE business_id = 'biz-1' AND outlet_id = 'out-1' AND "
                   "business_date = '2025-03-14' AND status = 'closed' LIMIT 1")
                  .has_value();
        // Works back to the stock at day end by taking off the ledger changes made since then: a
        // level of 5 with a later change of -2 gives 5 - (-2) = 7. Items with a stock count after
        // day end are left out. The plain comparison with the day before is a coarse bound on the
        // text, and julianday() then decides exactly. ?1 is bound once and used in several places.
        auto lines = c.query_all<inventory::DayEndStockLine>(
            "SELECT l.item_id AS item_id, COALESCE(i.name, l.item_id) AS item_name, "
            "COALESCE(l.unit, i.unit, 'pcs') AS unit, l.current_quantity AS level, "
            "l.current_quantity - COALESCE((SELECT SUM(t.quantity_change) FROM inventory_transactions t "
            "WHERE t.business_id = l.business_id AND t.outlet_id = l.outlet_id AND t.item_id = l.item_id "
            "AND t.created_at >= date(?1, '-1 day') AND julianday(t.created_at) >= julianday(?1)), 0.0) AS at_day_end "
            "FROM inventory_levels l JOIN items i ON i.id = l.item_id AND i.business_id = l.business_id "
            "WHERE l.business_id = 'biz-1' AND l.outlet_id = 'out-1' AND i.daily_item = 1 AND i.deleted_at IS NULL "
            "AND l.updated_at > '1970-01-01T00:00:00Z' "
            "AND NOT EXISTS (SELECT 1 FROM inventory_transactions c WHERE c.business_id = l.business_id "
            "AND c.item_id = l.item_id AND c.outlet_id = l.outlet_id AND c.transaction_type = 'stock_count' "
            "AND c.created_at >= date(?1, '-1 day') AND julianday(c.created_at) >= julianday(?1)) "
            "ORDER BY item_name COLLATE NOCASE",
            "2025-03-15T00:00:00.000Z");
        if (!lines || lines->size() != kDailyItems) ok = false;
        int n = 0;
        // A failed query gives an empty list here; `ok` is already false by then, so the run ends
        // as an error.
        for (const inventory::DayEndStockLine& line : lines ? *lines : std::vector<inventory::DayEndStockLine>{}) {
            // Run and position together keep the ids apart: the first line of the second run is
            // "w-2-0".
            const std::string id = fmt::format("w-{}-{}", run, n++);
            // With 5 at day end the row reads change -5, before 5, after 0, so before plus change
            // equals after.
            step(c, ok,
                 "INSERT INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, "
                 "transaction_type, quantity_change, quantity_before, quantity_after, unit, notes, created_at) "
                 "VALUES (?, 'biz-1', 'out-1', ?, ?, 'eod_writeoff', ?, ?, 0, ?, 'raw', '2025-03-14T20:00:00.000Z')",
                 id, line.item_id, line.item_name, -line.at_day_end, line.at_day_end, line.unit);
            // Subtracts the day-end quantity instead of writing 0, so that later changes stay in
            // the level: 5 now with 7 at day end leaves -2. RETURNING hands back the row's id for
            // the outbox without another query.
            auto level = c.query_one<std::string>(
                "UPDATE inventory_levels SET current_quantity = current_quantity - ?, updated_at = ? "
                "WHERE business_id = 'biz-1' AND outlet_id = 'out-1' AND item_id = ? RETURNING id",
                line.at_day_end, "2025-03-14T20:00:00.000Z", line.item_id);
            // Covers both a failed statement and an update that matched no row. In either case
            // there is no level id to queue, so the loop stops and the commit is skipped.
            if (!level || !*level) {
                ok = false;
                break;
            }
            // Two outbox rows for each item, one for the level and one for the ledger entry. The
            // pairs hold views into `level` and `id`, which outlive this inner loop.
            for (const auto& [type, entity] :
                 {std::pair<std::string_view, std::string_view>{"inventory_level", **level},
                  std::pair<std::string_view, std::string_view>{"inventory_transaction", id}}) {
                step(c, ok,
                     "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
                     "VALUES (?, ?, 'upsert', datetime('now'))",
                     type, entity);
                // The row read back is not used; the query is here because the service does the
                // same and its cost belongs in the ceiling.
                ok &= c.query_one<std::int64_t>("SELECT 1 FROM pending_sync WHERE entity_type = ? AND entity_id = ?",
                                                type, entity)
                          .has_value();
            }
        }
        step(c, ok,
             "UPDATE kept_day_leftovers SET resolution = 'closed_later', resolved_at = ? WHERE business_id = 'biz-1' "
             "AND outlet_id = 'out-1' AND business_date <= '2025-03-14' AND resolution IS NULL",
             "2025-03-14T20:00:00.000Z");
        // &= does not short-circuit, so the session part runs even after an earlier failure.
        ok &= raw_close_session(c, session);
        // The commit comes last in the test and is reached only when nothing before it failed.
        if (!ok || !tx->commit()) return "raw day close failed";
        return std::nullopt;
    });
}
BENCHMARK(BM_CloseDayRawSql)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CloseDayRawSetBased(benchmark::State& state) {
    close_each_day(state, [&](test::TestServer& server, const std::string& session) -> std::optional<std::string> {
        auto tx = db::begin_immediate(server.pool());
        auto& c = tx->conn();
        auto stale = c.query_all<std::string>(
            "SELECT id FROM business_sessions WHERE business_id = 'biz-1' AND outlet_id = 'out-1' AND status = "
            "'open' AND business_date < '2025-03-14'");
        // Reads the amounts from the current levels, so it has to run before they are set to zero.
        // The ids are "w-" plus the level id and therefore the same in each run.
        auto writeoff = c.execute(
            "INSERT INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, transaction_type, "
            "quantity_change, quantity_before, quantity_after, unit, notes, created_at) SELECT 'w-' || l.id, "
            "l.business_id, l.outlet_id, l.item_id, i.name, 'eod_writeoff', -l.current_quantity, l.current_quantity, "
            "0, COALESCE(l.unit, 'pcs'), 'raw', '2025-03-14T20:00:00.000Z' FROM inventory_levels l "
            "JOIN items i ON i.id = l.item_id WHERE l.business_id = 'biz-1' AND l.outlet_id = 'out-1' "
            "AND i.daily_item = 1 AND l.current_quantity <> 0");
        // Run any earlier, this would leave no level that passes the `<> 0` filter above, and the
        // write-off count would be 0 instead of 500.
        auto zero = c.execute(
            "UPDATE inventory_levels SET current_quantity = 0, updated_at = '2025-03-14T20:00:00.000Z' "
            "WHERE business_id = 'biz-1' AND outlet_id = 'out-1'");
        // The ledger half has no filter: reopen_day emptied that table, so it holds just the
        // write-offs inserted above.
        auto queued = c.execute(
            "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
            "SELECT 'inventory_level', id, 'upsert', datetime('now') FROM inventory_levels WHERE outlet_id = 'out-1' "
            "UNION ALL SELECT 'inventory_transaction', id, 'upsert', datetime('now') FROM inventory_transactions");
        const bool closed = raw_close_session(c, session);
        // The number of rows inserted stands in for the size check of the row-by-row run. As
        // there, the commit is tried only after the other tests pass.
        if (!stale || !writeoff || *writeoff != kDailyItems || !zero || !queued || !closed || !tx->commit())
            return "raw day close failed";
        return std::nullopt;
    });
}
BENCHMARK(BM_CloseDayRawSetBased)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
