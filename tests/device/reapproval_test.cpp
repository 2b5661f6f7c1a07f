// The re-approval mark and the retry windows: stored times are compared with
// now as instants, whatever offset they were written with.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time_format.hpp"
#include "device/device_state.hpp"
#include "device/reapproval.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/test_db.hpp"

namespace plivon::device {
namespace {

class Reapproval : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = std::make_shared<runtime::AppState>();
        state_->pool = db_.shared();
        state_->clock.pin(*base::parse_timestamp("2026-03-01T10:00:00Z"));
    }
    db::DbPool& pool() { return db_.pool(); }

    test::TestDatabase db_;
    runtime::AppStatePtr state_;
};

TEST_F(Reapproval, RetryWindowsCompareInstants) {
    constexpr auto kKey = runtime::keys::kDeviceTokenRetryAfter;
    EXPECT_FALSE(retry_window_active(*state_, kKey));  // no key
    struct Case {
        const char* stored;
        bool open;
    };
    const std::vector<Case> cases = {
        {"2026-03-01T10:00:00Z", false},  // equal to now
        {"2026-03-01T10:00:00.001Z", true},
        {"2026-03-01T09:59:59.999+00:00", false},
        {"2026-03-01T10:00:01+00:00", true},
        // 15:29 at +05:30 is 09:59 UTC: already past, though its digits are later.
        {"2026-03-01T15:29:00+05:30", false},
        {"2026-03-01T15:31:00+05:30", true},
        // 05:01 at -05:00 is 10:01 UTC.
        {"2026-03-01T05:01:00-05:00", true},
        {"2026-03-01t10:00:05z", true},
        {"2026-03-01 10:00:05Z", true},
        // Not RFC 3339 (no offset), or not a time at all: no window.
        {"2026-03-01 10:00:05", false},
        {"tomorrow", false},
        {"2026-13-01T10:00:05Z", false},
        {"   ", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(runtime::cloud_state_put(pool(), kKey, c.stored).has_value());
        EXPECT_EQ(retry_window_active(*state_, kKey), c.open) << c.stored;
    }
}

TEST_F(Reapproval, TheMarkKeepsTheLatestReason) {
    mark_reapproval_needed(*state_, "invalid_secret");
    EXPECT_EQ(device_state_get(pool(), runtime::keys::kDeviceReapprovalNeeded), "invalid_secret");
    mark_reapproval_needed(*state_, "device_revoked");
    EXPECT_EQ(device_state_get(pool(), runtime::keys::kDeviceReapprovalNeeded), "device_revoked");
    // A store that fails is not the caller's problem.
    for (const char* when : {"INSERT", "UPDATE", "DELETE"}) {
        ASSERT_TRUE(pool()
                        .execute(std::string("CREATE TRIGGER ro_") + when + " BEFORE " + when +
                                 " ON cloud_sync_state BEGIN SELECT RAISE(ABORT, 'read only'); END")
                        .has_value());
    }
    mark_reapproval_needed(*state_, "device_retired");
    EXPECT_EQ(device_state_get(pool(), runtime::keys::kDeviceReapprovalNeeded), "device_revoked");
}

}  // namespace
}  // namespace plivon::device
