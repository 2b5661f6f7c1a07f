/*
 * Names, lists, prunes and checks database backups, copies their bytes and swaps a prepared copy
 * in for the live database. Dates in the names are zero-padded with the year first, so pruning and
 * listing take their order from the names and not from file times. validate_backup_file decides
 * what is accepted as a backup, copy_pieces moves data between open descriptors, and
 * replace_database_file does the swap by renaming. Copying and checking can be cut short through a
 * StopSignal, where null means they run to the end. Refusals come back as text, while failures in
 * tidying up are ignored.
 */
#include "areas/backups/files.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "areas/backups/records.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "db/connection.hpp"
#include "db/startup.hpp"
#include "runtime/tasks.hpp"

namespace plivon::backups {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackupTarget = log::target::kBackup;

fs::path sibling(const fs::path& file, std::string_view suffix) {
    fs::path p = file;
    // Appends to the whole name, so "x.db" with "-wal" gives "x.db-wal", the form SQLite uses for
    // its side files; replacing the extension would miss them.
    p += std::string(suffix);
    return p;
}

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    // The link itself is examined, so one that points nowhere still counts as present. A path that
    // cannot be examined counts as absent.
    return fs::exists(fs::symlink_status(p, ec));
}

// The names of the folder's entries that are valid text; an unreadable
// folder gives none.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return names;
    // increment with an error code is used because ++ would throw; a failure midway keeps the
    // names read so far.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!base::is_valid_utf8(name)) continue;
        names.push_back(std::move(name));
    }
    return names;
}

// A copy mark at the very end: " (", one or more ASCII digits, ")".
std::string_view without_copy_mark(std::string_view s) {
    // The shortest mark, " (1)", has four characters.
    if (s.size() < 4 || s.back() != ')') return s;
    std::size_t i = s.size() - 1;
    std::size_t digits = 0;
    while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') {
        --i;
        ++digits;
    }
    // i now stands at the first digit. For "a (12)" that is 3, with the bracket at 2 and the space
    // at 1, so the cut leaves "a".
    if (digits == 0 || i < 2 || s[i - 1] != '(' || s[i - 2] != ' ') return s;
    return s.substr(0, i - 2);
}

void flush_path(const fs::path& path, int flags) {
    // Flushing is best effort: if the path cannot be opened or synced, the caller carries on
    // without being told.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string local_date_text(const LocalStamp& at) {
    // The padding makes text order equal to date order, which pruning relies on.
    return fmt::format("{:04}-{:02}-{:02}", at.year, at.month, at.day);
}

std::string local_datetime_text(const LocalStamp& at) {
    return fmt::format("{}T{:02}:{:02}:{:02}", local_date_text(at), at.hour, at.minute, at.second);
}

std::string local_time_of_day_text(const LocalStamp& at) { return fmt::format("{:02}:{:02}", at.hour, at.minute); }

std::string week_key(const LocalStamp& at) {
    using namespace std::chrono;
    const sys_days day{year{at.year} / month{at.month} / std::chrono::day{at.day}};
    const unsigned iso_weekday = weekday{day}.iso_encoding();  // Monday 1 .. Sunday 7
    // The week belongs to the year of its Thursday.
    const sys_days thursday = day + days{4 - static_cast<int>(iso_weekday)};
    const year_month_day thursday_date{thursday};
    const sys_days new_year{thursday_date.year() / January / 1};
    const auto week = (thursday - new_year).count() / 7 + 1;
    return fmt::format("{:04}-W{:02}", static_cast<int>(thursday_date.year()), week);
}

std::string daily_file_name(const LocalStamp& at) { return std::string(kDailyPrefix) + local_date_text(at) + ".db"; }

std::string weekly_file_name(const LocalStamp& at) { return std::string(kWeeklyPrefix) + week_key(at) + ".db"; }

bool backup_series_file_test(std::string_view name, std::string_view prefix, std::optional<std::string_view> excluded) {
    if (!name.starts_with(prefix)) return false;
    if (name.size() < 3 || !name.ends_with(".db")) return false;
    // Needed where one series' prefix begins with another's, as the weekly prefix does with the
    // daily one: without the exclusion, a pass over daily files would count and remove weekly ones
    // too.
    return !(excluded && name.starts_with(*excluded));
}

