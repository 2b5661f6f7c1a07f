// bench_sync_crash [kills] [seed] [rows]: the cloud push killed with SIGKILL at
// random moments and restarted on the same data folder.
//
// The server runs as a child process against a fake cloud on 127.0.0.1 whose
// replies take 0 to 400 ms (now and then a reply is held for 3 s, or answered
// 500), so most kills land while a batch is in flight or being settled. After
// the kills the server runs until its outbox is empty. The program then checks
// that every queued operation reached the cloud at least once, that no
// operation id came twice with different contents, and that the outbox is
// empty, and prints how many operations the cloud received again after a kill
// (a resend carries a fresh operation id and the entity's whole current row,
// so the cloud applies it as the same upsert).

#include <signal.h>
#include <sys/wait.h>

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

std::int64_t queued(const fs::path& data_dir) {
    auto pool = plivon::db::DbPool::create(data_dir / "plivon.db");
    if (!pool) return -1;
    auto n = (*pool)->query_scalar<std::int64_t>("SELECT COUNT(*) FROM pending_sync");
    (*pool)->close();
    return n ? *n : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--serve") {
        // A periodic push every second, so a restarted server carries on at once.
        return plivon::bench::serve_child(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])),
                                          {std::string(argv[4]), std::chrono::milliseconds(1000)});
    }
    const int kills = argc > 1 ? std::atoi(argv[1]) : 20;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 33;
    const int rows = argc > 3 ? std::atoi(argv[3]) : 3000;
    std::mt19937 random(seed);

    plivon::test::TempDir dir;
    const fs::path data_dir = dir.path() / "data";
    fs::create_directories(data_dir);
    const fs::path log = dir.path() / "server.log";

    // The outbox: categories queued for the cloud.
    {
        auto pool = plivon::db::init_pool(data_dir);
        if (!pool) {
            std::fprintf(stderr, "could not create the database: %s\n", pool.error().c_str());
            return 1;
        }
        auto& p = **pool;
        plivon::test::Seed(p).organization().business({}).outlet({});
        (void)p.execute("UPDATE outlets SET settings = '{\"sync_push_batch_size\": 50}' WHERE id = 'out-1'");
        plivon::runtime::cloud_state_set(p, plivon::runtime::keys::kSelectedOutletId, "out-1");
        plivon::runtime::cloud_state_set(p, plivon::runtime::keys::kSelectedBusinessId, "biz-1");
        plivon::runtime::cloud_state_set(p, plivon::runtime::keys::kCloudAuthToken, "owner-token");
        (void)p.execute_batch("BEGIN");
        for (int i = 0; i < rows; ++i) {
            const std::string id = "cat-" + std::to_string(i);
            (void)p.execute("INSERT INTO categories (id, business_id, name) VALUES (?, 'biz-1', ?)", id, "Cat " + id);
            (void)p.execute(
                "INSERT INTO pending_sync (entity_type, entity_id, operation) VALUES ('category', ?, 'upsert')", id);
        }
        (void)p.execute_batch("COMMIT");
        p.close();
    }

    // The cloud: remembers every operation it is sent.
    std::mutex mutex;
    std::map<std::string, std::string> by_operation_id;
    std::map<std::string, int> per_entity;
    std::int64_t received = 0;
    std::int64_t conflicting = 0;
    std::int64_t batches = 0;
    bool calm = false;  // the final run: every batch accepted at once
    plivon::test::FakeCloud cloud;
    std::mt19937 reply_random(seed + 1);
    cloud.on("POST", "/api/v1/sync/push", [&](const plivon::test::FakeRequest& r) {
        std::lock_guard lock(mutex);
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (body.is_discarded()) return plivon::test::FakeResponse::json(400, {{"error", "bad json"}});
        ++batches;
        for (const auto& op : body["operations"]) {
            const std::string id = op["id"];
            const std::string content = op.dump();
            auto [it, fresh] = by_operation_id.emplace(id, content);
            if (!fresh && it->second != content) ++conflicting;
            ++per_entity[op["entity_uuid"].get<std::string>()];
            ++received;
        }
        auto reply = plivon::test::FakeResponse::json(200, {{"success", true}});
        if (calm) return reply;
        const int roll = static_cast<int>(reply_random() % 20);
        if (roll == 0) reply = plivon::test::FakeResponse::text(500, "busy");
        reply.delay = std::chrono::milliseconds(roll == 1 ? 3000 : reply_random() % 400);
        return reply;
    });

    const std::uint16_t port = plivon::test::closed_port();
    for (int k = 0; k < kills; ++k) {
        const pid_t child = plivon::bench::spawn_child("bench_sync_crash", data_dir, port, log, cloud.url());
        if (plivon::bench::wait_child_ready(child, port) < 0) {
            std::fprintf(stderr, "server %d did not start; see %s\n", k, log.c_str());
            stop_child(child, SIGKILL);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 1500));
        stop_child(child, SIGKILL);
    }
    // The last run drains what is left. Rows that a 500 put off would wait
    // minutes for their turn: they are made due now (the back-off itself is
    // tested in test_sync), and the cloud now accepts every batch.
    {
        std::lock_guard lock(mutex);
        calm = true;
    }
    {
        auto pool = plivon::db::DbPool::create(data_dir / "plivon.db");
        if (pool) {
            (void)(*pool)->execute("UPDATE pending_sync SET next_attempt_at = NULL");
            (*pool)->close();
        }
    }
    const pid_t child = plivon::bench::spawn_child("bench_sync_crash", data_dir, port, log, cloud.url());
    if (plivon::bench::wait_child_ready(child, port) < 0) {
        std::fprintf(stderr, "final server did not start; see %s\n", log.c_str());
        stop_child(child, SIGKILL);
        return 1;
    }
    const auto start = Clock::now();
    std::int64_t left = -1;
    while (Clock::now() - start < std::chrono::seconds(120)) {
        left = queued(data_dir);
        if (left == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stop_child(child, SIGTERM);

    std::lock_guard lock(mutex);
    int missing = 0;
    for (int i = 0; i < rows; ++i) {
        if (!per_entity.contains("cat-" + std::to_string(i))) ++missing;
    }
    const std::int64_t resent = received - static_cast<std::int64_t>(per_entity.size());
    std::printf("kills %d (seed %u), rows %d, batches received %lld, operations received %lld\n", kills, seed, rows,
                static_cast<long long>(batches), static_cast<long long>(received));
    std::printf("never reached the cloud %d, operation ids seen twice with other contents %lld, outbox left %lld\n",
                missing, static_cast<long long>(conflicting), static_cast<long long>(left));
    std::printf("operations received again after a kill or a refused batch %lld\n", static_cast<long long>(resent));
    const bool ok = missing == 0 && conflicting == 0 && left == 0;
    std::printf("%s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}
