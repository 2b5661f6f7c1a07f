// A long run of mixed, authenticated requests against the in-process server,
// watching the process's memory: does it level off, and does it come back
// after the load stops?
//
// 16 keep-alive clients, each with an owner token on its own outlet table,
// go round the same cycle: create an order on the table, add a kitchen round,
// give it a discount, read it back, list the table's open orders, add a
// customer, search customers, read the menu, the bills, the floor, the held
// orders and the dashboard, and void the order (which frees the table and
// keeps the open-order list short). The server logs to a file in the
// temporary folder, as it does in production, and sends its outbox to a
// cloud on loopback as an outlet does (the sync worker's push, a full cycle
// with a pull every 600 s).
//
// Every `--every` requests (100,000 by default) and after an idle pause at
// the end it prints the resident set (VmRSS, split into anonymous memory and
// mapped files, and of those the database's pages that the pooled
// connections map, counted once per mapping), the database and its
// write-ahead log on disk, the peak, the thread count, glibc's own figures
// (bytes in use, free bytes it keeps, memory mapped for large blocks) and the
// number of malloc arenas (from malloc_info), and the rows waiting in the
// outbox. The arena limit and the trimming that the server binary sets up at
// start are set up here the same way; --default-malloc leaves glibc's
// defaults instead, to compare. At the end each step's mean over the whole
// run is printed beside its mean over the last tenth (target: within 15 %).
//
// --reader-cache-kib and --writer-cache-kib set the page caches of the
// pool's readers and of its writer (db::PoolOptions) to compare sizes;
// --sync-interval the sync worker's tick (5 s: the soak's tills go some twenty
// times an outlet's pace, whose worker ticks every 120 s and pushes at most 40
// batches of 200 a tick); --insist-pages the log's size past which its restart
// takes its turn among the writers (db::PoolOptions::insist_log_pages), to
// compare what a longer log costs the reads.
//
// Run: build/bench_soak [requests, default 1000000] [--every N] [--idle S]
//                       [--default-malloc] [--malloc-info FILE]
//                       [--reader-cache-kib K] [--writer-cache-kib K] [--sync-interval S]
//                       [--insist-pages N]

#include <malloc.h>
#include <stdio.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/tokens.hpp"
#include "base/log.hpp"
#include "db/pool.hpp"
#include "platform/memory.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/fake_cloud.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/till_day.hpp"
#include "sync/worker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;

struct ProcStatus {
    std::int64_t rss_kb = 0;
    std::int64_t anon_kb = 0;
    std::int64_t file_kb = 0;
    std::int64_t hwm_kb = 0;
    std::int64_t threads = 0;
};

ProcStatus read_status() {
    ProcStatus s;
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        std::int64_t value = 0;
        if (key == "VmRSS:" && in >> value) s.rss_kb = value;
        else if (key == "RssAnon:" && in >> value) s.anon_kb = value;
        else if (key == "RssFile:" && in >> value) s.file_kb = value;
        else if (key == "VmHWM:" && in >> value) s.hwm_kb = value;
        else if (key == "Threads:" && in >> value) s.threads = value;
        std::string rest;
        std::getline(in, rest);
    }
    return s;
}

// The database file's pages mapped into this process (each pooled
// connection maps it with mmap_size): resident MB over all its mappings, and
// how many mappings there are.
struct DatabaseMaps {
    double resident_mb = 0;
    int mappings = 0;
};

DatabaseMaps database_maps(const std::filesystem::path& database) {
    DatabaseMaps maps;
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const std::string name = database.string();
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // A mapping's header starts with its address range "start-end ...".
        if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
            inside = line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0;
            if (inside) ++maps.mappings;
        } else if (inside && line.starts_with("Rss:")) {
            maps.resident_mb += std::atof(line.c_str() + 4) / 1024.0;
        }
    }
    return maps;
}

// glibc's view: the arenas malloc_info lists, and what they hold.
struct MallocFigures {
    int arenas = 0;
    double in_use_mb = 0;    // handed out and not yet freed
    double free_mb = 0;      // freed, kept by the allocator
    double mmapped_mb = 0;   // large blocks mapped on their own
};

