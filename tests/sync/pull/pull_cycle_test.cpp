// The pull of cloud changes against a fake cloud on loopback: the request it
// sends, how each kind of reply ends it, the cursors, dead letters and
// quarantine, the catalogue rows it merges, its one transaction, the lock
// that keeps two pulls apart, the orders its lines need fetched before it
// writes, and the sync worker that runs it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "db/fifo_mutex.hpp"
#include "db/pool.hpp"
#include "device/cloud_token.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/cloud_tokens.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"
#include "sync/cloud_rows/reader.hpp"
#include "sync/pull/cycle.hpp"
#include "sync/pull/records.hpp"
#include "sync/sync_log.hpp"
#include "sync/worker.hpp"

namespace plivon {
namespace {

using nlohmann::json;
using test::FakeCloud;
using test::FakeRequest;
using test::FakeResponse;

// The handlers are registered under this path and the sent requests are looked up by it, so both
// sides of a check stay in step. A test that asks for the requests under another spelling would
// find none and could pass an "is empty" check for the wrong reason.
constexpr const char* kPath = "/api/v1/sync/pull-state";
// The cursor a type has before its first successful pull. Tests compare against it to show that a
// cursor did not move, as exact text, so the statements that reset cursors between cases must
// write this very form.
constexpr const char* kEpoch = "1970-01-01T00:00:00Z";

// The time is plain text to these tests: the pull stores it as the cursor exactly as sent, so a
// test may pass "ts-3" and later recognise which of its pages moved the cursor. Tests that need no
// such mark take the default.
json page(json entities, const std::string& ts = "2030-02-01T00:00:00Z") {
    return {{"entities", std::move(entities)}, {"server_timestamp", ts}};
}

// The row is complete enough to pass the checks made before the write, so a test that wants a
// failure erases or overwrites one key. The name follows the id: "cat-1" becomes "Cat cat-1".
json category(const std::string& id, const std::string& updated = "2030-01-01T00:00:00Z") {
    return {{"id", id},
            {"business_id", "biz-1"},
            {"name", "Cat " + id},
            {"created_at", "2030-01-01T00:00:00Z"},
            {"updated_at", updated}};
}

// A category is optional because it is a foreign key: naming one the till lacks makes the row fail
// as an orphan, and leaving it out gives an item that can land alone. The update time matters when
// the item already exists, since an equal or older one changes nothing.
json item(const std::string& id, const std::optional<std::string>& cat, const std::string& name = "Tea",
          const std::string& updated = "2030-01-01T00:00:00Z") {
    json row = {{"id", id},
                {"business_id", "biz-1"},
                {"name", name},
                {"base_price", 20},
                {"created_at", "2030-01-01T00:00:00Z"},
                {"updated_at", updated}};
    // Without a category the key is absent, not null. The merge tells the two apart for some
    // columns, so a helper that wrote null here would test something else.
    if (cat) row["category_id"] = *cat;
    return row;
}

// What is passed as extra is laid over the defaults, so a caller can add a column or replace one.
// The test of an order that does not land uses it to name a bill the till has not got.
json sales_order(const std::string& id, const json& extra = json::object()) {
    json row = {{"id", id},
                {"business_id", "biz-1"},
                {"outlet_id", "out-1"},
                {"order_number", "N-" + id},
                {"created_at", "2030-01-01T10:00:00Z"},
                {"updated_at", "2030-01-01T10:00:00Z"}};
    // A key present on both sides takes the value from extra.
    row.update(extra);
    return row;
}

// The order named need not exist anywhere. That choice belongs to the test: the order may be on
// the same page, be had from the cloud by its id, or be missing there too.
json order_line(const std::string& id, const std::string& order_id) {
    return {{"id", id},
            {"business_id", "biz-1"},
            {"order_id", order_id},
            {"item_name", "Tea"},
            {"created_at", "2030-01-01T10:00:00Z"},
            {"updated_at", "2030-01-01T10:00:00Z"}};
}

// With the worker off, a pull runs when the test calls it, on the test's own thread, so the
// attempt counts and cursors checked afterwards come from a known number of pulls.
struct ServerOptions {
    bool worker = false;
};

// Holds a fake cloud and a server that points at it, new for each test, with helpers that run one
// pull and read back what it left in the database. Tests that loop over cases share one database
// between the cases, so they either reset what the last case left or count on it.
class PullFixture : public ::testing::Test {
protected:
    // The business and the outlet are seeded before they are selected, and the selection and token
    // are stored through the same key-value calls the tests later use to change them. Without a
    // selected outlet, business or token a pull behaves differently, and separate tests remove
    // each of them.
    explicit PullFixture(ServerOptions o = {}) : server_(options(o)) {
        test::Seed(pool()).organization().business({}).outlet({});
        runtime::cloud_state_set(pool(), runtime::keys::kSelectedOutletId, "out-1");
        runtime::cloud_state_set(pool(), runtime::keys::kSelectedBusinessId, "biz-1");
        runtime::cloud_state_set(pool(), runtime::keys::kCloudAuthToken, "owner-token");
    }

    // This runs in the constructor's initialiser list, while the server member does not exist yet.
    // It may read the cloud member, which is already built, but nothing that goes through the pool
    // or the state.
    test::TestServer::Options options(ServerOptions o) {
        test::TestServer::Options out;
        out.cloud_url = cloud_.url();
        out.sync_worker = o.worker;
        return out;
    }

    db::DbPool& pool() { return server_.pool(); }
    runtime::AppState& state() { return *server_.state(); }

    // The body is captured by value because the handler runs later, when the request arrives, and
    // callers pass temporaries.
    void answer(const json& body) {
        cloud_.on("POST", kPath, [body](const FakeRequest&) { return FakeResponse::json(200, body); });
    }
    // The sync log is emptied first, so that the log checks after a pull see the lines of that
    // pull and not those of an earlier round in the same test. The call returns when the pull has
    // ended, so results can be read at once.
    std::expected<void, std::string> pull(const json& body) {
        answer(body);
        sync::reset_sync_log(state());
        return sync::pull::pull_cycle(state());
    }

    std::string cursor(const std::string& type) {
        return pool()
            .query_scalar<std::string>("SELECT last_synced_at FROM entity_sync_state WHERE entity_type = ?", type)
            .value_or("<none>");
    }
    // A query error is reported as a test failure. A missing row and a NULL both come back as
    // nullopt, so a check for nullopt shows that there is no value, not that the row exists; where
    // that matters, count rows instead.
    std::optional<std::string> text(const std::string& sql, const std::string& arg) {
        auto v = pool().query_one<std::optional<std::string>>(sql, arg);
        if (!v) ADD_FAILURE() << sql << ": " << v.error().text();
        if (!v || !*v) return std::nullopt;
        return **v;
    }
    // Works like the text helper, for columns read as floating point, which lets a price stored
    // from 45 and one stored from 45.0 be compared with the same number.
    std::optional<double> number(const std::string& sql, const std::string& arg) {
        auto v = pool().query_one<std::optional<double>>(sql, arg);
        if (!v) ADD_FAILURE() << sql << ": " << v.error().text();
        if (!v || !*v) return std::nullopt;
        return **v;
    }
    // The integer form of the same helper, used mostly for flags, where 0, 1 and NULL are three
    // different answers and nullopt stands for the last.
    std::optional<std::int64_t> whole(const std::string& sql, const std::string& arg) {
        auto v = pool().query_one<std::optional<std::int64_t>>(sql, arg);
        if (!v) ADD_FAILURE() << sql << ": " << v.error().text();
        if (!v || !*v) return std::nullopt;
        return **v;
    }
    // A failed query gives -1, so a mistake in the SQL cannot satisfy a check that expects zero
    // rows.
    std::int64_t count(const std::string& sql) { return pool().query_scalar<std::int64_t>(sql).value_or(-1); }
    std::string log_text() { return sync::sync_log_text(state()); }
    // The match is on part of the text, so a test may give the start of a line. For a check that
    // something was not logged this casts wide: "Upserting 0" would be found for any type.
    bool logged(const std::string& line) { return log_text().find(line) != std::string::npos; }

    // In both fields -1 stands for "no such dead letter". Zero would not do, because a dead letter
    // that is not quarantined holds 0.
    struct Letter {
        std::int64_t attempts = -1;
        std::int64_t quarantined = -1;
    };
    // Looks up one pull failure by type and id. A row that had no usable id is kept under the
    // literal "<no id>", so that text is passed as the id to find it.
    Letter letter(const std::string& type, const std::string& id) {
        Letter l;
        // Two fallbacks are needed because the result is nested: the first turns a failed query
        // into "no row", the second turns "no row" into -1.
        l.attempts = pool()
                         .query_one<std::int64_t>(
                             "SELECT attempts FROM sync_errors WHERE direction = 'pull' AND "
                             "entity_type = ? AND entity_id = ?",
                             type, id)
                         .value_or(std::nullopt)
                         .value_or(-1);
        l.quarantined = pool()
                            .query_one<std::int64_t>(
                                "SELECT quarantined FROM sync_errors WHERE direction = 'pull' "
                                "AND entity_type = ? AND entity_id = ?",
                                type, id)
                            .value_or(std::nullopt)
                            .value_or(-1);
        return l;
    }

