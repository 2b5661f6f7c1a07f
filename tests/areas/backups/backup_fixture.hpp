#pragma once
// A shared state on a temporary data folder with a migrated database and
// the clock pinned (the PC's zone set to UTC), without a server or its
// background tasks, so each test decides when a backup runs.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "areas/backups/service.hpp"
#include "base/base64.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "db/startup.hpp"
#include "runtime/app_state.hpp"
#include "support/builders.hpp"
#include "support/temp_dir.hpp"

namespace plivon::backups::test_support {

namespace fs = std::filesystem;

// A token whose claims say it is a device's (or an owner's) token.
inline std::string token_of_type(const std::string& typ) {
    return base::base64url_encode(R"({"alg":"HS256"})") + "." +
           base::base64url_encode(R"({"typ":")" + typ + R"(","sub":"x"})") + ".sig";
}

// A database at change 85 in `dir` whose data change 86 cannot take (it sums
// every paid line of an item and day, and these two overflow the sum), with
// `more` run on it as well: a backup of it passes every check of a restore,
// and only the start after the restore finds out. Its one outlet is named
// "Old outlet".
inline void write_database_change_86_cannot_take(const fs::path& dir, const std::string& more = {}) {
    auto pool = db::init_pool(dir, db::embedded_migrations_up_to(85));
    ASSERT_TRUE(pool.has_value()) << pool.error();
    const auto written = (*pool)->execute_batch(
        "INSERT INTO organizations (id, name) VALUES ('org-1', 'Org');"
        "INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz-1', 'org-1', 'Old', "
        "'restaurant');"
        "INSERT INTO outlets (id, business_id, name) VALUES ('out-1', 'biz-1', 'Old outlet');"
        "INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date, status) VALUES ('bill-1', "
        "'biz-1', 'out-1', 'A-1', '2025-02-14', 'paid');"
        "INSERT INTO orders (id, business_id, outlet_id, order_number, business_date, bill_id) VALUES ('ord-1', "
        "'biz-1', 'out-1', '1', '2025-02-14', 'bill-1');"
        "INSERT INTO order_items (id, business_id, order_id, item_name, quantity) VALUES "
        "('line-1', 'biz-1', 'ord-1', 'Tea', 1e13), ('line-2', 'biz-1', 'ord-1', 'Tea', 1e13);" +
        more);
    ASSERT_TRUE(written.has_value()) << written.error().text();
    (*pool)->close();
}

class BackupFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        state_ = open_state(dir_.path());
        pin("2025-02-14T09:12:00Z");
    }
    void TearDown() override {
        if (state_ && state_->pool && !state_->pool->is_closed()) state_->pool->close();
        state_.reset();
    }

    static runtime::AppStatePtr open_state(const fs::path& data_dir) {
        auto pool = db::init_pool(data_dir);
        EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error());
        auto state = std::make_shared<runtime::AppState>();
        state->pool = *pool;
        state->data_dir = data_dir;
        return state;
    }

    void pin(const char* at) { state_->clock.pin(*base::parse_timestamp(at)); }
    db::DbPool& pool() { return *state_->pool; }
    test::Seed seed() { return test::Seed(pool()); }

    template <class... A>
    void run(std::string_view sql, const A&... args) {
        auto r = pool().execute(sql, args...);
        ASSERT_TRUE(r.has_value()) << r.error().text() << " in " << sql;
    }
    void put(std::string_view key, std::string_view value) {
        run("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES (?, ?)", key, value);
    }
    std::optional<std::string> get(std::string_view key) {
        auto v = pool().query_one<std::string>("SELECT value FROM cloud_sync_state WHERE key = ?", key);
        return v ? *v : std::nullopt;
    }

    // A value of a database file, read on its own connection.
    static std::optional<std::string> file_value(const fs::path& file, const std::string& sql) {
        auto conn = db::Connection::open(file.string(), SQLITE_OPEN_READONLY);
        if (!conn) return std::nullopt;
        auto v = (*conn)->query_one<std::string>(sql);
        return v ? *v : std::nullopt;
    }
    static std::optional<std::string> file_state(const fs::path& file, const std::string& key) {
        return file_value(file, "SELECT value FROM cloud_sync_state WHERE key = '" + key + "'");
    }

    fs::path backups() const { return dir_.path() / "backups"; }

    test::TempDir dir_;
    runtime::AppStatePtr state_;
};

}  // namespace plivon::backups::test_support
