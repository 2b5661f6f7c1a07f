// The barcode scanner listeners of the real server: the start (by the
// desktop command and at start-up) that gives each active serial or network
// scanner of the selected outlet its listener, each code as the live event
// "barcode-scanned", and the restart that stops the old listeners and frees
// their ports before the new ones open them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "areas/scanners/service.hpp"
#include "base/log.hpp"
#include "commands/dispatcher.hpp"
#include "runtime/app_state.hpp"
#include "runtime/live_events.hpp"
#include "support/raw_connection.hpp"
#include "support/scanner_devices.hpp"
#include "support/staff_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace plivon::staff_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Receiver = runtime::LiveEventChannel::Receiver;

// The next barcode event on the channel, skipping other events.
std::optional<runtime::LiveEvent> next_scan(Receiver& rx, std::chrono::milliseconds wait = 3s) {
    // The deadline is fixed once, so skipped events do not extend the wait: if another event
    // arrives after 1 s of the default 3 s, the next receive gets only the remaining 2 s.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        auto got = rx.recv_for(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        // A closed channel has nothing more to give, so the wait ends early; an event of another
        // kind goes round the loop again.
        if (std::holds_alternative<runtime::LiveEventChannel::Closed>(got)) return std::nullopt;
        if (auto* event = std::get_if<runtime::LiveEvent>(&got);
            event && event->kind == runtime::LiveEvent::Kind::barcode_scanned) {
            return *event;
        }
    }
    return std::nullopt;
}

// An absent event becomes a text that no JSON frame equals, so a comparison fails with a readable
// message instead of dereferencing an empty optional.
std::string frame_of(const std::optional<runtime::LiveEvent>& event) {
    return event ? event->frame() : std::string("<no event>");
}

bool restart_task_done(runtime::AppState& state) {
    // The list is kept in a local because both iterators below must come from the same container.
    auto active = state.tasks().active();
    return std::find(active.begin(), active.end(), "restart_barcode_listeners") == active.end();
}

// Runs the listeners inside a real server and drives them through the desktop command. Tests store
// scanner rows and select an outlet first, subscribe before any code is sent, and then call
// restart(), which applies the stored rows.
class ScannerListeners : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        seed().outlets({{.id = "out-1"}, {.id = "out-2", .name = "Second"}});
        // The start-up's own start has run (with no outlet selected), so it
        // cannot restart the listeners in the middle of a test.
        ASSERT_TRUE(test::wait_until([&] { return restart_task_done(*server_->state()); }));
        // Built on the server's shell, so the base SetUp must have created the server by now.
        dispatcher_ = std::make_unique<commands::Dispatcher>(server_->shell());
    }
    void TearDown() override {
        // The reverse of SetUp: the dispatcher is stopped and destroyed while the server whose
        // shell it was given still exists.
        dispatcher_->stop();
        dispatcher_.reset();
        ServerFixture::TearDown();
    }
    void select(const std::string& outlet) {
        run("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('selected_outlet_id', ?)", outlet);
    }
    std::string scanner(const std::string& type, const std::string& address, const std::string& outlet = "out-1",
                        bool active = true) {
        // Goes through the HTTP route, so the address passes the route's checks and the server
        // supplies the id. That id is the one seen in the listener registry and in the log.
        auto r = post("/barcode-scanners", json{{"outlet_id", outlet},
                                                {"name", type + " " + address},
                                                {"connection_type", type},
                                                {"address", address},
                                                {"active", active}}
                                               .dump());
        EXPECT_EQ(r.status, 201u) << r.body;
        return json::parse(r.body, nullptr, false).value("id", "");
    }
    // The desktop command, as the till calls it after changing a scanner.
    void restart() {
        // Shared ownership keeps the promise alive for a late answer if the wait below gives up
        // first, and it lets the callback be copied, which a promise held by value would not.
        auto answer = std::make_shared<std::promise<commands::Outcome>>();
        auto future = answer->get_future();
        ASSERT_TRUE(dispatcher_->dispatch({"restart_barcode_listeners", json::object()},
                                          [answer](commands::Outcome o) { answer->set_value(std::move(o)); }));
        // get() has no time limit, so this bounded wait must come first or a lost answer would
        // hang the test run.
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        const auto outcome = future.get();
        EXPECT_TRUE(outcome.ok) << outcome.json;
        EXPECT_EQ(outcome.json, "null");
    }
    Receiver subscribe() { return runtime::LiveEventChannel::subscribe(server_->state()->live_events); }
    // The ids come from the server, so creation order says nothing about their order. Comparing
    // with a sorted list means the registry must report its ids in ascending order.
    std::vector<std::string> sorted(std::vector<std::string> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::unique_ptr<commands::Dispatcher> dispatcher_;
};

