// The access layers over loopback: the real route table, test handlers bound
// through the binder, and the layers build_router installs. Each handler
// answers "reached <method> <pattern>" and counts its calls, so a refusal that
// reaches a handler shows.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/access_fixture.hpp"
#include "access/claims.hpp"
#include "access/layers.hpp"
#include "access/route_table.hpp"
#include "access/tokens.hpp"
#include "access/verified_tokens.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "runtime/app_state.hpp"
#include "support/held_connections.hpp"
#include "support/http_client.hpp"

namespace plivon::access_test {
namespace {

using namespace access;

// Refusal bodies are compared as whole text, so the order of the keys and the spacing count as
// well as the words.
constexpr std::string_view kDeauthorized =
    R"({"error":"COUNTER_DEVICE_MISMATCH","message":"This terminal has been de-authorized."})";
constexpr std::string_view kInsufficient = R"({"error":"Insufficient permissions"})";

class AccessLayers : public ::testing::Test {
protected:
    // Handlers are registered and layers installed before Served is built, because its constructor
    // starts answering requests at once.
    AccessLayers() {
        access::RouteBinder binder;
        std::set<std::pair<std::string_view, std::string_view>> done;
        for (const auto& e : access::route_table()) {
            // The set skips a method and pattern the table lists again, so one pair is bound once.
            if (!done.insert({e.method, e.pattern}).second) continue;
            binder.bind(e.method, e.pattern, [this](http::Request& r) {
                ++reached_;
                // The answer names the matched pattern rather than the path, which lets a test see
                // which route took the request.
                return http::Response::text(200, "reached " + r.method + " " + r.matched_pattern);
            });
        }
        auto router = std::make_shared<http::Router>();
        binder.register_on(*router);
        tokens_ = access::install_access_layers(*router, state_);
        served_ = std::make_unique<Served>(router);
        client_ = std::make_unique<test::HttpClient>(served_->port());
    }

    // Sends an empty body and no token unless the caller passes the header itself.
    test::HttpResponse call(const std::string& method, const std::string& path, const test::HeaderList& headers = {}) {
        return client_->request(method, path, {}, headers);
    }
    // Signs the claims as given with the fixture's secret. Nothing requires the subject to exist
    // as a row, so a test can name a staff member, a user account or an expiry of its choice.
    test::HttpResponse call_as(const access::Claims& c, const std::string& method, const std::string& path) {
        return call(method, path, bearer(sign(c)));
    }
    // Writes the row directly, with no call to the server. Replacing an existing row lets a test
    // set one value after another.
    void deauthorize(std::string_view value) {
        db_.exec("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('is_deauthorized', ?)", value);
    }

    // The order of the members matters. state_ takes its pool from db_, so db_ comes first.
    // Destruction runs backwards: the client goes, then Served stops the server, and only then do
    // the counter, the state and the database that requests use go away.
    Database db_;
    runtime::AppStatePtr state_ = make_state(db_.pool());
    // The tokens the installed layers keep.
    std::shared_ptr<const access::VerifiedTokens> tokens_;
    // Atomic because handlers count on the server's side while the test body reads the value on
    // its own thread.
    std::atomic<int> reached_{0};
    std::unique_ptr<Served> served_;
    std::unique_ptr<test::HttpClient> client_;
};

// ---------------------------------------------------------------------------
// Bearer token

TEST_F(AccessLayers, MalformedBearerHeadersGetAnEmptyUnauthorized) {
    // The same good token sits inside many of the bad headers and is accepted at the end, so those
    // refusals come from the form of the header and not from the token.
    const std::string good = sign(claims_for("owner"));
    const std::string expired = sign([] {
        access::Claims c = claims_for("owner");
        // Fifteen days past expiry lies beyond the grace; GracePeriodOnProtectedAndRefreshRoutes
        // shows thirteen days still inside it.
        c.exp = kNowSeconds - std::int64_t{15} * 86400;
        return c;
    }());
    std::string tampered = good;
    // Flips one bit of the payload's fourth character and leaves the signature, which was made for
    // the untouched text.
    tampered[good.find('.') + 4] ^= 1;
    // Puts another header in front of the genuine payload and signature. For "h.p.s" the dots are
    // at 1 and 3, so the middle piece is ".p" with its leading dot, and the result is the new
    // header, ".p", "." and "s".
    const auto forged_with = [&](std::string_view header_json) {
        const std::string payload = good.substr(good.find('.'), good.rfind('.') - good.find('.'));
        return base::base64url_encode(header_json) + payload + "." + good.substr(good.rfind('.') + 1);
    };
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"no header", std::nullopt},
        {"lower-case scheme", "bearer " + good},
        {"upper-case scheme", "BEARER " + good},
        {"double space", "Bearer  " + good},
        {"tab", "Bearer\t" + good},
        {"no token", "Bearer "},
        {"scheme only", "Bearer"},
        {"other scheme", "Basic " + good},
        {"non-ASCII byte", "Bearer " + good + "\xc3\xa9"},
        {"HS512 header", "Bearer " + forged_with(R"({"alg":"HS512","typ":"JWT"})")},
        {"none header", "Bearer " + forged_with(R"({"alg":"none","typ":"JWT"})")},
        {"tampered payload", "Bearer " + tampered},
        {"expired past the grace", "Bearer " + expired},
        {"other secret", "Bearer " + sign(claims_for("owner"), "another-secret")},
    };
    for (const auto& [what, value] : cases) {
        test::HeaderList headers;
        // The entry without a value sends no Authorization header at all, which differs from
        // sending an empty one.
        if (value) headers.emplace_back("Authorization", *value);
        auto r = call("GET", "/api/v1/orders", headers);
        EXPECT_EQ(r.status, 401u) << what;
        EXPECT_EQ(r.body, "") << what;
    }
    // Checked once for the whole table: a status of 401 alone would not show that a handler had
    // run before the refusal.
    EXPECT_EQ(reached_, 0);
    auto ok = call("GET", "/api/v1/orders", bearer(good));
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, "reached GET /api/v1/orders");
}

