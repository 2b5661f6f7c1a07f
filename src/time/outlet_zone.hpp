#pragma once
// An outlet's time zone for a till step, on the step's connection and kept in
// memory between changes of the outlets' and the business's time zone rows
// (see db/rare_cache.hpp): a kitchen ticket and a receipt print the local
// time, and the zone changes once in a long while.

#include <expected>
#include <optional>
#include <string_view>

#include "db/error.hpp"
#include "db/rare_cache.hpp"
#include "time/business_time.hpp"

namespace plivon::time {

// As outlet_timezone (the same zone, the same fallbacks), answered from
// memory while the rows it reads are unchanged.
std::expected<TimeZone, db::DbError> outlet_timezone(const db::RareRead& rare,
                                                     std::optional<std::string_view> outlet_id,
                                                     std::string_view business_id);

}  // namespace plivon::time
