// What a till asks about time: the business date with a pinned clock, the
// clock check and its confirmation, and an outlet's trading hours.

#include <fmt/format.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "business_day_fixture.hpp"

namespace plivon::business_day_test {
namespace {

using nlohmann::json;

// Drives the server over HTTP and checks the replies, and in places the rows left behind, against
// a pinned clock. Each test first arranges outlet hours, settings, bills or clock readings through
// direct database writes, then picks the caller and asks a route. The clock starts at 10:00 UTC on
// Friday 14 March 2025 and the caller as an owner, so a test that pins or signs nothing itself
// depends on both. Many checks compare the whole body as text, which also fixes the order of the
// keys and the format of times.
class BusinessTime : public BusinessDayFixture {
protected:
    void SetUp() override {
        BusinessDayFixture::SetUp();
        // India is UTC+5:30 all year, so local midnight falls at 18:30 UTC. The half hour shows up
        // any arithmetic done in whole hours.
        seed().outlet({.id = "out-in", .name = "Pune", .timezone = "Asia/Kolkata"});
    }
    // Stores the schedule as raw text, so a test can also plant hours that are malformed. The
    // outlet must already exist: an UPDATE that matches no row changes nothing.
    void hours(const std::string& outlet, const std::string& schedule) {
        run("UPDATE outlets SET operating_hours = ? WHERE id = ?", schedule, outlet);
    }
    // Builds a schedule with the same window on all seven days, keyed by lowercase day names. The
    // times go in unescaped, so they must not contain quotes.
    static std::string every_day(const std::string& open, const std::string& close) {
        std::string s = "{";
        for (const char* d : {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"}) {
            // A size above 1 means an entry already follows the opening brace, so a comma is due.
            if (s.size() > 1) s += ",";
            s += fmt::format(R"("{}":{{"open":"{}","close":"{}"}})", d, open, close);
        }
        return s + "}";
    }
    // Sets the stored clock reading. An empty argument leaves its row absent rather than blank,
    // and the seconds are text so that odd spellings can be tried.
    void skew(std::optional<std::string> seconds, std::optional<std::string> at) {
        // Both rows go first; otherwise a case without a time would pick up the one left by the
        // case before it.
        run("DELETE FROM cloud_sync_state WHERE key IN ('clock_skew_seconds', 'clock_skew_server_at')");
        if (seconds) run("INSERT INTO cloud_sync_state (key, value) VALUES ('clock_skew_seconds', ?)", *seconds);
        if (at) run("INSERT INTO cloud_sync_state (key, value) VALUES ('clock_skew_server_at', ?)", *at);
    }
};

TEST_F(BusinessTime, BusinessDateFollowsTheOutletsZoneAndOvernightHours) {
    // The second row is the last second of a day: 18:29:59 UTC is 23:59:59 in India, so the date
    // is still the 14th and the day ends one second later.
    struct Case {
        const char* now;
        const char* schedule;
        const char* date;
        const char* ends;
    } cases[] = {
        // 01:30 in India is already the next calendar day.
        {"2025-03-14T20:00:00Z", "{}", "2025-03-15", "2025-03-15T18:30:00.000Z"},
        {"2025-03-14T18:29:59Z", "{}", "2025-03-14", "2025-03-14T18:30:00.000Z"},
        // Open 09:00 to 01:00: 00:30 local still belongs to the day before.
        {"2025-03-14T19:00:00Z", "overnight", "2025-03-14", "2025-03-14T19:30:00.000Z"},
        // 08:00 local: today, ending at 01:00 tomorrow.
        {"2025-03-15T02:30:00Z", "overnight", "2025-03-15", "2025-03-15T19:30:00.000Z"},
        // A same-day window ends at midnight, not at closing time.
        {"2025-03-15T02:30:00Z", "day", "2025-03-15", "2025-03-15T18:30:00.000Z"},
    };
    for (const auto& c : cases) {
        // "overnight" and "day" are labels expanded into full schedules here; other text, such as
        // the empty object, is stored as it stands.
        const std::string schedule = std::string(c.schedule) == "overnight" ? every_day("09:00", "01:00")
                                     : std::string(c.schedule) == "day"     ? every_day("09:00", "23:00")
                                                                            : std::string(c.schedule);
        hours("out-in", schedule);
        pin(c.now);
        const auto r = get("/business-date?outlet_id=out-in");
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.body, std::string(R"({"business_date":")") + c.date + R"(","day_ends_at":")" + c.ends +
                              R"(","timezone":"Asia/Kolkata","date_format":"DD/MM/YYYY","time_format":"24h"})")
            << c.now << " " << c.schedule;
    }
}

TEST_F(BusinessTime, BusinessDateWithoutAnOutletUsesTheBusinessSettings) {
    // This value is stored with JSON quotes and the date format below without them; both must come
    // back as plain text.
    setting("timezone", R"("America/New_York")");
    setting("date_format", R"(MM/DD/YYYY)");
    pin("2025-03-14T03:00:00Z");  // 23:00 on the 13th in New York
    as_at("owner", std::nullopt);
    // The query decodes to two blanks and the token has no outlet, so only the business settings
    // are left to use. New York is on daylight time by this date, UTC-4, which puts the end of the
    // day at 04:00 UTC.
    auto r = get("/business-date?outlet_id=%20%20");
    ASSERT_EQ(r.status, 200u) << r.body;
    json j = r.json();
    EXPECT_EQ(j["business_date"], "2025-03-13");
    EXPECT_EQ(j["day_ends_at"], "2025-03-14T04:00:00.000Z");
    EXPECT_EQ(j["timezone"], "America/New_York");
    EXPECT_EQ(j["date_format"], "MM/DD/YYYY");
    EXPECT_EQ(j["time_format"], "24h");
    // Blank query text falls back to the token's outlet.
    as("owner");
    r = get("/business-date?outlet_id=%20");
    // The outlet's own zone wins over the business zone, which is still New York here.
    EXPECT_EQ(r.json()["timezone"], "UTC");
}

TEST_F(BusinessTime, AnOutletWithoutAZoneIsWarnedAboutOnceUntilItsSettingChanges) {
    constexpr std::string_view kWarning = "No timezone configured for outlet or business";
    for (const char* id : {"out-bare-a", "out-bare-b"}) {
        run("INSERT INTO outlets (id, business_id, name, timezone) VALUES (?, 'biz-1', 'Bare', 'UTC')",
            std::string(id));
    }
    // A failed ASSERT returns from this lambda only, so the calling test carries on and still
    // checks its warning count.
    auto dates = [&](const std::string& outlet, int requests, const std::string& zone) {
        for (int i = 0; i < requests; ++i) {
            const auto r = get("/business-date?outlet_id=" + outlet);
            ASSERT_EQ(r.status, 200u) << r.body;
            ASSERT_EQ(r.json()["timezone"], zone);
        }
    };
    // Both outlets had a zone, which is then cleared.
    dates("out-bare-a", 1, "UTC");
    dates("out-bare-b", 1, "UTC");
    // Written straight to the table, past the server's routes. With no zone on the outlet or the
    // business, replies are expected to fall back to Asia/Kolkata.
    run("UPDATE outlets SET timezone = NULL WHERE id IN ('out-bare-a', 'out-bare-b')");
    // The steps build on each other and must run in this order. The second expects 1, not 2,
    // because the first outlet was already warned about in the first step; the last expects 2
    // because the settings changes make both outlets due again.
    struct Step {
        const char* what;
        std::function<void()> act;
        std::size_t warnings;
    } steps[] = {
        {"40 requests on one outlet", [&] { dates("out-bare-a", 40, "Asia/Kolkata"); }, 1},
        {"the other outlet, then both again",
         [&] {
             dates("out-bare-b", 20, "Asia/Kolkata");
             dates("out-bare-a", 20, "Asia/Kolkata");
         },
         1},
        {"the business zone set: no warning",
         [&] {
             const auto r = put("/settings/timezone", R"({"value":"Asia/Dubai"})");
             ASSERT_EQ(r.status, 200u) << r.body;
             dates("out-bare-a", 10, "Asia/Dubai");
             dates("out-bare-b", 10, "Asia/Dubai");
         },
         0},
        {"the business zone removed: each outlet is warned once again",
         [&] {
             const auto r = del("/settings/timezone");
             ASSERT_EQ(r.status / 100, 2u) << r.body;
             dates("out-bare-a", 20, "Asia/Kolkata");
             dates("out-bare-b", 20, "Asia/Kolkata");
         },
         2},
    };
    for (const Step& step : steps) {
        // A new capture for each step, opened before the requests, so a count covers that step
        // alone.
        log::Capture capture;
        step.act();
        EXPECT_EQ(capture.count(kWarning), step.warnings) << step.what;
    }
}

// The limit itself is not reported: 300 seconds either way gives null, 301 is the first to show. A
// leading plus is accepted, while a leading blank, a decimal point or a missing row gives null
// with status 200.
TEST_F(BusinessTime, ClockSkewIsReportedBeyondFiveMinutes) {
    struct Case {
        std::optional<std::string> seconds;
        std::optional<std::string> at;
        std::optional<std::int64_t> reported;
    } cases[] = {{"300", "2025-03-14T09:00:00Z", std::nullopt},
                 {"-300", "2025-03-14T09:00:00Z", std::nullopt},
                 {"301", "2025-03-14T09:00:00Z", 301},
                 {"-301", "2025-03-14T09:00:00Z", -301},
                 {"+400", "2025-03-14T09:00:00Z", 400},
                 {" 400", "2025-03-14T09:00:00Z", std::nullopt},
                 {"400.0", "2025-03-14T09:00:00Z", std::nullopt},
                 {"400", std::nullopt, std::nullopt},
                 {std::nullopt, "2025-03-14T09:00:00Z", std::nullopt}};
    for (const auto& c : cases) {
        skew(c.seconds, c.at);
        const auto r = get("/clock-check");
        ASSERT_EQ(r.status, 200u) << r.body;
        const json j = r.json();
        if (c.reported) {
            EXPECT_EQ(j["clock_skew"]["seconds"], *c.reported) << r.body;
            // The time is echoed as stored. Every case that expects a report also supplies a time,
            // so the dereference holds.
            EXPECT_EQ(j["clock_skew"]["measured_at"], *c.at);
        } else {
            EXPECT_TRUE(j["clock_skew"].is_null()) << c.seconds.value_or("-") << " " << r.body;
        }
    }
}

TEST_F(BusinessTime, ADeviceBehindTheLastBillIsReportedAndConfirmed) {
    bill("b-1", "2025-03-16", "paid", 10, 10);
    // The blanks and quotes around the value are dropped: the reply below shows the mode as plain
    // block.
    setting("clock_guard_mode", R"( "block" )");
    auto r = get("/clock-check");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"clock_behind":{"device_business_date":"2025-03-14","last_bill_business_date":"2025-03-16"},)"
                      R"("clock_skew":null,"mode":"block","blocked":true,"confirmed":null})");

    // Reasons are required; an outlet must be known.
    r = post("/clock-check/confirm", R"({"reason":"   "})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"error":"Give a reason for confirming the date"})");
    as_at("owner", std::nullopt);
    r = post("/clock-check/confirm", R"({"reason":"ok","outlet_id":" "})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"error":"No outlet selected"})");
    // Neither refused request may leave a confirmation behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key = 'clock_guard_override'"), 0);

    as("owner");
    r = post("/clock-check/confirm", R"({"reason":"  power cut reset the clock  "})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"device_business_date":"2025-03-14","last_bill_business_date":"2025-03-16",)"
                      R"("confirmed_by":"user-owner","reason":"power cut reset the clock",)"
                      R"("confirmed_at":"2025-03-14T10:00:00+00:00"})");
    // The stored confirmation is the response body, character for character, with the reason
    // trimmed.
    EXPECT_EQ(scalar("SELECT value FROM app_settings WHERE key = 'clock_guard_override'"), r.body);
    // Columns are joined with bars so one comparison covers the row. The changes leave out who
    // confirmed, which the actor column holds.
    EXPECT_EQ(scalar("SELECT entity_type || '|' || entity_id || '|' || action || '|' || actor_id || '|' || changes "
                     "FROM audit_log WHERE action = 'device_clock_override'"),
              R"(device_clock|2025-03-14|device_clock_override|user-owner|{"device_business_date":"2025-03-14",)"
              R"("last_bill_business_date":"2025-03-16","reason":"power cut reset the clock"})");

    r = get("/clock-check");
    json j = r.json();
    EXPECT_FALSE(j["blocked"].get<bool>());
    EXPECT_EQ(j["confirmed"]["reason"], "power cut reset the clock");

    // A day later the pair no longer matches: blocked again.
    pin("2025-03-15T10:00:00Z");
    j = get("/clock-check").json();
    EXPECT_TRUE(j["confirmed"].is_null());
    EXPECT_TRUE(j["blocked"].get<bool>());

    // Once the device catches up there is nothing to confirm.
    pin("2025-03-16T10:00:00Z");
    r = post("/clock-check/confirm", R"({"reason":"again"})");
    // Equal dates count as caught up: the device and the last bill are both on the 16th.
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"error":"The device date is not earlier than the last bill; there is nothing to confirm"})");
    EXPECT_TRUE(get("/clock-check").json()["clock_behind"].is_null());

    as("cashier", {"sessions:view"});
    // The clock still matches the last bill, which gave the owner 409; a 403 here shows that
    // permission is decided before the dates are looked at.
    EXPECT_EQ(post("/clock-check/confirm", R"({"reason":"x"})").status, 403u);
}

