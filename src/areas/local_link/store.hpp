#pragma once
// The reads of the local link: the name of an outlet.

#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"

namespace plivon::local_link {

// The outlet's name by id alone (a soft-deleted outlet keeps its name); none
// when there is no such row or the read fails.
std::optional<std::string> outlet_name(db::DbPool& pool, std::string_view outlet_id);

}  // namespace plivon::local_link
