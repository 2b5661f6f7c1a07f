#pragma once
// Reads of the printer records that other areas use. (The printer
// administration routes are not part of this file.)

#include <expected>
#include <optional>
#include <string_view>

#include "areas/common/error.hpp"
#include "areas/common/owner.hpp"
#include "db/error.hpp"
#include "drivers/printer.hpp"

namespace plivon::db {
class Connection;
class DbPool;
}  // namespace plivon::db

namespace plivon::printers {

// The printer of that id in that business, whatever its flags.
std::expected<std::optional<drivers::OutletPrinter>, common::Error> printer_in_business(db::DbPool& pool,
                                                                                        std::string_view business_id,
                                                                                        std::string_view printer_id);

// Whose printer group an id from a request names, on the caller's
// connection; see areas/common/owner.hpp. Like every area's owner helper it
// hands the database's error to the caller's own transaction.
std::expected<common::Owner, db::DbError> printer_group_owner(db::Connection& conn, std::string_view group_id,
                                                              std::string_view business_id);

}  // namespace plivon::printers
