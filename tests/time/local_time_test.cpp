// Local date and time display: the outlet's formats and the rendering of
// stored timestamps in its zone.

#include <gtest/gtest.h>
#include <optional>
#include <string_view>

#include "base/time_format.hpp"
#include "support/time_fixture.hpp"
#include "time/business_time.hpp"
#include "time/local_time.hpp"

namespace plivon::time_test {
namespace {

using namespace plivon::time;

// Checks how date and time formats are picked from the outlet row, the business settings and the
// defaults, and how a stored timestamp becomes local text in a chosen format. The lookup test
// works on database rows and changes them step by step, so each expectation depends on the writes
// above it. The rendering test uses no fixture and passes in both the zone and the current time,
// so its results do not depend on the clock.
class DisplayFormats : public DbFixture {
protected:
    time::DateTimeFormat formats(std::optional<std::string_view> outlet) {
        auto f = time::outlet_date_time_format(conn(), outlet, "biz-1");
        EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().text());
        // A failed lookup is recorded without stopping the test, which then goes on with a
        // default-constructed format.
        return f.value_or(time::DateTimeFormat{});
    }
};

TEST_F(DisplayFormats, OutletThenBusinessThenDefaults) {
    auto r = formats(std::nullopt);
    EXPECT_EQ(r.date_format, "DD/MM/YYYY");
    EXPECT_EQ(r.time_format, "24h");

    add_outlet("o1");
    run("UPDATE outlets SET date_format = 'MM/DD/YYYY', time_format = ' ' WHERE id = 'o1'");
    set_setting("date_format", "DD/MM/YYYY");
    // The stored value carries its own double quotes, while the date above is bare; both forms
    // must read as plain text.
    set_setting("time_format", "\"12h\"");
    r = formats("o1");
    EXPECT_EQ(r.date_format, "MM/DD/YYYY");  // the outlet wins
    EXPECT_EQ(r.time_format, "12h");         // a blank outlet value falls through

    // The id is used as given: with spaces around it no outlet row matches.
    EXPECT_EQ(formats(" o1 ").date_format, "DD/MM/YYYY");
    EXPECT_EQ(formats(std::nullopt).date_format, "DD/MM/YYYY");

    add_outlet("o2");
    // Spaces outside the quotes must be dropped too.
    set_setting("date_format", " \"MM/DD/YYYY\" ");
    EXPECT_EQ(formats("o2").date_format, "MM/DD/YYYY");
    // Unknown values pass through unchanged.
    set_setting("date_format", "YYYY-MM-DD");
    // Date and time resolve separately: the time returns to its default while the date still comes
    // from the setting.
    set_setting("time_format", std::nullopt);
    r = formats("o2");
    EXPECT_EQ(r.date_format, "YYYY-MM-DD");
    EXPECT_EQ(r.time_format, "24h");
}

TEST(LocalDisplay, RendersStoredTimesInTheZone) {
    const time::TimeZone kolkata = *time::TimeZone::find("Asia/Kolkata");
    // In Kolkata, 5:30 ahead of UTC, this is 08:34 on 2 January, the text expected by the fallback
    // rows.
    const SystemTime now = *base::parse_timestamp("2030-01-02T03:04:05Z");
    const time::DateTimeFormat day_first{"DD/MM/YYYY", "24h"};
    // Stored text without an offset counts as UTC, so 15:35 shows as 21:05, while 15:35+05:30 is
    // 10:05 UTC and shows as 15:35 again. Format names must match exactly: "mm/dd/yyyy" or "12 h"
    // renders day first in 24h.
    struct Case {
        time::DateTimeFormat format;
        std::optional<std::string_view> stored;
        const char* expected;
    } cases[] = {
        {day_first, "2025-03-14 15:35:00", "14/03/2025 21:05"},
        {day_first, "2025-03-14T15:35:00", "14/03/2025 21:05"},
        {day_first, "2025-03-14 15:35:00.123456", "14/03/2025 21:05"},
        {day_first, " 2025-03-14T15:35:00.5 ", "14/03/2025 21:05"},
        {day_first, "2025-03-14T15:35:00+05:30", "14/03/2025 15:35"},
        {day_first, "2025-03-14T15:35:00Z", "14/03/2025 21:05"},
        {day_first, "2025-03-14 15:35:00+00:00", "14/03/2025 21:05"},
        {{"MM/DD/YYYY", "12h"}, "2025-03-14T15:35:00Z", "03/14/2025 09:05 PM"},
        {{"YYYY-MM-DD", "24h"}, "2025-03-14T15:35:00Z", "14/03/2025 21:05"},
        {{"mm/dd/yyyy", "12H"}, "2025-03-14T15:35:00Z", "14/03/2025 21:05"},
        {{"DD/MM/YYYY", "12 h"}, "2025-03-14T15:35:00Z", "14/03/2025 21:05"},
        {{"DD/MM/YYYY", "12h"}, "2025-03-14T06:30:00Z", "14/03/2025 12:00 PM"},
        {{"DD/MM/YYYY", "12h"}, "2025-03-13T18:30:00Z", "14/03/2025 12:00 AM"},
        // Unreadable, incomplete or missing texts show the current time.
        {day_first, "2025-03-14 15:35", "02/01/2030 08:34"},
        {day_first, "yesterday", "02/01/2030 08:34"},
        {day_first, "   ", "02/01/2030 08:34"},
        {day_first, std::nullopt, "02/01/2030 08:34"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(time::format_local_date_time(c.format, c.stored, kolkata, now), c.expected)
            << c.stored.value_or("<none>") << " " << c.format.date_format << " " << c.format.time_format;
    }
}

}  // namespace
}  // namespace plivon::time_test
