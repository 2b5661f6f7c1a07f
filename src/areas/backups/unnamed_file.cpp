#include "areas/backups/unnamed_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace plivon::backups {
namespace {

constexpr std::string_view kFdFolder = "/proc/self/fd/";

sqlite3_vfs* g_base = nullptr;

// SQLite's own VFS opens no name through a link, so the file is reached
// through a duplicate of its descriptor. One connection at a time uses it
// (the copy, then the strip), so it needs no locks.
struct FdFile {
    sqlite3_file base;
    int fd;
};

int fd_of(sqlite3_file* file) { return reinterpret_cast<FdFile*>(file)->fd; }

int fd_close(sqlite3_file* file) {
    ::close(fd_of(file));
    return SQLITE_OK;
}

int fd_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    auto* out = static_cast<char*>(buffer);
    int got = 0;
    while (got < amount) {
        const ssize_t n = ::pread(fd_of(file), out + got, static_cast<std::size_t>(amount - got), offset + got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SQLITE_IOERR_READ;
        if (n == 0) break;
        got += static_cast<int>(n);
    }
    if (got == amount) return SQLITE_OK;
    std::memset(out + got, 0, static_cast<std::size_t>(amount - got));
    return SQLITE_IOERR_SHORT_READ;
}

int fd_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    const auto* in = static_cast<const char*>(buffer);
    int put = 0;
    while (put < amount) {
        const ssize_t n = ::pwrite(fd_of(file), in + put, static_cast<std::size_t>(amount - put), offset + put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return errno == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
        put += static_cast<int>(n);
    }
    return SQLITE_OK;
}

int fd_truncate(sqlite3_file* file, sqlite3_int64 size) {
    return ::ftruncate(fd_of(file), static_cast<off_t>(size)) == 0 ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
}

int fd_sync(sqlite3_file* file, int) { return ::fdatasync(fd_of(file)) == 0 ? SQLITE_OK : SQLITE_IOERR_FSYNC; }

int fd_size(sqlite3_file* file, sqlite3_int64* size) {
    struct stat st{};
    if (::fstat(fd_of(file), &st) != 0) return SQLITE_IOERR_FSTAT;
    *size = st.st_size;
    return SQLITE_OK;
}

int fd_lock(sqlite3_file*, int) { return SQLITE_OK; }
int fd_check_reserved(sqlite3_file*, int* reserved) {
    *reserved = 0;
    return SQLITE_OK;
}
int fd_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int fd_sector_size(sqlite3_file*) { return 4096; }
int fd_characteristics(sqlite3_file*) { return 0; }

const sqlite3_io_methods kFdMethods = {
    1,       fd_close,          fd_read,    fd_write,       fd_truncate,        fd_sync, fd_size, fd_lock,
    fd_lock, fd_check_reserved, fd_control, fd_sector_size, fd_characteristics, nullptr, nullptr, nullptr,
    nullptr, nullptr,           nullptr};

// "/proc/self/fd/<n>" (or a name of its own journal): the descriptor n;
// none for any other name.
std::optional<int> descriptor_of(const char* name, bool* journal = nullptr) {
    if (name == nullptr) return std::nullopt;
    std::string_view text(name);
    if (!text.starts_with(kFdFolder)) return std::nullopt;
    text.remove_prefix(kFdFolder.size());
    const bool is_journal = text.ends_with("-journal");
    if (is_journal) text.remove_suffix(std::string_view("-journal").size());
    if (journal != nullptr) *journal = is_journal;
    int fd = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (ec != std::errc{} || end != text.data() + text.size() || fd < 0) return std::nullopt;
    return fd;
}

int fd_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    bool journal = false;
    const auto fd = descriptor_of(name, &journal);
    if (!fd) return g_base->xOpen(vfs, name, file, flags, out_flags);
    if (journal) {
        // A rollback journal has no name beside the file either: it is one of
        // SQLite's temporary files, without a name from its first moment.
        // (The copy's own journal holds the pages of an empty file; the strip
        // keeps its journal in memory.)
        return g_base->xOpen(vfs, nullptr, file,
                             (flags & ~SQLITE_OPEN_MAIN_JOURNAL) | SQLITE_OPEN_TEMP_JOURNAL |
                                 SQLITE_OPEN_DELETEONCLOSE | SQLITE_OPEN_EXCLUSIVE,
                             out_flags);
    }
    if ((flags & SQLITE_OPEN_MAIN_DB) == 0) return SQLITE_CANTOPEN;
    const int copy = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return SQLITE_CANTOPEN;
    auto* opened = reinterpret_cast<FdFile*>(file);
    opened->fd = copy;
    opened->base.pMethods = &kFdMethods;
    if (out_flags != nullptr) *out_flags = flags;
    return SQLITE_OK;
}

