#include "sync/payloads.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "areas/outlets/service.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "outbox/entities.hpp"

namespace plivon::sync {
namespace {

constexpr std::string_view kPayloadTarget = log::target::kSync;
constexpr std::int64_t kDefaultBatch = 200;
constexpr std::int64_t kMinBatch = 10;
constexpr std::int64_t kMaxBatch = 500;

struct OverrideQuery {
    std::string_view type;
    std::string_view sql;
};
constexpr std::array<OverrideQuery, 3> kOverrides{{
    {"item_outlet",
     "SELECT item_id, outlet_id, is_active, price_override, created_at, updated_at FROM item_outlets "
     "WHERE item_id = ? AND outlet_id = ?"},
    {"addon_outlet",
     "SELECT addon_id, outlet_id, is_active, price_override, created_at, updated_at FROM addon_outlets "
     "WHERE addon_id = ? AND outlet_id = ?"},
    {"variant_outlet",
     "SELECT variant_id, outlet_id, is_active, price_override, created_at, updated_at FROM variant_outlets "
     "WHERE variant_id = ? AND outlet_id = ?"},
}};

// Whether `sql` reads the entity of `type` by its two key columns:
// "... FROM <table> WHERE <first> = ? AND <second> = ?".
consteval bool reads_by_pair(const OverrideQuery& query) {
    const std::size_t at = outbox::place_of_type(query.type);
    if (at == outbox::kSyncedEntities.size()) return false;
    const outbox::SyncedEntity& e = outbox::kSyncedEntities[at];
    if (e.push != outbox::Push::pair) return false;
    std::string_view rest = query.sql;
    const auto from = rest.find(" FROM ");
    if (from == std::string_view::npos) return false;
    rest.remove_prefix(from + 6);
    for (std::string_view part : {e.table, std::string_view(" WHERE "), e.key[0], std::string_view(" = ? AND "),
                                  e.key[1], std::string_view(" = ?")}) {
        if (!rest.starts_with(part)) return false;
        rest.remove_prefix(part.size());
    }
    return rest.empty();
}

consteval bool overrides_match_entities() {
    std::size_t pairs = 0;
    for (const auto& e : outbox::kSyncedEntities) pairs += e.push == outbox::Push::pair ? 1 : 0;
    if (pairs != kOverrides.size()) return false;
    for (const auto& o : kOverrides) {
        if (!reads_by_pair(o)) return false;
    }
    return true;
}
static_assert(overrides_match_entities(), "every entity pushed by its pair has its statement here, and no other");

struct StatementDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

std::string db_error_text(sqlite3* db) { return sqlite3_errmsg(db); }

// Runs `sql` with text parameters and returns the first row's payload, none,
// or the error text.
FetchOutcome read_one(db::Connection& conn, std::string_view sql, const std::vector<std::string_view>& params) {
    sqlite3* db = conn.raw();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        return FetchError{db_error_text(db)};
    }
    Statement statement(raw);
    for (std::size_t i = 0; i < params.size(); ++i) {
        sqlite3_bind_text64(raw, static_cast<int>(i + 1), params[i].data() ? params[i].data() : "", params[i].size(),
                            SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return std::monostate{};
    if (rc != SQLITE_ROW) return FetchError{db_error_text(db)};
    return row_to_json(raw);
}

std::vector<std::string_view> split_colons(std::string_view id) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto colon = id.find(':', start);
        parts.push_back(id.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return parts;
}

}  // namespace

std::string build_outbox_query() {
    constexpr std::string_view kBackingOff =
        "{0}.next_attempt_at IS NOT NULL AND datetime({0}.next_attempt_at) > "
        "datetime('now')";
    auto backing_off = [&](std::string_view alias) {
        std::string text(kBackingOff);
        for (auto at = text.find("{0}"); at != std::string::npos; at = text.find("{0}")) text.replace(at, 3, alias);
        return text;
    };
    return "SELECT ps.entity_type AS entity_type, ps.entity_id AS entity_id, ps.operation AS operation, "
           "ps.updated_at AS updated_at, ps.rowid AS version FROM pending_sync ps "
           "WHERE (ps.next_attempt_at IS NULL OR datetime(ps.next_attempt_at) <= datetime('now')) "
           "AND NOT (ps.entity_type = 'order' AND EXISTS (SELECT 1 FROM orders o JOIN pending_sync pb "
           "ON pb.entity_type = 'bill' AND pb.entity_id = o.bill_id WHERE o.id = ps.entity_id AND " +
           backing_off("pb") +
           ")) "
           "AND NOT (ps.entity_type = 'order_item' AND EXISTS (SELECT 1 FROM order_items oi JOIN pending_sync po "
           "ON po.entity_type = 'order' AND po.entity_id = oi.order_id WHERE oi.id = ps.entity_id AND ((" +
           backing_off("po") +
           ") OR EXISTS (SELECT 1 FROM orders o2 JOIN pending_sync pb2 ON pb2.entity_type = 'bill' "
           "AND pb2.entity_id = o2.bill_id WHERE o2.id = oi.order_id AND " +
           backing_off("pb2") +
           ")))) "
           "AND NOT (ps.entity_type IN ('payment', 'bill_payment') AND EXISTS (SELECT 1 FROM bill_payments bp "
           "JOIN pending_sync pbp ON pbp.entity_type = 'bill' AND pbp.entity_id = bp.bill_id "
           "WHERE bp.id = ps.entity_id AND " +
           backing_off("pbp") +
           ")) "
           "ORDER BY " +
           push_priority_case("ps.entity_type") + " ASC, ps.updated_at ASC LIMIT ?";
}

std::string_view cloud_entity_type(std::string_view stored) {
    if (stored == "printer") return "outlet_printer";
    if (stored == "bill_payment") return "payment";
    return stored;
}

nlohmann::json row_to_json(sqlite3_stmt* statement) {
    nlohmann::json out = nlohmann::json::object();
    const int columns = sqlite3_column_count(statement);
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(statement, i);
        const std::string key = name ? name : "";
        switch (sqlite3_column_type(statement, i)) {
            case SQLITE_INTEGER: out[key] = static_cast<std::int64_t>(sqlite3_column_int64(statement, i)); break;
            case SQLITE_FLOAT: {
                const double v = sqlite3_column_double(statement, i);
                if (std::isfinite(v)) {
                    out[key] = v;
                } else {
                    out[key] = 0;
                }
                break;
            }
            case SQLITE_TEXT: {
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
                const std::string text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, i)));
                const bool looks_json = !text.empty() && ((text.front() == '[' && text.back() == ']') ||
                                                          (text.front() == '{' && text.back() == '}'));
                if (looks_json) {
                    auto parsed = nlohmann::json::parse(text, nullptr, false);
                    if (!parsed.is_discarded()) {
                        out[key] = std::move(parsed);
                        break;
                    }
                }
                out[key] = text;
                break;
            }
            default:  // NULL and BLOB
                out[key] = nullptr;
                break;
        }
    }
    return out;
}

