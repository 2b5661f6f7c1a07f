#pragma once
// The process-wide panic hook: a failure that no code path handles (an
// exception escaping a handler or a task, std::terminate) is logged as
// "PANIC: <description>" and handed to the panic sink. The application
// registers a sink that records it in the panic file, which the next start
// moves into the device log.

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace plivon::base {

// Where a panic's description goes after it is logged. Set once at start-up;
// unset, a panic is only logged.
using PanicSink = std::function<void(std::string)>;
void set_panic_sink(PanicSink sink);

// Logs and records one panic. Never throws.
void panic_hook(std::string_view description);

// "panicked at <where>: <what>" for the current or given exception.
std::string describe_panic(const std::exception_ptr& error, std::string_view where);

// Installs panic_hook as the std::terminate handler.
void install_panic_hook();

// Runs `fn`, turning an escaping exception into a panic report. For the
// bodies of threads and background tasks.
template <typename F>
void run_guarded(std::string_view where, F&& fn) noexcept {
    try {
        fn();
    } catch (...) {
        panic_hook(describe_panic(std::current_exception(), where));
    }
}

}  // namespace plivon::base
