// Bill creation: one or more orders become one unpaid, numbered bill on the
// business day of its orders, in one write transaction.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <vector>

#include "access/claims.hpp"
#include "areas/bills/records.hpp"
#include "areas/bills/service.hpp"
#include "areas/bills/store.hpp"
#include "areas/business_day/service.hpp"
#include "areas/common/error.hpp"
#include "areas/orders/service.hpp"
#include "base/ids.hpp"
#include "base/money.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "time/business_time.hpp"

namespace plivon::bills {
namespace {

using common::Error;
using outbox::Entity;
using outbox::Op;

// Running totals over a bill's orders, kept unrounded so that rounding happens once, on the sums.
// The outlet and the date stay empty until a first order is read, so the list of orders must not
// be empty.
struct Sums {
    double subtotal = 0;
    double discount = 0;
    double tax = 0;
    double cgst = 0;
    double sgst = 0;
    std::string outlet_id;
    std::string business_date;
    std::optional<std::string> table_id;
};

// The orders' figures summed in request order; the last order gives the
// outlet and the business date, the first one with a table gives the table.
std::expected<Sums, Error> sum_orders(db::Connection& conn, const std::vector<std::string>& ids,
                                      std::string_view business_id) {
    Sums sums;
    for (const std::string& id : ids) {
        auto row = store::order_for_bill(conn, id, business_id);
        if (!row) return std::unexpected(Error::database(row.error()));
        // An id without a row for this business ends the whole bill; no order is skipped.
        if (!*row) return std::unexpected(Error::database(db::DbError::row_not_found()));
        // An order on a standing bill would be sold twice.
        if ((*row)->live_bill_id) return std::unexpected(Error::conflict("Order already billed"));
        sums.subtotal += (*row)->subtotal;
        sums.discount += (*row)->discount_amount;
        sums.tax += (*row)->total_tax_amount;
        sums.cgst += (*row)->cgst_amount;
        sums.sgst += (*row)->sgst_amount;
        sums.outlet_id = std::move((*row)->outlet_id);
        sums.business_date = std::move((*row)->business_date);
        // Later orders do not replace a table already found, unlike the outlet and the date above,
        // which each order overwrites.
        if (!sums.table_id) sums.table_id = std::move((*row)->table_id);
    }
    return sums;
}

}  // namespace

// Checks the list of orders first, then does all reads and writes that decide the bill inside one
// transaction, and reads the reply after it. Any error returned from the lambda ends the work
// before the bill's id is handed out.
std::expected<Bill, Error> create_bill(runtime::AppState& state, const access::Claims& caller,
                                       const CreateBillRequest& request) {
    // An empty list would leave the sums without an outlet or a business date, which the number
    // and the session below depend on.
    if (request.order_ids.empty())
        return std::unexpected(Error::invalid("At least one order is required to create a bill"));
    // The same order twice would count its money twice.
    if (std::set<std::string>(request.order_ids.begin(), request.order_ids.end()).size() != request.order_ids.size())
        return std::unexpected(Error::invalid("An order is listed more than once"));
    // Taken from the caller's claims, not from the request, so the lookups below stay within the
    // caller's own business.
    const std::string& business_id = caller.business_id;
    // One text serves twice: it selects the orders whose active lines are counted, and it is
    // stored on the bill in request order.
    const std::string order_ids_json = nlohmann::json(request.order_ids).dump();

    // Handed to the writer as a whole, so that the thread holding the
    // connection runs it in turn instead of passing the connection here.
    auto written = db::run_in_transaction(
        *state.pool, [](const db::DbError& e) { return Error::database(e); },
        [&](db::Connection& conn) -> std::expected<std::string, Error> {
            auto active = store::active_line_count(conn, order_ids_json, business_id);
            if (!active) return std::unexpected(Error::database(active.error()));
            // The count covers the whole list, so an order with no active items can still be
            // billed beside one that has some.
            if (*active == 0)
                return std::unexpected(Error::invalid("Cannot create a bill for orders with no active items"));

            // Read on the transaction's own connection, so no other writer can bill one of these
            // orders between this check and the marking below.
            auto sums = sum_orders(conn, request.order_ids, business_id);
            if (!sums) return std::unexpected(std::move(sums.error()));
            // Rounded after summing: two orders of 1.004 give 2.008 and so 2.01, where rounding
            // each first would give 2.00.
            const double cgst = base::round_cents(sums->cgst);
            const double sgst = base::round_cents(sums->sgst);
            double total = sums->subtotal - sums->discount + sums->tax;
            double round_off = 0;
            // Without a unit above zero the total stays as computed and round_off stays 0.
            if (auto unit = store::round_off_unit(conn, business_id); unit && *unit > 0) {
                const double rounded = base::round_to_unit(total, *unit);
                // Signed, so that the unrounded total plus round_off gives the stored total: 200 -
                // 10 + 9.30 is 199.30, and if that rounds to 199, round_off is -0.30.
                round_off = rounded - total;
                total = rounded;
            }

            std::string bill_id = base::new_uuid_v4();
            // Read once, so the bill number, the creation time and the till's business day all
            // rest on the same instant, even around a change of day.
            const SystemTime now = state.clock.now();
            const std::string created_at = base::format_rfc3339_offset(now);

            // Minted on the same connection as the insert, so the number and the bill that carries
            // it are committed together. It takes the business date of the orders, which may
            // differ from the day of `now`.
            auto number = mint_bill_number(conn, business_id, sums->outlet_id, sums->business_date, now);
            if (!number) return std::unexpected(Error::database(number.error()));

            // A table named in the request wins over the one found on the orders; with neither,
            // the bill has no table.
            const std::optional<std::string> table_id = request.table_id ? request.table_id : sums->table_id;
            std::optional<std::string> table_display;
            if (table_id) {
                auto shown = store::table_number(conn, *table_id, business_id);
                if (!shown) return std::unexpected(Error::database(shown.error()));
                // A table the caller named must be one of the business's tables.
                if (!*shown && request.table_id) return std::unexpected(Error::invalid("Table not found"));
                // If a table that came from an order is no longer found, the bill keeps its id and
                // goes on with an empty display text.
                table_display = std::move(*shown);
            }

            // Looked up by the bill's own business date, so orders of an earlier day join that
            // day's session if there is one.
            auto session = business_day::find_session_for_day(conn, business_id, sums->outlet_id, sums->business_date);
            if (!session) return std::unexpected(Error::database(session.error()));
            std::optional<std::string> session_id = std::move(*session);
            if (!session_id) {
                // No session for the bill's day: the till's own day (at the bill's
                // instant) is found or opened, and it becomes the bill's only when it
                // is the same day.
                auto day = time::read_business_day(conn, sums->outlet_id, business_id, now);
                if (!day) return std::unexpected(Error::database(day.error()));
                auto today = business_day::ensure_open_session(conn, caller.sub, business_id, sums->outlet_id, *day);
                if (!today) return std::unexpected(Error::database(today.error()));
                // For orders of the 4th billed while the till is on the 5th, the session of the
                // 5th is found or opened but not used, and the bill is stored without a session.
                if (today->business_date == sums->business_date) session_id = std::move(today->session_id);
            }

            // Subtotal, discount and total tax are stored as summed; cgst and sgst are the values
            // rounded above, and the total already includes round_off.
            if (auto r = store::insert_bill(conn, {.id = bill_id,
                                                   .business_id = business_id,
                                                   .outlet_id = sums->outlet_id,
                                                   .table_id = table_id,
                                                   .table_display = table_display,
                                                   .bill_number = *number,
                                                   .subtotal = sums->subtotal,
                                                   .discount_amount = sums->discount,
                                                   .total_tax_amount = sums->tax,
                                                   .cgst_amount = cgst,
                                                   .sgst_amount = sgst,
                                                   .total_amount = total,
                                                   .round_off_amount = round_off,
                                                   .business_date = sums->business_date,
                                                   .session_id = session_id,
                                                   .order_ids_json = order_ids_json,
                                                   .created_at = created_at,
                                                   .created_by = caller.sub});
                !r)
                return std::unexpected(Error::database(r.error()));

            // Comes after the insert, so the orders refer to a bill that exists, and uses the
            // bill's creation time.
            if (auto r = orders::mark_orders_billed(conn, request.order_ids, bill_id, business_id, created_at); !r)
                return std::unexpected(Error::database(r.error()));
            // Recorded in the same transaction, so a bill is not committed without its sync entry,
            // nor an entry without its bill.
            if (auto r = outbox::record_sync_operation(conn, Entity::kBill, bill_id, Op::kUpsert); !r)
                return std::unexpected(Error::database(r.error()));
            return bill_id;
        });
    if (!written) return std::unexpected(std::move(written.error()));

    // Reads the bill back through the pool once the transaction is over. A failure here reports an
    // error although the bill already exists, so repeating the request would then meet orders that
    // are already billed.
    return store::bill_reply(*state.pool, *written, business_id);
}

}  // namespace plivon::bills
