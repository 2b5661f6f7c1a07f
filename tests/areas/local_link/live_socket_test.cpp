// The tills' live-updates socket through the real server on loopback, with
// real WebSocket clients: who may connect, what each till receives, what a
// till may send, and what happens to one that stops reading.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/tokens.hpp"
#include "base/log.hpp"
#include "http/websocket.hpp"
#include "runtime/live_events.hpp"
#include "support/builders.hpp"
#include "support/raw_connection.hpp"
#include "support/staff_fixture.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace plivon {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEntityChange =
    R"({"payload":{"data":{},"entity_type":"all","entity_uuid":"","operation":"update"},"type":"entity_change"})";
constexpr const char* kRefreshItems = R"({"payload":{"target":"items"},"type":"refresh_command"})";

class LiveSocket : public staff_test::ServerFixture {
protected:
    std::unique_ptr<test::WsClient> connect(const std::string& path, const std::string& token) {
        return std::make_unique<test::WsClient>(server_->port(), path + "?token=" + token);
    }
    std::unique_ptr<test::WsClient> till(const test::Caller& caller = {}, const std::string& path = "/ws") {
        auto c = connect(path, token(caller));
        EXPECT_TRUE(c->open()) << c->handshake().status << " " << c->handshake().error;
        return c;
    }
    void publish(runtime::LiveEvent e) { server_->state()->publish(std::move(e)); }
    std::size_t subscribers() const { return server_->state()->live_feed->subscribers(); }
};

TEST_F(LiveSocket, UpgradeChecksComeBeforeTheTokenAndEveryBadTokenGets401) {
    // Not an upgrade at all: the transport's refusal, token or not.
    for (const char* path : {"/ws", "/api/v1/sync/ws", "/ws?token=x"}) {
        auto plain = http().get(path);
        EXPECT_EQ(plain.status, 426u) << path;
    }
    test::Caller staff_gone{.role = "cashier", .sub = "staff-gone"};
    seed().staff({.id = "staff-gone", .name = "Gone", .code = "G1"});
    run("UPDATE staff_members SET is_active = 0 WHERE id = 'staff-gone'");
    test::Caller expired{.days = -1};
    struct Case {
        const char* name;
        std::string query;
    };
    const std::vector<Case> cases = {
        {"no token", ""},
        {"another parameter only", "?tok=abc"},
        {"empty token", "?token="},
        {"not a token", "?token=abc.def.ghi"},
        {"signed with another secret", "?token=" +
                                           [&] {
                                               auto t = token({});
                                               t.back() = t.back() == 'A' ? 'B' : 'A';
                                               return t;
                                           }()},
        {"expired a day ago", "?token=" + token(expired)},
        {"a deactivated staff member's", "?token=" + token(staff_gone)},
    };
    for (const char* path : {"/ws", "/api/v1/sync/ws"}) {
        for (const auto& c : cases) {
            test::WsClient ws(server_->port(), std::string(path) + c.query);
            EXPECT_EQ(ws.handshake().status, 401u) << path << ": " << c.name;
            EXPECT_EQ(ws.handshake().body, "") << path << ": " << c.name;
        }
    }
    EXPECT_EQ(subscribers(), 0u);
    // Any valid token, whatever its role: a PIN login's cashier too.
    auto cashier = till({.role = "cashier", .sub = "staff-cashier"});
    auto owner = till({}, "/api/v1/sync/ws");
    EXPECT_TRUE(cashier->open());
    EXPECT_TRUE(owner->open());
}

