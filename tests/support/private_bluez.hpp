#pragma once
// A private D-Bus daemon with python3-dbusmock's BlueZ template, run for one
// test, with the devices of tests/drivers/ble_mock.py (among them the BLE
// printer AA:BB:CC:0D:0E:0F). While it runs, the Bluetooth transport talks
// to it, with short scans.
//
//   test::PrivateBluez bluez;
//   if (!bluez.skip_reason().empty()) GTEST_SKIP() << bluez.skip_reason();
//   ASSERT_TRUE(bluez.start());
//   ... bluez.writes()["char0013"] ...

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "drivers/bluez.hpp"
#include "drivers/devices.hpp"
#include "support/command_output.hpp"
#include "support/loopback_printer.hpp"
#include "support/temp_dir.hpp"

namespace plivon::test {

class PrivateBluez {
public:
    static constexpr const char* kPython = "/usr/bin/python3";
    static constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

    PrivateBluez() = default;
    PrivateBluez(const PrivateBluez&) = delete;
    PrivateBluez& operator=(const PrivateBluez&) = delete;
    ~PrivateBluez() {
        drivers::PrinterDevices& devices = drivers::printer_devices();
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
        stop_process(mock_);
        stop_process(daemon_);
    }

    // Why the mock cannot run on this machine; empty when it can.
    static std::string skip_reason() {
        if (std::filesystem::exists(kDbusDaemon) &&
            run_capture(std::string(kPython) + " -c 'import dbusmock, dbus; print(1)' 2>/dev/null") == "1\n") {
            return {};
        }
        return std::string("no private D-Bus with a BlueZ mock on this machine (needs ") + kDbusDaemon + " and " +
               kPython + " with python3-dbusmock; scripts/install-deps.sh installs them)";
    }

    // Starts the bus and the mock and points the transport at them; false
    // when either did not come up.
    bool start() {
        address_ = "unix:path=" + (dir_.path() / "bus").string();
        daemon_ = spawn_process({kDbusDaemon, "--session", "--nofork", "--address=" + address_});
        if (daemon_ <= 0) return false;
        for (int i = 0; i < 600 && !std::filesystem::exists(dir_.path() / "bus"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The mock logs every call on its standard output; keep the test output clean.
        mock_ = spawn_process({"/bin/sh", "-c",
                               std::string("exec ") + kPython + " -m dbusmock --template bluez5 >/dev/null 2>&1"},
                              {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
        if (mock_ <= 0) return false;
        std::string ready;
        for (int i = 0; i < 300 && ready != "ready\n"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ready = script("setup 2>/dev/null");
        }
        if (ready != "ready\n") return false;
        drivers::PrinterDevices& devices = drivers::printer_devices();
        std::lock_guard lock(devices.config_mutex);
        const std::string address = address_;
        devices.ble_factory = [address] { return drivers::make_bluez_central(address); };
        devices.ble_scan_wait = std::chrono::milliseconds(50);
        devices.discovery_scan_wait = std::chrono::milliseconds(50);
        return true;
    }

    // Every write the mock's characteristics took, by characteristic.
    nlohmann::json writes() const { return nlohmann::json::parse(script("writes")); }

private:
    std::string script(const std::string& args) const {
        return run_capture(std::string(kPython) + " " + PLIVON_SOURCE_DIR + "/tests/drivers/ble_mock.py '" + address_ +
                           "' " + args);
    }

    TempDir dir_;
    std::string address_;
    pid_t daemon_ = -1;
    pid_t mock_ = -1;
};

}  // namespace plivon::test
