#include "areas/backups/source.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "areas/backups/files.hpp"
#include "base/text.hpp"
#include "db/connection.hpp"
#include "db/private_files.hpp"
#include "db/startup.hpp"
#include "runtime/tasks.hpp"

namespace plivon::backups {
namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return base::utf8_lossy(p.string()); }
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

fs::path sibling(const fs::path& file, std::string_view suffix) {
    fs::path p = file;
    p += std::string(suffix);
    return p;
}

// What a side file is to its database, for a refusal's text.
struct SideFile {
    std::string_view suffix;
    std::string_view what;
};
constexpr std::array<SideFile, 3> kSideFiles{SideFile{"-wal", "write-ahead log"}, SideFile{"-shm", "log index"},
                                             SideFile{"-journal", "rollback journal"}};

// --- test hooks ---------------------------------------------------------------

std::atomic<SourceProbe>& source_probe() {
    static std::atomic<SourceProbe> probe{nullptr};
    return probe;
}

std::atomic<SourceMomentHook>& source_moment_hook() {
    static std::atomic<SourceMomentHook> hook{nullptr};
    return hook;
}

void at_source_moment(const fs::path& chosen, SourceMoment moment) {
    if (const SourceMomentHook hook = source_moment_hook().load()) hook(chosen, moment);
}

// --- the texts of the refusals -------------------------------------------------

std::unexpected<std::string> refusal(std::string text) { return std::unexpected(std::move(text)); }

std::unexpected<std::string> not_found() { return refusal("Backup file not found."); }

std::unexpected<std::string> not_a_file(const fs::path& path, mode_t mode) {
    return refusal(fmt::format("{} is not a regular file (it is {}), so it holds no backup. Nothing was changed.",
                               path_text(path), file_kind(mode)));
}

std::unexpected<std::string> replaced_while_checked() {
    return refusal("The backup file was replaced while it was being checked, so it was not read. Nothing was changed.");
}

std::unexpected<std::string> side_not_a_file(const fs::path& side, mode_t mode) {
    return refusal(
        fmt::format("{} is not a regular file (it is {}), so the backup beside it cannot be read. Nothing was changed.",
                    path_text(side), file_kind(mode)));
}

std::unexpected<std::string> side_is_a_link(const fs::path& side, std::string_view what) {
    return refusal(fmt::format(
        "{} is a symbolic link to another file, not the backup's own {}, so the backup beside it cannot be read. "
        "Put the file it links to in its place and try again. Nothing was changed.",
        path_text(side), what));
}

std::unexpected<std::string> side_unreadable(const fs::path& side, int error) {
    return refusal(
        fmt::format("{} cannot be read ({}), so the backup beside it cannot be read either. Nothing was changed.",
                    path_text(side), errno_text(error)));
}

// Opens without following a link (O_NOFOLLOW) and without blocking (a named
// pipe put in a file's place cannot hold the open), then asks the descriptor
// what it opened. Never a name to SQLite: what is read is what was opened.
constexpr int kCheckedOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A side file by its name first, so that a device there is never even
// opened: absent, a regular file, or the refusal.
std::expected<void, std::string> check_side_name(const fs::path& side, std::string_view what) {
    struct stat named{};
    if (::lstat(side.c_str(), &named) != 0) {
        if (errno == ENOENT) return {};
        return side_unreadable(side, errno);
    }
    if (S_ISLNK(named.st_mode)) return side_is_a_link(side, what);
    if (!S_ISREG(named.st_mode)) return side_not_a_file(side, named.st_mode);
    return {};
}

// Then through its descriptor: absent, held, or the refusal.
std::expected<std::optional<HeldFile>, std::string> hold_side_file(const fs::path& side, std::string_view what) {
    const int fd = ::open(side.c_str(), kCheckedOpen);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) return side_is_a_link(side, what);
        return side_unreadable(side, errno);
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return side_unreadable(side, error);
    }
    HeldFile held(fd, st);
    if (!S_ISREG(st.st_mode)) return side_not_a_file(side, st.st_mode);
    return std::optional<HeldFile>(std::move(held));
}

// --- the folder of a copy, and the VFS confined to such folders -------------

// The folders of the copies that exist (their resolved paths). Never freed:
// a source step a restore gave up on may still drop its copy as the process
// ends.
struct Confinement {
    std::mutex mutex;
    std::set<std::string, std::less<>> folders;
};
Confinement& confinement() {
    static auto* const confined = new Confinement;
    return *confined;
}

