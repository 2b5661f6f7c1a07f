#pragma once
// The threads of this process, by the name each was given.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace plivon::test {

// Whether a thread of this process carries the name (as pthread_setname_np
// gave it, at most 15 characters).
inline bool thread_named(std::string_view name) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

}  // namespace plivon::test
