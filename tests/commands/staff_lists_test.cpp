// The outlet, role and staff lists of the desktop window: a checked token,
// and only the rows of its business.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "support/builders.hpp"
#include "support/test_server.hpp"

namespace plivon {
namespace {

using test::call;
using test::error_text;
using test::value;

// Asks for the outlet, role and staff lists with tokens made for different callers and checks
// which rows come back. The business and outlet in the token decide the rows, so the seed spreads
// staff over two businesses and several outlets. Tests that look at which rows are returned go
// through a helper that sorts the ids, and those that look at the form of a reply read its text
// directly. The last test sends tokens that must be refused.
class StaffLists : public ::testing::Test {
protected:
    // The staff cover the cases: st-a and st-b have different outlets, st-c has a role but no
    // outlet, st-d has neither, and st-z belongs to the other business.
    StaffLists() : d_(server_.shell()) {
        server_.shell().manage(server_.state());
        test::Seed(server_.pool())
            .two_businesses()
            .outlets({{.id = "out-1", .name = "Main"},
                      {.id = "out-2", .name = "Patio"},
                      {.id = "out-9", .business = "biz-2", .name = "Elsewhere"}})
            .role({.id = "r-1", .name = "Cashier", .slug = "cashier", .permissions = R"(["orders:create"])"})
            .role({.id = "r-9", .name = "Other", .slug = "other", .business = "biz-2"})
            .staff({.id = "st-a", .name = "Asha", .code = "A1", .role_id = "r-1", .outlet = "out-1"})
            .staff({.id = "st-b", .name = "Bo", .code = "B1", .role_id = "r-1", .outlet = "out-2"})
            .staff({.id = "st-c", .name = "Cy", .code = "C1", .role_id = "r-1"})
            .staff({.id = "st-d", .name = "Di", .code = "D1"})
            .staff({.id = "st-z", .name = "Zed", .code = "Z1", .business = "biz-2", .role_id = "r-9"});
    }

    // Signs a token for the caller, runs the command and keeps the ids. They are sorted so the
    // tests do not depend on the order of the reply.
    std::vector<std::string> ids(const std::string& command, const test::Caller& caller) {
        const auto reply = nlohmann::json::parse(value(call(d_, command, {{"token", token_for(server_, caller)}})));
        std::vector<std::string> out;
        for (const auto& row : reply) out.push_back(row["id"]);
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared before d_ because the dispatcher is built from this server's shell.
    test::TestServer server_;
    commands::Dispatcher d_;
};

TEST_F(StaffLists, StaffOfTheTokensOutletAndOfEveryOutlet) {
    using V = std::vector<std::string>;
    // The default caller is tied to out-1: st-a works there, st-c and st-d have no outlet and are
    // listed too, and st-b of out-2 is left out.
    EXPECT_EQ(ids("get_staff_list", {}), (V{"st-a", "st-c", "st-d"}));
    // Without an outlet in the token the whole business is listed, which adds st-b but still not
    // st-z.
    EXPECT_EQ(ids("get_staff_list", {.outlet = std::nullopt}), (V{"st-a", "st-b", "st-c", "st-d"}));
    EXPECT_EQ(ids("get_staff_list", {.business = "biz-2", .outlet = std::nullopt}), (V{"st-z"}));
    // Outlets and roles: the token's business only.
    EXPECT_EQ(ids("get_outlets_list", {}), (V{"out-1", "out-2"}));
    EXPECT_EQ(ids("get_roles_list", {.business = "biz-2"}), (V{"r-9"}));
}

TEST_F(StaffLists, RowsCarryTheirFieldsInOrderAndAMissingRoleIsNull) {
    const auto staff = value(call(d_, "get_staff_list", {{"token", token_for(server_, {.outlet = std::nullopt})}}));
    const auto rows = nlohmann::json::parse(staff);
    // Looked up by id, as the position of a row is not part of what is tested.
    const auto di = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r["id"] == "st-d"; });
    ASSERT_NE(di, rows.end());
    EXPECT_TRUE((*di)["role_id"].is_null());
    EXPECT_TRUE((*di)["outlet_id"].is_null());
    // The flag is a number in the reply; a JSON true would not compare equal to 1.
    EXPECT_EQ((*di)["is_active"], 1);
    // Checked on the raw text because parsing into nlohmann::json sorts the keys and would lose
    // the order.
    EXPECT_LT(staff.find("\"business_id\""), staff.find("\"staff_code\""));
    // Searches the whole reply, values as well as keys, so no seeded staff name or code may
    // contain these letters.
    EXPECT_EQ(staff.find("pin"), std::string::npos);
    const auto roles = value(call(d_, "get_roles_list", {{"token", token_for(server_)}}));
    // The permissions are sent as a string that holds JSON, not as an array, hence the escaped
    // quotes.
    EXPECT_EQ(
        roles,
        R"([{"id":"r-1","business_id":"biz-1","name":"Cashier","slug":"cashier","permissions":"[\"orders:create\"]"}])");
    EXPECT_EQ(value(call(d_, "get_outlets_list", {{"token", token_for(server_, {.business = "biz-2"})}})),
              R"([{"id":"out-9","name":"Elsewhere"}])");
}

TEST_F(StaffLists, ATokenThatDoesNotVerifyReadsNothing) {
    // A negative lifetime gives a token that has already run out when it is used.
    const std::string expired = token_for(server_, {.days = -1});
    // One added character is enough to stop an otherwise good token from verifying.
    const std::string forged = token_for(server_) + "x";
    for (const std::string command : {"get_outlets_list", "get_roles_list", "get_staff_list"}) {
        // The wording is left open here; what counts is that an error comes back in place of rows.
        EXPECT_FALSE(error_text(*call(d_, command, {{"token", expired}})).empty()) << command;
        EXPECT_FALSE(error_text(*call(d_, command, {{"token", forged}})).empty()) << command;
        EXPECT_FALSE(error_text(*call(d_, command, {{"token", "not a token"}})).empty()) << command;
        // With no token argument at all the command still has to answer, and the answer must be a
        // failure.
        auto missing = call(d_, command);
        ASSERT_TRUE(missing);
        EXPECT_FALSE(missing->ok);
    }
}

}  // namespace
}  // namespace plivon
