#pragma once
// The command socket: how `plivon-server call` reaches the running server.
// A Unix socket in the data folder, owner-only (0600, and each peer's uid
// checked with SO_PEERCRED), replaced when a stale one is found at start and
// removed at exit. One call per connection:
//
//   client: {"command":"get_app_mode","args":{...}}\n
//   server: {"ok":true,"value":...}\n   or   {"ok":false,"error":...}\n
//   or, for a command that restarts the program: {"ok":true,"restarting":true}\n
//
// A request line may not pass kMaxRequestBytes; the arguments, 1 MiB, nested
// at most 128 deep. It must arrive whole within 10 s, and the reply be taken
// within 10 s.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "commands/dispatcher.hpp"

namespace plivon::app {

inline constexpr std::string_view kCommandSocketName = "plivon.sock";
inline constexpr std::size_t kMaxArgumentBytes = std::size_t{1} << 20;
// The arguments and the call's own frame.
inline constexpr std::size_t kMaxRequestBytes = kMaxArgumentBytes + 4096;
// Calls served at once; more wait in the listen queue.
inline constexpr std::size_t kMaxCommandConnections = 16;

class CommandSocket {
public:
    // Binds `<data_dir>/plivon.sock` and starts accepting. Refuses when
    // another server answers on it, or the path is not a socket.
    static std::expected<std::unique_ptr<CommandSocket>, std::string> start(
        const std::filesystem::path& data_dir, std::shared_ptr<commands::Dispatcher> dispatcher);
    ~CommandSocket();
    CommandSocket(const CommandSocket&) = delete;
    CommandSocket& operator=(const CommandSocket&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Stops accepting, ends the open calls, joins every thread and removes
    // the socket file. A call still running has `grace` to answer (or to end
    // without an answer, as a command that restarts the program does, which
    // its caller is told); after that it gets no reply.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

private:
    CommandSocket(std::filesystem::path path, int fd, std::shared_ptr<commands::Dispatcher> dispatcher);
    void accept_loop();
    void serve(int fd);

    // Closes the descriptor after the thread (declared later) is joined.
    struct Descriptor {
        int fd = -1;
        explicit Descriptor(int f) : fd(f) {}
        Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
        Descriptor& operator=(Descriptor&&) = delete;
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor();
    };
    struct Connection {
        Descriptor fd;
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    std::filesystem::path path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::shared_ptr<commands::Dispatcher> dispatcher_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::chrono::milliseconds> stop_grace_{std::chrono::milliseconds(0)};
    std::mutex mutex_;
    std::list<Connection> connections_;
    std::jthread acceptor_;
    ino_t inode_ = 0;
    // The line a caller of another user gets before it is cut off.
    std::string refusal_line_;
};

// `plivon-server call <command> [<JSON object of arguments>]`: runs one
// command on the server of this data folder. Prints the reply on standard
// output (exit 0), the command's error on standard error (exit 1), or that
// no server runs there (exit 2).
int run_call(int argc, char** argv);

inline constexpr int kCallFailed = 1;
inline constexpr int kCallNoServer = 2;

}  // namespace plivon::app
