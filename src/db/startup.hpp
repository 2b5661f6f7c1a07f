#pragma once
// Opening the outlet database at start-up, and the rebuild of a database
// whose migrations no longer apply.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/migrations.hpp"
#include "db/pool.hpp"

namespace plivon::db {

inline constexpr std::string_view kDatabaseFileName = "plivon.db";
inline constexpr std::string_view kDatabaseCopyName = "plivon.db.bak";

inline constexpr std::string_view kReplacedDatabaseSuffix = ".before-restore";

// A restore that the start undid: the restored database could not be opened
// or migrated as it is, so the database the restore replaced was put back in
// its place and opened instead.
struct RestoreUndone {
    // Why the restored database did not open (the migration's error, say).
    std::string reason;
    // Where the restored file was set aside; none when an earlier start that
    // was stopped midway set it aside.
    std::optional<std::filesystem::path> set_aside;
};

// What the start did besides opening the database.
struct StartReport {
    std::optional<RestoreUndone> restore_undone;
};

// Opens `plivon.db` in the data folder, folds the write-ahead log in
// (PASSIVE checkpoint) and runs the migrations. When the migrations fail for
// any reason the database is rebuilt: the file is set aside as
// "plivon.db.bak" (or "plivon.db.bak.<UTC time>" when that name is taken, so
// no earlier copy is ever destroyed), a fresh database is created and
// migrated, and the copy's `cloud_sync_state` rows are carried over. Returns
// the pool, or the error text that ends the start-up. The data folder must
// exist.
//
// The first start after a restore (the database the restore replaced kept
// beside it, see keep_replaced_database) opens the restored file; once it is
// migrated the kept database is removed. A restored file that cannot be
// opened or migrated as it is is set aside under the rebuild's names, the
// kept database is put back in its place and opened instead, and the reason
// is logged; only a database put back that fails too is rebuilt. A kept file
// that is the database itself (a restore ended before its swap) is removed;
// one without a database beside it (a put-back cut short) is put back. When
// the put-back fails the start-up fails, every file left where it is. A
// put-back that opened is told in `report`, when given.
std::expected<std::shared_ptr<DbPool>, std::string> init_pool(
    const std::filesystem::path& data_dir, std::span<const SchemaMigration> migrations = embedded_migrations(),
    PoolOptions options = {}, StartReport* report = nullptr);

// Where a restore keeps the database it replaces: beside it, named like it
// with ".before-restore" added.
std::filesystem::path replaced_database_path(const std::filesystem::path& live);

// Keeps the closed database at `live` (its log folded in) under
// replaced_database_path, for the start that follows the restore: a second
// name of the same file, or a copy where the file system has none, taking the
// place of a kept one left by an earlier restore; flushed to disk. The error
// text otherwise. drop_replaced_database removes it again (a swap that did not
// happen); errors are ignored.
std::expected<void, std::string> keep_replaced_database(const std::filesystem::path& live);
void drop_replaced_database(const std::filesystem::path& live);

// Copies every `cloud_sync_state` row of the database copy at `copy_path`
// into the pool's database (rows already present are kept). The copy is
// attached read-only under the name `bak`, its URI bound as a parameter.
std::expected<void, std::string> carry_over_sync_state(DbPool& pool, const std::filesystem::path& copy_path);

// The read-only URI of a database file: "file:" + path + "?mode=ro", with
// "%", "?" and "#" in the path escaped as SQLite's URI file names require.
std::string readonly_database_uri(const std::filesystem::path& path);

// Deletes a database file and then its "-journal", "-wal" and "-shm" files.
// Every error, a missing file included, is ignored. Blocks on the file system.
void remove_database_files(const std::filesystem::path& path);

}  // namespace plivon::db
