/*
 * Works out which orders named by pulled lines are held neither in the reply nor locally, and
 * fetches each of them by id. prefetch_missing_orders gathers the ids first and then calls
 * fetch_cloud_order for one after the other, which encodes the id into the URL and sorts the
 * answer into found, not_found or failed. A failure is returned as a value, so one order that
 * cannot be fetched does not stop the rest.
 */
#include "sync/pull/cloud_bills.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/http_client.hpp"
#include "cloud/reply.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "device/claim_readers.hpp"
#include "device/cloud_token.hpp"
#include "runtime/app_state.hpp"
#include "sync/cloud_rows/sales.hpp"

namespace plivon::sync::pull {
namespace {

// EXISTS gives one row holding 0 or 1 whether or not the order is there, so an absent order (0)
// can be told from a read that failed (no value).
constexpr std::string_view kOrderHeld = "SELECT EXISTS(SELECT 1 FROM orders WHERE id = ?)";

}  // namespace

std::string percent_encoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte above 0x7F would be negative and would not print as its two
        // hex digits. As unsigned, the bytes C3 A9 of "é" become %C3%A9.
        const auto u = static_cast<unsigned char>(c);
        const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                           u == '.' || u == '_' || u == '~';
        if (plain) {
            out += c;
        } else {
            // A slash is encoded too, so an id such as "a/b c" becomes a%2Fb%20c and cannot split
            // the URL path.
            out += fmt::format("%{:02X}", u);
        }
    }
    return out;
}

cloud_rows::OrderFetch fetch_cloud_order(runtime::AppState& state, std::string_view order_id,
                                         const std::function<bool()>& cancelled) {
    const auto token = device::get_cloud_token(state);
    if (!token) return {cloud_rows::OrderFetch::Kind::failed, {}, "No cloud token"};
    if (device::is_device_token(*token)) {
        return {cloud_rows::OrderFetch::Kind::failed, {}, "fetching a single order is not available to a device token"};
    }
    const std::string url = state.cloud_api_url + "/api/v1/orders/" + percent_encoded(order_id);
    cloud::RequestControl control;
    control.request_timeout = kOrderFetchTimeout;
    control.cancelled = cancelled;
    auto reply = state.http_client->request("GET", url, {cloud::bearer_header(*token)}, std::nullopt, control);
    if (!reply) return {cloud_rows::OrderFetch::Kind::failed, {}, reply.error().text};
    // Tested before the general status check: a 404 is an answer about the order itself, while
    // other unsuccessful statuses leave open whether it exists.
    if (reply->status == 404) return {cloud_rows::OrderFetch::Kind::not_found, {}, {}};
    if (!reply->is_success()) {
        return {cloud_rows::OrderFetch::Kind::failed,
                {},
                fmt::format("Cloud returned {} for order {}", cloud::status_line_text(reply->status), order_id)};
    }
    auto order = cloud::parse_reply(reply->body);
    if (!order) return {cloud_rows::OrderFetch::Kind::failed, {}, std::move(order.error().text)};
    return {cloud_rows::OrderFetch::Kind::found, std::move(*order), {}};
}

cloud_rows::PrefetchedOrders prefetch_missing_orders(runtime::AppState& state, const OrderIds& named,
                                                     const OrderIds& in_reply, const std::function<bool()>& cancelled) {
    cloud_rows::PrefetchedOrders fetched;
    std::vector<std::string> missing;
    // The connection lives only in this block. If none can be had, nothing is listed as missing
    // and the result is empty.
    if (auto conn = state.pool->acquire(); conn) {
        for (const auto& id : named) {
            if (in_reply.contains(id)) continue;
            auto held = (*conn)->query_scalar<std::int64_t>(kOrderHeld, id);
            if (held && *held == 0) missing.push_back(id);
        }
    }
    for (const auto& id : missing) {
        if (cancelled && cancelled()) break;
        // Failed and not_found results are stored as well, so an id in the map means a fetch was
        // tried, not that the order is there.
        fetched.emplace(id, fetch_cloud_order(state, id, cancelled));
    }
    return fetched;
}

}  // namespace plivon::sync::pull
