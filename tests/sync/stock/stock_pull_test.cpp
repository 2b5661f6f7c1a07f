// Stock entered in the cloud, against a fake cloud on loopback: the movements
// cursor of the pull, the seeding from a snapshot of the cloud's levels (and
// what holds it back), the snapshot's write, and the pulled movements.
//
// The first snapshot fetch that the cloud answers with 404 is the only one
// the process reports, so only one test here lets the cloud answer 404: every
// other test that fetches registers its reply first.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_server.hpp"
#include "sync/cloud_rows/movements.hpp"
#include "sync/cloud_rows/sales.hpp"
#include "sync/pull/stock_snapshot.hpp"
#include "sync/sync_log.hpp"

namespace plivon {
namespace {

using nlohmann::json;
using test::FakeCloud;
using test::FakeRequest;
using test::FakeResponse;

constexpr const char* kSnapshotPath = "/api/v1/sync/stock-snapshot";
// What the movements cursor holds before the first seeding, and what it is set back to when a
// starting point is dropped.
constexpr const char* kEpoch = "1970-01-01T00:00:00Z";
// The milliseconds show that the cloud's text is kept as it came. The later time lies an hour
// after the pinned clock, so a cursor with that value must come from the snapshot and not from the
// till's own time.
constexpr const char* kFirstTime = "2026-03-01T09:59:00.123Z";
constexpr const char* kLaterTime = "2026-03-01T11:00:00Z";
// Expected word for word in two places: when sales wait before the fetch, and when one is queued
// while it runs.
constexpr const char* kWaiting =
    "Stock: waiting for this till's unsent sales to reach the cloud before taking its levels";

// A snapshot that is accepted as it stands. Tests of refusals start from it and change one key, so
// the refusal can be put down to that key.
json snapshot_at(const std::string& at, json levels = json::array(), json movements = json::array()) {
    return {{"server_timestamp", at}, {"stock_entered_in_cloud", true}, {"levels", levels}, {"movements", movements}};
}

// An empty item leaves the "item_id" key out. `extra` is merged last and so can replace the
// defaults, as the test with business biz-3 does, or put in an item_id that is an empty text.
json movement(const std::string& id, const std::string& item, double change, const json& extra = json::object()) {
    json m{{"id", id}, {"business_id", "biz-1"}, {"outlet_id", "out-1"}, {"quantity_change", change}};
    if (!item.empty()) m["item_id"] = item;
    m.update(extra);
    return m;
}

// Runs the stock step of a pull against a real database and a fake cloud. serve() sets the
// snapshot, resolve() runs the step and returns the cursor to send, and log_lines() and
// stock_state() show what it said and did. pull_row() goes round the fetch and hands one movement
// straight to the code that applies it.
class StockPull : public ::testing::Test {
protected:
    // options() reads cloud_ while server_ is being built. That works because cloud_ is declared
    // first and members are built in the order of their declaration.
    StockPull() : server_(options()) {
        // Two outlets of biz-1 and one of biz-2, with an item on either side, let the tests mix
        // rows of two businesses on one till.
        test::Seed(pool()).two_businesses().outlets({{.id = "out-1"},
                                                     {.id = "out-2", .name = "Second"},
                                                     {.id = "out-9", .business = "biz-2", .name = "Other"}});
        for (const char* id : {"bread", "milk", "cake"}) item(id, "biz-1");
        item("rice", "biz-2");
        runtime::cloud_state_set(pool(), runtime::keys::kSelectedOutletId, "out-1");
        runtime::cloud_state_set(pool(), runtime::keys::kSelectedBusinessId, "biz-1");
        // Fixes the time written to updated_at, so tests can expect it literally:
        // 2026-03-01T10:00:00.250+00:00.
        server_.clock().pin(*base::parse_timestamp("2026-03-01T10:00:00.250Z"));
    }

    test::TestServer::Options options() {
        test::TestServer::Options o;
        o.cloud_url = cloud_.url();
        return o;
    }
    db::DbPool& pool() { return server_.pool(); }
    runtime::AppState& state() { return *server_.state(); }

