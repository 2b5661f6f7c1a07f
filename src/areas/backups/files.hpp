#pragma once
// The backup files on disk: their names, the two series and their pruning,
// the listing of the backup folder, the check of a backup file, and the file
// steps of a restore after its source is copied (the prepared copy beside
// the live database and the swap that puts it in its place).
//
// Daily files are "plivon-<YYYY-MM-DD>.db", weekly ones
// "plivon-week-<ISO week-based year>-W<week>.db"; a write in progress is the
// file name + ".tmp" and belongs to neither series.

#include <sys/stat.h>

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

// What a file of this mode is, for a refusal's text ("a named pipe", ...).
std::string_view file_kind(mode_t mode);

// Why a file chosen as a backup holds no SQLite database, read through `fd`
// (`st` what fstat said of it, `shown` its name in the text): it is no
// regular file (saying what it is), it is empty, too small, or it does not
// begin with SQLite's header. None for a regular file that does.
std::optional<std::string> database_header_refusal(const std::filesystem::path& shown, int fd, const struct stat& st);

// Copies all of `in`, from its start, to `out`, a piece at a time: a raised
// `stop` ends it at the next piece, and `piece` is called after each one.
struct CopyFailure {
    enum class Step { stopped, read, write };
    Step step = Step::stopped;
    int error = 0;  // errno of the read or write
};
std::expected<void, CopyFailure> copy_pieces(int in, int out, const runtime::StopSignal* stop = nullptr,
                                             const std::function<void()>& piece = {});

// Whether the file is a usable backup: a regular SQLite file that opens
// read-only, passes integrity_check and holds `cloud_sync_state`; the
// refusal's text otherwise. A raised `stop` cuts the integrity check short
// (a refusal). `vfs` names the SQLite VFS it is opened with (null: the
// default one).
std::expected<void, std::string> validate_backup_file(const std::filesystem::path& path,
                                                      const runtime::StopSignal* stop = nullptr,
                                                      const char* vfs = nullptr);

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
