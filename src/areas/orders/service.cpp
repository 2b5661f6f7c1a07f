/*
 * Carries out the order operations: creating orders, adding and changing lines, discounts,
 * voiding, header changes and reads. A typical write checks the request, looks up what it names,
 * then changes rows, recalculates the totals and records outbox rows in one transaction, and
 * reloads the order on a fresh connection for the answer. Lines hold their own rounded totals, and
 * the order's figures are derived from them by compute_totals, so a change to a line or a discount
 * has to be followed by recalculate_order_totals before the commit. Functions taking a connection
 * work inside the caller's transaction, while those taking the state manage their own.
 */
#include "areas/orders/service.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "access/claims.hpp"
#include "access/outlet_guards.hpp"
#include "areas/availability/service.hpp"
#include "areas/business_day/service.hpp"
#include "areas/catalogue/service.hpp"
#include "areas/common/error.hpp"
#include "areas/common/outlet_refusal.hpp"
#include "areas/common/owner.hpp"
#include "areas/customers/service.hpp"
#include "areas/orders/records.hpp"
#include "areas/orders/store.hpp"
#include "areas/tables/service.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/money.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "json/writer.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "runtime/hooks.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/live_events.hpp"
#include "time/business_time.hpp"
#include "time/clock_check.hpp"
#include "time/clock_guard.hpp"

namespace plivon::orders {
namespace {

constexpr std::string_view kOrdersServiceTarget = "plivon_server_lib::server::handlers::orders";
constexpr std::string_view kOrderNotFound = "Order not found";
constexpr std::string_view kOrderIdTaken = "Order id already in use";

// Shared by the check of a single request and the check under the write lock in add_order_items,
// so both refuse with the same words.
common::Error too_many_lines() {
    return common::Error::invalid(fmt::format("An order can hold at most {} lines", kMaxLinesPerOrder));
}

// A line's total, before rounding, within the payment ceiling (which also
// keeps it finite).
std::expected<void, common::Error> check_line_total(double total) {
    // Written as what passes, not as what fails: a total that is not a number compares false here
    // and falls through to the refusal, as infinity does.
    if (round2(total) <= base::kMaxMoneyAmount) return {};
    return std::unexpected(
        common::Error::invalid(fmt::format("Line total cannot exceed {}", base::kMaxMoneyAmountText)));
}

// Lines must carry a quantity above zero and prices of zero or more (money
// taken off goes through a discount, which has its own permission, and money
// given back through a credit note), and a line's total must stay within what
// a payment can take, so the bill can always be paid.
std::expected<void, common::Error> check_lines(const std::vector<CreateOrderItemRequest>& items) {
    // Bounds the request alone. Lines the order already holds are counted in add_order_items.
    if (items.size() > kMaxLinesPerOrder) return std::unexpected(too_many_lines());
    for (const auto& item : items) {
        // The negated comparison also catches a quantity that is not a number, which a plain test
        // for zero or less would let through. The price checks below work the same way.
        if (!(item.quantity > 0)) return std::unexpected(common::Error::invalid("Quantity must be greater than 0"));
        if (!(item.unit_price >= 0)) return std::unexpected(common::Error::invalid("Unit price cannot be negative"));
        double addons = 0;
        if (item.addons) {
            for (const auto& a : *item.addons) {
                if (!(a.price >= 0)) return std::unexpected(common::Error::invalid("Add-on price cannot be negative"));
                addons += a.price;
            }
        }
        // Uses the same sum as write_round, with the add-ons counted once per line: 3 at 40 with
        // an add-on of 5 is 125, not 135. If the two formulas drift apart, a line could pass here
        // and be stored with another total.
        if (auto ok = check_line_total(item.quantity * item.unit_price + addons); !ok) return ok;
    }
    return {};
}

// No row an order names may be another business's; such an id is refused
// before anything of the request is written. An id that names nothing is
// refused too where the row must exist (the outlet and the table, which the
// database refers to), and elsewhere kept as sent, as it always was: a line
// of an item this server does not know is sold untaxed.
std::expected<void, common::Error> refuse(const std::expected<common::Owner, db::DbError>& owner,
                                          std::string_view refusal, bool must_exist) {
    // A failed lookup is a database error and not a refusal. Another business's row gets the same
    // not-found answer as a missing one, so the reply does not tell that the id exists elsewhere.
    if (!owner) return std::unexpected(common::Error::database(owner.error()));
    if (*owner == common::Owner::other || (must_exist && *owner == common::Owner::none))
        return std::unexpected(common::Error::not_found(refusal));
    return {};
}

// An empty string counts as no id, so a field sent empty is not looked up.
bool names_a_row(const std::optional<std::string>& id) { return id && !id->empty(); }

std::expected<void, common::Error> check_line_references(db::Connection& conn, std::string_view business_id,
                                                         const std::vector<CreateOrderItemRequest>& items) {
    // Stops at the first id that is refused. The lookups pass false for must_exist, so an unknown
    // id goes through and just one held by another business ends the request.
    for (const CreateOrderItemRequest& item : items) {
        if (names_a_row(item.item_id)) {
            if (auto r = refuse(catalogue::item_owner(conn, *item.item_id, business_id), "Item not found", false); !r)
                return r;
        }
        if (names_a_row(item.variant_id)) {
            if (auto r = refuse(catalogue::variant_owner(conn, *item.variant_id, business_id), "Variant not found",
                                false);
                !r)
                return r;
        }
        // Skips to the next line, which is right here because the add-ons are the last thing
        // checked.
        if (!item.addons) continue;
        for (const CreateOrderAddonRequest& addon : *item.addons) {
            if (!names_a_row(addon.addon_id)) continue;
            if (auto r = refuse(catalogue::addon_owner(conn, *addon.addon_id, business_id), "Add-on not found", false);
                !r)
                return r;
        }
    }
    return {};
}

// The outlet, table and customer an order is given. A table id is checked
// even when empty: no table has it.
std::expected<void, common::Error> check_header_references(db::Connection& conn, std::string_view business_id,
                                                           const std::optional<std::string>& outlet_id,
                                                           const std::optional<std::string>& table_id,
                                                           const std::optional<std::string>& customer_id) {
    // Without an outlet the check is passed over, since an order may be made without one. An
    // unknown outlet is an invalid request here, while an unknown table or customer is a
    // not-found.
    if (names_a_row(outlet_id)) {
        auto own = access::is_business_outlet(conn, *outlet_id, business_id);
        if (!own) return std::unexpected(common::Error::database(own.error()));
        if (!*own) return std::unexpected(common::Error::invalid(access::kUnknownOutletText));
    }
    if (table_id) {
        // Passes true, so a table that does not exist is refused as well; the customer below
        // passes false and may be unknown.
        if (auto r = refuse(tables::table_owner(conn, *table_id, business_id), "Table not found", true); !r) return r;
    }
    if (names_a_row(customer_id)) {
        if (auto r = refuse(customers::customer_owner(conn, *customer_id, business_id), "Customer not found", false);
            !r)
            return r;
    }
    return {};
}

// 409 once the order's bill is paid: its lines, quantities and discount are
// then fixed.
std::expected<void, common::Error> refuse_paid_bill(db::Connection& conn, std::string_view order_id) {
    // An order without a bill yields no status and passes, as does a bill with a status other than
    // "paid". This looks up by order id alone, without the business.
    auto status = store::bill_status_of_order(conn, order_id);
    if (!status) return std::unexpected(common::Error::database(status.error()));
    if (*status && **status == "paid") return std::unexpected(common::Error::conflict("Bill already paid"));
    return {};
}

// The lines of one request with their add-ons and outbox rows, on the
// caller's transaction, in request order, then the order's outbox row.
std::expected<void, common::Error> write_round(db::Connection& conn, std::string_view business_id,
                                               std::string_view order_id,
                                               const std::vector<CreateOrderItemRequest>& items,
                                               const std::string& now) {
    // A line goes in before its add-ons because they carry its id. Any error leaves at once with
    // part of the rows written, so the caller must not commit after a failure.
    for (const CreateOrderItemRequest& item : items) {
        store::NewLine line;
        line.id = base::new_uuid_v4();
        line.business_id = std::string(business_id);
        line.order_id = std::string(order_id);
        // A borrowed pointer into the request's list, used while that item is alive and not
        // changed.
        line.request = &item;
        line.now = now;
        double addon_sum = 0;
        if (item.addons) {
            for (const auto& a : *item.addons) addon_sum += a.price;
        }
        // The rounded total is what later sums start from: 0.5 at 45 with an add-on of 2.5 gives
        // 22.5 + 2.5, so 25.
        line.item_total = round2(item.quantity * item.unit_price + addon_sum);
        // Absent, zero, negative and 1 all become round 1, and 2 or more is kept. Testing the
        // optional first keeps the dereference valid.
        line.batch_number = (item.batch_number && *item.batch_number >= 2) ? *item.batch_number : 1;
        log::debug(kOrdersServiceTarget, "Inserting item: name={}, qty={}, price={}", item.item_name, item.quantity,
                   item.unit_price);
        // The rate is copied onto the line, so totals are later worked out from the line and not
        // from the catalogue, and a later change of the item's rate leaves this line as it was.
        if (item.item_id) {
            // A missing item or a failed lookup leaves the line untaxed.
            if (auto tax = store::item_tax(conn, *item.item_id); tax && *tax) {
                line.tax_rate = (*tax)->tax_rate;
                line.tax_inclusive = (*tax)->tax_inclusive;
            }
        }
        line.hsn_code = item.hsn_code;
        // A code sent with the request is kept. The catalogue is asked when there is none, and a
        // failed lookup leaves the code absent without stopping the order.
        if (!line.hsn_code && item.item_id) {
            if (auto code = store::item_hsn_code(conn, *item.item_id); code) line.hsn_code = *code;
        }
        if (auto r = store::insert_line(conn, line); !r) {
            log::error(kOrdersServiceTarget, "Failed to insert item '{}' into order {}: {}", item.item_name, order_id,
                       r.error().text());
            return std::unexpected(common::Error::internal("Failed to insert item: " + r.error().text()));
        }
        // Recorded on the same connection as the row, so the line and the notice that it has to be
        // synced are committed or dropped together.
        if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kOrderItem, line.id, outbox::Op::kUpsert); !r)
            return std::unexpected(common::Error::database(r.error()));
        if (item.addons) {
            for (const CreateOrderAddonRequest& addon : *item.addons) {
                const std::string addon_id = base::new_uuid_v4();
                if (auto r = store::insert_addon(conn, addon_id, business_id, line.id, addon, now); !r)
                    return std::unexpected(common::Error::database(r.error()));
                if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kOrderItemAddon, addon_id,
                                                           outbox::Op::kUpsert);
                    !r)
                    return std::unexpected(common::Error::database(r.error()));
            }
        }
    }
    // Recorded once for the round and even when the list is empty, so an order created without
    // lines still gets its outbox row.
    if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kOrder, order_id, outbox::Op::kUpsert); !r)
        return std::unexpected(common::Error::database(r.error()));
    return {};
}

