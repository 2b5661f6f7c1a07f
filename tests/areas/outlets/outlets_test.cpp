// Outlet, business and settings administration and this device's counter,
// through HTTP.

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/bind_routes.hpp"
#include "areas/outlets/service.hpp"
#include "http/message.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::outlets_test {
namespace {

using nlohmann::json;
using staff_test::error_of;

// Most tests send requests through the fixture's helpers and then look at both the answer and the
// tables behind it: the stored rows, the outbox rows queued for sync and the audit rows. A refused
// write has to leave those tables as they were. as() changes the caller for the requests after it,
// so the steps within a test depend on their order. One test hands requests straight to a router
// to choose the peer address, and the last two call the outlet functions without a server.
class Outlets : public staff_test::ServerFixture {
protected:
    // Gives -1 when the query fails, so a failure cannot pass for a count of zero.
    std::int64_t audits(std::string_view type) {
        auto n = server_->pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM audit_log WHERE entity_type = ?",
                                                            type);
        return n ? *n : -1;
    }
};

TEST_F(Outlets, CreateSkipsUnknownKeysChecksValuesAndQueues) {
    // Three keys here must have no effect: outlet_id, Name with a capital, and business_id. None
    // of them is refused either.
    auto r = post("/outlets", R"({"name":"Main","outlet_id":"forced","Name":"x","timezone":"Asia/Kolkata",
        "date_format":"MM/DD/YYYY","time_format":"12h","settings":{"stock_entry":"cloud"},"hide_kot":true,
        "operating_hours":{"monday":{"open":"09:00","close":"22:00","closed":false}},"business_id":"biz-2"})");
    ASSERT_EQ(r.status, 201) << r.body;
    const auto o = r.json();
    const std::string id = o["id"];
    EXPECT_NE(id, "forced");
    // The business is the caller's, not the biz-2 named in the body.
    EXPECT_EQ(o["business_id"], "biz-1");
    EXPECT_EQ(o["name"], "Main");
    EXPECT_EQ(o["settings"]["stock_entry"], "cloud");
    EXPECT_EQ(o["hide_kot"], true);
    // pos_layout and active were not sent, so these are the defaults of a new outlet.
    EXPECT_EQ(o["pos_layout"], "touch");
    EXPECT_EQ(o["active"], true);
    EXPECT_EQ(outbox("outlet", id, "upsert"), 1);
    EXPECT_EQ(audits("outlet"), 1);

    struct Case {
        const char* body;
        int status;
        const char* text;
    };
    // 422 is for a body that does not fit its fields: name missing, name given twice, or text
    // where hide_kot takes a boolean. 400 is for a value that was read and then refused. An array
    // for settings falls under 400, and 12H fails where 12h passes, so case counts.
    const Case bad[] = {
        {R"({"name":"A","timezone":"Mars/Base"})", 400, "Unknown time zone"},
        {R"({"name":"A","date_format":"DD-MM-YY"})", 400, "date_format"},
        {R"({"name":"A","time_format":"12H"})", 400, "time_format"},
        {R"({"name":"A","settings":[1]})", 400, "settings"},
        {R"({"name":"  "})", 400, "name"},
        {R"({"city":"Pune"})", 422, "missing field `name`"},
        {R"({"name":"A","name":"B"})", 422, "duplicate field `name`"},
        {R"({"name":"A","hide_kot":"yes"})", 422, "hide_kot"},
    };
    for (const Case& c : bad) {
        auto refused = post("/outlets", c.body);
        EXPECT_EQ(refused.status, c.status) << c.body << " " << refused.body;
        EXPECT_NE(refused.body.find(c.text), std::string::npos) << refused.body;
    }
    // The outlet named Main was created without a slug and does not stand in the way of this one;
    // the next request meets the slug stored here.
    EXPECT_EQ(post("/outlets", R"({"name":"B","slug":"main"})").status, 201);
    EXPECT_EQ(post("/outlets", R"({"name":"C","slug":"main"})").status, 409);
    // Main and B. The eight refused bodies and the repeated slug stored nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outlets"), 2);
}

