/*
 * Holds the fixed list of HTTP routes with the group, permission rule and serving options of each,
 * and joins handlers to it. The table is built once, on first use, and is read-only afterwards;
 * the permission index points into it, and RouteBinder keeps one binding slot per row under the
 * row's index. Areas first call bind, then bind_quick where a cheap answer exists, and register_on
 * finally hands the bound rows to the router. On the way each handler is wrapped so that a full
 * disk and a closed write gate get replies of their own. Binding mistakes are collected as error
 * texts and do not stop the process here.
 */
#include "access/route_table.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>
#include "access/permissions.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "db/error.hpp"
#include "http/api_error.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "runtime/write_gate.hpp"

#include <fmt/format.h>

namespace plivon::access {
namespace {

using Rule = RoutePermissionRule;

// The group settles two things in this code: public, protected and refresh rows sit under the API
// prefix, while outer and admin rows are mounted exactly as written; and only the rules of
// protected and refresh rows enter the permission index.
constexpr http::RouteGroup kPublic = http::RouteGroup::public_api;
constexpr http::RouteGroup kProtected = http::RouteGroup::protected_api;
constexpr http::RouteGroup kRefresh = http::RouteGroup::refresh;
constexpr http::RouteGroup kOuter = http::RouteGroup::outer;
constexpr http::RouteGroup kAdmin = http::RouteGroup::admin;

Rule signed_in() { return Rule::authenticated(); }
// The name is copied into the rule without being checked against the catalogue. A misspelt name
// still compiles, and the route then refuses callers who hold the intended permission, because
// names are compared byte for byte; only the owner and admin roles would still pass.
Rule need(std::string_view permission) { return Rule::one(permission); }
Rule any_of(std::string_view a, std::string_view b) { return Rule::any_of({a, b}); }

// Each row must be complete before the table is returned, since nothing can change it later. The
// position of a row is also its slot number in RouteBinder, so rows can be added or moved freely
// between builds, but a position means nothing outside the running process.
std::vector<RouteEntry> build_table() {
    // Shorthands for the three kinds of row.
    std::vector<RouteEntry> t;
    // Adds a row without a rule. The missing rule means that route_permission answers null for it,
    // which differs from signed_in(), where a rule exists and asks for a signed-in caller. Body
    // limit and blocking keep the defaults of RouteEntry. Method and pattern should be string
    // literals, because the permission index keeps views of the pattern and the method.
    auto open = [&](Area area, std::string_view method, std::string_view pattern, http::RouteGroup group = kPublic) {
        t.push_back({method, pattern, group, std::nullopt, area});
    };
    // The group is fixed to protected here, so a rule given through this shorthand ends up in the
    // permission index.
    auto guarded = [&](Area area, std::string_view method, std::string_view pattern, Rule rule) {
        t.push_back({method, pattern, kProtected, std::move(rule), area});
    };
    // The last row's handler never waits: it stays on the I/O threads.
    auto answers_from_memory = [&] { t.back().blocking = false; };
    // Local server core and access control
    open(Area::access, "GET", "/health");
    // Changes whichever row was added last, so it has to follow its row directly. A row inserted
    // between the two would take the flag instead and have its handler run on an I/O thread, where
    // a database call or other wait holds up the other connections of that thread.
    answers_from_memory();
    guarded(Area::access, "GET", "/staff", need("staff:view"));
    guarded(Area::access, "POST", "/staff", need("staff:manage"));
    guarded(Area::access, "GET", "/staff/:id", need("staff:view"));
    guarded(Area::access, "PUT", "/staff/:id", need("staff:manage"));
    guarded(Area::access, "DELETE", "/staff/:id", need("staff:manage"));
    guarded(Area::access, "POST", "/staff/:id/reset-password", need("staff:manage"));
    guarded(Area::access, "GET", "/roles", need("roles:view"));
    guarded(Area::access, "POST", "/roles", need("roles:manage"));
    guarded(Area::access, "GET", "/roles/:id", need("roles:view"));
    guarded(Area::access, "PUT", "/roles/:id", need("roles:manage"));
    guarded(Area::access, "DELETE", "/roles/:id", need("roles:manage"));
    guarded(Area::access, "GET", "/audit", need("audit:view"));
    guarded(Area::access, "GET", "/permissions/catalog", signed_in());
    answers_from_memory();
    // The same method and pattern as the first row, but in the outer group, so it answers at the
    // bare path as well as under the API prefix. One bind call for GET /health fills both rows.
    // The non-blocking flag belongs to a row, not to a pattern, and is therefore set again.
    open(Area::access, "GET", "/health", kOuter);
    answers_from_memory();
    // The bare path, the path with a trailing slash and everything below it are three patterns,
    // hence three rows, and each needs its own bind call.
    open(Area::access, "GET", "/admin", kAdmin);
    answers_from_memory();
    open(Area::access, "GET", "/admin/", kAdmin);
    answers_from_memory();
    open(Area::access, "GET", "/admin/*path", kAdmin);
    answers_from_memory();

    // Sign-in and staff login events
    open(Area::sign_in, "POST", "/auth/signin");
    open(Area::sign_in, "POST", "/auth/pin/login");
    open(Area::sign_in, "POST", "/auth/local-setup");
    open(Area::sign_in, "GET", "/auth/local-setup-status");
    open(Area::sign_in, "POST", "/auth/signout");
    answers_from_memory();
    guarded(Area::sign_in, "GET", "/org/businesses", signed_in());
    guarded(Area::sign_in, "GET", "/auth/session", signed_in());
    guarded(Area::sign_in, "GET", "/auth/profile/pin", signed_in());
    answers_from_memory();
    guarded(Area::sign_in, "POST", "/auth/select-outlet", signed_in());
    guarded(Area::sign_in, "POST", "/auth/change-password", signed_in());
    guarded(Area::sign_in, "POST", "/auth/pin/logout", signed_in());
    // Written out because neither shorthand fits: open gives no rule and guarded fixes the
    // protected group. With its rule the refresh row is found by route_permission just as a
    // protected row is.
    t.push_back({"POST", "/auth/refresh", kRefresh, signed_in(), Area::sign_in});

    // Orders and tables
    guarded(Area::orders, "GET", "/orders", need("orders:view"));
    guarded(Area::orders, "POST", "/orders", need("orders:create"));
    guarded(Area::orders, "GET", "/orders/unbilled-counts", need("orders:view"));
    guarded(Area::orders, "GET", "/orders/:id", need("orders:view"));
    guarded(Area::orders, "PUT", "/orders/:id", need("orders:edit"));
    guarded(Area::orders, "PUT", "/orders/:id/status", need("orders:status_update"));
    guarded(Area::orders, "PUT", "/orders/:id/discount", need("discounts:apply"));
    guarded(Area::orders, "DELETE", "/orders/:id/discount", need("discounts:apply"));
    guarded(Area::orders, "PUT", "/orders/:id/void", need("orders:void"));
    guarded(Area::orders, "POST", "/orders/:id/items", need("orders:create"));
    guarded(Area::orders, "PUT", "/orders/:id/items/:item_id", need("orders:edit"));
    guarded(Area::orders, "DELETE", "/orders/:id/items/:item_id", need("orders:cancel_item"));
    // Asks for the same permission as removing an item, so a caller who may cancel an item may
    // also send the kitchen its cancel ticket.
    guarded(Area::orders, "POST", "/orders/:id/send-cancel-kot", need("orders:cancel_item"));
    guarded(Area::orders, "GET", "/tables", need("tables:view"));
    guarded(Area::orders, "POST", "/tables", need("tables:manage"));
    guarded(Area::orders, "GET", "/tables/number/:table_number", need("tables:view"));
    guarded(Area::orders, "GET", "/tables/:id", need("tables:view"));
    // PATCH changes a table like PUT does, so it asks for the same permission.
    guarded(Area::orders, "PATCH", "/tables/:id", need("tables:manage"));
    guarded(Area::orders, "PUT", "/tables/:id", need("tables:manage"));
    guarded(Area::orders, "DELETE", "/tables/:id", need("tables:manage"));

    // Kitchen and receipt printing
    guarded(Area::printing, "POST", "/orders/:id/print-kot", need("orders:create"));
    guarded(Area::printing, "POST", "/orders/:id/print-kot/:batch", need("orders:create"));
    guarded(Area::printing, "POST", "/orders/:id/print-receipt", need("orders:view"));
    guarded(Area::printing, "POST", "/bills/:id/print-receipt", need("bills:view"));
    // Two ways to a cash drawer with different callers in mind: this one is for those who run cash
    // shifts, while the row that names a printer belongs to device administration and asks for
    // devices:manage.
    guarded(Area::printing, "POST", "/drawer/open", need("cash_shifts:operate"));
    guarded(Area::printing, "POST", "/printers/:id/open-drawer", need("devices:manage"));

    // Bills and payments
    guarded(Area::bills, "GET", "/bills", need("bills:view"));
    guarded(Area::bills, "POST", "/bills", need("bills:create"));
    guarded(Area::bills, "GET", "/bills/:id", need("bills:view"));
    // Paying through the bill needs bills:create, whereas POST /payments needs payments:create,
    // and undoing a payment needs payments:void. A role holding just one of the three can use just
    // that one route.
    guarded(Area::bills, "PUT", "/bills/:id/pay", need("bills:create"));
    guarded(Area::bills, "PUT", "/bills/:id/unpay", need("payments:void"));
    guarded(Area::bills, "POST", "/bills/:id/void", need("bills:void"));
    guarded(Area::bills, "POST", "/bills/:id/defer", need("bills:create"));
    guarded(Area::bills, "POST", "/bills/:id/recalculate", need("bills:create"));
    guarded(Area::bills, "POST", "/payments", need("payments:create"));

    // Credit notes
    guarded(Area::credit_notes, "GET", "/credit-notes", need("credit_notes:view"));
    guarded(Area::credit_notes, "POST", "/credit-notes", need("credit_notes:create"));
    guarded(Area::credit_notes, "GET", "/credit-notes/:id", need("credit_notes:view"));

    // Menu catalogue
    guarded(Area::catalogue, "GET", "/categories", need("categories:view"));
    guarded(Area::catalogue, "POST", "/categories", need("categories:write"));
    guarded(Area::catalogue, "GET", "/categories/:id", need("categories:view"));
    guarded(Area::catalogue, "PUT", "/categories/:id", need("categories:write"));
    guarded(Area::catalogue, "DELETE", "/categories/:id", need("categories:delete"));
    // Reordering is accepted as PUT and as POST. These are separate rows, so a handler must be
    // bound once for each method; binding one leaves the other unregistered.
    guarded(Area::catalogue, "PUT", "/categories/reorder", need("categories:write"));
    guarded(Area::catalogue, "POST", "/categories/reorder", need("categories:write"));
    guarded(Area::catalogue, "GET", "/items", need("menu:view"));
    guarded(Area::catalogue, "POST", "/items", need("menu:write"));
    guarded(Area::catalogue, "GET", "/items/barcode/generate", need("menu:view"));
    guarded(Area::catalogue, "POST", "/items/generate-barcode", need("menu:view"));
    guarded(Area::catalogue, "GET", "/items/:id", need("menu:view"));
    guarded(Area::catalogue, "PUT", "/items/:id", need("menu:write"));
    guarded(Area::catalogue, "DELETE", "/items/:id", need("menu:delete"));
    guarded(Area::catalogue, "GET", "/items/:id/variants", need("menu:view"));
    guarded(Area::catalogue, "POST", "/items/:id/variants", need("menu:write"));
    guarded(Area::catalogue, "PUT", "/items/:id/variants/:vid", need("menu:write"));
    guarded(Area::catalogue, "DELETE", "/items/:id/variants/:vid", need("menu:delete"));
    guarded(Area::catalogue, "PUT", "/items/:id/variants/:vid/default", need("menu:write"));
    // The shorter variant and add-on paths address the record by its own id, without the item.
    // They are rows of their own with their own rules, so a change of permission on the longer
    // path has to be repeated here.
    guarded(Area::catalogue, "GET", "/items/variants/:vid", need("menu:view"));
    guarded(Area::catalogue, "DELETE", "/items/variants/:vid", need("menu:delete"));
    guarded(Area::catalogue, "GET", "/items/:id/addons", need("menu:view"));
    guarded(Area::catalogue, "POST", "/items/:id/addons", need("menu:write"));
    guarded(Area::catalogue, "PUT", "/items/:id/addons/:aid", need("menu:write"));
    guarded(Area::catalogue, "DELETE", "/items/:id/addons/:aid", need("menu:delete"));
    guarded(Area::catalogue, "PUT", "/items/:id/addons/:aid/default", need("menu:write"));
    guarded(Area::catalogue, "GET", "/items/addons/:aid", need("menu:view"));
    guarded(Area::catalogue, "DELETE", "/items/addons/:aid", need("menu:delete"));
    guarded(Area::catalogue, "GET", "/modifiers", need("menu:view"));
    guarded(Area::catalogue, "POST", "/modifiers", need("menu:write"));
    guarded(Area::catalogue, "PUT", "/modifiers/:mid", need("menu:write"));
    guarded(Area::catalogue, "DELETE", "/modifiers/:mid", need("menu:delete"));
    guarded(Area::catalogue, "GET", "/items/:id/outlets", need("menu:view"));
    guarded(Area::catalogue, "PUT", "/items/:id/outlets/:outlet_id", need("menu:write"));
    // Asks for menu:write like the PUT above it, while the DELETE rows for items, variants,
    // add-ons and modifiers ask for menu:delete.
    guarded(Area::catalogue, "DELETE", "/items/:id/outlets/:outlet_id", need("menu:write"));

    // Item images and import
    guarded(Area::images, "POST", "/import", need("data:import"));
    guarded(Area::images, "POST", "/images/:entity_type/:entity_id", need("menu:write"));
    // Acts on the row just added, so it must stay directly below it. RouteBinder::bind copies the
    // limit into the route's options; without this line the row would keep the default limit of
    // RouteEntry.
    t.back().body_limit = http::kImageBodyLimit;
    guarded(Area::images, "DELETE", "/images/:entity_type/:entity_id", need("menu:write"));
    t.back().body_limit = http::kImageBodyLimit;
    open(Area::images, "GET", "/images/*path", kOuter);

    // Stock availability and held orders
    guarded(Area::availability, "GET", "/items/:id/ingredients", need("recipe:view"));
    guarded(Area::availability, "POST", "/items/:id/ingredients", need("recipe:write"));
    guarded(Area::availability, "DELETE", "/items/:id/ingredients/:lid", need("recipe:write"));
    guarded(Area::availability, "GET", "/items/availability", need("menu:view"));
    // Changing availability counts as stock work, so it needs stock:manage, while reading it needs
    // just menu:view. A role that may edit the menu but not the stock cannot switch an item off
    // here.
    guarded(Area::availability, "PUT", "/items/:id/availability", need("stock:manage"));
    guarded(Area::availability, "PUT", "/items/stock/:id", need("stock:manage"));
    guarded(Area::availability, "GET", "/items/:id/holders", need("menu:view"));
    // Either permission is enough to see the list, because both kinds of caller act on it:
    // orders:create covers holding, releasing, resuming and deleting single orders, and
    // sessions:operate covers clearing them.
    guarded(Area::availability, "GET", "/held-orders", any_of("orders:create", "sessions:operate"));
    guarded(Area::availability, "POST", "/held-orders", need("orders:create"));
    guarded(Area::availability, "POST", "/held-orders/clear", need("sessions:operate"));
    guarded(Area::availability, "DELETE", "/held-orders/:id", need("orders:create"));
    guarded(Area::availability, "POST", "/held-orders/:id/release", need("orders:create"));
    guarded(Area::availability, "POST", "/held-orders/:id/resume", need("orders:create"));

    // Inventory and day-end stock
    guarded(Area::inventory, "GET", "/inventory/levels", need("stock:view"));
    guarded(Area::inventory, "PUT", "/inventory/levels", need("stock:manage"));
    guarded(Area::inventory, "PATCH", "/inventory/levels/:item_id", need("stock:manage"));
    guarded(Area::inventory, "GET", "/inventory/transactions", need("stock:view"));
    guarded(Area::inventory, "POST", "/inventory/transactions", need("stock:manage"));
    guarded(Area::inventory, "POST", "/inventory/adjust", need("stock:manage"));
    guarded(Area::inventory, "POST", "/inventory/adjust/bulk", need("stock:manage"));
    // The counts taken around a shift ask for cash_shifts:operate and not for a stock permission,
    // so someone closing the till can enter them without gaining the general stock:manage routes.
    guarded(Area::inventory, "GET", "/inventory/closing-count", need("cash_shifts:operate"));
    guarded(Area::inventory, "POST", "/inventory/closing-count", need("cash_shifts:operate"));
    guarded(Area::inventory, "POST", "/inventory/stale-day-count", need("cash_shifts:operate"));
    guarded(Area::inventory, "GET", "/inventory/kept-day", need("stock:manage"));
    guarded(Area::inventory, "POST", "/inventory/kept-day/write-off", need("stock:manage"));
    guarded(Area::inventory, "POST", "/inventory/kept-day/keep", need("stock:manage"));
    guarded(Area::inventory, "POST", "/inventory/eod-writeoff", need("reports:manage_eod"));

    // Cash shifts
    open(Area::cash_shifts, "GET", "/cash-shifts/open-drawer");
    guarded(Area::cash_shifts, "GET", "/cash-shifts", need("cash_shifts:view"));
    guarded(Area::cash_shifts, "POST", "/cash-shifts", need("cash_shifts:operate"));
    guarded(Area::cash_shifts, "GET", "/cash-shifts/active", need("cash_shifts:view"));
    guarded(Area::cash_shifts, "GET", "/cash-shifts/latest-locked", need("cash_shifts:view"));
    guarded(Area::cash_shifts, "PUT", "/cash-shifts/:id/lock", need("cash_shifts:operate"));
    guarded(Area::cash_shifts, "POST", "/cash-shifts/:id/count", need("cash_shifts:operate"));
    guarded(Area::cash_shifts, "GET", "/cash-shifts/:id/petty-cash", need("cash_shifts:view"));
    // Lists bills, so it follows bills:view although its path lies under cash shifts;
    // cash_shifts:view alone does not open it.
    guarded(Area::cash_shifts, "GET", "/cash-shifts/:id/unpaid-bills", need("bills:view"));
    guarded(Area::cash_shifts, "GET", "/cash-shifts/rollover-status", need("cash_shifts:view"));
    guarded(Area::cash_shifts, "POST", "/cash-shifts/rollover", need("cash_shifts:operate"));
    // Dismissing asks for the same permission as reading the rollover status; carrying out the
    // rollover needs cash_shifts:operate.
    guarded(Area::cash_shifts, "POST", "/cash-shifts/rollover-dismiss", need("cash_shifts:view"));

    // Business day, petty cash and expenses
    guarded(Area::business_day, "GET", "/outlets/:id/trading-hours", signed_in());
    guarded(Area::business_day, "POST", "/outlets/:id/refresh-from-cloud", signed_in());
    guarded(Area::business_day, "GET", "/business-date", signed_in());
    guarded(Area::business_day, "GET", "/clock-check", signed_in());
    guarded(Area::business_day, "POST", "/clock-check/confirm", need("settings:restaurant"));
    guarded(Area::business_day, "GET", "/sessions", need("sessions:view"));
    guarded(Area::business_day, "POST", "/sessions/open", need("sessions:operate"));
    guarded(Area::business_day, "GET", "/sessions/active", need("sessions:view"));
    guarded(Area::business_day, "GET", "/sessions/:id", need("sessions:view"));
    guarded(Area::business_day, "PUT", "/sessions/:id/close", need("sessions:operate"));
    // Worked through for the three petty cash rows: a role with just accounting:view can list
    // entries and read the summary but not add an entry, which takes accounting:manage. A role
    // with just cash_shifts:operate passes all three.
    guarded(Area::business_day, "GET", "/accounting/petty-cash", any_of("accounting:view", "cash_shifts:operate"));
    guarded(Area::business_day, "POST", "/accounting/petty-cash", any_of("accounting:manage", "cash_shifts:operate"));
    guarded(Area::business_day, "GET", "/accounting/petty-cash/summary",
            any_of("accounting:view", "cash_shifts:operate"));
    guarded(Area::business_day, "GET", "/expense-categories", signed_in());
    guarded(Area::business_day, "POST", "/expense-categories", need("expense_categories:manage"));
    guarded(Area::business_day, "PUT", "/expense-categories/:id", need("expense_categories:manage"));
    guarded(Area::business_day, "DELETE", "/expense-categories/:id", need("expense_categories:manage"));

    // Customers, loyalty and coupons
    guarded(Area::customers, "GET", "/customers", need("customers:view"));
    guarded(Area::customers, "POST", "/customers", need("customers:create"));
    guarded(Area::customers, "GET", "/customers/phone/:phone", need("customers:view"));
    guarded(Area::customers, "GET", "/customers/:id", need("customers:view"));
    guarded(Area::customers, "PUT", "/customers/:id", need("customers:edit"));
    guarded(Area::customers, "DELETE", "/customers/:id", need("customers:delete"));
    guarded(Area::customers, "GET", "/loyalty/settings", need("loyalty:view"));
    guarded(Area::customers, "PUT", "/loyalty/settings", need("loyalty:manage"));
    guarded(Area::customers, "GET", "/loyalty/accounts", need("loyalty:view"));
    guarded(Area::customers, "POST", "/loyalty/earn", need("loyalty:operate"));
    guarded(Area::customers, "POST", "/loyalty/redeem/preview", need("loyalty:operate"));
    guarded(Area::customers, "POST", "/loyalty/redeem", need("loyalty:operate"));
    guarded(Area::customers, "GET", "/loyalty/account/:customer_id", need("loyalty:view"));
    guarded(Area::customers, "GET", "/loyalty/account/:customer_id/transactions", need("loyalty:view"));
    guarded(Area::customers, "GET", "/coupons", need("coupons:view"));
    guarded(Area::customers, "POST", "/coupons", need("coupons:manage"));
    // Validating and applying a coupon need coupons:operate, which is separate from coupons:manage
    // for creating, changing and deleting. Neither name implies the other, so a role that does
    // both must hold both.
    guarded(Area::customers, "POST", "/coupons/validate", need("coupons:operate"));
    guarded(Area::customers, "POST", "/coupons/apply", need("coupons:operate"));
    guarded(Area::customers, "GET", "/coupons/:id", need("coupons:view"));
    guarded(Area::customers, "PUT", "/coupons/:id", need("coupons:manage"));
    guarded(Area::customers, "DELETE", "/coupons/:id", need("coupons:manage"));

    // Reports
    guarded(Area::reports, "GET", "/reports/dashboard", need("dashboard:view"));
    guarded(Area::reports, "GET", "/reports/sales-summary", need("reports:view"));
    guarded(Area::reports, "GET", "/reports/sales-summary/daily", need("reports:view"));
    guarded(Area::reports, "GET", "/reports/item-sales", need("reports:view"));
    guarded(Area::reports, "GET", "/reports/gst/gstr1", need("reports:view"));
    guarded(Area::reports, "GET", "/reports/gst/gstr3b", need("reports:view"));

    // Outlet, business and settings administration
    open(Area::outlets, "GET", "/local/counter");
    open(Area::outlets, "POST", "/local/counter");
    // Beside the public /local/counter routes, but they speak for the
    // terminal to the cloud: listing needs a signed-in caller, rebinding the
    // terminal an owner, an admin or a manager of devices.
    guarded(Area::outlets, "GET", "/local/cloud/outlets/:id/counters", signed_in());
    guarded(Area::outlets, "POST", "/local/cloud/counters/:id/activate", need("devices:manage"));
    guarded(Area::outlets, "GET", "/settings", signed_in());
    // Writing through the collection asks for one fixed permission whatever keys the body holds.
    // The rows with :key below choose the permission from the key instead.
    guarded(Area::outlets, "PUT", "/settings", need("settings:restaurant"));
    // This fixed path has a milder rule than /settings/:key beside it. The rule is looked up by
    // the matched pattern, so the pattern, and not the request path, decides which of the two
    // applies.
    guarded(Area::outlets, "GET", "/settings/server", signed_in());
    // The two settings rules carry no permission names. What they ask for depends on the key in
    // the path, so whoever evaluates them must pass that key to rule_allows or caller_satisfies as
    // settings_key.
    guarded(Area::outlets, "GET", "/settings/:key", Rule::settings_read());
    guarded(Area::outlets, "PUT", "/settings/:key", Rule::settings_write());
    guarded(Area::outlets, "DELETE", "/settings/:key", Rule::settings_write());
    guarded(Area::outlets, "GET", "/business", signed_in());
    guarded(Area::outlets, "PUT", "/business", need("settings:restaurant"));
    guarded(Area::outlets, "GET", "/outlets", need("outlets:view"));
    guarded(Area::outlets, "POST", "/outlets", need("outlets:manage"));
    guarded(Area::outlets, "GET", "/outlets/:id", need("outlets:view"));
    guarded(Area::outlets, "DELETE", "/outlets/:id", need("outlets:manage"));

    // Notifications
    guarded(Area::notifications, "GET", "/notifications", signed_in());
    guarded(Area::notifications, "GET", "/notifications/unread-count", signed_in());
    guarded(Area::notifications, "POST", "/notifications/read-all", signed_in());
    guarded(Area::notifications, "POST", "/notifications/dismiss-all", signed_in());
    guarded(Area::notifications, "POST", "/notifications/:id/read", signed_in());
    guarded(Area::notifications, "POST", "/notifications/:id/dismiss", signed_in());

    // Peripheral administration
    guarded(Area::peripherals, "GET", "/printers", signed_in());
    guarded(Area::peripherals, "POST", "/printers", need("devices:manage"));
    guarded(Area::peripherals, "GET", "/printers/:id", signed_in());
    guarded(Area::peripherals, "PUT", "/printers/:id", need("devices:manage"));
    guarded(Area::peripherals, "DELETE", "/printers/:id", need("devices:manage"));
    guarded(Area::peripherals, "POST", "/printers/:id/test", need("devices:manage"));
    guarded(Area::peripherals, "POST", "/printers/:id/test-label", need("devices:manage"));
    guarded(Area::peripherals, "POST", "/printers/:id/raster-probe", need("devices:manage"));
    guarded(Area::peripherals, "POST", "/printers/:id/code-page-probe", need("devices:manage"));
    guarded(Area::peripherals, "POST", "/printers/:id/calibrate", need("devices:manage"));
    // Printing labels is stock work and asks for stock:manage, unlike the probe, test and
    // calibrate rows above, which change or check the device and ask for devices:manage.
    guarded(Area::peripherals, "POST", "/printers/:id/label-print", need("stock:manage"));
    guarded(Area::peripherals, "GET", "/barcode-scanners", signed_in());
    guarded(Area::peripherals, "POST", "/barcode-scanners", need("devices:manage"));
    guarded(Area::peripherals, "GET", "/barcode-scanners/:id", signed_in());
    guarded(Area::peripherals, "PUT", "/barcode-scanners/:id", need("devices:manage"));
    guarded(Area::peripherals, "DELETE", "/barcode-scanners/:id", need("devices:manage"));
    guarded(Area::peripherals, "GET", "/printer-groups", signed_in());
    guarded(Area::peripherals, "POST", "/printer-groups", need("devices:manage"));
    guarded(Area::peripherals, "GET", "/printer-groups/:id", signed_in());
    guarded(Area::peripherals, "PUT", "/printer-groups/:id", need("devices:manage"));
    guarded(Area::peripherals, "DELETE", "/printer-groups/:id", need("devices:manage"));

    // Purchasing and suppliers
    guarded(Area::purchasing, "GET", "/inventory/supplier-items", need("stock:view"));
    guarded(Area::purchasing, "POST", "/inventory/supplier-receipts", need("stock:manage"));
    guarded(Area::purchasing, "POST", "/inventory/supplier-receipts/total", need("stock:manage"));
    guarded(Area::purchasing, "GET", "/suppliers", need("suppliers:view"));
    guarded(Area::purchasing, "POST", "/suppliers", need("suppliers:manage"));
    // Open to any signed-in caller, whereas the full supplier list and a single supplier need
    // suppliers:view.
    guarded(Area::purchasing, "GET", "/suppliers/pick", signed_in());
    guarded(Area::purchasing, "GET", "/suppliers/:id", need("suppliers:view"));
    guarded(Area::purchasing, "PUT", "/suppliers/:id", need("suppliers:manage"));
    guarded(Area::purchasing, "DELETE", "/suppliers/:id", need("suppliers:manage"));
    guarded(Area::purchasing, "GET", "/purchase-orders", need("purchase_orders:view"));
    guarded(Area::purchasing, "POST", "/purchase-orders", need("purchase_orders:manage"));
    guarded(Area::purchasing, "GET", "/purchase-orders/:id", need("purchase_orders:view"));
    guarded(Area::purchasing, "PUT", "/purchase-orders/:id", need("purchase_orders:manage"));
    // Submit, receive and cancel each exist as PUT and POST. Both rows of a pair carry the same
    // permission and must be kept alike, since the method is part of the rule lookup.
    guarded(Area::purchasing, "PUT", "/purchase-orders/:id/submit", need("purchase_orders:manage"));
    guarded(Area::purchasing, "POST", "/purchase-orders/:id/submit", need("purchase_orders:manage"));
    guarded(Area::purchasing, "PUT", "/purchase-orders/:id/receive", need("purchase_orders:manage"));
    guarded(Area::purchasing, "POST", "/purchase-orders/:id/receive", need("purchase_orders:manage"));
    guarded(Area::purchasing, "PUT", "/purchase-orders/:id/cancel", need("purchase_orders:manage"));
    guarded(Area::purchasing, "POST", "/purchase-orders/:id/cancel", need("purchase_orders:manage"));
    guarded(Area::purchasing, "POST", "/purchase-orders/:id/payments", need("purchase_orders:manage"));
    guarded(Area::purchasing, "POST", "/purchase-orders/:id/return", need("purchase_orders:manage"));

    // Cloud sync outbox and push
    guarded(Area::sync_push, "POST", "/sync/resend/preview", need("devices:manage"));
    guarded(Area::sync_push, "POST", "/sync/resend", need("devices:manage"));

    // Device pairing, cloud link and live updates
    open(Area::pairing, "GET", "/sync/ws");
    answers_from_memory();
    guarded(Area::pairing, "GET", "/sync/status", signed_in());
    guarded(Area::pairing, "GET", "/server/qr", signed_in());
    open(Area::pairing, "GET", "/ws", kOuter);
    answers_from_memory();

    // Cloud bootstrap, bill pull and pairing completion
    guarded(Area::bootstrap, "GET", "/sync/bootstrap", signed_in());
    guarded(Area::bootstrap, "GET", "/sync/pull-bills", signed_in());
    // Outer rows get no prefix added, so the path is written out in full here, and bind must be
    // given this same full text. The two rows above, in the protected group, are written without
    // the prefix.
    open(Area::bootstrap, "GET", "/api/v1/sync/bootstrap/progress", kOuter);

    return t;
}

bool is_api_group(http::RouteGroup g) {
    return g == http::RouteGroup::public_api || g == http::RouteGroup::protected_api || g == http::RouteGroup::refresh;
}

// pattern -> [(method, rule)] of the protected and refresh routes with a rule.
// Keys view the table's literals, which live for the whole program.
struct PermissionIndex {
    // Holds a short list per pattern because one pattern serves several methods: "/settings/:key"
    // has three entries, GET with the read rule and PUT and DELETE with the write rule.
    std::unordered_map<std::string_view, std::vector<std::pair<std::string_view, const RoutePermissionRule*>>>
        by_pattern;

