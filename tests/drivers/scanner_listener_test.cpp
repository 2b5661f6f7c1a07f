// Barcode scanner listeners: how bytes become codes, and the three
// listeners against real devices of their kind: a pseudo-terminal for a
// serial scanner, loopback connections for the network scanners on either
// side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "drivers/scanner_listener.hpp"
#include "support/raw_connection.hpp"
#include "support/scanner_devices.hpp"
#include "support/wait.hpp"

namespace plivon::drivers {
namespace {

using namespace std::chrono_literals;
using Ends = ScanLineCutter::Ends;

// A stop is noticed at once, not after a read pause (2 s after a read error)
// or a redial; the margin is for a loaded machine under sanitizers.
constexpr auto kPromptStop = 1s;

std::vector<std::string> cut_all(Ends ends, const std::vector<std::string>& chunks) {
    ScanLineCutter cutter(ends);
    std::vector<std::string> codes;
    for (const auto& chunk : chunks) {
        auto cut = cutter.feed(chunk);
        codes.insert(codes.end(), cut.codes.begin(), cut.codes.end());
    }
    return codes;
}

struct CutCase {
    const char* what;
    Ends ends;
    std::vector<std::string> chunks;
    std::vector<std::string> codes;
};

TEST(ScanLineCutter, CutsTrimsAndDropsAsEachScannerKindEndsItsCodes) {
    const std::string long_line(kScanLineLimit + 1, '7');
    const std::string longest(kScanLineLimit, '8');
    const std::vector<CutCase> cases{
        {"serial CR LF gives one code each", Ends::cr_or_lf, {"111\r\n222\r\n"}, {"111", "222"}},
        {"serial LF CR and blank lines give nothing", Ends::cr_or_lf, {"\n\r\r\n333\n\r\n\n"}, {"333"}},
        {"serial CR alone ends a code", Ends::cr_or_lf, {"444\r"}, {"444"}},
        {"a code in two reads is one code", Ends::cr_or_lf, {"89012", "34567\r"}, {"8901234567"}},
        {"spaces and a tab around are trimmed", Ends::cr_or_lf, {" \t 555 \t\r\n"}, {"555"}},
        {"unicode white space is trimmed too",
         Ends::cr_or_lf,
         {"\xC2\xA0"
          "556\xE2\x80\x83\r"},
         {"556"}},
        {"a line of only blanks gives nothing", Ends::cr_or_lf, {"  \t \r\n"}, {}},
        {"serial bad UTF-8 is dropped and the next line read", Ends::cr_or_lf, {"\xFF\xFE\r\n666\r\n"}, {"666"}},
        {"the same code twice is two codes", Ends::cr_or_lf, {"777\r777\r"}, {"777", "777"}},
        {"control bytes inside a code are dropped",
         Ends::cr_or_lf,
         {"A\x1D"
          "B\x1B[2J\r"},
         {"AB[2J"}},
        {"NUL, DEL and C1 controls are dropped, other text kept",
         Ends::lf_only,
         {std::string("9\0"
                      "8\x7F"
                      "7\xC2\x85"
                      "6\xC2\xA9\n",
                      11)},
         {"9876\xC2\xA9"}},
        {"a code of only controls gives nothing", Ends::lf_only, {std::string("\0\x01\x7F\n", 4)}, {}},
        {"controls do not hide white space around", Ends::cr_or_lf, {"\x02 555 \x03\r"}, {"555"}},
        {"network codes end only at LF", Ends::lf_only, {"888\r", "\n"}, {"888"}},
        {"network CR alone gives nothing yet", Ends::lf_only, {"999\r"}, {}},
        {"a part read before a pause joins the rest", Ends::lf_only, {"12", "34\n"}, {"1234"}},
        {"a line of the longest length is a code", Ends::cr_or_lf, {longest + "\r"}, {longest}},
        {"a longer line is dropped whole, the next one read", Ends::cr_or_lf, {long_line + "\r42\r"}, {"42"}},
        {"a long line over many reads leaves no tail",
         Ends::lf_only,
         {std::string(3000, '1'), std::string(3000, '2'), "TAIL\n", "43\n"},
         {"43"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cut_all(c.ends, c.chunks), c.codes) << c.what;
    }
}

TEST(ScanLineCutter, NetworkLineThatIsNotUtf8EndsTheStreamAndResetForgetsAPartialLine) {
    ScanLineCutter cutter(Ends::lf_only);
    auto cut = cutter.feed("100\n\xC3\x28\n200\n");
    EXPECT_EQ(cut.codes, (std::vector<std::string>{"100"}));
    EXPECT_TRUE(cut.invalid_utf8);
    cutter.reset();
    EXPECT_TRUE(cutter.feed("part").codes.empty());
    cutter.reset();
    EXPECT_EQ(cutter.feed("300\n").codes, (std::vector<std::string>{"300"}));

    ScanLineCutter long_one(Ends::lf_only);
    EXPECT_EQ(long_one.feed(std::string(kScanLineLimit + 10, 'x')).dropped_long_lines, 1u);
    long_one.reset();
    EXPECT_EQ(long_one.feed("301\n").codes, (std::vector<std::string>{"301"}));
}

TEST(ScannerListenerKind, ComesFromTheConnectionTypeAndTheFormOfTheAddress) {
    struct Case {
        const char* type;
        const char* address;
        ScannerListenerKind kind;
    };
    const Case cases[] = {
        {"serial", "/dev/ttyUSB0", ScannerListenerKind::serial},
        {"serial", "", ScannerListenerKind::serial},
        {"network", "9000", ScannerListenerKind::tcp_server},
        {"network", ":9000", ScannerListenerKind::tcp_server},
        {"network", "", ScannerListenerKind::tcp_server},
        {"network", "192.168.1.150:9000", ScannerListenerKind::tcp_client},
        {"network", "scanner.local:9000", ScannerListenerKind::tcp_client},
        {"network", "9000 ", ScannerListenerKind::tcp_client},
        {"keyboard_emulation", "9000", ScannerListenerKind::none},
        {"Serial", "/dev/ttyUSB0", ScannerListenerKind::none},
        {"usb", "", ScannerListenerKind::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scanner_listener_kind(c.type, c.address), c.kind) << c.type << " " << c.address;
    }
}

// A listener on a thread of its own, with the codes it delivered.
class Running {
public:
    // Pseudo-terminals stand in for serial ports here unless told otherwise.
    Running(ScannerListenerKind kind, std::string address, SerialPorts ports = SerialPorts::serial_or_pty)
        : listener_(std::make_shared<ScannerListener>(
              kind, std::move(address),
              [this](const std::string& code) {
                  std::lock_guard lock(mutex_);
                  codes_.push_back(code);
              },
              ports)) {
        thread_ = std::thread([this] {
            listener_->run();
            ended_ = true;
        });
    }
    ~Running() {
        listener_->stop();
        thread_.join();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    std::vector<std::string> codes() {
        std::lock_guard lock(mutex_);
        return codes_;
    }
    bool has_codes(std::size_t n) {
        return test::wait_until([&] { return codes().size() >= n; });
    }
    bool ended() const { return ended_; }
    ScannerListener& listener() { return *listener_; }
    // Stops it and returns how long run took to return.
    std::chrono::milliseconds stop_and_time() {
        const auto start = std::chrono::steady_clock::now();
        listener_->stop();
        test::wait_until([&] { return ended_.load(); });
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> codes_;
    std::shared_ptr<ScannerListener> listener_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

TEST(SerialScanner, ReadsCodesFromThePortAndStopsPromptly) {
    test::PseudoTerminal port;
    log::Capture capture;
    Running running(ScannerListenerKind::serial, port.path());
    ASSERT_TRUE(
        test::wait_until([&] { return capture.contains("Starting Serial barcode scanner on port=" + port.path()); }));
    ASSERT_TRUE(port.send("8901234"));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(port.send("567\r\n\r\n  \t\r\n\xFF\xFE\r\n"));
    ASSERT_TRUE(port.send(" 4006381333931 \r\n"));
    ASSERT_TRUE(running.has_codes(2));
    EXPECT_EQ(running.codes(), (std::vector<std::string>{"8901234567", "4006381333931"}));
    EXPECT_TRUE(capture.contains("Serial barcode scanned: 8901234567"));

    EXPECT_LT(running.stop_and_time(), kPromptStop);
    EXPECT_TRUE(capture.contains("Serial barcode scanner listener stopped for port=" + port.path()));
}

TEST(SerialScanner, APortThatDoesNotOpenEndsTheListenerAndAHungUpPortKeepsItWaiting) {
    {
        log::Capture capture;
        Running running(ScannerListenerKind::serial, "/dev/plivon-no-such-port");
        ASSERT_TRUE(test::wait_until([&] { return running.ended(); }));
        EXPECT_TRUE(capture.contains("Failed to open serial port /dev/plivon-no-such-port: "));
        EXPECT_FALSE(capture.contains("listener stopped"));
    }
    // The scanner's side goes away: the port reads nothing (no bytes is no
    // error), the listener keeps it open and waits until it is stopped. A
    // read that races the hang-up may see it once as an I/O error, which is
    // logged like any read error; either way the listener stays.
    test::PseudoTerminal port;
    log::Capture capture;
    Running running(ScannerListenerKind::serial, port.path());
    ASSERT_TRUE(port.send("123\r"));
    ASSERT_TRUE(running.has_codes(1));
    port.hang_up();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(running.ended());
    for (const auto& line : capture.lines()) {
        if (!line.message.starts_with("Error reading serial port")) continue;
        EXPECT_EQ(line.message, "Error reading serial port " + port.path() + ": Input/output error");
    }
    EXPECT_LT(running.stop_and_time(), kPromptStop);
    EXPECT_TRUE(capture.contains("Serial barcode scanner listener stopped for port=" + port.path()));
}

TEST(SerialScanner, OnlyASerialPortIsOpenedAndAPseudoTerminalOnlyWhereAllowed) {
    test::PseudoTerminal port;
    struct Case {
        const char* what;
        std::string address;
    };
    const Case cases[] = {
        {"a pseudo-terminal where ptys are not allowed", port.path()},
        {"a device that is no terminal", "/dev/null"},
        {"a regular file", "/etc/hostname"},
        {"the controlling terminal", "/dev/tty"},
    };
    for (const auto& c : cases) {
        log::Capture capture;
        Running running(ScannerListenerKind::serial, c.address, SerialPorts::serial_only);
        ASSERT_TRUE(test::wait_until([&] { return running.ended(); })) << c.what;
        EXPECT_TRUE(capture.contains("Failed to open serial port " + c.address + ": ")) << c.what;
        EXPECT_FALSE(capture.contains("listener stopped")) << c.what;
    }
    {
        log::Capture capture;
        Running running(ScannerListenerKind::serial, port.path(), SerialPorts::serial_only);
        ASSERT_TRUE(test::wait_until([&] { return running.ended(); }));
        EXPECT_TRUE(capture.contains("Failed to open serial port " + port.path() + ": not a serial port"));
        ASSERT_TRUE(port.send("TYPED-BY-A-USER\r"));
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(running.codes().empty());
    }
    // Allowed, the same terminal is read.
    Running allowed(ScannerListenerKind::serial, port.path(), SerialPorts::serial_or_pty);
    ASSERT_TRUE(test::wait_until([&] { return !allowed.ended(); }));
    ASSERT_TRUE(port.send("ALLOWED\r"));
    ASSERT_TRUE(allowed.has_codes(1));
}

TEST(SerialScanner, AnAddressIsAcceptedOnlyWhenItNamesASerialPort) {
    test::PseudoTerminal pty;
    struct Case {
        std::string address;
        bool serial_only;
        bool serial_or_pty;
    };
    const Case cases[] = {
        {"/dev/ttyS0", true, true},
        {"/dev/ttyUSB0", true, true},
        {"/dev/ttyUSB12", true, true},
        {"/dev/ttyACM3", true, true},
        {"/dev/serial/by-id/usb-Scanner_1234-if00-port0", true, true},
        {pty.path(), false, true},
        {"/dev/pts/99999", false, true},
        {"/dev/serial/by-id/../../pts/0", false, false},
        {"/dev/serial/by-id/", false, false},
        {"/dev/ttyUSB", false, false},
        {"/dev/ttyUSB0/../tty", false, false},
        {"/dev/tty", false, false},
        {"/dev/tty1", false, false},
        {"/dev/console", false, false},
        {"/dev/ptmx", false, false},
        {"/dev/null", false, false},
        {"/etc/passwd", false, false},
        {"COM3", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!serial_address_refusal(c.address, SerialPorts::serial_only), c.serial_only) << c.address;
        EXPECT_EQ(!serial_address_refusal(c.address, SerialPorts::serial_or_pty), c.serial_or_pty) << c.address;
    }
    EXPECT_EQ(serial_address_refusal("/dev/tty", SerialPorts::serial_only).value_or(""),
              "A serial scanner's address must be a serial port (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM* or "
              "/dev/serial/by-id/*)");
}

// The connections the listener has taken so far (each is logged once).
std::size_t accepted(const log::Capture& capture) {
    return capture.count("Network barcode scanner client connected from 127.0.0.1:");
}

TEST(NetworkScannerServer, ReadsEveryConnectedScannerAtOnce) {
    log::Capture capture;
    Running running(ScannerListenerKind::tcp_server, "0");
    ASSERT_TRUE(test::wait_until([&] { return running.listener().bound_port() != 0; }));
    EXPECT_TRUE(capture.contains("Starting TCP server barcode listener binding on 0.0.0.0:0"));
    const std::uint16_t port = running.listener().bound_port();

    auto first = std::make_unique<test::RawConnection>(port);
    ASSERT_TRUE(first->send("ABC-1\r"));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(running.codes().empty()) << "a code ends only at LF";
    ASSERT_TRUE(first->send("\n"));
    ASSERT_TRUE(running.has_codes(1));

    // A second scanner is read while the first stays connected, each line
    // whole: the first one's half line is not joined with the second's.
    test::RawConnection second(port);
    ASSERT_TRUE(first->send("ABC-"));
    ASSERT_TRUE(second.send("SECOND\n"));
    ASSERT_TRUE(running.has_codes(2));
    ASSERT_TRUE(first->send("2\npartial"));
    ASSERT_TRUE(running.has_codes(3));
    EXPECT_EQ(running.codes(), (std::vector<std::string>{"ABC-1", "SECOND", "ABC-2"}));
    // A scanner that leaves takes its half line with it; the other reads on.
    first.reset();
    ASSERT_TRUE(test::wait_until([&] { return capture.contains("Network barcode scanner client disconnected"); }));
    ASSERT_TRUE(second.send("THIRD\n"));
    ASSERT_TRUE(running.has_codes(4));
    EXPECT_EQ(running.codes(), (std::vector<std::string>{"ABC-1", "SECOND", "ABC-2", "THIRD"}));
    EXPECT_EQ(accepted(capture), 2u);
    EXPECT_TRUE(capture.contains("TCP barcode scanned: SECOND"));
}

// Peers that connect and say nothing, and one that keeps its connection
// alive with a line now and then, are no queue for the real scanner: its
// code comes at once. Served one by one, each silent peer cost 5 s, so 20
// of them held the code back 100 s, and a peer sending a line every 4.9 s
// held the port for good.
TEST(NetworkScannerServer, SilentPeersAndATricklerDoNotHoldUpARealScanner) {
    constexpr std::size_t kSilentPeers = 20;
    // Far below the 100 s of one by one, and above anything a loaded
    // machine adds to a code that comes at once.
    constexpr auto kPrompt = 20s;
    log::Capture capture;
    Running running(ScannerListenerKind::tcp_server, "0");
    ASSERT_TRUE(test::wait_until([&] { return running.listener().bound_port() != 0; }));
    const std::uint16_t port = running.listener().bound_port();

    std::vector<test::RawConnection> silent;
    silent.reserve(kSilentPeers);
    for (std::size_t i = 0; i < kSilentPeers; ++i) silent.emplace_back(port);
    test::RawConnection trickler(port);
    ASSERT_TRUE(trickler.send("x\n"));
    ASSERT_TRUE(running.has_codes(1));

    test::RawConnection real(port);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(real.send("REAL-1\n"));
    const auto has_real = [&] {
        const auto codes = running.codes();
        return std::find(codes.begin(), codes.end(), "REAL-1") != codes.end();
    };
    // The trickler keeps sending meanwhile.
    while (!has_real() && std::chrono::steady_clock::now() - sent < kPrompt) {
        ASSERT_TRUE(trickler.send("x\n"));
        test::wait_until(has_real, 100ms);
    }
    ASSERT_TRUE(has_real()) << "the real scanner's code did not come within " << kPrompt.count() << " s";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kPrompt);
    // Every peer was taken; only the silent ones made room at the cap.
    ASSERT_TRUE(test::wait_until([&] { return accepted(capture) == kSilentPeers + 2; }));
    EXPECT_EQ(capture.count("closed for a new connection"), kSilentPeers + 2 - kMaxScannerConnections);
    // The trickler's lines were codes like any other, and it is still read.
    ASSERT_TRUE(trickler.send("x-last\n"));
    ASSERT_TRUE(test::wait_until([&] { return running.codes().back() == "x-last"; }));
    for (const std::string& code : running.codes()) EXPECT_TRUE(code == "REAL-1" || code.starts_with("x")) << code;
    ASSERT_TRUE(real.send("REAL-2\n"));
    ASSERT_TRUE(test::wait_until([&] { return running.codes().back() == "REAL-2"; }));
}

TEST(NetworkScannerServer, AtTheCapANewConnectionReplacesTheOneSilentLongest) {
    log::Capture capture;
    Running running(ScannerListenerKind::tcp_server, "0");
    ASSERT_TRUE(test::wait_until([&] { return running.listener().bound_port() != 0; }));
    const std::uint16_t port = running.listener().bound_port();

    // Each taken before the next connects, so their order is known.
    std::vector<test::RawConnection> open;
    for (std::size_t i = 0; i < kMaxScannerConnections; ++i) {
        open.emplace_back(port);
        ASSERT_TRUE(test::wait_until([&] { return accepted(capture) == i + 1; }));
    }
    // The oldest connection scans, so the next oldest is the one silent
    // the longest; a half line does not count as speaking.
    ASSERT_TRUE(open[0].send("FIRST\n"));
    ASSERT_TRUE(running.has_codes(1));
    ASSERT_TRUE(open[1].send("half"));

    test::RawConnection newcomer(port);
    ASSERT_TRUE(newcomer.send("NEW\n"));
    ASSERT_TRUE(running.has_codes(2));
    EXPECT_TRUE(open[1].closed_within(5s));
    EXPECT_EQ(capture.count("closed for a new connection"), 1u);
    EXPECT_TRUE(capture.contains("had sent no whole line for "));
    // Every other connection is still read.
    for (std::size_t i = 0; i < open.size(); ++i) {
        if (i == 1) continue;
        ASSERT_TRUE(open[i].send("C-" + std::to_string(i) + "\n")) << i;
    }
    ASSERT_TRUE(test::wait_until([&] { return running.codes().size() == 2 + open.size() - 1; }));
    EXPECT_EQ(running.codes()[1], "NEW");

    // One that left frees its place: the next connection replaces nobody.
    open.pop_back();
    ASSERT_TRUE(test::wait_until([&] { return capture.contains("Network barcode scanner client disconnected"); }));
    test::RawConnection next(port);
    ASSERT_TRUE(next.send("NEXT\n"));
    ASSERT_TRUE(test::wait_until([&] { return running.codes().back() == "NEXT"; }));
    EXPECT_EQ(capture.count("closed for a new connection"), 1u);
    EXPECT_FALSE(open[2].closed_within(50ms));
}

// A scanner that stays connected is silent between its scans. Sixteen peers
// that connect after its last scan and never scan fill the cap; each new one
// replaces the oldest of those, never the scanner, whose next code comes at
// once (read as it arrives, waiting on no timer).
TEST(NetworkScannerServer, AScannerSilentBetweenScansOutlastsPeersThatNeverScanned) {
    constexpr auto kAtOnce = 1s;
    log::Capture capture;
    Running running(ScannerListenerKind::tcp_server, "0");
    ASSERT_TRUE(test::wait_until([&] { return running.listener().bound_port() != 0; }));
    const std::uint16_t port = running.listener().bound_port();

    test::RawConnection scanner(port);
    ASSERT_TRUE(scanner.send("SCAN-1\n"));
    ASSERT_TRUE(running.has_codes(1));
    std::vector<test::RawConnection> silent;
    for (std::size_t i = 0; i < kMaxScannerConnections; ++i) {
        silent.emplace_back(port);
        ASSERT_TRUE(test::wait_until([&] { return accepted(capture) == i + 2; }));
    }
    // The cap was met once: the first silent peer made room, the scanner
    // was kept.
    ASSERT_TRUE(test::wait_until([&] { return capture.count("closed for a new connection") == 1u; }));
    EXPECT_TRUE(capture.contains("and never scanned, the oldest such of the 16 open"));
    EXPECT_TRUE(silent.front().closed_within(5s));
    EXPECT_FALSE(scanner.closed_within(50ms));

    const auto written = std::chrono::steady_clock::now();
    ASSERT_TRUE(scanner.send("SCAN-2\n"));
    const auto delivered = [&] { return running.codes().size() == 2; };
    ASSERT_TRUE(test::wait_until(delivered, 30s));
    const auto took = std::chrono::steady_clock::now() - written;
    EXPECT_EQ(running.codes(), (std::vector<std::string>{"SCAN-1", "SCAN-2"}));
    EXPECT_LT(took, kAtOnce) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(capture.count("closed for a new connection"), 1u);

    // Once every connection has scanned, the one silent the longest goes.
    for (std::size_t i = 1; i < silent.size(); ++i) {
        ASSERT_TRUE(silent[i].send("P-" + std::to_string(i) + "\n")) << i;
        ASSERT_TRUE(running.has_codes(2 + i)) << i;
    }
    test::RawConnection newcomer(port);
    ASSERT_TRUE(test::wait_until([&] { return capture.count("closed for a new connection") == 2u; }));
    EXPECT_TRUE(capture.contains("the longest (each has scanned) of the 16 open"));
    EXPECT_TRUE(scanner.closed_within(5s));
    ASSERT_TRUE(silent[1].send("P-again\n"));
    ASSERT_TRUE(test::wait_until([&] { return running.codes().back() == "P-again"; }));
}

TEST(NetworkScannerServer, DropsAConnectionThatSendsBrokenUtf8AndDropsOverlongLines) {
    log::Capture capture;
    Running running(ScannerListenerKind::tcp_server, ":0");
    ASSERT_TRUE(test::wait_until([&] { return running.listener().bound_port() != 0; }));
    const std::uint16_t port = running.listener().bound_port();

    test::RawConnection bad(port);
    ASSERT_TRUE(bad.send("OK-1\n\xC3\x28\nNEVER\n"));
    EXPECT_TRUE(bad.closed_within(10s));
    EXPECT_TRUE(test::wait_until([&] {
        return capture.contains("Error reading from network barcode client: stream did not contain valid UTF-8");
    }));

    test::RawConnection next(port);
    ASSERT_TRUE(next.send(std::string(kScanLineLimit + 1, '9') + "\nOK-2\n"));
    ASSERT_TRUE(running.has_codes(2));
    EXPECT_EQ(running.codes(), (std::vector<std::string>{"OK-1", "OK-2"}));
    // The warning for the dropped line follows the codes read with it.
    EXPECT_TRUE(test::wait_until([&] { return capture.contains("line longer than 4096 bytes dropped"); }));
}

TEST(NetworkScannerServer, StopsWithin300MsAndFreesItsPortForTheNextListener) {
    const std::uint16_t port = test::free_tcp_port();
    auto first = std::make_unique<Running>(ScannerListenerKind::tcp_server, std::to_string(port));
    ASSERT_TRUE(test::wait_until([&] { return first->listener().bound_port() == port; }));
    // Stopped while a scanner is connected and idle.
    test::RawConnection idle(port);
    ASSERT_TRUE(idle.send("1\n"));
    ASSERT_TRUE(first->has_codes(1));
    EXPECT_LT(first->stop_and_time(), kPromptStop);
    EXPECT_TRUE(idle.closed_within(1s));
    EXPECT_FALSE(test::accepts_connections(port));
    first.reset();

    Running again(ScannerListenerKind::tcp_server, std::to_string(port));
    ASSERT_TRUE(test::wait_until([&] { return again.listener().bound_port() == port; }));
    test::RawConnection scanner(port);
    ASSERT_TRUE(scanner.send("AGAIN\n"));
    ASSERT_TRUE(again.has_codes(1));
}

TEST(NetworkScannerServer, APortThatCannotBeBoundEndsTheListenerWithTheReason) {
    Running holder(ScannerListenerKind::tcp_server, "0");
    ASSERT_TRUE(test::wait_until([&] { return holder.listener().bound_port() != 0; }));
    const std::string taken = std::to_string(holder.listener().bound_port());
    struct Case {
        std::string address;
        std::string line;
    };
    const Case cases[] = {
        {taken, "Failed to bind TCP listener on 0.0.0.0:" + taken + ": Address already in use"},
        {"", "Failed to bind TCP listener on 0.0.0.0:: invalid socket address"},
        {"70000", "Failed to bind TCP listener on 0.0.0.0:70000: invalid socket address"},
        {"::9000", "Failed to bind TCP listener on 0.0.0.0::9000: invalid socket address"},
    };
    for (const auto& c : cases) {
        log::Capture capture;
        Running running(ScannerListenerKind::tcp_server, c.address);
        EXPECT_TRUE(test::wait_until([&] { return running.ended(); })) << c.address;
        EXPECT_TRUE(capture.contains(c.line)) << c.address;
    }
    EXPECT_FALSE(holder.ended());
}

TEST(NetworkScannerClient, ConnectsReadsAndConnectsAgainWhenDropped) {
    test::ListeningScanner scanner;
    log::Capture capture;
    Running running(ScannerListenerKind::tcp_client, scanner.address());
    ASSERT_TRUE(scanner.accept_within(10s));
    EXPECT_TRUE(test::wait_until(
        [&] { return capture.contains("Connected to network barcode scanner at " + scanner.address()); }));
    ASSERT_TRUE(scanner.send("C-1\r\n"));
    ASSERT_TRUE(running.has_codes(1));

    // The scanner hangs up: the listener comes back.
    scanner.drop();
    ASSERT_TRUE(scanner.accept_within(kConnectRetryPause + 10s));
    EXPECT_TRUE(capture.contains("Network barcode scanner connection closed by server"));
    ASSERT_TRUE(scanner.send("C-2\n"));
    ASSERT_TRUE(running.has_codes(2));

    // Broken UTF-8: the listener drops the connection and comes back.
    ASSERT_TRUE(scanner.send("\xFF\n"));
    EXPECT_TRUE(scanner.closed_within(10s));
    EXPECT_TRUE(capture.contains("Error reading TCP network scanner: stream did not contain valid UTF-8"));
    ASSERT_TRUE(scanner.accept_within(kConnectRetryPause + 10s));
    ASSERT_TRUE(scanner.send("C-3\n"));
    ASSERT_TRUE(running.has_codes(3));
    EXPECT_EQ(running.codes(), (std::vector<std::string>{"C-1", "C-2", "C-3"}));
    EXPECT_EQ(scanner.accepted(), 3);
    EXPECT_LT(running.stop_and_time(), kPromptStop);
}

TEST(NetworkScannerClient, AScannerThatHangsUpAtOnceIsDialledOnlyEveryFewSecondsAndLoggedOnce) {
    test::ListeningScanner scanner;
    log::Capture capture;
    Running running(ScannerListenerKind::tcp_client, scanner.address());
    // It hangs up on every dial for a little over two pauses: dials at 0,
    // 5 and 10 s at the most (a loaded machine only makes fewer).
    const auto window = 2 * kConnectRetryPause + 1s;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < window) {
        if (scanner.accept_within(200ms)) scanner.drop();
    }
    EXPECT_GE(scanner.accepted(), 2);
    EXPECT_LE(scanner.accepted(), 3);
    // One line for the minute, however often it hung up in it.
    EXPECT_EQ(capture.count("Network barcode scanner connection closed by server"), 1u);
    EXPECT_EQ(capture.count("Connected to network barcode scanner at " + scanner.address()), 1u);
    EXPECT_LT(running.stop_and_time(), kPromptStop);
}

TEST(NetworkScannerClient, ASwitchedOffScannerIsRetriedAndTheWaitDoesNotHoldUpAStop) {
    const std::uint16_t port = test::free_tcp_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    log::Capture capture;
    Running running(ScannerListenerKind::tcp_client, address);
    ASSERT_TRUE(test::wait_until(
        [&] { return capture.contains("Failed to connect to network barcode scanner at " + address + ": "); }));
    EXPECT_TRUE(capture.contains(". Retrying..."));
    EXPECT_LT(running.stop_and_time(), kPromptStop);

    log::Capture no_port;
    Running unusable(ScannerListenerKind::tcp_client, "scanner-without-port");
    ASSERT_TRUE(test::wait_until([&] {
        return no_port.contains(
            "Failed to connect to network barcode scanner at scanner-without-port: invalid socket address. "
            "Retrying...");
    }));
}

TEST(ScannerListener, AStopBeforeTheRunEndsItAtOnceWithNothingOpened) {
    const std::uint16_t port = test::free_tcp_port();
    ScannerListener listener(ScannerListenerKind::tcp_server, std::to_string(port), nullptr);
    listener.stop();
    listener.run();
    EXPECT_EQ(listener.bound_port(), 0);
    EXPECT_FALSE(test::accepts_connections(port));
}

}  // namespace
}  // namespace plivon::drivers
