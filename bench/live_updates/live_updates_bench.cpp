// Live events reaching the tills' sockets.
//
// Latency: 1, 16 and 64 tills hold a live-updates socket each (a real
// WebSocket client on its own thread, reading all the time). Events are
// published one every 5 ms the way a route publishes after its commit, and
// for each event the time from the publish to the read of the last till is
// taken. The same is done with an order request (POST /api/v1/orders, whose
// commit publishes the event): from the request's start to the last till's
// read, next to the request's own time. The raw figure of the same run: the
// same frame written by one thread to the same number of plain loopback TCP
// sockets, each read by its own thread (no WebSocket, no queue, no event).
//
// Memory: a child process opens 64 (and 1,000) sockets and keeps them idle;
// the server's private memory is read before and after (after handing freed
// heap back), next to the same number of plain idle loopback connections to a
// bare acceptor in this process (whose buffers are the kernel's, so the
// server's figure is in effect what it adds).
//
// Load: 16 writing tills post orders at 80 a second in all (each order's
// commit publishes an event) for a while, first with no till listening (the
// writers' own figure), then beside 5,000 idle tills held by a child process
// (the server's resident memory, and the writers), then beside 1,000 tills
// that read every event, held by a child process too (the delivery of each
// event to each till, from its publication to the till's read, and the
// writers). The raw figure for the delivery: one thread writing the same
// frame at the same rate to 1,000 plain loopback sockets, read the same way.
// Each target is printed beside its figure, and each phase's CPU time and
// run-queue delay of this process's threads by name (the server's I/O,
// blocking-pool and fan-out threads, the writers).
//
// Small box (--small-box): the same load with the server limited to 4 CPUs
// and the tills in other processes on the other CPUs, then a closed-loop
// burst beside 1,000 reading tills and 10 that stopped reading.
//
// Run: build/bench_live_updates [events per tier] [seconds per load phase] [--readers-here] [--small-box]
// (0 events: the load phases only; --readers-here: the 1,000 reading tills and
// the raw traffic's readers on threads of this process, as earlier runs had
// them, instead of in a child process)

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/tokens.hpp"
#include "db/pool.hpp"
#include "live_updates/crowd.hpp"
#include "live_updates/thread_times.hpp"
#include "runtime/live_events.hpp"
#include "runtime/live_feed.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "support/write_load.hpp"
#include "support/ws_client.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using plivon::test::quantile;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Private memory of this process in KiB (what it alone wrote).
long private_kib() {
    std::ifstream in("/proc/self/smaps_rollup");
    long total = 0;
    for (std::string line; std::getline(in, line);) {
        // "Private_Dirty:      1234 kB"; the first line names the range.
        // Only what this process wrote: clean pages of the program's file
        // turn shared as soon as the child maps the same program.
        const std::string_view key = "Private_Dirty:";
        if (line.starts_with(key)) total += std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return total;
}

void seed(plivon::test::TestServer& server) {
    auto exec = [&](std::string_view sql) { (void)server.pool().execute(sql); };
    exec("INSERT INTO organizations (id, name) VALUES ('org', 'Org')");
    exec("INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz', 'org', 'B', 'cafe')");
    exec("INSERT INTO outlets (id, business_id, name) VALUES ('out', 'biz', 'O')");
    // The idle tills' outlet: the orders of the writers (outlet 'out') are
    // not for them.
    exec("INSERT INTO outlets (id, business_id, name) VALUES ('out-idle', 'biz', 'Idle')");
    exec("INSERT INTO items (id, business_id, name, tax_rate, tax_inclusive) VALUES ('it-1', 'biz', 'Tea', 5, 0)");
}

const std::string kOrderBody =
    R"({"table_id":null,"guest_count":2,"items":[)"
    R"({"item_id":"it-1","item_name":"Tea","quantity":2,"unit_price":40,"batch_number":1}]})";

struct Figures {
    std::vector<double> last_read_ms;
};

// Tills reading on their own threads; each notes when it read event i.
class Tills {
public:
    Tills(std::uint16_t port, const std::string& token, int n, std::size_t events) : seen_(n) {
        for (int i = 0; i < n; ++i) {
            clients_.push_back(std::make_unique<plivon::test::WsClient>(port, "/ws?token=" + token));
            seen_[i].assign(events, Clock::time_point{});
        }
        for (int i = 0; i < n; ++i) {
            threads_.emplace_back([this, i] {
                while (!stop_.load()) {
                    auto m = clients_[i]->read(200ms);
                    if (!m) {
                        if (clients_[i]->ended()) return;
                        continue;
                    }
                    const auto now = Clock::now();
                    reads_.fetch_add(1);
                    // Looked up with find(): a const json's operator[] on a
                    // key it lacks is undefined (and the order events carry
                    // no "target"), which read garbage and crashed readers.
                    const auto j = nlohmann::json::parse(*m, nullptr, false);
                    if (!j.is_object()) continue;
                    const auto payload = j.find("payload");
                    if (payload == j.end() || !payload->is_object()) continue;
                    const auto target = payload->find("target");
                    if (target == payload->end() || !target->is_string()) continue;
                    const auto index = std::strtoull(target->get_ref<const std::string&>().c_str(), nullptr, 10);
                    if (index < seen_[i].size()) seen_[i][index] = now;
                }
            });
        }
    }
    ~Tills() { stop(); }
    // Ends the reading; what was read may then be looked at.
    void stop() {
        stop_ = true;
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    std::size_t reads() const { return reads_.load(); }
    // When the last till read event i; none when one missed it. Only once
    // stopped.
    std::optional<Clock::time_point> last_read(std::size_t i) const {
        Clock::time_point last{};
        for (const auto& s : seen_) {
            if (s[i] == Clock::time_point{}) return std::nullopt;
            last = std::max(last, s[i]);
        }
        return last;
    }

private:
    std::vector<std::unique_ptr<plivon::test::WsClient>> clients_;
    std::vector<std::vector<Clock::time_point>> seen_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> reads_{0};
};

// A listening socket on a free loopback port; `addr` is where it listens.
int loopback_listener(sockaddr_in& addr) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(listener, 2048);
    socklen_t len = sizeof addr;
    (void)::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    return listener;
}

// The raw figure: one frame to n plain loopback sockets, each read on its
// own thread.
std::vector<double> raw_fan_out(int n, std::size_t events, const std::string& frame) {
    sockaddr_in addr{};
    const int listener = loopback_listener(addr);
    std::vector<int> clients, servers;
    for (int i = 0; i < n; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM, 0);
        (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        const int s = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        clients.push_back(c);
        servers.push_back(s);
    }
    std::vector<std::vector<Clock::time_point>> seen(n, std::vector<Clock::time_point>(events));
    std::vector<std::thread> readers;
    readers.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        readers.emplace_back([&, i] {
            std::string buffer(frame.size(), '\0');
            for (std::size_t e = 0; e < events; ++e) {
                std::size_t got = 0;
                while (got < frame.size()) {
                    const auto r = ::read(clients[i], buffer.data() + got, frame.size() - got);
                    if (r <= 0) return;
                    got += static_cast<std::size_t>(r);
                }
                seen[i][e] = Clock::now();
            }
        });
    }
    std::vector<Clock::time_point> sent(events);
    for (std::size_t e = 0; e < events; ++e) {
        sent[e] = Clock::now();
        for (int s : servers) (void)::write(s, frame.data(), frame.size());
        std::this_thread::sleep_for(5ms);
    }
    for (auto& r : readers) r.join();
    std::vector<double> out;
    for (std::size_t e = 0; e < events; ++e) {
        Clock::time_point last{};
        for (int i = 0; i < n; ++i) last = std::max(last, seen[i][e]);
        out.push_back(ms_between(sent[e], last));
    }
    for (int fd : clients) ::close(fd);
    for (int fd : servers) ::close(fd);
    ::close(listener);
    return out;
}

