// The customer directory over the real server: create, search, replace and
// soft delete, their outbox rows, the phone guard and the business scope.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "areas/customers/records.hpp"
#include "areas/customers/service.hpp"
#include "areas/customers/store.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "outbox/cloud_merge.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::staff_test {
namespace {

using nlohmann::json;

constexpr const char* kNow = "2025-03-01T09:15:02.123456700+00:00";

class Customers : public ServerFixture {
protected:
    std::string create(const json& body) {
        auto r = post("/customers", body.dump());
        EXPECT_EQ(r.status, 201u) << r.body;
        return json::parse(r.body).value("id", "");
    }
    std::vector<std::string> names(const std::string& query) {
        auto r = get("/customers" + query);
        EXPECT_EQ(r.status, 200u) << query << " " << r.body;
        std::vector<std::string> out;
        for (const auto& c : json::parse(r.body)) out.push_back(c["name"]);
        return out;
    }
};

TEST_F(Customers, CreateStoresTheBodyAndQueuesAnUpsert) {
    auto r = post("/customers", R"({"name":"Asha","phone":"98450","email":"a@x.in","business_id":"biz-2"})");
    ASSERT_EQ(r.status, 201u) << r.body;
    const std::string id = json::parse(r.body)["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_EQ(r.body, R"({"id":")" + id +
                          R"(","business_id":"biz-1","name":"Asha","phone":"98450",)"
                          R"("email":"a@x.in","address":null,"created_at":")" +
                          kNow + R"(","updated_at":")" + kNow + R"("})");
    EXPECT_EQ(outbox("customer", id, "upsert"), 1);
    EXPECT_EQ(get("/customers/" + id).body, r.body);

    // Only the name is required; an empty phone stays an empty text.
    auto bare = post("/customers", R"({"name":"","phone":""})");
    EXPECT_EQ(bare.status, 201u);
    EXPECT_EQ(json::parse(bare.body)["phone"], "");
}

TEST_F(Customers, UnreadableBodiesStoreNothing) {
    EXPECT_EQ(post("/customers", R"({"phone":"1"})").status, 422u);
    EXPECT_EQ(post("/customers", R"({"name":5})").status, 422u);
    EXPECT_EQ(post("/customers", R"({"name":"a","name":"b"})").status, 422u);
    EXPECT_EQ(post("/customers", R"({"name":)").status, 400u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), 0);
    EXPECT_EQ(outbox_of("customer"), 0);
}

TEST_F(Customers, SearchByPhoneOrByPartOfNameOrPhone) {
    create({{"name", "alice"}, {"phone", "98450 11111"}});
    create({{"name", "Bob"}, {"phone", "70000"}});
    create({{"name", "Zed"}, {"phone", "98450"}});
    create({{"name", "Empty"}, {"phone", ""}});
    create({{"name", "NoPhone"}});
    create({{"name", "50% Off"}});
    const std::string gone = create({{"name", "Gone"}, {"phone", "98450"}});
    ASSERT_EQ(del("/customers/" + gone).status, 204u);
    run("INSERT INTO customers (id, business_id, name, phone) VALUES ('other', 'biz-2', 'Alien', '98450')");

    struct Case {
        const char* query;
        std::vector<std::string> names;
    } cases[] = {
        // Byte order: digits and upper case before lower case.
        {"", {"50% Off", "Bob", "Empty", "NoPhone", "Zed", "alice"}},
        {"?q=", {"50% Off", "Bob", "Empty", "NoPhone", "Zed", "alice"}},
        {"?q=ALI", {"alice"}},
        {"?q=9845", {"Zed", "alice"}},
        {"?q=b%25", {"Bob"}},  // '%' is a wildcard: b...anything
        {"?q=%25+O", {"50% Off"}},
        {"?phone=98450", {"Zed"}},
        {"?phone=98450&q=alice", {"Zed"}},
        {"?phone=", {"Empty"}},
        {"?phone=98450+11111", {"alice"}},
    };
    for (const auto& c : cases) EXPECT_EQ(names(c.query), c.names) << c.query;

    EXPECT_EQ(get("/customers?q=a&q=b").status, 400u);

    auto by_phone = get("/customers/phone/70000");
    EXPECT_EQ(by_phone.status, 200u);
    EXPECT_EQ(json::parse(by_phone.body)["name"], "Bob");
    EXPECT_EQ(get("/customers/phone/55555").status, 404u);
}