    // The cloud must stay declared before the server. Members are built in this order, and the
    // server's options read the cloud's address; they are destroyed in reverse, so the server is
    // gone before the cloud it talks to.
    FakeCloud cloud_;
    test::TestServer server_;
};

// One type gets a cursor of its own and the rest keep the epoch, which shows that the request
// reads each type's stored value. The counter id is stored with a space on both sides and must
// arrive in the header as "C-7", without them.
TEST_F(PullFixture, RequestCarriesEveryCursorTheOutletAndTheSyncHeaders) {
    ASSERT_TRUE(pool().execute("INSERT INTO app_settings (key, value) VALUES ('local_counter_id', ' C-7 ')"));
    ASSERT_TRUE(
        pool().execute("UPDATE entity_sync_state SET last_synced_at = 'cur-items' WHERE entity_type = 'items'"));
    ASSERT_TRUE(pull(page(json::object())));

    auto sent = cloud_.requests_to(kPath);
    ASSERT_EQ(sent.size(), 1u);
    const auto body = sent[0].json();
    // This looks at the raw text because the order of the keys is lost once the body is parsed:
    // the json type sorts them.
    EXPECT_TRUE(sent[0].body.starts_with("{\"cursors\":{")) << sent[0].body;
    EXPECT_EQ(body["outlet_id"], "out-1");
    EXPECT_EQ(body["cursors"]["items"], "cur-items");
    EXPECT_EQ(body["cursors"]["categories"], kEpoch);
    // Every applied type has its row, but the stock movements are asked for
    // only when the stock step gives a cursor.
    EXPECT_EQ(body["cursors"].size(), 27u);
    EXPECT_FALSE(body["cursors"].contains("inventory_movements"));
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer owner-token");
    EXPECT_EQ(sent[0].header("X-Counter-ID"), "C-7");
    EXPECT_EQ(sent[0].header("X-Platform"), "windows");
    EXPECT_EQ(sent[0].header("X-Outlet-ID"), "out-1");
    // With no local change waiting, the count is still sent, as 0.
    EXPECT_EQ(sent[0].header("X-Pending-Sync-Count"), "0");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

    // An empty reply moves no cursor but stamps the pull.
    EXPECT_TRUE(logged("Pull response received: 0 entity types, 0 total records")) << log_text();
    EXPECT_TRUE(logged("Pull upserts committed to SQLite"));
    // The reply named no type at all, so no cursor takes its time, although the pull itself
    // succeeded and is stamped.
    EXPECT_EQ(cursor("items"), "cur-items");
    EXPECT_TRUE(runtime::cloud_state_get(pool(), runtime::keys::kLastPullAt));
}

// A counter id made of spaces is empty once trimmed and gives no header at all, not an empty one.
// The outlet is treated the same way in the headers, while the body reads as null for it.
TEST_F(PullFixture, BlankCounterAndNoOutletAreLeftOut) {
    ASSERT_TRUE(pool().execute("INSERT INTO app_settings (key, value) VALUES ('local_counter_id', '   ')"));
    ASSERT_TRUE(pool().execute("DELETE FROM cloud_sync_state WHERE key = 'selected_outlet_id'"));
    ASSERT_TRUE(pull(page(json::object())));
    auto sent = cloud_.requests_to(kPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].header("X-Counter-ID"));
    EXPECT_FALSE(sent[0].header("X-Outlet-ID"));
    EXPECT_TRUE(sent[0].json()["outlet_id"].is_null());
}

TEST_F(PullFixture, AppliedRowsLandAndTheTillSeesThem) {
    // The third pair of braces round the cash shift makes a list with one object in it. With two
    // pairs the value would be an object, and the whole page would be refused as unreadable.
    ASSERT_TRUE(pull(page({{"categories", {category("cat-1")}},
                           {"items", {item("item-1", "cat-1"), item("item-2", std::nullopt, "Coffee")}},
                           {"item_modifiers", json::array()},
                           {"staff_cash_shifts", {{{"id", "x"}}}}},
                          "2030-02-01T10:00:00.123Z")));
    // The line counts what the reply carried: 1 category, 2 items, 0 modifiers and 1 shift make 4
    // records in 4 types, the empty type included.
    EXPECT_TRUE(logged("Pull response received: 4 entity types, 4 total records")) << log_text();
    EXPECT_TRUE(logged("Upserting 1 categories ..."));
    EXPECT_TRUE(logged("Upserting 2 items ..."));
    // A type sent with an empty list has its cursor moved but writes no upsert line.
    EXPECT_FALSE(logged("Upserting 0"));
    EXPECT_TRUE(logged("Pull upserts committed to SQLite"));
    // Cursors of the types the reply dealt with move to its time, exactly as
    // sent; an empty list counts; a type not sent keeps its cursor.
    EXPECT_EQ(cursor("categories"), "2030-02-01T10:00:00.123Z");
    EXPECT_EQ(cursor("items"), "2030-02-01T10:00:00.123Z");
    EXPECT_EQ(cursor("item_modifiers"), "2030-02-01T10:00:00.123Z");
    EXPECT_EQ(cursor("item_variants"), kEpoch);
    // Pulled rows are never pushed back.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);

    // The item is read back through the server's own API as a till would read it, so the check
    // covers what other connections see after the commit and not just the row in the table.
    auto till = test::client_as(server_);
    auto got = till.get("/api/v1/items/item-1");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(json::parse(got.body)["name"], "Tea");
}

TEST_F(PullFixture, LastPullAtIsThePullsTimeInMilliseconds) {
    // The pinned time is 1,900,000,000 seconds and 250 ms after the epoch, which is
    // 2030-03-17T17:46:40.250Z. The page's own time is in February 2030, so the expected value can
    // come from the server's clock alone, and the .250 shows that milliseconds are kept.
    server_.clock().pin(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'900'000'000'250)));
    ASSERT_TRUE(pull(page(json::object())));
    EXPECT_EQ(runtime::cloud_state_get(pool(), runtime::keys::kLastPullAt), "2030-03-17T17:46:40.250Z");
}

// Each way a pull ends early leaves cursors, rows and the stamp as they were.
TEST_F(PullFixture, FailuresEndThePullWithTheirTexts) {
    const std::string thousand = [] {
        std::string s;
        while (s.size() < 1000) s += "é";  // two bytes each
        return "x" + s;                     // so that 200 and 300 fall inside a character
    }();
    // The expected result is a prefix because a long reply body follows it in cut form. An empty
    // log line means the log is not checked for that case.
    struct Case {
        const char* name;
        FakeResponse reply;
        std::string result_prefix;
        std::string log_line;
    };
    // Several of the refused replies carry a category that would be applied if the page were
    // readable. That gives the row count checked after each case something to catch.
    std::vector<Case> cases = {
        {"unauthorized", FakeResponse::text(401, "token expired"),
         "Cloud pull-state failed: 401 Unauthorized token expired",
         "Pull HTTP error: 401 Unauthorized — token expired"},
        {"server error, multi-byte body", FakeResponse::text(500, thousand),
         "Cloud pull-state failed: 500 Internal Server Error x", "Pull HTTP error: 500 Internal Server Error — x"},
        {"no server time", FakeResponse::json(200, {{"entities", {{"categories", {category("c")}}}}}),
         "Parse pull-state: missing field `server_timestamp`", ""},
        {"entities not lists",
         FakeResponse::json(200, {{"entities", {{"categories", json::object()}}}, {"server_timestamp", "t"}}),
         "Parse pull-state: ", ""},
        {"error message a number",
         FakeResponse::json(
             200, {{"entities", json::object()}, {"server_timestamp", "t"}, {"entity_errors", {{"bills", 7}}}}),
         "Parse pull-state: ", ""},
        {"not UTF-8", FakeResponse::text(200, "{\"entities\":{},\"server_timestamp\":\"\xff\"}", "application/json"),
         "Parse pull-state: ", ""},
        {"trailing text", FakeResponse::text(200, "{\"entities\":{},\"server_timestamp\":\"t\"} x", "application/json"),
         "Parse pull-state: ", ""},
        {"no reply", FakeResponse::dropped(), "Network failure", "Pull request failed: Network failure"},
    };
    // A page that is only half readable is not applied in part: a row that
    // names a key twice, or nests too deep, refuses the whole page.
    {
        // The row is turned into text because a json object cannot hold the same key twice. Its
        // keys come out sorted, so it opens with business_id and still holds its own name further
        // on.
        const std::string row = category("c").dump();  // {"business_id":...}
        // Dropping the first character removes the row's opening brace, so the new name is put in
        // front of the whole row. The result reads {"name":"First","business_id":...,"name":"Cat
        // c",...}. The good row before it on the page must not land either.
        const std::string twice = "{\"name\":\"First\"," + row.substr(1);
        cases.push_back({"a key twice in a row",
                         FakeResponse::text(200,
                                            R"({"entities":{"categories":[)" + row + "," + twice +
                                                R"(]},"server_timestamp":"2030-01-02T00:00:00Z"})",
                                            "application/json"),
                         "Parse pull-state: duplicate field `name`", ""});
        // The row is complete apart from the extra key, whose 200 nested lists go past the limit
        // of 128, so depth is the one reason for the refusal.
        std::string deep = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "," + row.substr(1);
        cases.push_back({"a row nested too deep",
                         FakeResponse::text(200,
                                            R"({"entities":{"categories":[)" + deep +
                                                R"(]},"server_timestamp":"2030-01-02T00:00:00Z"})",
                                            "application/json"),
                         "Parse pull-state: nested more than 128 deep", ""});
    }
    // The cases run one after another on the same database without a reset. That works because
    // each must leave no row, no cursor and no stamp behind; a case that left something would also
    // show in those that follow.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A connection closed without an answer is tried once more by the
        // client: both attempts get none.
        std::vector<FakeResponse> replies{c.reply};
        if (c.reply.drop) replies.push_back(c.reply);
        cloud_.script("POST", kPath, replies);
        sync::reset_sync_log(state());
        auto r = sync::pull::pull_cycle(state());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.result_prefix)) << r.error();
        if (!c.log_line.empty()) {
            EXPECT_TRUE(logged(c.log_line)) << log_text();
        }
        EXPECT_EQ(cursor("categories"), kEpoch);
        EXPECT_FALSE(runtime::cloud_state_get(pool(), runtime::keys::kLastPullAt));
        EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 0);
        // The case is found by its name, so the text here must equal the name in the table letter
        // for letter, or the checks of the cut are passed over.
        if (std::string(c.name) == "server error, multi-byte body") {
            // Cut to whole characters within 200 and 300 bytes.
            const auto at = r.error().find(" x");
            const std::string kept = r.error().substr(at + 1);
            // The body is one byte of "x" followed by two-byte characters. Within 300 bytes fit 1
            // + 149 x 2 = 299; the next character would need byte 301.
            EXPECT_EQ(kept.size(), 299u);
            std::string line;
            // The log was emptied before this pull, so the line found belongs to this case.
            for (const auto& l : sync::read_sync_log(state())) {
                if (l.find("Pull HTTP error") != std::string::npos) line = l;
            }
            // The log line has the shorter bound of 200 bytes: 1 + 99 x 2 = 199. The dash that
            // introduces the body takes more than one byte, so its length is measured and not
            // written as a number.
            EXPECT_EQ(line.substr(line.find("— ") + std::string("— ").size()).size(), 199u) << line;
        }
    }
}