// Child mode: opens n sockets and holds them (reading whatever comes) until
// its standard input closes. All of them on a few threads, one descriptor
// each, so that thousands fit.
int hold_sockets(std::uint16_t port, const std::string& target, int n) {
    auto held = plivon::bench::Crowd::websockets(port, target, n, 4, false);
    std::printf("ready %d\n", held->connected());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

// Starts this program in a child mode (`args` after the program's name);
// returns its pid and the pipes to its stdin and from its stdout, once it
// printed "ready <sockets open>".
struct Child {
    pid_t pid = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int connected = 0;
};
Child spawn_child(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string self = "/proc/self/exe";
    std::vector<char*> argv{self.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child child;
    if (::posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    child.stdin_fd = in[1];
    child.stdout_fd = out[0];
    // "ready <sockets open>\n", read a byte at a time: what follows it is
    // the child's answer, not part of this line.
    std::string line;
    for (char c = 0; ::read(child.stdout_fd, &c, 1) == 1 && c != '\n';) line.push_back(c);
    if (line.starts_with("ready ")) child.connected = std::atoi(line.c_str() + 6);
    return child;
}
Child spawn_holder(std::uint16_t port, const std::string& target, int n) {
    return spawn_child({"--hold", std::to_string(port), target, std::to_string(n)});
}
void end_child(Child& c) {
    ::close(c.stdin_fd);
    ::close(c.stdout_fd);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
}

long settled_private_kib() {
    std::this_thread::sleep_for(1s);
    ::malloc_trim(0);
    return private_kib();
}

void latency(plivon::test::TestServer& server, const std::string& token, std::size_t events) {
    const std::string frame = plivon::runtime::LiveEvent::refresh("123", "biz").frame();
    std::printf("\n%-6s %-10s %9s %9s %9s %9s %10s %10s %8s\n", "tills", "source", "p50 ms", "p99 ms", "raw p50",
                "raw p99", "p50/raw", "p99/raw", "missed");
    for (int n : {1, 16, 64}) {
        std::vector<double> publish_ms, order_ms, request_ms;
        std::size_t missed = 0;
        {
            Tills tills(server.port(), token, n, events * 2);
            std::this_thread::sleep_for(200ms);
            std::vector<Clock::time_point> sent(events);
            for (std::size_t i = 0; i < events; ++i) {
                sent[i] = Clock::now();
                server.state()->publish(plivon::runtime::LiveEvent::refresh(std::to_string(i), "biz"));
                std::this_thread::sleep_for(5ms);
            }
            // Orders: the event is the order service's own; each order's is
            // told apart by waiting for it before the next.
            plivon::test::HttpClient client(server.port());
            client.set_bearer(token);
            std::vector<Clock::time_point> order_sent;
            for (std::size_t i = 0; i < events / 4; ++i) {
                const std::size_t before = tills.reads();
                const auto start = Clock::now();
                const auto r = client.post_json("/api/v1/orders", kOrderBody);
                const auto answered = Clock::now();
                if (r.status != 200 && r.status != 201) {
                    std::fprintf(stderr, "order failed: %u %s\n", r.status, r.body.substr(0, 200).c_str());
                    break;
                }
                const auto deadline = Clock::now() + 2s;
                while (tills.reads() < before + static_cast<std::size_t>(n) && Clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                }
                order_ms.push_back(ms_between(start, Clock::now()));
                request_ms.push_back(ms_between(start, answered));
            }
            std::this_thread::sleep_for(300ms);
            tills.stop();
            for (std::size_t i = 0; i < events; ++i) {
                const auto last = tills.last_read(i);
                if (!last) {
                    ++missed;
                    continue;
                }
                publish_ms.push_back(ms_between(sent[i], *last));
            }
        }
        const auto raw = raw_fan_out(n, events, frame);
        const double r50 = quantile(raw, 0.5), r99 = quantile(raw, 0.99);
        const double p50 = quantile(publish_ms, 0.5), p99 = quantile(publish_ms, 0.99);
        std::printf("%-6d %-10s %9.3f %9.3f %9.3f %9.3f %10.2f %10.2f %8zu\n", n, "publish", p50, p99, r50, r99,
                    p50 / r50, p99 / r99, missed);
        std::printf("%-6d %-10s %9.3f %9.3f   (the order request alone: p50 %.3f, p99 %.3f ms)\n", n, "order",
                    quantile(order_ms, 0.5), quantile(order_ms, 0.99), quantile(request_ms, 0.5),
                    quantile(request_ms, 0.99));
    }
}

void memory(plivon::test::TestServer& server, const std::string& token) {
    std::printf("%-6s %14s %14s %14s\n", "tills", "sockets KiB", "raw TCP KiB", "per socket B");
    {
        // A first round, unmeasured, so that what the latency rounds left
        // behind (and the lanes' first buffers) is not counted against it.
        Child warm = spawn_holder(server.port(), "/ws?token=" + token, 64);
        end_child(warm);
    }
    for (int n : {64, 1000}) {
        const long before = settled_private_kib();
        Child child = spawn_holder(server.port(), "/ws?token=" + token, n);
        const long after = settled_private_kib();
        end_child(child);
        // Raw: the same number of idle accepted loopback connections.
        const long raw_before = settled_private_kib();
        std::vector<int> fds;
        {
            sockaddr_in addr{};
            const int listener = loopback_listener(addr);
            for (int i = 0; i < n; ++i) {
                const int c = ::socket(AF_INET, SOCK_STREAM, 0);
                (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
                fds.push_back(c);
                fds.push_back(::accept(listener, nullptr, nullptr));
            }
            fds.push_back(listener);
        }
        const long raw_after = settled_private_kib();
        for (int fd : fds) ::close(fd);
        const long used = after - before;
        // Plain connections cost the process next to nothing (their buffers
        // are the kernel's): the sockets' figure is what the server adds.
        std::printf("%-6d %14ld %14ld %14ld\n", n, used, raw_after - raw_before, used * 1024 / n);
    }
}

// The load phases: 16 writing tills, and 1,000 reading (or 5,000 idle) tills.
constexpr int kWriters = 16;
constexpr double kOrdersPerSecond = 80;
constexpr int kReadingTills = 1000;
constexpr int kIdleTills = 5000;
constexpr int kCrowdThreads = 8;
// The small box: the server on 4 CPUs, its 1,000 reading tills in 8
// processes of 125, each read by 2 threads, on the other CPUs.
constexpr int kSmallBoxCpus = 4;
constexpr int kSmallBoxReaderProcesses = 8;
constexpr int kSmallBoxReaderThreads = 2;
constexpr int kStalledTills = 10;

struct Writes {
    std::vector<double> ms;  // each answered order
    std::size_t failed = 0;
    // What this process's threads spent while the writers ran, and for how
    // long that was read.
    plivon::bench::ThreadTimesByName threads;
    double threads_seconds = 0;
    std::string load;  // the machine's load averages at the end
};

// 16 tills posting orders, 80 a second in all, each on its own connection at
// its own steady pace (a late answer does not make it hurry the next).
Writes run_writers(std::uint16_t port, const std::string& token, std::chrono::seconds length,
                   bool closed_loop = false) {
    std::vector<std::vector<double>> per(kWriters);
    std::atomic<std::size_t> failed{0};
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(kWriters / kOrdersPerSecond));
    const auto start = Clock::now() + 50ms;
    const auto end = start + length;
    std::vector<std::thread> threads;
    threads.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            plivon::test::HttpClient client(port);
            client.set_bearer(token);
            auto next = start + period * w / kWriters;
            while (next < end) {
                if (!closed_loop) std::this_thread::sleep_until(next);
                const auto sent = Clock::now();
                const auto r = client.post_json("/api/v1/orders", kOrderBody);
                const auto answered = Clock::now();
                if (r.status == 200 || r.status == 201) {
                    per[w].push_back(ms_between(sent, answered));
                } else {
                    failed.fetch_add(1);
                }
                next = closed_loop ? answered : std::max(next + period, answered);
            }
        });
        (void)pthread_setname_np(threads.back().native_handle(), "bench-writer");
    }
    // The threads' figures are read while every writer still runs (each
    // ends after its last order, in the last period).
    std::this_thread::sleep_until(start);
    const auto before = plivon::bench::thread_times();
    const auto read_from = Clock::now();
    std::this_thread::sleep_until(end - period - 50ms);
    const auto after = plivon::bench::thread_times();
    const double seconds = std::chrono::duration<double>(Clock::now() - read_from).count();
    for (auto& t : threads) t.join();
    Writes out;
    out.threads = plivon::bench::difference(after, before);
    out.threads_seconds = seconds;
    std::ifstream loadavg("/proc/loadavg");
    std::getline(loadavg, out.load);
    for (auto& p : per) out.ms.insert(out.ms.end(), p.begin(), p.end());
    out.failed = failed.load();
    return out;
}

