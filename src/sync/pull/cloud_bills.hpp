#pragma once
// The fetches of the orders that pulled order lines name: made before the
// write transaction opens, so that no cloud wait ever holds the write lock;
// the lines take their orders from what was fetched (cloud_rows/sales.hpp).

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "sync/cloud_rows/sales.hpp"

namespace plivon::runtime {
struct AppState;
}

namespace plivon::sync::pull {

// GET <cloud>/api/v1/orders/<id> with the stored cloud token and no sync
// headers. A device token is refused without a request. The request is cut
// short after kOrderFetchTimeout, so that one slow answer does not stall the
// pull that waits for it, or when `cancelled` says so.
inline constexpr std::chrono::milliseconds kOrderFetchTimeout{4'000};
cloud_rows::OrderFetch fetch_cloud_order(runtime::AppState& state, std::string_view order_id,
                                         const std::function<bool()>& cancelled = {});

using OrderIds = std::set<std::string, std::less<>>;

// The orders that lines name (`named`) which neither the rows about to be
// written (`in_reply`) nor this till holds, fetched from the cloud one after
// the other. Call it before the write transaction opens: what this till holds
// is read on a pooled connection outside any transaction and given back
// before the first request, so no connection and no write lock is held while
// the cloud answers. Stops between fetches once `cancelled` says so. An order
// it could not check (the read failed) or did not reach is left out.
cloud_rows::PrefetchedOrders prefetch_missing_orders(runtime::AppState& state, const OrderIds& named,
                                                     const OrderIds& in_reply,
                                                     const std::function<bool()>& cancelled = {});

// The text with every byte but ALPHA, DIGIT, '-', '.', '_' and '~' written
// as %XX: one path segment or query value.
std::string percent_encoded(std::string_view text);

}  // namespace plivon::sync::pull
