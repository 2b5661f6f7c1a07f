// A scanned code to its live event: 4 network scanners each send 50 codes a
// second to the server's listeners while 0, 1, 16 and 64 tills take orders
// (create an order of 3 lines). Each code is timed from the moment its line
// is written to the scanner's connection to the moment the event is
// published on the server's live-event channel (an in-process subscriber
// notes it; the tills' WebSocket is not part of this figure).
//
// The raw figure of the same run: the same lines, written the same way over
// loopback to a plain reader thread, timed to the reader's receipt. Reports
// p50/p99 of both and their ratio per tier, with orders per second.
// Run: build/bench_scanners [seconds per tier]   (Release build for figures)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <ratio>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "access/tokens.hpp"
#include "areas/scanners/service.hpp"
#include "db/pool.hpp"
#include "runtime/live_events.hpp"
#include "support/http_client.hpp"
#include "support/scanner_devices.hpp"
#include "support/test_server.hpp"
#include "support/write_load.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using plivon::test::quantile;

// The raw run and the server tiers share this count, and main opens one listener port per scanner,
// so index s is valid in the senders, ports and fds lists alike.
constexpr int kScanners = 4;
constexpr auto kScanGap = std::chrono::milliseconds(20);  // 50 codes a second

// Names the three items that main inserts and no table, so all tills can post this one body
// unchanged.
const std::string kCreateBody =
    R"({"table_id":null,"guest_count":2,"items":[)"
    R"({"item_id":"it-1","item_name":"Masala Tea","quantity":2,"unit_price":40,"batch_number":1},)"
    R"({"item_id":"it-2","item_name":"Paneer Roll","quantity":1,"unit_price":120,"batch_number":1},)"
    R"({"item_id":"it-3","item_name":"Lime Soda","quantity":1,"unit_price":60,"batch_number":1}]})";

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The code's send times, by code, and the event times, by code.
struct Timings {
    // Guards both maps: the sending threads write one while the receiving threads write the other.
    std::mutex mutex;
    // Codes are the join key, so each must be unique within a run; a repeated code would overwrite
    // the earlier time. The prefix separates the scanners and the counter separates one scanner's
    // codes.
    std::map<std::string, Clock::time_point> sent;
    std::map<std::string, Clock::time_point> seen;
    // Joins the two maps on the code and leaves out codes with no event, which lost() counts
    // instead. Results come in code order, not in time order. Both methods take the mutex
    // themselves, so a caller must not already hold it.
    std::vector<double> latencies() {
        std::lock_guard lock(mutex);
        std::vector<double> out;
        for (const auto& [code, at] : sent) {
            auto it = seen.find(code);
            if (it != seen.end()) out.push_back(ms_between(at, it->second));
        }
        return out;
    }
    std::size_t lost() {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& [code, at] : sent) n += seen.contains(code) ? 0 : 1;
        return n;
    }
};

// Writes `prefix-n\n` every kScanGap on `fd` until `until`.
void scan_loop(int fd, const std::string& prefix, Clock::time_point until, Timings& timings) {
    int n = 0;
    // Deadlines advance from the start time rather than from the end of each send, so small delays
    // do not add up. If the first send blocks for 50 ms, next is 20 and then 40, both already
    // past, so two codes go out at once and the pace resumes at 60 ms.
    auto next = Clock::now();
    while (Clock::now() < until) {
        const std::string code = prefix + "-" + std::to_string(n++);
        const std::string line = code + "\r\n";
        {
            // The send time is stored before the line goes out, so it exists however quickly the
            // event arrives. The lock is released before the send, so a blocked socket cannot hold
            // up the thread noting arrivals.
            std::lock_guard lock(timings.mutex);
            timings.sent[code] = Clock::now();
        }
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process. A failed or short send stops this scanner, and its last code stays in
        // sent without a matching event.
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return;
        next += kScanGap;
        std::this_thread::sleep_until(next);
    }
}

// The caller owns the returned descriptor and must close it; -1 means the connection was not made.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Without TCP_NODELAY, Nagle's algorithm could hold a small line back until the previous one
    // is acknowledged, and that wait would show up in the latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The raw figure: a plain reader per connection, noting each line's arrival.
