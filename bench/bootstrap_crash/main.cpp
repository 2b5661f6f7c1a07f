// bench_bootstrap_crash [rounds] [seed] [customers]: the outlet bootstrap
// killed with SIGKILL at random moments, and started again on the same data
// folder.
//
// The server runs as a child process against a fake cloud on 127.0.0.1 that
// serves an outlet snapshot (a menu with variants and add-ons, staff and
// customers). Every round serves the snapshot with its own marks: the
// customers' names and `snapshot_at` carry the round number. Each round
// starts a download, kills the server at a random moment (while it
// downloads, writes or has just committed), and then checks the database:
// either nothing of that round's snapshot is there and the pull marker is the
// earlier one, or all of it is, with its marker. A last round lets the
// download finish and checks the whole snapshot.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/tokens.hpp"
#include "db/pool.hpp"
#include "db/startup.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/fake_cloud.hpp"
#include "support/http_client.hpp"
#include "support/loopback_printer.hpp"
#include "support/server_child.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

// Signs the bench's own token and is also stored in the data folder as the server's signing key.
// The two uses must hold the same text, or the server would not accept the bearer token sent in
// the rounds.
constexpr const char* kSecret = "bench-bootstrap-crash-signing-secret-0123456789";
constexpr int kItems = 1500;

// Sends the signal and then blocks until the process is reaped. The wait matters: once it returns,
// the kernel has closed the child's files and dropped its locks, so read_state can open the same
// database and the next child can take the same port.
void stop_child(pid_t child, int signal) {
    ::kill(child, signal);
    int status = 0;
    ::waitpid(child, &status, 0);
}

// Builds the response body as text. Row ids are the same from round to round, so row counts alone
// cannot tell two snapshots apart; the check relies on the names and the marker. Round 3 gives
// every customer the name "r3" and sets `snapshot_at` to 3.
std::string snapshot(int round, int customers) {
    json g;
    g["categories"] = json::array({{{"id", "cat-1"}, {"name", "Menu"}}});
    json items = json::array();
    json variants = json::array();
    json addons = json::array();
    // One variant and one add-on go with each item, which is why the check expects kItems rows in
    // all three tables.
    for (int i = 0; i < kItems; ++i) {
        const std::string id = "it-" + std::to_string(i);
        items.push_back(
            {{"id", id}, {"name", "Item " + std::to_string(i)}, {"category_id", "cat-1"}, {"base_price", 10 + i}});
        variants.push_back({{"id", "v-" + id}, {"item_id", id}, {"name", "Large"}, {"price_modifier", 5}});
        addons.push_back({{"id", "a-" + id}, {"item_id", id}, {"name", "Cheese"}, {"price", 2}});
    }
    g["items"] = std::move(items);
    g["item_variants"] = std::move(variants);
    g["item_addons"] = std::move(addons);
    json people = json::array();
    for (int i = 0; i < customers; ++i) {
        people.push_back({{"id", "cu-" + std::to_string(i)}, {"name", "r" + std::to_string(round)}});
    }
    g["customers"] = std::move(people);
    json staff = json::array();
    // The 200 here is repeated in the check in main; change both together.
    for (int i = 0; i < 200; ++i) {
        staff.push_back({{"id", "st-" + std::to_string(i)}, {"display_name", "S"}, {"quick_code", std::to_string(i)}});
    }
    json o;
    o["outlet"] = json::array({{{"id", "out-1"}, {"name", "Main"}}});
    o["staff_members"] = std::move(staff);
    return json{{"global", std::move(g)}, {"outlet", std::move(o)}, {"snapshot_at", round}}.dump();
}

// What one look at the database found. A count of -1 means that its query failed, and it can match
// no expected count.
struct State {
    std::int64_t marker = -1;  // last_pull_sequence, -1 when absent
    // Customers named after the round being checked. Compared with `customers`, it shows whether
    // rows with other names are left in the table.
    std::int64_t marked_customers = 0;
    std::int64_t customers = 0, items = 0, variants = 0, addons = 0, staff = 0;
};

