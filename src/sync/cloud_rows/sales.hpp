#pragma once
// The sales rows that the cloud sends (bills, orders, order lines,
// payments), shared by the pull and the bill pull. Each row is merged on the
// caller's transaction under the newer-wins rule and refused when it names
// another business than the one given, or a parent held here by another; a
// line whose order is missing locally has that order written first, from the
// fetch it is given. The fetches themselves run before the write transaction
// opens (sync/pull/cloud_bills.hpp): no cloud wait ever holds the write lock.

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::sync::cloud_rows {

// What applying one row of the cloud did, or the failure text of the
// database layer (or of the check that refused the row).
using Applied = std::expected<outbox::Merged, std::string>;

// What fetching one order from the cloud gave.
struct OrderFetch {
    enum class Kind { found, not_found, failed };
    Kind kind = Kind::failed;
    nlohmann::json order;  // found: the whole reply body
    std::string failure;   // failed: why
};
// Orders fetched before the write transaction began, by id.
using PrefetchedOrders = std::map<std::string, OrderFetch, std::less<>>;
using FetchOrder = std::function<OrderFetch(std::string_view order_id)>;

// A fetch answered from `fetched` (which must outlive it), never from the
// cloud: an order not in it fails with `unfetched`.
FetchOrder prefetched_fetch(const PrefetchedOrders& fetched, std::string unfetched);

// The business the rows must belong to; none accepts any.
struct SalesRows {
    std::optional<std::string> business_id;
};

Applied write_cloud_bill(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows);
Applied write_cloud_order(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows);
// Skipped (logged as a warning) when the cloud has no such order; a failure
// when the order could not be fetched for any other reason.
Applied write_cloud_order_item(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows,
                               const FetchOrder& fetch);
Applied write_cloud_bill_payment(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows);

// The pull's writers: rows of the business this till works for. A line
// whose order is missing locally takes that order from `orders`, fetched
// before the transaction began; none asks the cloud itself.
Applied upsert_cloud_bill(db::Connection& conn, const nlohmann::json& row);
Applied upsert_cloud_order(db::Connection& conn, const nlohmann::json& row);
Applied upsert_cloud_order_item(db::Connection& conn, const nlohmann::json& row, const PrefetchedOrders& orders);
Applied upsert_cloud_bill_payment(db::Connection& conn, const nlohmann::json& row);

}  // namespace plivon::sync::cloud_rows
