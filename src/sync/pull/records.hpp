#pragma once
// What the pull and the cloud exchange: the request with one cursor per
// entity type, the reply with the changed rows per type, and the fixed order
// in which a reply's types are applied (parents before the rows that refer
// to them).

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "outbox/entities.hpp"

namespace plivon::sync::pull {

// The pull keys in the order a reply's rows are applied, from the table of
// synced entities.
inline constexpr auto PULL_APPLY_ORDER = outbox::kPullApplyOrder;

using CursorMap = std::map<std::string, std::string, std::less<>>;

struct PullStateRequest {
    CursorMap cursors;
    std::optional<std::string> outlet_id;
};
// {"cursors":{...},"outlet_id":"..." or null}, compact.
std::string encode_pull_state_request(const PullStateRequest& request);

struct SyncPullStateResponse {
    // Entity key to its rows.
    std::vector<std::pair<std::string, std::vector<nlohmann::json>>> entities;
    std::string server_timestamp;
    std::map<std::string, std::string> entity_errors;

    // The rows of a key, or null when the reply has no such key.
    const std::vector<nlohmann::json>* rows_of(std::string_view key) const;
};
// The reply body: one JSON object (or an array of its two or three values in
// field order) with "entities" and "server_timestamp" required and
// "entity_errors" optional; other keys are skipped. A repeated key, a value
// of another type or text after the value fails with the reader's reason.
std::expected<SyncPullStateResponse, std::string> decode_pull_state_response(std::string_view body);

// "<type>: <message>" for each type in the order given.
std::vector<std::string> entity_error_lines(const std::vector<std::string>& types,
                                            const std::map<std::string, std::string>& errors);

}  // namespace plivon::sync::pull