// The descriptions alone come to 6 x 1,000,000 bytes. A reply cut short would not parse as JSON
// and the pull would fail, so success with six rows and a moved cursor shows that the whole body
// was read.
TEST_F(PullFixture, APageLongerThanASmallReplyIsStillReadWhole) {
    // Six rows of 1 MB each: well past what a push or a token reply may be.
    json rows = json::array();
    for (int i = 0; i < 6; ++i) {
        json row = category("cat-" + std::to_string(i));
        row["description"] = std::string(std::size_t{1000} * 1000, 'd');
        rows.push_back(std::move(row));
    }
    ASSERT_TRUE(pull(page({{"categories", rows}}, "ts-large"))) << log_text();
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 6);
    EXPECT_EQ(cursor("categories"), "ts-large");
}

// The token is held both in the database and in the running state, and the test empties both so
// that neither can supply one. The pull must then fail with a text meant for the user.
TEST_F(PullFixture, NoTokenFailsBeforeAskingTheCloud) {
    ASSERT_TRUE(pool().execute("DELETE FROM cloud_sync_state WHERE key = 'cloud_auth_token'"));
    state().set_cloud_token(std::nullopt);
    auto r = pull(page(json::object()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No cloud token — not logged in to cloud. Please login again.");
    EXPECT_TRUE(logged("No cloud token — not logged in to cloud. Please login again."));
    // The helper had set up a good answer, so the empty list shows that no request was sent, not
    // that one was sent and failed.
    EXPECT_TRUE(cloud_.requests_to(kPath).empty());
}

TEST_F(PullFixture, TypesTheCloudCouldNotLoadKeepTheirCursors) {
    json body = page({{"categories", {category("cat-1")}}, {"suppliers", json::array()}});
    // Categories are named as failed although the page also carries a category row. The log line
    // lists the types in alphabetical order, bills, categories, orders, not in the order written
    // here.
    body["entity_errors"] = {{"orders", "timeout"}, {"bills", "db down"}, {"categories", "partial"}};
    ASSERT_TRUE(pull(body));
    EXPECT_TRUE(
        logged("Cloud could not load 3 entity type(s) — cursors held, will retry: bills: db down; categories: "
               "partial; orders: timeout"))
        << log_text();
    // A type with an error is passed over as a whole: its row is not applied and its cursor stays,
    // so the next pull asks for the full set again. Suppliers, sent empty and without an error,
    // moves on.
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 0);
    EXPECT_EQ(cursor("categories"), kEpoch);
    EXPECT_EQ(cursor("bills"), kEpoch);
    EXPECT_EQ(cursor("suppliers"), "2030-02-01T00:00:00Z");
}

// Six rounds go one past the fifth failure, at which a row that fails for any other tested reason
// would be quarantined. The sound item on the same page does not help the cursor: one failed row
// is enough to hold it for the whole type.
TEST_F(PullFixture, AMissingParentHoldsTheCursorUntilTheParentComes) {
    // The item names a category the till has not got: it fails every pull,
    // never goes into quarantine, and holds the items cursor.
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(pull(page({{"items", {item("orphan", "cat-later"), item("fine", std::nullopt)}}},
                              "ts-" + std::to_string(round))));
        EXPECT_TRUE(logged("items: 1 of 2 rows failed — cursor held, will retry next pull")) << log_text();
        EXPECT_TRUE(logged("Pull committed with 1 skipped row(s)"));
        EXPECT_EQ(cursor("items"), kEpoch);
        // The same dead letter is counted up by one at each pull; no second one is written for the
        // row.
        EXPECT_EQ(letter("items", "orphan").attempts, round);
        EXPECT_EQ(letter("items", "orphan").quarantined, 0);
    }
    auto error = text("SELECT error FROM sync_errors WHERE entity_id = ?", "orphan");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("upsert items id=orphan: ")) << *error;
    // The stored text has the row's type and id, then the database's message, then the row itself
    // after "payload=".
    EXPECT_NE(error->find("FOREIGN KEY constraint failed | payload={"), std::string::npos) << *error;
    // The parent arrives: the row applies, its dead letter goes, the cursor moves.
    ASSERT_TRUE(
        pull(page({{"categories", {category("cat-later")}}, {"items", {item("orphan", "cat-later")}}}, "ts-7")));
    // The count of -1 means that the dead letter is gone. Parent and child came on one page, so
    // this also needs the category to be written before the item that names it.
    EXPECT_EQ(letter("items", "orphan").attempts, -1);
    EXPECT_EQ(cursor("items"), "ts-7");
    EXPECT_EQ(text("SELECT category_id FROM items WHERE id = ?", "orphan"), "cat-later");
}

// The counterpart of the missing parent: a row that cannot be mended by waiting must not block its
// type for good. Rounds 1 to 4 hold the cursor, and at the fifth failure the row is set aside and
// the cursor passes it.
TEST_F(PullFixture, ARowFailingFiveTimesIsQuarantinedAndStopsHoldingTheCursor) {
    json bad = item("bad", std::nullopt);
    bad.erase("name");  // NOT NULL: not a missing parent
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(pull(page({{"items", {bad}}}, "ts-" + std::to_string(round))));
        const auto l = letter("items", "bad");
        EXPECT_EQ(l.attempts, round);
        EXPECT_EQ(l.quarantined, round == 5 ? 1 : 0);
        if (round < 5) {
            EXPECT_EQ(cursor("items"), kEpoch);
            EXPECT_TRUE(logged("items: 1 of 1 rows failed — cursor held")) << log_text();
        } else {
            // The cursor moves in the very pull in which the fifth failure happens, not in the one
            // after it.
            EXPECT_EQ(cursor("items"), "ts-5");
            EXPECT_TRUE(
                logged("items: 1 row(s) quarantined after 5 attempts — cursor advancing without them, see "
                       "Sync Errors"))
                << log_text();
            // The two log lines exclude each other here: with its one failing row quarantined, the
            // type no longer reports a held cursor.
            EXPECT_FALSE(logged("rows failed"));
        }
    }
    // The same row failing on a missing parent is taken out of quarantine and
    // holds the cursor again.
    json orphan = item("bad", "no-such-cat");
    ASSERT_TRUE(pull(page({{"items", {orphan}}}, "ts-6")));
    EXPECT_EQ(letter("items", "bad").quarantined, 0);
    // The count goes on from 5 to 6 when the kind of failure changes; leaving quarantine does not
    // start it again. The cursor stays at ts-5, where the last pull had moved it, and does not go
    // back.
    EXPECT_EQ(letter("items", "bad").attempts, 6);
    EXPECT_EQ(cursor("items"), "ts-5");
}

