#include "areas/backups/service.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "areas/backups/files.hpp"
#include "areas/backups/records.hpp"
#include "areas/backups/source.hpp"
#include "areas/backups/unnamed_file.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "db/private_files.hpp"
#include "db/startup.hpp"
#include "device/claim_readers.hpp"
#include "platform/mounts.hpp"
#include "platform/service.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/kv_reads.hpp"
#include "runtime/tasks.hpp"

namespace plivon::backups {
namespace fs = std::filesystem;
namespace keys = runtime::keys;

namespace {

constexpr std::string_view kBackupTarget = log::target::kBackup;
constexpr std::int64_t kDefaultDailyRetain = 3;
constexpr std::int64_t kDefaultWeeklyRetain = 2;
constexpr std::int64_t kDailyFloor = 2;
constexpr std::int64_t kWeeklyFloor = 1;

constexpr std::string_view kBackupStoppedText =
    "The backup was cut short because the program is stopping; the backups already written are kept.";

// Two writes never share a temporary file, and a scheduled write never
// interleaves with a command's.
std::mutex& write_mutex() {
    static std::mutex m;
    return m;
}

std::string path_text(const fs::path& p) { return base::utf8_lossy(p.string()); }

// The stored text of a key; none when missing, empty or unreadable.
std::optional<std::string> stored(db::DbPool& pool, std::string_view key) {
    return runtime::cloud_state_get(pool, key);
}

std::optional<std::string> not_blank(std::optional<std::string> value) {
    if (!value || base::trim_white_space(*value).empty()) return std::nullopt;
    return value;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

void flush_file(const fs::path& p) {
    if (const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

// What a backup file must not carry: secrets of this terminal.
constexpr std::array<std::string_view, 4> kStrippedKeys{keys::kDeviceSecret, keys::kPairingSecret,
                                                        keys::kSwitchDrainToken, keys::kJwtSecret};

std::expected<void, std::string> strip_secrets(db::Connection& copy) {
    const auto fail = [](const db::DbError& e) {
        return std::unexpected("strip device secret from backup: " + e.text());
    };
    // Deleted values are overwritten in the file's pages, not only unlinked.
    if (auto on = copy.execute_batch("PRAGMA secure_delete = ON"); !on) return fail(on.error());
    for (std::string_view key : kStrippedKeys) {
        if (auto r = runtime::cloud_state_delete(copy, key); !r) return fail(r.error());
    }
    auto token = runtime::cloud_state_read(copy, keys::kCloudAuthToken);
    if (!token) return fail(token.error());
    if (*token && device::is_device_token(**token)) {
        if (auto r = runtime::cloud_state_delete(copy, keys::kCloudAuthToken); !r) return fail(r.error());
    }
    return {};
}

}  // namespace

LocalStamp local_now(const runtime::AppState& state) {
    const std::time_t t = std::chrono::system_clock::to_time_t(state.clock.now());
    std::tm tm{};
    localtime_r(&t, &tm);
    return LocalStamp{tm.tm_year + 1900,
                      static_cast<unsigned>(tm.tm_mon + 1),
                      static_cast<unsigned>(tm.tm_mday),
                      static_cast<unsigned>(tm.tm_hour),
                      static_cast<unsigned>(tm.tm_min),
                      static_cast<unsigned>(tm.tm_sec)};
}

// --- settings ---------------------------------------------------------------

bool read_backup_enabled(db::DbPool& pool) { return stored(pool, keys::kBackupEnabled) != "false"; }

std::optional<std::int64_t> parse_retain(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Parsed with its sign, so the most negative value is in range too.
    std::string whole = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
    if (ec != std::errc{} || end != whole.data() + whole.size()) return std::nullopt;
    return value;
}

std::int64_t read_daily_retain(db::DbPool& pool) {
    auto text = stored(pool, keys::kBackupDailyRetain);
    auto value = text ? parse_retain(*text) : std::nullopt;
    return value.value_or(kDefaultDailyRetain);
}

std::int64_t read_weekly_retain(db::DbPool& pool) {
    auto text = stored(pool, keys::kBackupWeeklyRetain);
    auto value = text ? parse_retain(*text) : std::nullopt;
    return value.value_or(kDefaultWeeklyRetain);
}

std::optional<std::string> read_preferred_time(db::DbPool& pool) {
    return not_blank(stored(pool, keys::kBackupPreferredTime));
}

namespace {

// Makes the folder when it is missing; the error of that, if any.
std::error_code make_backup_folder(const fs::path& folder) {
    std::error_code ec;
    if (fs::exists(folder, ec)) return {};
    fs::create_directories(folder, ec);
    // Backups hold the outlet's whole business: a folder made for them is
    // the owner's only.
    if (!ec) ::chmod(folder.c_str(), 0700);
    return ec;
}

// Why the server cannot write in a folder, where more can be said than the
// error: a removable drive that is not there, a drive mounted read-only, or
// (under a service manager) the sandbox's read-only view of the system,
// which the unit's own ProtectSystem= makes and a drop-in opens. Empty when
// nothing more is known.
std::string unwritable_folder_hint(const fs::path& folder, int error) {
    if (platform::removable_drive_missing(folder)) {
        return " The drive is not there: nothing is mounted for it under " +
               path_text(platform::removable_media_root(folder).value_or(folder)) +
               " (plugged out, or not mounted yet). Plug it in, then try again.";
    }
    if (error == EROFS) {
        if (const auto mount = platform::mount_of(folder); mount && mount->drive_read_only) {
            return " The drive at " + path_text(mount->mount_point) +
                   " is mounted read-only (its write-protect switch is on, or its file system can only be read): "
                   "make it writable and mount it again.";
        }
    }
    if (!platform::running_as_service()) return {};
    if (error != EROFS) {
        return " The service runs as the user " + platform::user_name(::geteuid()) +
               ", which must be allowed to write there.";
    }
    const std::string unit = platform::service_unit().value_or("plivon-server");
    return " The service may write only where its unit allows: run `systemctl edit " + unit +
           "`, add the lines `[Service]` and `ReadWritePaths=" + path_text(folder) + "`, then `systemctl restart " +
           unit + "`.";
}

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

fs::path resolve_backup_folder(const runtime::AppState& state) {
    std::optional<std::string> configured = state.pool ? not_blank(stored(*state.pool, keys::kBackupFolder))
                                                       : std::nullopt;
    const fs::path folder = configured ? fs::path(*configured) : state.data_dir / "backups";
    (void)make_backup_folder(folder);
    return folder;
}

std::optional<std::string> backup_folder_refusal(const fs::path& folder) {
    const auto refuse = [&](int error) {
        return "The backup folder " + path_text(folder) + " cannot be written: " + error_text(error) + "." +
               unwritable_folder_hint(folder, error);
    };
    if (const std::error_code made = make_backup_folder(folder)) return refuse(made.value());
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return refuse(ENOTDIR);
    // The server's own rights there, sandbox and all: a file made and
    // removed, as every backup and its pruning do.
    std::string probe = (folder / ".plivon-write-check-XXXXXX").string();
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) return refuse(errno);
    ::close(fd);
    if (::unlink(probe.c_str()) != 0) return refuse(errno);
    return std::nullopt;
}

std::expected<void, std::string> backup_state_set(db::DbPool& pool, std::string_view key, std::string_view value) {
    if (auto r = runtime::cloud_state_put(pool, key, value); !r) return std::unexpected(r.error().text());
    return {};
}

// --- free space -------------------------------------------------------------

namespace {

std::optional<std::uint64_t> statvfs_free_bytes(const fs::path& path) {
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::atomic<FreeSpaceProbe>& free_space_probe() {
    static std::atomic<FreeSpaceProbe> probe{nullptr};
    return probe;
}

std::optional<std::uint64_t> free_bytes(const fs::path& path) {
    const FreeSpaceProbe probe = free_space_probe().load();
    return probe ? probe(path) : statvfs_free_bytes(path);
}

std::optional<dev_t> device_of(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_dev;
}

std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); }

// About the size of the compacted copy: the database's pages in use.
std::expected<std::uint64_t, std::string> copy_size_estimate(db::DbPool& pool) {
    auto pages = pool.query_scalar<std::int64_t>("PRAGMA page_count");
    auto free_pages = pool.query_scalar<std::int64_t>("PRAGMA freelist_count");
    auto page_size = pool.query_scalar<std::int64_t>("PRAGMA page_size");
    if (!pages || !free_pages || !page_size) {
        const db::DbError& e = !pages ? pages.error() : (!free_pages ? free_pages.error() : page_size.error());
        return std::unexpected("measure the database: " + e.text());
    }
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*pages - *free_pages, 0)) *
           static_cast<std::uint64_t>(std::max<std::int64_t>(*page_size, 0));
}

// Whether the copy fits: where it is written first (the data folder, which
// the tills' writes share, so their reserve stays free) and, when that is
// another file system, in the backup folder too.
std::expected<void, std::string> check_room(db::DbPool& pool, const fs::path& data_dir, const fs::path& folder) {
    auto needed = copy_size_estimate(pool);
    if (!needed) return std::unexpected(needed.error());
    const auto refuse_room = [&](std::uint64_t free, std::uint64_t reserve, const fs::path& where) {
        return std::unexpected(fmt::format(
            "not enough free space for a backup in {}: the copy needs about {}, {} are free{}; backup skipped",
            path_text(where), megabytes(*needed), megabytes(free),
            reserve > 0 ? fmt::format(" and {} stay free for the tills", megabytes(reserve)) : std::string()));
    };
    if (const auto free = free_bytes(data_dir); free && *free < *needed + kTillSpaceReserve) {
        return refuse_room(*free, kTillSpaceReserve, data_dir);
    }
    const auto data_device = device_of(data_dir);
    const auto folder_device = device_of(folder);
    if (data_device && folder_device && *data_device != *folder_device) {
        if (const auto free = free_bytes(folder); free && *free < *needed) return refuse_room(*free, 0, folder);
    }
    return {};
}

// Copies a file in pieces, so that a stop ends it at the next one.
std::expected<void, std::string> copy_bytes(const fs::path& from, const fs::path& to, const runtime::StopSignal* stop) {
    const auto fail = [](std::string_view step, int error) {
        return std::unexpected("copy snapshot: " + std::string(step) + ": " +
                               std::error_code(error, std::generic_category()).message());
    };
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail("open", errno);
    const int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0) {
        const auto failed = fail("open", errno);
        ::close(in);
        return failed;
    }
    std::expected<void, std::string> result;
    if (auto copied = copy_pieces(in, out, stop); !copied) {
        switch (copied.error().step) {
            case CopyFailure::Step::stopped: result = std::unexpected(std::string(kBackupStoppedText)); break;
            case CopyFailure::Step::read: result = fail("read", copied.error().error); break;
            case CopyFailure::Step::write: result = fail("write", copied.error().error); break;
        }
    }
    ::close(in);
    if (::close(out) != 0 && result) result = fail("close", errno);
    return result;
}

void remove_with_journal(const fs::path& path) {
    remove_quietly(path);
    fs::path journal = path;
    journal += "-journal";
    remove_quietly(journal);
}

}  // namespace

