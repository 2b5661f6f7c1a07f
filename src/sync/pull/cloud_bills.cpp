#include "sync/pull/cloud_bills.hpp"

#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "areas/bills/service.hpp"
#include "areas/orders/service.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "cloud/http_client.hpp"
#include "cloud/reply.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "device/claim_readers.hpp"
#include "device/cloud_token.hpp"
#include "runtime/app_state.hpp"
#include "sync/pull/arms.hpp"
#include "sync/pull/cloud_dates.hpp"
#include "sync/pull/row_values.hpp"

namespace plivon::sync::pull {
namespace {

constexpr std::string_view kPullTarget = log::target::kCloudPull;

using rows::RowValues;
using Values = std::vector<db::SqlValue>;

double round2(double value) { return std::round(value * 100.0) / 100.0; }

// A JSON array (bills' order ids) or object (orders' tax breakdown) as its
// compact text, a string unchanged, anything else the empty form.
db::SqlValue json_column(RowValues& r, std::string_view key, bool array, std::string_view empty) {
    const auto* v = r.find(key);
    if (v != nullptr && (array ? v->is_array() : v->is_object())) return r.json_serialised(key, std::nullopt);
    if (v != nullptr && v->is_string()) return r.text(key);
    return std::string(empty);
}

db::SqlValue business_date(RowValues& r) {
    const auto date = r.string("business_date");
    const auto created = r.string("created_at");
    return r.checked("business_date", ymd_date_text(date, created));
}

// The business a parent row is held under here; none when it is not held.
std::expected<std::optional<std::string>, std::string> held_business(db::Connection& conn, std::string_view sql,
                                                                     std::string_view id) {
    auto row = conn.query_one<std::string>(sql, id);
    if (!row) return std::unexpected(row.error().text());
    return *row;
}

// The checks before a sales row's statement: a text id, bounded values, the
// expected business, and a parent held here under that same business.
std::optional<std::string> refusal(db::Connection& conn, RowValues& r, const SalesRows& rows,
                                   std::string_view parent_key = {}, std::string_view parent_sql = {}) {
    if (r.problem()) return r.problem();
    if (!r.string("id")) return std::string("the row has no text \"id\"");
    const auto business = r.string("business_id");
    if (auto refused = rows::foreign_business_refusal(business, rows.business_id)) return refused;
    if (!parent_key.empty() && business) {
        if (auto parent = r.string(parent_key)) {
            auto held = held_business(conn, parent_sql, *parent);
            if (!held) return held.error();
            if (*held && **held != *business) {
                return fmt::format("{} {} belongs to another business", parent_key, *parent);
            }
        }
    }
    return std::nullopt;
}

ArmResult finish(const std::expected<outbox::Merged, db::DbError>& done) {
    if (!done) return std::unexpected(done.error().text());
    return *done;
}

constexpr std::string_view kBillBusiness = "SELECT business_id FROM bills WHERE id = ?";
constexpr std::string_view kOrderBusiness = "SELECT business_id FROM orders WHERE id = ?";
constexpr std::string_view kOrderHeld = "SELECT EXISTS(SELECT 1 FROM orders WHERE id = ?)";

std::string line_name(RowValues& r) { return r.string("id").value_or("?"); }

}  // namespace

ArmResult write_cloud_bill(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows) {
    RowValues r(row);
    const double tax = rows::number_of(r.find("total_tax_amount")).value_or(0.0);
    const double cgst = rows::number_of(r.find("cgst_amount")).value_or(round2(tax * 0.5));
    const double sgst = rows::number_of(r.find("sgst_amount")).value_or(round2(tax) - cgst);
    Values v{r.text("id"),
             r.text("business_id"),
             r.text("outlet_id"),
             r.text("table_id"),
             r.text("table_display"),
             r.text("bill_number"),
             r.real("subtotal", 0.0),
             r.real("discount_amount", 0.0),
             tax,
             cgst,
             sgst,
             r.real("total_amount", 0.0),
             r.real("paid_amount", 0.0),
             r.text_or("status", "unpaid"),
             business_date(r),
             r.text("session_id"),
             json_column(r, "order_ids", true, "[]"),
             r.text("tax_regime"),
             r.text("tax_label"),
             r.boolean("has_secondary_tax", 0),
             r.text("secondary_tax_label"),
             r.real("secondary_tax_rate", 0.0),
             r.boolean("compounding", 0),
             r.text_or("zatca_status", "pending"),
             r.text("zatca_qr_code"),
             r.text("zatca_invoice_xml"),
             r.text("zatca_error"),
             r.text("created_at"),
             r.text("updated_at"),
             r.text("deleted_at"),
             r.text("created_by_member_biz_id"),
             r.text("updated_by_member_biz_id")};
    if (auto refused = refusal(conn, r, rows)) return std::unexpected(*refused);
    return finish(bills::merge_pulled_bill(conn, v));
}

ArmResult write_cloud_order(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows) {
    RowValues r(row);
    const auto tax = rows::number_of(r.find("total_tax_amount"));
    // An order's halves are not rounded (a bill's are).
    const double half = tax ? *tax * 0.5 : 0.0;
    Values v{r.text("id"),
             r.text("business_id"),
             r.text("outlet_id"),
             r.text("table_id"),
             r.text("customer_id"),
             r.text("session_id"),
             r.text("bill_id"),
             r.text("order_number"),
             r.text_or("status", "draft"),
             r.real("subtotal", 0.0),
             r.real("discount_amount", 0.0),
             tax.value_or(0.0),
             rows::number_of(r.find("cgst_amount")).value_or(half),
             rows::number_of(r.find("sgst_amount")).value_or(half),
             r.real("total_amount", 0.0),
             json_column(r, "tax_breakdown", false, "{}"),
             r.text("notes"),
             business_date(r),
             r.text("created_at"),
             r.text("updated_at"),
             r.text("deleted_at"),
             r.text_or("order_source", "pos"),
             r.text_or("discount_type", "fixed"),
             r.real("discount_value", 0.0),
             r.text("coupon_id"),
             r.text("coupon_code"),
             r.integer("loyalty_points_redeemed", 0),
             r.real("loyalty_discount_amount", 0.0)};
    if (auto refused = refusal(conn, r, rows, "bill_id", kBillBusiness)) return std::unexpected(*refused);
    return finish(orders::merge_pulled_order(conn, v));
}

ArmResult write_cloud_order_item(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows,
                                 const FetchOrder& fetch) {
    RowValues r(row);
    if (auto refused = refusal(conn, r, rows, "order_id", kOrderBusiness)) return std::unexpected(*refused);
    const std::string order_id = r.string("order_id").value_or("");
    auto held = held_business(conn, kOrderBusiness, order_id);
    if (!held) return std::unexpected(held.error());
    if (!*held) {
        // `fetch` answers from what was fetched before the write began; no
        // request is made here, with the write lock held.
        const std::string line = line_name(r);
        log::warn(kPullTarget, "order_item {} — parent order {} missing locally; fetching from cloud",
                  log::untrusted(line), log::untrusted(order_id));
        OrderFetch fetched = fetch ? fetch(order_id) : OrderFetch{OrderFetch::Kind::failed, {}, "No cloud token"};
        if (fetched.kind == OrderFetch::Kind::not_found) {
            log::warn(kPullTarget, "order_item {} skipped — parent order {} not found on cloud either",
                      log::untrusted(line), log::untrusted(order_id));
            return outbox::Merged::of(outbox::Merged::Change::skipped);
        }
        if (fetched.kind == OrderFetch::Kind::failed) {
            // Only the cloud's "no such order" lets a line go. Any other
            // outcome (an error status, no answer in time, a token that may
            // not ask) fails the line, so that it is kept as a dead letter
            // and its cursor waits for it. The text leaves out the words the
            // dead letters read as a missing parent: a line whose order can
            // never be fetched goes into quarantine after the usual attempts
            // instead of holding the cursor for good.
            return std::unexpected(
                fmt::format("could not fetch its order {} from the cloud: {}", order_id, fetched.failure));
        }
        if (auto written = write_cloud_order(conn, fetched.order, rows); !written) return written;
    }
    const auto quantity = rows::number_of(r.find("quantity"));
    const auto original = rows::number_of(r.find("original_quantity"));
    Values v{r.text("id"),
             r.text("business_id"),
             r.text("order_id"),
             r.text("item_id"),
             r.text("variant_id"),
             r.text("item_name"),
             r.text("variant_name"),
             quantity.value_or(1.0),
             original   ? db::SqlValue(*original)
             : quantity ? db::SqlValue(*quantity)
                        : db::SqlValue(nullptr),
             r.text_or("unit", "pcs"),
             r.real("unit_price", 0.0),
             r.real("unit_mrp", std::nullopt),
             r.real("item_total", 0.0),
             r.real("tax_rate", 0.0),
             r.boolean("tax_inclusive", 0),
             r.text("notes"),
             r.integer("batch_number", 1),
             r.integer("kot_sent", 0),
             r.integer("cancel_kot_sent", 0),
             r.text("cancelled_at"),
             r.text("created_at"),
             r.text("updated_at"),
             r.text("deleted_at")};
    if (r.problem()) return std::unexpected(*r.problem());
    return finish(orders::merge_pulled_order_item(conn, v));
}

ArmResult write_cloud_bill_payment(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows) {
    RowValues r(row);
    Values v{r.text("id"),
             r.text("business_id"),
             r.text("bill_id"),
             r.real("amount", 0.0),
             r.text_or("payment_method", "cash"),
             r.text("notes"),
             business_date(r),
             r.text("session_id"),
             r.text("created_at"),
             r.text("updated_at"),
             r.text("deleted_at")};
    if (auto refused = refusal(conn, r, rows, "bill_id", kBillBusiness)) return std::unexpected(*refused);
    return finish(bills::merge_pulled_bill_payment(conn, v));
}

std::string percent_encoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                           u == '.' || u == '_' || u == '~';
        if (plain) {
            out += c;
        } else {
            out += fmt::format("%{:02X}", u);
        }
    }
    return out;
}