// Blanks around the header value are not part of it, whether or not the
// transport trimmed them; blanks inside the value still count.
TEST_F(AccessLayers, TokenLayerIgnoresBlanksAroundTheValueButNotInsideIt) {
    // Calls the token layer directly on hand-built requests, since a client or server on the way
    // might trim the blanks before the layer sees them.
    const std::string good = sign(claims_for("waiter"));
    // A store of this test's own, apart from the one the installed layers fill.
    access::VerifiedTokens kept;
    for (const std::string& value :
         {"Bearer " + good + " ", "Bearer " + good + "\t", " Bearer " + good, "\t Bearer " + good + " \t"}) {
        http::Request r;
        r.headers.add("authorization", value);
        EXPECT_TRUE(access::token_layer(*state_, kept, r).passes()) << value;
        ASSERT_TRUE(r.caller) << value;
        EXPECT_EQ(r.caller->role, "waiter");
    }
    // Puts a blank after the token's tenth character, so trimming the ends of the header value
    // cannot remove it.
    const std::string split = good.substr(0, 10) + " " + good.substr(10);
    for (const std::string& value :
         {"Bearer " + split, "Bearer  " + good, "Bearer " + good + " x", std::string(" Bearer ")}) {
        // A fresh request for each value, so a caller set by an earlier pass cannot hide in the
        // check below that a refusal sets none.
        http::Request r;
        r.headers.add("authorization", value);
        const http::Verdict verdict = access::token_layer(*state_, kept, r);
        ASSERT_TRUE(verdict.refusal()) << value;
        EXPECT_EQ(verdict.refusal()->status, 401u);
        EXPECT_EQ(verdict.refusal()->body, "");
        EXPECT_FALSE(r.caller);
    }
    // The header name is capitalised here and in lower case above; the layer has to find both.
    http::Request r;
    r.headers.add("Authorization", "Bearer " + good);
    r.headers.add("Authorization", "Bearer garbage");  // only the first counts
    EXPECT_TRUE(access::token_layer(*state_, kept, r).passes());
    ASSERT_TRUE(r.caller);
    EXPECT_EQ(r.caller->role, "waiter");
}

// A token verified once is not copied for each request: the token layer and
// the refresh layer hand every request of it the one caller kept for it, and
// another token gets its own.
TEST_F(AccessLayers, EveryRequestOfAKeptTokenSharesTheOneCallerMadeForIt) {
    const std::string good = sign(claims_for("waiter"));
    access::VerifiedTokens kept;
    // Sends a new request through the chosen layer with the one shared store and returns the
    // caller it was given. The comparisons below use the pointer, so two equal copies of the
    // claims would fail them.
    const auto caller_of = [&](const std::string& token, bool refresh) {
        http::Request r;
        r.headers.add("authorization", "Bearer " + token);
        const http::Verdict verdict = refresh ? access::refresh_token_layer(*state_, kept, r)
                                              : access::token_layer(*state_, kept, r);
        EXPECT_TRUE(verdict.passes());
        return r.caller;
    };
    // Holding this caller for the rest of the test keeps its object alive, so an equal address
    // later means the same object and not a new one placed where a freed one was.
    const auto first = caller_of(good, false);
    ASSERT_TRUE(first);
    EXPECT_EQ(caller_of(good, false).get(), first.get());
    EXPECT_EQ(caller_of(good, true).get(), first.get());
    const auto other = caller_of(sign(claims_for("manager")), false);
    ASSERT_TRUE(other);
    EXPECT_NE(other.get(), first.get());
    EXPECT_EQ(other->role, "manager");
    EXPECT_EQ(first->role, "waiter");
    // Four requests were made, three with the waiter's token and one with the manager's, and they
    // leave one entry for each token.
    EXPECT_EQ(kept.size(), 2u);
}

