// The push of the outbox to a fake cloud on loopback: what one batch sends,
// how every kind of reply settles the rows, dead letters, the drain, the
// sync log and the de-authorisation it drives.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "cloud/http_client.hpp"
#include "cloud/request_frame.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"
#include "sync/payloads.hpp"
#include "sync/push.hpp"
#include "sync/sync_log.hpp"
#include "sync/worker.hpp"
#include "telemetry/capture.hpp"
#include "telemetry/device_log.hpp"
#include "telemetry/level.hpp"
#include "time/business_time.hpp"

namespace plivon {
namespace {

using test::FakeCloud;
using test::FakeRequest;
using test::FakeResponse;

// Each test gets a fake cloud on loopback and a whole test server that talks to it. The helpers
// write the outbox straight into the server's database, so a test decides exactly which rows wait,
// with which operation and time, before it runs a cycle by hand or starts the worker.
class PushFixture : public ::testing::Test {
protected:
    // The server's options need the fake cloud's address, so cloud_ must already exist when this
    // initialiser runs. The body then seeds the rows that foreign keys and the push context rely
    // on, and stores the selected outlet, the selected business and the token as a logged-in till
    // would have them.
    PushFixture() : server_(options()) {
        test::Seed(pool()).organization().business({}).outlet({});
        runtime::cloud_state_set(pool(), runtime::keys::kSelectedOutletId, "out-1");
        runtime::cloud_state_set(pool(), runtime::keys::kSelectedBusinessId, "biz-1");
        runtime::cloud_state_set(pool(), runtime::keys::kCloudAuthToken, "owner-token");
        // A sync run pulls after it pushes: the cloud has nothing new.
        cloud_.on("POST", "/api/v1/sync/pull-state", [](const FakeRequest&) {
            return FakeResponse::json(200, {{"entities", nlohmann::json::object()},
                                            {"server_timestamp", "2026-01-01T00:00:00Z"}});
        });
    }

    // Called while server_ is still being constructed, so it may use cloud_ but must not touch
    // server_, pool() or state().
    test::TestServer::Options options() {
        test::TestServer::Options o;
        o.cloud_url = cloud_.url();
        return o;
    }

    db::DbPool& pool() { return server_.pool(); }
    runtime::AppState& state() { return *server_.state(); }

    // An ASSERT inside a helper returns from the helper only: the test is marked as failed but its
    // body runs on. That holds for queue() and make_due() as well.
    void category(const std::string& id, const std::string& name = "Drinks") {
        ASSERT_TRUE(pool().execute("INSERT INTO categories (id, business_id, name) VALUES (?, 'biz-1', ?)", id, name));
    }
    // REPLACE deletes a row with the same key before it inserts, so the columns not named here,
    // such as the attempts and the next attempt time, return to their defaults. With the default
    // time several rows share one timestamp; a test that depends on order within a type passes its
    // own.
    void queue(const std::string& type, const std::string& id, const std::string& op = "upsert",
               const std::string& at = "2026-01-01 10:00:00") {
        ASSERT_TRUE(pool().execute(
            "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) VALUES (?, ?, ?, ?)",
            type, id, op, at));
    }
    // Counts every row, including those that are backing off, so 0 means that the rows have left
    // the table and not merely that none is due.
    std::int64_t queued() { return *pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM pending_sync"); }
    // Runs a query with one id parameter and one integer column. A missing row gives -1, which
    // differs from every count the tests expect, so a vanished row does not pass for a zero.
    std::int64_t column(const std::string& sql, const std::string& id) {
        return pool().query_one<std::int64_t>(sql, id)->value_or(-1);
    }
    // Makes every queued row due again.
    void make_due() { ASSERT_TRUE(pool().execute("UPDATE pending_sync SET next_attempt_at = NULL")); }
    // Installs a standing answer for all later pushes. Tests call it after a refusing handler to
    // change the cloud's mind, and combine it with script(), whose replies are used up before the
    // standing answer is asked.
    void accept_all() {
        cloud_.on("POST", "/api/v1/sync/push",
                  [](const FakeRequest&) { return FakeResponse::json(200, {{"success", true}}); });
    }
    // The tests index this list by batch: the first element is the first batch that was sent.
    // Cycles that found nothing to send leave no entry.
    std::vector<FakeRequest> pushes() { return cloud_.requests_to("/api/v1/sync/push"); }

    // Must stay declared before server_: members are built in this order and destroyed in reverse,
    // so the server is gone before the cloud it talks to.
    FakeCloud cloud_;
    test::TestServer server_;
};

// Five rows take three different ways: two categories are sent as upserts, the item as a delete,
// and the last two leave the queue unsent. The item is queued at 10:00:00, earlier than both
// categories, and still goes last, because the entity type ranks before the time.
TEST_F(PushFixture, OneBatchSendsQueuedRowsInPushOrderWithTheFrameHeaders) {
    category("cat-1");
    category("cat-2");
    // Inserted first but stamped one second later than cat-1, so that insertion order and time
    // order disagree. The batch has to follow the time.
    queue("category", "cat-2", "upsert", "2026-01-01 10:00:02");
    queue("category", "cat-1", "upsert", "2026-01-01 10:00:01");
    queue("item", "gone-item", "delete");                  // a tombstone
    queue("purchase_order", "po-1");                       // nothing to send: dropped
    queue("setting", "no-such-setting", "upsert", "2025"); // row gone: dropped
    // The value is padded with blanks on purpose; the X-Counter-ID header below must carry it
    // trimmed, as "C-7".
    ASSERT_TRUE(pool().execute("INSERT INTO app_settings (key, value) VALUES ('local_counter_id', ' C-7 ')"));
    accept_all();

    auto batch = sync::push_cycle(state());
    ASSERT_TRUE(batch) << batch.error();
    // Handled means settled, not sent: 3 operations went to the cloud and 2 rows were dropped,
    // which makes 5.
    EXPECT_EQ(batch->rows_handled, 5);
    EXPECT_FALSE(batch->rejection_note);
    EXPECT_EQ(queued(), 0);

    auto sent = pushes();
    ASSERT_EQ(sent.size(), 1u);
    const auto& req = sent[0];
    // Keys in their wire order, compact.
    EXPECT_TRUE(req.body.starts_with("{\"operations\":[{\"id\":\"")) << req.body;
    // An upsert in the outbox travels as the operation type "create". The text is matched as one
    // piece because a parsed object would not show the order of the members.
    EXPECT_NE(req.body.find("\",\"operation_type\":\"create\",\"entity_type\":\"category\",\"entity_uuid\":\"cat-1\","
                            "\"payload\":{"),
              std::string::npos)
        << req.body;
    auto ops = req.json()["operations"];
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0]["entity_uuid"], "cat-1");
    EXPECT_EQ(ops[1]["entity_uuid"], "cat-2");
    EXPECT_EQ(ops[2]["entity_type"], "item");
    EXPECT_EQ(ops[2]["operation_type"], "delete");
    // A delete reads no entity row, since that row may be gone. The payload is still present, as
    // an empty object.
    EXPECT_EQ(ops[2]["payload"], nlohmann::json::object());
    EXPECT_EQ(ops[0]["payload"]["name"], "Drinks");
    EXPECT_EQ(ops[0]["payload"]["active"], 1);
    EXPECT_EQ(ops[0]["timestamp"], "2026-01-01 10:00:01");
    // Each operation has an id of its own, different from the entity's. A reply names refused
    // operations by it, so two equal ids would make a refusal ambiguous.
    EXPECT_NE(ops[0]["id"], ops[1]["id"]);

    EXPECT_EQ(req.header("Authorization"), "Bearer owner-token");
    EXPECT_EQ(req.header("X-Platform"), "windows");
    EXPECT_EQ(req.header("X-Outlet-ID"), "out-1");
    EXPECT_TRUE(req.header("X-Schema-Version"));
    // 3 rows were queued when it was sent, less the 3 it carried.
    EXPECT_EQ(req.header("X-Pending-Sync-Count"), "0");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("X-Counter-ID"), "C-7");
}

