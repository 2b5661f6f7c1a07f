#include "sync/push.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/describe/class.hpp>
#include <nlohmann/json.hpp>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "cloud/http_client.hpp"
#include "cloud/reply.hpp"
#include "cloud/request_frame.hpp"
#include "db/pool.hpp"
#include "device/claim_readers.hpp"
#include "device/cloud_token.hpp"
#include "device/credential.hpp"
#include "device/device_state.hpp"
#include "device/device_token.hpp"
#include "outbox/push_store.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "sync/frame.hpp"
#include "sync/payloads.hpp"
#include "sync/sync_log.hpp"
#include "telemetry/log_event.hpp"
#include "time/clock_skew.hpp"

namespace plivon::sync {
namespace {

constexpr std::string_view kPushTarget = log::target::kSync;
constexpr std::int64_t kQuarantineLimit = 5;
constexpr std::int64_t kFetchErrorDeferSeconds = 300;
constexpr int kErrorLevel = 4;
constexpr std::size_t kReplyLogBytes = 300;
constexpr std::size_t kHttpErrorLogBytes = 200;
constexpr int kMaxBatches = 40;
constexpr std::int64_t kMaxDrainSeconds = 89;

struct QueuedRow {
    std::string entity_type;
    std::string entity_id;
    std::string operation;
    std::string updated_at;
    std::int64_t version = 0;
};
BOOST_DESCRIBE_STRUCT(QueuedRow, (), (entity_type, entity_id, operation, updated_at, version))

struct ItemOrder {
    std::string id;
    std::string order_id;
};
BOOST_DESCRIBE_STRUCT(ItemOrder, (), (id, order_id))

struct OrderCount {
    std::string order_id;
    std::int64_t n = 0;
};
BOOST_DESCRIBE_STRUCT(OrderCount, (), (order_id, n))

outbox::QueuedRowKey key_of(const QueuedRow& row) {
    return {row.entity_type, row.entity_id, row.updated_at, row.version};
}

std::string first_chars(std::string_view text, std::size_t chars) {
    std::size_t cut = 0;
    for (std::size_t n = 0; cut < text.size() && n < chars; ++n) {
        ++cut;
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    }
    return std::string(text.substr(0, cut));
}

// Unlike the device token's own windows, any readable time counts here.
bool retry_window_active(const std::optional<std::string>& value, base::SystemTime now) {
    if (!value) return false;
    auto at = base::parse_timestamp(*value);
    return at && *at > now;
}

// The bearer token of this batch, or the failure text.
std::expected<std::string, std::string> push_token(runtime::AppState& state, device::CloudCredential& credential) {
    if (!device::queue_token_business_check(state, credential)) {
        if (credential.token) return *credential.token;
        return std::unexpected("No cloud token — not logged in to cloud. Please login again.");
    }
    db::DbPool& pool = *state.pool;
    const std::string business = device::queue_business_id(state, credential).value_or("");
    const auto candidate = credential.switch_drain_token;
    const std::int64_t now = base::unix_seconds(state.clock.now());
    std::string reason;
    if (credential.device_credential()) {
        if (candidate && device::is_device_token(*candidate) && device_token_fresh_for(*candidate, business, now)) {
            return *candidate;
        }
        if (const auto& why = credential.reapproval_needed) {
            reason = "this terminal needs to be approved again (" + *why + ")";
        } else if (retry_window_active(credential.token_retry_after, state.clock.now())) {
            reason = "device token renewal failed recently; retrying later";
        } else if (auto fresh = device::request_device_token(state, credential)) {
            // Kept for the upload only: the stored cloud token stays the
            // owner's sign-in for the new business.
            (void)device::credential_delete(pool, credential, runtime::keys::kDeviceTokenRetryAfter);
            (void)device::credential_set(pool, credential, runtime::keys::kSwitchDrainToken, *fresh);
            if (device_token_fresh_for(*fresh, business, now)) return *fresh;
            reason = "the device token the cloud gave is not for the business being left";
        } else {
            (void)device::credential_set(pool, credential, runtime::keys::kDeviceTokenRetryAfter,
                                         base::format_rfc3339_offset(state.clock.now() + std::chrono::seconds(60)));
            reason = "could not get a device token (" + fresh.error().display() + ")";
        }
    } else {
        if (candidate && !device::is_device_token(*candidate) && device_token_fresh_for(*candidate, business, now)) {
            return *candidate;
        }
        reason = "no sign-in for the business being left is stored to upload its sales with";
    }
    return std::unexpected("SWITCH_DRAIN_PAUSED: " + reason);
}

// The batch's order lines: the order of each, and how many lines each of
// those orders has queued. Two statements per batch whatever the backlog: the
// orders of the batch's lines, then the queued lines of those orders only,
// reached through each order's lines and the queue's key (so a long queue of
// other orders' lines is never walked). None when they cannot be read.
struct BatchLines {
    std::map<std::string, std::string> order_of;   // line id -> order id
    std::map<std::string, std::int64_t> queued_of;  // order id -> its queued lines
};
std::optional<BatchLines> batch_lines(db::DbPool& pool, const std::vector<QueuedRow>& rows) {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& row : rows) {
        if (row.entity_type == "order_item") ids.push_back(row.entity_id);
    }
    if (ids.empty()) return std::nullopt;
    constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
    auto conn = pool.acquire();
    if (!conn) {
        log::warn(kPushTarget, "Could not resolve orders for batched items, not trimming: {}", conn.error().text());
        return std::nullopt;
    }
    auto lines = (*conn)->query_all<ItemOrder>(
        "SELECT id, order_id FROM order_items WHERE id IN (SELECT value FROM json_each(?))",
        ids.dump(-1, ' ', false, kReplace));
    if (!lines) {
        log::warn(kPushTarget, "Could not resolve orders for batched items, not trimming: {}", lines.error().text());
        return std::nullopt;
    }
    BatchLines out;
    std::set<std::string> order_ids;
    for (auto& line : *lines) {
        order_ids.insert(line.order_id);
        out.order_of[std::move(line.id)] = std::move(line.order_id);
    }
    nlohmann::json orders = nlohmann::json::array();
    for (const auto& id : order_ids) orders.push_back(id);
    // CROSS JOIN keeps order_items outside: the planner would otherwise scan
    // every queued line through the queue's key (type first) for each order.
    auto counts = (*conn)->query_all<OrderCount>(
        "SELECT oi.order_id AS order_id, COUNT(*) AS n FROM order_items oi CROSS JOIN pending_sync ps "
        "ON ps.entity_type = 'order_item' AND ps.entity_id = oi.id "
        "WHERE oi.order_id IN (SELECT value FROM json_each(?)) GROUP BY oi.order_id",
        orders.dump(-1, ' ', false, kReplace));
    if (!counts) {
        log::warn(kPushTarget, "Could not count queued items per order, not trimming: {}", counts.error().text());
        return std::nullopt;
    }
    for (const auto& c : *counts) out.queued_of[c.order_id] = c.n;
    return out;
}

// Drops the lines of orders only partly in the batch, when the whole order
// fits in one batch.
void trim_partial_orders(db::DbPool& pool, std::vector<QueuedRow>& rows, std::int64_t batch_size) {
    const auto lines = batch_lines(pool, rows);
    if (!lines) return;
    std::map<std::string, std::int64_t> in_batch;
    for (const auto& row : rows) {
        if (row.entity_type != "order_item") continue;
        if (auto it = lines->order_of.find(row.entity_id); it != lines->order_of.end()) ++in_batch[it->second];
    }
    std::set<std::string> partial;
    for (const auto& [order_id, here] : in_batch) {
        auto it = lines->queued_of.find(order_id);
        const std::int64_t n = it == lines->queued_of.end() ? 0 : it->second;
        if (n <= batch_size && n > here) partial.insert(order_id);
    }
    auto waits = [&](const QueuedRow& row) {
        if (row.entity_type != "order_item") return false;
        auto it = lines->order_of.find(row.entity_id);
        return it != lines->order_of.end() && partial.contains(it->second);
    };
    const auto dropped = static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), waits));
    if (dropped == 0 || dropped >= rows.size()) return;
    std::erase_if(rows, waits);
}

