// What each request that closes forgotten earlier days does with those days'
// leftover daily stock, over the outlet's `unclosed_day_writeoff` values:
// the morning rollover always keeps them for review, closing today's day by
// hand always writes them off, and the other callers follow the setting.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "business_day_fixture.hpp"
#include "support/http_client.hpp"

namespace plivon::business_day_test {
namespace {

using nlohmann::json;

enum class Caller { rollover, open_drawer, open_session, create_order, close_today };

const char* caller_name(Caller c) {
    switch (c) {
        case Caller::rollover: return "Rollover";
        case Caller::open_drawer: return "OpenDrawer";
        case Caller::open_session: return "OpenSession";
        case Caller::create_order: return "CreateOrder";
        case Caller::close_today: return "CloseToday";
    }
    return "?";
}

// The outlet's settings text (none: as the outlet was created).
struct Setting {
    const char* name;
    std::optional<std::string> settings;
};
const std::vector<Setting>& settings_values() {
    static const std::vector<Setting> values = {
        {"AsCreated", std::nullopt},
        {"NoKey", "{}"},
        {"Review", R"({"unclosed_day_writeoff":"review"})"},
        {"AutoCapitalised", R"({"unclosed_day_writeoff":"Auto"})"},
        {"AutoPadded", R"({"unclosed_day_writeoff":" auto"})"},
        {"Other", R"({"unclosed_day_writeoff":"write_off"})"},
        {"Auto", R"({"unclosed_day_writeoff":"auto"})"},
    };
    return values;
}

// Per caller, the expected treatment for each setting above in order:
// K kept for review, W written off.
struct Expectation {
    Caller caller;
    const char* outcomes;
};
constexpr Expectation kExpected[] = {
    {Caller::rollover, "KKKKKKK"},     {Caller::open_drawer, "KKKKKKW"}, {Caller::open_session, "KKKKKKW"},
    {Caller::create_order, "KKKKKKW"}, {Caller::close_today, "WWWWWWW"},
};

struct Case {
    Caller caller;
    std::size_t setting;  // index into settings_values()
    bool kept;
};
// Listed by its name, not as the bytes gtest would print.
void PrintTo(const Case& c, std::ostream* os) { *os << caller_name(c.caller) << settings_values()[c.setting].name; }

std::vector<Case> all_cases() {
    std::vector<Case> out;
    for (const Expectation& e : kExpected) {
        for (std::size_t i = 0; i < settings_values().size(); ++i) out.push_back({e.caller, i, e.outcomes[i] == 'K'});
    }
    return out;
}

class StaleDayCallers : public BusinessDayFixture, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        BusinessDayFixture::SetUp();
        run("INSERT INTO items (id, business_id, name, unit, daily_item) VALUES ('bread', 'biz-1', 'Bread', 'pcs', 1)");
        run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit, updated_at) "
            "VALUES ('lvl', 'biz-1', 'out-1', 'bread', 6, 'pcs', '2025-03-13T08:00:00.000Z')");
        // Yesterday was left open, with 2 loaves on a bill nobody paid: the
        // stock step deducts them whichever way it settles the day.
        session("yday", "2025-03-13");
        run("INSERT INTO bills (id, business_id, outlet_id, bill_number, total_amount, status, business_date, "
            "created_at, updated_at) VALUES ('owed', 'biz-1', 'out-1', 'B-1', 50, 'unpaid', '2025-03-13', "
            "'2025-03-13T12:00:00.000Z', '2025-03-13T12:00:00.000Z')");
        run("INSERT INTO orders (id, business_id, outlet_id, bill_id, order_number, status, business_date, "
            "created_at) VALUES ('o-1', 'biz-1', 'out-1', 'owed', '1', 'billed', '2025-03-13', "
            "'2025-03-13T12:00:00.000Z')");
        run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, created_at) "
            "VALUES ('line-1', 'biz-1', 'o-1', 'bread', 'Bread', 2, '2025-03-13T12:00:00.000Z')");
        as_at("owner", std::string("out-1"));
    }

    void apply_setting(const Setting& s) {
        if (s.settings) run("UPDATE outlets SET settings = ? WHERE id = 'out-1'", *s.settings);
    }

    // The caller's request; each one answers with success here.
    test::HttpResponse call(Caller c) {
        switch (c) {
            case Caller::rollover: return post("/cash-shifts/rollover", R"({"counted_cash":0})");
            case Caller::open_drawer: return post("/cash-shifts", R"({"opening_cash":0})");
            case Caller::open_session: return post("/sessions/open", R"({"outlet_id":"out-1"})");
            case Caller::create_order: return post("/orders", R"({"outlet_id":"out-1","items":[]})");
            case Caller::close_today: session("today", "2025-03-14"); return put("/sessions/today/close", "{}");
        }
        return {};
    }
};

