#pragma once
// Device-log capture: which log lines enter the device log, with repeats
// of one text collapsed over a 30-minute window into one row now and one
// follow-up row carrying the number of repeats when the window closes.
//
// Capture never fails towards its caller and may be called from any thread.
// Rows go to a writer thread of this module, so the logging thread never
// waits on the database.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/redact.hpp"
#include "telemetry/device_log.hpp"

namespace plivon::telemetry {

using MonotonicInstant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kDedupWindow{1800};
inline constexpr std::size_t kDedupCapacity = 512;

struct DeviceLogDedupEntry {
    std::string logged_at;  // of the latest occurrence
    std::string message;
    MonotonicInstant window_start;
    std::uint64_t count = 1;  // occurrences in the current window
    DeviceLogLevel level = DeviceLogLevel::info;  // of the occurrence that opened it
};
using DeviceLogDedup = std::unordered_map<std::uint64_t, DeviceLogDedupEntry>;

// The key of a text: SipHash-1-3 with both keys 0 over its bytes followed
// by one 0xFF byte. Texts with equal keys count as one line.
std::uint64_t device_log_key(std::string_view text);
// SipHash-c-d of `data` with the 128-bit key (k0, k1).
std::uint64_t siphash(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);

// The rows one occurrence yields: none for a repeat inside the window; else
// a closed window's follow-up row (when it had repeats) and the new line's
// row, after making room when the table is full.
std::vector<DeviceLogRow> dedup_device_log(DeviceLogDedup& table, std::string text, DeviceLogLevel level,
                                           MonotonicInstant now, std::string logged_at);
// Removes the entries whose window has run out; those with repeats yield
// their follow-up rows.
std::vector<DeviceLogRow> sweep_device_log_repeats(DeviceLogDedup& table, MonotonicInstant now);

// The process's table, locked for as long as this lives.
struct LockedDeviceLogDedup {
    std::unique_lock<std::mutex> lock;
    DeviceLogDedup& table;
};
LockedDeviceLogDedup lock_device_log_dedup();

// Offers one line to the device log: kept when its level reaches the
// threshold, the program is not in local mode, the calling thread is not
// the drain's upload and the sink is installed; scrubbed and capped first.
void capture_device_log(std::string_view text, DeviceLogLevel level);
// The same for a line whose secrets are out already (one that also went to
// the log file or the sync log): the rest of the scrubbing only.
void capture_device_log(const base::Redacted& text, DeviceLogLevel level);

// While one lives, lines logged on this thread are not captured: what the
// drain's upload logs must not feed the queue it drains.
class DeviceLogDrainScope {
public:
    DeviceLogDrainScope();
    ~DeviceLogDrainScope();
    DeviceLogDrainScope(const DeviceLogDrainScope&) = delete;
    DeviceLogDrainScope& operator=(const DeviceLogDrainScope&) = delete;

private:
    bool outer_;
};

// Hands rows to the writer thread, which queues them in the sink's
// database in order. At most kWriterBacklog rows wait; the oldest beyond
// that are dropped and counted as evicted, as the ring itself would.
void submit_device_log_rows(std::vector<DeviceLogRow> rows);
inline constexpr std::size_t kWriterBacklog = 2200;
// Waits until every row handed to the writer so far has been written (or
// dropped); for the drain and tests.
void flush_device_log_writer();
// Writes every row handed to the writer so far, then ends its thread and
// joins it. Rows handed over later start a new thread. The server's stop
// calls it before its pool closes, and the program once more as it ends.
void stop_device_log_writer();
// The writer thread's name.
inline constexpr const char* kWriterThreadName = "device-log";

}  // namespace plivon::telemetry