OrderFetch fetch_cloud_order(runtime::AppState& state, std::string_view order_id,
                             const std::function<bool()>& cancelled) {
    const auto token = device::get_cloud_token(state);
    if (!token) return {OrderFetch::Kind::failed, {}, "No cloud token"};
    if (device::is_device_token(*token)) {
        return {OrderFetch::Kind::failed, {}, "fetching a single order is not available to a device token"};
    }
    const std::string url = state.cloud_api_url + "/api/v1/orders/" + percent_encoded(order_id);
    cloud::RequestControl control;
    control.request_timeout = kOrderFetchTimeout;
    control.cancelled = cancelled;
    auto reply = state.http_client->request("GET", url, {cloud::bearer_header(*token)}, std::nullopt, control);
    if (!reply) return {OrderFetch::Kind::failed, {}, reply.error().text};
    if (reply->status == 404) return {OrderFetch::Kind::not_found, {}, {}};
    if (!reply->is_success()) {
        return {OrderFetch::Kind::failed,
                {},
                fmt::format("Cloud returned {} for order {}", cloud::status_line_text(reply->status), order_id)};
    }
    auto order = cloud::parse_reply(reply->body);
    if (!order) return {OrderFetch::Kind::failed, {}, std::move(order.error().text)};
    return {OrderFetch::Kind::found, std::move(*order), {}};
}

