// bench_sync_drain [operations] [seconds]: drains 100,000 queued operations
// to a fake cloud on 127.0.0.1 with batches of 200, next to the raw figure of
// the same run (the same request bodies posted straight with the HTTP client
// and the same rows deleted straight in SQLite, one transaction per batch);
// then 16 tills on a busy evening (one step every 200 ms each) with and
// without a drain running beside them, and their step p99. Between the two,
// the backlog an outage leaves: 40,000 order lines (8,000 orders of 5 lines)
// with 2,000 payments queued behind them, drained batch by batch, with the
// rate of the first and the last quarter of the line batches and when the
// payments went.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ids.hpp"
#include "cloud/http_client.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_server.hpp"
#include "support/till_day.hpp"
#include "sync/payloads.hpp"
#include "sync/push.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using plivon::db::DbPool;

// Reaches only raw_drain and the printed line; drain_push_queue is not passed it, so the ratio
// compares like with like only while both use the same batch size.
constexpr int kBatch = 200;

// Queues ids first to first + count - 1 in one transaction, and nothing when that cannot begin. A
// second call over the same range keeps the category rows and only queues them again, which lets
// main refill the queue for each measurement.
void queue_categories(DbPool& pool, int first, int count) {
    auto tx = plivon::db::begin_immediate(pool);
    if (!tx) return;
    for (int i = first; i < first + count; ++i) {
        // raw_drain rebuilds this same string to find the rows, so the two must change together.
        const std::string id = "drain-cat-" + std::to_string(i);
        (void)tx->conn().execute("INSERT OR IGNORE INTO categories (id, business_id, name) VALUES (?, 'biz-1', ?)", id,
                                 "Cat " + id);
        (void)tx->conn().execute(
            "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation) VALUES ('category', ?, 'upsert')",
            id);
    }
    (void)tx->commit();
}

// A failed count gives -1, which ends the "> 0" loops below instead of keeping them spinning.
std::int64_t queued(DbPool& pool) {
    return pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM pending_sync").value_or(-1);
}

