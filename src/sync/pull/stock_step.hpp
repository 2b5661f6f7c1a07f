#pragma once
// The stock step of the pull, run before its request: decides the cursor of
// "inventory_movements" for an outlet whose stock is entered in the cloud
// (seeding it from a stock snapshot while it has no starting point). None
// means the request asks nothing about stock movements. Never fails.

#include <optional>
#include <string>

#include "runtime/app_state.hpp"

namespace plivon::sync::pull {

std::optional<std::string> prepare_stock_cursor(runtime::AppState& state, const std::optional<std::string>& outlet_id,
                                                const std::string& token);

}  // namespace plivon::sync::pull