TEST_F(Customers, SearchReturnsAtMostFifty) {
    for (int i = 0; i < 55; ++i)
        run("INSERT INTO customers (id, business_id, name) VALUES (?, 'biz-1', ?)", "c" + std::to_string(i),
            "N" + std::to_string(100 + i));
    const auto list = names("");
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list.front(), "N100");
    EXPECT_EQ(list.back(), "N149");
}

// The search as it matched before it had a text index: LIKE over every live
// customer of the business, walked in name order.
std::vector<std::string> ids_matched_by_like(db::DbPool& pool, const std::string& q) {
    auto rows = pool.query_all<std::string>(
        "SELECT id FROM customers WHERE business_id = 'biz-1' AND deleted_at IS NULL "
        "AND (name LIKE ?1 OR phone LIKE ?1) ORDER BY name ASC, rowid ASC LIMIT 50",
        "%" + q + "%");
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().text());
    return rows ? *rows : std::vector<std::string>{};
}

class CustomerSearch : public Customers {
protected:
    std::vector<std::string> ids(const std::string& q) {
        std::string query;
        for (unsigned char ch : q) {
            if (std::isalnum(ch)) query += static_cast<char>(ch);
            else query += fmt::format("%{:02X}", ch);
        }
        auto r = get("/customers?q=" + query);
        EXPECT_EQ(r.status, 200u) << q << " " << r.body;
        std::vector<std::string> out;
        for (const auto& c : json::parse(r.body, nullptr, false)) out.push_back(c.value("id", ""));
        return out;
    }
    // Every query of the table against the match without the index.
    void expect_same_rows(const std::vector<std::string>& queries, const std::string& when) {
        for (const std::string& q : queries) {
            EXPECT_EQ(ids(q), ids_matched_by_like(server_->pool(), q)) << when << ": q=" << q;
        }
    }
};

TEST(TrigramQuery, EachRunOfThreeCharactersIsAPhrase) {
    struct Case {
        const char* q;
        std::optional<std::string> query;
    } cases[] = {
        {"abc", R"("abc")"},
        {"ab", std::nullopt},
        {"", std::nullopt},
        {"a%bc_d", std::nullopt},
        {"ash%987", R"("ash" "987")"},
        {"as_ha", std::nullopt},
        {"x\"yz", R"("x""yz")"},
        {"éé", std::nullopt},  // two characters in four bytes
        {"éèê", R"("éèê")"},
        {"a b", R"("a b")"},
        {"%%%abcd%%", R"("abcd")"},
        {"\xff\xfe\xfd", std::nullopt},  // not UTF-8
    };
    for (const Case& c : cases) EXPECT_EQ(customers::trigram_query(c.q), c.query) << c.q;
    EXPECT_EQ(customers::trigram_query(std::string("ab\0cd", 5)), std::nullopt);
}