// The stock check of the lines that name an item, on the request's business
// day, before the write lock is taken; its refusal is the request's whole
// reply.
std::expected<void, common::Error> check_stock(runtime::AppState& state, const access::Claims& caller,
                                               const std::string& outlet_id, const time::BusinessDay& day,
                                               const std::vector<CreateOrderItemRequest>& items) {
    // Lines without an item id are left out, as there is no item to check. Two lines of the same
    // item are passed as two entries, not added together here.
    std::vector<availability::RequestedLine> lines;
    for (const CreateOrderItemRequest& item : items) {
        if (item.item_id) lines.push_back({*item.item_id, item.quantity});
    }
    std::optional<std::string> outlet;
    // An empty outlet id is handed on as no outlet, not as an outlet with an empty name.
    if (!outlet_id.empty()) outlet = outlet_id;
    return availability::check_item_availability(*state.pool, outlet, caller.business_id, lines, day.date, day.now);
}

// The order as it now stands; a failed read answers with the loader's kind
// and the route's text.
std::expected<Order, common::Error> reload(runtime::AppState& state, const access::Claims& caller,
                                           std::string_view order_id, std::string_view failure_text) {
    // Borrows its own connection, so it belongs after the writing transaction has ended and reads
    // what was committed. The error kind is kept, which means a missing order stays a not-found
    // even when the text says that loading failed.
    auto loaded = load_order_with_items(*state.pool, order_id, caller.business_id);
    if (!loaded) return std::unexpected(common::Error{loaded.error().kind, std::string(failure_text)});
    return std::move(*loaded);
}

// The date without its dashes, a dash, and the counter padded to four digits: 7 becomes 0007. A
// counter of 12345 is not cut and makes the number one digit longer.
std::string order_number(std::string_view business_date, std::int64_t counter) {
    std::string digits;
    for (char c : business_date) {
        if (c != '-') digits.push_back(c);
    }
    return fmt::format("{}-{:04}", digits, counter);
}

// Only the JSON literal true (blanks around it allowed) switches tax off.
bool is_json_true(const std::string& text) {
    // The second false turns exceptions off, so text that is not JSON gives a discarded value,
    // which is not a boolean and counts as not true. The number 1 and the quoted word "true" do
    // not count either.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_boolean() && parsed.get<bool>();
}

}  // namespace

double round2(double value) { return base::round_cents(value); }

// Gives the label under which a rate's tax is summed. A whole rate has no decimals, so 5.0 becomes
// 5%, and others use the shortest digits that read back as the same number, so 2.5 becomes 2.5%.
std::string rate_name(double rate) {
    // The limit keeps the number well inside the 64-bit range, so the cast below is defined and
    // exact. The finite test comes first to keep infinity and not-a-number out of it.
    if (std::isfinite(rate) && rate == std::trunc(rate) && std::fabs(rate) < 1e15)
        return fmt::format("{}%", static_cast<std::int64_t>(rate));
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::fixed);
    return std::string(buf, res.ptr) + "%";
}

