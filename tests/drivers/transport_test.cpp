// The printer transport: the network send to loopback printers with its
// limits and texts, the spooler steps against a recording fake, and the
// Bluetooth LE steps against a scripted central.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drivers/ble.hpp"
#include "drivers/devices.hpp"
#include "drivers/spooler.hpp"
#include "drivers/transport.hpp"
#include "support/loopback_printer.hpp"

namespace plivon::drivers {
namespace {

using test::closed_port;
using test::LoopbackPrinter;
using test::printer_of;

TEST(PrinterAddress, PortParseTable) {
    const struct {
        const char* address;
        const char* host;
        std::uint16_t port;
    } cases[] = {
        {"192.168.1.50", "192.168.1.50", 9100},
        {"192.168.1.50:9101", "192.168.1.50", 9101},
        {"192.168.1.50:abc", "192.168.1.50", 9100},
        {"192.168.1.50:", "192.168.1.50", 9100},
        {"192.168.1.50:-5", "192.168.1.50", 9100},
        {"192.168.1.50:70000", "192.168.1.50", 9100},
        {"192.168.1.50:+", "192.168.1.50", 9100},
        {"192.168.1.50:+9101", "192.168.1.50", 9101},
        {"host:9102:extra", "host", 9102},
        {"host:65535", "host", 65535},
        {"host:65536", "host", 9100},
        {" host : 91", " host ", 9100},
        {"", "", 9100},
    };
    for (const auto& c : cases) {
        const PrinterAddress a = split_printer_address(c.address);
        EXPECT_EQ(a.host, c.host) << c.address;
        EXPECT_EQ(a.port, c.port) << c.address;
    }
}

TEST(NetworkTransport, BytesArriveUnchangedAndEmptyBuffersConnect) {
    LoopbackPrinter printer;
    std::string bytes;
    for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 7));
    ASSERT_TRUE(send_to_printer(printer_of("network", printer.address()), bytes, "Test print"));
    ASSERT_TRUE(send_to_printer(printer_of("network", printer.address()), "", "Test print"));
    auto jobs = printer.wait_jobs(2);
    ASSERT_EQ(jobs.size(), 2u);
    std::sort(jobs.begin(), jobs.end());
    EXPECT_EQ(jobs[0], "");
    EXPECT_EQ(jobs[1], bytes);
}

TEST(NetworkTransport, FailureTexts) {
    const std::uint16_t port = closed_port();
    auto refused = send_to_network_printer("127.0.0.1:" + std::to_string(port), "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Connection failed: Connection refused");

    for (const char* type : {"Network", "USB", "Bluetooth", "serial", ""}) {
        auto r = send_to_printer(printer_of(type, "127.0.0.1"), "x", "Test print");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Unsupported connection type: " + std::string(type));
    }
}

