// The cloud's queued commands against the fake cloud on loopback: the poll
// and its acknowledgements, the outlet check, the log level override and the
// resend of a range of rows.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/http_client.hpp"
#include "runtime/keys.hpp"
#include "runtime/tasks.hpp"
#include "support/fake_cloud.hpp"
#include "support/staff_fixture.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"
#include "sync/remote_commands.hpp"
#include "sync/resync.hpp"
#include "sync/worker.hpp"
#include "telemetry/device_log.hpp"
#include "telemetry/level.hpp"

namespace plivon {
namespace {

using nlohmann::json;
using test::FakeResponse;
namespace keys = runtime::keys;

// Replies are registered and requests looked up through these two constants, so a script and its
// check name the same path. The stop test also compares a case's path with kPending by address,
// which holds because both are copies of one pointer.
constexpr const char* kPending = "/api/v1/sync/commands/pending";
constexpr const char* kAck = "/api/v1/sync/commands/ack";

// Polls the real server state against the fake cloud. A test scripts a list with pending(), runs
// poll() to its end in its own thread, then reads acks() and queries the database, so an outcome
// is checked both by what the cloud was told and by what the till stored.
class RemoteCommands : public staff_test::ServerFixture {
protected:
    // Reads cloud_, a member of this class, so it can be called only once the fixture is built,
    // not from the base class's constructor.
    test::TestServer::Options server_options() override {
        test::TestServer::Options o;
        o.cloud_url = cloud_.url();
        return o;
    }
    // The base runs first because the seeding and put() need the server's database. No token is
    // stored here: a test that wants requests sent calls sign_in(). Acknowledgements are answered
    // with 200 unless a test scripts something else.
    void SetUp() override {
        ServerFixture::SetUp();
        // The zone turns an instant into a business date in the resync tests: 2025-02-28T06:00:00Z
        // is 11:30 on the same day in Asia/Kolkata.
        seed().outlet({.id = "out-1", .business = "biz-1", .timezone = std::string("Asia/Kolkata")});
        put(keys::kSelectedOutletId, "out-1");
        put(keys::kSelectedBusinessId, "biz-1");
        cloud_.on("POST", kAck, [](const test::FakeRequest&) { return FakeResponse::json(200, json::object()); });
    }
    void TearDown() override {
        // The threshold is set without naming a server, so it outlives the one of this test. The
        // log level test leaves it at error, which would otherwise carry over into the next test
        // of the process.
        telemetry::set_device_log_threshold(telemetry::DeviceLogLevel::warn);
        ServerFixture::TearDown();
    }
    // Replaces a key that is already there, so a test can change what SetUp() stored.
    void put(std::string_view key, std::string_view v) {
        run("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES (?, ?)", key, v);
    }
    // The token goes into both the stored sync state and the running server's state. With it in
    // place the requests carry "Bearer cloud-tok"; without it a poll sends nothing.
    void sign_in() {
        put(keys::kCloudAuthToken, "cloud-tok");
        server_->state()->set_cloud_token("cloud-tok");
    }
    // Scripts a single answer to the list request, so it is called anew before a poll that should
    // find commands.
    void pending(const json& reply) { cloud_.script("GET", kPending, {FakeResponse::json(200, reply)}); }
    std::expected<void, std::string> poll() { return sync::poll_remote_commands(*server_->state()); }
    // Bodies of the acknowledgements in the order they reached the cloud, including those it
    // refused. They add up over several polls of one test, since nothing here clears them.
    std::vector<json> acks() {
        std::vector<json> out;
        for (const auto& r : cloud_.requests_to(kAck)) out.push_back(r.json());
        return out;
    }
    // Left out, the parameters are an empty object. Passing nullptr gives a JSON null, which is
    // accepted too, while a command with no "params" key at all makes the list unreadable.
    static json command(const std::string& id, const std::string& name, json params = json::object()) {
        return {{"id", id}, {"command", name}, {"params", std::move(params)}};
    }

