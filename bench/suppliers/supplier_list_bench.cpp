// The supplier list (GET /api/v1/suppliers) of a business with 1,000
// suppliers and 20,000 purchase orders, each supplier with its outstanding
// balance and count of orders due, next to the same two statements run
// plainly on a pooled connection in the same run; and one supplier's read.
// The rows are seeded raw. Then 16 and 64 clients list at once.
//
//   build/bench_suppliers [rounds]
//
// Prints p50 and p99 of each and the ratios. Target: list p99 under 20 ms.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <ratio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "access/claims.hpp"
#include "access/tokens.hpp"
#include "areas/purchasing/records.hpp"
#include "areas/suppliers/records.hpp"
#include "areas/suppliers/service.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "support/http_client.hpp"
#include "support/latency.hpp"
#include "support/test_server.hpp"

namespace {

using namespace plivon;

// Seeds one server with suppliers and orders, then times the list route from outside and takes its
// cost apart. One client first measures the route, the same reads as plain SQL, each read alone
// and the service function without HTTP, followed by the single-supplier and pick routes. The
// plain p50 is the yardstick for the printed ratios, including those of the concurrent runs at the
// end. Everything reads the same rows, which stay unchanged after seeding.
constexpr int kSuppliers = 1000;
constexpr int kOrders = 20000;

// Runs in one transaction to pay for one commit. Insert results are dropped here; a missing
// supplier shows up later, when the plain read compares its row count with kSuppliers.
void seed(db::DbPool& pool) {
    auto tx = db::begin_immediate(pool);
    auto& c = tx->conn();
    (void)c.execute("INSERT INTO organizations (id, name) VALUES ('org-1', 'Org')");
    (void)c.execute(
        "INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz-1', 'org-1', 'B', 'cafe')");
    (void)c.execute("INSERT INTO outlets (id, business_id, name) VALUES ('out-1', 'biz-1', 'Main')");
    // Every twentieth supplier is inactive, 50 of the 1,000. The plain read does not filter on
    // active, so it still expects all of them.
    for (int i = 0; i < kSuppliers; ++i) {
        (void)c.execute(
            "INSERT INTO suppliers (id, business_id, name, phone, email, address, contact_person, payment_terms, "
            "active) VALUES (?, 'biz-1', ?, '98450 00000', 'orders@example.com', '12 Market Road', 'Anil', "
            "'Net 30', ?)",
            fmt::format("sup-{:04}", i), fmt::format("Supplier {}", i), i % 20 == 0 ? 0 : 1);
    }
    // A mix of the states a year of ordering leaves: most paid, some owing,
    // some cancelled or still drafts.
    static const char* const kStatus[] = {"received",  "received", "received", "partially_received",
                                          "submitted", "draft",    "cancelled"};
    // Each supplier gets 20 orders, because i wraps at kSuppliers. Days run from 1 to 28 and so
    // exist in every month: order 100 belongs to sup-0100, is received and dates from 2025-05-17.
    for (int i = 0; i < kOrders; ++i) {
        // Totals run from 100.00 to 1383.52 and repeat every 97 orders. Order 100 has 100 % 97 =
        // 3, so 100 + 3 x 13.37 = 140.11.
        const double total = 100.0 + (i % 97) * 13.37;
        // Orders cycle through paid in full, half paid and unpaid. Order 100 has remainder 1 and
        // is half paid.
        const double paid = i % 3 == 0 ? total : (i % 3 == 1 ? total / 2 : 0);
        (void)c.execute(
            "INSERT INTO purchase_orders (id, business_id, outlet_id, supplier_id, po_number, status, subtotal, "
            "total_amount, paid_amount, created_at) VALUES (?, 'biz-1', 'out-1', ?, ?, ?, ?, ?, ?, ?)",
            fmt::format("po-{:05}", i), fmt::format("sup-{:04}", i % kSuppliers), fmt::format("PO-{:05}", i),
            kStatus[i % 7], total, total, paid, fmt::format("2025-{:02}-{:02} 10:00:00", 1 + i % 12, 1 + i % 28));
    }
    (void)tx->commit();
}

// p50 and p99 over every request of `clients` clients sending `each` lists.
test::Latency concurrent(const test::TestServer& server, const std::string& token, int clients, int each) {
    std::mutex m;
    std::vector<double> all;
    std::vector<std::thread> threads;
    threads.reserve(clients);
    std::atomic<int> failed{0};
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&] {
            // A client per thread, so that the threads do not queue for a shared one.
            test::HttpClient client(server.port());
            client.set_bearer(token);
            // Samples gather locally and are merged once at the end, which keeps waiting for the
            // mutex out of the measured times.
            std::vector<double> mine;
            for (int i = 0; i < each; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                // A failed request is counted, and its time still enters the percentiles.
                if (client.get("/api/v1/suppliers").status != 200) ++failed;
                mine.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
            std::lock_guard lock(m);
            all.insert(all.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : threads) t.join();
    if (failed) std::fprintf(stderr, "%d lists failed\n", failed.load());
    std::sort(all.begin(), all.end());
    // Needs at least one sample, which main ensures by asking for five or more per client. With
    // 384 samples, p50 is element 192 and p99 is element 380.
    return {all[all.size() / 2], all[std::min(all.size() - 1, all.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to the minimum of 10 rounds.
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    test::TestServer server;
    seed(server.pool());
    // The direct service call uses these claims and the HTTP calls use the token signed from them,
    // so both list the same business as the same user.
    access::Claims claims = access::new_claims("u-1", "org-1", "biz-1", std::string("out-1"), "owner", std::nullopt, 1,
                                               server.clock().now());
    const std::string token = *access::sign_token(claims, server.state()->jwt_secret);
    test::HttpClient client(server.port());
    client.set_bearer(token);

    std::size_t bytes = 0;
    const test::Latency route = test::measure_latency(rounds, [&] {
        auto r = client.get("/api/v1/suppliers");
        // Overwritten each round; the size printed is that of the last reply.
        bytes = r.body.size();
        if (r.status != 200) std::fprintf(stderr, "GET /suppliers answered %u\n", r.status);
    });
    // The same two reads, plainly: every supplier, and the grouped balances.
    const std::string balances = fmt::format(
        "SELECT supplier_id, SUM(ROUND(total_amount * 100) - ROUND(COALESCE(paid_amount, 0) * 100)) / 100.0, "
        "COUNT(*) FROM purchase_orders WHERE business_id = 'biz-1' AND supplier_id IS NOT NULL AND {} "
        "GROUP BY supplier_id",
        purchasing::kPoDueCondition);
    // Taking the connection is part of the measured time, while the balance statement is formatted
    // only once, outside it. Amounts become whole hundredths before they are subtracted, so the
    // sum adds whole numbers: 100 with 50 paid adds 5,000, or 50.0 after the division.
    const test::Latency plain = test::measure_latency(rounds, [&] {
        auto conn = server.pool().acquire();
        auto rows = (*conn)->query_all<suppliers::Supplier>(
            "SELECT id, business_id, name, phone, email, address, contact_person, payment_terms, notes, "
            "active != 0 AS active, created_at, updated_at FROM suppliers WHERE business_id = 'biz-1'");
        auto due = (*conn)->query_all<std::string>(balances);
        // A failed read only prints a line; its time stays among the samples.
        if (!rows || rows->size() != kSuppliers || !due) std::fprintf(stderr, "plain read failed\n");
    });
    // The two apart.
    const test::Latency rows_only = test::measure_latency(rounds, [&] {
        auto conn = server.pool().acquire();
        (void)(*conn)->query_all<suppliers::Supplier>(
            "SELECT id, business_id, name, phone, email, address, contact_person, payment_terms, notes, "
            "active != 0 AS active, created_at, updated_at FROM suppliers WHERE business_id = 'biz-1'");
    });
    const test::Latency balances_only = test::measure_latency(rounds, [&] {
        auto conn = server.pool().acquire();
        (void)(*conn)->query_all<std::string>(balances);
    });
    // Calls the service in-process. What the route's p50 has beyond this one is spent around the
    // service, on HTTP and the reply.
    const test::Latency service = test::measure_latency(rounds, [&] {
        (void)suppliers::list_suppliers(*server.state(), claims);
    });
    // sup-0421 lies within the seeded range, is active (421 % 20 = 1) and has 20 orders.
    const test::Latency one = test::measure_latency(rounds, [&] {
        if (client.get("/api/v1/suppliers/sup-0421").status != 200) std::fprintf(stderr, "GET /suppliers/:id failed\n");
    });
    const test::Latency pick = test::measure_latency(rounds, [&] {
        if (client.get("/api/v1/suppliers/pick").status != 200) std::fprintf(stderr, "GET /suppliers/pick failed\n");
    });

    std::printf("supplier list, %d suppliers, %d purchase orders, %d rounds, reply %zu bytes\n", kSuppliers, kOrders,
                rounds, bytes);
    std::printf("  GET /suppliers       p50 %8.3f ms  p99 %8.3f ms  (target p99 under 20 ms)\n", route.p50, route.p99);
    std::printf("  plain SELECTs        p50 %8.3f ms  p99 %8.3f ms\n", plain.p50, plain.p99);
    // Compares medians, which a few slow rounds hardly move: 6 ms against 4 ms prints 1.50x.
    std::printf("  ratio (p50)          %.2fx   of which the service p50 %8.3f ms\n", route.p50 / plain.p50,
                service.p50);
    std::printf("  suppliers alone      p50 %8.3f ms; balances alone p50 %8.3f ms\n", rows_only.p50, balances_only.p50);
    std::printf("  GET /suppliers/:id   p50 %8.3f ms  p99 %8.3f ms\n", one.p50, one.p99);
    std::printf("  GET /suppliers/pick  p50 %8.3f ms  p99 %8.3f ms\n", pick.p50, pick.p99);
    for (int clients : {16, 64}) {
        // Integer division comes first: 200 rounds give 200 / 16 * 2 = 24 lists for each of 16
        // clients and 200 / 64 * 2 = 6 for each of 64, so both runs send 384. Small round counts
        // fall back to 5 per client.
        const test::Latency many = concurrent(server, token, clients, std::max(5, rounds / clients * 2));
        std::printf("  %2d clients listing   p50 %8.3f ms  p99 %8.3f ms  (%.2fx the plain p50)\n", clients, many.p50,
                    many.p99, many.p50 / plain.p50);
    }
    return 0;
}
