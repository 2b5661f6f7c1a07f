#pragma once
// The bill pull: the bills of one outlet over a range of business dates,
// with their orders, lines, add-ons and payments, fetched from the cloud in
// one request and inserted when this till does not hold them yet. A bill held
// here is left alone (the regular pull brings its changes). Each bill is
// written whole or not at all; one that is not added is reported and tried
// again by a later pull over the same dates.
//
// Every order a line names that is neither in the reply nor held here is
// fetched before the write transaction opens, so no network wait ever holds
// the write lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/app_state.hpp"

namespace plivon::sync::pull {

struct PulledBillSummary {
    std::string bill_id;
    std::string bill_number;
    std::string status;
    double total_amount = 0;
    std::string business_date;
    std::uint64_t orders_count = 0;
    std::uint64_t order_items_count = 0;
    std::uint64_t payments_count = 0;
};

struct BillsPullResult {
    std::uint64_t bills_count = 0;
    std::uint64_t orders_count = 0;
    std::string cloud_url;
    std::uint64_t bills_fetched_from_cloud = 0;
    std::vector<PulledBillSummary> bill_details;
    // One message per bill not added; empty: the key is left out.
    std::vector<std::string> insert_errors;
};

// bills_count, orders_count, cloud_url, bills_fetched_from_cloud,
// bill_details, insert_errors (only when there is one), in that order.
nlohmann::ordered_json to_json(const BillsPullResult& result);

// A failure: the HTTP status and the body {"error": ...} (with "code" for the
// token refusal).
struct BillPullError {
    unsigned status = 500;
    nlohmann::json body;
};

// The text a caller that speaks no HTTP shows for a failure: the body's
// "error", else "Failed to pull bills".
std::string bill_pull_failure_text(const BillPullError& error);

struct BillPullArgs {
    std::string start_date;
    std::string end_date;
    std::string outlet_id;
    // The business of the rows: rows that name none get it; rows that name
    // another are not added.
    std::string business_id;
    // A cloud sign-in handed over by the caller, used when the stored token
    // cannot be.
    std::optional<std::string> operator_token;
    // Polled while a cloud request waits; true ends it (a stopping server).
    std::function<bool()> cancelled;
};

std::expected<BillsPullResult, BillPullError> pull_bills_from_cloud(runtime::AppState& state, const BillPullArgs& args);

// The stored token, else the operator token, trimmed of white space: the
// first that is not empty and not a device token. Else the refusal: 409 when
// a token is stored, 401 when none is.
std::expected<std::string, BillPullError> bills_pull_token(const std::optional<std::string>& stored,
                                                           const std::optional<std::string>& operator_token);

// Sets the member to the text unless it is a non-empty JSON string already.
// A value that is not an object is left as it is.
void json_set_default_text(nlohmann::json& value, std::string_view key, std::string_view text);

}  // namespace plivon::sync::pull
