// The windowed program under a private X server (Xvfb) and a private session
// bus: the page in its main window calls commands through the script bridge,
// and the test reads what they did with `plivon-server call`, then keeps a
// screenshot of the screen; closing the window asks first while tills are
// connected, and says in the log why the program ends.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-object.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gdk/gdk.h>
#include <nlohmann/json.hpp>

#include "app/program.hpp"
#include "platform/window.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

// Last: Xlib's macros (None, Status, Bool ...) would clash with names above.
#include <X11/Xlib.h>

extern char** environ;

namespace plivon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::free_loopback_port;
using test::program;
using test::read_file;

// The page: waits for the server, reads the environment, has a wrong mode
// refused, and stores "local" only when both answers were right.
constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body style="font:24px sans-serif;margin:40px"><pre id="out">waiting</pre><script>
async function go() {
  try {
    for (;;) {
      const s = await plivon.invoke('get_startup_status');
      if (s.status === 'Ready') break;
      await new Promise(r => setTimeout(r, 200));
    }
    const env = await plivon.invoke('get_app_env');
    let refused = '';
    try { await plivon.invoke('set_app_mode', {mode: 'LOCAL'}); } catch (e) { refused = e; }
    const right = env.env === 'production' && refused === 'invalid app_mode: LOCAL';
    await plivon.invoke('set_app_mode', {mode: right ? 'local' : 'cloud'});
    document.getElementById('out').textContent = 'env: ' + env.env + '\nrefused: ' + refused;
    document.body.style.background = right ? '#20c060' : '#c02020';
  } catch (e) {
    document.getElementById('out').textContent = 'failed: ' + e;
  }
}
go();
</script></body></html>)HTML";

// NOLINTNEXTLINE(misc-include-cleaner): pid_t comes with <unistd.h>, which the check does not credit.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out_path,
            int pass_fd = -1) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("APPDATA=") || entry.starts_with("PLIVON_") || entry.starts_with("DISPLAY=") ||
            entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
            continue;
        }
        // What the caller sets wins over what this process has.
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        if (std::ranges::any_of(env, [&](const std::string& given) { return given.starts_with(name); })) continue;
        env_text.emplace_back(entry);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        if (pass_fd >= 0) ::fcntl(pass_fd, F_SETFD, 0);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    return pid;
}

void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto until = Clock::now() + 20s;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
}

// The cells of an 8-pixel grid that show the page's green (#20c060).
int green_cells(GdkPixbuf* shot) {
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    int green = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(shot); y += 8) {
        for (int x0 = 0; x0 < gdk_pixbuf_get_width(shot); x0 += 8) {
            const guchar* p = pixels + (static_cast<std::ptrdiff_t>(y) * stride) +
                              (static_cast<std::ptrdiff_t>(x0) * channels);
            if (p[0] == 0x20 && p[1] == 0xc0 && p[2] == 0x60) ++green;
        }
    }
    return green;
}

// Pixels of a screenshot: drawn (anything but the black of the empty screen),
// and dark enough to be text on a light page.
struct Painted {
    int drawn = 0;
    int text = 0;
};
Painted painted(GdkPixbuf* shot) {
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    Painted out;
    for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
        for (int x0 = 0; x0 < gdk_pixbuf_get_width(shot); ++x0) {
            const guchar* p = pixels + (static_cast<std::ptrdiff_t>(y) * stride) +
                              (static_cast<std::ptrdiff_t>(x0) * channels);
            const int top = std::max({p[0], p[1], p[2]});
            if (top > 0) ++out.drawn;
            if (top > 0 && top < 0x60) ++out.text;
        }
    }
    return out;
}

