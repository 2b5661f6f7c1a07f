// The stock step of the pull: the movements cursor, the seeding of an outlet
// whose stock is entered in the cloud from a snapshot of the cloud's levels,
// and the snapshot's write.

#include "sync/pull/stock_snapshot.hpp"
#include "sync/cloud_rows/movements.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "areas/inventory/service.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/time_format.hpp"
#include "cloud/http_client.hpp"
#include "cloud/reply.hpp"
#include "cloud/request_frame.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/stock_cursor.hpp"
#include "sync/cloud_rows/convert.hpp"
#include "sync/frame.hpp"
#include "sync/sync_log.hpp"
#include "time/clock_skew.hpp"

namespace plivon::sync::pull {

namespace {

constexpr std::string_view kTarget = log::target::kStockPull;
constexpr std::size_t kErrorBodyBytes = 200;
// Logged from both places that find unsent sales: before the fetch and inside the write
// transaction.
constexpr std::string_view kWaitingLine =
    "Stock: waiting for this till's unsent sales to reach the cloud before taking its levels";

// Set by the first snapshot fetch of the process that the cloud answers
// with 404: later ones stay out of the sync log while the step keeps trying.
std::atomic<bool> g_snapshot_404_reported{false};

// Queued records with an open quarantine are left out, so a record stuck there does not hold up
// the seeding for good. They are counted by kQuarantinedSalesSql for a warning instead.
constexpr std::string_view kUnsentSalesSql =
    "SELECT COUNT(*) FROM pending_sync p WHERE p.entity_type IN (?, ?, ?, ?, ?, ?, ?) AND NOT EXISTS (SELECT 1 FROM "
    "sync_errors e WHERE e.direction = 'push' AND e.entity_type = p.entity_type AND e.entity_id = p.entity_id AND "
    "e.quarantined = 1 AND e.resolved_at IS NULL)";
constexpr std::string_view kQuarantinedSalesSql =
    "SELECT COUNT(*) FROM sync_errors WHERE direction = 'push' AND quarantined = 1 AND resolved_at IS NULL AND "
    "entity_type IN (?, ?, ?, ?, ?, ?, ?)";

// Both statements have seven placeholders, filled here by index. A change in the number of sale
// types has to be made in both statements and in this call.
std::expected<std::int64_t, db::DbError> count_with_sale_types(db::Connection& conn, std::string_view sql) {
    const auto& t = kSaleEntityTypes;
    return conn.query_scalar<std::int64_t>(sql, t[0], t[1], t[2], t[3], t[4], t[5], t[6]);
}

// Percent-encodes all but the unreserved characters of a query value.
std::string query_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        // Plain char may be signed; the cast keeps bytes above 7F positive, for the comparisons
        // and for two-digit hex. A space becomes %20 and the UTF-8 bytes of é become %C3%A9.
        const auto u = static_cast<unsigned char>(c);
        const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out += fmt::format("%{:02X}", u);
        }
    }
    return out;
}

