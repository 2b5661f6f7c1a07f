// Business time: zones, weekly schedules, the business date across midnight
// and daylight-saving changes, and the zone of an outlet.

#include <gtest/gtest.h>

#include <date/date.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/log.hpp"
#include "base/time_format.hpp"
#include "support/time_fixture.hpp"
#include "time/business_time.hpp"

namespace plivon::time_test {
namespace {

using namespace plivon::time;
using date::year_month_day;

// These are searched for as parts of the captured log text, so they have to keep the exact wording
// that the code under test logs.
constexpr std::string_view kScheduleWarning = "outlets.operating_hours is not a valid weekly schedule";
constexpr std::string_view kUnknownZoneWarning = "Configured timezone is not a known IANA name";
constexpr std::string_view kDefaultZoneWarning = "No timezone configured for outlet or business";

// An unknown name fails the test but still returns a usable zone, so the caller goes on without
// reading an empty optional.
time::TimeZone zone(std::string_view name) {
    auto z = time::TimeZone::find(name);
    EXPECT_TRUE(z.has_value()) << name;
    return z ? *z : time::TimeZone::utc();
}

year_month_day ymd(int y, unsigned m, unsigned d) {
    return year_month_day{date::year{y}, date::month{m}, date::day{d}};
}

// The one instant of a local clock time (the earlier of a repeated one).
SystemTime local(const time::TimeZone& z, int y, unsigned m, unsigned d, int h, int mi, int s = 0) {
    // from_local gives a list because a clock time can name no instant when the clocks skip it, or
    // two when they repeat it.
    const auto instants = z.from_local(date::local_days{ymd(y, m, d)} + std::chrono::hours{h} +
                                       std::chrono::minutes{mi} + std::chrono::seconds{s});
    EXPECT_FALSE(instants.empty()) << "skipped clock time";
    return instants.empty() ? SystemTime{} : instants.front();
}

// A refused text fails the test and yields an empty schedule. Use this for texts that should
// parse; the tests of bad texts call the parser directly.
time::WeeklySchedule schedule(std::string_view json) {
    auto s = time::parse_weekly_schedule(json);
    EXPECT_TRUE(s.has_value()) << json;
    return s.value_or(time::WeeklySchedule{});
}

// 2025-03-10 is a Monday.
TEST(BusinessDate, OvernightWindowKeepsTheSmallHoursOnTheDayBefore) {
    const time::TimeZone kolkata = zone("Asia/Kolkata");
    // The close is earlier than the open, so the window runs from Monday 18:00 to Tuesday 02:00.
    // The other weekdays have no entry.
    const auto monday_night = schedule(R"({"monday":{"open":"18:00","close":"02:00"}})");
    struct Case {
        int day, hour, minute;
        const char* expected;
    } cases[] = {
        {11, 1, 30, "2025-03-10"},   // Tuesday 01:30: still Monday's trade
        {11, 2, 0, "2025-03-11"},    // the closing instant is outside the window
        {10, 17, 0, "2025-03-10"},   // before opening: the calendar date
        {10, 23, 59, "2025-03-10"}, {12, 1, 30, "2025-03-12"},   // Wednesday 01:30: Tuesday has no entry
    };
    for (const auto& c : cases) {
        // Each case is a local clock time in Kolkata turned into an instant, since the code under
        // test takes instants and works out the local date itself.
        const auto at = local(kolkata, 2025, 3, c.day, c.hour, c.minute);
        EXPECT_EQ(time::business_date_at(kolkata, at, monday_night), c.expected)
            << c.day << " " << c.hour << ":" << c.minute;
    }
    // The day that started Monday 20:00 ends Tuesday 02:00 local.
    EXPECT_EQ(base::format_rfc3339_millis(
                  time::trading_window_for_date(kolkata, local(kolkata, 2025, 3, 10, 20, 0), monday_night)),
              "2025-03-10T20:30:00.000Z");
    // Inside the overnight part the end is the same closing time.
    EXPECT_EQ(base::format_rfc3339_millis(
                  time::trading_window_for_date(kolkata, local(kolkata, 2025, 3, 11, 1, 0), monday_night)),
              "2025-03-10T20:30:00.000Z");
}

TEST(BusinessDate, TodaysOwnWindowWins) {
    const time::TimeZone kolkata = zone("Asia/Kolkata");
    const auto s = schedule(
        R"({"monday":{"open":"18:00","close":"02:00"},"tuesday":{"open":"01:00","close":"10:00"}})");
    // Tuesday 01:30 lies in both windows, in Monday's until 02:00 and in Tuesday's from 01:00. The
    // day's own window is preferred to the one running over from the day before.
    EXPECT_EQ(time::business_date_at(kolkata, local(kolkata, 2025, 3, 11, 1, 30), s), "2025-03-11");
    // At 00:30 Tuesday's window has not opened yet, so Monday's, which is still running, decides.
    EXPECT_EQ(time::business_date_at(kolkata, local(kolkata, 2025, 3, 11, 0, 30), s), "2025-03-10");
}

TEST(BusinessDate, EqualOpenAndCloseIsAFullDay) {
    const time::TimeZone kolkata = zone("Asia/Kolkata");
    // Equal times mean 24 hours and not an empty window: Monday's trade runs until Tuesday 09:00.
    // The closing minute already belongs to Tuesday, although Tuesday has no entry.
    const auto s = schedule(R"({"monday":{"open":"09:00","close":"09:00"}})");
    EXPECT_EQ(time::business_date_at(kolkata, local(kolkata, 2025, 3, 11, 8, 59), s), "2025-03-10");
    EXPECT_EQ(time::business_date_at(kolkata, local(kolkata, 2025, 3, 11, 9, 0), s), "2025-03-11");
}

TEST(BusinessDate, ClosingAtMidnight) {
    const time::TimeZone kolkata = zone("Asia/Kolkata");
    const auto s = schedule(
        R"({"monday":{"open":"09:00","close":"00:00"},"tuesday":{"open":"09:00","close":"00:00"}})");
    // One minute before closing and the closing instant itself fall on different dates, because
    // the end is not part of the window.
    EXPECT_EQ(time::business_date_at(kolkata, local(kolkata, 2025, 3, 10, 23, 59), s), "2025-03-10");
    EXPECT_EQ(time::business_date_at(kolkata, local(kolkata, 2025, 3, 11, 0, 0), s), "2025-03-11");
    // A closing time of 00:00 is overnight: the day ends at the next midnight.
    EXPECT_EQ(time::trading_window_for_date(kolkata, local(kolkata, 2025, 3, 10, 12, 0), s),
              local(kolkata, 2025, 3, 11, 0, 0));
}

TEST(BusinessDate, ClosedOrMissingWeekdaysNeverMoveTheDate) {
    const time::TimeZone kolkata = zone("Asia/Kolkata");
    // The first is marked closed. The second closes on Monday at 02:00, a day before the instant
    // tested. The third has a capital letter, so it does not count as a weekday, and it is ignored
    // without a warning.
    for (const char* json :
         {R"({"monday":{"open":"18:00","close":"02:00","closed":true}})",
          R"({"sunday":{"open":"18:00","close":"02:00"}})", R"({"Monday":{"open":"18:00","close":"02:00"}})"}) {
        log::Capture capture;
        EXPECT_EQ(time::business_date_at(kolkata, local(kolkata, 2025, 3, 11, 1, 30), schedule(json)), "2025-03-11")
            << json;
        EXPECT_FALSE(capture.contains(kScheduleWarning)) << json;
    }
}

TEST(BusinessDate, UnreadableClockTimesGiveNoWindow) {
    const time::TimeZone kolkata = zone("Asia/Kolkata");
    // The schedule is built directly, without the JSON parser, so the bad time reaches the window
    // code itself. Were any of these read as an early opening, 01:30 on Tuesday would count as
    // Monday.
    for (const char* open : {"24:00", "09:00:00", "9h", "", "+:30", "-1:00", "18:60"}) {
        time::WeeklySchedule s{{"monday", time::DaySchedule{open, "02:00", false}}};
        EXPECT_EQ(time::business_date_at(kolkata, local(kolkata, 2025, 3, 11, 1, 30), s), "2025-03-11") << open;
    }
    // 9:5 with spaces around it reads as 09:05; a plus sign is accepted.
    EXPECT_EQ(time::local_time_on_date(kolkata, ymd(2025, 3, 10), "  9:5 "), local(kolkata, 2025, 3, 10, 9, 5));
    // Each half is trimmed on its own, so a space after the colon does no harm.
    EXPECT_EQ(time::local_time_on_date(kolkata, ymd(2025, 3, 10), "+9: 05"), local(kolkata, 2025, 3, 10, 9, 5));
}

TEST(BusinessDate, NoScheduleMeansTheCalendarWithoutWarning) {
    const time::TimeZone kolkata = zone("Asia/Kolkata");
    log::Capture capture;
    // A missing text, a blank one and an empty object all mean that no hours were set, which is a
    // normal state. They give no schedule, as a broken text does, but without its warning.
    for (std::optional<std::string_view> text :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{""}, std::optional<std::string_view>{"  "},
          std::optional<std::string_view>{"{}"}, std::optional<std::string_view>{" { } "}}) {
        EXPECT_FALSE(time::parse_weekly_schedule(text).has_value());
    }
    EXPECT_FALSE(capture.contains(kScheduleWarning));
    // Late at night on the calendar date, not the day before.
    EXPECT_EQ(time::business_date_at(kolkata, local(kolkata, 2025, 3, 11, 1, 30), std::nullopt), "2025-03-11");
}

TEST(BusinessDate, UnreadableSchedulesWarnOnEveryCall) {
    // One bad part refuses the whole text. The cases are, in order: no JSON at all, a day that is
    // not an object, a flag that is not a boolean, a null time, a repeated member, text after the
    // object, a list at the top, and a missing closing brace.
    const char* bad[] = {
        "not json",
        R"({"monday":"18:00-02:00"})",
        R"({"monday":{"open":"18:00","close":"02:00","closed":"no"}})",
        R"({"monday":{"open":null}})",
        R"({"monday":{"open":"18:00","open":"19:00"}})",
        R"({"monday":{"open":"18:00","close":"02:00"}} trailing)",
        R"([{"open":"18:00"}])",
        R"({"monday":{"open":"18:00"})",
    };
    for (const char* text : bad) {
        log::Capture capture;
        EXPECT_FALSE(time::parse_weekly_schedule(text).has_value()) << text;
        EXPECT_FALSE(time::parse_weekly_schedule(text).has_value()) << text;
        // Two calls give two warnings: the parser remembers nothing between calls, unlike the
        // warning about a missing zone.
        EXPECT_EQ(capture.count(kScheduleWarning), 2u) << text;
    }
    // Members under other names and unknown day members are accepted.
    EXPECT_TRUE(time::parse_weekly_schedule(R"({"holidays":{},"monday":{"open":"9:00","note":[1,2]}})").has_value());
}

TEST(BusinessDate, DaylightSavingGapsAndRepeats) {
    const time::TimeZone ny = zone("America/New_York");
    // 2025-03-09 (a Sunday): 02:00-03:00 does not exist. An opening time in
    // the gap gives that day no window.
    EXPECT_FALSE(time::local_time_on_date(ny, ymd(2025, 3, 9), "02:30").has_value());
    // Read by the clock alone, Sunday's window would cover Monday 00:30. Its opening does not
    // exist on that day, so there is no window and the calendar date stands.
    const auto gap = schedule(R"({"sunday":{"open":"02:30","close":"01:00"}})");
    EXPECT_EQ(time::business_date_at(ny, local(ny, 2025, 3, 10, 0, 30), gap), "2025-03-10");

    // 2025-11-02 (a Sunday): 01:00-02:00 happens twice; the earlier counts.
    const auto repeated = ny.from_local(date::local_days{ymd(2025, 11, 2)} + std::chrono::hours{1} +
                                        std::chrono::minutes{30});
    // Both entries are read below, so the test must stop here if the zone data does not give two
    // instants.
    ASSERT_EQ(repeated.size(), 2u);
    EXPECT_LT(repeated[0], repeated[1]);
    EXPECT_EQ(time::local_time_on_date(ny, ymd(2025, 11, 2), "01:30"), repeated[0]);
    const auto sat_night = schedule(R"({"saturday":{"open":"20:00","close":"01:30"}})");
    // Between the two 01:30s the first closing time has passed.
    const SystemTime between = repeated[0] + std::chrono::minutes{30};
    // The clock reads 01:00 for the second time here, which looks earlier than the 01:30 close.
    // The date is still Sunday's, because instants are compared and not clock readings.
    EXPECT_EQ(time::business_date_at(ny, between, sat_night), "2025-11-02");
    EXPECT_EQ(time::business_date_at(ny, repeated[0] - std::chrono::minutes{1}, sat_night), "2025-11-01");
    // The end of the trading day picks the earlier 01:30 as well, so the date and the end of the
    // day change at the same instant.
    EXPECT_EQ(time::trading_window_for_date(ny, local(ny, 2025, 11, 1, 23, 0), sat_night), repeated[0]);
}

TEST(BusinessDate, DayEndsAtMidnightOrAtTheInstantWhenMidnightIsSkipped) {
    const time::TimeZone kolkata = zone("Asia/Kolkata");
    const auto at = local(kolkata, 2025, 3, 10, 15, 0);
    EXPECT_EQ(time::trading_window_for_date(kolkata, at, std::nullopt), local(kolkata, 2025, 3, 11, 0, 0));
    // A window that closes on its own day does not shorten the business day: the end is midnight,
    // not 17:00.
    const auto same_day = schedule(R"({"monday":{"open":"09:00","close":"17:00"}})");
    EXPECT_EQ(time::trading_window_for_date(kolkata, at, same_day), local(kolkata, 2025, 3, 11, 0, 0));
    // The overnight close of a day marked closed is ignored, or the result would be 02:00.
    const auto closed = schedule(R"({"monday":{"open":"18:00","close":"02:00","closed":true}})");
    EXPECT_EQ(time::trading_window_for_date(kolkata, at, closed), local(kolkata, 2025, 3, 11, 0, 0));

    // Havana moves its clocks from 00:00 to 01:00 on 2025-03-09.
    const time::TimeZone havana = zone("America/Havana");
    // Checks the premise first: the zone data really has no midnight on this date. The results
    // below would mean nothing without it.
    ASSERT_TRUE(havana.from_local(date::local_days{ymd(2025, 3, 9)}).empty());
    const auto evening = local(havana, 2025, 3, 8, 22, 0);
    // With no midnight to return, the instant passed in comes back unchanged. It does not move on
    // to 01:00, the first clock time of the new day, so a caller can get an end equal to its
    // start.
    EXPECT_EQ(time::next_local_midnight(havana, evening), evening);
    EXPECT_EQ(time::trading_window_for_date(havana, evening, std::nullopt), evening);
}

TEST(BusinessDate, CalendarDateOffsetsAndTexts) {
    const time::TimeZone kolkata = zone("Asia/Kolkata");
    const time::TimeZone ny = zone("America/New_York");
    // 20:00 UTC is 01:30 on the next day in Kolkata, so the two zones give different dates for one
    // instant.
    const SystemTime t = *base::parse_timestamp("2025-03-10T20:00:00Z");
    EXPECT_EQ(time::local_date_string(kolkata, t), "2025-03-11");
    EXPECT_EQ(time::local_date_string(time::TimeZone::utc(), t), "2025-03-10");
    // 5 hours 30 minutes are 330 minutes. The sign is written for zero too.
    EXPECT_EQ(time::utc_offset_minutes_text(kolkata, t), "+330 minutes");
    EXPECT_EQ(time::utc_offset_minutes_text(time::TimeZone::utc(), t), "+0 minutes");
    EXPECT_EQ(time::utc_offset_minutes_text(ny, *base::parse_timestamp("2025-01-10T12:00:00Z")), "-300 minutes");
    // The offset belongs to the date in the text, not to the instant: in July New York is 4 hours
    // behind, 240 minutes, although the instant lies in January.
    EXPECT_EQ(time::utc_offset_minutes_on_date(ny, "2025-07-01", *base::parse_timestamp("2025-01-10T12:00:00Z")),
              "-240 minutes");
    // A date that cannot be read falls back to the instant, whose January offset is 5 hours, 300
    // minutes.
    EXPECT_EQ(time::utc_offset_minutes_on_date(ny, "not a date", *base::parse_timestamp("2025-01-10T12:00:00Z")),
              "-300 minutes");
    // Chatham is 12:45 ahead in its winter.
    EXPECT_EQ(time::utc_offset_minutes_text(zone("Pacific/Chatham"), *base::parse_timestamp("2025-07-01T00:00:00Z")),
              "+765 minutes");

    // The chosen text is returned trimmed. A text of blanks counts as empty and is passed over.
    EXPECT_EQ(first_non_empty("  ", "  x  "), "x");
    EXPECT_EQ(first_non_empty(" a ", "b"), "a");
    // A no-break space is blank too, so the trimming is not limited to ASCII.
    EXPECT_EQ(first_non_empty(std::nullopt, "\u00a0"), std::nullopt);
    EXPECT_EQ(first_non_empty(" ", ""), std::nullopt);

    // One pair of quotes is removed, with the spaces outside and inside it. A single quote mark is
    // not a pair and stays, and so does an opening quote that nothing closes.
    struct {
        const char* in;
        const char* out;
    } quotes[] = {{"  \"Asia/Dubai\"  ", "Asia/Dubai"},
                  {"\" x \"", "x"},
                  {"\"", "\""},
                  {"\"\"", ""},
                  {"plain", "plain"},
                  {"\"open", "\"open"}};
    for (const auto& q : quotes) EXPECT_EQ(time::trim_setting_quotes(q.in), q.out) << q.in;
}

TEST(BusinessDate, ClockTextsReadLooselyAsMinutes) {
    // The minutes are hours * 60 + minutes with no check of the ranges: 25:00 gives 1500 and 07:75
    // gives 7 * 60 + 75 = 495. 4294967296 is one more than 32 bits can hold and is refused; it
    // does not wrap round to 0.
    const struct {
        const char* text;
        std::optional<std::uint32_t> minutes;
    } cases[] = {{"09:30", 570},
                 {"9:5", 545},
                 {"25:00", 1500},
                 {"07:75", 495},
                 {" 09 : 30 ", 570},
                 {"+9:+05", 545},
                 {"", std::nullopt},
                 {"10", std::nullopt},
                 {"10:", std::nullopt},
                 {":30", std::nullopt},
                 {"-1:00", std::nullopt},
                 {"10:30:00", std::nullopt},
                 {"4294967296:00", std::nullopt},
                 {"9am", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(time::parse_hh_mm(c.text), c.minutes) << c.text;
}

TEST(BusinessDate, TradingWeekListsSevenDaysMondayFirst) {
    // Five days are given and seven come back, so the list is built from the weekdays and not from
    // the entries of the schedule.
    const auto week = time::trading_week(schedule(
        R"({"monday":{"open":"18:00","close":"02:00"},"tuesday":{"open":"09:00","close":"17:00"},)"
        R"("wednesday":{"open":"09:00","close":"09:00"},"thursday":{"open":"22:00","close":"01:00","closed":true},)"
        R"("friday":{"open":"x","close":"01:00"}})"));
    ASSERT_EQ(week.size(), 7u);
    EXPECT_EQ(week[0].day, "monday");
    EXPECT_TRUE(week[0].overnight);
    EXPECT_FALSE(week[1].overnight);
    // Equal times count as overnight, in line with the full day that they stand for.
    EXPECT_TRUE(week[2].overnight);
    // The hours 22:00 to 01:00 would run past midnight, but the closed flag takes precedence.
    EXPECT_FALSE(week[3].overnight);
    EXPECT_TRUE(week[3].closed);
    // An opening time that cannot be read makes no claim about midnight, so the flag stays off.
    EXPECT_FALSE(week[4].overnight);
    EXPECT_EQ(week[6].day, "sunday");
    EXPECT_FALSE(week[6].open.has_value());
    // A day without an entry is not the same as a closed one: it has no times, but its closed flag
    // is off.
    EXPECT_FALSE(week[6].closed);
}

TEST(ZoneNames, ExactNamesOnly) {
    for (const char* good : {"Asia/Kolkata", "Asia/Calcutta", "UTC", "America/New_York", "Etc/GMT+5"}) {
        log::Capture capture;
        // An alias keeps the name it was asked for: Asia/Calcutta does not turn into Asia/Kolkata.
        EXPECT_EQ(time::parse_timezone(good).name(), good);
        EXPECT_FALSE(capture.contains(kUnknownZoneWarning)) << good;
    }
    // There is no case folding, no trimming and no walking through directories. Names such as
    // zone.tab or localtime can exist as files beside the zones, yet they are not accepted as
    // zones.
    for (const char* bad : {"asia/kolkata", "ASIA/KOLKATA", "Asia/Kolkata ", "", "garbage", "../../etc/passwd",
                            "/etc/localtime", "localtime", "zone.tab", "Asia/../Asia/Kolkata", "Asia//Kolkata"}) {
        log::Capture capture;
        EXPECT_EQ(time::parse_timezone(bad).name(), "UTC") << bad;
        // The fallback to UTC is reported once per call, including for an empty name.
        EXPECT_EQ(capture.count(kUnknownZoneWarning), 1u) << bad;
    }
}

// --- reading from the database -----------------------------------------------

class OutletTime : public DbFixture {};

TEST_F(OutletTime, ZoneResolution) {
    add_outlet("dubai", "Asia/Dubai");
    add_outlet("lower", "asia/dubai");
    add_outlet("padded", "  Asia/Tokyo  ");
    add_outlet("blank", "   ");
    add_outlet("none");
    // The setting is stored as a JSON text, so its quotes are part of the value and have to be
    // stripped when it is read.
    set_setting("timezone", "\"Asia/Singapore\"");

    // The check inside the helper fails the test on a database error; the "?" merely keeps it from
    // reading a zone that is not there.
    auto name_of = [&](std::optional<std::string_view> outlet) {
        auto z = time::outlet_timezone(conn(), outlet, "biz-1");
        EXPECT_TRUE(z.has_value());
        return z ? z->name() : std::string("?");
    };
    EXPECT_EQ(name_of("dubai"), "Asia/Dubai");
    EXPECT_EQ(name_of("padded"), "Asia/Tokyo");
    {
        log::Capture capture;
        // An unknown outlet zone gives UTC; the business setting is not consulted.
        EXPECT_EQ(name_of("lower"), "UTC");
        EXPECT_TRUE(capture.contains(kUnknownZoneWarning));
    }
    // A blank zone, no zone, no outlet and an outlet that is not stored all lead to the business
    // setting. A name that is present but wrong does not.
    EXPECT_EQ(name_of("blank"), "Asia/Singapore");
    EXPECT_EQ(name_of("none"), "Asia/Singapore");
    EXPECT_EQ(name_of(std::nullopt), "Asia/Singapore");
    EXPECT_EQ(name_of("missing"), "Asia/Singapore");
    // An outlet of another business is not this business's outlet.
    add_business("biz-2");
    add_outlet("other", "Asia/Tokyo", std::nullopt, "biz-2");
    // The outlet exists with a valid zone of its own, so Asia/Singapore shows that the lookup also
    // compares the business.
    EXPECT_EQ(name_of("other"), "Asia/Singapore");

    // A blank setting counts as not set, which leaves the built-in zone, Asia/Kolkata, as the last
    // resort.
    set_setting("timezone", "  ");
    log::Capture capture;
    EXPECT_EQ(name_of("none"), "Asia/Kolkata");
    EXPECT_EQ(name_of(std::nullopt), "Asia/Kolkata");
    // One warning is for the outlet and one for the business. Neither had been given earlier in
    // this test, because the setting had supplied a zone until now.
    EXPECT_EQ(capture.count(kDefaultZoneWarning), 2u);
}

TEST_F(OutletTime, MissingZoneIsWarnedOncePerOutletUntilWhatIsStoredChanges) {
    // A business of its own: what was warned is remembered for the process.
    add_business("biz-once");
    add_outlet("once-a", std::nullopt, std::nullopt, "biz-once");
    add_outlet("once-b", "  ", std::nullopt, "biz-once");
    // The repeated reads all have to resolve to the built-in zone. The ASSERT leaves just this
    // lambda, so the rest of the step still runs.
    auto read = [&](std::optional<std::string_view> outlet, int times) {
        for (int i = 0; i < times; ++i) {
            auto z = time::outlet_timezone(conn(), outlet, "biz-once");
            ASSERT_TRUE(z.has_value());
            EXPECT_EQ(z->name(), "Asia/Kolkata");
        }
    };
    // The steps depend on their order: each one starts with the rows and the remembered warnings
    // that the steps before it left behind.
    struct Step {
        const char* what;
        std::function<void()> act;
        std::size_t warnings;
    } steps[] = {
        {"many reads of one outlet", [&] { read("once-a", 50); }, 1},
        {"another outlet has its own warning", [&] { read("once-b", 50); }, 1},
        {"no outlet, or one that is not stored, counts as the business",
         [&] {
             // All three kinds of read share one memory entry, that of the business, so twenty or
             // more reads together give a single warning.
             read(std::nullopt, 10);
             read("not-stored", 10);
             read("once-c", 10);
         },
         1},
        {"nothing changed: quiet",
         [&] {
             read("once-a", 5);
             read("once-b", 5);
             read(std::nullopt, 5);
         },
         0},
        {"the business setting changes to another empty value: each is said again",
         [&] {
             // The new value is still empty once its quotes are removed, so the zone stays the
             // same. The stored text has changed, though, and that makes both outlets and the
             // business warn again.
             set_setting("timezone", "\"\"", "biz-once");
             read("once-a", 5);
             read("once-b", 5);
             read(std::nullopt, 5);
         },
         3},
        {"an outlet's own zone set and cleared again",
         [&] {
             // Setting the zone and clearing it touches one outlet. It warns again when the zone
             // is gone, while the other outlet, whose own row did not change, stays quiet.
             run("UPDATE outlets SET timezone = 'Asia/Dubai' WHERE id = 'once-a'");
             auto z = time::outlet_timezone(conn(), "once-a", "biz-once");
             ASSERT_TRUE(z.has_value());
             EXPECT_EQ(z->name(), "Asia/Dubai");
             run("UPDATE outlets SET timezone = NULL WHERE id = 'once-a'");
             read("once-a", 5);
             read("once-b", 5);
         },
         1},
        {"the business zone set and removed again",
         [&] {
             set_setting("timezone", "\"Asia/Singapore\"", "biz-once");
             for (auto outlet : {std::optional<std::string_view>("once-a"), std::optional<std::string_view>()}) {
                 auto z = time::outlet_timezone(conn(), outlet, "biz-once");
                 ASSERT_TRUE(z.has_value());
                 EXPECT_EQ(z->name(), "Asia/Singapore");
             }
             // The row is deleted here, not blanked. once-b was not read while the zone was set,
             // yet it warns again as well, because the stored setting is no longer the one it was
             // warned about.
             run("DELETE FROM settings WHERE business_id = 'biz-once' AND key = 'timezone'");
             read("once-a", 5);
             read(std::nullopt, 5);
             read("once-b", 5);
         },
         3},
    };
    for (const Step& step : steps) {
        // A new capture for each step makes the count cover that step alone.
        log::Capture capture;
        step.act();
        EXPECT_EQ(capture.count(kDefaultZoneWarning), step.warnings) << step.what;
    }
}

TEST_F(OutletTime, CurrentBusinessDateFollowsTheOutletsScheduleAndZone) {
    add_outlet("o1", "Asia/Kolkata", R"({"monday":{"open":"18:00","close":"02:00"}})");
    add_outlet("o2", "Asia/Kolkata", "{not json");
    // Tuesday 2025-03-11 01:30 in Kolkata is 2025-03-10T20:00:00Z.
    const SystemTime at = *base::parse_timestamp("2025-03-10T20:00:00Z");
    EXPECT_EQ(*time::current_business_date(conn(), "o1", "biz-1", at), "2025-03-10");
    // The id is given with spaces round it. Were it not trimmed, no outlet and so no schedule
    // would be found, and the date would be the calendar's 2025-03-11.
    EXPECT_EQ(*time::current_business_date_pooled(*pool_, " o1 ", "biz-1", at), "2025-03-10");
    {
        log::Capture capture;
        // The broken schedule is not an error for the caller: it is logged, and the calendar date
        // in the outlet's zone is used.
        EXPECT_EQ(*time::current_business_date(conn(), "o2", "biz-1", at), "2025-03-11");
        EXPECT_TRUE(capture.contains(kScheduleWarning));
    }
    // A schedule read from the database changes the date on the next call.
    run("UPDATE outlets SET operating_hours = '{}' WHERE id = 'o1'");
    // Without the overnight window 01:30 on Tuesday is simply Tuesday, so an outcome kept from the
    // calls above would be noticed.
    EXPECT_EQ(*time::current_business_date(conn(), "o1", "biz-1", at), "2025-03-11");
    run("UPDATE outlets SET operating_hours = NULL, timezone = 'America/New_York' WHERE id = 'o1'");
    // The date is Monday again, but for another reason: the same instant is 16:00 on Monday in New
    // York, and no schedule is involved.
    EXPECT_EQ(*time::current_business_date(conn(), "o1", "biz-1", at), "2025-03-10");
}

TEST_F(OutletTime, DatabaseErrorsAreReturned) {
    // Without an outlet the zone comes from the business setting, so dropping that table makes the
    // lookup itself fail.
    exec("DROP TABLE settings");
    auto z = time::outlet_timezone(conn(), std::nullopt, "biz-1");
    ASSERT_FALSE(z.has_value());
    EXPECT_NE(z.error().text().find("settings"), std::string::npos);
    // A failed lookup is passed up as an error. Falling back to the built-in zone here would hide
    // a broken database behind a plausible date.
    EXPECT_FALSE(time::current_business_date(conn(), "o1", "biz-1", SystemTime{}).has_value());
}

}  // namespace
}  // namespace plivon::time_test
