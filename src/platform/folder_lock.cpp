/*
 * Keeps a second server off a data folder by holding an exclusive flock on a file inside it. The
 * descriptor owned by the returned object is the lock, so the caller must keep that object for as
 * long as it uses the folder. The process id in the file serves the refusal message alone; a
 * leftover file from a dead process blocks nobody, as the kernel drops the lock with the process.
 */
#include "platform/folder_lock.hpp"

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/log.hpp"

namespace plivon::platform {
namespace {

// Gives an empty text when the file is empty or unreadable, as it can be just after the holder
// took the lock and before it wrote its id.
std::string read_holder(int fd) {
    char buffer[256] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) return {};
    std::string text(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return log::escape_untrusted(text, 128);
}

}  // namespace

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far is released before the other one is taken over; without this its
        // descriptor would leak and that folder would stay locked.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

std::expected<FolderLock, std::string> lock_data_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected("Cannot create the data folder " + folder.string() + ": " + ec.message());
        // The data folder holds the database and its secrets: owner only.
        ::chmod(folder.c_str(), 0700);
    }
    const std::filesystem::path path = folder / kServerLockFile;
    // Opened without truncation: the lock is not held yet, and clearing the file would wipe the id
    // of a running holder.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected("Cannot open " + path.string() + " to lock the data folder: " + std::strerror(errno));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, since closing the descriptor may overwrite errno.
        const int error = errno;
        if (error != EWOULDBLOCK) {
            ::close(fd);
            return std::unexpected("Cannot lock the data folder " + folder.string() + ": " + std::strerror(error));
        }
        const std::string holder = read_holder(fd);
        ::close(fd);
        return std::unexpected("Another server is already running on the data folder " + folder.string() + " (" +
                               (holder.empty() ? std::string("its process id is not known yet") : holder) +
                               "); stop it first, or give this one a data folder of its own.");
    }
    const std::string self = "process " + std::to_string(::getpid()) + "\n";
    // Truncating first keeps the tail of a longer old id from surviving behind a shorter new one.
    // A failed write is ignored because the flock, not the text, keeps others out.
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, self.data(), self.size(), 0);
    return FolderLock(fd);
}

}  // namespace plivon::platform