// Opens the database directly, so the server must be gone first. An empty result means that the
// pool could not be opened; a single failing count gives -1 instead and the rest is still read.
std::optional<State> read_state(const fs::path& data_dir, int round) {
    auto pool = plivon::db::DbPool::create(data_dir / "plivon.db");
    if (!pool) return std::nullopt;
    auto& p = **pool;
    State s;
    auto marker = p.query_one<std::string>("SELECT value FROM cloud_sync_state WHERE key = 'last_pull_sequence'");
    // The outer test is for the query, the inner one for the row. Without a row the marker stays
    // at -1, the value last_marker starts with, so a first round killed early compares as
    // unchanged.
    if (marker && *marker) s.marker = std::stoll(**marker);
    auto n = [&](const char* sql) { return p.query_scalar<std::int64_t>(sql).value_or(-1); };
    s.customers = n("SELECT COUNT(*) FROM customers");
    s.items = n("SELECT COUNT(*) FROM items");
    s.variants = n("SELECT COUNT(*) FROM item_variants");
    s.addons = n("SELECT COUNT(*) FROM item_addons");
    s.staff = n("SELECT COUNT(*) FROM staff_members");
    s.marked_customers = p.query_scalar<std::int64_t>("SELECT COUNT(*) FROM customers WHERE name = ?",
                                                      "r" + std::to_string(round))
                             .value_or(-1);
    p.close();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode: the same program run as the server, with the data folder in argv[2] and the port
    // in argv[3]. It is tested before the numbers are read, because "--serve" would otherwise be
    // taken as a round count of 0.
    if (argc >= 5 && std::string(argv[1]) == "--serve") {
        return plivon::bench::serve_child(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])),
                                          {std::string(argv[4]), std::nullopt});
    }
    // With 0 rounds the loop still runs once, as the round that is left to finish.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 23;
    const int customers = argc > 3 ? std::atoi(argv[3]) : 20000;
    // The same seed gives the same series of delays, but where in the server's work a kill lands
    // still depends on the machine's timing.
    std::mt19937 random(seed);
    plivon::test::TempDir dir;
    const fs::path data_dir = dir.path() / "data";
    fs::create_directories(data_dir);
    const fs::path log = dir.path() / "server.log";
    {
        // The database is created and seeded before any server runs, and the pool is closed at the
        // end, so the first child finds a finished data folder that nobody else has open.
        auto pool = plivon::db::init_pool(data_dir);
        if (!pool) {
            std::fprintf(stderr, "could not create the database: %s\n", pool.error().c_str());
            return 1;
        }
        auto& p = **pool;
        plivon::test::Seed(p).organization().business({});
        plivon::runtime::cloud_state_set(p, plivon::runtime::keys::kJwtSecret, kSecret);
        plivon::runtime::cloud_state_set(p, plivon::runtime::keys::kCloudAuthToken, "owner-token");
        p.close();
    }
    // Guards `serving`, which the loop writes and the fake cloud's handler reads, possibly on
    // another thread.
    std::mutex mutex;
    int serving = 0;
    plivon::test::FakeCloud cloud;
    cloud.on("GET", "/api/v1/sync/bootstrap", [&](const plivon::test::FakeRequest&) {
        std::lock_guard lock(mutex);
        return plivon::test::FakeResponse::text(200, snapshot(serving, customers), "application/json");
    });
    const auto claims = plivon::access::new_claims("owner", "org-1", "biz-1", std::string("out-1"), "owner",
                                                   std::nullopt, 1, std::chrono::system_clock::now());
    const std::string token = plivon::access::sign_token(claims, kSecret).value_or("");
    // Picked once, so the server comes back on the same port in each round.
    const std::uint16_t port = plivon::test::closed_port();
    int empty_after_kill = 0;
    int whole_after_kill = 0;
    // The round whose snapshot was last found whole after a kill, or -1 before the first. An
    // untouched database must still carry this marker.
    std::int64_t last_marker = -1;
    bool ok = true;
    // With 10 rounds k runs from 1 to 11, and 11 is the one left to finish. The first failed check
    // ends the loop, so later rounds cannot hide it.
    for (int k = 1; k <= rounds + 1 && ok; ++k) {
        const bool last = k == rounds + 1;
        {
            // Set before the child starts, so a download in this round cannot be given the marks
            // of the one before.
            std::lock_guard lock(mutex);
            serving = k;
        }
        const pid_t child = plivon::bench::spawn_child("bench_bootstrap_crash", data_dir, port, log, cloud.url());
        if (plivon::bench::wait_child_ready(child, port) < 0) {
            std::fprintf(stderr, "server %d did not start; see %s\n", k, log.c_str());
            stop_child(child, SIGKILL);
            return 1;
        }
        plivon::test::HttpClient client(port);
        client.set_bearer(token);
        const auto started = client.get("/api/v1/sync/bootstrap?outlet_id=out-1");
        // 202 means that the download was accepted and goes on after the answer, which is what
        // lets the kill below land in the middle of it.
        if (started.status != 202) {
            std::fprintf(stderr, "round %d: the start answered %u %s\n", k, started.status, started.body.c_str());
            stop_child(child, SIGKILL);
            return 1;
        }
        if (last) {
            // When the time runs out there is no separate error: the server is stopped and the
            // check below fails if the snapshot is not whole.
            const auto deadline = Clock::now() + std::chrono::seconds(120);
            while (Clock::now() < deadline) {
                const auto p = client.get("/api/v1/sync/bootstrap/progress");
                if (p.status == 200 && p.json()["is_complete"] == true) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            stop_child(child, SIGTERM);
        } else {
            // Waits 0 to 2499 ms, so kills spread from the very start of the download to well
            // after it.
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2500));
            stop_child(child, SIGKILL);
        }
        const auto s = read_state(data_dir, k);
        if (!s) {
            std::fprintf(stderr, "round %d: the database could not be opened\n", k);
            return 1;
        }
        // Requiring both customer counts to equal the expected number rules out a mix of rounds:
        // 20000 rows of which 12000 carry this round's name would fail.
        const bool whole = s->marker == k && s->marked_customers == customers && s->customers == customers &&
                           s->items == kItems && s->variants == kItems && s->addons == kItems && s->staff == 200;
        // If round 1 was whole and round 2 is killed early, the marker must still be 1 and no
        // customer may be named "r2".
        const bool untouched = s->marker == last_marker && s->marked_customers == 0;
        std::printf(
            "round %2d%s: marker %lld, customers of this round %lld of %lld, items %lld, variants %lld, "
            "add-ons %lld, staff %lld -> %s\n",
            k, last ? " (left to finish)" : "", static_cast<long long>(s->marker),
            static_cast<long long>(s->marked_customers), static_cast<long long>(s->customers),
            static_cast<long long>(s->items), static_cast<long long>(s->variants), static_cast<long long>(s->addons),
            static_cast<long long>(s->staff), whole ? "whole" : (untouched ? "untouched" : "HALF APPLIED"));
        // Nothing interrupted this round, so an untouched database counts as a failure here.
        if (last) {
            ok = whole;
        } else if (whole) {
            ++whole_after_kill;
            // Moves the baseline on, since a later round that is killed early must now find this
            // marker.
            last_marker = k;
        } else if (untouched) {
            ++empty_after_kill;
        } else {
            ok = false;
        }
    }
    std::printf("rounds %d (seed %u), customers %d: untouched after the kill %d, whole after the kill %d\n", rounds,
                seed, customers, empty_after_kill, whole_after_kill);
    std::printf("%s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}