// A queued type the push has nothing to send for leaves the queue, but each
// such row is named in a warning and counted in the sync log of its batch.
TEST_F(PushFixture, DroppedRowsAreNamedInAWarningAndCountedInTheSyncLog) {
    category("cat-1");
    queue("category", "cat-1");
    queue("purchase_order", "po-1");
    queue("purchase_order", "po-2");
    accept_all();
    // The capture has to exist before the cycle runs, or the warnings would be logged before
    // anybody collects them.
    log::Capture capture;

    auto batch = sync::push_cycle(state());
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_EQ(batch->rows_handled, 3);
    EXPECT_EQ(queued(), 0);
    ASSERT_EQ(pushes().size(), 1u);
    EXPECT_EQ(pushes()[0].json()["operations"].size(), 1u);

    for (const char* id : {"po-1", "po-2"}) {
        // The blank after the id closes the match: without it "po-1" would also be found in a line
        // about "po-10".
        const std::string named = std::string("purchase_order ") + id + " ";
        std::size_t warnings = 0;
        for (const auto& line : capture.lines()) {
            if (line.level == log::Level::warn && line.message.find(named) != std::string::npos) ++warnings;
        }
        EXPECT_EQ(warnings, 1u) << id;
    }
    const auto lines = sync::read_sync_log(state());
    std::size_t counted = 0;
    for (const auto& line : lines) {
        // Log lines start with a bracketed time that changes from run to run, so only the part
        // from the closing bracket on is compared. The exact count of 1 shows that the batch
        // writes one summary, not one line for each dropped row.
        if (line.ends_with("] Dropped 2 queued item(s) with nothing to send")) ++counted;
    }
    EXPECT_EQ(counted, 1u) << ::testing::PrintToString(lines);
}

// A refused row whose payload carries secrets: its dead letter keeps the
// members but not their values, and no log or error text shows them.
TEST_F(PushFixture, ARefusedRowsSecretsAreRedactedInItsDeadLetterAndNeverLogged) {
    // Both values contain a distinctive piece that no ordinary message would hold. The search at
    // the end looks for those pieces, so that even a partial leak of the hash is noticed.
    const std::string pin_hash = "$argon2id$v=19$pin-hash-value";
    const std::string token = "tok-3f9c2a-device-token";
    // The payload is built from whatever columns the row has, so adding two columns to the table
    // is enough to get these members into the operation.
    ASSERT_TRUE(pool().execute("ALTER TABLE categories ADD COLUMN pin_hash TEXT"));
    ASSERT_TRUE(pool().execute("ALTER TABLE categories ADD COLUMN device_token TEXT"));
    category("cat-1");
    ASSERT_TRUE(
        pool().execute("UPDATE categories SET pin_hash = ?, device_token = ? WHERE id = 'cat-1'", pin_hash, token));
    queue("category", "cat-1");
    cloud_.on("POST", "/api/v1/sync/push", [](const FakeRequest& r) {
        // The reply refers to the operation by the id the push made up, so it has to be read from
        // the request. In the braces below, a list made up of name and value pairs becomes an
        // object and other lists become arrays: {id} is an array of one, and "errors" is an array
        // that holds one object.
        const auto id = r.json()["operations"][0]["id"];
        return FakeResponse::json(200, {{"failed_operation_ids", {id}},
                                        {"errors", {{{"operation_id", id}, {"message", "refused"}}}}});
    });
    log::Capture capture;

    auto batch = sync::push_cycle(state());
    ASSERT_TRUE(batch) << batch.error();
    ASSERT_TRUE(batch->rejection_note);
    ASSERT_EQ(pushes().size(), 1u);
    // The cloud itself is sent the row as it stands.
    EXPECT_EQ(pushes()[0].json()["operations"][0]["payload"]["pin_hash"], pin_hash);

    auto letter = pool().query_one<std::string>("SELECT payload FROM sync_errors WHERE entity_id = 'cat-1'");
    // Two levels are checked: the outer one says that the query succeeded, the inner one that it
    // found a row. The later double dereference relies on both.
    ASSERT_TRUE(letter && *letter);
    const auto kept = nlohmann::json::parse(**letter);
    EXPECT_EQ(kept["pin_hash"], "[redacted]");
    EXPECT_EQ(kept["device_token"], "[redacted]");
    EXPECT_EQ(kept["name"], "Drinks");

    // Collects every place where the text of a refusal can end up: the sync log, the note of the
    // batch, the dead letter with its error, the queue row's last error and the captured log
    // lines. A new place that stores or shows refusal text belongs in this list.
    std::vector<std::string> texts = sync::read_sync_log(state());
    texts.push_back(*batch->rejection_note);
    texts.push_back(**letter);
    texts.push_back(
        pool().query_one<std::string>("SELECT error FROM sync_errors WHERE entity_id = 'cat-1'")->value_or(""));
    // last_error may be NULL, so it is read as an optional inside the optional for the row. The
    // first value_or covers a missing row, the second a NULL column.
    texts.push_back(
        pool()
            .query_one<std::optional<std::string>>("SELECT last_error FROM pending_sync WHERE entity_id = 'cat-1'")
            ->value_or(std::nullopt)
            .value_or(""));
    for (const auto& line : capture.lines()) texts.push_back(line.message);
    for (const auto& text : texts) {
        EXPECT_EQ(text.find("pin-hash-value"), std::string::npos) << text;
        EXPECT_EQ(text.find(token), std::string::npos) << text;
    }
}

// The push gives up before it builds a request. Nothing was tried on the rows, so they keep 0
// attempts and stay due for the moment the token is back.
TEST_F(PushFixture, NoTokenFailsWithoutTouchingTheQueue) {
    ASSERT_TRUE(pool().execute("DELETE FROM cloud_sync_state WHERE key = 'cloud_auth_token'"));
    // The token is cleared in the app state as well as in the database, so that neither place can
    // still supply it.
    state().set_cloud_token(std::nullopt);
    category("cat-1");
    queue("category", "cat-1");
    auto batch = sync::push_cycle(state());
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), "No cloud token — not logged in to cloud. Please login again.");
    EXPECT_TRUE(pushes().empty());
    EXPECT_EQ(column("SELECT attempts FROM pending_sync WHERE entity_id = ?", "cat-1"), 0);
}