// Works in two passes, because the discount is spread over the lines in proportion and its factor
// needs the whole net subtotal first. Example: a line of 100 at 5 percent with tax on top and a
// discount of 10 gives a factor of 0.9, tax on 90 of 4.5, halves of 2.25 and a total of 94.5. An
// empty list gives zero for subtotal and tax.
Totals compute_totals(const std::vector<store::CountedLine>& lines, bool tax_on, double stored_discount) {
    Totals t;
    double net_sum = 0;
    for (const store::CountedLine& line : lines) {
        const double rate = tax_on ? line.tax_rate : 0.0;
        // An inclusive line has its tax taken out so the subtotal is net: 105 at 5 is 105 less 105
        // * 5 / 105, so 100. With tax switched off the rate is 0, nothing is taken out and the
        // full 105 counts as net.
        const double net = line.tax_inclusive != 0 ? line.item_total - round2(line.item_total * rate / (rate + 100.0))
                                                   : line.item_total;
        net_sum += net;
    }
    t.discount = round2(stored_discount);
    t.subtotal = round2(net_sum);
    // The share of the price left after the discount; a subtotal of 80 with 20 off gives 0.75. The
    // test for a subtotal above zero avoids dividing by zero and leaves the lines undiscounted.
    const double factor = t.subtotal > 0 ? 1.0 - t.discount / t.subtotal : 1.0;
    double tax_sum = 0;
    for (const store::CountedLine& line : lines) {
        // Has to pick the rate exactly as the first pass does, or subtotal and tax would rest on
        // different rates.
        const double rate = tax_on ? line.tax_rate : 0.0;
        // The factor is applied to the line total with tax still inside where the price is
        // inclusive. 105 at 5 with a factor of 0.9 is 94.5, of which 4.5 is tax, the same tax as
        // on a net 100 reduced to 90.
        const double a = line.item_total * factor;
        // Inclusive prices have the tax taken from within, others have it added on the discounted
        // amount, which is rounded first. Changing where the rounding happens can shift totals by
        // a cent.
        const double x = line.tax_inclusive != 0 ? a * rate / (rate + 100.0) : (rate / 100.0) * round2(a);
        const double tax = round2(x);
        // Lines without tax add nothing and leave no entry in the breakdown, so a rate of 0 does
        // not show up there.
        if (!(tax > 0)) continue;
        tax_sum += tax;
        // Lines of the same rate share one entry: 4.5 and then 2.25 at 5 percent leave 6.75 under
        // 5%. The sum is rounded at every step so that binary fractions do not build up.
        auto [it, fresh] = t.breakdown.try_emplace(rate_name(rate), 0.0);
        it->second = round2(fresh ? tax : it->second + tax);
    }
    t.total_tax = round2(tax_sum);
    t.cgst = round2(0.5 * t.total_tax);
    // The second half is what remains after the first is rounded, not a second rounding, so the
    // two halves add up to the tax even when it is an odd number of cents.
    t.sgst = round2(t.total_tax - t.cgst);
    // The tax is added back here because the subtotal is net for inclusive lines too: 100 less 10
    // plus 4.5 is 94.5.
    t.total = round2((t.subtotal - t.discount) + t.total_tax);
    return t;
}

// Works on the caller's connection and commits nothing. It reads the lines as they stand in that
// transaction, so it must come after the lines or the discount have been written and before the
// commit.
std::expected<void, common::Error> recalculate_order_totals(const runtime::AppState& state, db::Connection& c,
                                                            std::string_view order_id, const std::string& now) {
    auto scope = store::order_scope(c, order_id);
    if (!scope) return std::unexpected(common::Error::database(scope.error()));
    // A missing order is reported as a database error of the row-not-found kind, since callers are
    // expected to have found the order already.
    if (!*scope) return std::unexpected(common::Error::database(db::DbError::row_not_found()));
    // Tax is on unless something clearly switches it off. The business setting is looked at first,
    // and the outlet's own switch is read just when that setting does not decide it.
    bool tax_on = true;
    auto setting = store::setting_value(c, (*scope)->business_id, "disable_item_wise_tax");
    if (setting && *setting && is_json_true(**setting)) {
        tax_on = false;
    } else {
        auto gst = store::outlet_disable_gst(c, (*scope)->outlet_id, (*scope)->business_id);
        if (gst && *gst && **gst == 1) tax_on = false;
    }
    auto lines = store::counted_lines(c, order_id);
    if (!lines) return std::unexpected(common::Error::database(lines.error()));
    double discount = 0;
    // Without a stored discount the figure stays 0. The money amount is used here, so a percentage
    // discount is not worked out again when the lines change.
    if (auto d = store::stored_discount(c, order_id); d && *d) discount = **d;
    const Totals t = compute_totals(*lines, tax_on, discount);
    // Starts as an object so that an order without tax stores an empty object and not null, and
    // the text stays readable for decode_order.
    nlohmann::json breakdown = nlohmann::json::object();
    for (const auto& [name, value] : t.breakdown) breakdown[name] = value;
    if (auto r = store::store_order_figures(c, order_id, t, json::to_json(breakdown), now); !r)
        return std::unexpected(common::Error::database(r.error()));
    // The order's new figures are stored by now, so the bill refresh that follows can build on
    // them in the same transaction. An order that is on no bill is finished here.
    auto bill = store::order_bill_id(c, order_id);
    if (!bill || !*bill) return {};
    const runtime::BillSumsRefresh refresh = state.hooks().bill_sums_refresh;
    // The refresh is an optional hook; with none installed the order's own figures are still
    // updated.
    if (refresh == nullptr) return {};
    if (auto r = refresh(c, **bill, now); !r) return std::unexpected(common::Error::database(r.error()));
    return {};
}

std::expected<std::int64_t, db::DbError> mark_lines_kot_sent(db::Connection& conn, std::string_view order_id,
                                                             const std::vector<std::string>& line_ids) {
    return store::mark_lines_kot_sent(conn, order_id, line_ids);
}

std::expected<store::BillOrderSums, db::DbError> bill_order_sums(db::Connection& conn, std::string_view bill_id) {
    return store::bill_order_sums(conn, bill_id);
}

// The overload for callers without a transaction: it opens one and runs the other overload inside
// it, with the time read once before it starts.
std::expected<void, common::Error> recalculate_order_totals(runtime::AppState& state, std::string_view order_id) {
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    return db::run_in_transaction(*state.pool, common::Error::database, [&](db::Connection& conn) {
        return recalculate_order_totals(state, conn, order_id, now);
    });
}

std::expected<common::Owner, db::DbError> order_owner(db::Connection& conn, std::string_view order_id,
                                                      std::string_view business_id) {
    // Turns the store's lookup into the same owner answer that refuse works with for other kinds
    // of rows.
    return common::owner_from(store::order_in_business(conn, order_id, business_id));
}

std::expected<void, db::DbError> mark_orders_billed(db::Connection& conn, const std::vector<std::string>& order_ids,
                                                    std::string_view bill_id, std::string_view business_id,
                                                    std::string_view now) {
    // Stops at the first failure with earlier orders already marked, so the caller has to roll
    // back on an error. An empty list succeeds without touching anything.
    for (const std::string& order_id : order_ids) {
        if (auto r = store::mark_billed(conn, order_id, bill_id, business_id, now); !r) return r;
        if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kOrder, order_id, outbox::Op::kUpsert); !r)
            return r;
    }
    return {};
}

std::expected<std::vector<std::string>, db::DbError> mark_bill_orders_paid(db::Connection& conn,
                                                                           std::string_view bill_id,
                                                                           std::string_view business_id,
                                                                           std::string_view now) {
    // The ids are read before the update, so the result names the orders that were live on the
    // bill before it was marked paid. Reading them afterwards could give a different list.
    auto ids = store::live_bill_order_ids(conn, bill_id, business_id);
    if (!ids) return ids;
    if (auto r = store::mark_bill_paid(conn, bill_id, business_id, now); !r)
        return std::unexpected(std::move(r.error()));
    return ids;
}

std::expected<std::vector<std::string>, db::DbError> bill_table_ids(db::Connection& conn, std::string_view bill_id,
                                                                    std::string_view business_id) {
    return store::bill_tables(conn, bill_id, business_id);
}

