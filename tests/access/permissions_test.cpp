// The permission catalogue, role templates, settings sections, rule
// evaluation, and the stored-role loaders.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "access/access_fixture.hpp"
#include "access/permissions.hpp"
#include "base/log.hpp"
#include "runtime/app_state.hpp"

namespace plivon::access_test {
namespace {

using namespace access;
using Rule = access::RoutePermissionRule;
using Names = std::vector<std::string>;

TEST(Catalogue, GroupsCountsAndLabels) {
    const auto groups = access::permission_catalog();
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        {"Menu", 3},          {"Categories", 3}, {"Recipes", 2}, {"Orders", 8},    {"Discounts", 2},
        {"Customers", 5},     {"Billing", 8},    {"Reports", 4}, {"Tables", 2},    {"Sessions & Cash", 5},
        {"Staff & Roles", 4}, {"Outlets", 2},    {"Audit", 1},   {"Inventory", 2}, {"Supply Chain", 6},
        {"Promotions", 6},    {"Devices", 1},    {"Data", 2},    {"Settings", 10}, {"Accounting", 3},
        {"Held Orders", 1},   {"Petty Cash", 1},
    };
    ASSERT_EQ(groups.size(), expected.size());
    Names flattened;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(groups[i].name, expected[i].first);
        EXPECT_EQ(groups[i].permissions.size(), expected[i].second) << groups[i].name;
        for (const auto& p : groups[i].permissions) flattened.push_back(p);
    }
    // kAllPermissions is the groups' names in order, none twice, each labelled.
    ASSERT_EQ(flattened.size(), 81u);
    EXPECT_EQ(Names(access::kAllPermissions.begin(), access::kAllPermissions.end()), flattened);
    EXPECT_EQ(std::set<std::string>(flattened.begin(), flattened.end()).size(), 81u);
    for (auto p : access::kAllPermissions) EXPECT_FALSE(access::permission_description(p).empty()) << p;
    EXPECT_EQ(flattened.front(), "menu:view");
    EXPECT_EQ(flattened.back(), "petty_cash:approve");
    // Groups need not share their permissions' area.
    EXPECT_EQ(groups[6].permissions[4], "payments:create");
    EXPECT_EQ(groups[18].permissions.back(), "expense_categories:manage");
}

TEST(Catalogue, Descriptions) {
    EXPECT_EQ(access::permission_description("menu:view"), "View menu items");
    EXPECT_EQ(access::permission_description("holds:release"), "Release other staff's held orders");
    EXPECT_EQ(access::permission_description("suppliers:view_prices"), "See supplier prices on Stock Entry");
    EXPECT_EQ(access::permission_description("credit_notes:create"), "Create credit notes (returns)");
    EXPECT_EQ(access::permission_description(""), "");
    EXPECT_EQ(access::permission_description("menu:views"), "");
    EXPECT_EQ(access::permission_description("Menu:view"), "");
}