struct Sent {
    QueuedRow row;
    std::string operation_id;
    std::size_t operation_index = 0;
    bool tombstone = false;
};

// The dead letter's copy of what was sent; none for a tombstone.
std::optional<std::string> dead_letter_payload(const Sent& sent, const std::vector<SyncOperation>& operations) {
    if (sent.tombstone) return std::nullopt;
    nlohmann::json kept = operations[sent.operation_index].payload;
    base::redact_json_secrets(kept);
    return kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One refused operation: the failure stored, its dead letter written, and
// the row backed off or (after five refusals) quarantined.
std::pair<std::string, bool> handle_rejected_operation(runtime::AppState& state, const Sent& sent,
                                                       const std::optional<std::string>& payload_text,
                                                       const std::string& message, bool draining) {
    db::DbPool& pool = *state.pool;
    const auto& type = sent.row.entity_type;
    const auto& id = sent.row.entity_id;
    if (auto r = outbox::record_push_failure(pool, type, id, message); !r) {
        log::warn(kPushTarget, "Could not record the push failure for {} {} (reason was: {}): {}", type,
                  log::untrusted(id), log::untrusted(message), r.error().text());
    }
    outbox::DeadLetterCount count;
    auto recorded = outbox::record_sync_error(
        pool, "push", type, id, message, payload_text ? std::optional<std::string_view>(*payload_text) : std::nullopt,
        base::format_rfc3339_offset(state.clock.now()), is_parent_missing_error(message), kQuarantineLimit);
    if (!recorded) {
        log::warn(kPushTarget, "failed to record sync error for {} {}: {}", type, log::untrusted(id),
                  recorded.error().text());
    } else if (*recorded) {
        count = **recorded;
    }
    bool handled = false;
    if (count.quarantined) {
        telemetry::log_event(log::redacted_line("sync quarantined after {} attempts: push {} {} — {}", count.attempts,
                                                type, log::untrusted(id), log::untrusted(message)),
                             kErrorLevel);
    }
    if (count.quarantined && !draining) {
        auto removed = outbox::remove_queued_row(pool, key_of(sent.row));
        if (!removed) {
            log::warn(kPushTarget, "Could not quarantine {} {}: {}", type, log::untrusted(id), removed.error().text());
        } else {
            handled = true;
        }
    } else {
        auto backed = outbox::back_off_row(pool, type, id, count.attempts, push_backoff_seconds(count.attempts));
        if (!backed) {
            log::warn(kPushTarget, "Could not back off {} {}: {}", type, log::untrusted(id), backed.error().text());
        } else {
            handled = true;
        }
    }
    return {type + " " + first_chars(id, 8) + " → " + message, handled};
}

}  // namespace

