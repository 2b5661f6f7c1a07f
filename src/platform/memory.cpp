#include "platform/memory.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

}  // namespace plivon::platform