// When each event for the tills' outlet was published, in the channel's
// order (the order each till receives them in): a receiver of the same
// channel, stamped on the publisher's thread right after the send.
class PublishStamps {
public:
    // Shared, so that a publisher already calling the waker when the stamps
    // are let go keeps them until it is done.
    static std::shared_ptr<PublishStamps> attach(const std::shared_ptr<plivon::runtime::LiveEventChannel>& channel,
                                                 plivon::runtime::LiveAudience audience) {
        std::shared_ptr<PublishStamps> stamps(new PublishStamps(channel, std::move(audience)));
        stamps->receiver_.set_waker([weak = std::weak_ptr<PublishStamps>(stamps)] {
            if (auto s = weak.lock()) s->take();
        });
        return stamps;
    }
    // Only once the publishers stopped.
    std::vector<Clock::time_point> stamps() {
        std::lock_guard lock(mutex_);
        take_locked();
        return at_;
    }
    std::uint64_t lagged() {
        std::lock_guard lock(mutex_);
        return lagged_;
    }

private:
    PublishStamps(const std::shared_ptr<plivon::runtime::LiveEventChannel>& channel,
                  plivon::runtime::LiveAudience audience)
        : receiver_(plivon::runtime::LiveEventChannel::subscribe(channel)), audience_(std::move(audience)) {}
    void take() {
        std::lock_guard lock(mutex_);
        take_locked();
    }
    void take_locked() {
        using Channel = plivon::runtime::LiveEventChannel;
        for (;;) {
            auto got = receiver_.try_recv();
            if (std::holds_alternative<Channel::Empty>(got) || std::holds_alternative<Channel::Closed>(got)) break;
            if (const auto* lag = std::get_if<Channel::Lagged>(&got)) {
                lagged_ += lag->missed;
                continue;
            }
            if (plivon::runtime::concerns(std::get<plivon::runtime::LiveEvent>(got), audience_)) {
                at_.push_back(Clock::now());
            }
        }
    }
    std::mutex mutex_;
    plivon::runtime::LiveEventChannel::Receiver receiver_;
    plivon::runtime::LiveAudience audience_;
    std::vector<Clock::time_point> at_;
    std::uint64_t lagged_ = 0;
};

