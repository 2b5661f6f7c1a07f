#include "telemetry/capture.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/redact.hpp"
#include "base/time_format.hpp"
#include "telemetry/device_log.hpp"
#include "telemetry/level.hpp"
#include "telemetry/scrub.hpp"

namespace plivon::telemetry {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void compress(std::uint64_t m, int rounds) {
        v3 ^= m;
        for (int r = 0; r < rounds; ++r) round();
        v0 ^= m;
    }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return m;
}

DeviceLogRow follow_up_row(const DeviceLogDedupEntry& e) {
    return DeviceLogRow{e.message, e.logged_at, static_cast<std::int64_t>(e.count - 1), e.level};
}

// The window has run out unless `now` lies before its start (a clock that
// cannot be measured against counts as inside).
bool window_over(const DeviceLogDedupEntry& e, MonotonicInstant now) {
    return now >= e.window_start && now - e.window_start >= kDedupWindow;
}

thread_local bool t_in_drain_scope = false;

// The writer thread and the rows waiting for it. Never destroyed: capture
// may run from any thread until the process ends. It owns its thread, which
// starts with the first rows and ends (its rows written) when stopped.
class Writer {
public:
    void submit(std::vector<DeviceLogRow> rows) {
        {
            std::lock_guard lock(mu_);
            // While a stop waits for the thread to end, the rows wait for it
            // too: they go with the next thread, after that thread's rows.
            if (!thread_.joinable() && stops_ == 0) start_locked();
            for (auto& row : rows) pending_.push_back(std::move(row));
            std::int64_t dropped = 0;
            while (pending_.size() > kWriterBacklog) {
                pending_.pop_front();
                ++dropped;
            }
            if (dropped > 0) device_log_evicted.fetch_add(dropped);
            ++submitted_;
        }
        cv_.notify_all();
    }

    void flush() {
        std::unique_lock lock(mu_);
        const std::uint64_t target = submitted_;
        cv_.wait(lock, [&] { return written_ >= target; });
    }

    void stop() {
        std::thread thread;
        {
            std::lock_guard lock(mu_);
            ++stops_;
            thread = std::move(thread_);
            stop_upto_ = generation_;
        }
        cv_.notify_all();
        if (thread.joinable()) thread.join();
        std::lock_guard lock(mu_);
        --stops_;
        if (stops_ == 0 && !thread_.joinable() && written_ < submitted_) start_locked();
    }

private:
    void start_locked() {
        const std::uint64_t generation = ++generation_;
        thread_ = std::thread([this, generation] { run(generation); });
        (void)pthread_setname_np(thread_.native_handle(), kWriterThreadName);
    }

    // Writes batches until a stop covers this thread and nothing is left.
    void run(std::uint64_t generation) {
        for (;;) {
            std::vector<DeviceLogRow> rows;
            std::uint64_t upto = 0;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return !pending_.empty() || written_ < submitted_ || stop_upto_ >= generation; });
                if (pending_.empty() && written_ >= submitted_) return;
                rows.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
                pending_.clear();
                upto = submitted_;
            }
            if (!rows.empty()) {
                if (auto pool = device_log_sink_pool()) enqueue_device_log(*pool, rows);
            }
            {
                std::lock_guard lock(mu_);
                written_ = std::max(written_, upto);
            }
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<DeviceLogRow> pending_;
    std::thread thread_;
    std::uint64_t generation_ = 0;  // of the newest thread started
    std::uint64_t stop_upto_ = 0;   // threads of this generation or older end when idle
    int stops_ = 0;                 // stops waiting for their thread to end
    std::uint64_t submitted_ = 0;   // batches handed over
    std::uint64_t written_ = 0;     // batches written or dropped
};

Writer& writer() {
    static Writer* w = new Writer();
    return *w;
}

struct DedupTable {
    std::mutex mu;
    DeviceLogDedup table;
};

DedupTable& dedup_table() {
    static DedupTable* t = new DedupTable();
    return *t;
}

}  // namespace

