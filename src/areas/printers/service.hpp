#pragma once
// Reads of the printer records that other areas use. (The printer
// administration routes are not part of this file.)

#include <expected>
#include <optional>
#include <string_view>

#include "areas/printers/records.hpp"
#include "db/error.hpp"

namespace plivon::db {
class DbPool;
}

namespace plivon::printers {

// The printer of that id in that business, whatever its flags.
std::expected<std::optional<OutletPrinter>, db::DbError> printer_in_business(db::DbPool& pool,
                                                                             std::string_view business_id,
                                                                             std::string_view printer_id);

}  // namespace plivon::printers
