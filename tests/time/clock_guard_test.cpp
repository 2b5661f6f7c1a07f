// The clock guard: its mode, verdict, confirmation, the 409 refusal with its
// single audit row, and the status the tills read.

#include "time/clock_guard.hpp"
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/time_format.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/keys.hpp"
#include "support/time_fixture.hpp"
#include "time/clock_check.hpp"

namespace plivon::time_test {
namespace {

using namespace plivon::time;

// The outcomes show the order of the parsing: outer white space goes first, then double quotes,
// even doubled ones, and what is left must equal block exactly. So "  block \n" blocks, while "\"
// block \"" stays at warn, because the spaces inside the quotes are kept. A missing value, an
// empty one or one in other letter case also falls back to warn.
TEST(ClockGuardMode, OnlyAnExactBlockBlocks) {
    struct Case {
        std::optional<std::string_view> stored;
        ClockGuardMode expected;
    } cases[] = {
        {std::nullopt, ClockGuardMode::warn},  {"warn", ClockGuardMode::warn},
        {"Block", ClockGuardMode::warn},       {"blocked", ClockGuardMode::warn},
        {"BLOCK", ClockGuardMode::warn},       {"", ClockGuardMode::warn},
        {"block", ClockGuardMode::block},      {"\"block\"", ClockGuardMode::block},
        {"  block \n", ClockGuardMode::block}, {" \"\"block\"\" ", ClockGuardMode::block},
        {"\" block \"", ClockGuardMode::warn},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clock_guard_mode_of(c.stored), c.expected) << c.stored.value_or("<none>");
    }
}

// Text that is not a real calendar date comes back unchanged instead of failing. 2025-02-30 has
// the right shape but no such day exists, and 2025-03-05x shows that a valid start is not enough.
TEST(ClockGuardText, DatesAreShownReadably) {
    EXPECT_EQ(format_guard_date("2025-03-05"), "5 Mar 2025");
    EXPECT_EQ(format_guard_date("2024-12-31"), "31 Dec 2024");
    for (const char* raw : {"2025-13-01", "2025-02-30", "05/03/2025", "", "2025-03-05x", "garbage"}) {
        EXPECT_EQ(format_guard_date(raw), raw);
    }
    // The device's date comes first and the last bill's second. Swapping them would still compile,
    // but the sentence would then name the wrong day as the earlier one.
    const time::ClockMismatch m{"2025-03-04", "2025-03-05"};
    EXPECT_EQ(clock_guard_block_text(false, m),
              "Billing is blocked: this device's date (4 Mar 2025) is earlier than the last bill (5 Mar 2025). Fix the "
              "date and time in the device settings, or ask a manager to confirm the date is correct.");
    // The flag selects the drawer wording. The 34 characters are exactly the length of the
    // expected opening, including the space after the colon.
    EXPECT_EQ(clock_guard_block_text(true, m).substr(0, 34), "Opening a cash drawer is blocked: ");
}

// Each test starts with outlet o1 and a device clock fixed on 2025-03-04, the same day that
// verdict() passes by default. A bill dated 2025-03-05 is therefore all it takes to put the device
// behind.
class ClockGuard : public DbFixture {
protected:
    void SetUp() override {
        DbFixture::SetUp();
        add_outlet("o1", "Asia/Kolkata");
        // This instant is 11:30 in Asia/Kolkata, so the UTC date and the outlet's date agree. The
        // quarter second is there to be seen again in the audit row's device_time.
        state_->clock.pin(*base::parse_timestamp("2025-03-04T06:00:00.25Z"));
    }
    // The guard's result has two layers: the outer one says whether the check could run, the inner
    // one holds the mismatch to refuse on, if there is one. An error also returns an empty value
    // here, but it fails the test first, so EXPECT_FALSE(verdict()) cannot pass on a broken query.
    std::optional<time::ClockMismatch> verdict(std::string_view device_date = "2025-03-04") {
        auto v = clock_guard_verdict(conn(), "biz-1", "o1", device_date);
        EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
        return v ? *v : std::nullopt;
    }
    // The confirmation lives under one key, so storing another replaces the previous one. Taking
    // raw text lets the tests store damaged records too.
    void store_override(const std::string& value) {
        run("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)", runtime::keys::kClockGuardOverride,
            value);
    }
    std::int64_t behind_rows() {
        return count(
            "SELECT COUNT(*) FROM audit_log WHERE entity_type = 'device_clock' AND action = "
            "'device_clock_behind'");
    }
};

// The bill is a day ahead of the device throughout, so only the mode keeps the verdict empty.
// clock_status must still report the mismatch, with blocked false: warn mode shows the problem
// without refusing anything.
TEST_F(ClockGuard, WarnModeRefusesNothing) {
    add_bill("o1", "2025-03-05");
    EXPECT_FALSE(verdict());
    for (const char* mode : {"warn", "Block", "blocked"}) {
        set_setting("clock_guard_mode", mode);
        EXPECT_FALSE(verdict()) << mode;
    }
    set_setting("clock_guard_mode", std::nullopt);
    EXPECT_FALSE(verdict());
    auto status = clock_status(conn(), "biz-1", "o1", "2025-03-04");
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->clock_behind);
    EXPECT_EQ(status->mode, "warn");
    EXPECT_FALSE(status->blocked);
}

