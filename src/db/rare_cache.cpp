#include "db/rare_cache.hpp"

#include <cstdint>
#include <optional>

#include "db/connection.hpp"
#include "db/pool.hpp"

namespace plivon::db {

RareRead RareRead::on(Connection& conn, const DbPool& pool) {
    auto version = conn.query_one<std::int64_t>("SELECT version FROM cache_versions WHERE name = 'rare_rows'");
    std::optional<std::int64_t> known;
    if (version) known = *version;
    return RareRead(conn, pool.serial(), known);
}

}  // namespace plivon::db
