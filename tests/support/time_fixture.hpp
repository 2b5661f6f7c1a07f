/*
 * Each test gets its own database and an AppState that shares its pool, seeded with an
 * organization and biz-1, the business the row builders default to. The SQL helpers and builders
 * go through the pool, while conn() keeps one borrowed connection until TearDown.
 */
#pragma once
// A migrated database in a temporary folder, with builders for the rows the
// business-time and clock-guard code reads.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/ids.hpp"
#include "db/sqlite.hpp"
#include "db/startup.hpp"
#include "runtime/app_state.hpp"
#include "support/builders.hpp"
#include "support/temp_dir.hpp"

namespace plivon::time_test {

class DbFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto pool = db::init_pool(dir_.path());
        ASSERT_TRUE(pool.has_value()) << pool.error();
        pool_ = *pool;
        state_ = std::make_shared<runtime::AppState>();
        state_->pool = pool_;
        seed().organization();
        add_business("biz-1");
    }
    void TearDown() override {
        // The borrowed connection and the state let go before the pool closes. TearDown also runs
        // after a failed SetUp, when pool_ may still be null.
        conn_.reset();
        state_.reset();
        if (pool_) pool_->close();
    }

    db::Connection& conn() {
        // Borrowed on first use and then kept, so repeated calls give the same connection.
        if (!conn_) conn_.emplace(std::move(*pool_->acquire()));
        return conn_->get();
    }
    void exec(std::string_view sql) {
        auto r = pool_->execute_batch(sql);
        // A failure here returns from this helper only; the calling test is marked failed but runs
        // on.
        ASSERT_TRUE(r.has_value()) << r.error().text();
    }
    template <class... A>
    void run(std::string_view sql, const A&... args) {
        auto r = pool_->execute(sql, args...);
        ASSERT_TRUE(r.has_value()) << r.error().text() << " in " << sql;
    }

    test::Seed seed() { return test::Seed(*pool_); }
    void add_business(const std::string& id) { seed().business({.id = id, .name = "Biz", .type = "restaurant"}); }
    void add_outlet(const std::string& id, const std::optional<std::string>& timezone = std::nullopt,
                    std::optional<std::string> hours = std::nullopt, const std::string& business = "biz-1") {
        seed().outlet({.id = id, .business = business, .name = "Outlet", .timezone = timezone});
        if (hours) run("UPDATE outlets SET operating_hours = ? WHERE id = ?", *hours, id);
    }
    void set_setting(const std::string& key, const std::optional<std::string>& value,
                     const std::string& business = "biz-1") {
        run("INSERT OR REPLACE INTO settings (id, business_id, key, value) VALUES (?, ?, ?, ?)", base::new_uuid_v4(),
            business, key, value);
    }
    void add_bill(const std::string& outlet, const std::string& business_date, const std::string& status = "paid",
                  bool deleted = false) {
        // The outlet should be one of biz-1, which is fixed here. A fresh UUID as bill number
        // keeps bills of one outlet and date distinct.
        run("INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date, status, deleted_at) VALUES "
            "(?, 'biz-1', ?, ?, ?, ?, ?)",
            base::new_uuid_v4(), outlet, base::new_uuid_v4(), business_date, status,
            deleted ? std::optional<std::string>("2025-03-06 10:00:00") : std::nullopt);
    }
    std::int64_t count(std::string_view sql) {
        auto n = pool_->query_scalar<std::int64_t>(sql);
        // EXPECT, because ASSERT needs a function returning void; -1 is a value no COUNT yields.
        EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().text());
        return n ? *n : -1;
    }

    // Declared first and so destroyed last: the folder is removed after the members that use the
    // database in it.
    test::TempDir dir_;
    std::shared_ptr<db::DbPool> pool_;
    std::optional<db::PooledConnection> conn_;
    runtime::AppStatePtr state_;
};

}  // namespace plivon::time_test
