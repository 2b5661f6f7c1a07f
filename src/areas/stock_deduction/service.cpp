/*
 * Turns what a bill sold into negative stock movements at its outlet. The started task runs the
 * logged wrapper, which repeats the whole deduction while the database is busy and then lets the
 * tills refresh. One deduction walks from the bill to its orders, their lines and each line's
 * recipe, turns every line into amounts to take, drops those that a rule excludes and passes the
 * rest to the inventory area. The checks and the writes share one connection and one transaction,
 * and the movements written are themselves the record that stops a second deduction of the bill.
 */
#include "areas/stock_deduction/service.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/availability/service.hpp"
#include "areas/inventory/service.hpp"
#include "areas/stock_deduction/records.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/time_format.hpp"
#include "base/unicode_case.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"
#include "runtime/live_events.hpp"
#include "runtime/tasks.hpp"
#include "time/business_time.hpp"

namespace plivon::stock_deduction {
namespace {

constexpr std::string_view kStockDeductionServiceTarget = log::target::kInventoryDeduction;

struct BillOrder {
    // These two members match the columns selected for a bill's orders. The business date is later
    // compared as text with today's date, so both must be in the same form, one that sorts by day.
    std::string id;
    std::string business_date;
};
BOOST_DESCRIBE_STRUCT(BillOrder, (), (id, business_date))

struct Target {
    std::string item_id;
    std::string name;
    // For an ingredient this is the unit the conversion ended in, which is the recipe's own unit
    // when the pair cannot be converted.
    std::string unit;
    // Positive for goods leaving the shelf; take() turns the sign when it writes the movement.
    double quantity = 0.0;
};

// Compares exactly, so the caller must pass the unit in lower case, as convert_quantity_unit does.
bool is_litre(std::string_view unit) { return unit == "l" || unit == "litre" || unit == "liter"; }

// What one sold line takes: its recipe's ingredients, or the item itself.
std::vector<Target> targets_of(const DeductionLine& line, const std::vector<RecipeLine>& recipe) {
    std::vector<Target> out;
    if (recipe.empty()) {
        // The sold quantity is used as it stands, since it already counts in the item's own unit
        // and needs neither yield nor conversion.
        out.push_back({line.item_id, line.item_name, line.item_unit, line.order_qty});
        return out;
    }
    for (const RecipeLine& r : recipe) {
        // The yield is the percentage left after preparation, so more than the recipe's quantity
        // leaves the shelf: 100 g at a yield of 80 takes 100 / 0.8 = 125 g. A yield of zero or
        // less counts as not given, which also keeps the division away from zero.
        const double per_unit = r.yield_percentage > 0 ? r.quantity / (r.yield_percentage / 100.0) : r.quantity;
        // The amount for the whole line is converted in one go: 125 g for each of 4 sold is 500 g,
        // which becomes 0.5 kg for an ingredient stocked in kg.
        auto [quantity, unit] = convert_quantity_unit(per_unit * line.order_qty, r.unit, r.ingredient_unit);
        out.push_back({r.ingredient_id, r.ingredient_name, std::move(unit), quantity});
    }
    return out;
}

// The stock count, variance or day-end movements of the item at the outlet
// made after the line was taken: the count already found its goods gone.
std::expected<bool, db::DbError> counted_since(db::Connection& conn, std::string_view business_id,
                                               std::string_view item_id, std::string_view outlet_id,
                                               std::string_view line_at) {
    // COUNT_MOVEMENTS is joined in as SQL text because a list cannot be bound to one placeholder,
    // so it must stay a constant and never carry input. The date bound is a coarse text comparison
    // that narrows the rows, with a day to spare because date() works in UTC while a stored time
    // may carry an offset. The julianday comparison then decides by the actual instant; a count at
    // exactly the line's time is not later. This is why line_at is bound twice.
    const std::string sql =
        "SELECT EXISTS( SELECT 1 FROM inventory_transactions t WHERE t.business_id = ? AND t.item_id = ? AND "
        "t.outlet_id = ? AND t.transaction_type IN (" +
        std::string(availability::COUNT_MOVEMENTS) +
        ") AND t.created_at >= date(?, '-1 day') AND julianday(t.created_at) > julianday(?))";
    auto found = conn.query_scalar<std::int64_t>(sql, business_id, item_id, outlet_id, line_at, line_at);
    if (!found) return std::unexpected(std::move(found.error()));
    return *found != 0;
}

std::expected<void, db::DbError> take(db::Connection& conn, std::string_view business_id, std::string_view bill_id,
                                      std::string_view outlet_id, const Target& target) {
    // One stamp serves both the movement and the level, so the two carry the same time.
    const std::string stamp = base::format_rfc3339_millis(std::chrono::system_clock::now());
    // A recipe's ingredient without a level gets one, below zero.
    auto moved = inventory::move_stock(conn, {.business_id = business_id,
                                              .outlet_id = std::string(outlet_id),
                                              .item_id = target.item_id,
                                              .item_name = target.name,
                                              .type = "sales_deduction",
                                              .reference_id = std::string(bill_id),
                                              .reference_type = "bill",
                                              .change = -target.quantity,
                                              .unit = target.unit,
                                              .created_at = stamp,
                                              .level = inventory::LevelWrite::add,
                                              .level_updated_at = stamp});
    if (!moved) return std::unexpected(std::move(moved.error()));
    return {};
}

// The statement must have exactly two placeholders, filled in the order a, b, and give one
// integer, where anything but zero means yes.
std::expected<bool, db::DbError> exists(db::Connection& conn, std::string_view sql, std::string_view a,
                                        std::string_view b) {
    auto found = conn.query_scalar<std::int64_t>(sql, a, b);
    if (!found) return std::unexpected(std::move(found.error()));
    return *found != 0;
}

}  // namespace

// A converted amount comes back under the short unit name whatever spelling was asked for: 250 ml
// wanted in "Litre" gives 0.25 and "l". Callers must therefore go on with the returned unit, not
// the wanted one.
std::pair<double, std::string> convert_quantity_unit(double quantity, std::string_view unit,
                                                     std::string_view wanted_unit) {
    const std::string from = base::unicode_lower(unit);
    const std::string to = base::unicode_lower(wanted_unit);
    if (from == "g" && to == "kg") return {quantity / 1000.0, "kg"};
    if (from == "kg" && to == "g") return {quantity * 1000.0, "g"};
    if (from == "ml" && is_litre(to)) return {quantity / 1000.0, "l"};
    if (is_litre(from) && to == "ml") return {quantity * 1000.0, "ml"};
    // Equal units also end here, as do pairs of different kinds such as g and ml; the unit keeps
    // its original capitals.
    return {quantity, std::string(unit)};
}

std::expected<std::vector<RecipeLine>, db::DbError> recipe_lines(db::Connection& conn, std::string_view business_id,
                                                                 std::string_view item_id,
                                                                 const std::optional<std::string>& variant_id) {
    // The inner query picks one row id per ingredient. "variant_id IS NULL" is 0 for the variant's
    // own row and 1 for a general one, so ascending order puts the variant first: with 100 g for
    // the whole item and 120 g for the variant sold, 120 g is used. Without a variant the
    // comparison with ?3 matches nothing and only general rows remain. The numbered placeholders
    // let the variant be used in both queries while it is bound once.
    return conn.query_all<RecipeLine>(
        "SELECT ii.ingredient_id AS ingredient_id, ii.quantity AS quantity, ii.unit AS unit, "
        "ii.yield_percentage AS yield_percentage, i.name AS ingredient_name, i.unit AS ingredient_unit "
        "FROM item_ingredients ii JOIN items i ON i.id = ii.ingredient_id "
        "WHERE ii.item_id = ?1 AND ii.business_id = ?2 AND (ii.variant_id IS NULL OR ii.variant_id = ?3) "
        "AND ii.id = (SELECT pick.id FROM item_ingredients pick WHERE pick.business_id = ii.business_id "
        "AND pick.item_id = ii.item_id AND pick.ingredient_id = ii.ingredient_id "
        "AND (pick.variant_id IS NULL OR pick.variant_id = ?3) "
        "ORDER BY (pick.variant_id IS NULL) ASC, pick.id ASC LIMIT 1)",
        item_id, business_id, variant_id);
}

std::expected<void, db::DbError> deduct_bill_inventory(db::DbPool& pool, std::string_view business_id,
                                                       std::string_view bill_id, std::string_view outlet_id,
                                                       SystemTime now) {
    // Handed to the writer as a whole, so that the thread holding the
    // connection runs it in turn instead of passing the connection here.
    // Nothing is written before the checks that end it early.
    return db::run_in_transaction(pool, [&](db::Connection& conn) -> std::expected<void, db::DbError> {
        // A cancelled bill is a success with nothing to do, so it is neither retried nor logged.
        auto cancelled = exists(conn,
                                "SELECT EXISTS(SELECT 1 FROM bills WHERE id = ? AND business_id = ? AND status = "
                                "'cancelled')",
                                bill_id, business_id);
        if (!cancelled) return std::unexpected(std::move(cancelled.error()));
        if (*cancelled) return {};
        // This must be read in the same transaction as the writes: otherwise two runs for one bill
        // could both find no movements and both deduct. A run that skipped every line leaves no
        // movement behind, so a later run goes through the lines again.
        auto done = conn.query_scalar<std::int64_t>(
            "SELECT COUNT(*) FROM inventory_transactions WHERE reference_id = ? AND reference_type = 'bill' AND "
            "transaction_type = 'sales_deduction'",
            bill_id);
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done > 0) return {};

        // Orders and lines removed from the bill took nothing off the shelf.
        auto orders = conn.query_all<BillOrder>(
            "SELECT id, business_date FROM orders WHERE bill_id = ? AND business_id = ? AND deleted_at IS NULL",
            bill_id, business_id);
        if (!orders) return std::unexpected(std::move(orders.error()));

        // At an outlet whose stock is entered in the cloud there is no "today"
        // and daily items are always taken.
        std::optional<std::string> today;
        auto in_cloud = availability::outlet_stock_in_cloud(conn, outlet_id);
        if (!in_cloud) return std::unexpected(std::move(in_cloud.error()));
        if (!*in_cloud) {
            auto date = time::current_business_date(conn, outlet_id, business_id, now);
            // If the outlet's business date cannot be had, the calendar date in India stands in,
            // so the deduction still goes on. Both come from the `now` passed in, so a retry after
            // midnight still judges by the day of the request.
            today = date ? *date : time::local_date_string(time::parse_timezone("Asia/Kolkata"), now);
        }

        for (const BillOrder& order : *orders) {
            auto lines = conn.query_all<DeductionLine>(
                "SELECT oi.item_id AS item_id, oi.variant_id AS variant_id, CAST(oi.quantity AS REAL) AS order_qty, "
                "i.name AS item_name, i.unit AS item_unit, i.daily_item AS daily_item, oi.created_at AS line_at "
                "FROM order_items oi JOIN items i ON i.id = oi.item_id "
                "WHERE oi.order_id = ? AND oi.cancelled_at IS NULL AND oi.deleted_at IS NULL",
                order.id);
            if (!lines) return std::unexpected(std::move(lines.error()));
            for (const DeductionLine& line : *lines) {
                auto recipe = recipe_lines(conn, business_id, line.item_id, line.variant_id);
                if (!recipe) return std::unexpected(std::move(recipe.error()));
                // Must be the same test that targets_of makes. When it holds there is exactly one
                // target, so each `continue` below ends the whole line.
                const bool own_item = recipe->empty();
                for (const Target& target : targets_of(line, *recipe)) {
                    if (own_item) {
                        // Stock is taken only of items whose stock the outlet keeps.
                        auto level = conn.query_one<std::string>(
                            "SELECT id FROM inventory_levels WHERE business_id = ? AND outlet_id = ? AND item_id = ?",
                            business_id, outlet_id, target.item_id);
                        // Two layers: the outer one is a failed query, the inner one a missing
                        // row. Ingredients skip this check, so a missing level does not stop them.
                        if (!level) return std::unexpected(std::move(level.error()));
                        if (!*level) continue;
                        // A daily item sold on an earlier business day took
                        // nothing from today's fresh stock.
                        if (line.daily_item != 0 && today && order.business_date < *today) continue;
                    }
                    // Asked for each target rather than for the line: if flour was counted after
                    // the sale but oil was not, only the oil is taken.
                    auto counted = counted_since(conn, business_id, target.item_id, outlet_id, line.line_at);
                    if (!counted) return std::unexpected(std::move(counted.error()));
                    if (*counted) continue;
                    // Targets are not added up across lines, so an ingredient used by two lines
                    // gets two movements. Returning the error here also gives up the movements
                    // already made for this bill.
                    if (auto r = take(conn, business_id, bill_id, outlet_id, target); !r) return r;
                }
            }
        }
        return {};
    });
}