// Takes the row by value and moves its strings out, so nothing large is copied when the caller
// moves the row in. The tax breakdown and the items are left unset here; decode_order fills the
// first and load_order_with_items the second.
Order order_from_row(OrderRow row) {
    Order o;
    o.id = std::move(row.id);
    o.business_id = std::move(row.business_id);
    o.outlet_id = std::move(row.outlet_id);
    o.table_id = std::move(row.table_id);
    o.customer_id = std::move(row.customer_id);
    o.session_id = std::move(row.session_id);
    o.bill_id = std::move(row.bill_id);
    o.order_number = std::move(row.order_number);
    o.status = std::move(row.status);
    o.subtotal = row.subtotal;
    o.discount_type = std::move(row.discount_type);
    o.discount_value = row.discount_value;
    o.discount_amount = row.discount_amount;
    o.total_tax_amount = row.total_tax_amount;
    o.total_amount = row.total_amount;
    o.notes = std::move(row.notes);
    o.business_date = std::move(row.business_date);
    o.created_at = std::move(row.created_at);
    o.updated_at = std::move(row.updated_at);
    o.coupon_id = std::move(row.coupon_id);
    o.coupon_code = std::move(row.coupon_code);
    o.loyalty_points_redeemed = row.loyalty_points_redeemed;
    o.loyalty_discount_amount = row.loyalty_discount_amount;
    o.updated_by_member_biz_id = std::move(row.updated_by_member_biz_id);
    o.created_by_member_biz_id = std::move(row.created_by_member_biz_id);
    o.guest_count = row.guest_count;
    // Both the joined id and the name are needed, as OrderCustomer has no way to leave them out. A
    // missing phone becomes an empty string.
    if (row.customer_id_joined && row.customer_name) {
        o.customer = OrderCustomer{std::move(*row.customer_id_joined), std::move(*row.customer_name),
                                   row.customer_phone.value_or(""), std::move(row.customer_email)};
    }
    o.order_source = row.order_source.value_or("pos");
    return o;
}

