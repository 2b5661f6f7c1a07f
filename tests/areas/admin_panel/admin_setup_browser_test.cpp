// The built-in admin page in a real headless Chromium: a server without an
// owner shows the first-time set-up form, and once an owner exists the
// sign-in form; a server that has not been told how it runs says how to tell
// it; nothing shows before the server has said what it needs; what is hidden
// stays hidden; a signed-in manager sees the server at a glance.

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "headless_chromium.hpp"
#include "platform/service.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace plivon {
namespace {

using test::chromium_path;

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

// Records every card that was laid out at any frame, and at the moment the
// document was parsed, so a form that shows for a moment is caught.
constexpr const char* kCardRecorder = R"JS(
window.__seen = [];
(() => {
  const ids = ["loading-card", "mode-card", "setup-card", "signin-card", "session-card"];
  const sample = () => {
    for (const id of ids) {
      const e = document.getElementById(id);
      if (e && e.getClientRects().length > 0 && !window.__seen.includes(id)) window.__seen.push(id);
    }
  };
  document.addEventListener("DOMContentLoaded", sample);
  const loop = () => { sample(); requestAnimationFrame(loop); };
  loop();
})();
)JS";

std::string admin_url(const test::TestServer& server) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/admin/";
}

// Fills the form with these fields and submits it as a user would.
std::string submit_script(const std::string& form, const nlohmann::json& fields) {
    return "(() => { const f = document.getElementById(" + nlohmann::json(form).dump() +
           "); const v = " + fields.dump() +
           "; for (const k in v) f.elements[k].value = v[k]; f.requestSubmit(); return true; })()";
}

TEST(AdminPage, ShowsNoFormBeforeTheServerHasSaidWhichOneItNeeds) {
    const std::string chromium = chromium_path();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    struct Case {
        const char* name;
        bool owner;
        const char* shows;
        const char* never;
    };
    for (const Case& c : {Case{"fresh server", false, "setup-card", "signin-card"},
                          Case{"owner exists", true, "signin-card", "setup-card"}}) {
        SCOPED_TRACE(c.name);
        test::TestServer server;
        server.state()->set_app_mode("local");
        if (c.owner) {
            auto setup = server.client().post_json(
                "/api/v1/auth/local-setup",
                R"({"business_name":"Cafe","owner_name":"Asha","owner_email":"asha@example.com","password":"correct horse"})");
            ASSERT_EQ(setup.status, 200) << setup.body;
        }
        test::HeadlessChromium browser(chromium);
        browser.before_every_page(kCardRecorder);
        browser.open(admin_url(server));
        ASSERT_TRUE(
            browser.wait_for("document.getElementById('" + std::string(c.shows) + "')?.getClientRects().length > 0"))
            << browser.eval("window.__seen").dump();
        const auto seen = browser.eval("window.__seen");
        ASSERT_TRUE(seen.is_array()) << seen.dump();
        EXPECT_FALSE(std::any_of(seen.begin(), seen.end(), [&](const nlohmann::json& id) { return id == c.never; }))
            << "shown for a moment: " << seen.dump();
        EXPECT_FALSE(browser.shown("loading-card"));
        // Whatever the page marks hidden takes no room, whatever its kind.
        EXPECT_EQ(browser.eval("[...document.querySelectorAll('[hidden]')]"
                               ".filter(e => e.getClientRects().length > 0).map(e => e.id)"),
                  nlohmann::json::array());
    }
}

TEST(AdminPage, TheHealthDetailsGoWhenTheServerStops) {
    const std::string chromium = chromium_path();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    test::TestServer server;
    server.state()->set_app_mode("local");
    test::HeadlessChromium browser(chromium);
    browser.open(admin_url(server));
    ASSERT_TRUE(browser.wait_for("document.getElementById('health')?.textContent === 'Running'"))
        << browser.text("health");
    EXPECT_TRUE(browser.shown("health-detail"));
    EXPECT_EQ(browser.text("health-nonlatin"), "Not supported");

    server.stop();
    // Coming back into view, the page checks again at once.
    ASSERT_TRUE(
        browser.wait_for("(() => { document.dispatchEvent(new Event('visibilitychange'));"
                         " return document.getElementById('health').textContent.startsWith('Not reachable'); })()"))
        << browser.text("health");
    EXPECT_FALSE(browser.shown("health-detail"))
        << "the details of a server that answered before stay beside " << browser.text("health");
}