TEST_F(BusinessTime, ClockCheckWithoutAnOutletStillReportsModeAndSkew) {
    bill("b-1", "2025-03-16", "paid", 10, 10);
    // With a capital B the value is not taken as block, and the reply shows warn.
    setting("clock_guard_mode", R"(Block)");
    skew("-999", "2025-03-14T09:00:00Z");
    // The later bill exists, but without an outlet there is no date comparison, so clock_behind is
    // null while the skew is still reported.
    as_at("owner", std::nullopt);
    const auto r = get("/clock-check");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"clock_behind":null,"clock_skew":{"seconds":-999,"measured_at":"2025-03-14T09:00:00Z"},)"
                      R"("mode":"warn","blocked":false,"confirmed":null})");
}

TEST_F(BusinessTime, TradingHoursOfAPartialSchedule) {
    // Each day tries a different rule. "Tuesday" misses the lowercase key and comes back empty.
    // Friday's times are echoed but cannot be compared, so it is not overnight and the day ends at
    // midnight. Saturday's out-of-range times are still compared, 07:75 falling before 25:00, so
    // it is overnight. Sunday would run past midnight, but closed turns that off.
    hours("out-1",
          R"({"monday":{"open":"09:00","close":"01:00"},"Tuesday":{"open":"10:00","close":"18:00"},)"
          R"("friday":{"open":"9am","close":"11pm","closed":false},)"
          R"("saturday":{"open":"25:00","close":"07:75"},"sunday":{"open":"10:00","close":"02:00","closed":true}})");
    const auto r = get("/outlets/out-1/trading-hours");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"business_date":"2025-03-14","day_ends_at":"2025-03-15T00:00:00.000Z","timezone":"UTC",)"
                      R"("date_format":"DD/MM/YYYY","time_format":"24h","hours":[)"
                      R"({"day":"monday","open":"09:00","close":"01:00","closed":false,"overnight":true},)"
                      R"({"day":"tuesday","open":null,"close":null,"closed":false,"overnight":false},)"
                      R"({"day":"wednesday","open":null,"close":null,"closed":false,"overnight":false},)"
                      R"({"day":"thursday","open":null,"close":null,"closed":false,"overnight":false},)"
                      R"({"day":"friday","open":"9am","close":"11pm","closed":false,"overnight":false},)"
                      R"({"day":"saturday","open":"25:00","close":"07:75","closed":false,"overnight":true},)"
                      R"({"day":"sunday","open":"10:00","close":"02:00","closed":true,"overnight":false}],)"
                      R"("refresh_pending":false})");

    hours("out-1", "{}");
    const json j = get("/outlets/out-1/trading-hours").json();
    // An empty schedule gives null, not a list of seven empty days.
    EXPECT_TRUE(j["hours"].is_null());
    // This outlet belongs to the other business, so it is answered as not found rather than
    // forbidden.
    EXPECT_EQ(get("/outlets/out-9/trading-hours").status, 404u);
}