TEST(Templates, BaseAndFullLists) {
    const auto base = access::default_role_templates();
    const auto full = access::role_templates_by_slug();
    ASSERT_EQ(base.size(), 5u);
    ASSERT_EQ(full.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> order = {
        {"owner", "Owner"}, {"manager", "Manager"}, {"waiter", "Waiter"}, {"chef", "Chef"}, {"cashier", "Cashier"}};
    const std::size_t base_sizes[] = {81, 61, 20, 10, 30};
    const std::size_t full_sizes[] = {81, 65, 20, 10, 31};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(base[i].slug, order[i].first);
        EXPECT_EQ(base[i].name, order[i].second);
        EXPECT_EQ(full[i].slug, order[i].first);
        EXPECT_EQ(base[i].permissions.size(), base_sizes[i]) << base[i].slug;
        EXPECT_EQ(full[i].permissions.size(), full_sizes[i]) << full[i].slug;
        // The full list is the base list followed by the added names, none of
        // which was in the base list; every name is a catalogue name.
        const Names added = access::role_added_permissions(base[i].slug);
        Names expected = base[i].permissions;
        expected.insert(expected.end(), added.begin(), added.end());
        EXPECT_EQ(full[i].permissions, expected);
        for (const auto& a : added)
            EXPECT_EQ(std::count(base[i].permissions.begin(), base[i].permissions.end(), a), 0) << a;
        for (const auto& p : full[i].permissions) EXPECT_TRUE(access::is_catalogue_permission(p)) << p;
        EXPECT_EQ(std::set<std::string>(full[i].permissions.begin(), full[i].permissions.end()).size(),
                  full[i].permissions.size());
    }
    EXPECT_EQ(base[0].permissions, Names(access::kAllPermissions.begin(), access::kAllPermissions.end()));
    EXPECT_EQ(access::role_added_permissions("manager"),
              (Names{"cash_shifts:skip_count", "holds:release", "petty_cash:approve", "stock:manage"}));
    EXPECT_EQ(access::role_added_permissions("cashier"), Names{"holds:release"});
    EXPECT_TRUE(access::role_added_permissions("owner").empty());
    EXPECT_TRUE(access::role_added_permissions("Manager").empty());
    // Spot checks of the lists' contents.
    EXPECT_EQ(access::cashier_permissions().front(), "menu:view");
    EXPECT_EQ(access::cashier_permissions().back(), "settings:payment_methods:read");
    EXPECT_EQ(access::chef_permissions(), (Names{"menu:view", "recipe:view", "recipe:write", "orders:view",
                                                 "orders:view_kitchen", "orders:status_update", "orders:cancel_item",
                                                 "stock:view", "stock:manage", "settings:workflow:read"}));
    EXPECT_EQ(access::waiter_permissions().back(), "settings:payment_methods:read");
    EXPECT_EQ(access::manager_permissions().back(), "financial_reports:view");
    for (const auto* forbidden : {"suppliers:view_prices", "suppliers:view_delivery_total"}) {
        for (std::size_t i = 1; i < 5; ++i)
            EXPECT_EQ(std::count(full[i].permissions.begin(), full[i].permissions.end(), forbidden), 0);
    }
    ASSERT_NE(access::find_role_template("manager"), nullptr);
    EXPECT_EQ(access::find_role_template("manager")->permissions.size(), 65u);
    EXPECT_EQ(access::find_role_template("admin"), nullptr);
}

TEST(SettingsSections, KeysToPermissions) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"security", "settings:security"},
        {"pin", "settings:security"},
        {"pin.length", "settings:security"},
        {"pin_required", "settings:security"},
        {"pinned", std::nullopt},
        {"workflow_purchase_order_mode", "settings:workflow"},
        {"payment_upi", "settings:payment_methods"},
        {"payment_upi_id", "settings:payment_methods"},
        {"payment_methods", "settings:payment_methods"},
        {"theme", "settings:appearance"},
        {"theme_color", "settings:appearance"},
        {"theme.accent", "settings:appearance"},
        {"themes", std::nullopt},
        {"currency_symbol", "settings:restaurant"},
        {"tax_rate", "settings:restaurant"},
        {"restaurant_weekly_hours", "settings:restaurant"},
        {"restaurant_name", "settings:restaurant"},
        {"gst", "settings:restaurant"},
        {"receipt.footer", "settings:restaurant"},
        {"bill_number_prefix", std::nullopt},
        {"selected_outlet_id", std::nullopt},
        {"", std::nullopt},
        {"Theme", std::nullopt},
        {"_theme", std::nullopt},
        {"theme-color", std::nullopt},
    };
    for (const auto& [key, permission] : cases) {
        const auto got = access::settings_key_permission(key);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, permission) << key;
    }
    const std::string_view sections[] = {"pin", "tax"};
    EXPECT_TRUE(access::settings_section_matches("tax", sections));
    EXPECT_TRUE(access::settings_section_matches("pin.x", sections));
    EXPECT_FALSE(access::settings_section_matches("taxes", sections));
    EXPECT_FALSE(access::settings_section_matches("pi", sections));
}

TEST(Rules, OwnerOrAdmin) {
    EXPECT_TRUE(access::is_owner_or_admin("owner"));
    EXPECT_TRUE(access::is_owner_or_admin("admin"));
    for (const char* role : {"Owner", "ADMIN", "owner ", " admin", "", "manager", "administrator"})
        EXPECT_FALSE(access::is_owner_or_admin(role)) << role;
}

