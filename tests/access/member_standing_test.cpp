// Whose tokens the server still lets in, read from the staff rows as they
// stand, whoever changed them and with no call to say so: a live member of
// the token's business, and an account that was never a staff member's; not
// a member deactivated, soft-deleted, removed or of another business.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/access_fixture.hpp"
#include "access/claims.hpp"
#include "access/member_standing.hpp"
#include "base/log.hpp"
#include "base/no_wait.hpp"
#include "runtime/app_state.hpp"

namespace plivon::access_test {
namespace {

using access::MemberStanding;

class MemberStandings : public ::testing::Test {
protected:
    MemberStandings() {
        db_.exec(
            "INSERT INTO staff_members (id, business_id, name, staff_code, is_active) VALUES "
            "('s-active', 'biz-1', 'A', '1', 1), ('s-off', 'biz-1', 'B', '2', 0), ('s-odd', 'biz-1', 'C', '3', 2), "
            "('s-other', 'biz-2', 'E', '5', 1), ('s-gone', 'biz-1', 'F', '6', 1)");
        db_.exec(
            "INSERT INTO staff_members (id, business_id, name, staff_code, deleted_at) VALUES "
            "('s-soft', 'biz-1', 'D', '4', '2025-01-01T00:00:00Z')");
        db_.exec("DELETE FROM staff_members WHERE id = 's-gone'");
    }

    MemberStanding standing(const std::string& sub, const std::string& business = "biz-1") {
        access::Claims c = claims_for("cashier", {}, sub);
        c.business_id = business;
        return access::member_standing(*state_, c);
    }

    Database db_;
    runtime::AppStatePtr state_ = make_state(db_.pool());
};

TEST_F(MemberStandings, LiveMembersOfTheTokensBusinessAndUserAccountsAreLetIn) {
    struct Case {
        const char* sub;
        const char* business;
        MemberStanding expected;
    };
    const std::vector<Case> cases = {
        {"s-active", "biz-1", MemberStanding::let_in},
        {"s-odd", "biz-1", MemberStanding::let_in},  // any flag but 0 is active
        {"s-off", "biz-1", MemberStanding::refused},
        {"s-soft", "biz-1", MemberStanding::refused},
        {"s-gone", "biz-1", MemberStanding::refused},  // no sign-in was ever recorded for it
        {"s-other", "biz-1", MemberStanding::refused},
        {"s-other", "biz-2", MemberStanding::let_in},
        {"s-active", "biz-2", MemberStanding::refused},
        {"user-owner", "biz-1", MemberStanding::let_in},  // never a member's id
    };
    for (const Case& c : cases) EXPECT_EQ(standing(c.sub, c.business), c.expected) << c.sub << " of " << c.business;
}

TEST_F(MemberStandings, EveryChangeOfTheRowsCountsFromTheNextCheckOn) {
    ASSERT_EQ(standing("s-off"), MemberStanding::refused);
    db_.exec("UPDATE staff_members SET is_active = 1 WHERE id = 's-off'");
    EXPECT_EQ(standing("s-off"), MemberStanding::let_in);
    ASSERT_EQ(standing("s-active"), MemberStanding::let_in);
    db_.exec("DELETE FROM staff_members");
    EXPECT_EQ(standing("s-active"), MemberStanding::refused);
    EXPECT_EQ(standing("s-off"), MemberStanding::refused);
    // A row written again under the same id brings the member back.
    db_.exec(
        "INSERT OR REPLACE INTO staff_members (id, business_id, name, staff_code) VALUES ('s-off', 'biz-1', 'B', '2')");
    EXPECT_EQ(standing("s-off"), MemberStanding::let_in);
}

TEST_F(MemberStandings, AThreadThatMustNotWaitJudgesOnlyWhatIsKept) {
    ASSERT_EQ(standing("s-active"), MemberStanding::let_in);
    {
        const base::NoWaitScope no_wait;
        EXPECT_EQ(standing("s-active"), MemberStanding::let_in);
        EXPECT_EQ(standing("s-off"), MemberStanding::refused);
    }
    db_.exec("UPDATE staff_members SET is_active = 0 WHERE id = 's-active'");
    {
        const base::NoWaitScope no_wait;
        EXPECT_EQ(standing("s-active"), MemberStanding::unknown);
    }
    EXPECT_EQ(standing("s-active"), MemberStanding::refused);
}

TEST_F(MemberStandings, AFailedReadIsLoggedAndTheRowsReadLastDecide) {
    ASSERT_EQ(standing("s-gone"), MemberStanding::refused);
    db_.exec("ALTER TABLE known_staff_ids RENAME TO gone");
    log::Capture capture;
    EXPECT_EQ(standing("s-gone"), MemberStanding::refused);
    EXPECT_EQ(standing("s-active"), MemberStanding::let_in);
    EXPECT_TRUE(capture.contains("could not read the staff members that tokens name"));
}

}  // namespace
}  // namespace plivon::access_test
