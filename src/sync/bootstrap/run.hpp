#pragma once
// The outlet bootstrap: the download of one outlet's snapshot from the cloud
// and its writing into the local database, in one transaction, with progress
// row by row in the shared BootstrapProgress record.
//
// The run never leaves half a snapshot: every row, the business rows and the
// pull markers are committed together or not at all. A run that fails, or a
// process killed while it runs, leaves the database as it was before; the
// progress record then says why (it is not stored: after a restart it starts
// empty, and the operator starts again).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/app_state.hpp"
#include "runtime/tasks.hpp"
#include "sync/bootstrap/snapshot.hpp"

namespace plivon::sync::bootstrap {

// A failed run: the HTTP status and the JSON body {"error": text}.
struct RunError {
    unsigned status = 500;
    nlohmann::json body;
    std::string message() const;
};
using RunResult = std::expected<void, RunError>;

// What the bootstrap asks of other parts of the sync, held as calls so that
// a test can put its own in their place.
struct BootstrapServices {
    // Keeps the stored cloud token fresh; its outcome is not used.
    std::function<void(runtime::AppState&)> refresh_cloud_token;
    // The bills of a date range ("%Y-%m-%d", both ends included); the run
    // ignores the outcome.
    std::function<void(runtime::AppState&, const std::string& from, const std::string& to, const std::string& outlet_id,
                       const std::string& business_id)>
        pull_bills;
    // One pull of the cloud-owned entities; a failure text when it fails.
    std::function<std::expected<void, std::string>(runtime::AppState&)> pull_cycle;
    // Makes sure the stored cloud token is a valid device token. A failure is
    // either a text (`refusal` empty) or a refusal code of the cloud.
    struct TokenFailure {
        std::string refusal;
        std::string text;
    };
    std::function<std::expected<void, TokenFailure>(runtime::AppState&)> ensure_device_token;
};
// The process's services: the real ones unless a test replaced them.
BootstrapServices& services();

struct RunOptions {
    SnapshotLimits limits;
    // Polled between rows: a stop rolls the run back.
    const runtime::StopSignal* stop = nullptr;
};

// `bootstrap_outlet_from_cloud`: returns after the bill pull that follows a
// successful commit.
RunResult bootstrap_outlet_from_cloud(runtime::AppState& state, const std::string& outlet_id,
                                      const std::string& business_id, bool replace_stock_levels,
                                      const RunOptions& options = {});

// `run_bootstrap_task`: the run, and on failure the failure record of the
// progress ("Bootstrap failed: " and the body's "error", else "Unknown
// error"); the error is returned unchanged.
RunResult run_bootstrap_task(runtime::AppState& state, const std::string& outlet_id, const std::string& business_id,
                             bool replace_stock_levels, const RunOptions& options = {});

// Claims the run slot, writes the start values and runs the task in the
// background as the named task "bootstrap". False (nothing written) when a
// bootstrap already runs; `started` then stays false. The selection is
// written by the caller between the claim and the start, through
// `before_start`.
enum class StartOutcome { started, already_running, stopping };
StartOutcome start_bootstrap_task(const runtime::AppStatePtr& state, const std::string& outlet_id,
                                  const std::string& business_id, bool replace_stock_levels,
                                  std::string_view failure_log_prefix, const std::function<void()>& before_start = {});

// The progress as the routes and commands answer it, keys in order.
nlohmann::ordered_json progress_reply(const runtime::AppState& state);

// A value put into a URL query, percent-encoded (unreserved characters kept).
std::string percent_encode(std::string_view value);

}  // namespace plivon::sync::bootstrap
