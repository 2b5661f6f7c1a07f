/*
 * Builds the dispatcher's table of command bodies and compares it with the command table.
 * register_bodies lets each area add its own entries, then fills in refusals for the commands
 * listed as not built. body_mismatches reads the finished table, so it makes sense only after
 * that.
 */
#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "platform/startup_status.hpp"

namespace plivon::commands {
namespace {

// A command whose work arrives with a later part of the program: it reads
// its arguments like any other and then says so.
void not_built(BodyMap& bodies, std::string_view name, std::string_view what) {
    // Both texts are copied into the lambda, because the body stays in the table after the views
    // passed in are gone.
    bodies.emplace(std::string(name), [name = std::string(name), what = std::string(what)](Context&) -> BodyResult {
        return std::unexpected(Failure::text(not_available_text(name, what)));
    });
}

// Commands without a body, and why they are not available: one row each.
constexpr std::string_view kPeripherals = "the payment terminals are not built yet";

struct NotBuilt {
    std::string_view name;
    std::string_view why;
};
// A command that gets a real body should lose its row here.
constexpr auto kNotBuilt = std::to_array<NotBuilt>({
    {"process_terminal_payment", kPeripherals},
});

}  // namespace

std::string json_text(const nlohmann::json& value) {
    // Writes compact JSON. With the replace handler, bytes that are not UTF-8 become U+FFFD; the
    // default handler would throw instead.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void register_bodies(BodyMap& bodies) {
    bodies.emplace("get_startup_status",
                   [](Context& c) -> BodyResult { return platform::get_startup_status(c.shell); });
    register_app_mode_bodies(bodies);
    register_environment_bodies(bodies);
    register_printer_discovery_bodies(bodies);
    register_log_bodies(bodies);
    register_staff_list_bodies(bodies);
    register_reset_bodies(bodies);
    register_business_data_bodies(bodies);
    register_barcode_scanner_bodies(bodies);
    register_backup_bodies(bodies);
    register_server_status_bodies(bodies);
    register_pairing_bodies(bodies);
    register_bill_pull_bodies(bodies);
    register_bootstrap_bodies(bodies);

    // Comes last on purpose: emplace keeps an existing entry, so a body registered above wins over
    // a refusal of the same name.
    for (const auto& [name, why] : kNotBuilt) not_built(bodies, name, why);
}

// Two passes are needed, since comparing sizes would miss one absent body offset by one unknown
// name.
std::vector<std::string> body_mismatches(const BodyMap& bodies) {
    std::vector<std::string> found;
    for (const auto& spec : command_table()) {
        if (!bodies.contains(spec.name)) found.push_back(std::string(spec.name) + " has no body");
    }
    for (const auto& [name, body] : bodies) {
        if (!find_command(name)) found.push_back(name + " is no command");
    }
    return found;
}

}  // namespace plivon::commands