void deduct_bill_inventory_logged(db::DbPool& pool, const std::string& business_id, const std::string& bill_id,
                                  const std::string& outlet_id, SystemTime now, const RetryPolicy& policy) {
    // Each try is a new transaction that repeats all the checks. The pauses block the calling
    // thread: with the default policy they are 100, 200, 400, 800 and 1600 ms, up to 3.1 seconds
    // over six tries.
    auto result = retry_when_busy([&] { return deduct_bill_inventory(pool, business_id, bill_id, outlet_id, now); },
                                  policy);
    if (!result) {
        log::warn(kStockDeductionServiceTarget, "Inventory deduction failed for bill {}: {}", log::untrusted(bill_id),
                  result.error().text());
    }
}

bool start_bill_inventory_deduction(const runtime::AppState& state, std::string business_id, std::string bill_id,
                                    std::string outlet_id, SystemTime now) {
    // Built before bill_id is moved into the task below.
    std::string name = "stock deduction of bill " + bill_id;
    // The task may outlive the request, so it owns its strings and copies the pool and live-event
    // handles instead of keeping the reference to state. It does not look at the stop signal, so
    // once begun it runs through its retries to the end.
    return state.tasks().spawn(std::move(name), [pool = state.pool, live = state.live_events,
                                                 business_id = std::move(business_id), bill_id = std::move(bill_id),
                                                 outlet_id = std::move(outlet_id), now](const runtime::StopSignal&) {
        deduct_bill_inventory_logged(*pool, business_id, bill_id, outlet_id, now);
        // Tills refresh whether or not the deduction landed; nobody listening
        // is no failure.
        live->send(runtime::LiveEvent::entities_changed(business_id));
    });
}

}  // namespace plivon::stock_deduction
