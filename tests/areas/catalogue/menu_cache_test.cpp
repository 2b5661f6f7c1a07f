// The kept menu list: the same bytes as the plain listing, entity tags and
// 304s, gzip on request, and every kind of write that must show in it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/catalogue/menu_cache.hpp"
#include "areas/catalogue/records.hpp"
#include "areas/catalogue/service.hpp"
#include "areas/catalogue/store.hpp"
#include "catalogue_fixture.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "http/query_reader.hpp"
#include "json/writer.hpp"
#include "outbox/cloud_merge.hpp"
#include "support/builders.hpp"
#include "support/gzip.hpp"
#include "support/held_connections.hpp"
#include "support/http_client.hpp"
#include "support/statement_log.hpp"

namespace plivon::catalogue_test {
namespace {

class MenuCache : public CatalogueFixture {
protected:
    void SetUp() override {
        CatalogueFixture::SetUp();
        catalogue::clear_menu_cache();
        catalogue::set_menu_cache_budget(std::size_t{64} << 20);
        seed_menu();
    }
    void TearDown() override {
        catalogue::clear_menu_cache();
        catalogue::set_menu_cache_budget(std::size_t{64} << 20);
        CatalogueFixture::TearDown();
    }

    // Items with variants, add-ons, an override, texts that need escaping,
    // a raw material, a category, and counted, held and finished stock.
    void seed_menu() {
        hot_ = make_category("Hot");
        tea_ = make_item(R"(Masala \"Tea\" \\ चाय)", 20.5,
                         R"(,"category_id":")" + hot_ + R"(","description":"a,\"in_stock\":true","item_code":"T-1")");
        cake_ = make_item("Cake", 50);
        vada_ = make_item("Vada", 15, R"(,"display_order":3)");
        make_item("Flour", 5, R"(,"is_raw_material":true)");
        make_variant(tea_, "Large", R"(,"price_modifier":10.25)");
        ASSERT_EQ(post("/items/" + tea_ + "/addons", R"({"name":"Sugar","price":2})").status, 200);
        ASSERT_EQ(put("/items/" + tea_ + "/outlets/out-1", R"({"is_active":true,"price_override":25})").status, 204);
        run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, updated_at) "
            "VALUES ('l1', 'biz-1', 'out-1', ?, 5, '2025-03-01T08:00:00Z')",
            cake_);
        run("INSERT INTO orders (id, business_id, outlet_id, order_number, status, business_date) "
            "VALUES ('o1', 'biz-1', 'out-1', '1', 'open', '2025-03-01')");
        run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity) "
            "VALUES ('oi1', 'biz-1', 'o1', ?, 'Cake', 2)",
            cake_);
        run("INSERT INTO item_stock (id, business_id, outlet_id, item_id, date, in_stock) "
            "VALUES ('s1', 'biz-1', NULL, ?, '2025-02-20', 0)",
            vada_);
    }

    // The listing as the service encodes it without the cache.
    std::string plain(const std::string& query, const access::Claims& caller) {
        auto params = http::read_query<catalogue::ItemListParams>(query.starts_with('?') ? query.substr(1) : query);
        EXPECT_TRUE(params.has_value());
        auto list = catalogue::list_items(*server_->state(), caller, *params);
        EXPECT_TRUE(list.has_value());
        return list ? json::to_json(list->items) : std::string();
    }
    static access::Claims at(std::optional<std::string> outlet, std::string business = "biz-1") {
        access::Claims c;
        c.business_id = std::move(business);
        c.outlet_id = std::move(outlet);
        return c;
    }
    test::HttpResponse menu(const std::string& query = "", const test::HeaderList& headers = {}) {
        return http().get("/api/v1/items" + query, headers);
    }
    std::size_t builds() { return catalogue::menu_cache_stats().builds; }

    std::string hot_, tea_, cake_, vada_;
};