struct Delivery {
    std::vector<double> ms;  // every event to every till
    std::size_t missed = 0;  // deliveries that never came
};

Delivery deliveries(const std::vector<std::vector<Clock::time_point>>& read_times,
                    const std::vector<Clock::time_point>& sent) {
    Delivery d;
    for (const auto& reads : read_times) {
        if (reads.empty() && sent.empty()) continue;
        for (std::size_t k = 0; k < sent.size(); ++k) {
            if (k < reads.size()) {
                d.ms.push_back(ms_between(sent[k], reads[k]));
            } else {
                ++d.missed;
            }
        }
    }
    return d;
}

// Waits until `done` holds or `limit` passes.
void wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
}

// n plain sockets connected to the loopback listener at `port`.
std::vector<int> connect_plain(std::uint16_t port, int n) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            fds.push_back(c);
        } else {
            ::close(c);
        }
    }
    return fds;
}

// Child mode: the reading tills. `kind` "ws": n WebSocket tills upgrading
// `target` on the server at `port`; "plain": n plain sockets to the listener
// at `port`, each reading frames of `target` bytes. Prints "ready <open>",
// then reads from its standard input how many messages to wait for in all;
// once they came (or 10 s on) it writes to its standard output how many of
// its sockets the other end ended (and told they fell behind), then for each
// socket how many messages it read and when (steady clock nanoseconds: the
// clock is the machine's, the same in both processes).
int read_sockets(const std::string& kind, std::uint16_t port, const std::string& target, int n) {
    std::unique_ptr<plivon::bench::Crowd> crowd;
    if (kind == "ws") {
        crowd = plivon::bench::Crowd::websockets(port, target, n, kCrowdThreads);
    } else if (kind == "ws-count") {
        // Only counted: a burst's reads would not fit in memory one by one.
        crowd = plivon::bench::Crowd::websockets(port, target, n, kSmallBoxReaderThreads, false);
    } else {
        crowd = plivon::bench::Crowd::plain(connect_plain(port, n), std::stoul(target), kCrowdThreads);
    }
    std::printf("ready %d\n", crowd->connected());
    std::fflush(stdout);
    std::size_t expected = 0;
    if (std::scanf("%zu", &expected) != 1) expected = 0;
    wait_for([&] { return crowd->reads() >= expected; }, 10s);
    crowd->stop();
    std::vector<std::int64_t> answer{crowd->ended(), crowd->fell_behind(),
                                     static_cast<std::int64_t>(crowd->read_times().size())};
    for (const auto& reads : crowd->read_times()) {
        answer.push_back(static_cast<std::int64_t>(reads.size()));
        for (const auto& t : reads) {
            answer.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
        }
    }
    answer.push_back(static_cast<std::int64_t>(crowd->reads()));
    const char* at = reinterpret_cast<const char*>(answer.data());
    for (std::size_t left = answer.size() * sizeof answer[0]; left > 0;) {
        const auto w = ::write(1, at, left);
        if (w <= 0) return 1;
        at += w;
        left -= static_cast<std::size_t>(w);
    }
    return 0;
}

// Whether the reading tills run in this process, beside the server (the
// figures of earlier runs), rather than in a child.
bool g_readers_here = false;

// The reading tills in a child process, as the 5,000 idle tills are: a
// till's reading is done on the till, so the server's process (and the
// writers' figures read in it) is not charged with the readers' threads.
class Readers {
public:
    static std::unique_ptr<Readers> websockets(std::uint16_t port, const std::string& target, int n) {
        if (g_readers_here) {
            return std::unique_ptr<Readers>(
                new Readers(plivon::bench::Crowd::websockets(port, target, n, kCrowdThreads)));
        }
        return std::unique_ptr<Readers>(
            new Readers(spawn_child({"--read", "ws", std::to_string(port), target, std::to_string(n)})));
    }
    static std::unique_ptr<Readers> plain(std::uint16_t port, std::size_t frame_size, int n) {
        if (g_readers_here) {
            return std::unique_ptr<Readers>(
                new Readers(plivon::bench::Crowd::plain(connect_plain(port, n), frame_size, kCrowdThreads)));
        }
        return std::unique_ptr<Readers>(new Readers(
            spawn_child({"--read", "plain", std::to_string(port), std::to_string(frame_size), std::to_string(n)})));
    }
    ~Readers() { finish(0); }
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;