    // A failed ASSERT leaves this helper, not the test that called it; the test goes on and is
    // reported as failed.
    template <typename... A>
    void run(std::string_view sql, const A&... args) {
        auto r = pool().execute(sql, args...);
        ASSERT_TRUE(r) << sql << ": " << r.error().text();
    }
    // A failed query gives -1, which no COUNT(*) returns, so it cannot pass for an expected
    // number.
    template <typename... A>
    std::int64_t count(std::string_view sql, const A&... args) {
        auto n = pool().query_scalar<std::int64_t>(sql, args...);
        EXPECT_TRUE(n) << sql;
        return n ? *n : -1;
    }
    void item(const std::string& id, const std::string& business) {
        run("INSERT INTO items (id, business_id, name) VALUES (?, ?, ?)", id, business, "Item " + id);
    }
    // Replaces the outlet's settings as a whole. Without `since` the key is missing, and a seeding
    // then stores an empty text for it.
    void stock_in_cloud(const std::string& outlet, const std::optional<std::string>& since = std::nullopt) {
        json settings{{"stock_entry", "cloud"}};
        if (since) settings["stock_entry_since"] = *since;
        run("UPDATE outlets SET settings = ? WHERE id = ?", settings.dump(), outlet);
    }
    // The id is built from outlet and item, and updated_at lies two months before the clock, so a
    // test can tell a row that was updated in place from a new one or an untouched one.
    void level(const std::string& item_id, double quantity, const std::string& outlet = "out-1",
               std::optional<double> min = std::nullopt) {
        run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit, min_quantity, "
            "updated_at) VALUES (?, 'biz-1', ?, ?, ?, 'pcs', ?, '2026-01-01T00:00:00Z')",
            "lvl-" + outlet + "-" + item_id, outlet, item_id, quantity, min);
    }
    // No value means that the outlet has no row for the item, which is different from a level of
    // 0.
    std::optional<double> level_of(const std::string& item_id, const std::string& outlet = "out-1") {
        auto q = pool().query_one<double>(
            "SELECT current_quantity FROM inventory_levels WHERE outlet_id = ? AND item_id = ?", outlet, item_id);
        EXPECT_TRUE(q);
        return q ? *q : std::nullopt;
    }
    // Takes the place of the handler set before. The snapshot is copied into it, as the handler
    // lives on after this call.
    void serve(const json& snapshot) {
        cloud_.on("GET", kSnapshotPath, [snapshot](const FakeRequest&) { return FakeResponse::json(200, snapshot); });
    }
    std::size_t fetches() { return cloud_.requests_to(kSnapshotPath).size(); }

    // One stock step of a pull cycle, with the sync log of that step alone.
    std::optional<std::string> resolve(const std::string& outlet = "out-1") {
        sync::reset_sync_log(state());
        return sync::pull::resolve_stock_cursor(state(), outlet, "tok");
    }
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        // Cuts off what stands before the text, up to and including the first "] ", so that the
        // lines can be compared without it.
        for (const auto& line : sync::read_sync_log(state())) {
            const auto cut = line.find("] ");
            out.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
        }
        return out;
    }
    // Gives no value when the cursor row is missing, which one test brings about on purpose.
    std::optional<std::string> cursor() {
        return *pool().query_one<std::string>(
            "SELECT last_synced_at FROM entity_sync_state WHERE entity_type = 'inventory_movements'");
    }
    std::optional<std::string> key(std::string_view k) {
        auto v = pool().query_one<std::string>("SELECT value FROM cloud_sync_state WHERE key = ?", k);
        return v ? *v : std::nullopt;
    }
    // Where the stock stands: levels, ledger, cursor and seeded outlet.
    std::string stock_state() {
        // The inner ORDER BY settles the order in which the levels are joined, and COALESCE is
        // there because group_concat over no rows gives NULL. With updated_at in the text, a level
        // rewritten with the same quantity shows as a change too.
        auto levels = pool().query_scalar<std::string>(
            "SELECT COALESCE(group_concat(outlet_id || '/' || item_id || '=' || current_quantity || ' ' || updated_at, "
            "'; '), '') FROM (SELECT * FROM inventory_levels ORDER BY outlet_id, item_id)");
        return (levels ? *levels : levels.error().text()) + " | " +
               std::to_string(count("SELECT COUNT(*) FROM inventory_transactions")) + " movements | " +
               cursor().value_or("no cursor row") + " | " + key(runtime::keys::kStockCursorOutletId).value_or("-") +
               " | " + key(runtime::keys::kStockCursorSince).value_or("-");
    }

    // One pulled row through the arm, in its own write transaction.
    sync::cloud_rows::Applied pull_row(const json& row, bool from_snapshot = false) {
        // The transaction is committed even when the row was refused. Whatever the code had
        // written before refusing would therefore stay and be seen by the checks, instead of being
        // hidden by a rollback.
        auto tx = db::begin_immediate(pool());
        EXPECT_TRUE(tx);
        if (!tx) return std::unexpected("no transaction");
        auto r = sync::cloud_rows::apply_stock_movements(tx->conn(), row, from_snapshot);
        EXPECT_TRUE(tx->commit());
        return r;
    }
    json ledger_row(const std::string& id) {
        // The row as one JSON object allows whole rows to be compared, and a NULL column turns
        // into a JSON null. The id is not part of it.
        auto row = pool().query_one<std::string>(
            "SELECT json_object('business_id', business_id, 'outlet_id', outlet_id, 'item_id', item_id, 'item_name', "
            "item_name, 'transaction_type', transaction_type, 'reference_id', reference_id, 'reference_type', "
            "reference_type, 'quantity_change', quantity_change, 'quantity_before', quantity_before, "
            "'quantity_after', quantity_after, 'unit', unit, 'unit_cost', unit_cost, 'notes', notes, 'created_at', "
            "created_at) FROM inventory_transactions WHERE id = ?",
            id);
        EXPECT_TRUE(row && *row) << id;
        return row && *row ? json::parse(**row) : json();
    }

