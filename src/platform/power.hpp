#pragma once
// The machine's battery, as the power-supply class of the kernel reports it.

#include <cstdint>
#include <filesystem>

namespace plivon::platform {

struct PowerStatus {
    bool has_battery = false;
    std::uint8_t level = 100;  // percent
    bool on_mains = false;     // a mains adapter is online
};

// Reads `root` (normally /sys/class/power_supply). No battery, a battery
// whose charge cannot be read, or an unreadable folder: no battery at 100 %
// and not charging, as a desktop PC on mains reports.
PowerStatus read_power_status(const std::filesystem::path& root = "/sys/class/power_supply");

}  // namespace plivon::platform
