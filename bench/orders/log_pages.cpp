// The pages one till step appends to the write-ahead log, and the b-tree
// (table or index) each of them belongs to: an order created with its lines
// and add-ons, a kitchen round of two lines, the bill of the order and its
// payment, on the real server over HTTP. The log is started over (a
// truncating checkpoint) before each step, so what the log holds after it is
// the step's own: its frames, its commits and its distinct pages, each page
// named by SQLite's dbstat table. Steps are measured after a warm-up of
// orders, so that the tables are past their first pages and a step's rows
// land where a day's would.
//
// Unlike orders per second, the pages a step writes do not change with the
// machine's load: a step that maintains an index no statement needs shows
// here as the pages of that index.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ios>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/tokens.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "orders/order_bodies.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace {

// What the log held after one step.
struct LogFigures {
    int frames = 0;
    int commits = 0;
    std::vector<std::uint32_t> pages;  // distinct, in the order first written
};

std::uint32_t big_endian(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// Reads a log file: a 32-byte header, then frames of a 24-byte header and a
// page. A frame belongs to the log while its salts are the header's.
LogFigures read_log(const std::string& path) {
    LogFigures f;
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 32) return f;
    const std::uint32_t page_size = big_endian(&bytes[8]);
    const std::uint32_t salt1 = big_endian(&bytes[16]);
    const std::uint32_t salt2 = big_endian(&bytes[20]);
    std::set<std::uint32_t> seen;
    for (std::size_t at = 32; at + 24 + page_size <= bytes.size(); at += 24 + page_size) {
        if (big_endian(&bytes[at + 8]) != salt1 || big_endian(&bytes[at + 12]) != salt2) break;
        ++f.frames;
        if (big_endian(&bytes[at + 4]) != 0) ++f.commits;
        const std::uint32_t page = big_endian(&bytes[at]);
        if (seen.insert(page).second) f.pages.push_back(page);
    }
    return f;
}

// Copies the log into the database and empties it, with the writers held
// back; false when a reader kept it from starting over.
bool empty_log(plivon::db::DbPool& pool) {
    auto conn = pool.acquire();
    if (!conn) {
        std::fprintf(stderr, "checkpoint: %s\n", conn.error().text().c_str());
        return false;
    }
    const std::lock_guard writers(pool.writer_lock());
    int log_pages = 0;
    int copied = 0;
    // The server's own checkpoint thread may be copying the log (a passive
    // checkpoint after the step's commit): a second checkpoint is refused at
    // once while one runs, so it is tried again until that one is done.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int rc = SQLITE_BUSY;
    for (;;) {
        rc = sqlite3_wal_checkpoint_v2((*conn)->raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_pages, &copied);
        if (rc != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (rc != SQLITE_OK) std::fprintf(stderr, "checkpoint: %s\n", sqlite3_errmsg((*conn)->raw()));
    return rc == SQLITE_OK;
}

// The b-tree each page of the database now belongs to.
std::map<std::uint32_t, std::string> page_owners(plivon::db::DbPool& pool) {
    std::map<std::uint32_t, std::string> owners;
    auto conn = pool.acquire();
    if (!conn) return owners;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2((*conn)->raw(), "SELECT pageno, name FROM dbstat", -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* name = sqlite3_column_text(stmt, 1);
            owners[static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 0))] = name != nullptr
                                                                                    ? reinterpret_cast<const char*>(
                                                                                          name)
                                                                                    : "?";
        }
    }
    sqlite3_finalize(stmt);
    return owners;
}

struct StepTotals {
    int steps = 0;
    int failures = 0;
    std::int64_t frames = 0;
    std::int64_t commits = 0;
    std::int64_t pages = 0;
    std::map<std::string, std::int64_t> pages_by_tree;
};