// A journal of these files was never named: there is nothing to delete, and
// nothing to find.
int fd_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    if (descriptor_of(name)) return SQLITE_OK;
    return g_base->xDelete(vfs, name, sync_dir);
}

int fd_access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
    bool journal = false;
    if (descriptor_of(name, &journal) && journal) {
        *result = 0;
        return SQLITE_OK;
    }
    if (!descriptor_of(name)) return g_base->xAccess(vfs, name, flags, result);
    *result = flags == SQLITE_ACCESS_EXISTS || flags == SQLITE_ACCESS_READWRITE ? 1 : 0;
    return SQLITE_OK;
}

// The names of these files stand as they are; every other name goes to the
// default VFS.
int full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    if (descriptor_of(name)) {
        sqlite3_snprintf(size, out, "%s", name);
        return SQLITE_OK;
    }
    return g_base->xFullPathname(vfs, name, size, out);
}

sqlite3_vfs* registered_vfs() {
    static sqlite3_vfs vfs{};
    static std::once_flag once;
    std::call_once(once, [] {
        g_base = sqlite3_vfs_find(nullptr);
        if (g_base == nullptr) return;
        // Everything else of the default VFS, its own data included (the
        // unix VFS finds its locking style through it).
        vfs = *g_base;
        vfs.pNext = nullptr;
        vfs.zName = UnnamedFile::vfs_name();
        vfs.szOsFile = std::max(g_base->szOsFile, static_cast<int>(sizeof(FdFile)));
        vfs.xOpen = &fd_open;
        vfs.xFullPathname = &full_pathname;
        vfs.xDelete = &fd_delete;
        vfs.xAccess = &fd_access;
        if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) g_base = nullptr;
    });
    return g_base != nullptr ? &vfs : nullptr;
}

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

}  // namespace

const char* UnnamedFile::vfs_name() { return "plivon-unnamed"; }

std::expected<UnnamedFile, std::string> UnnamedFile::create(const std::filesystem::path& folder) {
    if (registered_vfs() == nullptr) return std::unexpected(std::string("no SQLite VFS for an unnamed file"));
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("unnamed file in " + folder.string() + ": " + errno_text());
    return UnnamedFile(fd);
}

UnnamedFile::UnnamedFile(int fd) : fd_(fd), name_(std::string(kFdFolder) + std::to_string(fd)) {}

UnnamedFile::UnnamedFile(UnnamedFile&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) {
    other.fd_ = -1;
}

UnnamedFile::~UnnamedFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string UnnamedFile::sqlite_uri() const { return "file:" + name_ + "?vfs=" + vfs_name(); }

std::expected<void, std::string> UnnamedFile::link_as(const std::filesystem::path& path) {
    if (::fsync(fd_) != 0) return std::unexpected("flush the copy: " + errno_text());
    // Through the fd's link: linkat with AT_EMPTY_PATH would need a
    // privilege the server does not have.
    if (::linkat(AT_FDCWD, name_.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return std::unexpected("name the copy " + path.string() + ": " + errno_text());
    }
    return {};
}

}  // namespace plivon::backups
