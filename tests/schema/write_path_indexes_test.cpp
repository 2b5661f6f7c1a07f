// Every index of a table costs each write of a row at least a page of the
// log. The tables a till's order, rounds, bill and payment write keep no
// index that another of their indexes already serves (nor do the stock,
// recipe and purchase tables), and the statements
// that read the sync queue by its entity type find their rows through the
// queue's key, not by walking the queue.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "support/test_db.hpp"
#include "sync/payloads.hpp"

namespace plivon::schema_test {
namespace {

// The rows of a query as text, one vector per row.
std::vector<std::vector<std::string>> rows_of(db::Connection& conn, const std::string& sql, std::string& error) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn.raw(), sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(conn.raw());
        sqlite3_finalize(stmt);
        return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const auto* text = sqlite3_column_text(stmt, i);
            row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "<null>");
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return rows;
}

struct IndexShape {
    std::string name;
    bool unique = false;
    std::vector<std::string> keys;  // column (or "<expr>") and its order, per key
    std::string where;              // the partial index's condition, empty for a whole one
};

std::vector<IndexShape> indexes_of(db::Connection& conn, const std::string& table) {
    std::vector<IndexShape> shapes;
    std::string error;
    for (const auto& list :
         rows_of(conn, fmt::format("SELECT name, \"unique\" FROM pragma_index_list('{}')", table), error)) {
        IndexShape shape{.name = list[0], .unique = list[1] == "1"};
        for (const auto& key : rows_of(
                 conn,
                 fmt::format("SELECT name, desc FROM pragma_index_xinfo('{}') WHERE key = 1 ORDER BY seqno", list[0]),
                 error)) {
            shape.keys.push_back((key[0] == "<null>" ? std::string("<expr>") : key[0]) +
                                 (key[1] == "1" ? " DESC" : ""));
        }
        const auto sql = rows_of(conn, fmt::format("SELECT sql FROM sqlite_schema WHERE name = '{}'", list[0]), error);
        static const std::regex where(R"(\bWHERE\b([\s\S]*)$)", std::regex::icase);
        std::smatch m;
        if (!sql.empty() && std::regex_search(sql[0][0], m, where)) shape.where = m[1].str();
        shapes.push_back(std::move(shape));
    }
    EXPECT_TRUE(error.empty()) << error;
    return shapes;
}

// An index that is not unique and whose keys lead another index of the same
// rows (the same condition, or none for both) is never the better choice:
// every lookup it serves, the longer one serves in the same pages.
TEST(WritePathIndexes, NoTableOfATillsStepsKeepsAnIndexAnotherOneCovers) {
    const test::TestDatabase db;
    auto conn = db.conn();
    std::string offenders;
    for (const std::string table :
         {"orders", "order_items", "order_item_addons", "order_daily_counters", "bills", "bill_payments",
          "pending_sync", "sync_entity_stats", "business_sessions", "audit_log", "credit_notes", "credit_note_items",
          // Written by the stock a sale takes, its recipes and the buying.
          "inventory_levels", "item_ingredients", "purchase_orders"}) {
        const auto shapes = indexes_of(*conn, table);
        EXPECT_FALSE(shapes.empty()) << table;
        for (const IndexShape& a : shapes) {
            // Expressions are compared by their text nowhere here: an index
            // with one is kept.
            if (a.unique || a.keys.empty() || std::ranges::count(a.keys, "<expr>") > 0) continue;
            for (const IndexShape& b : shapes) {
                if (&a == &b || b.where != a.where || b.keys.size() < a.keys.size()) continue;
                if (std::equal(a.keys.begin(), a.keys.end(), b.keys.begin())) {
                    offenders += fmt::format("\n{}: {} ({}) leads {}", table, a.name, fmt::join(a.keys, ", "), b.name);
                }
            }
        }
    }
    EXPECT_TRUE(offenders.empty()) << "indexes another index of their table serves:" << offenders;
}

