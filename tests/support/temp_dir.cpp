/*
 * Each object undoes in its destructor what its constructor set up: a new folder, or a changed
 * environment variable.
 */
#include "support/temp_dir.hpp"
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace plivon::test {

TempDir::TempDir(std::string_view suffix) {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        path_ = base / ("plivon-test-" + std::to_string(rd()) + std::to_string(rd()) + std::string(suffix));
        std::error_code ec;
        // An existing folder gives false, so a name clash draws new numbers instead of sharing a
        // folder.
        if (std::filesystem::create_directory(path_, ec)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        had_ = true;
        // Copied, since setenv may invalidate getenv's pointer; had_ tells a variable set to ""
        // from an unset one.
        old_ = old;
    }
    if (value) setenv(name_.c_str(), value, 1);
    else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
}

}  // namespace plivon::test