std::string malloc_info_xml() {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    if (!stream) return {};
    (void)malloc_info(0, stream);
    std::fclose(stream);
    std::string xml(buffer, size);
    std::free(buffer);
    return xml;
}

MallocFigures malloc_figures() {
    MallocFigures f;
    const std::string xml = malloc_info_xml();
    for (std::size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) {
        ++f.arenas;
    }
    const struct mallinfo2 mi = mallinfo2();
    constexpr double kMb = 1024.0 * 1024.0;
    f.in_use_mb = static_cast<double>(mi.uordblks + mi.hblkhd) / kMb;
    f.free_mb = static_cast<double>(mi.fordblks) / kMb;
    f.mmapped_mb = static_cast<double>(mi.hblkhd) / kMb;
    return f;
}

// A file's size in MB, 0 when it is not there.
double file_mb(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

void print_memory(std::string_view when, std::int64_t requests, double seconds, const std::filesystem::path& data_dir,
                  plivon::db::DbPool& pool, std::int64_t pushes) {
    const ProcStatus s = read_status();
    const auto queued = pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM pending_sync");
    const DatabaseMaps maps = database_maps(data_dir / "plivon.db");
    const MallocFigures m = malloc_figures();
    std::printf(
        "%-14s %8lld req %6.1f s  rss %6.1f MB (anon %6.1f, file %6.1f, of it the database %6.1f in %d maps; "
        "database %5.1f MB, its log %5.1f MB)  peak %6.1f MB  threads %3lld  malloc: in use %5.1f MB, kept free %5.1f "
        "MB, mmapped %4.1f MB, arenas %d  outbox %lld (%lld pushes)\n",
        std::string(when).c_str(), static_cast<long long>(requests), seconds, static_cast<double>(s.rss_kb) / 1024.0,
        static_cast<double>(s.anon_kb) / 1024.0, static_cast<double>(s.file_kb) / 1024.0, maps.resident_mb,
        maps.mappings, file_mb(data_dir / "plivon.db"), file_mb(data_dir / "plivon.db-wal"),
        static_cast<double>(s.hwm_kb) / 1024.0, static_cast<long long>(s.threads), m.in_use_mb, m.free_mb, m.mmapped_mb,
        m.arenas, static_cast<long long>(queued.value_or(-1)), static_cast<long long>(pushes));
    std::fflush(stdout);
}

std::optional<std::string> id_of(const std::string& body) {
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object() || !json.contains("id") || !json["id"].is_string()) return std::nullopt;
    return json["id"].get<std::string>();
}

struct Options {
    std::int64_t requests = 1'000'000;
    std::int64_t every = 100'000;
    int idle_seconds = 15;
    bool default_malloc = false;
    std::optional<std::string> malloc_info_file;
    plivon::db::PoolOptions pool;
    // The sync worker's tick: an outlet's is 120 s, but these tills go some
    // twenty times an outlet's pace, and 40 batches a tick drain theirs only
    // at this one.
    std::chrono::milliseconds sync_interval{5'000};
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--every" && has_value) o.every = std::atoll(argv[++i]);
        else if (arg == "--idle" && has_value) o.idle_seconds = std::atoi(argv[++i]);
        else if (arg == "--default-malloc") o.default_malloc = true;
        else if (arg == "--malloc-info" && has_value) o.malloc_info_file = argv[++i];
        else if (arg == "--reader-cache-kib" && has_value) o.pool.reader_cache_kib = std::atoll(argv[++i]);
        else if (arg == "--writer-cache-kib" && has_value) o.pool.writer_cache_kib = std::atoll(argv[++i]);
        else if (arg == "--sync-interval" && has_value) o.sync_interval = std::chrono::seconds(std::atoll(argv[++i]));
        else if (arg == "--insist-pages" && has_value) o.pool.insist_log_pages = std::atoi(argv[++i]);
        else if (!arg.empty() && arg[0] != '-') o.requests = std::atoll(arg.c_str());
        else return std::nullopt;
    }
    if (o.requests <= 0 || o.every <= 0 || o.idle_seconds < 0 || o.pool.reader_cache_kib <= 0 ||
        o.pool.writer_cache_kib <= 0 || o.pool.insist_log_pages <= 0)
        return std::nullopt;
    return o;
}