    // Declared before server_, so it is built first and destroyed last: the server has its cloud
    // for as long as it exists.
    FakeCloud cloud_;
    test::TestServer server_;
};

TEST_F(StockPull, SeedingTakesTheCloudsLevelsAsTheStartingPoint) {
    stock_in_cloud("out-1", "2026-02-01");
    // Three rows for three fates: bread is listed and gets replaced, cake is not listed and goes,
    // and bread at out-2 belongs to another outlet and stays.
    level("bread", 1, "out-1", 9.0);
    level("cake", 4);
    level("bread", 3, "out-2");
    // Of the five entries two are skipped, the one without an item_id and the bare 42. Milk's
    // quantity is a text and counts as 0. "ghost" has no item on this till and its level is taken
    // all the same, which makes 3 items.
    serve(snapshot_at(kFirstTime,
                      json::array({{{"item_id", "bread"}, {"current_quantity", 12.5}, {"unit", "kg"}},
                                   {{"item_id", "milk"}, {"current_quantity", "5"}, {"min_quantity", 2}},
                                   {{"current_quantity", 9}},
                                   42,
                                   {{"item_id", "ghost"}, {"current_quantity", 1}}}),
                      json::array({movement("mv-1", "bread", 2.5, {{"transaction_type", "purchase"}}),
                                   movement("mv-2", "not-here", -1)})));

    // The cursor to send is the snapshot's server_timestamp, so the next pull of movements goes on
    // from where the levels stand.
    EXPECT_EQ(resolve(), kFirstTime);
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{"Stock: took the cloud's levels for 3 item(s) as this till's starting point"});

    // What was asked: this outlet, the bearer token, the identification
    // headers without the outbox count.
    auto asked = cloud_.requests_to(kSnapshotPath);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "GET");
    EXPECT_EQ(asked[0].query, "outlet_id=out-1");
    EXPECT_EQ(asked[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(asked[0].header("X-Outlet-ID"), "out-1");
    EXPECT_EQ(asked[0].header("X-Platform"), "windows");
    EXPECT_TRUE(asked[0].header("X-Schema-Version"));
    EXPECT_FALSE(asked[0].header("X-Pending-Sync-Count"));
    EXPECT_TRUE(asked[0].body.empty());

    // The listed levels replace this outlet's; the unlisted one is gone, the
    // other outlet's stays; an existing row keeps its id.
    const std::string at = "2026-03-01T10:00:00.250+00:00";
    // After the levels come the two ledger rows, the cursor, the seeded outlet and its
    // stock_entry_since. The last two are what later cycles compare with to tell whether the
    // starting point still holds.
    EXPECT_EQ(stock_state(), "out-1/bread=12.5 " + at + "; out-1/ghost=1.0 " + at + "; out-1/milk=0.0 " + at +
                                 "; out-2/bread=3.0 2026-01-01T00:00:00Z | 2 movements | " + kFirstTime +
                                 " | out-1 | 2026-02-01");
    // The id is the old one, but the minimum of 9 is gone: the snapshot gave none, and the old
    // value is not kept.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels WHERE id = 'lvl-out-1-bread' AND unit = 'kg' AND "
                    "min_quantity IS NULL"),
              1);
    // Milk had no row here. The new one gets an id of 36 characters, the length of a UUID in text
    // form, and the unit "pcs" because none was given.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels WHERE item_id = 'milk' AND unit = 'pcs' AND "
                    "min_quantity = 2.0 AND length(id) = 36"),
              1);
    // The levels already hold the snapshot's movements: they only enter the
    // ledger, stating the level around them (no item check for them).
    const json mv1 = ledger_row("mv-1");
    // The level of 12.5 already includes the change of 2.5, so the level before it was 10.
    EXPECT_EQ(mv1["quantity_before"], 10.0);
    EXPECT_EQ(mv1["quantity_after"], 12.5);
    EXPECT_EQ(mv1["transaction_type"], "purchase");
    const json mv2 = ledger_row("mv-2");
    // An item without a level counts as 0. With a change of -1 the quantity before it is 0 - (-1)
    // = 1.
    EXPECT_EQ(mv2["quantity_before"], 1.0);
    EXPECT_EQ(mv2["quantity_after"], 0.0);
    // Levels and movements that came from the cloud are not queued to go back there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);

    // From now on the stored cursor goes out, without a fetch.
    EXPECT_EQ(resolve(), kFirstTime);
    EXPECT_TRUE(log_lines().empty());
    // Still the one fetch from the beginning: the second call was answered from the stored cursor.
    EXPECT_EQ(fetches(), 1u);
}

