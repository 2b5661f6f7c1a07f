/*
 * Holds the server's routes as one ordered table, giving for each its method, pattern, group,
 * optional permission rule and subsystem number, and joins handlers to those rows. The table is
 * built once on first use, and a permission index is derived from it by exact pattern and method.
 * A RouteBinder keeps one optional binding per row, at the same position as in the table. Handlers
 * are attached with bind, which collects mistakes as error texts, and register_on then passes the
 * bound rows to the router, so binding has to come first.
 */
#include "server/route_table.hpp"

#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace plivon::server {
namespace {

using Rule = RoutePermissionRule;

constexpr RouteGroup kPublic = RouteGroup::public_api;
constexpr RouteGroup kProtected = RouteGroup::protected_api;
constexpr RouteGroup kRefresh = RouteGroup::refresh;
constexpr RouteGroup kOuter = RouteGroup::outer;
constexpr RouteGroup kAdmin = RouteGroup::admin;

Rule signed_in() { return Rule::authenticated(); }
Rule need(std::string_view permission) { return Rule::one(permission); }
Rule any_of(std::string_view a, std::string_view b) { return Rule::any_of({a, b}); }

// Builds the rows in the order register_on later hands them to the router. Row positions also
// serve as indexes into RouteBinder's bindings_, so the list must not change once it is built.
// Adding a route here declares it; it reaches the router only after a bind call with the same
// method and pattern.
std::vector<RouteEntry> build_table() {
    // Shorthands for the three kinds of row.
    std::vector<RouteEntry> t;
    // Rows made here carry no rule, and the permission index leaves them out. The group defaults
    // to public; outer and admin rows pass theirs explicitly.
    auto open = [&](int subsystem, std::string_view method, std::string_view pattern, RouteGroup group = kPublic) {
        t.push_back({method, pattern, group, std::nullopt, subsystem});
    };
    // The group is fixed to protected, so a row with a rule in another group has to be pushed by
    // hand, as the refresh route is.
    auto guarded = [&](int subsystem, std::string_view method, std::string_view pattern, Rule rule) {
        t.push_back({method, pattern, kProtected, std::move(rule), subsystem});
    };
    // A protected route deliberately left without a rule: refused to every
    // caller, owners included, until it is given one.
    auto closed = [&](int subsystem, std::string_view method, std::string_view pattern) {
        // With no rule the row is missing from the permission index, so route_permission returns
        // null for it, just as for an unknown route. The protected group is what tells it apart
        // from an open row.
        t.push_back({method, pattern, kProtected, std::nullopt, subsystem});
    };

    // 2 Local server core and access control
    open(2, "GET", "/health");
    guarded(2, "GET", "/staff", need("staff:view"));
    guarded(2, "POST", "/staff", need("staff:manage"));
    // Parameter names are part of the pattern text. A bind or route_permission call must write
    // "/staff/:id" exactly; "/staff/:staff_id" or "/staff/7" would match no row.
    guarded(2, "GET", "/staff/:id", need("staff:view"));
    guarded(2, "PUT", "/staff/:id", need("staff:manage"));
    guarded(2, "DELETE", "/staff/:id", need("staff:manage"));
    guarded(2, "POST", "/staff/:id/reset-password", need("staff:manage"));
    guarded(2, "GET", "/roles", need("roles:view"));
    guarded(2, "POST", "/roles", need("roles:manage"));
    guarded(2, "GET", "/roles/:id", need("roles:view"));
    guarded(2, "PUT", "/roles/:id", need("roles:manage"));
    guarded(2, "DELETE", "/roles/:id", need("roles:manage"));
    guarded(2, "GET", "/audit", need("audit:view"));
    guarded(2, "GET", "/permissions/catalog", signed_in());
    // Second row for GET /health, this time in the outer group. One bind call fills both rows, so
    // the same handler answers under kApiPrefix and at plain /health.
    open(2, "GET", "/health", kOuter);
    // The three admin patterns are distinct texts, so each needs its own bind call even if one
    // handler serves them all. The admin group gets no API prefix.
    open(2, "GET", "/admin", kAdmin);
    open(2, "GET", "/admin/", kAdmin);
    open(2, "GET", "/admin/*path", kAdmin);

    // 3 Sign-in and staff login events
    open(3, "POST", "/auth/signin");
    open(3, "POST", "/auth/pin/login");
    open(3, "POST", "/auth/local-setup");
    open(3, "GET", "/auth/local-setup-status");
    open(3, "POST", "/auth/signout");
    guarded(3, "GET", "/org/businesses", signed_in());
    guarded(3, "GET", "/auth/session", signed_in());
    guarded(3, "GET", "/auth/profile/pin", signed_in());
    guarded(3, "POST", "/auth/select-outlet", signed_in());
    guarded(3, "POST", "/auth/change-password", signed_in());
    guarded(3, "POST", "/auth/pin/logout", signed_in());
    // Pushed directly because guarded would put it in the protected group. The index accepts the
    // refresh group too, so route_permission still finds this rule.
    t.push_back({"POST", "/auth/refresh", kRefresh, signed_in(), 3});

    // 4 Orders and tables
    guarded(4, "GET", "/orders", need("orders:view"));
    guarded(4, "POST", "/orders", need("orders:create"));
    guarded(4, "GET", "/orders/unbilled-counts", need("orders:view"));
    guarded(4, "GET", "/orders/:id", need("orders:view"));
    guarded(4, "PUT", "/orders/:id", need("orders:edit"));
    // Permissions are not inherited from a shorter path. Status, discount and void have their own
    // patterns and rules, so the orders:edit rule on PUT /orders/:id says nothing about them.
    guarded(4, "PUT", "/orders/:id/status", need("orders:status_update"));
    guarded(4, "PUT", "/orders/:id/discount", need("discounts:apply"));
    guarded(4, "DELETE", "/orders/:id/discount", need("discounts:apply"));
    guarded(4, "PUT", "/orders/:id/void", need("orders:void"));
    guarded(4, "POST", "/orders/:id/items", need("orders:create"));
    guarded(4, "PUT", "/orders/:id/items/:item_id", need("orders:edit"));
    guarded(4, "DELETE", "/orders/:id/items/:item_id", need("orders:cancel_item"));
    // Shares orders:cancel_item with the item DELETE above, so whoever may cancel an item may also
    // send its cancel notice.
    guarded(4, "POST", "/orders/:id/send-cancel-kot", need("orders:cancel_item"));
    guarded(4, "GET", "/tables", need("tables:view"));
    guarded(4, "POST", "/tables", need("tables:manage"));
    guarded(4, "GET", "/tables/number/:table_number", need("tables:view"));
    guarded(4, "GET", "/tables/:id", need("tables:view"));
    // PATCH changes a table like PUT does, so it asks for the same permission.
    guarded(4, "PATCH", "/tables/:id", need("tables:manage"));
    guarded(4, "PUT", "/tables/:id", need("tables:manage"));
    guarded(4, "DELETE", "/tables/:id", need("tables:manage"));

    // 5 Kitchen and receipt printing
    guarded(5, "POST", "/orders/:id/print-kot", need("orders:create"));
    guarded(5, "POST", "/orders/:id/print-kot/:batch", need("orders:create"));
    guarded(5, "POST", "/orders/:id/print-receipt", need("orders:view"));
    guarded(5, "POST", "/bills/:id/print-receipt", need("bills:view"));
    // Two drawer routes with different rules: this one goes with running a cash shift, while the
    // one addressed to a particular printer below goes with managing devices.
    guarded(5, "POST", "/drawer/open", need("cash_shifts:operate"));
    guarded(5, "POST", "/printers/:id/open-drawer", need("devices:manage"));

    // 6 Bills and payments
    guarded(6, "GET", "/bills", need("bills:view"));
    guarded(6, "POST", "/bills", need("bills:create"));
    guarded(6, "GET", "/bills/:id", need("bills:view"));
    guarded(6, "PUT", "/bills/:id/pay", need("bills:create"));
    // Undoing a payment asks for payments:void, whereas paying needs only bills:create. Keep the
    // two apart when editing, or a role that can take money could also reverse it.
    guarded(6, "PUT", "/bills/:id/unpay", need("payments:void"));
    guarded(6, "POST", "/bills/:id/void", need("bills:void"));
    guarded(6, "POST", "/bills/:id/defer", need("bills:create"));
    guarded(6, "POST", "/bills/:id/recalculate", need("bills:create"));
    guarded(6, "POST", "/payments", need("payments:create"));

    // 7 Credit notes
    guarded(7, "GET", "/credit-notes", need("credit_notes:view"));
    guarded(7, "POST", "/credit-notes", need("credit_notes:create"));
    guarded(7, "GET", "/credit-notes/:id", need("credit_notes:view"));

    // 8 Menu catalogue
    guarded(8, "GET", "/categories", need("categories:view"));
    guarded(8, "POST", "/categories", need("categories:write"));
    guarded(8, "GET", "/categories/:id", need("categories:view"));
    guarded(8, "PUT", "/categories/:id", need("categories:write"));
    guarded(8, "DELETE", "/categories/:id", need("categories:delete"));
    // Reordering is listed under PUT and POST. They are separate rows with separate index entries,
    // so each method needs its own bind call and a permission change has to be made in both.
    guarded(8, "PUT", "/categories/reorder", need("categories:write"));
    guarded(8, "POST", "/categories/reorder", need("categories:write"));
    guarded(8, "GET", "/items", need("menu:view"));
    guarded(8, "POST", "/items", need("menu:write"));
    guarded(8, "GET", "/items/barcode/generate", need("menu:view"));
    closed(8, "POST", "/items/generate-barcode");
    guarded(8, "GET", "/items/:id", need("menu:view"));
    guarded(8, "PUT", "/items/:id", need("menu:write"));
    guarded(8, "DELETE", "/items/:id", need("menu:delete"));
    guarded(8, "GET", "/items/:id/variants", need("menu:view"));
    guarded(8, "POST", "/items/:id/variants", need("menu:write"));
    guarded(8, "PUT", "/items/:id/variants/:vid", need("menu:write"));
    guarded(8, "DELETE", "/items/:id/variants/:vid", need("menu:delete"));
    guarded(8, "PUT", "/items/:id/variants/:vid/default", need("menu:write"));
    // A variant is reachable both under its item and by :vid alone. Both DELETE forms ask for
    // menu:delete; if one were loosened, it would open a way round the other. The addon rows below
    // follow the same pattern.
    guarded(8, "GET", "/items/variants/:vid", need("menu:view"));
    guarded(8, "DELETE", "/items/variants/:vid", need("menu:delete"));
    guarded(8, "GET", "/items/:id/addons", need("menu:view"));
    guarded(8, "POST", "/items/:id/addons", need("menu:write"));
    guarded(8, "PUT", "/items/:id/addons/:aid", need("menu:write"));
    guarded(8, "DELETE", "/items/:id/addons/:aid", need("menu:delete"));
    guarded(8, "PUT", "/items/:id/addons/:aid/default", need("menu:write"));
    guarded(8, "GET", "/items/addons/:aid", need("menu:view"));
    guarded(8, "DELETE", "/items/addons/:aid", need("menu:delete"));
    guarded(8, "GET", "/modifiers", need("menu:view"));
    guarded(8, "POST", "/modifiers", need("menu:write"));
    guarded(8, "PUT", "/modifiers/:mid", need("menu:write"));
    guarded(8, "DELETE", "/modifiers/:mid", need("menu:delete"));
    guarded(8, "GET", "/items/:id/outlets", need("menu:view"));
    guarded(8, "PUT", "/items/:id/outlets/:outlet_id", need("menu:write"));
    // Removing an item's outlet entry counts as an edit and asks for menu:write, unlike deleting
    // items, variants, addons or modifiers, which asks for menu:delete.
    guarded(8, "DELETE", "/items/:id/outlets/:outlet_id", need("menu:write"));

    // 9 Item images and import
    guarded(9, "POST", "/import", need("data:import"));
    guarded(9, "POST", "/images/:entity_type/:entity_id", need("menu:write"));
    // t.back() is the row pushed on the line before, so this must follow it directly; a row
    // inserted between them would receive the limit instead. RouteBinder::bind later copies the
    // value into the handler's options.
    t.back().body_limit = kImageBodyLimit;
    guarded(9, "DELETE", "/images/:entity_type/:entity_id", need("menu:write"));
    t.back().body_limit = kImageBodyLimit;
    // Reading images is an outer route without a rule or API prefix, while the upload and delete
    // rows above are protected and prefixed. The same stem therefore leads to two different full
    // paths.
    open(9, "GET", "/images/*path", kOuter);

    // 10 Stock availability and held orders
    guarded(10, "GET", "/items/:id/ingredients", need("recipe:view"));
    guarded(10, "POST", "/items/:id/ingredients", need("recipe:write"));
    guarded(10, "DELETE", "/items/:id/ingredients/:lid", need("recipe:write"));
    guarded(10, "GET", "/items/availability", need("menu:view"));
    guarded(10, "PUT", "/items/:id/availability", need("stock:manage"));
    guarded(10, "PUT", "/items/stock/:id", need("stock:manage"));
    guarded(10, "GET", "/items/:id/holders", need("menu:view"));
    // Names both permissions that the rows below use: orders:create for holding, releasing and
    // resuming, and sessions:operate for clearing. Either kind of user thus has a rule that covers
    // the list.
    guarded(10, "GET", "/held-orders", any_of("orders:create", "sessions:operate"));
    guarded(10, "POST", "/held-orders", need("orders:create"));
    guarded(10, "POST", "/held-orders/clear", need("sessions:operate"));
    guarded(10, "DELETE", "/held-orders/:id", need("orders:create"));
    guarded(10, "POST", "/held-orders/:id/release", need("orders:create"));
    guarded(10, "POST", "/held-orders/:id/resume", need("orders:create"));

    // 11 Inventory and day-end stock
    guarded(11, "GET", "/inventory/levels", need("stock:view"));
    guarded(11, "PUT", "/inventory/levels", need("stock:manage"));
    guarded(11, "PATCH", "/inventory/levels/:item_id", need("stock:manage"));
    guarded(11, "GET", "/inventory/transactions", need("stock:view"));
    guarded(11, "POST", "/inventory/transactions", need("stock:manage"));
    guarded(11, "POST", "/inventory/adjust", need("stock:manage"));
    guarded(11, "POST", "/inventory/adjust/bulk", need("stock:manage"));
    // The count routes go with cash_shifts:operate rather than stock:manage, so closing a shift
    // does not call for general stock rights. The kept-day rows below do ask for stock:manage.
    guarded(11, "GET", "/inventory/closing-count", need("cash_shifts:operate"));
    guarded(11, "POST", "/inventory/closing-count", need("cash_shifts:operate"));
    guarded(11, "POST", "/inventory/stale-day-count", need("cash_shifts:operate"));
    guarded(11, "GET", "/inventory/kept-day", need("stock:manage"));
    guarded(11, "POST", "/inventory/kept-day/write-off", need("stock:manage"));
    guarded(11, "POST", "/inventory/kept-day/keep", need("stock:manage"));
    guarded(11, "POST", "/inventory/eod-writeoff", need("reports:manage_eod"));

    // 12 Cash shifts
    open(12, "GET", "/cash-shifts/open-drawer");
    guarded(12, "GET", "/cash-shifts", need("cash_shifts:view"));
    guarded(12, "POST", "/cash-shifts", need("cash_shifts:operate"));
    guarded(12, "GET", "/cash-shifts/active", need("cash_shifts:view"));
    guarded(12, "GET", "/cash-shifts/latest-locked", need("cash_shifts:view"));
    guarded(12, "PUT", "/cash-shifts/:id/lock", need("cash_shifts:operate"));
    guarded(12, "POST", "/cash-shifts/:id/count", need("cash_shifts:operate"));
    guarded(12, "GET", "/cash-shifts/:id/petty-cash", need("cash_shifts:view"));
    // Asks for bills:view although it sits under a shift, because what it returns is bills.
    guarded(12, "GET", "/cash-shifts/:id/unpaid-bills", need("bills:view"));
    guarded(12, "GET", "/cash-shifts/rollover-status", need("cash_shifts:view"));
    guarded(12, "POST", "/cash-shifts/rollover", need("cash_shifts:operate"));
    guarded(12, "POST", "/cash-shifts/rollover-dismiss", need("cash_shifts:view"));

    // 13 Business day, petty cash and expenses
    guarded(13, "GET", "/outlets/:id/trading-hours", signed_in());
    guarded(13, "POST", "/outlets/:id/refresh-from-cloud", signed_in());
    guarded(13, "GET", "/business-date", signed_in());
    guarded(13, "GET", "/clock-check", signed_in());
    // Reading the clock check takes a signed-in user, but confirming it takes settings:restaurant.
    guarded(13, "POST", "/clock-check/confirm", need("settings:restaurant"));
    guarded(13, "GET", "/sessions", need("sessions:view"));
    guarded(13, "POST", "/sessions/open", need("sessions:operate"));
    guarded(13, "GET", "/sessions/active", need("sessions:view"));
    guarded(13, "GET", "/sessions/:id", need("sessions:view"));
    guarded(13, "PUT", "/sessions/:id/close", need("sessions:operate"));
    // Petty cash accepts an accounting permission or cash_shifts:operate. The accounting half
    // differs by method, view for the two GET rows and manage for POST, while the shift half stays
    // the same.
    guarded(13, "GET", "/accounting/petty-cash", any_of("accounting:view", "cash_shifts:operate"));
    guarded(13, "POST", "/accounting/petty-cash", any_of("accounting:manage", "cash_shifts:operate"));
    guarded(13, "GET", "/accounting/petty-cash/summary", any_of("accounting:view", "cash_shifts:operate"));
    guarded(13, "GET", "/expense-categories", signed_in());
    guarded(13, "POST", "/expense-categories", need("expense_categories:manage"));
    guarded(13, "PUT", "/expense-categories/:id", need("expense_categories:manage"));
    guarded(13, "DELETE", "/expense-categories/:id", need("expense_categories:manage"));

    // 14 Customers, loyalty and coupons
    guarded(14, "GET", "/customers", need("customers:view"));
    guarded(14, "POST", "/customers", need("customers:create"));
    guarded(14, "GET", "/customers/phone/:phone", need("customers:view"));
    guarded(14, "GET", "/customers/:id", need("customers:view"));
    guarded(14, "PUT", "/customers/:id", need("customers:edit"));
    guarded(14, "DELETE", "/customers/:id", need("customers:delete"));
    guarded(14, "GET", "/loyalty/settings", need("loyalty:view"));
    guarded(14, "PUT", "/loyalty/settings", need("loyalty:manage"));
    guarded(14, "GET", "/loyalty/accounts", need("loyalty:view"));
    guarded(14, "POST", "/loyalty/earn", need("loyalty:operate"));
    // The preview asks for the same permission as the redemption itself, so a user who can see the
    // preview can also carry it out.
    guarded(14, "POST", "/loyalty/redeem/preview", need("loyalty:operate"));
    guarded(14, "POST", "/loyalty/redeem", need("loyalty:operate"));
    guarded(14, "GET", "/loyalty/account/:customer_id", need("loyalty:view"));
    guarded(14, "GET", "/loyalty/account/:customer_id/transactions", need("loyalty:view"));
    guarded(14, "GET", "/coupons", need("coupons:view"));
    guarded(14, "POST", "/coupons", need("coupons:manage"));
    guarded(14, "POST", "/coupons/validate", need("coupons:operate"));
    guarded(14, "POST", "/coupons/apply", need("coupons:operate"));
    guarded(14, "GET", "/coupons/:id", need("coupons:view"));
    guarded(14, "PUT", "/coupons/:id", need("coupons:manage"));
    guarded(14, "DELETE", "/coupons/:id", need("coupons:manage"));

    // 15 Reports
    guarded(15, "GET", "/reports/dashboard", need("dashboard:view"));
    guarded(15, "GET", "/reports/sales-summary", need("reports:view"));
    guarded(15, "GET", "/reports/sales-summary/daily", need("reports:view"));
    guarded(15, "GET", "/reports/item-sales", need("reports:view"));
    guarded(15, "GET", "/reports/gst/gstr1", need("reports:view"));
    guarded(15, "GET", "/reports/gst/gstr3b", need("reports:view"));

    // 16 Outlet, business and settings administration
    open(16, "GET", "/local/counter");
    open(16, "POST", "/local/counter");
    // Closed rows can still be bound, because bind compares method and pattern and does not look
    // at the rule. A handler on them changes nothing about the missing rule.
    closed(16, "GET", "/local/cloud/outlets/:id/counters");
    closed(16, "POST", "/local/cloud/counters/:id/activate");
    guarded(16, "GET", "/settings", signed_in());
    guarded(16, "PUT", "/settings", need("settings:restaurant"));
    guarded(16, "GET", "/settings/server", signed_in());
    // The :key routes use the settings rule kinds instead of one fixed permission name, unlike PUT
    // /settings above, which always asks for settings:restaurant.
    guarded(16, "GET", "/settings/:key", Rule::settings_read());
    guarded(16, "PUT", "/settings/:key", Rule::settings_write());
    guarded(16, "DELETE", "/settings/:key", Rule::settings_write());
    guarded(16, "GET", "/business", signed_in());
    guarded(16, "PUT", "/business", need("settings:restaurant"));
    guarded(16, "GET", "/outlets", need("outlets:view"));
    guarded(16, "POST", "/outlets", need("outlets:manage"));
    guarded(16, "GET", "/outlets/:id", need("outlets:view"));
    guarded(16, "DELETE", "/outlets/:id", need("outlets:manage"));

    // 17 Notifications
    guarded(17, "GET", "/notifications", signed_in());
    guarded(17, "GET", "/notifications/unread-count", signed_in());
    guarded(17, "POST", "/notifications/read-all", signed_in());
    guarded(17, "POST", "/notifications/dismiss-all", signed_in());
    guarded(17, "POST", "/notifications/:id/read", signed_in());
    guarded(17, "POST", "/notifications/:id/dismiss", signed_in());

    // 18 Peripheral administration
    guarded(18, "GET", "/printers", signed_in());
    guarded(18, "POST", "/printers", need("devices:manage"));
    guarded(18, "GET", "/printers/:id", signed_in());
    guarded(18, "PUT", "/printers/:id", need("devices:manage"));
    guarded(18, "DELETE", "/printers/:id", need("devices:manage"));
    guarded(18, "POST", "/printers/:id/test", need("devices:manage"));
    guarded(18, "POST", "/printers/:id/test-label", need("devices:manage"));
    guarded(18, "POST", "/printers/:id/raster-probe", need("devices:manage"));
    guarded(18, "POST", "/printers/:id/code-page-probe", need("devices:manage"));
    guarded(18, "POST", "/printers/:id/calibrate", need("devices:manage"));
    // Printing labels asks for stock:manage, while the test, probe and calibrate actions on the
    // same printer ask for devices:manage. Stock staff can print labels without the right to
    // change printers.
    guarded(18, "POST", "/printers/:id/label-print", need("stock:manage"));
    guarded(18, "GET", "/barcode-scanners", signed_in());
    guarded(18, "POST", "/barcode-scanners", need("devices:manage"));
    guarded(18, "GET", "/barcode-scanners/:id", signed_in());
    guarded(18, "PUT", "/barcode-scanners/:id", need("devices:manage"));
    guarded(18, "DELETE", "/barcode-scanners/:id", need("devices:manage"));
    guarded(18, "GET", "/printer-groups", signed_in());
    guarded(18, "POST", "/printer-groups", need("devices:manage"));
    guarded(18, "GET", "/printer-groups/:id", signed_in());
    guarded(18, "PUT", "/printer-groups/:id", need("devices:manage"));
    guarded(18, "DELETE", "/printer-groups/:id", need("devices:manage"));

    // 19 Purchasing and suppliers
    guarded(19, "GET", "/inventory/supplier-items", need("stock:view"));
    guarded(19, "POST", "/inventory/supplier-receipts", need("stock:manage"));
    guarded(19, "POST", "/inventory/supplier-receipts/total", need("stock:manage"));
    guarded(19, "GET", "/suppliers", need("suppliers:view"));
    guarded(19, "POST", "/suppliers", need("suppliers:manage"));
    // Needs only a signed-in user, unlike the supplier list, which asks for suppliers:view. It is
    // a pattern of its own, so the rule on /suppliers/:id does not apply to it in the index.
    guarded(19, "GET", "/suppliers/pick", signed_in());
    guarded(19, "GET", "/suppliers/:id", need("suppliers:view"));
    guarded(19, "PUT", "/suppliers/:id", need("suppliers:manage"));
    guarded(19, "DELETE", "/suppliers/:id", need("suppliers:manage"));
    guarded(19, "GET", "/purchase-orders", need("purchase_orders:view"));
    guarded(19, "POST", "/purchase-orders", need("purchase_orders:manage"));
    guarded(19, "GET", "/purchase-orders/:id", need("purchase_orders:view"));
    guarded(19, "PUT", "/purchase-orders/:id", need("purchase_orders:manage"));
    // Submit, receive and cancel each exist under PUT and POST with the same permission. Keep each
    // pair equal: the index stores a rule per method, so a change to one leaves the other as it
    // was. Payments and return have POST alone.
    guarded(19, "PUT", "/purchase-orders/:id/submit", need("purchase_orders:manage"));
    guarded(19, "POST", "/purchase-orders/:id/submit", need("purchase_orders:manage"));
    guarded(19, "PUT", "/purchase-orders/:id/receive", need("purchase_orders:manage"));
    guarded(19, "POST", "/purchase-orders/:id/receive", need("purchase_orders:manage"));
    guarded(19, "PUT", "/purchase-orders/:id/cancel", need("purchase_orders:manage"));
    guarded(19, "POST", "/purchase-orders/:id/cancel", need("purchase_orders:manage"));
    guarded(19, "POST", "/purchase-orders/:id/payments", need("purchase_orders:manage"));
    guarded(19, "POST", "/purchase-orders/:id/return", need("purchase_orders:manage"));

    // 20 Cloud sync outbox and push
    guarded(20, "POST", "/sync/resend/preview", need("devices:manage"));
    guarded(20, "POST", "/sync/resend", need("devices:manage"));

    // 22 Device pairing, cloud link and live updates
    open(22, "GET", "/sync/ws");
    guarded(22, "GET", "/sync/status", signed_in());
    guarded(22, "GET", "/server/qr", signed_in());
    // Unlike GET /health, the two WebSocket rows have different pattern texts, /sync/ws and /ws,
    // so they take separate bind calls.
    open(22, "GET", "/ws", kOuter);

    // 23 Cloud bootstrap, bill pull and pairing completion
    guarded(23, "GET", "/sync/bootstrap", signed_in());
    guarded(23, "GET", "/sync/pull-bills", signed_in());
    // full_pattern adds no prefix to the outer group, so this row spells out its whole path.
    // Moving it to an API group without shortening the pattern would put kApiPrefix in front of a
    // path that is already complete.
    open(23, "GET", "/api/v1/sync/bootstrap/progress", kOuter);

    return t;
}

// Decides which groups full_pattern prefixes. Outer and admin routes fall outside and keep their
// pattern as written.
bool is_api_group(RouteGroup g) {
    return g == RouteGroup::public_api || g == RouteGroup::protected_api || g == RouteGroup::refresh;
}

// pattern -> [(method, rule)] of the protected and refresh routes with a rule.
// Keys view the table's literals, which live for the whole program.
struct PermissionIndex {
    // The rule pointers refer to elements inside the static table. They stay valid because that
    // vector is const and is never resized after it is built.
    std::unordered_map<std::string_view, std::vector<std::pair<std::string_view, const RoutePermissionRule*>>> by_pattern;

