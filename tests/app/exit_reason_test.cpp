// How the program ends is in its log, with the reason: an exit signal, or a
// command that starts it again. (The window's close is in window_test.cpp.)

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/headless_server.hpp"
#include "app/program.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace plivon {
namespace {

std::filesystem::path log_file(const std::filesystem::path& appdata) {
    return appdata / "Plivon Server" / "logs" / "plivon.log";
}

bool logged(const std::filesystem::path& appdata, const std::string& line) {
    return test::read_file(log_file(appdata)).find(line) != std::string::npos;
}

TEST(ProgramEnd, AnExitSignalIsLoggedByName) {
    struct Case {
        int sig;
        const char* name;
    };
    for (const Case c : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(c.name);
        test::TempDir appdata;
        {
            test::HeadlessServer server(appdata.path());
            ::kill(server.pid(), c.sig);
            EXPECT_TRUE(test::wait_until([&] {
                return logged(appdata.path(), std::string("Stopped (signal ") + c.name + "), exit code 0");
            })) << test::read_file(log_file(appdata.path()));
        }
        EXPECT_TRUE(logged(appdata.path(), std::string("Exit requested (signal ") + c.name + "), exit code 0"))
            << test::read_file(log_file(appdata.path()));
    }
}

TEST(ProgramEnd, ARestartByCommandIsLoggedWithTheCommand) {
    test::TempDir appdata;
    test::HeadlessServer server(appdata.path());
    (void)server.call({"relaunch_app"});
    // The program starts again in the same process and serves once more.
    ASSERT_TRUE(test::wait_until([&] {
        return logged(appdata.path(), "Stopped; starting again (the command relaunch_app)");
    })) << test::read_file(log_file(appdata.path()));
    EXPECT_TRUE(logged(appdata.path(), "Restart requested (the command relaunch_app)"));
    EXPECT_TRUE(server.wait_ready(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace plivon
