#include "areas/backups/files.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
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
#include "db/private_files.hpp"
#include "db/startup.hpp"
#include "runtime/tasks.hpp"

namespace plivon::backups {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackupTarget = log::target::kBackup;

fs::path sibling(const fs::path& file, std::string_view suffix) {
    fs::path p = file;
    p += std::string(suffix);
    return p;
}

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The names of the folder's entries that are valid text; an unreadable
// folder gives none.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return names;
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
    if (s.size() < 4 || s.back() != ')') return s;
    std::size_t i = s.size() - 1;
    std::size_t digits = 0;
    while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') {
        --i;
        ++digits;
    }
    if (digits == 0 || i < 2 || s[i - 1] != '(' || s[i - 2] != ' ') return s;
    return s.substr(0, i - 2);
}

void flush_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string local_date_text(const LocalStamp& at) {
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
    return !(excluded && name.starts_with(*excluded));
}

void prune_backups(const fs::path& folder, std::string_view prefix, std::optional<std::string_view> excluded,
                   std::int64_t retain, std::int64_t floor) {
    std::vector<std::string> names = folder_names(folder);
    std::erase_if(names, [&](const std::string& n) { return !backup_series_file_test(n, prefix, excluded); });
    const std::int64_t keep = std::max(retain, floor);
    if (static_cast<std::int64_t>(names.size()) <= keep) return;
    std::sort(names.begin(), names.end());
    const auto remove = names.size() - static_cast<std::size_t>(keep);
    for (std::size_t i = 0; i < remove; ++i) {
        std::error_code ec;
        fs::remove(folder / names[i], ec);
    }
}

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

std::atomic<SourceProbe>& source_probe() {
    static std::atomic<SourceProbe> probe{nullptr};
    return probe;
}

// What a file of this mode is, for a refusal's text.
std::string_view file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

std::string not_a_file_text(const fs::path& path, mode_t mode) {
    return fmt::format("{} is not a regular file (it is {}), so it holds no backup. Nothing was changed.",
                       base::utf8_lossy(path.string()), file_kind(mode));
}

