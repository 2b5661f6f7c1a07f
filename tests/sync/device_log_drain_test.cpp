// The device-log drain against a fake cloud on loopback: batches in id
// order with their keys and headers, rows deleted only after a 2xx, refusals
// and outages that keep the rows and become a captured warning, the
// eviction notice, the level overrides, and local mode.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_server.hpp"
#include "sync/device_log_drain.hpp"
#include "sync/worker.hpp"
#include "telemetry/capture.hpp"
#include "telemetry/device_log.hpp"
#include "telemetry/level.hpp"

namespace plivon {
namespace {

using telemetry::DeviceLogLevel;
using test::FakeCloud;
using test::FakeRequest;
using test::FakeResponse;

// Fills the device-log queue, lets the drain upload it to a fake cloud, and checks what was sent
// against what is left in the table. upload_device_logs does one batch and returns the number of
// rows shipped or an error text; drain_device_logs wraps it and turns a failure into a warning
// that joins the queue itself. The queue is fed both directly and by a background writer, and its
// counters are shared by the process, so the writer is flushed and the counters are reset before
// rows are counted.
constexpr std::string_view kIngest = "/api/v1/device-logs";

// Fixture with an outlet and an owner token, an empty log queue and no app mode set. The clock is
// not pinned here, so times relative to it need a margin.
class DeviceLogDrain : public ::testing::Test {
protected:
    DeviceLogDrain() : server_(options()) {
        test::Seed(pool()).organization().business({}).outlet({});
        runtime::cloud_state_set(pool(), runtime::keys::kSelectedOutletId, "out-1");
        runtime::cloud_state_set(pool(), runtime::keys::kCloudAuthToken, "owner-token");
        // Comes before the DELETE on purpose: lines logged while the server started may still be
        // with the writer, and would otherwise arrive later and upset the row counts.
        telemetry::flush_device_log_writer();
        (void)pool().execute("DELETE FROM device_log_queue");
        (void)telemetry::count_device_log_queue(pool());
        // The counter belongs to the process, not to the server. A value left over from another
        // test would add an eviction notice to the first batch.
        telemetry::device_log_evicted.store(0);
    }

    test::TestServer::Options options() {
        test::TestServer::Options o;
        o.cloud_url = cloud_.url();
        return o;
    }

    db::DbPool& pool() { return server_.pool(); }
    runtime::AppState& state() { return *server_.state(); }

