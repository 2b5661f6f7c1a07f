#pragma once
// A printer as it is configured: how it is reached (connection type and
// address), its paper and layout, and its cash drawer. The transports read
// the connection; the ticket renderers read the paper, the layout and the
// drawer. Where the rows are kept is the business of the area that owns the
// printer table.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

namespace plivon::drivers {

// One row of `outlet_printers` (without `counter_id`). The four flags stay
// integers, in the row and in its JSON.
struct OutletPrinter {
    std::string id;
    std::string business_id;
    std::optional<std::string> outlet_id;  // none: shared by every outlet
    std::string name;
    std::string connection_type;  // "network", "usb" or "bluetooth"
    std::string address;
    std::string paper_size;
    std::int32_t is_kot_printer = 0;
    std::int32_t is_receipt_printer = 0;
    std::int32_t is_active = 1;
    std::int32_t show_unit_price = 1;
    std::optional<std::string> receipt_layout;  // ReceiptLayout as JSON text
    std::string label_language;
    std::int64_t dpi = 203;
    std::string drawer_pin;  // "pin2", "pin5"; anything else: no drawer
    std::int64_t drawer_pulse_on = 25;
    std::int64_t drawer_pulse_off = 250;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(OutletPrinter, (),
                      (id, business_id, outlet_id, name, connection_type, address, paper_size, is_kot_printer,
                       is_receipt_printer, is_active, show_unit_price, receipt_layout, label_language, dpi, drawer_pin,
                       drawer_pulse_on, drawer_pulse_off, created_at, updated_at))

}  // namespace plivon::drivers