TEST_F(LiveSocket, TillsSeeEveryEventPublishedAfterTheyConnectInOrder) {
    publish(runtime::LiveEvent::entities_changed("biz-1"));  // before anyone listens
    auto a = till();
    auto b = till({}, "/api/v1/sync/ws");
    ASSERT_TRUE(test::wait_until([&] { return subscribers() == 2; }));
    publish(runtime::LiveEvent::entities_changed("biz-1", "out-1"));
    publish(runtime::LiveEvent::refresh("items", "biz-1", "out-1"));
    runtime::LiveEvent cloud;
    cloud.kind = runtime::LiveEvent::Kind::data_update;
    cloud.payload = nlohmann::json();
    publish(cloud);
    for (auto* ws : {a.get(), b.get()}) {
        EXPECT_EQ(ws->read().value_or("<none>"), kEntityChange);
        EXPECT_EQ(ws->read().value_or("<none>"), kRefreshItems);
        EXPECT_EQ(ws->read().value_or("<none>"), R"({"payload":null,"type":"data_update"})");
        EXPECT_EQ(ws->read(200ms), std::nullopt);
    }
    // A till connecting now gets none of it.
    auto late = till();
    EXPECT_EQ(late->read(200ms), std::nullopt);
}

TEST_F(LiveSocket, AWriteOfTheTillsBusinessReachesItsSocket) {
    auto mine = till();
    auto other = till({.business = "biz-2", .outlet = std::nullopt});
    ASSERT_TRUE(test::wait_until([&] { return subscribers() == 2; }));
    auto created = post("/customers", R"({"name":"Asha","phone":"98450"})");
    ASSERT_EQ(created.status, 201u) << created.body;
    EXPECT_EQ(mine->read().value_or("<none>"), kEntityChange);
    EXPECT_EQ(other->read(300ms), std::nullopt);
}

