/*
 * Finds which business holds a row and turns the answer into the outcome of a merge. Both outcome
 * functions read through `held_business`, which takes its SQL from a map built on first use. They
 * refuse only when a row is held under a different, non-null business. A refusal is a normal
 * result here; the error side carries failed queries and tables that have no owner query.
 */
#include "areas/common/pulled_merge.hpp"

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"
#include "outbox/entities.hpp"

namespace plivon::common {
namespace {

// One statement text per synced table keyed on `id`, made once: the
// statement cache is keyed by the text, and the table's name comes from the
// table of synced entities, never from a row.
const std::string* owner_sql(std::string_view table) {
    static const std::map<std::string, std::string, std::less<>> kSql = [] {
        std::map<std::string, std::string, std::less<>> m;
        for (const auto& e : outbox::kSyncedEntities) {
            // The query filters on `id` alone, so a table with another key or a second key column
            // gets no entry.
            if (e.key[0] != "id" || !e.key[1].empty()) continue;
            m.emplace(e.table, fmt::format("SELECT business_id FROM {} WHERE id = ?", e.table));
        }
        return m;
    }();
    const auto found = kSql.find(table);
    // The map is static and const, so the returned pointer stays valid after the call.
    return found == kSql.end() ? nullptr : &found->second;
}

}  // namespace

std::expected<std::optional<std::optional<std::string>>, db::DbError> held_business(db::Connection& conn,
                                                                                    std::string_view table,
                                                                                    std::string_view id) {
    const std::string* sql = owner_sql(table);
    // An unknown table must be an error: an empty answer would read as "no row held" and let a
    // replace go ahead.
    if (sql == nullptr) return std::unexpected(db::DbError::database(0, fmt::format("no owner check for {}", table)));
    return conn.query_one<std::optional<std::string>>(*sql, id);
}

std::expected<outbox::Merged, db::DbError> newer_outcome(db::Connection& conn, db::Connection::Upserted done,
                                                         std::string_view table, const std::optional<std::string>& id,
                                                         const std::optional<std::string>& business) {
    using Change = outbox::Merged::Change;
    if (done == db::Connection::Upserted::inserted) return outbox::Merged::of(Change::inserted);
    if (done == db::Connection::Upserted::updated) return outbox::Merged::of(Change::updated);
    // Without both an id and a business there is nothing to compare, so the row counts as skipped
    // and no query runs.
    if (!id || !business) return outbox::Merged::of(Change::skipped);
    auto held = held_business(conn, table, *id);
    if (!held) return std::unexpected(std::move(held.error()));
    // The three dereferences peel off the query's success, the row and its nullable business, in
    // that order; a held row whose business is NULL is therefore skipped, not refused.
    if (*held && **held && ***held != *business) return outbox::Merged::refused(table, *id);
    return outbox::Merged::of(Change::skipped);
}

std::expected<std::optional<outbox::Merged>, db::DbError> replace_refusal(db::Connection& conn, std::string_view table,
                                                                          std::string_view id,
                                                                          std::string_view business) {
    auto held = held_business(conn, table, id);
    if (!held) return std::unexpected(std::move(held.error()));
    if (*held && **held && ***held != business) return outbox::Merged::refused(table, std::string(id));
    return std::nullopt;
}

}  // namespace plivon::common