// Rows sure to fail (a required column missing or of the wrong kind, no
// string id, another business) are kept as dead letters in the database's
// own words, and their statements never run inside the page's transaction.
TEST_F(PullFixture, RowsSureToFailAreDeadLetteredWithoutReachingTheWrite) {
    json no_created = item("no-created", std::nullopt);
    no_created.erase("created_at");
    // A value of the wrong kind is treated as if the column were missing: the number 5 as a name
    // gives the same NOT NULL message as no name.
    json number_name = item("number-name", std::nullopt);
    number_name["name"] = 5;
    json both = item("both", std::nullopt);  // the first column in the table's order is named
    both.erase("name");
    both.erase("created_at");
    // This row has two faults, a foreign business and no creation time. The expected text names
    // the business, which fixes the order of the checks: the business comes before the columns.
    json foreign = item("foreign", std::nullopt);
    foreign["business_id"] = "biz-2";
    foreign.erase("created_at");
    json no_id = item("x", std::nullopt);
    no_id.erase("id");
    json category_without_update = category("cat-broken");
    category_without_update.erase("updated_at");
    // What the database says of the statement.
    const std::string kNotNull = "error returned from database: (code: 1299) NOT NULL constraint failed: ";
    // The failure is the full text between the row's id and its payload. It is compared for
    // equality, so a change in the wording of any refusal shows up here.
    struct Case {
        std::string type;
        json row;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"items", no_created, kNotNull + "items.created_at"},
        {"items", number_name, kNotNull + "items.name"},
        {"items", both, kNotNull + "items.name"},
        {"items", foreign, "the row belongs to business biz-2, not to this till's business biz-1"},
        {"items", no_id, "the row has no string \"id\""},
        {"categories", category_without_update, kNotNull + "categories.updated_at"},
    };
    // A statement on items that ran at all would fail with this text instead.
    ASSERT_TRUE(pool().execute_batch(
        "CREATE TRIGGER items_statement_ran BEFORE INSERT ON items BEGIN SELECT RAISE(ABORT, 'the statement "
        "ran'); END"));
    // The sound category stands beside the broken one to show that a refused row does not take its
    // neighbours with it, although their type's cursor is held.
    json items = json::array();
    json categories = {category("cat-fine")};
    for (const auto& c : cases) (c.type == "items" ? items : categories).push_back(c.row);
    ASSERT_TRUE(pull(page({{"categories", categories}, {"items", items}})));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row.dump());
        // The row without an id is looked up under the placeholder, which is also the id written
        // in its error text.
        const std::string id = c.row.contains("id") ? c.row["id"].get<std::string>() : "<no id>";
        EXPECT_EQ(text("SELECT error FROM sync_errors WHERE direction = 'pull' AND entity_id = ?", id),
                  "upsert " + c.type + " id=" + id + ": " + c.failure + " | payload=" + c.row.dump());
        EXPECT_EQ(letter(c.type, id).attempts, 1);
    }
    // The count equals the number of cases, so no refused row is stored twice and the sound
    // category has no dead letter.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_errors"), static_cast<std::int64_t>(cases.size()));
    EXPECT_TRUE(logged("items: 5 of 5 rows failed — cursor held, will retry next pull")) << log_text();
    EXPECT_TRUE(logged("categories: 1 of 2 rows failed — cursor held")) << log_text();
    // Five items and one category make the 6 skipped rows; the pull as a whole still commits.
    EXPECT_TRUE(logged("Pull committed with 6 skipped row(s)")) << log_text();
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories WHERE id = 'cat-fine'"), 1);
    EXPECT_EQ(cursor("items"), kEpoch);
    EXPECT_EQ(cursor("categories"), kEpoch);

    // Mended, the row lands, its dead letter goes and the cursor moves.
    ASSERT_TRUE(pool().execute_batch("DROP TRIGGER items_statement_ran"));
    // The page carries just the mended row. The dead letters of the other items do not hold the
    // cursor, because it is decided by the rows of the page at hand.
    ASSERT_TRUE(pull(page({{"items", {item("no-created", std::nullopt)}}}, "ts-2")));
    EXPECT_EQ(letter("items", "no-created").attempts, -1);
    EXPECT_EQ(cursor("items"), "ts-2");
}

// A page's rows are held to the business selected when the page is applied,
// whichever business the page before was held to: rows the precheck leaves
// to their arm (customers here) are refused in the page's transaction.
TEST_F(PullFixture, EachPageHoldsItsRowsToTheBusinessSelectedWhenItIsApplied) {
    test::Seed(pool()).business({.id = "biz-2", .name = "Two"});
    auto customer = [](const std::string& id, const std::string& business) {
        return json{{"id", id},
                    {"business_id", business},
                    {"name", "Guest " + id},
                    {"created_at", "2030-01-01T00:00:00Z"},
                    {"updated_at", "2030-01-01T00:00:00Z"}};
    };
    // Each round has one row that must land and one that must be refused, so a check that let
    // everything through or nothing through would fail.
    struct Round {
        std::string selected;
        std::string own;      // lands
        std::string foreign;  // refused
        std::string other;    // the foreign row's business
    };
    // In the first round biz-1 is selected, cu-1 lands and cu-2 of biz-2 is refused. In the second
    // biz-2 is selected, cu-4 lands and cu-3 of biz-1 is refused. A business remembered from the
    // first round would turn the second one round.
    const std::vector<Round> rounds = {{"biz-1", "cu-1", "cu-2", "biz-2"}, {"biz-2", "cu-4", "cu-3", "biz-1"}};
    int n = 0;
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.selected);
        // The selection changes between two pulls of the same running server, so it has to be read
        // anew for each page.
        runtime::cloud_state_set(pool(), runtime::keys::kSelectedBusinessId, r.selected);
        const json foreign = customer(r.foreign, r.other);
        ASSERT_TRUE(pull(page({{"customers", {customer(r.own, r.selected), foreign}}}, "ts-" + std::to_string(++n))));
        EXPECT_EQ(text("SELECT business_id FROM customers WHERE id = ?", r.own), r.selected);
        EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE id = '" + r.foreign + "'"), 0);
        EXPECT_EQ(text("SELECT error FROM sync_errors WHERE direction = 'pull' AND entity_id = ?", r.foreign),
                  "upsert customers id=" + r.foreign + ": the row belongs to business " + r.other +
                      ", not to this till's business " + r.selected + " | payload=" + foreign.dump());
    }
}

// Traced for the last case: the earlier pull leaves 1 attempt and the first broken row makes it 2.
// The whole row then applies and clears it, since it was there before this page. The two broken
// rows that follow start a new one and bring it to 1, then 2. With no earlier failure, broken then
// whole ends at 1, because the page's own dead letter is not cleared.
TEST_F(PullFixture, ARefusedRowAndAnAppliedOneOfTheSameIdKeepTheDeadLetterAsOnePassWould) {
    json broken = item("dup", std::nullopt, "Broken");
    broken.erase("created_at");
    const json whole = item("dup", std::nullopt, "Whole");
    struct Case {
        bool earlier_letter;  // the row failed on a pull before
        std::vector<json> rows;
        std::int64_t attempts;  // -1: no dead letter
    };
    // As if the rows were tried in order: an applied row clears a dead
    // letter kept before this page (a refused row after it starts a new one),
    // never one its own page keeps, which goes on counting toward quarantine.
    const std::vector<Case> cases = {
        {false, {whole, broken}, 1},
        {false, {broken, whole}, 1},
        {true, {whole, broken}, 1},
        {true, {broken, whole}, -1},
        {true, {broken, whole, broken, broken}, 2},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(++round);
        // The dead letters are removed between cases but the item stays. From the second case on
        // the whole row meets an equal copy of itself, which still counts as applied and clears a
        // dead letter as it should.
        ASSERT_TRUE(pool().execute("DELETE FROM sync_errors"));
        if (c.earlier_letter) {
            ASSERT_TRUE(pull(page({{"items", {broken}}}, "ts-before-" + std::to_string(round))));
            ASSERT_EQ(letter("items", "dup").attempts, 1);
        }
        ASSERT_TRUE(pull(page({{"items", c.rows}}, "ts-" + std::to_string(round))));
        EXPECT_EQ(letter("items", "dup").attempts, c.attempts);
        EXPECT_EQ(text("SELECT name FROM items WHERE id = ?", "dup"), "Whole");
        EXPECT_EQ(cursor("items"), kEpoch);  // one of the page's rows failed
    }
}

TEST_F(PullFixture, APageOfManyRefusedRowsKeepsEveryDeadLetterAndIsQuarantinedInTime) {
    // More rows than one short transaction of dead letters takes.
    json rows = json::array();
    // The rows lack their creation time and are refused before the write. With 700 of them, a
    // batch that was lost or stored twice would change the counts below.
    for (int i = 0; i < 700; ++i) {
        json row = item("bulk-" + std::to_string(i), std::nullopt);
        row.erase("created_at");
        rows.push_back(row);
    }
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(pull(page({{"items", rows}}, "ts-" + std::to_string(round))));
        // All 700 must stand at exactly this round's number, so no row may miss a round or be
        // counted twice in one, even when the dead letters are written in several transactions.
        EXPECT_EQ(count("SELECT COUNT(*) FROM sync_errors WHERE attempts = " + std::to_string(round)), 700);
        EXPECT_EQ(count("SELECT COUNT(*) FROM sync_errors WHERE quarantined = 1"), round == 5 ? 700 : 0);
        EXPECT_EQ(cursor("items"), round == 5 ? "ts-5" : kEpoch);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
}