std::vector<double> raw_loopback(std::chrono::seconds duration) {
    Timings timings;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    (void)::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, kScanners);
    // The port was left at zero, so the kernel picks a free one; getsockname reads it back in
    // network byte order.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);
    std::vector<std::thread> readers;
    std::vector<int> senders;
    for (int s = 0; s < kScanners; ++s) {
        // One thread can connect first and accept afterwards, because the kernel completes the
        // handshake through the listen queue.
        senders.push_back(connect_loopback(port));
        const int accepted = ::accept(listener, nullptr, nullptr);
        readers.emplace_back([accepted, &timings] {
            // TCP keeps no line boundaries, so a read may end mid-line. From "R0-7\r\nR0-" the
            // loop takes R0-7 and keeps "R0-" for the next read.
            std::string pending;
            std::array<char, 8192> buffer{};
            ssize_t n;
            while ((n = ::recv(accepted, buffer.data(), buffer.size(), 0)) > 0) {
                // Stamped before parsing and locking, so that work is not counted; lines that
                // arrive in one read share the time.
                const auto at = Clock::now();
                pending.append(buffer.data(), static_cast<std::size_t>(n));
                std::size_t end;
                while ((end = pending.find('\n')) != std::string::npos) {
                    std::string code = pending.substr(0, end);
                    // The key must match the one in sent, which has no line ending.
                    if (!code.empty() && code.back() == '\r') code.pop_back();
                    pending.erase(0, end + 1);
                    std::lock_guard lock(timings.mutex);
                    timings.seen[code] = at;
                }
            }
            ::close(accepted);
        });
    }
    const auto until = Clock::now() + duration;
    std::vector<std::thread> scanners;
    scanners.reserve(kScanners);
    for (int s = 0; s < kScanners; ++s) {
        scanners.emplace_back(
            [&, s] { scan_loop(senders[static_cast<std::size_t>(s)], "R" + std::to_string(s), until, timings); });
    }
    // The order matters: once the senders finish, closing their sockets makes recv return 0 after
    // the remaining data, which ends the readers. Joining the readers before the close would wait
    // forever.
    for (auto& t : scanners) t.join();
    for (int fd : senders) ::close(fd);
    for (auto& t : readers) t.join();
    ::close(listener);
    return timings.latencies();
}

struct Tier {
    int tills;
    std::vector<double> scan_ms;
    std::size_t lost = 0;
    double orders_per_second = 0;
    std::int64_t order_failures = 0;
};