    // Calling route_table() here forces the table to exist before the index does, and static
    // objects are destroyed in reverse order, so the stored pointers stay valid for as long as the
    // index lives.
    PermissionIndex() {
        for (const auto& e : route_table()) {
            // Rows without a rule are left out, so a public route cannot be told from an unknown
            // one by looking at the index.
            if (!e.rule || !(e.group == http::RouteGroup::protected_api || e.group == http::RouteGroup::refresh))
                continue;
            // The address is that of the rule inside the table row. This relies on the loop taking
            // rows by reference and on the table never growing after it is built; a copied row
            // would leave the pointer dangling.
            by_pattern[e.pattern].emplace_back(e.method, &*e.rule);
        }
    }
};

}  // namespace

// Gives the path a client requests. For example, "/staff" in the protected group gets the API
// prefix in front, while "/ws" in the outer group is returned unchanged.
std::string RouteEntry::full_pattern() const {
    return is_api_group(group) ? std::string(http::kApiPrefix) + std::string(pattern) : std::string(pattern);
}

const std::vector<RouteEntry>& route_table() {
    // Built on the first call; the language makes this initialisation happen once even when
    // several threads arrive together. Callers may therefore keep references and row indexes for
    // the life of the program.
    static const std::vector<RouteEntry> table = build_table();
    return table;
}

// Expects the pattern as it stands in the table, without the API prefix and with the same
// parameter names: "/staff/:id" is found, "/staff/42" is not. Null means that no rule is recorded,
// either because the route has none or because the pair of method and pattern is unknown, so a
// caller must not read it as permission granted.
const RoutePermissionRule* route_permission(std::string_view method, std::string_view pattern) {
    static const PermissionIndex index;
    const auto it = index.by_pattern.find(pattern);
    if (it == index.by_pattern.end()) return nullptr;
    for (const auto& [m, rule] : it->second) {
        if (m == method) return rule;
    }
    return nullptr;
}

// Fills the slot of each row with this method and pattern. The search does not stop at the first
// match, because a pair may stand in two groups: GET /health fills two slots with the same
// handler. The pattern must match the table's text exactly, parameter names included. A pair that
// matches no row is recorded as an error and binds nothing.
void RouteBinder::bind(std::string_view method, std::string_view pattern, const http::Handler& handler) {
    const auto& table = route_table();
    bool found = false;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].method != method || table[i].pattern != pattern) continue;
        found = true;
        // The first handler keeps the slot. The second is noted as an error and dropped, and the
        // loop goes on so that other rows of the same pair are still looked at.
        if (bindings_[i]) {
            errors_.push_back(fmt::format("route bound twice: {} {}", method, pattern));
            continue;
        }
        // Body limit and blocking come from the table and not from the caller, so the row is the
        // one place to change them.
        http::RouteOptions opts;
        opts.body_limit = table[i].body_limit;
        opts.blocking = table[i].blocking;
        bindings_[i] = Binding{handler, opts};
    }
    if (!found) errors_.push_back(fmt::format("route not in the route table: {} {}", method, pattern));
}

