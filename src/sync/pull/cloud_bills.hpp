#pragma once
// The writers of the sales rows that the cloud sends (bills, orders, order
// lines, payments), shared by the pull's arms and the bill pull. Each merges
// one row on the caller's transaction under the newer-wins rule and refuses a
// row that names another business than the one given; a line whose order is
// missing locally has that order fetched first, through the fetch it is given.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "sync/pull/arms.hpp"

namespace plivon::runtime {
struct AppState;
}

namespace plivon::sync::pull {

// What fetching one order from the cloud gave.
struct OrderFetch {
    enum class Kind { found, not_found, failed };
    Kind kind = Kind::failed;
    nlohmann::json order;  // found: the whole reply body
    std::string failure;   // failed: why
};
using FetchOrder = std::function<OrderFetch(std::string_view order_id)>;

// The business the rows must belong to; none accepts any.
struct SalesRows {
    std::optional<std::string> business_id;
};

ArmResult write_cloud_bill(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows);
ArmResult write_cloud_order(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows);
// Success also when the line was skipped because its order could not be had
// (the reason is logged as a warning).
ArmResult write_cloud_order_item(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows,
                                 const FetchOrder& fetch);
ArmResult write_cloud_bill_payment(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows);

// GET <cloud>/api/v1/orders/<id> with the stored cloud token and no sync
// headers. A device token is refused without a request. The request is cut
// short after kOrderFetchTimeout, since its caller may hold the write lock.
inline constexpr std::chrono::milliseconds kOrderFetchTimeout{4'000};
OrderFetch fetch_cloud_order(runtime::AppState& state, std::string_view order_id);

// The text with every byte but ALPHA, DIGIT, '-', '.', '_' and '~' written
// as %XX: one path segment or query value.
std::string percent_encoded(std::string_view text);

}  // namespace plivon::sync::pull