// A page of many failing rows writes one line for its type, with the count
// and the first ids, whatever the number of rows: the rows' values (an
// address, a phone number) stay in their dead letters, the per-row lines are
// debug lines, and rows applied as nothing because their id is another
// business's row here are counted in the same line.
TEST_F(PullFixture, APageOfFailingRowsWritesOneSummaryLinePerTypeAndNoRowValues) {
    test::Seed(pool()).business({.id = "biz-2", .name = "Two"});
    // These rows are dated 2000 and the pulled ones 2030, so the pulled rows would win by time.
    // That leaves the other business as the one reason they are not applied.
    for (const char* id : {"theirs-1", "theirs-2", "theirs-3"}) {
        ASSERT_TRUE(pool().execute(
            "INSERT INTO items (id, business_id, name, updated_at) VALUES (?, 'biz-2', 'Their tea', '2000-01-01')",
            id));
    }
    ASSERT_TRUE(pool().execute(
        "INSERT INTO customers (id, business_id, name, updated_at) VALUES ('cust-b', 'biz-2', 'Them', '2000-01-01')"));
    const json their_customer = {{"id", "cust-b"},
                                 {"business_id", "biz-1"},
                                 {"name", "Us"},
                                 {"created_at", "2030-01-01T00:00:00Z"},
                                 {"updated_at", "2030-01-01T00:00:00Z"}};
    // An address and a phone number, as a row may carry them.
    const std::string kDescription = "Flat 4, 12 Baker Street, call +91 98765 43210";
    // The page adds up to 200 nameless items, 100 orphans, 3 rows whose ids the other business
    // holds and 1 sound row: 304 in all, of which 300 fail. The numbers expected below follow from
    // this.
    json rows = json::array();
    for (int i = 0; i < 200; ++i) {  // refused before the write: no name
        json row = item("bad-" + std::to_string(i), std::nullopt);
        row.erase("name");
        row["description"] = kDescription;
        rows.push_back(row);
    }
    for (int i = 0; i < 100; ++i) {  // failing in the write: no such category
        json row = item("orphan-" + std::to_string(i), "no-such-cat");
        row["description"] = kDescription;
        rows.push_back(row);
    }
    for (const char* id : {"theirs-1", "theirs-2", "theirs-3"}) rows.push_back(item(id, std::nullopt, "Our tea"));
    rows.push_back(item("fine", std::nullopt));

    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        // A new capture for each round keeps the counts to the lines of one pull.
        log::Capture capture;
        ASSERT_TRUE(pull(page({{"items", rows}, {"customers", {their_customer}}}, "ts-" + std::to_string(round))));
        std::vector<std::string> summaries;
        std::size_t loud = 0;
        std::size_t per_row = 0;
        for (const auto& line : capture.lines()) {
            EXPECT_EQ(line.message.find("Baker Street"), std::string::npos) << line.message;
            EXPECT_EQ(line.message.find("98765"), std::string::npos) << line.message;
            // The per-row lines are not left out but written at debug level: 200 refused and 100
            // orphaned rows give 300 of them. The three foreign rows did not fail and add none.
            if (line.level == log::Level::debug && line.message.starts_with("pull: skipping items row")) ++per_row;
            // From here on the loop looks at warnings and errors alone, the lines whose number
            // must not depend on the size of the page.
            if (line.level < log::Level::warn) continue;
            ++loud;
            if (line.message.starts_with("pull items:")) summaries.push_back(line.message);
            // Every arm's rows are counted alike: here the customers'.
            if (line.message.starts_with("pull customers:")) {
                EXPECT_EQ(line.message,
                          "pull customers: 1 of 1 row(s) left unapplied: their ids belong to a row of another "
                          "business here (first ids: cust-b)");
            }
        }
        EXPECT_EQ(capture.count("pull customers:"), 1u);
        EXPECT_EQ(per_row, 300u);
        // The page's warnings do not grow with its rows.
        EXPECT_LE(loud, 4u);
        ASSERT_EQ(summaries.size(), 1u);
        const std::string& line = summaries[0];
        // Five ids are written and the rest are cut to "...", and one error text stands for all
        // the failures. Together these bound the length of the line whatever the number of rows.
        EXPECT_NE(line.find("300 of 304 row(s) failed and are kept as dead letters (first ids: bad-0, bad-1, bad-2, "
                            "bad-3, bad-4, ...; first error: upsert items id=bad-0: "),
                  std::string::npos)
            << line;
        // Three ids are below the bound, so they are listed in full with no dots after them.
        EXPECT_NE(line.find("3 of 304 row(s) left unapplied: their ids belong to a row of another business here "
                            "(first ids: theirs-1, theirs-2, theirs-3)"),
                  std::string::npos)
            << line;
        // The rows refused before the write are quarantined at their fifth
        // failure; a missing parent never is. That makes the line an error.
        const bool fifth = round == 5;
        // The comparison works both ways: the phrase must be there in the fifth round and must be
        // missing in the first four. It counts 200 and not 300, because the orphans fail for the
        // fifth time too but are not quarantined.
        EXPECT_EQ(line.find("200 of them quarantined after 5 attempts (first ids: bad-0, bad-1, bad-2, bad-3, bad-4, "
                            "...)") != std::string::npos,
                  fifth)
            << line;
        for (const auto& l : capture.lines()) {
            if (l.message.starts_with("pull items:")) {
                EXPECT_EQ(l.level, fifth ? log::Level::error : log::Level::warn);
            } else if (l.message.find("quarantined") != std::string::npos) {
                // Each row's quarantine is a debug line; the sync log's count is info.
                EXPECT_LE(l.level, log::Level::info) << l.message;
            }
        }
    }
    // The rows themselves are in the dead letters, for the retry.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_errors WHERE payload LIKE '%Baker Street%'"), 300);
    EXPECT_EQ(text("SELECT business_id || '|' || name FROM items WHERE id = ?", "theirs-2"), "biz-2|Their tea");
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE id = 'fine'"), 1);
    EXPECT_EQ(text("SELECT business_id || '|' || name FROM customers WHERE id = ?", "cust-b"), "biz-2|Them");
}

// The summary counts each row by what its merge did: a row whose id another
// business holds here is left unapplied (never counted as applied), an older
// row is applied as unchanged; the foreign rows are found by the merge's own
// answer, also on a till that has no business selected.
TEST_F(PullFixture, TheSummaryCountsForeignRowsAsUnappliedByTheMergesOwnAnswer) {
    test::Seed(pool()).business({.id = "biz-2", .name = "Two"});
    for (const char* id : {"theirs-1", "theirs-2"}) {
        ASSERT_TRUE(pool().execute(
            "INSERT INTO items (id, business_id, name, updated_at) VALUES (?, 'biz-2', 'Their tea', '2000-01-01')",
            id));
    }
    // The two local rows lie on either side of the pulled rows' date in 2030: the one of 2000 is
    // overwritten and the one of 2040 stays as it is.
    ASSERT_TRUE(pool().execute(
        "INSERT INTO items (id, business_id, name, updated_at) VALUES ('ours-old', 'biz-1', 'Tea', '2000-01-01'), "
        "('ours-new', 'biz-1', 'Tea', '2040-01-01')"));
    const json rows = json::array({item("new-1", std::nullopt), item("new-2", std::nullopt),
                                   item("ours-old", std::nullopt, "Newer tea"),
                                   item("ours-new", std::nullopt, "Older tea"), item("theirs-1", std::nullopt, "Ours"),
                                   item("theirs-2", std::nullopt, "Ours"), item("orphan", "no-such-cat")});
    // Runs one pull and gives back the single summary line for the items. It uses EXPECT and not
    // ASSERT, because a fatal check returns without a value and cannot stand in a function that
    // returns one.
    const auto summary = [&](const json& body) {
        log::Capture capture;
        EXPECT_TRUE(pull(body));
        std::vector<std::string> lines;
        for (const auto& line : capture.lines()) {
            if (line.message.starts_with("pull items:")) lines.push_back(line.message);
        }
        EXPECT_EQ(lines.size(), 1u);
        // If the count was wrong there may be no line at all. The empty text lets the test go on
        // and fail at the text checks instead of reading past the end.
        return lines.empty() ? std::string() : lines.front();
    };

    const std::string line = summary(page({{"items", rows}}));
    EXPECT_NE(line.find("1 of 7 row(s) failed and are kept as dead letters (first ids: orphan; "), std::string::npos)
        << line;
    EXPECT_NE(line.find("2 of 7 row(s) left unapplied: their ids belong to a row of another business here (first "
                        "ids: theirs-1, theirs-2)"),
              std::string::npos)
        << line;
    // The seven rows come out as 1 failed, 2 unapplied and 4 applied. The applied ones are new-1
    // and new-2 as new, ours-old as updated and ours-new as unchanged.
    EXPECT_NE(line.find("; 4 of 7 row(s) applied (2 new, 1 updated, 1 unchanged)"), std::string::npos) << line;
    EXPECT_EQ(text("SELECT name FROM items WHERE id = ?", "ours-old"), "Newer tea");
    EXPECT_EQ(text("SELECT name FROM items WHERE id = ?", "ours-new"), "Tea");
    EXPECT_EQ(text("SELECT business_id || '|' || name FROM items WHERE id = ?", "theirs-1"), "biz-2|Their tea");

    // With no business selected the rows are taken under the business they
    // name, and the other business's rows are still left unapplied.
    ASSERT_TRUE(pool().execute("DELETE FROM cloud_sync_state WHERE key = ?", runtime::keys::kSelectedBusinessId));
    // The row is now dated 2031 and still changes nothing, so what protects the other business's
    // row is not its time.
    const std::string unselected = summary(
        page({{"items", json::array({item("theirs-1", std::nullopt, "Ours", "2031-01-01T00:00:00Z"),
                                     item("orphan", "no-such-cat")})}},
             "2030-03-01T00:00:00Z"));
    EXPECT_NE(unselected.find("1 of 2 row(s) left unapplied: their ids belong to a row of another business here "
                              "(first ids: theirs-1)"),
              std::string::npos)
        << unselected;
    // With one row failed and one left unapplied, the line drops its "applied" part and does not
    // report zeros.
    EXPECT_EQ(unselected.find("applied ("), std::string::npos) << unselected;
    EXPECT_EQ(text("SELECT business_id || '|' || name FROM items WHERE id = ?", "theirs-1"), "biz-2|Their tea");
}

TEST_F(PullFixture, RowsWithoutAStringIdAreRefusedAndSecretsNeverReachDeadLetters) {
    // The key is written in capitals. The row is refused because its id is looked for under the
    // exact key, yet its dead letter is kept under x1, so it can still be found by its own id.
    json by_upper = {{"ID", "x1"}, {"business_id", "biz-1"}, {"name", "A"}, {"created_at", "t"}, {"updated_at", "t"}};
    // A numeric id counts as no id. The row also carries a token, whose value must not be stored
    // in the dead letter.
    json numeric = {{"id", 7}, {"business_id", "biz-1"}, {"name", "B"}, {"api_token", "s3cret-value"}};
    // An override has no id of its own; it is known by its item and outlet, so one without an
    // outlet cannot be merged.
    json override_row = {{"item_id", "i"}, {"is_active", true}};  // no outlet_id
    ASSERT_TRUE(pull(page({{"categories", {by_upper, numeric}}, {"item_outlets", {override_row}}})));
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 0);
    EXPECT_EQ(letter("categories", "x1").attempts, 1);
    EXPECT_EQ(letter("categories", "<no id>").attempts, 1);
    EXPECT_EQ(letter("item_outlets", "<no id>").attempts, 1);
    // Both columns are searched because the row's values could reach the table through the error
    // text as well as through the payload.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_errors WHERE payload LIKE '%s3cret%' OR error LIKE '%s3cret%'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_errors WHERE payload LIKE '%[redacted]%'"), 1);
}