void set_free_space_probe(FreeSpaceProbe probe) { free_space_probe().store(probe); }

std::optional<std::uint64_t> free_space_at(const fs::path& path) { return free_bytes(path); }

fs::path partial_backup_path(const fs::path& data_dir) { return data_dir / std::string(kPartialBackupFileName); }

void clear_partial_backups(const fs::path& data_dir, const fs::path& folder) {
    db::remove_database_files(partial_backup_path(data_dir));
    // Temporary names of the two series only: the folder may be shared with
    // other files.
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<fs::path> leftovers;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kDailyPrefix)) continue;
        if (name.ends_with(".db.tmp") || name.ends_with(".db.tmp-journal")) leftovers.push_back(it->path());
    }
    for (const auto& p : leftovers) {
        log::info(kBackupTarget, "clearing an unfinished backup copy: {}", path_text(p));
        remove_quietly(p);
    }
}

// --- writing ----------------------------------------------------------------

std::expected<fs::path, std::string> write_backup(runtime::AppState& state, std::string_view name, BackupKind kind,
                                                  const runtime::StopSignal* stop) {
    const auto stopping = [stop] { return stop != nullptr && stop->stop_requested(); };
    std::unique_lock lock(write_mutex(), std::defer_lock);
    // A stop while another write holds the lock ends the wait for it.
    while (!lock.try_lock()) {
        if (stopping()) return std::unexpected(std::string(kBackupStoppedText));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (stopping()) return std::unexpected(std::string(kBackupStoppedText));
    const fs::path folder = resolve_backup_folder(state);
    fs::path final_path = folder / std::string(name);
    const fs::path tmp_path = folder / (std::string(name) + ".tmp");
    // The copy is made beside the live database: until the secrets are
    // stripped it holds them, and a copy cut short (a full disk, a kill)
    // must never sit in the backup folder, which may be a shared drive.
    const fs::path partial = partial_backup_path(state.data_dir);

    std::error_code ec;
    if (fs::exists(fs::symlink_status(tmp_path, ec))) {
        fs::remove(tmp_path, ec);
        if (ec) return std::unexpected("clear stale tmp: " + ec.message());
    }
    db::remove_database_files(partial);
    // Checked before the copy, which is made elsewhere and moved in last.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        const int error = errno;
        const std::string hint = unwritable_folder_hint(folder, error);
        return std::unexpected("backup folder cannot be written: " + path_text(folder) + ": " + error_text(error) +
                               (hint.empty() ? "" : "." + hint));
    }

    // A copy that cannot fit is not begun: half written, it would take the
    // last of the disk from the tills.
    if (auto room = check_room(*state.pool, state.data_dir, folder); !room) return std::unexpected(room.error());

    // The copy is made without a name, so that no file holds the secrets
    // while it does: it gets its name once they are stripped, and a kill
    // before that leaves nothing. Where the file system has no unnamed files
    // it is made under its name (private before a byte is written into it;
    // VACUUM INTO accepts an empty file). The target is bound, never spliced
    // into the SQL.
    auto unnamed = UnnamedFile::create(state.data_dir);
    std::string target;
    if (unnamed) {
        target = unnamed->sqlite_uri();
    } else {
        log::debug(kBackupTarget, "backup copy made under its name: {}", unnamed.error());
        db::create_private_file(partial);
        target = partial.string();
        if (target.starts_with("file:")) target = "./" + target;
    }
    {
        auto conn = state.pool->acquire();
        if (!conn) {
            remove_with_journal(partial);
            return std::unexpected("VACUUM INTO failed: " + conn.error().text());
        }
        const db::DbPool::LongRead long_read(*state.pool);
        // A stop ends the copy at its next steps; the pooled connection
        // goes back without the handler.
        interrupt_on_stop(**conn, stop);
        auto copied = (*conn)->execute("VACUUM INTO ?", target);
        clear_interrupt(**conn);
        if (!copied || stopping()) {
            remove_with_journal(partial);
            if (stopping()) return std::unexpected(std::string(kBackupStoppedText));
            return std::unexpected("VACUUM INTO failed: " + copied.error().text());
        }
    }

    {
        // Its journal in memory: beside an unnamed file there is no room
        // for one, and a journal on disk would hold the pages the strip
        // changes, secrets and all.
        auto copy = unnamed
                        ? db::Connection::open(unnamed->sqlite_name(), SQLITE_OPEN_READWRITE, UnnamedFile::vfs_name())
                        : db::Connection::open(partial.string(), SQLITE_OPEN_READWRITE);
        if (!copy) {
            remove_with_journal(partial);
            return std::unexpected("open staging db: " + copy.error().text());
        }
        std::expected<void, std::string> stripped;
        if (auto mode = (*copy)->execute_batch("PRAGMA journal_mode = MEMORY"); !mode) {
            stripped = std::unexpected("open staging db: " + mode.error().text());
        } else {
            stripped = strip_secrets(**copy);
        }
        copy->reset();
        if (!stripped) {
            remove_with_journal(partial);
            return std::unexpected(stripped.error());
        }
    }
    if (stopping()) {
        remove_with_journal(partial);
        return std::unexpected(std::string(kBackupStoppedText));
    }
    if (unnamed) {
        if (auto named = unnamed->link_as(partial); !named) {
            remove_with_journal(partial);
            return std::unexpected(named.error());
        }
    }
    db::make_private(partial);
    // On disk before it takes the final name, so that name never holds a
    // file a power cut could leave half written.
    flush_file(partial);

    fs::rename(partial, final_path, ec);
    if (ec == std::errc::cross_device_link) {
        // Another file system: copied in under the temporary name (the copy
        // holds no secret now), then renamed.
        ec.clear();
        db::create_private_file(tmp_path);
        auto copied = copy_bytes(partial, tmp_path, stop);
        remove_with_journal(partial);
        if (!copied) {
            remove_quietly(tmp_path);
            return std::unexpected(copied.error());
        }
        db::make_private(tmp_path);
        flush_file(tmp_path);
        fs::rename(tmp_path, final_path, ec);
        if (ec) {
            remove_quietly(tmp_path);
            return std::unexpected("rename snapshot: " + ec.message());
        }
    } else if (ec) {
        remove_with_journal(partial);
        return std::unexpected("rename snapshot: " + ec.message());
    }

    const LocalStamp now = local_now(state);
    const auto progress = kind == BackupKind::daily
                              ? backup_state_set(*state.pool, keys::kLastBackupAt, local_datetime_text(now))
                              : backup_state_set(*state.pool, keys::kLastWeeklyBackupDate, week_key(now));
    if (!progress) return std::unexpected(progress.error());

    prune_backups(folder, kDailyPrefix, kWeeklyPrefix, std::max<std::int64_t>(read_daily_retain(*state.pool), 0),
                  kDailyFloor);
    prune_backups(folder, kWeeklyPrefix, std::nullopt, std::max<std::int64_t>(read_weekly_retain(*state.pool), 0),
                  kWeeklyFloor);
    log::info(kBackupTarget, "backup written: {}", path_text(final_path));
    return final_path;
}