// out-1 has no "stock_entry" setting here, so its stock is kept on the till and the step gives no
// cursor.
TEST_F(StockPull, ATillOutletNeverFetchesAndDropsAnOldStartingPointOnce) {
    EXPECT_EQ(resolve(""), std::nullopt);
    // Sets up by hand what an earlier seeding leaves behind, as if the outlet had been switched
    // back from the cloud to the till.
    run("UPDATE entity_sync_state SET last_synced_at = '2026-01-01T00:00:00Z' WHERE entity_type = "
        "'inventory_movements'");
    runtime::cloud_state_set(pool(), runtime::keys::kStockCursorOutletId, "out-1");
    runtime::cloud_state_set(pool(), runtime::keys::kStockCursorSince, "");

    EXPECT_EQ(resolve(), std::nullopt);
    // The cursor goes back to the epoch and both keys go, so a later switch to the cloud has to
    // seed anew.
    EXPECT_EQ(cursor(), kEpoch);
    EXPECT_FALSE(key(runtime::keys::kStockCursorOutletId));
    EXPECT_FALSE(key(runtime::keys::kStockCursorSince));
    // The next cycle finds nothing to reset.
    run("UPDATE entity_sync_state SET updated_at = 'marker' WHERE entity_type = 'inventory_movements'");
    EXPECT_EQ(resolve(), std::nullopt);
    // The marker would be gone if the second call had written the cursor row again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_sync_state WHERE updated_at = 'marker'"), 1);
    EXPECT_EQ(fetches(), 0u);
    EXPECT_TRUE(log_lines().empty());
}

// A stored starting point holds as long as the outlet and its stock_entry_since are those it was
// taken for. Each case breaks one part of that, and the same call that notices it also fetches and
// seeds again.
TEST_F(StockPull, AStartingPointThatNoLongerHoldsIsTakenAgainInTheSameCycle) {
    struct Case {
        const char* name;
        const char* outlet;  // the outlet selected for the second cycle
        const char* change;  // SQL run between the two cycles
        const char* since;  // stock_cursor_since expected after it
    };
    // The second case needs no SQL, as the outlet passed to the second resolve() makes the
    // difference. Its expected text is empty because out-2 has no stock_entry_since.
    const std::vector<Case> cases{
        {"a new stock_entry_since", "out-1",
         "UPDATE outlets SET settings = '{\"stock_entry\":\"cloud\",\"stock_entry_since\":\"2026-02-15\"}' "
         "WHERE id = 'out-1'",
         "2026-02-15"},
        {"another outlet selected", "out-2", "SELECT 1", ""},
        {"the seeded outlet forgotten", "out-1", "DELETE FROM cloud_sync_state WHERE key = 'stock_cursor_outlet_id'",
         "2026-02-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts settings and cursor back, so that the first resolve() of each round seeds again
        // after the round before it.
        stock_in_cloud("out-1", "2026-02-01");
        stock_in_cloud("out-2");
        run("UPDATE entity_sync_state SET last_synced_at = ? WHERE entity_type = 'inventory_movements'", kEpoch);
        serve(snapshot_at(kFirstTime, json::array({{{"item_id", "bread"}, {"current_quantity", 1}}})));
        ASSERT_EQ(resolve(), kFirstTime);
        const std::size_t before = fetches();

        run(c.change);
        serve(snapshot_at(kLaterTime, json::array({{{"item_id", "milk"}, {"current_quantity", 2}}})));
        EXPECT_EQ(resolve(c.outlet), kLaterTime);
        // Exactly one more request: the old starting point is replaced in a single fetch, without
        // waiting for another cycle.
        EXPECT_EQ(fetches(), before + 1);
        EXPECT_EQ(cursor(), kLaterTime);
        EXPECT_EQ(key(runtime::keys::kStockCursorOutletId), c.outlet);
        // "absent" stands for a missing key, which the case expecting an empty text must not be
        // mixed up with.
        EXPECT_EQ(key(runtime::keys::kStockCursorSince).value_or("absent"), c.since);
        EXPECT_EQ(level_of("milk", c.outlet), 2.0);
    }
}

// Levels taken while sales are still unsent would lack those sales, so the step waits. A sale that
// the push has quarantined would hold it back for good; it is let through, and a warning is
// logged.
TEST_F(StockPull, UnsentSalesHoldTheLevelsBackUnlessThePushQuarantinedThem) {
    stock_in_cloud("out-1");
    level("cake", 4);
    serve(snapshot_at(kFirstTime, json::array({{{"item_id", "bread"}, {"current_quantity", 7}}})));
    // Rows of other kinds do not hold anything back.
    run("INSERT INTO pending_sync (entity_type, entity_id, operation) VALUES ('category', 'cat-1', 'upsert')");
    // The order is what blocks. The category row stays queued to the end of the test, also while
    // the seeding succeeds.
    run("INSERT INTO pending_sync (entity_type, entity_id, operation) VALUES ('order', 'o-1', 'upsert')");
    const std::string before = stock_state();

    EXPECT_EQ(resolve(), std::nullopt);
    EXPECT_EQ(log_lines(), std::vector<std::string>{kWaiting});
    EXPECT_EQ(fetches(), 0u);  // no request while sales wait
    // Cake still has its 4 and the cursor has not moved: waiting leaves the stock as it was.
    EXPECT_EQ(stock_state(), before);

    // A quarantined sale (resolved ones do not count) no longer holds it back,
    // and the seeding says what the levels lack.
    run("INSERT INTO sync_errors (id, direction, entity_type, entity_id, error, first_seen_at, last_seen_at, "
        "quarantined) VALUES ('e-1', 'push', 'order', 'o-1', 'refused', 'x', 'x', 1)");
    // Already resolved, so the warning below speaks of 1 sale record and not of 2.
    run("INSERT INTO sync_errors (id, direction, entity_type, entity_id, error, first_seen_at, last_seen_at, "
        "quarantined, resolved_at) VALUES ('e-2', 'push', 'bill', 'b-1', 'refused', 'x', 'x', 1, 'x')");
    // The order is still in pending_sync at this point. It is the quarantined entry in sync_errors
    // that lifts the block.
    EXPECT_EQ(resolve(), kFirstTime);
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"Stock: took the cloud's levels for 1 item(s) as this till's starting point",
                                        "Stock: WARNING 1 sale record(s) never reached the cloud (see Sync Errors); "
                                        "the levels just taken do not include them"}));
    EXPECT_EQ(level_of("bread"), 7.0);
    // Cake was not in the snapshot, so its row is removed along with the seeding.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels WHERE item_id = 'cake'"), 0);
}

