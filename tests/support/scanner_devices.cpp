#include "support/scanner_devices.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace plivon::test {
namespace {

// A server only reads a pseudo-terminal as a serial scanner where it is
// allowed. Set before main (before any thread reads the environment), so a
// server in this process and one started from it as a child both see it.
[[maybe_unused]] const bool kPtyScannersAllowed = [] {
    ::setenv("PLIVON_ALLOW_PTY_SCANNERS", "1", 1);
    return true;
}();

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A TCP socket bound to a free port of 127.0.0.1 or of every interface;
// the port is written to `port`.
int bound_socket(bool every_interface, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(every_interface ? INADDR_ANY : INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    return addr;
}

}  // namespace

PseudoTerminal::PseudoTerminal() {
    std::array<char, 128> name{};
    if (::openpty(&master_, &slave_, name.data(), nullptr, nullptr) != 0) fail("openpty");
    path_ = name.data();
    termios raw{};
    if (::tcgetattr(slave_, &raw) != 0) fail("tcgetattr");
    ::cfmakeraw(&raw);
    if (::tcsetattr(slave_, TCSANOW, &raw) != 0) fail("tcsetattr");
}

PseudoTerminal::~PseudoTerminal() {
    hang_up();
    if (slave_ >= 0) ::close(slave_);
}

bool PseudoTerminal::send(std::string_view bytes) { return master_ >= 0 && write_all(master_, bytes); }

void PseudoTerminal::hang_up() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

ListeningScanner::ListeningScanner() {
    listener_ = bound_socket(false, port_);
    if (::listen(listener_, 8) != 0) fail("listen");
}

ListeningScanner::~ListeningScanner() {
    drop();
    ::close(listener_);
}

bool ListeningScanner::accept_within(std::chrono::milliseconds wait) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    drop();
    connection_ = fd;
    ++accepted_;
    return true;
}

bool ListeningScanner::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool ListeningScanner::closed_within(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::array<char, 256> buffer{};
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{connection_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = ::recv(connection_, buffer.data(), buffer.size(), 0);
        if (n <= 0) return true;
    }
}

void ListeningScanner::drop() {
    if (connection_ >= 0) ::close(connection_);
    connection_ = -1;
}

HeldPort::HeldPort() {
    fd_ = bound_socket(true, port_);
    if (::listen(fd_, 1) != 0) fail("listen");
}

HeldPort::~HeldPort() { ::close(fd_); }

std::uint16_t free_tcp_port() {
    std::uint16_t port = 0;
    ::close(bound_socket(true, port));
    return port;
}

bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr = loopback(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

}  // namespace plivon::test
