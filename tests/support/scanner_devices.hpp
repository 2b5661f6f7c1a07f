#pragma once
// Stand-ins for barcode scanners: a pseudo-terminal for a serial scanner
// (the listener opens its slave side by path; the test writes codes into the
// master side), and a scanner that accepts connections on 127.0.0.1 for the
// listener that connects out. Network scanners that connect to the server's
// listener are plain loopback connections (support/raw_connection.hpp).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace plivon::test {

class PseudoTerminal {
public:
    // Opens a pair in raw mode (no line editing, CR kept as CR); throws when
    // it cannot.
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // The serial port's name for the listener: /dev/pts/N.
    const std::string& path() const { return path_; }
    // Writes to the master side, as a scanner sends; false on failure.
    bool send(std::string_view bytes);
    // Closes the master side: reads of the port fail from then on.
    void hang_up();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// A network scanner that waits for the listener to connect.
class ListeningScanner {
public:
    ListeningScanner();  // on 127.0.0.1, a free port; throws when it cannot
    ~ListeningScanner();
    ListeningScanner(const ListeningScanner&) = delete;
    ListeningScanner& operator=(const ListeningScanner&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Waits for the listener's next connection; false when none came.
    bool accept_within(std::chrono::milliseconds wait);
    // Sends on the current connection; false on failure.
    bool send(std::string_view bytes);
    // True once the listener has closed the current connection.
    bool closed_within(std::chrono::milliseconds wait);
    // Closes the current connection from our side.
    void drop();
    // Connections accepted so far.
    int accepted() const { return accepted_; }

private:
    int listener_ = -1;
    int connection_ = -1;
    std::uint16_t port_ = 0;
    int accepted_ = 0;
};

// A port held by something else: a socket listening on 0.0.0.0 (a free
// port), so a listener that wants it cannot bind it.
class HeldPort {
public:
    HeldPort();  // throws when it cannot
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A TCP port that nothing listens on at the moment of the call.
std::uint16_t free_tcp_port();

// Whether something takes connections on 127.0.0.1:port now.
bool accepts_connections(std::uint16_t port);

}  // namespace plivon::test