TEST_F(MenuCache, KeptRepliesAreTheBytesOfThePlainListing) {
    const std::string queries[] = {"",
                                   "?include_raw=true",
                                   "?raw_only=true",
                                   "?category_id=" + hot_,
                                   "?search=tea",
                                   "?search=%25",
                                   "?sort_by=name_desc",
                                   "?sort_by=display_order_desc&include_raw=false"};
    for (const std::string& q : queries) {
        const std::string expected = plain(q, at("out-1"));
        auto first = menu(q);
        ASSERT_EQ(first.status, 200) << q << " " << first.body;
        EXPECT_EQ(first.body, expected) << q;
        const std::size_t built = builds();
        auto second = menu(q);
        EXPECT_EQ(second.body, expected) << q;
        EXPECT_EQ(builds(), built) << q << ": the second reply was read again";
        EXPECT_EQ(second.header("etag"), first.header("etag")) << q;
    }
    // Each query is its own entry: the filters gave different lists.
    EXPECT_EQ(catalogue::menu_cache_stats().entries, std::size(queries));
    // The stock fields are in the reply (the cache did not freeze them away).
    auto list = menu("?sort_by=name").json();
    EXPECT_EQ(list[0]["name"], "Cake");
    EXPECT_EQ(list[0]["held"], 2.0);
    EXPECT_EQ(list[2]["stock_reason"], "manual");
}

TEST_F(MenuCache, EachOutletAndBusinessHasItsOwnMenu) {
    run("INSERT INTO items (id, business_id, name, base_price) VALUES ('x-item', 'biz-2', 'Other tea', 7)");
    const std::pair<test::Caller, access::Claims> callers[] = {
        {{}, at("out-1")},
        {{.outlet = std::string("out-2")}, at("out-2")},
        {{.outlet = std::nullopt}, at(std::nullopt)},
        {{.business = "biz-2", .outlet = std::string("out-x")}, at("out-x", "biz-2")},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& [caller, claims] : callers) {
            as(caller);
            auto r = menu();
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.body, plain("", claims)) << claims.business_id << " " << claims.outlet_id.value_or("-");
        }
    }
    as(test::Caller{});
    EXPECT_EQ(menu().json()[1]["base_price"], 25.0);  // out-1's override
    as(test::Caller{.outlet = std::string("out-2")});
    EXPECT_EQ(menu().json()[1]["base_price"], 20.5);
    as(test::Caller{.business = "biz-2", .outlet = std::string("out-x")});
    EXPECT_EQ(menu().json().size(), 1u);
}

TEST_F(MenuCache, EntityTagsAnswerNotModifiedAndGzipHasItsOwnTag) {
    auto full = menu();
    ASSERT_EQ(full.status, 200);
    const auto etag = full.header("etag");
    ASSERT_TRUE(etag.has_value());
    EXPECT_EQ(etag->front(), '"');
    EXPECT_EQ(full.header("vary"), "Accept-Encoding");
    EXPECT_FALSE(full.header("content-encoding").has_value());

    struct Case {
        test::HeaderList headers;
        unsigned status;
        bool gzipped;
    };
    const std::string gz = etag->substr(0, etag->size() - 1) + "-gz\"";
    const Case cases[] = {
        {{{"If-None-Match", *etag}}, 304, false},
        {{{"If-None-Match", "W/" + *etag}}, 304, false},
        {{{"If-None-Match", "\"other\", " + *etag}}, 304, false},
        {{{"If-None-Match", "*"}}, 304, false},
        {{{"If-None-Match", "\"other\""}}, 200, false},
        {{{"Accept-Encoding", "gzip, deflate"}}, 200, true},
        {{{"Accept-Encoding", "br;q=1, *;q=0.5"}}, 200, true},
        {{{"Accept-Encoding", "gzip;q=0, *"}}, 200, false},
        {{{"Accept-Encoding", "br"}}, 200, false},
        {{{"Accept-Encoding", "identity"}}, 200, false},
        // The identity tag does not validate the gzip form, nor the other way.
        {{{"Accept-Encoding", "gzip"}, {"If-None-Match", *etag}}, 200, true},
        {{{"Accept-Encoding", "gzip"}, {"If-None-Match", gz}}, 304, true},
        {{{"If-None-Match", gz}}, 200, false},
    };
    for (const Case& c : cases) {
        const std::string label = c.headers.front().first + ": " + c.headers.front().second;
        auto r = menu("", c.headers);
        ASSERT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.header("etag"), c.gzipped ? gz : *etag) << label;
        EXPECT_EQ(r.header("vary"), "Accept-Encoding") << label;
        if (c.status == 304) {
            EXPECT_TRUE(r.body.empty()) << label;
            continue;
        }
        if (c.gzipped) {
            EXPECT_EQ(r.header("content-encoding"), "gzip") << label;
            EXPECT_LT(r.body.size(), full.body.size()) << label;
            EXPECT_EQ(test::inflate_gzip(r.body), full.body) << label;
        } else {
            EXPECT_FALSE(r.header("content-encoding").has_value()) << label;
            EXPECT_EQ(r.body, full.body) << label;
        }
    }

    // The paged form has its own tags and codings too.
    auto page = menu("?limit=2");
    ASSERT_EQ(page.status, 200);
    ASSERT_TRUE(page.header("etag").has_value());
    EXPECT_NE(page.header("etag"), etag);
    EXPECT_EQ(menu("?limit=2", {{"If-None-Match", *page.header("etag")}}).status, 304u);
    auto page_gz = menu("?limit=2", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(page_gz.header("content-encoding"), "gzip");
    EXPECT_EQ(test::inflate_gzip(page_gz.body), page.body);
}