std::int64_t push_backoff_seconds(std::int64_t n) {
    const std::int64_t m = std::clamp<std::int64_t>(n, 0, 16);
    const std::int64_t cap = std::min<std::int64_t>(std::int64_t{60} << m, 1800);
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::int64_t> draw(0, cap / 4);
    return cap - draw(generator);
}

bool is_parent_missing_error(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower.find("foreign key constraint failed") != std::string::npos ||
           lower.find("parent order") != std::string::npos;
}

bool device_token_fresh_for(std::string_view token, std::string_view business_id, std::int64_t now_unix) {
    if (auto claimed = device::token_business_id(token); claimed && *claimed != business_id) return false;
    auto claims = device::decode_token_claims(token);
    if (!claims || !claims->is_object()) return false;
    auto exp = claims->find("exp");
    if (exp == claims->end() || !exp->is_number_integer()) return false;
    return exp->get<std::int64_t>() - now_unix > 120;
}

std::string encode_push_request(const std::vector<SyncOperation>& operations) {
    constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
    auto str = [&](const std::string& s) { return nlohmann::json(s).dump(-1, ' ', false, kReplace); };
    std::string out = "{\"operations\":[";
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const auto& op = operations[i];
        if (i > 0) out += ',';
        out += "{\"id\":" + str(op.id) + ",\"operation_type\":" + str(op.operation_type) +
               ",\"entity_type\":" + str(op.entity_type) + ",\"entity_uuid\":" + str(op.entity_uuid) +
               ",\"payload\":" + op.payload.dump(-1, ' ', false, kReplace) + ",\"timestamp\":" + str(op.timestamp) +
               "}";
    }
    out += "]}";
    return out;
}

