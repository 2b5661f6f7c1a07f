#include "drivers/scanner_listener.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.hpp"
#include "base/text.hpp"

namespace plivon::drivers {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// How often a running listener asks whether the server is stopping.
constexpr auto kStopPoll = 100ms;
// A serial port that reads nothing (end of file) is read again after this.
constexpr auto kSerialIdlePause = 100ms;
constexpr auto kSerialErrorPause = 2s;
constexpr auto kAcceptErrorPause = 1s;
constexpr std::size_t kSerialReadSize = 128;
constexpr std::size_t kTcpReadSize = 8192;
constexpr unsigned kSerialBaudRate = 9600;

constexpr std::string_view kInvalidAddress = "invalid socket address";

bool only_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A decimal port number; none when the text is not one.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || !only_digits(text)) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

// "host:port", "1.2.3.4:port" or "[v6]:port".
std::optional<HostPort> split_host_port(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port(address.substr(colon + 1));
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!port || host.empty()) return std::nullopt;
    return HostPort{std::string(host), *port};
}

// The C0 controls (NUL included), DEL and the C1 controls (two bytes in
// UTF-8) left out of valid UTF-8 text.
std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) continue;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool has_digits_after(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix) && text.size() > prefix.size() && only_digits(text.substr(prefix.size()));
}

enum class TtyKind { serial, pty, other };

// What the kernel says a device is. Pseudo-terminal slaves have majors
// 136-143; a tty with a device behind it in sysfs is a real port (virtual
// consoles, /dev/tty, /dev/console and /dev/ptmx have none).
TtyKind tty_kind(const struct stat& st) {
    if (!S_ISCHR(st.st_mode)) return TtyKind::other;
    const unsigned dev_major = major(st.st_rdev);
    const unsigned dev_minor = minor(st.st_rdev);
    if (dev_major >= 136 && dev_major <= 143) return TtyKind::pty;
    std::error_code ec;
    const std::filesystem::path device = "/sys/dev/char/" + std::to_string(dev_major) + ":" +
                                         std::to_string(dev_minor) + "/device";
    if (std::filesystem::exists(device, ec)) {
        // Only a tty counts; a disk or a sound card has a device too.
        const std::filesystem::path subsystem = "/sys/dev/char/" + std::to_string(dev_major) + ":" +
                                                std::to_string(dev_minor) + "/subsystem";
        const auto target = std::filesystem::read_symlink(subsystem, ec);
        if (!ec && target.filename() == "tty") return TtyKind::serial;
    }
    return TtyKind::other;
}

bool kind_allowed(TtyKind kind, SerialPorts ports) {
    return kind == TtyKind::serial || (kind == TtyKind::pty && ports == SerialPorts::serial_or_pty);
}

constexpr std::string_view kNotASerialPort = "not a serial port";

// Opens a serial port raw (as asio's own open does), refusing anything the
// kernel does not report as one. The check is made again on the opened
// device, so a path that changes between the check and the open cannot slip
// past it.
int open_serial_port(const std::string& path, SerialPorts ports, std::string& why) {
    // Looked at before it is opened too: opening some devices does something
    // by itself (a watchdog starts counting).
    struct stat before{};
    if (::stat(path.c_str(), &before) == 0 && !kind_allowed(tty_kind(before), ports)) {
        why = kNotASerialPort;
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = error_code(errno, boost::system::system_category()).message();
        return -1;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !kind_allowed(tty_kind(st), ports)) {
        ::close(fd);
        why = kNotASerialPort;
        return -1;
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        why = error_code(errno, boost::system::system_category()).message();
        ::close(fd);
        return -1;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        why = error_code(errno, boost::system::system_category()).message();
        ::close(fd);
        return -1;
    }
    return fd;
}

// A line that would be written again and again while a scanner keeps
// failing: the first is written, then at most one a minute, carrying how
// many were left out meanwhile.
class FailureLog {
public:
    // True when the line is to be written now; `left_out` is then the count
    // of those not written since the last one.
    bool due(std::size_t& left_out) {
        const auto now = std::chrono::steady_clock::now();
        if (written_ && now - last_ < kFailureLogInterval) {
            ++left_out_;
            return false;
        }
        written_ = true;
        last_ = now;
        left_out = left_out_;
        left_out_ = 0;
        return true;
    }

private:
    bool written_ = false;
    std::chrono::steady_clock::time_point last_{};
    std::size_t left_out_ = 0;
};

