// The jobs a request leaves behind after its commit (the kitchen's update
// ticket, the stock a paid or settled bill takes off the shelf) run on the
// state's task runner, and the server's stop ends them: when it returns no
// job runs, each one either finished or was logged as cut short and waited
// for, and the pool, closed after, is never reached by one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "runtime/app_state.hpp"
#include "runtime/tasks.hpp"
#include "support/staff_fixture.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace plivon {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// A loopback printer that takes one ticket. Held, it answers no connection:
// its accept queue is kept full, so a sender's connect waits (as for a
// printer that is switched on but busy) until release() empties the queue,
// after which the sender's next try gets through and the ticket is read.
class HeldPrinter {
public:
    HeldPrinter() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = 0;
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        // A queue of one, taken by a connection of our own.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 0) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "no filler";
    }
    ~HeldPrinter() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (reader_.joinable()) reader_.join();
        ::close(filler_);
    }
    HeldPrinter(const HeldPrinter&) = delete;
    HeldPrinter& operator=(const HeldPrinter&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Empties the queue and reads the next connection to its end.
    void release() {
        reader_ = std::thread([this] {
            const int filler = ::accept(listener_, nullptr, nullptr);
            if (filler >= 0) ::close(filler);
            const int c = ::accept(listener_, nullptr, nullptr);
            if (c < 0) return;
            std::string bytes;
            char buf[4096];
            for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
            ::close(c);
            {
                std::lock_guard lock(mutex_);
                ticket_ = std::move(bytes);
            }
            got_.notify_all();
        });
    }
    std::optional<std::string> wait_ticket(milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        got_.wait_for(lock, limit, [&] { return ticket_.has_value(); });
        return ticket_;
    }

private:
    int listener_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable got_;
    std::optional<std::string> ticket_;
};

// A loopback printer that reads every connection at once.
class OpenPrinter : public HeldPrinter {
public:
    OpenPrinter() { release(); }
};

class BackgroundJobs : public staff_test::ServerFixture {
protected:
    test::TestServer::Options server_options() override {
        test::TestServer::Options options;
        options.task_stop_grace = grace_;
        return options;
    }

    void SetUp() override {
        ServerFixture::SetUp();
        server_->clock().pin(*base::parse_timestamp("2025-03-14T10:00:00Z"));
        run("INSERT INTO outlets (id, business_id, name, timezone) VALUES ('out-1', 'biz-1', 'Main', 'UTC')");
        run("INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('user-owner', 'biz-1', 'Asha', "
            "'S1')");
        run("INSERT INTO items (id, business_id, name, unit) VALUES ('bread', 'biz-1', 'Bread', 'pcs')");
        run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit, updated_at) "
            "VALUES ('lvl-bread', 'biz-1', 'out-1', 'bread', 10, 'pcs', '2025-03-14T08:00:00Z')");
        as("owner");
    }

    void printer(const std::string& address) {
        run("INSERT INTO outlet_printers (id, business_id, outlet_id, name, connection_type, address, paper_size, "
            "is_kot_printer, is_receipt_printer) VALUES ('p-kitchen', 'biz-1', 'out-1', 'Kitchen', 'network', ?, "
            "'80mm', 1, 0)",
            address);
    }
    // An open order with one line of `quantity` bread, sent to the kitchen.
    void order(const std::string& id, double quantity) {
        run("INSERT INTO orders (id, business_id, outlet_id, order_number, status, subtotal, total_amount, "
            "business_date) VALUES (?, 'biz-1', 'out-1', ?, 'open', ?, ?, '2025-03-14')",
            id, "N-" + id, quantity * 10, quantity * 10);
        run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, unit_price, "
            "item_total, kot_sent, batch_number) VALUES (?, 'biz-1', ?, 'bread', 'Bread', ?, 10, ?, 1, 1)",
            id + "-l1", id, quantity, quantity * 10);
    }
    // Cancels the order's line: its update ticket prints after the commit.
    void cancel_line(const std::string& order_id) {
        auto r = post(
            "/orders/" + order_id + "/send-cancel-kot",
            json{{"changes", json::array({json{{"item_id", order_id + "-l1"}, {"action", "cancel"}}})}}.dump());
        ASSERT_EQ(r.status, 200u) << r.body;
    }
    std::string bill_of(const std::string& order_id) {
        auto r = post("/bills", json{{"order_ids", {order_id}}}.dump());
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.status == 201 ? json::parse(r.body)["id"].get<std::string>() : std::string();
    }
    double bread() {
        return scalar<double>("SELECT current_quantity FROM inventory_levels WHERE id = 'lvl-bread'").value_or(-1);
    }

    runtime::TaskRunner& tasks() { return server_->state()->tasks(); }

    // Lines the update-ticket job writes.
    static std::size_t job_lines(const log::Capture& capture) {
        return capture.count("AdjustKOT") + capture.count("network printer");
    }

    milliseconds grace_ = runtime::kTaskStopGrace;
};