    int connected() const { return here_ ? here_->connected() : child_.connected; }
    // Ends the reading once `expected` messages were read in all (or 10 s
    // on); the figures below then hold.
    void finish(std::size_t expected) {
        if (here_) {
            wait_for([&] { return here_->reads() >= expected; }, 10s);
            here_->stop();
            times_ = here_->read_times();
            ended_ = here_->ended();
            fell_behind_ = here_->fell_behind();
            total_reads_ = here_->reads();
            child_.connected = here_->connected();
            here_.reset();
            return;
        }
        if (child_.pid < 0) return;
        const std::string line = std::to_string(expected) + "\n";
        (void)::write(child_.stdin_fd, line.data(), line.size());
        ::close(child_.stdin_fd);
        std::vector<std::int64_t> answer;
        std::vector<char> bytes;
        char buffer[65536];
        for (;;) {
            const auto r = ::read(child_.stdout_fd, buffer, sizeof buffer);
            if (r <= 0) break;
            bytes.insert(bytes.end(), buffer, buffer + r);
        }
        ::close(child_.stdout_fd);
        int status = 0;
        ::waitpid(child_.pid, &status, 0);
        child_.pid = -1;
        answer.resize(bytes.size() / sizeof(std::int64_t));
        std::memcpy(answer.data(), bytes.data(), answer.size() * sizeof(std::int64_t));
        std::size_t at = 0;
        auto take = [&]() -> std::int64_t { return at < answer.size() ? answer[at++] : 0; };
        ended_ = static_cast<int>(take());
        fell_behind_ = static_cast<int>(take());
        const auto sockets = take();
        for (std::int64_t i = 0; i < sockets; ++i) {
            auto& reads = times_.emplace_back();
            for (auto k = take(); k > 0; --k) reads.emplace_back(std::chrono::nanoseconds(take()));
        }
        total_reads_ = static_cast<std::size_t>(take());
    }
    const std::vector<std::vector<Clock::time_point>>& read_times() const { return times_; }
    int ended() const { return ended_; }
    int fell_behind() const { return fell_behind_; }
    std::size_t total_reads() const { return total_reads_; }

    // `n` tills in child processes of `per_child` each, counted only (kind
    // "ws-count") or with each read's time ("ws").
    static std::vector<std::unique_ptr<Readers>> spread(std::uint16_t port, const std::string& target, int n,
                                                        int per_child, const char* kind) {
        std::vector<std::unique_ptr<Readers>> out;
        for (int left = n; left > 0; left -= per_child) {
            const int here = std::min(left, per_child);
            out.push_back(std::unique_ptr<Readers>(
                new Readers(spawn_child({"--read", kind, std::to_string(port), target, std::to_string(here)}))));
        }
        return out;
    }

private:
    explicit Readers(Child child) : child_(child) {}
    explicit Readers(std::unique_ptr<plivon::bench::Crowd> here) : here_(std::move(here)) {}
    Child child_;
    std::unique_ptr<plivon::bench::Crowd> here_;
    std::vector<std::vector<Clock::time_point>> times_;
    int ended_ = 0;
    int fell_behind_ = 0;
    std::size_t total_reads_ = 0;
};

// The raw figure: one thread writing the frame to n plain loopback sockets at
// the writers' rate, read the same way by a child's crowd of threads.
Delivery raw_crowd(int n, std::chrono::seconds length, const std::string& frame) {
    sockaddr_in addr{};
    const int listener = loopback_listener(addr);
    auto readers = Readers::plain(ntohs(addr.sin_port), frame.size(), n);
    std::vector<int> servers;
    for (int i = 0; i < readers->connected(); ++i) {
        const int s = ::accept(listener, nullptr, nullptr);
        if (s < 0) break;
        const int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        servers.push_back(s);
    }
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1 / kOrdersPerSecond));
    std::vector<Clock::time_point> sent;
    const auto end = Clock::now() + length;
    for (auto next = Clock::now(); next < end; next += period) {
        std::this_thread::sleep_until(next);
        sent.push_back(Clock::now());
        for (int s : servers) (void)::write(s, frame.data(), frame.size());
    }
    readers->finish(sent.size() * servers.size());
    Delivery d = deliveries(readers->read_times(), sent);
    d.missed += sent.size() * static_cast<std::size_t>(n - static_cast<int>(servers.size()));
    for (int fd : servers) ::close(fd);
    ::close(listener);
    return d;
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

struct Target {
    std::string what;
    std::string figure;
    std::string target;
    bool met;
    bool context = false;  // a figure to read the others by, no target of its own
};

// The table of targets, the first column `width` characters wide.
void print_targets(const std::vector<Target>& targets, int width) {
    std::printf("\n%-*s %-36s %-10s %s\n", width, "target", "figure", "target", "met");
    for (const auto& t : targets) {
        std::printf("%-*s %-36s %-10s %s\n", width, t.what.c_str(), t.figure.c_str(), t.target.c_str(),
                    t.context ? "-"
                    : t.met   ? "yes"
                              : "NO");
    }
}

