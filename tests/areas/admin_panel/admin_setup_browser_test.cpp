// The built-in admin page in a real headless Chromium: a server without an
// owner shows the first-time set-up form, and once an owner exists the
// sign-in form.

#include <gtest/gtest.h>
#include <stdio.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace plivon {
namespace {

std::string chromium_path() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (std::filesystem::exists(p)) return p;
    }
    return {};
}

// The page's DOM after its scripts ran (the fetches are to loopback only).
std::string rendered_dom(const std::string& chromium, std::uint16_t port, const std::filesystem::path& profile) {
    const std::string command = chromium +
                                " --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions "
                                "--disable-background-networking --disable-sync --disable-component-update --no-pings "
                                "--disable-domain-reliability --disable-client-side-phishing-detection "
                                "--disable-default-apps --metrics-recording-only --safebrowsing-disable-auto-update "
                                "--virtual-time-budget=8000 --user-data-dir=" +
                                profile.string() + " --dump-dom http://127.0.0.1:" + std::to_string(port) +
                                "/admin/ 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    if (!pipe) return out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
    return out;
}

// The opening tag of the element with this id.
std::string tag_of(const std::string& dom, const std::string& id) {
    const auto at = dom.find("id=\"" + id + "\"");
    if (at == std::string::npos) return {};
    const auto open = dom.rfind('<', at);
    return dom.substr(open, dom.find('>', at) - open + 1);
}

TEST(AdminSetupPage, ShowsTheSetUpFormUntilAnOwnerExists) {
    const std::string chromium = chromium_path();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    test::TestServer server;
    server.state()->set_app_mode("local");
    test::TempDir profile;

    const std::string before = rendered_dom(chromium, server.port(), profile.path() / "one");
    ASSERT_NE(tag_of(before, "setup-card"), "") << before.substr(0, 400);
    EXPECT_EQ(tag_of(before, "setup-card").find("hidden"), std::string::npos) << tag_of(before, "setup-card");
    EXPECT_NE(tag_of(before, "signin-card").find("hidden"), std::string::npos) << tag_of(before, "signin-card");

    // The request the form sends: its field names are the set-up body's keys.
    for (const char* field : {"business_name", "owner_name", "owner_email", "password", "bill_number_prefix"}) {
        EXPECT_NE(before.find(std::string("name=\"") + field + "\""), std::string::npos) << field;
    }
    test::HttpClient client(server.port());
    auto setup = client.post_json("/api/v1/auth/local-setup",
                                  R"({"business_name":"Cafe","owner_name":"Asha","owner_email":"asha@example.com",)"
                                  R"("password":"correct horse"})");
    ASSERT_EQ(setup.status, 200) << setup.body;

    const std::string after = rendered_dom(chromium, server.port(), profile.path() / "two");
    EXPECT_NE(tag_of(after, "setup-card").find("hidden"), std::string::npos) << tag_of(after, "setup-card");
    EXPECT_EQ(tag_of(after, "signin-card").find("hidden"), std::string::npos) << tag_of(after, "signin-card");
}

}  // namespace
}  // namespace plivon