TEST_F(LiveSocket, EachTillGetsOnlyItsBusinessAndOutlet) {
    auto out1 = till({.outlet = std::string("out-1")});
    auto out2 = till({.outlet = std::string("out-2")});
    auto whole = till({.outlet = std::nullopt});
    auto biz2 = till({.business = "biz-2", .outlet = std::string("out-9")});
    ASSERT_TRUE(test::wait_until([&] { return subscribers() == 4; }));
    publish(runtime::LiveEvent::refresh("out1", "biz-1", "out-1"));
    publish(runtime::LiveEvent::refresh("biz1", "biz-1"));
    publish(runtime::LiveEvent::refresh("biz2", "biz-2"));
    publish(runtime::LiveEvent::refresh("all", std::nullopt));
    auto targets = [](test::WsClient& ws) {
        std::vector<std::string> got;
        while (auto m = ws.read(300ms)) got.push_back(nlohmann::json::parse(*m)["payload"]["target"]);
        return got;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(targets(*out1), (V{"out1", "biz1", "all"}));
    EXPECT_EQ(targets(*out2), (V{"biz1", "all"}));
    EXPECT_EQ(targets(*whole), (V{"out1", "biz1", "all"}));
    EXPECT_EQ(targets(*biz2), (V{"biz2", "all"}));
}

TEST_F(LiveSocket, PingsAreAnsweredAndACloseIsCompleted) {
    auto ws = till();
    ASSERT_TRUE(test::wait_until([&] { return subscribers() == 1; }));
    EXPECT_TRUE(ws->ping());
    publish(runtime::LiveEvent::refresh("items", "biz-1"));
    EXPECT_EQ(ws->read().value_or("<none>"), kRefreshItems);
    EXPECT_TRUE(ws->close());
    EXPECT_TRUE(test::wait_until([&] { return subscribers() == 0; }));
}

TEST_F(LiveSocket, ATillThatKeepsSendingDataIsDropped) {
    auto chatty = till();
    auto quiet = till();
    ASSERT_TRUE(test::wait_until([&] { return subscribers() == 2; }));
    log::Capture capture;
    for (int i = 0; i < 20 && chatty->send_text("hello"); ++i) {
    }
    chatty->drain_until_end(10s);
    EXPECT_TRUE(chatty->ended());
    // Told why, with a close frame, and the drop logged once.
    EXPECT_TRUE(chatty->got_close_frame());
    EXPECT_EQ(chatty->close_code(), 1008);
    EXPECT_TRUE(test::wait_until([&] {
        return capture.count("ws: dropped the live-updates socket of user-owner: it sent more than 8 messages") == 1;
    }));
    EXPECT_TRUE(test::wait_until([&] { return subscribers() == 1; }));
    // One message over the size limit ends it too.
    auto big = till();
    ASSERT_TRUE(test::wait_until([&] { return subscribers() == 2; }));
    big->send_text(std::string(std::size_t{64} * 1024, 'x'));
    big->drain_until_end(5s);
    EXPECT_TRUE(big->ended());
    // The quiet one is untouched.
    publish(runtime::LiveEvent::refresh("items", "biz-1"));
    EXPECT_EQ(quiet->read().value_or("<none>"), kRefreshItems);
}

TEST_F(LiveSocket, ATillThatStopsReadingIsDroppedWhileAReadingOneSeesEverything) {
    constexpr std::size_t kEvents = 20000;
    // Events of a kilobyte: what goes to the stalled till is far more than
    // the kernel's buffers hold for it on either side, so its writes stop.
    const std::string padding(1000, 'p');
    auto stalled = till();
    auto reading = till();
    ASSERT_TRUE(test::wait_until([&] { return subscribers() == 2; }));
    std::vector<std::string> seen;
    std::atomic<std::size_t> read{0};
    std::thread reader([&] {
        while (seen.size() < kEvents) {
            auto m = reading->read(10s);
            if (!m) break;
            seen.push_back(nlohmann::json::parse(*m)["payload"]["target"]);
            read.store(seen.size());
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (std::size_t i = 0; i < kEvents; ++i) {
        // The reading till is never more than half a queue behind, however
        // busy the machine: it keeps up, as a till that keeps reading does.
        while (i > read.load() + 128 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50us);
        }
        publish(runtime::LiveEvent::refresh(std::to_string(i) + padding, "biz-1"));
    }
    reader.join();
    ASSERT_EQ(seen.size(), kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) ASSERT_EQ(seen[i], std::to_string(i) + padding) << "at " << i;
    // The stalled till was cut off: what reached it before is in its buffers,
    // then the connection ends, well short of everything.
    EXPECT_TRUE(test::wait_until([&] { return subscribers() == 1; }));
    const std::size_t got = stalled->drain_until_end(10s);
    EXPECT_TRUE(stalled->ended());
    // It may have been cut off before it read again; a close frame it got
    // says why.
    if (stalled->got_close_frame()) {
        EXPECT_EQ(stalled->close_code(), 1013);
    }
    EXPECT_LT(got, kEvents);
}

// Large events fill what the kernels hold for the socket while the till does
// not read, so the server's writer is held up; the small ones after them wait
// in its queue. They follow once the first large one is on its way (its first
// bytes reached the till): sent all at once, the queue could fill before the
// writer took anything.
void hold_up(test::WsClient& till, const std::function<void(runtime::LiveEvent)>& publish) {
    const std::string big(std::size_t{256} * 1024, 'x');
    for (int i = 0; i < 16; ++i) publish(runtime::LiveEvent::refresh(big, "biz-1"));
    ASSERT_TRUE(till.bytes_waiting(20s));
}

std::string target_of(const std::string& frame) {
    const auto j = nlohmann::json::parse(frame);
    if (j["type"] != "refresh_command") return "<" + j["type"].get<std::string>() + ">";
    const std::string t = j["payload"]["target"];
    return t.size() > 4096 ? "<big>" : t;
}

TEST_F(LiveSocket, ATillThatFallsBehindButReadsAgainIsToldToReloadAndKeepsItsSocket) {
    auto slow = till();
    ASSERT_TRUE(test::wait_until([&] { return subscribers() == 1; }));
    log::Capture capture;
    hold_up(*slow, [&](runtime::LiveEvent e) { publish(std::move(e)); });
    // Enough to fill the queue once, not twice.
    for (std::size_t i = 0; i < runtime::kLiveEventCapacity + 44; ++i) {
        publish(runtime::LiveEvent::refresh("small", "biz-1"));
    }
    // Reading again, it gets what was already on its way, then, for all it
    // missed, the frames that say "reload": everything changed, and the one
    // refresh target among what it missed. Then the events after it, as usual.
    std::vector<std::string> got;
    for (;;) {
        auto m = slow->read(20s);
        ASSERT_TRUE(m.has_value()) << "after " << got.size();
        got.push_back(target_of(*m));
        if (got.back() == "<entity_change>") break;
    }
    EXPECT_GE(got.size(), 2u);
    EXPECT_LT(got.size(), 18u);
    for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], "<big>") << "at " << i;
    // The fold's refresh targets, once each in the order first missed (the
    // large one, then "small"), what came after the fold, then the later
    // events: at most a queue of "small", then "after".
    publish(runtime::LiveEvent::refresh("after", "biz-1"));
    std::vector<std::string> rest;
    for (;;) {
        auto m = slow->read(20s);
        ASSERT_TRUE(m.has_value()) << "after " << rest.size();
        rest.push_back(target_of(*m));
        if (rest.back() == "after") break;
    }
    ASSERT_GE(rest.size(), 3u);
    EXPECT_EQ(rest[0], "<big>");
    EXPECT_EQ(rest[1], "small");
    std::size_t small = 0;
    for (std::size_t i = 2; i + 1 < rest.size(); ++i) {
        EXPECT_EQ(rest[i], "small") << "at " << i;
        ++small;
    }
    EXPECT_LE(small, runtime::kLiveEventCapacity + 44);
    EXPECT_FALSE(slow->ended());
    EXPECT_EQ(subscribers(), 1u);
    EXPECT_EQ(capture.count("ws: the live-updates socket of user-owner fell 256 events behind: told to reload"), 1u);
    EXPECT_EQ(capture.count("ws: dropped the live-updates socket of user-owner: it fell 256 events behind and stopped "
                            "reading"),
              0u);
}

TEST_F(LiveSocket, ATillThatFallsBehindAndStopsReadingIsDroppedAndToldWhyWhenItReadsAgain) {
    auto stopped = till();
    ASSERT_TRUE(test::wait_until([&] { return subscribers() == 1; }));
    log::Capture capture;
    hold_up(*stopped, [&](runtime::LiveEvent e) { publish(std::move(e)); });
    for (std::size_t i = 0; i < 2 * runtime::kLiveEventCapacity; ++i) {
        publish(runtime::LiveEvent::refresh("small", "biz-1"));
    }
    // Once none of its bytes went out for the stall limit, it is dropped.
    ASSERT_TRUE(test::wait_until([&] {
        return capture.count(
                   "ws: dropped the live-updates socket of user-owner: it fell 256 events behind and stopped "
                   "reading") == 1;
    }));
    // Reading again within the grace, it gets what was already on its way,
    // then the close frame.
    const std::size_t got = stopped->drain_until_end(20s);
    EXPECT_TRUE(stopped->ended());
    EXPECT_TRUE(stopped->got_close_frame());
    EXPECT_EQ(stopped->close_code(), 1013);
    EXPECT_GE(got, 1u);
    EXPECT_LT(got, 16u);
    EXPECT_TRUE(test::wait_until([&] { return subscribers() == 0; }));
}

TEST_F(LiveSocket, EventsThatWaitTogetherGoOutInOneWriteAndInOrder) {
    constexpr int kSmall = 200;
    auto t = till();
    ASSERT_TRUE(test::wait_until([&] { return subscribers() == 1; }));
    const auto before = http::websocket_write_counts();
    hold_up(*t, [&](runtime::LiveEvent e) { publish(std::move(e)); });
    for (int i = 0; i < kSmall; ++i) publish(runtime::LiveEvent::refresh(std::to_string(i), "biz-1"));
    std::vector<std::string> got;
    while (got.size() < 16 + kSmall) {
        auto m = t->read(20s);
        ASSERT_TRUE(m.has_value()) << "after " << got.size();
        got.push_back(target_of(*m));
    }
    for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], "<big>") << "at " << i;
    for (int i = 0; i < kSmall; ++i) ASSERT_EQ(got[16 + i], std::to_string(i)) << "at " << i;
    const auto after = http::websocket_write_counts();
    EXPECT_EQ(after.frames - before.frames, 16u + kSmall);
    // The 200 small ones waited behind the large ones: they left in a few
    // writes (a single one, unless some came after the writer took the
    // rest), not in one each.
    EXPECT_LE(after.writes - before.writes, 16u + 10u);
}

