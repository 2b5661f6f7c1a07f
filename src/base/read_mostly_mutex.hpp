#pragma once
// A reader-writer lock for what every request reads and a rare write
// changes: the kept values, their commit counts, the verified tokens, the
// menu's and the stock's kept replies.
//
// A std::shared_mutex counts its readers in one word, so every shared lock
// and unlock is a write to that word, and with a till's poll on each core
// those writes pass the word's cache line from core to core on every
// request. Here a reader counts itself in one of several padded slots (the
// one its thread was given), which stays in its own core's cache; a writer
// raises a flag and then waits until every slot has drained. Readers back
// off while the flag is up, so writers are not starved. The writer's side
// costs a look at every slot, which is why it is for data written rarely.
//
// Meets the SharedMutex requirements as std::shared_lock and
// std::unique_lock use them: a thread unlocks what it locked (its slot is
// its own). Not recursive on either side: a thread that holds it shared and
// asks for it shared again waits for a writer that waits for it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace plivon::base {

class ReadMostlyMutex {
public:
    ReadMostlyMutex() = default;
    ReadMostlyMutex(const ReadMostlyMutex&) = delete;
    ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

    void lock_shared() {
        Slot& slot = slots_[slot_of_this_thread()];
        for (;;) {
            // The count first, then the flag; the writer raises the flag and
            // then reads the counts. Sequentially consistent on both sides,
            // so at least one of the two sees the other.
            slot.readers.fetch_add(1, std::memory_order_seq_cst);
            if (!writing_.load(std::memory_order_seq_cst)) return;
            slot.readers.fetch_sub(1, std::memory_order_release);
            // Wait for the writer without spinning: it holds write_ all along.
            const std::lock_guard wait(write_);
        }
    }

    bool try_lock_shared() {
        Slot& slot = slots_[slot_of_this_thread()];
        slot.readers.fetch_add(1, std::memory_order_seq_cst);
        if (!writing_.load(std::memory_order_seq_cst)) return true;
        slot.readers.fetch_sub(1, std::memory_order_release);
        return false;
    }

    void unlock_shared() { slots_[slot_of_this_thread()].readers.fetch_sub(1, std::memory_order_release); }

    void lock() {
        write_.lock();
        writing_.store(true, std::memory_order_seq_cst);
        for (Slot& slot : slots_) drain(slot);
    }

    bool try_lock() {
        if (!write_.try_lock()) return false;
        writing_.store(true, std::memory_order_seq_cst);
        for (Slot& slot : slots_) {
            if (slot.readers.load(std::memory_order_seq_cst) != 0) {
                writing_.store(false, std::memory_order_release);
                write_.unlock();
                return false;
            }
        }
        return true;
    }

    void unlock() {
        writing_.store(false, std::memory_order_release);
        write_.unlock();
    }

private:
    static constexpr std::size_t kSlots = 16;

    struct alignas(64) Slot {
        std::atomic<std::uint32_t> readers{0};
    };

    // Threads are dealt slots in turn as they first lock any of these; two
    // threads that share a slot only share its cache line.
    static std::size_t slot_of_this_thread() noexcept {
        static std::atomic<std::size_t> dealt{0};
        thread_local const std::size_t slot = dealt.fetch_add(1, std::memory_order_relaxed) % kSlots;
        return slot;
    }

    // Readers hold it for a look-up: spin a little, then give the core
    // away, then sleep in short steps (a reader that was preempted).
    static void drain(const Slot& slot) {
        for (int round = 0; slot.readers.load(std::memory_order_seq_cst) != 0; ++round) {
            if (round < 64) continue;
            if (round < 1024) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }

    std::array<Slot, kSlots> slots_{};
    std::atomic<bool> writing_{false};
    std::mutex write_;
};

}  // namespace plivon::base
