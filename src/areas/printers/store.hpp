#pragma once
// The SQL of the printer records and the printer groups.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "areas/printers/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "drivers/printer.hpp"

namespace plivon::printers {

// Every printer of the business; with a filter, those of that outlet and
// the shared ones.
std::expected<std::vector<drivers::OutletPrinter>, db::DbError> select_printers(
    db::Connection& conn, std::string_view business_id, const std::optional<std::string>& outlet_filter);
std::expected<std::optional<drivers::OutletPrinter>, db::DbError> select_printer(db::Connection& conn,
                                                                                 std::string_view business_id,
                                                                                 std::string_view id);
// The stored outlet of a printer of the business: none without such a
// printer; an empty optional for a shared printer.
std::expected<std::optional<std::optional<std::string>>, db::DbError> select_printer_outlet(
    db::Connection& conn, std::string_view business_id, std::string_view id);

// --- a kitchen ticket's lookups (see the service's cached forms) ---------------
// The printer group's printer, when the group (of the business) belongs to
// the outlet (none: to all outlets); an empty optional for a group without
// one.
std::expected<std::optional<std::optional<std::string>>, db::DbError> select_group_printer_id(
    db::Connection& conn, std::string_view business_id, std::string_view group_id,
    std::optional<std::string_view> outlet_id);
std::expected<std::optional<drivers::OutletPrinter>, db::DbError> select_active_printer(db::Connection& conn,
                                                                                        std::string_view business_id,
                                                                                        std::string_view printer_id);
// The first active kitchen printer of the outlet or a shared one; with no
// outlet, of the whole business.
std::expected<std::optional<drivers::OutletPrinter>, db::DbError> select_kot_printer(
    db::Connection& conn, std::string_view business_id, std::optional<std::string_view> outlet_id);

// The full row a create writes: the request with its defaults applied.
struct PrinterValues {
    std::optional<std::string> outlet_id;
    std::string name;
    std::string connection_type;
    std::string address;
    std::string paper_size;
    std::int32_t is_kot_printer = 0;
    std::int32_t is_receipt_printer = 0;
    std::int32_t is_active = 1;
    std::int32_t show_unit_price = 1;
    std::string receipt_layout;
    // None on a change keeps the stored value.
    std::optional<std::string> label_language;
    std::optional<std::int64_t> dpi;
    std::optional<std::string> drawer_pin;
    std::optional<std::int64_t> drawer_pulse_on;
    std::optional<std::int64_t> drawer_pulse_off;
};

std::expected<void, db::DbError> insert_printer(db::Connection& conn, std::string_view id, std::string_view business_id,
                                                const PrinterValues& v, std::string_view now);
// How many rows changed (0 or 1).
std::expected<std::int64_t, db::DbError> update_printer_row(db::Connection& conn, std::string_view business_id,
                                                            std::string_view id, const PrinterValues& v,
                                                            std::string_view now);
std::expected<std::int64_t, db::DbError> delete_printer_row(db::Connection& conn, std::string_view business_id,
                                                            std::string_view id);

// --- printer groups ------------------------------------------------------------

std::expected<std::vector<PrinterGroup>, db::DbError> select_printer_groups(
    db::Connection& conn, std::string_view business_id, const std::optional<std::string>& outlet_filter);
std::expected<std::optional<PrinterGroup>, db::DbError> select_printer_group(db::Connection& conn,
                                                                             std::string_view business_id,
                                                                             std::string_view id);
std::expected<void, db::DbError> insert_printer_group(db::Connection& conn, std::string_view id,
                                                      std::string_view business_id,
                                                      const CreatePrinterGroupRequest& body, std::string_view now);
std::expected<std::int64_t, db::DbError> update_printer_group_row(db::Connection& conn, std::string_view business_id,
                                                                  std::string_view id,
                                                                  const CreatePrinterGroupRequest& body,
                                                                  std::string_view now);
std::expected<std::int64_t, db::DbError> delete_printer_group_row(db::Connection& conn, std::string_view business_id,
                                                                  std::string_view id);

// Whose printer an id names (see areas/common/owner.hpp).
std::expected<std::optional<bool>, db::DbError> printer_in_business_flag(db::Connection& conn,
                                                                         std::string_view business_id,
                                                                         std::string_view id);

}  // namespace plivon::printers