namespace {

// The row as an order; a stored breakdown that is not JSON does not read.
std::optional<Order> decode_order(OrderRow row) {
    // Parsed before the row is moved away below, since the move takes the text with it. No stored
    // text leaves the breakdown absent, while the stored word null gives a JSON null.
    std::optional<nlohmann::json> breakdown;
    if (row.tax_breakdown) {
        auto parsed = nlohmann::json::parse(*row.tax_breakdown, nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        breakdown = std::move(parsed);
    }
    Order o = order_from_row(std::move(row));
    o.tax_breakdown = std::move(breakdown);
    return o;
}

}  // namespace

// Puts the order together from three reads: the order with its customer, the lines, and the
// add-ons, which are then sorted onto their lines in memory. That avoids one query per line.
std::expected<Order, common::Error> load_order_with_items(db::DbPool& pool, std::string_view id,
                                                          std::string_view business_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(common::Error::not_found(kOrderNotFound));
    // This read is the one that carries the business id. The line and add-on reads below go by the
    // order id alone, so they must come after it.
    auto row = store::order_with_customer(**conn, id, business_id);
    if (!row || !*row) return std::unexpected(common::Error::not_found(kOrderNotFound));
    auto order = decode_order(std::move(**row));
    if (!order) return std::unexpected(common::Error::not_found(kOrderNotFound));
    auto lines = store::lines_of_order(**conn, id);
    if (!lines) return std::unexpected(common::Error::database(lines.error()));
    auto addons = store::addons_of_order(**conn, id);
    if (!addons) return std::unexpected(common::Error::database(addons.error()));
    // The keys view the ids inside the lines and the values point at the lines themselves, so the
    // vector must not grow or shrink while this map is in use.
    std::unordered_map<std::string_view, OrderItem*> by_id;
    by_id.reserve(lines->size());
    for (OrderItem& line : *lines) {
        line.addons.emplace();  // every line carries its list, empty or not
        by_id.emplace(line.id, &line);
    }
    for (OrderItemAddon& addon : *addons) {
        // An add-on whose line is not among those loaded is left out of the answer without an
        // error.
        if (const auto it = by_id.find(addon.order_item_id); it != by_id.end())
            it->second->addons->push_back(std::move(addon));
    }
    // Moved after the last use of the map, as the map points into these lines.
    order->items = std::move(*lines);
    return std::move(*order);
}

// Writes the order as text and parses it again, because the parsed object keeps its keys sorted
// while the writer follows the described order.
nlohmann::json order_as_sorted_json(const Order& order) { return nlohmann::json::parse(json::to_json(order)); }

std::expected<std::vector<Order>, common::Error> list_orders(runtime::AppState& state, const access::Claims& caller,
                                                             const OrderListParams& params) {
    // Fields of the filter that stay unset put no condition on the list. Orders returned from here
    // have no lines; just the header and the breakdown are filled.
    store::ListFilter filter;
    // Values such as "1" or "TRUE" do not count, so they give the unfiltered list.
    filter.unbilled = params.unbilled && *params.unbilled == "true";
    if (params.table_id) {
        // Asks for orders without a table, which differs from sending no table_id at all, where
        // orders with and without one are listed.
        if (params.table_id->empty() || *params.table_id == "null") filter.without_table = true;
        else filter.table_id = params.table_id;
    }
    filter.outlet_id = params.outlet_id;
    filter.business_date = params.business_date;
    filter.session_id = params.session_id;
    if (params.status) {
        // Splits the text at commas and trims blanks, so "draft, ,ready" becomes a JSON array of
        // draft and ready. A text of commas alone still sets the filter, to an empty array.
        nlohmann::json parts = nlohmann::json::array();
        std::string_view rest = *params.status;
        for (;;) {
            const auto comma = rest.find(',');
            std::string_view part = rest.substr(0, comma);
            while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
            while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
            // An empty part matches no order (statuses are never empty).
            if (!part.empty()) parts.push_back(std::string(part));
            // Tested after the part is taken, so the piece behind the last comma, or the whole
            // text when there is no comma, is included before the loop ends.
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        filter.statuses_json = parts.dump();
    }
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto rows = store::list_orders(**conn, caller.business_id, filter);
    if (!rows) return std::unexpected(common::Error::database(rows.error()));
    std::vector<Order> orders;
    orders.reserve(rows->size());
    for (OrderRow& row : *rows) {
        auto order = decode_order(std::move(row));
        // One order that cannot be read fails the whole list, so a gap is not passed off as a
        // complete answer.
        if (!order) return std::unexpected(common::Error::internal("An order could not be read"));
        orders.push_back(std::move(*order));
    }
    return orders;
}

std::expected<std::map<std::string, std::int64_t>, common::Error> unbilled_counts(runtime::AppState& state,
                                                                                  const access::Claims& caller) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto rows = store::unbilled_counts(**conn, caller.business_id);
    if (!rows) return std::unexpected(common::Error::database(rows.error()));
    std::map<std::string, std::int64_t> counts;
    // Keyed by table id in an ordered map, so the answer comes out sorted by table id.
    for (const auto& r : *rows) counts[r.table_id] = r.cnt;
    return counts;
}

namespace {

// After a round of lines and its totals are committed: the tills told, the
// order.
std::expected<Order, common::Error> finish_round(runtime::AppState& state, const access::Claims& caller,
                                                 std::string_view order_id, const std::string& outlet_id,
                                                 std::string_view failure_text) {
    // Called after the commit, so a till that reloads on this event finds the new rows. It goes
    // out before the reload, so the tills are told even if that read fails.
    state.publish(runtime::LiveEvent::entities_changed(caller.business_id, outlet_id));
    return reload(state, caller, order_id, failure_text);
}

}  // namespace

std::expected<Order, common::Error> create_order(runtime::AppState& state, const access::Claims& caller,
                                                 const CreateOrderRequest& request) {
    // Creation runs in stages: checks without a database, a connection for lookups and the day,
    // the stale-day close and stock check, and then one write transaction. The cheap refusals come
    // first, so a bad request does not take the write lock.
    if (auto ok = check_lines(request.items); !ok) return std::unexpected(ok.error());
    // The id is fixed before anything is written, because the lines, the outbox rows and the final
    // reload all use it.
    const std::string order_id = request.id ? *request.id : base::new_uuid_v4();
    const std::string status = request.status.value_or("draft");

    const std::optional<std::string> selected = runtime::cloud_state_get(state, runtime::keys::kSelectedOutletId);
    // The caller's own outlet goes first and the one selected on this device is used when the
    // caller has none. This is just the fallback for a request that names no outlet.
    const std::optional<std::string> fallback = caller.outlet_id ? caller.outlet_id : selected;
    auto resolved = access::check_requested_outlet_pair(state, request.outlet_id, fallback);
    if (!resolved) return std::unexpected(common::outlet_refusal(resolved.error()));
    // Stays empty when no outlet could be settled on, which skips the stale-day close below and
    // hands the stock check no outlet.
    const std::string outlet_id = resolved->value_or("");
    std::optional<time::BusinessDay> today;
    {
        // Before the stale-day close: a refused order leaves no trace.
        auto conn = state.pool->acquire();
        // The connection lives in this block and is given back at its end, before the steps below
        // that borrow from the pool themselves.
        if (!conn) return std::unexpected(common::Error::database(conn.error()));
        if (auto r = check_header_references(**conn, caller.business_id, *resolved, request.table_id,
                                             request.customer_id);
            !r)
            return std::unexpected(r.error());
        // Comes before the day is read and before any write, so an order naming another business's
        // rows is refused while nothing has changed.
        if (auto r = check_line_references(**conn, caller.business_id, request.items); !r)
            return std::unexpected(r.error());
        // The stale days, the stock, the session, the daily number and the
        // stamps all go by this one reading of the day and the clock.
        auto read = time::read_business_day(**conn, outlet_id, caller.business_id, state.clock.now());
        if (!read) return std::unexpected(common::Error::database(read.error()));
        today = std::move(*read);
    }

    if (!outlet_id.empty()) {
        // Runs ahead of the order's transaction, so a later refusal, such as missing stock, does
        // not undo the closing of old days.
        if (auto r = business_day::close_stale_sessions_now(state, caller.business_id, outlet_id, caller.sub, *today);
            !r)
            return std::unexpected(common::Error::database(r.error()));
    }
    if (auto stock = check_stock(state, caller, outlet_id, *today, request.items); !stock)
        return std::unexpected(stock.error());

    {
        // Takes SQLite's write lock at the start and not at the first write, so the session, the
        // daily number and the order are settled without another writer in between. Every return
        // before the commit drops all of it.
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        db::Connection& conn = tx->conn();
        // From here on the date comes from the session returned and not from the earlier reading,
        // so the number, the order row and the clock check agree on one business date.
        auto day = business_day::ensure_open_session(conn, caller.sub, caller.business_id, outlet_id, *today);
        if (!day) return std::unexpected(common::Error::database(day.error()));
        // Needs the session's date, so it follows the session step, and it comes before the daily
        // number so that a blocked order does not use one up.
        auto verdict = time::clock_guard_verdict(conn, caller.business_id, outlet_id, day->business_date);
        if (!verdict) return std::unexpected(common::Error::database(verdict.error()));
        if (*verdict) {
            // Give the write lock back before the guard records its audit row.
            (void)tx->rollback();
            // A copy, used for the audit record and for the refusal below after the transaction
            // has been rolled back.
            const time::ClockMismatch mismatch = **verdict;
            (void)time::enforce_clock_guard(state, caller.sub, caller.business_id, outlet_id, mismatch, false);
            // Besides the text, the conflict carries a code and both business dates, so a client
            // can recognise this case without reading the message.
            return std::unexpected(common::Error::conflict(time::clock_guard_block_text(false, mismatch))
                                       .with("code", std::string(time::kClockGuardCode))
                                       .with("device_business_date", mismatch.device_business_date)
                                       .with("last_bill_business_date", mismatch.last_bill_business_date));
        }
        // Formatted from the reading taken earlier and not from a new look at the clock, so an
        // order made around a change of day cannot have a stamp from one day and a date from
        // another.
        const std::string now = base::format_rfc3339_offset(today->now);
        auto counter = store::take_daily_number(conn, caller.business_id, outlet_id, day->business_date);
        if (!counter) return std::unexpected(common::Error::database(counter.error()));

        log::debug(kOrdersServiceTarget, "Creating order {} with {} items, outlet_id={}, table_id={}", order_id,
                   request.items.size(), outlet_id, request.table_id.value_or("None"));
        if (request.items.empty()) log::warn(kOrdersServiceTarget, "Creating order {} with NO items!", order_id);

        // The values are matched by position and many are strings, so two swapped ones would still
        // compile. Keep them in step with NewOrder.
        store::NewOrder order{order_id,
                              caller.business_id,
                              outlet_id,
                              request.table_id,
                              request.customer_id,
                              day->session_id,
                              order_number(day->business_date, *counter),
                              status,
                              day->business_date,
                              caller.sub,
                              request.guest_count,
                              now};
        if (auto r = store::insert_order(conn, order); !r) {
            // Order ids are unique across every business: a taken one is
            // refused alike whoever holds it, and the rollback gives the
            // day's number and any session opened for it back.
            if (r.error().is_unique_violation()) return std::unexpected(common::Error::conflict(kOrderIdTaken));
            return std::unexpected(common::Error::database(r.error()));
        }
        // The order row has to exist before its lines, and the lines before the totals. The
        // order's outbox row is already recorded when the totals are written, which is fine
        // because both are committed together.
        if (auto r = write_round(conn, caller.business_id, order_id, request.items, now); !r)
            return std::unexpected(r.error());
        if (auto r = recalculate_order_totals(state, conn, order_id, now); !r) return std::unexpected(r.error());
        if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    }
    return finish_round(state, caller, order_id, outlet_id, "Order created but failed to load");
}

std::expected<Order, common::Error> add_order_items(runtime::AppState& state, const access::Claims& caller,
                                                    std::string_view order_id, const AddOrderItemsRequest& request) {
    // Follows the stages of create_order, but works on an existing order: the outlet comes from
    // the order, no session is opened and no number is taken.
    if (auto ok = check_lines(request.items); !ok) return std::unexpected(ok.error());
    std::string outlet_id;
    std::optional<time::BusinessDay> today;
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::database(conn.error()));
        auto exists = store::order_exists(**conn, order_id, caller.business_id);
        if (!exists) return std::unexpected(common::Error::database(exists.error()));
        // Settles that the order belongs to the caller's business before the bill and the outlet
        // are read by order id alone.
        if (!*exists) return std::unexpected(common::Error::not_found(kOrderNotFound));
        if (auto paid = refuse_paid_bill(**conn, order_id); !paid) return std::unexpected(paid.error());
        if (auto r = check_line_references(**conn, caller.business_id, request.items); !r)
            return std::unexpected(r.error());
        // The order's own outlet is preferred over the caller's, so stock and business day are
        // those of the place where the order was made. With neither, the id stays empty and no
        // stale day is closed.
        if (auto outlet = store::order_outlet(**conn, order_id); outlet && *outlet && !(*outlet)->empty())
            outlet_id = **outlet;
        else if (caller.outlet_id && !caller.outlet_id->empty()) outlet_id = *caller.outlet_id;
        auto read = time::read_business_day(**conn, outlet_id, caller.business_id, state.clock.now());
        if (!read) return std::unexpected(common::Error::database(read.error()));
        today = std::move(*read);
    }
    if (!outlet_id.empty()) {
        if (auto r = business_day::close_stale_sessions_now(state, caller.business_id, outlet_id, caller.sub, *today);
            !r)
            return std::unexpected(common::Error::database(r.error()));
    }
    if (auto stock = check_stock(state, caller, outlet_id, *today, request.items); !stock)
        return std::unexpected(stock.error());

    log::debug(kOrdersServiceTarget, "Adding {} items to order {}", request.items.size(), order_id);
    const std::string now = base::format_rfc3339_offset(today->now);
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        // Checked again under the write lock: a bill settled since the first
        // look must not get new lines.
        if (auto paid = refuse_paid_bill(tx->conn(), order_id); !paid) return std::unexpected(paid.error());
        // Counted under the write lock too, so rounds from two tills cannot
        // pass the bound together.
        auto held = store::line_count(tx->conn(), order_id);
        if (!held) return std::unexpected(common::Error::database(held.error()));
        // Adds what is held to what is asked for, so an order two lines short of the limit takes
        // two more and refuses three. The refusal returns before anything is written.
        if (static_cast<std::size_t>(*held) + request.items.size() > kMaxLinesPerOrder)
            return std::unexpected(too_many_lines());
        // The new lines first, then the totals over all lines of the order, old and new, then the
        // commit.
        if (auto r = write_round(tx->conn(), caller.business_id, order_id, request.items, now); !r)
            return std::unexpected(r.error());
        if (auto r = recalculate_order_totals(state, tx->conn(), order_id, now); !r) return std::unexpected(r.error());
        if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    }
    return finish_round(state, caller, order_id, outlet_id, "Failed to load order");
}