// Every write the reply is made of must show in the next reply, whichever
// path made it; a stale menu is worse than a slow one.
TEST_F(MenuCache, EveryKindOfWriteShowsInTheNextReply) {
    using Write = std::function<void()>;
    const auto pulled_override = [this] {
        auto r = db::run_in_transaction(server_->pool(), [&](db::Connection& conn) {
            return catalogue::merge_cloud_override(conn, catalogue::OverrideTable::item_outlets,
                                                   {.parent_id = cake_,
                                                    .outlet_id = "out-1",
                                                    .is_active = true,
                                                    .price_override = 44.5,
                                                    .created_at = "2030-01-01T00:00:00.000Z",
                                                    .updated_at = "2030-01-01T00:00:00.000Z"},
                                                   outbox::MergeMode::newer);
        });
        ASSERT_TRUE(r.has_value()) << r.error().text();
    };
    const std::pair<std::string, Write> writes[] = {
        {"item update", [&] { ASSERT_EQ(put("/items/" + cake_, R"({"name":"Plum cake"})").status, 200); }},
        {"item create", [&] { make_item("Bun", 10); }},
        {"item delete", [&] { ASSERT_EQ(del("/items/" + vada_).status, 204); }},
        {"variant create", [&] { make_variant(cake_, "Slice"); }},
        {"variant default",
         [&] {
             const std::string v = make_variant(cake_, "Whole");
             ASSERT_EQ(put("/items/" + cake_ + "/variants/" + v + "/default", "").status, 200);
         }},
        {"add-on create",
         [&] { ASSERT_EQ(post("/items/" + cake_ + "/addons", R"({"name":"Cream","price":3})").status, 200); }},
        {"outlet override",
         [&] { ASSERT_EQ(put("/items/" + cake_ + "/outlets/out-1", R"({"is_active":false})").status, 204); }},
        {"override removed", [&] { ASSERT_EQ(del("/items/" + tea_ + "/outlets/out-1").status, 204); }},
        {"availability",
         [&] { ASSERT_EQ(put("/items/" + cake_ + "/availability", R"({"in_stock":false})").status, 200); }},
        {"stock movement", [&] { run("UPDATE inventory_levels SET current_quantity = 1 WHERE id = 'l1'"); }},
        {"order line",
         [&] {
             run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity) "
                 "VALUES ('oi9', 'biz-1', 'o1', ?, 'Cake', 1)",
                 cake_);
         }},
        {"pulled override", pulled_override},
        {"direct row write", [&] { run("UPDATE item_addons SET price = 9 WHERE item_id = ?", tea_); }},
    };
    for (const auto& [name, write] : writes) {
        auto before = menu();
        ASSERT_EQ(before.status, 200) << name;
        ASSERT_EQ(menu().body, before.body) << name;  // kept
        write();
        if (HasFatalFailure()) return;
        auto after = menu();
        ASSERT_EQ(after.status, 200) << name;
        EXPECT_NE(after.body, before.body) << name;
        EXPECT_NE(after.header("etag"), before.header("etag")) << name;
        EXPECT_EQ(after.body, plain("", at("out-1"))) << name;
        // A till holding the old tag gets the new menu.
        EXPECT_EQ(menu("", {{"If-None-Match", *before.header("etag")}}).status, 200u) << name;
    }

    // A category write leaves the items' bytes but still drops what was kept.
    menu();
    const std::size_t built = builds();
    ASSERT_EQ(put("/categories/" + hot_, R"({"name":"Warm"})").status, 200);
    menu();
    EXPECT_EQ(builds(), built + 1);
}