// What one client saw: requests sent and answers that were not 2xx.
struct ClientFigures {
    std::map<std::string, std::int64_t> failures;  // "<step> <status>"
    std::string failure_body;
    // Per step: answers and their milliseconds, over the whole run and over
    // its last tenth (to see a step slow down as the data grows).
    struct Times {
        std::int64_t n = 0;
        double ms = 0;
        std::int64_t late_n = 0;
        double late_ms = 0;
    };
    std::map<std::string, Times> times;
};

class Cycle {
public:
    Cycle(std::uint16_t port, const std::string& token, std::string table_id, int index)
        : client_(port), table_id_(std::move(table_id)), index_(index) {
        client_.set_bearer(token);
    }

    // Sends the next request of the cycle; false when it was not answered 2xx.
    bool step(ClientFigures& figures, bool late) {
        const int at = position_++ % kSteps;
        const auto started = Clock::now();
        const auto [name, reply] = send(at);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        auto& t = figures.times[std::string(name)];
        ++t.n;
        t.ms += ms;
        if (late) {
            ++t.late_n;
            t.late_ms += ms;
        }
        if (reply.status >= 200 && reply.status < 300) return true;
        ++figures.failures[fmt::format("{} {}", name, reply.status)];
        figures.failure_body = reply.body.substr(0, 200);
        // A cycle whose order was not created starts over.
        if (at == 0) position_ = 0;
        return false;
    }

private:
    static constexpr int kSteps = 13;

    std::pair<std::string_view, plivon::test::HttpResponse> send(int at) {
        using plivon::test::HttpResponse;
        switch (at) {
            case 0: {
                const std::string body = fmt::format(
                    R"({{"table_id":"{}","guest_count":2,"items":[)"
                    R"({{"item_id":"item-{:03}","item_name":"Dish","quantity":2,"unit_price":120,"batch_number":1}},)"
                    R"({{"item_id":"item-{:03}","item_name":"Dish","quantity":1,"unit_price":80,"batch_number":1}}]}})",
                    table_id_, (orders_ * 7) % plivon::bench::kItems, (orders_ * 11 + 3) % plivon::bench::kItems);
                ++orders_;
                HttpResponse r = client_.post_json("/api/v1/orders", body);
                order_id_ = r.status == 201 ? id_of(r.body).value_or("") : "";
                return {"create order", std::move(r)};
            }
            case 1:
                return {"add round",
                        client_.post_json(
                            "/api/v1/orders/" + order_id_ + "/items",
                            R"({"items":[{"item_id":"item-005","item_name":"Dish","quantity":1,"unit_price":60,)"
                            R"("batch_number":2}]})")};
            case 2:
                return {"discount", client_.put_json("/api/v1/orders/" + order_id_ + "/discount",
                                                     R"({"discount_type":"percent","discount_amount":10})")};
            case 3: return {"read order", client_.get("/api/v1/orders/" + order_id_)};
            case 4: return {"list orders", client_.get("/api/v1/orders?status=pending&table_id=" + table_id_)};
            case 5: {
                const std::string body = fmt::format(R"({{"name":"Guest {}-{}","phone":"9{:02}{:07}"}})", index_,
                                                     customers_, index_, customers_);
                ++customers_;
                return {"add customer", client_.post_json("/api/v1/customers", body)};
            }
            case 6: return {"search customers", client_.get(fmt::format("/api/v1/customers?q=Guest%20{}-", index_))};
            case 7: return {"menu", client_.get("/api/v1/items")};
            case 8: return {"bills", client_.get("/api/v1/bills?limit=20")};
            case 9: return {"floor", client_.get("/api/v1/tables")};
            case 10: return {"held orders", client_.get("/api/v1/held-orders")};
            case 11: return {"dashboard", client_.get("/api/v1/reports/dashboard")};
            default:
                return {"void order", client_.put_json("/api/v1/orders/" + order_id_ + "/void",
                                                       R"({"reason":"soak: table turned"})")};
        }
    }

