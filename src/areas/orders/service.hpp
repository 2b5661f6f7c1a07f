#pragma once
// Orders of a business: reading them, creating them with the outlet's daily
// number, adding lines in kitchen rounds, and the stored totals.
//
// Every change to an order's lines or discount recomputes the order's money
// figures (recalculate_order_totals) in the change's own write transaction:
// the stored totals always match the stored lines, two tills changing one
// order cannot store figures computed from an older state, and a failed
// recomputation takes the change back with it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/common/owner.hpp"
#include "areas/orders/records.hpp"  // IWYU pragma: export
#include "areas/orders/store.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "outbox/cloud_merge.hpp"
#include "runtime/app_state.hpp"

namespace plivon::orders {

// The most lines one order holds, cancelled ones included, and so the most
// one request may add: every read of the order carries all of them.
inline constexpr std::size_t kMaxLinesPerOrder = 500;

// Two places, halves away from zero.
double round2(double value);

struct Totals : store::OrderFigures {
    std::map<std::string, double> breakdown;  // "5%" -> tax at that rate
};
// The figures of one order from its counted lines and its stored discount;
// `tax_on` false counts every rate as 0.
Totals compute_totals(const std::vector<store::CountedLine>& lines, bool tax_on, double stored_discount);
// "5%", "12.5%", "0.25%".
std::string rate_name(double rate);

// Marks the given lines of the order sent to the kitchen (only those still
// unsent), on the caller's connection; returns how many.
std::expected<std::int64_t, db::DbError> mark_lines_kot_sent(db::Connection& conn, std::string_view order_id,
                                                             const std::vector<std::string>& line_ids);

// The figures of a bill's live orders, summed.
std::expected<store::BillOrderSums, db::DbError> bill_order_sums(db::Connection& conn, std::string_view bill_id);

// Recomputes and stores the order's figures and those of its bill on the
// caller's connection, normally inside the caller's write transaction; `now`
// is the time stamped on the rows. The bill's sums are the bills area's,
// refreshed through the state's bill_sums_refresh (left alone without it).
std::expected<void, common::Error> recalculate_order_totals(const runtime::AppState& state, db::Connection& conn,
                                                            std::string_view order_id, const std::string& now);
// The same in a write transaction of its own.
std::expected<void, common::Error> recalculate_order_totals(runtime::AppState& state, std::string_view order_id);

// Whose order an id from a request names (deleted ones count), on the
// caller's connection; see areas/common/owner.hpp.
std::expected<common::Owner, db::DbError> order_owner(db::Connection& conn, std::string_view order_id,
                                                      std::string_view business_id);

// For the bills area, on its transaction. Each order of the list (of the
// business) marked billed on the bill, each with its outbox row.
std::expected<void, db::DbError> mark_orders_billed(db::Connection& conn, const std::vector<std::string>& order_ids,
                                                    std::string_view bill_id, std::string_view business_id,
                                                    std::string_view now);
// The bill's live orders marked paid; their ids, read before the change.
std::expected<std::vector<std::string>, db::DbError> mark_bill_orders_paid(db::Connection& conn,
                                                                           std::string_view bill_id,
                                                                           std::string_view business_id,
                                                                           std::string_view now);
// The tables of every order of the bill, soft-deleted orders included, each
// once.
std::expected<std::vector<std::string>, db::DbError> bill_table_ids(db::Connection& conn, std::string_view bill_id,
                                                                    std::string_view business_id);

Order order_from_row(OrderRow row);
// The order with its customer, lines and add-ons; 404 when the order cannot
// be read, 500 when its lines or add-ons cannot.
std::expected<Order, common::Error> load_order_with_items(db::DbPool& pool, std::string_view id,
                                                          std::string_view business_id);
// The order as a JSON value, keys (nested ones too) in ascending order.
nlohmann::json order_as_sorted_json(const Order& order);

// Their routes answer a failure in its bare form (the status alone).
std::expected<std::vector<Order>, common::Error> list_orders(runtime::AppState& state, const access::Claims& caller,
                                                             const OrderListParams& params);
std::expected<std::map<std::string, std::int64_t>, common::Error> unbilled_counts(runtime::AppState& state,
                                                                                  const access::Claims& caller);

std::expected<Order, common::Error> create_order(runtime::AppState& state, const access::Claims& caller,
                                                 const CreateOrderRequest& request);
std::expected<Order, common::Error> add_order_items(runtime::AppState& state, const access::Claims& caller,
                                                    std::string_view order_id, const AddOrderItemsRequest& request);

// A new quantity on one line; a fall on a line the kitchen has is marked
// for the next cancel ticket.
std::expected<Order, common::Error> update_order_item_quantity(runtime::AppState& state, const access::Claims& caller,
                                                               std::string_view order_id, std::string_view line_id,
                                                               double quantity);
// Marks the line cancelled; its row stays.
std::expected<Order, common::Error> cancel_order_item(runtime::AppState& state, const access::Claims& caller,
                                                      std::string_view order_id, std::string_view line_id);

// A percent or fixed discount; an amount of 0 clears every discount.
std::expected<Order, common::Error> apply_order_discount(runtime::AppState& state, const access::Claims& caller,
                                                         std::string_view order_id,
                                                         const ApplyDiscountRequest& request);
std::expected<Order, common::Error> remove_order_discount(runtime::AppState& state, const access::Claims& caller,
                                                          std::string_view order_id);
// Status "cancelled" and the reason appended to the notes.
std::expected<VoidConfirmation, common::Error> void_order(runtime::AppState& state, const access::Claims& caller,
                                                          std::string_view order_id, const VoidOrderRequest& request);
std::expected<Order, common::Error> update_order(runtime::AppState& state, const access::Claims& caller,
                                                 std::string_view order_id, const UpdateOrderRequest& request);
std::expected<Order, common::Error> update_order_status(runtime::AppState& state, const access::Claims& caller,
                                                        std::string_view order_id, std::string_view status);

// What the cancel-ticket route answers with, and what the kitchen must
// print: the distinct rounds (ascending) of the changed lines the kitchen
// already had. `order` is absent when no change was sent at all.
struct CancelTicketOutcome {
    std::optional<Order> order;
    std::vector<std::int32_t> rounds;
    std::optional<std::string> outlet_id;
};
// The orders of a bill moved to another business date and session on the
// caller's transaction, when the cloud corrects the bill's day (see
// store::move_bill_orders_day): the rows changed. Nothing is queued.
std::expected<std::int64_t, db::DbError> move_bill_orders_day(db::Connection& conn, std::string_view bill_id,
                                                              std::string_view business_date,
                                                              std::string_view session_id);

std::expected<CancelTicketOutcome, common::Error> send_cancel_kot(runtime::AppState& state,
                                                                  const access::Claims& caller,
                                                                  std::string_view order_id,
                                                                  const SendCancelKotRequest& request);

// The cloud's rows, merged on the caller's transaction (outbox/cloud_merge.hpp):
// each is stored when it is newer than the row held here and that row is of
// the same business. Nothing is recorded in the outbox.
std::expected<outbox::Merged, db::DbError> merge_cloud_order(db::Connection& conn, const CloudOrder& o);
// The kitchen state of a line held here (sent flags, round, first quantity,
// price, notes) is kept.
std::expected<outbox::Merged, db::DbError> merge_cloud_order_item(db::Connection& conn, const CloudOrderItem& i);
// An add-on of a line: one held here already stays as it is.
std::expected<outbox::Merged, db::DbError> merge_cloud_order_item_addon(db::Connection& conn,
                                                                        const CloudOrderItemAddon& a);

}  // namespace plivon::orders
