#pragma once
// What the sync screens show: the state of the link with the cloud (the
// sync status route), and the server status, sync progress, per-entity
// figures and outbox rows of the desktop window. All of it only reads and
// degrades instead of failing: a query that fails gives its default (0,
// null, false or an empty list) and the rest is still filled. The cloud
// token itself is never part of a reply, only whether one is held.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/app_state.hpp"

namespace plivon::sync_status {

// The ten keys of the till's sync screen, in their order.
nlohmann::ordered_json sync_status(runtime::AppState& state);

// {sqlite_ok, server_port, pending_sync_count, sync_in_progress}.
nlohmann::ordered_json server_status(runtime::AppState& state);
// {status, message, pushed, pulled, errors}: "syncing", "success", "error"
// or "idle".
nlohmann::ordered_json sync_progress(runtime::AppState& state);
// The synced entity types that have rows or queued changes, most queued first.
nlohmann::ordered_json sync_entity_stats(runtime::AppState& state);
// The outbox rows with a readable name of each entity; fails only when the
// outbox cannot be read.
std::expected<nlohmann::ordered_json, std::string> pending_sync_details(runtime::AppState& state,
                                                                        const std::optional<std::string>& entity_type);

}  // namespace plivon::sync_status
