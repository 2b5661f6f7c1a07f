/*
 * Carries out the purchase-order operations: listing, reading, creating, updating, submitting,
 * cancelling, paying and receiving. A write checks what it can from the request alone, then runs
 * its database steps in one transaction that ends by recording the order in the outbox, so the
 * change and its sync entry are kept or dropped together. Once that transaction is over, the full
 * detail is loaded over a separate connection and returned. Orders start as draft, can be edited
 * only in that state, and take receipts while submitted or partially received. The caller's
 * business id is passed to the order lookups, which keeps one business from reaching another's
 * orders.
 */
#include "areas/purchasing/service.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "access/claims.hpp"
#include "access/outlet_guards.hpp"
#include "areas/catalogue/service.hpp"
#include "areas/common/error.hpp"
#include "areas/common/outlet_refusal.hpp"
#include "areas/common/owner.hpp"
#include "areas/inventory/service.hpp"
#include "areas/purchasing/records.hpp"
#include "areas/purchasing/store.hpp"
#include "base/ids.hpp"
#include "base/money.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "time/business_time.hpp"

namespace plivon::purchasing {
namespace {

using common::Error;

constexpr std::string_view kPoNotFound = "PO not found";
// The detail read answers with this text, while the writes answer a missing order with
// kPoNotFound. Clients may see either, so the two are kept apart.
constexpr std::string_view kDetailNotFound = "Purchase Order not found";
constexpr std::string_view kOnlyDrafts = "Only draft purchase orders can be updated";
constexpr std::string_view kMustBeSubmitted = "PO must be submitted to receive";
constexpr std::string_view kLineNotFound = "Purchase order line not found";
constexpr std::string_view kPaymentEntity = outbox::Entity::kPurchaseOrderPayment;
// These two label the stock movements of a receipt: the first is the movement's type, the second
// says that its reference id is an order id.
constexpr std::string_view kReceiptType = "purchase_receipt";
constexpr std::string_view kOrderReference = "purchase_order";

// Turns a failed database result of any value type into the service's error. Call it only after
// the result has tested false, since it reads r.error() without checking.
template <typename T>
std::unexpected<Error> db_fail(const std::expected<T, db::DbError>& r) {
    return std::unexpected(Error::database(r.error()));
}

// A money figure no payment or order may pass either way: beyond it a value
// is a typing slip, and sums of such values stop being finite numbers.
bool within_money_bound(double value) { return std::abs(value) <= base::kMaxMoneyAmount; }

// All three figures are checked, as a subtotal within the bound can still pass it once tax is
// added. A NaN fails the comparison in within_money_bound and is refused as well, as is an
// infinite sum.
std::expected<void, Error> check_totals(const OrderTotals& t) {
    if (within_money_bound(t.subtotal) && within_money_bound(t.tax_amount) && within_money_bound(t.total_amount))
        return {};
    return std::unexpected(
        Error::invalid(fmt::format("A purchase order total cannot exceed {}", base::kMaxMoneyAmountText)));
}

// What an order's lines must be before their totals are worth computing:
// a bounded number, none asking for less than nothing or costing less than
// nothing (goods sent back are not an order line).
std::expected<void, Error> check_lines(const std::vector<CreatePOItemRequest>& lines) {
    if (lines.size() > kMaxLinesPerPurchaseOrder)
        return std::unexpected(
            Error::invalid(fmt::format("A purchase order can hold at most {} lines", kMaxLinesPerPurchaseOrder)));
    for (const CreatePOItemRequest& l : lines) {
        // Written as a negated >= so that NaN is refused too: NaN < 0 is false and would let it
        // through. Zero passes, both as a quantity and as a cost.
        if (!(l.quantity_ordered >= 0)) return std::unexpected(Error::invalid("A quantity ordered cannot be negative"));
        if (!(l.unit_cost >= 0)) return std::unexpected(Error::invalid("A unit cost cannot be negative"));
    }
    return {};
}

// Treats a missing outlet and an empty id alike as no outlet. The returned view points into the
// argument's string, so it must not be kept longer than that string lives; callers use it within
// the same expression.
std::optional<std::string_view> outlet_or_none(const std::optional<std::string>& outlet) {
    if (!outlet || outlet->empty()) return std::nullopt;
    return std::string_view(*outlet);
}

// A supplier or item of another business is refused; an id that names no
// row is kept as sent (a supplier not yet on this till, a line of an item
// the catalogue does not hold).
std::expected<void, Error> check_references(db::Connection& conn, std::string_view business_id,
                                            const std::optional<std::string>& supplier_id,
                                            const std::vector<CreatePOItemRequest>* lines) {
    // An empty supplier id counts as none and is not looked up. Of the possible owners only
    // Owner::other is refused, and it is reported as not found, so the reply does not reveal that
    // the id exists elsewhere.
    if (supplier_id && !supplier_id->empty()) {
        auto owner = store::supplier_owner(conn, *supplier_id, business_id);
        if (!owner) return db_fail(owner);
        if (*owner == common::Owner::other) return std::unexpected(Error::not_found("Supplier not found"));
    }
    // A null pointer means that the request leaves the lines alone, as an update without items
    // does. It differs from an empty list, which replaces the lines with none.
    if (lines == nullptr) return {};
    for (const CreatePOItemRequest& line : *lines) {
        if (!line.item_id || line.item_id->empty()) continue;
        auto owner = catalogue::item_owner(conn, *line.item_id, business_id);
        if (!owner) return db_fail(owner);
        if (*owner == common::Owner::other) return std::unexpected(Error::not_found("Item not found"));
    }
    return {};
}

// Writes the lines one by one under fresh ids and stops at the first failure, so it must run
// inside the caller's transaction or a partial set of lines would remain. A line without a tax
// rate is stored with 0.0, and one stamp serves as both created and updated time.
std::expected<void, Error> insert_lines(db::Connection& conn, std::string_view order_id,
                                        const std::vector<CreatePOItemRequest>& lines, const std::string& stamp) {
    for (const CreatePOItemRequest& l : lines) {
        PurchaseOrderItem row;
        row.id = base::new_uuid_v4();
        row.purchase_order_id = std::string(order_id);
        row.item_id = l.item_id;
        row.item_name = l.item_name;
        row.unit = l.unit;
        row.quantity_ordered = l.quantity_ordered;
        row.unit_cost = l.unit_cost;
        row.notes = l.notes;
        row.created_at = stamp;
        row.updated_at = stamp;
        row.tax_rate = l.tax_rate ? stored_tax_rate(*l.tax_rate) : 0.0;
        if (auto r = store::insert_line(conn, row); !r) return db_fail(r);
    }
    return {};
}

// Takes the connection of the open transaction, so that the sync entry is rolled back with the
// write it describes. Call it after the order's own changes, as the last step.
std::expected<void, Error> record_order(db::Connection& conn, std::string_view id) {
    if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kPurchaseOrder, id, outbox::Op::kUpsert); !r)
        return db_fail(r);
    return {};
}

