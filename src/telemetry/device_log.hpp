#pragma once
// The device log: the server's own diagnostics for the cloud, queued in
// `device_log_queue` (a ring of about 2000 rows) until the drain ships them.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "db/pool.hpp"

namespace plivon::telemetry {

enum class DeviceLogLevel : std::uint8_t { trace, debug, info, warn, error, panic };
std::string_view level_name(DeviceLogLevel level);

struct DeviceLogRow {
    std::string message;
    std::string logged_at;  // "%Y-%m-%dT%H:%M:%S%.3fZ", taken when logged
    std::int64_t count = 1;
    DeviceLogLevel level = DeviceLogLevel::info;
};

inline constexpr std::int64_t kQueueHighWater = 2200;
inline constexpr std::int64_t kQueueKeep = 2000;

// Rows believed to be in the queue; -1 until known.
extern std::atomic<std::int64_t> device_log_queue_len;
// Rows trimmed from the ring and not yet reported by the drain.
extern std::atomic<std::int64_t> device_log_evicted;

// Inserts the rows in order and keeps the ring bounded. Returns the number
// of rows written; each failure is a warning in the log file.
std::size_t enqueue_device_log(db::DbPool& pool, std::span<const DeviceLogRow> rows);
inline bool enqueue_device_log(db::DbPool& pool, const DeviceLogRow& row) {
    return enqueue_device_log(pool, std::span<const DeviceLogRow>(&row, 1)) == 1;
}

// One queued row as the drain ships it.
struct QueuedDeviceLogRow {
    std::int64_t id = 0;
    std::string logged_at;
    std::string level;
    std::string message;
    std::int64_t count = 1;
};
BOOST_DESCRIBE_STRUCT(QueuedDeviceLogRow, (), (id, logged_at, level, message, count))
// The oldest `limit` rows, in ascending id order.
std::expected<std::vector<QueuedDeviceLogRow>, db::DbError> read_device_log_batch(db::DbPool& pool, std::int64_t limit);
// Deletes the rows whose ids lie in [first, last] (rows the ring trimmed
// meanwhile are simply not counted) and returns how many went. Rows queued
// meanwhile have larger ids and stay.
std::expected<std::int64_t, db::DbError> delete_device_log_range(db::DbPool& pool, std::int64_t first,
                                                                 std::int64_t last);

// Counts the queue and stores the count in device_log_queue_len.
std::expected<std::int64_t, db::DbError> count_device_log_queue(db::DbPool& pool);

// Records, once per process, where the device-log sink writes (the panic
// file follows it), whether the till runs without a cloud (app mode "local":
// nothing is captured or uploaded) and the version the upload reports.
void set_device_log_environment(const std::shared_ptr<db::DbPool>& pool, const std::filesystem::path& log_folder,
                                const std::optional<std::string>& app_mode, std::string version);
// The sink's pool while it lives (null before the install or after the pool
// is gone), and the version the upload reports (none before the install).
std::shared_ptr<db::DbPool> device_log_sink_pool();
std::optional<std::string> device_log_app_version();
// The set-app-mode command keeps the local flag current.
void set_device_log_local_mode(bool local);
bool device_log_local_mode();

}  // namespace plivon::telemetry