// A burst of events faster than the sockets take them: the tills that keep
// reading keep their sockets, and each one sees every event in order or,
// where it fell a queue behind, the frames that say "reload" in place of what
// it missed; only the till that stopped reading is dropped.
TEST_F(LiveSocket, InABurstOnlyTheTillThatStoppedReadingIsDropped) {
    constexpr int kReaders = 8;
    constexpr int kEvents = 3000;
    auto stopped = till();
    std::vector<std::unique_ptr<test::WsClient>> readers;
    readers.reserve(kReaders);
    for (int i = 0; i < kReaders; ++i) readers.push_back(till());
    ASSERT_TRUE(test::wait_until([&] { return subscribers() == kReaders + 1; }));
    log::Capture capture;
    const std::string pad(512, 'p');
    std::vector<std::vector<std::string>> seen(kReaders);
    std::vector<std::thread> threads;
    threads.reserve(kReaders);
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            for (;;) {
                auto m = readers[r]->read(20s);
                if (!m) return;
                const auto t = target_of(*m);
                seen[r].push_back(t == "<entity_change>" || t == "<big>" ? t : t.substr(0, t.find('.')));
                if (seen[r].back() == "last") return;
            }
        });
    }
    // The stopped till's buffers are full before the burst, as a till's are
    // once it stopped reading for a while.
    hold_up(*stopped, [&](runtime::LiveEvent e) { publish(std::move(e)); });
    for (int i = 0; i < kEvents; ++i) publish(runtime::LiveEvent::refresh(std::to_string(i) + "." + pad, "biz-1"));
    publish(runtime::LiveEvent::refresh("last", "biz-1"));
    for (auto& th : threads) th.join();
    for (int r = 0; r < kReaders; ++r) {
        ASSERT_FALSE(seen[r].empty());
        EXPECT_EQ(seen[r].back(), "last") << "reader " << r;
        EXPECT_FALSE(readers[r]->ended()) << "reader " << r;
        // In order, never twice; a gap only once it was told to reload
        // (the reload's refresh frames name what it missed, as far as they
        // go, and stand for the rest).
        int next = 0;
        bool reloaded = false;
        for (const auto& t : seen[r]) {
            if (t == "<entity_change>") {
                reloaded = true;
                continue;
            }
            if (t == "<big>") continue;
            if (t == "last") break;
            const int i = std::stoi(t);
            if (reloaded) {
                ASSERT_GE(i, next) << "reader " << r;
            } else {
                ASSERT_EQ(i, next) << "reader " << r;
            }
            next = i + 1;
        }
    }
    ASSERT_TRUE(test::wait_until([&] { return subscribers() == kReaders; }));
    EXPECT_EQ(capture.count("ws: dropped the live-updates socket of user-owner: it fell 256 events behind and stopped "
                            "reading"),
              1u);
    stopped->drain_until_end(20s);
    EXPECT_TRUE(stopped->ended());
    // The readers are still served.
    publish(runtime::LiveEvent::refresh("items", "biz-1"));
    for (auto& r : readers) EXPECT_EQ(r->read(10s).value_or("<none>"), kRefreshItems);
}