// The detail after a write: the write is kept whatever the read meets.
std::expected<PurchaseOrderDetail, Error> detail_after_write(runtime::AppState& state, std::string_view id,
                                                             std::string_view business_id) {
    // This takes its own connection from the pool, so it belongs after the transaction has
    // returned: inside it, the call would hold a second connection and read from outside the
    // uncommitted changes. Load failures all go through db_fail here, without the not-found text
    // that get_purchase_order gives.
    auto detail = load_purchase_order_detail(*state.pool, id, business_id);
    if (!detail) return db_fail(detail);
    return std::move(*detail);
}

// Whole thousandths of a unit: quantities received in parts (0.7 then 0.2)
// reach what was ordered (0.9) even where binary sums fall a hair short.
double thousandths(double quantity) { return std::round(quantity * 1000.0); }

}  // namespace

// The counter is padded to at least four digits, not cut to four: date key 20240305 with counter 7
// gives PO-20240305-0007, and counter 12345 gives PO-20240305-12345.
std::string format_po_number(std::string_view date_key, std::int64_t counter) {
    return fmt::format("PO-{}-{:04d}", date_key, counter);
}

// Rounds a percentage to two decimals, halves away from zero: 17.456 is stored as 17.46.
double stored_tax_rate(double rate) { return std::round(rate * 100.0) / 100.0; }