// The bills build up on purpose: none, then one on the device's own day, then one a day later.
// Only the last gives a mismatch, so the device date must be strictly earlier than the newest bill
// date.
TEST_F(ClockGuard, BlockModeRefusesOnlyWhileBehind) {
    // Stored with its JSON quotes, so the verdict itself is shown to accept the quoted form.
    set_setting("clock_guard_mode", "\"block\"");
    EXPECT_FALSE(verdict());  // no bill
    add_bill("o1", "2025-03-04");
    EXPECT_FALSE(verdict());  // same day
    add_bill("o1", "2025-03-05", "cancelled", /*deleted=*/true);
    auto m = verdict();
    ASSERT_TRUE(m);  // a cancelled, deleted bill still counts
    EXPECT_EQ(m->device_business_date, "2025-03-04");
    EXPECT_EQ(m->last_bill_business_date, "2025-03-05");
    // Another outlet's bills do not count.
    add_outlet("o2");
    // Called directly because verdict() is tied to o1. The first check asks whether the call
    // succeeded, the second that it found nothing to refuse.
    auto other = clock_guard_verdict(conn(), "biz-1", "o2", "2025-03-04");
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
}

TEST_F(ClockGuard, RefusalAnswers409AndRecordsOneAuditRow) {
    set_setting("clock_guard_mode", "block");
    add_bill("o1", "2025-03-05");
    auto m = verdict();
    ASSERT_TRUE(m);

    // Refusing takes two steps: the verdict supplies the mismatch, and this call turns it into the
    // reply and the audit row. The last argument, false, picks the billing wording.
    const http::Response r = enforce_clock_guard(*state_, std::string("staff-1"), "biz-1", "o1", *m, false);
    EXPECT_EQ(r.status, 409u);
    const auto body = nlohmann::json::parse(r.body);
    // Fixing the number of fields makes the test fail if one is added to the reply, not just if
    // one of the four goes missing.
    EXPECT_EQ(body.size(), 4u);
    EXPECT_EQ(body["code"], "device_clock_behind");
    EXPECT_EQ(body["device_business_date"], "2025-03-04");
    EXPECT_EQ(body["last_bill_business_date"], "2025-03-05");
    EXPECT_EQ(body["error"], clock_guard_block_text(false, *m));
    EXPECT_EQ(behind_rows(), 1);

    // json(changes) makes SQLite embed the stored text as an object; without it the column would
    // arrive as one quoted string and the lookups in changes would fail.
    auto row = pool_->query_one<std::string>(
        "SELECT json_object('outlet', outlet_id, 'entity', entity_id, 'actor', actor_id, 'changes', json(changes)) "
        "FROM audit_log WHERE action = 'device_clock_behind'");
    ASSERT_TRUE(row && *row);
    const auto audit = nlohmann::json::parse(**row);
    EXPECT_EQ(audit["outlet"], "o1");
    // The row's entity is the device's date, which is what ties repeated refusals on one device
    // day together.
    EXPECT_EQ(audit["entity"], "2025-03-04");
    EXPECT_EQ(audit["actor"], "staff-1");
    EXPECT_EQ(audit["changes"]["device_time"], "2025-03-04T06:00:00.250+00:00");
    EXPECT_EQ(audit["changes"]["last_bill_business_date"], "2025-03-05");

    // A second refusal on the same device day adds no row; the drawer
    // wording is the only difference.
    const http::Response again = enforce_clock_guard(*state_, std::nullopt, "biz-1", "o1", *m, true);
    EXPECT_EQ(again.status, 409u);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(
        nlohmann::json::parse(again.body)["error"].get<std::string>().rfind("Opening a cash drawer is blocked", 0), 0u);
    EXPECT_EQ(behind_rows(), 1);
}