// Adds a quick answer to a route that already has its handler, so bind must have run first for the
// same pair. A later call for the same route replaces the earlier quick answer.
void RouteBinder::bind_quick(std::string_view method, std::string_view pattern, const http::QuickHandler& quick) {
    const auto& table = route_table();
    bool found = false;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].method != method || table[i].pattern != pattern) continue;
        found = true;
        // Without a binding there is nowhere to store the quick answer. A non-blocking row already
        // runs its handler on the I/O threads and so has no use for one.
        if (!bindings_[i] || !table[i].blocking) {
            errors_.push_back(
                fmt::format("a quick answer for a route not bound or not blocking: {} {}", method, pattern));
            continue;
        }
        bindings_[i]->options.quick = quick;
    }
    if (!found) errors_.push_back(fmt::format("route not in the route table: {} {}", method, pattern));
}

// One bound row is enough for true when a pair stands in more than one group.
bool RouteBinder::is_bound(std::string_view method, std::string_view pattern) const {
    const auto& table = route_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].method == method && table[i].pattern == pattern && bindings_[i]) return true;
    }
    return false;
}

// Counts rows and not bind calls: a single bind of GET /health adds two. It can therefore be
// compared with the size of the route table.
std::size_t RouteBinder::bound_count() const {
    std::size_t n = 0;
    for (const auto& b : bindings_) n += b.has_value();
    return n;
}

