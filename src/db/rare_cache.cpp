/*
 * Looks up version numbers by name, either with a query on the caller's connection or through one
 * store of kept answers that falls back on the same query. A failed read and a missing row both
 * come out as an empty optional.
 */
#include "db/rare_cache.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/kept.hpp"
#include "db/pool.hpp"

namespace plivon::db {
namespace {
std::expected<std::optional<std::int64_t>, DbError> version_row(Connection& conn, std::string_view name) {
    return conn.query_one<std::int64_t>("SELECT version FROM cache_versions WHERE name = ?", name);
}

// Built on the first call, which C++ makes thread-safe, then shared by both kept lookups.
KeptValues<std::optional<std::int64_t>>& kept_versions() {
    static KeptValues<std::optional<std::int64_t>> kept(64);
    return kept;
}
}  // namespace

std::optional<std::int64_t> cache_version(Connection& conn, std::string_view name) {
    auto version = version_row(conn, name);
    if (!version) return std::nullopt;
    return *version;
}

std::optional<std::int64_t> kept_cache_version(DbPool& pool, Connection& conn, std::string_view name) {
    auto version = kept_versions().get(pool, conn, name, [name](Connection& c) { return version_row(c, name); });
    if (!version) return std::nullopt;
    return *version;
}

// Two layers collapse here: a caller cannot tell a row kept as missing from nothing kept.
std::optional<std::int64_t> kept_cache_version_now(const DbPool& pool, std::string_view name) {
    auto version = kept_versions().kept(pool, name);
    if (!version) return std::nullopt;
    return *version;
}

// Queries on `conn` itself, bypassing the kept versions.
RareRead RareRead::on(Connection& conn, const DbPool& pool) {
    return RareRead(conn, pool.serial(), cache_version(conn, "rare_rows"));
}

}  // namespace plivon::db