// Sums in plain doubles without rounding, and splits the tax into two equal halves. Lines of 3 at
// 50 with 5 percent and 2 at 10 without a rate give a subtotal of 170, tax of 7.5, a total of
// 177.5 and 3.75 for each half. An empty list leaves the sums at zero. Nothing is validated here,
// so check_lines comes before and check_totals after.
OrderTotals totals_of(const std::vector<CreatePOItemRequest>& lines) {
    OrderTotals t;
    for (const CreatePOItemRequest& l : lines) {
        const double amount = l.quantity_ordered * l.unit_cost;
        t.subtotal += amount;
        if (l.tax_rate) t.tax_amount += amount * (*l.tax_rate / 100.0);
    }
    t.total_amount = t.subtotal + t.tax_amount;
    t.cgst_amount = t.tax_amount * 0.5;
    t.sgst_amount = t.tax_amount * 0.5;
    return t;
}

// Takes the orders by value and moves them into the result in the order they came. An order
// without a supplier id, or whose id is not in the map, is kept with an empty supplier.
std::vector<PurchaseOrderWithSupplier> attach_order_suppliers(
    std::vector<PurchaseOrder> orders, const std::unordered_map<std::string, OrderSupplier>& suppliers) {
    std::vector<PurchaseOrderWithSupplier> out;
    out.reserve(orders.size());
    for (PurchaseOrder& order : orders) {
        // From here on the order is read through entry, because the loop variable has been moved
        // from.
        PurchaseOrderWithSupplier entry{std::move(order), std::nullopt};
        if (entry.order.supplier_id) {
            // The supplier is copied, not moved, as several orders can name the same one.
            if (auto it = suppliers.find(*entry.order.supplier_id); it != suppliers.end()) entry.supplier = it->second;
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// Gathers the order, its lines, supplier, payments and receive history over one connection. Any
// failed read fails the whole load, so a caller does not get a detail with a part silently left
// out. An id with no order in this business comes back as row_not_found, which callers can tell
// from other database errors.
std::expected<PurchaseOrderDetail, db::DbError> load_purchase_order_detail(db::DbPool& pool, std::string_view id,
                                                                           std::string_view business_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    // This lookup comes first because it ties the order to the business: store::lines below is
    // given the order id alone, so it must not run for an order that this check has not found.
    auto order = store::order(**conn, id, business_id);
    if (!order) return std::unexpected(std::move(order.error()));
    if (!*order) return std::unexpected(db::DbError::row_not_found());

    PurchaseOrderDetail detail;
    // The cast assigns just the PurchaseOrder part of the detail; the lines, supplier, payments
    // and history are filled in by the reads that follow.
    static_cast<PurchaseOrder&>(detail) = std::move(**order);
    auto lines = store::lines(**conn, id);
    if (!lines) return std::unexpected(std::move(lines.error()));
    detail.items = std::move(*lines);
    if (detail.supplier_id) {
        auto supplier = store::supplier(**conn, *detail.supplier_id, business_id);
        if (!supplier) return std::unexpected(std::move(supplier.error()));
        detail.supplier = std::move(*supplier);
    }
    auto payments = store::payments(**conn, id, business_id);
    if (!payments) return std::unexpected(std::move(payments.error()));
    detail.payments = std::move(*payments);
    auto history = store::receive_history(**conn, id, business_id);
    if (!history) return std::unexpected(std::move(history.error()));
    detail.receive_history = std::move(*history);
    return detail;
}

// Works in two modes. Without a page, the query gets no limit, a limit sent by the client is
// ignored, and the sums are not read. With a page, one slice of orders is returned along with the
// count and the money sums of the whole filtered list.
std::expected<PurchaseOrderList, Error> list_purchase_orders(runtime::AppState& state, const access::Claims& caller,
                                                             const PurchaseOrderListParams& params) {
    constexpr std::int64_t kDefaultLimit = 50;
    constexpr std::int64_t kMaxLimit = 200;
    // Only the exact text "true" switches this on; "1", "TRUE" or a missing value leave it off.
    const bool due_only = params.due_only == "true";

    PurchaseOrderList list;
    std::optional<std::int64_t> limit;
    std::int64_t offset = 0;
    if (params.page) {
        list.paged = true;
        // A page of zero or below is read as page 1, which also keeps the offset from going
        // negative.
        list.page = std::max<std::int64_t>(*params.page, 1);
        // A limit outside 1 to 200 falls back to the default and is not clamped: 500 gives 50, not
        // 200. The result is at least 1, which the division below relies on.
        list.limit = params.limit && *params.limit >= 1 && *params.limit <= kMaxLimit ? *params.limit : kDefaultLimit;
        limit = list.limit;
        // A page beyond every row skips them all; the skip never overflows.
        const std::int64_t before = list.page - 1;
        // Dividing first tells whether the product would fit before it is computed. Page 3 with a
        // limit of 20 has 2 pages before it and skips 40 rows; a product too large for the type
        // becomes the largest offset instead.
        offset = before > std::numeric_limits<std::int64_t>::max() / list.limit
                     ? std::numeric_limits<std::int64_t>::max()
                     : before * list.limit;
    }

    auto conn = state.pool->acquire();
    if (!conn) return db_fail(conn);
    auto orders = store::list_orders(**conn, caller.business_id, params, due_only, limit, offset);
    if (!orders) return db_fail(orders);
    // Suppliers are read once and matched by id.
    auto suppliers = store::suppliers_of(**conn, caller.business_id);
    if (!suppliers) return db_fail(suppliers);
    std::unordered_map<std::string, OrderSupplier> by_id;
    by_id.reserve(suppliers->size());
    for (OrderSupplier& s : *suppliers) {
        // The id is copied out before the supplier is moved into the map, since the key must not
        // be taken from a string that may already have been emptied.
        std::string key = s.id;
        by_id.insert_or_assign(std::move(key), std::move(s));
    }
    list.data = attach_order_suppliers(std::move(*orders), by_id);
    if (!list.paged) return list;

    // Receives the same filters as the list query but no limit or offset, so the figures describe
    // the filtered list and not the page shown.
    auto sums = store::list_sums(**conn, caller.business_id, params, due_only);
    if (!sums) return db_fail(sums);
    list.total = sums->total;
    // The sums come in hundredths and are divided by 100.0 for the reply: 12345 becomes 123.45.
    list.totals.total_amount = sums->total_paise / 100.0;
    list.totals.paid_amount = sums->paid_paise / 100.0;
    list.totals.due_amount = sums->due_paise / 100.0;
    return list;
}

// Only row_not_found becomes the not-found reply; a failed connection or query stays a database
// error, so an outage does not look like a missing order.
std::expected<PurchaseOrderDetail, Error> get_purchase_order(runtime::AppState& state, const access::Claims& caller,
                                                             std::string_view id) {
    auto detail = load_purchase_order_detail(*state.pool, id, caller.business_id);
    if (detail) return std::move(*detail);
    if (detail.error().kind == db::DbErrorKind::row_not_found)
        return std::unexpected(Error::not_found(kDetailNotFound));
    return db_fail(detail);
}

// Goes from the cheapest checks to the costliest: lines and totals first, then the outlet, then
// the references in the database, and last the transaction that takes a number. A request refused
// early therefore uses up no counter.
std::expected<PurchaseOrderDetail, Error> create_purchase_order(runtime::AppState& state, const access::Claims& caller,
                                                                const CreatePurchaseOrderRequest& request) {
    if (auto ok = check_lines(request.items); !ok) return std::unexpected(ok.error());
    const OrderTotals totals = totals_of(request.items);
    if (auto ok = check_totals(totals); !ok) return std::unexpected(ok.error());

    auto resolved = access::check_requested_outlet_pair(state, request.outlet_id, caller.outlet_id);
    if (!resolved) return std::unexpected(common::outlet_refusal(resolved.error()));
    // No outlet is held as an empty string from here on and is stored that way in the order.
    // Readers of outlet_id go through outlet_or_none, which takes empty as none.
    const std::string outlet = resolved->value_or("");
    // The clock is read once, so the number's date key, the order date and the time stamps come
    // from the same instant even if the work crosses midnight.
    const base::SystemTime now = state.clock.now();

    // The inner block hands the connection back before the transaction asks the pool for its own.
    // Without it one create would hold two connections at a time.
    std::string date_key;
    {
        auto conn = state.pool->acquire();
        if (!conn) return db_fail(conn);
        // An outlet sent in the body must be one of the caller's business.
        if (request.outlet_id && !request.outlet_id->empty()) {
            auto ours = access::is_business_outlet(**conn, outlet, caller.business_id);
            if (!ours) return db_fail(ours);
            if (!*ours) return std::unexpected(Error::invalid(access::kUnknownOutletText));
        }
        if (auto ok = check_references(**conn, caller.business_id, request.supplier_id, &request.items); !ok)
            return std::unexpected(ok.error());
        // The string becomes a temporary optional that lives until this statement ends, long
        // enough for the view passed to the call.
        auto date = time::current_business_date(**conn, outlet_or_none(outlet), caller.business_id, now);
        if (!date) return db_fail(date);
        date_key = *date;
        // The number carries the date without dashes: 2024-03-05 becomes 20240305. The daily
        // counter is looked up by the same stripped key, so both have to keep this form.
        std::erase(date_key, '-');
    }

    PurchaseOrder order;
    order.id = base::new_uuid_v4();
    order.business_id = caller.business_id;
    order.outlet_id = outlet;
    order.supplier_id = request.supplier_id;
    order.status = std::string(kDraft);
    order.order_date = base::format_date(now);
    order.expected_delivery_date = request.expected_delivery_date;
    order.notes = request.notes;
    order.subtotal = totals.subtotal;
    order.tax_amount = totals.tax_amount;
    order.total_amount = totals.total_amount;
    order.cgst_amount = totals.cgst_amount;
    order.sgst_amount = totals.sgst_amount;
    order.created_at = base::format_sqlite_datetime(now);
    order.updated_at = order.created_at;

    // The counter is the first write: creates of one business and day take
    // consecutive numbers, and a failed create gives its number back.
    auto written = db::run_in_transaction(
        *state.pool, Error::database, [&](db::Connection& conn) -> std::expected<void, Error> {
            auto counter = store::next_daily_counter(conn, caller.business_id, date_key);
            if (!counter) return db_fail(counter);
            // The number is filled in here because the counter is known only inside the
            // transaction. It has to be set before insert_order writes the row.
            order.po_number = format_po_number(date_key, *counter);
            if (auto r = store::insert_order(conn, order); !r) return db_fail(r);
            if (auto r = insert_lines(conn, order.id, request.items, order.created_at); !r) return r;
            return record_order(conn, order.id);
        });
    if (!written) return std::unexpected(std::move(written.error()));
    return detail_after_write(state, order.id, caller.business_id);
}

// The lines are replaced as a whole or left alone. Without items in the request, the stored lines
// and totals stay as they are; with an empty list, the lines are deleted and the totals become
// zero.
std::expected<PurchaseOrderDetail, Error> update_purchase_order(runtime::AppState& state, const access::Claims& caller,
                                                                std::string_view id,
                                                                const UpdatePurchaseOrderRequest& request) {
    // Holds a value exactly when the request has items, which is what allows the unchecked *totals
    // further down.
    std::optional<OrderTotals> totals;
    if (request.items) {
        if (auto ok = check_lines(*request.items); !ok) return std::unexpected(ok.error());
        totals = totals_of(*request.items);
        if (auto ok = check_totals(*totals); !ok) return std::unexpected(ok.error());
    }
    const base::SystemTime now = state.clock.now();
    const std::string stamp = base::format_rfc3339_millis(now);
    const std::string created = base::format_sqlite_datetime(now);

    auto written = db::run_in_transaction(
        *state.pool, Error::database, [&](db::Connection& conn) -> std::expected<void, Error> {
            // The status is read in the same transaction that writes, so the draft check and the
            // change belong together. An order that has left draft is refused before anything is
            // altered.
            auto order = store::order(conn, id, caller.business_id);
            if (!order) return db_fail(order);
            if (!*order) return std::unexpected(Error::not_found(kPoNotFound));
            if ((*order)->status != kDraft) return std::unexpected(Error::invalid(kOnlyDrafts));
            const auto* lines = request.items ? &*request.items : nullptr;
            if (auto ok = check_references(conn, caller.business_id, request.supplier_id, lines); !ok) return ok;

            auto changed = store::update_header(conn, id, caller.business_id, request.supplier_id,
                                                request.expected_delivery_date, request.notes, stamp);
            if (!changed) return db_fail(changed);
            if (request.items) {
                // The old lines go before the new ones are added, so the lines get new ids on each
                // such update, even those whose content is the same. An id read earlier no longer
                // names a line afterwards.
                if (auto r = store::delete_lines(conn, id); !r) return db_fail(r);
                if (auto r = insert_lines(conn, id, *request.items, created); !r) return r;
                if (auto r = store::set_totals(conn, id, *totals); !r) return db_fail(r);
            }
            return record_order(conn, id);
        });
    if (!written) return std::unexpected(std::move(written.error()));
    return detail_after_write(state, id, caller.business_id);
}

std::expected<PurchaseOrderDetail, Error> submit_purchase_order(runtime::AppState& state, const access::Claims& caller,
                                                                std::string_view id) {
    const std::string stamp = base::format_rfc3339_millis(state.clock.now());
    auto written = db::run_in_transaction(
        *state.pool, Error::database, [&](db::Connection& conn) -> std::expected<void, Error> {
            auto order = store::order(conn, id, caller.business_id);
            if (!order) return db_fail(order);
            if (!*order) return std::unexpected(Error::not_found(kPoNotFound));
            // Runs before the draft test, which sits in submit_draft, and refuses the whole submit
            // if it finds anything. The entries found are joined into the message: Rice and Oil
            // read as "Lines without a cost: Rice, Oil."
            auto blocking = store::uncosted_stock_lines(conn, id, caller.business_id);
            if (!blocking) return db_fail(blocking);
            if (!blocking->empty())
                return std::unexpected(Error::invalid(
                    fmt::format("Lines without a cost: {}. Enter the cost of each stock item before submitting.",
                                fmt::join(*blocking, ", "))));
            // An order that is no longer a draft stays as it is.
            if (auto r = store::submit_draft(conn, id, caller.business_id, stamp); !r) return db_fail(r);
            return record_order(conn, id);
        });
    if (!written) return std::unexpected(std::move(written.error()));
    return detail_after_write(state, id, caller.business_id);
}

// Needs no lookup beforehand: the number of changed rows tells whether there was an order to
// cancel. With zero rows it returns an error before record_order, so no sync entry is left for an
// order that did not change.
std::expected<PurchaseOrderDetail, Error> cancel_purchase_order(runtime::AppState& state, const access::Claims& caller,
                                                                std::string_view id) {
    const std::string stamp = base::format_rfc3339_millis(state.clock.now());
    auto written = db::run_in_transaction(*state.pool, Error::database,
                                          [&](db::Connection& conn) -> std::expected<void, Error> {
                                              auto changed = store::cancel(conn, id, caller.business_id, stamp);
                                              if (!changed) return db_fail(changed);
                                              if (*changed == 0) return std::unexpected(Error::not_found(kPoNotFound));
                                              return record_order(conn, id);
                                          });
    if (!written) return std::unexpected(std::move(written.error()));
    return detail_after_write(state, id, caller.business_id);
}

std::expected<PaymentReply, Error> add_purchase_order_payment(runtime::AppState& state, const access::Claims& caller,
                                                              std::string_view id, const POPaymentRequest& request) {
    // This check comes first, so an amount far below zero gets the message about the bound and a
    // small negative one gets the next message. NaN fails here too. An amount of zero passes both.
    if (!within_money_bound(request.amount))
        return std::unexpected(
            Error::invalid(fmt::format("Amount cannot exceed {} either way", base::kMaxMoneyAmountText)));
    // Money the supplier gives back is not a payment made.
    if (!(request.amount >= 0)) return std::unexpected(Error::invalid("Amount cannot be negative"));
    const base::SystemTime now = state.clock.now();
    PurchaseOrderPayment payment;
    payment.id = base::new_uuid_v4();
    payment.purchase_order_id = std::string(id);
    payment.business_id = caller.business_id;
    payment.amount = request.amount;
    payment.payment_method = request.payment_method;
    payment.reference_number = request.reference_number;
    payment.notes = request.notes;
    payment.created_at = base::format_rfc3339_offset(now);
    const std::string stamp = base::format_rfc3339_millis(now);

    auto written = db::run_in_transaction(
        *state.pool, Error::database, [&](db::Connection& conn) -> std::expected<void, Error> {
            auto outlet = store::order_outlet(conn, id, caller.business_id);
            if (!outlet) return db_fail(outlet);
            if (!*outlet) return std::unexpected(Error::not_found(kPoNotFound));
            // A date sent by the client is stored as given. Otherwise the current business date
            // for the order's outlet is used, not for the outlet of the caller who enters the
            // payment.
            if (request.payment_date) {
                payment.payment_date = *request.payment_date;
            } else {
                auto date = time::current_business_date(conn, outlet_or_none(**outlet), caller.business_id, now);
                if (!date) return db_fail(date);
                payment.payment_date = std::move(*date);
            }
            // The payment row and the order's paid figure change in one transaction. If either
            // step fails, neither is kept, so the figure cannot drift from the payments behind it.
            if (auto r = store::insert_payment(conn, payment); !r) return db_fail(r);
            if (auto r = store::add_paid(conn, id, payment.amount, stamp); !r) return db_fail(r);
            // Two sync entries are needed, one for the payment and one for the order, since both
            // rows have changed.
            if (auto r = outbox::record_sync_operation(conn, kPaymentEntity, payment.id, outbox::Op::kUpsert); !r)
                return db_fail(r);
            return record_order(conn, id);
        });
    if (!written) return std::unexpected(std::move(written.error()));

    // Recorded from here on, whatever the reads meet.
    PaymentReply reply;
    {
        // The block gives this connection back before detail_after_write takes another one from
        // the pool.
        auto conn = state.pool->acquire();
        if (!conn) return db_fail(conn);
        auto stored = store::payment(**conn, payment.id);
        if (!stored) return db_fail(stored);
        // The row was inserted a moment ago, so its absence is reported as a database error and
        // not as an unknown order.
        if (!*stored) return std::unexpected(Error::database(db::DbError::row_not_found()));
        reply.payment = std::move(**stored);
    }
    auto detail = detail_after_write(state, id, caller.business_id);
    if (!detail) return std::unexpected(std::move(detail.error()));
    reply.purchase_order = std::move(*detail);
    return reply;
}

// Books delivered goods against the order's lines, adds them to stock and works out the new
// status. The entries are checked and the outlet guard passed before the transaction starts; from
// there any failure undoes the line quantities, stock movements and status together.
std::expected<PurchaseOrderDetail, Error> receive_purchase_order(runtime::AppState& state, const access::Claims& caller,
                                                                 std::string_view id, const ReceivePORequest& request) {
    if (request.items.size() > kMaxEntriesPerReceipt)
        return std::unexpected(
            Error::invalid(fmt::format("A receipt can hold at most {} entries", kMaxEntriesPerReceipt)));
    for (const ReceivePOItemRequest& entry : request.items) {
        // NaN is already refused by this comparison. A quantity of zero is accepted by both
        // checks.
        if (!within_money_bound(entry.quantity_received))
            return std::unexpected(Error::invalid(
                fmt::format("A quantity received cannot exceed {} either way", base::kMaxMoneyAmountText)));
        // Goods sent back are a return, not a receipt of less than nothing.
        if (!(entry.quantity_received >= 0))
            return std::unexpected(Error::invalid("A quantity received cannot be negative"));
    }

    // A paired terminal receives only its own outlet's orders.
    std::optional<std::string> guarded_outlet;
    {
        auto conn = state.pool->acquire();
        if (!conn) return db_fail(conn);
        auto outlet = store::order_outlet(**conn, id, caller.business_id);
        if (!outlet) return db_fail(outlet);
        // An order that is not found is not reported here: the outlet stays empty, and the
        // transaction makes its own lookup and gives the not-found reply.
        if (*outlet) guarded_outlet = **outlet;
    }
    if (auto ok = access::ensure_own_outlet_if_given(state, outlet_or_none(guarded_outlet)); !ok)
        return std::unexpected(common::outlet_refusal(ok.error()));

    const base::SystemTime now = state.clock.now();
    // Both texts come from the same instant in two formats: stamp marks the updated rows and the
    // stock level, booked_at the creation time of the movement.
    const std::string stamp = base::format_rfc3339_millis(now);
    const std::string booked_at = base::format_sqlite_datetime(now);

    auto written = db::run_in_transaction(
        *state.pool, Error::database, [&](db::Connection& conn) -> std::expected<void, Error> {
            auto found = store::order(conn, id, caller.business_id);
            if (!found) return db_fail(found);
            if (!*found) return std::unexpected(Error::not_found(kPoNotFound));
            // A reference into found, so found has to stay alive and unmoved for the rest of the
            // lambda. It shows the order as it was before this receipt.
            const PurchaseOrder& order = **found;
            // Read inside the transaction, so two tills receiving at once
            // see each other's receipts: a received order takes no more.
            if (order.status != kSubmitted && order.status != kPartiallyReceived)
                return std::unexpected(Error::invalid(kMustBeSubmitted));

            std::string delivery_date;
            if (request.delivery_date) {
                delivery_date = *request.delivery_date;
            } else {
                auto date = time::current_business_date(conn, outlet_or_none(order.outlet_id), caller.business_id, now);
                if (!date) return db_fail(date);
                delivery_date = std::move(*date);
            }
            // Goods of an order without an outlet go to the caller's outlet.
            const std::string outlet = outlet_or_none(order.outlet_id) ? *order.outlet_id
                                                                       : caller.outlet_id.value_or("");

            for (const ReceivePOItemRequest& entry : request.items) {
                // The line is looked up by its own id together with the order's, so an entry
                // cannot book goods on a line of a different order.
                auto line = store::line(conn, entry.purchase_order_item_id, id);
                if (!line) return db_fail(line);
                // A line of another order, or of none: the whole receipt is
                // refused and its earlier entries rolled back.
                if (!*line) return std::unexpected(Error::not_found(kLineNotFound));
                // Passes the quantity of this delivery, not a new total: for a line of 10 that
                // already has 6, the client sends 4.
                if (auto r = store::add_received(conn, (*line)->id, entry.quantity_received, stamp); !r)
                    return db_fail(r);
                if (!(*line)->item_id) continue;  // a free-text line moves no stock
                // The item, unit and cost come from the stored order line and not from the
                // request, so stock is booked at the cost that was ordered. LevelWrite::add makes
                // the quantity a change to the level, and the reference leads from the movement
                // back to the order.
                inventory::StockMovement movement{
                    .business_id = caller.business_id,
                    .outlet_id = outlet,
                    .item_id = (*line)->item_id,
                    .item_name = (*line)->item_name,
                    .type = kReceiptType,
                    .reference_id = std::string(id),
                    .reference_type = std::string(kOrderReference),
                    .change = entry.quantity_received,
                    .stated = inventory::StatedLevel::read,
                    .unit = (*line)->unit,
                    .unit_cost = (*line)->unit_cost,
                    .created_at = booked_at,
                    .level = inventory::LevelWrite::add,
                    .level_updated_at = stamp,
                    .records = inventory::StockRecords::movement,
                };
                if (auto moved = inventory::move_stock(conn, movement); !moved) return db_fail(moved);
            }

            // The lines are read again after the entries were booked, on the same connection, so
            // the sums include this receipt as well as earlier ones.
            auto lines = store::lines(conn, id);
            if (!lines) return db_fail(lines);
            double ordered = 0;
            double received = 0;
            for (const PurchaseOrderItem& l : *lines) {
                ordered += l.quantity_ordered;
                received += l.quantity_received;
            }
            // Compares the sums over the whole order, not line by line. Lines of 10 and 5 make
            // 15000 thousandths; with 10 and 4.5 received the sum is 14500 and the order stays
            // partial, and a further 0.5 completes it. The first two conditions keep an order with
            // no lines, or with nothing ordered, from counting as complete, as zero would
            // otherwise equal zero.
            const bool complete = !lines->empty() && thousandths(ordered) > 0 &&
                                  thousandths(received) >= thousandths(ordered);
            // The delivery date is passed on only with the receipt that completes the order; a
            // partial one passes none.
            auto r = complete ? store::set_received_status(conn, id, kReceived, delivery_date, stamp)
                              : store::set_received_status(conn, id, kPartiallyReceived, std::nullopt, stamp);
            if (!r) return db_fail(r);
            return record_order(conn, id);
        });
    if (!written) return std::unexpected(std::move(written.error()));
    return detail_after_write(state, id, caller.business_id);
}

}  // namespace plivon::purchasing
