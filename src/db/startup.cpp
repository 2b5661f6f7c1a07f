#include "db/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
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

// Flushes a file, or with O_DIRECTORY a folder's entries, to disk; errors
// are ignored.
void flush_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

void flush_folder(const fs::path& file) {
    flush_path(file.parent_path().empty() ? fs::path(".") : file.parent_path(), O_RDONLY | O_DIRECTORY);
}

// Whether two names are of one file.
bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa{};
    struct stat sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void remove_log_files(const fs::path& db_path) {
    std::error_code ec;
    fs::remove(sibling(db_path, "-wal"), ec);
    fs::remove(sibling(db_path, "-shm"), ec);
}

// The pool of the database at `db_path` brought to the schema of
// `migrations`; or why not, with the pool when the file opened and only its
// migrations failed.
struct OpenFailure {
    std::string reason;
    std::shared_ptr<DbPool> opened;
};

std::expected<std::shared_ptr<DbPool>, OpenFailure> open_migrated(const fs::path& db_path,
                                                                  std::span<const SchemaMigration> migrations,
                                                                  const PoolOptions& options) {
    auto pool = open_pool(db_path, options);
    if (!pool) return std::unexpected(OpenFailure{std::move(pool.error()), nullptr});
    (void)(*pool)->execute_batch("PRAGMA wal_checkpoint(PASSIVE)");
    auto migrated = run_migrations(**pool, migrations);
    if (!migrated) return std::unexpected(OpenFailure{std::move(migrated.error()), std::move(*pool)});
    return std::move(*pool);
}

// Closes a pool for good, its log folded in first.
void close_folded(std::shared_ptr<DbPool>& pool) {
    if (!pool) return;
    (void)pool->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    pool->close();
    pool.reset();
}

// Whether this start follows a restore whose swap happened: the database the
// restore replaced is kept beside the live one, which is another file.
// Settles what a kill left first; the error text of a put-back that failed
// (the start must not begin on an empty database then).
std::expected<bool, std::string> follows_a_restore(const fs::path& db_path, StartReport* report) {
    const fs::path kept = replaced_database_path(db_path);
    std::error_code ec;
    fs::remove(sibling(kept, ".tmp"), ec);  // a keep cut short
    if (!name_taken(kept)) return false;
    if (!name_taken(db_path)) {
        // A put-back (below) cut short between its two renames.
        remove_log_files(db_path);
        fs::rename(kept, db_path, ec);
        if (ec) return std::unexpected("put back " + kept.filename().string() + ": " + ec.message());
        flush_folder(db_path);
        log::warn(kDbStartupTarget,
                  "Put back the database that a restore replaced (the restored one was set aside before the program "
                  "stopped)");
        if (report != nullptr) {
            report->restore_undone = RestoreUndone{
                "the start before this one could not open it, and was stopped while it put the database from before "
                "the restore back; its log says why",
                std::nullopt};
        }
        return false;
    }
    if (same_file(kept, db_path)) {
        // The restore ended before its swap: the database is the one it was.
        fs::remove(kept, ec);
        return false;
    }
    return true;
}

// Sets the restored file aside under the rebuild's names and puts the kept
// database back in its place; the name the restored file went to. Whatever
// moment a kill comes at, the next start finds the live name holding the
// restored file or the one put back, or the kept one alone (put back then).
std::expected<fs::path, std::string> put_back_replaced(const fs::path& data_dir, const fs::path& db_path) {
    const fs::path kept = replaced_database_path(db_path);
    fs::path aside = choose_copy_path(data_dir);
    std::error_code ec;
    fs::rename(db_path, aside, ec);
    if (ec) return std::unexpected("set the restored database aside: " + ec.message());
    make_private(aside);
    // What the restored file's connections left belongs to it, not to the
    // file put back.
    remove_log_files(db_path);
    fs::rename(kept, db_path, ec);
    if (ec) return std::unexpected("put back " + kept.filename().string() + ": " + ec.message());
    flush_folder(db_path);
    return aside;
}

}  // namespace

fs::path replaced_database_path(const fs::path& live) { return sibling(live, kReplacedDatabaseSuffix); }

