// A write that fails because the disk is full, through the real server: the
// database is held at its present size with SQLite's max_page_count, so the
// next write that needs a new page fails with SQLITE_FULL, as on a full disk.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/route_table.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "support/staff_fixture.hpp"
#include "support/test_server.hpp"

namespace plivon::staff_test {
namespace {

class DiskFull : public ServerFixture {
protected:
    // The test holds every pooled connection at once to set the limit on each.
    test::TestServer::Options server_options() override { return {.nested_borrow_check = false}; }

    void SetUp() override {
        ServerFixture::SetUp();
        seed().outlet({});
    }

    // From now on no write may add a page to the database file.
    void fill_the_disk() {
        auto& pool = server_->pool();
        std::vector<db::PooledConnection> all;
        for (std::size_t i = 0; i < pool.options().max_connections; ++i) {
            auto c = pool.acquire();
            ASSERT_TRUE(c.has_value()) << c.error().text();
            all.push_back(std::move(*c));
        }
        // A pragma below the present size sets the present size.
        for (auto& c : all) run_on(*c, "PRAGMA max_page_count = 1");
        all.clear();
        // And on the writer connection, where every write of a request runs.
        auto set = db::run_in_transaction(pool, [](db::Connection& conn) -> std::expected<void, db::DbError> {
            return conn.execute_batch("PRAGMA max_page_count = 1");
        });
        ASSERT_TRUE(set.has_value()) << set.error().text();
    }
};

struct Case {
    const char* name;
    const char* path;
    // The body of the n-th request.
    std::string (*body)(int n);
    const char* count_sql;  // rows the route writes
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"a customer", "/customers",
         [](int n) {
             return nlohmann::json{{"name", "Customer " + std::to_string(n) + std::string(300, 'c')},
                                   {"phone", std::to_string(9000000000 + n)}}
                 .dump();
         },
         "SELECT COUNT(*) FROM customers"},
        {"a category", "/categories",
         [](int n) { return nlohmann::json{{"name", "Category " + std::to_string(n) + std::string(300, 'k')}}.dump(); },
         "SELECT COUNT(*) FROM categories"},
        // The order route words the database's failure as its own.
        {"an order", "/orders",
         [](int n) {
             return nlohmann::json{{"outlet_id", "out-1"},
                                   {"notes", std::string(300, 'n')},
                                   {"items",
                                    {{{"item_name", "Tea " + std::to_string(n)}, {"quantity", 1}, {"unit_price", 10}},
                                     {{"item_name", "Cake"}, {"quantity", 2}, {"unit_price", 40}}}}}
                 .dump();
         },
         "SELECT COUNT(*) FROM orders"},
    };
    return all;
}

TEST_F(DiskFull, AWriteThatFindsTheDiskFullAnswers507AndSavesNothing) {
    for (const auto& c : cases()) {
        // The same write goes through while there is room.
        auto ok = post(c.path, c.body(0));
        ASSERT_TRUE(ok.status == 200u || ok.status == 201u) << c.name << ": " << ok.body;
    }
    fill_the_disk();
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // Rows may still fit in the pages there are; the first write that
        // needs a new page fails.
        test::HttpResponse failed;
        int n = 1;
        for (; n <= 400; ++n) {
            const std::int64_t before = count(c.count_sql);
            failed = post(c.path, c.body(n));
            if (failed.status != 200u && failed.status != 201u) {
                EXPECT_EQ(count(c.count_sql), before) << "the refused write left rows behind";
                break;
            }
        }
        ASSERT_LE(n, 400) << "the writes never ran out of room";
        EXPECT_EQ(failed.status, 507u) << failed.body;
        EXPECT_EQ(error_of(failed), access::kDiskFullText);
        EXPECT_EQ(failed.body.find("code: 13"), std::string::npos) << failed.body;
    }
    // Reads go on as before.
    EXPECT_EQ(get("/customers").status, 200u);
}

}  // namespace
}  // namespace plivon::staff_test
