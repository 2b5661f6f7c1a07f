// A till day: 1, 4, 16 and 64 tills, each running the real service flow
// (PIN login, an order on a table, 2 to 4 kitchen rounds printed to loopback
// printers, a quantity change, a line cancel, the bill, its payment split in
// two tenders - as two payments or one split settlement - and every 50th
// bill a credit note for one dish) against the server started
// in-process, while a manager polls the dashboard and the floor list and a
// probe measures GET /health. Each tier runs for a fixed time on the same
// database, which grows as a day's does.
//
// Prints per step p50/p95/p99 and failures, whole flows per second, the
// same rows written straight into SQLite (flows per second on one
// connection, one immediate transaction per step) and the load average.
//
// Then the open-loop tiers, a busy evening rather than a saturation test:
// 16 and 64 tills each starting one step every 200 ms whatever the answers'
// times, with p50/p95/p99 per step.
//
// Each tier also writes the server's log at the default level (info) to a
// file of its own, and prints its size and what a 12-hour evening at that
// pace would write, as a share of the log's size bound: the log must hold
// at least a busy day.
//
// Run: build/bench_till_day [seconds per tier, default 10] [tiers, default 1,4,16,64]
//      [open-loop tiers, default 16,64; 0 for none] [--login-once]
// (--login-once: each till signs in once, before the tier's clock starts, and
// keeps its token, which shows the rest of the flow without the PIN hashing's
// load.)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/till_day.hpp"
#include "support/write_load.hpp"

namespace {

using plivon::test::quantile;

void print_tier(int tills, const plivon::bench::TillDayResult& r, double raw, double load_before, double load_after,
                std::chrono::milliseconds step_gap) {
    const std::string loop = step_gap.count() > 0
                                 ? ", open loop: a step every " + std::to_string(step_gap.count()) + " ms"
                                 : "";
    std::printf("\n== %d till%s%s, %.1f s, load average %.1f -> %.1f ==\n", tills, tills == 1 ? "" : "s", loop.c_str(),
                r.seconds, load_before, load_after);
    std::printf("%-16s %8s %9s %9s %9s %9s  %s\n", "step", "count", "p50 ms", "p95 ms", "p99 ms", "max ms", "failures");
    // The manager's dashboard of today, polled through a busy evening.
    const bool open_loop = step_gap.count() > 0;
    for (const std::string& name : r.step_names) {
        const auto it = r.steps.find(name);
        if (it == r.steps.end()) continue;
        const auto& f = it->second;
        std::string failures;
        for (const auto& [status, n] : f.failures) failures += std::to_string(n) + "x" + std::to_string(status) + " ";
        std::printf("%-16s %8zu %9.2f %9.2f %9.2f %9.2f  %s\n", name.c_str(), f.ms.size(), quantile(f.ms, 0.50),
                    quantile(f.ms, 0.95), quantile(f.ms, 0.99), quantile(f.ms, 1.0), failures.c_str());
        if (open_loop && name == "dashboard") std::printf("%16s   target at 16 tills: p99 under 50 ms\n", "");
        if (!f.failure_body.empty()) std::printf("%16s   e.g. %s\n", "", f.failure_body.c_str());
    }
    std::printf("%-16s %8zu %9.2f %9.2f %9.2f %9.2f  %lld\n", "/health", r.health_ms.size(), quantile(r.health_ms, 0.5),
                quantile(r.health_ms, 0.95), quantile(r.health_ms, 0.99), quantile(r.health_ms, 1.0),
                static_cast<long long>(r.health_failures));
    const double rate = static_cast<double>(r.flows) / r.seconds;
    std::printf("flows: %lld whole, %.1f/s; raw SQLite %.1f/s; HTTP/raw %.3f\n", static_cast<long long>(r.flows), rate,
                raw, raw > 0 ? rate / raw : 0);
}

// The log of one tier, at the default filter, into its own file.
class TierLog {
public:
    explicit TierLog(const std::filesystem::path& file) : file_(file) {
        plivon::log::Options options;
        options.console = false;
        options.file = file;
        installed_ = !plivon::log::install(options);
    }
    // Stops the logger (so every line is written) and prints the figures.
    void report(double seconds) {
        if (!installed_) return;
        plivon::log::shutdown();
        installed_ = false;
        std::ifstream in(file_);
        std::uint64_t lines = 0, warnings = 0;
        // What fills the log: the most frequent lines, told apart by their
        // target and first words.
        std::map<std::string, std::uint64_t> kinds;
        for (std::string line; std::getline(in, line);) {
            ++lines;
            if (line.size() > 28) ++kinds[line.substr(28, 60)];
            if (line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos) ++warnings;
        }
        std::error_code ec;
        const double bytes = static_cast<double>(std::filesystem::file_size(file_, ec));
        const double bound = static_cast<double>(plivon::log::kRotateBytes) * (plivon::log::kRotatedFiles + 1);
        const double evening = bytes / seconds * 12 * 3600;
        std::printf(
            "log: %llu lines (%llu warn or error), %.1f KiB in %.1f s; a 12-hour evening at this pace "
            "%.1f MiB = %.3f of the %.0f MiB bound\n",
            static_cast<unsigned long long>(lines), static_cast<unsigned long long>(warnings), bytes / 1024, seconds,
            evening / (1024 * 1024), evening / bound, bound / (1024 * 1024));
        std::vector<std::pair<std::uint64_t, std::string>> top;
        top.reserve(kinds.size());
        for (const auto& [kind, n] : kinds) top.emplace_back(n, kind);
        std::sort(top.rbegin(), top.rend());
        for (std::size_t i = 0; i < top.size() && i < 5; ++i) {
            std::printf("  %6llu x %s\n", static_cast<unsigned long long>(top[i].first), top[i].second.c_str());
        }
        std::filesystem::remove(file_, ec);
    }
    ~TierLog() {
        if (installed_) plivon::log::shutdown();
    }

private:
    std::filesystem::path file_;
    bool installed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    // --login-once: each till signs in once and keeps its token.
    bool login_once = false;
    std::vector<const char*> args;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--login-once") login_once = true;
        else args.push_back(argv[i]);
    }
    const int seconds = args.size() > 0 ? std::atoi(args[0]) : 10;
    std::vector<int> tiers = plivon::bench::parse_tiers(args.size() > 1 ? args[1] : "1,4,16,64");
    std::vector<int> open_tiers = plivon::bench::parse_tiers(args.size() > 2 ? args[2] : "16,64");
    std::erase(tiers, 0);
    std::erase(open_tiers, 0);

