#include "platform/power.hpp"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "base/text.hpp"

namespace plivon::platform {
namespace {

std::optional<std::string> read_attribute(const std::filesystem::path& supply, const char* name) {
    std::ifstream in(supply / name);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return std::string(base::trim_ascii(line));
}

std::optional<long> read_number(const std::filesystem::path& supply, const char* name) {
    auto text = read_attribute(supply, name);
    if (!text) return std::nullopt;
    long value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return value;
}

}  // namespace

PowerStatus read_power_status(const std::filesystem::path& root) {
    PowerStatus status;
    std::optional<long> level;
    bool mains_online = false;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path supply = it->path();
        const auto type = read_attribute(supply, "type");
        if (!type) continue;
        if (*type == "Battery") {
            // A bay without a battery reports present = 0.
            if (read_number(supply, "present") == 0L) continue;
            if (auto capacity = read_number(supply, "capacity"); capacity && !level) level = capacity;
        } else if (*type == "Mains" || *type == "USB") {
            if (read_number(supply, "online") == 1L) mains_online = true;
        }
    }
    if (!level) return status;
    status.has_battery = true;
    status.level = static_cast<std::uint8_t>(*level < 0 ? 0 : (*level > 100 ? 100 : *level));
    status.on_mains = mains_online;
    return status;
}

}  // namespace plivon::platform