void BM_LogPagesPerStep(benchmark::State& state) {
    plivon::test::TestServer::Options options;
    options.nested_borrow_check = false;
    plivon::test::TestServer server(options);
    auto& pool = server.pool();
    for (const char* sql :
         {"INSERT INTO organizations (id, name) VALUES ('org', 'Org')",
          "INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz', 'org', 'B', 'cafe')",
          "INSERT INTO outlets (id, business_id, name) VALUES ('out', 'biz', 'O')",
          "INSERT INTO items (id, business_id, name, tax_rate, tax_inclusive) VALUES "
          "('it-1', 'biz', 'Masala Tea', 5, 0), ('it-2', 'biz', 'Paneer Roll', 5, 1), "
          "('it-3', 'biz', 'Lime Soda', 12, 0), ('it-4', 'biz', 'Samosa', 5, 0)"}) {
        (void)pool.execute(sql);
    }
    const auto claims = plivon::access::new_claims("owner", "org", "biz", std::string("out"), "owner", std::nullopt, 1,
                                                   server.clock().now());
    plivon::test::HttpClient client(server.port());
    client.set_bearer(*plivon::access::sign_token(claims, server.state()->jwt_secret));

    const std::vector<std::string> step_names = {"order create (3 lines, 3 add-ons)", "kitchen round (2 lines)", "bill",
                                                 "payment"};
    std::vector<StepTotals> totals(step_names.size());
    // One order's evening; each step is measured when `measure` is set.
    const auto evening = [&](bool measure) {
        std::string order_id;
        std::string bill_id;
        double total = 0;
        const auto step = [&](std::size_t index, const auto& run) {
            if (measure && !empty_log(pool)) {
                ++totals[index].failures;
                return false;
            }
            const bool ok = run();
            if (!measure) return ok;
            StepTotals& t = totals[index];
            if (!ok) {
                ++t.failures;
                return false;
            }
            const LogFigures log = read_log(pool.path().string() + "-wal");
            const auto owners = page_owners(pool);
            ++t.steps;
            t.frames += log.frames;
            t.commits += log.commits;
            t.pages += static_cast<std::int64_t>(log.pages.size());
            for (const std::uint32_t page : log.pages) {
                const auto it = owners.find(page);
                ++t.pages_by_tree[it == owners.end() ? std::string("(free pages)") : it->second];
            }
            return true;
        };
        if (!step(0, [&] {
                const auto r = client.post_json("/api/v1/orders", plivon::bench::kOrderCreateBody);
                if (r.status != 201) {
                    std::fprintf(stderr, "order create: %u %s\n", r.status, r.body.c_str());
                    return false;
                }
                order_id = r.json().value("id", "");
                if (order_id.empty()) std::fprintf(stderr, "order create: no id in %s\n", r.body.c_str());
                return !order_id.empty();
            }))
            return;
        if (!step(1, [&] {
                return client.post_json("/api/v1/orders/" + order_id + "/items", plivon::bench::kOrderRoundBody)
                           .status == 200;
            }))
            return;
        if (!step(2, [&] {
                const auto r = client.post_json("/api/v1/bills", nlohmann::json{{"order_ids", {order_id}}}.dump());
                if (r.status != 200 && r.status != 201) return false;
                const auto bill = r.json();
                bill_id = bill.value("id", "");
                total = bill.value("total_amount", 0.0);
                return !bill_id.empty();
            }))
            return;
        (void)step(3, [&] {
            const auto r = client.post_json(
                "/api/v1/payments",
                nlohmann::json{{"bill_id", bill_id}, {"amount", total}, {"payment_method", "cash"}}.dump());
            return r.status == 200 || r.status == 201;
        });
    };

    for (auto _ : state) {
        const auto warm_up = state.range(0);
        const auto measured = state.range(1);
        for (std::int64_t i = 0; i < warm_up; ++i) evening(false);
        for (std::int64_t i = 0; i < measured; ++i) evening(true);
    }

    std::printf("Log pages per till step (mean of %lld after %lld orders; 4 KiB a page):\n",
                static_cast<long long>(state.range(1)), static_cast<long long>(state.range(0)));
    for (std::size_t i = 0; i < step_names.size(); ++i) {
        const StepTotals& t = totals[i];
        const double n = t.steps > 0 ? t.steps : 1;
        std::vector<std::pair<std::string, std::int64_t>> trees(t.pages_by_tree.begin(), t.pages_by_tree.end());
        std::ranges::sort(trees, [](const auto& a, const auto& b) {
            return a.second > b.second || (a.second == b.second && a.first < b.first);
        });
        std::string by_tree;
        for (const auto& [name, pages] : trees) {
            by_tree += fmt::format("{}{} {:.1f}", by_tree.empty() ? "" : ", ", name, static_cast<double>(pages) / n);
        }
        std::printf("  %s: %.1f pages (%.1f frames in %.1f commits)%s; by b-tree: %s\n", step_names[i].c_str(),
                    static_cast<double>(t.pages) / n, static_cast<double>(t.frames) / n,
                    static_cast<double>(t.commits) / n,
                    t.failures > 0 ? fmt::format(", {} failed", t.failures).c_str() : "", by_tree.c_str());
        const std::string key = fmt::format("step{}_", i + 1);
        state.counters[key + "pages"] = static_cast<double>(t.pages) / n;
        state.counters[key + "frames"] = static_cast<double>(t.frames) / n;
        state.counters[key + "failures"] = t.failures;
    }
    std::fflush(stdout);
}
BENCHMARK(BM_LogPagesPerStep)->Args({300, 200})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