PrefetchedOrders prefetch_missing_orders(runtime::AppState& state, const OrderIds& named, const OrderIds& in_reply,
                                         const std::function<bool()>& cancelled) {
    PrefetchedOrders fetched;
    std::vector<std::string> missing;
    if (auto conn = state.pool->acquire(); conn) {
        for (const auto& id : named) {
            if (in_reply.contains(id)) continue;
            auto held = (*conn)->query_scalar<std::int64_t>(kOrderHeld, id);
            if (held && *held == 0) missing.push_back(id);
        }
    }
    for (const auto& id : missing) {
        if (cancelled && cancelled()) break;
        fetched.emplace(id, fetch_cloud_order(state, id, cancelled));
    }
    return fetched;
}

FetchOrder prefetched_fetch(const PrefetchedOrders& fetched, std::string unfetched) {
    return [&fetched, unfetched = std::move(unfetched)](std::string_view order_id) {
        auto it = fetched.find(order_id);
        if (it != fetched.end()) return it->second;
        return OrderFetch{OrderFetch::Kind::failed, {}, unfetched};
    };
}

// The arms of the pull: rows must belong to the business this till works for.

ArmResult upsert_cloud_bill(db::Connection& conn, const nlohmann::json& row) {
    return write_cloud_bill(conn, row, SalesRows{rows::selected_business(conn)});
}

ArmResult upsert_cloud_order(db::Connection& conn, const nlohmann::json& row) {
    return write_cloud_order(conn, row, SalesRows{rows::selected_business(conn)});
}

ArmResult upsert_cloud_order_item(db::Connection& conn, const nlohmann::json& row, const PrefetchedOrders& orders) {
    return write_cloud_order_item(conn, row, SalesRows{rows::selected_business(conn)},
                                  prefetched_fetch(orders, "the order was not fetched before the pull's write began"));
}

ArmResult upsert_cloud_bill_payment(db::Connection& conn, const nlohmann::json& row) {
    return write_cloud_bill_payment(conn, row, SalesRows{rows::selected_business(conn)});
}

}  // namespace plivon::sync::pull
