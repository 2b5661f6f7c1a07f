/*
 * Checks the rules for switching environments, the carrying over of browser storage across a
 * switch, and the reading of the power supply state. A switch is first allowed or refused; saving
 * then writes the old environment's storage and a restore marker, the next start asks what to
 * restore, and a confirmation ends the restore. The files in the app folder are the only state
 * between those steps, so the order of calls matters. The power test builds a small directory tree
 * and reads it back.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "platform/app_env.hpp"
#include "platform/env_switch.hpp"
#include "platform/power.hpp"
#include "support/temp_dir.hpp"

namespace plivon {
namespace {

using platform::AppEnvironment;
using platform::SwitchCheckState;

// A missing file reads as an empty string, so tests that care about absence ask the filesystem
// instead.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first, which lets the power test lay out a folder per supply with
// plain writes.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(SwitchRefusal, RulesInTheirOrder) {
    const std::string unsynced3 =
        "3 change(s) have not synced to production yet. Sync first, so nothing is left behind.";
    // A missing state stands for a check that could not be made; a missing refusal means the
    // switch may go ahead.
    struct Case {
        bool release;
        bool variable;
        std::optional<SwitchCheckState> state;
        std::optional<std::string> refusal;
    };
    // The order shows where two rules could apply. The first case is refused for its variable
    // although nothing is unsynced, and a local till in a release build is refused as standalone,
    // not for its 5 changes. The count matters only for the exact text "cloud": 3 changes refuse
    // the switch, while "Cloud" with 7 does not.
    const std::vector<Case> cases = {
        {false, true, SwitchCheckState{std::nullopt, 0},
         "PLIVON_ENV is set for this run and decides the environment. Restart without it to switch here."},
        {true, true, SwitchCheckState{std::nullopt, 0}, std::nullopt},  // release builds ignore the variable
        {true, false, std::nullopt,
         "Could not check for unsynced changes. Try again once the app has finished starting."},
        {true, false, SwitchCheckState{"local", 5},
         "A standalone till does not use a cloud, so it has nothing to switch."},
        {false, false, SwitchCheckState{"local", 5}, std::nullopt},
        {true, false, SwitchCheckState{"cloud", 3}, unsynced3},
        {true, false, SwitchCheckState{"cloud", 0}, std::nullopt},
        {true, false, SwitchCheckState{std::nullopt, 7}, std::nullopt},
        {true, false, SwitchCheckState{"Cloud", 7}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The environment passed in is the one being left; its name appears in the message about
        // unsynced changes.
        EXPECT_EQ(platform::switch_refusal(c.release, c.variable, c.state, AppEnvironment::production), c.refusal)
            << "case " << i;
    }
}

// Follows one app folder from production to staging and back. Each step relies on the files the
// previous one left, so the blocks cannot be reordered.
TEST(WebStorageCarryOver, ASwitchAndTheNextWindowStart) {
    test::TempDir app;
    const auto staging_dir = platform::env_data_dir(app.path(), AppEnvironment::staging);
    // Leaving production: its storage is kept in its own folder.
    ASSERT_TRUE(platform::save_web_storage(app.path(), app.path(), {{"token", "t1"}, {"a", "\"x\""}}));
    EXPECT_EQ(read_file(app.path() / "web_storage.json"), R"({"a":"\"x\"","token":"t1"})");
    // The saved storage holds sign-in tokens, so only the owner may read or write it. The mask
    // leaves just the permission bits to compare.
    EXPECT_EQ(std::filesystem::status(app.path() / "web_storage.json").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(std::filesystem::exists(app.path() / "web_storage_restore"));

    // The first start in staging finds nothing saved for staging: signed out,
    // and again on the next start until the window confirms.
    for (int start = 0; start < 2; ++start) {
        // The result has three outcomes: an error, no value when the browser storage is to stay as
        // it is, and a map to put in its place. An empty map is therefore an instruction to clear,
        // not the absence of one. Asking does not use up the marker, so a start that dies before
        // confirming gets the same answer again.
        auto restore = platform::web_storage_to_restore(app.path(), AppEnvironment::staging);
        ASSERT_TRUE(restore) << restore.error();
        ASSERT_TRUE(restore->has_value());
        EXPECT_TRUE((*restore)->empty());
    }
    // Confirming records the environment and removes the marker; only then is the switch complete.
    ASSERT_TRUE(platform::confirm_web_storage_restore(app.path(), AppEnvironment::staging));
    EXPECT_EQ(read_file(app.path() / "last_env"), "staging");
    EXPECT_FALSE(std::filesystem::exists(app.path() / "web_storage_restore"));
    ASSERT_TRUE(platform::confirm_web_storage_restore(app.path(), AppEnvironment::staging));  // marker gone: fine

    // Back to production: its saved storage comes back, then is removed.
    ASSERT_TRUE(platform::save_web_storage(app.path(), staging_dir, {}));
    EXPECT_EQ(read_file(staging_dir / "web_storage.json"), "{}");
    auto back = platform::web_storage_to_restore(app.path(), AppEnvironment::production);
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ(platform::web_storage_json(**back), R"({"a":"\"x\"","token":"t1"})");
    ASSERT_TRUE(platform::confirm_web_storage_restore(app.path(), AppEnvironment::production));
    // The saved copy goes only after the confirmation, so a restore cut short can still be
    // repeated from it.
    EXPECT_FALSE(std::filesystem::exists(app.path() / "web_storage.json"));
    EXPECT_FALSE(std::filesystem::exists(app.path() / "last_env"));  // production: no file
}

// Here the environment is recorded by the query itself, with no confirmation, since there is
// nothing to restore. The unreadable last_env is replaced on the way, so the next start finds a
// valid name.
TEST(WebStorageCarryOver, WithoutAMarkerTheStorageStaysAndTheLastEnvironmentIsRecorded) {
    test::TempDir app;
    write_file(app.path() / "last_env", "nonsense");
    log::Capture capture;
    auto restore = platform::web_storage_to_restore(app.path(), AppEnvironment::staging);
    ASSERT_TRUE(restore);
    EXPECT_FALSE(restore->has_value());
    EXPECT_TRUE(capture.contains("last_env unreadable; keeping browser storage as it is"));
    EXPECT_EQ(read_file(app.path() / "last_env"), "staging");
}

TEST(WebStorageCarryOver, AnUnreadableSavedFileStartsSignedOut) {
    test::TempDir app;
    write_file(app.path() / "web_storage_restore", "");
    // Well-formed JSON, but with a number where a text is expected. That is enough to reject the
    // whole file, and the result is an empty storage instead of an error that would hold up the
    // start.
    write_file(app.path() / "web_storage.json", R"({"token":5})");
    log::Capture capture;
    auto restore = platform::web_storage_to_restore(app.path(), AppEnvironment::production);
    ASSERT_TRUE(restore && restore->has_value());
    EXPECT_TRUE((*restore)->empty());
    EXPECT_TRUE(capture.contains("web_storage.json unreadable, starting signed out"));
}

TEST(WebStorageCarryOver, AFailedSaveSaysSo) {
    test::TempDir app;
    // A regular file in the folder's place makes the save fail even when the test runs as root.
    write_file(app.path() / "staging", "a file where the folder should be");
    auto saved = platform::save_web_storage(app.path(), app.path() / "staging", {});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().rfind("Could not keep this environment's sign-in (", 0), 0u) << saved.error();
}

// A battery counts only if it is not marked absent and its capacity is a number. Without one the
// level is 100 and on_mains stays false, even when a mains supply is online.
TEST(PowerStatus, FromThePowerSupplyClass) {
    struct Supply {
        std::string name, type;
        std::vector<std::pair<std::string, std::string>> attributes;
    };
    struct Case {
        std::vector<Supply> supplies;
        bool has_battery;
        int level;
        bool on_mains;
    };
    const std::vector<Case> cases = {
        {{}, false, 100, false},
        {{{"AC", "Mains", {{"online", "1"}}}}, false, 100, false},
        {{{"BAT0", "Battery", {{"present", "1"}, {"capacity", "42"}}}, {"AC", "Mains", {{"online", "0"}}}},
         true,
         42,
         false},
        {{{"BAT0", "Battery", {{"capacity", "87\n"}}}, {"ADP1", "Mains", {{"online", "1"}}}}, true, 87, true},
        {{{"BAT0", "Battery", {{"present", "0"}, {"capacity", "50"}}}}, false, 100, false},
        {{{"BAT0", "Battery", {{"capacity", "unknown"}}}}, false, 100, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A new root per case, or supplies of an earlier case would still be found.
        test::TempDir root;
        for (const auto& s : cases[i].supplies) {
            write_file(root.path() / s.name / "type", s.type + "\n");
            for (const auto& [k, v] : s.attributes) write_file(root.path() / s.name / k, v);
        }
        const auto status = platform::read_power_status(root.path());
        EXPECT_EQ(status.has_battery, cases[i].has_battery) << i;
        EXPECT_EQ(status.level, cases[i].level) << i;
        EXPECT_EQ(status.on_mains, cases[i].on_mains) << i;
    }
    // A machine without the directory gives the same answer as one with no supplies, not an error.
    const auto missing = platform::read_power_status("/nonexistent/power_supply");
    EXPECT_FALSE(missing.has_battery);
    EXPECT_EQ(missing.level, 100);
}

}  // namespace
}  // namespace plivon