std::expected<SyncPushResponse, std::string> decode_push_response(std::string_view body) {
    // Read whole or refused: a repeated key at any depth, bad JSON or text
    // after the value accepts nothing.
    auto read = cloud::parse_reply(body);
    if (!read) return std::unexpected(std::move(read.error().text));
    const nlohmann::json& parsed = *read;
    if (!parsed.is_object()) return std::unexpected(std::string("invalid type: expected struct SyncPushResponse"));
    SyncPushResponse out;
    for (const auto& [key, value] : parsed.items()) {
        if (key == "success") {
            if (!value.is_boolean())
                return std::unexpected(std::string("invalid type for `success`: expected a boolean"));
            out.success = value.get<bool>();
        } else if (key == "failed_operation_ids") {
            if (!value.is_array()) {
                return std::unexpected(std::string("invalid type for `failed_operation_ids`: expected a sequence"));
            }
            for (const auto& id : value) {
                if (!id.is_string()) {
                    return std::unexpected(std::string("invalid type in `failed_operation_ids`: expected a string"));
                }
                out.failed_operation_ids.push_back(id.get<std::string>());
            }
        } else if (key == "errors") {
            if (!value.is_array())
                return std::unexpected(std::string("invalid type for `errors`: expected a sequence"));
            for (const auto& e : value) {
                if (!e.is_object())
                    return std::unexpected(std::string("invalid type in `errors`: expected struct SyncError"));
                auto op = e.find("operation_id");
                auto message = e.find("message");
                if (op == e.end()) return std::unexpected(std::string("missing field `operation_id`"));
                if (message == e.end()) return std::unexpected(std::string("missing field `message`"));
                if (!op->is_string() || !message->is_string()) {
                    return std::unexpected(std::string("invalid type in `errors`: expected a string"));
                }
                // The cloud's reason becomes the row's error text and its log line.
                out.errors.push_back(
                    {op->get<std::string>(), cloud::cloud_text(message->get_ref<const std::string&>())});
            }
        }
    }
    return out;
}

