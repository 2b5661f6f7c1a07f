#pragma once
// The backup files on disk: their names, the two series and their pruning,
// the listing of the backup folder, the check of a file chosen for a
// restore, and the file steps of a restore (the prepared copy beside the
// live database and the swap that puts it in its place).
//
// Daily files are "plivon-<YYYY-MM-DD>.db", weekly ones
// "plivon-week-<ISO week-based year>-W<week>.db"; a write in progress is the
// file name + ".tmp" and belongs to neither series.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "areas/backups/records.hpp"
#include "db/connection.hpp"
#include "runtime/tasks.hpp"

namespace plivon::backups {

inline constexpr std::string_view kDailyPrefix = "plivon-";
inline constexpr std::string_view kWeeklyPrefix = "plivon-week-";
inline constexpr std::string_view kStagingFileName = "restore-staging.db";

// A local calendar date and time of day (the PC's own time zone).
struct LocalStamp {
    int year = 1970;
    unsigned month = 1, day = 1;
    unsigned hour = 0, minute = 0, second = 0;
};

// "%Y-%m-%d", "%Y-%m-%dT%H:%M:%S" and "%H:%M" of a stamp.
std::string local_date_text(const LocalStamp& at);
std::string local_datetime_text(const LocalStamp& at);
std::string local_time_of_day_text(const LocalStamp& at);
// The ISO 8601 week key of the stamp's date: week-based year, "-W", two-digit
// week ("2025-W01" for 30 December 2024).
std::string week_key(const LocalStamp& at);

std::string daily_file_name(const LocalStamp& at);
std::string weekly_file_name(const LocalStamp& at);

// Whether `name` belongs to the series of `prefix`: it begins with the
// prefix, ends with ".db" and, when given, does not begin with `excluded`.
// Bytes are compared as they stand, case included.
bool backup_series_file_test(std::string_view name, std::string_view prefix,
                             std::optional<std::string_view> excluded = std::nullopt);

// Keeps the newest max(retain, floor) files of a series (names sorted by
// bytes, oldest first) and deletes the rest; never fails.
void prune_backups(const std::filesystem::path& folder, std::string_view prefix,
                   std::optional<std::string_view> excluded, std::int64_t retain, std::int64_t floor);

// Makes a long statement on `conn` give up (SQLITE_INTERRUPT) once `stop` is
// raised; nothing without a signal. clear_interrupt takes it off again (a
// pooled connection outlives the statement).
void interrupt_on_stop(db::Connection& conn, const runtime::StopSignal* stop);
void clear_interrupt(db::Connection& conn);

// What the checks of a restore's source found out about it.
struct SourceFile {
    std::uint64_t size = 0;
    bool wal_mode = false;
    // A write-ahead-log file on a folder that cannot be written, without its
    // index: SQLite cannot open it as it stands, and with no log to lose it
    // is read as a file that cannot change.
    bool read_immutable = false;
};

// The checks made on a restore's chosen file before SQLite opens it: it and
// its "-wal", "-shm" and "-journal" (where present) must be regular files (a
// named pipe or a device would block or never end), the file opened (without
// blocking) must be the one checked (device and inode), not empty, with
// SQLite's header. The texts of the refusals say what the file is.
std::expected<SourceFile, std::string> check_restore_source(const std::filesystem::path& chosen);

// Called with `chosen` at the start of every source step of a restore;
// tests make the source slow with it. Null: nothing.
using SourceProbe = void (*)(const std::filesystem::path&);
void set_source_probe(SourceProbe probe);
void probe_source(const std::filesystem::path& chosen);

// The moments between a check of the chosen file and a later open of it by
// name, where tests put another file in its place: `checked`, after the
// checks of the path, before the file is opened to be checked again;
// `held`, after the copy opened the file it holds, before SQLite opens it.
// Null: nothing.
enum class SourceMoment { checked, held };
using SourceMomentHook = void (*)(const std::filesystem::path&, SourceMoment);
void set_source_moment_hook(SourceMomentHook hook);

// Whether the file is a usable backup: a regular SQLite file that opens
// read-only, passes integrity_check and holds `cloud_sync_state`; the
// refusal's text otherwise. A raised `stop` cuts the integrity check short
// (a refusal).
std::expected<void, std::string> validate_backup_file(const std::filesystem::path& path,
                                                      const runtime::StopSignal* stop = nullptr);

// Copies the database at `chosen` to `staging` through SQLite, reading it
// read-only: one snapshot of it with what its write-ahead log holds (a byte
// copy of the main file alone would leave its last commits behind). The copy
// is 0600 from its first byte and in rollback-journal mode, one whole file;
// on failure nothing of it is left. `room` is asked, with the copy's size,
// before a byte is written; `alive` is called as the copy goes on. The
// database error's text otherwise.
struct StagingWatch {
    const runtime::StopSignal* stop = nullptr;
    std::function<std::expected<void, std::string>(std::uint64_t)> room;
    std::function<void()> alive;
};
std::expected<void, std::string> stage_database_copy(const std::filesystem::path& chosen,
                                                     const std::filesystem::path& staging, const SourceFile& source,
                                                     const StagingWatch& watch = {});

// The sort key that puts "name (1).db" next to "name.db".
std::string shorten_file_name(std::string_view name);

// The backup files of the folder ("plivon-*.db"), newest name first; an
// unreadable folder lists as empty.
std::vector<BackupEntry> list_backup_files(const std::filesystem::path& folder);

// The prepared copy of a restore in the data folder.
std::filesystem::path staging_path(const std::filesystem::path& data_dir);

// Removes a prepared copy left by an interrupted restore, then its
// "-journal", "-wal" and "-shm" files; nothing when the copy itself is
// missing. Never fails.
void clear_restore_staging(const std::filesystem::path& data_dir);

// The first of "-journal", "-wal", "-shm" beside `path` that exists.
std::optional<std::filesystem::path> find_leftover_side_file(const std::filesystem::path& path);

// Puts the prepared copy in the place of the live database file, whose
// connections are all closed. Whatever moment the process dies at, the
// live name holds either the old database or the copy, each whole:
//   1. a log the closed database still holds is folded into it (a log that
//      cannot be folded refuses the swap: dropping it would lose writes, and
//      leaving it would be read into the copy), and the empty log and its
//      index are removed;
//   2. the live database is kept beside it (db::keep_replaced_database) for
//      the start that follows, which puts it back should it not open the
//      copy; a database that cannot be kept refuses the swap;
//   3. the copy is flushed to disk, then renamed over the live name (up to 5
//      attempts, 0.2 s to 1 s apart), and the folder is flushed; a copy not
//      renamed takes the kept database away again.
// Blocks; the error text when the live file was not replaced.
std::expected<void, std::string> replace_database_file(const std::filesystem::path& prepared,
                                                       const std::filesystem::path& live);

}  // namespace plivon::backups