// Each reply that is not a usable acceptance keeps the rows queued; the
// columns say how it was counted.
struct FailureCase {
    // Shown in the failure trace and, with every other character replaced by an underscore, used
    // as the name of the test case. Two names must therefore not become equal after that
    // replacement.
    const char* name;
    // Sent as the answer to the first push of the drain.
    FakeResponse reply;
    std::int64_t attempts;         // after the batch
    // Among these cases only the 422 raises this count. It is the one reply that judges the batch
    // as a whole; the other failures say nothing about its contents.
    std::int64_t batch_refusals;   // after the batch
    // Only the beginning is compared, because what follows can hold details from the parser or the
    // network library.
    const char* failure_prefix;    // of the drain's failure text
    // Only the reply that never comes is waited for briefly: a short timeout
    // would cut the 10 MB reply short on a loaded machine, and it would fail as a
    // timeout instead of as the unreadable reply it is.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

// The parameter is an index into failure_cases(), not a case itself. The table is built again for
// each lookup, so it must have the same order on every call.
class PushFailures : public PushFixture, public ::testing::WithParamInterface<int> {};

// Builds the table of replies. An attempt is counted in each case but "dropped", where the
// connection breaks without a reply: there the rows keep 0 attempts and get no waiting time. A
// timeout does count. The nested case opens 200 arrays inside an object, 201 levels against a
// limit of 128, in a member the push does not even use.
std::vector<FailureCase> failure_cases() {
    // Ten times 1024 * 1024 bytes is both no JSON and longer than the limit of 4194304 bytes. The
    // expected text for this case therefore stops before the reason.
    const std::string huge(std::size_t{10} * 1024 * 1024, 'x');
    return {
        {"422", FakeResponse::json(422, {{"error", "bad batch"}}), 1, 1, "Sync push returned 422 Unprocessable Entity"},
        {"429", FakeResponse::json(429, {{"error", "slow down"}}), 1, 0, "Sync push returned 429 Too Many Requests"},
        {"500", FakeResponse::text(500, "boom"), 1, 0, "Sync push returned 500 Internal Server Error: boom"},
        {"timeout", FakeResponse::hang(), 1, 0, "Network failure — 127.0.0.1 timed out",
         std::chrono::milliseconds(700)},
        {"dropped", FakeResponse::dropped(), 0, 0, "Network failure — request to 127.0.0.1 did not complete"},
        {"duplicate key", FakeResponse::text(200, R"({"success":true,"success":false})", "application/json"), 1, 0,
         "Could not parse sync push response (duplicate field `success`)"},
        {"nested too deep",
         FakeResponse::text(200, R"({"success":true,"extra":)" + std::string(200, '[') + std::string(200, ']') + "}",
                            "application/json"),
         1, 0, "Could not parse sync push response (nested more than 128 deep)"},
        {"null list", FakeResponse::text(200, R"({"failed_operation_ids":null})", "application/json"), 1, 0,
         "Could not parse sync push response"},
        {"trailing text", FakeResponse::text(200, R"({"success":true} x)", "application/json"), 1, 0,
         "Could not parse sync push response"},
        {"error without message", FakeResponse::text(200, R"({"errors":[{"operation_id":"a"}]})", "application/json"),
         1, 0, "Could not parse sync push response (missing field `message`)"},
        {"invalid utf-8", FakeResponse::text(200, "{\"errors\":[{\"operation_id\":\"\xff\",\"message\":\"m\"}]}"), 1, 0,
         "Could not parse sync push response"},
        {"10 MB body", FakeResponse::text(200, huge), 1, 0, "Could not parse sync push response"},
        // Well formed, but longer than a push reply can be: it is not read
        // further, and it accepts nothing.
        {"5 MB well-formed body",
         FakeResponse::json(200, {{"success", true}, {"padding", std::string(std::size_t{5} * 1024 * 1024, 'p')}}), 1,
         0, "Could not parse sync push response (response body is larger than 4194304 bytes)"},
        {"wrong type", FakeResponse::text(200, R"({"success":"yes"})", "application/json"), 1, 0,
         "Could not parse sync push response"},
    };
}

TEST_P(PushFailures, KeepTheRowsQueued) {
    const FailureCase c = failure_cases()[static_cast<std::size_t>(GetParam())];
    SCOPED_TRACE(c.name);
    // The options are read, changed in one field and set again, so that the client keeps its other
    // settings. This must happen before the drain, which sends its request under them.
    auto options = state().http_client->options();
    options.request_timeout = c.request_timeout;
    state().http_client->set_options(options);
    category("cat-1");
    category("cat-2");
    queue("category", "cat-1");
    queue("category", "cat-2");
    cloud_.script("POST", "/api/v1/sync/push", {c.reply});

    // The drain is used here, not a single cycle, to show that a failed batch ends the loop and
    // that its error text is what the caller gets.
    auto drained = sync::drain_push_queue(state());
    ASSERT_FALSE(drained);
    EXPECT_TRUE(drained.error().starts_with(c.failure_prefix)) << drained.error();
    EXPECT_EQ(queued(), 2);
    for (const char* id : {"cat-1", "cat-2"}) {
        EXPECT_EQ(column("SELECT attempts FROM pending_sync WHERE entity_id = ?", id), c.attempts) << id;
        EXPECT_EQ(column("SELECT batch_refusals FROM pending_sync WHERE entity_id = ?", id), c.batch_refusals) << id;
        // The SQL expression yields 0 or 1 for a row that exists. The next line ties the two
        // columns together: a row waits exactly when an attempt was counted, so after a dropped
        // connection next_attempt_at stays NULL and both rows are due at once.
        const bool backed_off = column("SELECT next_attempt_at IS NOT NULL FROM pending_sync WHERE entity_id = ?", id);
        EXPECT_EQ(backed_off, c.attempts > 0) << id;
    }
    // Nothing was accepted: no dead letter either.
    EXPECT_EQ(*pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM sync_errors"), 0);
}

// Range leaves out its end, so the indexes run from 0 to the number of cases minus 1. A case added
// to the table is picked up here without further change.
INSTANTIATE_TEST_SUITE_P(Replies, PushFailures, ::testing::Range(0, static_cast<int>(failure_cases().size())),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names: "invalid utf-8" becomes "invalid_utf_8".
                             std::string name = failure_cases()[static_cast<std::size_t>(info.param)].name;
                             for (char& ch : name) {
                                 // isalnum is undefined for negative values, and a plain char can
                                 // be negative, hence the cast.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// Follows one refused row through its whole life: kept with a dead letter at refusal 1, backed
// off, tried again up to refusal 5, then taken out of the queue and marked as quarantined. The
// accepted cat-1 leaves in the first batch and must not be held up by its neighbour.
TEST_F(PushFixture, RefusedOperationsBackOffAndAreQuarantinedAfterFiveRefusals) {
    category("cat-1");
    category("cat-2");
    queue("category", "cat-1");
    queue("category", "cat-2");
    // The cloud refuses cat-2 every time, accepts the rest.
    cloud_.on("POST", "/api/v1/sync/push", [](const FakeRequest& r) {
        // Created as arrays explicitly: a default json value is null, and a null list makes the
        // whole reply unreadable, as the "null list" case above shows.
        nlohmann::json refused = nlohmann::json::array();
        nlohmann::json errors = nlohmann::json::array();
        const auto body = r.json();
        for (const auto& op : body["operations"]) {
            if (op["entity_uuid"] == "cat-2") {
                refused.push_back(op["id"]);
                errors.push_back({{"operation_id", op["id"]}, {"message", "name taken"}});
            }
        }
        // success is true although an operation was refused. The lists decide about the single
        // operation, so one cannot conclude from success alone that all rows were accepted.
        return FakeResponse::json(200, {{"success", true}, {"failed_operation_ids", refused}, {"errors", errors}});
    });

    auto first = sync::push_cycle(state());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->rows_handled, 2);
    ASSERT_TRUE(first->rejection_note);
    EXPECT_EQ(*first->rejection_note, "Cloud rejected 1 of 2 operations (kept for retry): category cat-2 → name taken");
    EXPECT_EQ(queued(), 1);
    EXPECT_EQ(column("SELECT attempts FROM pending_sync WHERE entity_id = ?", "cat-2"), 1);
    EXPECT_EQ(*pool().query_one<std::string>("SELECT last_error FROM pending_sync WHERE entity_id = 'cat-2'"),
              "name taken");
    // The dead letter exists from the first refusal on, while the row is still queued. Its id is
    // built from the direction, the type and the entity id, so later refusals update this one row
    // and its attempts grow to 5.
    auto payload = pool().query_one<std::string>("SELECT payload FROM sync_errors WHERE id = 'push:category:cat-2'");
    ASSERT_TRUE(payload && *payload);
    EXPECT_EQ(nlohmann::json::parse(**payload)["id"], "cat-2");
    // Backed off: the next batch finds nothing due.
    auto idle = sync::push_cycle(state());
    // An empty batch is a success with 0 rows, not an error.
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->rows_handled, 0);

    // The first cycle above was refusal 1, so this loop adds refusals 2 to 5. Without make_due()
    // the row would still be backing off and the cycle would send nothing.
    for (int refusal = 2; refusal <= 5; ++refusal) {
        make_due();
        ASSERT_TRUE(sync::push_cycle(state()));
    }
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(column("SELECT attempts FROM sync_errors WHERE entity_id = ?", "cat-2"), 5);
    EXPECT_EQ(column("SELECT quarantined FROM sync_errors WHERE entity_id = ?", "cat-2"), 1);

    // Accepted later, the dead letter goes.
    accept_all();
    // Quarantine removed the row from the queue, so a new change of the entity has to queue it
    // again. That is also the way out: the accepted push deletes the dead letter.
    queue("category", "cat-2");
    ASSERT_TRUE(sync::push_cycle(state()));
    EXPECT_EQ(*pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM sync_errors"), 0);
}

// A child refused because its parent has not arrived can succeed later by itself, so this kind of
// refusal is counted but never ends in quarantine.
TEST_F(PushFixture, AMissingParentIsNeverQuarantined) {
    category("cat-1");
    queue("category", "cat-1");
    cloud_.on("POST", "/api/v1/sync/push", [](const FakeRequest& r) {
        const auto id = r.json()["operations"][0]["id"];
        return FakeResponse::json(200,
                                  {{"failed_operation_ids", {id}},
                                   {"errors", {{{"operation_id", id}, {"message", "FOREIGN KEY constraint failed"}}}}});
    });
    // Six rounds are one more than the five after which an ordinary refusal is quarantined. The
    // row must still be queued then, with 6 attempts on its dead letter.
    for (int i = 0; i < 6; ++i) {
        make_due();
        ASSERT_TRUE(sync::push_cycle(state()));
    }
    EXPECT_EQ(queued(), 1);
    EXPECT_EQ(column("SELECT quarantined FROM sync_errors WHERE entity_id = ?", "cat-1"), 0);
    EXPECT_EQ(column("SELECT attempts FROM sync_errors WHERE entity_id = ?", "cat-1"), 6);
}

TEST_F(PushFixture, ARowRecordedAgainDuringTheFlightStaysQueuedAndNothingIsHeldWhileWaiting) {
    category("cat-1");
    {
        // The inner scope hands the connection back before the push starts. Held any longer, it
        // would keep the pool from ever being fully idle, and the wait in the handler would run
        // out.
        auto conn = pool().acquire();
        ASSERT_TRUE(conn && outbox::record_sync_operation(conn->get(), "category", "cat-1", "upsert"));
    }
    // Written on the fake cloud's thread.
    std::atomic<bool> idle_during_flight{false};
    std::atomic<bool> wrote{false};
    // The handler runs while push_cycle is blocked on the answer. What it sees and writes
    // therefore falls between the reading of the batch and the settling of its rows.
    cloud_.on("POST", "/api/v1/sync/push", [&](const FakeRequest&) {
        // The push holds no connection while it waits for this answer: the
        // pool comes to rest. (The server's own background work may hold one
        // for a moment as it starts, so one look at the pool is not enough.)
        idle_during_flight = test::wait_until([&] { return pool().num_idle() == pool().size(); },
                                              std::chrono::seconds(10));
        // A till changes the entity while the batch waits: this write would
        // wait for ever if the push held the writer.
        // The recorder the routes use, through the writer as theirs do, in
        // the same second as the first record.
        wrote = db::run_in_transaction(pool(), [](db::Connection& conn) {
                    return outbox::record_sync_operation(conn, "category", "cat-1", "upsert");
                }).has_value();
        return FakeResponse::json(200, {{"success", true}});
    });
    // On the accepted reply the push may delete only the record it sent. The handler has replaced
    // that record meanwhile, so deleting by type and id alone would lose the newer change.
    ASSERT_TRUE(sync::push_cycle(state()));
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(idle_during_flight);
    // Most likely the same time text, yet a newer record: it is sent again.
    EXPECT_EQ(queued(), 1);
}

TEST_F(PushFixture, DrainRunsBatchesOfTheOutletsSizeUntilNothingIsLeft) {
    // The batch size is read from the JSON settings of the selected outlet. 20 lies within the
    // allowed range, so it is used as it is.
    ASSERT_TRUE(pool().execute("UPDATE outlets SET settings = '{\"sync_push_batch_size\": 20}' WHERE id = 'out-1'"));
    for (int i = 0; i < 45; ++i) {
        const std::string id = "cat-" + std::to_string(i);
        category(id);
        queue("category", id);
    }
    accept_all();
    ASSERT_TRUE(sync::drain_push_queue(state()));
    EXPECT_EQ(queued(), 0);
    const auto sent = pushes();
    // 45 rows in batches of 20 make requests of 20, 20 and 5 operations.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].json()["operations"].size(), 20u);
    EXPECT_EQ(sent[2].json()["operations"].size(), 5u);
    // The header tells how many rows remain once this batch is through: 45 queued less the 20 it
    // carries.
    EXPECT_EQ(sent[0].header("X-Pending-Sync-Count"), "25");
    const auto lines = sync::read_sync_log(state());
    ASSERT_FALSE(lines.empty());
    // The drain stops when a batch finds nothing, and it counts that empty batch too: 3 batches
    // with rows and 1 without make 4, although only 3 requests were sent.
    EXPECT_TRUE(lines.back().ends_with("] Drained 4 batches, 45 operations")) << lines.back();
}

TEST_F(PushFixture, TheLinesOfAnOrderGoTogetherWhenTheyFitInOneBatch) {
    ASSERT_TRUE(pool().execute("UPDATE outlets SET settings = '{\"sync_push_batch_size\": 10}' WHERE id = 'out-1'"));
    // The order itself is not queued. Its row is there because the lines point to it by order_id,
    // by which the push knows that they belong together.
    ASSERT_TRUE(
        pool().execute("INSERT INTO orders (id, business_id, outlet_id, order_number, business_date) "
                       "VALUES ('o1', 'biz-1', 'out-1', '20260101-0001', '2026-01-01')"));
    for (int i = 0; i < 7; ++i) {
        const std::string id = "cat-" + std::to_string(i);
        category(id);
        queue("category", id);
    }
    for (int i = 0; i < 4; ++i) {
        const std::string id = "line-" + std::to_string(i);
        ASSERT_TRUE(pool().execute(
            "INSERT INTO order_items (id, business_id, order_id, item_name) VALUES (?, 'biz-1', 'o1', 'Tea')", id));
        // The seconds 00 to 03 fix the order of the lines. Even the line at 10:00:00, the same
        // time as the categories, comes after all seven of them, because categories rank first.
        queue("order_item", id, "upsert", "2026-01-01 10:00:0" + std::to_string(i));
    }
    accept_all();
    ASSERT_TRUE(sync::push_cycle(state()));
    ASSERT_TRUE(sync::push_cycle(state()));
    const auto sent = pushes();
    ASSERT_EQ(sent.size(), 2u);
    // 7 categories and 3 of the 4 lines were due in the first batch of 10:
    // the 3 lines wait and go with the fourth.
    EXPECT_EQ(sent[0].json()["operations"].size(), 7u);
    const auto second = sent[1].json()["operations"];
    ASSERT_EQ(second.size(), 4u);
    for (const auto& op : second) EXPECT_EQ(op["entity_type"], "order_item");
    EXPECT_EQ(queued(), 0);
}

// Three orders in batches of 10: A fits whole, B is split by C's lines and
// waits until it fits, C is longer than a batch and goes in pieces; the
// payment ranks after every line, whenever it was taken.
TEST_F(PushFixture, EachOrderOfABatchIsKeptWholeOrLeftForTheNextOnItsOwn) {
    ASSERT_TRUE(pool().execute("UPDATE outlets SET settings = '{\"sync_push_batch_size\": 10}' WHERE id = 'out-1'"));
    ASSERT_TRUE(
        pool().execute("INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date, status) "
                       "VALUES ('bill-1', 'biz-1', 'out-1', 'B-1', '2026-01-01', 'paid')"));
    // All three orders hang on one bill, which itself is not queued. Nothing waits for the bill
    // then, and each order is judged by its own lines.
    for (const char* order : {"A", "B", "C"}) {
        ASSERT_TRUE(
            pool().execute("INSERT INTO orders (id, business_id, outlet_id, order_number, business_date, bill_id) "
                           "VALUES (?, 'biz-1', 'out-1', ?, '2026-01-01', 'bill-1')",
                           std::string(order), std::string("20260101-") + order));
    }
    // (order, line, second it was queued at)
    const std::vector<std::tuple<std::string, int, int>> lines{{"A", 0, 0},   {"A", 1, 1},  {"A", 2, 2},  {"B", 0, 3},
                                                               {"B", 1, 4},   {"C", 0, 5},  {"C", 1, 6},  {"C", 2, 7},
                                                               {"C", 3, 8},   {"C", 4, 9},  {"C", 5, 10}, {"C", 6, 11},
                                                               {"C", 7, 12},  {"C", 8, 13}, {"C", 9, 14}, {"C", 10, 15},
                                                               {"C", 11, 16}, {"B", 2, 20}, {"B", 3, 21}};
    for (const auto& [order, n, second] : lines) {
        const std::string id = order + "-" + std::to_string(n);
        ASSERT_TRUE(pool().execute(
            "INSERT INTO order_items (id, business_id, order_id, item_name) VALUES (?, 'biz-1', ?, 'Tea')", id, order));
        // The times are compared as text, so the seconds need two digits: "9" would sort after
        // "10".
        queue("order_item", id, "upsert",
              "2026-01-01 10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second));
    }
    ASSERT_TRUE(
        pool().execute("INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, business_date) "
                       "VALUES ('pay-1', 'biz-1', 'bill-1', 10, 'cash', '2026-01-01')"));
    // One hour earlier than every line, to show that rank beats time: the payment still goes out
    // at the very end.
    queue("bill_payment", "pay-1", "upsert", "2026-01-01 09:00:00");
    accept_all();
    // Three cycles carry rows and the fourth finds the queue empty.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(sync::push_cycle(state()));
    EXPECT_EQ(queued(), 0);

    std::vector<std::vector<std::string>> batches;
    for (const auto& request : pushes()) {
        auto& ids = batches.emplace_back();
        // The parsed body is kept in a local for the whole loop. Ranging directly over an element
        // of a returned temporary would leave the loop with a dangling reference.
        const auto body = request.json();
        for (const auto& op : body["operations"]) ids.push_back(op["entity_uuid"].get<std::string>());
    }
    // The first ten rows by time are A-0 to A-2, B-0, B-1 and C-0 to C-4. B has four lines, so its
    // two are left out and 8 go. The next ten are B-0, B-1, C-5 to C-11 and B-2; B-3 does not fit,
    // so B waits again and the 7 lines of C go. Then all of B fits, followed by the payment.
    const std::vector<std::vector<std::string>> expected{
        {"A-0", "A-1", "A-2", "C-0", "C-1", "C-2", "C-3", "C-4"},
        {"C-5", "C-6", "C-7", "C-8", "C-9", "C-10", "C-11"},
        {"B-0", "B-1", "B-2", "B-3", "pay-1"},
    };
    EXPECT_EQ(batches, expected);
}

namespace {

// The virtual-machine steps every cached statement of the pool's connections
// ran since the last call (the counters are reset), by statement text. Each
// connection is borrowed on a thread of its own until all are held, so every
// one of them is read once.
std::map<std::string, std::int64_t> statement_steps(db::DbPool& pool) {
    const std::size_t n = pool.size();
    // Counts one arrival per connection. No thread gives its connection back before all have
    // arrived, so no connection can be borrowed twice. The caller must not hold one itself, or the
    // threads would wait for it for ever.
    std::latch all_held(static_cast<std::ptrdiff_t>(n));
    std::mutex mutex;
    std::map<std::string, std::int64_t> steps;
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        threads.emplace_back([&] {
            auto conn = pool.acquire();
            // Comes before the check of conn on purpose: a thread that got no connection must
            // arrive all the same, or the others would never pass the latch.
            all_held.arrive_and_wait();
            if (!conn) return;
            sqlite3* db = (*conn)->raw();
            // The map is shared by all threads; the connections themselves are not, as each thread
            // holds its own.
            const std::lock_guard lock(mutex);
            // Starting from nullptr, SQLite hands out the prepared statements of this connection
            // one after the other. Statements that were already finalized do not appear, so the
            // figures cover only what the connections keep.
            for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
                // The last argument resets the counter after reading it, so the next call measures
                // from here. Adding up matters because the same text can be prepared on several
                // connections.
                steps[sqlite3_sql(s)] += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
            }
        });
    }
    // The threads work on this function's locals by reference, so all must have ended before the
    // map is returned.
    for (auto& t : threads) t.join();
    return steps;
}

}  // namespace

// A batch of 200 lines of 40 orders costs the same whether 200 or 10,200
// lines wait in the queue: the selection reads the queue's first rows in its
// sending order, and keeping each order whole reads the batch's orders, not
// the backlog.
TEST_F(PushFixture, ABatchCostsTheSameWhateverTheBacklog) {
    accept_all();
    // Lives outside the lambda so that the numbers go on from one call to the next and no order id
    // is used twice.
    int next_order = 0;
    // Writes all rows of a call in one transaction, which keeps 10,000 lines quick to insert. The
    // lambda returns nothing, as the ASSERT macros inside it require.
    auto queue_orders = [&](int orders, const std::string& from) {
        auto tx = db::begin_immediate(pool());
        ASSERT_TRUE(tx);
        for (int o = 0; o < orders; ++o, ++next_order) {
            const std::string order = "ord-" + std::to_string(next_order);
            ASSERT_TRUE(
                tx->conn().execute("INSERT INTO orders (id, business_id, outlet_id, order_number, business_date) "
                                   "VALUES (?, 'biz-1', 'out-1', ?, '2026-01-01')",
                                   order, "N-" + order));
            // Five lines for each order: 40 orders fill the default batch of 200 exactly, and
            // 2,000 orders make the backlog of 10,000.
            for (int l = 0; l < 5; ++l) {
                const std::string id = order + "-line-" + std::to_string(l);
                ASSERT_TRUE(tx->conn().execute(
                    "INSERT INTO order_items (id, business_id, order_id, item_name) VALUES (?, 'biz-1', ?, 'Tea')", id,
                    order));
                ASSERT_TRUE(
                    tx->conn().execute("INSERT INTO pending_sync (entity_type, entity_id, operation, updated_at) "
                                       "VALUES ('order_item', ?, 'upsert', ?)",
                                       id, from));
            }
        }
        ASSERT_TRUE(tx->commit());
    };
    // Measures one cycle. The first call to statement_steps() only clears the counters, so the
    // inserts before it are not charged to the batch. The lambda returns a value, so the check
    // inside it is an EXPECT; an ASSERT would not compile here.
    auto batch_cost = [&] {
        (void)statement_steps(pool());
        auto batch = sync::push_cycle(state());
        EXPECT_TRUE(batch) << (batch ? "" : batch.error());
        std::int64_t total = 0;
        std::string listed;
        for (const auto& [sql, n] : statement_steps(pool())) {
            total += n;
            listed += std::to_string(n) + "  " + sql.substr(0, 120) + "\n";
        }
        return std::pair{total, listed};
    };

    queue_orders(40, "2026-01-01 10:00:00");
    const auto [alone, alone_listed] = batch_cost();
    ASSERT_EQ(queued(), 0);
    queue_orders(40, "2026-01-01 10:00:00");
    // One hour later than the 40 orders before it, so the measured batch carries the same kind and
    // number of rows as the first one and only the backlog differs.
    queue_orders(2'000, "2026-01-01 11:00:00");
    const auto [behind, behind_listed] = batch_cost();
    // 10,200 lines less 200: proves that the measured cycle sent a full batch and not a smaller,
    // cheaper one.
    ASSERT_EQ(queued(), 10'000);
    // Steps are counted instead of time, so the load of the machine does not matter. Up to half as
    // much again is allowed: if the batch alone took 1,000 steps, 1,500 would already fail. Both
    // statement lists are printed to show which query grew.
    EXPECT_LT(behind, alone * 3 / 2) << "alone:\n" << alone_listed << "with 10,000 lines behind:\n" << behind_listed;
}

// Integers outside the range move to its nearer end: 5 and -3 give 10, 1000 gives 500. Whatever is
// not an integer gives the default of 200, and so does a number too large for 64 bits, which is
// not clamped to 500. Settings that cannot be parsed and a missing outlet also mean 200.
TEST_F(PushFixture, BatchSizeSettingIsClamped) {
    struct Case {
        const char* settings;
        std::int64_t size;
    };
    for (const Case& c :
         {Case{R"({"sync_push_batch_size": 5})", 10}, Case{R"({"sync_push_batch_size": 1000})", 500},
          Case{R"({"sync_push_batch_size": 50.5})", 200}, Case{R"({"sync_push_batch_size": "30"})", 200},
          Case{R"({"sync_push_batch_size": -3})", 10}, Case{"{}", 200}, Case{"not json", 200},
          Case{R"({"sync_push_batch_size": 99999999999999999999})", 200}}) {
        ASSERT_TRUE(pool().execute("UPDATE outlets SET settings = ? WHERE id = 'out-1'", c.settings));
        EXPECT_EQ(sync::push_batch_size(pool(), std::string("out-1")), c.size) << c.settings;
    }
    EXPECT_EQ(sync::push_batch_size(pool(), std::nullopt), 200);
}

namespace {

// Runs `f` on a thread of its own, as the sync worker's thread runs a cycle:
// there, unlike on the test's own thread, a write on a pooled reader fails.
template <class F>
void on_worker_thread(F&& f) {
    std::thread thread(std::forward<F>(f));
    // Joining here makes the call synchronous: the run has finished when it returns, and the
    // lambda may capture the test's locals by reference.
    thread.join();
}

}  // namespace

TEST_F(PushFixture, DeauthorisationFollowsPeriodicRuns) {
    category("cat-1");
    queue("category", "cat-1");
    // Scripted once, so only the first run is refused. Later runs get the standing answer that
    // accept_all() installs.
    cloud_.script("POST", "/api/v1/sync/push", {FakeResponse::json(403, {{"error", "COUNTER_DEVICE_MISMATCH"}})});
    // The worker object is only constructed, not started, so no cycles run except those the test
    // asks for.
    sync::SyncWorker worker(state());
    on_worker_thread([&] { worker.periodic_run(); });
    EXPECT_EQ(*pool().query_scalar<std::int64_t>(
                  "SELECT COUNT(*) FROM app_settings WHERE key = 'is_deauthorized' AND value = 'true'"),
              1);
    auto till = test::client_as(server_);
    // The flag shuts the till out of the order route, while the counter route below keeps
    // answering.
    EXPECT_EQ(till.post_json("/api/v1/orders", "{}").status, 403);
    EXPECT_EQ(till.get("/api/v1/local/counter").status, 200);

    // A manual run leaves the flag alone; a clean periodic run clears it.
    accept_all();
    make_due();
    on_worker_thread([&] { worker.manual_run(); });
    EXPECT_EQ(*pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM app_settings WHERE key = 'is_deauthorized'"), 1);
    // The manual run has pushed the row, so the queue is filled again to give the periodic run
    // something to send.
    queue("category", "cat-1");
    on_worker_thread([&] { worker.periodic_run(); });
    EXPECT_EQ(*pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM app_settings WHERE key = 'is_deauthorized'"), 0);
    EXPECT_EQ(queued(), 0);
}

// The cloud refusing this terminal, in the push or in the pull, de-authorises
// it for the very next request of a till, and a clean run lifts that for the
// next one: the flag the terminal guard keeps in memory follows the write,
// whichever step made it.
TEST_F(PushFixture, DeauthorisationAndItsLiftingTakeEffectOnTheNextRequest) {
    const FakeResponse refusal = FakeResponse::json(403, {{"error", "COUNTER_DEVICE_MISMATCH"}});
    const FakeResponse nothing_new = FakeResponse::json(200, {{"entities", nlohmann::json::object()},
                                                              {"server_timestamp", "2026-01-01T00:00:00Z"}});
    category("cat-1");
    auto till = test::client_as(server_);
    // Asks a route that the terminal guard covers, so the status shows directly what the guard
    // holds at this moment.
    const auto till_status = [&] { return till.get("/api/v1/categories").status; };
    // Every run a full one: it pulls after it pushes.
    sync::SyncWorker worker(state(), sync::WorkerOptions{std::chrono::hours(1), std::chrono::seconds(0)});
    for (const std::string step : {"push", "pull"}) {
        SCOPED_TRACE(step);
        ASSERT_EQ(till_status(), 200u);
        // Queued anew in each round, because the clean run at the end of the round before has
        // pushed the row.
        queue("category", "cat-1");
        make_due();
        if (step == "push") {
            cloud_.script("POST", "/api/v1/sync/push", {refusal});
        } else {
            // In this round the push must succeed, as the run would otherwise fail before the
            // pull. The scripted refusal comes ahead of the fixture's standing pull answer.
            accept_all();
            cloud_.script("POST", "/api/v1/sync/pull-state", {refusal});
        }
        on_worker_thread([&] { worker.periodic_run(); });
        // Asked immediately after the run, with no waiting: a flag that was refreshed only from
        // time to time would still let this request through.
        auto refused = till.get("/api/v1/categories");
        EXPECT_EQ(refused.status, 403u);
        EXPECT_EQ(refused.json().value("error", ""), "COUNTER_DEVICE_MISMATCH");
        EXPECT_EQ(till.get("/api/v1/local/counter").status, 200u);

        accept_all();
        // Spelled out for both rounds, so that the clean run certainly gets a pull answer without
        // news and nothing but the missing refusal lifts the flag.
        cloud_.script("POST", "/api/v1/sync/pull-state", {nothing_new});
        make_due();
        on_worker_thread([&] { worker.periodic_run(); });
        EXPECT_EQ(till_status(), 200u);
    }
}

TEST_F(PushFixture, ManualRunsRecordHistoryAndSayWhyTheySkip) {
    sync::SyncWorker worker(state());
    // Without an outlet the run ends before it begins: it writes one line to the sync log and no
    // history row. The failed run further down does get a history row, with the same error text as
    // the log.
    ASSERT_TRUE(pool().execute("DELETE FROM cloud_sync_state WHERE key = 'selected_outlet_id'"));
    worker.manual_run();
    auto lines = sync::read_sync_log(state());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] Sync skipped: no outlet selected. Please re-open the app or select an outlet."));
    EXPECT_EQ(*pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM sync_history"), 0);

    runtime::cloud_state_set(pool(), runtime::keys::kSelectedOutletId, "out-1");
    category("cat-1");
    queue("category", "cat-1");
    cloud_.script("POST", "/api/v1/sync/push", {FakeResponse::text(500, "down")});
    worker.manual_run();
    auto status = pool().query_one<std::string>("SELECT status FROM sync_history");
    // One row is expected by now, the one from the failed run, so the query needs no filter.
    ASSERT_TRUE(status && *status);
    EXPECT_EQ(**status, "failed");
    auto error = pool().query_one<std::string>("SELECT error_message FROM sync_history");
    EXPECT_EQ(**error, "Sync push returned 500 Internal Server Error: down");
    EXPECT_TRUE(sync::read_sync_log(state()).back().ends_with(
        "] Sync FAILED: Sync push returned 500 Internal Server Error: down"));

    state().set_app_mode("local");
    worker.manual_run();
    lines = sync::read_sync_log(state());
    // In standalone mode reading the log gives this single line and none of those left by the runs
    // before. The comparison below does not include the closing bracket that the other log checks
    // expect.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("Sync skipped: app is running in standalone mode (no cloud connection)."));
}

// What the sync log tells the person at the till also reaches the device
// log at the info level, so a support engineer sees the same steps.
TEST_F(PushFixture, SyncLogLinesAreCapturedForTheDeviceLogAtInfo) {
    telemetry::set_device_log_environment(server_.state()->pool, server_.data_dir(), std::nullopt, "1.2.3");
    // The threshold applies when a line is added. It is raised again between the two lines, so the
    // first is captured and the second, also at info, is not.
    telemetry::set_device_log_threshold(telemetry::DeviceLogLevel::info);
    sync::add_sync_log(state(), "Pushed 3 changes to the cloud");
    telemetry::set_device_log_threshold(telemetry::DeviceLogLevel::warn);
    sync::add_sync_log(state(), "A step below the threshold");
    // The lines reach the table through a writer of their own; the flush makes sure they are
    // stored before the query looks.
    telemetry::flush_device_log_writer();
    EXPECT_EQ(pool().query_all<std::string>("SELECT level || '|' || message FROM device_log_queue ORDER BY id").value(),
              (std::vector<std::string>{"info|Pushed 3 changes to the cloud"}));
}

TEST_F(PushFixture, TheWorkerRunsAManualCycleForEveryTrigger) {
    category("cat-1");
    queue("category", "cat-1");
    accept_all();
    // With a period of one hour no second tick can fall into the test, so every run after the
    // first comes from a trigger.
    sync::start_sync_worker(state(), sync::WorkerOptions{std::chrono::hours(1)});
    // The first tick comes at once and pushes the row.
    test::wait_until([&] { return queued() == 0; });
    EXPECT_EQ(queued(), 0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(sync::trigger_sync(state()));
    test::wait_until([&] { return *pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM sync_history") >= 3; });
    // Exactly 3 shows two things: the triggers were not merged into one run, and the first tick,
    // which pushed the row, wrote no successful history entry.
    EXPECT_EQ(*pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM sync_history WHERE status = 'success'"), 3);
}

TEST_F(PushFixture, TheLeftoverReportNamesEachStuckRowByOperationTypeAndId) {
    category("cat-2");
    queue("category", "cat-2");
    // Refuses whatever it is sent, so the row is still queued when the run ends and the worker has
    // something to report.
    cloud_.on("POST", "/api/v1/sync/push", [](const FakeRequest& r) {
        nlohmann::json refused = nlohmann::json::array();
        nlohmann::json errors = nlohmann::json::array();
        const auto body = r.json();
        for (const auto& op : body["operations"]) {
            refused.push_back(op["id"]);
            errors.push_back({{"operation_id", op["id"]}, {"message", "name taken"}});
        }
        return FakeResponse::json(200, {{"success", true}, {"failed_operation_ids", refused}, {"errors", errors}});
    });
    sync::start_sync_worker(state(), sync::WorkerOptions{std::chrono::hours(1)});
    // The report is written on the worker's thread at the end of its run, so the test polls the
    // log text for it. On a timeout the whole log is printed.
    ASSERT_TRUE(test::wait_until([&] {
        return sync::sync_log_text(state()).find("still pending after sync") != std::string::npos;
    })) << sync::sync_log_text(state());
    const std::string text = sync::sync_log_text(state());
    // The time after "retry after " depends on the clock and on a random backoff. The line is
    // therefore checked in two parts, its fixed beginning here and its end with the reason below.
    const auto head = text.find(
        "Warning: 1 items still pending after sync:   - upsert category cat-2 (queued "
        "2026-01-01 10:00:00), retry after ");
    ASSERT_NE(head, std::string::npos) << text;
    const auto end = text.find('\n', head);
    // If the report is the last line there is no line break after it, and the rest of the text is
    // taken.
    const std::string line = text.substr(head, end == std::string::npos ? std::string::npos : end - head);
    EXPECT_TRUE(line.ends_with(" — name taken")) << line;
}

TEST_F(PushFixture, StoppingTheServerCutsAPushThatWaitsOnTheCloud) {
    category("cat-1");
    queue("category", "cat-1");
    cloud_.script("POST", "/api/v1/sync/push", {FakeResponse::hang()});
    sync::start_sync_worker(state(), sync::WorkerOptions{std::chrono::hours(1)});
    // The request must have reached the cloud before the server is stopped; otherwise the test
    // would only show that an idle worker stops quickly.
    test::wait_until([&] { return !pushes().empty(); });
    ASSERT_EQ(pushes().size(), 1u);
    const auto start = std::chrono::steady_clock::now();
    server_.stop();
    // The cloud never answers, so a stop that waited for the push would last until the request
    // timed out. The bound is wide enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Nothing was accepted: the row waits for the next start.
    EXPECT_EQ(queued(), 1);
}

// The selection's hold-backs, on the outbox alone.
TEST(OutboxSelection, ABillBackingOffHoldsBackItsOrderLinesAndPayments) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // Only the tables and columns the selection reads. The bill b1 is queued but not due for
    // another 100 seconds. Order o1 and its line i1 hang on it, o2 belongs to the same bill but is
    // not queued, and the payment appears under both of its type names.
    const char* schema =
        "CREATE TABLE orders (id TEXT PRIMARY KEY, bill_id TEXT);"
        "CREATE TABLE order_items (id TEXT PRIMARY KEY, order_id TEXT);"
        "CREATE TABLE bill_payments (id TEXT PRIMARY KEY, bill_id TEXT);"
        "CREATE TABLE pending_sync (entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, operation TEXT NOT NULL,"
        " updated_at TEXT NOT NULL, next_attempt_at TEXT, PRIMARY KEY (entity_type, entity_id));"
        "INSERT INTO orders VALUES ('o1', 'b1'), ('o2', 'b1');"
        "INSERT INTO order_items VALUES ('i1', 'o1'), ('i2', 'o2');"
        "INSERT INTO bill_payments VALUES ('p1', 'b1');"
        "INSERT INTO pending_sync VALUES ('bill', 'b1', 'upsert', '1', datetime('now', '+100 seconds')),"
        " ('order', 'o1', 'upsert', '1', NULL), ('order_item', 'i1', 'upsert', '1', NULL),"
        " ('order_item', 'i2', 'upsert', '1', NULL), ('bill_payment', 'p1', 'upsert', '1', NULL),"
        " ('payment', 'p1', 'upsert', '1', NULL), ('setting', 's', 'upsert', '2', NULL),"
        " ('category', 'c', 'upsert', '3', NULL), ('supplier_receipt', 'r', 'upsert', '0', NULL);";
    ASSERT_EQ(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_stmt* s = nullptr;
    // The text is plain SQL, so it is tried on a bare SQLite database without the pool or the rest
    // of the server.
    const std::string sql = sync::build_outbox_query();
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_bind_int64(s, 1, 100);
    std::vector<std::string> got;
    while (sqlite3_step(s) == SQLITE_ROW) {
        got.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) + ":" +
                      reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    // i2's order is not queued, so it goes; the rest of b1's family waits.
    EXPECT_EQ(got, (std::vector<std::string>{"category:c", "setting:s", "order_item:i2", "supplier_receipt:r"}));
}

TEST(PushPayloads, ColumnsBecomeJsonAndCompositeIdsNameTheOverride) {
    auto conn = db::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn);
    auto& c = **conn;
    // Each column of the category stands for one kind of value: JSON text, broken JSON, empty
    // text, an integer, a real, a blob, NULL and a JSON object. 9e999 is too large for a double,
    // so SQLite stores it as infinity.
    ASSERT_TRUE(c.execute_batch(
        "CREATE TABLE categories (id TEXT PRIMARY KEY, a TEXT, b TEXT, e TEXT, i INTEGER, r REAL, inf REAL, bl BLOB,"
        " n TEXT, o TEXT);"
        "INSERT INTO categories VALUES ('c1', '[1,2]', '{bad', '', 5, 2.5, 9e999, x'00', NULL, '{\"k\":1}');"
        "CREATE TABLE item_outlets (item_id TEXT, outlet_id TEXT, is_active INTEGER, price_override REAL,"
        " created_at TEXT, updated_at TEXT, extra TEXT);"
        "INSERT INTO item_outlets VALUES ('it', 'out', 1, NULL, 't0', 't1', 'not sent');"));
    auto category = sync::fetch_entity(c, "category", "c1");
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(category));
    const auto& p = std::get<nlohmann::json>(category);
    EXPECT_EQ(p["a"], nlohmann::json::array({1, 2}));
    // Text that looks like JSON but does not parse is sent as the plain string it is; the row is
    // not refused for it.
    EXPECT_EQ(p["b"], "{bad");
    EXPECT_EQ(p["e"], "");
    EXPECT_TRUE(p["i"].is_number_integer());
    EXPECT_EQ(p["r"], 2.5);
    // JSON has no way to write infinity, so the value becomes 0. A blob has no counterpart either
    // and becomes null.
    EXPECT_EQ(p["inf"], 0);
    EXPECT_TRUE(p["bl"].is_null());
    EXPECT_TRUE(p["n"].is_null());
    EXPECT_EQ(p["o"]["k"], 1);
    // Members in ascending name order on the wire.
    EXPECT_TRUE(p.dump().starts_with("{\"a\":[1,2],\"b\":"));

    auto override_row = sync::fetch_entity(c, "item_outlet", "it:out");
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(override_row));
    // The table has seven columns. The column "extra" is not among those sent for an override,
    // which leaves six members.
    EXPECT_EQ(std::get<nlohmann::json>(override_row).size(), 6u);
    // The id of an override is the item and the outlet joined by one colon. With fewer or more
    // than two parts it names no row, and the result is the same as for a row that is gone.
    for (const char* bad : {"it", "it:out:x"}) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(sync::fetch_entity(c, "item_outlet", bad))) << bad;
    }
    // An empty result covers both a type that is not sent and a row that does not exist. The push
    // can drop such rows, whereas a FetchError must be kept apart, since there the row may well
    // exist.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(sync::fetch_entity(c, "purchase_order", "c1")));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(sync::fetch_entity(c, "category", "nope")));
    // A table the database lacks is a read error, not a missing row.
    EXPECT_TRUE(std::holds_alternative<sync::FetchError>(sync::fetch_entity(c, "bill_payment", "p1")));
    EXPECT_EQ(sync::cloud_entity_type("printer"), "outlet_printer");
    EXPECT_EQ(sync::cloud_entity_type("bill_payment"), "payment");
}

TEST(PushRules, BackoffRangesAndParentErrors) {
    struct Range {
        std::int64_t n, low, high;
    };
    // The upper end is 60 seconds doubled n times and capped at 1800, the lower end three quarters
    // of it. For n = 2 that is 240 and 180; for n = 5 the doubling would give 1920, so the cap
    // applies. A negative n counts as 0, and 40 must reach the cap without overflowing.
    for (const Range r : {Range{-3, 45, 60}, Range{0, 45, 60}, Range{1, 90, 120}, Range{2, 180, 240},
                          Range{4, 720, 960}, Range{5, 1350, 1800}, Range{40, 1350, 1800}}) {
        // The delay is random within its range, so a single draw would prove little; each range is
        // drawn 200 times.
        for (int i = 0; i < 200; ++i) {
            const auto s = sync::push_backoff_seconds(r.n);
            ASSERT_GE(s, r.low) << r.n;
            ASSERT_LE(s, r.high) << r.n;
        }
    }
    EXPECT_TRUE(sync::is_parent_missing_error("FOREIGN KEY constraint failed"));
    EXPECT_TRUE(sync::is_parent_missing_error("the PaReNt OrDeR is missing"));
    // Letter case is ignored but blanks are not: with two of them the phrase no longer matches,
    // and the error counts as an ordinary refusal.
    EXPECT_FALSE(sync::is_parent_missing_error("parent  order"));
}

TEST(PushRules, PushResponseReading) {
    // No member is required: an empty object is a readable reply. Unknown members, as in the next
    // reply, are skipped.
    EXPECT_TRUE(sync::decode_push_response("{}"));
    auto extra = sync::decode_push_response(R"({"success":true,"extra":{"x":[1,2]}})");
    ASSERT_TRUE(extra);
    EXPECT_TRUE(extra->success);
    // A repeated member, a null in place of a value or list, a wrong element type, a top level
    // that is no object, empty text and a second value after the first all make the whole reply
    // unreadable. It then accepts nothing, which keeps the rows queued.
    for (const char* bad :
         {R"({"errors":[{"operation_id":"a"}]})", R"({"success":true,"success":false})", R"({"success":null})",
          R"({"failed_operation_ids":null})", "[]", "\"x\"", "", "{} {}", R"({"failed_operation_ids":[1]})"}) {
        EXPECT_FALSE(sync::decode_push_response(bad)) << bad;
    }
}

TEST(CloudFrame, NetworkTextsNameTheHostAndTheKind) {
    // A port nobody listens on.
    cloud::HttpClient client;
    std::string url;
    {
        // Lives just long enough to be given a port. When the scope ends its listener is closed,
        // so the address is valid but a connection to it is refused.
        FakeCloud gone;
        url = gone.url() + "/api/v1/sync/push";
    }
    auto reply = client.post_json(url, "{}");
    ASSERT_FALSE(reply);
    const auto text = cloud::network_error_text(url, reply.error());
    EXPECT_TRUE(text.starts_with("Network failure — could not connect to 127.0.0.1 (")) << text;
    EXPECT_TRUE(cloud::is_network_failure(text));

    // The texts of an error chain are joined by colons, and a text equal to the one before it is
    // left out. Up to 200 characters pass unchanged; of 250 the first 200 are kept and an ellipsis
    // marks the cut.
    EXPECT_EQ(cloud::error_detail({"a", "a", "b"}), "a: b");
    EXPECT_EQ(cloud::error_detail({}), "no further detail");
    EXPECT_EQ(cloud::error_detail({std::string(200, 'x')}), std::string(200, 'x'));
    EXPECT_EQ(cloud::error_detail({std::string(250, 'x')}), std::string(200, 'x') + "…");
    // Without a host in the address the messages still need a name for the other side, so "cloud"
    // takes its place.
    EXPECT_EQ(cloud::request_host("not a url"), "cloud");
}

// Of the four values two survive. The blank one is empty after trimming, and the one with a line
// break cannot stand in a header; both are left out altogether, not sent empty. " 42 " is trimmed,
// and bytes beyond ASCII and a tab inside the text are allowed.
TEST(CloudFrame, ContextHeadersAreTrimmedOrLeftOut) {
    std::vector<cloud::Header> headers;
    cloud::insert_sync_header(headers, "X-A", "   ");
    cloud::insert_sync_header(headers, "X-B", "4\n2");
    cloud::insert_sync_header(headers, "X-C", " 42 ");
    cloud::insert_sync_header(headers, "X-D", "caf\xc3\xa9\t1");
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0], (cloud::Header{"X-C", "42"}));
    EXPECT_EQ(headers[1].first, "X-D");
}

TEST(SyncLog, StampsAndLimit) {
    // Midnight UTC on 4 March 2026. India is 5 hours 30 minutes ahead, which gives 05:30:00;
    // without a zone the time stays in UTC and says so.
    const auto midnight = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4};
    EXPECT_EQ(sync::format_sync_log_time(time::TimeZone::find("Asia/Kolkata"), midnight), "05:30:00");
    EXPECT_EQ(sync::format_sync_log_time(std::nullopt, midnight), "00:00:00 UTC");

    runtime::AppState state;
    for (int i = 1; i <= 101; ++i) sync::add_sync_log(state, "line " + std::to_string(i));
    const auto lines = sync::read_sync_log(state);
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_TRUE(lines.front().ends_with("] line 2"));
    EXPECT_TRUE(lines.back().ends_with("] line 101"));
    EXPECT_TRUE(lines.front().starts_with("["));
}

}  // namespace
}  // namespace plivon