std::uint64_t siphash(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) {
    SipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
               0x7465646279746573ULL ^ k1};
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) s.compress(load_le(p + i, 8), c_rounds);
    const std::uint64_t last = (static_cast<std::uint64_t>(n & 0xff) << 56) | load_le(p + i, n - i);
    s.compress(last, c_rounds);
    s.v2 ^= 0xff;
    for (int r = 0; r < d_rounds; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t device_log_key(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size() + 1);
    bytes.append(text);
    bytes.push_back('\xff');
    return siphash(bytes, 0, 0, 1, 3);
}

std::vector<DeviceLogRow> sweep_device_log_repeats(DeviceLogDedup& table, MonotonicInstant now) {
    std::vector<DeviceLogRow> rows;
    for (auto it = table.begin(); it != table.end();) {
        if (!window_over(it->second, now)) {
            ++it;
            continue;
        }
        if (it->second.count >= 2) rows.push_back(follow_up_row(it->second));
        it = table.erase(it);
    }
    return rows;
}

std::vector<DeviceLogRow> dedup_device_log(DeviceLogDedup& table, std::string text, DeviceLogLevel level,
                                           MonotonicInstant now, std::string logged_at) {
    std::vector<DeviceLogRow> rows;
    const std::uint64_t key = device_log_key(text);
    if (auto it = table.find(key); it != table.end()) {
        DeviceLogDedupEntry& e = it->second;
        if (!window_over(e, now)) {
            ++e.count;
            e.logged_at = std::move(logged_at);
            return rows;
        }
        if (e.count >= 2) rows.push_back(follow_up_row(e));
        rows.push_back(DeviceLogRow{text, logged_at, 1, level});
        e = DeviceLogDedupEntry{std::move(logged_at), std::move(text), now, 1, level};
        return rows;
    }
    if (table.size() >= kDedupCapacity) {
        rows = sweep_device_log_repeats(table, now);
        if (table.size() >= kDedupCapacity) {
            auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
                return a.second.window_start < b.second.window_start;
            });
            if (oldest->second.count >= 2) rows.push_back(follow_up_row(oldest->second));
            table.erase(oldest);
        }
    }
    rows.push_back(DeviceLogRow{text, logged_at, 1, level});
    table.emplace(key, DeviceLogDedupEntry{std::move(logged_at), std::move(text), now, 1, level});
    return rows;
}

LockedDeviceLogDedup lock_device_log_dedup() {
    DedupTable& t = dedup_table();
    return LockedDeviceLogDedup{std::unique_lock(t.mu), t.table};
}

namespace {

// Whether a line of this level is offered to the queue now.
bool capture_wanted(DeviceLogLevel level) {
    if (level < effective_device_log_threshold()) return false;
    if (device_log_local_mode()) return false;
    if (t_in_drain_scope) return false;
    return device_log_sink_pool() != nullptr;
}

void capture_scrubbed(std::string message, DeviceLogLevel level) {
    std::vector<DeviceLogRow> rows;
    {
        auto locked = lock_device_log_dedup();
        const auto now = std::chrono::steady_clock::now();
        rows = dedup_device_log(locked.table, std::move(message), level, now,
                                base::format_rfc3339_millis(std::chrono::system_clock::now()));
    }
    if (!rows.empty()) submit_device_log_rows(std::move(rows));
}

}  // namespace

void capture_device_log(std::string_view text, DeviceLogLevel level) {
    if (!capture_wanted(level)) return;
    capture_scrubbed(truncate_log_message(scrub_log_text(text)), level);
}

void capture_device_log(const base::Redacted& text, DeviceLogLevel level) {
    if (!capture_wanted(level)) return;
    capture_scrubbed(truncate_log_message(scrub_log_text(text)), level);
}

DeviceLogDrainScope::DeviceLogDrainScope() : outer_(t_in_drain_scope) { t_in_drain_scope = true; }
DeviceLogDrainScope::~DeviceLogDrainScope() { t_in_drain_scope = outer_; }

void submit_device_log_rows(std::vector<DeviceLogRow> rows) { writer().submit(std::move(rows)); }

void flush_device_log_writer() { writer().flush(); }

void stop_device_log_writer() { writer().stop(); }

}  // namespace plivon::telemetry
