#pragma once
// Stock deduction on billing: once a bill is paid, the outlet takes off its
// shelf what the bill sold. Each sold line takes the ingredients of its
// item's recipe, or, for an item without a recipe, the item itself (only
// where the outlet keeps a level for it). Every taking is one
// "sales_deduction" movement (reference_type "bill", reference_id the bill)
// and a change of the stock level. A bill is deducted at most once, in one
// transaction: all of its movements land, or none.
//
// Billing starts it once a bill has become paid (a payment that made the
// status "paid", or a settlement), right after that transaction commits and
// before the bill is read back for the reply, so a failed read-back cannot
// skip it:
//
//   stock_deduction::start_bill_inventory_deduction(state, caller.business_id, bill_id, bill_outlet_id,
//                                                   now);  // the request's "now"
//
// It takes the state, the business id, the bill id, the bill's outlet id and
// the request's current time. The task runs on the state's task runner,
// borrows one pooled connection for its one transaction, tries a busy
// database again (5 times, backing off) and only logs a failure ("Inventory
// deduction failed for bill <id>: <error>"), then asks the business's tills
// to refresh; the request neither waits for it nor depends on it. Running it
// again for the same bill is harmless.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "areas/stock_deduction/records.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "runtime/app_state.hpp"

namespace plivon::stock_deduction {

using SystemTime = base::SystemTime;

// The recipe of an item (or of one of its variants): one line per
// ingredient, the variant's own line before a line of the whole item, the
// smallest id among equals. An ingredient with a line only for another
// variant is not used.
std::expected<std::vector<RecipeLine>, db::DbError> recipe_lines(db::Connection& conn, std::string_view business_id,
                                                                 std::string_view item_id,
                                                                 const std::optional<std::string>& variant_id);

// g <-> kg and ml <-> l (also "litre"/"liter"), compared lower-case; any
// other pair comes back unchanged in the unit it was in.
std::pair<double, std::string> convert_quantity_unit(double quantity, std::string_view unit,
                                                     std::string_view wanted_unit);

// One deduction of the bill, in one immediate transaction. A cancelled bill,
// or one that has its movements already, writes nothing. `now` is the
// caller's time of the request; it only decides the outlet's business date
// (for the rule that a daily item sold on an earlier day takes nothing from
// today's stock). On an error nothing of the deduction remains.
std::expected<void, db::DbError> deduct_bill_inventory(db::DbPool& pool, std::string_view business_id,
                                                       std::string_view bill_id, std::string_view outlet_id,
                                                       SystemTime now);

// How often a busy database is tried again, and the first pause (doubled
// after each try).
struct RetryPolicy {
    int retries = 5;
    std::chrono::milliseconds first_pause{100};
};

// Runs `attempt` until it succeeds, fails with anything but a busy
// database, or has been retried `policy.retries` times (defined below).
template <typename Attempt>
std::expected<void, db::DbError> retry_when_busy(Attempt&& attempt, const RetryPolicy& policy);

// deduct_bill_inventory, retried while the database is busy; a failure is
// logged as a warning naming the bill. Never fails its caller.
void deduct_bill_inventory_logged(db::DbPool& pool, const std::string& business_id, const std::string& bill_id,
                                  const std::string& outlet_id, SystemTime now, const RetryPolicy& policy = {});

// Starts deduct_bill_inventory_logged, then the tills' refresh, as a task of
// state.tasks() and returns at once; false when the runner is stopping.
bool start_bill_inventory_deduction(const runtime::AppState& state, std::string business_id, std::string bill_id,
                                    std::string outlet_id, SystemTime now);

template <typename Attempt>
std::expected<void, db::DbError> retry_when_busy(Attempt&& attempt, const RetryPolicy& policy) {
    std::chrono::milliseconds pause = policy.first_pause;
    for (int tried = 0;; ++tried) {
        std::expected<void, db::DbError> result = attempt();
        if (result || tried >= policy.retries || !result.error().is_busy()) return result;
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}

}  // namespace plivon::stock_deduction