std::expected<void, std::string> keep_replaced_database(const fs::path& live) {
    const fs::path kept = replaced_database_path(live);
    const fs::path partial = sibling(kept, ".tmp");
    std::error_code ec;
    fs::remove(partial, ec);
    if (::link(live.c_str(), partial.c_str()) != 0) {
        // A file system without hard links: a copy of the closed file.
        if (errno == ENOENT) return std::unexpected(std::string("keep the database being replaced: it is missing"));
        create_private_file(partial);
        fs::copy_file(live, partial, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(partial, ignored);
            return std::unexpected("keep the database being replaced: " + ec.message());
        }
        make_private(partial);
        flush_path(partial, O_RDONLY);
    }
    fs::rename(partial, kept, ec);
    std::error_code ignored;
    // Still there after a rename that found both names on one file already.
    fs::remove(partial, ignored);
    if (ec) return std::unexpected("keep the database being replaced: " + ec.message());
    flush_folder(live);
    return {};
}

void drop_replaced_database(const fs::path& live) {
    std::error_code ec;
    fs::remove(replaced_database_path(live), ec);
    flush_folder(live);
}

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
                                                              PoolOptions options, StartReport* report) {
    const fs::path db_path = data_dir / kDatabaseFileName;
    auto follows = follows_a_restore(db_path, report);
    if (!follows) return std::unexpected(std::move(follows.error()));
    const bool after_restore = *follows;
    auto opened = open_migrated(db_path, migrations, options);
    if (opened && after_restore) {
        // The restore stands: the database it replaced is not needed any more.
        const fs::path kept = replaced_database_path(db_path);
        std::error_code ec;
        fs::remove(kept, ec);
        if (ec) {
            log::error(kDbStartupTarget, "Could not remove {}, the database the restore replaced: {}",
                       base::utf8_lossy(kept.string()), ec.message());
        } else {
            flush_folder(db_path);
            log::info(kDbStartupTarget, "The restored database opened; the database it replaced is removed");
        }
    }
    if (opened) return std::move(*opened);

    if (after_restore) {
        // Rather than an empty database, the one the tills had before the restore.
        const std::string reason = opened.error().reason;
        log::warn(kDbStartupTarget,
                  "The restored database cannot be opened as it is ({}); putting back the database that the restore "
                  "replaced",
                  reason);
        close_folded(opened.error().opened);
        auto aside = put_back_replaced(data_dir, db_path);
        if (!aside) {
            return std::unexpected("The restored database cannot be opened as it is (" + reason +
                                   "), and the database that the restore replaced could not be put back (" +
                                   aside.error() + ")");
        }
        log::warn(kDbStartupTarget, "Put back the database that the restore replaced; the restored one is kept as {}",
                  base::utf8_lossy(aside->string()));
        opened = open_migrated(db_path, migrations, options);
        if (opened) {
            if (report != nullptr) report->restore_undone = RestoreUndone{reason, *aside};
            return std::move(*opened);
        }
    }
    auto& pool = opened.error().opened;
    if (!pool) return std::unexpected(std::move(opened.error().reason));
    // A database put back that does not open either is rebuilt as any other.
    if (report != nullptr) report->restore_undone.reset();

    // Rebuild: keep the file aside, start a fresh database, carry the device
    // and sync state over; everything else comes back from the cloud.
    log::warn(kDbStartupTarget, "Migration failed ({}); backing up DB and retrying fresh", opened.error().reason);
    (void)pool->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    pool->close();

    const fs::path copy_path = choose_copy_path(data_dir);
    std::error_code ec;
    fs::rename(db_path, copy_path, ec);
    if (ec) return std::unexpected(ec.message());
    pool.reset();
    make_private(copy_path);
    remove_log_files(db_path);

    auto fresh = open_pool(db_path, options);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (auto ok = run_migrations(**fresh, migrations); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = carry_over_sync_state(**fresh, copy_path); !ok) {
        log::warn(kDbStartupTarget, "Could not restore from backup: {}", ok.error());
    }
    return std::move(*fresh);
}

}  // namespace plivon::db
