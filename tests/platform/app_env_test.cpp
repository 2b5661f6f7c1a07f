/*
 * Pins down how an environment is chosen, stored and mapped to addresses and folders. Text is
 * parsed into an environment, resolution weighs the variable, the stored choice and a fallback by
 * build flavour, and the file tests cover the text that such a stored choice is read from. The
 * remaining tests tie environments to cloud addresses, admin origins and data folders. Tests that
 * write files do so in temporary folders of their own.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "json/writer.hpp"
#include "platform/app_env.hpp"
#include "support/temp_dir.hpp"

namespace plivon {
namespace {

// Shared by the parsing and the resolution test, so both expect the same wording after the quoted
// value.
const std::string kParseTail =
    " is not one of local, staging, production — refusing to start rather than guessing. Unset it to use production.";

// No text at all means production, but an empty text is an error: a variable set to nothing is not
// the same as one left unset. Case and surrounding whitespace are ignored, so " STAGING \n" parses
// as staging.
TEST(AppEnv, ParsingNames) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<platform::AppEnvironment>>> cases = {
        {std::nullopt, platform::AppEnvironment::production},
        {"local", platform::AppEnvironment::local},
        {" STAGING \n", platform::AppEnvironment::staging},
        {"Prod", platform::AppEnvironment::production},
        {"production", platform::AppEnvironment::production},
        {"", std::nullopt},
        {"dev", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        auto r = platform::parse_app_env(text ? std::optional<std::string_view>(*text) : std::nullopt);
        if (expected) {
            ASSERT_TRUE(r) << *text;
            EXPECT_EQ(*r, *expected);
        } else {
            ASSERT_FALSE(r);
            // The message quotes the text as it was given, before any trimming or lowercasing.
            EXPECT_EQ(r.error(), "PLIVON_ENV=" + base::debug_quoted(*text) + kParseTail);
        }
    }
}

// Release builds go by the stored choice and otherwise use production; the variable only causes a
// warning. Other builds take the variable first, then the stored choice, then the fallback:
// "local", "staging" and no fallback give local. Text that does not parse stops the resolution
// instead of falling through to the next source.
TEST(AppEnv, ResolutionByBuildFlavour) {
    using E = platform::AppEnvironment;
    struct Case {
        bool release;
        std::optional<std::string> variable, stored, fallback;
        std::optional<E> env;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {true, std::nullopt, std::nullopt, std::nullopt, E::production, ""},
        {true, std::nullopt, "staging", std::nullopt, E::staging, ""},
        {true, std::nullopt, "PROD", std::nullopt, E::production, ""},
        {true, "staging", std::nullopt, std::nullopt, E::production, ""},  // ignored with a warning
        {true, std::nullopt, "local", std::nullopt, std::nullopt,
         "env_override asks for local, which release builds do not offer."},
        {true, std::nullopt, "", std::nullopt, std::nullopt, "PLIVON_ENV=\"\"" + kParseTail},
        {false, "local", "staging", std::nullopt, E::local, ""},
        {false, std::nullopt, "staging", "local", E::staging, ""},
        {false, std::nullopt, std::nullopt, "local", E::local, ""},
        {false, "nope", std::nullopt, std::nullopt, std::nullopt, "PLIVON_ENV=\"nope\"" + kParseTail},
    };
    for (const auto& c : cases) {
        // A new capture for each case, in place before the call, so a warning from one case cannot
        // satisfy the next.
        log::Capture capture;
        auto r = platform::resolve_app_env(c.release, c.variable, c.stored, c.fallback);
        if (c.env) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.env);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.problem);
        }
        // Only the fourth case gets here. The expected text has "staging" written into it, so
        // another release case with a different variable would need its own text.
        if (c.release && c.variable) {
            EXPECT_TRUE(capture.contains(
                "PLIVON_ENV=\"staging\" ignored: release builds use the environment chosen in the app"));
        }
    }
}

// Two files with different rules: a missing env_override means no choice was stored, while a
// missing last_env means production.
TEST(AppEnv, StoredChoiceAndLastEnvironmentFiles) {
    test::TempDir app;
    EXPECT_EQ(platform::read_env_override(app.path()).value(), std::nullopt);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next line reads it.
    std::ofstream(app / "env_override") << "staging\r\n";
    EXPECT_EQ(platform::read_env_override(app.path()).value(), "staging");
    // Blank content reads as an empty text, not as no choice. Resolution refuses an empty stored
    // choice, so a damaged file does not quietly become production.
    std::ofstream(app / "env_override", std::ios::trunc) << "  ";
    EXPECT_EQ(platform::read_env_override(app.path()).value(), "");

    EXPECT_EQ(platform::read_last_env(app.path()), platform::AppEnvironment::production);
    ASSERT_TRUE(platform::write_last_env(app.path(), platform::AppEnvironment::local));
    EXPECT_EQ(platform::read_last_env(app.path()), platform::AppEnvironment::local);
    ASSERT_TRUE(platform::write_last_env(app.path(), platform::AppEnvironment::production));
    // Production is recorded by removing the file, which is why writing it a second time must also
    // succeed.
    EXPECT_FALSE(std::filesystem::exists(app / "last_env"));
    ASSERT_TRUE(platform::write_last_env(app.path(), platform::AppEnvironment::production));  // nothing to remove
    // An unknown name gives no environment, which callers can tell apart from the production of a
    // missing file.
    std::ofstream(app / "last_env") << "moon";
    EXPECT_EQ(platform::read_last_env(app.path()), std::nullopt);

    ASSERT_TRUE(platform::write_env_override(app.path(), platform::AppEnvironment::staging));
    std::ifstream in(app / "env_override");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "staging");

    // A path below a regular file cannot be created, whatever rights the test runs with.
    test::TempDir blocked;
    std::ofstream(blocked / "file") << "x";
    auto failed = platform::write_env_override(blocked / "file", platform::AppEnvironment::local);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Could not save env_override ("));
}

// Trailing slashes are ignored when an address is matched, but letter case is not. For the admin
// origin a recognised address wins over the environment passed in, and that environment decides
// only when the address is unknown.
TEST(AppEnv, CloudAddressesMapBackToEnvironments) {
    const std::string production(platform::builtin_cloud_api_url(platform::AppEnvironment::production));
    EXPECT_EQ(platform::app_env_from_cloud_url(production + "//"), platform::AppEnvironment::production);
    std::string upper = production;
    // toupper is undefined for negative values, hence the cast through unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(platform::app_env_from_cloud_url(upper), std::nullopt);
    EXPECT_EQ(platform::admin_origin_for_env("http://127.0.0.1:9999", platform::AppEnvironment::production),
              platform::builtin_admin_origin(platform::AppEnvironment::local));
    EXPECT_EQ(platform::admin_origin_for_env("https://other.example.com", platform::AppEnvironment::staging),
              platform::builtin_admin_origin(platform::AppEnvironment::staging));
    EXPECT_EQ(platform::admin_origin_for_env(production, platform::AppEnvironment::local),
              platform::builtin_admin_origin(platform::AppEnvironment::production));

    std::string out;
    json::write(out, platform::offered_choices());
    EXPECT_EQ(out, "[" +
                       json::to_json(platform::EnvChoice{
                           "production", production,
                           std::string(platform::builtin_admin_origin(platform::AppEnvironment::production))}) +
                       "," +
                       json::to_json(platform::EnvChoice{
                           "staging", std::string(platform::builtin_cloud_api_url(platform::AppEnvironment::staging)),
                           std::string(platform::builtin_admin_origin(platform::AppEnvironment::staging))}) +
                       "]");
    // The comparison above builds both sides with the same writer and would still pass if a key
    // were renamed; this one fixes the key names and their order.
    EXPECT_NE(out.find(R"({"env":"production","cloudApiUrl":")"), std::string::npos);
}

// Production lives directly in the base folder and staging in a subfolder of it, so the production
// folder also contains the staging one.
TEST(AppEnv, DataFolders) {
    EXPECT_EQ(platform::env_data_dir("/a", platform::AppEnvironment::production), std::filesystem::path("/a"));
    EXPECT_EQ(platform::env_data_dir("/a", platform::AppEnvironment::staging), std::filesystem::path("/a/staging"));
    {
        test::ScopedEnv a("APPDATA", "/roam");
        EXPECT_EQ(platform::app_data_folder(), std::filesystem::path("/roam/com.drosket.plivon.server"));
    }
    {
        // Cleared because a value inherited from the surrounding environment would decide the
        // folder before XDG_DATA_HOME is looked at.
        test::ScopedEnv a("APPDATA", nullptr);
        test::ScopedEnv x("XDG_DATA_HOME", "/xdg");
        EXPECT_EQ(platform::app_data_folder(), std::filesystem::path("/xdg/com.drosket.plivon.server"));
    }
}

}  // namespace
}  // namespace plivon
