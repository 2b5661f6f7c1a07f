#pragma once
// While it lives, the process may write no file past `bytes` (RLIMIT_FSIZE),
// and a write that would is refused (EFBIG) instead of ending the process
// (SIGXFSZ ignored): a disk that fills up half way through a write, for the
// code under test. Both are put back as they were when it ends.
//
//   {
//       test::FileSizeLimit limit(256 * 1024);
//       ASSERT_TRUE(limit.set());
//       auto written = write_something();
//   }

#include <signal.h>
#include <sys/resource.h>

#include <csignal>

namespace plivon::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) noexcept {
        if (::getrlimit(RLIMIT_FSIZE, &before_) != 0) return;
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = before_;
        small.rlim_cur = bytes;
        set_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        if (handler_ == SIG_ERR) return;
        ::setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // Whether the limit is in force.
    bool set() const noexcept { return set_; }

private:
    rlimit before_{};
    void (*handler_)(int) = SIG_ERR;
    bool set_ = false;
};

}  // namespace plivon::test