std::expected<void, std::string> check_backup_due(runtime::AppState& state, const runtime::StopSignal* stop) {
    db::DbPool& pool = *state.pool;
    if (!read_backup_enabled(pool)) return {};
    const LocalStamp now = local_now(state);
    const std::string today = local_date_text(now);
    const std::optional<std::string> last = stored(pool, keys::kLastBackupAt);

    bool due = !last;
    if (last) {
        const std::string_view day = last->size() >= 10 ? std::string_view(*last).substr(0, 10) : std::string_view();
        if (day != today) due = true;
        if (auto preferred = read_preferred_time(pool)) {
            const std::string_view last_time = last->size() >= 16 ? std::string_view(*last).substr(11, 5)
                                                                  : std::string_view();
            if (local_time_of_day_text(now) >= *preferred && last_time < *preferred) due = true;
        }
    }
    if (due) {
        if (auto written = write_backup(state, daily_file_name(now), BackupKind::daily, stop); !written) {
            return std::unexpected(written.error());
        }
    }
    if (stored(pool, keys::kLastWeeklyBackupDate) == week_key(now)) return {};
    if (stop != nullptr && stop->stop_requested()) return std::unexpected(std::string(kBackupStoppedText));
    if (auto written = write_backup(state, weekly_file_name(now), BackupKind::weekly, stop); !written) {
        return std::unexpected(written.error());
    }
    return {};
}