TEST(Rules, EffectivePermissions) {
    const auto waiter = access::effective_permissions("waiter", {});
    EXPECT_EQ(waiter.size(), 20u);
    EXPECT_TRUE(waiter.contains("settings:workflow:read"));
    EXPECT_EQ(access::effective_permissions("waiter", {"reports:view"}), access::PermissionSet{"reports:view"});
    // Explicit lists are taken as they stand, even names outside the catalogue.
    EXPECT_EQ(access::effective_permissions("owner", {"x:y", "x:y"}), access::PermissionSet{"x:y"});

    const auto manager = access::effective_permissions("manager", {});
    EXPECT_EQ(manager.size(), 65u);
    EXPECT_TRUE(manager.contains("stock:manage"));
    EXPECT_TRUE(manager.contains("holds:release"));
    EXPECT_TRUE(access::effective_permissions("cashier", {}).contains("holds:release"));

    const auto custom = access::effective_permissions("barista", {});
    const Names cashier = access::cashier_permissions();
    EXPECT_EQ(custom, access::PermissionSet(cashier.begin(), cashier.end()));
    EXPECT_FALSE(custom.contains("holds:release"));
    EXPECT_EQ(access::effective_permissions("Waiter", {}), custom);
}

TEST(Rules, AllowsAndRequired) {
    struct Case {
        Rule rule;
        access::PermissionSet held;
        std::optional<std::string_view> key;
        bool allowed;
        Names required;
    };
    const Case cases[] = {
        {Rule::authenticated(), {}, std::nullopt, true, {}},
        {Rule::one("menu:view"), {"menu:view"}, std::nullopt, true, {"menu:view"}},
        {Rule::one("menu:view"), {"Menu:view", "menu:write"}, std::nullopt, false, {"menu:view"}},
        {Rule::any_of({"a:b", "c:d"}), {"c:d"}, std::nullopt, true, {"a:b", "c:d"}},
        {Rule::any_of({"a:b", "c:d"}), {"e:f"}, std::nullopt, false, {"a:b", "c:d"}},
        {Rule::any_of({}), {"a:b"}, std::nullopt, false, {}},
        {Rule::settings_write(), {"settings:appearance"}, "theme_color", true, {"settings:appearance"}},
        {Rule::settings_write(), {"settings:appearance"}, std::nullopt, false, {}},
        {Rule::settings_write(), {"settings:workflow:read"}, "workflow_x", false, {"settings:workflow"}},
        {Rule::settings_write(), {"settings:workflow"}, "bill_number_prefix", false, {}},
        {Rule::settings_write(), {"settings:restaurant"}, "disable_variants", false, {}},
        {Rule::settings_read(),
         {"settings:workflow:read"},
         "workflow_purchase_order_mode",
         true,
         {"settings:workflow:read", "settings:workflow"}},
        {Rule::settings_read(),
         {},
         "workflow_purchase_order_mode",
         false,
         {"settings:workflow:read", "settings:workflow"}},
        {Rule::settings_read(), {"settings:workflow:read"}, "bill_number_prefix", true, {}},
        {Rule::settings_read(), {"settings:workflow"}, "bill_display_date_locale", true, {}},
        {Rule::settings_read(), {"menu:view"}, "bill_number_prefix", false, {}},
        {Rule::settings_read(),
         {"settings:payment_methods:read"},
         "payment_upi",
         true,
         {"settings:payment_methods:read", "settings:payment_methods"}},
        {Rule::settings_read(), {}, "disable_variants", true, {}},
        {Rule::settings_read(), {}, "selected_outlet_id", true, {}},
        {Rule::settings_read(), {"settings:workflow:read"}, "unknown_key", false, {}},
        {Rule::settings_read(), {"settings:restaurant:read"}, "tax_rate", true, {"settings:restaurant"}},
        {Rule::settings_read(), {"settings:workflow"}, "tax_rate", false, {"settings:restaurant"}},
        {Rule::settings_read(), {"settings:workflow:read"}, "restaurant_name", false, {"settings:restaurant"}},
        {Rule::settings_read(), {}, std::nullopt, false, {}},
    };
    for (const auto& c : cases) {
        const std::string what = fmt::format("kind {} key {}", static_cast<int>(c.rule.kind), c.key.value_or("-"));
        EXPECT_EQ(access::rule_allows(c.rule, c.held, c.key), c.allowed) << what;
        EXPECT_EQ(access::rule_required_permissions(c.rule, c.key), c.required) << what;
    }
}

