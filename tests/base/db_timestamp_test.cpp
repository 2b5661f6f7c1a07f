// Stored times in every form the database has held them: epoch
// milliseconds, RFC 3339 with an offset, SQLite's datetime('now') and the
// program's own "Z" form.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "base/time_format.hpp"

namespace plivon::base {
namespace {

TEST(DbTimestamp, EveryStoredFormReadsAsUtc) {
    const struct {
        std::string_view stored;
        std::optional<std::string_view> utc;  // RFC 3339 with milliseconds and "Z"
    } cases[] = {
        {"1700000000000", "2023-11-14T22:13:20.000Z"},
        {"+1700000000000", "2023-11-14T22:13:20.000Z"},
        {"-1000", "1969-12-31T23:59:59.000Z"},
        {"0", "1970-01-01T00:00:00.000Z"},
        {"2024-05-01 10:20:30", "2024-05-01T10:20:30.000Z"},
        {"2024-05-01T10:20:30.123Z", "2024-05-01T10:20:30.123Z"},
        {"2024-05-01T10:20:30.123456789Z", "2024-05-01T10:20:30.123Z"},
        {"2024-05-01T10:20:30+05:30", "2024-05-01T04:50:30.000Z"},
        {"2024-05-01t10:20:30-01:00", "2024-05-01T11:20:30.000Z"},
        {"2024-05-01 10:20:30+00:00", "2024-05-01T10:20:30.000Z"},
        {"2024-05-01T10:20:30", std::nullopt},  // "T" without an offset is no stored form
        {"yesterday", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"12a", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"2024-13-01 10:20:30", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_db_timestamp(c.stored);
        if (!c.utc) {
            EXPECT_FALSE(parsed) << c.stored;
            continue;
        }
        ASSERT_TRUE(parsed) << c.stored;
        EXPECT_EQ(format_rfc3339_millis(*parsed), *c.utc) << c.stored;
    }
}

}  // namespace
}  // namespace plivon::base