TEST_F(MenuCache, ByteBudgetKeepsOnlyWhatFits) {
    const std::string one = menu().body;
    ASSERT_FALSE(one.empty());
    // Room for about one menu: the older entries make way.
    catalogue::set_menu_cache_budget(one.size() * 2 + 1024);
    const std::string queries[] = {"?sort_by=name", "?sort_by=name_desc", "?include_raw=true", ""};
    for (int round = 0; round < 2; ++round) {
        for (const std::string& q : queries) {
            auto r = menu(q);
            ASSERT_EQ(r.status, 200);
            EXPECT_EQ(r.body, plain(q, at("out-1"))) << q;
            const auto stats = catalogue::menu_cache_stats();
            EXPECT_LE(stats.entries, 2u);
            EXPECT_LE(stats.bytes, one.size() * 2 + 1024 + one.size() * 2);
        }
    }
}

TEST_F(MenuCache, ConcurrentTillsShareOneRead) {
    constexpr int kTills = 12;
    std::vector<std::string> bodies(kTills);
    std::vector<std::thread> tills;
    const std::string token = owner_token();
    tills.reserve(kTills);
    for (int i = 0; i < kTills; ++i) {
        tills.emplace_back([&, i] {
            test::HttpClient client(server_->port());
            client.set_bearer(token);
            for (int n = 0; n < 5; ++n) {
                auto r = client.get("/api/v1/items", {{"Accept-Encoding", i % 2 ? "gzip" : "identity"}});
                if (r.status != 200) return;
                bodies[i] = i % 2 ? test::inflate_gzip(r.body) : r.body;
            }
        });
    }
    for (auto& t : tills) t.join();
    const std::string expected = plain("", at("out-1"));
    for (int i = 0; i < kTills; ++i) EXPECT_EQ(bodies[i], expected) << "till " << i;
    // At most one read per request allowed to encode at once.
    EXPECT_LE(builds(), 2u);
}

