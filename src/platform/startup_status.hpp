#pragma once
// How far the start-up got, for the desktop window: Starting, Ready, or
// Error with the reason.

#include <mutex>
#include <string>

#include "platform/shell.hpp"

namespace plivon::platform {

struct StartupStatus {
    enum class State { starting, ready, error };
    State state = State::starting;
    std::string message;  // Error only

    static StartupStatus ready() { return {State::ready, {}}; }
    static StartupStatus error(std::string message) { return {State::error, std::move(message)}; }
    // {"status":"Starting"}, {"status":"Ready"}, {"status":"Error","message":"..."}
    std::string to_json() const;
};

// The slot registered in the shell's managed state.
struct StartupStatusSlot {
    mutable std::mutex mutex;
    StartupStatus value;
};

// Replaces the status when the slot is registered; otherwise drops it.
void set_startup_status(Shell& shell, StartupStatus status);
// Records a start-up failure (none clears it) where the window reads it.
void record_startup_error(Shell& shell, const std::string& message);
// The desktop command: the status as JSON.
std::string get_startup_status(Shell& shell);

}  // namespace plivon::platform
