// bench_pull_crash [rounds] [seed] [items]: the pull of a large page killed
// with SIGKILL while it is being applied, and the server started again on the
// same data folder.
//
// Every round the fake cloud (on 127.0.0.1) serves a new page: the same items
// with the round's name, a later updated_at and the round's server time. The
// server runs as a child process whose sync worker pulls at once; the child
// is killed at a random moment of the apply, found by polling the cloud's
// request count and then waiting a random part of the time a page takes.
// After each kill the program opens the database and checks that every item
// carries one round's name (never half a page) and that the items cursor is
// that same round's server time (or the start, before any page). A last run
// checks that the next pull completes. Prints "OK" or "FAILED".

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "db/startup.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/fake_cloud.hpp"
#include "support/guarded_main.hpp"
#include "support/loopback_printer.hpp"
#include "support/server_child.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

void stop_child(pid_t child, int signal) {
    ::kill(child, signal);
    int status = 0;
    ::waitpid(child, &status, 0);
}

std::string round_time(int round) {
    return "2030-01-01T00:00:" + std::string(round < 10 ? "0" : "") + std::to_string(round) + ".000Z";
}

struct Seen {
    std::map<std::string, std::int64_t> names;  // item name -> rows
    std::string cursor;
    bool ok = false;
};

Seen inspect(const fs::path& data_dir) {
    Seen seen;
    auto pool = plivon::db::DbPool::create(data_dir / "plivon.db");
    if (!pool) return seen;
    auto names = (*pool)->query_all<std::string>("SELECT name FROM items");
    auto cursor = (*pool)->query_scalar<std::string>(
        "SELECT last_synced_at FROM entity_sync_state WHERE entity_type = 'items'");
    (*pool)->close();
    if (!names || !cursor) return seen;
    for (const auto& n : *names) ++seen.names[n];
    seen.cursor = *cursor;
    seen.ok = true;
    return seen;
}

int run(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--serve") {
        return plivon::bench::serve_child(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])),
                                          {std::string(argv[4]), std::chrono::milliseconds(1000)});
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 21;
    const int items = argc > 3 ? std::atoi(argv[3]) : 20000;
    std::mt19937 random(seed);

    plivon::test::TempDir dir;
    const fs::path data_dir = dir.path() / "data";
    fs::create_directories(data_dir);
    const fs::path log = dir.path() / "server.log";
    {
        auto pool = plivon::db::init_pool(data_dir);
        if (!pool) {
            std::fprintf(stderr, "could not create the database: %s\n", pool.error().c_str());
            return 1;
        }
        auto& p = **pool;
        plivon::test::Seed(p).organization().business({}).outlet({});
        plivon::runtime::cloud_state_set(p, plivon::runtime::keys::kSelectedOutletId, "out-1");
        plivon::runtime::cloud_state_set(p, plivon::runtime::keys::kSelectedBusinessId, "biz-1");
        plivon::runtime::cloud_state_set(p, plivon::runtime::keys::kCloudAuthToken, "owner-token");
        p.close();
    }

    // The page of a round, built once per round.
    std::mutex mutex;
    int serving = 0;
    std::string body;
    auto build = [&](int round) {
        nlohmann::json rows = nlohmann::json::array();
        for (int i = 0; i < items; ++i) {
            rows.push_back({{"id", "item-" + std::to_string(i)},
                            {"business_id", "biz-1"},
                            {"name", "round-" + std::to_string(round)},
                            {"base_price", 10 + round},
                            {"created_at", "2030-01-01T00:00:00Z"},
                            {"updated_at", round_time(round)}});
        }
        nlohmann::json page = {{"entities", {{"items", rows}}}, {"server_timestamp", round_time(round)}};
        std::lock_guard lock(mutex);
        serving = round;
        body = page.dump();
    };
    std::atomic<int> requests{0};
    plivon::test::FakeCloud cloud;
    cloud.on("POST", "/api/v1/sync/pull-state", [&](const plivon::test::FakeRequest&) {
        ++requests;
        std::lock_guard lock(mutex);
        return plivon::test::FakeResponse::text(200, body, "application/json");
    });

    const std::uint16_t port = plivon::test::closed_port();
    int failures = 0;
    std::map<std::string, std::string> name_to_cursor = {{"round-0", "1970-01-01T00:00:00Z"}};
    auto check = [&](int round, const char* when) {
        const Seen seen = inspect(data_dir);
        if (!seen.ok) {
            std::printf("round %d (%s): could not read the database\n", round, when);
            ++failures;
            return;
        }
        const std::string name = seen.names.empty() ? "round-0" : seen.names.begin()->first;
        const bool whole = seen.names.size() <= 1 &&
                           (seen.names.empty() || seen.names.begin()->second == static_cast<std::int64_t>(items));
        const bool cursor_matches = name_to_cursor.contains(name) && name_to_cursor[name] == seen.cursor;
        std::printf("round %d (%s): %zu distinct name(s), holds %s, cursor %s: %s\n", round, when, seen.names.size(),
                    name.c_str(), seen.cursor.c_str(), whole && cursor_matches ? "whole" : "BROKEN");
        if (!whole || !cursor_matches) ++failures;
    };
    for (int round = 1; round <= rounds; ++round) {
        build(round);
        name_to_cursor["round-" + std::to_string(round)] = round_time(round);
        const int before = requests.load();
        const pid_t child = plivon::bench::spawn_child("bench_pull_crash", data_dir, port, log, cloud.url());
        if (plivon::bench::wait_child_ready(child, port) < 0) {
            std::fprintf(stderr, "server %d did not start; see %s\n", round, log.c_str());
            stop_child(child, SIGKILL);
            return 1;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (requests.load() == before && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The page is sent; kill somewhere in its parse and apply.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2000));
        stop_child(child, SIGKILL);
        check(round, "after kill");
    }
    // The next pull completes.
    build(rounds + 1);
    name_to_cursor["round-" + std::to_string(rounds + 1)] = round_time(rounds + 1);
    const pid_t child = plivon::bench::spawn_child("bench_pull_crash", data_dir, port, log, cloud.url());
    if (plivon::bench::wait_child_ready(child, port) < 0) {
        stop_child(child, SIGKILL);
        return 1;
    }
    const auto start = Clock::now();
    bool done = false;
    while (Clock::now() - start < std::chrono::seconds(120) && !done) {
        done = inspect(data_dir).cursor == round_time(rounds + 1);
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop_child(child, SIGTERM);
    check(rounds + 1, "final pull");
    if (!done) ++failures;
    std::printf("%d round(s) killed during a pull of %d items (seed %u)\n%s\n", rounds, items, seed,
                failures == 0 ? "OK" : "FAILED");
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return plivon::bench::guarded_main("bench_pull_crash", run, argc, argv); }
