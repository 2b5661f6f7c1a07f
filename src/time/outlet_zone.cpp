/*
 * Looks up an outlet's time zone through one static cache, handing it the uncached lookup on the
 * step's own connection.
 */
#include "time/outlet_zone.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/error.hpp"
#include "db/rare_cache.hpp"
#include "time/business_time.hpp"

namespace plivon::time {

std::expected<TimeZone, db::DbError> outlet_timezone(const db::RareRead& rare,
                                                     std::optional<std::string_view> outlet_id,
                                                     std::string_view business_id) {
    static db::RareCache<TimeZone> zones;
    std::string key(business_id);
    key.push_back('\x1f');
    // The "=" keeps an empty outlet id apart from none, which leaves the key ending at the
    // separator.
    if (outlet_id) key.append("=").append(*outlet_id);
    return zones.get(rare, key, [&] { return outlet_timezone(rare.conn(), outlet_id, business_id); });
}

}  // namespace plivon::time