// Runs both paths because each has its own token layer: refresh_token_layer serves the refresh
// route and token_layer the protected ones.
TEST_F(AccessLayers, TrailingBlankAfterTheTokenPassesOnTheWireAndAnInnerBlankDoesNot) {
    const std::string good = sign(claims_for("waiter"));
    for (const auto& path : {"/api/v1/orders", "/api/v1/auth/refresh"}) {
        const std::string method = std::string_view(path).ends_with("refresh") ? "POST" : "GET";
        auto ok = call(method, path, {{"Authorization", "Bearer " + good + " "}});
        EXPECT_EQ(ok.status, 200u) << path;
        EXPECT_EQ(ok.body, "reached " + method + " " + path);
        auto refused = call(method, path, {{"Authorization", "Bearer " + good.substr(0, 10) + " " + good.substr(10)}});
        EXPECT_EQ(refused.status, 401u) << path;
        EXPECT_EQ(refused.body, "") << path;
    }
    // Two paths with one accepted request each; the two split tokens must add nothing.
    EXPECT_EQ(reached_, 2);
}

// The clock is pinned and the signature is good each time, so the expiry alone decides: thirteen
// days late passes on both routes, fifteen days late is refused on both.
TEST_F(AccessLayers, GracePeriodOnProtectedAndRefreshRoutes) {
    access::Claims c = claims_for("waiter");
    c.exp = kNowSeconds - std::int64_t{13} * 86400;
    EXPECT_EQ(call_as(c, "GET", "/api/v1/orders").status, 200u);
    EXPECT_EQ(call_as(c, "POST", "/api/v1/auth/refresh").body, "reached POST /api/v1/auth/refresh");
    c.exp = kNowSeconds - std::int64_t{15} * 86400;
    EXPECT_EQ(call_as(c, "GET", "/api/v1/orders").status, 401u);
    EXPECT_EQ(call_as(c, "POST", "/api/v1/auth/refresh").status, 401u);
    EXPECT_EQ(call("POST", "/api/v1/auth/refresh").status, 401u);
}

// "user-1" never has a staff row, so its token serves as the control: it keeps passing while the
// rows of "staff-1" change.
TEST_F(AccessLayers, TokensOfDeactivatedOrDeletedStaffAreRefused) {
    db_.exec("INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('staff-1', 'biz-1', 'A', '1')");
    const access::Claims staff = claims_for("cashier", {}, "staff-1");
    const access::Claims owner = claims_for("owner", {}, "user-1");
    EXPECT_EQ(call_as(staff, "GET", "/api/v1/orders").status, 200u);

    db_.exec("UPDATE staff_members SET is_active = 0 WHERE id = 'staff-1'");
    auto refused = call_as(staff, "GET", "/api/v1/orders");
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, "");
    // This route asks for no particular permission, yet the standing of the member is checked
    // there too.
    EXPECT_EQ(call_as(staff, "GET", "/api/v1/permissions/catalog").status, 401u);
    // The refresh route reaches its handler, which answers gone accounts with
    // its own texts.
    EXPECT_EQ(call_as(staff, "POST", "/api/v1/auth/refresh").body, "reached POST /api/v1/auth/refresh");
    EXPECT_EQ(call_as(owner, "GET", "/api/v1/orders").status, 200u);

    // Soft-deleted, as a cloud pull delivers a removal.
    db_.exec("UPDATE staff_members SET is_active = 1, deleted_at = '2025-03-02T00:00:00Z' WHERE id = 'staff-1'");
    EXPECT_EQ(call_as(staff, "GET", "/api/v1/orders").status, 401u);
    db_.exec("UPDATE staff_members SET deleted_at = NULL WHERE id = 'staff-1'");

    db_.exec("UPDATE staff_members SET is_active = 1 WHERE id = 'staff-1'");
    // A refusal is not remembered against the token: once the row is live again, the same claims
    // are let in.
    EXPECT_EQ(call_as(staff, "GET", "/api/v1/orders").status, 200u);

    // A member of another business, named by a token of this one.
    db_.exec("INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('staff-2', 'biz-2', 'B', '2')");
    EXPECT_EQ(call_as(claims_for("cashier", {}, "staff-2"), "GET", "/api/v1/orders").status, 401u);

    // Deleted for good, with no sign-in recorded here: the row is gone, its
    // id stays known as a member's.
    db_.exec("DELETE FROM staff_members WHERE id = 'staff-1'");
    EXPECT_EQ(call_as(staff, "GET", "/api/v1/orders").status, 401u);
    // The staff table no longer has a row for either subject, yet only the one known as a member's
    // id is refused.
    EXPECT_EQ(call_as(owner, "GET", "/api/v1/orders").status, 200u);
    // Public routes do not look at tokens at all.
    EXPECT_EQ(call("GET", "/api/v1/health", bearer(sign(staff))).status, 200u);
}

