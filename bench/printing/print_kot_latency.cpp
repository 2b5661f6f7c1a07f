// POST /orders/:id/print-kot to the last byte at a loopback printer: p50 and
// p99 over 1,008 tickets sent by 16 tills at once. Run by hand:
//   build/bench_printing --latency
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <ratio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "access/tokens.hpp"
#include "db/pool.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A printer that notes when the last byte of each ticket arrived, by order.
class TimingPrinter {
public:
    // The socket is bound and listening before the thread starts, so port() is valid and
    // connections can queue as soon as the constructor returns.
    TimingPrinter() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves sin_port at 0, which lets the kernel pick a free port;
        // getsockname below reads back which one it chose.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
        ::listen(fd_, 256);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                // Blocks until a connection comes in. The destructor's shutdown makes it fail,
                // which is the way out of this loop.
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                // Each connection gets its own thread, so one slow ticket does not delay the
                // arrival time of another. `c` is captured by value because the next accept has
                // its own descriptor.
                readers_.emplace_back([this, c] {
                    std::string bytes;
                    char buf[8192];
                    ssize_t n;
                    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
                    // Taken when recv stops returning data, which is when the sender closes the
                    // connection, and before parsing or waiting for the mutex, so neither adds to
                    // the figure.
                    const auto at = Clock::now();
                    ::close(c);
                    const auto pos = bytes.find("Order: ");
                    if (pos == std::string::npos) return;
                    // Skips the 7 characters of the label and stops before the newline: for
                    // "Order: o-3-12\n" at pos 0 the newline is at 13, and 13 - 0 - 7 = 6
                    // characters give "o-3-12".
                    const std::string order = bytes.substr(pos + 7, bytes.find('\n', pos) - pos - 7);
                    std::lock_guard lock(mutex_);
                    last_byte_[order] = at;
                });
            }
        });
    }
    ~TimingPrinter() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The accept thread is joined first because it is the one that appends to readers_; only
        // then can the vector be walked without it growing.
        thread_.join();
        for (auto& t : readers_) t.join();
    }
    std::uint16_t port() const { return port_; }
    // Returns a copy made under the lock, so the caller can search it while readers still record.
    std::map<std::string, Clock::time_point> arrivals() {
        std::lock_guard lock(mutex_);
        return last_byte_;
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::vector<std::thread> readers_;
    // Guards last_byte_, which the reader threads write and arrivals() copies.
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> last_byte_;
};

}  // namespace

// Seeds one outlet and its orders, lets the tills print them, then joins start and arrival times
// by order id. Returns 1 if no ticket arrived or a request failed, else 0.
int run_print_kot_latency() {
    constexpr int kTills = 16;
    constexpr int kPerTill = 63;
    plivon::test::TestServer server;
    TimingPrinter printer;
    auto& pool = server.pool();
    auto exec = [&](const std::string& sql) {
        if (!pool.execute(sql)) std::fprintf(stderr, "seed failed: %s\n", sql.c_str());
    };
    exec("INSERT INTO organizations (id, name) VALUES ('org-1', 'Org')");
    exec("INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz-1', 'org-1', 'B', 'cafe')");
    exec("INSERT INTO outlets (id, business_id, name) VALUES ('out-1', 'biz-1', 'O')");
    exec(
        "INSERT INTO outlet_printers (id, business_id, outlet_id, name, connection_type, address, is_kot_printer) "
        "VALUES ('p-1', 'biz-1', 'out-1', 'Kitchen', 'network', '127.0.0.1:" +
        std::to_string(printer.port()) + "', 1)");
    for (int t = 0; t < kTills; ++t) {
        for (int i = 0; i < kPerTill; ++i) {
            const std::string id = "o-" + std::to_string(t) + "-" + std::to_string(i);
            // The id doubles as order_number, because the printer files arrivals under the number
            // printed on the ticket and the lookup below uses the id.
            exec(
                fmt::format("INSERT INTO orders (id, business_id, outlet_id, order_number, business_date) "
                            "VALUES ('{0}', 'biz-1', 'out-1', '{0}', '2025-03-15')",
                            id));
            exec(
                fmt::format("INSERT INTO order_items (id, business_id, order_id, item_name, quantity, unit_price) "
                            "VALUES ('l-{0}', 'biz-1', '{0}', 'Masala Dosa', 2, 120)",
                            id));
        }
    }
    auto claims = plivon::access::new_claims("owner-1", "org-1", "biz-1", std::string("out-1"), "owner", std::nullopt,
                                             1, server.clock().now());
    const std::string token = *plivon::access::sign_token(claims, server.state()->jwt_secret);

    std::mutex mutex;
    std::map<std::string, Clock::time_point> started;
    int failures = 0;
    std::vector<std::thread> tills;
    tills.reserve(kTills);
    for (int t = 0; t < kTills; ++t) {
        tills.emplace_back([&, t] {
            plivon::test::HttpClient client(server.port());
            client.set_bearer(token);
            for (int i = 0; i < kPerTill; ++i) {
                const std::string id = "o-" + std::to_string(t) + "-" + std::to_string(i);
                // Read before the request is sent, so the figure covers the HTTP call as well as
                // rendering and sending.
                const auto at = Clock::now();
                auto r = client.request("POST", "/api/v1/orders/" + id + "/print-kot");
                // Locked only after the response is in, so the tills' requests still overlap.
                std::lock_guard lock(mutex);
                started[id] = at;
                if (r.status != 200 || r.body.find("\"success\":true") == std::string::npos) ++failures;
            }
        });
    }
    for (auto& t : tills) t.join();
    // Leaves time for readers that have not yet stored their arrival when the last response
    // returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto arrivals = printer.arrivals();
    std::vector<double> ms;
    for (const auto& [id, at] : started) {
        auto it = arrivals.find(id);
        // An order without an arrival is left out, so lost tickets show as a printed count below
        // 1,008.
        if (it != arrivals.end()) ms.push_back(std::chrono::duration<double, std::milli>(it->second - at).count());
    }
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        std::printf("no ticket arrived\n");
        return 1;
    }
    std::printf("print-kot to last byte: %zu tickets, %d tills, %d failed requests\n", ms.size(), kTills, failures);
    // With all 1,008 samples sorted, p50 is index 504 and p99 is index 1008 * 99 / 100 = 997.
    std::printf("  p50 %.2f ms  p99 %.2f ms  max %.2f ms (target: p99 under 50 ms)\n", ms[ms.size() / 2],
                ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back());
    return failures == 0 ? 0 : 1;
}
