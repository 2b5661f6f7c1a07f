#include "access/permissions.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "db/sqlite.hpp"
#include "runtime/app_state.hpp"

namespace plivon::access {
namespace {

constexpr std::string_view kPermissionsTarget = log::target::kPermissions;

// ---------------------------------------------------------------------------
// The catalogue: (group label, permission, label), in catalogue order.

struct CatalogueEntry {
    std::string_view group;
    std::string_view name;
    std::string_view label;
};

constexpr std::array<CatalogueEntry, 81> kCatalogue{{
    {"Menu", "menu:view", "View menu items"},
    {"Menu", "menu:write", "Create/edit menu items"},
    {"Menu", "menu:delete", "Delete menu items"},
    {"Categories", "categories:view", "View categories"},
    {"Categories", "categories:write", "Create/edit categories"},
    {"Categories", "categories:delete", "Delete categories"},
    {"Recipes", "recipe:view", "View recipes/ingredients"},
    {"Recipes", "recipe:write", "Edit recipes/ingredients"},
    {"Orders", "orders:create", "Create orders"},
    {"Orders", "orders:view", "View orders"},
    {"Orders", "orders:edit", "Edit orders"},
    {"Orders", "orders:void", "Void orders"},
    {"Orders", "orders:cancel_item", "Cancel order items"},
    {"Orders", "orders:status_update", "Update order status"},
    {"Orders", "orders:view_kitchen", "View kitchen display"},
    {"Orders", "orders:refund", "Process refunds"},
    {"Discounts", "discounts:apply", "Apply discounts"},
    {"Discounts", "discounts:override", "Override discount limits"},
    {"Customers", "customers:view", "View customers"},
    {"Customers", "customers:create", "Create customers"},
    {"Customers", "customers:edit", "Edit customers"},
    {"Customers", "customers:edit_phone", "Edit customer phone"},
    {"Customers", "customers:delete", "Delete customers"},
    {"Billing", "bills:create", "Create bills"},
    {"Billing", "bills:view", "View bills"},
    {"Billing", "bills:history", "View bill history"},
    {"Billing", "bills:void", "Void a bill"},
    {"Billing", "payments:create", "Record payments"},
    {"Billing", "payments:void", "Reverse payments"},
    {"Billing", "credit_notes:view", "View credit notes"},
    {"Billing", "credit_notes:create", "Create credit notes (returns)"},
    {"Reports", "reports:view", "View reports"},
    {"Reports", "reports:export", "Export reports"},
    {"Reports", "reports:manage_eod", "Manage end-of-day"},
    {"Reports", "dashboard:view", "View dashboard"},
    {"Tables", "tables:view", "View tables"},
    {"Tables", "tables:manage", "Manage tables"},
    {"Sessions & Cash", "sessions:view", "View POS sessions"},
    {"Sessions & Cash", "sessions:operate", "Open/close POS sessions"},
    {"Sessions & Cash", "cash_shifts:view", "View cash shifts"},
    {"Sessions & Cash", "cash_shifts:operate", "Open/lock cash shifts"},
    {"Sessions & Cash", "cash_shifts:skip_count", "Skip the drawer count"},
    {"Staff & Roles", "staff:view", "View staff"},
    {"Staff & Roles", "staff:manage", "Manage staff"},
    {"Staff & Roles", "roles:view", "View roles"},
    {"Staff & Roles", "roles:manage", "Manage roles"},
    {"Outlets", "outlets:view", "View outlets"},
    {"Outlets", "outlets:manage", "Manage outlets"},
    {"Audit", "audit:view", "View audit log"},
    {"Inventory", "stock:view", "View stock levels"},
    {"Inventory", "stock:manage", "Manage stock"},
    {"Supply Chain", "suppliers:view", "View suppliers"},
    {"Supply Chain", "suppliers:manage", "Manage suppliers"},
    {"Supply Chain", "suppliers:view_prices", "See supplier prices on Stock Entry"},
    {"Supply Chain", "suppliers:view_delivery_total", "See the delivery total on Stock Entry"},
    {"Supply Chain", "purchase_orders:view", "View purchase orders"},
    {"Supply Chain", "purchase_orders:manage", "Manage purchase orders"},
    {"Promotions", "coupons:view", "View coupons"},
    {"Promotions", "coupons:operate", "Apply coupons"},
    {"Promotions", "coupons:manage", "Manage coupons"},
    {"Promotions", "loyalty:view", "View loyalty"},
    {"Promotions", "loyalty:operate", "Operate loyalty (earn/redeem)"},
    {"Promotions", "loyalty:manage", "Manage loyalty program"},
    {"Devices", "devices:manage", "Manage devices"},
    {"Data", "data:import", "Import data"},
    {"Data", "data:export", "Export data"},
    {"Settings", "settings:view", "View settings"},
    {"Settings", "settings:restaurant", "Manage restaurant settings"},
    {"Settings", "settings:security", "Manage security settings"},
    {"Settings", "settings:devices", "View device settings"},
    {"Settings", "settings:workflow", "Manage workflow settings"},
    {"Settings", "settings:workflow:read", "View workflow settings"},
    {"Settings", "settings:payment_methods", "Manage payment methods"},
    {"Settings", "settings:payment_methods:read", "View payment methods"},
    {"Settings", "settings:appearance", "Manage appearance"},
    {"Settings", "expense_categories:manage", "Manage expense categories"},
    {"Accounting", "accounting:view", "View Chart of Accounts, Cash Book, Petty Cash"},
    {"Accounting", "accounting:manage", "Create accounts, post journal entries, approve petty cash"},
    {"Accounting", "financial_reports:view", "View Profit & Loss, Trial Balance, Balance Sheet"},
    {"Held Orders", "holds:release", "Release other staff's held orders"},
    {"Petty Cash", "petty_cash:approve", "Approve or reject petty cash vouchers"},
}};

// ---------------------------------------------------------------------------
// Base lists of the built-in roles.

constexpr std::string_view kManager[] = {
    "menu:view",
    "menu:write",
    "categories:view",
    "categories:write",
    "categories:delete",
    "recipe:view",
    "recipe:write",
    "orders:create",
    "orders:view",
    "orders:edit",
    "orders:void",
    "orders:cancel_item",
    "orders:status_update",
    "discounts:apply",
    "customers:view",
    "customers:create",
    "customers:edit",
    "customers:edit_phone",
    "reports:view",
    "reports:export",
    "reports:manage_eod",
    "dashboard:view",
    "bills:create",
    "bills:view",
    "bills:history",
    "bills:void",
    "payments:create",
    "payments:void",
    "credit_notes:view",
    "credit_notes:create",
    "tables:view",
    "tables:manage",
    "sessions:view",
    "sessions:operate",
    "cash_shifts:view",
    "cash_shifts:operate",
    "coupons:view",
    "coupons:operate",
    "loyalty:view",
    "loyalty:operate",
    "staff:view",
    "staff:manage",
    "roles:view",
    "roles:manage",
    "suppliers:view",
    "suppliers:manage",
    "purchase_orders:view",
    "purchase_orders:manage",
    "stock:view",
    "outlets:view",
    "audit:view",
    "settings:view",
    "settings:devices",
    "settings:workflow",
    "settings:payment_methods",
    "settings:appearance",
    "expense_categories:manage",
    "devices:manage",
    "data:export",
    "accounting:view",
    "financial_reports:view",
};

constexpr std::string_view kWaiter[] = {
    "menu:view",
    "orders:create",
    "orders:view",
    "orders:edit",
    "orders:cancel_item",
    "customers:view",
    "customers:create",
    "bills:view",
    "tables:view",
    "sessions:view",
    "sessions:operate",
    "coupons:view",
    "coupons:operate",
    "loyalty:view",
    "loyalty:operate",
    "outlets:view",
    "dashboard:view",
    "settings:appearance",
    "settings:workflow:read",
    "settings:payment_methods:read",
};

constexpr std::string_view kChef[] = {
    "menu:view",           "recipe:view",
    "recipe:write",        "orders:view",
    "orders:view_kitchen", "orders:status_update",
    "orders:cancel_item",  "stock:view",
    "stock:manage",        "settings:workflow:read",
};

constexpr std::string_view kCashier[] = {
    "menu:view",
    "categories:view",
    "bills:create",
    "bills:view",
    "bills:history",
    "payments:create",
    "orders:create",
    "orders:view",
    "orders:edit",
    "orders:cancel_item",
    "tables:view",
    "tables:manage",
    "customers:view",
    "customers:create",
    "sessions:view",
    "sessions:operate",
    "cash_shifts:view",
    "cash_shifts:operate",
    "coupons:view",
    "coupons:operate",
    "loyalty:view",
    "loyalty:operate",
    "credit_notes:view",
    "credit_notes:create",
    "stock:view",
    "stock:manage",
    "outlets:view",
    "dashboard:view",
    "settings:workflow:read",
    "settings:payment_methods:read",
};

constexpr std::string_view kManagerAdded[] = {"cash_shifts:skip_count", "holds:release", "petty_cash:approve",
                                              "stock:manage"};
constexpr std::string_view kCashierAdded[] = {"holds:release"};

template <std::size_t N>
std::vector<std::string> to_strings(const std::string_view (&list)[N]) {
    return {std::begin(list), std::end(list)};
}

std::vector<RoleTemplate> build_templates(bool with_added) {
    std::vector<RoleTemplate> out{
        {"owner", "Owner", owner_permissions()},       {"manager", "Manager", manager_permissions()},
        {"waiter", "Waiter", waiter_permissions()},    {"chef", "Chef", chef_permissions()},
        {"cashier", "Cashier", cashier_permissions()},
    };
    if (with_added) {
        for (auto& t : out) {
            for (auto& p : role_added_permissions(t.slug)) t.permissions.push_back(std::move(p));
        }
    }
    return out;
}

// The full templates and their permission sets, built once.
struct TemplateSets {
    std::vector<RoleTemplate> templates = build_templates(true);
    std::map<std::string, PermissionSet, std::less<>> sets;
    PermissionSet cashier_base;