// A token checked once is kept by its text; only that text finds it, and
// nothing else of the token's checks is skipped.
TEST_F(AccessLayers, AKeptTokenIsFoundOnlyByItsOwnText) {
    // One accepted request puts one token in the store. The forged texts below are then tried
    // while the genuine one is kept, which is when a loose match would let them in.
    const std::string good = sign(claims_for("waiter"));
    ASSERT_EQ(call("GET", "/api/v1/orders", bearer(good)).status, 200u);
    ASSERT_EQ(tokens_->size(), 1u);
    // Offsets from the dots: the payload's fifth character and the signature's tenth. A character
    // inside the signature is used because the last one of a base64url text can carry unused bits,
    // so changing it might not change the decoded bytes.
    const auto payload_at = good.find('.') + 5;
    const auto signature_at = good.rfind('.') + 10;
    std::string payload_changed = good;
    // Swapping in 'A', or 'B' where 'A' stands already, always changes the text and stays within
    // the base64url alphabet. The refusal then cannot come from an unreadable character.
    payload_changed[payload_at] = payload_changed[payload_at] == 'A' ? 'B' : 'A';
    std::string signature_changed = good;
    signature_changed[signature_at] = signature_changed[signature_at] == 'A' ? 'B' : 'A';
    const std::vector<std::pair<std::string, std::string>> forged = {
        {"a payload byte changed", payload_changed},
        {"a signature byte changed", signature_changed},
        {"the same claims under another secret", sign(claims_for("waiter"), "another-secret")},
        {"the text cut short", good.substr(0, good.size() - 1)},
        {"the text run on", good + "A"},
        {"an owner's claims with the waiter's signature",
         [&] {
             const std::string owner = sign(claims_for("owner"));
             // Joins the owner's "header.payload" to the waiter's ".signature": each half is
             // genuine, but the signature belongs to other claims.
             return owner.substr(0, owner.rfind('.')) + good.substr(good.rfind('.'));
         }()},
    };
    for (const auto& [what, token] : forged) {
        auto r = call("GET", "/api/v1/orders", bearer(token));
        EXPECT_EQ(r.status, 401u) << what;
        EXPECT_EQ(r.body, "") << what;
    }
    EXPECT_EQ(tokens_->size(), 1u) << "a refused token was kept";
    // The refused lookalikes must not have pushed out or spoiled the genuine entry.
    EXPECT_EQ(call("GET", "/api/v1/orders", bearer(good)).status, 200u);
}

