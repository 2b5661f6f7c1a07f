#pragma once
// The desktop shell, headless. It stands where the desktop application
// framework sits on the till PC: it keeps the managed state that commands
// look up (one value per type, the first registration wins), resolves the
// application's folders, runs the event loop until an exit is asked for
// (SIGINT/SIGTERM, or a request from code), calls the exit handler, and can
// start the program again with the same arguments.

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace plivon::platform {

enum class RunEvent { ready, exit_requested, exit };

// A window a desktop command opens beside the main one.
struct WindowSpec {
    std::string label;
    std::string title;
    std::string url;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
};

// A native file dialog a desktop command shows over the main window.
struct FileDialogSpec {
    enum class Kind { save_file, open_file, pick_folder };
    Kind kind = Kind::open_file;
    // Save: the name the dialog suggests, unchanged.
    std::string suggested_name;
    // Files: the one filter, its name and its extension without the dot;
    // none when empty.
    std::string filter_name;
    std::string filter_extension;
};

// What the user did with a file dialog.
struct FileChoice {
    enum class Kind {
        cancelled,
        // A file or folder of this machine's file system, in `path`.
        chosen,
        // Something that is not a local path (a network location, say).
        not_local,
    };
    Kind kind = Kind::cancelled;
    std::filesystem::path path;
};

// The window system, when the program shows windows (none headless). Its
// loop runs on the main thread; the other calls may come from any thread.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // Runs the window system's loop until quit().
    virtual void run_loop() = 0;
    virtual void quit() = 0;
    // True when a window with this label exists (it is then given the
    // focus); the focus request's error otherwise.
    virtual std::expected<bool, std::string> focus(const std::string& label) = 0;
    virtual std::expected<void, std::string> open(const WindowSpec& spec) = 0;
    // Shows a file dialog and waits until the user closes it; the calling
    // thread is held meanwhile, so never call it on the window's own loop.
    // Ending the program closes an open dialog as cancelled.
    virtual std::expected<FileChoice, std::string> choose_file(const FileDialogSpec& spec) = 0;
};

class Shell {
public:
    struct Options {
        std::optional<std::filesystem::path> app_data_dir;  // none: the platform's folder
        std::optional<std::filesystem::path> resource_dir;  // none: the executable's folder
        std::vector<std::string> argv;                       // for a restart
        bool handle_signals = true;                          // SIGINT/SIGTERM end the loop
    };

    explicit Shell(Options options);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Registers a value under its type; a second registration is ignored.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return managed_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }
    template <typename T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(mutex_);
        auto it = managed_.find(std::type_index(typeid(T)));
        if (it == managed_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // The window system; none when the program runs headless.
    void set_window_host(std::shared_ptr<WindowHost> host);
    std::shared_ptr<WindowHost> window_host() const;

    std::optional<std::filesystem::path> app_data_dir() const;
    std::optional<std::filesystem::path> resource_dir() const;
    std::string version() const;

    // Runs the event loop: calls `setup` once, then waits for an exit; calls
    // `on_event` with the run events. Returns the exit code.
    int run(const std::function<void(Shell&)>& setup, const std::function<void(Shell&, RunEvent)>& on_event);

    // Asks the loop to end with this code; `reason` says why (a signal, the
    // window closed, a failed start) and is logged, with the code, by the
    // first request only: that one decides how the program ends.
    void request_exit(int code, std::string_view reason = "asked by the program");
    // Asks the loop to end and the program to start again afterwards; the
    // reason is logged as for an exit. After an exit was asked for, the
    // program only ends.
    void request_restart(std::string_view reason = "asked by the program");
    bool restart_requested() const;
    // Why the program ends: the reason of the first exit request; empty
    // while none was made.
    std::string exit_reason() const;

    // Starts the executable again with the same arguments (after the loop
    // ended). Returns only on failure, with the reason.
    std::string relaunch() const;

    static constexpr int kRestartExitCode = 2147483647;

private:
    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> managed_;
    std::optional<int> exit_code_;
    std::string exit_reason_;
    bool restart_ = false;
    std::shared_ptr<WindowHost> window_host_;
};

// "signal SIGTERM" and the like: how an exit signal is named in the log.
std::string signal_reason(int sig);

}  // namespace plivon::platform
