#pragma once
// Barcode scanner records: the stored row as every scanner route answers
// it, and the body of the create and change routes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "areas/common/cloud_record.hpp"

namespace plivon::scanners {

// Every statement that reads whole scanner rows selects exactly these
// columns, in this order.
inline constexpr std::string_view kScannerColumns =
    "id, business_id, outlet_id, name, connection_type, address, cooldown_ms, auto_add, active, created_at, "
    "updated_at";

// How the scanner reaches the till ("keyboard_emulation", "serial",
// "network"; any other text is stored and starts no listener), where
// (`address`: a serial port, a port to listen on or the scanner's
// host:port), and how the tills treat its codes (they apply `cooldown_ms`
// and `auto_add`; the server only keeps them).
struct BarcodeScanner {
    std::string id;
    std::string business_id;
    std::string outlet_id;
    std::string name;
    std::string connection_type;
    std::string address;
    std::int32_t cooldown_ms = 1500;
    std::int32_t auto_add = 1;
    std::int32_t active = 1;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
};
BOOST_DESCRIBE_STRUCT(BarcodeScanner, (),
                      (id, business_id, outlet_id, name, connection_type, address, cooldown_ms, auto_add, active,
                       created_at, updated_at))

// Create and change alike: the seven configurable columns, written whole (an
// absent cooldown, auto-add or active flag goes back to its default).
struct CreateBarcodeScannerRequest {
    std::string outlet_id;
    std::string name;
    std::string connection_type;
    std::string address;
    std::optional<std::int32_t> cooldown_ms;
    std::optional<bool> auto_add;
    std::optional<bool> active;
};
BOOST_DESCRIBE_STRUCT(CreateBarcodeScannerRequest, (),
                      (outlet_id, name, connection_type, address, cooldown_ms, auto_add, active))

inline constexpr std::int32_t kDefaultCooldownMs = 1500;

struct ScannerListParams {
    std::optional<std::string> outlet_id;
};
BOOST_DESCRIBE_STRUCT(ScannerListParams, (), (outlet_id))

// A barcode scanner as the cloud sends it, for the pull's newer-wins merge
// (converter in sync/cloud_rows).
struct CloudScanner {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudScanner,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, outlet_id)
        (std::optional<std::string>, name)
        (std::optional<std::string>, connection_type)
        (std::optional<std::string>, address)
        (std::int64_t, cooldown_ms, 1500)
        (bool, auto_add, true)
        (bool, active, true)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
    )
    // clang-format on
};

}  // namespace plivon::scanners
