/*
 * Checks the pieces that store local state and announce changes: immediate transactions, two
 * key-value stores, the audit writer, the outbox recorder, the check for a device clock that runs
 * behind, and live events. The tests that need a database build their own TestDatabase and drop a
 * table or add a trigger where a failure is wanted. Audit and outbox writes go through the
 * connection of an open transaction, so a commit keeps them and a rollback or a dropped
 * transaction takes them away. Results are then read back through the pool, and a log capture must
 * be open before the call whose lines it checks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "areas/audit_log/routes.hpp"
#include "audit/audit.hpp"
#include "base/log.hpp"
#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/live_events.hpp"
#include "support/test_db.hpp"
#include "time/clock_guard.hpp"

namespace plivon {
namespace {

using test::TestDatabase;

std::int64_t count(db::DbPool& pool, const std::string& sql) { return pool.query_scalar<std::int64_t>(sql).value(); }

// The pending_sync read here is a counter column of sync_entity_stats, not the table of the same
// name that holds the queued rows.
std::int64_t pending_stat(db::DbPool& pool, const std::string& type) {
    return pool.query_scalar<std::int64_t>("SELECT pending_sync FROM sync_entity_stats WHERE entity_type = ?", type)
        .value();
}

// --- begin_immediate ----------------------------------------------------

TEST(ImmediateTransaction, CommitRollbackAndDrop) {
    TestDatabase db;
    {
        // Each way of ending a transaction gets a block of its own, so one handle is gone before
        // the next transaction begins.
        auto tx = db::begin_immediate(db.pool());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->conn().execute("INSERT INTO app_settings (key, value) VALUES ('a', '1')"));
        ASSERT_TRUE(tx->commit());
        EXPECT_FALSE(tx->open());
    }
    {
        auto tx = db::begin_immediate(db.pool());
        ASSERT_TRUE(tx->conn().execute("INSERT INTO app_settings (key, value) VALUES ('b', '1')"));
        ASSERT_TRUE(tx->rollback());
    }
    {
        auto tx = db::begin_immediate(db.pool());
        ASSERT_TRUE(tx->conn().execute("INSERT INTO app_settings (key, value) VALUES ('c', '1')"));
        // Dropped without a commit.
    }
    // Of the three keys only 'a' was committed: 'b' was rolled back and 'c' went with its dropped
    // transaction, which leaves a count of 1.
    EXPECT_EQ(count(db.pool(), "SELECT COUNT(*) FROM app_settings WHERE key IN ('a','b','c')"), 1);
    // The connection that served the dropped transaction is clean again.
    auto conn = db.conn();
    EXPECT_FALSE(conn->in_transaction());
}

TEST(ImmediateTransaction, ConcurrentWritersSerialise) {
    TestDatabase db;
    ASSERT_TRUE(db.pool().execute("INSERT INTO app_settings (key, value) VALUES ('n', '0')"));
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    // Counts the writers between begin and commit. fetch_add returns the value from before the
    // addition, so anything but 0 means another thread was already inside.
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                auto tx = db::begin_immediate(db.pool());
                // A fatal assertion in a thread returns from this lambda only. That thread then
                // stops early, and the final number falls short of 320.
                ASSERT_TRUE(tx) << tx.error().text();
                if (inside.fetch_add(1) != 0) ++overlap;
                // Read-modify-write: lost updates show if writers interleave.
                auto n = tx->conn().query_scalar<std::string>("SELECT value FROM app_settings WHERE key = 'n'");
                ASSERT_TRUE(n);
                // The value is stored as text, so it is parsed, raised by one and written back as
                // text. Two writers that both read "5" would both write "6" and lose a step.
                ASSERT_TRUE(tx->conn().execute("UPDATE app_settings SET value = ? WHERE key = 'n'",
                                               std::to_string(std::stoi(*n) + 1)));
                // Counted down before the commit: once the commit is through, another writer may
                // begin at once, and it would find a 1 here although the two never overlapped.
                inside.fetch_sub(1);
                ASSERT_TRUE(tx->commit());
            }
        });
    }
    // All writers must have ended before the counters and the row are read, as the threads use
    // this function's locals by reference.
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlap.load(), 0);
    // Eight threads of 40 increments each give "320" only if no update was lost.
    EXPECT_EQ(db.pool().query_scalar<std::string>("SELECT value FROM app_settings WHERE key = 'n'").value(),
              std::to_string(kThreads * kEach));
}

// --- key-value stores ---------------------------------------------------

TEST(KeyValueStores, CloudStateReadsEmptyAndMissingAsNone) {
    TestDatabase db;
    EXPECT_FALSE(runtime::cloud_state_get(db.pool(), runtime::keys::kSelectedOutletId));
    runtime::cloud_state_set(db.pool(), runtime::keys::kSelectedOutletId, "");
    EXPECT_FALSE(runtime::cloud_state_get(db.pool(), runtime::keys::kSelectedOutletId));
    runtime::cloud_state_set(db.pool(), runtime::keys::kSelectedOutletId, "o1");
    runtime::cloud_state_set(db.pool(), runtime::keys::kSelectedOutletId, "o2");
    EXPECT_EQ(runtime::cloud_state_get(db.pool(), runtime::keys::kSelectedOutletId), "o2");
    // Writing the same key again replaces its value, so the earlier writes leave one row behind,
    // not one each.
    EXPECT_EQ(count(db.pool(), "SELECT COUNT(*) FROM cloud_sync_state WHERE key = 'selected_outlet_id'"), 1);

    runtime::AppState state;
    // The state shares the test database's pool, so selected_outlet finds the value stored just
    // above.
    state.pool = db.shared();
    EXPECT_EQ(runtime::selected_outlet(state), "o2");
    // A state without a pool answers that no outlet is selected; callers need not check for a
    // database first.
    runtime::AppState no_db;
    EXPECT_FALSE(runtime::selected_outlet(no_db));
}

TEST(KeyValueStores, CloudStateSetFailureIsLoggedNotThrown) {
    TestDatabase db;
    // With its table gone the write must fail. The call hands nothing back to this test, so the
    // log line is what shows the failure.
    ASSERT_TRUE(db.pool().execute("DROP TABLE cloud_sync_state"));
    log::Capture capture;
    runtime::cloud_state_set(db.pool(), runtime::keys::kAppMode, "cloud");
    EXPECT_TRUE(capture.contains("could not store cloud_sync_state.app_mode"));
    // A read that fails looks the same as a key that was never stored: both give none.
    EXPECT_FALSE(runtime::cloud_state_get(db.pool(), runtime::keys::kAppMode));
}

TEST(KeyValueStores, AppSettings) {
    TestDatabase db;
    auto conn = db.conn();
    // The answer has two layers: value() unwraps the outcome of the query, and the optional inside
    // says whether the key has a row. A missing key is therefore not an error.
    EXPECT_EQ(runtime::app_setting_get(*conn, runtime::keys::kIsDeauthorized).value(), std::nullopt);
    ASSERT_TRUE(runtime::app_setting_set(*conn, runtime::keys::kIsDeauthorized, "true"));
    EXPECT_EQ(runtime::app_setting_get(*conn, runtime::keys::kIsDeauthorized).value(), "true");
    ASSERT_TRUE(runtime::app_setting_delete(*conn, runtime::keys::kIsDeauthorized));
    EXPECT_EQ(runtime::app_setting_get(*conn, runtime::keys::kIsDeauthorized).value(), std::nullopt);
}

// --- audit writer -------------------------------------------------------

using AuditRow = audit_log::AuditLogRow;

// Ordered by rowid to get the rows as they were inserted; created_at has whole seconds only, so
// rows written together can share it.
std::vector<AuditRow> audit_rows(db::DbPool& pool) {
    return pool.query_all<AuditRow>("SELECT * FROM audit_log ORDER BY rowid").value();
}

TEST(AuditLog, WritesElevenColumnsWithSortedCompactChanges) {
    TestDatabase db;
    auto tx = db::begin_immediate(db.pool());
    nlohmann::json changes;
    // Added out of order on purpose: the stored text must come out with "alpha" before "zeta", and
    // with "a" before "b" in the nested object.
    changes["zeta"] = 1;
    changes["alpha"] = {{"b", 2.5}, {"a", nullptr}};
    audit::AuditEntry full{"b1", "o1", "bill", "bill-9", "created", "s1", "Asha", "cashier", "d1", changes};
    ASSERT_TRUE(audit::write_audit_log(tx->conn(), full));
    // Stops after the action, so the actor, the device and the changes stay unset and are read
    // back as none, like the outlet.
    audit::AuditEntry bare{"b1", std::nullopt, "device_clock", "2026-01-01", "device_clock_behind"};
    ASSERT_TRUE(audit::write_audit_log(tx->conn(), bare));
    audit::AuditEntry null_changes{"b1", std::nullopt, "x", "y", "z"};
    // A JSON null is a value, unlike changes that were never set: it is stored as the text "null",
    // while the entry before it has no changes at all.
    null_changes.changes = nlohmann::json(nullptr);
    ASSERT_TRUE(audit::write_audit_log(tx->conn(), null_changes));
    ASSERT_TRUE(tx->commit());

    const auto rows = audit_rows(db.pool());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].changes, R"({"alpha":{"a":null,"b":2.5},"zeta":1})");
    EXPECT_EQ(rows[0].actor_name, "Asha");
    EXPECT_EQ(rows[0].device_id, "d1");
    EXPECT_NE(rows[0].id, rows[1].id);
    // The id is a UUID in text form, 36 characters with its dashes. Index 14, just after the
    // second dash, holds the version digit, here 4 for a random one.
    EXPECT_EQ(rows[0].id.size(), 36u);
    EXPECT_EQ(rows[0].id[14], '4');
    for (const auto& field : {rows[1].outlet_id, rows[1].actor_id, rows[1].actor_name, rows[1].actor_role,
                              rows[1].device_id, rows[1].changes}) {
        EXPECT_FALSE(field);
    }
    EXPECT_EQ(rows[2].changes, "null");
    // SQLite's datetime('now'): a blank between date and time, no zone.
    ASSERT_EQ(rows[1].created_at.size(), 19u);
    EXPECT_EQ(rows[1].created_at[10], ' ');
}

TEST(AuditLog, RolledBackWithItsTransaction) {
    TestDatabase db;
    {
        // The entry is written without a commit, and the block ends before the table is read, so
        // the drop has already undone it.
        auto tx = db::begin_immediate(db.pool());
        ASSERT_TRUE(audit::write_audit_log(tx->conn(), {"b1", std::nullopt, "t", "i", "a"}));
    }
    EXPECT_TRUE(audit_rows(db.pool()).empty());
}

// --- outbox recorder ----------------------------------------------------

struct PendingRow {
    std::string entity_type;
    std::string entity_id;
    std::string operation;
    std::string updated_at;
    // Optional because a row that was just recorded has no error, no attempt and no retry time
    // yet.
    std::optional<std::string> last_error;
    std::optional<std::string> last_attempt_at;
    std::int64_t attempts;
    std::optional<std::string> next_attempt_at;
    std::int64_t batch_refusals;
};
// Lists the members for compile-time reflection, which plain C++ structs lack. A member added
// above has to be added here too, or code that walks the description will not see it.
BOOST_DESCRIBE_STRUCT(PendingRow, (),
                      (entity_type, entity_id, operation, updated_at, last_error, last_attempt_at, attempts,
                       next_attempt_at, batch_refusals))

TEST(Outbox, RecordingAgainReplacesTheRowAndResetsItsBackOff) {
    TestDatabase db;
    log::Capture capture;
    {
        auto tx = db::begin_immediate(db.pool());
        ASSERT_TRUE(outbox::record_sync_operation(tx->conn(), "customer", "c1", outbox::Op::kUpsert));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_TRUE(capture.contains("📝 Recording sync operation: customer c1 (upsert)"));
    EXPECT_TRUE(capture.contains("✅ Successfully recorded sync operation (rows affected: 1)"));
    // Puts the only row in the state of one that failed before and waits for a distant retry, so
    // that the next recording has something to reset.
    ASSERT_TRUE(
        db.pool().execute("UPDATE pending_sync SET last_error = 'timeout', last_attempt_at = 'x', attempts = 3, "
                          "next_attempt_at = '2999-01-01 00:00:00', batch_refusals = 2"));
    {
        auto tx = db::begin_immediate(db.pool());
        ASSERT_TRUE(outbox::record_sync_operation(tx->conn(), "customer", "c1", outbox::Op::kDelete));
        ASSERT_TRUE(tx->commit());
    }
    const auto rows = db.pool().query_all<PendingRow>("SELECT * FROM pending_sync").value();
    ASSERT_EQ(rows.size(), 1u);
    // The later operation wins: the delete takes the place of the upsert for the same customer
    // instead of queueing beside it.
    EXPECT_EQ(rows[0].operation, "delete");
    EXPECT_FALSE(rows[0].last_error);
    EXPECT_FALSE(rows[0].last_attempt_at);
    EXPECT_EQ(rows[0].attempts, 0);
    EXPECT_FALSE(rows[0].next_attempt_at);
    EXPECT_EQ(rows[0].batch_refusals, 0);
    EXPECT_EQ(rows[0].updated_at.size(), 19u);
    // The counter counts recordings, not rows.
    EXPECT_EQ(pending_stat(db.pool(), "customer"), 2);
}

TEST(Outbox, RolledBackRecordingLeavesNoRowAndNoStats) {
    TestDatabase db;
    // The counter is compared with its value from before, so the test does not depend on what a
    // new database starts with.
    const auto before = pending_stat(db.pool(), "order");
    {
        auto tx = db::begin_immediate(db.pool());
        ASSERT_TRUE(outbox::record_sync_operation(tx->conn(), "order", "o1", outbox::Op::kUpsert));
        // A second kind of write in the same transaction, to show that the outbox row, its counter
        // and the audit entry all disappear together.
        ASSERT_TRUE(audit::write_audit_log(tx->conn(), {"b1", std::nullopt, "order", "o1", "created"}));
        ASSERT_TRUE(tx->rollback());
    }
    EXPECT_EQ(count(db.pool(), "SELECT COUNT(*) FROM pending_sync"), 0);
    EXPECT_EQ(count(db.pool(), "SELECT COUNT(*) FROM audit_log"), 0);
    EXPECT_EQ(pending_stat(db.pool(), "order"), before);
}

TEST(Outbox, AFailedRecordingIsReturnedToTheCaller) {
    TestDatabase db;
    ASSERT_TRUE(db.pool().execute("DROP TABLE pending_sync"));
    auto tx = db::begin_immediate(db.pool());
    log::Capture capture;
    // The failure is both logged and returned, so the caller can give up the transaction that
    // holds its own change.
    auto r = outbox::record_sync_operation(tx->conn(), "order", "o1", outbox::Op::kUpsert);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("no such table: pending_sync"), std::string::npos);
    EXPECT_TRUE(capture.contains("❌ Failed to record sync operation: "));
}

TEST(Outbox, DescribingRows) {
    outbox::OutboxSnapshotRow row{"customer", "x7", "delete", "2024-05-01 10:00:00", "timeout", "2024-05-01 10:10:00"};
    EXPECT_EQ(outbox::stuck_item_line(row),
              "  - delete customer x7 (queued 2024-05-01 10:00:00), retry after 2024-05-01 10:10:00 — timeout");
    // Each of the two optional parts leaves the line when it is unset: the retry time after the
    // comma and the error after the dash.
    row.last_error.reset();
    row.next_attempt_at.reset();
    EXPECT_EQ(outbox::stuck_item_line(row), "  - delete customer x7 (queued 2024-05-01 10:00:00)");
    // The long id is shortened to the "1f0c2a9b" before its dash, while the five characters of
    // "short" are kept whole.
    EXPECT_EQ(outbox::push_item_label("order", "1f0c2a9b-aaaa", "upsert"), "upsert order (1f0c2a9b)");
    EXPECT_EQ(outbox::push_item_label("order", "short", "upsert"), "upsert order (short)");
}

// --- device clock behind ------------------------------------------------

void insert_bill(db::DbPool& pool, const std::string& outlet, const std::string& date) {
    // Static, so every call in this process gets a new number and no two bills share an id or a
    // bill number.
    static int n = 0;
    // The parent rows are inserted with OR IGNORE, so the helper can be called again for the same
    // outlet or for another one.
    ASSERT_TRUE(pool.execute("INSERT OR IGNORE INTO organizations (id, name) VALUES ('org', 'Org')"));
    ASSERT_TRUE(pool.execute(
        "INSERT OR IGNORE INTO businesses (id, organization_id, name, business_type) VALUES ('b1', 'org', 'B', 'r')"));
    ASSERT_TRUE(pool.execute("INSERT OR IGNORE INTO outlets (id, business_id, name) VALUES (?, 'b1', 'O')", outlet));
    const int k = ++n;
    auto r = pool.execute(
        "INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date, status) "
        "VALUES (?, 'b1', ?, ?, ?, 'paid')",
        "bill-" + std::to_string(k), outlet, "N" + std::to_string(k), date);
    ASSERT_TRUE(r) << r.error().text();
}

TEST(DeviceClockBehind, RecordedOncePerOutletAndDeviceDate) {
    TestDatabase db;
    // A fixed time with half a second, which must appear as ".500+00:00" in the recorded changes.
    const auto now = *base::parse_timestamp("2026-03-01T10:20:30.5Z");
    // Each call commits its own transaction, so a later call sees what an earlier one recorded.
    // The commit is checked with EXPECT because a fatal assertion cannot be used in a lambda that
    // returns a value.
    auto run = [&](const std::string& outlet, const std::string& device_date) {
        auto tx = db::begin_immediate(db.pool());
        auto r = time::record_device_clock_behind(tx->conn(), std::string("s1"), "b1", outlet, device_date, now);
        EXPECT_TRUE(tx->commit());
        return r;
    };
    {
        log::Capture capture;
        auto none = run("o1", "2026-03-01");
        ASSERT_TRUE(none);
        // The call succeeded, and the optional inside it is empty: with no bill to compare with,
        // the clock cannot be called behind.
        EXPECT_FALSE(*none);  // no bills at all
        EXPECT_FALSE(capture.contains("Device date is earlier"));
    }
    insert_bill(db.pool(), "o1", "2026-03-05");
    insert_bill(db.pool(), "o2", "2026-04-01");
    EXPECT_FALSE(*run("o1", "2026-03-05"));  // same date: not behind
    {
        log::Capture capture;
        auto first = run("o1", "2026-03-01");
        ASSERT_TRUE(first && *first);
        EXPECT_EQ((*first)->device_business_date, "2026-03-01");
        EXPECT_EQ((*first)->last_bill_business_date, "2026-03-05");  // o2's later bill does not count
        EXPECT_EQ(capture.count("Device date is earlier than the last bill on this till; check the device clock"), 1u);
        // The same outlet and date again: the finding is still returned, but the warning stays at
        // one and no second audit row is written.
        auto again = run("o1", "2026-03-01");
        ASSERT_TRUE(again && *again);
        EXPECT_EQ(capture.count("Device date is earlier"), 1u);
    }
    // Another device date that is also before 2026-03-05, so it gets a row of its own. With the
    // repeat left out, that makes two rows for the outlet.
    EXPECT_TRUE(*run("o1", "2026-03-02"));
    const auto rows = audit_rows(db.pool());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].entity_type, "device_clock");
    EXPECT_EQ(rows[0].action, "device_clock_behind");
    EXPECT_EQ(rows[0].entity_id, "2026-03-01");
    EXPECT_EQ(rows[0].actor_id, "s1");
    EXPECT_EQ(rows[0].outlet_id, "o1");
    EXPECT_EQ(rows[0].changes, R"({"device_business_date":"2026-03-01","device_time":"2026-03-01T10:20:30.500+00:00",)"
                               R"("last_bill_business_date":"2026-03-05"})");
    EXPECT_EQ(rows[1].entity_id, "2026-03-02");
}

TEST(DeviceClockBehind, AFailingAuditWriteIsReturned) {
    TestDatabase db;
    // Without a bill later than the device date the check would find nothing and never reach the
    // audit write.
    insert_bill(db.pool(), "o1", "2026-03-05");
    // The trigger refuses inserts only. The table can still be read, so the failure comes from the
    // write itself, and its message must reach the caller.
    ASSERT_TRUE(db.pool().execute(
        "CREATE TRIGGER no_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END"));
    auto tx = db::begin_immediate(db.pool());
    auto r = time::record_device_clock_behind(tx->conn(), std::nullopt, "b1", "o1", "2026-03-01",
                                              std::chrono::system_clock::now());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("audit refused"), std::string::npos);
}

// --- live events --------------------------------------------------------

TEST(LiveEvents, FramesHaveSortedKeys) {
    EXPECT_EQ(
        runtime::LiveEvent::entities_changed("b1").frame(),
        R"({"payload":{"data":{},"entity_type":"all","entity_uuid":"","operation":"update"},"type":"entity_change"})");
    // The business decides who receives the event and is not part of the frame.
    EXPECT_EQ(runtime::LiveEvent::refresh("items", "b1").frame(),
              R"({"payload":{"target":"items"},"type":"refresh_command"})");
    runtime::LiveEvent cloud;
    cloud.kind = runtime::LiveEvent::Kind::data_update;
    // Keys are out of order at both levels. They come out sorted, while an array would keep the
    // order of its elements.
    cloud.payload = nlohmann::json::parse(R"({"z":1,"a":[{"y":2,"b":3}]})");
    EXPECT_EQ(cloud.frame(), R"({"payload":{"a":[{"b":3,"y":2}],"z":1},"type":"data_update"})");
}

TEST(LiveEvents, ReceiversSeeLaterEventsInOrderAndLearnWhatTheyMissed) {
    auto channel = std::make_shared<runtime::LiveEventChannel>(4);
    // Nobody has subscribed yet, so the send returns 0, and the receiver made next starts after
    // this event and finds nothing waiting.
    EXPECT_EQ(channel->send(runtime::LiveEvent::refresh("before", "b")), 0u);
    auto rx = runtime::LiveEventChannel::subscribe(channel);
    EXPECT_TRUE(std::holds_alternative<runtime::LiveEventChannel::Empty>(rx.try_recv()));
    for (int i = 0; i < 3; ++i) channel->send(runtime::LiveEvent::refresh("t" + std::to_string(i), "b"));
    for (int i = 0; i < 3; ++i) {
        auto got = rx.try_recv();
        ASSERT_TRUE(std::holds_alternative<runtime::LiveEvent>(got));
        EXPECT_EQ(std::get<runtime::LiveEvent>(got).target, "t" + std::to_string(i));
    }
    // Six events with room for four: u0 and u1 are pushed out, so the receiver is told that it
    // missed 2 and then goes on with u2.
    for (int i = 0; i < 6; ++i) channel->send(runtime::LiveEvent::refresh("u" + std::to_string(i), "b"));
    auto lagged = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<runtime::LiveEventChannel::Lagged>(lagged));
    EXPECT_EQ(std::get<runtime::LiveEventChannel::Lagged>(lagged).missed, 2u);
    EXPECT_EQ(std::get<runtime::LiveEvent>(rx.try_recv()).target, "u2");
    // At this point u3 to u5 are unread. "late" makes four, which still fits, so it cannot cause
    // another lag even if it is sent before the loop below has finished.
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        channel->send(runtime::LiveEvent::refresh("late", "b"));
    });
    for (int i = 3; i < 6; ++i) EXPECT_EQ(std::get<runtime::LiveEvent>(rx.try_recv()).target, "u" + std::to_string(i));
    // Waits until the event arrives, for at most five seconds.
    auto late = rx.recv_for(std::chrono::seconds(5));
    // Joined before the fatal assertion: if that returned early, destroying a thread that was not
    // joined would end the whole program.
    sender.join();
    ASSERT_TRUE(std::holds_alternative<runtime::LiveEvent>(late));
    EXPECT_EQ(std::get<runtime::LiveEvent>(late).target, "late");
}

}  // namespace
}  // namespace plivon
