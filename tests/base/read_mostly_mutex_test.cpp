// The read-mostly lock: readers share it, a writer has it alone, and a
// writer that waits for the readers inside keeps new ones out until it is
// done.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/read_mostly_mutex.hpp"
#include "support/wait.hpp"

namespace plivon::base {
namespace {

// Writers move two counters in two steps; a reader that ever sees them apart
// got in beside a writer, and a total short of every write lost one to
// another writer. More threads than slots, so some share a slot.
TEST(ReadMostlyMutex, WritersHaveItAloneAndReadersSeeOnlyWholeWrites) {
    ReadMostlyMutex mu;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::atomic<bool> torn{false};
    std::atomic<int> readers_shared{0};
    std::atomic<int> most_readers_at_once{0};
    constexpr int kWriters = 4;
    constexpr int kReaders = 20;
    constexpr int kWrites = 400;
    std::atomic<int> writers_left{kWriters};
    // Readers go on until two were seen inside together (or a long while).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);

    std::vector<std::thread> threads;
    threads.reserve(kWriters + kReaders);
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < kWrites; ++i) {
                const std::unique_lock lock(mu);
                ++first;
                std::this_thread::yield();
                ++second;
            }
            writers_left.fetch_sub(1);
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            do {
                const std::shared_lock lock(mu);
                const int inside = readers_shared.fetch_add(1) + 1;
                int most = most_readers_at_once.load();
                while (inside > most && !most_readers_at_once.compare_exchange_weak(most, inside)) {
                }
                if (first != second) torn.store(true);
                std::this_thread::yield();
                if (first != second) torn.store(true);
                readers_shared.fetch_sub(1);
            } while (writers_left.load() > 0 ||
                     (most_readers_at_once.load() < 2 && std::chrono::steady_clock::now() < give_up));
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_FALSE(torn.load());
    EXPECT_EQ(first, std::uint64_t{kWriters} * kWrites);
    EXPECT_EQ(second, first);
    // Shared means shared: readers were inside together at some point.
    EXPECT_GT(most_readers_at_once.load(), 1);
}

TEST(ReadMostlyMutex, AWaitingWriterKeepsNewReadersOutUntilItIsDone) {
    ReadMostlyMutex mu;
    mu.lock_shared();
    EXPECT_FALSE(mu.try_lock());  // a reader is inside

    std::atomic<bool> writing{false};
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        const std::unique_lock lock(mu);
        writing.store(true);
        wrote.store(true);
    });
    // The writer waits for the reader inside; meanwhile no reader gets in,
    // not even one on a thread that holds it already.
    ASSERT_TRUE(test::wait_until([&] {
        if (!mu.try_lock_shared()) return true;
        mu.unlock_shared();
        return false;
    }));
    std::atomic<bool> other_refused{false};
    std::thread([&] { other_refused.store(!mu.try_lock_shared()); }).join();
    EXPECT_TRUE(other_refused.load());
    EXPECT_FALSE(writing.load());

    mu.unlock_shared();
    writer.join();
    EXPECT_TRUE(wrote.load());
    // Done: readers are let in again, more than one at a time.
    ASSERT_TRUE(mu.try_lock_shared());
    std::atomic<bool> other_in{false};
    std::thread([&] {
        other_in.store(mu.try_lock_shared());
        if (other_in.load()) mu.unlock_shared();
    }).join();
    EXPECT_TRUE(other_in.load());
    EXPECT_FALSE(mu.try_lock());
    mu.unlock_shared();
    ASSERT_TRUE(mu.try_lock());
    EXPECT_FALSE(mu.try_lock_shared());
    mu.unlock();
}

}  // namespace
}  // namespace plivon::base
