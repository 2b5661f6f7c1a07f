// Label printing, measured by hand (Release build):
//   build/bench_labels [rounds]
// 1. Building the TSPL program of a 100-label job (two across, four lines
//    and a Code 128 barcode each): p50 and p99, next to copying the same
//    number of bytes into a fresh buffer (the raw figure).
// 2. POST /printers/:id/label-print (the same job) to the last byte at a
//    loopback printer, from 1, 16 and 64 tills at once: p50 and p99 per
//    request, next to the same program written straight to the same printer
//    on a plain socket by as many senders (the raw figure).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include <mutex>
#include <optional>
#include <ratio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "drivers/tspl.hpp"
#include "support/builders.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Times in milliseconds.
struct Figures {
    double p50 = 0, p99 = 0;
};

// Takes the samples by value because it sorts them. No samples give zeros. With 2,000 samples p50
// is the one at index 1000 and p99 the one at index 1980; with very few samples p99 is simply the
// slowest, index 3 of 4.
Figures figures(std::vector<double> ms) {
    if (ms.empty()) return {};
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// A printer that reads every connection to its end and counts the jobs: one
// thread with epoll, so a burst of connections never waits for a thread to
// start.
class SinkPrinter {
public:
    SinkPrinter() {
        // Non-blocking, because serve() accepts in a loop until nothing is waiting; a blocking
        // socket would hold the thread in the last accept.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        // The port is still zero here, so the kernel picks a free one. The long backlog leaves
        // room for many senders connecting at the same moment.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4096) != 0) {
            std::fprintf(stderr, "the sink printer cannot listen\n");
            std::exit(1);
        }
        // Reads back the port the kernel chose, which address() and port() hand to the server and
        // to the raw senders.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        epoll_ = ::epoll_create1(0);
        wake_ = ::eventfd(0, EFD_NONBLOCK);
        watch(fd_);
        watch(wake_);
        // Started last, since the thread uses the listening socket, the epoll set and the wake
        // descriptor from its first moment.
        thread_ = std::thread([this] { serve(); });
    }
    ~SinkPrinter() {
        // An eventfd takes exactly eight bytes. The write makes wake_ readable, which ends the
        // endless wait in serve(). The join comes before the closes, so the thread never works on
        // a closed descriptor.
        const std::uint64_t one = 1;
        if (::write(wake_, &one, sizeof one) < 0) std::perror("eventfd");
        thread_.join();
        ::close(fd_);
        ::close(wake_);
        ::close(epoll_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }

private:
    // Level-triggered, the epoll default: a descriptor with unread data is reported again on the
    // next wait, so nothing is lost if a round stops early.
    void watch(int fd) const {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }
    void serve() {
        std::array<epoll_event, 64> events{};
        std::array<char, 65536> buf{};
        for (;;) {
            // Waits without a timeout. If the call fails and returns -1, the loop below does
            // nothing and the wait starts again.
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                if (fd == wake_) return;
                if (fd == fd_) {
                    // Takes every waiting connection at one event. An accepted socket does not
                    // inherit the non-blocking mode on Linux, so it is asked for here; without it
                    // the read loop below could block on one sender and hold up the others.
                    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) watch(c);
                    continue;
                }
                ssize_t got = 0;
                // Reads and discards whatever has arrived. A result of 0 means the sender has
                // closed its side; -1 also covers a connection with nothing waiting yet, which
                // stays in the set for its next event.
                while ((got = ::recv(fd, buf.data(), buf.size(), 0)) > 0) {
                }
                if (got == 0) ::close(fd);  // the job's end; closing also drops it from the epoll set
            }
        }
    }

    int fd_ = -1;
    int epoll_ = -1;
    int wake_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The layout used when the program is built directly. It repeats the size, columns, gap, business
// name and lines of kPreset, which the route reads from the settings. Change both together, or the
// route and the raw sender no longer print the same kind of job.
plivon::drivers::LabelConfig two_across() {
    plivon::drivers::LabelConfig c;
    c.width_mm = 38;
    c.height_mm = 25;
    c.columns = 2;
    c.column_gap_mm = 2;
    c.business_name = "Cafe One";
    c.lines = {plivon::drivers::LabelLineKind::business_name, plivon::drivers::LabelLineKind::item_name,
               plivon::drivers::LabelLineKind::price, plivon::drivers::LabelLineKind::barcode};
    c.font_size_price = 9;
    c.show_code_text = true;
    return c;
}

