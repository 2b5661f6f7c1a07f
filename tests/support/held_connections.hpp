#pragma once
// Every connection a pool lends, each borrowed by a thread of its own and
// held until release(): what a request that must borrow none meets. And a
// request sent while they are held, waited for until a deadline.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/pool.hpp"

namespace plivon::test {

class HeldConnections {
public:
    explicit HeldConnections(db::DbPool& pool) {
        const std::size_t n = pool.options().max_connections;
        for (std::size_t i = 0; i < n; ++i) {
            threads_.emplace_back([this, &pool] {
                auto conn = pool.acquire();
                std::unique_lock lock(mu_);
                if (conn) ++held_;
                cv_.notify_all();
                cv_.wait(lock, [&] { return released_; });
            });
        }
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ == n; })) {
            ADD_FAILURE() << "only " << held_ << " of " << n << " connections could be held";
        }
    }
    ~HeldConnections() { release(); }
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    void release() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

    // What `call` returns when it returns within `deadline` while the
    // connections are held; none when it does not (the connections are then
    // given back so that it ends).
    template <class Call>
    auto answered(Call&& call, std::chrono::milliseconds deadline = std::chrono::seconds(10))
        -> std::optional<decltype(call())> {
        auto pending = std::async(std::launch::async, std::forward<Call>(call));
        if (pending.wait_for(deadline) == std::future_status::ready) return pending.get();
        release();
        (void)pending.get();
        return std::nullopt;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t held_ = 0;
    bool released_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace plivon::test
