#include "areas/sync_status/service.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "areas/sync_status/records.hpp"
#include "areas/sync_status/store.hpp"
#include "db/pool.hpp"
#include "outbox/entities.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"

namespace plivon::sync_status {
namespace {

constexpr int kLocalApiPort = 9388;

struct SyncedEntity {
    std::string_view entity_type;
    std::string_view table;
};
consteval SyncedEntity entity(std::string_view type) { return {outbox::stored_type(type), outbox::table_of(type)}; }
// The only table names that ever reach a statement, from the table of
// synced entities.
constexpr std::array kSyncStatsEntities{
    entity("category"),
    entity("item"),
    entity("item_variant"),
    entity("item_addon"),
    entity("item_modifier"),
    entity("item_ingredient"),
    entity("venue_table"),
    entity("order"),
    entity("bill"),
    entity("bill_payment"),
    entity("customer"),
    entity("staff_member"),
    entity("role"),
    entity("printer"),
    entity("setting"),
    entity("credit_note"),
    entity("credit_note_item"),
};

// An optional sign, then decimal digits only, within 64 bits; else 0.
std::int64_t parse_sequence(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    // Parsed with its sign so that the lowest value fits.
    const std::string signed_text = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return 0;
    return value;
}

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::int64_t pending_count(db::DbPool& pool) { return store::count_pending(pool).value_or(0); }

std::optional<SyncRun> newest_run(db::DbPool& pool) {
    auto run = store::newest_sync_run(pool);
    return run ? *run : std::nullopt;
}

}  // namespace

nlohmann::ordered_json sync_status(runtime::AppState& state) {
    db::DbPool& pool = *state.pool;
    nlohmann::ordered_json reply;
    reply["pending_sync_count"] = pending_count(pool);

    std::int64_t sequence = 0;
    if (auto value = store::cloud_state_value(pool, runtime::keys::kLastPullSequence); value && *value) {
        sequence = parse_sequence(**value);
    }
    reply["last_sequence"] = sequence;
    auto pulled_at = store::cloud_state_value(pool, runtime::keys::kLastPullAt);
    reply["last_pull_at"] = pulled_at ? or_null(*pulled_at) : nullptr;
    reply["sync_in_progress"] = state.sync_in_progress.load();

    nlohmann::ordered_json by_entity = nlohmann::ordered_json::array();
    if (auto groups = store::pending_by_entity(pool)) {
        for (const auto& g : *groups) {
            nlohmann::ordered_json e;
            e["entity_type"] = g.entity_type;
            e["count"] = g.count;
            e["error_count"] = g.error_count;
            e["sample_error"] = or_null(g.sample_error);
            by_entity.push_back(std::move(e));
        }
    }
    reply["pending_by_entity"] = std::move(by_entity);

    const auto run = newest_run(pool);
    reply["last_error"] = run && run->status == std::optional<std::string>("failed") ? or_null(run->error_message)
                                                                                     : nlohmann::ordered_json(nullptr);
    reply["sync_log"] = state.sync_log->lines();

    bool connected = false;
    if (auto held = state.cloud_token()) {
        connected = !held->empty();
    } else if (auto stored = store::cloud_state_value(pool, runtime::keys::kCloudAuthToken); stored && *stored) {
        connected = !(*stored)->empty();
    }
    reply["cloud_connected"] = connected;

    nlohmann::ordered_json dead = nlohmann::ordered_json::array();
    if (auto rows = store::quarantined(pool)) {
        for (const auto& r : *rows) {
            nlohmann::ordered_json e;
            e["direction"] = r.direction;
            e["entity_type"] = r.entity_type;
            e["entity_id"] = r.entity_id;
            e["error"] = r.error;
            e["attempts"] = r.attempts;
            e["first_seen_at"] = r.first_seen_at;
            e["last_seen_at"] = r.last_seen_at;
            dead.push_back(std::move(e));
        }
    }
    reply["quarantined_count"] = dead.size();
    reply["quarantined"] = std::move(dead);
    return reply;
}

nlohmann::ordered_json server_status(runtime::AppState& state) {
    nlohmann::ordered_json reply;
    reply["sqlite_ok"] = true;
    reply["server_port"] = kLocalApiPort;
    reply["pending_sync_count"] = pending_count(*state.pool);
    reply["sync_in_progress"] = state.sync_in_progress.load();
    return reply;
}

nlohmann::ordered_json sync_progress(runtime::AppState& state) {
    const bool syncing = state.sync_in_progress.load();
    const std::int64_t pending = pending_count(*state.pool);
    const auto run = newest_run(*state.pool);
    nlohmann::ordered_json reply;
    auto numbers = [&](const SyncRun& r) {
        reply["pushed"] = or_null(r.entities_pushed);
        reply["pulled"] = or_null(r.entities_pulled);
    };
    if (syncing) {
        reply["status"] = "syncing";
        reply["message"] = "Syncing " + std::to_string(pending) + " pending items...";
        reply["pushed"] = nullptr;
        reply["pulled"] = nullptr;
        reply["errors"] = nullptr;
    } else if (run && run->status == std::optional<std::string>("success")) {
        reply["status"] = "success";
        reply["message"] = "Last sync: " + run->sync_type.value_or("") + " pushed " +
                           std::to_string(run->entities_pushed.value_or(0)) + ", pulled " +
                           std::to_string(run->entities_pulled.value_or(0));
        numbers(*run);
        reply["errors"] = nullptr;
    } else if (run) {
        reply["status"] = "error";
        reply["message"] = run->error_message.value_or("Sync failed");
        numbers(*run);
        reply["errors"] = run->error_message ? nlohmann::ordered_json::array({*run->error_message})
                                             : nlohmann::ordered_json(nullptr);
    } else {
        reply["status"] = "idle";
        reply["message"] = pending < 1 ? std::string("No sync activity")
                                       : std::to_string(pending) + " items pending sync";
        reply["pushed"] = nullptr;
        reply["pulled"] = nullptr;
        reply["errors"] = nullptr;
    }
    return reply;
}

nlohmann::ordered_json sync_entity_stats(runtime::AppState& state) {
    db::DbPool& pool = *state.pool;
    std::vector<EntitySyncStats> kept;
    for (const SyncedEntity& e : kSyncStatsEntities) {
        EntitySyncStats s;
        s.entity_type = std::string(e.entity_type);
        s.total_count = store::count_rows(pool, e.table).value_or(0);
        s.pending_sync = store::count_pending_of(pool, e.entity_type).value_or(0);
        auto newest = store::newest_update(pool, e.table);
        s.last_synced_at = newest ? *newest : std::nullopt;
        if (s.total_count > 0 || s.pending_sync > 0) kept.push_back(std::move(s));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const EntitySyncStats& a, const EntitySyncStats& b) {
        if (a.pending_sync != b.pending_sync) return a.pending_sync > b.pending_sync;
        return a.entity_type < b.entity_type;
    });
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : kept) {
        nlohmann::ordered_json e;
        e["entity_type"] = s.entity_type;
        e["total_count"] = s.total_count;
        e["pending_sync"] = s.pending_sync;
        e["last_synced_at"] = or_null(s.last_synced_at);
        e["last_error"] = nullptr;
        list.push_back(std::move(e));
    }
    return list;
}

std::expected<nlohmann::ordered_json, std::string> pending_sync_details(runtime::AppState& state,
                                                                        const std::optional<std::string>& entity_type) {
    db::DbPool& pool = *state.pool;
    auto rows = store::pending_rows(pool, entity_type);
    if (!rows) return std::unexpected(rows.error().text());
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : *rows) {
        auto label = store::entity_label(pool, r.entity_type, r.entity_id);
        nlohmann::ordered_json e;
        e["entity_type"] = r.entity_type;
        e["entity_id"] = r.entity_id;
        e["operation"] = r.operation;
        e["updated_at"] = r.updated_at;
        e["label"] = label ? or_null(*label) : nullptr;
        e["last_error"] = or_null(r.last_error);
        e["last_attempt_at"] = or_null(r.last_attempt_at);
        list.push_back(std::move(e));
    }
    return list;
}

}  // namespace plivon::sync_status