// Both times are brought to whole milliseconds and the incoming row wins only if it is later. A
// difference of 0.4 ms counts as equal and the local row stays, while 1 ms is enough.
// 09:30:00-00:01 means 09:31:00 UTC, a minute later, so it wins. If either time cannot be read,
// the local row stays.
TEST_F(PullFixture, TheNewerUpdatedAtWinsAtMillisecondPrecision) {
    struct Case {
        const char* local;
        const char* incoming;
        bool changes;
    };
    const std::vector<Case> cases = {
        {"2030-01-15 09:30:00", "2030-01-15T09:30:00Z", false},
        {"2030-01-15 09:30:00", "2030-01-15T09:30:00.0004Z", false},
        {"2030-01-15 09:30:00", "2030-01-15T09:30:00.001Z", true},
        {"2030-01-15 09:30:00", "2030-01-15T09:30:00-00:01", true},
        {"2030-01-15 09:30:00", "2030-01-15T09:29:59Z", false},
        {"", "2031-01-01T00:00:00Z", false},
        {"2030-01-15 09:30:00", "not a time", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.local) + " vs " + c.incoming);
        // Each case gets an id of its own, so the row left by one case cannot decide the next.
        const std::string id = "cat-" + std::to_string(++n);
        ASSERT_TRUE(
            pool().execute("INSERT INTO categories (id, business_id, name, updated_at) VALUES (?, 'biz-1', "
                           "'Local', ?)",
                           id, std::string(c.local)));
        json row = category(id, c.incoming);
        row["name"] = "Cloud";
        ASSERT_TRUE(pull(page({{"categories", {row}}})));
        EXPECT_EQ(text("SELECT name FROM categories WHERE id = ?", id), c.changes ? "Cloud" : "Local");
        EXPECT_EQ(letter("categories", id).attempts, -1);  // a refused update is no failure
    }
}

TEST_F(PullFixture, CatalogueRowsAreStoredByTheValueRules) {
    // Three items start with both flags set and an update time earlier than the pulled one. They
    // are then sent with the flags absent, null, and false for one of them, to show that the merge
    // treats these three differently.
    ASSERT_TRUE(
        pool().execute("INSERT INTO items (id, business_id, name, allow_oversell, count_at_close, updated_at) "
                       "VALUES ('keep', 'biz-1', 'K', 1, 1, '2030-01-01 00:00:00'), "
                       "('clear', 'biz-1', 'C', 1, 1, '2030-01-01 00:00:00'), "
                       "('zero', 'biz-1', 'Z', 1, 1, '2030-01-01 00:00:00')"));
    json cat = category("cat-1");
    // A number is not taken for a flag: the 0 is ignored and the category is stored as active, its
    // default.
    cat["active"] = 0;  // only true or false count
    json plain = item("plain", "cat-1");
    // A fraction form is not taken as a whole number, even 3.0. What is stored instead depends on
    // the table: NULL for an item's order, 0 for a variant's.
    plain["display_order"] = 3.0;
    // A price sent as text is not converted; it is stored as 0 and not as 12.5.
    plain["base_price"] = "12.5";
    const std::string later = "2030-06-01T00:00:00Z";
    // Neither flag is named in this row, so both keep the local value of 1 although the name
    // changes.
    json keep = item("keep", std::nullopt, "K2", later);
    json clear = item("clear", std::nullopt, "C2", later);
    // A null is an explicit value, unlike an absent key. It clears the oversell flag to NULL,
    // while the count flag goes to 0.
    clear["allow_oversell"] = nullptr;
    clear["count_at_close"] = nullptr;
    json zero = item("zero", std::nullopt, "Z2", later);
    zero["allow_oversell"] = false;
    json variant = {{"id", "v-1"},
                    {"business_id", "biz-1"},
                    {"item_id", "plain"},
                    {"name", "Large"},
                    {"display_order", 3.0},
                    {"created_at", "t"},
                    {"updated_at", "2030-01-01T00:00:00Z"}};
    json wide = variant;
    wide["id"] = "v-2";
    // The value is 2^32 + 2, so keeping its low 32 bits leaves 2. It is a true integer, unlike the
    // 3.0 above, and so it is read and not replaced by a default.
    wide["display_order"] = 4294967298LL;  // low 32 bits: 2
    auto addon = [](const std::string& id, json price) {
        return json{{"id", id},
                    {"business_id", "biz-1"},
                    {"item_id", "plain"},
                    {"name", "Cheese"},
                    {"price", price},
                    {"created_at", "t"},
                    {"updated_at", "2030-01-01T00:00:00Z"}};
    };
    // The modifier is sent with no times at all and is still accepted. It is stored with a NULL
    // update time, which matters for the later change to it below.
    json modifier = {{"id", "m-1"}, {"business_id", "biz-1"}, {"name", "Spicy"}};
    // An empty outlet stands for all outlets and is matched with a local row whose outlet is NULL.
    // The date is sent with a time of day and stored as the bare day.
    json stock_any = {{"id", "st-cloud"},
                      {"business_id", "biz-1"},
                      {"outlet_id", ""},
                      {"item_id", "plain"},
                      {"date", "2030-01-15T00:00:00Z"},
                      {"in_stock", false},
                      {"created_at", "t"},
                      {"updated_at", "2030-01-16T00:00:00Z"}};
    json stock_outlet = stock_any;
    stock_outlet["id"] = "st-outlet";
    stock_outlet["outlet_id"] = "out-1";
    json supplier = {
        {"id", "sup-1"}, {"business_id", "biz-1"}, {"name", "Milk Co"}, {"created_at", "t"}, {"updated_at", "t"}};
    // The outlet here does not exist on the till, as in the override below, but the two tables
    // differ: the link is kept and the override fails.
    json link = {{"id", "is-1"},           {"business_id", "biz-1"},     {"item_id", "plain"},
                 {"supplier_id", "sup-1"}, {"outlet_id", "gone-outlet"}, {"cost_price", 9},
                 {"created_at", "t"},      {"updated_at", "t"}};
    json bad_override = {{"item_id", "plain"},
                         {"outlet_id", "gone-outlet"},
                         {"is_active", false},
                         {"created_at", "t"},
                         {"updated_at", "t"}};
    // The copy differs in its outlet and price, so the two overrides show that the unknown outlet
    // alone makes the first one fail.
    json good_override = bad_override;
    good_override["outlet_id"] = "out-1";
    good_override["price_override"] = 30;
    ASSERT_TRUE(pull(page({{"categories", {cat}},
                           {"items", {plain, keep, clear, zero}},
                           {"item_variants", {variant, wide}},
                           {"item_addons", {addon("a-int", 45), addon("a-real", 45.0), addon("a-text", "45")}},
                           {"item_modifiers", {modifier}},
                           {"item_outlets", {bad_override, good_override}},
                           {"suppliers", {supplier}},
                           {"item_stock", {stock_outlet}},
                           {"item_suppliers", {link}}})));
    EXPECT_EQ(whole("SELECT active FROM categories WHERE id = ?", "cat-1"), 1);
    EXPECT_EQ(text("SELECT tax_category FROM items WHERE id = ?", "plain"), "Food");
    EXPECT_EQ(text("SELECT unit FROM items WHERE id = ?", "plain"), "pcs");
    EXPECT_EQ(number("SELECT increment FROM items WHERE id = ?", "plain"), 1);
    EXPECT_EQ(number("SELECT mrp FROM items WHERE id = ?", "plain"), std::nullopt);
    EXPECT_EQ(whole("SELECT display_order FROM items WHERE id = ?", "plain"), std::nullopt);
    EXPECT_EQ(number("SELECT base_price FROM items WHERE id = ?", "plain"), 0);
    EXPECT_EQ(whole("SELECT allow_oversell FROM items WHERE id = ?", "keep"), 1);
    EXPECT_EQ(whole("SELECT count_at_close FROM items WHERE id = ?", "keep"), 1);
    EXPECT_EQ(text("SELECT name FROM items WHERE id = ?", "keep"), "K2");
    EXPECT_EQ(whole("SELECT allow_oversell FROM items WHERE id = ?", "clear"), std::nullopt);
    EXPECT_EQ(whole("SELECT count_at_close FROM items WHERE id = ?", "clear"), 0);
    EXPECT_EQ(whole("SELECT allow_oversell FROM items WHERE id = ?", "zero"), 0);
    EXPECT_EQ(whole("SELECT display_order FROM item_variants WHERE id = ?", "v-1"), 0);
    EXPECT_EQ(whole("SELECT display_order FROM item_variants WHERE id = ?", "v-2"), 2);
    EXPECT_EQ(number("SELECT price FROM item_addons WHERE id = ?", "a-int"), 45);
    EXPECT_EQ(number("SELECT price FROM item_addons WHERE id = ?", "a-real"), 45);
    EXPECT_EQ(number("SELECT price FROM item_addons WHERE id = ?", "a-text"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_modifiers WHERE id = 'm-1' AND updated_at IS NULL"), 1);
    // An override for an outlet the till does not have is a missing parent;
    // an item-supplier link for one is kept.
    EXPECT_EQ(letter("item_outlets", "<no id>").attempts, 1);
    EXPECT_EQ(number("SELECT price_override FROM item_outlets WHERE item_id = ? AND outlet_id = 'out-1'", "plain"), 30);
    EXPECT_EQ(number("SELECT cost_price FROM item_suppliers WHERE id = ?", "is-1"), 9);
    EXPECT_EQ(text("SELECT date FROM item_stock WHERE id = ?", "st-outlet"), "2030-01-15");

    // The every-outlet row of an item and date is merged by that key, whatever
    // its id; the outlet's row of the same day is another row.
    ASSERT_TRUE(
        pool().execute("INSERT OR IGNORE INTO item_stock (id, business_id, outlet_id, item_id, date, "
                       "in_stock, updated_at) VALUES ('st-local', 'biz-1', NULL, 'plain', '2030-01-15', 1, "
                       "'2030-01-01 00:00:00')"));
    // The update names another item. The merge takes the new name but leaves the variant with the
    // item it was first stored under.
    json moved = variant;
    moved["item_id"] = "keep";
    moved["name"] = "Larger";
    moved["updated_at"] = "2030-02-01T00:00:00Z";
    // The local modifier has no update time, so even a row of 2031 does not count as newer and the
    // name stays as it was.
    json modifier_later = modifier;
    modifier_later["name"] = "Mild";
    modifier_later["updated_at"] = "2031-01-01T00:00:00Z";
    ASSERT_TRUE(
        pull(page({{"item_stock", {stock_any}}, {"item_variants", {moved}}, {"item_modifiers", {modifier_later}}})));
    // The two rows are the local one for all outlets and the one for out-1. The pulled row changed
    // the first in place, under its local id, and its own id was not added.
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_stock WHERE item_id = 'plain'"), 2);
    EXPECT_EQ(whole("SELECT in_stock FROM item_stock WHERE id = ?", "st-local"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_stock WHERE id = 'st-cloud'"), 0);
    EXPECT_EQ(text("SELECT item_id FROM item_variants WHERE id = ?", "v-1"), "plain");
    EXPECT_EQ(text("SELECT name FROM item_variants WHERE id = ?", "v-1"), "Larger");
    EXPECT_EQ(text("SELECT name FROM item_modifiers WHERE id = ?", "m-1"), "Spicy");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);
}

TEST_F(PullFixture, AFailedCursorWriteUndoesTheWholePull) {
    ASSERT_TRUE(pool().execute_batch(
        "CREATE TRIGGER refuse_cursor BEFORE UPDATE ON entity_sync_state BEGIN SELECT RAISE(ABORT, 'cursor store "
        "refused'); END"));
    // A supplier with a name over the bound fails (and is dead-lettered) in
    // the page's transaction before the categories' cursor write is refused;
    // a supplier without its name is refused, and its failure kept, before
    // the page's transaction opens.
    json bad_supplier = {{"id", "sup-x"}, {"business_id", "biz-1"}, {"created_at", "t"}, {"updated_at", "t"}};
    // The two suppliers fail at different points: the first for its missing name, before the
    // page's transaction, and the second for a name one byte over the bound, inside it. The
    // difference decides which dead letter outlives the rollback.
    json long_supplier = bad_supplier;
    long_supplier["id"] = "sup-long";
    long_supplier["name"] = std::string(sync::cloud_rows::kMaxTextBytes + 1, 'n');
    auto r = pull(page({{"suppliers", {bad_supplier, long_supplier}}, {"categories", {category("cat-1")}}}));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("cursor store refused"), std::string::npos) << r.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 0);
    // The log still reports both failures, because its lines are not undone with the transaction.
    EXPECT_TRUE(logged("suppliers: 2 of 2 rows failed")) << log_text();
    // This dead letter was written inside the transaction and went with it, while the other had
    // been stored before it opened and stays with its one attempt. The category is undone along
    // with its cursor.
    EXPECT_EQ(letter("suppliers", "sup-long").attempts, -1);
    EXPECT_EQ(letter("suppliers", "sup-x").attempts, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_errors"), 1);
    EXPECT_FALSE(runtime::cloud_state_get(pool(), runtime::keys::kLastPullAt));
}

TEST_F(PullFixture, ASecondPullWaitsAndUsesTheCursorsTheFirstCommitted) {
    // The two promises fix the order of events: one tells the test that the first request has
    // reached the cloud, the other lets the cloud answer it.
    std::promise<void> first_arrived;
    std::promise<void> release_first;
    auto released = release_first.get_future().share();
    std::atomic<int> in_flight{0};
    std::atomic<int> most_in_flight{0};
    std::atomic<int> calls{0};
    cloud_.on("POST", kPath, [&](const FakeRequest&) {
        const int now = ++in_flight;
        int seen = most_in_flight.load();
        // Raises the recorded maximum without a lock. When the exchange fails, the value seen is
        // loaded again, so the loop ends once the maximum is at least as high as this thread's
        // count.
        while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
        }
        const int call = ++calls;
        // The first call alone is held back. A promise can be fulfilled once, so setting it again
        // on the second call would throw.
        if (call == 1) {
            first_arrived.set_value();
            released.wait();
        }
        // The count drops before the reply is sent. If it dropped afterwards, the next request
        // could arrive first and be taken for an overlap.
        --in_flight;
        return FakeResponse::json(200, page({{"categories", {category("cat-" + std::to_string(call))}}},
                                            "ts-" + std::to_string(call)));
    });
    std::expected<void, std::string> first;
    std::thread a([&] { first = sync::pull::pull_cycle(state()); });
    // The second pull is started only when the first is known to be waiting for its reply, so the
    // first is certain to be the one ahead.
    first_arrived.get_future().wait();
    std::expected<void, std::string> second;
    std::thread b([&] { second = sync::pull::pull_cycle(state()); });
    // The second thread may or may not have reached the lock by now. The checks hold in both
    // cases: it must not ask before the first pull has committed, so its request carries ts-1.
    release_first.set_value();
    a.join();
    b.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(most_in_flight.load(), 1);
    auto sent = cloud_.requests_to(kPath);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].json()["cursors"]["categories"], "ts-1");
    EXPECT_EQ(cursor("categories"), "ts-2");
}

