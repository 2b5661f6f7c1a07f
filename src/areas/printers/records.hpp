#pragma once
// Printer records as the printer administration keeps them and every
// printing path reads them. The printer itself (`drivers::OutletPrinter`)
// is the driver layer's record; the rows of `outlet_printers` are read into it.

#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

namespace plivon::printers {

// Every statement that reads whole printer rows selects exactly these
// columns, in this order.
inline constexpr std::string_view kPrinterColumns =
    "id, business_id, outlet_id, name, connection_type, address, paper_size, is_kot_printer, "
    "is_receipt_printer, is_active, show_unit_price, receipt_layout, label_language, dpi, drawer_pin, "
    "drawer_pulse_on, drawer_pulse_off, created_at, updated_at";

// A kitchen station that names its printer.
struct PrinterGroup {
    std::string id;
    std::string business_id;
    std::optional<std::string> outlet_id;  // none: every outlet
    std::optional<std::string> counter_id;
    std::string name;
    std::optional<std::string> printer_id;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(PrinterGroup, (),
                      (id, business_id, outlet_id, counter_id, name, printer_id, created_at, updated_at))

}  // namespace plivon::printers