namespace {

// The common end of a change to one line, on the change's transaction: the
// order's totals, then the line's and the order's outbox rows.
std::expected<void, common::Error> finish_line_change(const runtime::AppState& state, db::Connection& conn,
                                                      std::string_view order_id, std::string_view line_id,
                                                      const std::string& now) {
    // Stores the totals before the outbox rows are added. A failure at any step has to end the
    // caller's transaction, as the line itself has already been changed.
    if (auto r = recalculate_order_totals(state, conn, order_id, now); !r) return std::unexpected(r.error());
    if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kOrderItem, line_id, outbox::Op::kUpsert); !r)
        return std::unexpected(common::Error::database(r.error()));
    if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kOrder, order_id, outbox::Op::kUpsert); !r)
        return std::unexpected(common::Error::database(r.error()));
    return {};
}

}  // namespace

std::expected<Order, common::Error> update_order_item_quantity(runtime::AppState& state, const access::Claims& caller,
                                                               std::string_view order_id, std::string_view line_id,
                                                               double quantity) {
    // Zero is refused here and not taken as a removal; cancel_order_item is the way to take a line
    // off. A value that is not a number fails the comparison too.
    if (!(quantity > 0)) return std::unexpected(common::Error::invalid("Quantity must be greater than 0"));
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    auto changed = db::run_in_transaction(*state.pool, common::Error::database, [&](db::Connection& conn) {
        using Result = std::expected<void, common::Error>;
        // Looks for the line by its own id, the order and the business together, so a line id from
        // elsewhere is not found. The paid check comes after it and inside the same transaction as
        // the write.
        auto line = store::line_for_change(conn, line_id, order_id, caller.business_id);
        if (!line) return Result(std::unexpected(common::Error::database(line.error())));
        if (!*line) return Result(std::unexpected(common::Error::not_found("Order item not found")));
        if (auto paid = refuse_paid_bill(conn, order_id); !paid) return paid;
        auto addons = store::addon_sum(conn, line_id);
        // Uses the price stored on the line and not today's catalogue price. With a price of 40
        // and add-ons of 5, a new quantity of 2 gives 85.
        const double total = round2(quantity * (*line)->unit_price + (addons ? *addons : 0.0));
        if (auto ok = check_line_total(total); !ok) return ok;
        // True when the kitchen has the line and the quantity goes down, as from 3 to 2. An
        // increase, or a line not sent yet, is written as a plain change.
        const bool reduction = (*line)->kot_sent != 0 && (*line)->quantity > quantity;
        if (auto r = store::update_line_quantity(conn, line_id, order_id, quantity, total, now, reduction); !r)
            return Result(std::unexpected(common::Error::database(r.error())));
        return finish_line_change(state, conn, order_id, line_id, now);
    });
    if (!changed) return std::unexpected(changed.error());
    return reload(state, caller, order_id, "Failed to load order");
}

std::expected<Order, common::Error> cancel_order_item(runtime::AppState& state, const access::Claims& caller,
                                                      std::string_view order_id, std::string_view line_id) {
    // One text for a line that is missing and for one already cancelled, used both by the lookup
    // and by the check of the row count.
    constexpr std::string_view kGone = "Order item not found or already cancelled";
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    auto cancelled = db::run_in_transaction(*state.pool, common::Error::database, [&](db::Connection& conn) {
        using Result = std::expected<void, common::Error>;
        auto kot = store::live_line_kot_sent(conn, line_id, order_id, caller.business_id);
        if (!kot) return Result(std::unexpected(common::Error::database(kot.error())));
        if (!*kot) return Result(std::unexpected(common::Error::not_found(kGone)));
        if (auto paid = refuse_paid_bill(conn, order_id); !paid) return paid;
        // Passes on whether the kitchen already has the line, which was read before this update.
        auto changed = store::cancel_line(conn, line_id, order_id, now, **kot != 0);
        if (!changed) return Result(std::unexpected(common::Error::database(changed.error())));
        // The update itself reports how many rows it changed. Zero means there was no live line
        // left to cancel, and it is answered as such without touching the totals.
        if (*changed == 0) return Result(std::unexpected(common::Error::not_found(kGone)));
        return finish_line_change(state, conn, order_id, line_id, now);
    });
    if (!cancelled) return std::unexpected(cancelled.error());
    return reload(state, caller, order_id, "Failed to load order");
}