// Whether SQLite may reach `name`: a file right inside the folder of a copy,
// or one of its own temporary files (no name). A name from inside a journal
// (the journal of a transaction across databases) is anywhere else.
bool inside_a_copy(const char* name) {
    if (name == nullptr) return true;
    const std::string_view path(name);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    const std::string_view leaf = path.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return false;
    Confinement& c = confinement();
    std::lock_guard lock(c.mutex);
    return c.folders.contains(path.substr(0, slash));
}

sqlite3_vfs* g_default_vfs = nullptr;

int confined_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    if (!inside_a_copy(name)) {
        file->pMethods = nullptr;
        return SQLITE_CANTOPEN;
    }
    return g_default_vfs->xOpen(vfs, name, file, flags, out_flags);
}

int confined_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    if (!inside_a_copy(name)) return SQLITE_OK;  // nothing outside is ever removed
    return g_default_vfs->xDelete(vfs, name, sync_dir);
}

int confined_access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
    if (!inside_a_copy(name)) {
        *result = 0;  // nothing outside is seen
        return SQLITE_OK;
    }
    return g_default_vfs->xAccess(vfs, name, flags, result);
}

constexpr const char* kConfinedVfsName = "plivon-source-copy";

bool confined_vfs_registered() {
    static sqlite3_vfs vfs{};
    static bool registered = false;
    static std::once_flag once;
    std::call_once(once, [] {
        db::configure_sqlite();
        g_default_vfs = sqlite3_vfs_find(nullptr);
        if (g_default_vfs == nullptr) return;
        // Everything else of the default VFS, its own data included.
        vfs = *g_default_vfs;
        vfs.pNext = nullptr;
        vfs.zName = kConfinedVfsName;
        vfs.xOpen = &confined_open;
        vfs.xDelete = &confined_delete;
        vfs.xAccess = &confined_access;
        registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    });
    return registered;
}

// --- the copy of the bytes --------------------------------------------------

std::unexpected<std::string> no_room(const fs::path& folder) {
    return refusal(fmt::format(
        "There is not enough free space in {} for the restore's copy of the backup. Free some space and try again. "
        "Nothing was changed.",
        path_text(folder.parent_path())));
}

// Copies the whole file behind `fd` to `to` (made new, 0600): a stop ends it
// at the next piece, and each piece is a sign of life.
std::expected<void, std::string> copy_file_bytes(int fd, const fs::path& to, const StagingWatch& watch) {
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return refusal("make the copy: " + errno_text(errno));
    std::expected<void, std::string> result;
    if (auto copied = copy_pieces(fd, out, watch.stop, watch.alive); !copied) {
        const int error = copied.error().error;
        switch (copied.error().step) {
            case CopyFailure::Step::stopped: result = refusal("stopped"); break;
            case CopyFailure::Step::read: result = refusal("read the backup file: " + errno_text(error)); break;
            case CopyFailure::Step::write:
                result = error == ENOSPC ? no_room(to.parent_path()) : refusal("write the copy: " + errno_text(error));
                break;
        }
    }
    if (::close(out) != 0 && result) result = refusal("write the copy: " + errno_text(errno));
    return result;
}

// What fstat says of a file that changes when it is written to.
struct FileState {
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileState& o) const {
        return size == o.size && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

std::optional<FileState> state_of(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileState{st.st_size, st.st_mtim, st.st_ctim};
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Whether a file's times could still hide a write: the file system stamps a
// write with the clock's current tick, so a second write within the tick of
// the last would leave the times as they are. A time well ahead of this
// clock (a network drive's own) cannot be judged; equal states decide then.
bool settled(const FileState& state, const timespec& tick) {
    const timespec ahead{tick.tv_sec + 1, tick.tv_nsec};
    const auto recent = [&](const timespec& t) { return !before(t, tick) && before(t, ahead); };
    return !recent(state.modified) && !recent(state.changed);
}

// How often a source that changed while it was copied is copied again, and
// how long it is let rest before.
constexpr int kCopyAttempts = 5;
constexpr auto kCopyRest = std::chrono::milliseconds(100);

}  // namespace

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        st_ = other.st_;
        other.fd_ = -1;
    }
    return *this;
}

HeldFile::~HeldFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t SourceFiles::bytes() const {
    const auto size = [](const HeldFile& f) {
        return static_cast<std::uint64_t>(std::max<off_t>(f.status().st_size, 0));
    };
    return size(main) + (wal ? size(*wal) : 0) + (journal ? size(*journal) : 0);
}