TEST(NetworkTransport, PrinterThatNeverReadsEndsAtTheWriteLimit) {
    LoopbackPrinter stuck("127.0.0.1", 0, /*read=*/false);
    const std::string big(std::size_t{64} * 1024 * 1024, 'x');
    const auto started = std::chrono::steady_clock::now();
    auto r = send_to_network_printer(stuck.address(), big,
                                     NetworkLimits{std::chrono::milliseconds(5000), std::chrono::milliseconds(400)});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Write timeout to " + stuck.address() +
                             " \u2014 the printer accepted the connection but stopped reading");
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(NetworkTransport, ConnectLimitCoversAHostThatNeverAnswers) {
    // A listener whose accept queue is full drops further connection
    // requests, so the connection attempt never completes.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int rc = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == EAGAIN) << std::strerror(errno);
        fillers.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = send_to_network_printer(address, "x",
                                     NetworkLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
    for (int c : fillers) ::close(c);
    ::close(fd);
    ASSERT_FALSE(r);
    if (r.error().rfind("Connection timeout to ", 0) != 0) {
        GTEST_SKIP() << "this kernel completed the handshake of a full accept queue: " << r.error();
    }
    EXPECT_EQ(r.error(), "Connection timeout to " + address);
}

// --- spooler ----------------------------------------------------------------

// Records every spooler call and fails the one it is told to.
class RecordingSpooler final : public Spooler {
public:
    std::vector<std::string> calls;
    std::string written;
    std::string fail_at;          // "open", "start_doc", "start_page", "write"
    bool stall = false;           // write takes no byte
    std::uint32_t max_write = 0;  // 0: take everything
    SpoolerError error{std::uint32_t{1801}};

    class Job final : public SpoolerJob {
    public:
        explicit Job(RecordingSpooler& s) : s_(s) {}
        std::optional<SpoolerError> start_doc(std::string_view name, std::string_view type) override {
            s_.calls.push_back("start_doc " + std::string(name) + " " + std::string(type));
            return fail("start_doc");
        }
        std::optional<SpoolerError> start_page() override {
            s_.calls.push_back("start_page");
            return fail("start_page");
        }
        std::optional<SpoolerError> write(std::string_view data, std::uint32_t& written) override {
            s_.calls.push_back("write " + std::to_string(data.size()));
            if (auto e = fail("write")) return e;
            written = s_.stall ? 0
                               : static_cast<std::uint32_t>(
                                     s_.max_write ? std::min<std::size_t>(s_.max_write, data.size()) : data.size());
            s_.written.append(data.substr(0, written));
            return std::nullopt;
        }
        void end_page() override { s_.calls.push_back("end_page"); }
        void end_doc() override { s_.calls.push_back("end_doc"); }
        void close() override { s_.calls.push_back("close"); }

    private:
        std::optional<SpoolerError> fail(const std::string& step) {
            if (s_.fail_at == step) return s_.error;
            return std::nullopt;
        }
        RecordingSpooler& s_;
    };

    std::expected<std::unique_ptr<SpoolerJob>, SpoolerError> open_printer(const std::string& name) override {
        calls.push_back("open " + name);
        if (fail_at == "open") return std::unexpected(error);
        return std::make_unique<Job>(*this);
    }
    std::expected<std::vector<std::string>, std::string> queue_names() override { return std::vector<std::string>{}; }
};

TEST(SpoolerTransport, StepsInOrderWithCleanUpOnEachFailure) {
    const struct {
        std::string fail_at;
        std::string error;
        std::vector<std::string> calls;
    } cases[] = {
        {"",
         "",
         {"open  Kitchen ", "start_doc Receipt B-1 RAW", "start_page", "write 5", "end_page", "end_doc", "close"}},
        {"open",
         "OpenPrinter failed: Invalid Printer Name (error 1801). The printer name is not recognized by Windows.",
         {"open  Kitchen "}},
        {"start_doc",
         "StartDocPrinter failed: Invalid Printer Name (error 1801). The printer name is not recognized by Windows.",
         {"open  Kitchen ", "start_doc Receipt B-1 RAW", "close"}},
        {"start_page",
         "StartPagePrinter failed: Invalid Printer Name (error 1801). The printer name is not recognized by Windows.",
         {"open  Kitchen ", "start_doc Receipt B-1 RAW", "start_page", "end_doc", "close"}},
        {"write",
         "WritePrinter failed: Invalid Printer Name (error 1801). The printer name is not recognized by Windows.",
         {"open  Kitchen ", "start_doc Receipt B-1 RAW", "start_page", "write 5", "end_page", "end_doc", "close"}},
    };
    for (const auto& c : cases) {
        RecordingSpooler spooler;
        spooler.fail_at = c.fail_at;
        auto r = send_to_spooler_printer(spooler, " Kitchen ", "HELLO", "Receipt B-1");
        EXPECT_EQ(spooler.calls, c.calls) << c.fail_at;
        if (c.error.empty()) {
            EXPECT_TRUE(r);
            EXPECT_EQ(spooler.written, "HELLO");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(SpoolerTransport, BlankNamesPartialWritesAndStalls) {
    RecordingSpooler spooler;
    for (const char* name : {"", "  \t ", "\u3000 \u00A0"}) {
        auto blank = send_to_spooler_printer(spooler, name, "x", "Test print");
        ASSERT_FALSE(blank);
        EXPECT_EQ(blank.error(), "Printer address (spooler name) is empty");
    }
    EXPECT_TRUE(spooler.calls.empty());

    RecordingSpooler partial;
    partial.max_write = 4;
    ASSERT_TRUE(send_to_spooler_printer(partial, "Q", "0123456789", "Test print"));
    EXPECT_EQ(partial.written, "0123456789");
    EXPECT_EQ(
        std::count_if(partial.calls.begin(), partial.calls.end(), [](auto& c) { return c.rfind("write", 0) == 0; }), 3);

    RecordingSpooler stalled;
    stalled.stall = true;
    auto r = send_to_spooler_printer(stalled, "Q", "0123456789", "Test print");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "bulk write stalled after 0 of 10 bytes \u2014 the printer stopped accepting data");
    EXPECT_EQ(stalled.calls.back(), "close");

    // A title with nothing printable still names the job.
    RecordingSpooler empty;
    ASSERT_TRUE(send_to_spooler_printer(empty, "Q", "", "\x1B\u20B9"));
    EXPECT_EQ(empty.calls, (std::vector<std::string>{"open Q", "start_doc Print job RAW", "start_page", "end_page",
                                                     "end_doc", "close"}));

    RecordingSpooler cups_words;
    cups_words.fail_at = "open";
    cups_words.error = SpoolerError{std::string("CUPS open queue 'Q': The printer or class does not exist.")};
    auto words = send_to_spooler_printer(cups_words, "Q", "x", "Test print");
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error(), "OpenPrinter failed: CUPS open queue 'Q': The printer or class does not exist.");
}

TEST(SpoolerTransport, ErrorTexts) {
    EXPECT_EQ(spooler_error_text(5),
              "Access Denied (error 5). Please run the app as Administrator or check printer permissions.");
    EXPECT_EQ(spooler_error_text(1801),
              "Invalid Printer Name (error 1801). The printer name is not recognized by Windows.");
    EXPECT_EQ(spooler_error_text(1905),
              "Printer Deleted or Offline (error 1905). The selected printer has been deleted, disconnected, or is "
              "offline in Windows. Please check your physical connections and Windows printer settings.");
    EXPECT_EQ(spooler_error_text(2), "Windows system error 2");
    EXPECT_EQ(spooler_error_text(0), "Windows system error 0");
}

TEST(SpoolerTransport, UsbPrintersUseTheConfiguredSpooler) {
    auto spooler = std::make_shared<RecordingSpooler>();
    {
        std::lock_guard lock(printer_devices().config_mutex);
        printer_devices().spooler = spooler;
    }
    EXPECT_TRUE(send_to_printer(printer_of("usb", "Receipt Q"), "abc", "Labels"));
    {
        std::lock_guard lock(printer_devices().config_mutex);
        printer_devices().spooler.reset();
    }
    EXPECT_EQ(spooler->written, "abc");
    EXPECT_EQ(spooler->calls.front(), "open Receipt Q");
    EXPECT_EQ(spooler->calls.at(1), "start_doc Labels RAW");
}

// --- Bluetooth LE --------------------------------------------------------------

struct ScriptedPeripheral final : BlePeripheral {
    std::array<std::uint8_t, 6> addr{};
    bool connected = false;
    int connects = 0, discoveries = 0;
    std::vector<GattService> known;
    std::vector<GattService> discovered;
    std::vector<std::pair<std::string, std::pair<std::size_t, bool>>> writes;  // uuid, (size, with response)

    std::array<std::uint8_t, 6> address() const override { return addr; }
    std::expected<bool, std::string> is_connected() override { return connected; }
    std::expected<void, std::string> connect() override {
        ++connects;
        connected = true;
        return {};
    }
    std::expected<void, std::string> discover_services() override {
        ++discoveries;
        known = discovered;
        return {};
    }
    std::vector<GattService> services() override { return known; }
    std::expected<std::optional<std::string>, std::string> advertised_name() override { return std::nullopt; }
    std::expected<void, std::string> write(const GattCharacteristic& c, std::string_view bytes,
                                           bool with_response) override {
        writes.push_back({c.uuid, {bytes.size(), with_response}});
        return {};
    }
};

struct ScriptedAdapter final : BleAdapter {
    std::vector<std::shared_ptr<BlePeripheral>> seen;
    int scans = 0;
    std::expected<void, std::string> start_scan() override {
        ++scans;
        return {};
    }
    void stop_scan() override {}
    std::expected<std::vector<std::shared_ptr<BlePeripheral>>, std::string> peripherals() override { return seen; }
};

struct ScriptedCentral final : BleCentral {
    std::vector<std::shared_ptr<BleAdapter>> list;
    std::expected<std::vector<std::shared_ptr<BleAdapter>>, std::string> adapters() override { return list; }
};

TEST(BleTransport, CharacteristicChoiceAndSlices) {
    ScriptedPeripheral p;
    p.discovered = {{"0000ff00-0000-1000-8000-00805f9b34fb",
                     {{"0000ff03-0000-1000-8000-00805f9b34fb", 0x02, "read-only"},
                      {"0000ff02-0000-1000-8000-00805f9b34fb", 0x08 | 0x04, "both"}}},
                    {"0000aa00-0000-1000-8000-00805f9b34fb",
                     {{"0000aa01-0000-1000-8000-00805f9b34fb", 0x10, "notify"}}}};
    ASSERT_TRUE(write_ble_chunks(p, std::string(301, 'x')));
    EXPECT_EQ(p.discoveries, 1);  // no services known yet: discovered again first
    ASSERT_EQ(p.writes.size(), 3u);
    EXPECT_EQ(p.writes[0].first, "0000ff02-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(p.writes[0].second, std::make_pair(std::size_t{150}, false));
    EXPECT_EQ(p.writes[1].second.first, 150u);
    EXPECT_EQ(p.writes[2].second.first, 1u);

    ScriptedPeripheral with_response;
    with_response.known = {{"1", {{"b", 0x08, ""}, {"a", 0x02, ""}}}};
    ASSERT_TRUE(write_ble_chunks(with_response, ""));
    ASSERT_TRUE(write_ble_chunks(with_response, "abc"));
    ASSERT_EQ(with_response.writes.size(), 1u);
    EXPECT_EQ(with_response.writes[0].second, std::make_pair(std::size_t{3}, true));

    ScriptedPeripheral none;
    none.known = {{"1", {{"a", 0x02 | 0x10, ""}}}};
    auto r = write_ble_chunks(none, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "BLE: no writable characteristic found");
}

TEST(BleTransport, ScanMatchConnectThenFastPath) {
    auto printer = std::make_shared<ScriptedPeripheral>();
    printer->addr = {0xAA, 0xBB, 0xCC, 0x0D, 0x0E, 0x0F};
    printer->discovered = {{"s", {{"c", 0x04, ""}}}};
    auto other = std::make_shared<ScriptedPeripheral>();
    other->addr = {1, 2, 3, 4, 5, 6};
    auto adapter = std::make_shared<ScriptedAdapter>();
    adapter->seen = {other, printer};
    auto central = std::make_shared<ScriptedCentral>();
    central->list = {adapter};
    PrinterDevices& devices = printer_devices();
    {
        std::lock_guard lock(devices.config_mutex);
        devices.ble_factory = [central]() -> std::expected<std::shared_ptr<BleCentral>, std::string> {
            return central;
        };
        devices.ble_scan_wait = std::chrono::milliseconds(1);
    }
    {
        std::lock_guard lock(devices.ble_manager);
        devices.ble_central.reset();
    }
    ASSERT_TRUE(send_to_printer(printer_of("bluetooth", "aa:bb:cc:0d:0e:0f"), "one", "Test print"));
    EXPECT_EQ(adapter->scans, 1);
    EXPECT_EQ(printer->connects, 1);
    ASSERT_TRUE(send_to_printer(printer_of("bluetooth", "AA:BB:CC:0D:0E:0F"), "two", "Test print"));
    EXPECT_EQ(adapter->scans, 1);  // still connected: no scan
    EXPECT_EQ(printer->writes.size(), 2u);

    auto missing = send_to_printer(printer_of("bluetooth", "AA-BB-CC-0D-0E-0F"), "x", "Test print");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "BLE printer not found: AA-BB-CC-0D-0E-0F");

    central->list.clear();
    {
        std::lock_guard lock(devices.ble_connections);
        devices.connected.clear();
    }
    auto no_adapter = send_to_printer(printer_of("bluetooth", "aa:bb:cc:0d:0e:0f"), "x", "Test print");
    ASSERT_FALSE(no_adapter);
    EXPECT_EQ(no_adapter.error(), "No BLE adapters found");
    {
        std::lock_guard lock(devices.config_mutex);
        devices.ble_factory = nullptr;
        devices.ble_scan_wait = std::chrono::milliseconds(4000);
    }
    std::lock_guard lock(devices.ble_manager);
    devices.ble_central.reset();
}

}  // namespace
}  // namespace plivon::drivers