// Every refusal the server knows of holds on the very next request of a
// kept token: its member deactivated, soft-deleted or deleted, the terminal
// de-authorised, and its expiry (on the protected routes after the refresh
// grace, on the live-updates socket after the minute of leeway).
TEST_F(AccessLayers, AKeptTokenMeetsEveryRefusalOnTheNextRequest) {
    db_.exec("INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('staff-1', 'biz-1', 'A', '1')");
    const access::Claims claims = claims_for("cashier", {}, "staff-1");
    const std::string token = sign(claims);
    // Sends the same text each time, signed once above, so later requests meet the kept entry and
    // not a newly verified token.
    const auto status = [&] { return call("GET", "/api/v1/orders", bearer(token)).status; };
    ASSERT_EQ(status(), 200u);
    ASSERT_EQ(tokens_->size(), 1u);

    // change and undo are SQL run straight on the database. Each undo has to restore the let-in
    // state, because the next case starts from it.
    struct Refusal {
        const char* what;
        std::string change;
        std::string undo;
        unsigned refused;
    };
    const std::vector<Refusal> refusals = {
        {"deactivated", "UPDATE staff_members SET is_active = 0 WHERE id = 'staff-1'",
         "UPDATE staff_members SET is_active = 1 WHERE id = 'staff-1'", 401},
        {"soft-deleted", "UPDATE staff_members SET deleted_at = '2025-03-02T00:00:00Z' WHERE id = 'staff-1'",
         "UPDATE staff_members SET deleted_at = NULL WHERE id = 'staff-1'", 401},
        {"moved to another business", "UPDATE staff_members SET business_id = 'biz-2' WHERE id = 'staff-1'",
         "UPDATE staff_members SET business_id = 'biz-1' WHERE id = 'staff-1'", 401},
        {"the terminal de-authorised", "INSERT INTO app_settings (key, value) VALUES ('is_deauthorized', 'true')",
         "DELETE FROM app_settings WHERE key = 'is_deauthorized'", 403},
    };
    for (const Refusal& r : refusals) {
        db_.exec(r.change);
        EXPECT_EQ(status(), r.refused) << r.what;
        db_.exec(r.undo);
        // Without this check a failed undo would make the next case's refusal look right for the
        // wrong reason.
        EXPECT_EQ(status(), 200u) << r.what << " undone";
    }

    // The live-updates socket's check: a minute of leeway past the expiry.
    const auto expiry = access::TokenTime(std::chrono::seconds(claims.exp));
    // The last allowed second and the first refused one: at 60 seconds past the expiry the token
    // still passes, at 61 it does not.
    state_->clock.pin(expiry + std::chrono::seconds(60));
    EXPECT_TRUE(access::check_query_token(*state_, token));
    state_->clock.pin(expiry + std::chrono::seconds(61));
    auto late = access::check_query_token(*state_, token);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "ExpiredSignature");
    // The protected routes: the refresh grace, then no more.
    state_->clock.pin(expiry + std::chrono::seconds(access::kRefreshGraceSeconds));
    // The grace includes its last second: exactly kRefreshGraceSeconds after the expiry passes,
    // and one second more is refused.
    EXPECT_EQ(status(), 200u);
    state_->clock.pin(expiry + std::chrono::seconds(access::kRefreshGraceSeconds + 1));
    EXPECT_EQ(status(), 401u);
    // The clock goes back before the deletion below; otherwise the expired token would give the
    // 401 and the missing row would prove nothing.
    state_->clock.pin(kNow);

    // Deleted for good: the row is gone, its id stays known.
    db_.exec("DELETE FROM staff_members WHERE id = 'staff-1'");
    EXPECT_EQ(status(), 401u);
    // The entry is still in the store after all these refusals, so they came from checks made on
    // each request and not from dropping the token.
    EXPECT_EQ(tokens_->size(), 1u);
}

// ---------------------------------------------------------------------------
// Route permissions

