#include "app/command_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "areas/desktop_commands/dispatcher.hpp"
#include "base/log.hpp"
#include "platform/app_env.hpp"

namespace plivon::app {
namespace {

constexpr std::string_view kTarget = "plivon_server_lib::commands";
constexpr int kReadTimeoutSeconds = 10;

std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof addr.sun_path) {
        return std::unexpected("the command socket's path is too long for a Unix socket: " + text);
    }
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one line (without its '\n'); none when the peer closed, timed out
// or sent more than `limit` bytes (`too_long` then says so).
std::optional<std::string> read_line(int fd, std::size_t limit, bool& too_long) {
    std::string line;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        const std::string_view chunk(buffer, static_cast<std::size_t>(n));
        const auto end = chunk.find('\n');
        line.append(chunk.substr(0, end));
        if (line.size() > limit) {
            too_long = true;
            return std::nullopt;
        }
        if (end != std::string_view::npos) return line;
    }
}

std::string error_line(std::string_view text) {
    return dump(nlohmann::json{{"ok", false}, {"error", std::string(text)}}) + "\n";
}

}  // namespace

std::expected<std::unique_ptr<CommandSocket>, std::string> CommandSocket::start(
    const std::filesystem::path& data_dir, std::shared_ptr<desktop_commands::Dispatcher> dispatcher) {
    const std::filesystem::path path = data_dir / kCommandSocketName;
    auto addr = socket_address(path);
    if (!addr) return std::unexpected(addr.error());
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (std::filesystem::exists(status)) {
        if (status.type() != std::filesystem::file_type::socket) {
            return std::unexpected(path.string() + " exists and is not a socket; not replacing it");
        }
        // A server that still answers keeps its socket; a dead one's is stale.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
        if (probe >= 0) ::close(probe);
        if (live) return std::unexpected("another server answers commands on " + path.string());
        std::filesystem::remove(path, ec);
        log::info(kTarget, "Replaced a stale command socket at {}", path.string());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        const std::string error = std::strerror(errno);
        ::close(fd);
        return std::unexpected("could not bind the command socket " + path.string() + ": " + error);
    }
    // Owner only, before anyone can connect (connecting needs listen()).
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
        const std::string error = std::strerror(errno);
        ::close(fd);
        std::filesystem::remove(path, ec);
        return std::unexpected("could not open the command socket " + path.string() + ": " + error);
    }
    auto socket = std::unique_ptr<CommandSocket>(new CommandSocket(path, fd, std::move(dispatcher)));
    if (::pipe2(socket->wake_, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) socket->inode_ = st.st_ino;
    socket->acceptor_ = std::jthread([raw = socket.get()] { raw->accept_loop(); });
    log::info(kTarget, "Commands answered on {}", path.string());
    return socket;
}

CommandSocket::CommandSocket(std::filesystem::path path, int fd,
                             std::shared_ptr<desktop_commands::Dispatcher> dispatcher)
    : path_(std::move(path)), listen_fd_(fd), dispatcher_(std::move(dispatcher)) {}

CommandSocket::~CommandSocket() { stop(); }

CommandSocket::Descriptor::~Descriptor() {
    if (fd >= 0) ::close(fd);
}

void CommandSocket::stop() {
    if (stopping_.exchange(true)) return;
    if (wake_[1] >= 0) {
        const char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::list<Connection> open;
    {
        std::lock_guard lock(mutex_);
        open.swap(connections_);
        // Unblocks reads and ends the waits of calls still running.
        for (auto& c : open) ::shutdown(c.fd.fd, SHUT_RDWR);
    }
    open.clear();  // joins
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int& fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Only our own socket: a successor may already have replaced it.
    struct stat st{};
    if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
}

void CommandSocket::accept_loop() {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stopping_) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log::error(kTarget, "command socket poll failed: {}", std::strerror(errno));
            return;
        }
        if (fds[1].revents != 0 || stopping_) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
            log::warn(kTarget, "Refused a command connection from uid {} (pid {}): only the server's own user may call",
                      peer.uid, peer.pid);
            ::close(fd);
            continue;
        }
        std::lock_guard lock(mutex_);
        connections_.remove_if([](const Connection& c) { return c.done->load(); });
        if (connections_.size() >= kMaxCommandConnections) {
            (void)write_all(fd, error_line("too many calls at once; try again"));
            ::close(fd);
            continue;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        connections_.push_back(Connection{Descriptor(fd), std::jthread([this, fd, done] {
                                              serve(fd);
                                              // Ends the connection now; the
                                              // descriptor is closed when the
                                              // thread is joined.
                                              ::shutdown(fd, SHUT_RDWR);
                                              done->store(true);
                                          }),
                                          done});
    }
}