// The statements that read the queue by its entity type (each as the server
// runs it), and the names they give the queue. None may walk it: the queue
// holds every unsent change, and after a day offline that is thousands.
struct QueueRead {
    std::string sql;
    std::set<std::string> names;  // of pending_sync in the statement
};

TEST(WritePathIndexes, ReadsOfTheSyncQueueByTypeSearchItsKey) {
    const test::TestDatabase db;
    auto conn = db.conn();
    const std::vector<QueueRead> reads = {
        // The counts and rows of one type the sync status shows.
        {"SELECT COUNT(*) FROM pending_sync WHERE entity_type = ?", {"pending_sync"}},
        {"SELECT entity_type, entity_id, operation, updated_at, NULL AS label, last_error, last_attempt_at FROM "
         "pending_sync WHERE entity_type = ? ORDER BY (last_error IS NOT NULL) DESC, updated_at DESC",
         {"pending_sync"}},
        // The till's unsent sales before a stock snapshot is taken.
        {"SELECT COUNT(*) FROM pending_sync p WHERE p.entity_type IN (?, ?, ?, ?, ?, ?, ?) AND NOT EXISTS (SELECT 1 "
         "FROM sync_errors e WHERE e.direction = 'push' AND e.entity_type = p.entity_type AND e.entity_id = "
         "p.entity_id AND e.quarantined = 1 AND e.resolved_at IS NULL)",
         {"p"}},
        // A bill's unsent changes, before it may be moved to another day.
        {"SELECT EXISTS (SELECT 1 FROM pending_sync WHERE (entity_type = 'bill' AND entity_id = ?1) OR (entity_type "
         "= 'order' AND entity_id IN (SELECT id FROM orders WHERE bill_id = ?1 UNION SELECT j.value FROM bills b, "
         "json_each(CASE WHEN json_valid(b.order_ids) AND json_type(b.order_ids) = 'array' THEN b.order_ids ELSE "
         "'[]' END) j WHERE b.id = ?1)) OR (entity_type IN ('payment', 'bill_payment') AND entity_id IN (SELECT id "
         "FROM bill_payments WHERE bill_id = ?1)))",
         {"pending_sync"}},
        // The purge of old sign-in events keeps the unsent ones.
        {"DELETE FROM staff_login_events WHERE created_at < ? AND NOT EXISTS ( SELECT 1 FROM pending_sync p WHERE "
         "p.entity_type = 'staff_login_event' AND p.entity_id = staff_login_events.id )",
         {"p"}},
        // The push's count of each order's queued lines.
        {"SELECT oi.order_id AS order_id, COUNT(*) AS n FROM order_items oi CROSS JOIN pending_sync ps ON "
         "ps.entity_type = 'order_item' AND ps.entity_id = oi.id WHERE oi.order_id IN (SELECT value FROM "
         "json_each(?)) GROUP BY oi.order_id",
         {"ps"}},
        // The push's batch walks the queue in its sending order (its own
        // index); the rows it holds back look up their bill's and order's
        // queued rows by type and id.
        {sync::build_outbox_query(), {"pb", "po", "pb2", "pbp"}},
    };
    static const std::regex scan(R"(^SCAN (\w+)\b)");
    std::string offenders;
    for (const QueueRead& read : reads) {
        std::string error;
        const auto plan = rows_of(*conn, "EXPLAIN QUERY PLAN " + read.sql, error);
        ASSERT_TRUE(error.empty()) << error << " in " << read.sql;
        bool searched = false;
        for (const auto& row : plan) {
            const std::string& detail = row[3];
            std::smatch m;
            if (std::regex_search(detail, m, scan) && read.names.contains(m[1].str())) {
                offenders += fmt::format("\n{} in: {}", detail, read.sql);
            }
            searched = searched || detail.find("sqlite_autoindex_pending_sync_1") != std::string::npos;
        }
        EXPECT_TRUE(searched) << "the queue's key is not used by: " << read.sql;
    }
    EXPECT_TRUE(offenders.empty()) << "reads that walk the sync queue:" << offenders;
}

}  // namespace
}  // namespace plivon::schema_test
