/*
 * Turns the argument list into a CommandLine value and builds the help text; it prints nothing and
 * exits nowhere, leaving both to the caller. The two halves are separate, so an option added to
 * the parser must also be added to the text by hand.
 */
#include "app/command_line.hpp"

#include <string>
#include <string_view>

namespace plivon::app {

// Reads left to right and stops at the first argument that is not --headless, so what follows is
// never looked at: "--help --bogus" asks for help, while "--bogus --help" is refused. With no
// arguments the defaults stand: serve, with the window.
CommandLine parse_command_line(int argc, char** argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--headless") {
            line.headless = true;
        } else if (arg == "--help" || arg == "-h") {
            line.action = CommandLine::Action::help;
            return line;
        } else if (arg == "--version" || arg == "-V") {
            line.action = CommandLine::Action::version;
            return line;
        } else {
            line.action = CommandLine::Action::refuse;
            // A leading dash decides the wording: "--headless=1" gives "unknown option
            // --headless=1", while "serve" gives "unexpected argument serve".
            line.problem = arg.starts_with("-") ? "unknown option " + std::string(arg)
                                                : "unexpected argument " + std::string(arg);
            return line;
        }
    }
    return line;
}

std::string usage_text(std::string_view program) {
    // Copied into a string so that the joins below work with +. The continuation lines start with
    // seven spaces, the width of "usage: ", to keep the program names aligned.
    const std::string p(program);
    return "usage: " + p + " [--headless]\n" + "       " + p +
           " call [--data-dir DIR] <command> [<JSON object of arguments>]\n" + "       " + p + " call --list\n" +
           "       " + p +
           " --help | --version\n"
           "\n"
           "Runs the outlet server: the API and live updates for the tills, printing, cloud sync and backups,\n"
           "and its window when a display is set.\n"
           "\n"
           "  --headless      run without the window, even where a display is set\n"
           "  -h, --help      print this text and exit\n"
           "  -V, --version   print the version and exit\n"
           "\n"
           "call runs one desktop command on the server of the same data folder and prints its reply\n"
           "(exit 0; the command's error exits 1; no server there exits 2).\n"
           "  --data-dir DIR  reach the server whose data folder (where plivon.sock is) is DIR\n"
           "  --list          list the commands with their arguments\n"
           "\n"
           "Environment:\n"
           "  APPDATA                     the folder the data folder is made in (else XDG_DATA_HOME, else\n"
           "                              ~/.local/share)\n"
           "  PLIVON_LISTEN=ADDRESS:PORT  listen there instead of 0.0.0.0:9388\n"
           "  PLIVON_LOG                  the log filter: info by default, or directives such as debug or\n"
           "                              warn,plivon_server_lib::server=debug\n"
           "  PLIVON_CLOUD_API_URL        the cloud's address (https://, or http:// to a loopback host)\n"
           "  PLIVON_FRONTEND_DIR         the folder of the till front end the window shows\n"
           "  PLIVON_DEV_OVERRIDE_CODE    the developer override code of set_app_mode\n"
           "  PLIVON_DEMO_OWNER_PASSWORD  the demo owner's password of seed_demo_data\n";
}

}  // namespace plivon::app
