#pragma once
// The SQL of the barcode scanners. Every statement keyed by a request id is
// scoped to the caller's business.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "areas/scanners/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::scanners::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

// In the table's stored order (no ORDER BY), of one outlet when one is given.
Result<std::vector<BarcodeScanner>> list(db::Connection& conn, std::string_view business_id,
                                         const std::optional<std::string>& outlet_id);
Result<std::optional<BarcodeScanner>> by_id(db::Connection& conn, std::string_view id, std::string_view business_id);
// The scanner's outlet; none when the business has no scanner of that id.
Result<std::optional<std::string>> outlet_of(db::Connection& conn, std::string_view id, std::string_view business_id);
// The scanners of the outlet that are in use, for its listeners.
Result<std::vector<BarcodeScanner>> active_of_outlet(db::Connection& conn, std::string_view outlet_id);

Result<void> insert(db::Connection& conn, const BarcodeScanner& scanner);
// The seven configurable columns and updated_at of the row; the number of
// rows changed.
Result<std::int64_t> update(db::Connection& conn, const BarcodeScanner& values);
Result<std::int64_t> remove(db::Connection& conn, std::string_view id, std::string_view business_id);

}  // namespace plivon::scanners::store
