#pragma once
// One server per data folder. Two servers on one database would each run a
// sync worker and backups over the other's writes; the second start is
// refused before it opens or writes anything.

#include <expected>
#include <filesystem>
#include <string>

namespace plivon::platform {

// The lock file in the data folder.
inline constexpr const char* kServerLockFile = "server.lock";

// An exclusive flock on the lock file, held as long as this object lives.
// Not inherited across exec: a relaunch of the program takes it again.
class FolderLock {
public:
    FolderLock() = default;
    explicit FolderLock(int fd) : fd_(fd) {}
    ~FolderLock();
    FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Takes the lock on `folder` (creating the folder, owner only, when it is
// missing) and writes this process's id into the lock file. When another
// process holds it, the text names the folder and that server, and nothing
// is written.
std::expected<FolderLock, std::string> lock_data_folder(const std::filesystem::path& folder);

}  // namespace plivon::platform