TEST_F(LiveSocket, AHandshakeKeyThatIsNotSixteenBytesOfBase64Gets400) {
    const std::string good = "dGhlIHNhbXBsZSBub25jZQ==";
    struct Case {
        const char* name;
        std::string key;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"the RFC's sample key", good, 101},
        {"too short", "dGhlIHNhbXBsZQ==", 400},
        {"not base64", "!!!!!!!!!!!!!!!!!!!!!!==", 400},
        {"no padding", "dGhlIHNhbXBsZSBub25jZQAA", 400},
        {"bits left over in the last digit, ignored as decoders do", "dGhlIHNhbXBsZSBub25jZR==", 101},
        {"a digit that is no base64", "dGhlIHNhbXBsZSBub25jZ.==", 400},
        {"seventeen bytes", "dGhlIHNhbXBsZSBub25jZTE=", 400},
        {"plain text", "hello", 400},
    };
    for (const auto& c : cases) {
        test::RawConnection raw(server_->port());
        ASSERT_TRUE(raw.send("GET /ws?token=" + owner_token() +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                             c.key + "\r\n\r\n"));
        const std::string& answer = raw.read_until("\r\n", 5s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.name << ": " << answer;
    }
    EXPECT_TRUE(test::wait_until([&] { return subscribers() == 0; }));
}

