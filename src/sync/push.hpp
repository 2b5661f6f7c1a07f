#pragma once
// The push of the outbox to the cloud: one batch (push_cycle) and the drain
// that runs batches until the outbox has nothing more to settle.
//
// A batch holds no pooled connection and no write while it waits on the
// cloud: it reads its rows and payloads, gives the connections back, sends,
// and only then settles the rows by the reply. A row is removed only while
// it is still the record that was sent (outbox::QueuedRowKey), so a change
// recorded during the flight stays queued. Every operation carries a fresh
// id; its content is the entity's whole current row, so sending a row again
// after a lost reply (or a crash) replaces the same entity with the same or
// newer content on the cloud.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/credential.hpp"
#include "runtime/app_state.hpp"

namespace plivon::sync {

// Seconds to wait after the n-th failure: cap = min(60 * 2^clamp(n, 0, 16),
// 1800), minus a uniform draw from 0 to cap / 4.
std::int64_t push_backoff_seconds(std::int64_t n);

// The error names a missing parent row ("foreign key constraint failed",
// "parent order", ASCII letter case ignored).
bool is_parent_missing_error(std::string_view text);

// The token may push for the business: it has more than 120 s left and its
// business_id claim, when it has one, is that business.
bool device_token_fresh_for(std::string_view token, std::string_view business_id, std::int64_t now_unix);

// One uploaded change, written with its keys in this order.
struct SyncOperation {
    std::string id;
    std::string operation_type;
    std::string entity_type;
    std::string entity_uuid;
    nlohmann::json payload;
    std::string timestamp;
};
// {"operations":[...]} written compactly.
std::string encode_push_request(const std::vector<SyncOperation>& operations);

struct SyncError {
    std::string operation_id;
    std::string message;
};
struct SyncPushResponse {
    bool success = false;
    std::vector<std::string> failed_operation_ids;
    std::vector<SyncError> errors;
};
// Exactly one JSON object; a known key given twice, null or of another type,
// an error without both of its strings, or text after the object is refused
// with the reason.
std::expected<SyncPushResponse, std::string> decode_push_response(std::string_view body);

struct PushBatchOutcome {
    std::optional<std::string> rejection_note;
    std::int64_t rows_handled = 0;
};

// What a push waits on besides the cloud: whether to give up early (the
// server is stopping); and the sync cycle's credential, read once at its
// start (none: a batch, or a drain, reads it once).
struct PushControl {
    std::function<bool()> cancelled;
    device::CloudCredential* credential = nullptr;
};

std::expected<PushBatchOutcome, std::string> push_cycle(runtime::AppState& state, const PushControl& control = {});

// Runs batches until one settles nothing, fails, 40 have run or 90 s have
// passed; fails with a batch's failure or the last rejection note.
std::expected<void, std::string> drain_push_queue(runtime::AppState& state, const PushControl& control = {});

}  // namespace plivon::sync
