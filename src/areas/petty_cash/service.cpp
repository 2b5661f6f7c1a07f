// Recording a petty cash voucher, and the voucher list and its sums. The
// expense categories are in expense_categories.cpp.

#include "areas/petty_cash/service.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "areas/cash_shifts/service.hpp"
#include "areas/common/error.hpp"
#include "areas/petty_cash/records.hpp"
#include "areas/petty_cash/store.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"

namespace plivon::petty_cash {
namespace {

using common::Error;

constexpr std::string_view kVouchersTarget = log::target::kAccounting;
constexpr std::string_view kRequired = "Amount, Type, Category, and Description are required";
constexpr std::string_view kDrawerNotFound = "Cash shift not found";
constexpr std::uint32_t kDefaultLimit = 20;

bool valid_body(const CreatePettyCashRequest& r) {
    // `!(amount > 0)` also refuses NaN.
    return r.amount > 0 && (r.transaction_type == kCashIn || r.transaction_type == kCashOut) && !r.category.empty() &&
           !r.description.empty();
}

constexpr std::string_view kNoStaffLink =
    "This login is not linked to a staff member. Sign in with a staff PIN to record petty cash.";

// What the reads before the write decided about a voucher.
struct Resolved {
    std::string staff_id;
    std::string status;
    std::string category;
    std::optional<std::string> category_id;
    std::optional<std::string> supplier_id;
};

// The outlet's approval rule, and for a cash-out its category and supplier.
std::expected<Resolved, Error> resolve(db::Connection& conn, const access::Claims& caller,
                                       const CreatePettyCashRequest& r) {
    auto settings_text = store::outlet_settings(conn, r.outlet_id, caller.business_id);
    if (!settings_text) return std::unexpected(Error::invalid("Invalid outlet ID: " + settings_text.error().text()));
    if (!*settings_text)
        return std::unexpected(Error::invalid("Invalid outlet ID: " + db::DbError::row_not_found().text()));
    // Settings that do not parse hold no limit.
    const nlohmann::json settings = nlohmann::json::parse(**settings_text, nullptr, false);

    // A voucher names the staff member who recorded (and maybe approved) it.
    // An owner signed in by e-mail is recorded through the staff row linked
    // to the account; without one there is nobody to name.
    auto staff = cash_shifts::staff_id_for_subject(conn, caller.business_id, caller.sub);
    if (!staff) return std::unexpected(Error::database(staff.error()));
    if (!*staff) return std::unexpected(Error::invalid(kNoStaffLink));

    Resolved out{std::move(**staff),
                 std::string(cash_shifts::petty_cash_approval_status(settings, r.transaction_type, r.amount)),
                 r.category,
                 {},
                 {}};
    if (r.transaction_type != kCashOut) return out;

    std::optional<store::CategoryRef> found;
    if (r.category_id) {
        auto by_id = store::category_by_id(conn, *r.category_id, caller.business_id);
        if (!by_id) return std::unexpected(Error::database(by_id.error()));
        found = std::move(*by_id);
    }
    if (!found) {
        auto by_name = store::category_by_name(conn, caller.business_id, r.category);
        if (!by_name) return std::unexpected(Error::database(by_name.error()));
        found = std::move(*by_name);
    }
    if (found) {
        // Picked by id, the voucher takes the category's own name; typed by
        // name, it keeps the text as the cashier wrote it.
        if (r.category_id == found->id) out.category = found->name;
        out.category_id = std::move(found->id);
    }

    if (r.supplier_id && !r.supplier_id->empty()) {
        auto known = store::supplier_exists(conn, *r.supplier_id, caller.business_id);
        if (!known) return std::unexpected(Error::database(known.error()));
        if (*known) out.supplier_id = r.supplier_id;
    }
    return out;
}

// The drawer a voucher names, on the write transaction. A cash-out is paid
// only from an open drawer that holds that much; any other voucher must
// still name one of the business's drawers at its own outlet, so that it
// never moves another business's (or another outlet's) drawer figures.
std::expected<void, Error> check_drawer(db::Connection& conn, const access::Claims& caller,
                                        const CreatePettyCashRequest& r, base::SystemTime at) {
    if (!r.cash_shift_id) return {};
    if (r.transaction_type == kCashOut && !r.cash_shift_id->empty())
        return cash_shifts::ensure_drawer_can_pay(conn, caller.business_id, r.outlet_id, *r.cash_shift_id, r.amount,
                                                  at);
    auto ours = cash_shifts::drawer_of_outlet(conn, *r.cash_shift_id, caller.business_id, r.outlet_id);
    if (!ours) return std::unexpected(Error::database(ours.error()));
    if (!*ours) return std::unexpected(Error::not_found(kDrawerNotFound));
    return {};
}

}  // namespace

std::expected<PettyCashEntry, Error> create_petty_cash_transaction(runtime::AppState& state,
                                                                   const access::Claims& caller,
                                                                   const CreatePettyCashRequest& request) {
    if (!valid_body(request)) return std::unexpected(Error::invalid(kRequired));

    auto resolved = db::run_on_connection(*state.pool, Error::database,
                                          [&](db::Connection& conn) { return resolve(conn, caller, request); });
    if (!resolved) return std::unexpected(std::move(resolved.error()));

    PettyCashEntry v;
    v.id = base::new_uuid_v4();
    v.business_id = caller.business_id;
    v.outlet_id = request.outlet_id;
    v.staff_id = resolved->staff_id;
    v.cash_shift_id = request.cash_shift_id;
    v.transaction_type = request.transaction_type;
    v.amount = request.amount;
    v.category = std::move(resolved->category);
    v.description = request.description;
    v.receipt_image_path = request.receipt_image_path;
    v.status = std::move(resolved->status);
    const base::SystemTime now = state.clock.now();
    v.created_at = base::format_rfc3339_millis(now);
    v.updated_at = v.created_at;
    if (v.status == kApproved) {
        v.approved_by = resolved->staff_id;
        v.approved_at = v.created_at;
    }
    v.transaction_date = request.transaction_date.value_or(v.created_at);
    v.category_id = std::move(resolved->category_id);
    v.supplier_id = std::move(resolved->supplier_id);

    // The drawer check and the voucher share the write lock: a second payment
    // from the same drawer is checked only once this one counts in it.
    auto written = db::run_in_transaction(
        *state.pool, Error::database, [&](db::Connection& conn) -> std::expected<void, Error> {
            if (auto ok = check_drawer(conn, caller, request, now); !ok) return ok;
            if (auto r = store::insert_voucher(conn, v); !r) return std::unexpected(Error::database(r.error()));
            if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kPettyCashTransaction, v.id,
                                                       outbox::Op::kUpsert);
                !r)
                return std::unexpected(Error::database(r.error()));
            return {};
        });
    if (!written) return std::unexpected(std::move(written.error()));

    // Recorded and queued from here on, whatever the read-back meets.
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()));
    auto read = store::voucher_entry(**conn, v.id);
    if (!read) return std::unexpected(Error::database(read.error()));
    if (!*read) return std::unexpected(Error::database(db::DbError::row_not_found()));
    PettyCashEntry out = std::move(**read);
    if (out.status != kApproved) out.approved_by_name.clear();
    return out;
}