// The text index gives the rows, and the order, of the plain match: names and
// phones of every kind, queries short and long, in any case, with wildcards,
// quotes and letters outside ASCII; and after every kind of write.
TEST_F(CustomerSearch, TheIndexGivesTheRowsOfThePlainMatch) {
    const std::vector<std::pair<std::string, std::string>> people = {
        {"Asha Rao", "9845011111"},
        {"asha rao", "98450 22222"},
        {"ASHA", ""},
        {"Élodie Dupont", "+33 612"},
        {"élodie", "0612"},
        {"Straße", "030"},
        {"STRASSE", "031"},
        {"गणेश कुमार", "9988776655"},
        {"गणेश", "99887"},
        {"50% Off", "5050"},
        {"a_b_c", "1_2_3"},
        {"Quote \"Q\" Ltd", "12\"3"},
        {"Rahul", "7000070000"},
        {"Rahul", "7000070001"},
        {"Rahul", "7000070002"},
        {"Zoë", "98450"},
        {"zoe", "98 450"},
        {"Ünal", "ÜNAL"},
        {"🙂 Smile", "🙂🙂🙂"},
        {"Kelvin K", "212A"},
        {"ab", "12"},
    };
    for (const auto& [name, phone] : people) {
        json body = {{"name", name}};
        if (!phone.empty()) body["phone"] = phone;
        create(body);
    }
    create({{"name", "NoPhone Asha"}});
    for (int i = 0; i < 60; ++i)
        create({{"name", fmt::format("Guest {:02}", i % 30)}, {"phone", "9000" + std::to_string(i)}});
    // Names that start a text in other cases, hold it further in, or stop
    // short of it, around the many that start it as it is written.
    for (const char* name : {"GUEST 01", "guest 02", "GuEsT 03", "gUEST", "A guest 04", "Aguest 05", "Gues",
                             "Guesthouse", "Guest", "Gue st 0", "guest 00", "Zz Guest 00"})
        create({{"name", name}});
    const std::string gone = create({{"name", "Asha Gone"}, {"phone", "98450"}});
    ASSERT_EQ(del("/customers/" + gone).status, 204u);
    run("INSERT INTO customers (id, business_id, name, phone) VALUES ('other', 'biz-2', 'Asha Elsewhere', '98450')");

    const std::vector<std::string> queries = {
        "a",        "as",      "ash",     "ASH",      "Asha",   "sha r",   "SHA R",   "asha rao",
        "élo",      "ÉLO",     "Élo",     "odie",     "DUPONT", "straß",   "STRAß",   "sse",
        "गणेश",      "णेश",      "कुमार",    "50%",      "%",      "_",       "%%",      "50% O",
        "a_b",      "_b_",     "1_2",     "\"Q\"",    "e \"Q",  "12\"",    "984",     "98450",
        "450 2",    "0612",    "70000",   "0000",     "rahul",  "RAHUL",   "hul",     "zoë",
        "ZOË",      "oe",      "98 4",    "ünal",     "ÜNAL",   "nal",     "🙂",      "🙂🙂",
        "🙂🙂🙂",   "Smile",   "212a",    "K",        "ab",     "abc",     "Guest",   "uest 0",
        "est 1",    "9000",    "st%1",    "g%t 2",    "a%h%o",  "zzz",     "Nophone", "asha elsewhere",
        "Gone",     "Guest 0", "guest 0", "GUEST",    "GuEsT",  "gUEST 0", "Gues",    "uest 0",
        "Guest 01", "A gue",   "guesth",  "Guest 00", "st 00",
    };
    expect_same_rows(queries, "as created");

    // Every kind of write follows into the index: a change through the
    // route, the cloud's snapshot and pull, a removal, a wipe's delete.
    const std::string rahul = ids("Rahul").front();
    ASSERT_EQ(put("/customers/" + rahul, R"({"name":"Rahul Verma","phone":"7000079999"})").status, 200u);
    auto written = db::run_in_transaction(
        server_->pool(), [&](db::Connection& conn) -> std::expected<void, db::DbError> {
            customers::CloudCustomer snap;
            snap.id = ids("Straße").front();
            snap.business_id = "biz-1";
            snap.name = "Strasse Neu";
            snap.phone = "0309";
            snap.created_at = "2025-01-01T00:00:00Z";
            snap.updated_at = "2025-01-01T00:00:00Z";
            if (auto r = customers::merge_cloud_customer(conn, snap, outbox::MergeMode::replace); !r)
                return std::unexpected(r.error());
            snap.id = "from-snapshot";
            snap.name = "Snapshot Sunita";
            snap.phone = "8111";
            if (auto r = customers::merge_cloud_customer(conn, snap, outbox::MergeMode::replace); !r)
                return std::unexpected(r.error());
            customers::CloudCustomer pulled = snap;
            pulled.id = ids("गणेश कुमार").front();
            pulled.name = "Pulled Prakash";
            pulled.phone = "8222";
            pulled.updated_at = "2030-01-01T00:00:00Z";
            if (auto r = customers::merge_cloud_customer(conn, pulled, outbox::MergeMode::newer); !r)
                return std::unexpected(r.error());
            return {};
        });
    ASSERT_TRUE(written.has_value()) << written.error().text();
    ASSERT_EQ(del("/customers/" + ids("Zoë").front()).status, 204u);
    run("DELETE FROM customers WHERE name = 'zoe'");
    const std::vector<std::string> after = {"Rahul", "Verma",  "79999", "Straße", "Strasse", "Neu",     "0309",
                                            "030",   "Sunita", "8111",  "गणेश",    "कुमार",    "Prakash", "8222",
                                            "Zoë",   "zoe",    "oe",    "98 4",   "984",     "Guest"};
    expect_same_rows(after, "after the writes");
    EXPECT_EQ(ids("Sunita").size(), 1u);
    EXPECT_EQ(ids("Prakash").size(), 1u);
    EXPECT_TRUE(ids("कुमार").empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers_search"), count("SELECT COUNT(*) FROM customers"));
}

// A search by the start of names reads about as many rows as it answers
// with, however many customers the text starts (and however many other names
// sort before them): the pages read on the connection stay level as the
// matches grow fourfold.
TEST_F(CustomerSearch, ASearchByTheStartOfNamesReadsAboutWhatItAnswers) {
    const auto add = [&](int from, int to) {
        auto written = db::run_in_transaction(
            server_->pool(), [&](db::Connection& conn) -> std::expected<void, db::DbError> {
                for (int n = from; n < to; ++n) {
                    for (int guest : {1, 3}) {
                        if (auto r = conn.execute(
                                "INSERT INTO customers (id, business_id, name, phone) VALUES (?, 'biz-1', ?, ?)",
                                fmt::format("c-{}-{}", guest, n), fmt::format("Guest {}-{}", guest, n),
                                fmt::format("9{:02}{:07}", guest, n));
                            !r)
                            return std::unexpected(r.error());
                    }
                }
                return {};
            });
        ASSERT_TRUE(written.has_value()) << written.error().text();
    };
    const auto pages_of_search = [&] {
        auto conn = server_->pool().acquire();
        EXPECT_TRUE(conn.has_value());
        if (!conn) return 0;
        const auto pages = [&] {
            int hit = 0;
            int miss = 0;
            int high = 0;
            sqlite3_db_status((*conn)->raw(), SQLITE_DBSTATUS_CACHE_HIT, &hit, &high, 0);
            sqlite3_db_status((*conn)->raw(), SQLITE_DBSTATUS_CACHE_MISS, &miss, &high, 0);
            return hit + miss;
        };
        const int before = pages();
        customers::CustomerSearchParams params;
        params.q = "Guest 3-";
        auto found = customers::search_customers(conn->get(), "biz-1", params);
        EXPECT_TRUE(found.has_value());
        EXPECT_EQ(found ? found->size() : 0u, 50u);
        return pages() - before;
    };
    add(0, 1000);
    const int at_1000 = pages_of_search();
    add(1000, 4000);
    const int at_4000 = pages_of_search();
    EXPECT_LT(at_4000, at_1000 * 5 / 4 + 20) << "pages read for 1,000 matches: " << at_1000;
    EXPECT_EQ(ids("Guest 3-"), ids_matched_by_like(server_->pool(), "Guest 3-"));
}

// The scan of the names a text starts, which walks the name index by hand
// (jumping from a name to the next text LIKE could take for the query), held
// to the plain LIKE match over thousands of random queries: names built from
// a few letters in both cases, letters outside ASCII, spaces, digits and
// wildcards, so that they share long starts, tie, and straddle the search's
// limit; queries that start names as written and in other cases, and random
// ones. The seed is printed with a failure (PLIVON_TEST_SEED repeats a run).
TEST_F(CustomerSearch, TheScanOfNameStartsGivesTheRowsOfThePlainMatchForRandomNamesAndQueries) {
    std::uint64_t seed = std::random_device{}();
    if (const char* given = std::getenv("PLIVON_TEST_SEED")) seed = std::stoull(given);
    SCOPED_TRACE("PLIVON_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 random(seed);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // Weighted towards a few ASCII letters, so that names share their starts.
    const std::vector<std::string> pieces = {"a", "a", "a", "A", "A", "b", "b", "B", "c", "Z", " ",
                                             " ", "1", "9", "é", "É", "ß", "%", "_", "~", "[", "\x7f"};
    const auto text = [&](std::size_t min, std::size_t max, bool wildcards) {
        std::string out;
        const std::size_t length = min + pick(max - min + 1);
        while (out.size() < length) {
            const std::string& piece = pieces[pick(pieces.size())];
            if (!wildcards && (piece == "%" || piece == "_")) continue;
            out += piece;
        }
        return out;
    };
    std::vector<std::string> names;
    auto written = db::run_in_transaction(
        server_->pool(), [&](db::Connection& conn) -> std::expected<void, db::DbError> {
            for (int n = 0; n < 600; ++n) {
                // Now and then a name again, or one that starts another.
                std::string name = text(0, 9, true);
                if (!names.empty() && pick(5) == 0) name = names[pick(names.size())];
                if (!names.empty() && pick(7) == 0) name = names[pick(names.size())] + text(1, 3, true);
                // A quarter of the names share one start, two in three of them
                // removed: more names of that start than one read of the
                // name index takes, before the search has its fill of live
                // ones.
                const bool stem = pick(4) == 0;
                if (stem) name = "aAa" + text(0, 4, true);
                names.push_back(name);
                const char* business = pick(10) == 0 ? "biz-2" : "biz-1";
                const std::optional<std::string> phone = pick(3) == 0 ? std::nullopt
                                                                      : std::optional<std::string>(
                                                                            "98" + std::to_string(random() % 100000));
                const std::optional<std::string> deleted = (stem ? pick(3) != 0 : pick(8) == 0)
                                                               ? std::optional<std::string>("2025-01-01T00:00:00Z")
                                                               : std::nullopt;
                if (auto r = conn.execute("INSERT INTO customers (id, business_id, name, phone, deleted_at) VALUES "
                                          "(?, ?, ?, ?, ?)",
                                          fmt::format("r-{}", n), business, name, phone, deleted);
                    !r)
                    return std::unexpected(r.error());
            }
            return {};
        });
    ASSERT_TRUE(written.has_value()) << written.error().text();

    std::size_t scanned = 0;
    for (int n = 0; n < 3000; ++n) {
        std::string q;
        const std::size_t kind = pick(4);
        if (kind == 3) {
            q = text(3, 6, pick(4) == 0);
        } else {
            // A start of a name (or the whole of it), its ASCII letters in
            // either case at random.
            const std::string& name = names[pick(names.size())];
            q = name.substr(0, std::min(name.size(), 3 + pick(6)));
            for (char& ch : q) {
                if (kind != 0 && std::isalpha(static_cast<unsigned char>(ch)) && pick(2) == 0) {
                    ch = static_cast<char>(std::isupper(static_cast<unsigned char>(ch))
                                               ? std::tolower(static_cast<unsigned char>(ch))
                                               : std::toupper(static_cast<unsigned char>(ch)));
                }
            }
        }
        if (q.empty()) continue;
        if (customers::trigram_query(q) && q.find_first_of("%_") == std::string::npos) ++scanned;
        customers::CustomerSearchParams params;
        params.q = q;
        std::vector<std::string> got;
        {
            // Given back before the plain match borrows one.
            auto conn = server_->pool().acquire();
            ASSERT_TRUE(conn.has_value()) << conn.error().text();
            auto found = customers::search_customers(conn->get(), "biz-1", params);
            ASSERT_TRUE(found.has_value()) << found.error().text();
            for (const auto& c : *found) got.push_back(c.id);
        }
        ASSERT_EQ(got, ids_matched_by_like(server_->pool(), q)) << "q=" << json(q).dump();
    }
    // Most queries took the scan of name starts.
    EXPECT_GT(scanned, 1500u);
}

TEST_F(Customers, DeleteHidesTheCustomerButKeepsTheRow) {
    const std::string id = create({{"name", "Ravi"}, {"phone", "123"}});
    server_->clock().advance(std::chrono::seconds(5));
    ASSERT_EQ(del("/customers/" + id).status, 204u);
    EXPECT_EQ(outbox("customer", id, "delete"), 1);
    EXPECT_EQ(outbox("customer", id, "upsert"), 0);

    EXPECT_TRUE(names("").empty());
    EXPECT_EQ(get("/customers/phone/123").status, 404u);
    auto still = get("/customers/" + id);
    ASSERT_EQ(still.status, 200u);
    EXPECT_EQ(json::parse(still.body)["updated_at"], "2025-03-01T09:15:07.123456700+00:00");
    EXPECT_EQ(scalar("SELECT deleted_at FROM customers WHERE id = ?", id), "2025-03-01T09:15:07.123456700+00:00");
    EXPECT_EQ(del("/customers/" + id).status, 204u);
}

TEST_F(Customers, PutReplacesEveryField) {
    const std::string id = create({{"name", "Ravi"}, {"phone", "123"}, {"email", "r@x.in"}});
    auto r = put("/customers/" + id, R"({"name":"Ravi K","phone":"123"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_TRUE(json::parse(r.body)["email"].is_null());
    EXPECT_EQ(scalar<std::int64_t>("SELECT email IS NULL FROM customers WHERE id = ?", id), 1);
    EXPECT_EQ(outbox("customer", id, "upsert"), 1);
}

TEST_F(Customers, PhoneChangesNeedTheirOwnPermission) {
    const std::string id = create({{"name", "Ravi"}, {"phone", "123"}});
    run("DELETE FROM pending_sync");

    as("cashier", {"customers:edit"});
    EXPECT_EQ(put("/customers/" + id, R"({"name":"Ravi B","phone":"123"})").status, 200u);
    for (const char* body : {R"({"name":"X","phone":"999"})", R"({"name":"X"})"}) {
        auto r = put("/customers/" + id, body);
        EXPECT_EQ(r.status, 403u) << body;
        EXPECT_EQ(r.body, R"({"error":"Insufficient permissions"})");
    }
    EXPECT_EQ(scalar("SELECT name || '/' || phone FROM customers WHERE id = ?", id), "Ravi B/123");
    EXPECT_EQ(put("/customers/missing", R"({"name":"X","phone":"1"})").status, 404u);

    as("cashier", {"customers:edit", "customers:edit_phone"});
    EXPECT_EQ(put("/customers/" + id, R"({"name":"Ravi B","phone":"999"})").status, 200u);
    as("manager", {"customers:view"});
    EXPECT_EQ(put("/customers/" + id, R"({"name":"Ravi B","phone":"1"})").status, 403u);
    EXPECT_EQ(scalar("SELECT phone FROM customers WHERE id = ?", id), "999");
}

TEST_F(Customers, AnotherBusinessesCustomerIsNotFound) {
    run("INSERT INTO customers (id, business_id, name, phone) VALUES ('theirs', 'biz-2', 'T', '5')");
    for (const auto& r : {get("/customers/theirs"), put("/customers/theirs", R"({"name":"Mine","phone":"5"})"),
                          del("/customers/theirs")}) {
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, R"({"error":"Customer not found"})");
    }
    EXPECT_EQ(scalar("SELECT name || (deleted_at IS NULL) FROM customers WHERE id = 'theirs'"), "T1");
    EXPECT_EQ(outbox_of("customer"), 0);
}

}  // namespace
}  // namespace plivon::staff_test
