#pragma once
// Held orders: a till parks a cart (Hold), any till of the outlet takes it
// back (Resume). While a hold is live it keeps its items' stock back from
// the shelf, for the business's held-order minutes; a release ends that
// early. Held orders live on this server only: no outbox rows. Every change
// of held stock tells the tills to refresh their items.
//
// Each route takes "now" once and uses it throughout; the statements of one
// request never hold two pooled connections at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/held_orders/records.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "runtime/app_state.hpp"

namespace plivon::held_orders {

using SystemTime = base::SystemTime;

// --- Shared helpers ---------------------------------------------------------

// One entry of a cleared hold's item list in its audit row: {"item_id",
// "quantity"}, the quantity null when it is unknown or not a finite number.
nlohmann::json cleared_held_item_entry(std::string_view item_id, std::optional<double> quantity);

// The signed-in outlet, or 400 OUTLET_REQUIRED.
std::expected<std::string, common::Error> require_outlet(const access::Claims& caller);
// 404 HELD_ORDER_NOT_FOUND.
common::Error held_order_not_found();
// The hold with this id in the caller's business and outlet, or none.
std::expected<std::optional<HeldOrder>, common::Error> find_held_order(db::Connection& conn,
                                                                       const access::Claims& caller,
                                                                       std::string_view id);
// The same, refusing a hold that is missing or already resumed.
std::expected<HeldOrder, common::Error> load_live_held_order(db::Connection& conn, const access::Claims& caller,
                                                             std::string_view id);
// The person's name (staff member, else user); none when unknown or when
// the lookup fails.
std::optional<std::string> staff_display_name(db::Connection& conn, std::string_view person_id);

// Whether the hold keeps stock at now: neither released nor resumed, and
// now < keeps_stock_until <= now + 24 h.
bool hold_keeps_stock(const HeldOrder& hold, SystemTime now);
// The caller held it (held_by set and equal to the token's sub).
bool is_holder(const HeldOrder& hold, const access::Claims& caller);
HeldOrderView held_order_view(const HeldOrder& hold, const access::Claims& caller, SystemTime now);

// What a cart takes off the shelf: (item id, quantity) per item, quantities
// of the same item added, in the order of each item's first counted line.
// Only objects with a text "id" and a "quantity" number above 0 count.
std::vector<std::pair<std::string, double>> cart_lines(const nlohmann::json& cart);

// --- Routes -----------------------------------------------------------------

std::expected<std::vector<HeldOrderView>, common::Error> list_held_orders(runtime::AppState& state,
                                                                          const access::Claims& caller);

struct HoldResult {
    bool created = true;  // false: a hold with this id was already stored
    HeldOrderView view;
};
std::expected<HoldResult, common::Error> hold_cart(runtime::AppState& state, const access::Claims& caller,
                                                   const HoldRequest& request);

std::expected<ResumeResponse, common::Error> resume_held_order(runtime::AppState& state, const access::Claims& caller,
                                                               std::string_view id, const ResumeRequest& request);

std::expected<void, common::Error> discard_held_order(runtime::AppState& state, const access::Claims& caller,
                                                      std::string_view id);
std::expected<HeldOrderView, common::Error> release_held_order(runtime::AppState& state, const access::Claims& caller,
                                                               std::string_view id);
// `request` is none when the body is missing or unreadable.
std::expected<ClearReply, common::Error> clear_held_orders(runtime::AppState& state, const access::Claims& caller,
                                                           const std::optional<ClearRequest>& request);

}  // namespace plivon::held_orders
