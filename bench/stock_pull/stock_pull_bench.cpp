// The stock pull's writes, each next to the raw SQL of the same rows.
//
//   SnapshotApply        apply_stock_snapshot of 10,000 levels (replacing the
//                        outlet's 10,000) and 10,000 movements, committed
//   SnapshotRawSql       the ceiling: the same upserts, the one delete and the
//                        same ledger inserts, in one transaction
//   PulledMovements      10,000 pulled movements through the arm (ledger row
//                        and level each) in one transaction
//   PulledMovementsRawSql the same two statements per movement, raw
//
// Every run writes new movement ids, so each one really inserts. The writer
// is held for the whole of each run: its time is the longest hold.
//
// Run: build/bench_stock_pull

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "areas/inventory/service.hpp"
#include "base/ids.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "support/test_server.hpp"
#include "sync/cloud_rows/movements.hpp"
#include "sync/pull/stock_snapshot.hpp"

namespace {

using namespace plivon;
using nlohmann::json;

// Times two ways of writing pulled stock, a whole snapshot and single movements, and pairs each
// with hand-written SQL. All four benchmarks share one lazily built server whose 10,000 items are
// seeded once, so each run updates the levels the previous one left and adds to a growing ledger.
// Payloads and ids that would distort the timing are mostly built while the timer is paused, and
// the commit falls inside the timed part. Setup errors throw through must, while errors in the
// measured calls mark the benchmark as skipped.
constexpr int kRows = 10000;

// Turns a failed statement into an exception and drops the row count. An INSERT OR IGNORE that
// skips a duplicate id is no error and passes here, which is why the ids below have to be unique.
void must(const std::expected<std::int64_t, db::DbError>& r) {
    if (!r) throw std::runtime_error(r.error().text());
}

// The static is initialised on the first call, and the benchmarks call it ahead of their timing
// loops, so the seeding is not measured. The server is not deleted at exit.
test::TestServer& server() {
    static test::TestServer* s = [] {
        auto* srv = new test::TestServer();
        auto& pool = srv->pool();
        must(pool.execute("INSERT INTO organizations (id, name) VALUES ('org-1', 'Org')"));
        must(
            pool.execute("INSERT INTO businesses (id, organization_id, name, business_type) "
                         "VALUES ('biz-1', 'org-1', 'One', 'cafe')"));
        must(
            pool.execute("INSERT INTO outlets (id, business_id, name, settings) "
                         "VALUES ('out-1', 'biz-1', 'M', '{\"stock_entry\":\"cloud\"}')"));
        // One transaction holds all 20,000 inserts, so seeding pays for a single commit.
        auto tx = db::begin_immediate(pool);
        if (!tx) throw std::runtime_error(tx.error().text());
        for (int i = 0; i < kRows; ++i) {
            // Five digits, zero-padded: 7 gives item-00007. movements and the benchmarks rebuild
            // these names with the same format, and a change in one place would leave the others
            // pointing at items that do not exist.
            const std::string item = fmt::format("item-{:05}", i);
            must(tx->conn().execute("INSERT INTO items (id, business_id, name) VALUES (?, 'biz-1', ?)", item, item));
            must(tx->conn().execute(
                "INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, updated_at) "
                "VALUES (?, 'biz-1', 'out-1', ?, 5, '2025-03-14T08:00:00Z')",
                "lvl-" + item, item));
        }
        if (auto ok = tx->commit(); !ok) throw std::runtime_error(ok.error().text());
        return srv;
    }();
    return *s;
}

// Builds one movement per seeded item. Making 10,000 UUIDs is costly, so both callers do it while
// the timer is paused.
json movements(int round) {
    json list = json::array();
    for (int i = 0; i < kRows; ++i) {
        // The UUID keeps ids distinct even when a benchmark is entered again and its round counter
        // restarts. In round 3, index 42 gives an id ending in -3-00042 for item-00042.
        list.push_back({{"id", fmt::format("mv-{}-{}-{:05}", base::new_uuid_v4(), round, i)},
                        {"business_id", "biz-1"},
                        {"outlet_id", "out-1"},
                        {"item_id", fmt::format("item-{:05}", i)},
                        {"quantity_change", 1.5},
                        {"item_name", "Item"},
                        {"transaction_type", "purchase"},
                        {"created_at", "2026-03-01T09:00:00Z"}});
    }
    return list;
}

void BM_SnapshotApply(benchmark::State& state) {
    auto& srv = server();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        json levels = json::array();
        for (int i = 0; i < kRows; ++i) {
            levels.push_back({{"item_id", fmt::format("item-{:05}", i)}, {"current_quantity", 7.5}, {"unit", "pcs"}});
        }
        const json snapshot{{"server_timestamp", "2026-03-01T10:00:00Z"},
                            {"stock_entered_in_cloud", true},
                            {"levels", levels},
                            {"movements", movements(++round)}};
        inventory::StockMark before;
        {
            // The mark is read afresh for each snapshot, since the one before it was applied to
            // the same outlet. The inner block lets go of the pooled connection before the timer
            // resumes, so the apply does not run while this thread still holds one.
            auto conn = srv.pool().acquire();
            if (!conn) throw std::runtime_error(conn.error().text());
            auto mark = inventory::stock_mark(conn->get(), "out-1");
            if (!mark) throw std::runtime_error(mark.error().text());
            before = *mark;
        }
        state.ResumeTiming();
        auto outcome = sync::pull::apply_stock_snapshot(*srv.state(), "out-1", snapshot, before);
        // Success has two layers: the call must not fail, and its outcome must be the applied
        // alternative. A snapshot that was turned down would otherwise be reported as a very quick
        // run.
        if (!outcome || !std::holds_alternative<sync::pull::StockSnapshotApplied>(*outcome)) {
            state.SkipWithError(outcome ? "not applied" : outcome.error().c_str());
            return;
        }
    }
    // Levels and movements both count: 5 iterations of 2 x 10,000 make 100,000 items.
    state.SetItemsProcessed(state.iterations() * 2 * kRows);
}
// The fixed count keeps the ledger's growth, and so the state the next benchmark starts from,
// independent of the machine's speed.
BENCHMARK(BM_SnapshotApply)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SnapshotRawSql(benchmark::State& state) {
    auto& srv = server();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        json kept = json::array();
        for (int i = 0; i < kRows; ++i) kept.push_back(fmt::format("item-{:05}", i));
        const std::string kept_text = kept.dump();
        ++round;
        // One UUID per iteration, joined with the row index, makes the ledger ids unique without
        // the cost of a UUID per row.
        const std::string run_id = base::new_uuid_v4();
        state.ResumeTiming();
        auto tx = db::begin_immediate(srv.pool());
        auto& c = tx->conn();
        for (int i = 0; i < kRows; ++i) {
            // Every item already has a level, so the conflict branch runs: the quantity is
            // overwritten, the row keeps its old id and the new UUID goes unused.
            must(c.execute(
                "INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit, "
                "min_quantity, updated_at) VALUES (?, 'biz-1', 'out-1', ?, 7.5, 'pcs', NULL, ?) ON "
                "CONFLICT(business_id, "
                "outlet_id, item_id) DO UPDATE SET current_quantity = excluded.current_quantity, unit = excluded.unit, "
                "min_quantity = excluded.min_quantity, updated_at = excluded.updated_at",
                base::new_uuid_v4(), fmt::format("item-{:05}", i), "2026-03-01T10:00:00+00:00"));
        }
        // json_each turns one bound text into 10,000 rows, which avoids a parameter per item. All
        // seeded items are in the list, so the statement does its search but deletes nothing.
        must(
            c.execute("DELETE FROM inventory_levels WHERE business_id = 'biz-1' AND outlet_id = 'out-1' AND item_id "
                      "NOT IN (SELECT value FROM json_each(?))",
                      kept_text));
        for (int i = 0; i < kRows; ++i) {
            // The quantities are constants that agree with the level written above: 6.0 + 1.5 =
            // 7.5.
            must(c.execute(
                "INSERT OR IGNORE INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, "
                "transaction_type, quantity_change, quantity_before, quantity_after, unit, created_at) VALUES (?, "
                "'biz-1', 'out-1', ?, 'Item', 'purchase', 1.5, 6.0, 7.5, 'pcs', '2026-03-01T09:00:00Z')",
                fmt::format("raw-{}-{}-{:05}", run_id, round, i), fmt::format("item-{:05}", i)));
        }
        if (auto ok = tx->commit(); !ok) {
            state.SkipWithError(ok.error().text().c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * 2 * kRows);
}
BENCHMARK(BM_SnapshotRawSql)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PulledMovements(benchmark::State& state) {
    auto& srv = server();
    // Starting at 1000 sets these ids apart from those of BM_SnapshotApply, which counts from 1.
    int round = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        const json rows = movements(++round);
        state.ResumeTiming();
        auto tx = db::begin_immediate(srv.pool());
        // All rows share one transaction; the first error returns before the commit.
        for (const auto& row : rows) {
            if (auto r = sync::cloud_rows::apply_stock_movements(tx->conn(), row, false); !r) {
                state.SkipWithError(r.error().c_str());
                return;
            }
        }
        if (auto ok = tx->commit(); !ok) {
            state.SkipWithError(ok.error().text().c_str());
            return;
        }
    }
    // An item here is one movement, although it writes a ledger row and a level. Compare the rate
    // with the raw twin, not with the snapshot benchmarks, which count both.
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PulledMovements)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PulledMovementsRawSql(benchmark::State& state) {
    auto& srv = server();
    int round = 2000;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        const std::string run_id = base::new_uuid_v4();
        state.ResumeTiming();
        auto tx = db::begin_immediate(srv.pool());
        auto& c = tx->conn();
        for (int i = 0; i < kRows; ++i) {
            const std::string item = fmt::format("item-{:05}", i);
            // Quantities before and after are constants, so this side spends no read on the
            // current level.
            auto inserted = c.execute(
                "INSERT OR IGNORE INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, "
                "transaction_type, quantity_change, quantity_before, quantity_after, unit, created_at) VALUES (?, "
                "'biz-1', 'out-1', ?, 'Item', 'purchase', 1.5, 0, 1.5, 'pcs', '2026-03-01T09:00:00Z')",
                fmt::format("raw-{}-{}-{:05}", run_id, round, i), item);
            must(inserted);
            // Unlike the snapshot's upsert, this one adds to the stored quantity: a level of 7.5
            // becomes 9.0. A missing level would start at 1.5.
            must(c.execute(
                "INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit, "
                "updated_at) "
                "VALUES (?, 'biz-1', 'out-1', ?, 1.5, 'pcs', ?) ON CONFLICT(business_id, outlet_id, item_id) DO UPDATE "
                "SET current_quantity = inventory_levels.current_quantity + excluded.current_quantity, updated_at = "
                "excluded.updated_at",
                base::new_uuid_v4(), item, "2026-03-01T10:00:00+00:00"));
        }
        if (auto ok = tx->commit(); !ok) {
            state.SkipWithError(ok.error().text().c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PulledMovementsRawSql)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