    // Built together with the fixture, before SetUp() runs, so its address is known when the
    // server's options are asked for.
    test::FakeCloud cloud_;
};

// An outlet is selected by SetUp(), so the missing token alone keeps the poll from asking, and
// that counts as success, not as an error.
TEST_F(RemoteCommands, WithoutACloudTokenNothingIsAsked) {
    EXPECT_TRUE(poll());
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(RemoteCommands, EachCommandRunsInOrderAndIsAcknowledgedWithItsOutcome) {
    sign_in();
    // A cursor for force_pull to remove; the last check of the test finds the table empty.
    run("INSERT INTO entity_sync_state (entity_type, last_synced_at) VALUES ('item', '2025-01-01T00:00:00Z')");
    // The six commands cover null parameters (c1), a name in the wrong case (c2), a repeat that
    // finds nothing left to reset (c3, c4), another outlet (c5) and a refusal by the command
    // itself (c6). The unknown key "other" beside the list does no harm.
    pending({{"commands",
              {command("c1", "full_sync", nullptr), command("c2", "FULL_SYNC"), command("c3", "force_pull"),
               command("c4", "force_pull"),
               command("c5", "set_bill_dates", {{"outlet_id", "Out-1"}, {"bills", json::array()}}),
               command("c6", "set_log_level", {{"level", "debug"}})}},
             {"other", 1}});
    ASSERT_TRUE(poll());

    const auto requests = cloud_.requests_to(kPending);
    // One request fetches the whole list; running six commands does not ask again.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "outlet_id=out-1");
    // Goes over the list request and the acknowledgements alike: they carry the bearer token but
    // none of the headers that identify the till. The outlet travels in the query instead.
    for (const auto& r : cloud_.requests()) {
        EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer cloud-tok") << r.path;
        for (const char* h : {"X-App-Version", "X-Platform", "X-Outlet-ID", "X-Schema-Version", "X-Pending-Sync-Count",
                              "X-Counter-ID"}) {
            EXPECT_FALSE(r.header(h)) << r.path << " " << h;
        }
    }
    // Shared by c3 and c4: the second reset answers just like the first, although no cursor is
    // left.
    const json cursors_reset = {
        {"message", "Sync cursors reset successfully. Full pull will trigger on next sync cycle."}};
    const std::vector<json> expected = {
        {{"command_id", "c1"}, {"status", "completed"}, {"result", {{"message", "Full sync cycle triggered."}}}},
        {{"command_id", "c2"}, {"status", "failed"}, {"result", {{"error", "Unknown command: FULL_SYNC"}}}},
        {{"command_id", "c3"}, {"status", "completed"}, {"result", cursors_reset}},
        {{"command_id", "c4"}, {"status", "completed"}, {"result", cursors_reset}},
        // c5 names another outlet (letter case counts): left pending, no ack.
        {{"command_id", "c6"},
         {"status", "failed"},
         {"result", {{"error", "level debug differs from the default warn and needs a future `expires_at`"}}}},
    };
    // Comparing whole vectors also fixes the order, and shows that the failures of c2 and the
    // skipped c5 did not stop what came after them.
    EXPECT_EQ(acks(), expected);
    // force_pull deletes the cursor rows; it does not set them back to an early time.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_sync_state"), 0);
}

TEST_F(RemoteCommands, AnUnreadableListRunsNothing) {
    sign_in();
    // The first four lack the list, are not JSON, leave out a command's "params" and give an id as
    // a number. Where a readable command "a" stands before the bad one, it must not run either:
    // the list is parsed in full before the first command starts.
    const std::vector<FakeResponse> replies = {
        FakeResponse::json(200, json::object()),
        FakeResponse::text(200, "not json"),
        FakeResponse::json(200, {{"commands", {command("a", "full_sync"), {{"id", "b"}, {"command", "full_sync"}}}}}),
        FakeResponse::json(200, {{"commands", {{{"id", 5}, {"command", "full_sync"}, {"params", nullptr}}}}}),
        // Read whole or not at all: a key twice in a command's parameters, or
        // text after the list, runs none of the commands.
        FakeResponse::text(200,
                           R"({"commands":[{"id":"a","command":"full_sync","params":null},)"
                           R"({"id":"b","command":"full_sync","params":{"outlet_id":"x","outlet_id":"y"}}]})",
                           "application/json"),
        FakeResponse::text(200, R"({"commands":[{"id":"a","command":"full_sync","params":null}]} x)",
                           "application/json"),
    };
    // One reply per poll. The error is compared by its prefix, as the remainder is the parser's
    // own wording and differs from reply to reply.
    for (const auto& reply : replies) {
        cloud_.script("GET", kPending, {reply});
        auto r = poll();
        ASSERT_FALSE(r) << reply.body;
        EXPECT_TRUE(r.error().starts_with("parse pending commands response: ")) << r.error();
    }
    // Checked once after the loop, because acknowledgements add up: an entry from whichever reply
    // would still be here.
    EXPECT_TRUE(acks().empty());
}

TEST_F(RemoteCommands, RefusalsOfTheCloudEndThePollQuietlyOrMoveOnToTheNextCommand) {
    sign_in();
    // A 401 on the list ends the poll without an error, so the caller sees no difference from an
    // empty list.
    cloud_.script("GET", kPending, {FakeResponse::json(401, {{"error", "no"}})});
    EXPECT_TRUE(poll());
    EXPECT_TRUE(acks().empty());

    // An acknowledgement refused is not retried; the next command still runs.
    cloud_.script("POST", kAck, {FakeResponse::json(500, json::object())});
    // The scripted 500 meets the acknowledgement of "x". It changes nothing for "y", which follows
    // in the same poll.
    pending({{"commands", {command("x", "full_sync"), command("y", "full_sync")}}});
    EXPECT_TRUE(poll());
    // Two, not three: the refused acknowledgement of "x" was not sent a second time.
    ASSERT_EQ(acks().size(), 2u);
    EXPECT_EQ(acks()[1]["command_id"], "y");

    // The cloud gone: nothing to acknowledge, no error.
    cloud_.script("GET", kPending, {FakeResponse::dropped()});
    EXPECT_TRUE(poll());
}

// A stop cuts the poll short whichever request waits on a cloud that never
// answers, and no command runs after it.
TEST_F(RemoteCommands, AStopCutsAPollThatWaitsOnTheCloudShort) {
    sign_in();
    // The row that force_pull would delete. Its survival is the sign that the second command did
    // not run.
    run("INSERT INTO entity_sync_state (entity_type, last_synced_at) VALUES ('item', '2025-01-01T00:00:00Z')");
    struct Case {
        const char* name;
        const char* hung_path;
    };
    // The two places where a poll can wait. In the first round no command has run yet; in the
    // second "first" has run and its acknowledgement hangs.
    for (const Case& c : {Case{"the list", kPending}, Case{"an acknowledgement", kAck}}) {
        SCOPED_TRACE(c.name);
        // Keeps the waiting and the counting below to the requests of this round.
        cloud_.clear_requests();
        if (c.hung_path == kPending) {
            cloud_.script("GET", kPending, {FakeResponse::hang()});
        } else {
            // "first" is a full_sync, which leaves the cursor rows alone. Had it been a
            // force_pull, a missing row would say nothing about "second".
            pending({{"commands", {command("first", "full_sync"), command("second", "force_pull")}}});
            cloud_.script("POST", kAck, {FakeResponse::hang()});
        }
        // A new source per round, so the stop of the first round does not reach the second.
        runtime::StopSource source;
        cloud::RequestControl control;
        // The callback holds its own copy of the signal and is how the HTTP client learns of the
        // stop while it waits for an answer.
        control.cancelled = [stop = source.signal()] { return stop.stop_requested(); };
        // The poll blocks on the cloud, so it runs in a thread of its own. `control` is captured
        // by reference; that holds even if an assertion leaves the round early, because the future
        // of std::async waits for its thread when destroyed and is destroyed before `control`.
        auto polled = std::async(std::launch::async,
                                 [&] { return sync::poll_remote_commands(*server_->state(), control); });
        // The stop must come while the request is waiting. Sent earlier, it could end the poll
        // before the cloud was asked, and the test would not reach the case it is about.
        ASSERT_TRUE(test::wait_until([&] { return !cloud_.requests_to(c.hung_path).empty(); }));
        source.request_stop();
        // Ten seconds is a limit, not a delay: wait_for returns as soon as the poll is done. It
        // also keeps get() below from blocking.
        ASSERT_EQ(polled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // A poll that was cut short reports success, like one that found nothing to do.
        EXPECT_TRUE(polled.get());
        // The second command never ran: its acknowledgement was not sent and
        // the cursors it would have reset are still there.
        EXPECT_LE(cloud_.requests_to(kAck).size(), 1u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM entity_sync_state WHERE entity_type = 'item'"), 1);
    }
}

// The sync worker hands the server's stop to the poll: a stop while the
// cloud sits on the list of commands ends the server promptly.
TEST_F(RemoteCommands, StoppingTheServerCutsTheWorkersPollShort) {
    sign_in();
    // A standing handler instead of a single scripted reply, so a repeated request for the list
    // hangs as well.
    cloud_.on("GET", kPending, [](const test::FakeRequest&) { return FakeResponse::hang(); });
    sync::start_sync_worker(*server_->state(), sync::WorkerOptions{std::chrono::hours(1)});
    // The worker asks for the commands in the course of its cycle, not at once, hence the longer
    // limit.
    ASSERT_TRUE(test::wait_until([&] { return !cloud_.requests_to(kPending).empty(); }, std::chrono::seconds(60)))
        << "the worker's full cycle never asked for the commands";
    // Taken after the list request has arrived, so the time measured is that of the stop alone and
    // not of the cycle before it.
    const auto start = std::chrono::steady_clock::now();
    server_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// With no outlet selected the list is still asked for, with an empty outlet_id. "named" asks for
// out-1, which does not match, and stays pending without an acknowledgement. The number 7 is not
// an outlet name and counts as none given, so "unnamed" is handled and acknowledged.
TEST_F(RemoteCommands, WithoutASelectedOutletOnlyBillDatesForNoOutletRun) {
    sign_in();
    run("DELETE FROM cloud_sync_state WHERE key = ?", keys::kSelectedOutletId);
    pending({{"commands",
              {command("named", "set_bill_dates", {{"outlet_id", "out-1"}}),
               command("unnamed", "set_bill_dates", {{"outlet_id", 7}})}}});
    EXPECT_TRUE(poll());
    EXPECT_EQ(cloud_.requests_to(kPending).at(0).query, "outlet_id=");
    ASSERT_EQ(acks().size(), 1u);
    EXPECT_EQ(acks()[0]["command_id"], "unnamed");
}

// Calls set_log_level directly, without a poll, and follows three things: the reply, the stored
// keys and the threshold in force.
TEST_F(RemoteCommands, TheLogLevelOverrideIsStoredCappedAndPutInForce) {
    // The clock stands at 2025-03-01T09:15:02.123Z.
    auto set = [&](const json& params) { return sync::set_log_level(*server_->state(), params); };
    // Gives no value when the key has no row, which is how the test tells "not stored" from an
    // empty text.
    auto stored = [&](std::string_view key) {
        return scalar<std::string>("SELECT value FROM app_settings WHERE key = ?", key);
    };
    struct Refusal {
        json params;
        std::string error;
    };
    // An unknown level is quoted as it came, with its trailing space. "2025-03-02 10:00" lies
    // ahead but is not an accepted form, so it counts as no expiry. An expiry equal to the clock's
    // time is already past: it has to be later than now.
    const std::vector<Refusal> refusals = {
        {{{"level", 2}}, "set_log_level needs a `level` parameter"},
        {json::array(), "set_log_level needs a `level` parameter"},
        {{{"level", "loud "}}, "unknown log level loud "},
        {{{"level", "debug"}}, "level debug differs from the default warn and needs a future `expires_at`"},
        {{{"level", "info"}, {"expires_at", "2025-03-02 10:00"}},
         "level info differs from the default warn and needs a future `expires_at`"},
        {{{"level", "debug"}, {"expires_at", "2025-03-01T09:15:02.123Z"}},
         "`expires_at` 2025-03-01T09:15:02.123Z is already in the past"},
    };
    for (const auto& r : refusals) {
        auto out = set(r.params);
        ASSERT_FALSE(out) << r.params;
        EXPECT_EQ(out.error(), r.error);
    }
    // None of the refusals above left a level behind.
    EXPECT_FALSE(stored(keys::kDeviceLogLevelOverride));

    // Three days ahead is kept to one day.
    auto debug = set({{"level", "debug"}, {"expires_at", "2025-03-04T09:00:00+05:30"}});
    ASSERT_TRUE(debug) << debug.error();
    // 09:00 at +05:30 on 4 March is 03:30Z, almost three days ahead. The reply and the stored key
    // give the clock's time plus 24 hours instead, 2025-03-02T09:15:02.123Z.
    EXPECT_EQ(*debug, json({{"requested", "debug"}, {"applied", "debug"}, {"expires_at", "2025-03-02T09:15:02.123Z"}}));
    EXPECT_EQ(stored(keys::kDeviceLogLevelExpiresAt), "2025-03-02T09:15:02.123Z");
    EXPECT_EQ(telemetry::effective_device_log_threshold(), telemetry::DeviceLogLevel::debug);

    // Warn needs no expiry, even a past one, and removes the stored one.
    auto warn = set({{"level", "  WARNING "}, {"expires_at", "2020-01-01T00:00:00Z"}});
    // The name is trimmed and its case ignored, and "WARNING" is taken as "warn", the form that is
    // reported and stored.
    ASSERT_TRUE(warn);
    EXPECT_EQ(*warn, json({{"requested", "warn"}, {"applied", "warn"}}));
    EXPECT_EQ(stored(keys::kDeviceLogLevelOverride), "warn");
    EXPECT_FALSE(stored(keys::kDeviceLogLevelExpiresAt));

    // The outlet's override in force makes the terminal more verbose than its own.
    run("UPDATE outlets SET settings = ? WHERE id = 'out-1'",
        json({{"device_log_level", "debug"}, {"device_log_level_expires_at", "2025-03-01T12:00:00Z"}}).dump());
    // The till asks for info while the outlet has debug until 12:00Z, and the clock stands at
    // 09:15Z. The more verbose of the two applies.
    auto info = set({{"level", "info"}, {"expires_at", "2025-03-01T10:00:00Z"}});
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["applied"], "debug");
    auto error = set({{"level", "error"}, {"expires_at", "2025-03-01T10:00:00Z"}});
    EXPECT_EQ((*error)["applied"], "debug");
    // The outlet's info has no expiry now, so it is not in force. If it were, it would win over
    // error as the more verbose level, and "applied" would read "info".
    run("UPDATE outlets SET settings = '{\"device_log_level\":\"info\"}' WHERE id = 'out-1'");
    error = set({{"level", "error"}, {"expires_at", "2025-03-01T10:00:00Z"}});
    EXPECT_EQ((*error)["applied"], "error");
    EXPECT_EQ(telemetry::effective_device_log_threshold(), telemetry::DeviceLogLevel::error);
}

// Adds rows on both sides of a single business date, 2025-02-28, and calls resync_push directly.
// What it queued is read back from pending_sync.
class Resync : public RemoteCommands {
protected:
    void SetUp() override {
        RemoteCommands::SetUp();
        seed().outlet({.id = "out-2", .business = "biz-1", .name = "Second"});
        // For the one day 2025-02-28 at out-1 only b-in qualifies: b-early and b-late miss by a
        // day on either side, b-other-outlet by its outlet.
        bill("b-early", "2025-02-27");
        bill("b-in", "2025-02-28");
        bill("b-late", "2025-03-01");
        bill("b-other-outlet", "2025-02-28", "out-2");
        // The payment carries deleted_at and is still expected among the requeued rows.
        run("INSERT INTO bill_payments (id, business_id, bill_id, payment_method, business_date, deleted_at) VALUES "
            "('p-in', 'biz-1', 'b-in', 'cash', '2025-02-28', '2025-03-01')");
        // Customers have no business date and are picked by created_at; 23:30 on the last day
        // shows that the late hours of a date count.
        run("INSERT INTO customers (id, business_id, name, created_at) VALUES ('c-old', 'biz-1', 'Old', "
            "'2025-01-01 10:00:00'), ('c-new', 'biz-1', 'New', '2025-02-28 23:30:00')");
    }
    // The id serves as the bill number too, which keeps the numbers distinct.
    void bill(const char* id, const char* date, const char* outlet = "out-1") {
        run("INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date) VALUES (?, 'biz-1', ?, ?, ?)",
            id, outlet, id, date);
    }
    std::expected<json, std::string> resync(const json& params) { return sync::resync_push(*server_->state(), params); }
    std::vector<std::string> queued(const char* type) {
        std::vector<std::string> out;
        // A failed query marks the test as failed and yields an empty list, so the caller can go
        // on comparing.
        auto rows = server_->pool().query_all<std::string>(
            "SELECT entity_id FROM pending_sync WHERE entity_type = ? ORDER BY entity_id", type);
        EXPECT_TRUE(rows);
        return rows ? *rows : out;
    }
};

TEST_F(Resync, BillsOfTheBusinessDatesAtThisOutletAreQueuedAndTheWorkerWoken) {
    // The counter is compared with its value before the call, so wake-ups from the setup do not
    // matter.
    const auto before = server_->state()->sync_trigger->pending();
    // "bill_payment" and "payment" mean the same type: the row is counted once, under "payment".
    // Unknown names do not fail the call; they come back as given, the repeated one twice.
    auto out = resync({{"entity_types", {"bill", "bill_payment", "payment", "nope", "nope"}},
                       {"from_date", "2025-02-28"},
                       {"to_date", "2025-02-28"}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, json({{"bill_requeued", 1},
                          {"payment_requeued", 1},
                          {"from_business_date", "2025-02-28"},
                          {"to_business_date", "2025-02-28"},
                          {"outlet_id", "out-1"},
                          {"unknown_types", {"nope", "nope"}}}));
    EXPECT_EQ(queued("bill"), std::vector<std::string>{"b-in"});
    EXPECT_EQ(queued("payment"), std::vector<std::string>{"p-in"});
    EXPECT_EQ(server_->state()->sync_trigger->pending(), before + 1);
}

TEST_F(Resync, ARowAlreadyQueuedKeepsItsOperationAndLosesItsRetryState) {
    // A row that has failed four times and waits until 2030, in the form the push would leave it.
    run("INSERT INTO pending_sync (entity_type, entity_id, operation, updated_at, last_error, attempts, "
        "next_attempt_at, batch_refusals) VALUES ('payment', 'p-in', 'delete', 'old', 'refused', 4, '2030-01-01', 2)");
    ASSERT_TRUE(resync({{"entity_types", {"payment"}}}));
    // The columns are joined into one text to be compared at once. IFNULL is needed because in
    // SQLite joining a NULL makes the whole text NULL. The last part is 1 when updated_at was
    // renewed.
    auto row = server_->pool().query_one<std::string>(
        "SELECT operation || '|' || IFNULL(last_error, '') || '|' || attempts || '|' || IFNULL(next_attempt_at, "
        "'null') || '|' || batch_refusals || '|' || (updated_at != 'old') FROM pending_sync WHERE entity_id = 'p-in'");
    ASSERT_TRUE(row && *row);
    // The operation stays "delete" and the last error stays readable, while attempts, waiting time
    // and batch refusals are cleared so that the row is due again.
    EXPECT_EQ(**row, "delete|refused|0|null|0|1");
}

TEST_F(Resync, CustomersGoByWhenTheyWereCreatedAndNeedNoOutlet) {
    run("DELETE FROM cloud_sync_state WHERE key IN (?, ?)", keys::kSelectedOutletId, keys::kSelectedBusinessId);
    // c-new was created on 2025-02-28 and is taken, c-old in January is not. The reply has neither
    // dates nor an outlet, as none were used.
    auto by_date = resync({{"entity_types", {"customer"}}, {"from_date", "2025-02-28"}});
    ASSERT_TRUE(by_date) << by_date.error();
    EXPECT_EQ(*by_date, json({{"customer_requeued", 1}}));
    run("DELETE FROM pending_sync");
    // An instant wins over the date for customers, compared as text.
    auto by_instant = resync(
        {{"entity_types", {"customer"}}, {"from_datetime", "2025-01-01 09:00:00"}, {"from_date", "2025-02-28"}});
    // With the date in charge the count would be 1 again. From 2025-01-01 09:00:00 on, c-old at
    // 10:00:00 is included, which makes 2.
    ASSERT_TRUE(by_instant) << by_instant.error();
    EXPECT_EQ(*by_instant, json({{"customer_requeued", 2}}));
    // Sales types need the till's outlet.
    EXPECT_EQ(resync(json::object()).error(), "No outlet selected on this till");
}

TEST_F(Resync, BadBoundsQueueNothing) {
    struct Case {
        json params;
        std::string error;
    };
    // The bounds are trimmed before they are checked and quoted. 30 February has the right shape
    // but is no day, and an instant with a blank instead of "T" needs its seconds. A range that
    // runs backwards is refused for dates and for instants.
    const std::vector<Case> cases = {
        {{{"from_date", "28/02/2025"}}, "from_date must be a date (YYYY-MM-DD): 28/02/2025"},
        {{{"to_date", " 2025-02-30 "}}, "to_date must be a date (YYYY-MM-DD): 2025-02-30"},
        {{{"from_date", "2025-03-02"}, {"to_date", "2025-02-28"}}, "from (2025-03-02) is after to (2025-02-28)"},
        {{{"from_datetime", "2025-02-28 10:00"}}, "from_datetime is not a datetime: 2025-02-28 10:00"},
        {{{"from_datetime", "2025-02-28T10:00:00Z"}, {"to_datetime", "2025-02-28T09:59:59Z"}},
         "from_datetime is after to_datetime"},
    };
    for (const auto& c : cases) {
        auto out = resync(c.params);
        ASSERT_FALSE(out) << c.params;
        EXPECT_EQ(out.error(), c.error);
    }
    // Counted after the loop, so a row queued by one of the refused calls would show up here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);
    // Equal instants pass; the business date comes from the outlet's zone
    // (05:30 ahead of UTC).
    auto out = resync({{"entity_types", {"bill"}},
                       {"from_datetime", "2025-02-28T06:00:00Z"},
                       {"to_datetime", "2025-02-28T06:00:00Z"}});
    ASSERT_TRUE(out) << out.error();
    // 06:00Z is 11:30 at the outlet, hence 28 February, and b-in is the bill of that date.
    EXPECT_EQ((*out)["from_business_date"], "2025-02-28");
    EXPECT_EQ(queued("bill"), std::vector<std::string>{"b-in"});
}

// An empty list is taken at its word. Leaving "entity_types" out is different: that call goes on
// to the sales types and needs an outlet.
TEST_F(Resync, AnEmptyListQueuesNothingButStillWakesTheWorker) {
    const auto before = server_->state()->sync_trigger->pending();
    auto out = resync({{"entity_types", json::array()}});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, json::object());
    EXPECT_EQ(server_->state()->sync_trigger->pending(), before + 1);
}

// "T" may be small, and fractions and the zone may be missing. Seconds may be left out after a "T"
// but not after a blank.
TEST(RemoteCommandDatetime, TheAcceptedForms) {
    for (const char* ok : {"2025-02-28T10:00:00Z", "2025-02-28t10:00:00+05:30", "2025-02-28 10:00:00.5-01:00",
                           "2025-02-28T10:00:00.123", "2025-02-28 10:00:00", "2025-02-28T10:00"}) {
        EXPECT_TRUE(sync::remote_command_datetime("x", ok)) << ok;
    }
    for (const char* bad : {"2025-02-28 10:00", "2025-02-28", "2025-02-30T10:00:00", "10:00 2025-02-28"}) {
        EXPECT_FALSE(sync::remote_command_datetime("x", bad)) << bad;
    }
    // An instant without a zone is read as UTC, and missing seconds as 00.
    EXPECT_EQ(*sync::remote_command_datetime("x", "2025-02-28T10:00"),
              *sync::remote_command_datetime("x", "2025-02-28T10:00:00Z"));
}

}  // namespace
}  // namespace plivon
