// Outlet guards of a terminal paired with the cloud.

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>

#include "access/access_fixture.hpp"
#include "access/outlet_guards.hpp"
#include "base/text.hpp"
#include "runtime/app_state.hpp"

namespace plivon::access_test {
namespace {

using namespace access;
using Opt = std::optional<std::string>;

constexpr std::string_view kRefusal =
    R"({"error":"OUTLET_NOT_THIS_TERMINAL","message":"This terminal can only change its own outlet's settings. )"
    R"(Use the admin app for other outlets."})";

class OutletGuards : public ::testing::Test {
protected:
    void set(std::string_view key, std::string_view value) {
        db_.exec("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES (?, ?)", key, value);
    }
    void bind_to(std::string_view outlet) {
        set("device_id", "dev-1");
        set("device_secret", "secret");
        set("selected_outlet_id", outlet);
    }
    static void expect_refusal(const access::OutletRefusal& r) {
        EXPECT_EQ(r.status(), 403u);
        EXPECT_EQ(r.to_response().body, kRefusal);
    }

    Database db_;
    runtime::AppStatePtr state_ = make_state(db_.pool());
};

TEST_F(OutletGuards, RefusalBody) {
    const http::Response r = access::outlet_not_this_terminal();
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, kRefusal);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
}

TEST_F(OutletGuards, UnboundTerminalPassesEverything) {
    // No credential at all, then a selected outlet without a credential, then
    // a credential whose secret is blank.
    for (int stage = 0; stage < 3; ++stage) {
        if (stage == 1) set("selected_outlet_id", "out-1");
        if (stage == 2) {
            set("device_id", "dev-1");
            set("device_secret", " \t\u3000");
        }
        EXPECT_EQ(access::device_outlet_id(*state_), std::nullopt) << stage;
        EXPECT_TRUE(access::ensure_own_outlet_if_given(*state_, "out-9")) << stage;
        EXPECT_EQ(access::ensure_own_outlet(*state_, " out-9 ").value(), Opt("out-9")) << stage;
        EXPECT_EQ(access::ensure_own_outlet(*state_, "  ").value(), Opt()) << stage;
        EXPECT_EQ(access::ensure_own_outlet(*state_, std::nullopt).value(), Opt()) << stage;
        EXPECT_EQ(access::check_requested_outlet(*state_, Opt(" out-9 ")).value(), Opt(" out-9 ")) << stage;
        EXPECT_EQ(access::check_requested_outlet(*state_, Opt("")).value(), Opt("")) << stage;
        EXPECT_EQ(access::check_requested_outlet_pair(*state_, Opt(""), Opt("fb")).value(), Opt("")) << stage;
        EXPECT_EQ(access::check_requested_outlet_pair(*state_, std::nullopt, Opt("fb")).value(), Opt("fb")) << stage;
        EXPECT_EQ(access::check_requested_outlet_pair(*state_, std::nullopt, std::nullopt).value(), Opt()) << stage;
    }
}

TEST_F(OutletGuards, BoundTerminalKeepsToItsOutlet) {
    bind_to("out-1");
    EXPECT_EQ(access::device_outlet_id(*state_), Opt("out-1"));

    // Blank or absent requests.
    for (const Opt& blank : {Opt(), Opt(""), Opt("  "), Opt("\u00a0\u2003")}) {
        const auto view = blank ? std::optional<std::string_view>(*blank) : std::nullopt;
        EXPECT_TRUE(access::ensure_own_outlet_if_given(*state_, view));
        EXPECT_EQ(access::ensure_own_outlet(*state_, view).value(), Opt("out-1"));
        EXPECT_EQ(access::check_requested_outlet(*state_, blank).value(), Opt("out-1"));
        EXPECT_EQ(access::check_requested_outlet_pair(*state_, blank, Opt("fb")).value(), Opt("out-1"));
    }
    // The bound outlet itself, also with Unicode white space around it.
    for (const char* same : {"out-1", " out-1\t", "\u3000out-1\u205f"}) {
        EXPECT_TRUE(access::ensure_own_outlet_if_given(*state_, same)) << same;
        EXPECT_EQ(access::ensure_own_outlet(*state_, same).value(), Opt("out-1")) << same;
        EXPECT_EQ(access::check_requested_outlet(*state_, Opt(same)).value(), Opt("out-1")) << same;
        EXPECT_EQ(access::check_requested_outlet_pair(*state_, Opt(same), std::nullopt).value(), Opt("out-1")) << same;
    }
    // Another outlet: no case folding, no partial match.
    for (const char* other : {"out-2", "OUT-1", "out-1x", "out"}) {
        auto a = access::ensure_own_outlet_if_given(*state_, other);
        ASSERT_FALSE(a) << other;
        expect_refusal(a.error());
        auto b = access::ensure_own_outlet(*state_, other);
        ASSERT_FALSE(b);
        expect_refusal(b.error());
        auto c = access::check_requested_outlet(*state_, Opt(other));
        ASSERT_FALSE(c);
        expect_refusal(c.error());
        auto d = access::check_requested_outlet_pair(*state_, Opt(other), Opt("out-1"));
        ASSERT_FALSE(d);
        expect_refusal(d.error());
    }
}

TEST_F(OutletGuards, ChangesApplyAtTheNextCall) {
    bind_to("out-1");
    EXPECT_FALSE(access::ensure_own_outlet_if_given(*state_, "out-2"));
    set("selected_outlet_id", "out-2");
    EXPECT_TRUE(access::ensure_own_outlet_if_given(*state_, "out-2"));
    db_.exec("DELETE FROM cloud_sync_state WHERE key = 'device_secret'");
    EXPECT_EQ(access::device_outlet_id(*state_), std::nullopt);
    EXPECT_TRUE(access::ensure_own_outlet_if_given(*state_, "out-7"));
}

TEST(UnicodeTrim, WhiteSpaceOnly) {
    EXPECT_EQ(base::trim_white_space(" \t\n\v\f\r\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x"
                                     "\u3000 "),
              "x");
    // Not white space: zero-width space, BOM, U+001F.
    EXPECT_EQ(base::trim_white_space("\u200bx\ufeff"), "\u200bx\ufeff");
    EXPECT_EQ(base::trim_white_space("\x1fx"), "\x1fx");
    EXPECT_EQ(base::trim_white_space("é"), "é");
    EXPECT_EQ(base::trim_white_space(""), "");
}

}  // namespace
}  // namespace plivon::access_test