// Stored as the barcode_presets setting; the request body picks it by the id "shelf".
constexpr const char* kPreset =
    R"([{"id":"shelf","width":38,"height":25,"gap":2,"columns":2,"businessName":"Cafe One",)"
    R"("lines":["business_name","item_name","price","barcode"]}])";

// Runs `per_sender` steps on each of `senders` threads at once; the time of
// every step in milliseconds.
template <typename Step>
std::vector<double> concurrently(int senders, int per_sender, Step step) {
    // A step supplies prepare(s), called once per thread and not timed, and run(state), which is
    // timed. The step itself is shared by all threads, so run must not change it without
    // synchronisation; the steps below have const methods and count failures in an atomic.
    std::vector<double> all;
    std::mutex mutex;
    std::vector<std::thread> threads;
    threads.reserve(senders);
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            auto state = step.prepare(s);
            // Each thread collects its own samples and takes the lock once at the end, so the
            // senders do not wait for each other between steps.
            std::vector<double> mine;
            mine.reserve(static_cast<std::size_t>(per_sender));
            for (int i = 0; i < per_sender; ++i) {
                const auto t0 = Clock::now();
                step.run(state);
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            std::lock_guard lock(mutex);
            all.insert(all.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : threads) t.join();
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    // Sets the rounds of the first part only; the request counts of the second part are fixed by
    // the number of tills.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;

    // 1. The program of a 100-label job.
    std::vector<plivon::drivers::LabelJobItem> items;
    // 20 items with 5 copies each make the 100 labels. The names, barcodes and prices follow the
    // same pattern as the rows seeded for the route below.
    items.reserve(20);
    for (int i = 0; i < 20; ++i) {
        items.push_back({.mrp = 25.0 + i,
                         .name = fmt::format("Masala Tea {}", i),
                         .barcode = fmt::format("89060172500{:02}", i),
                         .base_price = 20.0 + i,
                         .copies = 5});
    }
    const auto config = two_across();
    // Built once up front: it is the source of the copy measurement and the payload of the raw
    // senders.
    std::string program = plivon::drivers::build_label_program(config, items, 0);
    std::vector<double> build_ms, copy_ms;
    build_ms.reserve(static_cast<std::size_t>(rounds));
    copy_ms.reserve(static_cast<std::size_t>(rounds));
    // Adds up the sizes of everything built and copied. The exit code depends on it, so the
    // compiler cannot drop the work being timed.
    std::size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        const std::string built = plivon::drivers::build_label_program(config, items, 0);
        build_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        sink += built.size();
        t0 = Clock::now();
        // A new string each round, so the copy pays for its allocation just as the build does.
        std::string copy;
        copy.reserve(program.size());
        copy.append(program);
        copy_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        sink += copy.size();
    }
    const Figures build = figures(build_ms);
    const Figures copy = figures(copy_ms);
    std::printf("TSPL program, 100 labels (%zu bytes), %d rounds:\n", program.size(), rounds);
    std::printf("  build p50 %.4f ms  p99 %.4f ms (target: under 1 ms)\n", build.p50, build.p99);
    std::printf("  copy of the same bytes p50 %.4f ms  p99 %.4f ms; build/copy at p50 %.1f\n", copy.p50, copy.p99,
                copy.p50 > 0 ? build.p50 / copy.p50 : 0.0);

    // 2. The label-print request to the last byte.
    plivon::test::TestServer server;
    // Has to be listening before the printer row is inserted, because that row holds its address
    // with the port chosen at run time.
    SinkPrinter printer;
    auto& pool = server.pool();
    // A failed insert is reported and the run goes on; the requests that depend on the row then
    // show up in the failure count.
    auto exec = [&](const std::string& sql) {
        if (!pool.execute(sql)) std::fprintf(stderr, "seed failed: %s\n", sql.c_str());
    };
    plivon::test::Seed(pool).two_businesses().outlet({.id = "out-1", .name = "Shop"});
    exec(
        "INSERT INTO outlet_printers (id, business_id, outlet_id, name, connection_type, address, label_language) "
        "VALUES ('p-1', 'biz-1', 'out-1', 'Shelf', 'network', '" +
        printer.address() + "', 'tspl')");
    exec(
        std::string("INSERT INTO settings (id, business_id, key, value) VALUES ('s-1', 'biz-1', 'barcode_presets', '") +
        kPreset + "')");
    std::string body = R"({"preset_id":"shelf","items":[)";
    for (int i = 0; i < 20; ++i) {
        exec(
            fmt::format("INSERT INTO items (id, business_id, name, barcode, base_price, mrp) VALUES ('i-{0}', 'biz-1', "
                        "'Masala Tea {0}', '89060172500{0:02}', {1}, {2})",
                        i, 20 + i, 25 + i));
        // The comma goes before every entry but the first, and doubled braces print as single
        // ones. Entry 0 reads {"item_id":"i-0","copies":5}.
        body += fmt::format("{}{{\"item_id\":\"i-{}\",\"copies\":5}}", i == 0 ? "" : ",", i);
    }
    body += "]}";
    const std::string token = plivon::test::token_for(server);

    // One label-print request per step. Each till gets its own client in prepare, so making the
    // client and setting its token are not timed. The references point at locals of main, which
    // outlive the threads because concurrently joins them.
    struct RouteStep {
        const plivon::test::TestServer& server;
        const std::string& token;
        const std::string& body;
        std::atomic<int>& failures;
        plivon::test::HttpClient prepare(int) const {
            plivon::test::HttpClient client(server.port());
            client.set_bearer(token);
            return client;
        }
        void run(plivon::test::HttpClient& client) const {
            auto r = client.post_json("/api/v1/printers/p-1/label-print", body);
            if (r.status != 200) ++failures;
        }
    };
    // The raw figure: connect, write the program, close, on a plain socket.
    struct RawStep {
        std::uint16_t port;
        const std::string& program;
        std::atomic<int>& failures;
        // The raw sender keeps nothing between steps; the value is there only because concurrently
        // passes a state to run.
        int prepare(int) const { return 0; }
        // Connecting and closing are part of the time, as each job uses a new connection.
        void run(int) const {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            for (std::size_t sent = 0; ok && sent < program.size();) {
                // send may accept only part of the program, so the loop carries on from what has
                // gone out. MSG_NOSIGNAL turns a connection closed by the other side into an error
                // return instead of a SIGPIPE that would end the process.
                const ssize_t n = ::send(fd, program.data() + sent, program.size() - sent, MSG_NOSIGNAL);
                ok = n > 0;
                if (ok) sent += static_cast<std::size_t>(n);
            }
            ::close(fd);
            if (!ok) ++failures;
        }
    };

    std::printf("label-print to the last byte (100 labels a request), p50/p99 per request:\n");
    for (const int tills : {1, 16, 64}) {
        // Fewer requests per till as the tills grow: 960 for one, 960 / 16 / 2 = 30 for 16, and 15
        // / 2 = 7 for 64 after integer division. That makes 960, 480 and 448 requests in total.
        // The floor of 4 does not come into play for these three loads.
        const int per_till = std::max(4, 960 / tills / (tills == 1 ? 1 : 2));
        // Starts at zero for each load and is shared by both steps, so the printed number covers
        // route and raw failures together.
        std::atomic<int> failures{0};
        const Figures route = figures(concurrently(tills, per_till, RouteStep{server, token, body, failures}));
        // Starts only after the route's threads have been joined, so the two measurements do not
        // compete for the printer or the processor.
        const Figures raw = figures(concurrently(tills, per_till, RawStep{printer.port(), program, failures}));
        std::printf(
            "  %2d tills: route p50 %.2f ms p99 %.2f ms | raw TCP p50 %.2f ms p99 %.2f ms | "
            "route/raw at p99 %.1f | %d failed (target: p99 under 50 ms)\n",
            tills, route.p50, route.p99, raw.p50, raw.p99, raw.p99 > 0 ? route.p99 / raw.p99 : 0.0, failures.load());
    }
    return sink == 0 ? 1 : 0;
}
