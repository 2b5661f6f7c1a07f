#include "sync/pull/cloud_bills.hpp"
#include "outbox/cloud_merge.hpp"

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
#include "sync/cloud_rows/convert.hpp"
#include "sync/cloud_rows/reader.hpp"
#include "sync/pull/arms.hpp"
#include "sync/pull/row_values.hpp"

namespace plivon::sync::pull {
namespace {

constexpr std::string_view kPullTarget = log::target::kCloudPull;

// The business a parent row is held under here; none when it is not held.
std::expected<std::optional<std::string>, std::string> held_business(db::Connection& conn, std::string_view sql,
                                                                     std::string_view id) {
    auto row = conn.query_one<std::string>(sql, id);
    if (!row) return std::unexpected(row.error().text());
    return *row;
}

// The parent row a sales row names, which must be held here (if at all)
// under the row's own business.
struct Parent {
    std::string_view key;
    const std::optional<std::string>* id = nullptr;
    std::string_view business_sql;
};

// The checks before a sales row's statement: bounded values, a text id, the
// expected business, and a parent held here under that same business.
template <class Record>
std::optional<std::string> refusal(db::Connection& conn, const std::optional<std::string>& problem, const Record& r,
                                   const SalesRows& rows, const Parent& parent = {}) {
    if (problem) return problem;
    if (!r.id) return std::string("the row has no text \"id\"");
    if (auto refused = rows::foreign_business_refusal(r.business_id, rows.business_id)) return refused;
    if (parent.id != nullptr && r.business_id && *parent.id) {
        auto held = held_business(conn, parent.business_sql, **parent.id);
        if (!held) return held.error();
        if (*held && **held != *r.business_id) {
            return fmt::format("{} {} belongs to another business", parent.key, **parent.id);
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

}  // namespace

ArmResult write_cloud_bill(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows) {
    const auto b = cloud_rows::bill(row);
    if (auto refused = refusal(conn, b.problem, b.row, rows)) return std::unexpected(*refused);
    return finish(bills::merge_cloud_bill(conn, b.row));
}

ArmResult write_cloud_order(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows) {
    const auto o = cloud_rows::order(row);
    if (auto refused = refusal(conn, o.problem, o.row, rows, {"bill_id", &o.row.bill_id, kBillBusiness})) {
        return std::unexpected(*refused);
    }
    return finish(orders::merge_cloud_order(conn, o.row));
}

ArmResult write_cloud_order_item(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows,
                                 const FetchOrder& fetch) {
    const auto line = cloud_rows::order_item(row);
    // The line's keys are checked before its order is looked for; the rest
    // of its values once that order is held.
    cloud_rows::Reader keys(row);
    for (const char* key : {"id", "business_id", "order_id"}) (void)keys.text(key);
    if (auto refused = refusal(conn, keys.problem(), line.row, rows,
                               {"order_id", &line.row.order_id, kOrderBusiness})) {
        return std::unexpected(*refused);
    }
    const std::string order_id = line.row.order_id.value_or("");
    auto held = held_business(conn, kOrderBusiness, order_id);
    if (!held) return std::unexpected(held.error());
    if (!*held) {
        // `fetch` answers from what was fetched before the write began; no
        // request is made here, with the write lock held.
        const std::string name = line.row.id.value_or("?");
        log::warn(kPullTarget, "order_item {} — parent order {} missing locally; fetching from cloud",
                  log::untrusted(name), log::untrusted(order_id));
        OrderFetch fetched = fetch ? fetch(order_id) : OrderFetch{OrderFetch::Kind::failed, {}, "No cloud token"};
        if (fetched.kind == OrderFetch::Kind::not_found) {
            log::warn(kPullTarget, "order_item {} skipped — parent order {} not found on cloud either",
                      log::untrusted(name), log::untrusted(order_id));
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
    if (line.problem) return std::unexpected(*line.problem);
    return finish(orders::merge_cloud_order_item(conn, line.row));
}

ArmResult write_cloud_bill_payment(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows) {
    const auto p = cloud_rows::payment(row);
    if (auto refused = refusal(conn, p.problem, p.row, rows, {"bill_id", &p.row.bill_id, kBillBusiness})) {
        return std::unexpected(*refused);
    }
    return finish(bills::merge_cloud_payment(conn, p.row));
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
