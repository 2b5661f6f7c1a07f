/*
 * Turns the start-up status into JSON text and keeps the current value in one slot that writers
 * and the status command share. Both sides find the slot through the shell and hold its mutex, so
 * a reader gets a whole status.
 */
#include "platform/startup_status.hpp"

#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace plivon::platform {

std::string StartupStatus::to_json() const {
    std::string out = "{\"status\":";
    switch (state) {
        case State::starting: out += "\"Starting\""; break;
        case State::ready:
            out += "\"Ready\"";
            if (notice) {
                nlohmann::ordered_json told = nlohmann::ordered_json::object();
                told["code"] = notice->code;
                told["message"] = notice->message;
                for (const auto& [key, value] : notice->details.items()) {
                    // The fixed keys come first and win: details {"code":"x","file":"a"} add only
                    // "file".
                    if (key != "code" && key != "message") told[key] = value;
                }
                out += ",\"notice\":";
                // Invalid UTF-8 becomes U+FFFD; the default handler would throw here instead.
                out += told.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            }
            break;
        case State::error:
            out += "\"Error\",\"message\":";
            out += nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            break;
    }
    out += "}";
    return out;
}

void set_startup_status(Shell& shell, StartupStatus status) {
    if (auto slot = shell.state<StartupStatusSlot>()) {
        std::lock_guard lock(slot->mutex);
        slot->value = std::move(status);
    }
}

void record_startup_error(Shell& shell, const std::string& message) {
    set_startup_status(shell, StartupStatus::error(message));
}

std::string get_startup_status(Shell& shell) {
    auto slot = shell.state<StartupStatusSlot>();
    // With no slot registered the answer is {"status":"Starting"}, so a page that polls keeps
    // waiting.
    if (!slot) return StartupStatus{}.to_json();
    std::lock_guard lock(slot->mutex);
    return slot->value.to_json();
}

}  // namespace plivon::platform