    plivon::test::HttpClient client_;
    std::string table_id_;
    int index_;
    int position_ = 0;
    std::int64_t orders_ = 0;
    std::int64_t customers_ = 0;
    std::string order_id_;
};

int run(const Options& options) {
    if (!options.default_malloc) plivon::platform::limit_malloc_arenas();

    plivon::test::TempDir temp;
    plivon::log::Options log_options;
    log_options.console = false;
    log_options.file = temp.path() / "plivon.log";
    if (auto problem = plivon::log::install(log_options)) {
        std::fprintf(stderr, "log: %s\n", problem->c_str());
        return 2;
    }

    const plivon::bench::OutletPrinters printers;
    const std::vector<std::uint16_t> ports = printers.ports();

    // The cloud the outbox drains to: it takes every push and has nothing new,
    // and keeps no copy of what it was sent (the process's memory is the
    // server's).
    plivon::test::FakeCloud cloud;
    std::atomic<std::int64_t> pushes{0};
    cloud.on("POST", "/api/v1/sync/push", [&](const plivon::test::FakeRequest&) {
        ++pushes;
        cloud.clear_requests();
        return plivon::test::FakeResponse::json(200, {{"success", true}});
    });
    cloud.on("POST", "/api/v1/sync/pull-state", [](const plivon::test::FakeRequest&) {
        return plivon::test::FakeResponse::json(200, {{"entities", nlohmann::json::object()},
                                                      {"server_timestamp", "2026-01-01T00:00:00Z"}});
    });

    plivon::test::TestServer::Options server_options;
    server_options.io_threads = 0;  // one per hardware thread, as in production
    server_options.nested_borrow_check = false;
    server_options.cloud_url = cloud.url();
    server_options.pool = options.pool;
    // glibc's defaults: no arena cap (above) and no trimming.
    if (options.default_malloc) server_options.malloc_trim_period = std::chrono::hours(24);
    plivon::test::TestServer server(server_options);
    const plivon::bench::Venue venue = plivon::bench::seed_venue(server.pool(), ports);
    // Signed in to the cloud at the first outlet: the sync worker's conditions.
    plivon::runtime::cloud_state_set(server.pool(), plivon::runtime::keys::kSelectedOutletId, venue.outlet_ids.front());
    plivon::runtime::cloud_state_set(server.pool(), plivon::runtime::keys::kSelectedBusinessId,
                                     std::string(plivon::bench::kBusinessId));
    plivon::runtime::cloud_state_set(server.pool(), plivon::runtime::keys::kCloudAuthToken, "owner-token");
    plivon::sync::start_sync_worker(*server.state(), plivon::sync::WorkerOptions{options.sync_interval});

    std::vector<std::string> tokens;
    for (const std::string& outlet : venue.outlet_ids) {
        const auto claims = plivon::access::new_claims("owner", "org-day", std::string(plivon::bench::kBusinessId),
                                                       outlet, "owner", std::nullopt, 1, server.clock().now());
        tokens.push_back(*plivon::access::sign_token(claims, server.state()->jwt_secret));
    }

    std::printf(
        "soak: %lld requests from %d keep-alive clients, memory every %lld, then %d s idle (%s malloc; page caches "
        "%lld KiB a reader, %lld KiB the writer; the log's restart insists past %d pages)\n",
        static_cast<long long>(options.requests), kClients, static_cast<long long>(options.every), options.idle_seconds,
        options.default_malloc ? "default" : "limited", static_cast<long long>(options.pool.reader_cache_kib),
        static_cast<long long>(options.pool.writer_cache_kib), options.pool.insist_log_pages);
    const auto started = Clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
    print_memory("start", 0, 0, server.data_dir(), server.pool(), pushes.load());

    std::atomic<std::int64_t> sent{0};
    std::atomic<std::int64_t> failed{0};
    std::int64_t next_report = options.every;
    std::mutex report_mutex;
    std::vector<ClientFigures> figures(kClients);
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            const std::size_t outlet = static_cast<std::size_t>(c) % venue.outlet_ids.size();
            const auto& tables = venue.tables[outlet];
            Cycle cycle(server.port(), tokens[outlet], tables[static_cast<std::size_t>(c) / venue.outlet_ids.size()],
                        c);
            for (;;) {
                const std::int64_t n = sent.fetch_add(1) + 1;
                if (n > options.requests) break;
                const bool late = n > options.requests - options.requests / 10;
                if (!cycle.step(figures[static_cast<std::size_t>(c)], late)) failed.fetch_add(1);
                if (n % options.every == 0) {
                    std::lock_guard lock(report_mutex);
                    if (n >= next_report) {
                        next_report = n + options.every;
                        print_memory("load", n, seconds(), server.data_dir(), server.pool(), pushes.load());
                    }
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    const double load_seconds = seconds();
    print_memory("load done", options.requests, load_seconds, server.data_dir(), server.pool(), pushes.load());
    std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
    print_memory(fmt::format("after {} s idle", options.idle_seconds), options.requests, seconds(), server.data_dir(),
                 server.pool(), pushes.load());

    {
        // What one trim costs the thread that runs it, once the figures above are taken.
        const auto trim_started = Clock::now();
        plivon::platform::trim_malloc();
        std::printf("one malloc trim: %.2f ms\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - trim_started).count());
    }
    if (options.malloc_info_file) {
        std::ofstream(*options.malloc_info_file) << malloc_info_xml();
    }
    std::printf("%.0f requests/s, %lld not answered 2xx, %llu log lines dropped\n",
                static_cast<double>(options.requests) / load_seconds, static_cast<long long>(failed.load()),
                static_cast<unsigned long long>(plivon::log::dropped_lines()));
    std::map<std::string, ClientFigures::Times> times;
    for (const auto& f : figures) {
        for (const auto& [step, t] : f.times) {
            auto& all = times[step];
            all.n += t.n;
            all.ms += t.ms;
            all.late_n += t.late_n;
            all.late_ms += t.late_ms;
        }
    }
    std::printf("mean ms per step, whole run / last tenth (ratio; target within 15 %%):");
    std::string past;
    for (const auto& [step, t] : times) {
        const double whole = t.n ? t.ms / static_cast<double>(t.n) : 0.0;
        const double late = t.late_n ? t.late_ms / static_cast<double>(t.late_n) : 0.0;
        const double ratio = whole > 0 ? late / whole : 0.0;
        std::printf("  %s %.2f / %.2f (%.2f)", step.c_str(), whole, late, ratio);
        if (ratio > 1.15) past += (past.empty() ? "" : ", ") + step;
    }
    std::printf("\nsteps past the 15 %% target: %s\n", past.empty() ? "none" : past.c_str());
    for (const auto& f : figures) {
        for (const auto& [what, n] : f.failures) std::printf("  %s: %lld\n", what.c_str(), static_cast<long long>(n));
        if (!f.failure_body.empty()) std::printf("  e.g. %s\n", f.failure_body.c_str());
    }
    std::printf("the sync worker's last run:\n");
    for (const std::string& line : server.state()->sync_log->lines()) std::printf("  %s\n", line.c_str());
    plivon::log::shutdown();
    return failed.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s [requests] [--every N] [--idle SECONDS] [--default-malloc] [--malloc-info FILE] "
                     "[--reader-cache-kib K] [--writer-cache-kib K] [--sync-interval SECONDS] [--insist-pages N]\n",
                     argv[0]);
        return 2;
    }
    try {
        return run(*options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak failed: %s\n", e.what());
        return 2;
    }
}
