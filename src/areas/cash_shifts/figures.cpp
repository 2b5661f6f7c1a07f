// The figures of a drawer and the small lookups the drawer routes share.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/describe.hpp>
#include <vector>

#include "access/claims.hpp"
#include "access/permissions.hpp"
#include "areas/cash_shifts/records.hpp"
#include "areas/cash_shifts/service.hpp"
#include "areas/cash_shifts/support.hpp"
#include "areas/inventory/service.hpp"
#include "areas/orders/service.hpp"
#include "base/ids.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "time/clock_check.hpp"

namespace plivon::cash_shifts {
namespace {

void append_window(const DrawerWindow& w, std::string_view date_column, std::string_view created_column,
                   SqlFilter& out) {
    if (w.on_date) {
        out.text += fmt::format(" AND {} = ?", date_column);
        out.binds.push_back(*w.on_date);
    }
    if (w.before_date) {
        out.text += fmt::format(" AND {} < ?", date_column);
        out.binds.push_back(*w.before_date);
    }
    if (w.from_time) {
        out.text += fmt::format(" AND datetime({}) >= datetime(?)", created_column);
        out.binds.push_back(*w.from_time);
    }
}

struct UnpaidRow {
    double total = 0;
    std::int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(UnpaidRow, (), (total, count))

std::string money2(double v) { return fmt::format("{:.2f}", v); }

}  // namespace

std::expected<double, db::DbError> shift_cash_movements(db::Connection& conn, std::string_view shift_id) {
    static const std::string sql =
        std::string(
            "SELECT COALESCE(SUM(CASE WHEN transaction_type = 'cash_in' THEN amount ELSE -amount END), 0.0) "
            "FROM petty_cash_transactions ") +
        std::string(kShiftPettyCashFilter);
    return conn.query_scalar<double>(sql, shift_id);
}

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
    auto start = conn.query_one<std::optional<std::string>>(
        "SELECT COALESCE(locked_at, opened_at) FROM staff_cash_shifts WHERE business_id = ? AND outlet_id = ? "
        "AND business_date = ? AND opened_at < ? ORDER BY opened_at DESC LIMIT 1",
        business_id, shift.outlet_id, *shift.business_date, shift.opened_at);
    if (!start) return std::unexpected(std::move(start.error()));
    if (*start && **start) w.from_time = std::move(**start);
    return w;
}

std::expected<double, db::DbError> shift_cash_sales(db::Connection& conn, std::string_view business_id,
                                                    const StaffCashShift& shift,
                                                    std::optional<std::string_view> day_bound) {
    auto window = drawer_window(conn, business_id, shift, day_bound);
    if (!window) return std::unexpected(std::move(window.error()));
    // The method is matched in any letter case, as the day close does: a
    // payment stored as "Cash" is cash in the drawer all the same.
    SqlFilter f{
        "SELECT COALESCE(SUM(bp.amount), 0.0) FROM bill_payments bp JOIN bills b ON b.id = bp.bill_id "
        "WHERE bp.business_id = ? AND b.outlet_id = ? AND LOWER(bp.payment_method) = 'cash' "
        "AND bp.deleted_at IS NULL",
        {std::string(business_id), shift.outlet_id}};
    append_window(*window, "bp.business_date", "bp.created_at", f);
    auto sum = query_binds_one<double>(conn, f.text, f.binds);
    if (!sum) return std::unexpected(std::move(sum.error()));
    return sum->value_or(0.0);
}

std::expected<SqlFilter, db::DbError> unpaid_shift_filter(db::Connection& conn, std::string_view business_id,
                                                          const StaffCashShift& shift,
                                                          std::optional<std::string_view> day_bound) {
    auto window = drawer_window(conn, business_id, shift, day_bound);
    if (!window) return std::unexpected(std::move(window.error()));
    SqlFilter f{
        "FROM bills WHERE business_id = ? AND outlet_id = ? AND status IN ('unpaid', 'billed', 'partial') "
        "AND deleted_at IS NULL AND cancelled_at IS NULL AND deferred_at IS NULL",
        {std::string(business_id), shift.outlet_id}};
    append_window(*window, "business_date", "created_at", f);
    return f;
}

std::expected<UnpaidFigures, db::DbError> unpaid_for_shift(db::Connection& conn, std::string_view business_id,
                                                           const StaffCashShift& shift,
                                                           std::optional<std::string_view> day_bound) {
    auto filter = unpaid_shift_filter(conn, business_id, shift, day_bound);
    if (!filter) return std::unexpected(std::move(filter.error()));
    const std::string sql =
        "SELECT COALESCE(SUM(MAX(total_amount - paid_amount, 0.0)), 0.0) AS total, COUNT(*) AS count " + filter->text;
    auto row = query_binds_one<UnpaidRow>(conn, sql, filter->binds);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return UnpaidFigures{};
    return UnpaidFigures{(*row)->total, (*row)->count};
}

std::expected<DrawerFigures, db::DbError> drawer_figures(db::Connection& conn, std::string_view business_id,
                                                         const StaffCashShift& shift,
                                                         std::optional<std::string_view> day_bound) {
    auto sales = shift_cash_sales(conn, business_id, shift, day_bound);
    if (!sales) return std::unexpected(std::move(sales.error()));
    auto net = shift_cash_movements(conn, shift.id);
    if (!net) return std::unexpected(std::move(net.error()));
    return DrawerFigures{*sales, *net, (shift.opening_cash + *sales) + *net};
}

namespace {
// Far below a cent, far above the rounding error of sums of money doubles.
constexpr double kFloatSlack = 1e-9;
}  // namespace

bool same_money(double a, double b) { return std::fabs(a - b) < kMoneyTolerance - kFloatSlack; }

bool at_least_half_cent(double amount) { return amount >= kMoneyTolerance - kFloatSlack; }

bool effective_first_count(const StaffCashShift& shift, double expected) {
    if (!shift.first_counted_cash) return false;
    return !shift.first_count_expected || same_money(*shift.first_count_expected, expected);
}

std::expected<bool, db::DbError> hide_expected_cash(db::Connection& conn, std::string_view business_id) {
    auto value = inventory::get_setting_value(conn, business_id, "hide_expected_cash_until_counted");
    if (!value) return std::unexpected(std::move(value.error()));
    return *value == "1" || *value == "true";
}

std::expected<std::optional<std::string>, db::DbError> staff_display_name(db::Connection& conn,
                                                                          std::string_view person_id) {
    auto name = conn.query_one<std::optional<std::string>>(
        "SELECT name FROM staff_members WHERE id = ? UNION ALL SELECT name FROM users WHERE id = ? LIMIT 1", person_id,
        person_id);
    if (!name) return std::unexpected(std::move(name.error()));
    if (!*name) return std::optional<std::string>();
    return std::move(**name);
}

std::expected<std::optional<std::string>, db::DbError> staff_id_for_subject(db::Connection& conn,
                                                                            std::string_view business_id,
                                                                            std::string_view subject) {
    return conn.query_one<std::string>(
        "SELECT id FROM staff_members WHERE business_id = ? AND (id = ? OR user_id = ?) ORDER BY (id = ?) DESC "
        "LIMIT 1",
        business_id, subject, subject, subject);
}

std::expected<std::string, db::DbError> caller_staff_id(db::Connection& conn, const access::Claims& claims) {
    auto id = staff_id_for_subject(conn, claims.business_id, claims.sub);
    if (!id) return std::unexpected(std::move(id.error()));
    return id->value_or(claims.sub);
}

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

std::expected<std::vector<StaffCashShift>, db::DbError> stale_open_shifts(db::Connection& conn,
                                                                          std::string_view business_id,
                                                                          std::string_view outlet_id,
                                                                          std::string_view business_date) {
    return conn.query_all<StaffCashShift>(
        "SELECT * FROM staff_cash_shifts WHERE business_id = ? AND outlet_id = ? AND locked_at IS NULL "
        "AND (business_date IS NULL OR business_date < ?) ORDER BY opened_at ASC",
        business_id, outlet_id, business_date);
}

std::expected<void, db::DbError> write_shift_audit(db::Connection& conn, std::string_view business_id,
                                                   std::string_view outlet_id, std::string_view entity_type,
                                                   std::string_view entity_id, std::string_view action,
                                                   const std::optional<std::string>& actor_id,
                                                   std::string_view created_at) {
    auto r = conn.execute(
        "INSERT INTO audit_log (id, business_id, outlet_id, entity_type, entity_id, action, actor_id, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        base::new_uuid_v4(), business_id, outlet_id, entity_type, entity_id, action, actor_id, created_at);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::vector<CountShare> split_drawer_count(std::span<const double> expected, double counted,
                                           std::optional<double> banked) {
    using orders::round2;
    const std::size_t n = expected.size();
    std::vector<CountShare> shares(n);
    if (n == 0) return shares;
    std::vector<double> base(n);
    for (std::size_t i = 0; i < n; ++i) base[i] = round2(std::max(expected[i], 0.0));
    double others = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) others += base[i];
    const double rest = round2(counted - others);
    base[n - 1] = std::max(rest, 0.0);
    if (n > 1 && rest < 0) {
        double shortfall = -rest;
        for (std::size_t k = n - 1; k-- > 0 && shortfall > 0;) {
            const double give = std::min(shortfall, base[k]);
            base[k] = round2(base[k] - give);
            shortfall = round2(shortfall - give);
        }
    }
    for (std::size_t i = 0; i < n; ++i) shares[i].counted = base[i];
    if (banked) {
        double remaining = *banked;
        for (std::size_t k = n; k-- > 0;) {
            const double give = round2(std::min(remaining, shares[k].counted));
            shares[k].banked = give;
            remaining = round2(remaining - give);
        }
        for (std::size_t i = 0; i < n; ++i) {
            shares[i].records_banked = at_least_half_cent(shares[i].banked) ||
                                       (i == n - 1 && !at_least_half_cent(*banked));
        }
    }
    return shares;
}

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

std::string drawer_label(std::optional<std::string_view> staff_name, std::optional<std::string_view> business_date) {
    std::string label = staff_name && !staff_name->empty() ? std::string(*staff_name) + "'s drawer"
                                                           : std::string("the drawer");
    if (!business_date) return label;
    return label + " of " + time::format_guard_date(*business_date);
}

bool can_close_day(const access::Claims& claims) {
    if (access::is_owner_or_admin(claims.role)) return true;
    return access::effective_permissions(claims.role, claims.permissions).contains("sessions:operate");
}

bool can_skip_count(const access::Claims& claims) {
    if (access::is_owner_or_admin(claims.role)) return true;
    return access::effective_permissions(claims.role, claims.permissions).contains("cash_shifts:skip_count");
}

}  // namespace plivon::cash_shifts