TEST_F(AccessLayers, RouteRulesByRole) {
    struct Case {
        access::Claims who;
        std::string method;
        std::string path;
        unsigned status;
        std::string body;  // empty: "reached ..." is expected
    };
    // Claims without a permission list are judged by what the role grants; a list that is not
    // empty takes its place. That is why reports_only, a waiter, may read reports but not orders,
    // and menu_only, a manager, may not read categories.
    const access::Claims waiter = claims_for("waiter");
    const access::Claims chef = claims_for("chef");
    const access::Claims cashier = claims_for("cashier");
    const access::Claims manager = claims_for("manager");
    const access::Claims owner = claims_for("owner");
    const access::Claims admin = claims_for("admin");
    const access::Claims custom = claims_for("barista");
    const access::Claims reports_only = claims_for("waiter", {"reports:view"});
    const access::Claims menu_only = claims_for("manager", {"menu:view"});
    // A refusal that names several permissions means any one of them would do, and joins their
    // labels with "or": the chef has neither of the two for held orders, while the waiter passes.
    const Case cases[] = {
        {waiter, "GET", "/api/v1/reports/sales-summary", 403,
         R"({"error":"Insufficient permissions","required":["reports:view"],"required_label":"View reports"})"},
        {reports_only, "GET", "/api/v1/reports/sales-summary", 200, ""},
        {reports_only, "GET", "/api/v1/orders", 403,
         R"({"error":"Insufficient permissions","required":["orders:view"],"required_label":"View orders"})"},
        {owner, "GET", "/api/v1/reports/sales-summary", 200, ""},
        {admin, "DELETE", "/api/v1/roles/r1", 200, ""},
        {menu_only, "GET", "/api/v1/categories/c1", 403,
         R"({"error":"Insufficient permissions","required":["categories:view"],"required_label":"View categories"})"},
        {chef, "GET", "/api/v1/held-orders", 403,
         R"({"error":"Insufficient permissions","required":["orders:create","sessions:operate"],)"
         R"("required_label":"Create orders or Open/close POS sessions"})"},
        {waiter, "GET", "/api/v1/held-orders", 200, ""},
        // A change of a table needs tables:manage, PATCH as well as PUT.
        {waiter, "PATCH", "/api/v1/tables/t1", 403,
         R"({"error":"Insufficient permissions","required":["tables:manage"],"required_label":"Manage tables"})"},
        {waiter, "GET", "/api/v1/tables/t1", 200, ""},
        {cashier, "PATCH", "/api/v1/tables/t1", 200, ""},
        // Added template permissions count for an empty token list.
        {manager, "PUT", "/api/v1/items/i1/availability", 200, ""},
        {waiter, "PUT", "/api/v1/items/i1/availability", 403,
         R"({"error":"Insufficient permissions","required":["stock:manage"],"required_label":"Manage stock"})"},
        {custom, "POST", "/api/v1/bills", 200, ""},
        {custom, "POST", "/api/v1/bills/b1/void", 403,
         R"({"error":"Insufficient permissions","required":["bills:void"],"required_label":"Void a bill"})"},
        // Any signed-in caller.
        {custom, "GET", "/api/v1/permissions/catalog", 200, ""},
        {claims_for("nobody", {"x:y"}), "GET", "/api/v1/sync/status", 200, ""},
        // Literal segments are not taken for parameters.
        {waiter, "GET", "/api/v1/items/availability", 200, ""},
        {chef, "GET", "/api/v1/suppliers/pick", 200, ""},
        // The cloud counters: any signed-in caller lists, a manager of devices activates.
        {owner, "POST", "/api/v1/local/cloud/counters/c1/activate", 200, ""},
        {waiter, "POST", "/api/v1/local/cloud/counters/c1/activate", 403,
         R"({"error":"Insufficient permissions","required":["devices:manage"],"required_label":"Manage devices"})"},
        {custom, "GET", "/api/v1/local/cloud/outlets/o1/counters", 200, ""},
        // A method the pattern does not register: refused, not 405.
        {owner, "PATCH", "/api/v1/orders/o1", 403, std::string(kInsufficient)},
        {owner, "HEAD", "/api/v1/orders/o1", 403, ""},
    };
    for (const auto& c : cases) {
        // Taken anew for each case, so the count is checked as a step of one or none whatever ran
        // before.
        const int before = reached_;
        auto r = call_as(c.who, c.method, c.path);
        const std::string what = c.who.role + " " + c.method + " " + c.path;
        EXPECT_EQ(r.status, c.status) << what << " -> " << r.body;
        if (c.status == 200) {
            // Only the method is compared, because the answer carries the pattern, which differs
            // from the path wherever a segment is a parameter.
            EXPECT_TRUE(r.body.starts_with("reached " + c.method)) << what << " -> " << r.body;
            EXPECT_EQ(reached_, before + 1) << what;
        } else {
            // An HTTP reply to HEAD carries no body, so there is no text to compare; the status
            // and the counter still hold.
            if (c.method != "HEAD") {
                EXPECT_EQ(r.body, c.body) << what;
            }
            EXPECT_EQ(reached_, before) << "a refused request reached its handler: " << what;
        }
    }
    // Without a token the same unregistered method meets the token check first.
    auto anonymous = call("PATCH", "/api/v1/orders/o1");
    EXPECT_EQ(anonymous.status, 401u);
    EXPECT_EQ(anonymous.body, "");
}

