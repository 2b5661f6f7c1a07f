// Where the transport serves a WebSocket once it is upgraded: on threads of
// its own, apart from the I/O threads that read requests and write replies,
// through a real server on loopback with real WebSocket clients and feeds
// the test drives.

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/websocket.hpp"
#include "support/http_client.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace plivon::http {
namespace {

using namespace std::chrono_literals;

std::string current_thread_name() {
    char name[32] = {};
    (void)pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// A socket's frames as the test hands them over. With the gate shut, the
// next frame is held inside next(), on the thread that serves the socket,
// until the test opens it.
class TestFeed : public WebSocketFeed {
public:
    Status next(std::shared_ptr<const std::string>& frame) override {
        std::unique_lock lock(mutex_);
        served_on_ = current_thread_name();
        if (frames_.empty()) return ended_ ? Status::end : Status::empty;
        if (gate_shut_) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !gate_shut_; });
            held_ = false;
        }
        frame = std::make_shared<const std::string>(std::move(frames_.front()));
        frames_.pop_front();
        return Status::frame;
    }
    bool ended() const override {
        std::lock_guard lock(mutex_);
        return ended_ && frames_.empty();
    }
    void on_ready(std::function<void()> wake) override {
        {
            std::lock_guard lock(mutex_);
            wake_ = std::move(wake);
        }
        wake_();
    }
    std::optional<WebSocketClose> end_reason() const override { return WebSocketClose{4001, "ended"}; }

    void push(std::string frame) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            frames_.push_back(std::move(frame));
            wake = wake_;
        }
        if (wake) wake();
    }
    void end() {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            wake = wake_;
        }
        if (wake) wake();
    }
    void shut_gate() {
        std::lock_guard lock(mutex_);
        gate_shut_ = true;
    }
    void open_gate() {
        {
            std::lock_guard lock(mutex_);
            gate_shut_ = false;
        }
        changed_.notify_all();
    }
    bool holding() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    std::string served_on() const {
        std::lock_guard lock(mutex_);
        return served_on_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> frames_;
    std::function<void()> wake_;
    bool ended_ = false;
    bool gate_shut_ = false;
    bool held_ = false;
    std::string served_on_;
};

// One I/O thread, so that anything the sockets did on it would stand in a
// request's way.
class WebSocketThreads : public ::testing::Test {
protected:
    void start(std::size_t live_threads) {
        router_ = std::make_shared<Router>();
        router_->add(RouteGroup::outer, "GET", "/ws", [this](Request& request) {
            if (!request.websocket_upgrade) return websocket_upgrade_refusal(request);
            return accept_websocket([this] {
                auto feed = std::make_shared<TestFeed>();
                std::lock_guard lock(feeds_mutex_);
                feeds_.push_back(feed);
                return feed;
            });
        });
        router_->add(RouteGroup::outer, "GET", "/plain", [](Request&) { return Response::text(200, "plain"); });
        HttpServer::Options options;
        options.io_threads = 1;
        options.live_threads = live_threads;
        http_ = std::make_unique<HttpServer>(router_, options);
        auto bound = try_bind(http_->io_context(), "127.0.0.1", 0);
        ASSERT_TRUE(bound) << bound.error();
        http_->serve(std::move(*bound));
    }
    void TearDown() override {
        {
            std::lock_guard lock(feeds_mutex_);
            for (auto& f : feeds_) f->open_gate();
        }
        if (http_) http_->stop();
    }

    std::unique_ptr<test::WsClient> till() {
        auto ws = std::make_unique<test::WsClient>(http_->port(), "/ws");
        EXPECT_TRUE(ws->open()) << ws->handshake().status << " " << ws->handshake().error;
        return ws;
    }
    std::shared_ptr<TestFeed> feed(std::size_t i) {
        std::lock_guard lock(feeds_mutex_);
        return i < feeds_.size() ? feeds_[i] : nullptr;
    }
    std::size_t feeds() {
        std::lock_guard lock(feeds_mutex_);
        return feeds_.size();
    }

    std::shared_ptr<Router> router_;
    std::unique_ptr<HttpServer> http_;
    std::mutex feeds_mutex_;
    std::vector<std::shared_ptr<TestFeed>> feeds_;
};

TEST_F(WebSocketThreads, ARequestIsAnsweredWhileASocketsThreadIsBusy) {
    start(1);
    auto ws = till();
    ASSERT_TRUE(test::wait_until([&] { return feeds() == 1; }));
    auto f = feed(0);
    f->shut_gate();
    f->push("first");
    ASSERT_TRUE(test::wait_until([&] { return f->holding(); }));
    EXPECT_EQ(f->served_on(), "plivon-ws-live");

    // The socket's thread is held inside its feed: a request still gets its
    // answer from the I/O thread.
    auto answer = std::async(std::launch::async,
                             [port = http_->port()] { return test::HttpClient(port).get("/plain"); });
    const bool answered = test::wait_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 10s);
    EXPECT_TRUE(answered) << "the request waited for the socket's frame";
    EXPECT_TRUE(f->holding());
    f->open_gate();
    EXPECT_EQ(answer.get().body, "plain");
    EXPECT_EQ(ws->read().value_or("<none>"), "first");
}

// Sockets spread over the live threads each get their own frames whole and
// in order, their feed's end closes them with its frame, and each keeps its
// place against the connection cap until it ends.
TEST_F(WebSocketThreads, SocketsOnTheLiveThreadsGetTheirFramesInOrderAndGiveTheirPlaceBack) {
    constexpr std::size_t kTills = 6;
    constexpr int kFrames = 50;
    start(2);
    std::vector<std::unique_ptr<test::WsClient>> tills;
    for (std::size_t i = 0; i < kTills; ++i) tills.push_back(till());
    ASSERT_TRUE(test::wait_until([&] { return feeds() == kTills; }));
    EXPECT_EQ(http_->open_connections(), kTills);
    for (int n = 0; n < kFrames; ++n) {
        for (std::size_t i = 0; i < kTills; ++i) feed(i)->push(std::to_string(i) + ":" + std::to_string(n));
    }
    for (std::size_t i = 0; i < kTills; ++i) {
        for (int n = 0; n < kFrames; ++n) {
            ASSERT_EQ(tills[i]->read().value_or("<none>"), std::to_string(i) + ":" + std::to_string(n)) << "till " << i;
        }
        EXPECT_EQ(feed(i)->served_on(), "plivon-ws-live");
    }
    for (std::size_t i = 0; i < kTills; ++i) feed(i)->end();
    for (auto& t : tills) {
        t->drain_until_end(5s);
        EXPECT_TRUE(t->ended());
        EXPECT_EQ(t->close_code(), 4001);
    }
    EXPECT_TRUE(test::wait_until([&] { return http_->open_connections() == 0; }));
}

TEST_F(WebSocketThreads, StoppingEndsTheSocketsOnTheLiveThreads) {
    start(2);
    std::vector<std::unique_ptr<test::WsClient>> tills;
    for (int i = 0; i < 4; ++i) tills.push_back(till());
    ASSERT_TRUE(test::wait_until([&] { return feeds() == 4; }));
    feed(0)->push("before");
    EXPECT_EQ(tills[0]->read().value_or("<none>"), "before");
    http_->stop();
    EXPECT_EQ(http_->open_connections(), 0u);
    for (auto& t : tills) {
        t->drain_until_end(5s);
        EXPECT_TRUE(t->ended());
    }
}

}  // namespace
}  // namespace plivon::http
