// Bluetooth LE printers against a private D-Bus daemon with the BlueZ mock:
// the scan, the address match, the connection, the choice of characteristic
// and the 150-byte slices must all show on the mock.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drivers/bluez.hpp"
#include "drivers/devices.hpp"
#include "drivers/discovery.hpp"
#include "drivers/printer.hpp"
#include "drivers/transport.hpp"
#include "support/command_output.hpp"
#include "support/loopback_printer.hpp"
#include "support/temp_dir.hpp"

namespace plivon::drivers {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
const std::string kScript = std::string(PLIVON_SOURCE_DIR) + "/tests/drivers/ble_mock.py";

using test::run_capture;

class PrivateBluez : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kDbusDaemon) ||
            run_capture(std::string(kPython) + " -c 'import dbusmock, dbus; print(1)' 2>/dev/null") != "1\n") {
            GTEST_SKIP() << "no private D-Bus with a BlueZ mock on this machine (needs " << kDbusDaemon << " and "
                         << kPython << " with python3-dbusmock; scripts/install-deps.sh installs them)";
        }
        address_ = "unix:path=" + (dir_.path() / "bus").string();
        daemon_ = test::spawn_process({kDbusDaemon, "--session", "--nofork", "--address=" + address_});
        ASSERT_GT(daemon_, 0);
        for (int i = 0; i < 50 && !std::filesystem::exists(dir_.path() / "bus"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The mock logs every call on its standard output; keep the test output clean.
        mock_ = test::spawn_process({"/bin/sh", "-c",
                                     std::string("exec ") + kPython + " -m dbusmock --template bluez5 >/dev/null 2>&1"},
                                    {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
        ASSERT_GT(mock_, 0);
        std::string ready;
        for (int i = 0; i < 50 && ready != "ready\n"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ready = run_capture(std::string(kPython) + " " + kScript + " '" + address_ + "' setup 2>/dev/null");
        }
        ASSERT_EQ(ready, "ready\n") << "the BlueZ mock did not come up";
        PrinterDevices& devices = printer_devices();
        std::lock_guard lock(devices.config_mutex);
        const std::string address = address_;
        devices.ble_factory = [address] { return make_bluez_central(address); };
        devices.ble_scan_wait = std::chrono::milliseconds(50);
        devices.discovery_scan_wait = std::chrono::milliseconds(50);
    }

    void TearDown() override {
        PrinterDevices& devices = printer_devices();
        {
            std::lock_guard lock(devices.config_mutex);
            devices.ble_factory = nullptr;
            devices.ble_scan_wait = std::chrono::milliseconds(4000);
            devices.discovery_scan_wait = std::chrono::milliseconds(3000);
        }
        {
            std::lock_guard lock(devices.ble_manager);
            devices.ble_central.reset();
        }
        {
            std::lock_guard lock(devices.ble_connections);
            devices.connected.clear();
        }
        test::stop_process(mock_);
        test::stop_process(daemon_);
    }

    nlohmann::json writes() {
        return nlohmann::json::parse(run_capture(std::string(kPython) + " " + kScript + " '" + address_ + "' writes"));
    }

    static OutletPrinter ble_printer(const std::string& address) { return test::printer_of("bluetooth", address); }

    test::TempDir dir_;
    std::string address_;
    pid_t daemon_ = -1;
    pid_t mock_ = -1;
};

TEST_F(PrivateBluez, ScanConnectChooseAndWriteSlices) {
    std::string bytes;
    for (int i = 0; i < 301; ++i) bytes.push_back(static_cast<char>(i));
    auto sent = send_to_printer(ble_printer("aa:bb:cc:0d:0e:0f"), bytes);
    ASSERT_TRUE(sent) << sent.error();
    auto w = writes();
    EXPECT_TRUE(w["char0011"].empty());
    EXPECT_TRUE(w["char0021"].empty());
    ASSERT_EQ(w["char0013"].size(), 3u) << w.dump();
    std::string hex;
    for (auto c : bytes) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
        hex += b;
    }
    EXPECT_EQ(w["char0013"][0][0], hex.substr(0, 300));
    EXPECT_EQ(w["char0013"][1][0], hex.substr(300, 300));
    EXPECT_EQ(w["char0013"][2][0], hex.substr(600));
    EXPECT_EQ(w["char0013"][0][1], "command");

    // Still connected: the second send goes straight to the writes.
    ASSERT_TRUE(send_to_printer(ble_printer("AA:BB:CC:0D:0E:0F"), "xyz"));
    EXPECT_EQ(writes()["char0013"].size(), 4u);

    auto missing = send_to_printer(ble_printer("AA:BB:CC:00:00:01"), "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "BLE printer not found: AA:BB:CC:00:00:01");
}

TEST_F(PrivateBluez, DiscoveryListsEveryDevice) {
    auto found = discover_bluetooth_printers();
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 2u);
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& d : *found) seen.emplace_back(d.address, d.name);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen[0], std::make_pair(std::string("11:22:33:44:55:66"), std::string("Headphones")));
    EXPECT_EQ(seen[1], std::make_pair(std::string("AA:BB:CC:0D:0E:0F"), std::string("Receipt BLE")));
}

}  // namespace
}  // namespace plivon::drivers