// One route pattern serves the settings, so the key in the path decides which permission applies.
// Reading a workflow key takes either settings:workflow:read or settings:workflow, while writing
// it takes settings:workflow.
TEST_F(AccessLayers, SettingsReadAndWriteRules) {
    // The barista claims carry lists of their own, so what the role itself would grant plays no
    // part; manager and owner below have none and are judged by role.
    const access::Claims workflow_reader = claims_for("barista", {"settings:workflow:read"});
    const access::Claims payment_reader = claims_for("barista", {"settings:payment_methods:read"});
    const access::Claims nothing = claims_for("barista", {"menu:view"});
    const access::Claims appearance = claims_for("barista", {"settings:appearance"});
    const access::Claims manager = claims_for("manager");
    const access::Claims owner = claims_for("owner");
    struct Case {
        access::Claims who;
        std::string method;
        std::string key;
        unsigned status;
        std::string body;
    };
    // Two forms of refusal appear: tax_rate names the permission it needs, while a key such as
    // mystery gets the bare text without a required list.
    const Case cases[] = {
        {workflow_reader, "GET", "workflow_purchase_order_mode", 200, ""},
        {workflow_reader, "GET", "bill_number_prefix", 200, ""},
        {workflow_reader, "PUT", "workflow_purchase_order_mode", 403,
         R"({"error":"Insufficient permissions","required":["settings:workflow"],)"
         R"("required_label":"Manage workflow settings"})"},
        {workflow_reader, "PUT", "bill_number_prefix", 403, std::string(kInsufficient)},
        {payment_reader, "GET", "payment_upi", 200, ""},
        {nothing, "GET", "disable_variants", 200, ""},
        {nothing, "GET", "bill_number_prefix", 403, std::string(kInsufficient)},
        {nothing, "GET", "workflow_purchase_order_mode", 403,
         R"({"error":"Insufficient permissions","required":["settings:workflow:read","settings:workflow"],)"
         R"("required_label":"View workflow settings or Manage workflow settings"})"},
        {nothing, "GET", "tax_rate", 403,
         R"({"error":"Insufficient permissions","required":["settings:restaurant"],)"
         R"("required_label":"Manage restaurant settings"})"},
        {nothing, "GET", "mystery", 403, std::string(kInsufficient)},
        {appearance, "PUT", "theme_color", 200, ""},
        {appearance, "DELETE", "theme.accent", 200, ""},
        {manager, "PUT", "disable_variants", 403, std::string(kInsufficient)},
        {owner, "PUT", "disable_variants", 200, ""},
        // The key is the raw path text: an escaped key has no section.
        {appearance, "PUT", "theme%5Fcolor", 403, std::string(kInsufficient)},
    };
    for (const auto& c : cases) {
        const int before = reached_;
        auto r = call_as(c.who, c.method, "/api/v1/settings/" + c.key);
        // Several cases share the role name barista, so the first permission tells them apart in a
        // failure message; manager and owner have no list and show their role.
        const std::string what = c.who.permissions.empty() ? c.who.role : c.who.permissions.front();
        EXPECT_EQ(r.status, c.status) << what << " " << c.method << " " << c.key << " -> " << r.body;
        if (c.status == 200) {
            // The whole body can be compared here, since each accepted case must land on the same
            // parameter pattern.
            EXPECT_EQ(r.body, "reached " + c.method + " /api/v1/settings/:key");
        } else {
            EXPECT_EQ(r.body, c.body) << c.method << " " << c.key;
            EXPECT_EQ(reached_, before);
        }
    }
    // A literal route beside the parameter route keeps its own rule.
    EXPECT_EQ(call_as(nothing, "GET", "/api/v1/settings/server").status, 200u);
}

// Needs no fixture: auth_layer is given the request alone, so the test sets the method, pattern
// and path by hand and leaves the caller unset.
TEST(AuthLayer, RequestsWithoutPatternRuleOrClaims) {
    http::Request r;
    r.method = "GET";
    // No matched pattern.
    http::Verdict verdict = access::auth_layer(r);
    ASSERT_TRUE(verdict.refusal());
    EXPECT_EQ(verdict.refusal()->status, 403u);
    EXPECT_EQ(verdict.refusal()->body, kInsufficient);
    // A rule that needs a permission but no Claims on the request.
    r.matched_pattern = "/api/v1/orders";
    r.path = "/api/v1/orders";
    verdict = access::auth_layer(r);
    ASSERT_TRUE(verdict.refusal());
    EXPECT_EQ(verdict.refusal()->status, 401u);
    EXPECT_EQ(verdict.refusal()->body, R"({"error":"Unauthorized"})");
    // Any signed-in caller: the token layer in front already proved a token.
    r.matched_pattern = "/api/v1/permissions/catalog";
    EXPECT_TRUE(access::auth_layer(r).passes());
    // The key is whatever follows the prefix, dots included, and is empty when nothing follows.
    EXPECT_EQ(access::settings_key_of_path("/api/v1/settings/"), "");
    EXPECT_EQ(access::settings_key_of_path("/api/v1/settings/a.b"), "a.b");
}

// ---------------------------------------------------------------------------
// Terminal guard

TEST_F(AccessLayers, DeauthorisedTerminalIsRefusedOutsideTheExemptPaths) {
    const auto token = bearer(sign(claims_for("owner")));
    deauthorize("true");
    // Guarded paths, with or without a token: the guard runs first.
    for (const auto& headers : {test::HeaderList{}, token}) {
        // A route that needs a permission, one open to any signed-in caller and one under auth:
        // the guard has to answer the same for them all.
        for (const char* path : {"/api/v1/orders", "/api/v1/permissions/catalog", "/api/v1/auth/local-setup-status"}) {
            auto r = call("GET", path, headers);
            EXPECT_EQ(r.status, 403u) << path;
            EXPECT_EQ(r.body, kDeauthorized) << path;
        }
    }
    EXPECT_EQ(call("POST", "/api/v1/auth/signin").status, 403u);
    EXPECT_EQ(reached_, 0);

    // Exempt prefixes and paths outside /api/v1 go through.
    EXPECT_EQ(call("GET", "/api/v1/local/counter").status, 200u);
    EXPECT_EQ(call("GET", "/api/v1/sync/status", token).status, 200u);
    EXPECT_EQ(call("GET", "/api/v1/health").status, 200u);
    EXPECT_EQ(call("GET", "/health").status, 200u);
    EXPECT_EQ(call("GET", "/ws").status, 200u);
    EXPECT_EQ(call("GET", "/admin/assets/app.js").status, 200u);
    EXPECT_EQ(call("GET", "/api/v1/sync/bootstrap/progress").status, 200u);
    EXPECT_EQ(call("GET", "/api/v1/sync/ws").status, 200u);
    EXPECT_EQ(call("POST", "/api/v1/sync/resend", token).status, 200u);
    // An exempt protected path still needs its token.
    auto anonymous = call("GET", "/api/v1/local/cloud/outlets/o1/counters");
    EXPECT_EQ(anonymous.status, 401u);
    EXPECT_EQ(anonymous.body, "");
}

