#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "cloud/api_url.hpp"
#include "platform/app_env.hpp"

namespace plivon {
namespace {

const std::string kBlank =
    "PLIVON_CLOUD_API_URL is set but blank — refusing to start rather than silently falling back to production. "
    "Unset it to use production deliberately.";

std::string non_loopback(const std::string& host) {
    return "PLIVON_CLOUD_API_URL uses http:// for non-loopback host " + host +
           " — the auth token and every synced sale would travel unencrypted. Use https://, or point at localhost.";
}

TEST(CloudApiUrl, WithoutOverrideTheEnvironmentsAddressIsUsed) {
    EXPECT_EQ(*cloud::resolve_cloud_api_url(std::nullopt, platform::AppEnvironment::local), "http://127.0.0.1:8080");
    EXPECT_EQ(*cloud::resolve_cloud_api_url(std::nullopt, platform::AppEnvironment::staging),
              platform::builtin_cloud_api_url(platform::AppEnvironment::staging));
    EXPECT_EQ(*cloud::resolve_cloud_api_url(std::nullopt, platform::AppEnvironment::production),
              platform::builtin_cloud_api_url(platform::AppEnvironment::production));
    EXPECT_TRUE(platform::builtin_cloud_api_url(platform::AppEnvironment::production).starts_with("https://"));
}

TEST(CloudApiUrl, OverrideTable) {
    struct Case {
        std::string input;
        std::optional<std::string> accepted;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"  https://cloud.example.com/api//  ", "https://cloud.example.com/api", ""},
        {"HTTPS://Cloud.Example.com", "HTTPS://Cloud.Example.com", ""},
        {"http://localhost:3000/", "http://localhost:3000", ""},
        {"http://127.0.0.1:9999", "http://127.0.0.1:9999", ""},
        {"http://[::1]:8080", "http://[::1]:8080", ""},
        {"   ", std::nullopt, kBlank},
        {"///", std::nullopt, kBlank},
        {"", std::nullopt, kBlank},
        {"http://192.168.1.20:8080", std::nullopt, non_loopback("192.168.1.20")},
        {"http://cloud.example.com", std::nullopt, non_loopback("cloud.example.com")},
        {"ftp://files.example.com", std::nullopt,
         "PLIVON_CLOUD_API_URL has unsupported scheme ftp — expected http or https"},
        {"cloud.example.com", std::nullopt,
         "PLIVON_CLOUD_API_URL is not a valid URL (cloud.example.com): relative URL without a base"},
        {"mailto:ops@example.com", std::nullopt, "PLIVON_CLOUD_API_URL has no host (mailto:ops@example.com)"},
        {"https://", std::nullopt, "PLIVON_CLOUD_API_URL has no host (https:)"},
    };
    for (const auto& c : cases) {
        log::Capture capture;
        auto r = cloud::resolve_cloud_api_url(c.input, platform::AppEnvironment::production);
        if (c.accepted) {
            ASSERT_TRUE(r) << c.input << " -> " << r.error();
            EXPECT_EQ(*r, *c.accepted);
            EXPECT_TRUE(capture.contains("cloud_api_url overridden by PLIVON_CLOUD_API_URL: " + *c.accepted +
                                         " (data folder stays production)"));
        } else {
            ASSERT_FALSE(r) << c.input;
            EXPECT_TRUE(r.error().starts_with(c.problem)) << r.error();
            EXPECT_FALSE(capture.contains("overridden"));
        }
    }
    auto no_host = cloud::resolve_cloud_api_url("mailto:ops@example.com", platform::AppEnvironment::production);
    EXPECT_NE(no_host.error().find(") — expected something like http://localhost:8080 or https://"), std::string::npos);
}

TEST(CloudApiUrl, TheWarningNamesTheEnvironment) {
    log::Capture capture;
    ASSERT_TRUE(cloud::resolve_cloud_api_url("https://x.example.com", platform::AppEnvironment::staging));
    EXPECT_TRUE(capture.contains("(data folder stays staging)"));
}

}  // namespace
}  // namespace plivon