// The per-request evaluation must decide exactly like
// rule_allows(effective_permissions(...)).
TEST(Rules, CallerSatisfiesMatchesEffectivePermissions) {
    const std::vector<Rule> rules = {
        Rule::authenticated(),     Rule::one("menu:view"),  Rule::one("holds:release"),
        Rule::one("stock:manage"), Rule::one("audit:view"), Rule::any_of({"orders:create", "sessions:operate"}),
        Rule::any_of({}),          Rule::settings_write(),  Rule::settings_read(),
    };
    const std::vector<std::string> roles = {"owner", "manager", "waiter", "chef", "cashier", "barista", "", "Chef"};
    const std::vector<Names> lists = {{}, {"reports:view"}, {"settings:workflow:read", "menu:view"}, {"stock:manage"}};
    const std::vector<std::optional<std::string_view>> keys = {
        std::nullopt, "theme_color", "bill_number_prefix", "disable_addons", "tax_rate", "workflow_mode", ""};
    int checked = 0;
    for (const auto& rule : rules)
        for (const auto& role : roles)
            for (const auto& list : lists)
                for (const auto& key : keys) {
                    EXPECT_EQ(access::caller_satisfies(rule, role, list, key),
                              access::rule_allows(rule, access::effective_permissions(role, list), key))
                        << role << " " << list.size() << " " << key.value_or("-");
                    ++checked;
                }
    EXPECT_EQ(checked, 9 * 8 * 4 * 7);
}

// ---------------------------------------------------------------------------
// Loaders over a real database.

class StoredRoles : public ::testing::Test {
protected:
    void add_role(const std::string& id, const std::string& business, const std::string& slug,
                  const std::optional<std::string>& permissions) {
        db_.add_role(id, business, slug, permissions);
    }
    access::PermissionSet cached(const std::string& business, const std::string& slug) {
        auto names = state_->role_permissions(business, slug);
        EXPECT_TRUE(names) << business << "/" << slug;
        return names ? *names : access::PermissionSet{};
    }
    static access::PermissionSet set_of(const Names& names) {
        return access::PermissionSet(names.begin(), names.end());
    }

    Database db_;
    runtime::AppStatePtr state_ = make_state(db_.pool());
};

TEST_F(StoredRoles, CacheLoadsEveryBusinessWithTemplateFallbacks) {
    // The migrations may have seeded roles of their own; start from none.
    db_.exec("DELETE FROM roles");
    add_role("r1", "biz-1", "chef", "[]");
    add_role("r2", "biz-1", "waiter", std::nullopt);
    add_role("r3", "biz-1", "barista", "[]");
    add_role("r4", "biz-1", "manager", R"(["reports:view","menu:view"])");
    add_role("r5", "biz-1", "cashier", "not json");
    add_role("r6", "biz-1", "owner", R"(["menu:view", 3])");
    add_role("r7", "biz-2", "chef", R"(["stock:view"])");
    add_role("r8", "biz-2", "barista", R"({"a":1})");
    access::load_role_perms(*state_);

    EXPECT_EQ(cached("biz-1", "chef"), set_of(access::find_role_template("chef")->permissions));
    EXPECT_EQ(cached("biz-1", "waiter"), set_of(access::find_role_template("waiter")->permissions));
    EXPECT_EQ(cached("biz-1", "barista"), access::PermissionSet{});
    EXPECT_EQ(cached("biz-1", "manager"), (access::PermissionSet{"menu:view", "reports:view"}));
    EXPECT_EQ(cached("biz-1", "cashier"), set_of(access::find_role_template("cashier")->permissions));
    EXPECT_TRUE(cached("biz-1", "cashier").contains("holds:release"));
    EXPECT_EQ(cached("biz-1", "owner").size(), 81u);
    EXPECT_EQ(cached("biz-2", "chef"), access::PermissionSet{"stock:view"});
    EXPECT_EQ(cached("biz-2", "barista"), access::PermissionSet{});
    EXPECT_EQ(state_->role_perms_snapshot().size(), 8u);
}

TEST_F(StoredRoles, FailedLoadKeepsTheCache) {
    db_.exec("DELETE FROM roles");
    add_role("r1", "biz-1", "chef", R"(["stock:view"])");
    access::load_role_perms(*state_);
    db_.exec("ALTER TABLE roles RENAME TO roles_gone");
    log::Capture capture;
    access::load_role_perms(*state_);
    EXPECT_TRUE(capture.contains("failed to load role_perms cache: "));
    EXPECT_EQ(cached("biz-1", "chef"), access::PermissionSet{"stock:view"});
}

}  // namespace
}  // namespace plivon::access_test