TEST_F(PullFixture, ALinesMissingOrderIsFetchedWhileNothingHoldsTheWriter) {
    // Whether the writer could be had while the cloud was being asked. A
    // background write lets go of it within moments; a pull that held it
    // would hold it until this reply is sent, so the bounded try would fail.
    std::atomic<int> asked{0};
    std::atomic<bool> writer_free{false};
    // This runs while the pull is waiting for the reply, which is the very moment the test asks
    // about: whether another thread could write to the database during the fetch.
    cloud_.on("GET", "/api/v1/orders/o-remote", [&](const FakeRequest&) {
        ++asked;
        auto& writer = pool().writer_lock();
        if (writer.try_lock_for(std::chrono::seconds(2))) {
            // The lock is given back before the reply goes out, because the pull needs the writer
            // for its own work after that.
            writer.unlock();
            writer_free = true;
        }
        return FakeResponse::json(200, sales_order("o-remote"));
    });
    // A 404 is a clear answer that the order does not exist. It is not an error in fetching it,
    // and the checks below depend on that difference.
    cloud_.on("GET", "/api/v1/orders/o-gone", [](const FakeRequest&) { return FakeResponse::text(404, "none"); });

    ASSERT_TRUE(pull(page({{"order_items", {order_line("l-remote", "o-remote"), order_line("l-gone", "o-gone")}}})));
    EXPECT_EQ(asked.load(), 1);
    EXPECT_TRUE(writer_free.load());
    // The fetched order and its line landed; the line whose order the cloud
    // has not either was skipped without holding the cursor.
    EXPECT_EQ(text("SELECT o.order_number FROM order_items l JOIN orders o ON o.id = l.order_id WHERE l.id = ?",
                   "l-remote"),
              "N-o-remote");
    EXPECT_EQ(count("SELECT COUNT(*) FROM order_items WHERE id = 'l-gone'"), 0);
    // The line without an order leaves no dead letter and does not hold the cursor, so it is not
    // tried again by the next pull on that account.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_errors"), 0);
    EXPECT_EQ(cursor("order_items"), "2030-02-01T00:00:00Z");
}