std::expected<CancelTicketOutcome, common::Error> send_cancel_kot(runtime::AppState& state,
                                                                  const access::Claims& caller,
                                                                  std::string_view order_id,
                                                                  const SendCancelKotRequest& request) {
    // Filled along the way: the outlet from the first look, the rounds from the loop and the order
    // at the end. The route starts its print job from these fields.
    CancelTicketOutcome outcome;
    // Returning without an order is the signal the route reads as no changes, so later paths must
    // set the order or return an error.
    if (request.changes.empty()) return outcome;
    for (const KotChangeItem& change : request.changes) {
        // Runs over all changes before any is applied, so one bad quantity refuses the request as
        // a whole. Zero passes, as it stands for a cancellation, and a missing quantity passes and
        // is skipped later.
        if (change.action == "reduce" && change.quantity && !(*change.quantity >= 0))
            return std::unexpected(common::Error::invalid("Quantity must be greater than 0"));
    }
    constexpr std::string_view kLoadFailed = "Failed to load order";
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::database(conn.error()));
        auto mine = store::order_of_business(**conn, order_id, caller.business_id);
        if (!mine) return std::unexpected(common::Error::database(mine.error()));
        // Uses the not-found kind with the loading text, the same words the reload at the end
        // would give.
        if (!*mine) return std::unexpected(common::Error::not_found(kLoadFailed));
        if (auto paid = refuse_paid_bill(**conn, order_id); !paid) return std::unexpected(paid.error());
        if (auto outlet = store::order_outlet(**conn, order_id); outlet) outcome.outlet_id = *outlet;
    }
    // Lines to be marked as announced after the changes and the totals have gone through.
    std::vector<std::string> announced;
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        db::Connection& conn = tx->conn();
        for (const KotChangeItem& change : request.changes) {
            // Read anew for every change inside the transaction, so repeated changes build on each
            // other: after 5 is reduced to 3, a second change asking for 4 is no reduction any
            // more and is skipped.
            auto found = store::line_for_ticket(conn, change.item_id, order_id);
            if (!found) return std::unexpected(common::Error::database(found.error()));
            // A line that is not found is passed over without an error, so the other changes of
            // the request still go through.
            if (!*found) continue;
            const store::LineForTicket line = **found;
            const bool sent = line.kot_sent != 0;
            std::expected<std::int64_t, db::DbError> written;
            // A reduction to nothing is written as a cancellation, not as a line with quantity 0.
            // The test of the held quantity keeps a line that is already at zero out of this case.
            if (change.action == "cancel" ||
                (change.action == "reduce" && change.quantity && *change.quantity == 0 && line.quantity > 0)) {
                written = store::cancel_line(conn, change.item_id, order_id, now, sent);
            } else if (change.action == "reduce" && change.quantity && *change.quantity < line.quantity) {
                auto addons = store::addon_sum(conn, change.item_id);
                // The total for what remains, with add-ons still counted in full: 5 units at 40
                // with an add-on of 5 reduced to 3 gives 125.
                const double total = round2(*change.quantity * line.unit_price + (addons ? *addons : 0.0));
                // The quantity held before the change is passed along with the new one, as it is
                // known here from the read just above.
                written = store::reduce_line(conn, change.item_id, order_id, *change.quantity, total, line.quantity,
                                             now, sent);
            } else {
                // Reached for an increase, an equal quantity, a missing quantity or an unknown
                // action. Going on from here also skips the outbox row, since the line was not
                // changed.
                continue;
            }
            if (!written) return std::unexpected(common::Error::database(written.error()));
            // The kitchen needs to hear just about lines it already has. Lines from rounds 2, 1
            // and 2 leave the rounds 2 and 1, each once, so a round is not printed twice.
            if (sent) {
                announced.push_back(change.item_id);
                const auto round = static_cast<std::int32_t>(line.batch_number);
                if (std::find(outcome.rounds.begin(), outcome.rounds.end(), round) == outcome.rounds.end())
                    outcome.rounds.push_back(round);
            }
            if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kOrderItem, change.item_id,
                                                       outbox::Op::kUpsert);
                !r)
                return std::unexpected(common::Error::database(r.error()));
        }
        // Recorded once after the loop, also when every change was skipped, and together with the
        // totals that follow.
        if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kOrder, order_id, outbox::Op::kUpsert); !r)
            return std::unexpected(common::Error::database(r.error()));
        if (auto r = recalculate_order_totals(state, conn, order_id, now); !r) return std::unexpected(r.error());
        // A marking that fails leaves that line unannounced; its round is
        // still printed.
        for (const std::string& id : announced) (void)store::mark_cancel_announced(conn, id);
        if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    }
    // Rounds were collected in the order of the changes; sorting gives the tickets a fixed order,
    // so 2 and 1 become 1 and 2.
    std::sort(outcome.rounds.begin(), outcome.rounds.end());
    auto loaded = reload(state, caller, order_id, kLoadFailed);
    if (!loaded) return std::unexpected(loaded.error());
    // Set last, after commit and reload, so an outcome that carries an order stands for a change
    // that was stored.
    outcome.order = std::move(*loaded);
    return outcome;
}

namespace {

// The order's outbox row, on the caller's transaction.
std::expected<void, common::Error> record_order(db::Connection& conn, std::string_view order_id) {
    if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kOrder, order_id, outbox::Op::kUpsert); !r)
        return std::unexpected(common::Error::database(r.error()));
    return {};
}

// A discount change with the order's totals and outbox row in one
// transaction, then the order.
template <typename Change>
std::expected<Order, common::Error> change_discount(runtime::AppState& state, const access::Claims& caller,
                                                    std::string_view order_id, const std::string& now,
                                                    Change&& change) {
    // The change is passed in as a callable that writes on the given connection and returns a
    // database result. It runs first because the totals are worked out from the stored discount.
    auto changed = db::run_in_transaction(*state.pool, common::Error::database, [&](db::Connection& conn) {
        using Result = std::expected<void, common::Error>;
        if (auto r = change(conn); !r) return Result(std::unexpected(common::Error::database(r.error())));
        if (auto r = recalculate_order_totals(state, conn, order_id, now); !r) return r;
        return record_order(conn, order_id);
    });
    if (!changed) return std::unexpected(changed.error());
    return reload(state, caller, order_id, kOrderNotFound);
}

// The redemption of the order's coupon removed and its use given back. A
// failed lookup counts as no coupon, and the coupon's own failures do not
// stop the clearing.
void release_coupon(const runtime::AppState& state, db::Connection& conn, std::string_view order_id,
                    std::string_view business_id) {
    // The coupon side is an optional hook. Without it nothing is released, and the discount is
    // still cleared by the caller.
    const runtime::CouponRelease release = state.hooks().coupon_release;
    if (release == nullptr) return;
    auto coupon = store::order_coupon(conn, order_id, business_id);
    // Three questions in one test: whether the read worked, whether the order was found, and
    // whether it has a coupon. They must be asked in this order, as each looks inside the one
    // before.
    if (coupon && *coupon && **coupon) (void)release(conn, order_id, business_id, ***coupon);
}

std::expected<Order, common::Error> clear_and_finish(runtime::AppState& state, const access::Claims& caller,
                                                     std::string_view order_id, const std::string& now) {
    return change_discount(state, caller, order_id, now, [&](db::Connection& conn) {
        // Comes before the clearing because the coupon to release is read from the order. Both are
        // in one transaction.
        release_coupon(state, conn, order_id, caller.business_id);
        return store::clear_discounts(conn, order_id, caller.business_id, now);
    });
}

}  // namespace

