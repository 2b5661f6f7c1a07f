// The outbox recorder on a real database: one row per entity, a fresh
// recording resets the row's retry state, and a rolled-back transaction
// leaves neither a row nor a count behind.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "base/log.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/entities.hpp"
#include "outbox/recorder.hpp"
#include "support/test_db.hpp"

namespace plivon::outbox {
namespace {

struct QueuedRow {
    std::string operation;
    std::string updated_at;
    std::optional<std::string> last_error;
    std::optional<std::string> last_attempt_at;
    std::int64_t attempts = 0;
    std::optional<std::string> next_attempt_at;
    std::int64_t batch_refusals = 0;
};
BOOST_DESCRIBE_STRUCT(QueuedRow, (),
                      (operation, updated_at, last_error, last_attempt_at, attempts, next_attempt_at, batch_refusals))

class Recorder : public ::testing::Test {
protected:
    db::DbPool& pool() { return db_.pool(); }

    std::optional<QueuedRow> row(std::string_view type, std::string_view id) {
        auto r = pool().query_one<QueuedRow>(
            "SELECT operation, updated_at, last_error, last_attempt_at, attempts, next_attempt_at, batch_refusals "
            "FROM pending_sync WHERE entity_type = ? AND entity_id = ?",
            type, id);
        EXPECT_TRUE(r.has_value());
        return r ? *r : std::nullopt;
    }
    std::int64_t rows() { return *pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM pending_sync"); }
    std::int64_t stat(std::string_view type) {
        return *pool().query_scalar<std::int64_t>("SELECT pending_sync FROM sync_entity_stats WHERE entity_type = ?",
                                                  type);
    }

    // Records each (type, id, operation) in one transaction, then commits or
    // rolls back.
    struct Recorded {
        EntityType type;
        std::string_view id;
        std::string_view op;
    };
    void record_all(std::initializer_list<Recorded> ops, bool commit = true) {
        auto tx = db::begin_immediate(pool());
        ASSERT_TRUE(tx.has_value()) << tx.error().text();
        for (const auto& [type, id, op] : ops) {
            auto r = record_sync_operation(tx->conn(), type, id, op);
            ASSERT_TRUE(r.has_value()) << r.error().text();
        }
        auto done = commit ? tx->commit() : tx->rollback();
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    test::TestDatabase db_;
};

TEST_F(Recorder, ASecondRecordingInOneTransactionLeavesOneRowWithTheNewestOperation) {
    record_all({{"order", "o1", "upsert"},
                {"order", "o1", "upsert"},
                {"customer", "x7", "upsert"},
                {"customer", "x7", "delete"}});
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(row("order", "o1")->operation, "upsert");
    EXPECT_EQ(row("customer", "x7")->operation, "delete");
}

TEST_F(Recorder, RecordingAgainResetsTheRetryStateOfABackingOffRow) {
    record_all({{"order", "o1", "upsert"}});
    auto backed_off = pool().execute(
        "UPDATE pending_sync SET updated_at = '2000-01-01 00:00:00', attempts = 3, "
        "next_attempt_at = datetime('now', '+600 seconds'), last_error = 'timeout', "
        "last_attempt_at = datetime('now'), batch_refusals = 2 WHERE entity_type = 'order' AND entity_id = 'o1'");
    ASSERT_TRUE(backed_off.has_value());

    record_all({{"order", "o1", "upsert"}});
    auto r = row("order", "o1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attempts, 0);
    EXPECT_EQ(r->next_attempt_at, std::nullopt);
    EXPECT_EQ(r->last_error, std::nullopt);
    EXPECT_EQ(r->last_attempt_at, std::nullopt);
    EXPECT_EQ(r->batch_refusals, 0);
    EXPECT_NE(r->updated_at, "2000-01-01 00:00:00");
    EXPECT_EQ(rows(), 1);
}

TEST_F(Recorder, TheSameIdUnderTwoTypesGivesTwoRowsStoredAsGiven) {
    record_all({{"item", "same", "upsert"},
                {"category", "same", "upsert"},
                {"item_outlet", "i1:out-1", "delete"},
                {"coupon", "", "rename"}});
    EXPECT_EQ(rows(), 4);
    EXPECT_TRUE(row("item", "same"));
    EXPECT_TRUE(row("category", "same"));
    EXPECT_EQ(row("item_outlet", "i1:out-1")->operation, "delete");
    // Only the type is checked, and that when the writer compiles: an empty
    // id and another operation are stored as they are.
    EXPECT_EQ(row("coupon", "")->operation, "rename");
}

TEST_F(Recorder, ARolledBackTransactionLeavesNeitherRowsNorCounts) {
    record_all({{"order", "kept", "upsert"}});
    const auto before_rows = rows();
    const auto before_order = stat("order");
    const auto before_bill = stat("bill");

    record_all({{"order", "o2", "upsert"}, {"bill", "b2", "upsert"}, {"order", "kept", "delete"}},
               /*commit=*/false);
    EXPECT_EQ(rows(), before_rows);
    EXPECT_EQ(row("order", "kept")->operation, "upsert");
    EXPECT_FALSE(row("order", "o2"));
    EXPECT_EQ(stat("order"), before_order);
    EXPECT_EQ(stat("bill"), before_bill);

    // A committed recording counts once per recording, replacements included.
    record_all({{"bill", "b2", "upsert"}, {"bill", "b2", "upsert"}});
    EXPECT_EQ(stat("bill"), before_bill + 2);
}

TEST_F(Recorder, AFailedInsertReturnsTheErrorAndLeavesTheTransactionToTheCaller) {
    ASSERT_TRUE(pool()
                    .execute("CREATE TRIGGER refuse_outbox BEFORE INSERT ON pending_sync WHEN NEW.entity_id = 'bad' "
                             "BEGIN SELECT RAISE(ABORT, 'outbox refused'); END")
                    .has_value());
    auto tx = db::begin_immediate(pool());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(record_sync_operation(tx->conn(), "order", "good", "upsert").has_value());
    auto failed = record_sync_operation(tx->conn(), "order", "bad", "upsert");
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().text().find("outbox refused"), std::string::npos) << failed.error().text();
    // Still open, still the caller's: its earlier recording commits.
    EXPECT_TRUE(tx->conn().in_transaction());
    ASSERT_TRUE(tx->commit().has_value());
    EXPECT_TRUE(row("order", "good"));
    EXPECT_FALSE(row("order", "bad"));
}

// Every changed row of a till's write is recorded inside the write's
// transaction, so what a recording runs is paid on the writer's path: the
// insert alone, its count of written rows being the proof the row is queued.
TEST_F(Recorder, ARecordingRunsOneStatementAndNoticesARowThatWasNotWritten) {
    ASSERT_TRUE(pool()
                    .execute("CREATE TRIGGER drop_outbox BEFORE INSERT ON pending_sync WHEN NEW.entity_id = 'dropped' "
                             "BEGIN SELECT RAISE(IGNORE); END")
                    .has_value());
    log::Capture capture;
    auto tx = db::begin_immediate(pool());
    ASSERT_TRUE(tx.has_value()) << tx.error().text();
    std::vector<std::string> statements;
    sqlite3_trace_v2(
        tx->conn().raw(), SQLITE_TRACE_STMT,
        [](unsigned /*kind*/, void* context, void* /*statement*/, void* sql) {
            const std::string text = static_cast<const char*>(sql);
            // Statements of the triggers the insert fires are traced as
            // "-- TRIGGER ..." comments; they are the insert's own work.
            if (!text.starts_with("--")) static_cast<std::vector<std::string>*>(context)->push_back(text);
            return 0;
        },
        &statements);
    ASSERT_TRUE(record_sync_operation(tx->conn(), "order", "kept", "upsert").has_value());
    EXPECT_EQ(statements.size(), 1u) << ::testing::PrintToString(statements);
    // A row the insert did not write is reported, and the write goes on.
    ASSERT_TRUE(record_sync_operation(tx->conn(), "order", "dropped", "upsert").has_value());
    sqlite3_trace_v2(tx->conn().raw(), 0, nullptr, nullptr);
    ASSERT_TRUE(tx->commit().has_value());
    EXPECT_TRUE(row("order", "kept"));
    EXPECT_FALSE(row("order", "dropped"));
    std::size_t failures = 0;
    for (const auto& line : capture.lines()) {
        if (line.message.find("VERIFICATION FAILED") == std::string::npos) continue;
        ++failures;
        EXPECT_EQ(line.level, log::Level::error);
    }
    EXPECT_EQ(failures, 1u);
}

// A write records one outbox row per changed entity; what it logs per row
// must stay below info, or a busy day's writes push the warnings out of the
// size-bounded log.
TEST_F(Recorder, RecordingManyRowsLogsNothingAtInfoOrAbove) {
    log::Capture capture;
    auto tx = db::begin_immediate(pool());
    ASSERT_TRUE(tx.has_value()) << tx.error().text();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(record_sync_operation(tx->conn(), "order_item", "line-" + std::to_string(i), "upsert").has_value());
    }
    ASSERT_TRUE(tx->commit().has_value());
    EXPECT_EQ(rows(), 50);
    std::size_t per_row_lines = 0;
    for (const auto& line : capture.lines()) {
        if (line.message.find("line-") == std::string::npos && line.message.find("rows affected") == std::string::npos)
            continue;
        ++per_row_lines;
        EXPECT_LT(static_cast<int>(line.level), static_cast<int>(log::Level::info)) << line.message;
    }
    // The lines are still there for a debug filter.
    EXPECT_GE(per_row_lines, 100u);
}

TEST(OutboxLines, SnapshotLineAndBatchLabel) {
    OutboxSnapshotRow r{"customer", "x7", "delete", "2024-05-01 10:00:00", "timeout", "2024-05-01 10:10:00"};
    EXPECT_EQ(stuck_item_line(r),
              "  - delete customer x7 (queued 2024-05-01 10:00:00), retry after 2024-05-01 10:10:00 — timeout");
    r.last_error.reset();
    r.next_attempt_at.reset();
    EXPECT_EQ(stuck_item_line(r), "  - delete customer x7 (queued 2024-05-01 10:00:00)");
    EXPECT_EQ(push_item_label("order", "1f0c2a9b-77aa-4c1e", "upsert"), "upsert order (1f0c2a9b)");
    EXPECT_EQ(push_item_label("order", "abc", "upsert"), "upsert order (abc)");
}

}  // namespace
}  // namespace plivon::outbox
