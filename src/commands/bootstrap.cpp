// The commands of the outlet bootstrap and pairing completion:
// `bootstrap_from_cloud` (starts a download in the background),
// `get_bootstrap_progress` and `device_pair_finish`.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "sync/bootstrap/pairing.hpp"
#include "sync/bootstrap/run.hpp"

namespace plivon::commands {
namespace {

using nlohmann::json;
using sync::bootstrap::StartOutcome;
constexpr std::string_view kTarget = log::target::kSync;

nlohmann::ordered_json bootstrap_result(bool success, std::string_view message) {
    nlohmann::ordered_json out;
    out["success"] = success;
    out["message"] = message;
    out["categories"] = 0;
    out["items"] = 0;
    out["tables"] = 0;
    out["needs_relogin"] = !success;
    return out;
}

// A member of `params`: absent (or null) is none; any other kind than the
// field's is refused like the dispatcher refuses an argument.
template <class T>
std::expected<std::optional<T>, std::string> member(const json& params, std::string_view key, std::string_view kind) {
    auto it = params.find(key);
    if (it == params.end() || it->is_null()) return std::optional<T>{};
    const bool fits = std::is_same_v<T, bool> ? it->is_boolean() : it->is_string();
    if (!fits) {
        return std::unexpected("invalid args `params` for command `bootstrap_from_cloud`: invalid type for `" +
                               std::string(key) + "`, expected " + std::string(kind));
    }
    return std::optional<T>(it->get<T>());
}

BodyResult bootstrap_from_cloud(Context& c) {
    runtime::AppState& state = *c.state;
    std::optional<std::string> business_id;
    std::optional<std::string> outlet_id;
    bool include_stock = true;
    if (c.args.has("params")) {
        const json& params = c.args.value("params");
        auto business = member<std::string>(params, "business_id", "a string");
        auto outlet = member<std::string>(params, "outlet_id", "a string");
        auto stock = member<bool>(params, "include_stock", "a boolean");
        for (const auto* problem : {business ? nullptr : &business.error(), outlet ? nullptr : &outlet.error(),
                                    stock ? nullptr : &stock.error()}) {
            if (problem != nullptr) return std::unexpected(Failure::text(*problem));
        }
        // An empty id is never stored as the selection.
        if (!*business || (*business)->empty()) return std::unexpected(Failure::text("business_id is required"));
        if (!*outlet || (*outlet)->empty()) return std::unexpected(Failure::text("outlet_id is required"));
        business_id = **business;
        outlet_id = **outlet;
        include_stock = stock->value_or(true);
    } else {
        business_id = runtime::cloud_state_get(state, runtime::keys::kSelectedBusinessId);
        outlet_id = runtime::cloud_state_get(state, runtime::keys::kSelectedOutletId);
        if (!business_id || !outlet_id) {
            return bootstrap_result(false, "No outlet or business selected. Please login again.").dump();
        }
    }
    const StartOutcome outcome = sync::bootstrap::start_bootstrap_task(
        c.state, *outlet_id, *business_id, include_stock, "Bootstrap IPC background task failed: ", [&] {
            log::info(kTarget, "Bootstrapping from cloud via IPC for outlet: {} (business: {}, stock levels: {})",
                      log::untrusted(*outlet_id), log::untrusted(*business_id), include_stock ? "replaced" : "kept");
            runtime::cloud_state_set(state, runtime::keys::kSelectedBusinessId, *business_id);
            runtime::cloud_state_set(state, runtime::keys::kSelectedOutletId, *outlet_id);
        });
    switch (outcome) {
        case StartOutcome::already_running: return std::unexpected(Failure::text("BOOTSTRAP_IN_PROGRESS"));
        case StartOutcome::stopping: return std::unexpected(Failure::text("The server is stopping"));
        case StartOutcome::started: break;
    }
    return bootstrap_result(true, "Bootstrap process started in background").dump();
}

BodyResult get_bootstrap_progress(Context& c) { return sync::bootstrap::progress_reply(*c.state).dump(); }

BodyResult device_pair_finish(Context& c) {
    auto done = sync::bootstrap::finish_pairing(c.state, c.args.text("businessId"), c.args.text("outletId"), &c.stop);
    if (!done) return std::unexpected(Failure{done.error().to_json().dump()});
    return done->dump();
}

}  // namespace

void register_bootstrap_bodies(BodyMap& bodies) {
    bodies.emplace("bootstrap_from_cloud", bootstrap_from_cloud);
    bodies.emplace("get_bootstrap_progress", get_bootstrap_progress);
    bodies.emplace("device_pair_finish", device_pair_finish);
}

}  // namespace plivon::commands
