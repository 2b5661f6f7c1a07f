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
// Run: build/bench_live_updates [events per tier]

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <memory>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/tokens.hpp"
#include "db/pool.hpp"
#include "runtime/live_events.hpp"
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
                    const auto j = nlohmann::json::parse(*m, nullptr, false);
                    if (!j.is_object() || !j["payload"].is_object() || !j["payload"]["target"].is_string()) continue;
                    const std::string target = j["payload"]["target"];
                    const auto index = std::strtoull(target.c_str(), nullptr, 10);
                    if (index < seen_[i].size()) seen_[i][index] = now;
                }
            });
        }
    }
    ~Tills() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    std::size_t reads() const { return reads_.load(); }
    // When the last till read event i; none when one missed it.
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

// Child mode: opens n sockets and holds them until its standard input closes.
int hold_sockets(std::uint16_t port, const std::string& target, int n) {
    std::vector<std::unique_ptr<plivon::test::WsClient>> held;
    held.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) held.push_back(std::make_unique<plivon::test::WsClient>(port, target));
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

// Starts this program in child mode; returns its pid and the pipe to its stdin.
struct Child {
    pid_t pid = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
};
Child spawn_holder(std::uint16_t port, const std::string& target, int n) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string self = "/proc/self/exe", mode = "--hold", p = std::to_string(port), count = std::to_string(n);
    std::string t = target;
    char* argv[] = {self.data(), mode.data(), p.data(), t.data(), count.data(), nullptr};
    Child child;
    if (::posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, argv, environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    child.stdin_fd = in[1];
    child.stdout_fd = out[0];
    char buffer[16] = {};
    (void)::read(child.stdout_fd, buffer, sizeof buffer - 1);  // "ready"
    return child;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--hold") {
        return hold_sockets(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], std::atoi(argv[4]));
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096) {
        limit.rlim_cur = std::min<rlim_t>(4096, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    plivon::test::TestServer::Options options;
    options.io_threads = 0;
    options.nested_borrow_check = false;
    options.max_connections = 3000;
    plivon::test::TestServer server(options);
    seed(server);
    const auto claims = plivon::access::new_claims("owner", "org", "biz", std::string("out"), "owner", std::nullopt, 1,
                                                   server.clock().now());
    const std::string token = *plivon::access::sign_token(claims, server.state()->jwt_secret);
    // Memory first, on a server that has done nothing else yet.
    memory(server, token);
    latency(server, token, events);
    return 0;
}