TEST_F(BackgroundJobs, EachAfterCommitJobHasEndedWhenTheServerHasStopped) {
    OpenPrinter kitchen;
    printer(kitchen.address());
    order("o-kot", 1);
    order("o-paid", 1);
    order("o-settled", 2);
    const std::string paid = bill_of("o-paid");
    const std::string settled = bill_of("o-settled");

    log::Capture capture;
    cancel_line("o-kot");
    auto payment = post("/payments", json{{"bill_id", paid}, {"payment_method", "cash"}, {"amount", 10}}.dump());
    ASSERT_EQ(payment.status, 201u) << payment.body;
    auto settle = put("/bills/" + settled + "/pay", R"({"payment_method":"cash"})");
    ASSERT_EQ(settle.status, 200u) << settle.body;

    // Stopped at once, before the jobs can be assumed done: the stop waits
    // for them.
    server_->stop();
    EXPECT_TRUE(tasks().active().empty());
    EXPECT_EQ(bread(), 10 - 1 - 2);
    EXPECT_FALSE(capture.contains("Inventory deduction failed"));
    EXPECT_FALSE(capture.contains("cut short"));
    const auto ticket = kitchen.wait_ticket();
    ASSERT_TRUE(ticket.has_value());
    EXPECT_NE(ticket->find("Bread"), std::string::npos) << *ticket;

    // A job offered after the stop is refused and never runs.
    std::atomic<bool> ran{false};
    EXPECT_FALSE(tasks().spawn("late job", [&](const runtime::StopSignal&) { ran = true; }));
    EXPECT_TRUE(capture.contains("Task 'late job' not started: the server is stopping"));
    server_->pool().close();
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(ran);
}

class BackgroundJobsShortGrace : public BackgroundJobs {
protected:
    BackgroundJobsShortGrace() { grace_ = milliseconds(100); }
};

TEST_F(BackgroundJobsShortGrace, AJobHeldInsideAPrinterIsLoggedAsCutShortAndEndsBeforeTheStopReturns) {
    HeldPrinter kitchen;
    printer(kitchen.address());
    order("o-kot", 1);
    log::Capture capture;
    cancel_line("o-kot");
    // The job is inside the printer's connect.
    ASSERT_TRUE(test::wait_until([&] { return capture.contains("Sending to network printer 127.0.0.1"); }));

    // The printer answers once the stop has given up on the grace.
    std::thread answer([&] {
        if (test::wait_until([&] { return capture.contains("cut short"); }, std::chrono::seconds(30))) {
            kitchen.release();
        }
    });
    server_->stop();
    const bool failed_by_return = capture.contains("[AdjustKOT] Print failed");
    const auto job_lines_at_return = job_lines(capture);
    answer.join();

    EXPECT_TRUE(tasks().active().empty());
    // Only the job was cut short: the periodic tasks were between runs.
    EXPECT_EQ(capture.count("cut short"), 1u);
    EXPECT_EQ(capture.count("Task 'update tickets of order o-kot' cut short by the shutdown"), 1u);
    // The job ended before the stop returned: its ticket went out (the
    // printer answered in time) or its failure was logged.
    if (!failed_by_return) {
        const auto ticket = kitchen.wait_ticket();
        ASSERT_TRUE(ticket.has_value());
        EXPECT_NE(ticket->find("ORDER UPDATE"), std::string::npos) << *ticket;
    }
    // Nothing of it runs once the pool has closed.
    server_->pool().close();
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(job_lines(capture), job_lines_at_return);
}

}  // namespace
}  // namespace plivon
