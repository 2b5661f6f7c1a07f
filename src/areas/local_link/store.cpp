/*
 * Looks up an outlet's name with one query by id, giving the same empty result for a missing row
 * and a failed read.
 */
#include "areas/local_link/store.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/pool.hpp"

namespace plivon::local_link {

std::optional<std::string> outlet_name(db::DbPool& pool, std::string_view outlet_id) {
    auto name = pool.query_one<std::string>("SELECT name FROM outlets WHERE id = ?", outlet_id);
    if (!name) return std::nullopt;
    return std::move(*name);
}

}  // namespace plivon::local_link