// A failed read looks like an absent key. For the seeded outlet that means a cursor past the epoch
// is not trusted and is reset.
std::optional<std::string> stored(db::Connection& conn, std::string_view key) {
    auto value = runtime::cloud_state_read(conn, key);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::unexpected<std::string> db_failure(const db::DbError& e) { return std::unexpected(e.text()); }

void report_fetch_failure(runtime::AppState& state, const std::string& text) {
    // exchange returns the earlier value, so the first 404 is logged and later ones are dropped
    // for the life of the process. Other failures are logged each time. The test relies on the
    // fetch putting the status at the start of its text.
    if (text.starts_with("404") && g_snapshot_404_reported.exchange(true)) return;
    add_sync_log(state, "Stock: could not fetch the cloud's levels: " + text);
}

// The checks and reads before the fetch, on one pooled connection that is
// given back before the cloud is asked.
struct Prepared {
    std::optional<std::string> cursor;  // the result when no seeding is due
    bool seed = false;
    // Meaningful only when `seed` is true.
    inventory::StockMark mark_before;
};

// Ends in one of three ways: a cursor that still holds, a request to seed with the stock mark to
// compare later, or neither, when a read failed, sales are waiting or the outlet's stock is not
// entered in the cloud.
Prepared prepare(runtime::AppState& state, std::string_view outlet_id) {
    auto borrowed = state.pool->acquire();
    if (!borrowed) {
        log::warn(kTarget, "stock pull: no connection: {}", borrowed.error().text());
        return {};
    }
    auto& conn = borrowed->get();
    auto in_cloud = inventory::outlet_stock_in_cloud(conn, outlet_id);
    if (!in_cloud) {
        log::warn(kTarget, "stock pull: could not read the outlet's stock setting: {}", in_cloud.error().text());
        return {};
    }
    auto cursor_row = runtime::read_stock_cursor(conn);
    if (!cursor_row) {
        log::warn(kTarget, "stock pull: could not read the cursor: {}", cursor_row.error().text());
        return {};
    }
    // A till that has no cursor yet is treated as one at the epoch, the state that calls for
    // seeding.
    std::string cursor = cursor_row->value_or(std::string(runtime::kStockCursorEpoch));
    const auto seeded_outlet = stored(conn, runtime::keys::kStockCursorOutletId);
    const std::string seeded_since = stored(conn, runtime::keys::kStockCursorSince).value_or("");
    auto since = inventory::outlet_stock_entry_since(conn, outlet_id);
    const std::string current_since = since ? std::move(*since) : std::string();

    // A cursor past the epoch counts only for the outlet and the stock entry start it was seeded
    // with. If it was seeded for outlet A and the till now works for B, it is reset and B is
    // seeded from its own snapshot. At the epoch there is nothing to reset.
    const bool holds = cursor == runtime::kStockCursorEpoch ||
                       (*in_cloud && seeded_outlet && *seeded_outlet == outlet_id && seeded_since == current_since);
    if (!holds) {
        if (auto reset = reset_stock_cursor(conn); !reset) {
            log::warn(kTarget, "stock pull: could not reset the cursor: {}", reset.error().text());
            return {};
        }
        cursor = std::string(runtime::kStockCursorEpoch);
    }
    // Tested after the reset, so an outlet whose stock is no longer entered in the cloud loses its
    // old cursor and is seeded afresh if that setting returns.
    if (!*in_cloud) return {};
    if (cursor != runtime::kStockCursorEpoch) return {.cursor = std::move(cursor)};

    auto unsent = count_unsent_sales(conn);
    if (!unsent) {
        log::warn(kTarget, "stock pull: could not count unsent sales: {}", unsent.error().text());
        return {};
    }
    // The cloud's levels do not include sales it has not received. With 10 in the cloud and 2 sold
    // here but unsent, taking the snapshot would lift the local 8 back to 10.
    if (*unsent > 0) {
        add_sync_log(state, kWaitingLine);
        return {};
    }
    // Taken before the cloud is asked, so that apply_stock_snapshot can tell whether local stock
    // moved during the fetch.
    auto mark = inventory::stock_mark(conn, outlet_id);
    if (!mark) {
        log::warn(kTarget, "stock pull: could not read the local stock mark: {}", mark.error().text());
        return {};
    }
    return {.seed = true, .mark_before = *mark};
}

}  // namespace

// The epoch is written first: if a delete after it fails, the epoch alone is enough for prepare to
// seed again, whatever outlet and start are still stored.
std::expected<void, db::DbError> reset_stock_cursor(db::Connection& conn) {
    if (auto r = runtime::write_stock_cursor(conn, runtime::kStockCursorEpoch); !r) return r;
    if (auto r = runtime::cloud_state_delete(conn, runtime::keys::kStockCursorOutletId); !r) return r;
    return runtime::cloud_state_delete(conn, runtime::keys::kStockCursorSince);
}

std::expected<std::int64_t, db::DbError> count_unsent_sales(db::Connection& conn) {
    return count_with_sale_types(conn, kUnsentSalesSql);
}

