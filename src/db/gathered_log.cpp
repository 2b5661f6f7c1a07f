#include "db/gathered_log.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace plivon::db {
namespace {

constexpr const char* kVfsName = "plivon-gathered-log";
// A frame's header in the log: its page number, then, for a commit frame,
// the database's size in pages (zero in every other frame), the salts and
// the checksums.
constexpr int kFrameHeaderBytes = 24;
// The log's own header comes first; frames follow it.
constexpr sqlite3_int64 kLogHeaderBytes = 32;
// Kept writes are written once they reach this much.
constexpr std::size_t kGatherLimit = std::size_t{1} << 20;
// The default VFS writes at most 128 KiB less one byte per call (it masks
// the length), and takes a write it cut short for a full disk: the kept
// bytes go in pieces of less than that.
constexpr std::size_t kPieceBytes = (std::size_t{128} - 4) * 1024;

struct Gathered {
    std::vector<unsigned char> bytes;
    sqlite3_int64 offset = 0;  // of bytes[0] in the file
    // The last write was a commit frame's header: the next one is its page,
    // the commit's last write.
    bool commit_page_next = false;
};

// A log file: ours, with the default VFS's file after it.
struct LogFile {
    sqlite3_file base;
    sqlite3_file* real;
    Gathered* gathered;
};

sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
LogFile& log_file(sqlite3_file* f) { return *reinterpret_cast<LogFile*>(f); }

constexpr std::size_t real_file_offset() { return (sizeof(LogFile) + 15) & ~std::size_t{15}; }

int write_gathered(LogFile& f) {
    Gathered& g = *f.gathered;
    g.commit_page_next = false;
    int rc = SQLITE_OK;
    for (std::size_t done = 0; done < g.bytes.size() && rc == SQLITE_OK; done += kPieceBytes) {
        const std::size_t piece = std::min(kPieceBytes, g.bytes.size() - done);
        rc = f.real->pMethods->xWrite(f.real, g.bytes.data() + done, static_cast<int>(piece),
                                      g.offset + static_cast<sqlite3_int64>(done));
    }
    // What could not be written is not kept either: SQLite treats the
    // failed write as its own and does not make those frames visible.
    g.bytes.clear();
    return rc;
}

std::uint32_t big_endian_at(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

int log_close(sqlite3_file* file) {
    LogFile& f = log_file(file);
    const int written = write_gathered(f);
    const int closed = f.real->pMethods->xClose(f.real);
    delete f.gathered;
    f.gathered = nullptr;
    return written != SQLITE_OK ? written : closed;
}

int log_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    LogFile& f = log_file(file);
    if (const int rc = write_gathered(f); rc != SQLITE_OK) return rc;
    return f.real->pMethods->xRead(f.real, out, amount, offset);
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    LogFile& f = log_file(file);
    Gathered& g = *f.gathered;
    if (!g.bytes.empty() && offset != g.offset + static_cast<sqlite3_int64>(g.bytes.size())) {
        if (const int rc = write_gathered(f); rc != SQLITE_OK) return rc;
    }
    if (g.bytes.empty()) g.offset = offset;
    const bool commit_page = g.commit_page_next;
    const auto* bytes = static_cast<const unsigned char*>(data);
    try {
        g.bytes.insert(g.bytes.end(), bytes, bytes + amount);
    } catch (const std::bad_alloc&) {
        if (const int rc = write_gathered(f); rc != SQLITE_OK) return rc;
        return f.real->pMethods->xWrite(f.real, data, amount, offset);
    }
    g.commit_page_next = amount == kFrameHeaderBytes && offset >= kLogHeaderBytes && big_endian_at(bytes + 4) != 0;
    if (commit_page || g.bytes.size() >= kGatherLimit) return write_gathered(f);
    return SQLITE_OK;
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
    LogFile& f = log_file(file);
    if (const int rc = write_gathered(f); rc != SQLITE_OK) return rc;
    return f.real->pMethods->xTruncate(f.real, size);
}

int log_sync(sqlite3_file* file, int flags) {
    LogFile& f = log_file(file);
    if (const int rc = write_gathered(f); rc != SQLITE_OK) return rc;
    return f.real->pMethods->xSync(f.real, flags);
}

int log_file_size(sqlite3_file* file, sqlite3_int64* size) {
    LogFile& f = log_file(file);
    if (const int rc = write_gathered(f); rc != SQLITE_OK) return rc;
    return f.real->pMethods->xFileSize(f.real, size);
}

int log_lock(sqlite3_file* file, int level) {
    LogFile& f = log_file(file);
    if (const int rc = write_gathered(f); rc != SQLITE_OK) return rc;
    return f.real->pMethods->xLock(f.real, level);
}

int log_unlock(sqlite3_file* file, int level) {
    LogFile& f = log_file(file);
    if (const int rc = write_gathered(f); rc != SQLITE_OK) return rc;
    return f.real->pMethods->xUnlock(f.real, level);
}

int log_check_reserved_lock(sqlite3_file* file, int* out) {
    LogFile& f = log_file(file);
    return f.real->pMethods->xCheckReservedLock(f.real, out);
}

int log_file_control(sqlite3_file* file, int op, void* arg) {
    LogFile& f = log_file(file);
    if (const int rc = write_gathered(f); rc != SQLITE_OK) return rc;
    return f.real->pMethods->xFileControl(f.real, op, arg);
}

int log_sector_size(sqlite3_file* file) {
    LogFile& f = log_file(file);
    return f.real->pMethods->xSectorSize(f.real);
}

int log_device_characteristics(sqlite3_file* file) {
    LogFile& f = log_file(file);
    return f.real->pMethods->xDeviceCharacteristics(f.real);
}

// A log file has no shared memory or mapping of its own (the database file
// has them): version 1 of the methods.
const sqlite3_io_methods kLogMethods = {
    1,
    log_close,
    log_read,
    log_write,
    log_truncate,
    log_sync,
    log_file_size,
    log_lock,
    log_unlock,
    log_check_reserved_lock,
    log_file_control,
    log_sector_size,
    log_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int gathered_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    sqlite3_vfs* real = real_vfs(vfs);
    // Any other file is the default VFS's own, in the space SQLite gave.
    if ((flags & SQLITE_OPEN_WAL) == 0) return real->xOpen(real, name, file, flags, out_flags);
    LogFile& f = log_file(file);
    f.base.pMethods = nullptr;
    f.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + real_file_offset());
    f.gathered = new (std::nothrow) Gathered;
    if (f.gathered == nullptr) return SQLITE_NOMEM;
    const int rc = real->xOpen(real, name, f.real, flags, out_flags);
    if (rc != SQLITE_OK || f.real->pMethods == nullptr) {
        if (f.real->pMethods != nullptr) f.real->pMethods->xClose(f.real);
        delete f.gathered;
        f.gathered = nullptr;
        return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    }
    f.base.pMethods = &kLogMethods;
    return SQLITE_OK;
}