void prune_backups(const fs::path& folder, std::string_view prefix, std::optional<std::string_view> excluded,
                   std::int64_t retain, std::int64_t floor) {
    std::vector<std::string> names = folder_names(folder);
    std::erase_if(names, [&](const std::string& n) { return !backup_series_file_test(n, prefix, excluded); });
    // The floor wins over a smaller setting: retain 0 with floor 3 keeps 3 files.
    const std::int64_t keep = std::max(retain, floor);
    if (static_cast<std::int64_t>(names.size()) <= keep) return;
    // Ascending order puts the oldest first. Ten files with keep at 7 make remove 3, so names[0]
    // to names[2] go.
    std::sort(names.begin(), names.end());
    const auto remove = names.size() - static_cast<std::size_t>(keep);
    for (std::size_t i = 0; i < remove; ++i) {
        std::error_code ec;
        // A file that cannot be removed is passed over, and being still in the folder it is a
        // candidate again at the next pruning.
        fs::remove(folder / names[i], ec);
    }
}

// SQLite keeps the bare pointer, so the signal must outlive the connection or be detached first
// with clear_interrupt. Once a stop is requested the handler returns nonzero, and the running
// statement fails as interrupted.
void interrupt_on_stop(db::Connection& conn, const runtime::StopSignal* stop) {
    if (stop == nullptr) return;
    // Checked every few thousand steps of the statement: cheap, and a stop is
    // seen within milliseconds even in an integrity check of a large file.
    ::sqlite3_progress_handler(
        conn.raw(), 4096,
        [](void* signal) -> int { return static_cast<const runtime::StopSignal*>(signal)->stop_requested() ? 1 : 0; },
        const_cast<runtime::StopSignal*>(stop));
}

void clear_interrupt(db::Connection& conn) { ::sqlite3_progress_handler(conn.raw(), 0, nullptr, nullptr); }

namespace {

constexpr char kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// The file's first bytes, up to `size`.
std::string read_header(int fd, std::size_t size) {
    // pread leaves the descriptor's own position alone. It may return less than asked, hence the
    // loop; at the end of the file or on an error the string is cut to what was read, so callers
    // must check its length.
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

// A regular file also falls through to the last text, so test for one first, as
// database_header_refusal does.
std::string_view file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a file";
}

// Goes from the cheapest test to the dearest and returns nothing when the header passes. The
// content is read through fd; shown serves only for the message. The type comes first because a
// pipe or a folder has no bytes that could be read at an offset.
std::optional<std::string> database_header_refusal(const fs::path& shown, int fd, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
        return fmt::format("{} is not a regular file (it is {}), so it holds no backup. Nothing was changed.",
                           base::utf8_lossy(shown.string()), file_kind(st.st_mode));
    }
    if (st.st_size == 0) return "The selected file is empty (0 bytes), so it holds no backup. Nothing was changed.";
    const std::string header = read_header(fd, sizeof kSqliteMagic);
    // Covers files of 1 to 15 bytes, and a read that failed.
    if (header.size() != sizeof kSqliteMagic) return "file too small to be a SQLite database";
    if (std::memcmp(header.data(), kSqliteMagic, sizeof kSqliteMagic) != 0) {
        return "Selected file is not a SQLite database.";
    }
    return std::nullopt;
}

