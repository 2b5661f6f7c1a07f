#pragma once
// The reads of label printing: the stored presets of a business and the
// items to label.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "db/error.hpp"

namespace plivon::db {
class DbPool;
}

namespace plivon::labels {

struct LabelItemRow {
    std::string id;
    std::string name;
    std::optional<std::string> barcode;
    double base_price = 0;
    std::optional<double> mrp;
};
BOOST_DESCRIBE_STRUCT(LabelItemRow, (), (id, name, barcode, base_price, mrp))

// The `barcode_presets` setting: none without a row, an empty optional for
// a NULL value.
std::expected<std::optional<std::optional<std::string>>, db::DbError> read_stored_presets(db::DbPool& pool,
                                                                                          std::string_view business_id);

// The live items of the business among these ids (one row per id found).
std::expected<std::vector<LabelItemRow>, db::DbError> read_label_items(db::DbPool& pool, std::string_view business_id,
                                                                       const std::vector<std::string>& item_ids);

}  // namespace plivon::labels