TEST_F(BusinessTime, RefreshFromTheCloudOnlyOnACloudTill) {
    server_->state()->set_app_mode(std::string("local"));
    auto r = post("/outlets/out-1/refresh-from-cloud", "");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"error":"This till is not connected to the cloud; its own hours are the real ones."})");
    EXPECT_FALSE(get("/outlets/out-1/trading-hours").json()["refresh_pending"].get<bool>());

    server_->state()->set_app_mode(std::string("cloud"));
    // Plants a known sync time, so the checks below can tell an untouched row from a reset one.
    run("UPDATE entity_sync_state SET last_synced_at = '2025-03-01T00:00:00Z' WHERE entity_type = 'outlets'");
    EXPECT_EQ(post("/outlets/out-9/refresh-from-cloud", "").status, 404u);
    // The request for the other business's outlet must be refused before the sync time is touched.
    EXPECT_EQ(scalar("SELECT last_synced_at FROM entity_sync_state WHERE entity_type = 'outlets'"),
              "2025-03-01T00:00:00Z");
    r = post("/outlets/out-1/refresh-from-cloud", "");
    EXPECT_EQ(r.status, 202u);
    EXPECT_EQ(r.body, R"({"status":"refreshing"})");
    // Accepting the refresh sets the sync time back to the epoch, and trading hours then report
    // the refresh as pending.
    EXPECT_EQ(scalar("SELECT last_synced_at FROM entity_sync_state WHERE entity_type = 'outlets'"),
              "1970-01-01T00:00:00Z");
    EXPECT_TRUE(get("/outlets/out-1/trading-hours").json()["refresh_pending"].get<bool>());
}

}  // namespace
}  // namespace plivon::business_day_test
