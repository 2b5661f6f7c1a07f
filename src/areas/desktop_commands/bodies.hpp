#pragma once
// The command bodies of this area, registered by name in the dispatcher.

#include <functional>
#include <map>
#include <string>

#include "areas/desktop_commands/dispatcher.hpp"

namespace plivon::desktop_commands {

using BodyMap = std::map<std::string, Body, std::less<>>;

// Every body: those below and, for commands whose work is not built, the
// refusal that says so.
void register_bodies(BodyMap& bodies);

void register_app_mode_bodies(BodyMap& bodies);
void register_environment_bodies(BodyMap& bodies);
void register_printer_discovery_bodies(BodyMap& bodies);
void register_backup_bodies(BodyMap& bodies);

// The success value of a body as JSON text.
std::string json_text(const nlohmann::json& value);

// The developer override code: four characters from PLIVON_DEV_OVERRIDE_CODE;
// no code matches when it is unset or not four characters long.
bool check_dev_override_code(std::string_view code);

}  // namespace plivon::desktop_commands
