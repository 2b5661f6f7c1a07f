#include "support/write_load.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ratio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <vector>

#include "support/http_client.hpp"

namespace plivon::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
    std::mutex mutex;
    WriteLoadResult* result;

    // Whether the answer is a success; a failure is counted.
    bool check(const HttpResponse& r) {
        if (r.status >= 200 && r.status < 300) return true;
        std::lock_guard lock(mutex);
        ++result->failures[r.status];
        result->failure_bodies.try_emplace(r.status, r.body.substr(0, 300));
        return false;
    }
};

std::string id_of(const HttpResponse& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("id") && j["id"].is_string() ? j["id"].get<std::string>() : std::string();
}

// One round on a collection ("/api/v1/roles"): create, rename, delete.
// Returns the successful writes.
int round_on(HttpClient& c, Tally& tally, const std::string& collection, const nlohmann::json& create,
             const std::string& tag) {
    auto made = c.post_json(collection, create.dump());
    if (!tally.check(made)) return 0;
    const std::string item = collection + "/" + id_of(made);
    int done = 1;
    done += tally.check(c.put_json(item, nlohmann::json{{"name", "Renamed " + tag}}.dump()));
    done += tally.check(c.request("DELETE", item));
    return done;
}

}  // namespace

WriteLoadResult run_write_load(const WriteLoadOptions& options) {
    WriteLoadResult result;
    Tally tally{{}, &result};
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> role_writes{0}, staff_writes{0};

    std::thread probe([&] {
        HttpClient client(options.port);
        while (!stop.load()) {
            const auto t0 = Clock::now();
            auto r = client.get("/health");
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (r.status == 200) {
                result.health_ms.push_back(ms);
            } else {
                ++result.health_failures;
            }
            std::this_thread::sleep_for(options.probe_gap);
        }
    });

    const auto started = Clock::now();
    std::vector<std::thread> writers;
    writers.reserve(options.writers);
    for (int w = 0; w < options.writers; ++w) {
        writers.emplace_back([&, w] {
            HttpClient client(options.port);
            client.set_bearer(options.token);
            for (int round = 0; !stop.load(); ++round) {
                const std::string tag = std::to_string(w) + "-" + std::to_string(round);
                if (w % 2 == 0) {
                    const nlohmann::json role = {{"name", "Role " + tag},
                                                 {"slug", "role-" + tag},
                                                 {"permissions", {"orders:create"}}};
                    role_writes += round_on(client, tally, "/api/v1/roles", role, tag);
                } else {
                    const nlohmann::json member = {{"name", "Staff " + tag},
                                                   {"quick_code", "Q" + tag},
                                                   {"pin", "2468"},
                                                   {"role_id", options.role_id}};
                    staff_writes += round_on(client, tally, "/api/v1/staff", member, tag);
                }
            }
        });
    }
    std::this_thread::sleep_for(options.duration);
    stop = true;
    for (auto& t : writers) t.join();
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    probe.join();
    result.role_writes = role_writes.load();
    result.staff_writes = staff_writes.load();
    return result;
}

double quantile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
}

}  // namespace plivon::test
