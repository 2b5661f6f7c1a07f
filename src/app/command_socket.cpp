#include "app/command_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/redact.hpp"
#include "commands/dispatcher.hpp"
#include "json/limits.hpp"
#include "platform/app_env.hpp"
#include "platform/service.hpp"

namespace plivon::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = log::target::kCommands;
// A request arrives whole within this, however its bytes trickle in, and a
// reply is taken within it: a caller that stalls cannot keep a place.
constexpr std::chrono::seconds kRequestDeadline{10};
constexpr std::chrono::seconds kReplyDeadline{10};
// As deep as a request may nest: a value deeper than that is never built,
// copied or written back out (each of those recurses).
constexpr int kMaxNesting = json::kMaxNesting;
constexpr std::string_view kRestartingKey = "restarting";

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

// Milliseconds left until `deadline` for poll(): -1 without one.
int poll_wait(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

bool past(std::optional<Clock::time_point> deadline) { return deadline && Clock::now() >= *deadline; }

// Writes everything, or fails when the peer is gone or has not taken it by
// the deadline.
bool write_all(int fd, std::string_view data, std::optional<Clock::time_point> deadline = std::nullopt) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (past(deadline)) return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, poll_wait(deadline)) < 0 && errno != EINTR) return false;
            continue;
        }
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one line (without its '\n'); none when the peer closed, the
// deadline passed or it sent more than `limit` bytes (`too_long` then says
// so).
std::optional<std::string> read_line(int fd, std::size_t limit, bool& too_long,
                                     std::optional<Clock::time_point> deadline = std::nullopt) {
    std::string line;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, poll_wait(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return std::nullopt;
        if (ready == 0) {
            if (past(deadline)) return std::nullopt;
            continue;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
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

// Why a call's JSON was not taken.
struct JsonRefusal {
    enum class Kind { syntax, too_deep, repeated_key };
    Kind kind = Kind::syntax;
    std::string key;  // the key given twice
};

// Parses one JSON value, refusing a value nested deeper than `max_nesting`
// and an object that gives a key twice, at any depth: a plain parse keeps
// the last of the two, so a call could read as one command to whoever looks
// at its start and run as another.
std::expected<nlohmann::json, JsonRefusal> parse_call_json(std::string_view text, int max_nesting) {
    using Event = nlohmann::json::parse_event_t;
    bool too_deep = false;
    std::optional<std::string> repeated;
    // The keys of each object being read, innermost last.
    std::vector<std::set<std::string, std::less<>>> keys;
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(
            text,
            [&](int depth, Event event, nlohmann::json& parsed) {
                if (depth > max_nesting) too_deep = true;
                if (too_deep || repeated) return false;
                if (event == Event::object_start) {
                    keys.emplace_back();
                } else if (event == Event::object_end) {
                    if (!keys.empty()) keys.pop_back();
                } else if (event == Event::key && !keys.empty()) {
                    const auto& name = parsed.get_ref<const std::string&>();
                    if (!keys.back().insert(name).second) repeated = name;
                }
                return !repeated;
            },
            true);
    } catch (const std::exception&) {
        if (!too_deep && !repeated) return std::unexpected(JsonRefusal{});
    }
    if (too_deep) return std::unexpected(JsonRefusal{JsonRefusal::Kind::too_deep, {}});
    if (repeated) return std::unexpected(JsonRefusal{JsonRefusal::Kind::repeated_key, *repeated});
    return value;
}

// The key as the refusal names it: without the secrets it may quote (the
// refusal is the caller's reply), escaped, and cut when long.
std::string key_text(std::string_view key) { return log::escape_untrusted(base::redact_secrets(key), 64); }

// What a caller of another user is told: who may call, and the command
// line that does it.
std::string refused_caller_text(const std::string& user, const std::filesystem::path& data_dir) {
    return "only the user " + user + " may call this server; run it as `" + platform::as_user_words(user) +
           " plivon-server call --data-dir " + platform::shell_word(data_dir.string()) + " ...`";
}

}  // namespace

std::expected<std::unique_ptr<CommandSocket>, std::string> CommandSocket::start(
    const std::filesystem::path& data_dir, std::shared_ptr<commands::Dispatcher> dispatcher) {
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
    socket->refusal_line_ = error_line(refused_caller_text(platform::user_name(::geteuid()), data_dir));
    socket->acceptor_ = std::jthread([raw = socket.get()] { raw->accept_loop(); });
    log::info(kTarget, "Commands answered on {}", path.string());
    return socket;
}

CommandSocket::CommandSocket(std::filesystem::path path, int fd, std::shared_ptr<commands::Dispatcher> dispatcher)
    : path_(std::move(path)), listen_fd_(fd), dispatcher_(std::move(dispatcher)) {}

CommandSocket::~CommandSocket() { stop(); }

CommandSocket::Descriptor::~Descriptor() {
    if (fd >= 0) ::close(fd);
}

void CommandSocket::stop(std::chrono::milliseconds grace) {
    stop_grace_ = grace;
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
        // Unblocks reads; a call that ends in its grace can still write
        // its line.
        for (auto& c : open) ::shutdown(c.fd.fd, SHUT_RD);
    }
    const auto until = Clock::now() + grace + std::chrono::milliseconds(100);
    const auto all_done = [&] {
        return std::all_of(open.begin(), open.end(), [](const Connection& c) { return c.done->load(); });
    };
    while (grace.count() > 0 && !all_done() && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What is left (a reply the peer does not take) is cut off.
    for (auto& c : open) {
        if (!c.done->load()) ::shutdown(c.fd.fd, SHUT_RDWR);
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
            // Told why, in a line that fits the socket's buffer at once: the
            // accepting thread never waits on a refused caller.
            (void)write_all(fd, refusal_line_, Clock::now());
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

namespace {

// A parsed request line, or the error line that answers it.
std::expected<commands::Call, std::string> read_call(const std::string& line) {
    // JSON text never holds a NUL byte, and the parser takes one for the end
    // of its input: what followed it would be dropped unseen.
    if (line.find('\0') != std::string::npos) {
        return std::unexpected(error_line("the call holds a NUL byte; a call is one line of JSON text"));
    }
    auto parsed = parse_call_json(line, kMaxNesting);
    if (!parsed) {
        switch (parsed.error().kind) {
            case JsonRefusal::Kind::syntax: return std::unexpected(error_line("the call is not valid JSON"));
            case JsonRefusal::Kind::too_deep:
                return std::unexpected(
                    error_line("the arguments of a call may not nest deeper than " + std::to_string(kMaxNesting)));
            case JsonRefusal::Kind::repeated_key:
                return std::unexpected(error_line("the call gives the key \"" + key_text(parsed.error().key) +
                                                  "\" twice in one object; each key may be given once"));
        }
    }
    nlohmann::json request = std::move(*parsed);
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
        return std::unexpected(error_line("a call names its command"));
    }
    commands::Call call;
    call.name = request["command"].get<std::string>();
    const nlohmann::json args = request.value("args", nlohmann::json::object());
    if (args.is_object()) {
        if (dump(args).size() > kMaxArgumentBytes) {
            return std::unexpected(error_line("the arguments of a call may not pass 1 MiB"));
        }
        call.payload = args;
    } else {
        call.payload = commands::RawBytes{dump(args)};
    }
    return call;
}

struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<commands::Outcome> outcome;
    // The dispatcher let go of the call's reply without using it: its
    // command ended without an answer, which only a command that restarts
    // the program does.
    bool released = false;
};

// Held by every copy of the call's reply function; the last one gone marks
// the call as released.
struct ReleaseMark {
    std::shared_ptr<Waiter> waiter;
    explicit ReleaseMark(std::shared_ptr<Waiter> w) : waiter(std::move(w)) {}
    ReleaseMark(const ReleaseMark&) = delete;
    ReleaseMark& operator=(const ReleaseMark&) = delete;
    ~ReleaseMark() {
        {
            std::lock_guard lock(waiter->mutex);
            waiter->released = true;
        }
        waiter->cv.notify_all();
    }
};

}  // namespace

void CommandSocket::serve(int fd) {
    bool too_long = false;
    auto line = read_line(fd, kMaxRequestBytes, too_long, Clock::now() + kRequestDeadline);
    const auto reply_deadline = [] { return Clock::now() + kReplyDeadline; };
    if (!line) {
        if (too_long) (void)write_all(fd, error_line("the arguments of a call may not pass 1 MiB"), reply_deadline());
        return;
    }
    auto call = read_call(*line);
    line.reset();
    if (!call) {
        (void)write_all(fd, call.error(), reply_deadline());
        return;
    }
    auto waiter = std::make_shared<Waiter>();
    const std::string name = call->name;
    bool handled = false;
    {
        auto mark = std::make_shared<ReleaseMark>(waiter);
        handled = dispatcher_->dispatch(std::move(*call), [waiter, mark](commands::Outcome outcome) {
            {
                std::lock_guard lock(waiter->mutex);
                waiter->outcome = std::move(outcome);
            }
            waiter->cv.notify_all();
        });
    }
    if (!handled) {
        (void)write_all(fd, error_line(commands::not_found_text(name)), reply_deadline());
        return;
    }
    // The peer's end closing ends the wait. When the server stops, a call
    // still running has the stop's grace to answer or to end without an
    // answer (the restart it began), then it is closed.
    std::unique_lock lock(waiter->mutex);
    std::optional<Clock::time_point> give_up;
    for (;;) {
        if (waiter->outcome || waiter->released) break;
        if (stopping_) {
            if (!give_up) give_up = Clock::now() + stop_grace_.load();
            if (Clock::now() >= *give_up) return;
        }
        waiter->cv.wait_for(lock, std::chrono::milliseconds(50));
        if (waiter->outcome || waiter->released || stopping_) continue;
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
    }
    if (!waiter->outcome) {
        lock.unlock();
        log::info(kTarget, "Command {} restarts the program; its caller is told so", name);
        (void)write_all(fd, dump(nlohmann::json{{"ok", true}, {std::string(kRestartingKey), true}}) + "\n",
                        reply_deadline());
        return;
    }
    const commands::Outcome outcome = std::move(*waiter->outcome);
    lock.unlock();
    const std::string reply = "{\"ok\":" + std::string(outcome.ok ? "true" : "false") +
                              (outcome.ok ? ",\"value\":" : ",\"error\":") + outcome.json + "}\n";
    (void)write_all(fd, reply, reply_deadline());
}

// --- the client --------------------------------------------------------

namespace {

std::string_view kind_text(commands::ArgKind kind) {
    using K = commands::ArgKind;
    switch (kind) {
        case K::text:
        case K::optional_text: return "text";
        case K::flag:
        case K::optional_flag: return "true|false";
        case K::integer:
        case K::optional_integer: return "integer";
        case K::optional_count: return "count";
        case K::number: return "number";
        case K::json_value: return "JSON";
        case K::text_map: return "{text:text}";
        case K::optional_record: return "{...}";
    }
    return "JSON";
}

bool optional_kind(commands::ArgKind kind) {
    using K = commands::ArgKind;
    return kind == K::optional_text || kind == K::optional_flag || kind == K::optional_integer ||
           kind == K::optional_count || kind == K::optional_record;
}

void print_command_list() {
    for (const auto& spec : commands::command_table()) {
        std::string line(spec.name);
        for (const auto& arg : spec.args) {
            const std::string one = std::string(arg.key) + ":" + std::string(kind_text(arg.kind));
            line += optional_kind(arg.kind) ? " [" + one + "]" : " " + one;
        }
        std::printf("%s\n", line.c_str());
    }
}

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits (insert, delete, replace, swap of neighbours) between two names,
// letter case aside.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) && fold(a[i - 2]) == fold(b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

int print_usage(std::FILE* to, const char* program) {
    std::fprintf(to,
                 "usage: %s call [--data-dir DIR] <command> [<JSON object of arguments>]\n"
                 "       %s call --list\n"
                 "Runs one command on the server of this data folder (the one APPDATA gives, or DIR:\n"
                 "the folder holding the server's plivon.sock) and prints its reply.\n"
                 "  --data-dir DIR  reach the server whose data folder is DIR\n"
                 "  --list          list the commands with their arguments ([...] is optional)\n",
                 program, program);
    return to == stdout ? 0 : kCallFailed;
}

// The command a mistyped name most likely meant.
std::optional<std::string> suggest_command(std::string_view name) {
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    const std::size_t allowed = std::max<std::size_t>(2, name.size() / 4);
    for (const auto& spec : commands::command_table()) {
        const std::size_t d = edit_distance(name, spec.name);
        if (d == 0 && name == spec.name) continue;
        if (d <= allowed && (!best || d < best_distance)) {
            best = std::string(spec.name);
            best_distance = d;
        }
    }
    return best;
}

// A connection to the command socket at `path`, or -1 with the reason in
// `error`.
int connect_to(const std::filesystem::path& path, int& error) {
    auto addr = socket_address(path);
    if (!addr) {
        error = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) return fd;
    error = errno;
    if (fd >= 0) ::close(fd);
    return -1;
}

// What this user can make of the packaged service's server.
struct ServiceServer {
    enum class Kind {
        none,  // no service folder beside this one, or no server in it
        callable,  // its socket is this user's
        other,  // its folder or socket is another user's (`owner`)
    };
    Kind kind = Kind::none;
    std::filesystem::path dir;
    std::string owner;
};

// The environment chosen in an application folder other than production,
// with the folder its server then runs in; none when production is chosen
// (or nothing readable is).
std::optional<std::pair<platform::AppEnvironment, std::filesystem::path>> chosen_environment_dir(
    const std::filesystem::path& app_folder) {
    const auto stored = platform::read_env_override(app_folder);
    if (!stored || !*stored) return std::nullopt;
    const auto env = platform::parse_app_env(**stored);
    if (!env || *env == platform::AppEnvironment::production) return std::nullopt;
    return std::pair{*env, platform::env_data_dir(app_folder, *env)};
}

ServiceServer find_service_server(const std::filesystem::path& own_folder) {
    ServiceServer found;
    found.dir = platform::service_data_dir();
    std::error_code ec;
    if (std::filesystem::equivalent(found.dir, own_folder, ec) || found.dir == own_folder) return {};
    struct stat st{};
    const std::filesystem::path socket = found.dir / kCommandSocketName;
    if (::stat(socket.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return {};
        found.kind = st.st_uid == ::geteuid() ? ServiceServer::Kind::callable : ServiceServer::Kind::other;
        found.owner = platform::user_name(st.st_uid);
        return found;
    }
    // A folder this user may not look into: whose it is says who may call.
    if (errno != EACCES) return {};
    for (std::filesystem::path up = found.dir.parent_path(); !up.empty() && up != up.parent_path();
         up = up.parent_path()) {
        if (::stat(up.c_str(), &st) == 0) {
            if (st.st_uid == ::geteuid() || st.st_uid == 0) return {};
            found.kind = ServiceServer::Kind::other;
            found.owner = platform::user_name(st.st_uid);
            return found;
        }
    }
    return {};
}

}  // namespace

int run_call(int argc, char** argv) {
    std::optional<std::filesystem::path> named_dir;
    std::vector<std::string_view> rest;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (!rest.empty()) {
            rest.push_back(arg);
            continue;
        }
        if (arg == "--help" || arg == "-h") return print_usage(stdout, argv[0]);
        if (arg == "--list") {
            print_command_list();
            return 0;
        }
        if (arg == "--data-dir" || arg.starts_with("--data-dir=")) {
            std::string_view value;
            if (arg == "--data-dir") {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "--data-dir needs the data folder's path.\n");
                    return kCallFailed;
                }
                value = argv[++i];
            } else {
                value = arg.substr(std::string_view("--data-dir=").size());
            }
            if (value.empty()) {
                std::fprintf(stderr, "--data-dir needs the data folder's path.\n");
                return kCallFailed;
            }
            named_dir = std::filesystem::path(value);
            continue;
        }
        if (arg.starts_with("-")) {
            std::fprintf(stderr, "Unknown option %s.\n", argv[i]);
            return print_usage(stderr, argv[0]);
        }
        rest.push_back(arg);
    }
    if (rest.empty() || rest.size() > 2) return print_usage(stderr, argv[0]);
    const std::string command(rest[0]);
    nlohmann::json args = nlohmann::json::object();
    if (rest.size() == 2) {
        const std::string_view text = rest[1];
        if (text.size() > kMaxArgumentBytes) {
            std::fprintf(stderr, "The arguments of a call may not pass 1 MiB.\n");
            return kCallFailed;
        }
        // As deep as the server takes them inside the call's own frame: a
        // deeper value is never copied into the request (which recurses).
        auto parsed = parse_call_json(text, kMaxNesting - 1);
        if (!parsed && parsed.error().kind == JsonRefusal::Kind::too_deep) {
            std::fprintf(stderr, "The arguments of a call may not nest deeper than %d.\n", kMaxNesting);
            return kCallFailed;
        }
        if (!parsed && parsed.error().kind == JsonRefusal::Kind::repeated_key) {
            std::fprintf(stderr, "The arguments give the key \"%s\" twice in one object; give each key once.\n",
                         key_text(parsed.error().key).c_str());
            return kCallFailed;
        }
        if (!parsed) {
            try {
                const auto again = nlohmann::json::parse(text);
                (void)again;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "The arguments are not valid JSON: %s\n", e.what());
                return kCallFailed;
            }
            std::fprintf(stderr, "The arguments are not valid JSON.\n");
            return kCallFailed;
        }
        args = std::move(*parsed);
        if (!args.is_object()) {
            std::fprintf(stderr, "The arguments must be one JSON object, such as {\"mode\":\"local\"}.\n");
            return kCallFailed;
        }
    }
    std::filesystem::path data_folder;
    if (named_dir) {
        data_folder = *named_dir;
    } else {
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
        data_folder = *data_dir;
    }
    int connect_error = 0;
    int fd = connect_to(data_folder / kCommandSocketName, connect_error);
    // Where else the server of the folder named may run, when it runs there.
    std::string also_looked;
    if (fd < 0 && named_dir && connect_error != EACCES && connect_error != EPERM) {
        // The folder named may be the application's own, whose server runs
        // in the folder of the environment chosen there (staging/, local/).
        if (const auto chosen = chosen_environment_dir(data_folder)) {
            int chosen_error = 0;
            fd = connect_to(chosen->second / kCommandSocketName, chosen_error);
            if (fd >= 0 || chosen_error == EACCES || chosen_error == EPERM) {
                data_folder = chosen->second;
                connect_error = chosen_error;
            } else {
                also_looked = " nor on " + chosen->second.string() + ", the folder of the " +
                              std::string(platform::env_name(chosen->first)) + " environment chosen there";
            }
        }
    }
    if (fd < 0 && named_dir && (connect_error == EACCES || connect_error == EPERM)) {
        std::fprintf(stderr, "The server on %s may only be called by its own user: %s.\n", data_folder.string().c_str(),
                     std::strerror(connect_error));
        return kCallNoServer;
    }
    if (fd < 0 && !named_dir) {
        // Nothing on this user's own folder: the server meant may be the
        // packaged service's, on its folder and as its user.
        const ServiceServer service = find_service_server(data_folder);
        if (service.kind == ServiceServer::Kind::callable) {
            fd = connect_to(service.dir / kCommandSocketName, connect_error);
        } else if (service.kind != ServiceServer::Kind::none) {
            std::string line = platform::as_user_words(service.owner) + " plivon-server call --data-dir " +
                               platform::shell_word(service.dir.string()) + " " + platform::shell_word(command);
            if (rest.size() == 2) line += " " + platform::shell_word(rest[1]);
            std::fprintf(stderr,
                         "No server is running on %s. The service's data folder %s is the user %s's, and only that "
                         "user may call its server: run\n  %s\n",
                         data_folder.string().c_str(), service.dir.string().c_str(), service.owner.c_str(),
                         line.c_str());
            return kCallNoServer;
        }
    }
    if (fd < 0) {
        std::fprintf(stderr, "No server is running on %s%s.\n", data_folder.string().c_str(), also_looked.c_str());
        return kCallNoServer;
    }
    const std::string request = dump(nlohmann::json{{"command", command}, {"args", args}}) + "\n";
    bool too_long = false;
    std::optional<std::string> line;
    // A server that refuses the call (too many at once) answers and closes
    // before it reads the request: its line is read even when the write
    // failed.
    (void)write_all(fd, request);
    line = read_line(fd, std::size_t{64} << 20, too_long);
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
    if (!reply.is_object()) {
        std::fprintf(stderr, "The server's reply is not a record.\n");
        return kCallFailed;
    }
    if (reply.value("ok", false) && reply.value(std::string(kRestartingKey), false)) {
        std::fprintf(stderr, "The server is restarting, as %s asks.\n", command.c_str());
        return 0;
    }
    if (reply.value("ok", false)) {
        std::printf("%s\n", text_of(reply.value("value", nlohmann::ordered_json())).c_str());
        return 0;
    }
    const nlohmann::ordered_json error = reply.value("error", nlohmann::ordered_json("the call failed"));
    const std::string text = error.is_string() ? error.get<std::string>() : text_of(error);
    std::fprintf(stderr, "%s\n", text.c_str());
    if (error.is_string() && text == commands::not_found_text(command)) {
        if (auto near = suggest_command(command)) std::fprintf(stderr, "Did you mean %s?\n", near->c_str());
    }
    return kCallFailed;
}

}  // namespace plivon::app
