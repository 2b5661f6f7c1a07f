/*
 * Logs a failure that nothing handled and passes its description to one sink shared by all
 * threads; on std::terminate it then shuts logging down and aborts.
 */
#include "base/panic.hpp"

#include <cstdlib>

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include "base/log.hpp"

namespace plivon::base {
namespace {

// Built on first use, like the sink below, so a panic during static initialisation still finds
// both.
std::mutex& sink_mutex() {
    static std::mutex mutex;
    return mutex;
}

PanicSink& sink() {
    static PanicSink value;
    return value;
}

}  // namespace

void set_panic_sink(PanicSink new_sink) {
    std::lock_guard lock(sink_mutex());
    sink() = std::move(new_sink);
}

void panic_hook(std::string_view description) {
    try {
        log::error(log::kRootTarget, "PANIC: {}", description);
        // Copied under the lock and called after its release, so a sink that itself calls
        // set_panic_sink does not deadlock.
        PanicSink current;
        {
            std::lock_guard lock(sink_mutex());
            current = sink();
        }
        if (current) current(std::string(description));
    } catch (...) {  // NOLINT(bugprone-empty-catch): the hook must not fail in turn
    }
}

std::string describe_panic(const std::exception_ptr& error, std::string_view where) {
    std::string what = "unknown error";
    // std::terminate without an active exception gives a null pointer, which must not be rethrown.
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {  // NOLINT(bugprone-empty-catch): not a std::exception: "unknown error" stays
        }
    }
    return "panicked at " + std::string(where) + ":\n" + what;
}

void install_panic_hook() {
    std::set_terminate([] {
        panic_hook(describe_panic(std::current_exception(), "std::terminate"));
        // Comes after the hook has logged and before abort, which runs no static destructors.
        log::shutdown();
        std::abort();
    });
}

}  // namespace plivon::base