std::expected<void, CopyFailure> copy_pieces(int in, int out, const runtime::StopSignal* stop,
                                             const std::function<void()>& piece) {
    // Pieces of 1 MiB bound both the memory used and the wait before a stop is noticed.
    std::vector<char> buffer(std::size_t{1} << 20);
    off_t offset = 0;
    for (;;) {
        // A default CopyFailure stands for a stop, as opposed to the ones below that carry a step
        // and an error number. What was written so far stays in the output for the caller to deal
        // with.
        if (stop != nullptr && stop->stop_requested()) return std::unexpected(CopyFailure{});
        // The input is read from its start whatever its current position, whereas the output is
        // written at its current position, so the caller must have placed that one.
        const ssize_t n = ::pread(in, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(CopyFailure{CopyFailure::Step::read, errno});
        if (n == 0) return {};
        ssize_t written = 0;
        // write may accept only part of a piece; if it takes 300 KiB of 1 MiB, the next turn goes
        // on from there.
        while (written < n) {
            const ssize_t w = ::write(out, buffer.data() + written, static_cast<std::size_t>(n - written));
            if (w < 0 && errno == EINTR) continue;
            // A write that returns 0 sets no errno, so EIO stands in for it.
            if (w <= 0) return std::unexpected(CopyFailure{CopyFailure::Step::write, w < 0 ? errno : EIO});
            written += w;
        }
        offset += n;
        // Called once a piece has been written in full, and therefore not at all for an empty
        // input.
        if (piece) piece();
    }
}

std::expected<void, std::string> validate_backup_file(const fs::path& path, const runtime::StopSignal* stop,
                                                      const char* vfs) {
    {
        // Opened without blocking: a named pipe in the file's place cannot
        // hold the open.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return std::unexpected("open backup: " + errno_text(errno));
        struct stat st{};
        const bool stated = ::fstat(fd, &st) == 0;
        // Saved at once, because close may overwrite errno before the message is made.
        const int stat_error = errno;
        const auto refused = stated ? database_header_refusal(path, fd, st) : std::nullopt;
        ::close(fd);
        if (!stated) return std::unexpected("open backup: " + errno_text(stat_error));
        if (refused) return std::unexpected(*refused);
    }
    // SQLite opens the path anew and read-only, so checking cannot alter the backup.
    auto conn = db::Connection::open(path.string(), SQLITE_OPEN_READONLY, vfs);
    if (!conn) return std::unexpected("open backup db: " + conn.error().text());
    // Set before the integrity check, which reads the whole file; a stop then surfaces as a failed
    // check.
    interrupt_on_stop(**conn, stop);
    auto check = (*conn)->query_one<std::string>("PRAGMA integrity_check");
    if (!check) return std::unexpected("integrity check: " + check.error().text());
    // A sound database gives the single row "ok". Otherwise the first row describes a problem and
    // goes into the message.
    if (!*check || **check != "ok") {
        return std::unexpected("Backup failed integrity check: " + (*check ? **check : std::string("unknown")));
    }
    auto table = (*conn)->query_one<std::int64_t>(
        "SELECT 1 FROM sqlite_master WHERE type='table' AND name='cloud_sync_state'");
    if (!table) return std::unexpected("schema check: " + table.error().text());
    conn->reset();
    // Any sound SQLite file gets this far; having the cloud_sync_state table is what marks it as
    // one of this program's.
    if (!*table) return std::unexpected(std::string("File is a SQLite database but not a Plivon backup."));
    return {};
}

// Takes a copy mark off on either side of the extension: "x.db (1)" and "x (2).db" both become
// "x.db". A name without a dot, or with its only dot in front, loses just a mark at its end.
std::string shorten_file_name(std::string_view name) {
    const std::string_view whole = without_copy_mark(name);
    const auto dot = whole.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(whole);
    std::string key(without_copy_mark(whole.substr(0, dot)));
    key += whole.substr(dot);
    return key;
}

std::vector<BackupEntry> list_backup_files(const fs::path& folder) {
    std::vector<BackupEntry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // The daily prefix admits weekly files too, since their prefix begins with it; the kind is
        // told apart further down.
        if (!base::is_valid_utf8(name) || !name.starts_with(kDailyPrefix) || !name.ends_with(".db")) continue;
        std::error_code size_ec;
        const auto size = it->file_size(size_ec);
        std::error_code time_ec;
        const auto written = it->last_write_time(time_ec);
        // A file that vanishes or cannot be examined during the walk is left out, and the rest are
        // still listed.
        if (size_ec || time_ec) continue;
        BackupEntry entry;
        entry.name = name;
        entry.path = base::utf8_lossy((folder / name).string());
        // Whole kilobytes, rounded down: 1500 bytes show as 1 and anything under 1024 as 0.
        entry.size_kb = size / 1024;
        entry.kind = name.starts_with(kWeeklyPrefix) ? "weekly" : "daily";
        const auto system = std::chrono::file_clock::to_sys(written);
        // A file time at or before the epoch is not taken as real, and created_at keeps its
        // default.
        if (system > std::chrono::system_clock::time_point{}) {
            const std::time_t t = std::chrono::system_clock::to_time_t(system);
            std::tm tm{};
            if (localtime_r(&t, &tm) != nullptr) {
                entry.created_at = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                               tm.tm_mday, tm.tm_hour, tm.tm_min);
            }
        }
        entries.push_back(std::move(entry));
    }
    // Newest first, with copies kept next to their original because copy marks are left out of the
    // key. Full names break the tie: "x.db" comes before "x (1).db", as a dot sorts above a space.
    std::sort(entries.begin(), entries.end(), [](const BackupEntry& a, const BackupEntry& b) {
        const std::string ka = shorten_file_name(a.name);
        const std::string kb = shorten_file_name(b.name);
        if (ka != kb) return ka > kb;
        return a.name > b.name;
    });
    return entries;
}