TEST_F(Outlets, ListReadDeleteStayInTheBusiness) {
    // out-1 gets the builder's default name, which is Main.
    seed().outlets(
        {{.id = "out-1"}, {.id = "out-2", .name = "Annex"}, {.id = "out-x", .business = "biz-2", .name = "Theirs"}});
    auto list = get("/outlets").json();
    ASSERT_EQ(list.size(), 2u);
    // Annex comes before Main though it was seeded after it, so the list does not follow the order
    // of insertion.
    EXPECT_EQ(list[0]["name"], "Annex");
    EXPECT_EQ(get("/outlets/out-1").json()["name"], "Main");
    // An outlet of another business is answered as one that does not exist, for reading and for
    // deleting.
    EXPECT_EQ(error_of(get("/outlets/out-x")), "Outlet not found");
    EXPECT_EQ(del("/outlets/out-x").status, 404);
    EXPECT_EQ(outbox_of("outlet"), 0);

    // A paired terminal cannot retire another outlet.
    pair_to("out-1");
    auto refused = del("/outlets/out-2");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(error_of(refused), "OUTLET_NOT_THIS_TERMINAL");
    // Without a selected outlet the terminal is no longer paired, and the delete refused above
    // goes through.
    run("DELETE FROM cloud_sync_state WHERE key = 'selected_outlet_id'");
    EXPECT_EQ(del("/outlets/out-2").status, 204);
    // Deleting only switches the outlet off. The row can still be read, and the change is queued
    // as an upsert, not as a delete.
    EXPECT_EQ(get("/outlets/out-2").json()["active"], false);
    EXPECT_EQ(outbox("outlet", "out-2", "upsert"), 1);

    as("cashier", {"menu:view"});
    EXPECT_EQ(get("/outlets").status, 403);
    as("manager", {"outlets:view"});
    // outlets:view is enough to list but not to create.
    EXPECT_EQ(get("/outlets").status, 200);
    EXPECT_EQ(post("/outlets", R"({"name":"X"})").status, 403);
}

TEST_F(Outlets, BusinessReadAndUpdate) {
    auto b = get("/business");
    ASSERT_EQ(b.status, 200);
    EXPECT_EQ(b.json()["name"], "One");
    // A null name means no change, so One stays; an empty name is a value and is refused below.
    auto u = put("/business", R"({"gstin":"29ABCDE1234F1Z5","name":null})");
    ASSERT_EQ(u.status, 200) << u.body;
    EXPECT_EQ(u.json()["gstin"], "29ABCDE1234F1Z5");
    EXPECT_EQ(u.json()["name"], "One");
    EXPECT_EQ(put("/business", R"({"name":""})").status, 400);
    // Only the accepted update is audited, not the refused one.
    EXPECT_EQ(audits("business"), 1);
    EXPECT_EQ(*scalar("SELECT name FROM businesses WHERE id = 'biz-2'"), "Two");
}

