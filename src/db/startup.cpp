#include "db/startup.hpp"

#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "db/private_files.hpp"

namespace plivon::db {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDbStartupTarget = log::target::kDatabase;

fs::path sibling(const fs::path& file, std::string_view suffix) {
    fs::path p = file;
    p += std::string(suffix);
    return p;
}

bool name_taken(const fs::path& p) {
    std::error_code ec;
    // symlink_status: a dangling link still takes the name.
    return fs::exists(fs::symlink_status(p, ec));
}

// "plivon.db.bak", or when a copy of that name is kept already,
// "plivon.db.bak.<UTC time>" (with "-2", "-3", ... should that be taken too).
fs::path choose_copy_path(const fs::path& data_dir) {
    fs::path copy = data_dir / kDatabaseCopyName;
    if (!name_taken(copy)) return copy;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    const std::string base = fmt::format("{}.{}", kDatabaseCopyName, stamp);
    copy = data_dir / base;
    for (int n = 2; name_taken(copy); ++n) copy = data_dir / fmt::format("{}-{}", base, n);
    return copy;
}

}  // namespace

std::string readonly_database_uri(const fs::path& path) {
    const std::string p = path.string();
    std::string uri = "file:";
    // "file://x" would name a host; "file:////x" keeps a path that starts "//".
    if (p.starts_with("//")) uri += "//";
    for (char c : p) {
        switch (c) {
            case '%': uri += "%25"; break;
            case '?': uri += "%3F"; break;
            case '#': uri += "%23"; break;
            default: uri += c;
        }
    }
    uri += "?mode=ro";
    return uri;
}

void remove_database_files(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (!path.has_filename()) return;
    for (std::string_view suffix : {"-journal", "-wal", "-shm"}) fs::remove(sibling(path, suffix), ec);
}

std::expected<void, std::string> carry_over_sync_state(DbPool& pool, const fs::path& copy_path) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    // A read-only connection to a WAL-mode file creates its -wal and -shm but
    // cannot remove them again; those this attach creates are removed after it.
    const fs::path copy_wal = sibling(copy_path, "-wal");
    const fs::path copy_shm = sibling(copy_path, "-shm");
    const bool had_wal = name_taken(copy_wal);
    const bool had_shm = name_taken(copy_shm);
    // The copy's path is bound, never spliced into the statement.
    if (auto ok = (*conn)->execute("ATTACH DATABASE ? AS bak", readonly_database_uri(copy_path)); !ok) {
        return std::unexpected(ok.error().text());
    }
    // A copy without the table (or with another shape) simply gives no rows.
    std::unique_lock writers(pool.writer_lock());
    (void)(*conn)->execute_batch(
        "INSERT OR IGNORE INTO cloud_sync_state (key, value) SELECT key, value FROM bak.cloud_sync_state");
    writers.unlock();
    if (auto ok = (*conn)->execute_batch("DETACH DATABASE bak"); !ok) {
        conn->discard();  // never lend out a connection with the copy still attached
        return std::unexpected(ok.error().text());
    }
    std::error_code ec;
    if (!had_wal && fs::file_size(copy_wal, ec) == 0 && !ec) {
        fs::remove(copy_wal, ec);
        if (!had_shm) fs::remove(copy_shm, ec);
    } else if (!had_wal && !had_shm && !name_taken(copy_wal)) {
        fs::remove(copy_shm, ec);
    }
    return {};
}

std::expected<std::shared_ptr<DbPool>, std::string> init_pool(const fs::path& data_dir,
                                                              std::span<const SchemaMigration> migrations,
                                                              PoolOptions options) {
    const fs::path db_path = data_dir / kDatabaseFileName;
    auto pool = open_pool(db_path, options);
    if (!pool) return std::unexpected(std::move(pool.error()));

    (void)(*pool)->execute_batch("PRAGMA wal_checkpoint(PASSIVE)");
    auto migrated = run_migrations(**pool, migrations);
    if (migrated) return std::move(*pool);

    // Rebuild: keep the file aside, start a fresh database, carry the device
    // and sync state over; everything else comes back from the cloud.
    log::warn(kDbStartupTarget, "Migration failed ({}); backing up DB and retrying fresh", migrated.error());
    (void)(*pool)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    (*pool)->close();

    const fs::path copy_path = choose_copy_path(data_dir);
    std::error_code ec;
    fs::rename(db_path, copy_path, ec);
    if (ec) return std::unexpected(ec.message());
    pool->reset();
    make_private(copy_path);
    fs::remove(sibling(db_path, "-wal"), ec);
    fs::remove(sibling(db_path, "-shm"), ec);

    auto fresh = open_pool(db_path, options);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (auto ok = run_migrations(**fresh, migrations); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = carry_over_sync_state(**fresh, copy_path); !ok) {
        log::warn(kDbStartupTarget, "Could not restore from backup: {}", ok.error());
    }
    return std::move(*fresh);
}

}  // namespace plivon::db
