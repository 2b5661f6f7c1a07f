// The cloud clock-skew check: readings from the Date header of cloud
// replies, the two stored keys and the audit row of a difference of more
// than a day.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/time_format.hpp"
#include "http/message.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/time_fixture.hpp"
#include "time/clock_skew.hpp"

namespace plivon::time_test {
namespace {

using namespace plivon::time;
using std::chrono::seconds;

// The fixed cloud time for most tests below. The stored difference is device time minus cloud
// time, so a device clock after 10:00:00 UTC gives a positive number.
constexpr std::string_view kCloudDate = "Tue, 04 Mar 2025 10:00:00 GMT";

// The accepted forms all name one instant: 15:30 at +0530 and 05:00 EST are both 10:00 UTC, and
// the short form reads year 25 as 2025 and missing seconds as zero. The weekday may be left out,
// but a wrong one rejects the text. A zone is required, and hour 24 is refused.
TEST(ReplyDate, ReadsRfc2822) {
    const auto expected = *base::parse_timestamp("2025-03-04T10:00:00Z");
    struct Case {
        const char* text;
        std::optional<base::SystemTime> expected;
    } cases[] = {
        {"Tue, 04 Mar 2025 10:00:00 GMT", expected},
        {"  Tue, 04 Mar 2025 10:00:00 GMT \t", expected},
        {"04 Mar 2025 10:00:00 +0000", expected},
        {"Tue, 4 Mar 2025 15:30:00 +0530", expected},
        {"tue, 04 mar 2025 10:00:00 gmt", expected},
        {"Tue, 04 Mar 2025 05:00:00 EST", expected},
        {"Tue, 04 Mar 25 10:00 UT", expected},
        {"Wed, 04 Mar 2025 10:00:00 GMT", std::nullopt},  // wrong weekday
        {"Tue, 32 Mar 2025 10:00:00 GMT", std::nullopt},
        {"Tue, 04 Mar 2025 24:00:00 GMT", std::nullopt},
        {"2025-03-04T10:00:00Z", std::nullopt},
        {"Tue, 04 Mar 2025 10:00:00", std::nullopt},
        {"Tue, 04 Mar 2025 10:00:00 XYZ", std::nullopt},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(time::parse_reply_date(c.text), c.expected) << c.text;
}

// The selected business and outlet are stored up front because the audit row takes its business
// and outlet from them.
class ClockSkewCheck : public DbFixture {
protected:
    void SetUp() override {
        DbFixture::SetUp();
        run("INSERT INTO cloud_sync_state (key, value) VALUES (?, 'biz-1')", runtime::keys::kSelectedBusinessId);
        run("INSERT INTO cloud_sync_state (key, value) VALUES (?, 'o1')", runtime::keys::kSelectedOutletId);
    }
    void device_at(std::string_view rfc3339) { state_->clock.pin(*base::parse_timestamp(rfc3339)); }
    // Empty when the key is not stored, which lets the tests tell no reading from a reading of
    // zero.
    std::optional<std::string> key(std::string_view k) { return runtime::cloud_state_get(*pool_, k); }
    std::int64_t skew_rows() {
        return count(
            "SELECT COUNT(*) FROM audit_log WHERE entity_type = 'device_clock' AND action = 'device_clock_skew'");
    }
    // Without a date the reply still carries another header, so the missing Date is the only thing
    // that differs.
    http::Headers reply(std::optional<std::string> date) {
        http::Headers h;
        h.add("Content-Type", "application/json");
        if (date) h.add("Date", *date);
        return h;
    }
};

TEST_F(ClockSkewCheck, NoUsableDateStoresNothing) {
    device_at("2025-03-04T10:00:03Z");
    // The cases are no header, text that is no date, a valid date with a control byte after it,
    // and a month with non-ASCII bytes. The device is three seconds ahead of the cloud time, so a
    // date wrongly accepted from the third case would show up as a stored 3.
    for (const std::optional<std::string>& date :
         {std::optional<std::string>{}, std::optional<std::string>{"soon"},
          std::optional<std::string>{"Tue, 04 Mar 2025 10:00:00 GMT\x01"},
          std::optional<std::string>{"Tue, 04 M\xc3\xa4r 2025 10:00:00 GMT"}}) {
        time::guard_cloud_clock_skew(*state_, reply(date));
        EXPECT_FALSE(key(runtime::keys::kClockSkewSeconds)) << date.value_or("<none>");
        EXPECT_FALSE(key(runtime::keys::kClockSkewServerAt));
    }
}

TEST_F(ClockSkewCheck, SmallDifferenceIsStoredButNotReported) {
    device_at("2025-03-04T10:00:03Z");
    time::guard_cloud_clock_skew(*state_, reply(std::string(kCloudDate)));
    EXPECT_EQ(key(runtime::keys::kClockSkewSeconds), "3");
    EXPECT_EQ(key(runtime::keys::kClockSkewServerAt), "2025-03-04T10:00:00+00:00");
    EXPECT_EQ(skew_rows(), 0);
    // Storing and reporting have separate limits: the 3 seconds are kept, but the report is empty
    // because it needs more than five minutes. The first check below is for a successful read, the
    // second for the empty report.
    auto reported = time::reported_clock_skew(conn());
    ASSERT_TRUE(reported);
    EXPECT_FALSE(*reported);
}

// The real differences are +1.9 and -1.9 seconds. They must become 1 and -1; rounding down would
// give -2 for the second and treat slow and fast clocks differently.
TEST_F(ClockSkewCheck, SecondsAreTruncatedTowardZero) {
    device_at("2025-03-04T10:00:01.9Z");
    time::guard_cloud_clock_skew(*state_, std::optional<std::string_view>(kCloudDate));
    EXPECT_EQ(key(runtime::keys::kClockSkewSeconds), "1");
    device_at("2025-03-04T09:59:58.1Z");
    time::guard_cloud_clock_skew(*state_, std::optional<std::string_view>(kCloudDate));
    EXPECT_EQ(key(runtime::keys::kClockSkewSeconds), "-1");
}

TEST_F(ClockSkewCheck, MoreThanADayIsAuditedOncePerCloudDay) {
    // The limit itself does not count: 86400 seconds is stored without an audit row, and one
    // second more writes the first row.
    device_at("2025-03-05T10:00:00Z");  // exactly 86400 s ahead
    time::guard_cloud_clock_skew(*state_, std::optional<std::string_view>(kCloudDate));
    EXPECT_EQ(key(runtime::keys::kClockSkewSeconds), "86400");
    EXPECT_EQ(skew_rows(), 0);

    device_at("2025-03-05T10:00:01Z");
    time::guard_cloud_clock_skew(*state_, std::optional<std::string_view>(kCloudDate));
    EXPECT_EQ(skew_rows(), 1);
    auto row = pool_->query_one<std::string>(
        "SELECT json_object('business', business_id, 'outlet', outlet_id, 'entity', entity_id, 'changes', "
        "json(changes), 'actor', actor_id) FROM audit_log WHERE action = 'device_clock_skew'");
    ASSERT_TRUE(row && *row);
    const auto audit = nlohmann::json::parse(**row);
    EXPECT_EQ(audit["business"], "biz-1");
    EXPECT_EQ(audit["outlet"], "o1");
    // The entity is the cloud's UTC day, not the device's, which is already 2025-03-05 here. A
    // wrong device clock therefore cannot change which day the row is filed under.
    EXPECT_EQ(audit["entity"], "2025-03-04");
    // The check runs on a cloud reply and is given no staff member, so the actor stays null.
    EXPECT_TRUE(audit["actor"].is_null());
    EXPECT_EQ(audit["changes"]["skew_seconds"], 86401);
    EXPECT_EQ(audit["changes"]["device_time"], "2025-03-05T10:00:01+00:00");
    EXPECT_EQ(audit["changes"]["cloud_time"], "2025-03-04T10:00:00+00:00");

    // Behind by more than a day on the same cloud day: keys updated, no row.
    device_at("2025-03-03T09:59:59Z");
    // The device is 24 hours and one second behind, giving -86401. The row for cloud day
    // 2025-03-04 exists already, so only the stored reading moves on.
    time::guard_cloud_clock_skew(*state_, std::optional<std::string_view>(kCloudDate));
    EXPECT_EQ(key(runtime::keys::kClockSkewSeconds), "-86401");
    EXPECT_EQ(skew_rows(), 1);
    auto reported = time::reported_clock_skew(conn());
    ASSERT_TRUE(reported && *reported);
    EXPECT_EQ((*reported)->seconds, -86401);
    // The time of measurement is the cloud's, since the device clock is the one in doubt.
    EXPECT_EQ((*reported)->measured_at, "2025-03-04T10:00:00+00:00");

    // The next cloud UTC day gets its own row.
    device_at("2025-03-07T00:00:00Z");
    // The device is exactly two days ahead, 172800 seconds, and the cloud day is now 2025-03-05,
    // for which no row exists yet.
    time::guard_cloud_clock_skew(*state_, std::optional<std::string_view>("Wed, 05 Mar 2025 00:00:00 GMT"));
    EXPECT_EQ(skew_rows(), 2);
}

TEST_F(ClockSkewCheck, NoSelectedBusinessNoAuditRow) {
    run("DELETE FROM cloud_sync_state WHERE key = ?", runtime::keys::kSelectedBusinessId);
    // Six days ahead, 6 * 86400 = 518400 seconds, is well over the audit limit. The row is missing
    // only because no business is selected; the reading is stored all the same.
    device_at("2025-03-10T10:00:00Z");
    time::guard_cloud_clock_skew(*state_, std::optional<std::string_view>(kCloudDate));
    EXPECT_EQ(key(runtime::keys::kClockSkewSeconds), "518400");
    EXPECT_EQ(skew_rows(), 0);
}

TEST_F(ClockSkewCheck, FailedAuditWriteLeavesNothingOfTheReading) {
    // Known old values are put in first, so the test can tell keys left untouched from keys
    // overwritten or removed.
    run("INSERT INTO cloud_sync_state (key, value) VALUES (?, '5'), (?, 'before')", runtime::keys::kClockSkewSeconds,
        runtime::keys::kClockSkewServerAt);
    exec("CREATE TRIGGER no_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
    device_at("2025-03-10T10:00:00Z");
    // Made before the call so that it is in place when the failure is logged. The log is where the
    // failure shows, as the test gets no result back from the call.
    log::Capture capture;
    time::guard_cloud_clock_skew(*state_, std::optional<std::string_view>(kCloudDate));
    EXPECT_TRUE(capture.contains("Failed to record the device clock skew"));
    // The two keys and the audit row stand or fall together. Had the keys been written on their
    // own, this would read 518400.
    EXPECT_EQ(key(runtime::keys::kClockSkewSeconds), "5");
    EXPECT_EQ(key(runtime::keys::kClockSkewServerAt), "before");
}

// The limit is strict and works both ways: 300 and -300 are silent, 301 and -301 are reported with
// their sign. A single leading plus is accepted, while text that is not a whole number gives an
// empty report and not an error.
TEST_F(ClockSkewCheck, ReportedOnlyBeyondFiveMinutes) {
    struct Case {
        const char* seconds;
        std::optional<std::int64_t> reported;
    } cases[] = {{"300", std::nullopt}, {"-300", std::nullopt},  {"301", 301},           {"+301", 301}, {"-301", -301},
                 {"abc", std::nullopt}, {"+-400", std::nullopt}, {"400.5", std::nullopt}};
    for (const auto& c : cases) {
        run("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES (?, ?), (?, 'at')",
            runtime::keys::kClockSkewSeconds, c.seconds, runtime::keys::kClockSkewServerAt);
        auto r = time::reported_clock_skew(conn());
        ASSERT_TRUE(r);
        // Reduces the report to its seconds, or to nothing, so one comparison covers both the
        // silent and the reported cases.
        EXPECT_EQ(r->has_value() ? std::optional<std::int64_t>((*r)->seconds) : std::nullopt, c.reported) << c.seconds;
    }
    run("DELETE FROM cloud_sync_state WHERE key = ?", runtime::keys::kClockSkewServerAt);
    auto r = time::reported_clock_skew(conn());
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace plivon::time_test
