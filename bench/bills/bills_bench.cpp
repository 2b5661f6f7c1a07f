// Tills billing and taking money: 16 and 64 clients (and, for the latency of
// one request alone, a single one) each create an order of 3 lines, turn it into
// a bill and settle the bill with two tenders (a split payment), as fast as
// the server answers, for 10 s. In the same run the same rows are written
// straight into SQLite from one thread, one immediate transaction per step
// (the order; the bill with its number search, the order update and the
// sync rows; the two payments, the bill, the order and the sync rows): the
// ceiling the HTTP path is measured against.
//
// Reports settled bills per second (HTTP and raw), their ratio, p50/p99 of
// each step and the failures.
// Run: build/bench_bills

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "access/tokens.hpp"
#include "base/ids.hpp"
#include "db/pool.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "support/write_load.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using plivon::test::quantile;

// The steady clock never steps backwards, so a change of the system time during a run cannot bend
// a latency.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Three lines worth 2 x 40 + 120 + 60 = 260 before tax, the same subtotal the raw run writes. The
// ids must match the items that seed() inserts.
const std::string kOrderBody =
    R"({"table_id":null,"guest_count":2,"items":[)"
    R"({"item_id":"it-1","item_name":"Masala Tea","quantity":2,"unit_price":40,"batch_number":1},)"
    R"({"item_id":"it-2","item_name":"Paneer Roll","quantity":1,"unit_price":120,"batch_number":1},)"
    R"({"item_id":"it-3","item_name":"Lime Soda","quantity":1,"unit_price":60,"batch_number":1}]})";

// What one till thread measured. Each thread writes its own element and the main thread reads it
// after the join, so nothing here needs a lock. The latencies hold successful steps only; failures
// are counted by HTTP status, and failure_body keeps the latest failed reply.
struct TillFigures {
    std::vector<double> order_ms;
    std::vector<double> bill_ms;
    std::vector<double> settle_ms;
    std::map<unsigned, std::int64_t> failures;
    std::string failure_body;
};

// Replies start with the record's id: {"id":"...",...}
std::optional<std::string> id_of(const std::string& body) {
    // The key's opening quote keeps it from matching inside "item_id" or "table_id", and the first
    // hit wins, so the record's own id has to come before any nested one. For {"id":"ab1"} the key
    // is found at 1, the value starts at 7 and ends at 10, which gives ab1.
    const std::string key = R"("id":")";
    const auto at = body.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + key.size();
    const auto end = body.find('"', start);
    if (end == std::string::npos) return std::nullopt;
    return body.substr(start, end - start);
}

// Reads the first total_amount in the reply. The value must be a number directly after the colon;
// stod stops by itself at the comma or brace behind it. A reply without the key gives nullopt,
// which the till loop counts as a failed bill.
std::optional<double> total_of(const std::string& body) {
    const std::string key = R"("total_amount":)";
    const auto at = body.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::stod(body.substr(at + key.size()));
}

// Parent rows go in before the rows that name them: organization, business, outlets, items. The
// ids org, biz and out return in the token's claims, so both places change together. Results are
// discarded, so a failed insert shows up only later, as failed requests.
void seed(plivon::test::TestServer& server) {
    auto exec = [&](std::string_view sql) { (void)server.pool().execute(sql); };
    exec("INSERT INTO organizations (id, name) VALUES ('org', 'Org')");
    exec("INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz', 'org', 'B', 'cafe')");
    exec("INSERT INTO outlets (id, business_id, name, bill_number_prefix) VALUES ('out', 'biz', 'O', 'INV')");
    // The raw run gets its own outlet and prefix, so its number search covers its own bills and
    // not those made over HTTP.
    exec("INSERT INTO outlets (id, business_id, name, bill_number_prefix) VALUES ('raw', 'biz', 'R', 'RAW')");
    exec(
        "INSERT INTO items (id, business_id, name, tax_rate, tax_inclusive) VALUES "
        "('it-1', 'biz', 'Masala Tea', 5, 0), ('it-2', 'biz', 'Paneer Roll', 5, 1), "
        "('it-3', 'biz', 'Lime Soda', 12, 0)");
}

