#pragma once
// Access control vocabulary and its evaluation.
//
// - The permission catalogue: every permission name, its group and its label.
// - The five built-in role templates and the names appended to two of them.
// - Settings sections: which settings permission a settings key belongs to.
// - Route rules (`RoutePermissionRule`) and their evaluation against a
//   caller's permissions.
// - The role-permission cache of AppState (`load_role_perms`). The roles
//   themselves belong to the roles area, which also merges the templates
//   into them at start-up. (Whose tokens are still honoured is
//   access/member_standing.hpp's.)
//
// Permission names are compared byte for byte, case-sensitively, everywhere.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app_state.hpp"

namespace plivon::db {
class DbPool;
}

namespace plivon::access {

// A set of permission names; lookups take a string_view without copying.
using PermissionSet = std::set<std::string, std::less<>>;

// --- catalogue ---------------------------------------------------------------

struct PermissionGroup {
    std::string name;                      // the group's label
    std::vector<std::string> permissions;  // in catalogue order
};

// Every permission name in catalogue order (81 names, none twice).
extern const std::array<std::string_view, 81> kAllPermissions;

// The 22 groups of the catalogue, in order (a fresh value on every call).
std::vector<PermissionGroup> permission_catalog();

// The label of a catalogue permission; the empty text for any other name.
std::string_view permission_description(std::string_view permission);

// True when the name is a catalogue permission.
bool is_catalogue_permission(std::string_view permission);

// --- role templates ----------------------------------------------------------

struct RoleTemplate {
    std::string slug;
    std::string name;
    std::vector<std::string> permissions;
};

// The base permission lists of the built-in roles, in their fixed order.
std::vector<std::string> owner_permissions();  // kAllPermissions
std::vector<std::string> manager_permissions();
std::vector<std::string> waiter_permissions();
std::vector<std::string> chef_permissions();
std::vector<std::string> cashier_permissions();

// The five templates with their base lists: owner, manager, waiter, chef,
// cashier.
std::vector<RoleTemplate> default_role_templates();

// The names appended to a template's base list (manager and cashier only).
std::vector<std::string> role_added_permissions(std::string_view slug);

// The five templates in the same order, each with its added names appended:
// the full form that the catalogue route, the roles routes, the cache and
// effective_permissions use.
std::vector<RoleTemplate> role_templates_by_slug();

// The full template of a built-in slug, or null for any other slug.
const RoleTemplate* find_role_template(std::string_view slug);

// --- settings sections -------------------------------------------------------

// True when the key equals one of the section names, or starts with one of
// them followed by "." or "_".
bool settings_section_matches(std::string_view key, std::span<const std::string_view> sections);

// The settings permission of the section a key belongs to, or none.
std::optional<std::string_view> settings_key_permission(std::string_view key);

// --- route rules -------------------------------------------------------------

// What a protected route asks of its caller. The tag numbers are fixed.
struct RoutePermissionRule {
    enum class Kind : std::uint8_t {
        Authenticated = 0,  // any signed-in caller
        One = 1,            // the one permission in `permissions`
        AnyOf = 2,          // at least one of `permissions`
        SettingsWrite = 3,  // the settings permission of the key in the path
        SettingsRead = 4,   // that permission or its ":read" form; some keys are open
    };
    Kind kind = Kind::Authenticated;
    std::vector<std::string> permissions;

    static RoutePermissionRule authenticated() { return {Kind::Authenticated, {}}; }
    static RoutePermissionRule one(std::string_view permission) { return {Kind::One, {std::string(permission)}}; }
    static RoutePermissionRule any_of(std::initializer_list<std::string_view> list) {
        RoutePermissionRule r{Kind::AnyOf, {}};
        for (auto p : list) r.permissions.emplace_back(p);
        return r;
    }
    static RoutePermissionRule settings_write() { return {Kind::SettingsWrite, {}}; }
    static RoutePermissionRule settings_read() { return {Kind::SettingsRead, {}}; }

    bool operator==(const RoutePermissionRule&) const = default;
};

// True exactly for the role slugs "owner" and "admin" (no trimming, no case
// folding). Such callers pass every route rule.
bool is_owner_or_admin(std::string_view role);

// The caller's permission set: the token's list when it is not empty; else
// the full template of the role; else the cashier's base list.
PermissionSet effective_permissions(std::string_view role, const std::vector<std::string>& token_permissions);

// Whether a permission set satisfies a rule. `settings_key` is the key of the
// request for the two settings kinds.
bool rule_allows(const RoutePermissionRule& rule, const PermissionSet& permissions,
                 std::optional<std::string_view> settings_key);

// The same decision as rule_allows(rule, effective_permissions(role,
// token_permissions), key), without building the set (the per-request path).
bool caller_satisfies(const RoutePermissionRule& rule, std::string_view role,
                      const std::vector<std::string>& token_permissions, std::optional<std::string_view> settings_key);

// The permission names a refusal of the rule reports (possibly none).
std::vector<std::string> rule_required_permissions(const RoutePermissionRule& rule,
                                                   std::optional<std::string_view> settings_key);

// The "required_label" of a refusal: the labels of those names joined with
// " or ".
std::string required_label(const std::vector<std::string>& required);

// --- role-permission cache --------------------------------------------------

// A role's stored permission list as a set: none unless it is a non-empty
// JSON array of texts.
std::optional<PermissionSet> stored_permission_set(const std::optional<std::string>& text);

// Reloads AppState::role_perms from every stored role of every business,
// each role under its slug and under its id. A stored list that is NULL,
// not a JSON array of texts, or empty gives the full built-in template of
// the slug (empty for a custom slug). Where rows of one business share a
// slug, the first stored keeps the slug's entry: a role written later
// cannot change what the slug grants. The slug's entries serve only
// accounts without a staff row (the owner's); a staff member takes the
// entry of the role its `role_id` names. A read failure is logged and
// leaves the cache as it was. Call after every change of a role.
void load_role_perms(runtime::AppState& state);

}  // namespace plivon::access
