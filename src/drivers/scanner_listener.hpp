#pragma once
// Barcode scanner listeners: a scanner on a serial port, a network scanner
// that connects to us (we listen on a TCP port) or one we connect to, read
// for its codes. Each code (a line, trimmed of white space) is logged and
// handed to the sink the caller gives; this layer knows nothing of what the
// code is for. A keyboard-emulation scanner types into the till itself and
// has nothing to listen to.
//
//   auto listener = std::make_shared<ScannerListener>(kind, address, sink);
//   std::thread t([&] { listener->run(); });   // returns once stopped
//   listener->stop();                           // from any thread
//
// A listener that network scanners connect to reads every connection it has
// accepted at once, up to kMaxScannerConnections; each whole line from any of
// them is a code. At the cap, a new connection replaces the oldest of those
// that have delivered no code, and only when every one has delivered one,
// the one silent (no whole line) the longest: a peer that connects and says
// nothing, or trickles bytes, cannot keep a real scanner out, and a scanner
// that stays connected, silent between its scans, is not the first to go.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_targets.hpp"

namespace plivon::drivers {

enum class ScannerListenerKind {
    none,        // keyboard emulation, or a connection type we do not read
    serial,      // `address` names the serial port (a device path here)
    tcp_server,  // `address` is the port we listen on, "9000" or ":9000"
    tcp_client,  // `address` is the scanner's "host:port"
};

// The listener a scanner of this connection type and address gets: a
// "network" address that is empty, starts with ':' or is only ASCII digits is
// a port to listen on; any other is the scanner's own address.
ScannerListenerKind scanner_listener_kind(std::string_view connection_type, std::string_view address);

// What a serial scanner's address may name. Only a serial port is opened:
// a manager who could name any terminal would have the server read what a
// user types there. A pseudo-terminal passes only where it is allowed (the
// tests stand one in for a scanner).
enum class SerialPorts { serial_only, serial_or_pty };

// Whether the environment allows pseudo-terminals as serial scanners
// (PLIVON_ALLOW_PTY_SCANNERS=1).
bool pty_scanners_allowed_by_environment();

// Why `address` cannot be a serial scanner's address, none when it can: a
// /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM* or /dev/serial/by-id/* name (the
// device may be unplugged for now), an existing character device the kernel
// reports as a serial port, or a pseudo-terminal when `ports` allows one.
// The listener checks the device it opened again, so a stored address that
// passes here but names something else is not read either.
std::optional<std::string> serial_address_refusal(std::string_view address, SerialPorts ports);

// The connections a listening network scanner reads at once.
inline constexpr std::size_t kMaxScannerConnections = 16;

// The pause between two connects to a network scanner: a scanner that
// refuses, or accepts and hangs up at once, is dialled at most this often.
inline constexpr std::chrono::milliseconds kConnectRetryPause{5000};

// A failing scanner's log line is written at most this often; the lines
// left out in between are counted in the next one.
inline constexpr std::chrono::milliseconds kFailureLogInterval{60000};

// The log target of the listeners and of their start and stop.
inline constexpr std::string_view kScannerLogTarget = log::target::kBarcodeScanner;

// The longest line (without its line end) taken as a code. A longer one is
// dropped whole: its bytes are skipped up to its line end, so no tail of it
// ever passes for a code.
inline constexpr std::size_t kScanLineLimit = 4096;

// What a network listener logs when a line is not UTF-8 (and drops the
// connection).
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

// Cuts a scanner's bytes into codes. A serial scanner ends a code with CR or
// LF (so CR LF, LF CR and blank lines give nothing); a network scanner only
// with LF. Each line is trimmed of Unicode white space and dropped when
// nothing is left. Control characters (C0, DEL, C1) and NUL are dropped
// from a code: what reaches a till or the log is only printable text. A
// serial line that is not UTF-8 is dropped silently; on a
// network scanner it ends the connection (`invalid_utf8`, and the bytes after
// it are not looked at).
class ScanLineCutter {
public:
    enum class Ends { cr_or_lf, lf_only };

    struct Cut {
        std::vector<std::string> codes;
        bool invalid_utf8 = false;
        std::size_t dropped_long_lines = 0;
    };

    explicit ScanLineCutter(Ends ends) : ends_(ends) {}

    Cut feed(std::string_view bytes);
    // Forgets a partial line (a connection ended).
    void reset();

private:
    Ends ends_;
    std::string line_;
    bool skipping_long_line_ = false;
};

// Called with each code on the listener's thread; must not block for long.
using ScanSink = std::function<void(const std::string& code)>;

class ScannerListener {
public:
    ScannerListener(ScannerListenerKind kind, std::string address, ScanSink sink,
                    SerialPorts ports = SerialPorts::serial_only);
    ~ScannerListener();
    ScannerListener(const ScannerListener&) = delete;
    ScannerListener& operator=(const ScannerListener&) = delete;

    // Runs the listener on the calling thread until stop() is called, until
    // `should_stop` (looked at every 100 ms) says so, or until it gives up: a
    // serial port that does not open or is no serial port, a port that
    // cannot be bound. A network scanner we connect to is dialled again
    // kConnectRetryPause after the last dial (a connection that lasted
    // longer is dialled again at once), for as long as the listener runs. When run returns, its port, connection
    // and listening socket are closed. Runs once; a second call returns at
    // once.
    void run(const std::function<bool()>& should_stop = {});

    // Any thread, any time (before run too): run ends within a few
    // milliseconds.
    void stop();

    // The TCP port a server listener is bound to; 0 before it is bound or
    // when binding failed. (Address "0" binds a free port.)
    std::uint16_t bound_port() const { return bound_port_.load(); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<std::uint16_t> bound_port_{0};
};

}  // namespace plivon::drivers
