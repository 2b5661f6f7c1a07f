#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "areas/printers/records.hpp"
#include "areas/printers/service.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"

namespace plivon::printers {

std::expected<std::optional<OutletPrinter>, db::DbError> printer_in_business(db::DbPool& pool,
                                                                             std::string_view business_id,
                                                                             std::string_view printer_id) {
    static const std::string sql = "SELECT " + std::string(kPrinterColumns) +
                                   " FROM outlet_printers WHERE id = ? AND business_id = ?";
    return pool.query_one<OutletPrinter>(sql, printer_id, business_id);
}

}  // namespace plivon::printers
