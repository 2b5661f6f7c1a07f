// Paying out of a drawer: whether a voucher waits for approval, and whether
// the drawer it is paid from holds that much.

#include <cmath>
#include <expected>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "areas/cash_shifts/records.hpp"
#include "areas/cash_shifts/service.hpp"
#include "areas/cash_shifts/store.hpp"
#include "areas/common/error.hpp"
#include "base/money.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "time/business_time.hpp"

namespace plivon::cash_shifts {
namespace {

using common::Error;

// Decides whether a petty cash voucher needs approval and refuses a payment larger than its drawer
// should hold. The approval check looks only at the outlet's settings, while the drawer check
// loads the open shift, finds today's business date and recomputes the figures through
// drawer_figures. The two checks are independent, so passing one says nothing about the other.
constexpr std::string_view kNoOpenDrawer = "No cash drawer is open to pay from";
constexpr std::string_view kAddCashFirst =
    "If more cash was added (from the owner or the bank), record it first as Cash In, then pay.";
constexpr std::string_view kAboveDrawer = "cash_out_above_drawer";

// Money compared in whole hundredths, halves away from zero.
double hundredths(double amount) { return std::round(amount * 100.0); }

}  // namespace

// Only an amount strictly above the limit waits: with a limit of 500, 500.00 is approved and
// 500.01 is pending. A limit of 0 holds back every positive amount, and a negative limit switches
// the check off.
std::string_view petty_cash_approval_status(const nlohmann::json& outlet_settings, std::string_view transaction_type,
                                            double amount) {
    constexpr std::string_view kApproved = "approved";
    if (transaction_type == "cash_in" || !outlet_settings.is_object()) return kApproved;
    const auto limit = outlet_settings.find("petty_cash_approval_limit");
    // A limit written as text is no limit: the till never guesses a number.
    if (limit == outlet_settings.end() || !limit->is_number()) return kApproved;
    const double value = limit->get<double>();
    return value >= 0 && value < amount ? "pending" : kApproved;
}

std::expected<bool, db::DbError> drawer_of_outlet(db::Connection& conn, std::string_view shift_id,
                                                  std::string_view business_id, std::string_view outlet_id) {
    return store::shift_of_outlet_exists(conn, shift_id, business_id, outlet_id);
}

std::expected<std::optional<double>, db::DbError> drawer_opening_cash(db::Connection& conn, std::string_view shift_id,
                                                                      std::string_view business_id) {
    return store::opening_cash(conn, shift_id, business_id);
}

// Success means the payment fits at this moment; nothing is written or reserved here. It has to
// run before the voucher is stored, or the amount would be subtracted once in the figures and
// compared again.
std::expected<void, Error> ensure_drawer_can_pay(db::Connection& conn, std::string_view business_id,
                                                 std::string_view outlet_id, std::string_view cash_shift_id,
                                                 double amount, base::SystemTime at) {
    auto drawer = store::open_shift_of_outlet(conn, cash_shift_id, business_id, outlet_id);
    if (!drawer) return std::unexpected(Error::database(drawer.error()));
    if (!*drawer) return std::unexpected(Error::conflict(kNoOpenDrawer));
    const StaffCashShift& shift = **drawer;

    // The business date serves as the day bound, which matters only for a drawer that has no
    // business date of its own.
    auto today = time::current_business_date(conn, shift.outlet_id, business_id, at);
    if (!today) return std::unexpected(Error::database(today.error()));
    // The payment being checked is not in the drawer's petty cash yet.
    auto figures = drawer_figures(conn, business_id, shift, *today);
    if (!figures) return std::unexpected(Error::database(figures.error()));
    const double expected_hundredths = hundredths(figures->expected);
    // Whole hundredths let a payment empty the drawer exactly: a sum stored as 0.30000000000000004
    // and an amount of 0.3 both become 30.
    if (hundredths(amount) <= expected_hundredths) return {};

    // Never "should have -12.00": a drawer already short has nothing to pay from.
    double expected = expected_hundredths / 100.0;
    // Written as a negated test so that negative zero and a value that is not a number also end up
    // as 0.0.
    if (!(expected > 0)) expected = 0.0;
    auto hidden = hide_expected_cash(conn, business_id);
    if (!hidden) return std::unexpected(Error::database(hidden.error()));
    // This reply must carry no figure in its text or its fields, or the refusal would reveal what
    // the setting keeps from the cashier. The reason stays the same in both replies.
    if (*hidden) {
        return std::unexpected(
            Error::conflict(fmt::format("This is more than the drawer should have. {}", kAddCashFirst))
                .with("reason", kAboveDrawer));
    }
    return std::unexpected(
        Error::conflict(fmt::format("The drawer should have {}. {}", base::money_text(expected), kAddCashFirst))
            .with("expected", expected)
            .with("reason", kAboveDrawer));
}

}  // namespace plivon::cash_shifts