std::expected<void, db::DbError> record_voucher(db::Connection& conn, const PettyCashEntry& voucher) {
    if (auto r = store::insert_voucher(conn, voucher); !r) return r;
    return outbox::record_sync_operation(conn, outbox::Entity::kPettyCashTransaction, voucher.id, outbox::Op::kUpsert);
}

std::expected<PettyCashPage, Error> list_petty_cash(runtime::AppState& state, const access::Claims& caller,
                                                    const PettyCashListParams& params) {
    PettyCashPage page;
    page.page = params.page.value_or(1);
    page.limit = params.limit.value_or(kDefaultLimit);
    // Page 0 is read as page 1. The skip cannot overflow in 64 bits; beyond
    // what SQLite takes it is cut to its largest, which skips every row all
    // the same.
    const std::uint64_t skip = static_cast<std::uint64_t>(std::max<std::uint32_t>(page.page, 1) - 1) * page.limit;
    const auto offset = static_cast<std::int64_t>(
        std::min<std::uint64_t>(skip, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));

    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()));
    auto total = store::count_vouchers(**conn, caller.business_id, params);
    if (!total) return std::unexpected(Error::database(total.error()));
    page.total = *total;
    auto rows = store::page_of_vouchers(**conn, caller.business_id, params, page.limit, offset);
    if (!rows) return std::unexpected(Error::database(rows.error()));
    page.data = std::move(*rows);
    return page;
}

std::expected<PettyCashSummary, Error> petty_cash_summary(runtime::AppState& state, const access::Claims& caller,
                                                          const PettyCashSummaryParams& params) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()));
    PettyCashSummary summary;
    if (params.cash_shift_id) {
        // Only a drawer of the caller's business lends its float; without one
        // the figure stays 0 and the sums still come.
        auto opening = cash_shifts::drawer_opening_cash(**conn, *params.cash_shift_id, caller.business_id);
        if (opening) {
            summary.opening_cash = opening->value_or(0.0);
        } else {
            log::warn(kVouchersTarget, "Failed to read the drawer's opening cash: {}", opening.error().text());
        }
    }
    auto sums = store::voucher_sums(**conn, caller.business_id, params);
    if (!sums) return std::unexpected(Error::database(sums.error()));
    summary.cash_in = sums->cash_in;
    summary.cash_out = sums->cash_out;
    summary.closing_cash = (summary.cash_in + summary.opening_cash) - summary.cash_out;
    return summary;
}

}  // namespace plivon::petty_cash