TEST_F(ClockGuard, RefusalStandsWhenNothingCanBeRecorded) {
    set_setting("clock_guard_mode", "block");
    add_bill("o1", "2025-03-05");
    auto m = verdict();
    ASSERT_TRUE(m);
    // The trigger aborts each insert into audit_log, so the refusal cannot be recorded. The 409
    // must still come back: a failed audit write must not let the bill through.
    exec("CREATE TRIGGER no_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
    const http::Response r = enforce_clock_guard(*state_, std::nullopt, "biz-1", "o1", *m, false);
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(nlohmann::json::parse(r.body)["code"], "device_clock_behind");
    EXPECT_EQ(behind_rows(), 0);
}

TEST_F(ClockGuard, ConfirmationLiftsTheRefusalForItsPairOnly) {
    set_setting("clock_guard_mode", "block");
    add_bill("o1", "2025-03-05");
    // The first two fields are the pair the confirmation holds for, the device date and the last
    // bill date. Both must match the current mismatch for the refusal to be lifted.
    const Override confirmed{"2025-03-04", "2025-03-05", "manager-1", "Power cut reset the clock",
                             "2025-03-04T06:00:00+00:00"};
    store_override(json::to_json(confirmed));
    EXPECT_FALSE(verdict());
    auto status = clock_status(conn(), "biz-1", "o1", "2025-03-04");
    ASSERT_TRUE(status);
    // A confirmation lifts the block but does not hide the finding, so clock_behind stays filled
    // while blocked is false.
    ASSERT_TRUE(status->clock_behind);
    EXPECT_FALSE(status->blocked);
    ASSERT_TRUE(status->confirmed);
    EXPECT_EQ(status->confirmed->reason, "Power cut reset the clock");
    EXPECT_EQ(status->mode, "block");

    // A later bill makes the stored pair stale.
    add_bill("o1", "2025-03-06");
    // The mismatch is now 2025-03-04 against 2025-03-06, but the confirmation names 2025-03-05, so
    // the refusal returns although the record is still stored.
    EXPECT_TRUE(verdict());
    status = clock_status(conn(), "biz-1", "o1", "2025-03-04");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->blocked);
    EXPECT_FALSE(status->confirmed);
    // Empty fields are written as null and not left out. The parsed object is const, and looking
    // up an absent key in a const nlohmann object is not allowed, so the keys have to be present.
    const auto written = nlohmann::json::parse(json::to_json(*status));
    EXPECT_TRUE(written["confirmed"].is_null());
    EXPECT_TRUE(written["clock_skew"].is_null());
    EXPECT_EQ(written["clock_behind"]["last_bill_business_date"], "2025-03-06");
}

TEST_F(ClockGuard, UnreadableConfirmationsAreNoConfirmation) {
    set_setting("clock_guard_mode", "block");
    add_bill("o1", "2025-03-05");
    // In order: no JSON at all, a record without reason, a whole record followed by extra text,
    // and a null reason. The last three carry the matching pair of dates, so it is their form
    // alone that keeps them from lifting the refusal.
    const char* unreadable[] = {
        "not json",
        R"({"device_business_date":"2025-03-04","last_bill_business_date":"2025-03-05","confirmed_by":"m","confirmed_at":"t"})",
        R"({"device_business_date":"2025-03-04","last_bill_business_date":"2025-03-05","confirmed_by":"m","reason":"r","confirmed_at":"t"} x)",
        R"({"device_business_date":"2025-03-04","last_bill_business_date":"2025-03-05","confirmed_by":"m","reason":null,"confirmed_at":"t"})",
    };
    for (const char* value : unreadable) {
        store_override(value);
        EXPECT_TRUE(verdict()) << value;
    }
    // The same record with trailing white space is whole.
    store_override(
        R"({"device_business_date":"2025-03-04","last_bill_business_date":"2025-03-05","confirmed_by":"m","reason":"r","confirmed_at":"t"}  )");
    EXPECT_FALSE(verdict());
}

TEST_F(ClockGuard, DatabaseErrorsFailTheVerdict) {
    set_setting("clock_guard_mode", "block");
    // Dropping the table that holds the confirmation makes the check fail. The result must be an
    // error and not an empty verdict, since an empty one would read as permission to go on.
    exec("DROP TABLE app_settings");
    add_bill("o1", "2025-03-05");
    EXPECT_FALSE(clock_guard_verdict(conn(), "biz-1", "o1", "2025-03-04").has_value());
}

}  // namespace
}  // namespace plivon::time_test
