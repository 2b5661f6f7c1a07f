#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "areas/common/error.hpp"
#include "areas/common/owner.hpp"
#include "areas/printers/records.hpp"
#include "areas/printers/service.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "drivers/printer.hpp"

namespace plivon::printers {

std::expected<std::optional<drivers::OutletPrinter>, common::Error> printer_in_business(db::DbPool& pool,
                                                                                        std::string_view business_id,
                                                                                        std::string_view printer_id) {
    static const std::string sql = "SELECT " + std::string(kPrinterColumns) +
                                   " FROM outlet_printers WHERE id = ? AND business_id = ?";
    auto printer = pool.query_one<drivers::OutletPrinter>(sql, printer_id, business_id);
    if (!printer) return std::unexpected(common::Error::database(printer.error()));
    return std::move(*printer);
}

std::expected<common::Owner, db::DbError> printer_group_owner(db::Connection& conn, std::string_view group_id,
                                                              std::string_view business_id) {
    return common::owner_from(
        conn.query_one<bool>("SELECT business_id = ? FROM printer_groups WHERE id = ?", business_id, group_id));
}

}  // namespace plivon::printers
