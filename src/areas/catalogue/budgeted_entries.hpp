#pragma once
// Entries kept by key under a byte budget, the least recently used going
// first once the budget is passed.
//
//   BudgetedEntries<Entry> entries;         // Entry: std::size_t bytes() const
//   entries.put(key, entry);                // trims to the budget
//   if (auto e = entries.find(key)) ...     // marks it used
//   entries.resized(key, *e);               // after its bytes changed
//
// A look-up takes the map's lock shared (every till's poll comes here) and
// marks its entry used with a tick; only a new entry, a change of an entry's
// size or of the budget takes the lock alone. What the entries hold together
// is a running total, each entry counted at the size it had when it came or
// was last reported resized (an entry's key counts too), so nothing is summed
// on the way. The order of their use is a heap of ticks put right lazily: a
// tick that a look-up has since moved on is pushed again, with the new tick,
// when it comes to the top, so the entry trimmed is always the one used
// longest ago, and a trim costs a logarithm per entry it looks at.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/read_mostly_mutex.hpp"

namespace plivon::catalogue {

template <class Entry>
class BudgetedEntries {
public:
    explicit BudgetedEntries(std::size_t budget) : budget_(budget) {}
    BudgetedEntries(const BudgetedEntries&) = delete;
    BudgetedEntries& operator=(const BudgetedEntries&) = delete;

    // The entry of `key`, marked as used now; null when none is kept.
    std::shared_ptr<Entry> find(const std::string& key) {
        std::shared_lock lock(mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) return nullptr;
        // Already the last one used: a new tick would change no order, and
        // leaving the count alone spares every core's poll a write to it.
        std::atomic<std::uint64_t>& used = it->second.used;
        if (used.load(std::memory_order_relaxed) != ticks_.load(std::memory_order_relaxed)) {
            used.store(next_tick(), std::memory_order_relaxed);
        }
        return it->second.entry;
    }

    // Keeps `entry` under `key` (in place of what was kept there), then
    // trims the others to the budget.
    void put(const std::string& key, const std::shared_ptr<Entry>& entry) {
        std::unique_lock lock(mutex_);
        if (auto it = map_.find(key); it != map_.end()) erase_locked(it);
        const std::uint64_t tick = next_tick();
        const std::uint64_t id = ++ids_;
        const auto it = map_.try_emplace(key, entry, tick, id).first;
        it->second.counted = it->second.entry->bytes() + key.size();
        total_ += it->second.counted;
        order_.push_back(Use{tick, id, key});
        std::push_heap(order_.begin(), order_.end(), Use::later);
        trim_locked();
        // Entries replaced or cleared leave their ticks in the heap until
        // they come to the top: rebuilt before they outnumber the entries.
        if (order_.size() > 2 * map_.size() + kSpareUses) rebuild_order_locked();
    }

    // `entry`, kept under `key`, changed its size: counted anew, and the
    // others trimmed to the budget. Nothing when another entry is kept
    // there now (or none).
    void resized(const std::string& key, const Entry& entry) {
        std::unique_lock lock(mutex_);
        auto it = map_.find(key);
        if (it == map_.end() || it->second.entry.get() != &entry) return;
        const std::size_t now = entry.bytes() + key.size();
        total_ = total_ - it->second.counted + now;
        it->second.counted = now;
        trim_locked();
    }

    void set_budget(std::size_t bytes) {
        std::unique_lock lock(mutex_);
        budget_ = bytes;
        trim_locked();
    }

    void clear() {
        std::unique_lock lock(mutex_);
        map_.clear();
        order_.clear();
        total_ = 0;
    }

    std::size_t size() const {
        std::shared_lock lock(mutex_);
        return map_.size();
    }
    // The running total.
    std::size_t bytes() const {
        std::shared_lock lock(mutex_);
        return total_;
    }
    // The same summed afresh from every entry's size now (for tests: it
    // equals bytes() once every change of size has been reported).
    std::size_t recount() const {
        std::shared_lock lock(mutex_);
        std::size_t n = 0;
        for (const auto& [key, slot] : map_) n += slot.entry->bytes() + key.size();
        return n;
    }
    // The ticks in the order's heap (for tests: bounded by the entries).
    std::size_t order_size() const {
        std::shared_lock lock(mutex_);
        return order_.size();
    }

private:
    // What the heap may hold beyond twice the entries before it is rebuilt.
    static constexpr std::size_t kSpareUses = 64;

    struct Slot {
        Slot(std::shared_ptr<Entry> e, std::uint64_t at, std::uint64_t slot_id)
            : entry(std::move(e)), used(at), id(slot_id) {}
        std::shared_ptr<Entry> entry;
        std::atomic<std::uint64_t> used;  // the tick of its last look-up (or its put)
        std::uint64_t id;                 // tells it from an entry kept earlier under the same key
        std::size_t counted = 0;          // what it adds to the total
    };
    // An entry's tick as the heap knows it (its last use may be later).
    struct Use {
        std::uint64_t tick;
        std::uint64_t id;
        std::string key;
        // The heap's order: the smallest tick on top.
        static bool later(const Use& a, const Use& b) { return a.tick > b.tick; }
    };
    using Map = std::unordered_map<std::string, Slot>;

    std::uint64_t next_tick() { return ticks_.fetch_add(1, std::memory_order_relaxed) + 1; }

    void erase_locked(typename Map::iterator it) {
        total_ -= it->second.counted;
        map_.erase(it);
    }

    // Drops the least recently used entries until the rest fit (the newest
    // one stays even when it alone is over: it is being answered with).
    void trim_locked() {
        while (total_ > budget_ && map_.size() > 1 && !order_.empty()) {
            std::pop_heap(order_.begin(), order_.end(), Use::later);
            Use& top = order_.back();
            auto it = map_.find(top.key);
            if (it == map_.end() || it->second.id != top.id) {
                order_.pop_back();  // replaced or cleared since
                continue;
            }
            const std::uint64_t used = it->second.used.load(std::memory_order_relaxed);
            if (used != top.tick) {
                // Looked up since: back in with its last use. No look-up
                // runs while the lock is held alone, so each entry comes
                // back at most once in a trim.
                top.tick = used;
                std::push_heap(order_.begin(), order_.end(), Use::later);
                continue;
            }
            order_.pop_back();
            erase_locked(it);
        }
    }

    void rebuild_order_locked() {
        order_.clear();
        order_.reserve(map_.size());
        for (const auto& [key, slot] : map_) {
            order_.push_back(Use{slot.used.load(std::memory_order_relaxed), slot.id, key});
        }
        std::make_heap(order_.begin(), order_.end(), Use::later);
    }

    mutable base::ReadMostlyMutex mutex_;
    Map map_;
    std::vector<Use> order_;  // a heap by Use::later
    std::atomic<std::uint64_t> ticks_{0};
    std::uint64_t ids_ = 0;
    std::size_t total_ = 0;
    std::size_t budget_;
};

}  // namespace plivon::catalogue