    const plivon::bench::OutletPrinters printers;
    const std::vector<std::uint16_t> ports = printers.ports();

    plivon::test::TestServer::Options options;
    options.io_threads = 0;  // one per hardware thread, as in production
    options.nested_borrow_check = false;
    plivon::test::TestServer server(options);
    const plivon::bench::Venue venue = plivon::bench::seed_venue(server.pool(), ports);
    std::printf("till day: %d outlets, %d items, %d tables, %d staff; %d s per tier\n", plivon::bench::kOutlets,
                plivon::bench::kItems, plivon::bench::kTables, plivon::bench::kStaff, seconds);

    // The raw figure on its own database of the same venue, so that neither
    // run grows the other's tables.
    plivon::test::TestServer raw_server(options);
    const plivon::bench::Venue raw_venue = plivon::bench::seed_venue(raw_server.pool(), ports);

    bool failed = false;
    constexpr std::chrono::milliseconds kOpenLoopGap{200};
    std::vector<std::pair<int, std::chrono::milliseconds>> runs;
    runs.reserve(tiers.size() + open_tiers.size());
    for (const int tills : tiers) runs.emplace_back(tills, std::chrono::milliseconds{0});
    for (const int tills : open_tiers) runs.emplace_back(tills, kOpenLoopGap);
    for (const auto& [tills, gap] : runs) {
        plivon::bench::TillDayOptions day;
        day.port = server.port();
        day.tills = tills;
        day.duration = std::chrono::seconds(seconds);
        day.seed = static_cast<std::uint32_t>(tills);
        day.login_every_flow = !login_once;
        day.step_gap = gap;
        const double load_before = plivon::bench::load_average();
        const plivon::test::TempDir log_dir;
        TierLog tier_log(log_dir / "plivon.log");
        const auto result = plivon::bench::run_till_day(venue, day);
        const double load_after = plivon::bench::load_average();
        const double raw = plivon::bench::raw_flows_per_second(raw_server.pool(), raw_venue,
                                                               std::chrono::milliseconds(seconds * 1000 / 2));
        print_tier(tills, result, raw, load_before, load_after, gap);
        tier_log.report(result.seconds);
#ifdef PLIVON_PROFILE_WRITER
        std::printf("%s\n", server.pool().writer().profile_report().c_str());
#endif
        for (const auto& [name, f] : result.steps) failed = failed || !f.failures.empty();
    }
    std::printf("\nkitchen tickets received: %lld\n", static_cast<long long>(printers.tickets()));
    return failed ? 1 : 0;
}