// What the three routes write for one sale, without HTTP, JSON, access
// checks, business-day reads or read-backs, on an outlet of its own.
double raw_sales_per_second(plivon::db::DbPool& pool, std::chrono::seconds duration) {
    // One connection serves the whole raw run. If the pool gives none, the rate is 0, and the
    // caller then reports a ratio of 0 instead of dividing by it.
    auto conn = pool.acquire();
    if (!conn) return 0;
    auto& c = **conn;
    // sales counts the sales whose three transactions all committed; serial counts the bill
    // numbers handed out. Serial rises in the bill step, so the first sale has order number 0 and
    // bill number 1.
    std::int64_t sales = 0;
    std::int64_t serial = 0;
    const auto start = Clock::now();
    const auto stop = start + duration;
    // A fixed timestamp keeps date formatting out of the measured work.
    const std::string now = "2026-12-17T12:00:00.000+00:00";
    // One sale queues seven of these writes: the order in the first transaction, order and bill in
    // the second, two payments, bill and order in the third.
    auto upsert_sync = [&](std::string_view type, const std::string& id) {
        (void)c.execute(
            "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
            "VALUES (?, ?, 'upsert', ?)",
            type, id, now);
    };
    // The deadline is checked between sales, not inside one, so the last sale may run past it.
    while (Clock::now() < stop) {
        // The order. Each transaction queues on the pool's writer lock as
        // the server's writers do.
        std::unique_lock writer(pool.writer_lock());
        // IMMEDIATE takes SQLite's write lock at the start rather than at the first write. A break
        // here or at a COMMIT ends the run without counting the sale, and the unique_lock releases
        // the writer lock as it leaves scope.
        if (!c.execute("BEGIN IMMEDIATE")) break;
        const std::string order_id = plivon::base::new_uuid_v4();
        (void)c.execute(
            "INSERT INTO orders (id, business_id, outlet_id, order_number, status, business_date, subtotal, "
            "total_tax_amount, total_amount, created_at, updated_at) "
            "VALUES (?, 'biz', 'raw', ?, 'pending', '2026-12-18', 260, 13, 273, ?, ?)",
            order_id, std::to_string(serial), now, now);
        // As many line rows as kOrderBody has, so both paths insert the same number per order.
        for (int l = 0; l < 3; ++l) {
            (void)c.execute(
                "INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, unit_price, "
                "item_total, tax_rate, created_at, updated_at) VALUES (?, 'biz', ?, 'it-1', 'Masala Tea', 1, 80, "
                "80, 5, ?, ?)",
                plivon::base::new_uuid_v4(), order_id, now, now);
        }
        upsert_sync("order", order_id);
        if (!c.execute("COMMIT")) break;
        // Released between the steps because the server also handles them as three separate
        // requests; each sale therefore pays for the lock three times.
        writer.unlock();

        // The bill.
        std::unique_lock writer2(pool.writer_lock());
        // The search below runs for its cost alone: its result is dropped and the number comes
        // from serial. It stays inside the transaction so that search and insert share one write
        // lock.
        if (!c.execute("BEGIN IMMEDIATE")) break;
        (void)c.query_one<std::string>(
            "SELECT bill_number FROM bills WHERE outlet_id = 'raw' AND bill_number >= 'RAW26' AND "
            "bill_number < 'RAW27' ORDER BY LENGTH(bill_number) DESC, bill_number DESC LIMIT 1");
        // Serial 1 becomes RAW2600000000001, which sorts between RAW26 and RAW27 and so falls in
        // the range searched above. The zero padding keeps the lengths equal, so text order is
        // also number order.
        const std::string bill_id = plivon::base::new_uuid_v4();
        (void)c.execute(
            "INSERT INTO bills (id, business_id, outlet_id, bill_number, subtotal, total_tax_amount, total_amount, "
            "status, business_date, order_ids, created_at, updated_at) "
            "VALUES (?, 'biz', 'raw', ?, 260, 13, 273, 'unpaid', '2026-12-18', ?, ?, ?)",
            bill_id, fmt::format("RAW26{:011}", ++serial), "[\"" + order_id + "\"]", now, now);
        (void)c.execute("UPDATE orders SET status = 'billed', bill_id = ?, updated_at = ? WHERE id = ?", bill_id, now,
                        order_id);
        upsert_sync("order", order_id);
        upsert_sync("bill", bill_id);
        if (!c.execute("COMMIT")) break;
        writer2.unlock();

        // The settlement with two tenders.
        std::unique_lock writer3(pool.writer_lock());
        if (!c.execute("BEGIN IMMEDIATE")) break;
        (void)c.execute("UPDATE bills SET paid_amount = 273, status = 'paid', updated_at = ? WHERE id = ?", now,
                        bill_id);
        // The two tenders add up to the paid_amount set above: 173 + 100 = 273.
        for (const double amount : {173.0, 100.0}) {
            const std::string payment_id = plivon::base::new_uuid_v4();
            (void)c.execute(
                "INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, business_date, "
                "created_at, updated_at) VALUES (?, 'biz', ?, ?, 'cash', '2026-12-18', ?, ?)",
                payment_id, bill_id, amount, now, now);
            upsert_sync("payment", payment_id);
        }
        (void)c.execute("UPDATE orders SET status = 'paid', updated_at = ? WHERE bill_id = ?", now, bill_id);
        upsert_sync("bill", bill_id);
        upsert_sync("order", order_id);
        if (!c.execute("COMMIT")) break;
        writer3.unlock();
        ++sales;
    }
    // Divides by the time really spent, not by the requested duration, because the last sale may
    // overrun it.
    return static_cast<double>(sales) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs once for each Args row, with a server of its own: range(0) is the duration in seconds,
// range(1) the number of tills.
void BM_TillsBillingAndSettling(benchmark::State& state) {
    plivon::test::TestServer::Options options;
    options.io_threads = 0;  // one per hardware thread, as in production
    options.nested_borrow_check = false;
    plivon::test::TestServer server(options);
    seed(server);
    // The claims take their time from the server's own clock, and the token is signed with the
    // secret held in the server's state, so both sides agree on it.
    const auto claims = plivon::access::new_claims("owner", "org", "biz", std::string("out"), "owner", std::nullopt, 1,
                                                   server.clock().now());
    const std::string token = *plivon::access::sign_token(claims, server.state()->jwt_secret);

    // The time the library prints covers the whole body: the tills, the pause and the raw run, so
    // about 20.5 s for a 10 s duration. The results to read are the counters.
    for (auto _ : state) {
        const auto duration = std::chrono::seconds(state.range(0));
        const int tills_n = static_cast<int>(state.range(1));
        // Sized before the threads start and never resized after, so each thread's reference to
        // its element stays valid.
        std::vector<TillFigures> figures(static_cast<std::size_t>(tills_n));

        const auto started = Clock::now();
        std::vector<std::thread> tills;
        tills.reserve(static_cast<std::size_t>(tills_n));
        for (int t = 0; t < tills_n; ++t) {
            // t is captured by value because the loop changes it; the rest is captured by
            // reference, which holds since the threads are joined before these locals go away.
            tills.emplace_back([&, t] {
                TillFigures& f = figures[static_cast<std::size_t>(t)];
                plivon::test::HttpClient client(server.port());
                client.set_bearer(token);
                auto failed = [&](const plivon::test::HttpResponse& r) {
                    ++f.failures[r.status];
                    f.failure_body = r.body;
                };
                // All tills share one start time. A failed step goes back here and begins a new
                // order, leaving the earlier order or bill as it is.
                while (Clock::now() - started < duration) {
                    auto start = Clock::now();
                    const auto order = client.post_json("/api/v1/orders", kOrderBody);
                    const auto order_id = id_of(order.body);
                    if (order.status != 201 || !order_id) {
                        failed(order);
                        continue;
                    }
                    f.order_ms.push_back(ms_since(start));

                    start = Clock::now();
                    const auto bill = client.post_json("/api/v1/bills", R"({"order_ids":[")" + *order_id + R"("]})");
                    const auto bill_id = id_of(bill.body);
                    const auto total = total_of(bill.body);
                    if (bill.status != 201 || !bill_id || !total) {
                        failed(bill);
                        continue;
                    }
                    f.bill_ms.push_back(ms_since(start));

                    start = Clock::now();
                    // The card pays a fixed 100 and cash the rest: a total of 273 is sent as 173
                    // cash and 100 card. The total must therefore exceed 100, which the 260 of
                    // goods ensures. Doubled braces in the format string print as single ones.
                    const double card = 100;
                    const auto settled = client.put_json(
                        "/api/v1/bills/" + *bill_id + "/pay",
                        fmt::format(R"({{"payment_method":"split","expected_total_amount":{0},"split_payments":[)"
                                    R"({{"payment_method":"cash","amount":{1}}},{{"payment_method":"card",)"
                                    R"("amount":{2}}}]}})",
                                    *total, *total - card, card));
                    if (settled.status != 200) {
                        failed(settled);
                        continue;
                    }
                    f.settle_ms.push_back(ms_since(start));
                }
            });
        }
        // Joining first makes every till's figures complete and visible to this thread.
        for (auto& t : tills) t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

        // The samples of all tills are pooled before the quantiles are taken; averaging each
        // till's own p99 would give a different figure.
        std::vector<double> order_ms, bill_ms, settle_ms;
        std::int64_t failures = 0;
        for (const auto& f : figures) {
            order_ms.insert(order_ms.end(), f.order_ms.begin(), f.order_ms.end());
            bill_ms.insert(bill_ms.end(), f.bill_ms.begin(), f.bill_ms.end());
            settle_ms.insert(settle_ms.end(), f.settle_ms.begin(), f.settle_ms.end());
            for (const auto& [status, n] : f.failures) failures += n;
            // With failures in several tills, the last one in this loop supplies the label, cut to
            // 120 characters.
            if (!f.failure_body.empty()) state.SetLabel(f.failure_body.substr(0, 120));
        }
        // Only settled bills count; a sale that stopped after its order or bill adds nothing to
        // the rate.
        const double http_rate = static_cast<double>(settle_ms.size()) / seconds;
        // The stock tasks of the last settlements finish before the raw run.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
#ifdef PLIVON_PROFILE_WRITER
        std::printf("%d till%s: %s\n", tills_n, tills_n == 1 ? "" : "s",
                    server.pool().writer().profile_report().c_str());
#endif
        // Runs after the tills have stopped, on the same pool and for the same duration, so the
        // two loads do not compete and the tables already hold the HTTP rows.
        const double raw_rate = raw_sales_per_second(server.pool(), duration);

        state.counters["bills_per_s"] = http_rate;
        state.counters["raw_bills_per_s"] = raw_rate;
        state.counters["ratio_to_raw"] = raw_rate > 0 ? http_rate / raw_rate : 0;
        state.counters["order_p50_ms"] = quantile(order_ms, 0.50);
        state.counters["order_p99_ms"] = quantile(order_ms, 0.99);
        state.counters["bill_p50_ms"] = quantile(bill_ms, 0.50);
        state.counters["bill_p99_ms"] = quantile(bill_ms, 0.99);
        state.counters["settle_p50_ms"] = quantile(settle_ms, 0.50);
        state.counters["settle_p99_ms"] = quantile(settle_ms, 0.99);
        state.counters["failures"] = static_cast<double>(failures);
    }
}
// One iteration per row, because the body sets its own duration and the raw bill numbers restart
// at 1 on each call. Real time is used because the work happens in other threads, which the main
// thread's CPU time would miss.
BENCHMARK(BM_TillsBillingAndSettling)
    ->Args({10, 16})
    ->Args({5, 1})
    ->Args({10, 64})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