void set_source_probe(SourceProbe probe) { source_probe().store(probe); }

void set_source_moment_hook(SourceMomentHook hook) { source_moment_hook().store(hook); }

void probe_source(const fs::path& chosen) {
    if (const SourceProbe probe = source_probe().load()) probe(chosen);
}

std::expected<SourceFiles, std::string> check_restore_source(const fs::path& chosen) {
    SourceFiles source;
    source.chosen = chosen;
    {
        char* resolved = ::realpath(chosen.c_str(), nullptr);
        if (resolved == nullptr) return not_found();
        source.file = resolved;
        std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
    }
    struct stat named{};
    if (::lstat(source.file.c_str(), &named) != 0) return not_found();
    if (S_ISLNK(named.st_mode)) return replaced_while_checked();
    if (!S_ISREG(named.st_mode)) return not_a_file(chosen, named.st_mode);
    for (const SideFile& side : kSideFiles) {
        if (auto checked = check_side_name(sibling(source.file, side.suffix), side.what); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
    }
    at_source_moment(chosen, SourceMoment::checked);

    const int fd = ::open(source.file.c_str(), kCheckedOpen);
    if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP) return replaced_while_checked();
        return refusal("open backup: " + errno_text(errno));
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return refusal("open backup: " + errno_text(error));
    }
    source.main = HeldFile(fd, st);
    if (!S_ISREG(st.st_mode)) return not_a_file(chosen, st.st_mode);
    if (st.st_dev != named.st_dev || st.st_ino != named.st_ino) return replaced_while_checked();
    if (auto refused = database_header_refusal(chosen, fd, st)) return refusal(std::move(*refused));
    for (const SideFile& side : kSideFiles) {
        auto held = hold_side_file(sibling(source.file, side.suffix), side.what);
        if (!held) return std::unexpected(std::move(held.error()));
        // The log index is not copied: SQLite makes it again from the log.
        if (side.suffix == "-wal") source.wal = std::move(*held);
        if (side.suffix == "-journal") source.journal = std::move(*held);
    }
    return source;
}

