// The till's menu load: GET /api/v1/items on a catalogue of 2,000 items, each
// with two variants and two add-ons, against a plain read of the same rows
// through the pool in the same run; and one item looked up by its barcode
// (the single-item route after the barcode's SQL look-up) against the plain
// look-up alone.
//
//   build/bench_catalogue [rounds]
//
// Prints p50 and p99 of each and the ratios. Target: the route within 3x of
// the plain read, p99 under 20 ms. The menu is timed uncached (the kept
// encoding dropped before each request), kept, revalidated (If-None-Match,
// 304) and gzipped, and kept at 1, 16 and 64 tills polling side by side next
// to the same number of threads doing the plain read, with the server's
// resident memory after each.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "access/claims.hpp"
#include "access/tokens.hpp"
#include "areas/availability/service.hpp"
#include "areas/catalogue/menu_cache.hpp"
#include "areas/catalogue/records.hpp"
#include "areas/catalogue/service.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "json/writer.hpp"
#include "support/http_client.hpp"
#include "support/latency.hpp"
#include "support/query_plan.hpp"
#include "support/test_server.hpp"

namespace {

using namespace plivon;

using Stats = test::Latency;

// Fills the database in one transaction. The results of the inserts are discarded; the plain read
// in main, which expects 2,000 items, is where a failed seed shows up.
void seed(db::DbPool& pool) {
    auto tx = db::begin_immediate(pool);
    auto& c = tx->conn();
    (void)c.execute("INSERT INTO organizations (id, name) VALUES ('org-1', 'Org')");
    (void)c.execute(
        "INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz-1', 'org-1', 'B', 'cafe')");
    (void)c.execute("INSERT INTO outlets (id, business_id, name) VALUES ('out-1', 'biz-1', 'Main')");
    (void)c.execute("INSERT INTO categories (id, business_id, name) VALUES ('cat-1', 'biz-1', 'All')");
    // The barcode is one ahead of the index: item-1233 carries P001234, the code looked up at the
    // end of the run. display_order follows the index, so the menu has a definite order.
    for (int i = 0; i < 2000; ++i) {
        const std::string id = fmt::format("item-{:04}", i);
        (void)c.execute(
            "INSERT INTO items (id, business_id, category_id, name, base_price, barcode, item_code, display_order) "
            "VALUES (?, 'biz-1', 'cat-1', ?, ?, ?, ?, ?)",
            id, fmt::format("Item {}", i), 10.0 + i, fmt::format("P{:06}", i + 1), fmt::format("SKU-{}", i), i);
        // Gives 4,000 variants and 4,000 add-ons in all. The first variant adds nothing to the
        // price, the second adds 5.
        for (int k = 0; k < 2; ++k) {
            (void)c.execute(
                "INSERT INTO item_variants (id, business_id, item_id, name, price_modifier) VALUES (?, 'biz-1', ?, ?, "
                "?)",
                fmt::format("{}-v{}", id, k), id, k == 0 ? "Regular" : "Large", 5.0 * k);
            (void)c.execute(
                "INSERT INTO item_addons (id, business_id, item_id, name, price) VALUES (?, 'biz-1', ?, ?, ?)",
                fmt::format("{}-a{}", id, k), id, k == 0 ? "Cheese" : "Sauce", 15.0);
        }
        // Every tenth item gets a stock level, 200 in all, so the menu mixes items with a level
        // and items without one.
        if (i % 10 == 0) {
            (void)c.execute(
                "INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, updated_at) "
                "VALUES (?, 'biz-1', 'out-1', ?, 25, '2025-03-01T08:00:00Z')",
                "lvl-" + id, id);
        }
    }
    (void)tx->commit();
}

// Resident memory of this process (the server runs in it), in MiB.
double rss_mib() {
    // The first number in statm is the total size and the second the resident part, both in pages.
    // The first is read to get past it. Where the file cannot be opened, resident stays 0 and so
    // does the result.
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    // Counts 4,096 bytes to a page, so 25,600 resident pages come out as 100 MiB. On a system with
    // larger pages the figure would be too low.
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    // A p99 of very few rounds would mean little, so 10 is the least. An argument that is not a
    // number reads as 0 and gives 10 as well.
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
    test::TestServer server;
    seed(server.pool());
    // The claims name the business and outlet that seed() inserted. They serve twice: signed into
    // the client's token here, and handed straight to list_items below.
    access::Claims claims = access::new_claims("u-1", "org-1", "biz-1", std::string("out-1"), "owner", std::nullopt, 1,
                                               server.clock().now());
    test::HttpClient client(server.port());
    // Signed with the running server's own secret, so the token passes when the server checks it.
    client.set_bearer(*access::sign_token(claims, server.state()->jwt_secret));

    std::size_t bytes = 0;
    // Nothing clears the cache between these rounds, so once the first request has built the menu,
    // later ones can be answered from the kept encoding.
    const Stats route = test::measure_latency(rounds, [&] {
        auto r = client.get("/api/v1/items");
        bytes = r.body.size();
        // A wrong status is reported on stderr and the round still counts, so look there before
        // relying on the figures.
        if (r.status != 200) std::fprintf(stderr, "GET /items answered %d\n", r.status);
    });
    // The clearing is part of the step, so no round can use what the one before it left behind.
    // The last round leaves a fresh encoding for the measurement that follows.
    const Stats uncached = test::measure_latency(rounds, [&] {
        catalogue::clear_menu_cache();
        auto r = client.get("/api/v1/items");
        if (r.status != 200) std::fprintf(stderr, "GET /items answered %d\n", r.status);
    });
    std::string etag;
    // Also fetches the tag for the next measurement, which has to come after this one: with an
    // empty tag the server would have nothing to match and would send the full menu.
    const Stats kept = test::measure_latency(rounds, [&] {
        auto r = client.get("/api/v1/items");
        etag = r.header("etag").value_or("");
    });
    const Stats revalidated = test::measure_latency(rounds, [&] {
        auto r = client.get("/api/v1/items", {{"If-None-Match", etag}});
        // Any other status would mean that the whole body was sent and the round did not time a
        // revalidation.
        if (r.status != 304) std::fprintf(stderr, "GET /items with its tag answered %d\n", r.status);
    });
    std::size_t gz_bytes = 0;
    const Stats gzipped = test::measure_latency(rounds, [&] {
        auto r = client.get("/api/v1/items", {{"Accept-Encoding", "gzip"}});
        gz_bytes = r.body.size();
    });
    // The same rows read plainly: the items, their variants and add-ons.
    const Stats plain = test::measure_latency(rounds, [&] {
        // The rows are read into typed records, so the plain figure includes decoding them but no
        // HTTP and no JSON. The connection is taken from the pool in each round, as a request
        // would need one too.
        auto conn = server.pool().acquire();
        auto items = (*conn)->query_all<catalogue::ItemRow>(
            "SELECT id, business_id, category_id, name, description, base_price, mrp, tax_rate, tax_category, "
            "tax_inclusive, active, image_path, item_code, barcode, hsn_code, rack_location, is_vegetarian, "
            "is_bestseller, display_order, daily_item, count_at_close, allow_oversell, unit, is_raw_material, "
            "increment, cost_price, created_at, updated_at FROM items WHERE business_id = 'biz-1' "
            "AND deleted_at IS NULL AND is_raw_material = 0 ORDER BY display_order, name");
        auto v = (*conn)->query_all<catalogue::ItemVariant>(
            "SELECT id, business_id, item_id, name, price_modifier, active, is_default, created_at, updated_at "
            "FROM item_variants WHERE business_id = 'biz-1'");
        auto a = (*conn)->query_all<catalogue::ItemAddon>(
            "SELECT id, business_id, item_id, name, price, active, is_default, created_at, updated_at "
            "FROM item_addons WHERE business_id = 'biz-1'");
        // The count guards the comparison: ratios against a read of fewer items would look worse
        // than they are.
        if (!items || items->size() != 2000 || !v || !a) std::fprintf(stderr, "plain read failed\n");
    });

    // Where the route's time goes: the service alone, then its JSON.
    catalogue::ItemList list;
    // The list from the last round is kept outside the step, because the JSON measurement below
    // encodes it. Run in the other order, that one would time an empty list.
    const Stats service = test::measure_latency(rounds,
                                                [&] { list = *catalogue::list_items(*server.state(), claims, {}); });
    const Stats encode = test::measure_latency(rounds, [&] { bytes = json::to_json(list.items).size(); });
    // Timed apart from the service so that the printout can set the stock figure beside the
    // service's total.
    const Stats stock = test::measure_latency(rounds, [&] {
        auto conn = server.pool().acquire();
        (void)availability::menu_availability(conn->get(), std::string("out-1"), "biz-1", "2025-03-01",
                                              server.clock().now());
    });

    // Barcode: find the id by barcode, then the till's single-item read.
    const auto by_barcode = [&](db::Connection& c) {
        return c.query_one<std::string>(
            "SELECT id FROM items WHERE business_id = 'biz-1' AND barcode = ? "
            "AND deleted_at IS NULL",
            std::string("P001234"));
    };
    const Stats lookup_route = test::measure_latency(rounds, [&] {
        std::string id;
        {
            // The inner braces give the connection back before the request goes out. Otherwise
            // this thread would hold one while the server needs its own to answer.
            auto conn = server.pool().acquire();
            auto found = by_barcode(conn->get());
            // There are two layers to test: whether the query worked, and whether it found a row.
            // If either fails, id stays empty.
            if (found && *found) id = **found;
        }
        auto r = client.get("/api/v1/items/" + id);
        if (r.status != 200) std::fprintf(stderr, "GET /items/:id answered %d\n", r.status);
    });
    // Takes a connection and runs the same query as the step above, so the gap between the two is
    // the cost of the single-item request.
    const Stats lookup_plain = test::measure_latency(rounds, [&] {
        auto conn = server.pool().acquire();
        (void)by_barcode(conn->get());
    });

    std::printf("menu load, 2000 items x (2 variants + 2 add-ons), %d rounds, reply %zu bytes\n", rounds, bytes);
    std::printf("  GET /items        p50 %8.3f ms  p99 %8.3f ms\n", route.p50, route.p99);
    std::printf("  plain SELECTs     p50 %8.3f ms  p99 %8.3f ms\n", plain.p50, plain.p99);
    std::printf("  ratio (p50)       %.2fx  (target within 3x; p99 target under 20 ms)\n", route.p50 / plain.p50);
    std::printf("  of which service p50 %8.3f ms (stock availability %8.3f ms), JSON writing p50 %8.3f ms\n",
                service.p50, stock.p50, encode.p50);
    std::printf("  uncached          p50 %8.3f ms  p99 %8.3f ms  (ratio to plain p50 %.2fx)\n", uncached.p50,
                uncached.p99, uncached.p50 / plain.p50);
    std::printf("  kept              p50 %8.3f ms  p99 %8.3f ms  (ratio to plain p50 %.2fx; target p99 < 20 ms)\n",
                kept.p50, kept.p99, kept.p50 / plain.p50);
    std::printf("  304 by its tag    p50 %8.3f ms  p99 %8.3f ms  (ratio to plain p50 %.2fx)\n", revalidated.p50,
                revalidated.p99, revalidated.p50 / plain.p50);
    std::printf("  kept, gzip        p50 %8.3f ms  p99 %8.3f ms  reply %zu bytes\n", gzipped.p50, gzipped.p99,
                gz_bytes);

    // Tills polling side by side: the kept menu against the plain read.
    const std::string token = *access::sign_token(claims, server.state()->jwt_secret);
    // Each call of make() builds a client of its own, so steps made separately share no
    // connection. The server and token are held by reference and must outlive the crowd; both are
    // locals of main.
    struct TillStep {
        test::TestServer& server;
        const std::string& token;
        auto make() const {
            auto c = std::make_shared<test::HttpClient>(server.port());
            c->set_bearer(token);
            // The closure holds the client through a shared_ptr, which keeps it alive after make()
            // returns and lets the closure be copied.
            return [c] {
                auto r = c->get("/api/v1/items", {{"Accept-Encoding", "gzip"}});
                if (r.status != 200) std::fprintf(stderr, "GET /items answered %d\n", r.status);
            };
        }
    };
    struct PlainStep {
        test::TestServer& server;
        auto make() const {
            // Captures this, so the PlainStep has to live as long as its closures are called. The
            // temporary passed to measure_crowd does, since it lasts until that call has returned.
            return [this] {
                auto conn = server.pool().acquire();
                // Reads the items without their variants and add-ons, a lighter job than the plain
                // read timed earlier. The two plain figures are therefore not comparable with each
                // other.
                auto items = (*conn)->query_all<catalogue::ItemRow>(
                    "SELECT id, business_id, category_id, name, description, base_price, mrp, tax_rate, tax_category, "
                    "tax_inclusive, active, image_path, item_code, barcode, hsn_code, rack_location, is_vegetarian, "
                    "is_bestseller, display_order, daily_item, count_at_close, allow_oversell, unit, is_raw_material, "
                    "increment, cost_price, created_at, updated_at FROM items WHERE business_id = 'biz-1' "
                    "AND deleted_at IS NULL AND is_raw_material = 0 ORDER BY display_order, name");
                if (!items) std::fprintf(stderr, "plain read failed\n");
            };
        }
    };
    std::printf("tills polling the menu (gzip), kept, against the plain item read at the same count\n");
    for (const int tills : {1, 16, 64}) {
        // The default of 100 rounds gives 25 here. With 10 rounds the division gives 2, which is
        // raised to 5.
        const int each = std::max(5, rounds / 4);
        const test::Crowd menu = test::measure_crowd(tills, each, TillStep{server, token});
        // Taken before the plain crowd runs, so the memory for its rows is not added to this step.
        // What earlier steps left resident is still in it.
        const double rss = rss_mib();
        const test::Crowd raw = test::measure_crowd(tills, each, PlainStep{server});
        // This ratio compares rates, so a higher number favours the menu, whereas in the latency
        // ratios above a lower one does.
        std::printf(
            "  %2d tills: menu %8.1f req/s p50 %7.3f ms p99 %7.3f ms | plain %8.1f/s p99 %7.3f ms | "
            "ratio (req/s) %.2f | RSS %.0f MiB\n",
            tills, menu.per_second, menu.p50, menu.p99, raw.per_second, raw.p99, menu.per_second / raw.per_second, rss);
    }
    std::printf("barcode look-up\n");
    std::printf("  look-up + GET /items/:id  p50 %8.3f ms  p99 %8.3f ms\n", lookup_route.p50, lookup_route.p99);
    std::printf("  plain look-up             p50 %8.3f ms  p99 %8.3f ms\n", lookup_plain.p50, lookup_plain.p99);
    std::printf("  ratio (p50)               %.2fx\n", lookup_route.p50 / lookup_plain.p50);
    {
        auto conn = server.pool().acquire();
        // Asks SQLite how it would run the look-up, without running it, and shows whether an index
        // is used or the table scanned. The statement has to match the one in by_barcode for the
        // plan to describe what was timed.
        auto plan = (*conn)->query_all<test::PlanRow>(
            "EXPLAIN QUERY PLAN SELECT id FROM items WHERE business_id = 'biz-1' AND barcode = ? "
            "AND deleted_at IS NULL",
            std::string("P001234"));
        if (plan) {
            for (const auto& row : *plan) std::printf("  plan: %s\n", row.detail.c_str());
        }
    }
    return 0;
}
