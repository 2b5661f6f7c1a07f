#pragma once
// Database files hold staff credentials and device secrets: on Linux they are
// created readable and writable by the owner only (0600), whatever the
// process umask is.

#include <filesystem>

namespace plivon::db {

// Creates an empty file with mode 0600 when none exists at `path`. An existing
// file, or a failure (for example a missing folder), is left to the caller.
void create_private_file(const std::filesystem::path& path) noexcept;

// Sets mode 0600 on an existing file; errors are ignored.
void make_private(const std::filesystem::path& path) noexcept;

}  // namespace plivon::db