// A till polling an unchanged menu borrows no connection: the menu's and
// the stock's versions and the business date are kept in memory between the
// commits that change them. With every connection of the pool lent out, the
// kept reply and its 304s still come at once.
TEST_F(MenuCache, AnUnchangedMenuIsAnsweredWithoutAConnection) {
    const auto plain_reply = menu();
    ASSERT_EQ(plain_reply.status, 200);
    const auto packed = menu("", {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(packed.status, 200);
    const std::string token = owner_token();
    const auto ask = [&](const test::HeaderList& headers) {
        test::HttpClient till(server_->port());
        till.set_bearer(token);
        return till.get("/api/v1/items", headers);
    };
    const std::vector<std::pair<std::string, test::HeaderList>> asks = {
        {"the 304", {{"If-None-Match", *plain_reply.header("etag")}}},
        {"the gzip 304", {{"Accept-Encoding", "gzip"}, {"If-None-Match", *packed.header("etag")}}},
        {"the kept reply", {}},
    };
    test::HeldConnections held(server_->pool());
    for (const auto& [what, headers] : asks) {
        const auto reply = held.answered([&, &headers = headers] { return ask(headers); });
        ASSERT_TRUE(reply) << what << " waited for a connection";
        EXPECT_EQ(reply->status, what == "the kept reply" ? 200u : 304u) << what;
        if (what == "the kept reply") {
            EXPECT_EQ(reply->body, plain_reply.body);
        }
    }
}

// The menu's version is kept by its own row: a commit of that row alone is
// seen by the next look-up and the next reply, and a commit of any other
// table leaves it kept.
TEST_F(MenuCache, TheKeptMenuVersionFollowsItsRow) {
    db::DbPool& pool = server_->pool();
    const auto read = [&]() -> std::optional<catalogue::store::MenuVersion> {
        auto conn = pool.acquire();
        EXPECT_TRUE(conn.has_value());
        if (!conn) return std::nullopt;
        auto version = catalogue::store::kept_menu_version(pool, conn->get());
        EXPECT_TRUE(version && *version);
        return version ? *version : std::nullopt;
    };
    const auto first = read();
    ASSERT_TRUE(first);
    ASSERT_TRUE(catalogue::store::kept_menu_version_now(pool)) << "not kept";
    EXPECT_EQ(catalogue::store::kept_menu_version_now(pool)->version, first->version);

    run("INSERT INTO app_settings (key, value) VALUES ('unrelated', 'x')");
    EXPECT_TRUE(catalogue::store::kept_menu_version_now(pool)) << "a commit of another table dropped it";

    run("UPDATE menu_version SET version = version + 5 WHERE id = 1");
    EXPECT_FALSE(catalogue::store::kept_menu_version_now(pool)) << "it outlived a commit of its row";
    const auto second = read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->version, first->version + 5);
    EXPECT_EQ(catalogue::store::kept_menu_version_now(pool)->version, second->version);

    // A till's menu follows it: the next request reads the catalogue part
    // again (under the new version) instead of answering the old reply.
    const std::string body = menu().body;
    ASSERT_EQ(menu().body, body);
    const std::size_t built = builds();
    run("UPDATE menu_version SET version = version + 1 WHERE id = 1");
    EXPECT_EQ(menu().body, body);
    EXPECT_EQ(builds(), built + 1) << "the reply kept under the old version answered";
}

// After a commit the first request reads what it changed on one
// connection, borrowed once (whichever of the versions, the business date,
// the stock list and the catalogue part it replaced), and keeps it: the next
// request borrows none. A commit of a table none of it is read from leaves
// the kept reply answering from memory.
TEST_F(MenuCache, TheFirstRequestAfterACommitBorrowsOneConnection) {
    const auto list = [&]() -> std::pair<std::string, std::uint64_t> {
        const std::uint64_t before = db::borrows_on_this_thread();
        auto reply = catalogue::cached_item_list(*server_->state(), at("out-1"), {}, false);
        const std::uint64_t borrowed = db::borrows_on_this_thread() - before;
        EXPECT_TRUE(reply.has_value());
        return {reply && reply->identity ? *reply->identity : std::string(), borrowed};
    };
    struct Case {
        std::string commit;
        std::function<void()> write;
        std::uint64_t borrows;
    };
    const Case cases[] = {
        {"an order line (the stock)",
         [&] {
             run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity) "
                 "VALUES ('oi5', 'biz-1', 'o1', ?, 'Cake', 1)",
                 cake_);
         },
         1},
        {"an item's price (the menu and the stock)",
         [&] { run("UPDATE items SET base_price = 21 WHERE id = ?", tea_); }, 1},
        {"an add-on's price (the menu)", [&] { run("UPDATE item_addons SET price = 3 WHERE item_id = ?", tea_); }, 1},
        {"the outlet's zone (the business date)",
         [&] { run("UPDATE outlets SET timezone = 'Asia/Dubai' WHERE id = 'out-1'"); }, 1},
        {"the business's zone setting (the business date)",
         [&] {
             run("INSERT INTO settings (id, business_id, key, value) VALUES ('st-tz', 'biz-1', 'timezone', "
                 "'\"Asia/Tokyo\"')");
         },
         1},
        {"a table the menu is not made of",
         [&] { run("INSERT INTO app_settings (key, value) VALUES ('unrelated', 'x')"); }, 0},
    };
    list();
    for (const Case& c : cases) {
        ASSERT_EQ(list().second, 0u) << c.commit << ": the reply before it was not kept";
        c.write();
        if (HasFatalFailure()) return;
        const auto [body, borrows] = list();
        EXPECT_EQ(borrows, c.borrows) << c.commit;
        EXPECT_EQ(body, plain("", at("out-1"))) << c.commit;
        EXPECT_EQ(list().second, 0u) << c.commit << ": what it read was not kept";
    }
}

