#pragma once
// Printer records as the printer administration keeps them and every
// printing path reads them. The printer itself (`drivers::OutletPrinter`)
// is the driver layer's record; the rows of `outlet_printers` are read into it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "areas/common/cloud_record.hpp"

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

// Body of the printer create and change routes. What an absent (or null)
// value stores is the route's business: a change keeps the stored label and
// drawer settings, and resets the rest to their defaults.
struct CreatePrinterRequest {
    std::optional<std::string> outlet_id;
    std::string name;
    std::string connection_type;
    std::string address;
    std::optional<std::string> paper_size;
    std::optional<bool> is_kot_printer;
    std::optional<bool> is_receipt_printer;
    std::optional<bool> is_active;
    std::optional<bool> show_unit_price;
    std::optional<std::string> receipt_layout;  // the layout's JSON text, stored as sent
    std::optional<std::string> label_language;
    std::optional<std::int64_t> dpi;
    std::optional<std::string> drawer_pin;
    std::optional<std::int64_t> drawer_pulse_on;
    std::optional<std::int64_t> drawer_pulse_off;
};
BOOST_DESCRIBE_STRUCT(CreatePrinterRequest, (),
                      (outlet_id, name, connection_type, address, paper_size, is_kot_printer, is_receipt_printer,
                       is_active, show_unit_price, receipt_layout, label_language, dpi, drawer_pin, drawer_pulse_on,
                       drawer_pulse_off))

// Body of the printer group create and change routes.
struct CreatePrinterGroupRequest {
    std::optional<std::string> outlet_id;
    std::optional<std::string> counter_id;
    std::string name;
    std::optional<std::string> printer_id;
};
BOOST_DESCRIBE_STRUCT(CreatePrinterGroupRequest, (), (outlet_id, counter_id, name, printer_id))

// Query of the printer and printer group lists.
struct OutletParams {
    std::optional<std::string> outlet_id;
};
BOOST_DESCRIBE_STRUCT(OutletParams, (), (outlet_id))

// Reply of the raster and code-page probes (keys in byte order).
struct ProbeReply {
    std::string message;
    std::string paper_size;
    std::uint64_t payload_bytes = 0;
    bool success = true;
};
BOOST_DESCRIBE_STRUCT(ProbeReply, (), (message, paper_size, payload_bytes, success))

// A printer as the cloud sends it, for the pull's newer-wins merge
// (converter in sync/cloud_rows).
struct CloudPrinter {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudPrinter,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, outlet_id)
        (std::optional<std::string>, name)
        (std::optional<std::string>, connection_type)
        (std::optional<std::string>, address)
        (std::string, paper_size, "80mm")
        (bool, is_kot_printer, false)
        (bool, is_receipt_printer, false)
        (bool, is_active, true)
        (bool, show_unit_price, true)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
    )
    // clang-format on
};

}  // namespace plivon::printers