TEST_F(LiveSocket, ACloseCodeNoOneDefinedFailsTheConnectionWith1002) {
    struct Case {
        std::uint16_t sent;
        std::uint16_t answered;
    };
    for (const Case c : {Case{5000, 1002}, Case{65535, 1002}, Case{4999, 4999}, Case{1000, 1000}}) {
        auto ws = till();
        EXPECT_TRUE(ws->close_with_code(c.sent)) << c.sent;
        EXPECT_TRUE(ws->got_close_frame()) << c.sent;
        EXPECT_EQ(ws->close_code(), c.answered) << c.sent;
    }
    EXPECT_TRUE(test::wait_until([&] { return subscribers() == 0; }));
}

TEST_F(LiveSocket, ASocketEndsWhenItsTokenRunsOut) {
    // Signed to have run out 52 s ago: the handshake's leeway lets it in for
    // eight seconds more.
    auto claims = access::new_claims("user-owner", "org-1", "biz-1", std::string("out-1"), "owner", std::nullopt, 1,
                                     server_->clock().now());
    claims.exp = std::chrono::duration_cast<std::chrono::seconds>(server_->clock().now().time_since_epoch()).count() -
                 access::kTokenLeewaySeconds + 8;
    const auto token = access::sign_token(claims, server_->state()->jwt_secret);
    ASSERT_TRUE(token.has_value());
    log::Capture capture;
    auto ws = connect("/ws", *token);
    ASSERT_TRUE(ws->open()) << ws->handshake().status;
    auto lasting = till();
    ASSERT_TRUE(test::wait_until([&] { return subscribers() == 2; }));
    publish(runtime::LiveEvent::refresh("items", "biz-1"));
    EXPECT_EQ(ws->read().value_or("<none>"), kRefreshItems);
    EXPECT_EQ(lasting->read().value_or("<none>"), kRefreshItems);

    ws->drain_until_end(30s);
    EXPECT_TRUE(ws->ended());
    EXPECT_TRUE(ws->got_close_frame());
    EXPECT_EQ(ws->close_code(), 1008);
    EXPECT_TRUE(capture.contains("ws: ended the live-updates socket of user-owner: token expired"));
    EXPECT_TRUE(test::wait_until([&] { return subscribers() == 1; }));
    // A token of a day stays.
    publish(runtime::LiveEvent::refresh("items", "biz-1"));
    EXPECT_EQ(lasting->read().value_or("<none>"), kRefreshItems);
}

TEST_F(LiveSocket, ASocketEndsWhenItsStaffMemberIsDeactivatedOrRemoved) {
    seed().staff({.id = "staff-a", .name = "Asha", .code = "A1"});
    seed().staff({.id = "staff-b", .name = "Bala", .code = "B1"});
    seed().staff({.id = "staff-c", .name = "Chitra", .code = "C1"});
    auto a = till({.role = "cashier", .sub = "staff-a"});
    auto b = till({.role = "cashier", .sub = "staff-b"});
    auto c = till({.role = "cashier", .sub = "staff-c"});
    ASSERT_TRUE(test::wait_until([&] { return subscribers() == 3; }));
    log::Capture capture;

    // Through the staff routes, as a manager does it.
    auto deactivated = http().put_json("/api/v1/staff/staff-a", R"({"is_active":false})");
    ASSERT_EQ(deactivated.status, 200u) << deactivated.body;
    a->drain_until_end(10s);
    EXPECT_TRUE(a->ended());
    EXPECT_TRUE(a->got_close_frame());
    EXPECT_EQ(a->close_code(), 1008);
    EXPECT_TRUE(capture.contains("ws: ended the live-updates socket of staff-a: the staff member is not active"));

    auto removed = http().request("DELETE", "/api/v1/staff/staff-b");
    ASSERT_TRUE(removed.status == 200u || removed.status == 204u) << removed.status << " " << removed.body;
    b->drain_until_end(10s);
    EXPECT_TRUE(b->ended());
    EXPECT_EQ(b->close_code(), 1008);

    // The one still active keeps its socket.
    EXPECT_TRUE(test::wait_until([&] { return subscribers() == 1; }));
    publish(runtime::LiveEvent::refresh("items", "biz-1"));
    EXPECT_EQ(c->read().value_or("<none>"), kRefreshItems);
}

