#pragma once
// The Bluetooth LE central as the printer transport and discovery use it.
// On Linux it is BlueZ over D-Bus. Every failure is a text.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/transport.hpp"

namespace plivon::drivers {

// Characteristic property bits as the Bluetooth core standard numbers them.
inline constexpr std::uint8_t kBleWriteWithoutResponse = 0x04;
inline constexpr std::uint8_t kBleWrite = 0x08;
inline constexpr std::size_t kBleSliceBytes = 150;

struct GattCharacteristic {
    std::string uuid;  // 128-bit, lower-case hyphenated (sorts like the number)
    std::uint8_t properties = 0;
    std::string handle;  // the back end's own reference
};

struct GattService {
    std::string uuid;
    std::vector<GattCharacteristic> characteristics;
};

class BlePeripheral {
public:
    virtual ~BlePeripheral() = default;
    virtual std::array<std::uint8_t, 6> address() const = 0;
    virtual std::expected<bool, std::string> is_connected() = 0;
    virtual std::expected<void, std::string> connect() = 0;
    virtual std::expected<void, std::string> discover_services() = 0;
    // What the last discovery found (empty before one).
    virtual std::vector<GattService> services() = 0;
    // Advertised local name; none when no properties could be read.
    virtual std::expected<std::optional<std::string>, std::string> advertised_name() = 0;
    virtual std::expected<void, std::string> write(const GattCharacteristic& characteristic, std::string_view bytes,
                                                   bool with_response) = 0;
};

class BleAdapter {
public:
    virtual ~BleAdapter() = default;
    virtual std::expected<void, std::string> start_scan() = 0;
    virtual void stop_scan() = 0;
    virtual std::expected<std::vector<std::shared_ptr<BlePeripheral>>, std::string> peripherals() = 0;
};

class BleCentral {
public:
    virtual ~BleCentral() = default;
    virtual std::expected<std::vector<std::shared_ptr<BleAdapter>>, std::string> adapters() = 0;
};

// "AA:BB:CC:DD:EE:FF".
std::string format_ble_address(const std::array<std::uint8_t, 6>& address);

// Picks the first writable characteristic (services, then characteristics,
// by ascending UUID) and writes the bytes in 150-byte slices.
SendResult write_ble_chunks(BlePeripheral& peripheral, std::string_view bytes);

}  // namespace plivon::drivers