namespace {

// The rows of the next batch: as many as the batch size allows, the lines of
// one order kept together.
std::expected<std::vector<QueuedRow>, std::string> select_batch(runtime::AppState& state) {
    db::DbPool& pool = *state.pool;
    const auto outlet = runtime::cloud_state_get(state, runtime::keys::kSelectedOutletId);
    const std::int64_t batch_size = push_batch_size(pool, outlet);
    static const std::string kSelection = build_outbox_query();
    auto selected = pool.query_all<QueuedRow>(kSelection, batch_size);
    if (!selected) return std::unexpected(selected.error().text());
    std::vector<QueuedRow> rows = std::move(*selected);
    trim_partial_orders(pool, rows, batch_size);
    return rows;
}

// The batch's heading: its count by type in the sync log, and each row at
// info level.
void log_batch(runtime::AppState& state, const std::vector<QueuedRow>& rows) {
    std::map<std::string, std::int64_t> per_type;
    for (const auto& r : rows) ++per_type[r.entity_type];
    std::string summary;
    for (const auto& [type, n] : per_type) {
        if (!summary.empty()) summary += ", ";
        summary += type + "×" + std::to_string(n);
    }
    add_sync_log(state, fmt::format("Found {} pending items to push: {}", rows.size(), summary));
    if (!log::enabled(log::Level::info, kPushTarget)) return;
    std::string listed;
    for (const auto& r : rows) {
        if (!listed.empty()) listed += ", ";
        listed += r.entity_type + " " + log::escape_untrusted(r.entity_id) + " (" + r.operation + ")";
    }
    log::info(kPushTarget, "Found {} pending items to push: {}", rows.size(), listed);
}

// What the batch's rows became: the operations sent, and the rows that
// leave (gone here) or wait (unreadable).
struct BatchOperations {
    std::vector<SyncOperation> operations;
    std::vector<Sent> sent;
    std::vector<const QueuedRow*> gone;
    std::vector<std::pair<const QueuedRow*, std::string>> unreadable;
};

// The payloads, read on one connection; a delete of a row gone here is sent
// as a tombstone.
std::expected<BatchOperations, std::string> read_operations(runtime::AppState& state,
                                                            const std::vector<QueuedRow>& rows) {
    BatchOperations out;
    out.operations.reserve(rows.size());
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(conn.error().text());
    for (const auto& row : rows) {
        FetchOutcome fetched = fetch_entity(conn->get(), row.entity_type, row.entity_id);
        const bool tombstone = std::holds_alternative<std::monostate>(fetched) && row.operation == "delete";
        if (auto* payload = std::get_if<nlohmann::json>(&fetched); payload != nullptr || tombstone) {
            if (tombstone) {
                add_sync_log(state, log::redacted_line("Pushing tombstone delete for {} {} (entity gone locally)",
                                                       row.entity_type, log::untrusted(row.entity_id)));
            }
            SyncOperation op{base::new_uuid_v4(),
                             tombstone                   ? std::string("delete")
                             : row.operation == "upsert" ? std::string("create")
                                                         : row.operation,
                             std::string(cloud_entity_type(row.entity_type)),
                             row.entity_id,
                             tombstone ? nlohmann::json::object() : std::move(*payload),
                             row.updated_at};
            out.sent.push_back({row, op.id, out.operations.size(), tombstone});
            out.operations.push_back(std::move(op));
        } else if (std::holds_alternative<std::monostate>(fetched)) {
            out.gone.push_back(&row);
        } else {
            out.unreadable.emplace_back(&row, std::get<FetchError>(fetched).text);
        }
    }
    return out;
}

// The rows with nothing to send leave the queue; those that could not be
// read wait. How many were settled.
std::int64_t settle_unsent(runtime::AppState& state, const BatchOperations& batch) {
    db::DbPool& pool = *state.pool;
    std::int64_t handled = 0;
    std::int64_t dropped = 0;
    for (const QueuedRow* row : batch.gone) {
        const base::Redacted line = log::redacted_line(
            "Skipping {} {} — entity not found locally (op: {}), removing from queue", row->entity_type,
            log::untrusted(row->entity_id), row->operation);
        add_sync_log(state, line);
        log::warn(kPushTarget, "{}", line);
        if (auto removed = outbox::remove_queued_row(pool, key_of(*row)); removed) {
            ++handled;
            ++dropped;
        } else {
            log::warn(kPushTarget, "Could not remove {} {} from the queue: {}", row->entity_type,
                      log::untrusted(row->entity_id), removed.error().text());
        }
    }
    for (const auto& [row, error] : batch.unreadable) {
        const base::Redacted line = log::redacted_line("Skipping {} {} — fetch error: {}", row->entity_type,
                                                       log::untrusted(row->entity_id), error);
        add_sync_log(state, line);
        log::warn(kPushTarget, "{}", line);
        (void)outbox::record_push_failure(pool, row->entity_type, row->entity_id, "fetch error: " + error);
        if (auto deferred = outbox::defer_row(pool, row->entity_type, row->entity_id, kFetchErrorDeferSeconds)) {
            ++handled;
        } else {
            log::warn(kPushTarget, "Could not set backoff for {} {}: {}", row->entity_type,
                      log::untrusted(row->entity_id), deferred.error().text());
        }
    }
    if (dropped > 0) add_sync_log(state, fmt::format("Dropped {} queued item(s) with nothing to send", dropped));
    return handled;
}

// The push's headers: the token, this till's counter, the sync headers and
// the count of operations.
std::vector<cloud::Header> push_headers(runtime::AppState& state, const std::string& token, std::size_t operations) {
    std::vector<cloud::Header> headers{cloud::bearer_header(token)};
    std::optional<std::string> counter;
    if (auto conn = state.pool->acquire()) {
        if (auto v = runtime::app_setting_get(conn->get(), runtime::keys::kLocalCounterId); v && *v) counter = **v;
    }
    if (counter) {
        const auto trimmed = base::trim_white_space(*counter);
        if (!trimmed.empty()) cloud::insert_sync_header(headers, "X-Counter-ID", trimmed);
    }
    cloud_request_headers(state, headers);
    add_pending_count_header(state, headers, static_cast<std::int64_t>(operations));
    headers.emplace_back("Content-Type", "application/json");
    return headers;
}

// Backs the batch off after `what` went wrong, and says so.
void back_off_batch(runtime::AppState& state, const std::vector<outbox::QueuedRowKey>& keys, const std::string& reason,
                    bool refused, std::string_view after) {
    auto backed = outbox::back_off_failed_batch(*state.pool, keys, reason, refused, push_backoff_seconds);
    add_sync_log(state, fmt::format("Backed off {} queued item(s) after {}", backed.value_or(0), after));
}

// A batch that got no reply it could take: no reply, an unreadable one
// (too long for a push reply), or one refused whole. Its failure text; the
// rows stay queued and back off as each case says.
std::string settle_unanswered(runtime::AppState& state, const std::string& url,
                              const std::expected<cloud::HttpResponse, cloud::HttpError>& reply,
                              const std::vector<outbox::QueuedRowKey>& keys) {
    if (!reply && reply.error().too_large && reply.error().status >= 200 && reply.error().status <= 299) {
        const std::string text = "Could not parse sync push response (" + reply.error().text + ")";
        log::warn(kPushTarget, "{}", text);
        add_sync_log(state, text);
        back_off_batch(state, keys, "push failed: unreadable reply", false, "an unreadable reply");
        return text;
    }
    if (!reply) {
        const std::string text = cloud::network_error_text(url, reply.error());
        add_sync_log(state, "Push request failed: " + text);
        if (reply.error().failure == cloud::HttpError::Failure::timeout) {
            back_off_batch(state, keys, "push failed: timed out", false, "the push timed out");
        }
        return text;
    }
    const unsigned status = reply->status;
    if (status == 401 && device::queue_token_business_check(state)) {
        (void)device::device_state_delete(*state.pool, runtime::keys::kSwitchDrainToken);
    }
    const std::string status_text = cloud::status_line_text(status);
    add_sync_log(state, "Push HTTP error: " + status_text + " — " + cloud::cloud_text(reply->body, kHttpErrorLogBytes));
    const bool refused = status >= 400 && status <= 499 && status != 401 && status != 403 && status != 404 &&
                         status != 408 && status != 429;
    back_off_batch(state, keys, "push failed: HTTP " + status_text, refused, "the HTTP " + status_text);
    return "Sync push returned " + status_text + ": " + cloud::cloud_text(reply->body);
}

// A reply read whole: the accepted rows leave the queue, the refused ones
// are kept as dead letters and back off (or are quarantined).
std::expected<PushBatchOutcome, std::string> settle_reply(runtime::AppState& state, const SyncPushResponse& reply,
                                                          const BatchOperations& batch, std::int64_t handled) {
    const std::set<std::string> refused_ids(reply.failed_operation_ids.begin(), reply.failed_operation_ids.end());
    std::vector<outbox::QueuedRowKey> accepted;
    std::vector<const Sent*> refused;
    for (const auto& s : batch.sent) {
        if (refused_ids.contains(s.operation_id)) {
            refused.push_back(&s);
        } else {
            accepted.push_back(key_of(s.row));
        }
    }
    auto removed = outbox::remove_accepted_rows(*state.pool, accepted);
    if (!removed) return std::unexpected(removed.error().text());
    const auto accepted_count = static_cast<std::int64_t>(accepted.size());
    if (refused.empty()) {
        add_sync_log(state, fmt::format("Push succeeded ({} operations accepted)", accepted_count));
        return PushBatchOutcome{std::nullopt, accepted_count + handled};
    }
    const bool draining = device::queue_token_business_check(state);
    std::map<std::string, std::string> reasons;
    for (const auto& e : reply.errors) reasons[e.operation_id] = e.message;
    std::string summaries;
    std::int64_t settled = 0;
    for (const Sent* s : refused) {
        auto it = reasons.find(s->operation_id);
        const std::string message = it == reasons.end() ? std::string("rejected by cloud") : it->second;
        auto [summary, ok] = handle_rejected_operation(state, *s, dead_letter_payload(*s, batch.operations), message,
                                                       draining);
        if (!summaries.empty()) summaries += "; ";
        summaries += summary;
        if (ok) ++settled;
    }
    std::string note = fmt::format("Cloud rejected {} of {} operations (kept for retry): {}", refused.size(),
                                   batch.operations.size(), summaries);
    add_sync_log(state, note);
    return PushBatchOutcome{std::move(note), accepted_count + handled + settled};
}

// POST /api/v1/sync/push of the batch's operations and what its reply says;
// no connection is held while the cloud answers.
std::expected<PushBatchOutcome, std::string> send_batch(runtime::AppState& state, const std::string& token,
                                                        const BatchOperations& batch, std::int64_t handled,
                                                        const PushControl& control) {
    const auto headers = push_headers(state, token, batch.operations.size());
    const std::string url = state.cloud_api_url + "/api/v1/sync/push";
    cloud::RequestControl request_control;
    request_control.cancelled = control.cancelled;
    auto reply = state.http_client->request("POST", url, headers, encode_push_request(batch.operations),
                                            request_control);
    std::vector<outbox::QueuedRowKey> keys;
    keys.reserve(batch.sent.size());
    for (const auto& s : batch.sent) keys.push_back(key_of(s.row));
    // Every reply tells the clock.
    if (reply) time::guard_cloud_clock_skew(state, reply->header("Date"));
    if (!reply || !reply->is_success()) return std::unexpected(settle_unanswered(state, url, reply, keys));
    // A reply that cannot be read accepts nothing: the rows stay queued and
    // back off like an unanswered batch.
    auto decoded = decode_push_response(reply->body);
    if (!decoded) {
        const std::string text = "Could not parse sync push response (" + decoded.error() +
                                 "); body: " + cloud::cloud_text(reply->body, kReplyLogBytes);
        const base::Redacted line = base::redact(text);
        log::warn(kPushTarget, "{}", line);
        add_sync_log(state, line);
        back_off_batch(state, keys, "push failed: unreadable reply", false, "an unreadable reply");
        return std::unexpected(text);
    }
    return settle_reply(state, *decoded, batch, handled);
}

}  // namespace

