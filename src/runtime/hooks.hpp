#pragma once
// What an area needs from an area or a layer above it. The area graph runs
// one way (bills ask orders, printing asks printers' records, sync sits above
// every area), so what runs against the grain is handed in: the start-up
// routine fills these once, before any request or task can run, and refuses
// to start while one is missing. A state built without them (a unit's test)
// gets the quiet fallbacks each area documents.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/error.hpp"

namespace plivon::db {
class Connection;
}

namespace plivon::runtime {

struct AppState;

// A bill's sums follow its orders' figures, on the change's own transaction
// (orders asks bills).
using BillSumsRefresh = std::expected<void, db::DbError> (*)(db::Connection& conn, std::string_view bill_id,
                                                             std::string_view now);
// Clearing an order's discounts removes its coupon's redemption and gives
// the use back, on the clearing's transaction (orders asks coupons).
using CouponRelease = std::expected<void, db::DbError> (*)(db::Connection& conn, std::string_view order_id,
                                                           std::string_view business_id, std::string_view coupon_id);
// The lines a kitchen ticket reached its printer with are marked sent, on
// the caller's connection; how many (printing asks orders).
using KotSentMark = std::expected<std::int64_t, db::DbError> (*)(db::Connection& conn, std::string_view order_id,
                                                                 const std::vector<std::string>& line_ids);
// A printer's test print is a kitchen ticket (printers asks printing): the
// bytes sent to the printer.
using KotRenderer = std::string (*)(const nlohmann::json& ticket);
// Wakes the sync worker at once (sync_admin asks sync).
using SyncWake = void (*)(AppState& state);

struct AreaHooks {
    BillSumsRefresh bill_sums_refresh = nullptr;
    CouponRelease coupon_release = nullptr;
    KotSentMark kot_sent_mark = nullptr;
    KotRenderer kot_renderer = nullptr;
    SyncWake sync_wake = nullptr;
};

// The names of the hooks left unset, in the order of the struct; empty when
// every one is set.
std::vector<std::string_view> unset_hooks(const AreaHooks& hooks);

}  // namespace plivon::runtime