TEST_P(StaleDayCallers, YesterdaysLeftoversAreKeptOrWrittenOff) {
    const Case& c = GetParam();
    apply_setting(settings_values()[c.setting]);

    const auto r = call(c.caller);
    ASSERT_LT(r.status, 300u) << r.body;

    // Yesterday is closed whatever became of its stock.
    EXPECT_EQ(status_of("yday"), "closed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'session' AND entity_id = 'yday'"), 1);
    // The unpaid loaves left the shelf either way.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions WHERE reference_id = 'line-1' "
                    "AND reference_type = 'bill_at_day_close' AND quantity_change = -2"),
              1);

    const auto kept = get("/inventory/kept-day");
    ASSERT_EQ(kept.status, 200u) << kept.body;
    if (c.kept) {
        // Left on the shelf, with the day's count, waiting for review.
        EXPECT_EQ(scalar<double>("SELECT current_quantity FROM inventory_levels WHERE id = 'lvl'"), 4.0);
        EXPECT_EQ(scalar("SELECT closed_at FROM kept_day_leftovers WHERE business_date = '2025-03-13' "
                         "AND resolution IS NULL"),
                  "2025-03-14T10:00:00.000Z");
        EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions WHERE transaction_type = 'eod_writeoff' "
                        "AND quantity_change = 0 AND quantity_before = 4 AND created_at = '2025-03-13T23:59:59.999Z'"),
                  1);
        const json day = kept.json();
        ASSERT_TRUE(day.is_object()) << kept.body;
        EXPECT_EQ(day["business_date"], "2025-03-13");
        ASSERT_EQ(day["items"].size(), 1u) << kept.body;
        EXPECT_EQ(day["items"][0]["item_id"], "bread");
        EXPECT_EQ(day["total"], 4.0);
    } else {
        EXPECT_EQ(scalar<double>("SELECT current_quantity FROM inventory_levels WHERE id = 'lvl'"), 0.0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions WHERE transaction_type = 'eod_writeoff' "
                        "AND quantity_change = -4"),
                  1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM kept_day_leftovers WHERE resolution IS NULL"), 0);
        EXPECT_EQ(kept.body, "null");
    }
}

INSTANTIATE_TEST_SUITE_P(SettingsAndCallers, StaleDayCallers, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(caller_name(info.param.caller)) +
                                    settings_values()[info.param.setting].name;
                         });

// Several forgotten days at the rollover, the outlet set to write off: each
// day's stock is settled before its session closes, every day is kept, and
// only the newest waits for review; the paid day is closed by the person at
// the prompt.
class RolloverLeftovers : public BusinessDayFixture {};

TEST_F(RolloverLeftovers, EveryForgottenDayIsKeptWhateverTheSetting) {
    run("UPDATE outlets SET settings = '{\"unclosed_day_writeoff\":\"auto\"}' WHERE id = 'out-1'");
    run("INSERT INTO items (id, business_id, name, unit, daily_item) VALUES ('bread', 'biz-1', 'Bread', 'pcs', 1)");
    run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit, updated_at) "
        "VALUES ('lvl', 'biz-1', 'out-1', 'bread', 6, 'pcs', '2025-03-10T08:00:00.000Z')");
    session("mar11", "2025-03-11");
    session("mar13", "2025-03-13");
    bill("owed", "2025-03-11", "unpaid", 20, 0);
    as_at("cashier", std::string("out-1"), {"cash_shifts:operate", "stock:manage"});

    const auto r = post("/cash-shifts/rollover", R"({"counted_cash":0})");
    ASSERT_EQ(r.status, 201u) << r.body;

    EXPECT_EQ(scalar<double>("SELECT current_quantity FROM inventory_levels"), 6.0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), 0);
    EXPECT_EQ(scalar("SELECT resolution FROM kept_day_leftovers WHERE business_date = '2025-03-11'"), "superseded");
    EXPECT_EQ(count("SELECT COUNT(*) FROM kept_day_leftovers WHERE business_date = '2025-03-13' "
                    "AND resolution IS NULL"),
              1);
    EXPECT_FALSE(nullable("SELECT closed_by FROM business_sessions WHERE id = 'mar11'").has_value());
    EXPECT_EQ(scalar("SELECT closed_by FROM business_sessions WHERE id = 'mar13'"), "user-cashier");
    const auto kept = get("/inventory/kept-day");
    ASSERT_EQ(kept.status, 200u) << kept.body;
    EXPECT_EQ(kept.json()["business_date"], "2025-03-13") << kept.body;
}

}  // namespace
}  // namespace plivon::business_day_test