TEST_F(ScannerListeners, EachActiveSerialOrNetworkScannerOfTheSelectedOutletIsReadAndItsCodesBecomeEvents) {
    test::PseudoTerminal port;
    test::ListeningScanner remote;
    const std::uint16_t listen_port = test::free_tcp_port();
    const std::uint16_t inactive_port = test::free_tcp_port();
    const std::uint16_t other_outlet_port = test::free_tcp_port();
    const std::string serial = scanner("serial", port.path());
    // An address with only a port, written ":9000" or "9000", makes the server listen there; the
    // address of a remote device makes the server connect out to it.
    const std::string server_side = scanner("network", ":" + std::to_string(listen_port));
    const std::string client_side = scanner("network", remote.address());
    // This row and the next two must get no listener, each for one reason: its type, its active
    // flag, its outlet.
    scanner("keyboard_emulation", "");
    scanner("network", std::to_string(inactive_port), "out-1", false);
    scanner("network", std::to_string(other_outlet_port), "out-2");
    select("out-1");
    auto rx = subscribe();

    restart();
    // Checked without waiting, so registration has to be complete when the command answers.
    EXPECT_EQ(scanners::registered_barcode_listeners(), sorted({serial, server_side, client_side}));

    // Two line-end characters must give one event. If the empty text between them counted as a
    // code, the network check below would receive an empty payload instead of NET-1.
    ASSERT_TRUE(port.send("SER-1\r\n"));
    const auto from_serial = next_scan(rx);
    EXPECT_EQ(frame_of(from_serial), R"({"payload":"SER-1","type":"barcode-scanned"})");
    // Stops the test before the dereferences below if no event came.
    ASSERT_TRUE(from_serial.has_value());
    // The business and outlet travel beside the payload in the event; the frame compared above
    // does not contain them.
    EXPECT_EQ(from_serial->business_id, "biz-1");
    EXPECT_EQ(from_serial->outlet_id, "out-1");

    // A registered listener may not have opened its port yet, so the port is polled before
    // connecting.
    ASSERT_TRUE(test::wait_until([&] { return test::accepts_connections(listen_port); }));
    test::RawConnection connected(listen_port);
    // Blanks around a code are trimmed: "  NET-1 " arrives as "NET-1".
    ASSERT_TRUE(connected.send("  NET-1 \r\n"));
    EXPECT_EQ(frame_of(next_scan(rx)), R"({"payload":"NET-1","type":"barcode-scanned"})");

    // Here the roles are swapped: the test device listens and the server must dial in before
    // anything can be sent.
    ASSERT_TRUE(remote.accept_within(3s));
    ASSERT_TRUE(remote.send("CLI-1\n"));
    EXPECT_EQ(frame_of(next_scan(rx)), R"({"payload":"CLI-1","type":"barcode-scanned"})");

    // Checked last, once the wanted listeners have proved that they run, so a refused connection
    // is not just a slow start.
    EXPECT_FALSE(test::accepts_connections(inactive_port));
    EXPECT_FALSE(test::accepts_connections(other_outlet_port));
}

TEST_F(ScannerListeners, AStoredAddressThatIsNoSerialPortIsNeverOpened) {
    // Rows from before addresses were checked, or pulled from the cloud.
    test::PseudoTerminal users_terminal;
    // Inserted directly into the table, because the point is a row that did not pass through the
    // route.
    run("INSERT INTO barcode_scanners (id, business_id, outlet_id, name, connection_type, address, active) "
        "VALUES ('bs-tty', 'biz-1', 'out-1', 'Old', 'serial', ?, 1), "
        "('bs-null', 'biz-1', 'out-1', 'Older', 'serial', '/dev/null', 1)",
        users_terminal.path());
    select("out-1");
    auto rx = subscribe();
    log::Capture capture;
    // The other tests read serial codes through a pseudo terminal, so the allowance is withdrawn
    // for this start only and then given back.
    scanners::allow_pty_scanners(false);
    restart();
    scanners::allow_pty_scanners(true);
    ASSERT_TRUE(test::wait_until([&] {
        return capture.contains("Failed to open serial port " + users_terminal.path() + ": not a serial port") &&
               capture.contains("Failed to open serial port /dev/null: not a serial port");
    }));
    // The text ends in a carriage return, so it would become a code if the terminal were being
    // read; without a line end, silence would prove nothing.
    ASSERT_TRUE(users_terminal.send("secret typed by a user\r"));
    // A passing check uses up the whole wait, hence 300 ms instead of the default 3 s.
    EXPECT_FALSE(next_scan(rx, 300ms).has_value());
    EXPECT_FALSE(capture.contains("secret typed by a user"));
}

TEST_F(ScannerListeners, APortAlreadyBoundGivesItsReasonAndTheOtherListenersStillStart) {
    test::PseudoTerminal port;
    // Something else holds the port the scanner wants.
    test::HeldPort held;
    const std::uint16_t taken = held.port();
    scanner("network", std::to_string(taken));
    scanner("serial", port.path());
    select("out-1");
    auto rx = subscribe();
    log::Capture capture;

    // restart() expects a successful outcome, so a port that cannot be bound must not fail the
    // command; the reason appears in the log.
    restart();
    ASSERT_TRUE(test::wait_until([&] {
        return capture.contains("Failed to bind TCP listener on 0.0.0.0:" + std::to_string(taken) +
                                ": Address already in use");
    }));
    ASSERT_TRUE(port.send("STILL-READ\r"));
    EXPECT_EQ(frame_of(next_scan(rx)), R"({"payload":"STILL-READ","type":"barcode-scanned"})");
}