std::string left_out_text(std::size_t left_out) {
    if (left_out == 0) return {};
    return " (" + std::to_string(left_out) + " more in the last minute)";
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

bool pty_scanners_allowed_by_environment() {
    const char* value = std::getenv("PLIVON_ALLOW_PTY_SCANNERS");
    return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::string> serial_address_refusal(std::string_view address, SerialPorts ports) {
    const bool by_id = address.starts_with("/dev/serial/by-id/") &&
                       [name = address.substr(std::string_view("/dev/serial/by-id/").size())] {
                           return !name.empty() && name != "." && name != ".." &&
                                  name.find('/') == std::string_view::npos;
                       }();
    if (by_id || has_digits_after(address, "/dev/ttyS") || has_digits_after(address, "/dev/ttyUSB") ||
        has_digits_after(address, "/dev/ttyACM")) {
        return std::nullopt;
    }
    if (ports == SerialPorts::serial_or_pty && has_digits_after(address, "/dev/pts/")) return std::nullopt;
    struct stat st{};
    if (address.starts_with('/') && address.find('\0') == std::string_view::npos &&
        ::stat(std::string(address).c_str(), &st) == 0 && kind_allowed(tty_kind(st), ports)) {
        return std::nullopt;
    }
    return std::string(
        "A serial scanner's address must be a serial port (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM* or "
        "/dev/serial/by-id/*)");
}

ScannerListenerKind scanner_listener_kind(std::string_view connection_type, std::string_view address) {
    if (connection_type == "serial") return ScannerListenerKind::serial;
    if (connection_type != "network") return ScannerListenerKind::none;
    if (address.empty() || address.front() == ':' || only_digits(address)) return ScannerListenerKind::tcp_server;
    return ScannerListenerKind::tcp_client;
}

ScanLineCutter::Cut ScanLineCutter::feed(std::string_view bytes) {
    Cut out;
    for (const char c : bytes) {
        const bool line_end = c == '\n' || (ends_ == Ends::cr_or_lf && c == '\r');
        if (!line_end) {
            if (skipping_long_line_) continue;
            if (line_.size() == kScanLineLimit) {
                skipping_long_line_ = true;
                line_.clear();
                ++out.dropped_long_lines;
                continue;
            }
            line_.push_back(c);
            continue;
        }
        if (skipping_long_line_) {
            skipping_long_line_ = false;
            continue;
        }
        if (line_.empty()) continue;
        std::string line = std::move(line_);
        line_.clear();
        if (!base::is_valid_utf8(line)) {
            if (ends_ == Ends::cr_or_lf) continue;
            out.invalid_utf8 = true;
            return out;
        }
        const std::string printable = without_controls(line);
        const std::string_view code = base::trim_white_space(printable);
        if (!code.empty()) out.codes.emplace_back(code);
    }
    return out;
}

void ScanLineCutter::reset() {
    line_.clear();
    skipping_long_line_ = false;
}

namespace {

// One network scanner's connection, either side: its own bytes, line and
// read buffer.
struct ScannerPeer {
    explicit ScannerPeer(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    ScanLineCutter cutter{ScanLineCutter::Ends::lf_only};
    std::array<char, kTcpReadSize> buffer{};
    // When it connected, and when it last finished a line (or connected). A
    // scanner sends a code whole in far less than a second, so a peer that
    // trickles bytes without ending a line is as good as silent.
    std::chrono::steady_clock::time_point connected{};
    std::chrono::steady_clock::time_point last_line{};
    // Whether it has delivered a code: a scanner that stays connected is
    // silent between its scans, a peer that only holds a connection never
    // delivers one.
    bool scanned = false;
    std::string from;
    // False once dropped: a read that completes afterwards is ignored.
    bool open = true;
};

}  // namespace

// Everything runs on the listener's own io_context, on the thread that
// called run(); stop() only posts to it.
struct ScannerListener::Impl {
    Impl(ScannerListener& owner, ScannerListenerKind kind, std::string address, ScanSink sink, SerialPorts ports)
        : owner(owner),
          kind(kind),
          address(std::move(address)),
          sink(std::move(sink)),
          ports(ports),
          serial_cutter(ScanLineCutter::Ends::cr_or_lf) {}

    ScannerListener& owner;
    const ScannerListenerKind kind;
    const std::string address;
    const ScanSink sink;
    const SerialPorts ports;

    asio::io_context io;
    asio::steady_timer poll{io};
    asio::steady_timer pause{io};
    std::optional<asio::serial_port> serial;
    tcp::acceptor acceptor{io};
    // The server's connections, in the order they were accepted.
    std::vector<std::shared_ptr<ScannerPeer>> peers;
    // The client's connection to its scanner.
    std::shared_ptr<ScannerPeer> dialled;
    tcp::resolver resolver{io};
    // The serial port's reads.
    std::array<char, kSerialReadSize> serial_buffer{};
    ScanLineCutter serial_cutter;
    std::function<bool()> should_stop;
    std::string bind_text;

    std::atomic<bool> stop_requested{false};
    std::atomic<bool> ran{false};
    // On the listener's thread only.
    bool closed = false;
    bool serial_open = false;
    std::chrono::steady_clock::time_point last_dial{};
    FailureLog connect_failures;
    FailureLog hang_ups;
    FailureLog connects;

    // Frees every port and connection; later handlers see `closed`.
    void close_all() {
        closed = true;
        error_code ignored;
        poll.cancel();
        pause.cancel();
        resolver.cancel();
        if (serial) serial->close(ignored);
        for (const auto& peer : peers) close_peer(*peer);
        peers.clear();
        if (dialled) close_peer(*dialled);
        acceptor.close(ignored);
    }
    void shut_down() {
        close_all();
        io.stop();
    }

    static void close_peer(ScannerPeer& peer) {
        error_code ignored;
        peer.open = false;
        peer.socket.close(ignored);
    }

    void arm_poll() {
        poll.expires_after(kStopPoll);
        poll.async_wait([this](const error_code& ec) {
            if (ec || closed) return;
            if (stop_requested.load() || should_stop()) {
                shut_down();
                return;
            }
            arm_poll();
        });
    }

    void after(std::chrono::steady_clock::duration delay, std::function<void()> next) {
        pause.expires_after(delay);
        pause.async_wait([this, next = std::move(next)](const error_code& ec) {
            if (ec || closed) return;
            next();
        });
    }

    void deliver(const ScanLineCutter::Cut& cut) {
        for (const std::string& code : cut.codes) {
            if (kind == ScannerListenerKind::serial) {
                log::info(kScannerLogTarget, "Serial barcode scanned: {}", log::untrusted(code));
            } else {
                log::info(kScannerLogTarget, "TCP barcode scanned: {}", log::untrusted(code));
            }
            if (!sink) continue;
            // What the code is handed to cannot stop the listener.
            try {
                sink(code);
            } catch (const std::exception& e) {
                log::debug(kScannerLogTarget, "barcode event not delivered: {}", e.what());
            } catch (...) {
                log::debug(kScannerLogTarget, "barcode event not delivered");
            }
        }
        if (cut.dropped_long_lines > 0) {
            log::warn(kScannerLogTarget, "Barcode scanner line longer than {} bytes dropped ({})", kScanLineLimit,
                      log::untrusted(address));
        }
    }

    // Serial scanner.
    void start_serial() {
        log::info(kScannerLogTarget, "Starting Serial barcode scanner on port={}", log::untrusted(address));
        serial.emplace(io);
        std::string why;
        const int fd = open_serial_port(address, ports, why);
        error_code ec;
        if (fd < 0) {
            log::error(kScannerLogTarget, "Failed to open serial port {}: {}", log::untrusted(address), why);
            close_all();
            return;
        }
        serial->assign(fd, ec);
        if (ec) ::close(fd);
        if (!ec) serial->set_option(asio::serial_port_base::baud_rate(kSerialBaudRate), ec);
        if (!ec) serial->set_option(asio::serial_port_base::character_size(8), ec);
        if (!ec) serial->set_option(asio::serial_port_base::parity(asio::serial_port_base::parity::none), ec);
        if (!ec) serial->set_option(asio::serial_port_base::stop_bits(asio::serial_port_base::stop_bits::one), ec);
        if (!ec) {
            serial->set_option(asio::serial_port_base::flow_control(asio::serial_port_base::flow_control::none), ec);
        }
        if (ec) {
            log::error(kScannerLogTarget, "Failed to open serial port {}: {}", log::untrusted(address), ec.message());
            close_all();
            return;
        }
        serial_open = true;
        read_serial();
    }

    void read_serial() {
        serial->async_read_some(asio::buffer(serial_buffer), [this](const error_code& ec, std::size_t n) {
            if (closed) return;
            if (ec == asio::error::eof || (!ec && n == 0)) {
                after(kSerialIdlePause, [this] { read_serial(); });
                return;
            }
            if (ec) {
                log::error(kScannerLogTarget, "Error reading serial port {}: {}", log::untrusted(address),
                           ec.message());
                                        // The port stays open and the partial line is kept.
                after(kSerialErrorPause, [this] { read_serial(); });
                return;
            }
            deliver(serial_cutter.feed(std::string_view(serial_buffer.data(), n)));
            read_serial();
        });
    }

    // A network scanner that connects to us.
    void start_server() {
        bind_text = !address.empty() && address.front() == ':' ? "0.0.0.0" + address : "0.0.0.0:" + address;
        log::info(kScannerLogTarget, "Starting TCP server barcode listener binding on {}", log::untrusted(bind_text));
        const auto port = parse_port(std::string_view(bind_text).substr(std::string_view("0.0.0.0:").size()));
        if (!port) {
            log::error(kScannerLogTarget, "Failed to bind TCP listener on {}: {}", log::untrusted(bind_text),
                       kInvalidAddress);
            close_all();
            return;
        }
        error_code ec;
        acceptor.open(tcp::v4(), ec);
        // As a listener restarted at once must find its port again (a
        // connection of the old one may linger in TIME_WAIT); a port that
        // something still listens on is refused all the same.
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), *port), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            log::error(kScannerLogTarget, "Failed to bind TCP listener on {}: {}", log::untrusted(bind_text),
                       ec.message());
            close_all();
            return;
        }
        owner.bound_port_.store(acceptor.local_endpoint(ec).port());
        accept_next();
    }

    // An accept is always pending: every scanner that connects is read at
    // once, alongside the others.
    void accept_next() {
        auto incoming = std::make_shared<ScannerPeer>(io);
        acceptor.async_accept(incoming->socket, [this, incoming](const error_code& ec) {
            if (closed) return;
            if (ec) {
                log::error(kScannerLogTarget, "TCP accept error: {}", ec.message());
                close_peer(*incoming);
                after(kAcceptErrorPause, [this] { accept_next(); });
                return;
            }
            take_connection(incoming);
            accept_next();
        });
    }

    // The connection a new one replaces at the cap: the oldest of those that
    // have delivered no code; when every one has, the one silent the
    // longest. A real scanner is silent between scans and must not go before
    // a peer that never scanned.
    std::vector<std::shared_ptr<ScannerPeer>>::iterator connection_to_replace() {
        const auto never = std::min_element(peers.begin(), peers.end(), [](const auto& a, const auto& b) {
            if (a->scanned != b->scanned) return !a->scanned;
            return a->connected < b->connected;
        });
        if (!(*never)->scanned) return never;
        return std::min_element(peers.begin(), peers.end(),
                                [](const auto& a, const auto& b) { return a->last_line < b->last_line; });
    }

    void take_connection(const std::shared_ptr<ScannerPeer>& peer) {
        const auto now = std::chrono::steady_clock::now();
        error_code peer_error;
        const auto endpoint = peer->socket.remote_endpoint(peer_error);
        peer->from = peer_error ? std::string("?") : endpoint_text(endpoint);
        peer->connected = now;
        peer->last_line = now;
        if (peers.size() >= kMaxScannerConnections) {
            const auto replaced = connection_to_replace();
            const auto silent_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - (*replaced)->last_line)
                                       .count();
            log::warn(kScannerLogTarget,
                      "Network barcode scanner client {} closed for a new connection: it had sent no whole line for {} "
                      "ms, {} of the {} open",
                      (*replaced)->from, silent_ms,
                      (*replaced)->scanned ? "the longest (each has scanned)" : "and never scanned, the oldest such",
                      peers.size());
            close_peer(**replaced);
            peers.erase(replaced);
        }
        log::info(kScannerLogTarget, "Network barcode scanner client connected from {}", peer->from);
        peers.push_back(peer);
        read_peer(peer);
    }

    // A network scanner we connect to.
    void start_client() {
        log::info(kScannerLogTarget, "Starting TCP client barcode scanner on address={}", log::untrusted(address));
        connect_next();
    }

    // Dials again, but never sooner than the pause after the last dial.
    void redial() {
        const auto next = last_dial + kConnectRetryPause;
        const auto now = std::chrono::steady_clock::now();
        if (now >= next) {
            connect_next();
            return;
        }
        after(next - now, [this] { connect_next(); });
    }

    void connect_failed(std::string_view why) {
        if (std::size_t left_out = 0; connect_failures.due(left_out)) {
            log::error(kScannerLogTarget, "Failed to connect to network barcode scanner at {}: {}. Retrying...{}",
                       log::untrusted(address), why, left_out_text(left_out));
        }
        redial();
    }

    void connect_to(const std::vector<tcp::endpoint>& endpoints) {
        dialled = std::make_shared<ScannerPeer>(io);
        asio::async_connect(dialled->socket, endpoints,
                            [this, peer = dialled](const error_code& ec, const tcp::endpoint&) {
                                if (closed || !peer->open) return;
                                if (ec) {
                                    close_peer(*peer);
                                    connect_failed(ec.message());
                                    return;
                                }
                                if (std::size_t left_out = 0; connects.due(left_out)) {
                                    log::info(kScannerLogTarget, "Connected to network barcode scanner at {}{}",
                                              log::untrusted(address), left_out_text(left_out));
                                }
                                peer->last_line = std::chrono::steady_clock::now();
                                read_peer(peer);
                            });
    }

    void connect_next() {
        if (closed) return;
        last_dial = std::chrono::steady_clock::now();
        const auto target = split_host_port(address);
        if (!target) {
            connect_failed(kInvalidAddress);
            return;
        }
        // A literal address needs no resolver (whose lookup a stop could
        // not cut short).
        error_code literal_error;
        const auto literal = asio::ip::make_address(target->host, literal_error);
        if (!literal_error) {
            connect_to({tcp::endpoint(literal, target->port)});
            return;
        }
        resolver.async_resolve(target->host, std::to_string(target->port), tcp::resolver::numeric_service,
                               [this](const error_code& ec, const tcp::resolver::results_type& results) {
                                   if (closed) return;
                                   if (ec) {
                                       connect_failed(ec.message());
                                       return;
                                   }
                                   std::vector<tcp::endpoint> endpoints;
                                   for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                                   connect_to(endpoints);
                               });
    }

    // One connection, either side: lines until it ends.
    void read_peer(const std::shared_ptr<ScannerPeer>& peer) {
        peer->socket.async_read_some(asio::buffer(peer->buffer), [this, peer](const error_code& ec, std::size_t n) {
            if (closed || !peer->open) return;
            const bool server = kind == ScannerListenerKind::tcp_server;
            if (ec == asio::error::eof) {
                if (server) {
                    log::info(kScannerLogTarget, "Network barcode scanner client disconnected");
                } else if (std::size_t left_out = 0; hang_ups.due(left_out)) {
                    log::warn(kScannerLogTarget, "Network barcode scanner connection closed by server{}",
                              left_out_text(left_out));
                }
                end_peer(peer);
                return;
            }
            if (ec) {
                read_failed(peer, ec.message());
                return;
            }
            const auto cut = peer->cutter.feed(std::string_view(peer->buffer.data(), n));
            if (!cut.codes.empty() || cut.dropped_long_lines > 0) peer->last_line = std::chrono::steady_clock::now();
            if (!cut.codes.empty()) peer->scanned = true;
            deliver(cut);
            if (cut.invalid_utf8) {
                read_failed(peer, kInvalidUtf8Text);
                return;
            }
            read_peer(peer);
        });
    }

    void read_failed(const std::shared_ptr<ScannerPeer>& peer, std::string_view why) {
        if (kind == ScannerListenerKind::tcp_server) {
            log::error(kScannerLogTarget, "Error reading from network barcode client: {}", why);
        } else {
            log::error(kScannerLogTarget, "Error reading TCP network scanner: {}", why);
        }
        end_peer(peer);
    }

    // The server side forgets the connection (the others read on); the
    // client side dials again, after the pause when the last dial was
    // recent.
    void end_peer(const std::shared_ptr<ScannerPeer>& peer) {
        close_peer(*peer);
        if (kind == ScannerListenerKind::tcp_server) {
            std::erase(peers, peer);
        } else {
            redial();
        }
    }
};