Tier run_tier(plivon::test::TestServer& server, const std::string& token, const std::vector<std::uint16_t>& ports,
              int tills_n, std::chrono::seconds duration) {
    Tier tier{tills_n};
    Timings timings;
    std::atomic<bool> done{false};
    // Subscribed before any scanner starts, so the first codes already have a receiver.
    auto rx = plivon::runtime::LiveEventChannel::subscribe(server.state()->live_events);
    std::thread watcher([&] {
        while (!done.load()) {
            // The short timeout brings the loop back to check done even when no events arrive.
            auto got = rx.recv_for(std::chrono::milliseconds(50));
            const auto at = Clock::now();
            if (auto* event = std::get_if<plivon::runtime::LiveEvent>(&got);
                event && event->kind == plivon::runtime::LiveEvent::Kind::barcode_scanned) {
                std::lock_guard lock(timings.mutex);
                // The payload has to equal the code as sent, without its line ending, to count as
                // seen.
                timings.seen[event->payload.get<std::string>()] = at;
            }
        }
    });

    std::atomic<std::int64_t> orders{0}, failures{0};
    const auto until = Clock::now() + duration;
    std::vector<std::thread> tills;
    tills.reserve(static_cast<std::size_t>(tills_n));
    for (int t = 0; t < tills_n; ++t) {
        tills.emplace_back([&] {
            plivon::test::HttpClient client(server.port());
            client.set_bearer(token);
            // Each till waits for its answer before posting again, so 16 tills keep at most 16
            // orders in flight.
            while (Clock::now() < until) {
                const auto r = client.post_json("/api/v1/orders", kCreateBody);
                (r.status == 201 ? orders : failures)++;
            }
        });
    }
    std::vector<std::thread> scanners;
    std::vector<int> fds;
    fds.reserve(ports.size());
    for (std::uint16_t port : ports) fds.push_back(connect_loopback(port));
    scanners.reserve(kScanners);
    for (int s = 0; s < kScanners; ++s) {
        scanners.emplace_back([&, s] {
            const int fd = fds[static_cast<std::size_t>(s)];
            // The till count in the prefix, as in T16S2-0, keeps a late event from an earlier tier
            // from matching a code of this one.
            if (fd >= 0) scan_loop(fd, "T" + std::to_string(tills_n) + "S" + std::to_string(s), until, timings);
        });
    }
    for (auto& t : scanners) t.join();
    for (auto& t : tills) t.join();
    // Gives events still on their way 200 ms to arrive before the watcher stops; whatever comes
    // later counts as lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
    done = true;
    // With the watcher joined, both maps are final, and timed plus lost codes add up to the codes
    // sent.
    watcher.join();
    tier.scan_ms = timings.latencies();
    tier.lost = timings.lost();
    tier.orders_per_second = static_cast<double>(orders.load()) / static_cast<double>(duration.count());
    tier.order_failures = failures.load();
    return tier;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, and the floor of 1 keeps the orders-per-second
    // divisor above zero.
    const auto duration = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 10);
    plivon::test::TestServer::Options options;
    options.io_threads = 0;
    options.nested_borrow_check = false;
    plivon::test::TestServer server(options);
    auto exec = [&](const std::string& sql) { (void)server.pool().execute(sql); };
    // Parents go in before children, since each later row names an id inserted earlier.
    exec("INSERT INTO organizations (id, name) VALUES ('org', 'Org')");
    exec("INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz', 'org', 'B', 'cafe')");
    exec("INSERT INTO outlets (id, business_id, name) VALUES ('out', 'biz', 'O')");
    exec(
        "INSERT INTO items (id, business_id, name, tax_rate, tax_inclusive) VALUES "
        "('it-1', 'biz', 'Masala Tea', 5, 0), ('it-2', 'biz', 'Paneer Roll', 5, 1), ('it-3', 'biz', 'Lime Soda', 12, "
        "0)");
    std::vector<std::uint16_t> ports;
    for (int s = 0; s < kScanners; ++s) {
        ports.push_back(plivon::test::free_tcp_port());
        // For these network scanners the address column holds just the port number, as text.
        exec("INSERT INTO barcode_scanners (id, business_id, outlet_id, name, connection_type, address) VALUES ('sc-" +
             std::to_string(s) + "', 'biz', 'out', 'Scanner', 'network', '" + std::to_string(ports.back()) + "')");
    }
    exec("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('selected_outlet_id', 'out')");
    // Called after the scanner rows and the selected outlet are stored, so the listeners start
    // from the finished setup.
    plivon::scanners::restart_barcode_listeners(*server.state());
    for (std::uint16_t port : ports) {
        // Polls each port for up to 200 x 10 ms, about 2 s, then moves on even if it never opened.
        for (int tries = 0; tries < 200 && !plivon::test::accepts_connections(port); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The claims carry the organization, business and outlet ids inserted above, and the token is
    // signed with the server's own secret.
    const auto claims = plivon::access::new_claims("owner", "org", "biz", std::string("out"), "owner", std::nullopt, 1,
                                                   server.clock().now());
    const std::string token = *plivon::access::sign_token(claims, server.state()->jwt_secret);

    // Measured once, before any till runs, and used as the baseline for every tier.
    const auto raw = raw_loopback(duration);
    const double raw_p50 = quantile(raw, 0.5), raw_p99 = quantile(raw, 0.99);
    std::printf("scanner line to its live event: %d scanners x 50 codes/s, %lld s per tier\n", kScanners,
                static_cast<long long>(duration.count()));
    std::printf("  raw loopback line to a plain reader: %zu lines, p50 %.3f ms, p99 %.3f ms\n", raw.size(), raw_p50,
                raw_p99);
    int status = 0;
    // All tiers use the same server, so later ones run against a database already holding the
    // earlier tiers' orders.
    for (int tills : {0, 1, 16, 64}) {
        const Tier tier = run_tier(server, token, ports, tills, duration);
        const double p50 = quantile(tier.scan_ms, 0.5), p99 = quantile(tier.scan_ms, 0.99);
        std::printf(
            "  %2d tills: %zu codes (%zu lost), p50 %.3f ms (%.1fx raw), p99 %.3f ms (%.1fx raw), max %.3f ms; "
            "orders %.0f/s, %lld failed%s\n",
            tills, tier.scan_ms.size(), tier.lost, p50, raw_p50 > 0 ? p50 / raw_p50 : 0.0, p99,
            raw_p99 > 0 ? p99 / raw_p99 : 0.0,
            tier.scan_ms.empty() ? 0.0 : *std::max_element(tier.scan_ms.begin(), tier.scan_ms.end()),
            tier.orders_per_second, static_cast<long long>(tier.order_failures),
            tills == 16 ? "  (target: p99 under 5 ms)" : "");
        // Only lost codes or a tier with no timings fail the run; the 5 ms target and failed
        // orders are printed without changing the exit status.
        if (tier.lost > 0 || tier.scan_ms.empty()) status = 1;
    }
    return status;
}
