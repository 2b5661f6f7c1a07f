// Reading orders: one order with its customer, lines and add-ons, the
// filtered list, and the unbilled orders per table.

#include "areas/orders/service.hpp"

#include <cctype>
#include <cmath>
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
#include "areas/common/error.hpp"
#include "areas/orders/records.hpp"
#include "areas/orders/store.hpp"
#include "areas/orders/support.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"
#include "runtime/hooks.hpp"
#include "time/business_time.hpp"

namespace plivon::orders {

// The order as it now stands; a failed read answers with the loader's kind
// and the route's text.
std::expected<Order, common::Error> reload(runtime::AppState& state, const access::Claims& caller,
                                           std::string_view order_id, std::string_view failure_text) {
    // The lookup is bound to the caller's business. On failure only the message is replaced: a
    // not_found stays a not_found but carries failure_text, so the routes keep their own wording.
    auto loaded = load_order_with_items(*state.pool, order_id, caller.business_id);
    if (!loaded) return std::unexpected(common::Error{loaded.error().kind, std::string(failure_text)});
    return std::move(*loaded);
}

// Takes the row by value and moves its strings out, so callers give the row up. The tax breakdown
// is not set here; decode_order adds it, and anyone calling this directly gets an order without
// it.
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
    // The nested customer needs both the joined id and a name. Without them it stays unset, though
    // the order's own customer_id is still filled. A missing phone becomes an empty string, while
    // a missing email stays missing.
    if (row.customer_id_joined && row.customer_name) {
        o.customer = OrderCustomer{std::move(*row.customer_id_joined), std::move(*row.customer_name),
                                   row.customer_phone.value_or(""), std::move(row.customer_email)};
    }
    // An order stored without a source reads as "pos".
    o.order_source = row.order_source.value_or("pos");
    return o;
}

namespace {

// The row as an order; a stored breakdown that is not JSON does not read.
std::optional<Order> decode_order(OrderRow row) {
    std::optional<nlohmann::json> breakdown;
    if (row.tax_breakdown) {
        // The false argument turns off exceptions, so bad text comes back as a discarded value
        // that can be tested. This must happen before the row is moved into order_from_row below.
        auto parsed = nlohmann::json::parse(*row.tax_breakdown, nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        breakdown = std::move(parsed);
    }
    Order o = order_from_row(std::move(row));
    o.tax_breakdown = std::move(breakdown);
    return o;
}

}  // namespace

// Failures up to and including the order row answer not_found; failures reading lines or add-ons
// answer as database errors. reload passes that kind on to its callers.
std::expected<Order, common::Error> load_order_with_items(db::DbPool& pool, std::string_view id,
                                                          std::string_view business_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(common::Error::not_found(kOrderNotFound));
    auto row = store::order_with_customer(**conn, id, business_id);
    if (!row || !*row) return std::unexpected(common::Error::not_found(kOrderNotFound));
    auto order = decode_order(std::move(**row));
    if (!order) return std::unexpected(common::Error::not_found(kOrderNotFound));
    auto lines = store::lines_of_order(**conn, id);
    if (!lines) return std::unexpected(common::Error::database(lines.error()));
    auto addons = store::addons_of_order(**conn, id);
    if (!addons) return std::unexpected(common::Error::database(addons.error()));
    // Keys view each line's id and values point into the lines vector, so that vector must not
    // grow, be reordered or be moved away until the add-ons are attached.
    std::unordered_map<std::string_view, OrderItem*> by_id;
    by_id.reserve(lines->size());
    for (OrderItem& line : *lines) {
        // The loop below dereferences this optional to append, so it must hold a list before the
        // first add-on arrives.
        line.addons.emplace();  // every line carries its list, empty or not
        by_id.emplace(line.id, &line);
    }
    for (OrderItemAddon& addon : *addons) {
        // The lookup reads the add-on's line id before the add-on is moved. An add-on whose line
        // is not among those loaded is dropped.
        if (const auto it = by_id.find(addon.order_item_id); it != by_id.end())
            it->second->addons->push_back(std::move(addon));
    }
    // Comes last because it empties the vector that by_id points into.
    order->items = std::move(*lines);
    return std::move(*order);
}

// Writes the order as text and parses it back: nlohmann's default object type keeps its keys in
// sorted order, whatever order the writer used.
nlohmann::json order_as_sorted_json(const Order& order) { return nlohmann::json::parse(json::to_json(order)); }

// Turns the query parameters into a store filter and decodes each row. Lines and add-ons are not
// loaded here; load_order_with_items does that for a single order.
std::expected<std::vector<Order>, common::Error> list_orders(runtime::AppState& state, const access::Claims& caller,
                                                             const OrderListParams& params) {
    store::ListFilter filter;
    // Only the exact text "true" switches this on; "1" or "TRUE" leaves it off.
    filter.unbilled = params.unbilled && *params.unbilled == "true";
    // Three cases: no parameter sets no table filter, an empty value or the text "null" asks for
    // orders without a table, and anything else is taken as a table id.
    if (params.table_id) {
        if (params.table_id->empty() || *params.table_id == "null") filter.without_table = true;
        else filter.table_id = params.table_id;
    }
    filter.outlet_id = params.outlet_id;
    filter.business_date = params.business_date;
    filter.session_id = params.session_id;
    // Splits on commas and trims each part: " open, ,paid" becomes ["open","paid"]. A parameter
    // holding only commas or spaces still sets the filter, to [], which differs from leaving the
    // parameter out.
    if (params.status) {
        nlohmann::json parts = nlohmann::json::array();
        std::string_view rest = *params.status;
        for (;;) {
            const auto comma = rest.find(',');
            // Without a comma, find gives npos and substr takes all that is left. The cast to
            // unsigned char below is needed because isspace is undefined for negative char values.
            std::string_view part = rest.substr(0, comma);
            while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
            while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
            // An empty part matches no order (statuses are never empty).
            if (!part.empty()) parts.push_back(std::string(part));
            if (comma == std::string_view::npos) break;
            // After a trailing comma this leaves an empty rest, so the loop runs once more, adds
            // nothing and stops.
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
        // One unreadable row fails the whole list, so the caller never gets a list that is
        // silently short.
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
    // Keyed by table id, so the result is ordered by id; if an id came back twice, the later row's
    // count would stand.
    for (const auto& r : *rows) counts[r.table_id] = r.cnt;
    return counts;
}

}  // namespace plivon::orders
