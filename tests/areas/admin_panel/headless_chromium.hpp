#pragma once
// A private headless Chromium driven over its DevTools protocol on loopback:
// the page runs as a user's browser runs it, and the test reads and acts on
// its live DOM (what is shown, not only what the markup says). The browser
// runs in a process group of its own, which the destructor ends.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace plivon::test {

inline std::string chromium_path() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (std::filesystem::exists(p)) return p;
    }
    return {};
}

class HeadlessChromium {
public:
    // Starts the browser on a blank page; throws when it does not come up.
    explicit HeadlessChromium(const std::string& chromium) {
        const auto profile = dir_.path() / "profile";
        std::filesystem::create_directories(profile);
        std::vector<std::string> args = {chromium,
                                         "--headless",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--disable-extensions",
                                         "--disable-background-networking",
                                         "--disable-sync",
                                         "--disable-component-update",
                                         "--no-pings",
                                         "--disable-domain-reliability",
                                         "--disable-client-side-phishing-detection",
                                         "--disable-default-apps",
                                         "--metrics-recording-only",
                                         "--safebrowsing-disable-auto-update",
                                         "--remote-debugging-address=127.0.0.1",
                                         "--remote-debugging-port=0",
                                         "--user-data-dir=" + profile.string(),
                                         "about:blank"};
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The browser keeps its singleton socket in a folder under TMPDIR that
        // it leaves behind when killed: give it one inside the test's folder.
        const auto browser_tmp = dir_.path() / "tmp";
        std::filesystem::create_directories(browser_tmp);
        std::vector<std::string> env = {"TMPDIR=" + browser_tmp.string()};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string_view(*e).starts_with("TMPDIR=")) continue;
            env.emplace_back(*e);
        }
        std::vector<char*> envp;
        envp.reserve(env.size() + 1);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string log = (dir_.path() / "chromium.txt").string();
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out);
        ::setpgid(pid_, pid_);
        // The browser writes the port it listens on into its profile.
        const auto port_file = profile / "DevToolsActivePort";
        std::uint16_t port = 0;
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             port == 0 && std::chrono::steady_clock::now() < until;) {
            std::ifstream in(port_file);
            unsigned value = 0;
            if (in >> value && value > 0 && value < 65536) {
                port = static_cast<std::uint16_t>(value);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (port == 0) throw std::runtime_error("chromium did not start: " + read(log));
        HttpClient http(port);
        std::string target;
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             target.empty() && std::chrono::steady_clock::now() < until;) {
            auto list = http.get("/json/list");
            if (list.status == 200) {
                for (const auto& t : nlohmann::json::parse(list.body, nullptr, false)) {
                    if (t.is_object() && t.value("type", "") == "page") {
                        const std::string url = t.value("webSocketDebuggerUrl", "");
                        target = url.substr(url.find("/devtools/"));
                        break;
                    }
                }
            }
            if (target.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (target.empty()) throw std::runtime_error("chromium has no page");
        page_ = std::make_unique<WsClient>(port, target, std::chrono::seconds(30));
        if (!page_->open()) throw std::runtime_error("chromium's page refused the connection");
    }

    ~HeadlessChromium() {
        page_.reset();
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        int status = 0;
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             ::waitpid(pid_, &status, WNOHANG) == 0;) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // What the browser started (its renderers, its helpers) ends with it.
        ::kill(-pid_, SIGKILL);
    }
    HeadlessChromium(const HeadlessChromium&) = delete;
    HeadlessChromium& operator=(const HeadlessChromium&) = delete;

    // One protocol call; its result, or throws with the browser's error.
    nlohmann::json send(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
        const int id = ++next_id_;
        if (!page_->send_text(nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump())) {
            throw std::runtime_error("chromium's page connection ended");
        }
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < until;) {
            auto text = page_->read(std::chrono::seconds(60));
            if (!text) break;
            auto reply = nlohmann::json::parse(*text, nullptr, false);
            if (!reply.is_object() || reply.value("id", 0) != id) continue;  // an event, or another reply
            if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
            return reply["result"];
        }
        throw std::runtime_error(method + ": no reply from chromium");
    }

    // Runs `script` before any of each page's own scripts, from now on.
    void before_every_page(const std::string& script) {
        send("Page.enable");
        send("Page.addScriptToEvaluateOnNewDocument", {{"source", script}});
    }

    void open(const std::string& url) { send("Page.navigate", {{"url", url}}); }

    // The value of an expression in the page (awaited when it is a promise);
    // null when it threw.
    nlohmann::json eval(const std::string& expression) {
        auto r = send("Runtime.evaluate",
                      {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
        if (r.contains("exceptionDetails")) return nullptr;
        return r["result"].value("value", nlohmann::json());
    }

    // Polls an expression until it is true or `limit` passes.
    bool wait_for(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        for (const auto until = std::chrono::steady_clock::now() + limit;;) {
            if (eval(expression) == true) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Whether the element with this id takes room on the page (its box is
    // laid out), as a user would see it.
    bool shown(const std::string& id) {
        return eval("(() => { const e = document.getElementById(" + nlohmann::json(id).dump() +
                    "); return Boolean(e) && e.getClientRects().length > 0; })()") == true;
    }

    std::string text(const std::string& id) {
        auto v = eval("(() => { const e = document.getElementById(" + nlohmann::json(id).dump() +
                      "); return e ? e.textContent : null; })()");
        return v.is_string() ? v.get<std::string>() : std::string();
    }

private:
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    TempDir dir_;
    pid_t pid_ = -1;
    std::unique_ptr<WsClient> page_;
    int next_id_ = 0;
};

}  // namespace plivon::test