// The menu's stock part is kept between the writes and the moments that
// change it: statements of a till polling an unchanged menu, by what they
// read.
class MenuStock : public MenuCache {
protected:
    void SetUp() override {
        // Before the server opens its connections, so all of them are traced.
        log_ = &test::StatementLog::install();
        MenuCache::SetUp();
    }
    // Whether any statement recorded reads one of the tables an item's
    // availability or its catalogue part is made of.
    static std::string stock_or_menu_reads(const std::map<std::string, test::StatementFigures>& statements) {
        static const char* const kTables[] = {"inventory_levels", "item_stock",   "order_items",
                                              "held_order_items", "bills",        "item_ingredients",
                                              "FROM items",       "item_variants"};
        std::string found;
        for (const auto& [sql, figures] : statements) {
            for (const char* table : kTables) {
                if (sql.find(table) != std::string::npos) {
                    found += "\n" + sql;
                    break;
                }
            }
        }
        return found;
    }
    test::StatementLog* log_ = nullptr;
};

TEST_F(MenuStock, AnUnchangedMenuAndIts304ReadNoStockOrItemRows) {
    const auto plain_reply = menu();
    ASSERT_EQ(plain_reply.status, 200);
    const auto packed = menu("", {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(packed.status, 200);
    const auto tag = plain_reply.header("etag");
    ASSERT_TRUE(tag.has_value());

    log_->start();
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(menu().body, plain_reply.body);
        EXPECT_EQ(menu("", {{"If-None-Match", *tag}}).status, 304u);
        EXPECT_EQ(menu("", {{"Accept-Encoding", "gzip"}}).body, packed.body);
        EXPECT_EQ(menu("", {{"Accept-Encoding", "gzip"}, {"If-None-Match", *packed.header("etag")}}).status, 304u);
    }
    const auto statements = log_->stop();
    const std::string reads = stock_or_menu_reads(statements);
    EXPECT_TRUE(reads.empty()) << "statements of an unchanged menu that read its rows:" << reads;
    EXPECT_EQ(plain_reply.body, plain("", at("out-1")));

    // The trace does see what a changed menu reads.
    run("UPDATE items SET name = 'Plum Cake' WHERE id = ?", cake_);
    log_->start();
    EXPECT_EQ(menu().status, 200);
    EXPECT_FALSE(stock_or_menu_reads(log_->stop()).empty()) << "the trace saw nothing";
}

// Every write that changes what an item's stock fields say, and every
// moment of the clock that does, gives the next reply a new tag, and the
// reply stays the plain listing's bytes.
TEST_F(MenuStock, EveryChangeOfAvailabilityChangesTheTag) {
    const std::string bun = make_item("Bun", 10);
    const std::string idli = make_item("Idli", 30);
    run("UPDATE items SET daily_item = 1 WHERE id = ?", idli);
    run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, updated_at) "
        "VALUES ('l-bun', 'biz-1', 'out-1', ?, 10, '2025-03-01T08:00:00Z')",
        bun);
    // Finished today only: a daily item's mark holds on its own day.
    run("INSERT INTO item_stock (id, business_id, outlet_id, item_id, date, in_stock) "
        "VALUES ('s-idli', 'biz-1', 'out-1', ?, '2025-03-01', 0)",
        idli);
    // Held until 09:20; the open order o1 of the seed (2 cakes) goes on a
    // bill paid a moment ago, whose lines hold stock until it is deducted.
    run("INSERT INTO held_orders (id, business_id, outlet_id, customer_name, cart, held_at, keeps_stock_until) "
        "VALUES ('h-old', 'biz-1', 'out-1', 'x', '[]', '2025-03-01T09:10:00.000Z', '2025-03-01T09:20:00.000Z')");
    run("INSERT INTO held_order_items (held_order_id, item_id, quantity) VALUES ('h-old', ?, 3)", bun);
    run("INSERT INTO bills (id, business_id, outlet_id, bill_number, status, business_date, updated_at) "
        "VALUES ('b1', 'biz-1', 'out-1', 'B-1', 'paid', '2025-03-01', '2025-03-01T09:15:00Z')");
    run("UPDATE orders SET bill_id = 'b1', status = 'completed' WHERE id = 'o1'");

    using Change = std::function<void()>;
    const std::pair<std::string, Change> changes[] = {
        {"a level counted",
         [&] {
             auto r = put("/inventory/levels", R"({"item_id":")" + cake_ + R"(","current_quantity":7})");
             ASSERT_EQ(r.status, 200) << r.body;
         }},
        {"a manual mark",
         [&] { ASSERT_EQ(put("/items/" + tea_ + "/availability", R"({"in_stock":false})").status, 200); }},
        {"a held line",
         [&] {
             auto r = post("/held-orders",
                           R"({"id":"h-1","customer_name":"Table 4","cart":[{"id":")" + bun + R"(","quantity":2}]})");
             ASSERT_EQ(r.status, 201) << r.body;
         }},
        {"the held line released", [&] { ASSERT_EQ(post("/held-orders/h-1/release", "").status, 200); }},
        {"the paid bill's deduction",
         [&] {
             run("INSERT INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, "
                 "transaction_type, quantity_change, quantity_before, quantity_after, unit, reference_type, "
                 "reference_id, created_at) VALUES ('t-sale', 'biz-1', 'out-1', ?, 'Cake', 'sales_deduction', -2, 7, "
                 "5, 'pcs', 'bill', 'b1', '2025-03-01T09:15:05Z')",
                 cake_);
         }},
        {"a hold's keep running out", [&] { pin("2025-03-01T09:20:00.000Z"); }},
        {"the business day's turn for a daily item", [&] { pin("2025-03-02T06:00:00Z"); }},
    };
    for (const auto& [name, change] : changes) {
        auto before = menu();
        ASSERT_EQ(before.status, 200) << name;
        ASSERT_EQ(before.body, plain("", at("out-1"))) << name;
        const auto tag = before.header("etag");
        ASSERT_TRUE(tag.has_value()) << name;
        ASSERT_EQ(menu("", {{"If-None-Match", *tag}}).status, 304u) << name << ": not kept";
        change();
        if (HasFatalFailure()) return;
        auto after = menu();
        ASSERT_EQ(after.status, 200) << name;
        EXPECT_NE(after.header("etag"), tag) << name;
        EXPECT_NE(after.body, before.body) << name;
        EXPECT_EQ(after.body, plain("", at("out-1"))) << name;
        EXPECT_EQ(menu("", {{"If-None-Match", *tag}}).status, 200u) << name << ": the old tag still validated";
        auto packed = menu("", {{"Accept-Encoding", "gzip"}});
        EXPECT_EQ(test::inflate_gzip(packed.body), after.body) << name;
    }
    // What the last two moments changed, spelled out.
    const auto list = menu().json();
    for (const auto& item : list) {
        if (item["id"] == bun) {
            EXPECT_FALSE(item.contains("held")) << item.dump();
        }
        if (item["id"] == idli) {
            EXPECT_EQ(item["in_stock"], true) << item.dump();
        }
    }
}

}  // namespace
}  // namespace plivon::catalogue_test