TEST_F(ScannerListeners, ARestartStopsTheOldListenersAndFreesTheirPortsBeforeTheNewOnesStart) {
    const std::uint16_t listen_port = test::free_tcp_port();
    const std::string id = scanner("network", std::to_string(listen_port));
    select("out-1");
    auto rx = subscribe();
    restart();
    ASSERT_TRUE(test::wait_until([&] { return test::accepts_connections(listen_port); }));
    // Held open across the second restart to show that a connected device is cut off too, not just
    // the listening port closed.
    test::RawConnection old_connection(listen_port);
    ASSERT_TRUE(old_connection.send("BEFORE\n"));
    EXPECT_EQ(frame_of(next_scan(rx)), R"({"payload":"BEFORE","type":"barcode-scanned"})");

    // Created after the first restart, so the lines checked below belong to the second one.
    log::Capture capture;
    restart();
    EXPECT_TRUE(capture.contains("Stopping barcode scanner listener for id=" + id));
    // Old and new listener use the same port, so opening the new one before the old one let go
    // would log this failure.
    EXPECT_FALSE(capture.contains("Failed to bind TCP listener"));
    EXPECT_TRUE(old_connection.closed_within(1s));
    ASSERT_TRUE(test::wait_until([&] { return test::accepts_connections(listen_port); }));
    test::RawConnection new_connection(listen_port);
    ASSERT_TRUE(new_connection.send("AFTER\n"));
    EXPECT_EQ(frame_of(next_scan(rx)), R"({"payload":"AFTER","type":"barcode-scanned"})");

    // Switched off: the restart leaves it stopped and its port free.
    auto off = put("/barcode-scanners/" + id, json{{"outlet_id", "out-1"},
                                                   {"name", "n"},
                                                   {"connection_type", "network"},
                                                   {"address", std::to_string(listen_port)},
                                                   {"active", false}}
                                                  .dump());
    ASSERT_EQ(off.status, 200u) << off.body;
    restart();
    // Neither check waits: when the command answers, the old listener must already be gone and its
    // port closed.
    EXPECT_TRUE(scanners::registered_barcode_listeners().empty());
    EXPECT_FALSE(test::accepts_connections(listen_port));
}

TEST_F(ScannerListeners, WithoutASelectedOutletTheRestartOnlyStopsWhatRuns) {
    const std::uint16_t listen_port = test::free_tcp_port();
    scanner("network", std::to_string(listen_port));
    select("out-1");
    restart();
    // The listener must be seen running first; otherwise the empty registry below could simply
    // mean that it never started.
    ASSERT_TRUE(test::wait_until([&] { return test::accepts_connections(listen_port); }));

    run("DELETE FROM cloud_sync_state WHERE key = 'selected_outlet_id'");
    log::Capture capture;
    restart();
    EXPECT_TRUE(capture.contains("No outlet selected, not starting barcode scanner listeners"));
    EXPECT_TRUE(scanners::registered_barcode_listeners().empty());
    EXPECT_FALSE(test::accepts_connections(listen_port));
}

// Uses no fixture because it needs two servers in turn on one data directory: the first stores the
// rows, the second finds them when it starts.
TEST(ScannerListenersAtStartUp, TheServerStartsThemAndItsShutdownEndsThem) {
    test::TempDir data;
    const std::uint16_t listen_port = test::free_tcp_port();
    {
        test::TestServer first({.data_dir = data.path()});
        test::Seed(first.pool()).two_businesses().outlets({{.id = "out-1"}});
        // The active column is left out, so the test also relies on its default counting as
        // active.
        ASSERT_TRUE(first.pool()
                        .execute("INSERT INTO barcode_scanners (id, business_id, outlet_id, name, connection_type, "
                                 "address) VALUES ('sc-1', 'biz-1', 'out-1', 'Front', 'network', ?)",
                                 std::to_string(listen_port))
                        .has_value());
        ASSERT_TRUE(first.pool()
                        .execute("INSERT OR REPLACE INTO cloud_sync_state (key, value) "
                                 "VALUES ('selected_outlet_id', 'out-1')")
                        .has_value());
    }
    // The first server ended with the block above, so the directory is free again. No restart
    // command is sent here: start-up alone must open the port.
    test::TestServer server({.data_dir = data.path()});
    ASSERT_TRUE(test::wait_until([&] { return test::accepts_connections(listen_port); }));
    EXPECT_EQ(scanners::registered_barcode_listeners(), std::vector<std::string>{"sc-1"});
    auto rx = runtime::LiveEventChannel::subscribe(server.state()->live_events);
    test::RawConnection connected(listen_port);
    ASSERT_TRUE(connected.send("START\n"));
    EXPECT_EQ(frame_of(next_scan(rx)), R"({"payload":"START","type":"barcode-scanned"})");

    const auto start = std::chrono::steady_clock::now();
    // The device is still connected, so the shutdown must end its listener without waiting for the
    // device to hang up.
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(test::accepts_connections(listen_port));
    EXPECT_TRUE(connected.closed_within(1s));
}

}  // namespace
}  // namespace plivon::staff_test
