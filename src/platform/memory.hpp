#pragma once
// How the process's heap gives memory back.
//
// glibc's malloc gives a thread that finds the arenas in use a new arena, up
// to eight per core: on a 16-core machine the server's fifty-odd threads (the
// HTTP workers, the blocking pool, the database and log threads) end up with
// some seventy heaps, each keeping what was freed in it for later. Under a
// long mixed load the process then holds four times the memory it uses, and
// keeps it when the load stops. The server caps the arenas at start and
// hands free memory back now and then.

#include <chrono>
#include <cstdint>

namespace plivon::platform {

// The arena count the server runs with. Threads keep a small cache of their
// own in front of the arenas, so a few arenas serve many threads.
inline constexpr int kMallocArenas = 4;

// How often the server hands free heap memory back (a periodic task of the
// start-up code calls trim_malloc).
inline constexpr std::chrono::milliseconds kMallocTrimPeriod{30'000};

// Caps the number of malloc arenas, unless MALLOC_ARENA_MAX or GLIBC_TUNABLES
// in the environment say otherwise. Call it before the second thread starts:
// glibc fixes the cap when it first makes a second arena.
void limit_malloc_arenas(int arenas = kMallocArenas);

// Hands the free memory of every arena back to the system (the top of each
// heap and the free pages inside it) and counts the call.
void trim_malloc();
// Calls of trim_malloc in this process.
std::uint64_t malloc_trims();

}  // namespace plivon::platform