TEST_F(AccessLayers, OnlyTheExactTextTrueDeauthorises) {
    const auto token = bearer(sign(claims_for("owner")));
    EXPECT_EQ(call("GET", "/api/v1/orders", token).status, 200u);  // no row
    // The stored text is compared as it stands, without trimming or folding case, so "true " with
    // its trailing blank does not count.
    for (const char* value : {"TRUE", "True", "1", "true ", ""}) {
        deauthorize(value);
        EXPECT_EQ(call("GET", "/api/v1/orders", token).status, 200u) << value;
    }
    deauthorize("true");
    EXPECT_EQ(call("GET", "/api/v1/orders", token).status, 403u);
    // Every change of the flag shows on the next request.
    db_.exec("DELETE FROM app_settings WHERE key = 'is_deauthorized'");
    EXPECT_EQ(call("GET", "/api/v1/orders", token).status, 200u);
}

// The layers read nothing from the database for a request: the flag is kept
// in memory between the commits that change the device's settings, and the
// token and the staff check need none. With every connection of the pool lent
// out, a request is let through, or refused, at once.
TEST_F(AccessLayers, TheLayersBorrowNoConnection) {
    const auto token = bearer(sign(claims_for("owner")));
    // Uses a new client for each request instead of the fixture's client_.
    const auto ask = [&] { return served_->client().request("GET", "/api/v1/orders", {}, token); };
    // The order matters: the flag is set in the second round and stays set, so the round without
    // it has to come first.
    for (const bool deauthorized : {false, true}) {
        if (deauthorized) deauthorize("true");
        // The first request after the change reads the flag again.
        EXPECT_EQ(call("GET", "/api/v1/orders", token).status, deauthorized ? 403u : 200u);
        // Taken after the request above has brought the flag into memory. It goes at the end of
        // each round, which gives the next deauthorize a connection to write with.
        test::HeldConnections held(*db_.pool());
        for (int n = 0; n < 3; ++n) {
            const auto reply = held.answered(ask);
            ASSERT_TRUE(reply) << "a request waited for a connection";
            EXPECT_EQ(reply->status, deauthorized ? 403u : 200u);
            if (deauthorized) {
                EXPECT_EQ(reply->body, kDeauthorized);
            }
        }
    }
}

TEST_F(AccessLayers, UnreadableFlagLetsRequestsThroughAndIsLogged) {
    const auto token = bearer(sign(claims_for("owner")));
    // The flag is stored as "true" before its table is renamed, so the 200 below comes from the
    // failed read and not from a flag that happens to be unset.
    deauthorize("true");
    db_.exec("ALTER TABLE app_settings RENAME TO app_settings_gone");
    // Capturing starts after the setup and before the request, so the line found was logged while
    // the request was served.
    log::Capture capture;
    EXPECT_EQ(call("GET", "/api/v1/orders", token).status, 200u);
    EXPECT_TRUE(capture.contains("terminal guard could not read the de-authorisation flag"));
}

// The prefixes are matched as plain text, not by path segment, so "/api/v1/healthz" and
// "/api/v1/synchronise" are exempt too. The cloud prefix includes its final slash, which leaves
// "/api/v1/local/cloud" guarded, and "/api/v1/Health" shows that case counts.
TEST(TerminalGuard, ExemptPrefixes) {
    for (const char* path :
         {"/api/v1/health", "/api/v1/healthz", "/api/v1/backup", "/api/v1/backup/x", "/api/v1/sync",
          "/api/v1/synchronise", "/api/v1/local/counter", "/api/v1/local/counters", "/api/v1/local/cloud/"})
        EXPECT_TRUE(access::terminal_guard_exempt(path)) << path;
    for (const char* path : {"/api/v1/local/cloud", "/api/v1/local", "/api/v1/orders", "/api/v1/Health", "/api/v1"})
        EXPECT_FALSE(access::terminal_guard_exempt(path)) << path;
}

}  // namespace
}  // namespace plivon::access_test
