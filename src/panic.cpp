/*
 * Reports an exception that nothing caught before the process ends: the terminate handler
 * describes it, passes the text to the hook, shuts logging down and aborts.
 */
#include "panic.hpp"

#include <cstdlib>

#include "logging.hpp"
#include "telemetry/panic_file.hpp"

namespace plivon {

void panic_hook(std::string_view description) {
    try {
        log::error(log::kRootTarget, "PANIC: {}", description);
        telemetry::record_panic(std::string(description));
    } catch (...) {
        // The hook must not fail in turn.
    }
}

std::string describe_panic(std::exception_ptr error, std::string_view where) {
    std::string what = "unknown error";
    if (error) {
        // Rethrowing is how an exception_ptr is inspected; a null pointer or a type outside
        // std::exception keeps "unknown error".
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
    }
    return "panicked at " + std::string(where) + ":\n" + what;
}

void install_panic_hook() {
    std::set_terminate([] {
        panic_hook(describe_panic(std::current_exception(), "std::terminate"));
        log::shutdown();
        std::abort();
    });
}

}  // namespace plivon
