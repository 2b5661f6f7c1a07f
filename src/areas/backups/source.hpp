#pragma once
// The source of a restore: the checks of the chosen file, its copy into a
// folder of the restore's own, and the prepared copy made from that.
//
// SQLite opens a database's "-journal", "-wal" and "-shm" by their names, and
// a rollback journal may name one more file (the journal of a transaction
// across databases) that it opens too: names anyone could have changed since
// they were checked, to a named pipe whose open never returns, or a link to
// another file. So a restore reads its source only through descriptors it
// has checked (opened without following a link and without blocking, and a
// regular file by fstat), copies their bytes into a folder of its own in the
// data folder ("restore-source-XXXXXX", 0700), and only then lets SQLite open
// anything: the copy in that folder, through a VFS that opens and finds no
// file outside such a folder. The copy takes in what its log holds (or rolls
// back what its journal holds) there, and leaves it as the prepared copy,
// one whole file in rollback-journal mode.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/tasks.hpp"

namespace plivon::backups {

// A file held open, with what fstat said of it when it was opened.
class HeldFile {
public:
    HeldFile() = default;
    HeldFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
    HeldFile(HeldFile&& other) noexcept : fd_(other.fd_), st_(other.st_) { other.fd_ = -1; }
    HeldFile& operator=(HeldFile&& other) noexcept;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile();

    int fd() const { return fd_; }
    const struct stat& status() const { return st_; }

private:
    int fd_ = -1;
    struct stat st_{};
};

// A restore's source as checked, held open: what was checked is what is read.
struct SourceFiles {
    std::filesystem::path chosen;  // as the caller named it, for texts
    std::filesystem::path file;    // the file it names, its links resolved
    HeldFile main;
    std::optional<HeldFile> wal;
    std::optional<HeldFile> journal;
    // The bytes of what is copied (the file, its log and its journal).
    std::uint64_t bytes() const;
};

// The checks of a restore's chosen file before anything reads it. The path
// is resolved first (a link the user chose leads to its file, and the side
// files are the ones beside that file, as SQLite would take them); then the
// file and its "-wal", "-shm" and "-journal" are checked by name (a named
// pipe, a device, a folder or a link there is refused at once, saying what it
// is), and opened without following a link and without blocking, each checked
// again through its descriptor: a regular file, the file itself the one
// checked (device and inode), not empty, with SQLite's header.
std::expected<SourceFiles, std::string> check_restore_source(const std::filesystem::path& chosen);

// A restore's own copy of its source: a folder of its own in the data folder
// ("restore-source-XXXXXX", 0700) with "copy.db" and, where the source had
// them, "copy.db-wal" and "copy.db-journal". The folder and all in it are
// removed when the copy goes.
class SourceCopy {
public:
    // A new empty folder in `data_dir`; the reason otherwise.
    static std::expected<SourceCopy, std::string> create(const std::filesystem::path& data_dir);
    SourceCopy(SourceCopy&& other) noexcept : folder_(std::move(other.folder_)) { other.folder_.clear(); }
    SourceCopy& operator=(SourceCopy&&) = delete;
    SourceCopy(const SourceCopy&) = delete;
    SourceCopy& operator=(const SourceCopy&) = delete;
    ~SourceCopy();

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path database() const { return folder_ / "copy.db"; }
    // The VFS the copy is opened with: the default one, confined to the
    // folders of the copies that exist.
    static const char* vfs_name();

private:
    explicit SourceCopy(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path folder_;
};

inline constexpr std::string_view kSourceCopyPrefix = "restore-source-";

// Removes the folders of copies that a program ended mid-restore left in the
// data folder. Never fails.
void clear_source_copies(const std::filesystem::path& data_dir);

// What the copy of a source is told while it runs: a raised `stop` ends it;
// `room` is asked, with the bytes the copy takes at most, before one is
// written; `alive` is called as it goes on (a sign of life of the source).
struct StagingWatch {
    const runtime::StopSignal* stop = nullptr;
    std::function<std::expected<void, std::string>(std::uint64_t)> room;
    std::function<void()> alive;
};

// Copies the checked files, through their descriptors, into a new copy in
// `data_dir`: the bytes of each in turn, again when one changed meanwhile (a
// program still writing to it), and refused when they go on changing. The
// copy, or the refusal's text (an error of the file system otherwise).
std::expected<SourceCopy, std::string> copy_restore_source(const SourceFiles& source,
                                                           const std::filesystem::path& data_dir,
                                                           const StagingWatch& watch = {});

// Makes the prepared copy at `staging` from `copy`: SQLite opens it in its
// folder, takes in what its log holds or rolls back what its journal holds,
// and leaves it in rollback-journal mode, one whole file of 0600, which is
// then moved to `staging`. The refusal's text when it is no usable backup
// (the check of a backup file's), or the error's.
std::expected<void, std::string> prepare_staged_copy(SourceCopy copy, const std::filesystem::path& staging,
                                                     const runtime::StopSignal* stop = nullptr);

// Called with `chosen` at the start of every source step of a restore;
// tests make the source slow with it. Null: nothing.
using SourceProbe = void (*)(const std::filesystem::path&);
void set_source_probe(SourceProbe probe);
void probe_source(const std::filesystem::path& chosen);

// The moments where tests put another file in the place of one the restore
// checked by name: `checked`, after the checks of the names, before the files
// are opened and checked again; `held`, once the files are open, before their
// bytes are copied. Null: nothing.
enum class SourceMoment { checked, held };
using SourceMomentHook = void (*)(const std::filesystem::path&, SourceMoment);
void set_source_moment_hook(SourceMomentHook hook);

}  // namespace plivon::backups