    // Queues n rows in one call, numbered from 0 so that a message reveals its place in the queue.
    // The fixed timestamp and the count of 1 let a test compare the request body byte for byte.
    void queue_rows(int n, const std::string& prefix = "line") {
        std::vector<telemetry::DeviceLogRow> rows;
        rows.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            rows.push_back({fmt::format("{} {}", prefix, i), "2026-12-18T10:00:00.000Z", 1, DeviceLogLevel::warn});
        }
        ASSERT_EQ(telemetry::enqueue_device_log(pool(), rows), static_cast<std::size_t>(n));
    }
    std::int64_t queued() { return *pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM device_log_queue"); }
    // Reads without removing, oldest first, up to 10,000 rows. A failed read gives an empty list,
    // which the caller's size check then reports.
    std::vector<std::string> queued_messages() {
        std::vector<std::string> out;
        const auto rows = telemetry::read_device_log_batch(pool(), 10'000);
        if (!rows) return out;
        for (const auto& row : *rows) out.push_back(row.message);
        return out;
    }
    // Answers with 202 rather than 200. The worker test below uses 200, and both count as
    // delivered.
    void accept() {
        cloud_.on("POST", std::string(kIngest), [](const FakeRequest&) { return FakeResponse::json(202, {}); });
    }
    std::vector<FakeRequest> uploads() { return cloud_.requests_to(std::string(kIngest)); }
    void set_app_setting(std::string_view key, const std::string& value) {
        ASSERT_TRUE(pool().execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)", key, value));
    }
    std::string in(std::chrono::seconds ahead) { return base::format_rfc3339_millis(server_.clock().now() + ahead); }

    // Declared before the server, whose options ask it for its address during construction.
    FakeCloud cloud_;
    test::TestServer server_;
};

TEST_F(DeviceLogDrain, ShipsTheOldestTwoHundredPerRunUntilTheQueueIsEmpty) {
    queue_rows(450);
    accept();
    std::vector<std::size_t> shipped;
    // 450 rows need three runs, 200 + 200 + 50. The fourth meets an empty queue, which is a
    // success with 0 rows and not an error.
    for (int run = 0; run < 4; ++run) {
        auto n = sync::upload_device_logs(state());
        ASSERT_TRUE(n) << n.error();
        shipped.push_back(*n);
    }
    EXPECT_EQ(shipped, (std::vector<std::size_t>{200, 200, 50, 0}));
    EXPECT_EQ(queued(), 0);
    // The length kept in memory must follow the deletes and agree with the table.
    EXPECT_EQ(telemetry::device_log_queue_len.load(), 0);

    // Three requests (the empty queue sends none), each in id order.
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 3u);
    // Plain auto makes a copy of the list, so it does not depend on how long the parsed body
    // lives.
    const auto first = sent[0].json()["entries"];
    ASSERT_EQ(first.size(), 200u);
    EXPECT_EQ(first[0]["message"], "line 0");
    EXPECT_EQ(first[199]["message"], "line 199");
    // The third batch starts at row 400, so its index 49 is row 449, the last one queued.
    EXPECT_EQ(sent[2].json()["entries"][49]["message"], "line 449");

    // The entry's keys in their order, and the request's frame.
    const std::string& body = sent[0].body;
    // Compared as raw text because parsing would lose the order of the keys. It ends in a comma,
    // as the next key depends on the build: app_version if the version is known, else count.
    const std::string head = R"({"entries":[{"ts":"2026-12-18T10:00:00.000Z","level":"warn","message":"line 0",)";
    EXPECT_TRUE(body.starts_with(head)) << body.substr(0, 200);
    const std::optional<std::string> version = telemetry::device_log_app_version();
    if (version && *version != "unknown") {
        EXPECT_TRUE(body.starts_with(head + R"("app_version":")" + *version + R"(","count":1})"))
            << body.substr(0, 200);
    } else {
        EXPECT_TRUE(body.starts_with(head + R"("count":1})")) << body.substr(0, 200);
    }
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer owner-token");
    EXPECT_EQ(sent[0].header("X-Platform"), "windows");
    EXPECT_EQ(sent[0].header("X-Outlet-ID"), "out-1");
    EXPECT_TRUE(sent[0].header("X-Schema-Version").has_value());
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

TEST_F(DeviceLogDrain, RefusalsAndOutagesKeepTheRowsAndBecomeOneCapturedWarning) {
    queue_rows(3);
    cloud_.script("POST", std::string(kIngest), {FakeResponse::json(401, {{"error", "nope"}})});
    // Called directly, the upload hands its error back and queues nothing, so the count stays at
    // 3. The warning row comes from drain_device_logs, used in the loop below.
    auto refused = sync::upload_device_logs(state());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "device log ingest returned 401 Unauthorized");
    EXPECT_EQ(queued(), 3);

    // The drain logs it and queues it as a warn row of its own; repeats of
    // the same text collapse into that one row.
    for (int i = 0; i < 2; ++i) {
        cloud_.script("POST", std::string(kIngest), {FakeResponse::json(503, {})});
        sync::drain_device_logs(state());
    }
    // The warning reaches the table through the background writer; without the flush the read
    // could come too early and miss it.
    telemetry::flush_device_log_writer();
    const auto messages = queued_messages();
    // Three lines and one warning, although the drain failed twice. The warning has the newest id
    // and so stands last, at index 3.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[3], "Device log upload failed (will retry): device log ingest returned 503 Service Unavailable");

    // No answer at all (the request cut short, as at a shutdown): the
    // network text, and the rows still wait.
    auto outage = sync::upload_device_logs(state(), [] { return true; });
    ASSERT_FALSE(outage);
    EXPECT_TRUE(outage.error().starts_with("Network failure")) << outage.error();
    EXPECT_EQ(queued(), 4);

    // Once the cloud takes them, they all go.
    accept();
    // The captured warning is shipped like an ordinary row, which makes 4. On an error value_or
    // gives 0, and the comparison fails instead of dereferencing nothing.
    EXPECT_EQ(sync::upload_device_logs(state()).value_or(0), 4u);
    EXPECT_EQ(queued(), 0);
}

TEST_F(DeviceLogDrain, WithoutACloudTokenTheRowsWaitAndNothingIsSent) {
    ASSERT_TRUE(pool().execute("DELETE FROM cloud_sync_state WHERE key = 'cloud_auth_token'"));
    // The token is held in the state as well as in the table, so both have to be cleared for the
    // terminal to count as signed out.
    state().set_cloud_token(std::nullopt);
    queue_rows(5);
    accept();
    auto n = sync::upload_device_logs(state());
    ASSERT_TRUE(n) << n.error();
    // A missing token is not a failure: the call succeeds with 0 rows, and so no warning is due.
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(queued(), 5);
    EXPECT_TRUE(uploads().empty());
}

TEST_F(DeviceLogDrain, EvictedRowsAreReportedBeforeTheBatchWithTheNewestId) {
    queue_rows(2);
    // Pretends that the ring has dropped 300 lines. The upload first queues a notice about them
    // and then reads its batch, so 2 rows and the notice make 3.
    telemetry::device_log_evicted.store(300);
    accept();
    auto n = sync::upload_device_logs(state());
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 3u);
    // Taken back to zero once reported, or the next upload would announce the same 300 lines
    // again.
    EXPECT_EQ(telemetry::device_log_evicted.load(), 0);
    const auto entries = uploads().at(0).json()["entries"];
    ASSERT_EQ(entries.size(), 3u);
    // The notice was queued last and thus has the highest id, so it follows the two older lines at
    // index 2.
    EXPECT_EQ(entries[2]["level"], "warn");
    EXPECT_EQ(entries[2]["message"],
              "dropped 300 log lines from the device queue \u2014 the on-device ring filled and the oldest lines "
              "were evicted");
}

TEST_F(DeviceLogDrain, TheThresholdFollowsTheOverridesInForce) {
    accept();
    // An empty device_level or device_expiry leaves its setting out of the table; empty
    // outlet_settings become "{}". expected is the threshold after one upload.
    struct Case {
        std::string name;
        std::optional<std::string> device_level, device_expiry, outlet_settings;
        DeviceLogLevel expected;
    };
    // An override counts while its expiry lies ahead and not too far: 2 hours work, 48 do not, and
    // neither does a missing or past one. Otherwise warn applies. When outlet and device both have
    // a valid override, the more detailed level wins, debug over info here.
    const std::vector<Case> cases = {
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, DeviceLogLevel::warn},
        {"debug for 2 h", "debug", in(std::chrono::hours(2)), std::nullopt, DeviceLogLevel::debug},
        {"debug for 2 days", "debug", in(std::chrono::hours(48)), std::nullopt, DeviceLogLevel::warn},
        {"debug without expiry", "debug", std::nullopt, std::nullopt, DeviceLogLevel::warn},
        {"debug that expired", "debug", in(std::chrono::seconds(-60)), std::nullopt, DeviceLogLevel::warn},
        {"error without an expiry", "error", std::nullopt, std::nullopt, DeviceLogLevel::warn},
        {"outlet info and device debug", "debug", in(std::chrono::hours(1)),
         R"({"device_log_level":"info","device_log_level_expires_at":")" + in(std::chrono::hours(1)) + "\"}",
         DeviceLogLevel::debug},
        {"outlet info alone", std::nullopt, std::nullopt,
         R"({"device_log_level":"info","device_log_level_expires_at":")" + in(std::chrono::hours(1)) + "\"}",
         DeviceLogLevel::info},
        {"outlet settings not an object", std::nullopt, std::nullopt, "[1,2]", DeviceLogLevel::warn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one server, so the settings of the one before must go first; the
        // outlet's settings are overwritten each time for the same reason.
        ASSERT_TRUE(pool().execute("DELETE FROM app_settings WHERE key LIKE 'device_log_level%'"));
        if (c.device_level) set_app_setting(runtime::keys::kDeviceLogLevelOverride, *c.device_level);
        if (c.device_expiry) set_app_setting(runtime::keys::kDeviceLogLevelExpiresAt, *c.device_expiry);
        ASSERT_TRUE(
            pool().execute("UPDATE outlets SET settings = ? WHERE id = 'out-1'", c.outlet_settings.value_or("{}")));
        // Start from a threshold no case expects.
        telemetry::set_device_log_threshold(DeviceLogLevel::trace);
        // The threshold is worked out as part of an upload, so the call is needed even though the
        // test queues no rows.
        ASSERT_TRUE(sync::upload_device_logs(state()));
        EXPECT_EQ(telemetry::effective_device_log_threshold(), c.expected);
    }
}

