/*
 * Gives database tests raw file access, pools and connections that report failure to open through
 * GoogleTest, and a way to damage a migration's stored checksum.
 */
#pragma once
// Small helpers shared by the database tests.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace plivon::db::testing {

namespace fs = std::filesystem;

using TempDir = test::TempDir;

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline unsigned file_mode(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    // Keeps only the permission bits: 0100600 for a regular file becomes 0600.
    return st.st_mode & 0777;
}

// Opens a pool or fails the test.
inline std::shared_ptr<DbPool> must_open(const fs::path& path, PoolOptions options = {}) {
    auto pool = open_pool(path, options);
    // Not fatal: the test runs on with the null pointer returned below, so callers check it.
    EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error());
    return pool ? *pool : nullptr;
}

inline PooledConnection must_acquire(DbPool& pool) {
    auto conn = pool.acquire();
    if (!conn) {
        // Recorded first, because the abort ends the whole test process.
        ADD_FAILURE() << conn.error().text();
        std::abort();
    }
    return std::move(*conn);
}

// Changes one byte of the ledger checksum stored for `version`.
inline void flip_stored_checksum_byte(DbPool& pool, std::int64_t version) {
    auto stored = pool.query_scalar<Bytes>("SELECT checksum FROM applied_migrations WHERE version = ?", version);
    ASSERT_TRUE(stored) << stored.error().text();
    // Guards the index below. A failed ASSERT returns from this helper only, not from the calling
    // test.
    ASSERT_FALSE(stored->empty());
    (*stored)[0] ^= 0xff;
    auto written = pool.execute("UPDATE applied_migrations SET checksum = ? WHERE version = ?", *stored, version);
    ASSERT_TRUE(written) << written.error().text();
}

}  // namespace plivon::db::testing
