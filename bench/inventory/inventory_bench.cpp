// Stock benchmarks, each next to the raw SQL of the same work.
//
//   DayClose          close_day_stock for one outlet with 1,000 daily items
//                     (half left over, half below zero) and 50,000 ledger
//                     rows; rolled back after each run (target < 500 ms)
//   DayCloseRawSql    the ceiling: the same write-offs as two set-based
//                     statements (INSERT ... SELECT, UPDATE) on the same data
//   EvaluatorPass     one notification pass over 5,000 watched items, half of
//                     them low, with nothing to change (target < 100 ms)
//   EvaluatorRaise    the same pass when every alert is new (writes them)
//   EvaluatorRawSql   the ceiling: the pass's two reads alone
//
// Run: build/bench_inventory

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>

#include "areas/inventory/service.hpp"
#include "areas/notifications/service.hpp"
#include "base/time_format.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "support/test_server.hpp"

namespace {

using namespace plivon;

// Turns a failed statement into an exception, so a benchmark never runs on half-built data.
void must(const std::expected<std::int64_t, db::DbError>& r) {
    if (!r) throw std::runtime_error(r.error().text());
}

// One server with the day-close data set: 1,000 daily items at out-1 and
// 50,000 older ledger rows over them.
test::TestServer& day_close_server() {
    // Built on the first call and reused afterwards. The library calls a benchmark function
    // several times while it looks for a suitable iteration count, and the data must not be set up
    // again each time. The server is never deleted, so no destructor runs at exit.
    static test::TestServer* server = [] {
        auto* s = new test::TestServer();
        auto& pool = s->pool();
        must(pool.execute("INSERT INTO organizations (id, name) VALUES ('org-1', 'Org')"));
        must(
            pool.execute("INSERT INTO businesses (id, organization_id, name, business_type) "
                         "VALUES ('biz-1', 'org-1', 'One', 'cafe')"));
        must(
            pool.execute("INSERT INTO outlets (id, business_id, name, timezone) "
                         "VALUES ('out-1', 'biz-1', 'M', 'UTC')"));
        // All 52,000 rows go in under one commit; committing each row on its own would make the
        // set-up far slower.
        auto tx = db::begin_immediate(pool);
        if (!tx) throw std::runtime_error(tx.error().text());
        for (int i = 0; i < 1000; ++i) {
            const std::string item = fmt::format("item-{:04}", i);
            must(tx->conn().execute("INSERT INTO items (id, business_id, name, daily_item) VALUES (?, 'biz-1', ?, 1)",
                                    item, "Item " + item));
            // Even items have 5 left over and odd ones stand at -2, so a day close meets both the
            // write-off and the reset case, 500 times each.
            must(tx->conn().execute(
                "INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, updated_at) "
                "VALUES (?, 'biz-1', 'out-1', ?, ?, '2025-03-14T08:00:00Z')",
                "lvl-" + item, item, i % 2 == 0 ? 5.0 : -2.0));
        }
        for (int i = 0; i < 50000; ++i) {
            // Every item gets 50 ledger rows, spread over 1 to 14 March. Row 50, for example,
            // belongs to item-0050 and is dated 9 March.
            const std::string item = fmt::format("item-{:04}", i % 1000);
            must(tx->conn().execute(
                "INSERT INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, "
                "transaction_type, quantity_change, quantity_before, quantity_after, unit, created_at) "
                "VALUES (?, 'biz-1', 'out-1', ?, ?, 'adjustment', 1, 0, 1, 'pcs', ?)",
                fmt::format("tx-{:06}", i), item, item, fmt::format("2025-03-{:02}T10:00:00Z", 1 + i % 14)));
        }
        if (auto ok = tx->commit(); !ok) throw std::runtime_error(ok.error().text());
        return s;
    }();
    return *server;
}

// Times the service's day close together with taking the write lock. The commit is not included,
// because each run is rolled back.
void BM_DayClose(benchmark::State& state) {
    auto& server = day_close_server();
    const auto close_time = *base::parse_timestamp("2025-03-14T23:00:00Z");
    for (auto _ : state) {
        auto tx = db::begin_immediate(server.pool());
        auto lines = inventory::close_day_stock(tx->conn(), "biz-1", "out-1", "2025-03-14", std::nullopt, close_time);
        // Each of the 1,000 items has a quantity other than zero and so needs a line. Any other
        // count means the run did not start from the seeded data, and its time would not be
        // comparable.
        if (!lines || lines->size() != 1000) {
            state.SkipWithError(lines ? "unexpected line count" : lines.error().text().c_str());
            return;
        }
        // The rollback restores the quantities for the next iteration, which would otherwise find
        // them already at zero. It is kept out of the measured time.
        state.PauseTiming();
        (void)tx->rollback();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DayClose)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Works on the same server and the same rows as BM_DayClose, which is possible because both leave
// the data as they found it.
void BM_DayCloseRawSql(benchmark::State& state) {
    auto& server = day_close_server();
    for (auto _ : state) {
        auto tx = db::begin_immediate(server.pool());
        auto& conn = tx->conn();
        // Must run before the UPDATE, since it reads the quantities that the UPDATE sets to zero.
        // A level of 5 becomes an eod_writeoff with change -5, and a level of -2 an eod_reset with
        // change 2. The ids are derived from the level ids, so a second run can insert them only
        // after a rollback.
        auto inserted = conn.execute(
            "INSERT INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, transaction_type, "
            "quantity_change, quantity_before, quantity_after, unit, notes, created_at) "
            "SELECT 'w-' || l.id, l.business_id, l.outlet_id, l.item_id, i.name, "
            "CASE WHEN l.current_quantity < 0 THEN 'eod_reset' ELSE 'eod_writeoff' END, -l.current_quantity, "
            "l.current_quantity, 0, l.unit, 'raw', '2025-03-14T23:00:00.000Z' FROM inventory_levels l "
            "JOIN items i ON i.id = l.item_id WHERE l.business_id = 'biz-1' AND l.outlet_id = 'out-1' "
            "AND i.daily_item = 1");
        // Has no condition on daily_item, which is fine for this data because every level at out-1
        // belongs to a daily item.
        auto updated = conn.execute(
            "UPDATE inventory_levels SET current_quantity = 0, updated_at = '2025-03-14T23:00:00.000Z' "
            "WHERE business_id = 'biz-1' AND outlet_id = 'out-1'");
        if (!inserted || !updated) {
            state.SkipWithError("raw day close failed");
            return;
        }
        state.PauseTiming();
        (void)tx->rollback();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DayCloseRawSql)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One server with 5,000 watched items, half of them below their reorder level.
test::TestServer& evaluator_server() {
    // Shared by the three evaluator benchmarks and built once, so alerts written by one of them
    // are still there for the next.
    static test::TestServer* server = [] {
        auto* s = new test::TestServer();
        // With the clock pinned, time moves only when run_pass advances it, and the passes do not
        // depend on how fast the machine is.
        s->clock().pin(*base::parse_timestamp("2025-03-14T10:00:00Z"));
        auto& pool = s->pool();
        must(pool.execute("INSERT INTO organizations (id, name) VALUES ('org-1', 'Org')"));
        must(
            pool.execute("INSERT INTO businesses (id, organization_id, name, business_type) "
                         "VALUES ('biz-1', 'org-1', 'One', 'cafe')"));
        must(pool.execute("INSERT INTO outlets (id, business_id, name) VALUES ('out-1', 'biz-1', 'M')"));
        auto tx = db::begin_immediate(pool);
        if (!tx) throw std::runtime_error(tx.error().text());
        for (int i = 0; i < 5000; ++i) {
            const std::string item = fmt::format("item-{:04}", i);
            must(tx->conn().execute("INSERT INTO items (id, business_id, name) VALUES (?, 'biz-1', ?)", item, item));
            // The reorder level is 3 throughout. Even items hold 1 and are low, odd items hold 10
            // and are not, which makes 2,500 low items.
            must(tx->conn().execute(
                "INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, min_quantity, "
                "updated_at) VALUES (?, 'biz-1', 'out-1', ?, ?, 3, '2025-03-14T08:00:00Z')",
                "lvl-" + item, item, i % 2 == 0 ? 1.0 : 10.0));
        }
        if (auto ok = tx->commit(); !ok) throw std::runtime_error(ok.error().text());
        return s;
    }();
    return *server;
}

// Runs one evaluation pass per iteration. With clear_first the stored alerts are removed before
// each pass, so every low item raises a new one; without it the alerts of earlier passes stay and
// there is nothing left to raise.
void run_pass(benchmark::State& state, bool clear_first) {
    auto& server = evaluator_server();
    for (auto _ : state) {
        state.PauseTiming();
        // Moves on by a full period so that the next pass is due. This and the clearing are
        // preparation and stay outside the measured time.
        server.clock().advance(notifications::kEvaluationPeriod);
        if (clear_first) must(server.pool().execute("DELETE FROM notifications"));
        state.ResumeTiming();
        auto outcome = notifications::run_evaluation_pass(*server.state());
        // A pass that was not claimed is treated as an error, because its time would not stand for
        // an evaluation.
        if (!outcome || !outcome->claimed) {
            state.SkipWithError(outcome ? "pass not claimed" : outcome.error().text().c_str());
            return;
        }
    }
}

void BM_EvaluatorPass(benchmark::State& state) {
    run_pass(state, false);  // the first run raises; the measured steady state changes nothing
}
BENCHMARK(BM_EvaluatorPass)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EvaluatorRaise(benchmark::State& state) { run_pass(state, true); }
BENCHMARK(BM_EvaluatorRaise)->Unit(benchmark::kMillisecond)->MinTime(2.0);

struct RawLevel {
    std::string business_id;
    std::string outlet_id;
    std::string item_id;
    double current_quantity = 0;
    double min_quantity = 0;
};
// Describes the members for compile-time reflection. A member missing from this list is invisible
// to code that works through the description, so extend the struct, this list and the SELECT
// together.
BOOST_DESCRIBE_STRUCT(RawLevel, (), (business_id, outlet_id, item_id, current_quantity, min_quantity))

struct RawOpen {
    std::string id;
    std::string dedupe_key;
};
BOOST_DESCRIBE_STRUCT(RawOpen, (), (id, dedupe_key))

void BM_EvaluatorRawSql(benchmark::State& state) {
    // The second read depends on the alerts left by the evaluator benchmarks that ran before. If
    // this one is run alone through a filter, the notifications table is still empty.
    auto& server = evaluator_server();
    for (auto _ : state) {
        // Taking a connection from the pool is part of the measured time.
        auto conn = server.pool().acquire();
        auto low = (*conn)->query_all<RawLevel>(
            "SELECT l.business_id, l.outlet_id, l.item_id, l.current_quantity, l.min_quantity "
            "FROM inventory_levels l JOIN items i ON i.id = l.item_id "
            "WHERE l.min_quantity IS NOT NULL AND l.current_quantity <= l.min_quantity");
        auto open = (*conn)->query_all<RawOpen>("SELECT id, dedupe_key FROM notifications WHERE resolved_at IS NULL");
        if (!low || !open) {
            state.SkipWithError("raw read failed");
            return;
        }
        // Uses both results, so the compiler cannot treat the reads as dead work.
        benchmark::DoNotOptimize(low->size() + open->size());
    }
}
BENCHMARK(BM_EvaluatorRawSql)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