// Checking for sales before the fetch is not enough, since the till can sell while the request is
// under way. The step looks again before it writes, and a movement or a queued sale found then
// leaves the levels for the next cycle.
TEST_F(StockPull, ASaleDuringTheFetchDefersTheSeedingToTheNextCycle) {
    struct Case {
        const char* name;
        const char* during_fetch;
        const char* line;
        const char* after;  // SQL that lets the next cycle seed
        std::int64_t new_movements;  // ledger rows the sale itself added
    };
    // The first case adds a ledger row and queues nothing, so it is noticed by the ledger alone.
    // The second only queues a bill and gives the same line as sales that wait before the fetch.
    const std::vector<Case> cases{
        {"a movement of this outlet",
         "INSERT INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, transaction_type, "
         "quantity_change, quantity_before, quantity_after, unit, created_at) VALUES (lower(hex(randomblob(8))), "
         "'biz-1', 'out-1', 'bread', 'Bread', 'sale', -1, 0, -1, 'pcs', 'now')",
         "Stock: a sale was made while the cloud's levels were being fetched; taking them again next sync", "SELECT 1",
         1},
        {"a sale queued",
         "INSERT INTO pending_sync (entity_type, entity_id, operation) VALUES ('bill', 'b-9', 'upsert')", kWaiting,
         "DELETE FROM pending_sync", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stock_in_cloud("out-1");
        const std::string sql = c.during_fetch;
        const json snap = snapshot_at(kFirstTime, json::array({{{"item_id", "milk"}, {"current_quantity", 3}}}));
        // The SQL runs in the cloud's handler, which puts the sale between the till's request and
        // its answer.
        cloud_.on("GET", kSnapshotPath, [this, sql, snap](const FakeRequest&) {
            auto r = pool().execute(sql);
            EXPECT_TRUE(r) << r.error().text();
            return FakeResponse::json(200, snap);
        });
        // Taken anew in each round, because the movement of the first case stays in the ledger.
        const std::int64_t movements = count("SELECT COUNT(*) FROM inventory_transactions");
        EXPECT_EQ(resolve(), std::nullopt);
        EXPECT_EQ(log_lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), movements + c.new_movements);
        // With the cursor at the epoch and no seeded outlet stored, the next call starts over with
        // a fetch.
        EXPECT_EQ(cursor(), kEpoch);
        EXPECT_FALSE(key(runtime::keys::kStockCursorOutletId));

        run(c.after);
        // The same snapshot, now from a handler that makes no sale. The movement of the first case
        // is still in the ledger and does not block: what counts is a movement added during the
        // fetch.
        serve(snap);
        EXPECT_EQ(resolve(), kFirstTime);
        EXPECT_EQ(level_of("milk"), 3.0);
        // Undoes the seeding, so that the next case starts without levels and without a starting
        // point.
        run("UPDATE entity_sync_state SET last_synced_at = ? WHERE entity_type = 'inventory_movements'", kEpoch);
        run("DELETE FROM inventory_levels");
        run("DELETE FROM cloud_sync_state WHERE key LIKE 'stock_cursor%'");
    }
}

