// The stock picture on a busy till: GET /api/v1/items/availability and the
// order-line stock check, on a database of 2,000 counted items, 200 open
// orders (5 lines each), 20 live held orders and 100,000 order lines of
// history (10,000 paid bills of 10 lines), with the query plans of the
// holding statements.
//
//   build/bench_availability [rounds]
//
// Prints p50 and p99 of each. Target: p99 under 15 ms for both, and a plan
// that starts from the open-order and open-bill indexes, not from the
// history. The list is timed read afresh for every request (nothing kept),
// kept, revalidated (If-None-Match, 304) and gzipped, against a plain read
// of the outlet's 2,000 levels through the pool (the raw figure); then 1, 16
// and 64 tills polling side by side, the list read afresh and kept, next to
// the same number of threads doing the plain read; then the kept list with
// a sale landing every 50 ms.

#include <time.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>
#include <boost/describe.hpp>

#include "access/claims.hpp"
#include "access/tokens.hpp"
#include "areas/availability/list_cache.hpp"
#include "areas/availability/service.hpp"
#include "areas/availability/store.hpp"
#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "db/rare_cache.hpp"
#include "db/transaction.hpp"
#include "http/conditional.hpp"
#include "support/http_client.hpp"
#include "support/latency.hpp"
#include "support/test_server.hpp"

