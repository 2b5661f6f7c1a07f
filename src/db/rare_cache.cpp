#include "db/rare_cache.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/connection.hpp"
#include "db/pool.hpp"

namespace plivon::db {

std::optional<std::int64_t> cache_version(Connection& conn, std::string_view name) {
    auto version = conn.query_one<std::int64_t>("SELECT version FROM cache_versions WHERE name = ?", name);
    if (!version) return std::nullopt;
    return *version;
}

RareRead RareRead::on(Connection& conn, const DbPool& pool) {
    return RareRead(conn, pool.serial(), cache_version(conn, "rare_rows"));
}

}  // namespace plivon::db
