// Throwing the local database away: with the running server (checkpoint,
// close, delete, restart), or without one from the start-up error screen.

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "db/pool.hpp"
#include "platform/app_env.hpp"
#include "platform/shell.hpp"
#include "runtime/app_state.hpp"
#include "runtime/tasks.hpp"
#include "runtime/write_gate.hpp"  // NOLINT(misc-include-cleaner): WriteGate is used through AppState's pointer

namespace plivon::commands {
namespace {

constexpr std::string_view kResetTarget = log::target::kStartupCommands;
constexpr std::array<std::string_view, 3> kDatabaseFiles{"plivon.db", "plivon.db-wal", "plivon.db-shm"};
constexpr int kDeleteAttempts = 5;
constexpr std::chrono::milliseconds kAfterClose{200};
constexpr std::chrono::milliseconds kRetryStep{200};
// How long a reset waits for the writes running when it starts, looking at
// the stop signal each step.
constexpr std::chrono::seconds kWriteDrainLimit{10};
constexpr std::chrono::milliseconds kWriteDrainStep{100};

bool present(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// Deletes one file, retrying for a while; the last error's text when it is
// still there after every attempt.
std::optional<std::string> delete_with_retries(const std::filesystem::path& path) {
    std::string last;
    for (int k = 1; k <= kDeleteAttempts; ++k) {
        if (!present(path)) return std::nullopt;
        std::error_code ec;
        if (std::filesystem::remove(path, ec) && !ec) return std::nullopt;
        last = ec ? ec.message() : "not removed";
        std::this_thread::sleep_for(kRetryStep * k);
    }
    if (!present(path)) return std::nullopt;
    return last;
}

// As a restore does: the tills' writes are refused from here on ("try again
// shortly") and the ones running waited for, then every request, before the
// database closes, so no till is answered that the pool is closed.
std::optional<std::string> hold_requests(runtime::AppState& state, const runtime::StopSignal& stop) {
    if (!state.write_gate) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + kWriteDrainLimit;
    while (!state.write_gate->refuse_writes(kWriteDrainStep)) {
        const bool stopping = stop.stop_requested();
        if (stopping || std::chrono::steady_clock::now() >= until) {
            state.write_gate->reopen();
            return stopping ? "The reset was cut short because the program is stopping. Nothing was changed."
                            : "The tills' writes did not finish in time, so the database was not reset. Nothing "
                              "was changed. Try again.";
        }
    }
    state.write_gate->refuse_all();
    return std::nullopt;
}

BodyResult reset_database(Context& c) {
    db::DbPool& pool = *c.state->pool;
    if (auto refused = hold_requests(*c.state, c.stop)) return std::unexpected(Failure::text(*refused));
    (void)pool.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    pool.close();
    std::this_thread::sleep_for(kAfterClose);
    for (std::string_view name : kDatabaseFiles) {
        if (auto failed = delete_with_retries(c.state->data_dir / name)) {
            return std::unexpected(Failure::text("Failed to delete " + std::string(name) + ": " + *failed));
        }
    }
    log::info(kResetTarget, "Database reset complete; restarting app");
    c.shell.request_restart("the command reset_database");
    return std::string(kNoReply);
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
    return std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec);
}

// Whether this process serves from the database in `folder`: its files are
// open, and deleting them would leave the server writing into files that
// no longer have a name (and the business gone at the next start).
bool database_in_use(const platform::Shell& shell, const std::filesystem::path& folder) {
    const auto state = shell.state<runtime::AppState>();
    if (!state || !state->pool || state->pool->is_closed()) return false;
    return same_folder(state->data_dir, folder);
}

// Everything that could not be cleared is named in the failure, so a reset
// that left the database in place never reads as done.
BodyResult reset_local_data(Context& c) {
    const auto app_folder = c.shell.app_data_dir();
    if (!app_folder) return std::unexpected(Failure::text("The application data folder could not be resolved"));
    const std::filesystem::path folder = platform::env_data_dir(*app_folder, platform::current_app_env());
    std::vector<std::string> failures;
    std::error_code ec;
    if (std::filesystem::is_directory(folder / "pgdata", ec)) {
        std::filesystem::remove_all(folder / "pgdata", ec);
        if (ec) failures.push_back("pgdata: " + ec.message());
    }
    const bool in_use = database_in_use(c.shell, folder);
    for (std::string_view name : kDatabaseFiles) {
        const std::filesystem::path path = folder / name;
        if (!present(path)) continue;
        if (in_use) {
            failures.push_back(std::string(name) + ": the running server has it open");
            continue;
        }
        std::filesystem::remove(path, ec);
        if (ec) failures.push_back(std::string(name) + ": " + ec.message());
    }
    if (in_use && !failures.empty()) {
        log::warn(kResetTarget,
                  "reset_local_data kept the running server's database files; reset_database clears them");
    }
    if (failures.empty()) return std::string("null");
    std::string text = "Failed to delete ";
    for (std::size_t i = 0; i < failures.size(); ++i) text += (i > 0 ? "; " : "") + failures[i];
    return std::unexpected(Failure::text(text));
}

}  // namespace

void register_reset_bodies(BodyMap& bodies) {
    bodies.emplace("reset_database", reset_database);
    bodies.emplace("reset_local_data", reset_local_data);
}

}  // namespace plivon::commands