    TemplateSets() {
        for (const auto& t : templates) sets.emplace(t.slug, PermissionSet(t.permissions.begin(), t.permissions.end()));
        cashier_base = PermissionSet(std::begin(kCashier), std::end(kCashier));
    }
};

const TemplateSets& template_sets() {
    static const TemplateSets sets;
    return sets;
}

const PermissionSet* template_set(std::string_view slug) {
    const auto& s = template_sets().sets;
    auto it = s.find(slug);
    return it == s.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// Settings sections, tried in this order.

constexpr std::string_view kSecuritySections[] = {"security", "pin"};
constexpr std::string_view kWorkflowSections[] = {"workflow"};
constexpr std::string_view kPaymentSections[] = {"payment_methods", "payment_upi"};
constexpr std::string_view kAppearanceSections[] = {"appearance", "theme"};
constexpr std::string_view kRestaurantSections[] = {"restaurant", "business", "tax", "gst", "currency", "receipt"};

struct SettingsSection {
    std::span<const std::string_view> names;
    std::string_view permission;
};

const SettingsSection kSettingsSections[] = {
    {kSecuritySections, "settings:security"},       {kWorkflowSections, "settings:workflow"},
    {kPaymentSections, "settings:payment_methods"}, {kAppearanceSections, "settings:appearance"},
    {kRestaurantSections, "settings:restaurant"},
};

// Keys without a section that every signed-in caller may read.
constexpr std::string_view kOpenSettingsKeys[] = {
    "disable_addons",      "disable_variants",      "disable_daily_item",     "disable_shelf_life",
    "disable_ingredients", "disable_item_wise_tax", "enable_barcode_scanner", "selected_outlet_id",
};
// Keys without a section readable with the workflow permission or its read form.
constexpr std::string_view kWorkflowReadKeys[] = {"bill_number_prefix", "bill_display_date_locale"};

template <class List>
bool contains(const List& list, std::string_view value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

std::string read_form(std::string_view permission) { return std::string(permission) + ":read"; }

// One decision for both rule_allows and caller_satisfies; `has` tells
// whether the caller holds a permission name.
template <class Has>
bool evaluate(const RoutePermissionRule& rule, const Has& has, std::optional<std::string_view> key) {
    using Kind = RoutePermissionRule::Kind;
    switch (rule.kind) {
        case Kind::Authenticated: return true;
        case Kind::One: return !rule.permissions.empty() && has(rule.permissions.front());
        case Kind::AnyOf:
            return std::any_of(rule.permissions.begin(), rule.permissions.end(),
                               [&](const std::string& p) { return has(p); });
        case Kind::SettingsWrite: {
            if (!key) return false;
            const auto p = settings_key_permission(*key);
            return p && has(*p);
        }
        case Kind::SettingsRead: {
            if (!key) return false;
            if (const auto p = settings_key_permission(*key)) return has(*p) || has(read_form(*p));
            if (contains(kOpenSettingsKeys, *key)) return true;
            if (contains(kWorkflowReadKeys, *key)) return has("settings:workflow") || has("settings:workflow:read");
            return false;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Rows read by the loaders.

struct RolePermsRow {
    std::string id;
    std::string business_id;
    std::string slug;
    std::optional<std::string> permissions;
};
BOOST_DESCRIBE_STRUCT(RolePermsRow, (), (id, business_id, slug, permissions))

}  // namespace

std::optional<PermissionSet> stored_permission_set(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_array() || value.empty()) return std::nullopt;
    PermissionSet out;
    for (const auto& element : value) {
        if (!element.is_string()) return std::nullopt;
        out.insert(element.get<std::string>());
    }
    return out;
}

// ---------------------------------------------------------------------------
// Catalogue

constexpr std::array<std::string_view, 81> kAllPermissions = [] {
    std::array<std::string_view, 81> out{};
    for (std::size_t i = 0; i < kCatalogue.size(); ++i) out[i] = kCatalogue[i].name;
    return out;
}();

std::vector<PermissionGroup> permission_catalog() {
    std::vector<PermissionGroup> groups;
    for (const auto& entry : kCatalogue) {
        if (groups.empty() || groups.back().name != entry.group) groups.push_back({std::string(entry.group), {}});
        groups.back().permissions.emplace_back(entry.name);
    }
    return groups;
}

std::string_view permission_description(std::string_view permission) {
    for (const auto& entry : kCatalogue) {
        if (entry.name == permission) return entry.label;
    }
    return {};
}

bool is_catalogue_permission(std::string_view permission) {
    return std::any_of(kCatalogue.begin(), kCatalogue.end(),
                       [&](const CatalogueEntry& e) { return e.name == permission; });
}

// ---------------------------------------------------------------------------
// Templates

std::vector<std::string> owner_permissions() { return {kAllPermissions.begin(), kAllPermissions.end()}; }
std::vector<std::string> manager_permissions() { return to_strings(kManager); }
std::vector<std::string> waiter_permissions() { return to_strings(kWaiter); }
std::vector<std::string> chef_permissions() { return to_strings(kChef); }
std::vector<std::string> cashier_permissions() { return to_strings(kCashier); }

std::vector<RoleTemplate> default_role_templates() { return build_templates(false); }

std::vector<std::string> role_added_permissions(std::string_view slug) {
    if (slug == "manager") return to_strings(kManagerAdded);
    if (slug == "cashier") return to_strings(kCashierAdded);
    return {};
}

std::vector<RoleTemplate> role_templates_by_slug() { return build_templates(true); }

const RoleTemplate* find_role_template(std::string_view slug) {
    for (const auto& t : template_sets().templates) {
        if (t.slug == slug) return &t;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Settings sections

bool settings_section_matches(std::string_view key, std::span<const std::string_view> sections) {
    for (std::string_view name : sections) {
        if (key == name) return true;
        if (key.size() > name.size() && key.starts_with(name) && (key[name.size()] == '.' || key[name.size()] == '_'))
            return true;
    }
    return false;
}

std::optional<std::string_view> settings_key_permission(std::string_view key) {
    for (const auto& section : kSettingsSections) {
        if (settings_section_matches(key, section.names)) return section.permission;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Rules

bool is_owner_or_admin(std::string_view role) { return role == "owner" || role == "admin"; }

PermissionSet effective_permissions(std::string_view role, const std::vector<std::string>& token_permissions) {
    if (!token_permissions.empty()) return PermissionSet(token_permissions.begin(), token_permissions.end());
    if (const PermissionSet* set = template_set(role)) return *set;
    return template_sets().cashier_base;
}

bool rule_allows(const RoutePermissionRule& rule, const PermissionSet& permissions,
                 std::optional<std::string_view> settings_key) {
    return evaluate(rule, [&](std::string_view p) { return permissions.contains(p); }, settings_key);
}

bool caller_satisfies(const RoutePermissionRule& rule, std::string_view role,
                      const std::vector<std::string>& token_permissions, std::optional<std::string_view> settings_key) {
    if (!token_permissions.empty()) {
        const auto has = [&](std::string_view p) {
            return std::find(token_permissions.begin(), token_permissions.end(), p) != token_permissions.end();
        };
        return evaluate(rule, has, settings_key);
    }
    const PermissionSet* set = template_set(role);
    if (!set) set = &template_sets().cashier_base;
    return evaluate(rule, [&](std::string_view p) { return set->contains(p); }, settings_key);
}

std::vector<std::string> rule_required_permissions(const RoutePermissionRule& rule,
                                                   std::optional<std::string_view> settings_key) {
    using Kind = RoutePermissionRule::Kind;
    switch (rule.kind) {
        case Kind::Authenticated: return {};
        case Kind::One:
        case Kind::AnyOf: return rule.permissions;
        case Kind::SettingsWrite: {
            if (!settings_key) return {};
            if (auto p = settings_key_permission(*settings_key)) return {std::string(*p)};
            return {};
        }
        case Kind::SettingsRead: {
            if (!settings_key) return {};
            auto p = settings_key_permission(*settings_key);
            if (!p) return {};
            std::string read = read_form(*p);
            if (is_catalogue_permission(read)) return {std::move(read), std::string(*p)};
            return {std::string(*p)};
        }
    }
    return {};
}

std::string required_label(const std::vector<std::string>& required) {
    std::string label;
    for (std::size_t i = 0; i < required.size(); ++i) {
        if (i > 0) label += " or ";
        label += permission_description(required[i]);
    }
    return label;
}

// ---------------------------------------------------------------------------
// Caches

void load_role_perms(runtime::AppState& state) {
    if (!state.pool) return;
    auto rows = state.pool->query_all<RolePermsRow>(
        "SELECT id, business_id, slug, permissions FROM roles ORDER BY rowid");
    if (!rows) {
        log::warn(kPermissionsTarget, "failed to load role_perms cache: {}", rows.error().text());
        return;
    }
    runtime::AppState::RolePermsMap by_slug;
    runtime::AppState::RolePermsMap by_id;
    for (auto& row : *rows) {
        PermissionSet set;
        if (auto stored = stored_permission_set(row.permissions)) {
            set = std::move(*stored);
        } else if (const PermissionSet* built_in = template_set(row.slug)) {
            set = *built_in;
        }
        by_slug.try_emplace({row.business_id, std::move(row.slug)}, set);
        by_id.try_emplace({std::move(row.business_id), std::move(row.id)}, std::move(set));
    }
    state.replace_role_perms(std::move(by_slug), std::move(by_id));
}

}  // namespace plivon::access