    // Calling route_table() here completes the table before the index, so at program exit the
    // index is destroyed first and never outlives what it points to.
    PermissionIndex() {
        for (const auto& e : route_table()) {
            // Rows without a rule are skipped, which covers open and closed routes alike. The
            // group test keeps a rule on a public, outer or admin row from entering the index.
            if (!e.rule || !(e.group == RouteGroup::protected_api || e.group == RouteGroup::refresh)) continue;
            // Methods of one pattern collect in one list: "/orders/:id" ends up with GET for
            // orders:view and PUT for orders:edit.
            by_pattern[e.pattern].emplace_back(e.method, &*e.rule);
        }
    }
};

}  // namespace

// Gives the path as clients see it: "/orders" becomes kApiPrefix followed by "/orders", while
// "/admin" stays "/admin". Table lookups use the short pattern, not this one.
std::string RouteEntry::full_pattern() const {
    return is_api_group(group) ? std::string(kApiPrefix) + std::string(pattern) : std::string(pattern);
}

// The local static is built on the first call, and C++ makes that initialisation thread-safe.
// Later calls return the same vector, so references, pointers and row indexes taken from it stay
// good.
const std::vector<RouteEntry>& route_table() {
    static const std::vector<RouteEntry> table = build_table();
    return table;
}

