// Merging the sales rows the cloud sends, next to the raw SQL of the same rows.
//
//   PulledSalesRows   kBills bills, each with one order of two lines and one
//                     payment (5 rows a bill), read from their JSON rows and
//                     merged by the pull's arms (upsert_cloud_bill, _order,
//                     _order_item, _bill_payment) in one immediate
//                     transaction (target within 3x of PulledSalesRowsRaw)
//   PulledSalesRowsRaw the ceiling: the same rows inserted by plain prepared
//                     INSERTs with the values already at hand, in one
//                     immediate transaction
//   BillPullRoute     GET /api/v1/sync/pull-bills of kBills bills with their
//                     details, from a fake cloud on loopback, end to end
//
// Each run writes fresh ids; rows/s is the counter to compare.
//
// Run: build/bench_cloud_rows

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "device/cloud_token.hpp"
#include "support/builders.hpp"
#include "support/busy_day.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_server.hpp"
#include "sync/cloud_rows/sales.hpp"

namespace {

using namespace plivon;
using nlohmann::json;

constexpr int kBills = 2000;
// One bill, one order, two lines and one payment. Together with kBills it gives the 10,000 rows
// behind the rows/s counters, so it must change whenever sale() or the raw inserts write a
// different number of rows.
constexpr int kRowsPerBill = 5;
// Shared by the three benchmarks and raised before use, so no two runs get the same id prefix,
// even when the library calls a function again.
int runs = 0;

// Created on the first call, which comes from server(), and never deleted, so it is there for as
// long as the server may call it.
test::FakeCloud& cloud() {
    static auto* c = new test::FakeCloud();
    return *c;
}

test::TestServer& server() {
    static test::TestServer* s = [] {
        test::TestServer::Options options;
        // The fake cloud has to be up first, since its address goes into the options the server is
        // built with.
        options.cloud_url = cloud().url();
        auto* made = new test::TestServer(options);
        made->clock().pin(*base::parse_timestamp("2025-03-14T10:00:00Z"));
        test::seed_bench_business(made->pool());
        // Selects the business that the seeded data and the rows from sale() belong to. OR REPLACE
        // makes the insert work whether or not the key is already there.
        test::must_write(made->pool().execute(
            "INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('selected_business_id', 'biz-1')"));
        return made;
    }();
    return *s;
}

// The rows of one sale, kept apart so that they can be merged one at a time or nested into the
// bill for the route.
struct SaleRows {
    json bill, order, line_a, line_b, payment;
};

// All ids grow from the prefix and the number: sale("arm1", 7) gives bill arm1-b7, order arm1-o7,
// lines arm1-o7-l0 and arm1-o7-l1, and payment arm1-b7-p.
SaleRows sale(const std::string& p, int i) {
    const std::string b = fmt::format("{}-b{}", p, i);
    const std::string o = fmt::format("{}-o{}", p, i);
    const json stamp = "2025-03-14T10:00:00.000Z";
    SaleRows r;
    // The figures agree across the rows: two lines of 50 make the subtotal of 100, 5 percent tax
    // adds 5, and the payment covers the 105.
    r.bill = {{"id", b},
              {"business_id", "biz-1"},
              {"outlet_id", "out-1"},
              {"bill_number", "B" + b},
              {"subtotal", 100},
              {"total_tax_amount", 5},
              {"total_amount", 105},
              {"paid_amount", 105},
              {"status", "paid"},
              {"business_date", "2025-03-14"},
              {"order_ids", {o}},
              {"created_at", stamp},
              {"updated_at", stamp}};
    r.order = {{"id", o},
               {"business_id", "biz-1"},
               {"outlet_id", "out-1"},
               {"bill_id", b},
               {"order_number", o},
               {"status", "completed"},
               {"subtotal", 100},
               {"total_tax_amount", 5},
               {"total_amount", 105},
               {"business_date", "2025-03-14"},
               {"created_at", stamp},
               {"updated_at", stamp}};
    // The first pass fills line_a and the second line_b. They differ in their id alone; 2 at 25
    // makes the item_total of 50.
    for (int k = 0; k < 2; ++k) {
        json line = {{"id", fmt::format("{}-l{}", o, k)},
                     {"business_id", "biz-1"},
                     {"order_id", o},
                     {"item_name", "Tea"},
                     {"quantity", 2},
                     {"unit_price", 25},
                     {"item_total", 50},
                     {"tax_rate", 5},
                     {"created_at", stamp},
                     {"updated_at", stamp}};
        (k == 0 ? r.line_a : r.line_b) = std::move(line);
    }
    r.payment = {{"id", b + "-p"},      {"business_id", "biz-1"},   {"bill_id", b},
                 {"amount", 105},       {"payment_method", "cash"}, {"business_date", "2025-03-14"},
                 {"created_at", stamp}, {"updated_at", stamp}};
    return r;
}

// The JSON rows are built while the timer is paused. What is timed is reading their fields,
// merging them and the commit.
void PulledSalesRows(benchmark::State& state) {
    auto& s = server();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string p = fmt::format("arm{}", ++runs);
        std::vector<SaleRows> rows;
        rows.reserve(kBills);
        for (int i = 0; i < kBills; ++i) rows.push_back(sale(p, i));
        state.ResumeTiming();
        // Every line's order is among the rows: nothing is fetched.
        const sync::cloud_rows::PrefetchedOrders none;
        // All 10,000 rows go into one transaction, so each pass pays for one commit, as the raw
        // benchmark does.
        auto tx = db::begin_immediate(s.pool());
        if (!tx) throw std::runtime_error(tx.error().text());
        for (const auto& r : rows) {
            auto& c = tx->conn();
            // Parents go first: the bill, then its order, then the lines. With an empty prefetch
            // list, a line depends on its order having been merged already. The chain stops at the
            // first row that fails.
            if (!sync::cloud_rows::upsert_cloud_bill(c, r.bill) || !sync::cloud_rows::upsert_cloud_order(c, r.order) ||
                !sync::cloud_rows::upsert_cloud_order_item(c, r.line_a, none) ||
                !sync::cloud_rows::upsert_cloud_order_item(c, r.line_b, none) ||
                !sync::cloud_rows::upsert_cloud_bill_payment(c, r.payment)) {
                // Nothing catches this, so a failed row ends the program instead of leaving a
                // figure for a partly merged set.
                throw std::runtime_error("a row failed");
            }
        }
        if (!tx->commit()) throw std::runtime_error("commit failed");
    }
    // The library multiplies the number by the passes and divides by the time. At 10,000 rows a
    // pass, a pass of 0.1 seconds would show as 100,000 rows/s.
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kBills * kRowsPerBill),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// Nothing is paused here, so formatting the ids is part of the time. It is work the merge
// benchmark does before its timer starts.
void PulledSalesRowsRaw(benchmark::State& state) {
    auto& s = server();
    for (auto _ : state) {
        const std::string p = fmt::format("raw{}", ++runs);
        auto tx = db::begin_immediate(s.pool());
        if (!tx) throw std::runtime_error(tx.error().text());
        auto& c = tx->conn();
        const std::string stamp = "2025-03-14T10:00:00.000Z";
        for (int i = 0; i < kBills; ++i) {
            const std::string b = fmt::format("{}-b{}", p, i);
            const std::string o = fmt::format("{}-o{}", p, i);
            // The tax of 5 is already split into 2.5 and 2.5, and order_ids is put together by
            // hand as JSON text, such as ["raw1-o0"]. The rows from sale() carry the total tax
            // without a split.
            test::must_write(c.execute(
                "INSERT INTO bills (id, business_id, outlet_id, bill_number, subtotal, total_tax_amount, cgst_amount, "
                "sgst_amount, total_amount, paid_amount, status, business_date, order_ids, created_at, updated_at) "
                "VALUES (?, 'biz-1', 'out-1', ?, 100, 5, 2.5, 2.5, 105, 105, 'paid', '2025-03-14', ?, ?, ?)",
                b, "B" + b, "[\"" + o + "\"]", stamp, stamp));
            test::must_write(c.execute(
                "INSERT INTO orders (id, business_id, outlet_id, bill_id, order_number, status, subtotal, "
                "total_tax_amount, cgst_amount, sgst_amount, total_amount, tax_breakdown, business_date, created_at, "
                "updated_at) VALUES (?, 'biz-1', 'out-1', ?, ?, 'completed', 100, 5, 2.5, 2.5, 105, '{}', "
                "'2025-03-14', ?, ?)",
                o, b, o, stamp, stamp));
            // original_quantity is written out as 2, equal to the quantity; the JSON lines have no
            // such field.
            for (int k = 0; k < 2; ++k) {
                test::must_write(c.execute(
                    "INSERT INTO order_items (id, business_id, order_id, item_name, quantity, original_quantity, "
                    "unit_price, item_total, tax_rate, created_at, updated_at) VALUES (?, 'biz-1', ?, 'Tea', 2, 2, "
                    "25, 50, 5, ?, ?)",
                    fmt::format("{}-l{}", o, k), o, stamp, stamp));
            }
            test::must_write(
                c.execute("INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, business_date, "
                          "created_at, updated_at) VALUES (?, 'biz-1', ?, 105, 'cash', '2025-03-14', ?, ?)",
                          b + "-p", b, stamp, stamp));
        }
        if (!tx->commit()) throw std::runtime_error("commit failed");
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kBills * kRowsPerBill),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// Times the whole path: the client's request, the server's call to the fake cloud, the merge into
// the database and the reply. The token and the client are set up once, before the loop.
void BillPullRoute(benchmark::State& state) {
    auto& s = server();
    (void)device::store_cloud_token(*s.state(),
                                    "eyJhbGciOiJIUzI1NiJ9.eyJidXNpbmVzc19pZCI6ImJpei0xIiwiZXhwIjo0MTAyNDQ0ODAwfQ.c2ln");
    auto client = test::client_as(s);
    for (auto _ : state) {
        state.PauseTiming();
        const std::string p = fmt::format("route{}", ++runs);
        json bills = json::array();
        for (int i = 0; i < kBills; ++i) {
            SaleRows r = sale(p, i);
            // The lines must go into the order before the order is copied into the bill, or the
            // copy would be sent without them.
            r.order["items"] = {r.line_a, r.line_b};
            r.bill["orders"] = {r.order};
            r.bill["payments"] = {r.payment};
            bills.push_back(std::move(r.bill));
        }
        // Turned into text while the timer is paused, so the fake cloud has a finished body to
        // send and the encoding is not counted. The handler keeps its own copy of it.
        const std::string body = bills.dump();
        // Set up again in each pass, because the body carries that pass's new ids. Serving the old
        // one would time updates of rows already stored instead of inserts.
        cloud().on("GET", "/api/v1/bills", [body](const test::FakeRequest&) {
            return test::FakeResponse::text(200, body, "application/json");
        });
        state.ResumeTiming();
        // The range is the one business date that sale() gives its bills, which is also the day
        // the server's clock is pinned to.
        auto reply = client.get("/api/v1/sync/pull-bills?from_date=2025-03-14&to_date=2025-03-14&outlet_id=out-1");
        // The body is parsed once the status is known to be 200. The count makes sure that all
        // 2,000 bills were taken in; on failure the first 300 characters of the reply go into the
        // error.
        if (reply.status != 200 || json::parse(reply.body)["bills_count"] != kBills) {
            throw std::runtime_error("bill pull failed: " + reply.body.substr(0, 300));
        }
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kBills * kRowsPerBill),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// Passes add rows and nothing removes them, so the tables grow as the benchmarks run. A fixed
// number of passes makes that growth the same each time: 5 passes add 50,000 rows.
BENCHMARK(PulledSalesRows)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(PulledSalesRowsRaw)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
// Wall-clock time is needed here, since the server's share of the work is not done by the thread
// that runs the loop and would be missing from that thread's CPU time.
BENCHMARK(BillPullRoute)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