// A snapshot is taken whole or not at all. The levels in these are fine apart from the cases about
// the list itself, so a change to bread or cake would give away a partial write.
TEST_F(StockPull, ARefusedSnapshotWritesNothing) {
    stock_in_cloud("out-1");
    level("cake", 4);
    const json bread = json::array({{{"item_id", "bread"}, {"current_quantity", 1}}});
    // Leaves one key out, where `with` gives it another value; a missing key and one of the wrong
    // type must be refused alike.
    auto without = [&](const char* k) {
        json s = snapshot_at(kFirstTime, bread);
        s.erase(k);
        return s;
    };
    auto with = [&](const char* k, json v) {
        json s = snapshot_at(kFirstTime, bread);
        s[k] = std::move(v);
        return s;
    };
    const std::string no_time = "the snapshot has no server_timestamp";
    const std::string not_cloud = "the cloud does not report this outlet's stock as entered in the cloud";
    const std::string no_levels = "the snapshot has no list of levels";
    struct Case {
        json snapshot;
        std::string text;
    };
    // The time has to be a text that is not empty, and the flag the JSON value true: neither
    // "true" nor 1 will do. One bad movement refuses the snapshot together with the levels, even
    // when a good movement stands before it.
    const std::vector<Case> cases{
        {without("server_timestamp"), no_time},
        {with("server_timestamp", ""), no_time},
        {with("server_timestamp", 1767225600), no_time},
        {json::array(), no_time},
        {without("stock_entered_in_cloud"), not_cloud},
        {with("stock_entered_in_cloud", false), not_cloud},
        {with("stock_entered_in_cloud", "true"), not_cloud},
        {with("stock_entered_in_cloud", 1), not_cloud},
        // Without a list the snapshot cannot say which levels to keep.
        {without("levels"), no_levels},
        {with("levels", json::object()), no_levels},
        {with("levels", nullptr), no_levels},
        {with("movements", json::array({movement("mv-1", "bread", 1),
                                        json{{"id", "mv-2"}, {"business_id", "biz-1"}, {"outlet_id", "out-1"}}})),
         "movement has no quantity_change"},
        {with("movements", json::array({"mv-1"})), "movement has no id"},
        {with("movements", json::array({json{{"id", ""}, {"quantity_change", 1}}})), "movement has no id"},
        {with("movements", json::array({movement("mv-1", "bread", 1, {{"business_id", "biz-3"}})})),
         "movement mv-1: business biz-3 is not on this till"},
    };
    const std::string before = stock_state();
    for (const auto& c : cases) {
        serve(c.snapshot);
        EXPECT_EQ(resolve(), std::nullopt) << c.snapshot.dump();
        EXPECT_EQ(log_lines(), std::vector<std::string>{"Stock: could not apply the cloud's levels: " + c.text})
            << c.snapshot.dump();
        // Includes the cursor, so the next cycle asks for a snapshot again.
        EXPECT_EQ(stock_state(), before) << c.snapshot.dump();
    }
    // "movements" that is not a list brings none.
    serve(with("movements", "mv-1"));
    EXPECT_EQ(resolve(), kFirstTime);
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), 0);
}

TEST_F(StockPull, ASnapshotForAnOutletNotHereYetIsRefused) {
    // Called directly with a snapshot in hand, so no request is involved. "out-new" is not among
    // the seeded outlets.
    auto outcome = sync::pull::apply_stock_snapshot(state(), "out-new", snapshot_at(kFirstTime), {});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "this till does not have its outlet yet");
    EXPECT_EQ(cursor(), kEpoch);
    // An empty list of levels empties the outlet, and is counted as 0.
    level("cake", 4);
    level("cake", 5, "out-2");
    auto emptied = sync::pull::apply_stock_snapshot(state(), "out-1", snapshot_at(kFirstTime), {});
    ASSERT_TRUE(emptied) << emptied.error();
    // The outcome is a variant: a call without an error can also mean that the levels were not
    // taken, so the alternative is checked before it is read.
    ASSERT_TRUE(std::holds_alternative<sync::pull::StockSnapshotApplied>(*emptied));
    EXPECT_EQ(std::get<sync::pull::StockSnapshotApplied>(*emptied).levels_written, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels WHERE outlet_id = 'out-1'"), 0);
    EXPECT_EQ(level_of("cake", "out-2"), 5.0);
}