// Expects the pattern as the table writes it, without the prefix and with parameter names, not a
// concrete request path: "/orders/42" finds nothing. Null means an unknown route, an open one or a
// closed one, so a caller must not read null as permission granted. A non-null pointer stays valid
// while the table exists.
const RoutePermissionRule* route_permission(std::string_view method, std::string_view pattern) {
    static const PermissionIndex index;
    const auto it = index.by_pattern.find(pattern);
    if (it == index.by_pattern.end()) return nullptr;
    for (const auto& [m, rule] : it->second) {
        if (m == method) return rule;
    }
    return nullptr;
}

// Attaches the handler to every row with this method and pattern, whatever its group. Mistakes do
// not throw; they are added to errors_, so a caller can bind everything and then look at the whole
// list. bindings_ must have a slot for each table row.
void RouteBinder::bind(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) {
    const auto& table = route_table();
    bool found = false;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].method != method || table[i].pattern != pattern) continue;
        found = true;
        // The first binding is kept and the later handler dropped. Binding GET /health a second
        // time records two errors, one for each of its rows.
        if (bindings_[i]) {
            errors_.push_back(fmt::format("route bound twice: {} {}", method, pattern));
            continue;
        }
        // Each row gets its own copy of the options, because the body limit comes from the row. A
        // body_limit set by the caller is overwritten, so a different limit has to be set in the
        // table.
        RouteOptions opts = options;
        opts.body_limit = table[i].body_limit;
        bindings_[i] = Binding{handler, opts};
    }
    // Reports a misspelt pattern or method, which would otherwise leave the intended row unbound
    // without a sign.
    if (!found) errors_.push_back(fmt::format("route not in the route table: {} {}", method, pattern));
}

// Returns true at the first bound row that matches. An unknown route and a known one without a
// handler both give false.
bool RouteBinder::is_bound(std::string_view method, std::string_view pattern) const {
    const auto& table = route_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].method == method && table[i].pattern == pattern && bindings_[i]) return true;
    }
    return false;
}

// Counts rows, not bind calls: a single call for GET /health adds two. has_value contributes 0 or
// 1 per slot.
std::size_t RouteBinder::bound_count() const {
    std::size_t n = 0;
    for (const auto& b : bindings_) n += b.has_value();
    return n;
}

// Adds the bound rows to the router in table order and passes over the others silently, so
// comparing bound_count with the table size beforehand shows whether handlers are missing. The
// pattern goes out unprefixed together with its group. Calling this twice on one router would add
// the rows twice.
void RouteBinder::register_on(Router& router) const {
    const auto& table = route_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!bindings_[i]) continue;
        router.add(table[i].group, table[i].method, table[i].pattern, bindings_[i]->handler, bindings_[i]->options);
    }
}

}  // namespace plivon::server