ScannerListener::ScannerListener(ScannerListenerKind kind, std::string address, ScanSink sink, SerialPorts ports)
    : impl_(std::make_unique<Impl>(*this, kind, std::move(address), std::move(sink), ports)) {}

ScannerListener::~ScannerListener() = default;

void ScannerListener::run(const std::function<bool()>& should_stop) {
    Impl& impl = *impl_;
    if (impl.ran.exchange(true)) return;
    if (impl.stop_requested.load()) return;
    impl.should_stop = should_stop ? should_stop : [] { return false; };
    impl.arm_poll();
    switch (impl.kind) {
        case ScannerListenerKind::serial: impl.start_serial(); break;
        case ScannerListenerKind::tcp_server: impl.start_server(); break;
        case ScannerListenerKind::tcp_client: impl.start_client(); break;
        case ScannerListenerKind::none: impl.close_all(); break;
    }
    impl.io.run();
    impl.close_all();
    if (impl.serial_open) {
        log::info(kScannerLogTarget, "Serial barcode scanner listener stopped for port={}",
                  log::untrusted(impl.address));
    }
}

void ScannerListener::stop() {
    Impl& impl = *impl_;
    impl.stop_requested.store(true);
    asio::post(impl.io, [&impl] { impl.shut_down(); });
}

}  // namespace plivon::drivers