TEST_F(LiveSocket, StoppingTheServerEndsEveryTillsConnection) {
    auto ws = till();
    ASSERT_TRUE(test::wait_until([&] { return subscribers() == 1; }));
    server_->stop();
    ws->drain_until_end(5s);
    EXPECT_TRUE(ws->ended());
}

std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}

TEST(LiveSocketScale, AThousandIdleTillsCostNoThreadEach) {
    constexpr std::size_t kTills = 1000;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Both ends of every socket live in this process.
    const rlim_t needed = 2 * kTills + 512;
    if (limit.rlim_cur < needed) {
        limit.rlim_cur = std::min<rlim_t>(needed, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < needed) GTEST_SKIP() << "the descriptor limit (" << limit.rlim_max << ") is below " << needed;
    test::TestServer server(test::TestServer::Options{.io_threads = 2, .max_connections = kTills + 100});
    test::Seed(server.pool()).two_businesses();
    const std::string token = test::token_for(server, {});
    const std::size_t threads_before = thread_count();
    std::vector<std::unique_ptr<test::WsClient>> tills;
    tills.reserve(kTills);
    for (std::size_t i = 0; i < kTills; ++i) {
        tills.push_back(std::make_unique<test::WsClient>(server.port(), "/ws?token=" + token));
        ASSERT_TRUE(tills.back()->open()) << "till " << i << ": " << tills.back()->handshake().error;
    }
    ASSERT_TRUE(test::wait_until([&] { return server.state()->live_feed->subscribers() == kTills; }));
    EXPECT_LE(thread_count(), threads_before + 2);
    server.state()->publish(runtime::LiveEvent::refresh("items", "biz-1"));
    std::size_t reached = 0;
    for (auto& t : tills) reached += t->read(5s).value_or("") == kRefreshItems;
    EXPECT_EQ(reached, kTills);
}

// The tills of one I/O thread are woken together when an event reaches
// them all: a burst of events, published faster than the sockets write,
// still reaches every till whole, once each, and in order.
TEST(LiveSocketScale, EveryTillOfASharedIoThreadSeesABurstWholeAndInOrder) {
    constexpr std::size_t kTills = 48;
    constexpr int kEvents = 40;
    test::TestServer server(test::TestServer::Options{.io_threads = 2});
    test::Seed(server.pool()).two_businesses();
    const std::string token = test::token_for(server, {});
    std::vector<std::unique_ptr<test::WsClient>> tills;
    for (std::size_t i = 0; i < kTills; ++i) {
        tills.push_back(std::make_unique<test::WsClient>(server.port(), "/ws?token=" + token));
        ASSERT_TRUE(tills.back()->open()) << "till " << i << ": " << tills.back()->handshake().error;
    }
    ASSERT_TRUE(test::wait_until([&] { return server.state()->live_feed->subscribers() == kTills; }));
    for (int e = 0; e < kEvents; ++e) {
        server.state()->publish(runtime::LiveEvent::refresh("t" + std::to_string(e), "biz-1"));
    }
    for (std::size_t i = 0; i < kTills; ++i) {
        for (int e = 0; e < kEvents; ++e) {
            const std::string want = R"({"payload":{"target":"t)" + std::to_string(e) +
                                     R"("},"type":"refresh_command"})";
            ASSERT_EQ(tills[i]->read(5s).value_or("<none>"), want) << "till " << i << ", event " << e;
        }
        EXPECT_EQ(tills[i]->read(50ms), std::nullopt) << "till " << i;
    }
}

}  // namespace
}  // namespace plivon