std::expected<Order, common::Error> apply_order_discount(runtime::AppState& state, const access::Claims& caller,
                                                         std::string_view order_id,
                                                         const ApplyDiscountRequest& request) {
    // Filled from the live order, so percentages and the upper limit are measured against the
    // subtotal last stored and not against a figure sent by the client.
    double subtotal = 0;
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::not_found(kOrderNotFound));
        auto found = store::live_order_subtotal(**conn, order_id, caller.business_id);
        if (!found || !*found) return std::unexpected(common::Error::not_found(kOrderNotFound));
        subtotal = **found;
        if (auto paid = refuse_paid_bill(**conn, order_id); !paid) return std::unexpected(paid.error());
    }
    // Any type other than "percent" is treated as an amount of money.
    const bool percent = request.discount_type == "percent";
    const double value = request.discount_amount;
    // Refuses values below zero and, through the negated form, values that are not numbers. The
    // upper limits that follow rely on this having run.
    if (!(value >= 0)) return std::unexpected(common::Error::invalid("Discount cannot be negative"));
    if (percent && value > 100) return std::unexpected(common::Error::invalid("Discount percentage cannot exceed 100"));
    if (!percent && value > subtotal)
        return std::unexpected(common::Error::invalid("Discount cannot exceed the order subtotal"));
    // The money taken off: 12.5 percent of 80 is 10, while an amount of 10 stays 10. Both the
    // value entered and this amount are stored.
    const double amount = round2(percent ? subtotal * (value / 100.0) : value);
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    // A discount that comes to nothing is a removal, so it releases the coupon as well. That
    // includes tiny values that round to zero and any percentage of a subtotal of 0.
    if (amount == 0) return clear_and_finish(state, caller, order_id, now);
    return change_discount(state, caller, order_id, now, [&](db::Connection& conn) {
        return store::set_discount(conn, order_id, caller.business_id, request.discount_type, value, amount, now);
    });
}

std::expected<Order, common::Error> remove_order_discount(runtime::AppState& state, const access::Claims& caller,
                                                          std::string_view order_id) {
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::not_found(kOrderNotFound));
        // The order has to belong to the caller's business before its bill is looked at, since
        // that check goes by the order id alone.
        auto found = store::order_exists(**conn, order_id, caller.business_id);
        if (!found || !*found) return std::unexpected(common::Error::not_found(kOrderNotFound));
        if (auto paid = refuse_paid_bill(**conn, order_id); !paid) return std::unexpected(paid.error());
    }
    return clear_and_finish(state, caller, order_id, base::format_rfc3339_offset(state.clock.now()));
}

std::expected<VoidConfirmation, common::Error> void_order(runtime::AppState& state, const access::Claims& caller,
                                                          std::string_view order_id, const VoidOrderRequest& request) {
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    // The notes are read under the write lock, so two voids at once both keep
    // their line.
    auto voided = db::run_in_transaction(*state.pool, common::Error::database, [&](db::Connection& conn) {
        using Result = std::expected<void, common::Error>;
        auto notes = store::live_order_notes(conn, order_id, caller.business_id);
        // An order that cannot be read, does not exist or is no longer live gets the same answer.
        // The value inside may still be empty, which means a live order without notes.
        if (!notes || !*notes) return Result(std::unexpected(common::Error::not_found(kOrderNotFound)));
        const std::optional<std::string>& old = **notes;
        const std::string line = "VOIDED: " + request.reason;
        // The reason goes on a line of its own below the old notes: "no onions" becomes "no
        // onions", a line break and "VOIDED: wrong table". Without old notes it stands alone, with
        // no blank line above it.
        const std::string updated = (old && !old->empty()) ? *old + "\n" + line : line;
        if (auto r = store::void_order(conn, order_id, caller.business_id, updated, now); !r)
            return Result(std::unexpected(common::Error::database(r.error())));
        return record_order(conn, order_id);
    });
    if (!voided) return std::unexpected(voided.error());
    return VoidConfirmation{"Order voided successfully", true};
}

std::expected<Order, common::Error> update_order(runtime::AppState& state, const access::Claims& caller,
                                                 std::string_view order_id, const UpdateOrderRequest& request) {
    // The outlet starts empty and is filled after its check, so an unchecked outlet from the
    // request cannot reach the update. The other fields are passed as sent and absent ones stay
    // absent.
    store::HeaderChange change{request.table_id, std::nullopt, request.customer_id, request.status, request.notes};
    // Read before the connection is taken: reading the binding borrows one.
    const auto bound = access::device_outlet_id(state);
    // A write like any other: through the writer, checks and change together.
    auto updated = db::run_in_transaction(
        *state.pool, common::Error::database, [&](db::Connection& conn) -> std::expected<void, common::Error> {
            auto current = store::order_outlet_in_business(conn, order_id, caller.business_id);
            if (!current) return std::unexpected(common::Error::database(current.error()));
            // An order that was not found gives no outlet here and goes on; the row count of the
            // update below then answers it as not found.
            std::optional<std::string> outlet = *current ? **current : std::nullopt;
            // Looks at the outlet the order has now, before any new one is considered, so an order
            // of another outlet cannot be changed by moving it in the same request.
            if (auto own = access::ensure_own_outlet_if_given(bound, outlet); !own)
                return std::unexpected(common::outlet_refusal(own.error()));
            if (request.outlet_id) {
                auto checked = access::check_requested_outlet(bound, request.outlet_id);
                if (!checked) return std::unexpected(common::outlet_refusal(checked.error()));
                change.outlet_id = *checked;
            }
            // Checks the values of the change and not of the request, so the outlet looked up is
            // the one that will be written. It runs in the transaction of the update.
            if (auto r = check_header_references(conn, caller.business_id, change.outlet_id, change.table_id,
                                                 change.customer_id);
                !r)
                return std::unexpected(r.error());
            const std::string now = base::format_rfc3339_offset(state.clock.now());
            auto changed = store::update_order_header(conn, order_id, caller.business_id, change, now);
            if (!changed) return std::unexpected(common::Error::database(changed.error()));
            // The update is limited to the order id and the business, so zero rows covers both a
            // missing order and one held by another business.
            if (*changed == 0) return std::unexpected(common::Error::not_found(kOrderNotFound));
            return {};
        });
    if (!updated) return std::unexpected(std::move(updated.error()));
    return reload(state, caller, order_id, kOrderNotFound);
}

std::expected<Order, common::Error> update_order_status(runtime::AppState& state, const access::Claims& caller,
                                                        std::string_view order_id, std::string_view status) {
    // Filled inside the transaction and used after it for the event, which is why it is declared
    // out here and captured by reference.
    std::optional<std::string> outlet;
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    auto changed = db::run_in_transaction(*state.pool, common::Error::database, [&](db::Connection& conn) {
        using Result = std::expected<void, common::Error>;
        auto rows = store::set_order_status(conn, order_id, caller.business_id, status, now);
        if (!rows) return Result(std::unexpected(common::Error::database(rows.error())));
        // No row changed means no such order in this business. It returns before the outbox row,
        // so nothing is recorded for it.
        if (*rows == 0) return Result(std::unexpected(common::Error::not_found(kOrderNotFound)));
        // Needed just to address the event, so a failed read leaves the outlet absent and does not
        // undo the status change.
        if (auto o = store::order_outlet(conn, order_id); o) outlet = *o;
        return record_order(conn, order_id);
    });
    if (!changed) return std::unexpected(changed.error());
    // Sent after the transaction has succeeded, so the tills are not told of a status that was
    // rolled back.
    state.publish(runtime::LiveEvent::entities_changed(caller.business_id, outlet));
    return reload(state, caller, order_id, kOrderNotFound);
}

std::expected<std::int64_t, db::DbError> move_bill_orders_day(db::Connection& conn, std::string_view bill_id,
                                                              std::string_view business_date,
                                                              std::string_view session_id) {
    // Runs on the caller's connection, so the move is committed or dropped with the rest of the
    // caller's work.
    return store::move_bill_orders_day(conn, bill_id, business_date, session_id);
}

}  // namespace plivon::orders