TEST_F(Outlets, SettingsReadWriteDeleteWithChecks) {
    auto put_one = put("/settings/held_order_keep_minutes", R"({"value":30})");
    ASSERT_EQ(put_one.status, 200) << put_one.body;
    // Values are stored as JSON text, so the number 30 becomes the two characters 30, and a string
    // would keep its quotes.
    EXPECT_EQ(*scalar("SELECT value FROM settings WHERE key = 'held_order_keep_minutes'"), "30");
    // Read now because the row is gone after the delete further down, while the outbox entry is
    // still found by this id.
    const std::string id = *scalar("SELECT id FROM settings WHERE key = 'held_order_keep_minutes'");
    EXPECT_EQ(outbox("setting", id, "upsert"), 1);
    EXPECT_EQ(audits("setting"), 1);

    // 0 and 1441 lie just outside the range of 1 to 1440, and 1440.5 is inside nearly all of it
    // but not whole. The text 1e3 is refused although it would be 1000 as a number.
    for (const char* bad : {R"({"value":0})", R"({"value":1441})", R"({"value":"1e3"})", R"({"value":1440.5})",
                            R"({"value":true})", R"({"value":""})"}) {
        auto r = put("/settings/held_order_keep_minutes", bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(error_of(r), "INVALID_SETTING");
        EXPECT_EQ(r.json()["message"], "Keep stock for held orders must be a whole number of minutes from 1 to 1440.");
    }
    // Text is accepted when it reads as a whole number after trimming, with a plus sign allowed:
    // this one counts as 15. It is stored as it was sent, spaces included.
    EXPECT_EQ(put("/settings/held_order_keep_minutes", R"({"value":" +15 "})").status, 200);
    EXPECT_EQ(get("/settings/held_order_keep_minutes").json()["value"], " +15 ");
    EXPECT_EQ(put("/settings/timezone", R"({"value":"Nowhere/City"})").status, 400);
    EXPECT_EQ(put("/settings/date_format", R"({"value":"MM/DD/YYYY"})").status, 200);
    EXPECT_EQ(put("/settings/allow_negative_stock", R"({"value":"yes"})").status, 400);
    // The three accepted writes: 30, the text for 15, and the date format.
    EXPECT_EQ(audits("setting"), 3);

    // The bulk write: all keys or none.
    auto bulk = put("/settings", R"({"theme":"dark","timezone":"Asia/Dubai"})");
    ASSERT_EQ(bulk.status, 200) << bulk.body;
    EXPECT_EQ(bulk.json()["timezone"], "Asia/Dubai");
    // The answer to a bulk write lists settings stored earlier as well, not just the keys sent.
    EXPECT_EQ(bulk.json()["date_format"], "MM/DD/YYYY");
    // The theme is valid and 13h is not, so the theme must stay dark.
    auto half = put("/settings", R"({"theme":"light","time_format":"13h"})");
    EXPECT_EQ(half.status, 400);
    EXPECT_EQ(get("/settings").json()["theme"], "dark");

    // Deleting: gone, queued as a delete; a second delete finds nothing.
    EXPECT_EQ(del("/settings/held_order_keep_minutes").status, 204);
    EXPECT_EQ(outbox("setting", id, "delete"), 1);
    EXPECT_EQ(error_of(del("/settings/held_order_keep_minutes")), "Setting not found");
    EXPECT_EQ(error_of(get("/settings/held_order_keep_minutes")), "Setting not found");

    // Another business sees none of it.
    as("owner", {}, "biz-2");
    EXPECT_EQ(get("/settings").body, "{}");
}

TEST_F(Outlets, BulkSettingsNeedEachKeysPermission) {
    as("manager", {"settings:restaurant"});
    EXPECT_EQ(put("/settings", R"({"currency_symbol":"Rs"})").status, 200);
    // currency_symbol passed on its own just above, so it is pin_length that turns the whole
    // request down.
    auto refused = put("/settings", R"({"currency_symbol":"Rs","pin_length":6})");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'pin_length'"), 0);
}

// The bulk routes hold every key to the rules of its own route: GET
// /settings lists what GET /settings/:key would show the caller, and PUT
// /settings takes only what PUT /settings/:key would take from it.
TEST_F(Outlets, BulkSettingsFollowEachKeysOwnRoute) {
    // PIN_length and pinlength are near misses of pin_length. Keys are matched exactly, so neither
    // comes under the permission of the real one.
    const json stored = {{"pin_lockout_minutes", 15},
                         {"security_pin_required", true},
                         {"theme", "dark"},
                         {"workflow_auto_kot", true},
                         {"bill_number_prefix", "A-"},
                         {"disable_addons", false},
                         {"currency_symbol", "Rs"},
                         {"payment_methods_cash", true},
                         {"PIN_length", 4},
                         {"pinlength", 4}};
    ASSERT_EQ(put("/settings", stored.dump()).status, 200);

    // A waiter (its full template) reads the appearance and the workflow and
    // payment sections, the open keys and the workflow's own keys; no more.
    as("waiter");
    // Held in a variable because items() only refers to its object; called on a temporary, it
    // would be left dangling inside the loop.
    const json listed = get("/settings").json();
    std::set<std::string> shown;
    for (const auto& [key, value] : listed.items()) shown.insert(key);
    EXPECT_EQ(shown, (std::set<std::string>{"theme", "workflow_auto_kot", "bill_number_prefix", "disable_addons",
                                            "payment_methods_cash"}));
    // Of the ten stored keys, the five shown must answer 200 with the same value, and the other
    // five must not answer 200.
    for (const auto& [key, value] : stored.items()) {
        const auto one = get("/settings/" + key);
        EXPECT_EQ(one.status == 200, shown.contains(key)) << key << " " << one.status;
        if (shown.contains(key)) {
            EXPECT_EQ(listed[key], value) << key;
        }
    }

    // A bulk write of one key answers as the key's own route does; a refused
    // key stores nothing.
    as("manager", {"settings:restaurant", "settings:appearance"});
    for (const auto& [key, value] : stored.items()) {
        SCOPED_TRACE(key);
        // Picks a value that differs from the stored one but keeps its type: 15 becomes 16, true
        // becomes false, and text becomes x. A refused write that was stored all the same would
        // then show.
        json other = "x";
        if (value.is_number()) other = value.get<int>() + 1;
        if (value.is_boolean()) other = !value.get<bool>();
        const auto one = put("/settings/" + key, json{{"value", other}}.dump());
        const auto bulk = put("/settings", json{{key, other}}.dump());
        EXPECT_EQ(bulk.status, one.status) << bulk.body;
        if (one.status == 403) {
            EXPECT_EQ(error_of(bulk), "Insufficient permissions");
            // Where a field is missing, value() gives null on both sides, so a key whose refusal
            // names no permission still compares equal.
            EXPECT_EQ(bulk.json().value("required", json()), one.json().value("required", json()));
            EXPECT_EQ(bulk.json().value("required_label", json()), one.json().value("required_label", json()));
            EXPECT_EQ(bulk.json().value("key", ""), key);
            // Still the first value, after a try through both routes.
            EXPECT_EQ(*scalar("SELECT value FROM settings WHERE key = ?", key), value.dump());
        }
    }
    // Keys of no section are the owner's alone, one refused key refuses all.
    const auto mixed = put("/settings", R"({"currency_symbol":"INR","PIN_length":6})");
    EXPECT_EQ(mixed.status, 403);
    // The whole body is compared: for a key of no section there is no required permission to name,
    // only the key.
    EXPECT_EQ(mixed.body, R"({"error":"Insufficient permissions","key":"PIN_length"})");
    EXPECT_EQ(*scalar("SELECT value FROM settings WHERE key = 'PIN_length'"), "4");
    // Compared with its quotes, as text is stored in JSON form.
    EXPECT_NE(*scalar("SELECT value FROM settings WHERE key = 'currency_symbol'"), R"("INR")");
    // What the manager wrote comes back in a list of what it may read.
    const auto written = put("/settings", R"({"currency_symbol":"INR"})");
    ASSERT_EQ(written.status, 200) << written.body;
    EXPECT_EQ(written.json()["currency_symbol"], "INR");
    EXPECT_FALSE(written.json().contains("pin_lockout_minutes"));

    as("admin");
    // The same number as was stored at the start: the refused writes neither added nor removed a
    // key.
    EXPECT_EQ(get("/settings").json().size(), stored.size());
    EXPECT_EQ(put("/settings", R"({"PIN_length":6,"pinlength":5})").status, 200);
}

TEST_F(Outlets, ServerSettingsAndTheLocalCounter) {
    http().set_bearer(std::nullopt);
    auto none = get("/local/counter");
    ASSERT_EQ(none.status, 200);
    // An unbound till answers with nulls, not with the fields left out.
    EXPECT_EQ(none.body, R"({"local_counter_id":null,"local_counter_prefix":null})");
    // A loopback peer may bind without a token.
    auto bound = post("/local/counter", R"({"local_counter_id":" c-1 ","local_counter_prefix":"A"})");
    ASSERT_EQ(bound.status, 200) << bound.body;
    // The spaces around the id are trimmed before it is stored.
    EXPECT_EQ(bound.json()["local_counter_id"], "c-1");
    EXPECT_EQ(*scalar("SELECT value FROM app_settings WHERE key = 'local_counter_prefix'"), "A");
    as("cashier", {});
    auto server = get("/settings/server").json();
    EXPECT_EQ(server["local_counter_id"], "c-1");
    EXPECT_EQ(server["port"], 9388);
    http().set_bearer(std::nullopt);
    // An empty id unbinds the till. The prefix goes with it although it was not sent, and the rows
    // are deleted, not blanked.
    EXPECT_EQ(post("/local/counter", R"({"local_counter_id":""})").json()["local_counter_id"], nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'local_counter%'"), 0);
}

// Another machine on the network: the request goes through the server's own
// router with a peer address that is not loopback, so nothing leaves the host.
TEST_F(Outlets, AnotherMachineBindsTheCounterOnlyWithAManagersToken) {
    // Built on the running server's state, so what these requests write is seen by the fixture's
    // queries.
    auto router = app::build_router(server_->state());
    const auto from_lan = [&](const std::optional<std::string>& bearer, const std::string& counter) {
        http::Request request;
        request.method = "POST";
        request.target = request.path = "/api/v1/local/counter";
        // Taken from a range reserved for documentation, so it belongs to no real machine.
        request.remote_address = "192.0.2.10";
        request.headers.add("Content-Type", "application/json");
        if (bearer) request.headers.add("Authorization", "Bearer " + *bearer);
        // The counter is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
        request.body = R"({"local_counter_id":")" + counter + R"(","local_counter_prefix":"L"})";
        return router->handle(request);
    };
    const auto bound = [&] { return count("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'local_counter%'"); };

    auto anonymous = from_lan(std::nullopt, "c-lan");
    EXPECT_EQ(anonymous.status, 401u);
    EXPECT_EQ(anonymous.body, R"({"error":"Unauthorized"})");
    auto forged = from_lan("not-a-token", "c-lan");
    EXPECT_EQ(forged.status, 401u);
    auto cashier = from_lan(token({.role = "cashier"}), "c-lan");
    EXPECT_EQ(cashier.status, 403u);
    EXPECT_EQ(cashier.body, R"({"error":"Insufficient permissions"})");
    // Checked once after all three refusals: none of them wrote an id or a prefix.
    EXPECT_EQ(bound(), 0);

    auto manager = from_lan(token({.role = "manager"}), "c-lan");
    ASSERT_EQ(manager.status, 200u) << manager.body;
    EXPECT_EQ(*scalar("SELECT value FROM app_settings WHERE key = 'local_counter_id'"), "c-lan");
}

// Only this machine may bind the till's counter without a token.
TEST(LocalCounterPeer, OnlyLoopbackAddressesCountAsThisMachine) {
    // The whole 127 block counts, not just its first address, and so does its form mapped into
    // IPv6. The argument is taken as an address and not looked up, so the name localhost is
    // refused. An empty address is refused too, so an unknown peer is treated as another machine.
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},     {"127.5.6.7", true},        {"::1", true},      {"::ffff:127.0.0.1", true},
        {"192.168.1.20", false}, {"::ffff:10.0.0.1", false}, {"fe80::1", false}, {"", false},
        {"localhost", false},
    };
    for (const auto& [address, loopback] : cases) EXPECT_EQ(outlets::is_loopback_address(address), loopback) << address;
}

TEST(OutletFields, MatchCreateOutletField) {
    // The result is the field's number, and the match is exact: no trimming and no folding of
    // case. That agrees with the first test, where Name and outlet_id in a body are passed over.
    EXPECT_EQ(outlets::match_create_outlet_field("name"), 1u);
    EXPECT_EQ(outlets::match_create_outlet_field("enable_barcode_scanner"), 20u);
    EXPECT_EQ(outlets::match_create_outlet_field("settings"), 21u);
    EXPECT_FALSE(outlets::match_create_outlet_field("Name"));
    EXPECT_FALSE(outlets::match_create_outlet_field(" name"));
    EXPECT_FALSE(outlets::match_create_outlet_field("outlet_id"));
}

}  // namespace
}  // namespace plivon::outlets_test
