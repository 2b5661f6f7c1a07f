#pragma once
// A thread that must not wait now: an I/O thread answering a request from
// memory alone. What would wait there (a database connection borrowed, a
// write joined) fails at once instead, and the request is answered the usual
// way, on a thread that may wait.

namespace plivon::base {

namespace detail {
inline thread_local bool t_no_wait = false;
}  // namespace detail

inline bool must_not_wait() noexcept { return detail::t_no_wait; }

// Marks the calling thread for as long as it lives.
class NoWaitScope {
public:
    NoWaitScope() noexcept : before_(detail::t_no_wait) { detail::t_no_wait = true; }
    ~NoWaitScope() { detail::t_no_wait = before_; }
    NoWaitScope(const NoWaitScope&) = delete;
    NoWaitScope& operator=(const NoWaitScope&) = delete;

private:
    bool before_;
};

}  // namespace plivon::base