std::expected<PushBatchOutcome, std::string> push_cycle(runtime::AppState& state, const PushControl& control) {
    if (!state.pool) return std::unexpected(std::string("the database is not open"));
    std::optional<device::CloudCredential> own;
    device::CloudCredential& credential = control.credential != nullptr
                                              ? *control.credential
                                              : own.emplace(device::read_cloud_credential(state));
    auto token = push_token(state, credential);
    if (!token) {
        add_sync_log(state, token.error());
        return std::unexpected(token.error());
    }
    auto rows = select_batch(state);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) {
        add_sync_log(state, "No pending items to push");
        return PushBatchOutcome{};
    }
    log_batch(state, *rows);
    // The payloads are read on one connection; the rows that leave or wait
    // are settled once it is given back.
    auto batch = read_operations(state, *rows);
    if (!batch) return std::unexpected(std::move(batch.error()));
    const std::int64_t handled = settle_unsent(state, *batch);
    if (batch->operations.empty()) return PushBatchOutcome{std::nullopt, handled};
    return send_batch(state, *token, *batch, handled, control);
}

std::expected<void, std::string> drain_push_queue(runtime::AppState& state, const PushControl& given) {
    // One reading of the credential for every batch of the drain.
    std::optional<device::CloudCredential> own;
    PushControl control = given;
    if (control.credential == nullptr && state.pool) {
        control.credential = &own.emplace(device::read_cloud_credential(state));
    }
    const auto start = std::chrono::steady_clock::now();
    int batches = 0;
    std::int64_t operations = 0;
    std::optional<std::string> note;
    for (;;) {
        auto batch = push_cycle(state, control);
        if (!batch) return std::unexpected(batch.error());
        if (batch->rejection_note) note = batch->rejection_note;
        ++batches;
        operations += batch->rows_handled;
        if (batch->rows_handled == 0) break;
        if (batches >= kMaxBatches) {
            add_sync_log(state, fmt::format("Paused after {} batches — resuming next cycle", batches));
            break;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                                 .count();
        if (elapsed > kMaxDrainSeconds) {
            add_sync_log(state, fmt::format("Paused after {}s and {} batches — resuming next cycle", elapsed, batches));
            break;
        }
        if (control.cancelled && control.cancelled()) break;
    }
    if (batches > 1) add_sync_log(state, fmt::format("Drained {} batches, {} operations", batches, operations));
    if (note) return std::unexpected(*note);
    return {};
}

}  // namespace plivon::sync
