// The figures of a drawer and the small lookups the drawer routes share.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "access/claims.hpp"
#include "access/permissions.hpp"
#include "areas/cash_shifts/records.hpp"
#include "areas/cash_shifts/service.hpp"
#include "areas/cash_shifts/store.hpp"
#include "areas/cash_shifts/support.hpp"
#include "areas/inventory/service.hpp"
#include "areas/orders/service.hpp"
#include "base/money.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "time/clock_check.hpp"

namespace plivon::cash_shifts {
namespace {

// Works out what a drawer should hold, splits one count over several drawers, and answers small
// questions about names, settings and rights. A StaffCashShift first becomes a DrawerWindow, which
// tells the store which payments or unpaid bills to add up; drawer_figures then joins the cash
// sales with the opening cash and the petty cash net. For a joint count, split_drawer_count comes
// before counted_together_notes, which explains its shares; both treat the last drawer as the one
// that takes the difference. No state is kept here between calls, and a database error goes
// straight back to the caller.
std::string money2(double v) { return base::money_text(v); }

}  // namespace

// Petty cash is found by the drawer's id alone, so neither the window nor the day bound affects
// it.
std::expected<double, db::DbError> shift_cash_movements(db::Connection& conn, std::string_view shift_id) {
    return store::petty_cash_net(conn, shift_id);
}

// Builds one of two kinds of window. A drawer with a business date is matched on exactly that date
// and ignores day_bound; a drawer without one is limited by its opening time and, when given, by
// day_bound as an exclusive upper date.
std::expected<DrawerWindow, db::DbError> drawer_window(db::Connection& conn, std::string_view business_id,
                                                       const StaffCashShift& shift,
                                                       std::optional<std::string_view> day_bound) {
    DrawerWindow w;
    if (!shift.business_date) {
        if (day_bound) w.before_date = std::string(*day_bound);
        w.from_time = shift.opened_at;
        return w;
    }
    w.on_date = *shift.business_date;
    // The start comes from the store rather than straight from opened_at, which is only one of the
    // inputs to it.
    auto start = store::window_start(conn, business_id, shift.outlet_id, *shift.business_date, shift.opened_at);
    if (!start) return std::unexpected(std::move(start.error()));
    w.from_time = std::move(*start);
    return w;
}

std::expected<double, db::DbError> shift_cash_sales(db::Connection& conn, std::string_view business_id,
                                                    const StaffCashShift& shift,
                                                    std::optional<std::string_view> day_bound) {
    auto window = drawer_window(conn, business_id, shift, day_bound);
    if (!window) return std::unexpected(std::move(window.error()));
    return store::cash_sales(conn, business_id, shift.outlet_id, *window);
}

// Uses the same window as shift_cash_sales, so with the same day_bound the unpaid bills and the
// cash sales cover the same stretch of the drawer.
std::expected<UnpaidFigures, db::DbError> unpaid_for_shift(db::Connection& conn, std::string_view business_id,
                                                           const StaffCashShift& shift,
                                                           std::optional<std::string_view> day_bound) {
    auto window = drawer_window(conn, business_id, shift, day_bound);
    if (!window) return std::unexpected(std::move(window.error()));
    return store::unpaid_figures(conn, business_id, shift.outlet_id, *window);
}

std::expected<DrawerFigures, db::DbError> drawer_figures(db::Connection& conn, std::string_view business_id,
                                                         const StaffCashShift& shift,
                                                         std::optional<std::string_view> day_bound) {
    auto sales = shift_cash_sales(conn, business_id, shift, day_bound);
    if (!sales) return std::unexpected(std::move(sales.error()));
    auto net = shift_cash_movements(conn, shift.id);
    if (!net) return std::unexpected(std::move(net.error()));
    // With 100.00 at opening, 250.00 of sales and a petty cash net of -30.00 the drawer should
    // hold 320.00. The result is neither rounded nor held at zero, so callers must cope with a
    // negative figure.
    return DrawerFigures{*sales, *net, (shift.opening_cash + *sales) + *net};
}

namespace {
// Far below a cent, far above the rounding error of sums of money doubles.
constexpr double kFloatSlack = 1e-9;
}  // namespace

// Taking the slack off makes a difference that sits on the tolerance count as a real one, even
// when rounding error leaves it a hair below. It uses the same threshold as at_least_half_cent, so
// a difference is either the same money or at least that much, never both.
bool same_money(double a, double b) { return std::fabs(a - b) < kMoneyTolerance - kFloatSlack; }

// The sign matters: a negative amount never passes, so callers negate or subtract first to test
// the direction they mean.
bool at_least_half_cent(double amount) { return amount >= kMoneyTolerance - kFloatSlack; }

// A first count stands only while the drawer's expected figure has not moved since. Counted
// against 250.00, it lapses once a 20.00 cash sale makes the figure 270.00. A count stored without
// its expected figure has nothing to compare and stands.
bool effective_first_count(const StaffCashShift& shift, double expected) {
    if (!shift.first_counted_cash) return false;
    return !shift.first_count_expected || same_money(*shift.first_count_expected, expected);
}

std::expected<bool, db::DbError> hide_expected_cash(db::Connection& conn, std::string_view business_id) {
    auto value = inventory::get_setting_value(conn, business_id, "hide_expected_cash_until_counted");
    if (!value) return std::unexpected(std::move(value.error()));
    // The match is exact, so any other text, such as "True" or "yes", leaves the figures visible.
    return *value == "1" || *value == "true";
}

std::expected<std::optional<std::string>, db::DbError> staff_display_name(db::Connection& conn,
                                                                          std::string_view person_id) {
    return store::person_name(conn, person_id);
}

std::expected<std::optional<std::string>, db::DbError> staff_id_for_subject(db::Connection& conn,
                                                                            std::string_view business_id,
                                                                            std::string_view subject) {
    return store::staff_id_for_subject(conn, business_id, subject);
}

// Falls back to the token's subject when no staff id is found for it, so the caller always has
// some id to compare or store.
std::expected<std::string, db::DbError> caller_staff_id(db::Connection& conn, const access::Claims& claims) {
    auto id = staff_id_for_subject(conn, claims.business_id, claims.sub);
    if (!id) return std::unexpected(std::move(id.error()));
    return id->value_or(claims.sub);
}

// An empty optional means there is nobody to name: no counter is recorded, the count no longer
// stands, or the caller took it. An empty string means somebody else counted but has no name on
// record, so the two must not be merged.
std::expected<std::optional<std::string>, db::DbError> first_counter_name(bool first_count_stands, db::Connection& conn,
                                                                          const access::Claims& claims,
                                                                          const StaffCashShift& shift) {
    if (!shift.counted_by || !first_count_stands) return std::optional<std::string>();
    auto caller = caller_staff_id(conn, claims);
    if (!caller) return std::unexpected(std::move(caller.error()));
    if (*caller == *shift.counted_by) return std::optional<std::string>();
    auto name = staff_display_name(conn, *shift.counted_by);
    if (!name) return std::unexpected(std::move(name.error()));
    return std::optional<std::string>(name->value_or(""));
}

// Gives each drawer but the last what it should hold and leaves the difference to the last.
// Expected 100.00 and 50.00 with 120.00 counted gives 100.00 and 20.00. The order of the input
// therefore decides who carries the difference, and the shares come back in that order.
std::vector<CountShare> split_drawer_count(std::span<const double> expected, double counted,
                                           std::optional<double> banked) {
    using orders::round2;
    const std::size_t n = expected.size();
    std::vector<CountShare> shares(n);
    if (n == 0) return shares;
    std::vector<double> base(n);
    // A drawer that paid out more than it held cannot contain negative cash, so it starts from
    // zero.
    for (std::size_t i = 0; i < n; ++i) base[i] = round2(std::max(expected[i], 0.0));
    double others = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) others += base[i];
    const double rest = round2(counted - others);
    base[n - 1] = std::max(rest, 0.0);
    // The count does not even cover the other drawers, so the lack is taken from them, latest
    // first. With 80.00 counted against 100.00 and 50.00, rest is -20.00, the last drawer gets
    // 0.00 and the first drops to 80.00.
    if (n > 1 && rest < 0) {
        double shortfall = -rest;
        // The test lowers k before the body runs, so the walk starts at the drawer before the last
        // and ends at index 0 without the unsigned index wrapping inside the body.
        for (std::size_t k = n - 1; k-- > 0 && shortfall > 0;) {
            const double give = std::min(shortfall, base[k]);
            base[k] = round2(base[k] - give);
            shortfall = round2(shortfall - give);
        }
    }
    for (std::size_t i = 0; i < n; ++i) shares[i].counted = base[i];
    if (banked) {
        double remaining = *banked;
        // Banked money is also taken from the last drawer first, and no drawer banks more than its
        // share of the count. Banking 90.00 out of shares 100.00 and 20.00 gives 70.00 and 20.00.
        for (std::size_t k = n; k-- > 0;) {
            const double give = round2(std::min(remaining, shares[k].counted));
            shares[k].banked = give;
            remaining = round2(remaining - give);
        }
        for (std::size_t i = 0; i < n; ++i) {
            // Drawers that banked nothing are left unmarked. When the whole banked amount is below
            // the threshold, the last drawer is still marked, so that a stated "nothing banked" is
            // recorded once.
            shares[i].records_banked = at_least_half_cent(shares[i].banked) ||
                                       (i == n - 1 && !at_least_half_cent(*banked));
        }
    }
    return shares;
}

