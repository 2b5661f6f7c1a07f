#pragma once
// What the program's command line asks for: serve (with or without the
// window), print the usage or the version, or refuse what it does not know.
// `call` is handled before this (see command_socket.hpp).

#include <string>
#include <string_view>

namespace plivon::app {

struct CommandLine {
    enum class Action { serve, help, version, refuse };
    Action action = Action::serve;
    bool headless = false;
    std::string problem;  // why it was refused
};

CommandLine parse_command_line(int argc, char** argv);

// The usage text: the options, `call`, and the environment the program reads.
std::string usage_text(std::string_view program);

inline constexpr int kUsageExitCode = 2;

}  // namespace plivon::app
