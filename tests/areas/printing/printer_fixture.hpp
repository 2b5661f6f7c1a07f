#pragma once
// Loopback printers for the printing tests: TCP listeners that record the
// bytes of every connection, and the real server with a business, an
// outlet, printers and order rows seeded through the test database.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/tokens.hpp"
#include "areas/printers/records.hpp"
#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "support/staff_fixture.hpp"
#include "support/test_server.hpp"

extern char** environ;

namespace plivon::printing_test {

// A printer on 127.0.0.x that keeps the bytes of each connection, in the
// order the connections were accepted. With `read` false it accepts and
// never reads (a printer that stopped taking data).
class LoopbackPrinter {
public:
    explicit LoopbackPrinter(std::string host = "127.0.0.1", std::uint16_t port = 0, bool read = true)
        : host_(std::move(host)), read_(read) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
            ADD_FAILURE() << "cannot listen on " << host_ << ":" << port;
            return;
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackPrinter() { close(); }

    // Stops accepting: later connections are refused.
    void close() {
        if (stopping_.exchange(true)) return;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
        for (auto& t : readers_) t.join();
        for (int c : held_) ::close(c);
    }

    std::string address() const { return host_ + ":" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }

    // The bytes of the connections that have closed, in the order the
    // connections were accepted (a connection still open ends the list).
    std::vector<std::string> jobs() const {
        std::lock_guard lock(mutex_);
        return finished_prefix();
    }
    // Waits until the first `count` connections have closed.
    std::vector<std::string> wait_jobs(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return finished_prefix().size() >= count; });
        return finished_prefix();
    }
    std::size_t accepted() const { return accepted_; }

private:
    void serve() {
        while (!stopping_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            ++accepted_;
            if (!read_) {
                int tiny = 1024;
                ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
                held_.push_back(c);
                continue;
            }
            std::size_t slot;
            {
                std::lock_guard lock(mutex_);
                slot = slots_.size();
                slots_.emplace_back();
            }
            readers_.emplace_back([this, c, slot] {
                std::string bytes;
                char buf[8192];
                for (;;) {
                    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    bytes.append(buf, static_cast<std::size_t>(n));
                }
                ::close(c);
                {
                    std::lock_guard lock(mutex_);
                    slots_[slot] = std::move(bytes);
                }
                cv_.notify_all();
            });
        }
    }

    std::string host_;
    bool read_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
    std::vector<std::thread> readers_;
    std::vector<int> held_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::optional<std::string>> slots_;  // by accept order; empty while open

    std::vector<std::string> finished_prefix() const {
        std::vector<std::string> out;
        for (const auto& s : slots_) {
            if (!s) break;
            out.push_back(*s);
        }
        return out;
    }
};

// A port on 127.0.0.1 that nothing listens on.
inline std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A printer row as the transport reads it.
inline printers::OutletPrinter printer_of(const std::string& type, const std::string& address) {
    printers::OutletPrinter p;
    p.id = "p-1";
    p.name = "Kitchen";
    p.connection_type = type;
    p.address = address;
    return p;
}

// Starts a program with extra environment entries; -1 when it cannot start.
inline pid_t spawn_process(std::vector<std::string> args, std::vector<std::string> env_extra = {}) {
    std::vector<char*> argv;
    argv.reserve(args.size());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store(std::move(env_extra));
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    std::vector<char*> envp;
    envp.reserve(env_store.size());
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

// Ends a process this test started and reaps it.
inline void stop_process(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// The real server with business biz-1 (outlets out-1 and out-2) and
// business biz-2, a staff member and a signed-in owner.
class PrintingServer : public staff_test::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        pin("2025-03-15T08:35:00Z");
        run("UPDATE businesses SET address = 'Biz Street', gstin = 'BIZGSTIN' WHERE id = 'biz-1'");
        seed()
            .outlets({{.id = "out-1", .name = "MG Road", .timezone = "Asia/Kolkata"},
                      {.id = "out-2", .name = "Airport"},
                      {.id = "out-9", .business = "biz-2", .name = "Elsewhere"}})
            .staff({.id = "user-owner", .name = "Asha", .code = "S1"});
    }

    // A printer row; flags as given.
    void printer(const std::string& id, const std::string& address, bool kot, bool receipt,
                 const std::optional<std::string>& outlet = std::string("out-1"), const std::string& business = "biz-1",
                 const std::string& connection = "network", const std::string& paper = "80mm") {
        run("INSERT INTO outlet_printers (id, business_id, outlet_id, name, connection_type, address, paper_size, "
            "is_kot_printer, is_receipt_printer) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            id, business, outlet, "P " + id, connection, address, paper, kot ? 1 : 0, receipt ? 1 : 0);
    }
    void order(const std::string& id, const std::string& outlet = "out-1", const std::string& business = "biz-1",
               const std::optional<std::string>& table = std::nullopt) {
        run("INSERT INTO orders (id, business_id, outlet_id, table_id, order_number, business_date) VALUES (?, ?, ?, "
            "?, ?, '2025-03-15')",
            id, business, outlet, table, "N-" + id);
    }
    void line(const std::string& id, const std::string& order_id, const std::string& name, double qty,
              std::int64_t batch, const std::optional<std::string>& item = std::nullopt, double price = 0) {
        run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, unit_price, "
            "item_total, batch_number, created_at) VALUES (?, 'biz-1', ?, ?, ?, ?, ?, ?, ?, ?)",
            id, order_id, item, name, qty, price, qty * price, batch,
            fmt::format("2025-03-15 08:{:02}:{:02}", line_seq_ / 60, line_seq_ % 60));
        ++line_seq_;
    }
    // An item in a category routed by a printer group.
    void routed_item(const std::string& item, const std::string& group, const std::optional<std::string>& printer_id,
                     const std::optional<std::string>& group_outlet = std::string("out-1")) {
        run("INSERT OR IGNORE INTO printer_groups (id, business_id, outlet_id, name, printer_id, created_at, "
            "updated_at) VALUES (?, 'biz-1', ?, ?, ?, 'x', 'x')",
            group, group_outlet, "G " + group, printer_id);
        run("INSERT INTO categories (id, business_id, name, printer_group_id) VALUES (?, 'biz-1', 'Cat', ?)",
            "cat-" + item, group);
        run("INSERT INTO items (id, business_id, category_id, name) VALUES (?, 'biz-1', ?, ?)", item, "cat-" + item,
            item);
    }

    test::HttpResponse post(const std::string& path, const std::string& body = "") {
        return body.empty() ? http().request("POST", "/api/v1" + path) : http().post_json("/api/v1" + path, body);
    }
    static nlohmann::json body(const test::HttpResponse& r) { return nlohmann::json::parse(r.body); }

    int line_seq_ = 0;
};

}  // namespace plivon::printing_test
