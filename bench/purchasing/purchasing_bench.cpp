// Purchase-order receiving, next to the raw SQL of the same work.
//
//   ReceiveOrder        receiving a submitted order of 200 stock lines whole
//                       (the service behind POST /purchase-orders/:id/receive):
//                       per line the line read, its received quantity, the
//                       level read and its raise, the ledger row and its
//                       outbox row; then the status rule, the order's outbox
//                       row, and the detail of the reply read back. A fresh
//                       order is written (untimed) before each run (target
//                       < 50 ms, within 3x of ReceiveOrderRawSql)
//   ReceiveOrderRawSql  the ceiling: the same statements, row by row, bound
//                       and stepped in one immediate transaction without the
//                       layers above SQLite, and the same detail read back
//
// Run: build/bench_purchasing

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/claims.hpp"
#include "areas/purchasing/records.hpp"
#include "areas/purchasing/service.hpp"
#include "base/ids.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "support/busy_day.hpp"
#include "support/test_server.hpp"

namespace {

using namespace plivon;

// Sizes the whole comparison: the items and stock levels seeded, the lines of each order and the
// entries expected in its receive history. Both benchmarks take orders from the same writer on the
// same server, so their times compare only while they share this count.
constexpr int kLines = 200;
// Order ids stay unique across both benchmarks of the one server.
int orders_made = 0;

// Built by the first call and kept for the whole process: the pointer is never deleted, so both
// benchmarks work on one database that keeps growing.
test::TestServer& server() {
    static test::TestServer* s = [] {
        auto* made = new test::TestServer();
        // The pinned instant is the one the raw benchmark writes as text in its own rows, so both
        // ways of receiving book at the same moment.
        made->clock().pin(*base::parse_timestamp("2025-03-14T10:00:00Z"));
        test::seed_bench_business(made->pool());
        for (int i = 0; i < kLines; ++i) {
            // The ids run from it-0 to it-199 and fresh_order builds the same names for its lines,
            // so the two formats must change together.
            test::must_write(
                made->pool().execute("INSERT INTO items (id, business_id, name, unit) VALUES (?, 'biz-1', ?, 'kg')",
                                     fmt::format("it-{}", i), fmt::format("Item {}", i)));
            // Each item starts with 5 kg in stock. Nothing resets the levels between runs: every
            // order received adds 3, so an item stands at 8 after the first order and 11 after the
            // second, whichever benchmark received it.
            test::must_write(made->pool().execute(
                "INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit) "
                "VALUES (?, 'biz-1', 'out-1', ?, 5, 'kg')",
                fmt::format("lvl-{}", i), fmt::format("it-{}", i)));
        }
        return made;
    }();
    return *s;
}

// A submitted order of kLines stock lines, each of 3 kg at 40; returns the
// receipt that takes it whole.
purchasing::ReceivePORequest fresh_order(db::DbPool& pool, const std::string& id) {
    purchasing::ReceivePORequest receipt;
    // One transaction holds the order and its lines, so they are committed together rather than
    // with a commit for each insert.
    auto tx = db::begin_immediate(pool);
    if (!tx) throw std::runtime_error(tx.error().text());
    // The total follows from the lines: 3 kg at 40 is 120 a line, so 200 lines make 24,000. A new
    // quantity or cost below needs a new factor here.
    test::must_write(
        tx->conn().execute("INSERT INTO purchase_orders (id, business_id, outlet_id, po_number, status, total_amount) "
                           "VALUES (?, 'biz-1', 'out-1', ?, 'submitted', ?)",
                           id, "PO-" + id, kLines * 120.0));
    for (int i = 0; i < kLines; ++i) {
        const std::string line = fmt::format("{}-l{}", id, i);
        test::must_write(tx->conn().execute(
            "INSERT INTO purchase_order_items (id, purchase_order_id, item_id, item_name, unit, quantity_ordered, "
            "unit_cost) VALUES (?, ?, ?, ?, 'kg', 3, 40)",
            line, id, fmt::format("it-{}", i), fmt::format("Item {}", i)));
        // The receipt names the line by the id just inserted and takes 3, the full quantity
        // ordered. With less, the order would not be whole and the check for the status "received"
        // could not be relied on.
        receipt.items.push_back({line, 3});
    }
    if (auto ok = tx->commit(); !ok) throw std::runtime_error(ok.error().text());
    return receipt;
}

// Drives both benchmarks: receive gets the server, the order's id and its receipt, and returns
// nothing on success or the text of what failed. The first failure ends the benchmark, so no time
// is reported for an order that was not received.
template <class Receive>
void receive_each(benchmark::State& state, Receive receive) {
    auto& s = server();
    for (auto _ : state) {
        // Writing the order takes hundreds of inserts, so the clock stands still until the receipt
        // is ready.
        state.PauseTiming();
        // The benchmark library may call a benchmark function several times while it settles on an
        // iteration count. A counter local to this function would start again at po-1 in a
        // database that already holds that order.
        const std::string id = fmt::format("po-{}", ++orders_made);
        purchasing::ReceivePORequest receipt = fresh_order(s.pool(), id);
        state.ResumeTiming();
        if (const std::optional<std::string> failed = receive(s, id, receipt)) {
            state.SkipWithError(failed->c_str());
            return;
        }
    }
}

void BM_ReceiveOrder(benchmark::State& state) {
    const access::Claims claims = test::bench_owner();
    receive_each(state,
                 [&](test::TestServer& s, const std::string& id,
                     const purchasing::ReceivePORequest& receipt) -> std::optional<std::string> {
                     // The service is called directly with the server's state and the owner's
                     // claims, so no HTTP is in the time.
                     auto done = purchasing::receive_purchase_order(*s.state(), claims, id, receipt);
                     if (!done) return done.error().text;
                     // A call that succeeds is not enough: the reply must show the final status
                     // and one history entry for each line, or the run would be timing less work.
                     if (done->status != "received" || done->receive_history.size() != kLines)
                         return "not received whole";
                     return std::nullopt;
                 });
}
BENCHMARK(BM_ReceiveOrder)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReceiveOrderRawSql(benchmark::State& state) {
    receive_each(
        state,
        [&](test::TestServer& s, const std::string& id,
            const purchasing::ReceivePORequest& receipt) -> std::optional<std::string> {
            // The same instant in two spellings: this one goes into updated_at of the order, its
            // lines and the levels, the one with a space into created_at of the ledger rows.
            const std::string now = "2025-03-14T10:00:00.000Z";
            const std::string booked = "2025-03-14 10:00:00";
            // Gathers the outcome of the statements. The &= does not stop at a failure, so later
            // statements still run and the flag is tested once, before the commit.
            bool ok = true;
            {
                // The transaction lives in an inner block, so it has ended before the detail is
                // read through the pool.
                auto tx = db::begin_immediate(s.pool());
                if (!tx) return tx.error().text();
                auto& c = tx->conn();
                // Only the success of the query counts here; the status itself is not used.
                ok &= c.query_one<std::string>(
                           "SELECT status FROM purchase_orders WHERE id = ? AND business_id = 'biz-1'", id)
                          .has_value();
                for (const auto& entry : receipt.items) {
                    auto line = c.query_one<purchasing::PurchaseOrderItem>(
                        "SELECT id, purchase_order_id, item_id, item_name, unit, quantity_ordered, quantity_received, "
                        "unit_cost, notes, created_at, updated_at, tax_rate FROM purchase_order_items "
                        "WHERE id = ? AND purchase_order_id = ?",
                        entry.purchase_order_item_id, id);
                    // The outer test is for a failed query, the inner one for no such row. Either
                    // must return at once, because the statements below read the line's fields.
                    if (!line || !*line) return "line";
                    ok &= c.execute(
                               "UPDATE purchase_order_items SET quantity_received = quantity_received + ?, "
                               "updated_at = ? WHERE id = ?",
                               entry.quantity_received, now, entry.purchase_order_item_id)
                              .has_value();
                    // The level must be read before the upsert raises it, as it becomes
                    // quantity_before. On a first receipt the ledger row says 5 before, a change
                    // of 3 and 8 after; read later, it would say 8 and 11.
                    auto before = c.query_one<double>(
                        "SELECT current_quantity FROM inventory_levels WHERE business_id = 'biz-1' AND outlet_id = "
                        "'out-1' AND item_id = ?",
                        *(*line)->item_id);
                    const double was = before && *before ? **before : 0.0;
                    // Made here because two rows need it: the ledger row takes it as its id and
                    // the outbox row names it as the entity to send.
                    const std::string movement = base::new_uuid_v4();
                    ok &= c.execute(
                               "INSERT INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, "
                               "transaction_type, reference_id, reference_type, quantity_change, quantity_before, "
                               "quantity_after, unit, unit_cost, created_at) VALUES (?, 'biz-1', 'out-1', ?, ?, "
                               "'purchase_receipt', ?, 'purchase_order', ?, ?, ?, ?, ?, ?)",
                               movement, *(*line)->item_id, (*line)->item_name, id, entry.quantity_received, was,
                               was + entry.quantity_received, (*line)->unit, (*line)->unit_cost, booked)
                              .has_value();
                    // The quantity is bound twice: as the opening stock if the item has no level
                    // yet, and as the amount added if it has one. The seeded levels make the
                    // second case the usual one, and then the new id is dropped.
                    ok &= c.execute(
                               "INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, "
                               "unit, updated_at) VALUES (?, 'biz-1', 'out-1', ?, ?, ?, ?) "
                               "ON CONFLICT(business_id, outlet_id, item_id) DO UPDATE SET current_quantity = "
                               "current_quantity + ?, updated_at = excluded.updated_at",
                               base::new_uuid_v4(), *(*line)->item_id, entry.quantity_received, (*line)->unit, now,
                               entry.quantity_received)
                              .has_value();
                    ok &= c.execute(
                               "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
                               "VALUES ('inventory_transaction', ?, 'upsert', datetime('now'))",
                               movement)
                              .has_value();
                }
                // All lines are read again for the cost of the read that the status rule needs.
                // The rows are not examined, since the receipt is known to be whole and the next
                // statement sets the status outright.
                ok &=
                    c.query_all<purchasing::PurchaseOrderItem>(
                         "SELECT id, purchase_order_id, item_id, item_name, unit, quantity_ordered, quantity_received, "
                         "unit_cost, notes, created_at, updated_at, tax_rate FROM purchase_order_items "
                         "WHERE purchase_order_id = ?",
                         id)
                        .has_value();
                ok &= c.execute(
                           "UPDATE purchase_orders SET status = 'received', delivery_date = '2025-03-14', "
                           "updated_at = ? WHERE id = ?",
                           now, id)
                          .has_value();
                ok &= c.execute(
                           "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
                           "VALUES ('purchase_order', ?, 'upsert', datetime('now'))",
                           id)
                          .has_value();
                // Returning here skips the commit, so an order with a failed statement is not
                // counted as received.
                if (!ok) return "a raw statement failed";
                if (auto committed = tx->commit(); !committed) return committed.error().text();
            }
        // The same detail read back.
            auto detail = purchasing::load_purchase_order_detail(s.pool(), id, "biz-1");
            // Applies the same history test as the service's benchmark, so both must end with one
            // entry for each line.
            if (!detail || detail->receive_history.size() != kLines) return "detail";
            return std::nullopt;
        });
}
// Uses the same unit and the same minimum of two seconds as the service's benchmark, so the two
// results can be read side by side.
BENCHMARK(BM_ReceiveOrderRawSql)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// Supplies main. Nothing is seeded before the first benchmark asks for the server, which happens
// ahead of its timed loop.
BENCHMARK_MAIN();