void run_backup_scheduler(runtime::AppState& state, const runtime::StopSignal& stop,
                          std::chrono::milliseconds interval) {
    clear_restore_staging(state.data_dir);
    clear_source_copies(state.data_dir);
    clear_partial_backups(state.data_dir, resolve_backup_folder(state));
    const auto grid = std::chrono::steady_clock::now();
    if (auto checked = check_backup_due(state, &stop); !checked) {
        log::warn(kBackupTarget, "startup backup check failed: {}", checked.error());
    }
    for (;;) {
        // The next point of the grid still ahead: a check that overran, or a
        // suspended machine, skips the ticks it missed.
        const auto now = std::chrono::steady_clock::now();
        const auto ticks = (now - grid) / interval + 1;
        if (stop.wait_for(grid + ticks * interval - now)) return;
        if (auto checked = check_backup_due(state, &stop); !checked) {
            log::warn(kBackupTarget, "scheduled backup check failed: {}", checked.error());
        }
    }
}

void start_backup_scheduler(runtime::AppState& state) {
    state.tasks().spawn("backup-scheduler",
                        [&state](const runtime::StopSignal& stop) { run_backup_scheduler(state, stop); });
}

// --- the backup screen ------------------------------------------------------

BackupSettings get_backup_config(runtime::AppState& state) {
    db::DbPool& pool = *state.pool;
    BackupSettings settings;
    settings.folder = path_text(resolve_backup_folder(state));
    if (auto last = runtime::cloud_state_read(pool, runtime::keys::kLastBackupAt); last && *last) {
        settings.last_backup_at = **last;
    }
    settings.enabled = read_backup_enabled(pool);
    settings.daily_retain = read_daily_retain(pool);
    settings.weekly_retain = read_weekly_retain(pool);
    settings.preferred_time = read_preferred_time(pool);
    return settings;
}