// stat of the file a path names (through a symbolic link); errno otherwise.
std::optional<struct stat> stat_of(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// A side file of the source ("-wal", "-shm", "-journal") that exists must be
// a regular file too: SQLite opens it as well, and the open of a named pipe
// waits for a writer that never comes.
std::expected<bool, std::string> side_file_present(const fs::path& side) {
    struct stat st{};
    if (::lstat(side.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        auto target = stat_of(side);
        if (!target) return false;
        st = *target;
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(
            fmt::format("{} is not a regular file (it is {}), so the backup beside it cannot be read. Nothing was "
                        "changed.",
                        base::utf8_lossy(side.string()), file_kind(st.st_mode)));
    }
    return true;
}

std::atomic<SourceMomentHook>& source_moment_hook() {
    static std::atomic<SourceMomentHook> hook{nullptr};
    return hook;
}

void at_source_moment(const fs::path& chosen, SourceMoment moment) {
    if (const SourceMomentHook hook = source_moment_hook().load()) hook(chosen, moment);
}

constexpr char kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

struct OpenedFile {
    int fd = -1;
    struct stat st{};
    OpenedFile() = default;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens without blocking (a named pipe put in the file's place after the
// check cannot hold the open) and checks the opened file again.
std::expected<void, std::string> open_regular(const fs::path& path, OpenedFile& out) {
    out.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (out.fd < 0) return std::unexpected("open backup: " + std::error_code(errno, std::generic_category()).message());
    if (::fstat(out.fd, &out.st) != 0) {
        return std::unexpected("open backup: " + std::error_code(errno, std::generic_category()).message());
    }
    if (!S_ISREG(out.st.st_mode)) return std::unexpected(not_a_file_text(path, out.st.st_mode));
    return {};
}

// The file's first bytes, up to `size`.
std::string read_header(int fd, std::size_t size) {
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

// A file URI of an absolute path, every byte but the unreserved ones and
// "/" percent-encoded.
std::string file_uri(const fs::path& path, std::string_view query) {
    std::error_code ec;
    const fs::path whole = fs::absolute(path, ec);
    std::string uri = "file:";
    for (const unsigned char c : (ec ? path : whole).string()) {
        if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += fmt::format("%{:02X}", c);
        }
    }
    uri += '?';
    uri += query;
    return uri;
}

// The copy's progress handler: a stop ends the statement, every call is a
// sign of life of the source.
struct CopyWatch {
    const StagingWatch* watch;
    static int tick(void* self) {
        const StagingWatch& w = *static_cast<CopyWatch*>(self)->watch;
        if (w.alive) w.alive();
        return w.stop != nullptr && w.stop->stop_requested() ? 1 : 0;
    }
};

}  // namespace

void set_source_probe(SourceProbe probe) { source_probe().store(probe); }

void set_source_moment_hook(SourceMomentHook hook) { source_moment_hook().store(hook); }

void probe_source(const fs::path& chosen) {
    if (const SourceProbe probe = source_probe().load()) probe(chosen);
}

std::expected<SourceFile, std::string> check_restore_source(const fs::path& chosen) {
    struct stat st{};
    if (::lstat(chosen.c_str(), &st) != 0) return std::unexpected(std::string("Backup file not found."));
    if (S_ISLNK(st.st_mode)) {
        auto target = stat_of(chosen);
        if (!target) return std::unexpected(std::string("Backup file not found."));
        st = *target;
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_file_text(chosen, st.st_mode));
    auto wal = side_file_present(sibling(chosen, "-wal"));
    if (!wal) return std::unexpected(wal.error());
    auto shm = side_file_present(sibling(chosen, "-shm"));
    if (!shm) return std::unexpected(shm.error());
    if (auto journal = side_file_present(sibling(chosen, "-journal")); !journal) {
        return std::unexpected(journal.error());
    }
    at_source_moment(chosen, SourceMoment::checked);

    OpenedFile file;
    if (auto opened = open_regular(chosen, file); !opened) return std::unexpected(opened.error());
    if (file.st.st_dev != st.st_dev || file.st.st_ino != st.st_ino) {
        return std::unexpected(std::string(
            "The backup file was replaced while it was being checked, so it was not read. Nothing was changed."));
    }
    SourceFile source;
    source.size = static_cast<std::uint64_t>(file.st.st_size);
    if (source.size == 0) {
        return std::unexpected(
            std::string("The selected file is empty (0 bytes), so it holds no backup. Nothing "
                        "was changed."));
    }
    const std::string header = read_header(file.fd, 100);
    if (header.size() < sizeof kSqliteMagic) {
        return std::unexpected(std::string("file too small to be a SQLite database"));
    }
    if (std::memcmp(header.data(), kSqliteMagic, sizeof kSqliteMagic) != 0) {
        return std::unexpected(std::string("Selected file is not a SQLite database."));
    }
    // Bytes 18 and 19 of the header: 2 and 2 for a write-ahead-log database.
    source.wal_mode = header.size() >= 20 && header[18] == 2 && header[19] == 2;
    if (source.wal_mode && !*shm) {
        const fs::path folder = chosen.parent_path().empty() ? fs::path(".") : chosen.parent_path();
        if (::access(folder.c_str(), W_OK) != 0) {
            std::error_code ec;
            const auto log_size = *wal ? fs::file_size(sibling(chosen, "-wal"), ec) : 0;
            if (*wal && (ec || log_size > 0)) {
                return std::unexpected(fmt::format(
                    "The backup's folder {} is write-protected, and the backup's last changes are in its "
                    "write-ahead log ({}-wal), which cannot be read there. Copy the backup file together with its "
                    "-wal file to a folder that can be written, and restore it from there. Nothing was changed.",
                    base::utf8_lossy(folder.string()), base::utf8_lossy(chosen.filename().string())));
            }
            source.read_immutable = true;
        }
    }
    return source;
}

std::expected<void, std::string> stage_database_copy(const fs::path& chosen, const fs::path& staging,
                                                     const SourceFile& source, const StagingWatch& watch) {
    db::remove_database_files(staging);
    const auto fail = [&](std::string text) -> std::expected<void, std::string> {
        db::remove_database_files(staging);
        return std::unexpected(std::move(text));
    };
    // The chosen file stays open through the copy, so that what SQLite read
    // can be checked to be the file that was checked.
    OpenedFile held;
    if (auto opened = open_regular(chosen, held); !opened) return fail(opened.error());
    at_source_moment(chosen, SourceMoment::held);
    CopyWatch copy_watch{&watch};
    {
        std::unique_ptr<db::Connection> source_conn;
        std::string schema = "main";
        if (source.read_immutable) {
            // Attached by URI on a connection of its own, so that only this
            // name is read as one.
            auto conn = db::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI);
            if (!conn) return fail(conn.error().text());
            if (auto attached = (*conn)->execute("ATTACH ? AS source", file_uri(chosen, "mode=ro&immutable=1"));
                !attached) {
                return fail(attached.error().text());
            }
            source_conn = std::move(*conn);
            schema = "source";
        } else {
            auto conn = db::Connection::open(chosen.string(), SQLITE_OPEN_READONLY);
            if (!conn) return fail(conn.error().text());
            source_conn = std::move(*conn);
        }
        ::sqlite3_progress_handler(source_conn->raw(), 4096, &CopyWatch::tick, &copy_watch);
        if (watch.room) {
            auto pages = source_conn->query_one<std::int64_t>("PRAGMA " + schema + ".page_count");
            auto free_pages = source_conn->query_one<std::int64_t>("PRAGMA " + schema + ".freelist_count");
            auto page_size = source_conn->query_one<std::int64_t>("PRAGMA " + schema + ".page_size");
            if (!pages || !free_pages || !page_size) {
                const db::DbError& e = !pages ? pages.error() : (!free_pages ? free_pages.error() : page_size.error());
                return fail(e.text());
            }
            const std::int64_t used = std::max<std::int64_t>(pages->value_or(0) - free_pages->value_or(0), 0);
            if (auto room = watch.room(static_cast<std::uint64_t>(used) *
                                       static_cast<std::uint64_t>(std::max<std::int64_t>(page_size->value_or(0), 0)));
                !room) {
                return fail(room.error());
            }
        }
        // Private before a byte is written into it; VACUUM INTO accepts an
        // empty file.
        db::create_private_file(staging);
        std::string target = staging.string();
        if (target.starts_with("file:")) target = "./" + target;
        if (auto copied = source_conn->execute("VACUUM " + schema + " INTO ?", target); !copied) {
            return fail(copied.error().text());
        }
    }
    if (auto again = stat_of(chosen); !again || again->st_dev != held.st.st_dev || again->st_ino != held.st.st_ino) {
        return fail("The backup file was replaced while it was being copied, so it was not used. Nothing was changed.");
    }
    {
        auto copy = db::Connection::open(staging.string(), SQLITE_OPEN_READWRITE);
        if (!copy) return fail(copy.error().text());
        if (auto mode = (*copy)->execute_batch("PRAGMA journal_mode = DELETE"); !mode) return fail(mode.error().text());
    }
    db::make_private(staging);
    return {};
}

std::expected<void, std::string> validate_backup_file(const fs::path& path, const runtime::StopSignal* stop) {
    {
        OpenedFile file;
        if (auto opened = open_regular(path, file); !opened) return std::unexpected(opened.error());
        if (file.st.st_size == 0) {
            return std::unexpected(
                std::string("The selected file is empty (0 bytes), so it holds no backup. "
                            "Nothing was changed."));
        }
        const std::string header = read_header(file.fd, sizeof kSqliteMagic);
        if (header.size() != sizeof kSqliteMagic) {
            return std::unexpected(std::string("file too small to be a SQLite database"));
        }
        if (std::memcmp(header.data(), kSqliteMagic, sizeof kSqliteMagic) != 0) {
            return std::unexpected(std::string("Selected file is not a SQLite database."));
        }
    }
    auto conn = db::Connection::open(path.string(), SQLITE_OPEN_READONLY);
    if (!conn) return std::unexpected("open backup db: " + conn.error().text());
    interrupt_on_stop(**conn, stop);
    auto check = (*conn)->query_one<std::string>("PRAGMA integrity_check");
    if (!check) return std::unexpected("integrity check: " + check.error().text());
    if (!*check || **check != "ok") {
        return std::unexpected("Backup failed integrity check: " + (*check ? **check : std::string("unknown")));
    }
    auto table = (*conn)->query_one<std::int64_t>(
        "SELECT 1 FROM sqlite_master WHERE type='table' AND name='cloud_sync_state'");
    if (!table) return std::unexpected("schema check: " + table.error().text());
    conn->reset();
    if (!*table) return std::unexpected(std::string("File is a SQLite database but not a Plivon backup."));
    return {};
}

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
        if (!base::is_valid_utf8(name) || !name.starts_with(kDailyPrefix) || !name.ends_with(".db")) continue;
        std::error_code size_ec;
        const auto size = it->file_size(size_ec);
        std::error_code time_ec;
        const auto written = it->last_write_time(time_ec);
        if (size_ec || time_ec) continue;
        BackupEntry entry;
        entry.name = name;
        entry.path = base::utf8_lossy((folder / name).string());
        entry.size_kb = size / 1024;
        entry.kind = name.starts_with(kWeeklyPrefix) ? "weekly" : "daily";
        const auto system = std::chrono::file_clock::to_sys(written);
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
    for (std::string_view suffix : {"-journal", "-wal", "-shm"}) fs::remove(sibling(staging, suffix), ec);
}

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

    flush_path(prepared, O_RDONLY);
    std::string last_error;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        std::error_code rename_ec;
        fs::rename(prepared, live, rename_ec);
        if (!rename_ec) {
            flush_path(live.parent_path().empty() ? fs::path(".") : live.parent_path(), O_RDONLY | O_DIRECTORY);
            fs::remove(live_wal, ec);
            fs::remove(live_shm, ec);
            return {};
        }
        last_error = rename_ec.message();
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    }
    db::drop_replaced_database(live);
    return std::unexpected("Could not replace the database: " + last_error + ". Nothing was changed.");
}

}  // namespace plivon::backups