FetchOutcome fetch_entity(db::Connection& conn, std::string_view entity_type, std::string_view entity_id) {
    for (const auto& o : kOverrides) {
        if (o.type != entity_type) continue;
        const auto parts = split_colons(entity_id);
        if (parts.size() != 2) {
            log::warn(kPayloadTarget, "Malformed {} entity_id: {}", entity_type, log::untrusted(entity_id));
            return std::monostate{};
        }
        return read_one(conn, o.sql, {parts[0], parts[1]});
    }
    // The table name comes only from the entity table, never from the row.
    const auto table = outbox::pushed_table(entity_type);
    if (!table) return std::monostate{};
    const std::string sql = "SELECT * FROM " + std::string(*table) + " WHERE id = ?";
    FetchOutcome outcome = read_one(conn, sql, {entity_id});
    auto* payload = std::get_if<nlohmann::json>(&outcome);
    if (payload == nullptr) return outcome;
    if (entity_type == "order") {
        auto count = conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM order_items WHERE order_id = ?", entity_id);
        if (!count) return FetchError{count.error().text()};
        (*payload)["item_count"] = *count;
    } else if (entity_type == "bill") {
        bool has_ids = false;
        if (auto it = payload->find("order_ids"); it != payload->end() && it->is_array()) {
            for (const auto& v : *it) {
                if (v.is_string()) has_ids = true;
            }
        }
        if (!has_ids) {
            auto ids = conn.query_all<std::string>("SELECT id FROM orders WHERE bill_id = ?", entity_id);
            if (!ids) return FetchError{ids.error().text()};
            if (!ids->empty()) {
                (*payload)["order_ids"] = *ids;
                has_ids = true;
            }
        }
        if (!has_ids) {
            log::warn(kPayloadTarget,
                      "Bill {} has no order_ids and no linked orders, skipping and removing from sync queue",
                      log::untrusted(entity_id));
            return std::monostate{};
        }
    }
    return outcome;
}

FetchOutcome fetch_entity(db::DbPool& pool, std::string_view entity_type, std::string_view entity_id) {
    auto conn = pool.acquire();
    if (!conn) return FetchError{conn.error().text()};
    return fetch_entity(conn->get(), entity_type, entity_id);
}

std::int64_t push_batch_size(db::DbPool& pool, const std::optional<std::string>& outlet_id) {
    if (!outlet_id) return kDefaultBatch;
    auto settings = outlets::outlet_settings(pool, *outlet_id);
    if (!settings || !*settings) return kDefaultBatch;
    const nlohmann::json& parsed = (*settings)->settings;
    auto it = parsed.find("sync_push_batch_size");
    if (it == parsed.end()) return kDefaultBatch;
    std::int64_t size = 0;
    if (it->is_number_integer()) {
        size = it->get<std::int64_t>();
    } else if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return kDefaultBatch;
        size = static_cast<std::int64_t>(u);
    } else {
        return kDefaultBatch;
    }
    return std::clamp(size, kMinBatch, kMaxBatch);
}

}  // namespace plivon::sync
