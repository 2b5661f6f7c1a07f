#include "telemetry/device_log.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "telemetry/panic_file.hpp"

namespace plivon::telemetry {

std::atomic<std::int64_t> device_log_queue_len{-1};
std::atomic<std::int64_t> device_log_evicted{0};

namespace {

constexpr std::string_view kDeviceLogTarget = log::target::kTelemetryQueue;

struct Environment {
    std::mutex mutex;
    bool installed = false;
    // Weak: this process-wide record must not keep a pool (and its reaper
    // thread) alive after its owner has let it go.
    std::weak_ptr<db::DbPool> pool;
    std::string version;
};

Environment& environment() {
    static Environment* env = new Environment();
    return *env;
}

std::atomic<bool> g_local_mode{false};

}  // namespace

std::string_view level_name(DeviceLogLevel level) {
    switch (level) {
        case DeviceLogLevel::trace: return "trace";
        case DeviceLogLevel::debug: return "debug";
        case DeviceLogLevel::info: return "info";
        case DeviceLogLevel::warn: return "warn";
        case DeviceLogLevel::error: return "error";
        case DeviceLogLevel::panic: return "panic";
    }
    return "info";
}

namespace {

// The rows of one list, in order, on the writer connection: each a row of
// the ring, which is trimmed back to its newest rows past the high-water
// mark. A row that fails is skipped with a warning.
std::size_t enqueue_on(db::Connection& conn, std::span<const DeviceLogRow> rows) {
    std::size_t written = 0;
    for (const DeviceLogRow& row : rows) {
        auto inserted = conn.execute(
            "INSERT INTO device_log_queue (logged_at, level, message, count) VALUES (?, ?, ?, ?)", row.logged_at,
            level_name(row.level), row.message, row.count);
        if (!inserted) {
            log::warn(kDeviceLogTarget, "device log enqueue failed: {}", inserted.error().text());
            continue;
        }
        if (device_log_queue_len.load() < 0) {
            if (auto n = conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM device_log_queue")) {
                device_log_queue_len.store(*n);
            }
            ++written;
            continue;
        }
        if (device_log_queue_len.fetch_add(1) + 1 > kQueueHighWater) {
            auto keep_from = conn.query_one<std::int64_t>(
                "SELECT id FROM device_log_queue ORDER BY id DESC LIMIT 1 OFFSET ?", kQueueKeep - 1);
            if (!keep_from) {
                log::warn(kDeviceLogTarget, "device log enqueue failed: {}", keep_from.error().text());
                continue;
            }
            if (*keep_from) {
                auto deleted = conn.execute("DELETE FROM device_log_queue WHERE id < ?", **keep_from);
                if (!deleted) {
                    log::warn(kDeviceLogTarget, "device log enqueue failed: {}", deleted.error().text());
                    continue;
                }
                if (*deleted > 0) {
                    device_log_queue_len.fetch_sub(*deleted);
                    device_log_evicted.fetch_add(*deleted);
                }
            }
        }
        ++written;
    }
    return written;
}

}  // namespace

std::size_t enqueue_device_log(db::DbPool& pool, std::span<const DeviceLogRow> rows) {
    if (rows.empty()) return 0;
    // One write for the whole list: a flood of lines costs the tills one
    // turn of the writer, not one per line.
    auto written = db::run_in_transaction(pool, [&](db::Connection& conn) -> std::expected<std::size_t, db::DbError> {
        return enqueue_on(conn, rows);
    });
    if (!written) {
        log::warn(kDeviceLogTarget, "device log enqueue failed: {}", written.error().text());
        return 0;
    }
    return *written;
}

std::expected<std::vector<QueuedDeviceLogRow>, db::DbError> read_device_log_batch(db::DbPool& pool,
                                                                                  std::int64_t limit) {
    return pool.query_all<QueuedDeviceLogRow>(
        "SELECT id, logged_at, level, message, count FROM device_log_queue ORDER BY id ASC LIMIT ?", limit);
}

std::expected<std::int64_t, db::DbError> delete_device_log_range(db::DbPool& pool, std::int64_t first,
                                                                 std::int64_t last) {
    return db::run_in_transaction(pool, [&](db::Connection& conn) -> std::expected<std::int64_t, db::DbError> {
        return conn.execute("DELETE FROM device_log_queue WHERE id >= ? AND id <= ?", first, last);
    });
}

std::expected<std::int64_t, db::DbError> count_device_log_queue(db::DbPool& pool) {
    auto n = pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM device_log_queue");
    if (!n) return std::unexpected(std::move(n.error()));
    device_log_queue_len.store(*n);
    return *n;
}

void set_device_log_environment(const std::shared_ptr<db::DbPool>& pool, const std::filesystem::path& log_folder,
                                const std::optional<std::string>& app_mode, std::string version) {
    Environment& env = environment();
    {
        std::lock_guard lock(env.mutex);
        // Once per process; a sink whose pool has gone (a server that was
        // stopped, in tests) is no sink, and the next server installs its own.
        if (env.installed && !env.pool.expired()) return;
        env.installed = true;
        env.pool = pool;
        env.version = std::move(version);
    }
    set_panic_folder(log_folder);
    set_device_log_local_mode(app_mode && *app_mode == "local");
}

std::shared_ptr<db::DbPool> device_log_sink_pool() {
    Environment& env = environment();
    std::lock_guard lock(env.mutex);
    return env.pool.lock();
}

std::optional<std::string> device_log_app_version() {
    Environment& env = environment();
    std::lock_guard lock(env.mutex);
    if (!env.installed) return std::nullopt;
    return env.version;
}

void set_device_log_local_mode(bool local) { g_local_mode.store(local); }
bool device_log_local_mode() { return g_local_mode.load(); }

}  // namespace plivon::telemetry