TEST_F(PullFixture, ALineWhoseOrderCannotBeFetchedIsKeptAndHoldsTheCursor) {
    struct Case {
        const char* name;
        const char* token;  // empty: the owner's token of the fixture
        FakeResponse reply;
        const char* failure;
    };
    const std::string device_token = test::mint_device_token("biz-1", 0, 4102444800);
    // The reply of the third case is there to be noticed: if the order were asked for with a
    // device token, the error would speak of a 500 and not of the token. The second case takes as
    // long as the client's own time limit, since the cloud does not answer.
    const Case cases[] = {
        {"the cloud fails", "", FakeResponse::text(500, "boom"), "Cloud returned 500 Internal Server Error"},
        {"the cloud does not answer in time", "", FakeResponse::hang(), "Timeout was reached"},
        {"a device token may not ask", device_token.c_str(), FakeResponse::text(500, "never asked"),
         "not available to a device token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this reset the second case would find two attempts on the line instead of one.
        ASSERT_TRUE(
            pool().execute_batch("DELETE FROM order_items; DELETE FROM orders; DELETE FROM sync_errors; "
                                 "UPDATE entity_sync_state SET last_synced_at = '1970-01-01T00:00:00Z'"));
        // An empty token text is told by its first character and replaced with the owner's token,
        // so the third case must not pass its token on to the ones before it.
        ASSERT_TRUE(
            device::store_cloud_token(state(), *c.token != 0 ? std::string(c.token) : std::string("owner-token")));
        cloud_.on("GET", "/api/v1/orders/o-away", [reply = c.reply](const FakeRequest&) { return reply; });
        ASSERT_TRUE(pull(page({{"order_items", {order_line("l-away", "o-away")}}})));
        EXPECT_EQ(count("SELECT COUNT(*) FROM order_items"), 0);
        EXPECT_EQ(cursor("order_items"), kEpoch);
        EXPECT_EQ(letter("order_items", "l-away").attempts, 1);
        // A failed fetch counts as an ordinary failure from the first attempt, with the cursor
        // held. It is not taken for a missing order, which would drop the line.
        EXPECT_EQ(letter("order_items", "l-away").quarantined, 0);
        const auto error = text("SELECT error FROM sync_errors WHERE entity_id = ?", "l-away");
        ASSERT_TRUE(error);
        EXPECT_NE(error->find("could not fetch its order o-away from the cloud"), std::string::npos) << *error;
        EXPECT_NE(error->find(c.failure), std::string::npos) << *error;
        EXPECT_TRUE(logged("order_items: 1 of 1 rows failed — cursor held")) << log_text();
    }

    // An order that can never be had does not hold the cursor for good: the
    // usual quarantine takes the line after its fifth failure.
    for (int round = 2; round <= 5; ++round) {
        SCOPED_TRACE(round);
        // The last case left the device token stored and one attempt on the line, so these rounds
        // go on from there: 2, 3, 4 and, at 5, the quarantine that lets the cursor reach ts-5.
        ASSERT_TRUE(pull(page({{"order_items", {order_line("l-away", "o-away")}}}, "ts-" + std::to_string(round))));
        EXPECT_EQ(letter("order_items", "l-away").attempts, round);
        EXPECT_EQ(letter("order_items", "l-away").quarantined, round == 5 ? 1 : 0);
        EXPECT_EQ(cursor("order_items"), round == 5 ? "ts-5" : kEpoch);
    }

    // Once the order can be had, the line lands and its dead letter goes.
    ASSERT_TRUE(device::store_cloud_token(state(), "owner-token"));
    cloud_.on("GET", "/api/v1/orders/o-away",
              [](const FakeRequest&) { return FakeResponse::json(200, sales_order("o-away")); });
    ASSERT_TRUE(pull(page({{"order_items", {order_line("l-away", "o-away")}}}, "ts-6")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM order_items WHERE id = 'l-away' AND order_id = 'o-away'"), 1);
    EXPECT_EQ(letter("order_items", "l-away").attempts, -1);
    EXPECT_EQ(cursor("order_items"), "ts-6");
}

TEST_F(PullFixture, AnOrderThePageCarriesIsNeverAskedFor) {
    struct Case {
        const char* name;
        json order;
        bool lands;  // the order, and so its line
    };
    // In both cases the page itself carries the order, so there is nothing to fetch even when that
    // order then fails to land.
    const Case cases[] = {
        {"the order lands first", sales_order("o-page"), true},
        // Its bill is not held here: the order fails, and the line with it
        // (held for the next pull, not dropped).
        {"the order does not land", sales_order("o-page", {{"bill_id", "b-none"}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            pool().execute_batch("DELETE FROM order_items; DELETE FROM orders; DELETE FROM sync_errors; "
                                 "UPDATE entity_sync_state SET last_synced_at = '1970-01-01T00:00:00Z'"));
        // The recorded requests are cleared so that the check below covers this pull alone.
        cloud_.clear_requests();
        ASSERT_TRUE(pull(page({{"orders", {c.order}}, {"order_items", {order_line("l-page", "o-page")}}})));
        for (const auto& request : cloud_.requests()) {
            EXPECT_FALSE(request.target.starts_with("/api/v1/orders/")) << request.target;
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM order_items WHERE id = 'l-page' AND order_id = 'o-page'"),
                  c.lands ? 1 : 0);
        EXPECT_EQ(cursor("order_items"), c.lands ? "2030-02-01T00:00:00Z" : kEpoch);
        // When the order fails, its line gets a dead letter and holds its cursor. The next pull
        // brings the line again, by when the order may have landed.
        EXPECT_EQ(letter("order_items", "l-page").attempts, c.lands ? -1 : 1);
    }
}

TEST_F(PullFixture, StoppingWhileOrdersAreFetchedEndsThePullBeforeItWrites) {
    std::atomic<bool> stopping{false};
    // The stop comes while the first order is being served, so it falls between two fetches. The
    // flag is atomic because it is set on the cloud's side and read by the pull.
    cloud_.on("GET", "/api/v1/orders/o-a", [&](const FakeRequest&) {
        stopping = true;
        return FakeResponse::json(200, sales_order("o-a"));
    });
    // The second order could be had without trouble, so the absence of a request for it shows that
    // the pull had stopped.
    cloud_.on("GET", "/api/v1/orders/o-b",
              [](const FakeRequest&) { return FakeResponse::json(200, sales_order("o-b")); });
    // The page is set up without the usual helper, because that helper gives no way to pass a
    // control. The category needs no fetched order and would be the first thing to land if the
    // pull went on to write.
    answer(page(
        {{"categories", {category("cat-1")}}, {"order_items", {order_line("l-a", "o-a"), order_line("l-b", "o-b")}}}));
    sync::pull::PullControl control;
    control.cancelled = [&] { return stopping.load(); };
    auto r = sync::pull::pull_cycle(state(), control);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Pull cancelled: the server is stopping");
    EXPECT_EQ(cloud_.requests_to("/api/v1/orders/o-a").size(), 1u);
    EXPECT_TRUE(cloud_.requests_to("/api/v1/orders/o-b").empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 0);
    EXPECT_EQ(cursor("categories"), kEpoch);
}

// The same set-up with the sync worker switched on, for tests of the way a pull is started and not
// of the pull itself.
class PullWorkerFixture : public PullFixture {
protected:
    PullWorkerFixture() : PullFixture(ServerOptions{true}) {}
};

TEST_F(PullWorkerFixture, AManualSyncRunsThePull) {
    answer(page({{"categories", {category("cat-w")}}}, "ts-worker"));
    // The trigger returns without waiting for the pull, so everything after it has to be waited
    // for.
    ASSERT_FALSE(sync::trigger_sync(state()));
    ASSERT_TRUE(test::wait_until([&] { return cursor("categories") == "ts-worker"; }, std::chrono::seconds(30)))
        << log_text();
    // The log line needs a wait of its own: the new cursor can be seen as soon as the transaction
    // commits, which may be a moment before the line is written.
    ASSERT_TRUE(test::wait_until([&] { return logged("Pull complete"); }, std::chrono::seconds(30))) << log_text();
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories WHERE id = 'cat-w'"), 1);
}

// These checks need neither server nor database: they give text to the decoder and compare the
// text the encoder makes. The reply is accepted in two forms, an object with named fields or a
// list with the same fields by position.
TEST(PullStateRecords, ReplyReadingRulesAndTheRequestForm) {
    struct Case {
        const char* body;
        const char* error;  // empty: the reply reads
    };
    // In the list form the third element, the errors, may be left out, but a fourth is refused. An
    // unknown key in the object form is ignored, and a row that is the number 1 still reads here,
    // so the decoder does not check what the rows are.
    const std::vector<Case> cases = {
        {R"({"entities":{},"server_timestamp":"t"})", ""},
        {R"({"entities":{"items":[]},"server_timestamp":"t","other":1})", ""},
        {R"([{"items":[1]},"t"])", ""},
        {R"([{},"t",{"bills":"x"}])", ""},
        {R"([{},"t",{},4])", "with 3 elements"},
        {R"([{}])", "with 3 elements"},
        {R"("text")", "expected struct SyncPullStateResponse"},
        {R"({"entities":{},"entities":{},"server_timestamp":"t"})", "duplicate field `entities`"},
        {R"({"entities":{"items":[],"items":[]},"server_timestamp":"t"})", "duplicate field `items`"},
        {R"({"entities":{},"server_timestamp":5})", "server_timestamp"},
        {R"({"server_timestamp":"t"})", "missing field `entities`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = sync::pull::decode_pull_state_response(c.body);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        }
    }
    // The list form must fill the same fields as the object form, so the code that reads a page
    // need not know which one was sent.
    auto read = sync::pull::decode_pull_state_response(R"([{"items":[{"id":"a"}]},"ts",{"bills":"x"}])");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->server_timestamp, "ts");
    ASSERT_TRUE(read->rows_of("items"));
    EXPECT_EQ(read->rows_of("items")->size(), 1u);
    EXPECT_EQ(read->entity_errors.at("bills"), "x");
    // With no outlet the key is still written, with null. The two exact texts also fix the order
    // of the keys, cursors first.
    EXPECT_EQ(sync::pull::encode_pull_state_request({}), R"({"cursors":{},"outlet_id":null})");
    EXPECT_EQ(sync::pull::encode_pull_state_request({{{"items", "c1"}}, std::string("out-1")}),
              R"({"cursors":{"items":"c1"},"outlet_id":"out-1"})");
}

// A till polling the menu keeps the encoded list between requests; a pulled
// change of an item must still show in its next poll.
TEST_F(PullFixture, APulledItemChangeShowsInTheKeptMenu) {
    ASSERT_TRUE(pull(page({{"categories", {category("cat-1")}}, {"items", {item("item-1", "cat-1")}}})));
    auto till = test::client_as(server_);
    auto before = till.get("/api/v1/items");
    ASSERT_EQ(before.status, 200) << before.body;
    ASSERT_EQ(json::parse(before.body)[0]["name"], "Tea");
    const auto tag = before.header("etag");
    ASSERT_TRUE(tag.has_value());
    // Before the pull the old tag must give 304. That proves the list is being reused, so the 200
    // further down can only come from the pulled change.
    ASSERT_EQ(till.get("/api/v1/items", {{"If-None-Match", *tag}}).status, 304u);

    // The item is dated March 2030, later than the default of the first page. With the default
    // date the merge would leave the old name and the test would say nothing about the kept list.
    ASSERT_TRUE(
        pull(page({{"items", {item("item-1", "cat-1", "Chai", "2030-03-01T00:00:00Z")}}}, "2030-03-01T00:00:01Z")));
    auto after = till.get("/api/v1/items", {{"If-None-Match", *tag}});
    ASSERT_EQ(after.status, 200u) << after.body;
    EXPECT_EQ(json::parse(after.body)[0]["name"], "Chai");
    EXPECT_NE(after.header("etag"), tag);
}

}  // namespace
}  // namespace plivon