namespace {

using namespace plivon;

// The seeder, the wrap in item_id and the row count that plain_read expects all follow this value.
constexpr int kItems = 2000;
constexpr int kOpenOrders = 200;
constexpr int kPaidBills = 10000;
constexpr int kLinesPerBill = 10;

using Stats = test::Latency;

// Wraps, so that a running counter of any non-negative size names a seeded item: 2003 gives
// item-0003.
std::string item_id(int i) { return fmt::format("item-{:04}", i % kItems); }

// Fills one outlet in a single transaction, so the roughly 125,000 inserts take the writer lock
// once and share one commit. The dates are fixed and belong together with the clock that main
// pins: history in February, open and held orders on 1 March 2025.
void seed(db::DbPool& pool) {
    auto tx = db::begin_immediate(pool);
    auto& c = tx->conn();
    (void)c.execute("INSERT INTO organizations (id, name) VALUES ('org-1', 'Org')");
    (void)c.execute(
        "INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz-1', 'org-1', 'B', 'cafe')");
    (void)c.execute("INSERT INTO outlets (id, business_id, name) VALUES ('out-1', 'biz-1', 'Main')");
    // Each item starts with 1000 on hand, far above the 3 at most that the open and held orders
    // below claim of one item, so the small stock check in main has enough to draw on.
    for (int i = 0; i < kItems; ++i) {
        const std::string id = item_id(i);
        (void)c.execute("INSERT INTO items (id, business_id, name, base_price) VALUES (?, 'biz-1', ?, 10)", id,
                        fmt::format("Item {}", i));
        (void)c.execute(
            "INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, updated_at) "
            "VALUES (?, 'biz-1', 'out-1', ?, 1000, '2025-03-01T08:00:00Z')",
            "lvl-" + id, id);
    }
    // Runs on through both the history and the open orders, which keeps the line ids unique: l-0
    // to l-99999 are history and l-100000 to l-100999 belong to open orders.
    int line = 0;
    // History: paid bills of earlier days, each with one order of 10 lines.
    for (int b = 0; b < kPaidBills; ++b) {
        // The id doubles as the bill number, and the order below does the same with its own; the
        // order points back at the bill through bill_id.
        const std::string bill = fmt::format("bill-{}", b);
        const std::string order = fmt::format("hist-{}", b);
        (void)c.execute(
            "INSERT INTO bills (id, business_id, outlet_id, bill_number, status, business_date, updated_at) "
            "VALUES (?, 'biz-1', 'out-1', ?, 'paid', '2025-02-01', '2025-02-01T12:00:00Z')",
            bill, bill);
        (void)c.execute(
            "INSERT INTO orders (id, business_id, outlet_id, order_number, status, business_date, bill_id) "
            "VALUES (?, 'biz-1', 'out-1', ?, 'completed', '2025-02-01', ?)",
            order, order, bill);
        // Steps of 7 share no factor with 2000, so the lines spread evenly: bill-0 gets items 0,
        // 7, 14 up to 63, and over 100,000 lines each item appears 50 times in the history.
        for (int k = 0; k < kLinesPerBill; ++k, ++line) {
            (void)c.execute(
                "INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, created_at) "
                "VALUES (?, 'biz-1', ?, ?, 'x', 1, '2025-02-01 11:00:00')",
                fmt::format("l-{}", line), order, item_id(line * 7));
        }
    }
    // These orders carry no bill_id and have the business date that main asks about.
    for (int o = 0; o < kOpenOrders; ++o) {
        const std::string order = fmt::format("open-{}", o);
        (void)c.execute(
            "INSERT INTO orders (id, business_id, outlet_id, order_number, status, business_date) "
            "VALUES (?, 'biz-1', 'out-1', ?, 'open', '2025-03-01')",
            order, order);
        // Steps of 13 also share no factor with 2000, so the 1000 open lines fall on 1000
        // different items, 2 pieces each. The counter stands at 100000 here, which maps to item 0,
        // so open-0 holds items 0, 13, 26, 39 and 52.
        for (int k = 0; k < 5; ++k, ++line) {
            (void)c.execute(
                "INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, created_at) "
                "VALUES (?, 'biz-1', ?, ?, 'x', 2, '2025-03-01 09:00:00')",
                fmt::format("l-{}", line), order, item_id(line * 13));
        }
    }
    // Kept until 09:30 while main pins the clock to 09:15, so these holds are still live. They
    // take one piece each of items 0 to 19; items 0 and 13 are thus claimed by an open order as
    // well.
    for (int h = 0; h < 20; ++h) {
        const std::string hold = fmt::format("hold-{}", h);
        (void)c.execute(
            "INSERT INTO held_orders (id, business_id, outlet_id, customer_name, cart, held_at, keeps_stock_until, "
            "business_date) VALUES (?, 'biz-1', 'out-1', 'x', '[]', '2025-03-01T09:10:00.000Z', "
            "'2025-03-01T09:30:00.000Z', '2025-03-01')",
            hold);
        (void)c.execute("INSERT INTO held_order_items (held_order_id, item_id, quantity) VALUES (?, ?, 1)", hold,
                        item_id(h));
    }
    if (auto r = tx->commit(); !r) std::fprintf(stderr, "seeding failed: %s\n", r.error().text().c_str());
}

// EXPLAIN QUERY PLAN of a statement, one line per step, indented by depth.
void print_plan(db::Connection& conn, const std::string& sql) {
    // SQLite describes the plan without running the statement, so its parameters can stay unbound.
    const std::string explain = "EXPLAIN QUERY PLAN " + sql;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn.raw(), explain.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "EXPLAIN failed: %s\n", sqlite3_errmsg(conn.raw()));
        return;
    }
    // SQLite reports a parent step before its children, so one pass is enough: each step looks up
    // its parent among those already seen. A parent that is not in the list, such as the 0 of a
    // top-level step, leaves the depth at 0. For example, step 5 under step 2 under 0 gets depth 1
    // and is indented by two spaces.
    std::vector<std::pair<int, int>> depth;  // (id, depth)
    while (sqlite3_step(st) == SQLITE_ROW) {
        const int id = sqlite3_column_int(st, 0);
        const int parent = sqlite3_column_int(st, 1);
        int d = 0;
        for (const auto& [i, dd] : depth) {
            if (i == parent) d = dd + 1;
        }
        depth.emplace_back(id, d);
        // The empty string padded to a width of twice the depth prints the indentation; column 3
        // holds the readable text of the step.
        std::printf("    %*s%s\n", d * 2, "", reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
    }
    // The raw statement has no owner to free it. The early return above needs no such call,
    // because a failed prepare leaves the pointer null.
    sqlite3_finalize(st);
}