namespace {

// A handler that failed because the disk is full answers 507 with words the
// person at the till can act on, in place of the 500 with the database's
// text (or the handler's own wording of it); its failure is logged as before.
http::Handler with_disk_full_reply(http::Handler handler) {
    return [handler = std::move(handler)](http::Request& request) -> http::Response {
        // The counter belongs to the current thread, so comparing it before and after ties a
        // disk-full failure to this request and not to one running elsewhere. This holds as long
        // as the handler does its database work on the thread that called it.
        const std::uint64_t before = db::disk_full_failures_on_this_thread();
        http::Response response = handler(request);
        // Both conditions are needed. With the counter at 3 before and 4 after, a 500 becomes a
        // 507, but a handler that coped with the failure and answered 200 keeps its answer. A 500
        // with the counter still at 3 has another cause and passes through unchanged.
        if (response.status == 500 && db::disk_full_failures_on_this_thread() != before) {
            // The database's own words stay in the log for whoever frees the space.
            log::error(log::target::kDatabase, "disk full: {} {} failed: {}", log::untrusted(request.method),
                       log::untrusted(request.path), log::untrusted(response.body));
            return http::ApiErrorReply(507, kDiskFullText);
        }
        return response;
    };
}

// A request that the gate refuses is answered "try again shortly"; one that
// passes holds its pass until its handler has answered, so a restore can wait
// for the writes already running.
http::Handler with_write_gate(http::Handler handler, std::shared_ptr<runtime::WriteGate> gate) {
    // Without a gate the handler is used as it is and its requests are not held back.
    if (!gate) return handler;
    return [handler = std::move(handler), gate = std::move(gate)](http::Request& request) -> http::Response {
        // The pass must stay in a named variable: it lives until the lambda returns, after the
        // response is complete. Dropping it sooner would let a restore start while the handler is
        // still using the database.
        auto pass = gate->enter(runtime::WriteGate::writes(request.method));
        if (!pass) return database_unavailable_reply();
        http::Response response = handler(request);
        // A read that passed just before the database closed under it (a
        // restore, a reset) failed for that alone: it is told to try again,
        // as the requests after it are.
        if (response.status == 500 && gate->level() == runtime::WriteGate::Level::all_refused) {
            return database_unavailable_reply();
        }
        return response;
    };
}

// A quick answer leaves a request that the gate refuses to its handler,
// which says so.
http::QuickHandler with_write_gate(http::QuickHandler quick, std::shared_ptr<runtime::WriteGate> gate) {
    // An empty quick answer has to stay empty. register_on sends each binding's quick answer
    // through here, including those never set, and wrapping an empty one would turn it into a
    // callable with nothing behind it.
    if (!quick || !gate) return quick;
    return [quick = std::move(quick), gate = std::move(gate)](http::Request& request) -> std::optional<http::Response> {
        // Asks the gate without taking a pass. Returning nothing sends the request on to the full
        // handler, whose own gate wrapper then gives the 503, so the refusal is worded in one
        // place.
        if (gate->refuses(runtime::WriteGate::writes(request.method))) return std::nullopt;
        return quick(request);
    };
}

}  // namespace

