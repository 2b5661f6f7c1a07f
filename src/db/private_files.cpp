#include "db/private_files.hpp"
#include <filesystem>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace plivon::db {

void create_private_file(const std::filesystem::path& path) noexcept {
#if defined(__unix__) || defined(__APPLE__)
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // The umask may have taken bits away; fchmod sets the mode exactly.
    (void)::fchmod(fd, 0600);
    ::close(fd);
#else
    (void)path;
#endif
}

void make_private(const std::filesystem::path& path) noexcept {
#if defined(__unix__) || defined(__APPLE__)
    (void)::chmod(path.c_str(), 0600);
#else
    (void)path;
#endif
}

}  // namespace plivon::db