void CommandSocket::serve(int fd) {
    const timeval timeout{kReadTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    bool too_long = false;
    auto line = read_line(fd, kMaxRequestBytes, too_long);
    if (!line) {
        if (too_long) (void)write_all(fd, error_line("the arguments of a call may not pass 1 MiB"));
        return;
    }
    desktop_commands::Call call;
    try {
        const nlohmann::json request = nlohmann::json::parse(*line);
        if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
            (void)write_all(fd, error_line("a call names its command"));
            return;
        }
        call.name = request["command"].get<std::string>();
        const nlohmann::json args = request.value("args", nlohmann::json::object());
        if (args.is_object()) {
            if (dump(args).size() > kMaxArgumentBytes) {
                (void)write_all(fd, error_line("the arguments of a call may not pass 1 MiB"));
                return;
            }
            call.payload = args;
        } else {
            call.payload = desktop_commands::RawBytes{dump(args)};
        }
    } catch (const std::exception&) {
        (void)write_all(fd, error_line("the call is not valid JSON"));
        return;
    }
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<desktop_commands::Outcome> outcome;
    };
    auto waiter = std::make_shared<Waiter>();
    const std::string name = call.name;
    const bool handled = dispatcher_->dispatch(std::move(call), [waiter](desktop_commands::Outcome outcome) {
        {
            std::lock_guard lock(waiter->mutex);
            waiter->outcome = std::move(outcome);
        }
        waiter->cv.notify_all();
    });
    if (!handled) {
        (void)write_all(fd, error_line(desktop_commands::not_found_text(name)));
        return;
    }
    // The peer's end closing (or the server stopping) ends the wait; a call
    // whose command never answers (a relaunch) is closed then.
    std::unique_lock lock(waiter->mutex);
    while (!waiter->outcome && !stopping_) {
        waiter->cv.wait_for(lock, std::chrono::milliseconds(200));
        if (waiter->outcome || stopping_) break;
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
    }
    if (!waiter->outcome) return;
    const desktop_commands::Outcome outcome = std::move(*waiter->outcome);
    lock.unlock();
    const std::string reply = "{\"ok\":" + std::string(outcome.ok ? "true" : "false") +
                              (outcome.ok ? ",\"value\":" : ",\"error\":") + outcome.json + "}\n";
    (void)write_all(fd, reply);
}

// --- the client --------------------------------------------------------

int run_call(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s call <command> [<JSON object of arguments>]\n", argv[0]);
        return kCallFailed;
    }
    const std::string command = argv[2];
    nlohmann::json args = nlohmann::json::object();
    if (argc == 4) {
        const std::string_view text(argv[3]);
        if (text.size() > kMaxArgumentBytes) {
            std::fprintf(stderr, "The arguments of a call may not pass 1 MiB.\n");
            return kCallFailed;
        }
        try {
            args = nlohmann::json::parse(text);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "The arguments are not valid JSON: %s\n", e.what());
            return kCallFailed;
        }
        if (!args.is_object()) {
            std::fprintf(stderr, "The arguments must be one JSON object, such as {\"mode\":\"local\"}.\n");
            return kCallFailed;
        }
    }
    // The same data folder as the server's: the same environment rules.
    const platform::AppEnvSetting setting = platform::app_env_setting(platform::app_data_folder());
    if (const auto* problem = std::get_if<std::string>(&setting)) {
        std::fprintf(stderr, "No server can run here: %s\n", problem->c_str());
        return kCallNoServer;
    }
    auto data_dir = platform::active_data_dir();
    if (!data_dir) {
        std::fprintf(stderr, "No data folder: %s\n", data_dir.error().c_str());
        return kCallNoServer;
    }
    const std::filesystem::path path = *data_dir / kCommandSocketName;
    auto addr = socket_address(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!addr || fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        if (fd >= 0) ::close(fd);
        std::fprintf(stderr, "No server is running on %s.\n", data_dir->string().c_str());
        return kCallNoServer;
    }
    const std::string request = dump(nlohmann::json{{"command", command}, {"args", args}}) + "\n";
    bool too_long = false;
    std::optional<std::string> line;
    if (write_all(fd, request)) line = read_line(fd, std::size_t{64} << 20, too_long);
    ::close(fd);
    if (!line) {
        std::fprintf(stderr, "The server ended the call without a reply (it stopped or restarts).\n");
        return kCallFailed;
    }
    // Ordered: the reply's records keep their keys in the order written.
    nlohmann::ordered_json reply;
    try {
        reply = nlohmann::ordered_json::parse(*line);
    } catch (const std::exception&) {
        std::fprintf(stderr, "The server's reply is not JSON.\n");
        return kCallFailed;
    }
    const auto text_of = [](const nlohmann::ordered_json& value) {
        return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    };
    if (reply.value("ok", false)) {
        std::printf("%s\n", text_of(reply.value("value", nlohmann::ordered_json())).c_str());
        return 0;
    }
    const nlohmann::ordered_json error = reply.value("error", nlohmann::ordered_json("the call failed"));
    const std::string text = error.is_string() ? error.get<std::string>() : text_of(error);
    std::fprintf(stderr, "%s\n", text.c_str());
    return kCallFailed;
}

}  // namespace plivon::app