TEST(AdminPage, AServerNotToldHowItRunsSaysHowBeforeTheSetUpAndThenShowsItself) {
    const std::string chromium = chromium_path();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    test::TestServer server;
    ASSERT_FALSE(server.state()->get_app_mode());
    test::HeadlessChromium browser(chromium);
    browser.open(admin_url(server));
    ASSERT_TRUE(browser.wait_for("document.getElementById('setup-card')?.getClientRects().length > 0"));
    const nlohmann::json owner = {{"business_name", "Cafe Lumen"},
                                  {"owner_name", "Asha"},
                                  {"owner_email", "asha@example.com"},
                                  {"password", "correct horse"}};

    // A browser cannot ask the mode: the refusal brings the way to set it.
    ASSERT_EQ(browser.eval(submit_script("setup", owner)), true);
    ASSERT_TRUE(browser.wait_for("document.getElementById('mode-card').getClientRects().length > 0"));
    EXPECT_EQ(browser.text("mode-error"), "Set-up failed: local setup is only available in standalone mode");
    EXPECT_TRUE(browser.shown("mode-error"));
    EXPECT_TRUE(browser.shown("mode-commands"));
    EXPECT_FALSE(browser.shown("mode-choices")) << "only the server's window can run commands";
    // The command named is the one that reaches this server as it was
    // started: here on a data folder of its own, so the folder is named.
    const std::string words = platform::call_prefix(server.data_dir());
    EXPECT_NE(words.find("--data-dir " + server.data_dir().string()), std::string::npos) << words;
    EXPECT_NE(browser.text("mode-commands").find(words + R"( set_app_mode '{"mode":"local"}')"), std::string::npos)
        << browser.text("mode-commands");
    EXPECT_FALSE(browser.shown("setup-card"));
    EXPECT_FALSE(browser.shown("signin-card"));

    // Once told (as the command does), the set-up works and signs the owner in.
    server.state()->set_app_mode("local");
    browser.open(admin_url(server));
    ASSERT_TRUE(browser.wait_for("document.getElementById('setup-card')?.getClientRects().length > 0"));
    EXPECT_FALSE(browser.shown("mode-card"));
    ASSERT_EQ(browser.eval(submit_script("setup", owner)), true);
    ASSERT_TRUE(browser.wait_for("document.getElementById('session-card').getClientRects().length > 0"))
        << browser.text("setup-error");

    // The server at a glance.
    EXPECT_EQ(browser.text("ov-version"), PLIVON_VERSION);
    ASSERT_TRUE(
        browser.wait_for("document.getElementById('ov-outlet').textContent !== '…' &&"
                         "document.getElementById('ov-sync').textContent !== '…'"));
    EXPECT_EQ(browser.text("ov-outlet"), "Cafe Lumen");
    const std::string address = browser.text("ov-address");
    // The address tills use: this machine's, on the port the server listens on.
    EXPECT_TRUE(address.starts_with("http://") && address.ends_with(":" + std::to_string(server.port()))) << address;
    EXPECT_NE(browser.text("ov-sync").find("0 change(s) waiting"), std::string::npos) << browser.text("ov-sync");
    EXPECT_NE(browser.text("ov-backup").find("get_backup_config"), std::string::npos) << browser.text("ov-backup");
    const std::string card = browser.text("session-card");
    EXPECT_NE(card.find("admin-dashboard/dist-local/"), std::string::npos) << card;
    EXPECT_EQ(card.find("later release"), std::string::npos) << card;
}

}  // namespace
}  // namespace plivon