fs::path staging_path(const fs::path& data_dir) { return data_dir / std::string(kStagingFileName); }

void clear_restore_staging(const fs::path& data_dir) {
    const fs::path staging = staging_path(data_dir);
    if (!exists_no_follow(staging)) return;
    log::info(kBackupTarget, "clearing an abandoned restore staging file: {}", base::utf8_lossy(staging.string()));
    std::error_code ec;
    fs::remove(staging, ec);
    // The side files go too; SQLite would otherwise take them as belonging to the next staging
    // file of the same name.
    for (std::string_view suffix : {"-journal", "-wal", "-shm"}) fs::remove(sibling(staging, suffix), ec);
}

// A database file with one of these beside it may not be complete by itself, as changes can still
// sit in its journal or log. The first one found is returned, so the caller can name it.
std::optional<fs::path> find_leftover_side_file(const fs::path& path) {
    for (std::string_view suffix : {"-journal", "-wal", "-shm"}) {
        fs::path side = sibling(path, suffix);
        if (exists_no_follow(side)) return side;
    }
    return std::nullopt;
}

std::expected<void, std::string> replace_database_file(const fs::path& prepared, const fs::path& live) {
    const fs::path live_wal = sibling(live, "-wal");
    const fs::path live_shm = sibling(live, "-shm");
    std::error_code ec;
    // A log with frames in it belongs to the old database; renamed over, the
    // copy would read them as its own pages.
    if (const auto size = fs::file_size(live_wal, ec); !ec && size > 0) {
        // Opened for writing, because a checkpoint moves the log's frames into the database and
        // then cuts the log to nothing. Errors here are not looked at; the size measured
        // afterwards tells whether it worked, and a log that has disappeared counts as folded in.
        if (auto conn = db::Connection::open(live.string(), SQLITE_OPEN_READWRITE)) {
            (void)(*conn)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        const auto left = fs::file_size(live_wal, ec);
        if (!ec && left > 0) {
            return std::unexpected(std::string(
                "Could not replace the database: its write-ahead log could not be folded in. Nothing was changed."));
        }
    }
    fs::remove(live_wal, ec);
    fs::remove(live_shm, ec);
    // The start that follows puts it back should it not open the copy.
    if (auto kept = db::keep_replaced_database(live); !kept) {
        return std::unexpected("Could not replace the database: " + kept.error() + ". Nothing was changed.");
    }

    // The copy's contents are flushed before the rename; otherwise a power cut could leave the
    // live name pointing at data that never reached the disk.
    flush_path(prepared, O_RDONLY);
    std::string last_error;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        std::error_code rename_ec;
        // Within one filesystem the rename swaps the files in a single step, so the live name
        // leads to either the old database or the new one, not to a partial one.
        fs::rename(prepared, live, rename_ec);
        if (!rename_ec) {
            // The rename is an entry in the folder, so the folder has to be flushed for it to
            // last. A bare file name has an empty parent, which stands for the current folder.
            flush_path(live.parent_path().empty() ? fs::path(".") : live.parent_path(), O_RDONLY | O_DIRECTORY);
            // Removed a second time in case side files of the old database appeared after the
            // first removal.
            fs::remove(live_wal, ec);
            fs::remove(live_shm, ec);
            return {};
        }
        last_error = rename_ec.message();
        // The waits grow from 200 to 1000 milliseconds, so five failed attempts hold the thread
        // for 3 seconds in all.
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    }
    // The live file was never replaced, so the kept copy has no further use.
    db::drop_replaced_database(live);
    return std::unexpected("Could not replace the database: " + last_error + ". Nothing was changed.");
}

}  // namespace plivon::backups