// The count before each round is part of the measured time. After a failure the time so far is
// still returned, so the figure then covers only part of the queue.
double drain_all(plivon::runtime::AppState& state) {
    const auto start = Clock::now();
    while (queued(*state.pool) > 0) {
        if (auto r = plivon::sync::drain_push_queue(state); !r) {
            std::fprintf(stderr, "drain failed: %s\n", r.error().c_str());
            break;
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same work without the push: payloads read, bodies posted, rows deleted.
double raw_drain(DbPool& pool, const std::string& url, int operations) {
    // Made before the clock starts and used for all batches, so its construction is not timed.
    plivon::cloud::HttpClient client;
    const auto start = Clock::now();
    // With 450 operations the batches are 0 to 199, 200 to 399 and 400 to 449; std::min cuts the
    // last one short.
    for (int first = 0; first < operations; first += kBatch) {
        std::vector<plivon::sync::SyncOperation> ops;
        std::vector<std::string> ids;
        {
            // The inner scope ends the read connection's borrow before the post and the write
            // transaction.
            auto conn = pool.acquire();
            for (int i = first; i < std::min(operations, first + kBatch); ++i) {
                const std::string id = "drain-cat-" + std::to_string(i);
                auto fetched = plivon::sync::fetch_entity(conn->get(), "category", id);
                // An id whose fetch gave something other than a payload goes into neither list: it
                // is not posted, and its queue row stays.
                auto* payload = std::get_if<nlohmann::json>(&fetched);
                if (!payload) continue;
                ops.push_back({plivon::base::new_uuid_v4(), "create", "category", id, std::move(*payload), "t"});
                ids.push_back(id);
            }
        }
        (void)client.post_json(url + "/api/v1/sync/push", plivon::sync::encode_push_request(ops));
        auto tx = plivon::db::begin_immediate(pool);
        for (const auto& id : ids) {
            (void)tx->conn().execute("DELETE FROM pending_sync WHERE entity_type = 'category' AND entity_id = ?", id);
        }
        (void)tx->commit();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The backlog an outage leaves: the orders and bills went up before it, their
// lines and payments did not.
void queue_outage_backlog(DbPool& pool, int lines, int payments) {
    constexpr int kLinesPerOrder = 5;
    // Rounds up so that a last, partly filled order exists too: 40,000 lines give 8,000 orders, 7
    // lines give 2.
    const int orders = (lines + kLinesPerOrder - 1) / kLinesPerOrder;
    // At least one bill even without payments, since the orders below take their bill by o %
    // bills.
    const int bills = std::max(payments, 1);
    auto tx = plivon::db::begin_immediate(pool);
    if (!tx) return;
    auto& conn = tx->conn();
    // Bills and orders get no pending_sync row here; only the lines and payments further down are
    // queued.
    for (int b = 0; b < bills; ++b) {
        (void)conn.execute(
            "INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date, status) "
            "VALUES (?, 'biz-1', 'out-1', ?, '2026-01-01', 'paid')",
            "outage-bill-" + std::to_string(b), "B-" + std::to_string(b));
    }
    // Orders go round the bills in turn: with 8,000 orders and 2,000 bills each bill gets 4, and
    // order 2001 lands on bill 1.
    for (int o = 0; o < orders; ++o) {
        (void)conn.execute(
            "INSERT INTO orders (id, business_id, outlet_id, order_number, business_date, bill_id) "
            "VALUES (?, 'biz-1', 'out-1', ?, '2026-01-01', ?)",
            "outage-order-" + std::to_string(o), "20260101-" + std::to_string(100000 + o),
            "outage-bill-" + std::to_string(o % bills));
    }
    for (int i = 0; i < lines; ++i) {
        const std::string id = "outage-line-" + std::to_string(i);
        (void)conn.execute(
            "INSERT INTO order_items (id, business_id, order_id, item_name, quantity, unit_price) "
            "VALUES (?, 'biz-1', ?, 'Tea', 1, 2.5)",
            id, "outage-order-" + std::to_string(i / kLinesPerOrder));
        // A second apart per order, as the tills rang them up.
        (void)conn.execute(
            "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
            "VALUES ('order_item', ?, 'upsert', datetime('2026-01-01 10:00:00', ? || ' seconds'))",
            id, std::to_string(i / kLinesPerOrder));
    }
    // Payment p pays bill p, which exists because there are at least as many bills as payments.
    // The stamps run from 10:00:00 to 10:33:19 for 2,000 payments and overlap those of the lines,
    // so updated_at alone does not put payments behind every line.
    for (int p = 0; p < payments; ++p) {
        const std::string id = "outage-payment-" + std::to_string(p);
        (void)conn.execute(
            "INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, business_date) "
            "VALUES (?, 'biz-1', ?, 50, 'cash', '2026-01-01')",
            id, "outage-bill-" + std::to_string(p));
        (void)conn.execute(
            "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
            "VALUES ('bill_payment', ?, 'upsert', datetime('2026-01-01 10:00:00', ? || ' seconds'))",
            id, std::to_string(p));
    }
    (void)tx->commit();
}

std::int64_t queued_of(DbPool& pool, const char* type) {
    return pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM pending_sync WHERE entity_type = ?", type)
        .value_or(-1);
}

// The total time includes the counting queries between batches, while the two rates rest on the
// time inside push_cycle alone, so they cannot be derived from each other.
struct OutageDrain {
    double seconds = 0;
    double first_quarter_rate = 0;  // lines per second over the first quarter of the line batches
    double last_quarter_rate = 0;
    // Stays -1 when no payment was seen to leave the queue.
    double payments_start = -1;  // seconds from the start to the first payment sent
    int batches = 0;
    // Rows of every entity type still queued at the end, or -1 when they could not be counted.
    std::int64_t left = 0;
};

// Calls push_cycle itself rather than drain_push_queue, so that each batch can be timed and told
// apart by how the counts per type change around it.
OutageDrain drain_outage(plivon::runtime::AppState& state) {
    DbPool& pool = *state.pool;
    OutageDrain out;
    std::vector<std::pair<double, std::int64_t>> line_batches;  // (seconds, lines sent)
    const auto start = Clock::now();
    std::int64_t lines_left = queued_of(pool, "order_item");
    const std::int64_t payments_at_start = queued_of(pool, "bill_payment");
    for (;;) {
        const auto before = Clock::now();
        auto batch = plivon::sync::push_cycle(state);
        const double took = std::chrono::duration<double>(Clock::now() - before).count();
        if (!batch) {
            std::fprintf(stderr, "outage drain failed: %s\n", batch.error().c_str());
            break;
        }
        // Counted before the empty check, so the closing cycle that finds nothing to send is
        // included.
        ++out.batches;
        if (batch->rows_handled == 0) break;
        const std::int64_t now_left = queued_of(pool, "order_item");
        // A batch that sent no lines is left out and cannot dilute the line rates; a mixed one
        // enters with its whole time but only its lines.
        if (now_left < lines_left) line_batches.emplace_back(took, lines_left - now_left);
        lines_left = now_left;
        // Set once, to the start of the first batch that lowered the payment count, not to its
        // end.
        if (out.payments_start < 0 && queued_of(pool, "bill_payment") < payments_at_start) {
            out.payments_start = std::chrono::duration<double>(before - start).count();
        }
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.left = queued(pool);
    // Never below 1, so that a run of fewer than four line batches still has a first and a last
    // "quarter"; 200 batches give 50.
    const std::size_t quarter = std::max<std::size_t>(1, line_batches.size() / 4);
    // Total lines over total time, not a mean of the batch rates: 200 lines in 0.1 s and 200 in
    // 0.3 s make 1,000 per second.
    auto rate = [&](std::size_t from, std::size_t to) {
        double t = 0;
        std::int64_t n = 0;
        for (std::size_t i = from; i < to && i < line_batches.size(); ++i) {
            t += line_batches[i].first;
            n += line_batches[i].second;
        }
        return t > 0 ? static_cast<double>(n) / t : 0.0;
    };
    out.first_quarter_rate = rate(0, quarter);
    // The inner std::min keeps the unsigned subtraction from wrapping below zero when there were
    // no line batches.
    out.last_quarter_rate = rate(line_batches.size() - std::min(quarter, line_batches.size()), line_batches.size());
    return out;
}

// Pools the times of all step names, so a step that runs more often weighs more in the result.
double p99_of_steps(const plivon::bench::TillDayResult& day) {
    std::vector<double> all;
    for (const auto& [name, figures] : day.steps) all.insert(all.end(), figures.ms.begin(), figures.ms.end());
    if (all.empty()) return 0;
    std::sort(all.begin(), all.end());
    // Rounds the index down without interpolating: 1,000 times give index 989, a single one index
    // 0.
    return all[static_cast<std::size_t>(0.99 * static_cast<double>(all.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int operations = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;

    // Declared before the server, which needs its URL, and therefore destroyed after it.
    plivon::test::FakeCloud cloud;
    cloud.on("POST", "/api/v1/sync/push", [](const plivon::test::FakeRequest&) {
        return plivon::test::FakeResponse::json(200, {{"success", true}});
    });
    plivon::test::TestServer::Options options;
    options.cloud_url = cloud.url();
    options.io_threads = 4;
    options.nested_borrow_check = false;
    plivon::test::TestServer server(options);
    auto& pool = server.pool();
    auto& state = *server.state();
    plivon::test::Seed(pool).organization().business({}).outlet({});
    // These ids must match the 'biz-1' and 'out-1' written into the inserts above.
    plivon::runtime::cloud_state_set(pool, plivon::runtime::keys::kSelectedOutletId, "out-1");
    plivon::runtime::cloud_state_set(pool, plivon::runtime::keys::kSelectedBusinessId, "biz-1");
    plivon::runtime::cloud_state_set(pool, plivon::runtime::keys::kCloudAuthToken, "owner-token");

    // 1. The drain alone, and the raw figure.
    queue_categories(pool, 0, operations);
    const double drained = drain_all(state);
    cloud.clear_requests();
    // The first drain emptied the queue, so the same ids are queued again for the raw run.
    queue_categories(pool, 0, operations);
    const double raw = raw_drain(pool, cloud.url(), operations);
    cloud.clear_requests();
    // Both runs handle equally many operations, so raw time over drain time is also the ratio of
    // the rates: 2 s raw against 5 s drained prints 0.40.
    std::printf(
        "drain of %d operations, batches of %d: %.2f s, %.0f operations/s; raw %.2f s, %.0f operations/s; "
        "ratio %.2f of raw (target 0.5)\n",
        operations, kBatch, drained, operations / drained, raw, operations / raw, raw / drained);

    // 2. The backlog an outage leaves: order lines with payments behind.
    constexpr int kOutageLines = 40'000;
    constexpr int kOutagePayments = 2'000;
    queue_outage_backlog(pool, kOutageLines, kOutagePayments);
    const auto outage = drain_outage(state);
    cloud.clear_requests();
    std::printf(
        "outage backlog of %d rows (%d order lines, then %d payments): drained in %.2f s (target under 60 s), "
        "%.0f rows/s, %d batches, %lld left; lines %.0f/s over the first quarter of their batches and %.0f/s over "
        "the last (%.2f, target a steady rate: near 1); payments began after %.2f s\n",
        kOutageLines + kOutagePayments, kOutageLines, kOutagePayments, outage.seconds,
        (kOutageLines + kOutagePayments) / outage.seconds, outage.batches, static_cast<long long>(outage.left),
        outage.first_quarter_rate, outage.last_quarter_rate,
        outage.first_quarter_rate > 0 ? outage.last_quarter_rate / outage.first_quarter_rate : 0.0,
        outage.payments_start);

    // 3. Sixteen tills with and without a drain beside them.
    const plivon::bench::OutletPrinters printers;
    // Seeded only now, so the venue's rows take no part in the two drains measured above.
    const auto venue = plivon::bench::seed_venue(pool, printers.ports());
    plivon::bench::TillDayOptions day;
    day.port = server.port();
    day.tills = 16;
    day.duration = std::chrono::milliseconds(seconds * 1000);
    // Keeps the load of PIN hashing out of the steps being compared.
    day.login_every_flow = false;
    day.step_gap = std::chrono::milliseconds(200);
    const auto alone = plivon::bench::run_till_day(venue, day);
    (void)drain_all(state);

    // Queued after drain_all has cleared what the first till day left behind.
    queue_categories(pool, 0, operations);
    std::atomic<bool> done{false};
    // Ends when the queue is empty or done is set, so a small operations count leaves the later
    // steps without a drain beside them. The flag is looked at only between calls, and join waits
    // for the one in progress.
    std::thread drainer([&] {
        while (!done.load() && queued(pool) > 0) (void)plivon::sync::drain_push_queue(state);
    });
    const auto beside = plivon::bench::run_till_day(venue, day);
    done = true;
    drainer.join();
    const double p99_alone = p99_of_steps(alone);
    const double p99_beside = p99_of_steps(beside);
    std::printf(
        "16 tills, one step every 200 ms each: step p99 %.1f ms alone, %.1f ms beside the drain (%.2fx); "
        "flows %lld and %lld\n",
        p99_alone, p99_beside, p99_alone > 0 ? p99_beside / p99_alone : 0.0, static_cast<long long>(alone.flows),
        static_cast<long long>(beside.flows));
    return 0;
}