// The single form of the "try again" reply, used both for requests refused at the gate and for
// those whose database closed under them. Retry-After is given as a whole number of seconds taken
// from the gate, so clients and gate agree on the wait.
http::Response database_unavailable_reply() {
    http::Response response = http::ApiErrorReply(503, kDatabaseUnavailableText);
    response.headers.set("Retry-After", std::to_string(runtime::WriteGate::kRetryAfterSeconds));
    return response;
}

// Adds the bound rows in table order and leaves out rows without a handler. Call it after all
// binding is done, since later binds do not reach a router already filled. The permission rule is
// not passed along; it is found through route_permission. Collected binding errors are not looked
// at here.
void RouteBinder::register_on(http::Router& router, const std::shared_ptr<runtime::WriteGate>& gate) const {
    const auto& table = route_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!bindings_[i]) continue;
        // Works on a copy, because the method is const and the stored quick answer must remain
        // unwrapped; registering on a second router would otherwise wrap it twice.
        http::RouteOptions options = bindings_[i]->options;
        options.quick = with_write_gate(options.quick, gate);
        // The order of the wrappers matters. The disk-full reply sits inside, so a full disk has
        // already become a 507 when the gate wrapper looks for a 500, and its message survives
        // even while the gate refuses everything. A request refused at the gate reaches neither
        // the inner wrapper nor the handler.
        router.add(table[i].group, table[i].method, table[i].pattern,
                   with_write_gate(with_disk_full_reply(bindings_[i]->handler), gate), options);
    }
}

}  // namespace plivon::access