std::expected<SourceCopy, std::string> SourceCopy::create(const fs::path& data_dir) {
    if (!confined_vfs_registered()) return refusal(std::string("no SQLite VFS for the restore's copy"));
    std::string pattern = (data_dir / (std::string(kSourceCopyPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return refusal("make the restore's folder in " + path_text(data_dir) + ": " + errno_text(errno));
    }
    char* resolved = ::realpath(pattern.c_str(), nullptr);
    if (resolved == nullptr) {
        const int error = errno;
        std::error_code ec;
        fs::remove(pattern, ec);
        return refusal("make the restore's folder in " + path_text(data_dir) + ": " + errno_text(error));
    }
    fs::path folder(resolved);
    std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
    {
        Confinement& c = confinement();
        std::lock_guard lock(c.mutex);
        c.folders.insert(folder.string());
    }
    return SourceCopy(std::move(folder));
}

SourceCopy::~SourceCopy() {
    if (folder_.empty()) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
    Confinement& c = confinement();
    std::lock_guard lock(c.mutex);
    c.folders.erase(folder_.string());
}

const char* SourceCopy::vfs_name() { return kConfinedVfsName; }

void clear_source_copies(const fs::path& data_dir) {
    std::error_code ec;
    fs::directory_iterator it(data_dir, ec);
    if (ec) return;
    std::vector<fs::path> left;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (!it->path().filename().string().starts_with(kSourceCopyPrefix)) continue;
        std::error_code kind_ec;
        if (it->symlink_status(kind_ec).type() == fs::file_type::directory) left.push_back(it->path());
    }
    for (const auto& folder : left) {
        {
            // A copy of this process (a restore at work) is its owner's.
            std::error_code real_ec;
            const fs::path real = fs::canonical(folder, real_ec);
            Confinement& c = confinement();
            std::lock_guard lock(c.mutex);
            if (!real_ec && c.folders.contains(real.string())) continue;
        }
        std::error_code remove_ec;
        fs::remove_all(folder, remove_ec);
    }
}

std::expected<SourceCopy, std::string> copy_restore_source(const SourceFiles& source, const fs::path& data_dir,
                                                           const StagingWatch& watch) {
    if (watch.room) {
        // The log taken into the file needs its room there as well.
        const std::uint64_t log = source.wal ? static_cast<std::uint64_t>(source.wal->status().st_size) : 0;
        if (auto room = watch.room(source.bytes() + log); !room) return std::unexpected(std::move(room.error()));
    }
    auto copy = SourceCopy::create(data_dir);
    if (!copy) return std::unexpected(std::move(copy.error()));
    at_source_moment(source.chosen, SourceMoment::held);

    struct Part {
        const HeldFile* file;
        fs::path to;
    };
    std::vector<Part> parts{{&source.main, copy->database()}};
    if (source.wal) parts.push_back({&*source.wal, sibling(copy->database(), "-wal")});
    if (source.journal) parts.push_back({&*source.journal, sibling(copy->database(), "-journal")});

    const auto states = [&]() -> std::optional<std::vector<FileState>> {
        std::vector<FileState> all;
        for (const Part& p : parts) {
            auto s = state_of(p.file->fd());
            if (!s) return std::nullopt;
            all.push_back(*s);
        }
        return all;
    };
    for (int attempt = 1;; ++attempt) {
        timespec tick{};
        (void)::clock_gettime(CLOCK_REALTIME_COARSE, &tick);
        const auto was = states();
        if (!was) return refusal("read the backup file: " + errno_text(errno));
        for (const Part& p : parts) {
            if (auto copied = copy_file_bytes(p.file->fd(), p.to, watch); !copied) {
                return std::unexpected(std::move(copied.error()));
            }
        }
        const auto is = states();
        if (!is) return refusal("read the backup file: " + errno_text(errno));
        if (*was == *is &&
            std::all_of(was->begin(), was->end(), [&](const FileState& s) { return settled(s, tick); })) {
            break;
        }
        if (attempt == kCopyAttempts) {
            return refusal(
                "The backup file changed each time it was copied: a program is still writing to it, so it was not "
                "used. Close the program that uses it, or choose a copy that nothing writes to, and try again. "
                "Nothing was changed.");
        }
        if (watch.stop == nullptr) {
            std::this_thread::sleep_for(kCopyRest);
        } else if (watch.stop->wait_for(kCopyRest)) {
            return refusal("stopped");
        }
    }
    // The name still names the file that was read.
    struct stat now{};
    if (::stat(source.file.c_str(), &now) != 0 || now.st_dev != source.main.status().st_dev ||
        now.st_ino != source.main.status().st_ino) {
        return refusal(
            "The backup file was replaced while it was being copied, so it was not used. Nothing was changed.");
    }
    return std::move(*copy);
}

std::expected<void, std::string> prepare_staged_copy(SourceCopy copy, const fs::path& staging,
                                                     const runtime::StopSignal* stop) {
    const fs::path file = copy.database();
    std::string failure;
    {
        auto conn = db::Connection::open(file.string(), SQLITE_OPEN_READWRITE, SourceCopy::vfs_name());
        if (!conn) {
            failure = conn.error().text();
        } else {
            interrupt_on_stop(**conn, stop);
            // The first read takes in what the log holds, or rolls back what a
            // journal left behind holds; the change of mode folds the log in
            // and removes it.
            if (auto read = (*conn)->query_one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master"); !read) {
                failure = read.error().text();
            } else if (auto mode = (*conn)->query_one<std::string>("PRAGMA journal_mode = DELETE"); !mode) {
                failure = mode.error().text();
            } else if (*mode != std::optional<std::string>("delete")) {
                failure = "the copy stays in journal mode " + mode->value_or("(none)");
            }
        }
    }
    if (failure.empty()) {
        if (auto side = find_leftover_side_file(file)) {
            failure = "the copy was not closed cleanly (" + path_text(side->filename()) + " is still there)";
        }
    }
    if (!failure.empty()) {
        if (stop != nullptr && stop->stop_requested()) return refusal("stopped");
        // What is wrong with the file says more than the error of its copy.
        if (auto valid = validate_backup_file(file, stop, SourceCopy::vfs_name()); !valid) {
            return std::unexpected(std::move(valid.error()));
        }
        return refusal("stage backup: " + failure);
    }
    db::make_private(file);
    db::remove_database_files(staging);
    std::error_code ec;
    fs::rename(file, staging, ec);
    if (ec) return refusal("stage backup: " + ec.message());
    const int folder = ::open(staging.parent_path().empty() ? "." : staging.parent_path().c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    return {};
}

}  // namespace plivon::backups