// The row type plain_read asks query_all for, with members named like the two selected columns.
// Boost.Describe reflects just the members listed in the macro below, so a new field has to be
// added there too.
struct LevelRow {
    std::string item_id;
    double current_quantity = 0;
};
BOOST_DESCRIBE_STRUCT(LevelRow, (), (item_id, current_quantity))

// The raw figure: the outlet's counted levels read plainly through the pool.
void plain_read(db::DbPool& pool) {
    // The connection is taken inside the timed call, so the raw figure includes the cost of
    // borrowing from the pool.
    auto conn = pool.acquire();
    auto rows = (*conn)->query_all<LevelRow>(
        "SELECT item_id, current_quantity FROM inventory_levels WHERE business_id = 'biz-1' AND outlet_id = 'out-1'");
    // Every seeded item has exactly one level at this outlet, so any other row count means that
    // the raw figure did not measure the intended read.
    if (!rows || rows->size() != static_cast<std::size_t>(kItems)) std::fprintf(stderr, "plain read failed\n");
}

}  // namespace

int main(int argc, char** argv) {
    // "--fresh N": only N fresh reads of the list, nothing else timed; a
    // loop for a profiler (valgrind --tool=callgrind
    // --toggle-collect='*cached_availability_list*').
    const bool fresh_only = argc > 2 && std::string_view(argv[1]) == "--fresh";
    // The profiler loop runs at least 1 round, the full benchmark at least 10 and 200 by default.
    // Text that is not a number counts as 0 and is raised to the minimum; a lone --fresh without a
    // count therefore runs the full benchmark with 10 rounds.
    const int rounds = fresh_only ? std::max(1, std::atoi(argv[2])) : argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    test::TestServer server;
    // Must match the seeded data: 1 March is the business date of the open orders, and 09:15 lies
    // between the 09:10 start and the 09:30 end of the held orders. With a running clock the holds
    // would long have lapsed.
    server.clock().pin(*base::parse_timestamp("2025-03-01T09:15:00Z"));
    seed(server.pool());
    access::Claims claims = access::new_claims("u-1", "org-1", "biz-1", std::string("out-1"), "owner", std::nullopt, 1,
                                               server.clock().now());
    if (fresh_only) {
        // Without slots no list is kept, so each call below has to build its own.
        availability::set_availability_list_slots(0);
        std::size_t listed = 0;
        std::string tag;
        // The thread's own CPU time of each read beside its wall time: what
        // the wall time has beyond it is waiting (for the CPU, a lock, I/O).
        std::vector<double> cpu_ms;
        // This clock counts only the calling thread, which works here because the list is built by
        // a direct call and not on a server thread. 0 s and 2,500,000 ns give 2.5 ms.
        const auto thread_cpu_ms = [] {
            timespec t{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
        };
        const Stats fresh = test::measure_latency(rounds, [&] {
            const double cpu0 = thread_cpu_ms();
            auto reply = availability::cached_availability_list(*server.state(), claims, false);
            // Taken before the reply is looked at, so a failed read still leaves its CPU sample,
            // while the byte count and the tag come from successful reads alone.
            cpu_ms.push_back(thread_cpu_ms() - cpu0);
            if (!reply) return;
            // A sum over the reads, so the printed byte count covers the whole run and not one
            // list.
            listed += reply->identity->size();
            tag = reply->identity_etag;
        });
        // The percentiles below index into the sorted samples: with 200 rounds p50 is element 100
        // and p99 element 198; with a single round both are element 0.
        std::sort(cpu_ms.begin(), cpu_ms.end());
        std::printf(
            "%d fresh reads (no HTTP): wall p50 %.3f ms p99 %.3f ms, CPU p50 %.3f ms p99 %.3f ms, %zu bytes, the last "
            "tagged %s\n",
            rounds, fresh.p50, fresh.p99, cpu_ms[cpu_ms.size() / 2], cpu_ms[cpu_ms.size() * 99 / 100], listed,
            tag.c_str());
        return 0;
    }
    test::HttpClient client(server.port());
    client.set_bearer(*access::sign_token(claims, server.state()->jwt_secret));

    std::size_t bytes = 0;
    // All single-client figures go through this one client. 304 is accepted beside 200 because the
    // revalidating rounds expect it; any other status is reported, and its reply is still returned
    // and timed.
    const auto get_list = [&](const test::HeaderList& headers = {}) {
        auto r = client.get("/api/v1/items/availability", headers);
        if (r.status != 200 && r.status != 304) std::fprintf(stderr, "GET /items/availability answered %u\n", r.status);
        return r;
    };
    // Read afresh for every request: nothing kept.
    availability::set_availability_list_slots(0);
    const Stats route = test::measure_latency(rounds, [&] { bytes = get_list().body.size(); });
    // From here on lists may be kept again. Nothing was kept during the previous measurement, so
    // the first request after this still reads afresh and then serves the later ones.
    availability::set_availability_list_slots(availability::kDefaultListSlots);
    std::string etag;
    // Also leaves behind the tag that the revalidation below sends, so this measurement has to
    // come first.
    const Stats kept = test::measure_latency(rounds, [&] { etag = get_list().header("etag").value_or(""); });
    const Stats revalidated = test::measure_latency(rounds, [&] {
        if (get_list({{"If-None-Match", etag}}).status != 304) std::fprintf(stderr, "no 304 for its own tag\n");
    });
    std::size_t gz_bytes = 0;
    const Stats gzipped = test::measure_latency(rounds, [&] {
        gz_bytes = get_list({{"Accept-Encoding", "gzip"}}).body.size();
    });
    const Stats plain = test::measure_latency(rounds, [&] { plain_read(server.pool()); });
    // Where the route's time goes: the resolver alone, then the held stock.
    std::vector<std::string> all_ids;
    all_ids.reserve(kItems);
    for (int i = 0; i < kItems; ++i) all_ids.push_back(item_id(i));
    // The business date is passed as a literal, so looking it up is not part of this figure; that
    // cost is measured separately further down. The connection is borrowed anew in every round, as
    // in the measurements after it.
    const Stats resolve = test::measure_latency(rounds, [&] {
        auto conn = server.pool().acquire();
        (void)availability::resolve_item_availability(conn->get(), std::string("out-1"), "biz-1", "2025-03-01",
                                                      std::nullopt);
    });
    // Asks for the held stock by naming all 2,000 item ids, whereas the next measurement asks by
    // outlet alone; the two are printed side by side.
    const Stats held = test::measure_latency(rounds, [&] {
        auto conn = server.pool().acquire();
        (void)availability::held_quantities_for_day(conn->get(), "biz-1", "out-1", all_ids, "2025-03-01",
                                                    server.clock().now());
    });
    const Stats held_all = test::measure_latency(rounds, [&] {
        auto conn = server.pool().acquire();
        (void)availability::held_quantities_of_outlet(conn->get(), "biz-1", "out-1", "2025-03-01",
                                                      server.clock().now());
    });
    // The rest of a fresh read, piece by piece: what the list is read under
    // (the version and the business date), the whole read of the records,
    // their encoding, the entity tag, and the time bounds a kept list is
    // checked against.
    const Stats read_under = test::measure_latency(rounds, [&] {
        auto conn = server.pool().acquire();
        (void)db::cache_version(conn->get(), db::kStockRowsVersion);
        (void)availability::outlet_business_date_or_default(conn->get(), "biz-1", std::string("out-1"),
                                                            server.clock().now());
    });
    const Stats records = test::measure_latency(rounds, [&] {
        auto conn = server.pool().acquire();
        (void)availability::menu_availability_read(conn->get(), std::string("out-1"), "biz-1", "2025-03-01",
                                                   server.clock().now());
    });
    std::string encoded;
    {
        // One connection and one read serve the whole block. Encoding and tagging need no
        // database, and the time bounds reuse this connection, so unlike the figures above these
        // three contain no borrowing from the pool. The scope ends before the stock check, which
        // takes the pool itself.
        auto conn = server.pool().acquire();
        auto read = availability::menu_availability_read(conn->get(), std::string("out-1"), "biz-1", "2025-03-01",
                                                         server.clock().now());
        // The text is assigned to a variable outside the lambda because the tag measurement after
        // it hashes the last encoded list; swapping the two would time the tag of an empty text.
        const Stats encode = test::measure_latency(rounds, [&] {
            encoded = availability::encode_availability_list(read->map);
        });
        const Stats tag = test::measure_latency(rounds, [&] { (void)http::entity_tag_of(encoded); });
        // Derived once outside the timed call, so only the query for the bounds is measured.
        const availability::StockClock clock = availability::stock_clock(server.clock().now());
        const Stats bounds = test::measure_latency(rounds, [&] {
            (void)availability::store::stock_time_bounds(conn->get(), "biz-1", "out-1", clock);
        });
        std::printf(
            "read afresh, piece by piece (p50): version and business date %.3f ms, records %.3f ms, "
            "encoding %.3f ms, entity tag %.3f ms, time bounds %.3f ms\n",
            read_under.p50, records.p50, encode.p50, tag.p50, bounds.p50);
    }
    // All three items have seeded claims: item 3 has one piece in a held order, items 500 and 1999
    // have two each in open orders. Against 1000 on hand, the 1, 2 and 1 asked for here fit
    // easily.
    const std::vector<availability::RequestedLine> lines = {{item_id(3), 1}, {item_id(500), 2}, {item_id(1999), 1}};
    const Stats check = test::measure_latency(rounds, [&] {
        auto r = availability::check_item_availability(server.pool(), std::string("out-1"), "biz-1", lines,
                                                       "2025-03-01", server.clock().now());
        // A refusal is reported on stderr, and its time still counts as a sample.
        if (!r) std::fprintf(stderr, "stock check refused: %s\n", r.error().text.c_str());
    });

    std::printf("stock availability: %d counted items, %d open orders, %d lines of paid history, %d rounds\n", kItems,
                kOpenOrders, kPaidBills * kLinesPerBill, rounds);
    std::printf("  GET /items/availability  p50 %8.3f ms  p99 %8.3f ms  (reply %zu bytes, read afresh)\n", route.p50,
                route.p99, bytes);
    std::printf("    kept                   p50 %8.3f ms  p99 %8.3f ms\n", kept.p50, kept.p99);
    std::printf("    304 by its tag         p50 %8.3f ms  p99 %8.3f ms\n", revalidated.p50, revalidated.p99);
    std::printf("    kept, gzip             p50 %8.3f ms  p99 %8.3f ms  (reply %zu bytes)\n", gzipped.p50, gzipped.p99,
                gz_bytes);
    std::printf("    plain read of %d levels p50 %8.3f ms  p99 %8.3f ms (raw)\n", kItems, plain.p50, plain.p99);
    std::printf("    ratio to raw (p50): afresh %.2fx, kept %.2fx, 304 %.2fx, gzip %.2fx\n", route.p50 / plain.p50,
                kept.p50 / plain.p50, revalidated.p50 / plain.p50, gzipped.p50 / plain.p50);
    std::printf(
        "    of which resolver p50 %8.3f ms, held stock of every item p50 %8.3f ms (of %d listed items %8.3f ms)\n",
        resolve.p50, held_all.p50, kItems, held.p50);
    std::printf("  order-line stock check   p50 %8.3f ms  p99 %8.3f ms  (3 lines)\n", check.p50, check.p99);
    // Printed for the reader to compare; the figures are not tested against it and do not change
    // the exit code.
    std::printf("  target: p99 under 15 ms for both\n");

    // Tills polling side by side, against the plain read at the same count.
    const std::string token = *access::sign_token(claims, server.state()->jwt_secret);
    // A step for measure_crowd: each call of make() builds a signed-in client of its own and
    // returns the function that sends one request with it. The server and the token are held by
    // reference and must outlive the measurement.
    struct TillStep {
        const test::TestServer& server;
        const std::string& token;
        auto make() const {
            auto c = std::make_shared<test::HttpClient>(server.port());
            c->set_bearer(token);
            // The closure owns the client through the shared pointer, so the client outlives
            // make(), and copies of the closure go on using the same one.
            return [c] {
                auto r = c->get("/api/v1/items/availability");
                if (r.status != 200) std::fprintf(stderr, "GET /items/availability answered %u\n", r.status);
            };
        }
    };
    // The raw counterpart of TillStep: the threads share nothing but the pool, and no HTTP is
    // involved.
    struct PlainStep {
        test::TestServer& server;
        auto make() const {
            // Captures the step object by address, so the returned function is valid only as long
            // as the object make() was called on. The temporary passed to measure_crowd lives
            // until that call has returned.
            return [this] { plain_read(server.pool()); };
        }
    };
    std::printf("tills polling the list, read afresh and kept, against the plain read at the same count\n");
    for (const int tills : {1, 16, 64}) {
        // A quarter of the rounds, because the count is multiplied by the tills, but no fewer than
        // 5: 200 rounds give 50, and 10 rounds give 5, as 10 / 4 is only 2.
        const int each = std::max(5, rounds / 4);
        availability::set_availability_list_slots(0);
        const test::Crowd afresh = test::measure_crowd(tills, each, TillStep{server, token});
        // The slot count is one setting for the whole process, so it is switched between the two
        // crowds and not while one runs. Leaving the loop with the default in place matters for
        // the sale test below, which relies on lists being kept.
        availability::set_availability_list_slots(availability::kDefaultListSlots);
        const test::Crowd list = test::measure_crowd(tills, each, TillStep{server, token});
        const test::Crowd raw = test::measure_crowd(tills, each, PlainStep{server});
        std::printf(
            "  %2d tills: afresh p50 %7.3f p99 %7.3f ms %7.1f/s | kept p50 %7.3f p99 %7.3f ms %7.1f/s | "
            "raw p50 %7.3f p99 %7.3f ms %7.1f/s | p99 ratio to raw: afresh %.2fx kept %.2fx\n",
            tills, afresh.p50, afresh.p99, afresh.per_second, list.p50, list.p99, list.per_second, raw.p50, raw.p99,
            raw.per_second, afresh.p99 / raw.p99, list.p99 / raw.p99);
    }
    {
        // A sale every 50 ms: each one makes the next request read afresh.
        std::atomic<bool> selling{true};
        // Writes straight through the pool, beside the HTTP load. Each sale takes one piece of the
        // next item, starting at item-0000. The thread refers to the flag above by reference, so
        // it has to be joined before this block ends.
        std::thread seller([&] {
            int n = 0;
            while (selling.load()) {
                (void)server.pool().execute(
                    "UPDATE inventory_levels SET current_quantity = current_quantity - 1 WHERE item_id = ?",
                    item_id(n++));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        // The counters run on for the whole process and already contain the earlier crowds, so the
        // figures for this one are the differences between two readings.
        const auto before = availability::availability_list_cache_stats();
        const test::Crowd busy = test::measure_crowd(16, std::max(5, rounds / 4), TillStep{server, token});
        const auto after = availability::availability_list_cache_stats();
        // The second reading is taken before the seller stops, so the counts cover just the crowd.
        // The join must follow, since destroying a thread that is still joinable ends the program.
        selling.store(false);
        seller.join();
        // The casts make the differences fit the %llu format whatever integer type the counters
        // have.
        std::printf(
            "  16 tills, a sale every 50 ms: kept p50 %7.3f p99 %7.3f ms %7.1f/s (%llu reads afresh, %llu kept)\n",
            busy.p50, busy.p99, busy.per_second, static_cast<unsigned long long>(after.builds - before.builds),
            static_cast<unsigned long long>(after.hits - before.hits));
    }
    std::printf("holding statement, EXPLAIN QUERY PLAN:\n");
    // One connection serves all three plans. It is declared after the server, so it is given back
    // before the server and its pool are destroyed.
    auto conn = server.pool().acquire();
    print_plan(conn->get(), availability::held_quantity_query(false));
    std::printf("held lines of every item (the list's), EXPLAIN QUERY PLAN:\n");
    print_plan(conn->get(), availability::holding_lines_query());
    std::printf("held-order lines, EXPLAIN QUERY PLAN:\n");
    print_plan(conn->get(), availability::held_lines_query());
    return 0;
}