std::string fmt(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

void print_writes(const char* label, const Writes& w) {
    std::printf("%-34s p50 %8.3f ms  p99 %8.3f ms  (%zu orders, %zu failed; load %s)\n", label, quantile(w.ms, 0.5),
                quantile(w.ms, 0.99), w.ms.size(), w.failed, w.load.c_str());
    plivon::bench::print_thread_times(label, w.threads, w.threads_seconds);
}

void load(plivon::test::TestServer& server, const std::string& token, const std::string& idle_token,
          std::chrono::seconds length) {
    const std::string target = "/ws?token=" + token;
    const auto& feed = server.state()->live_feed;
    std::vector<Target> targets;
    std::printf("\nload: %d writing tills, %.0f orders/s in all, %lld s a phase\n", kWriters, kOrdersPerSecond,
                static_cast<long long>(length.count()));

    // The writers alone twice, first and between the idle and the reading
    // tills: the lower p99 is their figure, so that one slow moment of the
    // machine in one phase does not make the ratios below look better.
    const Writes alone = run_writers(server.port(), token, length);
    print_writes("writers, no till listening", alone);
    double alone_p99 = quantile(alone.ms, 0.99);
    double idle_p99 = 0;
    std::size_t idle_failed = 0;

    {
        // 5,000 idle tills, held by a child so that only the server's side
        // counts in this process. They are another outlet's, so the writers'
        // events pass them by: connected, subscribed, and idle.
        ::malloc_trim(0);
        const long rss_before = rss_kib();
        Child child = spawn_holder(server.port(), "/ws?token=" + idle_token, kIdleTills);
        wait_for([&] { return feed->subscribers() >= static_cast<std::size_t>(child.connected); }, 30s);
        const long rss_with = rss_kib();
        const Writes idle = run_writers(server.port(), token, length);
        const long rss_after = std::max(rss_with, rss_kib());
        const std::size_t listening = feed->subscribers();
        end_child(child);
        wait_for([&] { return feed->subscribers() == 0; }, 30s);
        std::printf(
            "%d idle tills: %d connected, %zu still subscribed after the writers; server RSS %.1f MB "
            "before, %.1f MB with them, %.1f MB after the writers (%.1f KiB a till)\n",
            kIdleTills, child.connected, listening, static_cast<double>(rss_before) / 1024.0,
            static_cast<double>(rss_with) / 1024.0, static_cast<double>(rss_after) / 1024.0,
            static_cast<double>(rss_with - rss_before) / std::max(child.connected, 1));
        print_writes("writers beside 5,000 idle tills", idle);
        targets.push_back({"5,000 idle tills: server RSS", fmt("%.1f MB", static_cast<double>(rss_after) / 1024.0),
                           "< 200 MB", child.connected == kIdleTills && rss_after < 200L * 1024});
        idle_p99 = quantile(idle.ms, 0.99);
        idle_failed = idle.failed;
    }

    {
        const Writes again = run_writers(server.port(), token, length);
        print_writes("writers, no till listening again", again);
        alone_p99 = std::min(alone_p99, quantile(again.ms, 0.99));
        std::printf("the writers' p99 alone: %.3f ms (the lower of the two)\n", alone_p99);
        const double ratio = idle_p99 / alone_p99;
        targets.push_back({"5,000 idle tills: writers' p99 / alone",
                           fmt("%.2fx", ratio) + fmt(" (%.1f ms", idle_p99) + fmt(" / %.1f ms)", alone_p99), "<= 1.5x",
                           ratio <= 1.5 && idle_failed == 0});
    }

    {
        auto tills = Readers::websockets(server.port(), target, kReadingTills);
        wait_for([&] { return feed->subscribers() >= static_cast<std::size_t>(tills->connected()); }, 30s);
        const auto stamps = PublishStamps::attach(server.state()->live_events, {"biz", std::string("out")});
        const Writes busy = run_writers(server.port(), token, length);
        const auto sent = stamps->stamps();
        tills->finish(sent.size() * static_cast<std::size_t>(tills->connected()));
        const Delivery d = deliveries(tills->read_times(), sent);
        const int dropped = tills->ended() + (kReadingTills - tills->connected());
        // The raw traffic with the same writers beside it, so that what the
        // machine itself does to them under that traffic shows too.
        Delivery raw;
        std::thread raw_thread([&] {
            (void)pthread_setname_np(pthread_self(), "bench-raw");
            raw = raw_crowd(kReadingTills, length, plivon::runtime::LiveEvent::entities_changed("biz", "out").frame());
        });
        const Writes beside_raw = run_writers(server.port(), token, length);
        raw_thread.join();
        const double p50 = quantile(d.ms, 0.5), p99 = quantile(d.ms, 0.99);
        const double r50 = quantile(raw.ms, 0.5), r99 = quantile(raw.ms, 0.99);
        std::printf(
            "%d reading tills: %d connected, %zu events (%.1f/s), %d dropped (%d fell behind), %zu "
            "deliveries missed, the stamps' receiver lagged %llu\n",
            kReadingTills, tills->connected(), sent.size(),
            static_cast<double>(sent.size()) / static_cast<double>(length.count()), dropped, tills->fell_behind(),
            d.missed, static_cast<unsigned long long>(stamps->lagged()));
        std::printf(
            "%-34s p50 %8.3f ms  p99 %8.3f ms  (raw: p50 %.3f, p99 %.3f ms; %zu missed; p50/raw %.2f, "
            "p99/raw %.2f)\n",
            "delivery to 1,000 tills", p50, p99, r50, r99, raw.missed, p50 / r50, p99 / r99);
        print_writes("writers beside 1,000 reading tills", busy);
        print_writes("writers beside the raw traffic", beside_raw);
        targets.push_back({"1,000 tills at 80 events/s: dropped",
                           std::to_string(dropped) + " of " + std::to_string(kReadingTills), "0",
                           dropped == 0 && d.missed == 0});
        targets.push_back({"1,000 tills: delivery p99",
                           fmt("%.1f ms", p99) + fmt(" (raw %.1f ms", r99) + fmt(", %.2fx raw)", p99 / r99), "< 50 ms",
                           p99 < 50});
        const double ratio = quantile(busy.ms, 0.99) / alone_p99;
        targets.push_back(
            {"1,000 tills: writers' p99 / alone",
             fmt("%.2fx", ratio) + fmt(" (%.1f ms", quantile(busy.ms, 0.99)) + fmt(" / %.1f ms)", alone_p99), "<= 1.5x",
             ratio <= 1.5 && busy.failed == 0});
        const double raw_ratio = quantile(beside_raw.ms, 0.99) / alone_p99;
        targets.push_back(
            {"raw traffic: writers' p99 / alone",
             fmt("%.2fx", raw_ratio) + fmt(" (%.1f ms", quantile(beside_raw.ms, 0.99)) + fmt(" / %.1f ms)", alone_p99),
             "(context)", true, true});
    }

    print_targets(targets, 40);
}

// The small box: the server's threads on 4 CPUs (all of them: it was pinned
// before it started, and what it starts inherits that), this process's
// clients (the writers, the raw traffic's writer) and the reading tills'
// processes on the others. Then the writers alone, beside 1,000 reading tills
// at 80 events/s, beside the raw traffic, and a closed-loop burst: the
// writers post as fast as they are answered, beside the 1,000 reading tills
// and 10 that stopped reading.
struct CpuSplit {
    cpu_set_t server{};
    cpu_set_t clients{};
    std::string server_list, clients_list;
    bool ok = false;
};

CpuSplit split_cpus() {
    CpuSplit split;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return split;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
    if (static_cast<int>(cpus.size()) < kSmallBoxCpus + 2) return split;
    CPU_ZERO(&split.server);
    CPU_ZERO(&split.clients);
    // The last four for the server, the rest for its clients.
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        const bool server = i + kSmallBoxCpus >= cpus.size();
        CPU_SET(cpus[i], server ? &split.server : &split.clients);
        auto& list = server ? split.server_list : split.clients_list;
        list += (list.empty() ? "" : ",") + std::to_string(cpus[i]);
    }
    split.ok = true;
    return split;
}

