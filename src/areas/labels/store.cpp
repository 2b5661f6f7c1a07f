/*
 * Runs two read-only queries that take the business id as a bound parameter, so neither returns
 * another business's rows.
 */
#include "areas/labels/store.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/error.hpp"
#include "db/pool.hpp"

namespace plivon::labels {

std::expected<std::optional<std::optional<std::string>>, db::DbError> read_stored_presets(
    db::DbPool& pool, std::string_view business_id) {
    return pool.query_one<std::optional<std::string>>(
        "SELECT value FROM settings WHERE business_id = ? AND key = 'barcode_presets'", business_id);
}

// An id listed twice still gives one row, and an empty list binds as [] and matches nothing. Rows
// need not come back in the order of item_ids. Invalid UTF-8 in an id is replaced, because dump
// would otherwise throw.
std::expected<std::vector<LabelItemRow>, db::DbError> read_label_items(db::DbPool& pool, std::string_view business_id,
                                                                       const std::vector<std::string>& item_ids) {
    // The ids go in as one bound JSON array, however many the job names.
    const std::string ids = nlohmann::json(item_ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return pool.query_all<LabelItemRow>(
        "SELECT id, name, barcode, base_price, mrp FROM items WHERE business_id = ? AND deleted_at IS NULL "
        "AND id IN (SELECT value FROM json_each(?))",
        business_id, ids);
}

}  // namespace plivon::labels
