// The menu's entries under their byte budget: what a trim leaves at the
// bound, the least recently used going first, and a running total that is
// always the sum of what is kept.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "areas/catalogue/budgeted_entries.hpp"

namespace plivon::catalogue_test {
namespace {

struct Sized {
    explicit Sized(std::size_t n) : size(n) {}
    std::atomic<std::size_t> size;
    std::size_t bytes() const { return size.load(); }
};

using Entries = catalogue::BudgetedEntries<Sized>;

std::shared_ptr<Sized> sized(std::size_t n) { return std::make_shared<Sized>(n); }

// Each key is one byte, so an entry of n counts n + 1.
TEST(BudgetedEntries, ATrimLeavesWhatFitsTheBoundToTheByte) {
    struct Case {
        std::string name;
        std::size_t budget;
        std::vector<std::size_t> sizes;  // put as keys "a", "b", ... in order
        std::string left;                // the keys kept, in put order
    };
    const Case cases[] = {
        {"all fit exactly", 30, {9, 9, 9}, "abc"},
        {"one byte over drops the oldest", 29, {9, 9, 9}, "bc"},
        {"the oldest two go for a large one", 29, {4, 4, 4, 19}, "cd"},
        {"the newest stays alone even when over", 5, {3, 3, 40}, "c"},
        {"an empty budget keeps the newest", 0, {1, 1}, "b"},
    };
    for (const Case& c : cases) {
        Entries entries(c.budget);
        std::string key = "a";
        for (const std::size_t n : c.sizes) {
            entries.put(key, sized(n));
            ++key[0];
        }
        std::string left;
        std::size_t kept_bytes = 0;
        for (char k = 'a'; k < key[0]; ++k) {
            if (!entries.find(std::string(1, k))) continue;
            left += k;
            kept_bytes += c.sizes[static_cast<std::size_t>(k - 'a')] + 1;
        }
        EXPECT_EQ(left, c.left) << c.name;
        EXPECT_EQ(entries.bytes(), kept_bytes) << c.name;
        EXPECT_EQ(entries.recount(), kept_bytes) << c.name;
    }
}

TEST(BudgetedEntries, ALookUpOrAResizeDecidesWhatGoesFirst) {
    Entries entries(30);
    const auto e = sized(9);
    entries.put("a", sized(9));
    entries.put("b", e);
    entries.put("c", sized(9));
    // "a" is used again: "b" is now the least recently used.
    ASSERT_TRUE(entries.find("a"));
    entries.put("d", sized(4));
    EXPECT_TRUE(entries.find("a"));
    EXPECT_FALSE(entries.find("b"));
    EXPECT_EQ(entries.bytes(), 10u + 10u + 5u);

    // An entry that grows is counted at its new size once reported, and the
    // oldest make room for it.
    entries.put("e", sized(1));  // a, c, d, e: 27 bytes
    const auto grown = entries.find("c");
    ASSERT_TRUE(grown);
    grown->size = 19;
    EXPECT_EQ(entries.bytes(), 27u) << "counted before it was reported";
    entries.resized("c", *grown);
    // a (10), d (5), e (2) were used before c's look-up: a and d go.
    EXPECT_FALSE(entries.find("a"));
    EXPECT_FALSE(entries.find("d"));
    EXPECT_TRUE(entries.find("c"));
    EXPECT_TRUE(entries.find("e"));
    EXPECT_EQ(entries.bytes(), 20u + 2u);
    EXPECT_EQ(entries.bytes(), entries.recount());

    // A report for an entry no longer kept under its key changes nothing.
    e->size = 1000;
    entries.resized("b", *e);
    entries.put("c", sized(2));
    grown->size = 500;
    entries.resized("c", *grown);
    EXPECT_EQ(entries.bytes(), 3u + 2u);
    EXPECT_EQ(entries.bytes(), entries.recount());
}

// Random puts, look-ups, resizes and budgets against a plain list kept in
// order of use: the same entries are kept, and the total is their sum.
TEST(BudgetedEntries, ARandomRunKeepsWhatALeastRecentlyUsedListKeeps) {
    struct Model {
        std::list<std::pair<std::string, std::shared_ptr<Sized>>> order;  // front: least recently used
        std::size_t budget = 200;
        std::size_t total() const {
            std::size_t n = 0;
            for (const auto& [k, e] : order) n += k.size() + e->bytes();
            return n;
        }
        auto at(const std::string& key) {
            for (auto it = order.begin(); it != order.end(); ++it) {
                if (it->first == key) return it;
            }
            return order.end();
        }
        void use(const std::string& key) {
            if (auto it = at(key); it != order.end()) order.splice(order.end(), order, it);
        }
        void trim() {
            while (total() > budget && order.size() > 1) order.pop_front();
        }
    };
    std::mt19937 random(65);
    for (int run = 0; run < 20; ++run) {
        Model model;
        Entries entries(model.budget);
        for (int step = 0; step < 400; ++step) {
            const std::string key = "k" + std::to_string(random() % 12);
            switch (random() % 6) {
                case 0:
                case 1: {
                    auto e = sized(random() % 60);
                    if (auto it = model.at(key); it != model.order.end()) model.order.erase(it);
                    model.order.emplace_back(key, e);
                    model.trim();
                    entries.put(key, e);
                    break;
                }
                case 2:
                case 3: {
                    const bool kept = model.at(key) != model.order.end();
                    model.use(key);
                    EXPECT_EQ(entries.find(key) != nullptr, kept) << "step " << step << " " << key;
                    break;
                }
                case 4: {
                    auto it = model.at(key);
                    if (it == model.order.end()) break;
                    // Held here: the model's trim may drop it.
                    const std::shared_ptr<Sized> e = it->second;
                    e->size = random() % 90;
                    model.trim();
                    entries.resized(key, *e);
                    break;
                }
                default: {
                    model.budget = 40 + random() % 300;
                    model.trim();
                    entries.set_budget(model.budget);
                }
            }
            ASSERT_EQ(entries.size(), model.order.size()) << "run " << run << " step " << step;
            ASSERT_EQ(entries.bytes(), model.total()) << "run " << run << " step " << step;
            ASSERT_EQ(entries.bytes(), entries.recount());
        }
        for (const auto& [k, e] : model.order) EXPECT_EQ(entries.find(k), e) << k;
    }
}

// Entries replaced again and again without a trim leave no trail: the order
// stays within a bound of the entries.
TEST(BudgetedEntries, TheOrderStaysBoundedByTheEntries) {
    Entries entries(std::size_t{1} << 30);
    for (int i = 0; i < 10'000; ++i) entries.put("k" + std::to_string(i % 8), sized(10));
    EXPECT_EQ(entries.size(), 8u);
    EXPECT_LE(entries.order_size(), 2 * 8u + 64u + 1u);
    entries.clear();
    EXPECT_EQ(entries.bytes(), 0u);
    EXPECT_EQ(entries.order_size(), 0u);
}

// Look-ups on many threads beside puts and resizes (for the sanitizers):
// the total stays the sum.
TEST(BudgetedEntries, LookUpsBesidePutsKeepTheTotal) {
    Entries entries(500);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    readers.reserve(4);
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            std::uint64_t n = static_cast<std::uint64_t>(r);
            while (!stop.load()) {
                (void)entries.find("k" + std::to_string(n++ % 16));
                std::this_thread::yield();
            }
        });
    }
    for (int i = 0; i < 2'000; ++i) {
        const std::string key = "k" + std::to_string(i % 16);
        if (i % 3 == 0) {
            if (auto e = entries.find(key)) {
                e->size = static_cast<std::size_t>(i % 70);
                entries.resized(key, *e);
                continue;
            }
        }
        entries.put(key, sized(static_cast<std::size_t>(i % 50)));
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(entries.bytes(), entries.recount());
    EXPECT_LE(entries.bytes(), 500u);
}

}  // namespace
}  // namespace plivon::catalogue_test
