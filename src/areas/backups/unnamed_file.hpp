#pragma once
// A file without a name in a folder, that SQLite can write a database into
// and that takes its name only once it is fit to be seen.
//
// A backup copy holds the terminal's secrets from the moment it is copied
// until they are stripped: made under a name, a kill in between would leave
// them on disk for anyone who looks. Made without one (O_TMPFILE), the
// kernel frees it with the process, whatever ends it.
//
// SQLite reaches it by the name "/proc/self/fd/<n>" through a VFS of its own
// that reads and writes the descriptor itself (the default VFS opens no name
// through a link). Such a file has no room for a journal beside it: what
// writes to it uses journal_mode OFF or MEMORY (a kill leaves nothing to
// recover anyway), and one connection at a time uses it, without locks.

#include <expected>
#include <filesystem>
#include <string>

namespace plivon::backups {

class UnnamedFile {
public:
    // A new empty file (0600) on the file system of `folder`; the reason when
    // that file system has no such files.
    static std::expected<UnnamedFile, std::string> create(const std::filesystem::path& folder);

    UnnamedFile(UnnamedFile&& other) noexcept;
    UnnamedFile& operator=(UnnamedFile&&) = delete;
    UnnamedFile(const UnnamedFile&) = delete;
    UnnamedFile& operator=(const UnnamedFile&) = delete;
    ~UnnamedFile();

    // The name SQLite opens it by, with the VFS vfs_name() names.
    const std::string& sqlite_name() const { return name_; }
    // The URI of it for a connection that reads names as URIs (VACUUM INTO).
    std::string sqlite_uri() const;
    static const char* vfs_name();

    // Gives it `path` (which must not exist), flushed to disk first.
    std::expected<void, std::string> link_as(const std::filesystem::path& path);

private:
    explicit UnnamedFile(int fd);
    int fd_ = -1;
    std::string name_;
};

}  // namespace plivon::backups
