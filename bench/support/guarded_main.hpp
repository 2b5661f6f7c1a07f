#pragma once
// A benchmark's main: runs its body and turns what it throws into a line on
// stderr, named after the program, and a failed run.

#include <cstdio>
#include <exception>

namespace plivon::bench {

inline int guarded_main(const char* name, int (*body)(int, char**), int argc, char** argv) {
    try {
        return body(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
}

}  // namespace plivon::bench