std::expected<void, std::string> set_backup_config(runtime::AppState& state, const BackupConfigChange& change) {
    db::DbPool& pool = *state.pool;
    const bool new_folder = change.folder && !base::trim_white_space(*change.folder).empty();
    // A folder the server cannot write is refused before anything is stored,
    // rather than found out at the first backup.
    if (new_folder) {
        if (auto refusal = backup_folder_refusal(fs::path(*change.folder))) return std::unexpected(*refusal);
    }
    if (auto r = backup_state_set(pool, keys::kBackupEnabled, change.enabled ? "true" : "false"); !r) return r;
    if (new_folder) {
        if (auto r = backup_state_set(pool, keys::kBackupFolder, *change.folder); !r) return r;
    }
    if (auto r = backup_state_set(pool, keys::kBackupDailyRetain,
                                  std::to_string(std::max(change.daily_retain, kDailyFloor)));
        !r) {
        return r;
    }
    if (auto r = backup_state_set(pool, keys::kBackupWeeklyRetain,
                                  std::to_string(std::max(change.weekly_retain, kWeeklyFloor)));
        !r) {
        return r;
    }
    const std::string preferred = change.preferred_time ? std::string(base::trim_white_space(*change.preferred_time))
                                                        : std::string();
    if (auto r = backup_state_set(pool, keys::kBackupPreferredTime, preferred); !r) return r;
    if (change.enabled) {
        if (auto checked = check_backup_due(state); !checked) {
            log::warn(kBackupTarget, "post-config backup check failed: {}", checked.error());
        }
    }
    return {};
}

std::expected<std::array<std::string, 2>, std::string> run_backup_now(runtime::AppState& state,
                                                                      const runtime::StopSignal* stop) {
    const LocalStamp now = local_now(state);
    auto daily = write_backup(state, daily_file_name(now), BackupKind::daily, stop);
    if (!daily) return std::unexpected(daily.error());
    // Nothing is begun once the program is stopping.
    if (stop != nullptr && stop->stop_requested()) return std::unexpected(std::string(kBackupStoppedText));
    auto weekly = write_backup(state, weekly_file_name(now), BackupKind::weekly, stop);
    if (!weekly) return std::unexpected(weekly.error());
    return std::array<std::string, 2>{path_text(*daily), path_text(*weekly)};
}

BackupList list_backups(runtime::AppState& state) {
    return BackupList{list_backup_files(resolve_backup_folder(state)), std::nullopt};
}

}  // namespace plivon::backups
