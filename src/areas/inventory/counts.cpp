// The closing count at shift change, the stale-day count and the review of
// kept-day leftovers.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/inventory/records.hpp"
#include "areas/inventory/service.hpp"
#include "areas/inventory/store.hpp"
#include "audit/audit.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"
#include "runtime/live_events.hpp"
#include "time/business_time.hpp"

namespace plivon::inventory {

namespace {

using std::chrono::milliseconds;

// {"code": code, "error": text} with the kind's status.
Error code_reply(Error::Kind kind, std::string_view code, std::string_view text) {
    return Error{kind, std::string(text)}.with("code", std::string(code));
}

struct LockedShiftRow {
    std::optional<std::string> outlet_id;
    std::optional<std::string> locked_at;
    std::optional<std::string> business_date;
};
BOOST_DESCRIBE_STRUCT(LockedShiftRow, (), (outlet_id, locked_at, business_date))

struct CountItemRow {
    std::string name;
    std::string unit;
};
BOOST_DESCRIBE_STRUCT(CountItemRow, (), (name, unit))

std::expected<LockedShiftRow, Error> find_open_shift(db::Connection& conn, std::string_view business_id,
                                                     std::string_view shift_id) {
    // The result has two layers: an error when the query failed, and an empty optional when no row
    // matched. The business is part of the condition, so a drawer of another business is answered
    // with the same "not found" as an unknown id. A set locked_at means the drawer is closed, and
    // both closing count calls stop here.
    auto row = conn.query_one<LockedShiftRow>(
        "SELECT outlet_id, locked_at, business_date FROM staff_cash_shifts WHERE id = ? AND business_id = ?", shift_id,
        business_id);
    if (!row) return fail(row);
    if (!*row) return std::unexpected(code_reply(Error::Kind::not_found, "shift_not_found", "Cash drawer not found"));
    if ((*row)->locked_at) {
        return std::unexpected(code_reply(Error::Kind::conflict, "shift_closed", "This cash drawer is already closed"));
    }
    return std::move(**row);
}

// Only the exact texts "1" and "true" switch a flag on; an absent setting, "TRUE" or "yes" leaves
// it off. get_setting_value has already removed outer white space and quotes, so a value stored as
// "true" with its quotes still counts.
bool is_flag_on(const std::optional<std::string>& value) { return value && (*value == "1" || *value == "true"); }

}  // namespace

// The texts sent to the client. The break for off and any value outside the enumeration both reach
// the final return, so the answer is one of three known words.
std::string_view closing_count_mode_name(ClosingCountMode mode) {
    switch (mode) {
        case ClosingCountMode::skippable: return "skippable";
        case ClosingCountMode::required: return "required";
        case ClosingCountMode::off: break;
    }
    return "off";
}

// ---------------------------------------------------------------------------
// Closing count

std::expected<std::optional<std::string>, db::DbError> get_setting_value(db::Connection& conn,
                                                                         std::string_view business_id,
                                                                         std::string_view key) {
    // The nested optional keeps two cases apart: the outer one is empty when there is no row, the
    // inner one when the row's value is NULL. No row returns an empty optional, while NULL returns
    // an empty string. White space is trimmed before the quotes, so spaces around a quoted value
    // go but spaces inside the quotes stay.
    auto value = conn.query_one<std::optional<std::string>>(
        "SELECT value FROM settings WHERE business_id = ? AND key = ? LIMIT 1", business_id, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::optional<std::string>();
    // The stored text must outlive the view taken of it.
    const std::string stored = (*value)->value_or("");
    std::string_view text = base::trim_white_space(stored);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return std::optional<std::string>(std::string(text));
}

// An empty optional compares unequal to both texts, so an absent setting, a NULL value and an
// unknown spelling all end as off. Only a failed query is an error.
std::expected<ClosingCountMode, db::DbError> read_closing_count_mode(db::Connection& conn,
                                                                     std::string_view business_id) {
    auto value = get_setting_value(conn, business_id, "closing_count_mode");
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value == "required") return ClosingCountMode::required;
    if (*value == "skippable") return ClosingCountMode::skippable;
    return ClosingCountMode::off;
}

// The mode a drawer really gets: an outlet whose stock is kept in the cloud has no closing count,
// whatever the setting says. Without an outlet the setting alone decides. submit_closing_count
// reads the plain setting instead, because it has already refused cloud outlets with a reply of
// their own.
std::expected<ClosingCountMode, db::DbError> effective_closing_count_mode(db::Connection& conn,
                                                                          std::string_view business_id,
                                                                          const std::optional<std::string>& outlet_id) {
    if (outlet_id) {
        auto cloud = outlet_stock_in_cloud(conn, *outlet_id);
        if (!cloud) return std::unexpected(std::move(cloud.error()));
        if (*cloud) return ClosingCountMode::off;
    }
    return read_closing_count_mode(conn, business_id);
}

// The items to count for one drawer, each with what this drawer has recorded so far. The status
// comes from the movements submit_closing_count writes: a count_variance row gives "counted",
// otherwise a count_skipped row gives "skipped", otherwise it is NULL. The CASE tests in that
// order, so an item first skipped and then counted shows as counted. The shift id is bound twice,
// once for each EXISTS, before the business id.
std::expected<std::vector<ClosingCountItem>, db::DbError> closing_count_items(db::Connection& conn,
                                                                              std::string_view business_id,
                                                                              std::string_view shift_id) {
    return conn.query_all<ClosingCountItem>(
        "SELECT i.id AS item_id, i.name AS name, COALESCE(i.unit, 'pcs') AS unit, "
        "CASE WHEN EXISTS (SELECT 1 FROM inventory_transactions t WHERE t.business_id = i.business_id "
        "AND t.item_id = i.id AND t.reference_type = 'cash_shift' AND t.reference_id = ? "
        "AND t.transaction_type = 'count_variance') THEN 'counted' "
        "WHEN EXISTS (SELECT 1 FROM inventory_transactions t WHERE t.business_id = i.business_id "
        "AND t.item_id = i.id AND t.reference_type = 'cash_shift' AND t.reference_id = ? "
        "AND t.transaction_type = 'count_skipped') THEN 'skipped' END AS status "
        "FROM items i WHERE i.business_id = ? AND i.count_at_close != 0 AND i.deleted_at IS NULL "
        "AND i.active != 0 ORDER BY i.name COLLATE NOCASE",
        shift_id, shift_id, business_id);
}

// Reads only, so it takes a plain connection and no transaction. The shift is looked up first
// because its outlet decides the mode. With the mode off the item list stays empty, but the
// shift-change flag is still reported, as it does not depend on the mode.
std::expected<ClosingCountSheet, Error> get_closing_count(runtime::AppState& state, const access::Claims& claims,
                                                          const ShiftParams& query) {
    auto conn = state.pool->acquire();
    if (!conn) return fail(conn);
    auto shift = find_open_shift(**conn, claims.business_id, query.shift_id);
    if (!shift) return std::unexpected(std::move(shift.error()));
    auto mode = effective_closing_count_mode(**conn, claims.business_id, shift->outlet_id);
    if (!mode) return fail(mode);
    auto flag = get_setting_value(**conn, claims.business_id, "count_stock_at_shift_change");
    if (!flag) return fail(flag);
    ClosingCountSheet sheet;
    sheet.mode = std::string(closing_count_mode_name(*mode));
    sheet.count_at_shift_change = is_flag_on(*flag);
    if (*mode != ClosingCountMode::off) {
        auto items = closing_count_items(**conn, claims.business_id, query.shift_id);
        if (!items) return fail(items);
        sheet.items = std::move(*items);
    }
    return sheet;
}

// Records a count or a reasoned skip for each submitted line, then returns the refreshed list. The
// checks, the deduction and all movements share one write transaction, and commit is reached only
// when the last line has succeeded, so one bad line refuses the whole submission. The transaction
// starts before the shift is read, so the drawer cannot be closed by another writer between that
// check and the movements.
std::expected<std::vector<ClosingCountItem>, Error> submit_closing_count(runtime::AppState& state,
                                                                         const access::Claims& claims,
                                                                         const SubmitClosingCount& body) {
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return fail(tx);
    auto& conn = tx->conn();
    auto shift = find_open_shift(conn, claims.business_id, body.shift_id);
    if (!shift) return std::unexpected(std::move(shift.error()));
    // Stock levels are looked up by outlet, so a drawer without one has nothing to count against.
    if (!shift->outlet_id) {
        return std::unexpected(
            code_reply(Error::Kind::conflict, "shift_without_outlet", "This cash drawer has no outlet"));
    }
    const std::string outlet = *shift->outlet_id;
    if (auto refusal = refuse_stock_write_when_cloud(conn, outlet)) return std::unexpected(std::move(*refusal));
    auto mode = read_closing_count_mode(conn, claims.business_id);
    if (!mode) return fail(mode);
    if (*mode == ClosingCountMode::off) {
        return std::unexpected(
            code_reply(Error::Kind::conflict, "closing_count_off", "Closing stock count is turned off"));
    }
    const SystemTime submitted = state.clock.now();

    // Skipped lines are left out of this list, so the deduction below touches only items that have
    // a real figure. It is not called with an empty list, and its list is a filter: callers
    // further down pass nullopt instead when they want no filter.
    std::vector<std::string> counted_items;
    for (const auto& line : body.counts) {
        if (line.counted) counted_items.push_back(line.item_id);
    }
    if (!counted_items.empty()) {
        std::string business_date;
        // The date stored on the drawer wins over the current one, so a drawer counted after the
        // business day has turned still settles the bills of its own day.
        if (shift->business_date) {
            business_date = *shift->business_date;
        } else {
            auto today = time::current_business_date(conn, outlet, claims.business_id, submitted);
            if (!today) return fail(today);
            business_date = std::move(*today);
        }
        // This has to come before the levels are read in the loop, so that goods on unpaid bills
        // are not taken for a variance. With a level of 10, 3 on unpaid bills and 7 counted, the
        // level is brought to 7 first and the count then changes nothing; read earlier, it would
        // show a loss of 3.
        auto deducted = deduct_unpaid_daily_lines(conn, claims.business_id, outlet, business_date, counted_items,
                                                  base::format_rfc3339_offset(submitted), submitted);
        if (!deducted) return fail(deducted);
    }

    for (std::size_t i = 0; i < body.counts.size(); ++i) {
        const CountLine& line = body.counts[i];
        // The line's index is added as milliseconds, which keeps the movements in the order
        // submitted: the first line carries the submission time, the third is 2 ms later.
        const std::string at = base::format_rfc3339_offset(submitted + milliseconds(i));
        auto item = conn.query_one<CountItemRow>(
            "SELECT name, COALESCE(unit, 'pcs') AS unit FROM items WHERE id = ? AND business_id = ? "
            "AND count_at_close != 0 AND deleted_at IS NULL",
            line.item_id, claims.business_id);
        if (!item) return fail(item);
        if (!*item) {
            return std::unexpected(
                code_reply(Error::Kind::invalid, "not_counted_item", "This item is not marked for the closing count"));
        }
        auto level = store::level_quantity(conn, claims.business_id, outlet, line.item_id);
        if (!level) return fail(level);
        // An item that has no level row yet is treated as standing at zero, so a first count of 5
        // is recorded as a change of +5.
        const double before = level->value_or(0.0);
        std::optional<std::string> note;
        // A note of white space alone is dropped here, so it cannot serve as the reason for a skip
        // below.
        if (line.note) {
            const std::string_view trimmed = base::trim_white_space(*line.note);
            if (!trimmed.empty()) note = std::string(trimmed);
        }
        // Starting from the old level gives a skipped line a change of zero; only a count replaces
        // it.
        double after = before;
        if (line.counted) {
            // The finiteness test is needed besides the sign test, because NaN compares false with
            // everything and would pass "less than zero".
            if (!std::isfinite(*line.counted) || *line.counted < 0) {
                return std::unexpected(
                    code_reply(Error::Kind::invalid, "invalid_count", "A count must be a number of zero or more"));
            }
            after = *line.counted + 0.0;  // -0 is a count of zero
        } else {
            // In required mode a line without a figure is refused even when it has a note. In
            // skippable mode the note is what makes the skip acceptable.
            if (*mode == ClosingCountMode::required) {
                return std::unexpected(
                    code_reply(Error::Kind::invalid, "count_required", "Every item must be counted"));
            }
            if (!note)
                return std::unexpected(
                    code_reply(Error::Kind::invalid, "skip_needs_note", "Say why the item was not counted"));
        }
        // A skipped item leaves its level as it is.
        auto moved = move_stock(conn, {.business_id = claims.business_id,
                                       .outlet_id = outlet,
                                       .item_id = line.item_id,
                                       .item_name = (*item)->name,
                                       .type = line.counted ? "count_variance" : "count_skipped",
                                       .reference_id = body.shift_id,
                                       .reference_type = "cash_shift",
                                       .change = after - before,
                                       .stated = StatedLevel::given,
                                       .before = before,
                                       .after = after,
                                       .unit = (*item)->unit,
                                       .notes = note,
                                       .created_at = at,
                                       .level = line.counted ? LevelWrite::set : LevelWrite::none,
                                       .level_updated_at = at,
                                       .records = StockRecords::level_and_movement});
        if (!moved) return fail(moved);
    }
    // Read inside the transaction, so the statuses include the rows just written, and before the
    // commit, so a failed read does not leave a saved count behind an error reply.
    auto items = closing_count_items(conn, claims.business_id, body.shift_id);
    if (!items) return fail(items);
    if (auto r = tx->commit(); !r) return fail(r);
    return std::move(*items);
}

// ---------------------------------------------------------------------------
// Stale-day count

namespace {

// Sums of the unpaid lines' quantities by item.
ItemTotals unpaid_by_item(const std::vector<BillLineRow>& lines) {
    ItemTotals out;
    for (const auto& line : lines) out[line.item_id] += line.quantity;
    return out;
}

// Items absent from the map count as zero. It uses find because operator[] would insert an entry
// and cannot be called on a const map.
double value_of(const ItemTotals& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? 0.0 : it->second;
}

}  // namespace

// The days before today that are still open, each with only the stock that is its own. The loop
// runs from oldest to newest and keeps a running total of what earlier days already account for,
// so goods standing over several days are listed once, under the first day they appear. Both the
// request checks and the replies of stale_day_count are built on this list.
std::expected<std::vector<StaleDayCountResult>, db::DbError> days_waiting_to_close(db::Connection& conn,
                                                                                   std::string_view business_id,
                                                                                   std::string_view outlet_id,
                                                                                   std::string_view today) {
    // DISTINCT is needed because one day can have several sessions. A single closed session for
    // the date takes the day off the list even if another is still open. Dates are compared and
    // sorted as text, and the ascending order is what the running total below relies on.
    auto days = conn.query_all<std::string>(
        "SELECT DISTINCT s.business_date FROM business_sessions s WHERE s.business_id = ? AND s.outlet_id = ? "
        "AND s.status = 'open' AND s.business_date < ? AND NOT EXISTS (SELECT 1 FROM business_sessions c "
        "WHERE c.business_id = s.business_id AND c.outlet_id = s.outlet_id AND c.business_date = s.business_date "
        "AND c.status = 'closed') ORDER BY s.business_date ASC",
        business_id, outlet_id, today);
    if (!days) return std::unexpected(std::move(days.error()));
    ItemTotals carried;
    std::vector<StaleDayCountResult> out;
    for (const std::string& day : *days) {
        auto end = business_day_ends_at(conn, business_id, outlet_id, day);
        if (!end) return std::unexpected(std::move(end.error()));
        auto lines = day_end_stock_lines(conn, business_id, outlet_id, *end);
        if (!lines) return std::unexpected(std::move(lines.error()));
        // The three milliseconds keep this cut-off just before the stamps of the corrections made
        // for the day. For a day ending at 04:00:00.000 the bills are read up to 03:59:59.997, a
        // stale-day count is stamped .998 and a write-off .999.
        auto unpaid_rows = unpaid_daily_bill_lines(conn, business_id, outlet_id, day, std::nullopt,
                                                   *end - milliseconds(3));
        if (!unpaid_rows) return std::unexpected(std::move(unpaid_rows.error()));
        const ItemTotals unpaid = unpaid_by_item(*unpaid_rows);
        for (auto& line : *lines) {
            const double u = value_of(unpaid, line.item_id);
            // Takes off what earlier days hold and what this day's unpaid bills will use. Say the
            // first day ends with 10 and has 2 unpaid: its line is 8 and carried becomes 10. If
            // the next day ends with 15 and has 1 unpaid, its line is 15 - 10 - 1 = 4, and carried
            // becomes 15.
            line.at_day_end = round3(line.at_day_end - value_of(carried, line.item_id) - u);
            // Adds the unpaid quantity as well as the leftover, so carried equals the day's full
            // stock again, apart from rounding. Adding only the leftover would make the unpaid
            // goods reappear as stock of the next day.
            carried[line.item_id] += u + line.at_day_end;
        }
        // A day is added even when it has no lines, because stale_day_count uses its presence here
        // to tell whether the day may be counted.
        out.push_back({day, std::move(*lines)});
    }
    return out;
}

// The leftovers of one day at a cut-off chosen by the caller, less that day's unpaid bills. Unlike
// days_waiting_to_close it carries nothing over from earlier days. stale_day_count uses it for
// today, whose end has not come yet, with the current time as the cut-off.
std::expected<std::vector<DayEndStockLine>, db::DbError> day_leftovers(db::Connection& conn,
                                                                       std::string_view business_id,
                                                                       std::string_view outlet_id,
                                                                       std::string_view business_date,
                                                                       SystemTime cut_off) {
    auto lines = day_end_stock_lines(conn, business_id, outlet_id, cut_off);
    if (!lines) return std::unexpected(std::move(lines.error()));
    auto unpaid_rows = unpaid_daily_bill_lines(conn, business_id, outlet_id, business_date, std::nullopt, cut_off);
    if (!unpaid_rows) return std::unexpected(std::move(unpaid_rows.error()));
    const ItemTotals unpaid = unpaid_by_item(*unpaid_rows);
    for (auto& line : *lines) line.at_day_end = round3(line.at_day_end - value_of(unpaid, line.item_id));
    return std::move(*lines);
}

// Sets one open day's leftovers to the figures counted by hand. Unpaid bills are deducted first,
// the leftovers are read from the result, and each line is then booked as the difference between
// its count and its leftover. Today and earlier days take different paths to the cut-off and the
// leftovers, and share everything after that. The reply holds what remains, read again after the
// movements.
std::expected<StaleDayCountResult, Error> stale_day_count(runtime::AppState& state, const access::Claims& claims,
                                                          const StaleDayCountRequest& body) {
    if (!claims.outlet_id || claims.outlet_id->empty()) {
        return std::unexpected(code_reply(Error::Kind::invalid, "no_outlet", "outlet_id missing in token"));
    }
    const std::string& business = claims.business_id;
    const std::string& outlet = *claims.outlet_id;
    std::vector<std::string_view> seen;
    for (const auto& line : body.lines) {
        if (!std::isfinite(line.counted) || line.counted < 0) {
            return std::unexpected(
                code_reply(Error::Kind::invalid, "invalid_count", "A count must be a number of zero or more"));
        }
        // The leftovers are read once before any line is booked, so a second line for the same
        // item would be measured against the old figure. With 5 left and 3 counted twice, the
        // change of -2 would be booked twice. The views in seen point into the request body, which
        // outlives them.
        if (std::find(seen.begin(), seen.end(), line.item_id) != seen.end()) {
            return std::unexpected(
                code_reply(Error::Kind::invalid, "duplicate_item", "Each item can be counted once per save"));
        }
        seen.push_back(line.item_id);
    }
    // Built once because three checks give this answer: today having no open day, the requested
    // day not waiting, and the day being gone from the list after the deductions.
    const Error day_not_open = code_reply(Error::Kind::conflict, "day_not_open",
                                          "That day is not waiting to be closed");

    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return fail(tx);
    auto& conn = tx->conn();
    auto cloud = outlet_stock_in_cloud(conn, outlet);
    if (!cloud) return fail(cloud);
    if (*cloud) {
        return std::unexpected(
            code_reply(Error::Kind::conflict, "stock_entered_in_cloud", "Stock for this outlet is entered in the cloud")
                .with("message", "Stock for this outlet is entered in admin, not on the till. This till only sells."));
    }
    const SystemTime now = state.clock.now();
    auto today = time::current_business_date(conn, outlet, business, now);
    if (!today) return fail(today);
    const std::string level_time = base::format_rfc3339_millis(now);
    const bool is_today = body.business_date == *today;

    std::vector<DayEndStockLine> leftovers;
    SystemTime cut_off;
    if (is_today) {
        // The same rule as in days_waiting_to_close, which leaves today out: at least one open
        // session and no closed one. The three values are bound twice, once for each subquery.
        auto open = conn.query_scalar<bool>(
            "SELECT EXISTS (SELECT 1 FROM business_sessions WHERE business_id = ? AND outlet_id = ? AND "
            "business_date = ? AND status = 'open') AND NOT EXISTS (SELECT 1 FROM business_sessions WHERE "
            "business_id = ? AND outlet_id = ? AND business_date = ? AND status = 'closed')",
            business, outlet, *today, business, outlet, *today);
        if (!open) return fail(open);
        if (!*open) return std::unexpected(day_not_open);
        cut_off = now;
        // The deduction and the leftovers use the same cut-off, and the deduction comes first so
        // that the leftovers reflect it.
        if (auto r = deduct_unpaid_daily_lines(conn, business, outlet, *today, std::nullopt, level_time, cut_off); !r)
            return fail(r);
        auto lines = day_leftovers(conn, business, outlet, *today, cut_off);
        if (!lines) return fail(lines);
        leftovers = std::move(*lines);
    } else {
        auto waiting = days_waiting_to_close(conn, business, outlet, *today);
        if (!waiting) return fail(waiting);
        if (!find_stale_day(*waiting, body.business_date)) return std::unexpected(day_not_open);
        // Earlier waiting days are deducted as well, each up to its own end, because their stock
        // is carried into the requested day's figures. With the 1st, 2nd and 3rd waiting and the
        // 2nd requested, the 1st and 2nd are deducted and the 3rd is left alone.
        for (const auto& day : *waiting) {
            if (day.business_date > body.business_date) continue;
            auto end = business_day_ends_at(conn, business, outlet, day.business_date);
            if (!end) return fail(end);
            if (auto r = deduct_unpaid_daily_lines(conn, business, outlet, day.business_date, std::nullopt, level_time,
                                                   *end);
                !r)
                return fail(r);
        }
        // The first list was worked out before the deductions, so it is built again, and the
        // requested day is looked up a second time in the new one.
        waiting = days_waiting_to_close(conn, business, outlet, *today);
        if (!waiting) return fail(waiting);
        auto entry = find_stale_day(std::move(*waiting), body.business_date);
        if (!entry) return std::unexpected(day_not_open);
        leftovers = std::move(entry->items);
        auto end = business_day_ends_at(conn, business, outlet, body.business_date);
        if (!end) return fail(end);
        cut_off = *end;
    }
    // The count is dated inside the day it belongs to, not at the moment it is typed in: for an
    // earlier day ending at 04:00:00.000 the movements read 03:59:59.998. The level's own update
    // time is the real time of the count.
    const std::string stamp = base::format_rfc3339_millis(cut_off - milliseconds(2));

    // The drawer opened last on that day becomes the movements' reference. A day without a drawer
    // is accepted; the reference id and its type are then both left empty.
    auto shift = conn.query_one<std::string>(
        "SELECT id FROM staff_cash_shifts WHERE business_id = ? AND outlet_id = ? AND business_date = ? "
        "ORDER BY opened_at DESC LIMIT 1",
        business, outlet, body.business_date);
    if (!shift) return fail(shift);
    const std::string count_time = base::format_rfc3339_millis(state.clock.now());
    auto actor = actor_display_name(conn, claims.sub);
    if (!actor) return fail(actor);

    for (const auto& line : body.lines) {
        // Counts are accepted only for items among the day's leftovers, since the entry supplies
        // the starting figure, the name and the unit.
        const auto entry = std::find_if(leftovers.begin(), leftovers.end(),
                                        [&](const DayEndStockLine& l) { return l.item_id == line.item_id; });
        if (entry == leftovers.end()) {
            return std::unexpected(
                code_reply(Error::Kind::invalid, "not_a_leftover", "Only that day's perishables can be counted here"));
        }
        // The count and the difference are both rounded, so the exact comparison with zero below
        // is not upset by floating-point residue. With 5 left and 3.5 counted the change is -1.5
        // and the level moves by that much. With 5 counted the change is 0: the movement is still
        // recorded, but the level is not written.
        const double q = round3(line.counted);
        const double change = round3(q - entry->at_day_end);
        // Figures at the day's end; the level moves from where it is now by
        // the change, and not at all without one.
        auto moved = move_stock(conn,
                                {.business_id = business,
                                 .outlet_id = outlet,
                                 .item_id = line.item_id,
                                 .item_name = entry->item_name,
                                 .type = "count_variance",
                                 .reference_id = *shift,
                                 .reference_type = *shift ? std::optional<std::string>("cash_shift") : std::nullopt,
                                 .change = change,
                                 .stated = StatedLevel::given,
                                 .before = entry->at_day_end,
                                 .after = q,
                                 .unit = entry->unit,
                                 .notes = "Counted for " + body.business_date + " by " + *actor,
                                 .created_at = stamp,
                                 .level = change != 0 ? LevelWrite::add_to_existing : LevelWrite::none,
                                 .level_updated_at = count_time,
                                 .records = StockRecords::level_and_movement});
        if (!moved) return fail(moved);
    }

    // Worked out again from the database inside the transaction, not from the submitted figures.
    // Today is read up to a fresh clock time, so the cut-off lies after the movements just
    // stamped. An earlier day that is no longer on the list gives an empty result.
    std::vector<DayEndStockLine> after;
    if (is_today) {
        auto lines = day_leftovers(conn, business, outlet, *today, state.clock.now());
        if (!lines) return fail(lines);
        after = std::move(*lines);
    } else {
        auto waiting = days_waiting_to_close(conn, business, outlet, *today);
        if (!waiting) return fail(waiting);
        if (auto entry = find_stale_day(std::move(*waiting), body.business_date)) after = std::move(entry->items);
    }
    // The figures have been through round3, so comparing with exact zero is enough. Negative
    // leftovers stay in the reply.
    std::erase_if(after, [](const DayEndStockLine& l) { return l.at_day_end == 0; });
    if (auto r = tx->commit(); !r) return fail(r);
    return StaleDayCountResult{body.business_date, std::move(after)};
}

// ---------------------------------------------------------------------------
// Kept-day leftovers

namespace {

// Gives both kept-day calls the same refusal when the token names no outlet, before they touch the
// database.
std::expected<std::string, Error> token_outlet_id(const access::Claims& claims) {
    if (!claims.outlet_id)
        return std::unexpected(code_reply(Error::Kind::invalid, "no_outlet", "outlet_id missing in token"));
    return *claims.outlet_id;
}

struct ItemSum {
    std::string item_id;
    double total = 0;
};
BOOST_DESCRIBE_STRUCT(ItemSum, (), (item_id, total))

struct KeptDayRow {
    std::string business_date;
    std::string closed_at;
};
BOOST_DESCRIBE_STRUCT(KeptDayRow, (), (business_date, closed_at))

struct NameUnit {
    std::string name;
    std::string unit;
};
BOOST_DESCRIBE_STRUCT(NameUnit, (), (name, unit))

// What live held orders keep today of the business's daily items. Held
// orders belong to the stock availability area, whose reservation lookup
// this till does not have yet: until it does, nothing counts as held.
std::expected<ItemTotals, db::DbError> held_for_daily_items(runtime::AppState&, std::string_view, std::string_view) {
    return ItemTotals{};
}

}  // namespace

// What is still on hand of a day the till closed by itself. From the stock at the day's end it
// takes unpaid bills and sales booked since, caps the result at the present level and subtracts
// what is held. With 10 at the end, 2 unpaid, later sales of -3 and a level of 4, the sum is 5,
// the cap makes it 4, and with 1 held 3 are left.
std::expected<std::vector<LeftoverLine>, db::DbError> kept_day_leftover_lines(db::Connection& conn,
                                                                              std::string_view business_id,
                                                                              std::string_view outlet_id,
                                                                              std::string_view business_date,
                                                                              const ItemTotals& held) {
    auto end = business_day_ends_at(conn, business_id, outlet_id, business_date);
    if (!end) return std::unexpected(std::move(end.error()));
    auto unpaid_rows = unpaid_daily_bill_lines(conn, business_id, outlet_id, business_date, std::nullopt,
                                               *end - milliseconds(3));
    if (!unpaid_rows) return std::unexpected(std::move(unpaid_rows.error()));
    const ItemTotals unpaid = unpaid_by_item(*unpaid_rows);
    const std::string t = base::format_rfc3339_millis(*end);
    // Timestamps are stored in more than one text form, so julianday compares the actual instants.
    // The plain text comparison before it is only a coarse filter, set a day early so that a
    // different offset in the text cannot drop a row that belongs. A sale at exactly the day's end
    // counts as later.
    auto sums = conn.query_all<ItemSum>(
        "SELECT item_id, SUM(quantity_change) AS total FROM inventory_transactions WHERE business_id = ? AND "
        "outlet_id = ? AND transaction_type = 'sales_deduction' AND created_at >= date(?, '-1 day') AND "
        "julianday(created_at) >= julianday(?) AND item_id IS NOT NULL GROUP BY item_id",
        business_id, outlet_id, t, t);
    if (!sums) return std::unexpected(std::move(sums.error()));
    ItemTotals later;
    for (const auto& s : *sums) later[s.item_id] = s.total;
    auto rows = day_end_stock_lines(conn, business_id, outlet_id, *end);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<LeftoverLine> out;
    for (const auto& row : *rows) {
        // The later sales are added, not subtracted, because a quantity_change that takes stock
        // out is already negative.
        const double x = row.at_day_end - value_of(unpaid, row.item_id) + value_of(later, row.item_id);
        // std::min gives an answer that depends on argument order when one side is NaN, so the
        // usable figure is picked by hand. If both are NaN the result is NaN too, and the test for
        // more than zero below drops the line.
        const double m = std::isnan(row.level) ? x : std::isnan(x) ? row.level : std::min(x, row.level);
        const double left = round3(m - value_of(held, row.item_id));
        if (left > 0) out.push_back({row.item_id, row.item_name, row.unit, left});
    }
    return out;
}

// Offers the newest day that has not been answered yet. An older unanswered day comes up once the
// newer one has its answer. No such day and a day with nothing left give the same empty reply, so
// the client has nothing to ask about in either case.
std::expected<std::optional<StaleDay>, Error> get_kept_day(runtime::AppState& state, const access::Claims& claims) {
    auto outlet = token_outlet_id(claims);
    if (!outlet) return std::unexpected(std::move(outlet.error()));
    auto held = held_for_daily_items(state, claims.business_id, *outlet);
    if (!held) return fail(held);
    auto conn = state.pool->acquire();
    if (!conn) return fail(conn);
    auto row = (*conn)->query_one<KeptDayRow>(
        "SELECT business_date, closed_at FROM kept_day_leftovers WHERE business_id = ? AND outlet_id = ? AND "
        "resolution IS NULL ORDER BY business_date DESC LIMIT 1",
        claims.business_id, *outlet);
    if (!row) return fail(row);
    if (!*row) return std::optional<StaleDay>();
    auto lines = kept_day_leftover_lines(**conn, claims.business_id, *outlet, (*row)->business_date, *held);
    if (!lines) return fail(lines);
    if (lines->empty()) return std::optional<StaleDay>();
    // Rounded again after adding up, since sums of rounded values can still carry residue: 0.1 +
    // 0.2 gives 0.30000000000000004 in a double.
    double total = 0;
    for (const auto& line : *lines) total += line.left;
    return std::optional<StaleDay>(
        StaleDay{(*row)->business_date, (*row)->closed_at, std::move(*lines), round3(total)});
}

// Records whether a day's leftovers were kept or written off, and for a write-off also takes them
// out of stock. The answer, the audit entry and the movements are committed together, so a day
// cannot be marked as written off while its stock stays. Keeping the goods changes no stock and
// returns an empty list.
std::expected<KeptDayResult, Error> answer_kept_day(runtime::AppState& state, const access::Claims& claims,
                                                    const KeptDayRequest& body, bool write_off) {
    auto outlet_id = token_outlet_id(claims);
    if (!outlet_id) return std::unexpected(std::move(outlet_id.error()));
    const std::string& business = claims.business_id;
    const std::string& outlet = *outlet_id;
    ItemTotals held;
    if (write_off) {
        auto h = held_for_daily_items(state, business, outlet);
        if (!h) return fail(h);
        held = std::move(*h);
    }
    const SystemTime now = state.clock.now();
    const std::string answered_at = base::format_rfc3339_millis(now);
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return fail(tx);
    auto& conn = tx->conn();
    const char* resolution = write_off ? "written_off" : "kept";
    // Done before anything else in the transaction because it acts as the gate: zero rows changed
    // ends the request, so of two people answering the same day only the first gets as far as the
    // audit entry and the stock.
    auto changed = store::answer_kept_day(conn, business, outlet, body.business_date, resolution, claims.sub,
                                          answered_at);
    if (!changed) return fail(changed);
    if (*changed == 0) {
        return std::unexpected(
            code_reply(Error::Kind::conflict, "already_answered", "Someone already answered this day's leftovers"));
    }
    if (auto r = audit::write_audit_log(conn, {.business_id = business,
                                               .outlet_id = outlet,
                                               .entity_type = "kept_day_leftovers",
                                               .entity_id = body.business_date,
                                               .action = write_off ? "day_leftovers_written_off" : "day_leftovers_kept",
                                               .actor_id = claims.sub,
                                               .created_at = answered_at});
        !r)
        return fail(r);

    KeptDayResult result{body.business_date, {}};
    if (write_off) {
        auto end = business_day_ends_at(conn, business, outlet, body.business_date);
        if (!end) return fail(end);
        // The current time is used when the day's end still lies ahead, so the deduction does not
        // reach into the future.
        const SystemTime close = std::min(now, *end);
        // Runs before the leftovers are read, so goods on unpaid bills are booked as used and not
        // as written off. The items it returns are needed again below.
        auto deducted = deduct_unpaid_daily_lines(conn, business, outlet, body.business_date, std::nullopt, answered_at,
                                                  close);
        if (!deducted) return fail(deducted);
        auto lines = kept_day_leftover_lines(conn, business, outlet, body.business_date, held);
        if (!lines) return fail(lines);
        // An item whose whole stock went to unpaid bills has nothing left and so is not in the
        // list. With 2 in stock and 2 unpaid it is added here with 0, which gives it a write-off
        // movement of zero and a place in the reply. The name and unit come from its level and
        // item rows; without both rows it is left out.
        for (const auto& [item, _] : *deducted) {
            const bool listed = std::any_of(lines->begin(), lines->end(),
                                            [&](const LeftoverLine& l) { return l.item_id == item; });
            if (listed) continue;
            auto name = conn.query_one<NameUnit>(
                "SELECT COALESCE(i.name, l.item_id) AS name, COALESCE(l.unit, i.unit, 'pcs') AS unit "
                "FROM inventory_levels l JOIN items i ON i.id = l.item_id AND i.business_id = l.business_id "
                "WHERE l.business_id = ? AND l.outlet_id = ? AND l.item_id = ?",
                business, outlet, item);
            if (name && *name) lines->push_back({item, (*name)->name, (*name)->unit, 0.0});
        }
        // Dates the write-off inside the day being settled, one millisecond before its end:
        // 03:59:59.999 for an end at 04:00:00.000. If that moment has not come yet, the current
        // time is used.
        const std::string stamp = base::format_rfc3339_millis(std::min(now, *end - milliseconds(1)));
        auto actor = actor_display_name(conn, claims.sub);
        if (!actor) return fail(actor);
        const std::string notes = "End of Day write-off \u2013 " + body.business_date +
                                  " (day closed by the till, written off by " + *actor + ")";
        for (const LeftoverLine& line : *lines) {
            // The update states the level it leaves; the row is worked out
            // from that, to the gram.
            auto moved = move_stock(conn, {.business_id = business,
                                           .outlet_id = outlet,
                                           .item_id = line.item_id,
                                           .item_name = line.item_name,
                                           .type = "eod_writeoff",
                                           .change = -line.left,
                                           .stated = StatedLevel::after_returned,
                                           .unit = line.unit,
                                           .notes = notes,
                                           .created_at = stamp,
                                           .level = LevelWrite::add_to_existing,
                                           .level_updated_at = answered_at,
                                           .records = StockRecords::level_and_movement});
            if (!moved) return fail(moved);
        }
        // Moved only now, because the loop above still reads the names, units and quantities.
        result.written_off = std::move(*lines);
    }
    if (auto r = tx->commit(); !r) return fail(r);
    // Published after the commit, so a client that reloads on the event finds the new levels. An
    // answer of "kept", or a write-off with no lines, announces nothing.
    if (!result.written_off.empty()) {
        state.publish(runtime::LiveEvent::entities_changed(business, outlet));
        state.publish(runtime::LiveEvent::refresh("items", business, outlet));
    }
    return result;
}

}  // namespace plivon::inventory