// Returns either the stored cursor or the timestamp of a snapshot that has just been committed.
// Every other case is none, with failures and waiting reported in the logs rather than to the
// caller.
std::optional<std::string> resolve_stock_cursor(runtime::AppState& state, std::string_view outlet_id,
                                                std::string_view token, const std::function<bool()>& cancelled) {
    if (outlet_id.empty()) return std::nullopt;
    Prepared prepared = prepare(state, outlet_id);  // its connection is back in the pool
    // Without seeding this is the stored cursor or none, and the cloud is not asked for levels.
    if (!prepared.seed) return std::move(prepared.cursor);

    auto snapshot = fetch_stock_snapshot(state, outlet_id, token, cancelled);
    if (!snapshot) {
        report_fetch_failure(state, snapshot.error());
        return std::nullopt;
    }
    auto outcome = apply_stock_snapshot(state, outlet_id, *snapshot, prepared.mark_before);
    if (!outcome) {
        add_sync_log(state, "Stock: could not apply the cloud's levels: " + outcome.error());
        return std::nullopt;
    }
    // Waiting is an outcome, not an error. Nothing was written and the cursor is still at the
    // epoch, so the next run tries the seeding again.
    if (std::holds_alternative<WaitingForSales>(*outcome)) {
        add_sync_log(state, kWaitingLine);
        return std::nullopt;
    }
    if (std::holds_alternative<SaleDuringFetch>(*outcome)) {
        add_sync_log(state,
                     "Stock: a sale was made while the cloud's levels were being fetched; taking them again next sync");
        return std::nullopt;
    }
    // The other two outcomes have returned above, so get() finds this one.
    auto& applied = std::get<StockSnapshotApplied>(*outcome);
    add_sync_log(state, fmt::format("Stock: took the cloud's levels for {} item(s) as this till's starting point",
                                    applied.levels_written));
    // These sales did not block the seeding, so the new levels may be too high by what they sold;
    // the log line tells the user so.
    if (applied.quarantined_sales > 0) {
        add_sync_log(state, fmt::format("Stock: WARNING {} sale record(s) never reached the cloud (see Sync Errors); "
                                        "the levels just taken do not include them",
                                        applied.quarantined_sales));
    }
    // The same value was stored as the cursor in the snapshot's transaction.
    return std::move(applied.server_timestamp);
}

std::expected<nlohmann::json, std::string> fetch_stock_snapshot(runtime::AppState& state, std::string_view outlet_id,
                                                                std::string_view token,
                                                                const std::function<bool()>& cancelled) {
    // Encoding keeps an & or # inside the id from ending the parameter early.
    const std::string url = state.cloud_api_url + "/api/v1/sync/stock-snapshot?outlet_id=" + query_value(outlet_id);
    std::vector<cloud::Header> headers{cloud::bearer_header(token)};
    cloud_request_headers(state, headers);
    cloud::RequestControl control;
    control.cancelled = cancelled;
    control.max_body_bytes = cloud::kLargeReplyBytes;
    auto reply = state.http_client->request("GET", url, headers, std::nullopt, control);
    if (!reply) return std::unexpected(cloud::network_error_text(url, reply.error()));
    // Runs before the status is tested, so the Date of an error reply is used as well.
    time::guard_cloud_clock_skew(state, reply->header("Date"));
    if (!reply->is_success()) {
        // The status must come first in this text, because report_fetch_failure recognises a 404
        // by its start.
        return std::unexpected(cloud::status_line_text(reply->status) + " " +
                               cloud::cloud_text(reply->body, kErrorBodyBytes));
    }
    auto snapshot = cloud::parse_reply(reply->body, cloud::large_reply_limits());
    if (!snapshot) return std::unexpected("parse stock snapshot: " + snapshot.error().text);
    return std::move(*snapshot);
}

