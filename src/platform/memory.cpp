#include "platform/memory.hpp"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace plivon::platform {
namespace {

std::atomic<std::uint64_t> g_trims{0};

}  // namespace

void limit_malloc_arenas(int arenas) {
    if (std::getenv("MALLOC_ARENA_MAX")) return;
    if (const char* tunables = std::getenv("GLIBC_TUNABLES"); tunables && std::strstr(tunables, "arena_max")) return;
    (void)mallopt(M_ARENA_MAX, arenas);
}

void trim_malloc() {
    (void)malloc_trim(0);
    g_trims.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t malloc_trims() { return g_trims.load(std::memory_order_relaxed); }

MallocTrimmer::MallocTrimmer(std::chrono::milliseconds period) : period_(period), thread_([this] { run(); }) {
    pthread_setname_np(thread_.native_handle(), "plivon-trim");
}

MallocTrimmer::~MallocTrimmer() { stop(); }

void MallocTrimmer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void MallocTrimmer::run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
        lock.unlock();
        trim_malloc();
        lock.lock();
    }
}

}  // namespace plivon::platform