// The windowed program under a private X server, on a data folder of its
// own; `call` runs `plivon-server call` against it.
class Windowed : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform::window_support_built()) {
            GTEST_SKIP() << "this build has no window (PLIVON_WINDOW is off: install libgtk-3-dev and "
                            "libwebkit2gtk-4.1-dev with scripts/install-deps.sh)";
        }
        // A private X server; it writes its display number on the pipe.
        int display_pipe[2];
        ASSERT_EQ(::pipe2(display_pipe, O_CLOEXEC), 0);
        xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(display_pipe[1]), "-screen", "0", "1280x800x24", "-br",
                       "-nolisten", "tcp"},
                      {}, (dir_.path() / "xvfb.txt").string(), display_pipe[1]);
        ::close(display_pipe[1]);
        std::string number;
        char c = 0;
        while (::read(display_pipe[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(display_pipe[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start: " << read_file(dir_.path() / "xvfb.txt");
        display_ = ":" + number;

        // A private session bus that activates nothing: without one, GLib
        // launches a bus of its own for the display (and the accessibility
        // and settings services on it), which outlives the test.
        const auto bus_config = dir_.path() / "bus.conf";
        std::ofstream(bus_config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << (dir_.path() / "bus").string()
            << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        int bus_pipe[2];
        ASSERT_EQ(::pipe2(bus_pipe, O_CLOEXEC), 0);
        bus_ = spawn({"dbus-daemon", "--nofork", "--config-file=" + bus_config.string(),
                      "--print-address=" + std::to_string(bus_pipe[1])},
                     {}, (dir_.path() / "bus.txt").string(), bus_pipe[1]);
        ::close(bus_pipe[1]);
        std::string address;
        while (::read(bus_pipe[0], &c, 1) == 1 && c != '\n') address.push_back(c);
        ::close(bus_pipe[0]);
        ASSERT_FALSE(address.empty()) << "dbus-daemon did not start: " << read_file(dir_.path() / "bus.txt");
        bus_address_ = address;
    }

    void TearDown() override {
        end(server_);
        end(xvfb_);
        end(bus_);
        if (HasFailure()) std::cerr << "--- the program's output:\n" << read_file(server_log());
        // Nothing the test started, nor what they started, is left: each
        // carries the session's mark in its environment.
        std::vector<std::string> left;
        const bool gone = test::wait_until([&] {
            left = processes_with(session_mark());
            return left.empty();
        });
        EXPECT_TRUE(gone) << "left running: " << nlohmann::json(left).dump();
        // Ended even so: they carry the session's mark, so the test started
        // them (some block SIGTERM).
        for (const auto& process : left) ::kill(std::stoi(process), SIGKILL);
    }

    // The processes (pid and name) whose environment holds this entry.
    static std::vector<std::string> processes_with(const std::string& entry) {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string pid = proc.path().filename().string();
            if (pid.empty() || !std::ranges::all_of(pid, [](char ch) { return ch >= '0' && ch <= '9'; })) continue;
            if (std::stoi(pid) == ::getpid()) continue;
            const std::string env = read_file(proc.path() / "environ");
            std::size_t at = 0;
            bool has = false;
            while (at < env.size() && !has) {
                const std::size_t stop = env.find('\0', at);
                has = env.compare(at, (stop == std::string::npos ? env.size() : stop) - at, entry) == 0;
                at = stop == std::string::npos ? env.size() : stop + 1;
            }
            if (!has) continue;
            std::string name = read_file(proc.path() / "comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            // A zombie waiting for its parent has ended; only its entry is left.
            const std::string stat = read_file(proc.path() / "stat");
            const auto close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
            found.push_back(pid);
            found.back() += ' ';
            found.back() += name;
        }
        return found;
    }

    // What every process of the test's session gets: the private display and
    // bus, no accessibility bridge, settings kept in memory.
    std::vector<std::string> session_env() const {
        return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "NO_AT_BRIDGE=1",
                "GSETTINGS_BACKEND=memory", session_mark()};
    }
    // Inherited by whatever the session's processes start, so the test can
    // find what is left of it.
    std::string session_mark() const { return "PLIVON_TEST_SESSION=" + dir_.path().string(); }

    // Starts the program with a window; `front_end`, when given, is the page
    // its main window shows.
    void start(const char* front_end = nullptr) {
        port_ = free_loopback_port();
        std::vector<std::string> env = session_env();
        env.insert(env.end(), {"APPDATA=" + dir_.path().string(), "NO_COLOR=1",
                               "PLIVON_LISTEN=127.0.0.1:" + std::to_string(port_)});
        if (front_end != nullptr) {
            std::filesystem::create_directories(dir_.path() / "front");
            std::ofstream(dir_.path() / "front" / "index.html") << front_end;
            env.push_back("PLIVON_FRONTEND_DIR=" + (dir_.path() / "front").string());
        }
        // Under AddressSanitizer the windowed program keeps every other check, but
        // not the leak check at exit: LeakSanitizer cannot suspend the threads
        // WebKit's script engine runs and dies tracing them, and GTK keeps what it
        // allocated until the process ends by design.
        if (const char* asan = std::getenv("ASAN_OPTIONS"); asan != nullptr)
            env.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
        server_ = spawn({program()}, env, server_log().string());
    }

    // Waits until the program's start-up has finished.
    void wait_ready() {
        for (const auto until = Clock::now() + 90s; Clock::now() < until;) {
            if (call({"get_startup_status"}).find("\"Ready\"") != std::string::npos) return;
            std::this_thread::sleep_for(250ms);
        }
        FAIL() << "the program did not start: " << read_file(server_log());
    }

    std::filesystem::path server_log() const { return dir_.path() / "server.txt"; }

    // Starts `plivon-server call <args>`; its output goes to `out`.
    pid_t start_call(const std::vector<std::string>& args, const std::filesystem::path& out) {
        std::vector<std::string> all{program(), "call"};
        all.insert(all.end(), args.begin(), args.end());
        return spawn(all, {"APPDATA=" + dir_.path().string()}, out.string());
    }

    std::string call(const std::vector<std::string>& args) {
        const auto out = dir_.path() / "call.txt";
        int status = 0;
        ::waitpid(start_call(args, out), &status, 0);
        return read_file(out);
    }

    // Runs xdotool on the private display and waits for it.
    int xdotool(std::vector<std::string> args) {
        // A dialog that never shows would leave a search waiting for ever.
        args.insert(args.begin(), {"timeout", "30", "xdotool"});
        int status = 0;
        ::waitpid(spawn(args, session_env(), (dir_.path() / "xdotool.txt").string()), &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Calls a command that shows a file dialog and answers it from the
    // keyboard as a user would: `keys` (after the dialog has the focus) and,
    // when `typed` is given, that text typed in, then Return. Keys can be lost
    // while the dialog builds its location field, so the answer is given again
    // until the call ends. The call's output.
    std::string call_with_dialog(const std::vector<std::string>& args, const std::vector<std::string>& keys,
                                 const std::string& typed) {
        const auto out = dir_.path() / "dialog-call.txt";
        const pid_t caller = start_call(args, out);
        int status = 0;
        for (int attempt = 0; attempt < 10; ++attempt) {
            // The dialog has no title of its own: it carries the program's name.
            if (xdotool({"search", "--sync", "--onlyvisible", "--name", "^plivon-server$", "windowfocus", "--sync",
                         "%1"}) == 0) {
                for (const auto& key : keys) {
                    xdotool({"key", key});
                    std::this_thread::sleep_for(300ms);
                }
                if (!typed.empty()) {
                    xdotool({"type", "--delay", "10", typed});
                    std::this_thread::sleep_for(300ms);
                    xdotool({"key", "Return"});
                }
            }
            for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
                if (::waitpid(caller, &status, WNOHANG) == caller) return read_file(out);
                std::this_thread::sleep_for(50ms);
            }
        }
        ::kill(caller, SIGKILL);
        ::waitpid(caller, &status, 0);
        ADD_FAILURE() << "the dialog of " << args[0] << " was never answered; " << read_file(server_log());
        return read_file(out);
    }

    // The program's log file.
    std::string program_log() const { return read_file(dir_.path() / "Plivon Server" / "logs" / "plivon.log"); }
    bool logged(const std::string& line) const { return program_log().find(line) != std::string::npos; }

    // Asks the main window to close as a window manager does when the user
    // clicks its close button (WM_DELETE_WINDOW).
    void close_main_window() {
        ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Plivon$"}), 0);
        const std::string ids = read_file(dir_.path() / "xdotool.txt");
        const unsigned long window = std::stoul(ids.substr(0, ids.find('\n')));
        Display* x = XOpenDisplay(display_.c_str());
        ASSERT_NE(x, nullptr);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(x, window, False, NoEventMask, &event);
        XFlush(x);
        XCloseDisplay(x);
    }

    // Whether the program ended within `limit`; its exit status then.
    bool program_ends(std::chrono::seconds limit, int& status) {
        for (const auto until = Clock::now() + limit; Clock::now() < until;) {
            if (::waitpid(server_, &status, WNOHANG) == server_) {
                server_ = -1;
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    test::TempDir dir_;
    std::string display_;
    std::string bus_address_;
    std::uint16_t port_ = 0;
    pid_t xvfb_ = -1;
    pid_t bus_ = -1;
    pid_t server_ = -1;
};

TEST_F(Windowed, ThePageCallsCommandsThroughTheBridge) {
    start(kPage);
    std::string mode;
    for (const auto until = Clock::now() + 90s; Clock::now() < until;) {
        mode = call({"get_app_mode"});
        if (mode == "\"local\"\n" || mode == "\"cloud\"\n") break;
        std::this_thread::sleep_for(250ms);
    }
    // "local": the page got the environment and the refusal text right.
    EXPECT_EQ(mode, "\"local\"\n") << read_file(server_log());
    // The page painted its green: the window showed it. The page paints
    // after it stored the mode, so the screen is read until it shows the
    // green or the limit passes; the last screenshot is kept beside the test
    // program.
    GdkDisplay* x = gdk_display_open(display_.c_str());
    ASSERT_NE(x, nullptr);
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(x));
    const auto artifacts = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "artifacts";
    std::filesystem::create_directories(artifacts);
    const auto png = artifacts / "main-window.png";
    int green = 0;
    GdkPixbuf* shot = nullptr;
    test::wait_until(
        [&] {
            if (shot) g_object_unref(shot);
            shot = gdk_pixbuf_get_from_window(root, 0, 0, 1280, 800);
            green = shot ? green_cells(shot) : 0;
            if (green > 1000) return true;
            std::this_thread::sleep_for(100ms);
            return false;
        },
        60s);
    ASSERT_NE(shot, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr));
    EXPECT_GT(green, 1000) << "see " << png;
    g_object_unref(shot);
    gdk_display_close(x);

    // With a window, the admin panel opens one (and a second call focuses it).
    EXPECT_EQ(call({"open_admin_panel", R"({"url":"http://127.0.0.1:1/admin/"})"}), "null\n");
    EXPECT_EQ(call({"open_admin_panel"}), "null\n");

    end(server_);
    server_ = -1;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "com.drosket.plivon.server" / "plivon.sock"))
        << read_file(server_log());
}

// The native file dialogs, answered from the keyboard: what the user types
// is what the commands write or answer; Escape cancels.
TEST_F(Windowed, TheFileDialogsAnswerWhatTheUserChose) {
    start();
    wait_ready();
    const auto chosen = dir_.path() / "chosen";
    std::filesystem::create_directories(chosen);

    // Save: the name field is focused; the whole path typed over the
    // suggested name.
    const auto report = chosen / "report.csv";
    EXPECT_EQ(call_with_dialog({"save_export_file", R"({"filename":"sales.csv","content":"a,\u20b9\r\nb\r\n"})"},
                               {"ctrl+a"}, report.string()),
              "true\n");
    EXPECT_EQ(read_file(report), "a,\u20b9\r\nb\r\n");
    EXPECT_EQ(call_with_dialog({"save_export_file", R"({"filename":"sales.csv","content":"x"})"}, {"Escape"}, ""),
              "false\n");
    EXPECT_EQ(read_file(report), "a,\u20b9\r\nb\r\n");

    // Open a backup file, and pick a folder: the location field, the path.
    const auto backup = chosen / "plivon-2026-12-18.db";
    std::ofstream(backup) << "x";
    EXPECT_EQ(call_with_dialog({"pick_backup_file"}, {"ctrl+l", "ctrl+a"}, backup.string()),
              nlohmann::json(backup.string()).dump() + "\n");
    EXPECT_EQ(call_with_dialog({"pick_backup_folder"}, {"ctrl+l", "ctrl+a"}, chosen.string()),
              nlohmann::json(chosen.string()).dump() + "\n");
    EXPECT_EQ(call_with_dialog({"pick_backup_folder"}, {"Escape"}, ""), "null\n");
}

// A dialog left open does not hold the program's end: it is answered as
// cancelled and the program ends.
TEST_F(Windowed, EndingTheProgramCancelsAnOpenDialog) {
    start();
    wait_ready();
    const auto out = dir_.path() / "open-dialog.txt";
    const pid_t caller = start_call({"pick_backup_file"}, out);
    ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--name", "^plivon-server$"}), 0);
    ::kill(server_, SIGTERM);
    int status = 0;
    bool ended = false;
    for (const auto until = Clock::now() + 20s; Clock::now() < until && !ended;) {
        ended = ::waitpid(server_, &status, WNOHANG) == server_;
        if (!ended) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ended) << "the program did not end with a dialog open; " << read_file(server_log());
    if (ended) server_ = -1;
    ::waitpid(caller, &status, 0);
    EXPECT_EQ(read_file(out), "null\n");
}

// With no till connected, closing the window ends the program at once, and
// the log says why.
TEST_F(Windowed, ClosingTheWindowEndsTheProgramAndSaysWhy) {
    start();
    wait_ready();
    close_main_window();
    int status = 0;
    ASSERT_TRUE(program_ends(30s, status)) << "the program did not end when its window closed";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(logged("The main window was closed by the user")) << program_log();
    EXPECT_TRUE(logged("Exit requested (the main window was closed), exit code 0")) << program_log();
    EXPECT_TRUE(logged("Stopped (the main window was closed), exit code 0")) << program_log();
}

// While a till is connected, closing the window asks first: kept open, the
// server serves on; confirmed, the program ends and says why.
TEST_F(Windowed, ClosingTheWindowAsksFirstWhileATillIsConnected) {
    start();
    wait_ready();
    ASSERT_EQ(call({"set_app_mode", R"({"mode":"local"})"}), "null\n");
    test::HttpClient http(port_);
    auto setup = http.post_json(
        "/api/v1/auth/local-setup",
        R"({"business_name":"Cafe","owner_name":"Asha","owner_email":"asha@example.com","password":"correct horse"})");
    ASSERT_EQ(setup.status, 200) << setup.body;
    const std::string token = setup.json().value("token", "");
    ASSERT_FALSE(token.empty()) << setup.body;
    test::WsClient till(port_, "/ws?token=" + token);
    ASSERT_TRUE(till.open()) << till.handshake().status << " " << till.handshake().body;
    ASSERT_TRUE(till.ping());

    // Asked, and answered "keep running" (Escape).
    close_main_window();
    ASSERT_TRUE(test::wait_until([&] {
        return logged("Closing the main window waits for the user's answer: 1 till is");
    })) << program_log();
    for (int attempt = 0; attempt < 10 && !logged("The user kept the main window open"); ++attempt) {
        if (xdotool({"search", "--sync", "--onlyvisible", "--name", "^Close Plivon", "windowfocus", "--sync", "%1"}) ==
            0) {
            xdotool({"key", "Escape"});
        }
        test::wait_until([&] { return logged("The user kept the main window open"); }, 3s);
    }
    ASSERT_TRUE(logged("The user kept the main window open")) << program_log();
    int status = 0;
    EXPECT_EQ(::waitpid(server_, &status, WNOHANG), 0) << "the program ended though the user kept it running";
    EXPECT_TRUE(till.ping()) << "the till lost its server";
    EXPECT_FALSE(logged("Exit requested")) << program_log();

    // Asked again, and confirmed ("Close and stop the server", Alt+C).
    close_main_window();
    bool ended = false;
    for (int attempt = 0; attempt < 10 && !ended; ++attempt) {
        if (xdotool({"search", "--sync", "--onlyvisible", "--name", "^Close Plivon", "windowfocus", "--sync", "%1"}) ==
            0) {
            xdotool({"key", "alt+c"});
        }
        ended = program_ends(5s, status);
    }
    ASSERT_TRUE(ended) << "the program did not end once the user confirmed; " << program_log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(logged("The user confirmed closing the main window")) << program_log();
    EXPECT_TRUE(logged("Exit requested (the main window was closed), exit code 0")) << program_log();
}

// A new server's first page in the window asks how the server runs, and
// the choice (Return takes "standalone") goes through the bridge; the set-up
// form follows.
TEST_F(Windowed, TheFirstPageAsksHowTheServerRunsBeforeTheSetUp) {
    start();
    wait_ready();
    EXPECT_EQ(call({"get_app_mode"}), "null\n");
    std::string mode;
    for (int attempt = 0; attempt < 20 && mode != "\"local\"\n"; ++attempt) {
        if (xdotool({"search", "--sync", "--onlyvisible", "--name", "^Plivon$", "windowfocus", "--sync", "%1"}) == 0) {
            xdotool({"key", "Return"});
        }
        test::wait_until(
            [&] {
                mode = call({"get_app_mode"});
                return mode == "\"local\"\n";
            },
            3s);
    }
    EXPECT_EQ(mode, "\"local\"\n") << program_log();
}

// The window never shows an empty frame while the page's engine starts: its
// first frame already says that the program is starting.
TEST_F(Windowed, TheWindowSaysItIsStartingFromItsFirstFrame) {
    GdkDisplay* x = gdk_display_open(display_.c_str());
    ASSERT_NE(x, nullptr);
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(x));
    start();
    GdkPixbuf* first = nullptr;
    Painted seen;
    test::wait_until(
        [&] {
            GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, 1280, 800);
            if (!shot) return false;
            seen = painted(shot);
            // The window covers most of the screen once it is drawn.
            if (seen.drawn > 1280 * 800 / 2) {
                first = shot;
                return true;
            }
            g_object_unref(shot);
            return false;
        },
        90s);
    ASSERT_NE(first, nullptr) << "the window never showed; " << read_file(server_log());
    const auto artifacts = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "artifacts";
    std::filesystem::create_directories(artifacts);
    const auto png = artifacts / "main-window-first-frame.png";
    EXPECT_TRUE(gdk_pixbuf_save(first, png.c_str(), "png", nullptr, nullptr));
    EXPECT_GT(seen.text, 30) << "the first frame of the window is empty; see " << png;
    g_object_unref(first);
    gdk_display_close(x);
}

}  // namespace
}  // namespace plivon