// The snapshot's required members are checked before the transaction begins, so an unusable one
// never takes the write lock. Levels, deletions, movements and the cursor are then committed
// together: a cursor past the epoch is never stored without the levels it stands for.
std::expected<StockSnapshotOutcome, std::string> apply_stock_snapshot(runtime::AppState& state,
                                                                      std::string_view outlet_id,
                                                                      const nlohmann::json& snapshot,
                                                                      const inventory::StockMark& mark_before) {
    // A snapshot that is not an object has no members here, so it is refused for its missing
    // timestamp.
    const auto member = [&](std::string_view key) -> const nlohmann::json* {
        if (!snapshot.is_object()) return nullptr;
        const auto it = snapshot.find(key);
        return it == snapshot.end() ? nullptr : &*it;
    };
    const auto* timestamp = member("server_timestamp");
    // An empty timestamp is refused too, since this text becomes the stored cursor.
    if (timestamp == nullptr || !timestamp->is_string() || timestamp->get_ref<const std::string&>().empty()) {
        return std::unexpected("the snapshot has no server_timestamp");
    }
    const auto* in_cloud = member("stock_entered_in_cloud");
    // A missing flag or one of another kind counts as false; only a JSON true lets the levels
    // replace the till's own.
    if (in_cloud == nullptr || !in_cloud->is_boolean() || !in_cloud->get<bool>()) {
        return std::unexpected("the cloud does not report this outlet's stock as entered in the cloud");
    }
    // Without a list of levels the snapshot cannot say which levels to keep:
    // taking it would delete every level of the outlet.
    const auto* levels = member("levels");
    if (levels == nullptr || !levels->is_array()) return std::unexpected("the snapshot has no list of levels");
    const auto* listed_movements = member("movements");
    // Static, so that the reference below has an object to refer to after this statement. Unlike
    // the levels, a missing movements list is accepted and means none.
    static const nlohmann::json kNone = nlohmann::json::array();
    const nlohmann::json& movements = listed_movements != nullptr && listed_movements->is_array() ? *listed_movements
                                                                                                  : kNone;
    const std::string server_timestamp = timestamp->get<std::string>();

    // An immediate transaction takes SQLite's write lock at its start, so no other connection can
    // queue a sale between the checks below and the commit.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return db_failure(tx.error());
    auto& conn = tx->conn();

    // Counted again here: a sale may have been queued while the snapshot was
    // on its way. Returning rolls the transaction back.
    auto unsent = count_unsent_sales(conn);
    if (!unsent) return db_failure(unsent.error());
    if (*unsent > 0) return WaitingForSales{};
    auto mark = inventory::stock_mark(conn, outlet_id);
    if (!mark) return db_failure(mark.error());
    // The count alone would miss a sale that was made and sent during the fetch: it is back at 0,
    // yet the snapshot may be older than that sale. The changed mark shows it.
    if (*mark != mark_before) return SaleDuringFetch{};

    auto quarantined = count_with_sale_types(conn, kQuarantinedSalesSql);
    if (!quarantined) return db_failure(quarantined.error());
    // The outer result carries a database error, the inner one is empty when the outlet has no row
    // here.
    auto business = conn.query_one<std::string>("SELECT business_id FROM outlets WHERE id = ?", outlet_id);
    if (!business) return db_failure(business.error());
    if (!*business) return std::unexpected("this till does not have its outlet yet");
    const std::string& business_id = **business;

    // One reading of the clock serves all levels and movements of the snapshot.
    const base::SystemTime now = state.clock.now();
    const std::string updated_at = base::format_rfc3339_offset(now);
    nlohmann::json written = nlohmann::json::array();
    for (const auto& level : *levels) {
        // The levels are taken as they come: a level is never refused, only
        // one without an item is passed over.
        auto row = cloud_rows::stock_level(level, cloud_rows::Target::pull()).row;
        if (!row.item_id) continue;
        // Business and outlet are set from the till's own data, replacing whatever the level
        // carried, so the levels land under the outlet that was asked for.
        row.business_id = business_id;
        row.outlet_id = std::string(outlet_id);
        row.updated_at = updated_at;
        if (auto r = inventory::put_cloud_level(conn, row); !r) return db_failure(r.error());
        written.push_back(*row.item_id);
    }
    // Removes the outlet's levels for items the snapshot did not list: with A, B and C stored and
    // A and C written, B goes. An empty list of levels is accepted and keeps none.
    if (auto r = inventory::delete_levels_not_in(conn, business_id, outlet_id, written.dump()); !r) {
        return db_failure(r.error());
    }
    for (const auto& movement : movements) {
        // A movement that fails ends the whole seeding, and the levels written above are rolled
        // back with it.
        if (auto r = cloud_rows::apply_stock_movement_at(conn, movement, true, now); !r)
            return std::unexpected(r.error());
    }
    // The cursor, the outlet and the entry start are what prepare compares on the next run, so
    // they are stored as a set. Leaving one out would make it reset the cursor and seed again.
    if (auto r = runtime::write_stock_cursor(conn, server_timestamp); !r) return db_failure(r.error());
    if (auto r = runtime::cloud_state_put(conn, runtime::keys::kStockCursorOutletId, outlet_id); !r) {
        return db_failure(r.error());
    }
    auto since = inventory::outlet_stock_entry_since(conn, outlet_id);
    // Here an unreadable start stops the seeding, whereas prepare carries on with an empty one;
    // storing a wrong value would invalidate the new cursor.
    if (!since) return db_failure(since.error());
    if (auto r = runtime::cloud_state_put(conn, runtime::keys::kStockCursorSince, *since); !r) {
        return db_failure(r.error());
    }
    // Success is reported only after the commit, so the caller never gets a timestamp whose levels
    // were not kept.
    if (auto r = tx->commit(); !r) return db_failure(r.error());
    return StockSnapshotApplied{server_timestamp, static_cast<std::int64_t>(written.size()), *quarantined};
}

}  // namespace plivon::sync::pull
