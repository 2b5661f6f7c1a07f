#pragma once
// How far the start-up got, for the desktop window: Starting, Ready, or
// Error with the reason; Ready may carry a notice of what the start did that
// the user must know (a restore it undid, say).

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace plivon::platform {

// Something the start did that the user must be told of.
struct StartupNotice {
    std::string code;     // what it is, for the front end ("restore_undone")
    std::string message;  // for the user
    // More about it, as keys of their own after "code" and "message".
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
};

struct StartupStatus {
    enum class State { starting, ready, error };
    State state = State::starting;
    std::string message;  // Error only
    std::optional<StartupNotice> notice;  // Ready only

    static StartupStatus ready(std::optional<StartupNotice> notice = std::nullopt) {
        return {State::ready, {}, std::move(notice)};
    }
    static StartupStatus error(std::string message) { return {State::error, std::move(message), std::nullopt}; }
    // {"status":"Starting"}, {"status":"Ready"}, {"status":"Error","message":"..."};
    // with a notice {"status":"Ready","notice":{"code":"...","message":"...",...}}.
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