int gathered_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    return real_vfs(vfs)->xDelete(real_vfs(vfs), name, sync_dir);
}
int gathered_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return real_vfs(vfs)->xAccess(real_vfs(vfs), name, flags, out);
}
int gathered_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return real_vfs(vfs)->xFullPathname(real_vfs(vfs), name, size, out);
}
void* gathered_dl_open(sqlite3_vfs* vfs, const char* name) { return real_vfs(vfs)->xDlOpen(real_vfs(vfs), name); }
void gathered_dl_error(sqlite3_vfs* vfs, int size, char* out) { real_vfs(vfs)->xDlError(real_vfs(vfs), size, out); }
void (*gathered_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))() {
    return real_vfs(vfs)->xDlSym(real_vfs(vfs), handle, symbol);
}
void gathered_dl_close(sqlite3_vfs* vfs, void* handle) { real_vfs(vfs)->xDlClose(real_vfs(vfs), handle); }
int gathered_randomness(sqlite3_vfs* vfs, int size, char* out) {
    return real_vfs(vfs)->xRandomness(real_vfs(vfs), size, out);
}
int gathered_sleep(sqlite3_vfs* vfs, int micros) { return real_vfs(vfs)->xSleep(real_vfs(vfs), micros); }
int gathered_current_time(sqlite3_vfs* vfs, double* out) { return real_vfs(vfs)->xCurrentTime(real_vfs(vfs), out); }
int gathered_last_error(sqlite3_vfs* vfs, int size, char* out) {
    return real_vfs(vfs)->xGetLastError(real_vfs(vfs), size, out);
}
int gathered_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return real_vfs(vfs)->xCurrentTimeInt64(real_vfs(vfs), out);
}

}  // namespace

const char* gathered_log_vfs() {
    static std::once_flag once;
    static sqlite3_vfs vfs{};
    std::call_once(once, [] {
        sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
        vfs.iVersion = 2;
        vfs.szOsFile = static_cast<int>(real_file_offset()) + real->szOsFile;
        vfs.mxPathname = real->mxPathname;
        vfs.zName = kVfsName;
        vfs.pAppData = real;
        vfs.xOpen = gathered_open;
        vfs.xDelete = gathered_delete;
        vfs.xAccess = gathered_access;
        vfs.xFullPathname = gathered_full_pathname;
        vfs.xDlOpen = gathered_dl_open;
        vfs.xDlError = gathered_dl_error;
        vfs.xDlSym = gathered_dl_sym;
        vfs.xDlClose = gathered_dl_close;
        vfs.xRandomness = gathered_randomness;
        vfs.xSleep = gathered_sleep;
        vfs.xCurrentTime = gathered_current_time;
        vfs.xGetLastError = gathered_last_error;
        vfs.xCurrentTimeInt64 = gathered_current_time_int64;
        sqlite3_vfs_register(&vfs, 0);
    });
    return kVfsName;
}

}  // namespace plivon::db
