#pragma once
// The writers of the sales rows that the cloud sends (bills, orders, order
// lines, payments), shared by the pull's arms and the bill pull. Each merges
// one row on the caller's transaction under the newer-wins rule and refuses a
// row that names another business than the one given; a line whose order is
// missing locally has that order written first, from the fetch it is given.
// The fetches themselves run before the write transaction opens
// (prefetch_missing_orders): no cloud wait ever holds the write lock.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "sync/pull/arms.hpp"

namespace plivon::runtime {
struct AppState;
}

namespace plivon::sync::pull {

using FetchOrder = std::function<OrderFetch(std::string_view order_id)>;

// The business the rows must belong to; none accepts any.
struct SalesRows {
    std::optional<std::string> business_id;
};

ArmResult write_cloud_bill(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows);
ArmResult write_cloud_order(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows);
// Success also when the line was skipped because the cloud has no such order
// (logged as a warning); a failure when the order could not be fetched for
// any other reason.
ArmResult write_cloud_order_item(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows,
                                 const FetchOrder& fetch);
ArmResult write_cloud_bill_payment(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows);

// GET <cloud>/api/v1/orders/<id> with the stored cloud token and no sync
// headers. A device token is refused without a request. The request is cut
// short after kOrderFetchTimeout, so that one slow answer does not stall the
// pull that waits for it, or when `cancelled` says so.
inline constexpr std::chrono::milliseconds kOrderFetchTimeout{4'000};
OrderFetch fetch_cloud_order(runtime::AppState& state, std::string_view order_id,
                             const std::function<bool()>& cancelled = {});

using OrderIds = std::set<std::string, std::less<>>;

// The orders that lines name (`named`) which neither the rows about to be
// written (`in_reply`) nor this till holds, fetched from the cloud one after
// the other. Call it before the write transaction opens: what this till holds
// is read on a pooled connection outside any transaction and given back
// before the first request, so no connection and no write lock is held while
// the cloud answers. Stops between fetches once `cancelled` says so. An order
// it could not check (the read failed) or did not reach is left out.
PrefetchedOrders prefetch_missing_orders(runtime::AppState& state, const OrderIds& named, const OrderIds& in_reply,
                                         const std::function<bool()>& cancelled = {});

// A fetch answered from `fetched` (which must outlive it), never from the
// cloud: an order not in it fails with `unfetched`.
FetchOrder prefetched_fetch(const PrefetchedOrders& fetched, std::string unfetched);

// The text with every byte but ALPHA, DIGIT, '-', '.', '_' and '~' written
// as %XX: one path segment or query value.
std::string percent_encoded(std::string_view text);

}  // namespace plivon::sync::pull