// Neither a bad status, nor an unreadable body, nor a lost connection may touch the stock. The
// reason goes to the sync log, and the cursor stays where it is so that the next cycle tries
// again.
TEST_F(StockPull, FailedFetchesAreReportedAndWriteNothing) {
    stock_in_cloud("out-1");
    level("cake", 4);
    const std::string before = stock_state();
    const std::string prefix = "Stock: could not fetch the cloud's levels: ";

    // A 404 is reported once in the life of the process; others every time.
    cloud_.script("GET", kSnapshotPath,
                  {FakeResponse::text(404, "no such outlet"), FakeResponse::text(404, "no such outlet")});
    EXPECT_EQ(resolve(), std::nullopt);
    EXPECT_EQ(log_lines(), std::vector<std::string>{prefix + "404 Not Found no such outlet"});
    EXPECT_EQ(resolve(), std::nullopt);
    EXPECT_TRUE(log_lines().empty());
    // The second 404 was still asked for; it is only the report that is left out.
    EXPECT_EQ(fetches(), 2u);

    // A three-byte character on bytes 199 to 201 is not cut in half.
    std::string body(199, 'a');
    body += "\xE2\x82\xAC";
    body += std::string(98, 'b');
    // 199 + 3 + 98 bytes. A cut inside the character has to step back to its start, which is why
    // the line expected for the 502 ends after the 199 letters.
    ASSERT_EQ(body.size(), 300u);
    struct Case {
        FakeResponse reply;
        std::string line;
    };
    // A line that ends in ": " or "failure" is a beginning only, since library wording follows it.
    // The 500 with an empty body ends in a blank without a colon and is compared in full.
    std::vector<Case> cases{
        {FakeResponse::text(500, "boom"), prefix + "500 Internal Server Error boom"},
        {FakeResponse::text(500, ""), prefix + "500 Internal Server Error "},
        {FakeResponse::text(502, body), prefix + "502 Bad Gateway " + std::string(199, 'a')},
        {FakeResponse::text(200, "{\"server_timestamp\":"), prefix + "parse stock snapshot: "},
        {FakeResponse::dropped(), prefix + "Network failure"},
    };
    {
        // A level that gives its quantity twice: the snapshot is refused
        // whole, not taken with one of the two.
        std::string twice = snapshot_at(kFirstTime, json::array({{{"item_id", "bread"}, {"current_quantity", 1}}}))
                                .dump();
        const std::string once = R"("current_quantity":1)";
        // Makes sure the text to replace is there. If dump() wrote the number differently, find()
        // would return npos and replace() would throw.
        ASSERT_NE(twice.find(once), std::string::npos) << twice;
        twice.replace(twice.find(once), once.size(), once + R"(,"current_quantity":9)");
        cases.push_back({FakeResponse::text(200, twice, "application/json"),
                         prefix + "parse stock snapshot: duplicate field `current_quantity`"});
    }
    for (auto& c : cases) {
        // Every request gets the reply (the client may send again on a fresh
        // connection when one is dropped).
        cloud_.on("GET", kSnapshotPath, [reply = c.reply](const FakeRequest&) { return reply; });
        // No cursor is returned, whichever way the fetch failed.
        EXPECT_EQ(resolve(), std::nullopt) << c.line;
        const auto lines = log_lines();
        ASSERT_EQ(lines.size(), 1u) << c.line;
        if (c.line.ends_with(": ") || c.line.ends_with("failure")) {
            EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
        } else {
            EXPECT_EQ(lines[0], c.line);
        }
        EXPECT_EQ(stock_state(), before) << c.line;
    }
}

// Seeding updates the cursor row but does not create one. Without the row the new cursor has
// nowhere to stay: it is returned for this cycle, and the next one fetches again.
TEST_F(StockPull, WithoutTheCursorRowEveryCycleSeedsAgain) {
    stock_in_cloud("out-1");
    run("DELETE FROM entity_sync_state WHERE entity_type = 'inventory_movements'");
    serve(snapshot_at(kFirstTime, json::array({{{"item_id", "bread"}, {"current_quantity", 1}}})));
    EXPECT_EQ(resolve(), kFirstTime);
    serve(snapshot_at(kLaterTime, json::array({{{"item_id", "bread"}, {"current_quantity", 2}}})));
    EXPECT_EQ(resolve(), kLaterTime);
    // One fetch per call, and the second snapshot's level of 2 replaces the first one's.
    EXPECT_EQ(fetches(), 2u);
    EXPECT_EQ(level_of("bread"), 2.0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_sync_state WHERE entity_type = 'inventory_movements'"), 0);
}

TEST_F(StockPull, APulledMovementMovesItsLevelOnce) {
    level("bread", 10);
    // Outside a snapshot a movement changes the level: 10 + 2.5 = 12.5, with both values written
    // to the ledger.
    ASSERT_TRUE(pull_row(movement("mv-1", "bread", 2.5, {{"unit", "kg"}, {"created_at", "2026-03-01T09:00:00Z"}})));
    json row = ledger_row("mv-1");
    EXPECT_EQ(row["quantity_before"], 10.0);
    EXPECT_EQ(row["quantity_after"], 12.5);
    EXPECT_EQ(row["created_at"], "2026-03-01T09:00:00Z");
    EXPECT_EQ(level_of("bread"), 12.5);
    // The level keeps its own unit although the movement says kg.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels WHERE item_id = 'bread' AND unit = 'pcs' AND "
                    "updated_at LIKE '20%+00:00'"),
              1);

    // The same id again, whatever it says now, changes nothing.
    ASSERT_TRUE(pull_row(movement("mv-1", "bread", 100)));
    EXPECT_EQ(ledger_row("mv-1"), row);
    EXPECT_EQ(level_of("bread"), 12.5);

    // Within a snapshot the level already holds it: the ledger states the
    // level around it and the level stays.
    ASSERT_TRUE(pull_row(movement("mv-s", "bread", 2.5), true));
    EXPECT_EQ(ledger_row("mv-s")["quantity_before"], 10.0);
    EXPECT_EQ(ledger_row("mv-s")["quantity_after"], 12.5);
    EXPECT_EQ(level_of("bread"), 12.5);

    // A new level starts at the change, in the movement's unit.
    ASSERT_TRUE(pull_row(movement("mv-2", "cake", 4, {{"unit", "box"}})));
    EXPECT_EQ(level_of("cake"), 4.0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels WHERE item_id = 'cake' AND unit = 'box'"), 1);

    // A change of 0 is recorded and moves nothing.
    ASSERT_TRUE(pull_row(movement("mv-3", "milk", 0)));
    EXPECT_EQ(ledger_row("mv-3")["quantity_after"], 0.0);
    // Milk had no level, and a change of 0 does not create one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels WHERE item_id = 'milk'"), 0);

    // Without an item (an empty one counts as none): quantities from 0, no
    // level, and the defaults of every absent or mistyped field.
    ASSERT_TRUE(pull_row(movement("mv-4", "", 3,
                                  {{"item_id", ""},
                                   {"unit", 5},
                                   {"transaction_type", nullptr},
                                   {"notes", 1},
                                   {"unit_cost", "9"},
                                   {"reference_id", "po-1"}})));
    // "unit", "notes" and "unit_cost" came with the wrong type and "transaction_type" as null.
    // They fall back to "pcs", null, null and "adjustment" without the row being refused, and the
    // valid reference_id is kept.
    EXPECT_EQ(ledger_row("mv-4"), (json{{"business_id", "biz-1"},
                                        {"outlet_id", "out-1"},
                                        {"item_id", nullptr},
                                        {"item_name", ""},
                                        {"transaction_type", "adjustment"},
                                        {"reference_id", "po-1"},
                                        {"reference_type", nullptr},
                                        {"quantity_change", 3.0},
                                        {"quantity_before", 0.0},
                                        {"quantity_after", 3.0},
                                        {"unit", "pcs"},
                                        {"unit_cost", nullptr},
                                        {"notes", nullptr},
                                        {"created_at", ""}}));
    // Bread and cake; the movements of 0 and without an item added no level.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels"), 2);
    // Pulled rows never go back to the cloud.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);
}