void small_box(plivon::test::TestServer& server, const std::string& token, std::chrono::seconds length,
               const CpuSplit& split) {
    const std::string target = "/ws?token=" + token;
    const auto& feed = server.state()->live_feed;
    std::vector<Target> targets;
    std::printf(
        "\nsmall box: the server on CPUs %s, its clients on %s; %d writing tills, %.0f orders/s, %lld s a phase\n",
        split.server_list.c_str(), split.clients_list.c_str(), kWriters, kOrdersPerSecond,
        static_cast<long long>(length.count()));
    const Writes alone = run_writers(server.port(), token, length);
    print_writes("writers, no till listening", alone);
    double alone_p99 = quantile(alone.ms, 0.99);
    {
        auto readers = Readers::spread(server.port(), target, kReadingTills, kReadingTills / kSmallBoxReaderProcesses,
                                       "ws");
        int connected = 0;
        for (const auto& r : readers) connected += r->connected();
        wait_for([&] { return feed->subscribers() >= static_cast<std::size_t>(connected); }, 30s);
        const auto folds_before = feed->folds();
        const auto stamps = PublishStamps::attach(server.state()->live_events, {"biz", std::string("out")});
        const Writes busy = run_writers(server.port(), token, length);
        const auto sent = stamps->stamps();
        std::vector<std::vector<Clock::time_point>> times;
        int dropped = kReadingTills - connected;
        for (auto& r : readers) {
            r->finish(sent.size() * static_cast<std::size_t>(r->connected()));
            dropped += r->ended();
            times.insert(times.end(), r->read_times().begin(), r->read_times().end());
        }
        const Delivery d = deliveries(times, sent);
        const auto folds = feed->folds() - folds_before;
        Delivery raw;
        std::thread raw_thread([&] {
            (void)pthread_setname_np(pthread_self(), "bench-raw");
            raw = raw_crowd(kReadingTills, length, plivon::runtime::LiveEvent::entities_changed("biz", "out").frame());
        });
        const Writes beside_raw = run_writers(server.port(), token, length);
        raw_thread.join();
        const Writes again = run_writers(server.port(), token, length);
        print_writes("writers, no till listening again", again);
        alone_p99 = std::min(alone_p99, quantile(again.ms, 0.99));
        std::printf("the writers' p99 alone: %.3f ms (the lower of the two)\n", alone_p99);
        const double p99 = quantile(d.ms, 0.99), r99 = quantile(raw.ms, 0.99);
        std::printf(
            "%d reading tills in %d processes: %d connected, %zu events, %d dropped, %zu deliveries missed, "
            "%llu told to reload\n",
            kReadingTills, kSmallBoxReaderProcesses, connected, sent.size(), dropped, d.missed,
            static_cast<unsigned long long>(folds));
        std::printf("%-34s p50 %8.3f ms  p99 %8.3f ms  (raw: p50 %.3f, p99 %.3f ms; p99/raw %.2f)\n",
                    "delivery to 1,000 tills", quantile(d.ms, 0.5), p99, quantile(raw.ms, 0.5), r99, p99 / r99);
        print_writes("writers beside 1,000 reading tills", busy);
        print_writes("writers beside the raw traffic", beside_raw);
        targets.push_back({"small box, 80 events/s: dropped",
                           std::to_string(dropped) + " of " + std::to_string(kReadingTills), "0",
                           dropped == 0 && d.missed == 0});
        const double ratio = quantile(busy.ms, 0.99) / alone_p99;
        targets.push_back(
            {"small box: writers' p99 / alone",
             fmt("%.2fx", ratio) + fmt(" (%.1f ms", quantile(busy.ms, 0.99)) + fmt(" / %.1f ms)", alone_p99), "<= 2x",
             ratio <= 2 && busy.failed == 0});
        targets.push_back(
            {"small box: delivery p99", fmt("%.1f ms", p99) + fmt(" (%.2fx raw)", p99 / r99), "(context)", true, true});
        const double raw_ratio = quantile(beside_raw.ms, 0.99) / alone_p99;
        targets.push_back(
            {"small box, raw traffic: writers' p99 / alone", fmt("%.2fx", raw_ratio), "(context)", true, true});
    }
    {
        // The burst: the writers post back to back. Ten tills stop reading
        // (they never read at all); the 1,000 read.
        auto readers = Readers::spread(server.port(), target, kReadingTills, kReadingTills / kSmallBoxReaderProcesses,
                                       "ws-count");
        std::vector<std::unique_ptr<plivon::test::WsClient>> stalled;
        stalled.reserve(kStalledTills);
        for (int i = 0; i < kStalledTills; ++i) {
            stalled.push_back(std::make_unique<plivon::test::WsClient>(server.port(), target));
        }
        int connected = 0;
        for (const auto& r : readers) connected += r->connected();
        const std::size_t listening = static_cast<std::size_t>(connected) + kStalledTills;
        wait_for([&] { return feed->subscribers() >= listening; }, 30s);
        const auto folds_before = feed->folds();
        const auto stamps = PublishStamps::attach(server.state()->live_events, {"biz", std::string("out")});
        const Writes burst = run_writers(server.port(), token, length, true);
        const auto sent = stamps->stamps();
        // The stall limit passes for the tills that stopped reading.
        wait_for([&] { return feed->subscribers() <= static_cast<std::size_t>(connected); }, 10s);
        const std::size_t stalled_left = feed->subscribers() - std::min<std::size_t>(feed->subscribers(), connected);
        int dropped = kReadingTills - connected;
        std::size_t reads = 0;
        for (auto& r : readers) {
            r->finish(0);
            dropped += r->ended();
            reads += r->total_reads();
        }
        const auto folds = feed->folds() - folds_before;
        std::printf(
            "burst: %zu events in %lld s (%.0f/s); %d of %d reading tills dropped, %zu of %d stopped ones "
            "still connected; %llu told to reload; %.0f frames a reading till (%.2f of the events)\n",
            sent.size(), static_cast<long long>(length.count()),
            static_cast<double>(sent.size()) / static_cast<double>(length.count()), dropped, kReadingTills,
            stalled_left, kStalledTills, static_cast<unsigned long long>(folds),
            static_cast<double>(reads) / std::max(connected, 1),
            static_cast<double>(reads) / std::max<double>(1, static_cast<double>(sent.size()) * connected));
        print_writes("writers in the burst (closed loop)", burst);
        targets.push_back(
            {"small box, burst: reading tills dropped",
             std::to_string(dropped) + " of " + std::to_string(kReadingTills) +
                 fmt(" (%.0f events/s)", static_cast<double>(sent.size()) / static_cast<double>(length.count())),
             "0", dropped == 0});
        targets.push_back(
            {"small box, burst: stopped tills dropped",
             std::to_string(kStalledTills - static_cast<int>(stalled_left)) + " of " + std::to_string(kStalledTills),
             "(at most)", true, true});
    }
    print_targets(targets, 44);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--read") {
        return read_sockets(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])), argv[4], std::atoi(argv[5]));
    }
    if (argc == 5 && std::string(argv[1]) == "--hold") {
        return hold_sockets(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], std::atoi(argv[4]));
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
    const auto length = std::chrono::seconds(argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 15);
    bool small = false;
    for (int a = 3; a < argc; ++a) {
        g_readers_here = g_readers_here || std::string(argv[a]) == "--readers-here";
        small = small || std::string(argv[a]) == "--small-box";
    }
    CpuSplit split;
    if (small) {
        split = split_cpus();
        if (!split.ok) {
            std::printf("--small-box needs at least %d CPUs to run on\n", kSmallBoxCpus + 2);
            return 1;
        }
        // Before the server starts: its threads inherit this.
        (void)::sched_setaffinity(0, sizeof split.server, &split.server);
    }
    // The server's end of 5,000 tills (and both ends of 1,000 plain sockets)
    // live in this process: the soft descriptor limit is raised to the hard
    // one when it is lower than that needs.
    rlimit limit{};
    constexpr rlim_t kNeeded = 2 * kIdleTills + 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kNeeded) {
        const rlim_t was = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        std::printf("descriptor limit raised from %llu to %llu\n", static_cast<unsigned long long>(was),
                    static_cast<unsigned long long>(limit.rlim_cur));
        if (limit.rlim_cur < kNeeded)
            std::printf("  (below the %llu the 5,000 tills need: some will not connect)\n",
                        static_cast<unsigned long long>(kNeeded));
    }
    plivon::test::TestServer::Options options;
    options.io_threads = 0;
    options.nested_borrow_check = false;
    options.max_connections = kIdleTills + 1000;
    plivon::test::TestServer server(options);
    seed(server);
    const auto claims = plivon::access::new_claims("owner", "org", "biz", std::string("out"), "owner", std::nullopt, 1,
                                                   server.clock().now());
    const std::string token = *plivon::access::sign_token(claims, server.state()->jwt_secret);
    if (small) {
        // This thread and what it starts from now on (the writers, the
        // readers' processes) run on the clients' CPUs.
        (void)::sched_setaffinity(0, sizeof split.clients, &split.clients);
        small_box(server, token, length, split);
        return 0;
    }
    // Memory first, on a server that has done nothing else yet. No events:
    // the load phases only.
    if (events > 0) {
        memory(server, token);
        latency(server, token, events);
    }
    const auto idle_claims = plivon::access::new_claims("owner", "org", "biz", std::string("out-idle"), "owner",
                                                        std::nullopt, 1, server.clock().now());
    load(server, token, *plivon::access::sign_token(idle_claims, server.state()->jwt_secret), length);
    return 0;
}