// The spans expected and shares run parallel to shifts and must be at least as long, since they
// are read by the same index. A single drawer gets an empty note, as there is nothing to explain.
std::expected<std::vector<std::optional<std::string>>, db::DbError> counted_together_notes(
    db::Connection& conn, std::span<const StaffCashShift> shifts, std::span<const double> expected,
    std::span<const double> shares, double counted) {
    const std::size_t n = shifts.size();
    std::vector<std::optional<std::string>> notes(n);
    if (n < 2) return notes;
    std::vector<std::string> labels;
    labels.reserve(n);
    for (const StaffCashShift& s : shifts) {
        auto name = staff_display_name(conn, s.staff_id);
        if (!name) return std::unexpected(std::move(name.error()));
        labels.push_back(
            drawer_label(*name ? std::optional<std::string_view>(**name) : std::nullopt,
                         s.business_date ? std::optional<std::string_view>(*s.business_date) : std::nullopt));
    }
    // Negative figures are added as they are: -5.00 and 100.00 make 95.00 expected for the joint
    // count.
    double expected_sum = 0;
    for (double x : expected) expected_sum += x;
    std::string others;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (i > 0) others += ", ";
        others += labels[i];
    }
    notes[n - 1] = fmt::format("Counted together with {}: {} counted for all of them against {} expected.", others,
                               money2(counted), money2(expected_sum));
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double x = expected[i];
        std::string ending;
        // This case must be tested first. An overdrawn drawer has a share of zero, so the next
        // test would see no gap and the note would wrongly say that any difference is shown
        // elsewhere.
        if (at_least_half_cent(-x)) {
            ending = fmt::format(
                "; {} more was paid out of this drawer than it held, so it is counted at 0.00 and shows that much over "
                "here, taken off that drawer's figure.",
                money2(-x));
        } else if (at_least_half_cent(std::max(x, 0.0) - shares[i])) {
            ending = "; the difference was more than that drawer should hold, so part of the difference is shown here.";
        } else {
            ending = "; any difference is shown there.";
        }
        notes[i] = "Counted together with " + labels[n - 1] + ending;
    }
    return notes;
}

// An empty name reads the same as a missing one. The fallback starts in lower case because the
// label is set into the middle of a sentence.
std::string drawer_label(std::optional<std::string_view> staff_name, std::optional<std::string_view> business_date) {
    std::string label = staff_name && !staff_name->empty() ? std::string(*staff_name) + "'s drawer"
                                                           : std::string("the drawer");
    if (!business_date) return label;
    return label + " of " + time::format_guard_date(*business_date);
}

// Owners and admins pass by role alone; for everyone else the role and the token's own permissions
// are resolved together.
bool can_close_day(const access::Claims& claims) {
    if (access::is_owner_or_admin(claims.role)) return true;
    return access::effective_permissions(claims.role, claims.permissions).contains("sessions:operate");
}

bool can_skip_count(const access::Claims& claims) {
    if (access::is_owner_or_admin(claims.role)) return true;
    return access::effective_permissions(claims.role, claims.permissions).contains("cash_shifts:skip_count");
}

}  // namespace plivon::cash_shifts
