// The one reading of an outlet's settings: its business, its time zone and
// its settings parsed once, kept in memory between changes of the outlet
// rows and never after one.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "areas/outlets/service.hpp"
#include "db/pool.hpp"
#include "support/test_db.hpp"

namespace plivon::outlets {
namespace {

class OutletSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto seeded = db_.pool().execute_batch(
            "INSERT INTO organizations (id, name) VALUES ('org', 'Org');"
            "INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz', 'org', 'B', 'cafe');"
            "INSERT INTO outlets (id, business_id, name, timezone) VALUES ('out', 'biz', 'O', 'Asia/Tokyo');");
        ASSERT_TRUE(seeded) << seeded.error().text();
    }
    void store(const std::optional<std::string>& settings) {
        auto r = db_.pool().execute("UPDATE outlets SET settings = ? WHERE id = 'out'", settings);
        ASSERT_TRUE(r) << r.error().text();
    }
    OutletSettings read() {
        auto s = outlet_settings(db_.pool(), "out");
        EXPECT_TRUE(s && *s);
        return s && *s ? **s : OutletSettings{};
    }

    test::TestDatabase db_;
};

TEST_F(OutletSettingsTest, ReadsTheRowAndParsesItsSettingsOnce) {
    struct Case {
        std::optional<std::string> stored;
        nlohmann::json settings;
    };
    const Case cases[] = {
        {R"({"sync_push_batch_size":50,"stock_entry":"cloud"})",
         {{"sync_push_batch_size", 50}, {"stock_entry", "cloud"}}},
        {"", nlohmann::json::object()},
        {"not json", nlohmann::json::object()},
        {"[1,2]", nlohmann::json::object()},
        {R"({"stock_entry":7})", {{"stock_entry", 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("NULL"));
        // Each change is read at once, never the value kept before it.
        store(c.stored);
        const OutletSettings s = read();
        EXPECT_EQ(s.business_id, "biz");
        EXPECT_EQ(s.timezone, std::optional<std::string>("Asia/Tokyo"));
        EXPECT_EQ(s.settings, c.settings);
        EXPECT_EQ(s.text("stock_entry"), c.settings.contains("stock_entry") && c.settings["stock_entry"].is_string()
                                             ? std::optional<std::string>(c.settings["stock_entry"].get<std::string>())
                                             : std::nullopt);
        EXPECT_EQ(read().settings, c.settings);  // and again, from memory
    }

    // The time zone column is part of what is kept.
    ASSERT_TRUE(db_.pool().execute("UPDATE outlets SET timezone = 'UTC' WHERE id = 'out'"));
    EXPECT_EQ(read().timezone, std::optional<std::string>("UTC"));

    auto none = outlet_settings(db_.pool(), "no-such-outlet");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace plivon::outlets
