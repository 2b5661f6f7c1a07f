// The windowed program under a private X server (Xvfb): the page in its main
// window calls commands through the script bridge, and the test reads what
// they did with `plivon-server call`, then keeps a screenshot of the screen.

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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gdk/gdk.h>

#include "app/program.hpp"
#include "platform/window.hpp"
#include "support/temp_dir.hpp"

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
            entry.starts_with("WAYLAND_DISPLAY=")) {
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

TEST(MainWindow, ThePageCallsCommandsThroughTheBridge) {
    if (!platform::window_support_built()) {
        GTEST_SKIP() << "this build has no window (PLIVON_WINDOW is off: install libgtk-3-dev and "
                        "libwebkit2gtk-4.1-dev with scripts/install-deps.sh)";
    }
    test::TempDir dir;
    // A private X server; it writes its display number on the pipe.
    int display_pipe[2];
    ASSERT_EQ(::pipe2(display_pipe, O_CLOEXEC), 0);
    const pid_t xvfb = spawn({"Xvfb", "-displayfd", std::to_string(display_pipe[1]), "-screen", "0", "1280x800x24",
                              "-nolisten", "tcp"},
                             {}, (dir.path() / "xvfb.txt").string(), display_pipe[1]);
    ::close(display_pipe[1]);
    std::string number;
    char c = 0;
    while (::read(display_pipe[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(display_pipe[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start: " << read_file(dir.path() / "xvfb.txt");
    const std::string display = ":" + number;

    std::filesystem::create_directories(dir.path() / "front");
    std::ofstream(dir.path() / "front" / "index.html") << kPage;
    std::vector<std::string> env = {"APPDATA=" + dir.path().string(),
                                    "NO_COLOR=1",
                                    "NO_AT_BRIDGE=1",
                                    "PLIVON_LISTEN=127.0.0.1:" + std::to_string(free_loopback_port()),
                                    "PLIVON_FRONTEND_DIR=" + (dir.path() / "front").string(),
                                    "DISPLAY=" + display};
    // Under AddressSanitizer the windowed program keeps every other check, but
    // not the leak check at exit: LeakSanitizer cannot suspend the threads
    // WebKit's script engine runs and dies tracing them, and GTK keeps what it
    // allocated until the process ends by design.
    if (const char* asan = std::getenv("ASAN_OPTIONS"); asan != nullptr)
        env.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
    const pid_t server = spawn({program()}, env, (dir.path() / "server.txt").string());

    const auto call = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all{program(), "call"};
        all.insert(all.end(), args.begin(), args.end());
        const auto out = dir.path() / "call.txt";
        const pid_t pid = spawn(all, {"APPDATA=" + dir.path().string()}, out.string());
        int status = 0;
        ::waitpid(pid, &status, 0);
        return read_file(out);
    };
    std::string mode;
    for (const auto until = Clock::now() + 90s; Clock::now() < until;) {
        mode = call({"get_app_mode"});
        if (mode == "\"local\"\n" || mode == "\"cloud\"\n") break;
        std::this_thread::sleep_for(250ms);
    }
    // "local": the page got the environment and the refusal text right.
    EXPECT_EQ(mode, "\"local\"\n") << read_file(dir.path() / "server.txt");
    // The screenshot, kept beside the test program.
    std::this_thread::sleep_for(500ms);
    GdkDisplay* x = gdk_display_open(display.c_str());
    ASSERT_NE(x, nullptr);
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(x));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, 1280, 800);
    ASSERT_NE(shot, nullptr);
    const auto artifacts = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "artifacts";
    std::filesystem::create_directories(artifacts);
    const auto png = artifacts / "main-window.png";
    EXPECT_TRUE(gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr));
    // The page painted its green: the window showed it.
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    int green = 0;
    for (int y = 0; y < 800; y += 8) {
        for (int x0 = 0; x0 < 1280; x0 += 8) {
            const guchar* p = pixels + (static_cast<std::ptrdiff_t>(y) * stride) +
                              (static_cast<std::ptrdiff_t>(x0) * channels);
            if (p[0] == 0x20 && p[1] == 0xc0 && p[2] == 0x60) ++green;
        }
    }
    EXPECT_GT(green, 1000) << "see " << png;
    g_object_unref(shot);
    gdk_display_close(x);

    // With a window, the admin panel opens one (and a second call focuses it).
    EXPECT_EQ(call({"open_admin_panel", R"({"url":"http://127.0.0.1:1/admin/"})"}), "null\n");
    EXPECT_EQ(call({"open_admin_panel"}), "null\n");

    end(server);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "com.drosket.plivon.server" / "plivon.sock"))
        << read_file(dir.path() / "server.txt");
    end(xvfb);
}

}  // namespace
}  // namespace plivon
