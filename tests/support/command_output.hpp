#pragma once
// What a shell command writes on its standard output, for tests that drive
// a tool (a D-Bus client, avahi-browse) and read its answer.

#include <cstdio>
#include <string>

namespace plivon::test {

// The command's standard output; empty when it cannot be run.
inline std::string run_capture(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

}  // namespace plivon::test