TEST_F(StockPull, APulledMovementThatCannotApplyWritesNothing) {
    level("bread", 10);
    // A movement that lacks nothing it needs; each patch below spoils it in one or two fields. It
    // names no item, so the item checks come into play only where a patch adds one.
    const json base{{"id", "mv-x"}, {"business_id", "biz-1"}, {"outlet_id", "out-1"}, {"quantity_change", 1}};
    // A discarded value in the patch stands for "remove this key". A null cannot serve for that,
    // since a key set to null is a case of its own in the list below.
    auto but = [&](json patch) {
        json m = base;
        for (auto& [k, v] : patch.items()) {
            if (v.is_discarded()) {
                m.erase(k);
            } else {
                m[k] = v;
            }
        }
        return m;
    };
    const json gone = json(json::value_t::discarded);
    struct Case {
        json row;
        std::string text;
    };
    // With both biz-3 and out-3 unknown, the error names the business, so that is checked first.
    // biz-2 exists on this till, but out-1 is not its outlet, and the error then names the outlet.
    const std::vector<Case> cases{
        {42, "movement has no id"},
        {json::array({base}), "movement has no id"},
        {but({{"id", gone}}), "movement has no id"},
        {but({{"id", ""}}), "movement has no id"},
        {but({{"id", 7}}), "movement has no id"},
        {but({{"business_id", gone}}), "movement has no business_id"},
        {but({{"business_id", nullptr}}), "movement has no business_id"},
        {but({{"outlet_id", gone}}), "movement has no outlet_id"},
        {but({{"quantity_change", gone}}), "movement has no quantity_change"},
        {but({{"quantity_change", "1"}}), "movement has no quantity_change"},
        {but({{"quantity_change", true}}), "movement has no quantity_change"},
        {but({{"item_id", "ghost"}}), "movement mv-x: item ghost not on this till yet"},
        // Rows of another tenant never land in this till's stock.
        {but({{"item_id", "rice"}}), "movement mv-x: item rice belongs to another business"},
        {but({{"business_id", "biz-3"}, {"outlet_id", "out-3"}}), "movement mv-x: business biz-3 is not on this till"},
        {but({{"outlet_id", "out-9"}}), "movement mv-x: outlet out-9 belongs to another business"},
        {but({{"business_id", "biz-2"}}), "movement mv-x: outlet out-1 belongs to another business"},
    };
    // The rows share one database, so a row written by one case would stay until the counts after
    // the loop.
    for (const auto& c : cases) {
        auto r = pull_row(c.row);
        ASSERT_FALSE(r) << c.row.dump();
        EXPECT_EQ(r.error(), c.text) << c.row.dump();
    }
    // pull_row() commits after a refusal too, so empty tables mean that the refused rows wrote
    // nothing, not that a rollback took it back.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), 0);
    EXPECT_EQ(level_of("bread"), 10.0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels"), 1);
}

}  // namespace
}  // namespace plivon
