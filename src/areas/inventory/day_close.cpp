// The day-close helpers, the day-close stock step and the end-of-day
// write-off route.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <vector>

#include "access/claims.hpp"
#include "access/outlet_guards.hpp"
#include "areas/inventory/records.hpp"
#include "areas/inventory/service.hpp"
#include "areas/inventory/store.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"  // IWYU pragma: keep (members used through AppState::pool)
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"
#include "runtime/live_events.hpp"
#include "time/business_time.hpp"

namespace plivon::inventory {

namespace {

using std::chrono::milliseconds;

// The kind of error a business date that does not read travels as; callers
// pass it on like any other database error.
db::DbError not_a_business_date(std::string_view text) {
    return db::DbError{0, "encountered unexpected or invalid data: not a business date: " + std::string(text),
                       db::DbErrorKind::column_decode};
}

// The item filter as one JSON array text (none: no filter).
std::optional<std::string> filter_json(const ItemFilter& items) {
    // No filter and an empty list differ. No filter binds NULL, which the query's "?6 IS NULL"
    // lets through for every item, while an empty list becomes "[]", json_each yields no rows and
    // no line matches.
    if (!items) return std::nullopt;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& id : *items) list.push_back(id);
    // The replace handler swaps invalid UTF-8 for a replacement character; the default handler
    // would throw from dump, in code that reports its errors as values.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A strict "%Y-%m-%d": four-digit year, two-digit month and day.
std::optional<date::year_month_day> strict_date(std::string_view text) {
    // The length test comes first so that the fixed indexes here and below stay in range.
    // "2024-2-9" has 8 characters and is refused.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    // Once these eight positions are known to be digits, the std::stoi calls cannot throw, nor
    // accept a sign or a leading space as in "2024-+1-05".
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    const int y = std::stoi(std::string(text.substr(0, 4)));
    const unsigned m = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
    const unsigned d = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
    const date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
    // Digits alone do not make a date: 2023-02-29 and 2024-13-01 get this far and are refused
    // here.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

std::expected<bool, db::DbError> closed_session_exists(db::Connection& conn, std::string_view business_id,
                                                       std::string_view outlet_id, std::string_view business_date) {
    // EXISTS yields a row in either case, so an outlet with no session and one whose session has
    // another status both read as false.
    return conn.query_scalar<bool>(
        "SELECT EXISTS (SELECT 1 FROM business_sessions WHERE business_id = ? AND outlet_id = ? AND "
        "business_date = ? AND status = 'closed')",
        business_id, outlet_id, business_date);
}

// Turns a business date into the instant that day ends for the outlet, using its time zone and
// operating hours. A date that does not read comes back as a database error, so callers handle one
// kind of error only.
std::expected<SystemTime, db::DbError> business_day_ends_at(db::Connection& conn, std::string_view business_id,
                                                            std::string_view outlet_id,
                                                            std::string_view business_date) {
    auto zone = time::outlet_timezone(conn, outlet_id, business_id);
    if (!zone) return std::unexpected(std::move(zone.error()));
    auto hours = time::outlet_operating_hours(conn, outlet_id, business_id);
    if (!hours) return std::unexpected(std::move(hours.error()));
    const auto day = strict_date(business_date);
    if (!day) return std::unexpected(not_a_business_date(business_date));
    // Noon stands for the day because clock changes normally fall at night: a local midnight can
    // be missing or occur twice. If the zone still gives no instant the date is refused, and if it
    // gives several the first is used.
    const auto noon = zone->from_local(date::local_days{*day} + std::chrono::hours(12));
    if (noon.empty()) return std::unexpected(not_a_business_date(business_date));
    return time::trading_window_for_date(*zone, noon.front(), *hours);
}

// Finds the daily-item lines sold on the date whose bill was not fully paid in time and whose
// stock has not been taken yet. Items with ingredients, outlets that enter stock in the cloud, and
// levels still at the epoch timestamp are left out.
std::expected<std::vector<BillLineRow>, db::DbError> unpaid_daily_bill_lines(
    db::Connection& conn, std::string_view business_id, std::string_view outlet_id, std::string_view business_date,
    const ItemFilter& items, SystemTime as_of) {
    auto end = business_day_ends_at(conn, business_id, outlet_id, business_date);
    if (!end) return std::unexpected(std::move(end.error()));
    // Payments count only up to the day's end, even when the caller looks later. With a day end of
    // 23:00 and as_of 23:30, a payment at 23:10 is ignored and the bill still counts as unpaid.
    const std::string payments_bound = base::format_rfc3339_millis(std::min(*end, as_of));
    // Lines are bounded by as_of alone, so in the same example a line entered at 23:10 under this
    // business date is still found.
    const std::string lines_bound = base::format_rfc3339_millis(as_of);
    // The 0.005 absorbs rounding in sums: on a total of 100.00, 99.996 paid counts as settled and
    // 99.99 does not. The NOT EXISTS tests stop a second deduction: by line for an earlier run of
    // this step, by bill and item for an ordinary sale, and by any count or write-off after the
    // line, which already reflects it. The date(..., '-1 day') bound is a coarse text comparison,
    // since stamps may carry an offset; julianday decides the exact order.
    return conn.query_all<BillLineRow>(
        "SELECT oi.id AS line_id, b.bill_number AS bill_number, oi.item_id AS item_id, "
        "COALESCE(i.name, oi.item_id) AS item_name, COALESCE(l.unit, i.unit, 'pcs') AS unit, "
        "oi.quantity AS quantity "
        "FROM order_items oi "
        "JOIN orders o ON o.id = oi.order_id "
        "JOIN bills b ON b.id = o.bill_id "
        "JOIN items i ON i.id = oi.item_id AND i.business_id = o.business_id "
        "JOIN inventory_levels l ON l.business_id = o.business_id AND l.outlet_id = o.outlet_id "
        "AND l.item_id = oi.item_id "
        "LEFT JOIN outlets ot ON ot.id = o.outlet_id "
        "WHERE o.business_id = ?1 AND o.outlet_id = ?2 AND o.business_date = ?3 "
        "AND o.deleted_at IS NULL AND o.status <> 'cancelled' "
        "AND b.status <> 'cancelled' AND b.cancelled_at IS NULL AND b.deleted_at IS NULL "
        "AND oi.deleted_at IS NULL AND oi.cancelled_at IS NULL AND oi.quantity > 0 "
        "AND julianday(oi.created_at) < julianday(?4) "
        "AND i.daily_item = 1 AND i.deleted_at IS NULL "
        "AND NOT EXISTS (SELECT 1 FROM item_ingredients ig WHERE ig.item_id = oi.item_id "
        "AND ig.business_id = o.business_id) "
        "AND l.updated_at > '1970-01-01T00:00:00Z' "
        "AND COALESCE(CASE WHEN json_valid(ot.settings) THEN json_extract(ot.settings, '$.stock_entry') END, '') "
        "<> 'cloud' "
        "AND (?6 IS NULL OR oi.item_id IN (SELECT value FROM json_each(?6))) "
        "AND COALESCE((SELECT SUM(p.amount) FROM bill_payments p WHERE p.bill_id = b.id AND p.deleted_at IS NULL "
        "AND julianday(p.created_at) < julianday(?5)), 0.0) < b.total_amount - 0.005 "
        "AND NOT EXISTS (SELECT 1 FROM inventory_transactions t WHERE t.reference_id = oi.id "
        "AND t.reference_type = 'bill_at_day_close') "
        "AND NOT EXISTS (SELECT 1 FROM inventory_transactions t WHERE t.reference_id = b.id "
        "AND t.reference_type = 'bill' AND t.transaction_type = 'sales_deduction' AND t.item_id = oi.item_id) "
        "AND NOT EXISTS (SELECT 1 FROM inventory_transactions ct WHERE ct.business_id = o.business_id "
        "AND ct.item_id = oi.item_id AND ct.outlet_id = o.outlet_id "
        "AND ct.transaction_type IN ('stock_count', 'count_variance', 'eod_writeoff', 'eod_reset') "
        "AND ct.created_at >= date(oi.created_at, '-1 day') AND julianday(ct.created_at) > julianday(oi.created_at)) "
        "ORDER BY b.bill_number, oi.id",
        business_id, outlet_id, business_date, lines_bound, payments_bound, filter_json(items));
}

// Takes the stock for each unpaid line and returns the quantity deducted per item, empty when
// there was none. Moves made before a failing line are not undone here, so a caller that needs all
// or nothing must hold a transaction around the call.
std::expected<ItemTotals, db::DbError> deduct_unpaid_daily_lines(db::Connection& conn, std::string_view business_id,
                                                                 std::string_view outlet_id,
                                                                 std::string_view business_date,
                                                                 const ItemFilter& items, std::string_view update_stamp,
                                                                 SystemTime close) {
    // The 3 ms put the deductions ahead of the write-off that follows. For a close at
    // 23:00:00.000, also the day's end, they are stamped 22:59:59.997 and the write-off
    // 22:59:59.999. The same stamp limits the search, so a line created at or after it is not
    // taken.
    const SystemTime stamp = close - milliseconds(3);
    // The whole list is read before the first move. The reference_id and reference_type written
    // below are what the query looks for, so a repeated run skips these lines.
    auto lines = unpaid_daily_bill_lines(conn, business_id, outlet_id, business_date, items, stamp);
    if (!lines) return std::unexpected(std::move(lines.error()));
    const std::string created = base::format_rfc3339_millis(stamp);
    ItemTotals totals;
    for (const BillLineRow& line : *lines) {
        const double qty = round3(line.quantity);
        // The level is not read first: the update states what it found.
        auto moved = move_stock(conn, {.business_id = business_id,
                                       .outlet_id = std::string(outlet_id),
                                       .item_id = line.item_id,
                                       .item_name = line.item_name,
                                       .type = "sales_deduction",
                                       .reference_id = line.line_id,
                                       .reference_type = "bill_at_day_close",
                                       .change = -qty,
                                       .stated = StatedLevel::before_returned,
                                       .unit = line.unit,
                                       .notes = "Sold " + std::string(business_date) + " on bill " + line.bill_number +
                                                ", unpaid at the day's close",
                                       .created_at = created,
                                       .level = LevelWrite::add_to_existing,
                                       .level_updated_at = update_stamp,
                                       .records = StockRecords::level_and_movement});
        if (!moved) return std::unexpected(std::move(moved.error()));
        // Several lines of one item add up: lines of 2 and 1 give a total of 3. An item's key
        // being present, whatever its amount, tells callers that a deduction took place.
        totals[line.item_id] += qty;
    }
    return totals;
}

// Works backwards from the present level: the stock at the day's end is the current quantity minus
// every change stamped at or after that instant. With 4 now, a sale of 2 and a receipt of 5 since,
// the sum is +3 and the shelf held 1. Unpaid lines must be deducted beforehand, or their stock
// still shows as left over.
std::expected<std::vector<DayEndStockLine>, db::DbError> day_end_stock_lines(db::Connection& conn,
                                                                             std::string_view business_id,
                                                                             std::string_view outlet_id,
                                                                             SystemTime day_end) {
    auto cloud = outlet_stock_in_cloud(conn, outlet_id);
    if (!cloud) return std::unexpected(std::move(cloud.error()));
    // An outlet whose stock lives in the cloud gives an empty list rather than an error.
    if (*cloud) return std::vector<DayEndStockLine>{};
    const std::string t = base::format_rfc3339_millis(day_end);
    // An item with a stock_count at or after the day's end is left out: the shelf has been counted
    // since, and a write-off for the earlier day would alter that counted level. As in the
    // unpaid-lines query, the text bound only narrows the rows and julianday makes the exact cut.
    auto lines = conn.query_all<DayEndStockLine>(
        "SELECT l.item_id AS item_id, COALESCE(i.name, l.item_id) AS item_name, "
        "COALESCE(l.unit, i.unit, 'pcs') AS unit, l.current_quantity AS level, "
        "l.current_quantity - COALESCE((SELECT SUM(t.quantity_change) FROM inventory_transactions t "
        "WHERE t.business_id = l.business_id AND t.outlet_id = l.outlet_id AND t.item_id = l.item_id "
        "AND t.created_at >= date(?3, '-1 day') AND julianday(t.created_at) >= julianday(?3)), 0.0) AS at_day_end "
        "FROM inventory_levels l JOIN items i ON i.id = l.item_id AND i.business_id = l.business_id "
        "WHERE l.business_id = ?1 AND l.outlet_id = ?2 AND i.daily_item = 1 AND i.deleted_at IS NULL "
        "AND l.updated_at > '1970-01-01T00:00:00Z' "
        "AND NOT EXISTS (SELECT 1 FROM inventory_transactions c WHERE c.business_id = l.business_id "
        "AND c.item_id = l.item_id AND c.outlet_id = l.outlet_id "
        "AND c.transaction_type IN ('stock_count', 'count_variance', 'eod_writeoff', 'eod_reset') "
        "AND c.transaction_type = 'stock_count' "
        "AND c.created_at >= date(?3, '-1 day') AND julianday(c.created_at) >= julianday(?3)) "
        "ORDER BY item_name COLLATE NOCASE",
        business_id, outlet_id, t);
    if (!lines) return lines;
    // What the shelf held is stated to the gram: sums of ledger changes
    // carry binary noise below that.
    for (DayEndStockLine& line : *lines) line.at_day_end = round3(line.at_day_end);
    return lines;
}

std::expected<std::int64_t, db::DbError> resolve_kept_day(db::Connection& conn, std::string_view business_id,
                                                          std::string_view outlet_id, std::string_view business_date,
                                                          std::string_view resolved_at) {
    return store::resolve_kept_days_up_to(conn, business_id, outlet_id, business_date, resolved_at);
}

// Returns true unless the outlet's setting is exactly 'auto'. A missing outlet, settings that are
// not valid JSON and an absent key all give true, because IS compares NULL as unequal instead of
// yielding NULL.
std::expected<bool, db::DbError> unclosed_day_writeoff_mode(db::Connection& conn, std::string_view outlet_id) {
    auto automatic = conn.query_one<bool>(
        "SELECT CASE WHEN json_valid(settings) AND json_extract(settings, '$.unclosed_day_writeoff') IS 'auto' "
        "THEN 1 ELSE 0 END FROM outlets WHERE id = ?",
        outlet_id);
    if (!automatic) return std::unexpected(std::move(automatic.error()));
    // The outer optional is empty when no outlet has this id; the second dereference reads the
    // flag itself.
    return !(*automatic && **automatic);
}

// Looks for a name in the staff list, then among users, then takes the staff member's role name.
// Blank staff and user names are turned into NULL so that the search moves on to the next source.
std::expected<std::string, db::DbError> actor_display_name(db::Connection& conn, std::string_view actor_id) {
    auto name = conn.query_one<std::optional<std::string>>(
        "SELECT COALESCE((SELECT NULLIF(TRIM(name), '') FROM staff_members WHERE id = ?), "
        "(SELECT NULLIF(TRIM(name), '') FROM users WHERE id = ?), "
        "(SELECT r.name FROM staff_members s JOIN roles r ON r.id = s.role_id WHERE s.id = ?))",
        actor_id, actor_id, actor_id);
    if (!name) return std::unexpected(std::move(name.error()));
    // The select has no FROM of its own, so a row comes back even for an unknown id, holding NULL.
    // Both optionals are therefore tested: one for the row, one for its value.
    if (*name && **name) return std::move(***name);
    return std::string("a staff member");
}

// ---------------------------------------------------------------------------
// The day-close stock step

std::expected<std::vector<DayEndStockLine>, db::DbError> close_day_stock(
    db::Connection& conn, std::string_view business_id, std::string_view outlet_id, std::string_view business_date,
    std::optional<std::string_view> actor_id, SystemTime close_time) {
    // Levels carry the real moment of the close in updated_at, while the ledger rows below may be
    // dated back into the business day.
    const std::string update_stamp = base::format_rfc3339_millis(close_time);
    auto closed = closed_session_exists(conn, business_id, outlet_id, business_date);
    if (!closed) return std::unexpected(std::move(closed.error()));
    // A closed day is not written off again. Its kept entry is still resolved, and the empty list
    // tells the caller that nothing was zeroed.
    if (*closed) {
        if (auto r = resolve_kept_day(conn, business_id, outlet_id, business_date, update_stamp); !r)
            return std::unexpected(std::move(r.error()));
        return std::vector<DayEndStockLine>{};
    }
    auto day_end = business_day_ends_at(conn, business_id, outlet_id, business_date);
    if (!day_end) return std::unexpected(std::move(day_end.error()));
    // A late close is pulled back to the day's end. If the day ended at 23:00 and is closed at
    // 09:00 the next morning, deductions are stamped just before 23:00 and later payments do not
    // count.
    const SystemTime close_instant = std::min(close_time, *day_end);
    // This has to precede the reading of the day-end stock, which starts from the current level
    // and must already include these deductions.
    auto totals = deduct_unpaid_daily_lines(conn, business_id, outlet_id, business_date, std::nullopt, update_stamp,
                                            close_instant);
    if (!totals) return std::unexpected(std::move(totals.error()));
    auto lines = day_end_stock_lines(conn, business_id, outlet_id, *day_end);
    if (!lines) return std::unexpected(std::move(lines.error()));
    // The totals go along so that an item sold down to exactly 0 on unpaid bills can still get its
    // row.
    std::vector<DayEndStockLine> kept = keep_nonzero_or_listed(std::move(*lines), *totals);
    std::string actor = "the till";
    if (actor_id) {
        auto name = actor_display_name(conn, *actor_id);
        if (!name) return std::unexpected(std::move(name.error()));
        actor = std::move(*name);
    }
    const std::string note = "End of Day write-off \u2013 " + std::string(business_date) + " (day closed by " + actor +
                             ")";
    // One millisecond before the day's end at the latest, because a row stamped at the end itself
    // would count as a change of the following day when the day-end stock is worked out.
    const std::string written_at = base::format_rfc3339_millis(std::min(close_time, *day_end - milliseconds(1)));
    for (const DayEndStockLine& line : kept) {
        // The row states the shelf at the day's end, set to 0.
        const double q = line.at_day_end;
        const bool reset = q < 0;
        // The change is added to the level instead of setting it to 0, which keeps what happened
        // after the day's end. If the shelf held 1 then and holds 4 now, adding -1 leaves 3, the
        // net of the later moves. The before and after values describe the day's end, not the
        // present level.
        auto moved = move_stock(conn, {.business_id = business_id,
                                       .outlet_id = std::string(outlet_id),
                                       .item_id = line.item_id,
                                       .item_name = line.item_name,
                                       .type = reset ? "eod_reset" : "eod_writeoff",
                                       .change = -q,
                                       .stated = StatedLevel::given,
                                       .before = q,
                                       .after = 0,
                                       .unit = line.unit,
                                       .notes = reset ? std::string("Below zero at End of Day, set to 0") : note,
                                       .created_at = written_at,
                                       .level = LevelWrite::add_to_existing,
                                       .level_updated_at = update_stamp,
                                       .records = StockRecords::level_and_movement});
        if (!moved) return std::unexpected(std::move(moved.error()));
    }
    // Resolved only after every row is written, so a failed move returns before the kept day is
    // touched.
    if (auto r = resolve_kept_day(conn, business_id, outlet_id, business_date, update_stamp); !r)
        return std::unexpected(std::move(r.error()));
    // The lines keep their at_day_end from before the zeroing, which is the figure zeroed_lists
    // sorts by.
    return kept;
}

// Ends a day without writing off its leftovers: unpaid lines are deducted as in close_day_stock,
// but the remaining stock stays on the level and the day is stored as kept. A day already closed
// is left alone.
std::expected<void, db::DbError> keep_day_leftovers(db::Connection& conn, std::string_view business_id,
                                                    std::string_view outlet_id, std::string_view business_date,
                                                    SystemTime now) {
    auto closed = closed_session_exists(conn, business_id, outlet_id, business_date);
    if (!closed) return std::unexpected(std::move(closed.error()));
    if (*closed) return {};
    const std::string stamp = base::format_rfc3339_millis(now);
    auto day_end = business_day_ends_at(conn, business_id, outlet_id, business_date);
    if (!day_end) return std::unexpected(std::move(day_end.error()));
    const SystemTime cutoff = std::min(now, *day_end);
    auto deducted = deduct_unpaid_daily_lines(conn, business_id, outlet_id, business_date, std::nullopt, stamp, cutoff);
    if (!deducted) return std::unexpected(std::move(deducted.error()));
    // With nothing deducted no count rows are needed, and the day is still kept below.
    if (!deducted->empty()) {
        // One zero-change count per item sold on an unpaid bill: what the
        // shelf held when the day ended, for the review to start from.
        const std::string counted_at = base::format_rfc3339_millis(std::min(now, *day_end - milliseconds(1)));
        const std::string note = "End of Day count \u2013 " + std::string(business_date) +
                                 " (day closed by the till, leftovers kept for review)";
        // Read after the deductions so that the counts state the shelf without the unpaid items.
        auto lines = day_end_stock_lines(conn, business_id, outlet_id, *day_end);
        if (!lines) return std::unexpected(std::move(lines.error()));
        for (const DayEndStockLine& line : *lines) {
            // Only items just deducted get a count; other daily items keep their ledger as it is.
            if (!deducted->contains(line.item_id)) continue;
            // Only a movement is recorded and the level is not touched. Its type is one the
            // unpaid-lines query treats as a count, so lines of this item created before it are
            // not deducted by a later run.
            auto moved = move_stock(conn, {.business_id = business_id,
                                           .outlet_id = std::string(outlet_id),
                                           .item_id = line.item_id,
                                           .item_name = line.item_name,
                                           .type = "eod_writeoff",
                                           .change = 0,
                                           .stated = StatedLevel::given,
                                           .before = line.at_day_end,
                                           .after = line.at_day_end,
                                           .unit = line.unit,
                                           .notes = note,
                                           .created_at = counted_at,
                                           .records = StockRecords::movement});
            if (!moved) return std::unexpected(std::move(moved.error()));
        }
    }
    // Only the newest kept day waits for review: its figures include the
    // older ones'.
    return store::keep_day(conn, business_id, outlet_id, business_date, stamp);
}

// Splits by the sign of the day-end stock, and an item at exactly 0 goes in neither list. Stocks
// of 2.5, 0 and -1 give one item written off and one reset, the latter keeping its -1.
ZeroedLists zeroed_lists(const std::vector<DayEndStockLine>& lines, std::string_view outlet_id) {
    ZeroedLists out;
    for (const auto& line : lines) {
        ZeroedStockItem item{line.item_id, line.item_name, line.at_day_end, line.unit, std::string(outlet_id)};
        if (line.at_day_end > 0) out.written_off.push_back(std::move(item));
        else if (line.at_day_end < 0) out.reset_to_zero.push_back(std::move(item));
    }
    return out;
}

// ---------------------------------------------------------------------------
// The end-of-day write-off route

namespace {

// One row of the query in zero_daily_levels. The outlet is optional because a level can exist
// without one.
struct StockLevelRow {
    std::string id;
    std::string item_id;
    std::optional<std::string> outlet_id;
    double current_quantity = 0;
    std::string unit;
    std::string item_name;
};
// Reflection sees only the members listed here, so a new field must be added to this list as well.
BOOST_DESCRIBE_STRUCT(StockLevelRow, (), (id, item_id, outlet_id, current_quantity, unit, item_name))

}  // namespace

// Sets the present levels to 0, unlike the day close, which removes only what was there at the
// day's end. Without an outlet it covers the whole business, including levels that have no outlet;
// with one, the equality test leaves those out.
std::expected<ZeroedLists, db::DbError> zero_daily_levels(db::Connection& conn, std::string_view business_id,
                                                          const std::optional<std::string>& outlet_id,
                                                          const OutletItemKeys& deducted,
                                                          std::string_view writeoff_note, std::string_view now) {
    auto rows = conn.query_all<StockLevelRow>(
        "SELECT l.id AS id, l.item_id AS item_id, l.outlet_id AS outlet_id, "
        "l.current_quantity AS current_quantity, l.unit AS unit, COALESCE(i.name, l.item_id) AS item_name "
        "FROM inventory_levels l JOIN items i ON i.id = l.item_id AND i.business_id = l.business_id "
        "LEFT JOIN outlets o ON o.id = l.outlet_id "
        "WHERE l.business_id = ?1 AND i.daily_item = 1 AND i.deleted_at IS NULL "
        "AND COALESCE(CASE WHEN json_valid(o.settings) THEN json_extract(o.settings, '$.stock_entry') END, '') "
        "<> 'cloud' AND (?2 IS NULL OR l.outlet_id = ?2) ORDER BY l.id",
        business_id, outlet_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    ZeroedLists lists;
    for (const StockLevelRow& row : *rows) {
        const double q = row.current_quantity;
        // A level already at 0 needs no row unless it got there through a deduction just made.
        // With 2 on the shelf and both on an unpaid bill, the level is now 0 and a zero-change row
        // is still written to mark the write-off.
        if (q == 0 && !(row.outlet_id && deducted.contains({*row.outlet_id, row.item_id}))) continue;
        const bool reset = q < 0;
        // By the level's id: a level without an outlet is set to 0 too.
        auto moved = move_stock(
            conn, {.business_id = business_id,
                   .outlet_id = row.outlet_id,
                   .item_id = row.item_id,
                   .item_name = row.item_name,
                   .type = reset ? "eod_reset" : "eod_writeoff",
                   .change = -q,
                   .stated = StatedLevel::given,
                   .before = q,
                   .after = 0,
                   .unit = row.unit,
                   .notes = std::string(reset ? std::string_view("Below zero at End of Day, set to 0") : writeoff_note),
                   .created_at = std::string(now),
                   .level = LevelWrite::set_existing,
                   .level_updated_at = now,
                   .level_id = row.id,
                   .records = StockRecords::level_and_movement});
        if (!moved) return std::unexpected(std::move(moved.error()));
        // The item reports the quantity found before zeroing. A level that was already 0 appears
        // in neither list, even when a row was written for it.
        ZeroedStockItem item{row.item_id, row.item_name, q, row.unit, row.outlet_id};
        if (q > 0) lists.written_off.push_back(std::move(item));
        else if (q < 0) lists.reset_to_zero.push_back(std::move(item));
    }
    return lists;
}

// Settles the scope, then does all stock work in one transaction: unpaid lines are deducted outlet
// by outlet, and only then are the levels zeroed. Live events go out after the commit.
std::expected<EodWriteOffResult, Error> eod_zero_daily_items(runtime::AppState& state, const access::Claims& claims,
                                                             const EodWriteOffRequest& body) {
    // An empty outlet_id counts as not given, so combined with all_outlets it is not refused as
    // ambiguous.
    const bool outlet_given = body.outlet_id && !body.outlet_id->empty();
    if (outlet_given && body.all_outlets) {
        return std::unexpected(
            Error::invalid("AMBIGUOUS_SCOPE").with("message", "Pass outlet_id or all_outlets, not both."));
    }
    std::optional<std::string> scope;  // none: every outlet of the business
    // Even a request for all outlets is narrowed to the device's own outlet when the device has
    // one; otherwise the scope stays empty.
    if (body.all_outlets) {
        scope = access::device_outlet_id(state);
    } else {
        auto outlet = guard_stock_write(state, outlet_given ? body.outlet_id : std::nullopt, claims.outlet_id);
        if (!outlet) return std::unexpected(std::move(outlet.error()));
        scope = std::move(*outlet);
    }
    // The clock is read once, so the business dates, the deductions and the zeroing all refer to
    // the same instant.
    const SystemTime instant = state.clock.now();
    const std::string now = base::format_rfc3339_offset(instant);
    const std::string notes = body.notes && !body.notes->empty() ? *body.notes
                                                                 : std::string("EOD write-off \u2013 daily item");

    // An immediate transaction takes SQLite's write lock at the start, so no other writer can
    // change a level between its reading and its zeroing.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(Error::database(tx.error()));
    auto& conn = tx->conn();
    // Without a scope these checks are not needed: the outlets are then selected by the claims'
    // business, and the queries themselves pass over outlets that enter stock in the cloud.
    if (scope) {
        if (auto refusal = refuse_other_business_outlet(conn, *scope, claims.business_id))
            return std::unexpected(std::move(*refusal));
        if (auto refusal = refuse_stock_write_when_cloud(conn, *scope)) return std::unexpected(std::move(*refusal));
    }
    // The steps share one error type in here, which lets a single place below turn it into the
    // route's own error.
    auto work = [&]() -> std::expected<EodWriteOffResult, db::DbError> {
        std::vector<std::string> outlets;
        if (scope) {
            outlets.push_back(*scope);
        } else {
            auto ids = conn.query_all<std::string>("SELECT id FROM outlets WHERE business_id = ? ORDER BY id",
                                                   claims.business_id);
            if (!ids) return std::unexpected(std::move(ids.error()));
            outlets = std::move(*ids);
        }
        // Keyed by outlet and item together, since the same item can be deducted at one outlet and
        // untouched at another.
        OutletItemKeys leftover_keys;
        for (const std::string& outlet : outlets) {
            // Asked per outlet, because one instant can belong to different business dates at
            // different outlets.
            auto date = time::current_business_date(conn, outlet, claims.business_id, instant);
            if (!date) return std::unexpected(std::move(date.error()));
            auto totals = deduct_unpaid_daily_lines(conn, claims.business_id, outlet, *date, std::nullopt, now,
                                                    instant);
            if (!totals) return std::unexpected(std::move(totals.error()));
            for (const auto& [item, _] : *totals) leftover_keys.emplace(outlet, item);
            if (auto r = resolve_kept_day(conn, claims.business_id, outlet, *date, now); !r)
                return std::unexpected(std::move(r.error()));
        }
        // Runs after the loop: zeroing first would let the deductions push levels below zero
        // again.
        auto lists = zero_daily_levels(conn, claims.business_id, scope, leftover_keys, notes, now);
        if (!lists) return std::unexpected(std::move(lists.error()));
        EodWriteOffResult result;
        result.zeroed = std::move(lists->written_off);
        result.reset_to_zero = std::move(lists->reset_to_zero);
        // Counts the written-off items only; those reset from below zero are not included.
        result.count = static_cast<std::int64_t>(result.zeroed.size());
        return result;
    };
    auto result = work();
    // Returning here skips the commit, so the deductions and rows of a failed run are not kept.
    if (!result) return std::unexpected(Error::database(result.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(Error::database(r.error()));
    // Published only once the commit has succeeded, so a client that reloads on the event reads
    // the new levels. With no scope the events carry no outlet.
    state.publish(runtime::LiveEvent::entities_changed(claims.business_id, scope));
    state.publish(runtime::LiveEvent::refresh("items", claims.business_id, scope));
    return std::move(*result);
}

}  // namespace plivon::inventory