TEST_F(DeviceLogDrain, LocalModeSendsNothing) {
    queue_rows(3);
    accept();
    // The constructor sets no mode, and the drain does upload in that state, as the refusals test
    // shows. It is "local" that holds it back, while a cloud ready to accept would have emptied
    // the queue.
    state().set_app_mode("local");
    sync::drain_device_logs(state());
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(queued(), 3);
}

// The sync worker runs the drain after its other steps.
TEST(DeviceLogDrainWorker, APeriodicRunShipsTheQueue) {
    // A plain TEST without the fixture, so the order is kept by hand: the cloud first, since the
    // server is given its address, then the token and outlet, then the worker.
    FakeCloud cloud;
    // A periodic run has steps of its own before the drain; the push gets an answer here in case
    // one is sent.
    cloud.on("POST", "/api/v1/sync/push", [](const FakeRequest&) { return FakeResponse::json(200, {}); });
    cloud.on("POST", std::string(kIngest), [](const FakeRequest&) { return FakeResponse::json(200, {}); });
    test::TestServer::Options o;
    o.cloud_url = cloud.url();
    test::TestServer server(o);
    test::Seed(server.pool()).organization().business({}).outlet({});
    runtime::cloud_state_set(server.pool(), runtime::keys::kSelectedOutletId, "out-1");
    runtime::cloud_state_set(server.pool(), runtime::keys::kCloudAuthToken, "owner-token");
    telemetry::flush_device_log_writer();
    ASSERT_TRUE(telemetry::enqueue_device_log(
        server.pool(), telemetry::DeviceLogRow{"worker line", "2026-12-18T10:00:00.000Z", 1, DeviceLogLevel::error}));

    sync::SyncWorker worker(*server.state());
    worker.periodic_run();
    const auto sent = cloud.requests_to(std::string(kIngest));
    ASSERT_FALSE(sent.empty());
    bool found = false;
    // Kept in a named variable because the loop refers into it; looping over a part of a temporary
    // would leave the reference dangling.
    const nlohmann::json body = sent.back().json();
    // Searches the entries instead of expecting a fixed position, as the server and the run may
    // log lines of their own into the same batch.
    for (const auto& entry : body["entries"]) found = found || entry["message"] == "worker line";
    EXPECT_TRUE(found) << sent.back().body;
}

}  // namespace
}  // namespace plivon
