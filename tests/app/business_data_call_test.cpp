// The business-switch and demo commands through `plivon-server call`
// against the program: the export path, the drain status, the demo seed
// and the clear that empties it again, and the save that needs a window.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/headless_server.hpp"
#include "db/connection.hpp"

namespace plivon {
namespace {

using test::HeadlessServer;
using test::Result;
namespace fs = std::filesystem;

nlohmann::json reply(const Result& r) {
    EXPECT_EQ(r.code, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
}

std::optional<std::int64_t> db_count(const fs::path& data_dir, const std::string& sql) {
    auto conn = db::Connection::open((data_dir / "plivon.db").string(), SQLITE_OPEN_READONLY);
    if (!conn) return std::nullopt;
    auto v = (*conn)->query_one<std::int64_t>(sql);
    return v ? *v : std::nullopt;
}

TEST(BusinessDataCall, SeedTheDemoTillThenClearIt) {
    HeadlessServer server;

    const auto path = reply(server.call({"unsynced_export_path"}));
    ASSERT_TRUE(path.is_string());
    EXPECT_EQ(fs::path(path.get<std::string>()).parent_path(), server.data_dir() / "unsynced-exports");

    const auto status = reply(server.call({"get_switch_drain_status"}));
    EXPECT_EQ(status["pending"], 0);
    EXPECT_EQ(status["escape_offered"], false);

    const auto seeded = reply(server.call({"seed_demo_data", R"({"zipPath":null})"}));
    ASSERT_TRUE(seeded.is_string()) << seeded.dump();
    const auto ids = nlohmann::json::parse(seeded.get<std::string>());
    EXPECT_TRUE(ids.contains("token"));
    EXPECT_EQ(db_count(server.data_dir(), "SELECT COUNT(*) FROM items"), 64);
    EXPECT_EQ(reply(server.call({"get_app_mode"})), "local");

    const Result refused = server.call({"clear_business_data", R"({"exportPath":"/tmp/unsynced-sales-x.json"})"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "not an export path: /tmp/unsynced-sales-x.json\n");

    EXPECT_TRUE(reply(server.call({"clear_business_data"})).is_null());
    EXPECT_EQ(db_count(server.data_dir(), "SELECT COUNT(*) FROM items"), 0);
    EXPECT_EQ(db_count(server.data_dir(), "SELECT COUNT(*) FROM cloud_sync_state WHERE key = 'jwt_secret'"), 1);

    // Headless, the save dialog has nobody to choose a file.
    EXPECT_EQ(reply(server.call({"save_export_file", R"({"filename":"a.csv","content":"x"})"})), false);
}

}  // namespace
}  // namespace plivon
