/*
 * Runs the SQL behind item availability: manual marks and counted levels, the stock that held
 * orders, open orders and just-paid bills keep back, and the moment that stock next changes with
 * no write. Beside these stand small lookups and the two ways a manual mark is stored, one local
 * and one merged from the cloud. A database failure goes back to the caller as a DbError, while a
 * row that is not there gives an empty or default result. The queries over held stock derive their
 * time limits from the clock the caller passes, so calls meant to agree must be given the same
 * one.
 */
#include "areas/availability/store.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

#include "areas/availability/service.hpp"
#include "areas/common/cloud_statement.hpp"
#include "areas/common/pulled_merge.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::availability::store {
namespace {

// A list of ids as one JSON array parameter (read with json_each), so a
// statement's text does not depend on the list's length and is prepared once
// per connection.
std::string id_list(const std::vector<std::string>& ids) {
    // By default dump throws on text that is not valid UTF-8; the replace handler substitutes the
    // bad bytes, so a malformed id cannot end the lookup with an exception.
    return nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A live item of the business, for the whole list.
struct ItemRow {
    std::string id;
    std::optional<std::int64_t> every_day;  // false for a daily item
    std::optional<std::int64_t> allow_oversell;
};
BOOST_DESCRIBE_STRUCT(ItemRow, (), (id, every_day, allow_oversell))

struct LevelRow {
    std::string item_id;
    std::optional<double> current_quantity;
};
BOOST_DESCRIBE_STRUCT(LevelRow, (), (item_id, current_quantity))

// An item's latest manual statement on or before the business date.
struct ManualMarkRow {
    std::string item_id;
    // Kept as the integer the column holds, and copied unchanged into the row's manual_flag.
    std::int64_t in_stock = 1;
    std::string date;
};
BOOST_DESCRIBE_STRUCT(ManualMarkRow, (), (item_id, in_stock, date))

// Every live item of the business with its manual statement and level. The
// statements are read in one pass over the business's marks (the latest per
// item, the outlet's own beating a business-wide one of the same date) and
// the levels in one range of the outlet's, both matched to the items here,
// rather than looked up (and the marks sorted) again for each item. A daily
// item takes its latest mark only when it is of the business date itself,
// which is then also its latest of that date.
std::expected<std::vector<AvailabilityRow>, db::DbError> every_availability_row(
    db::Connection& conn, const std::optional<std::string>& outlet_id, std::string_view business_id,
    std::string_view business_date) {
    // A NULL daily_item makes every_day NULL as well, which the loop below reads as a daily item.
    // The statement for listed ids comes to the same result, because there NULL OR false does not
    // select the mark.
    static constexpr std::string_view kItems =
        "SELECT i.id AS id, (i.daily_item = 0) AS every_day, i.allow_oversell AS allow_oversell "
        "FROM items i WHERE i.business_id = ? AND i.deleted_at IS NULL";
    // Timestamps are compared as text here, and a level stamped exactly at the epoch fails the
    // strict comparison.
    static constexpr std::string_view kLevels =
        "SELECT item_id, current_quantity FROM inventory_levels WHERE business_id = ? AND outlet_id = ? "
        "AND updated_at > '1970-01-01T00:00:00Z'";
    // The date sorts first and the outlet only breaks ties: a business-wide mark of the 3rd beats
    // the outlet's own of the 2nd, but on the same day the outlet's own wins, since its IS NULL
    // test gives 0. Without an outlet, the comparison with NULL matches nothing and only
    // business-wide marks remain.
    static constexpr std::string_view kMarks =
        "SELECT item_id, in_stock, date FROM (SELECT s.item_id AS item_id, s.in_stock AS in_stock, s.date AS date, "
        "ROW_NUMBER() OVER (PARTITION BY s.item_id ORDER BY s.date DESC, (s.outlet_id IS NULL)) AS n "
        "FROM item_stock s WHERE s.business_id = ? AND (s.outlet_id = ? OR s.outlet_id IS NULL) AND s.date <= ?) "
        "WHERE n = 1";
    auto marks = conn.query_all<ManualMarkRow>(kMarks, business_id, outlet_id, business_date);
    if (!marks) return std::unexpected(std::move(marks.error()));
    auto items = conn.query_all<ItemRow>(kItems, business_id);
    if (!items) return std::unexpected(std::move(items.error()));
    std::vector<LevelRow> levels;
    // Levels belong to an outlet, so without one every item's quantity stays empty.
    if (outlet_id) {
        auto read = conn.query_all<LevelRow>(kLevels, business_id, outlet_id);
        if (!read) return std::unexpected(std::move(read.error()));
        levels = std::move(*read);
    }
    // The keys are views into the strings of levels and marks, so neither vector may grow, move
    // its strings or go away while the two maps are in use.
    std::unordered_map<std::string_view, std::optional<double>> level_of;
    level_of.reserve(levels.size());
    // emplace keeps the first entry should an item come twice.
    for (const LevelRow& level : levels) level_of.emplace(level.item_id, level.current_quantity);
    std::unordered_map<std::string_view, const ManualMarkRow*> mark_of;
    mark_of.reserve(marks->size());
    for (const ManualMarkRow& mark : *marks) mark_of.emplace(mark.item_id, &mark);
    std::vector<AvailabilityRow> rows;
    rows.reserve(items->size());
    for (ItemRow& item : *items) {
        AvailabilityRow& row = rows.emplace_back();
        if (!mark_of.empty()) {
            // A daily item whose latest mark is from yesterday gets no manual flag, while an
            // every-day item goes on using that mark.
            const auto it = mark_of.find(item.id);
            if (it != mark_of.end() && (item.every_day.value_or(0) != 0 || it->second->date == business_date))
                row.manual_flag = it->second->in_stock;
        }
        // A level with a NULL count leaves the quantity empty, just as having no level does.
        if (const auto it = level_of.find(item.id); it != level_of.end()) row.quantity = it->second;
        // Moved only after both lookups, which need the id intact.
        row.id = std::move(item.id);
        row.allow_oversell = item.allow_oversell;
    }
    return rows;
}

}  // namespace

std::expected<std::vector<AvailabilityRow>, db::DbError> availability_rows(
    db::Connection& conn, const std::optional<std::string>& outlet_id, std::string_view business_id,
    std::string_view business_date, const std::optional<std::vector<std::string>>& item_ids) {
    // No list means every item. An empty list is different: it goes to the statement below and
    // matches no item.
    if (!item_ids) return every_availability_row(conn, outlet_id, business_id, business_date);
    // A few listed items: each one's manual statement looked up by itself.
    // The manual statement: the latest applicable row, the outlet's own
    // beating a business-wide one of the same date; a daily item's statement
    // lasts its one business day. A level stamped at the epoch is a
    // placeholder the cloud wrote, not a count.
    static constexpr std::string_view kListed =
        "SELECT i.id AS id, "
        "(SELECT s.in_stock FROM item_stock s WHERE s.business_id = i.business_id AND s.item_id = i.id "
        "AND (s.outlet_id = ? OR s.outlet_id IS NULL) AND s.date <= ? AND (i.daily_item = 0 OR s.date = ?) "
        "ORDER BY s.date DESC, (s.outlet_id IS NULL) LIMIT 1) AS manual_flag, "
        "l.current_quantity AS quantity, i.allow_oversell AS allow_oversell "
        "FROM items i LEFT JOIN inventory_levels l ON l.business_id = i.business_id AND l.outlet_id = ? "
        "AND l.item_id = i.id AND l.updated_at > '1970-01-01T00:00:00Z' "
        "WHERE i.business_id = ? AND i.deleted_at IS NULL AND i.id IN (SELECT value FROM json_each(?))";
    // The placeholders are positional: outlet, latest date for a mark, exact date for a daily
    // item, outlet again for the level, business, ids. Without an outlet the level join finds
    // nothing and only business-wide marks apply.
    return conn.query_all<AvailabilityRow>(kListed, outlet_id, business_date, business_date, outlet_id, business_id,
                                           id_list(*item_ids));
}

std::expected<std::optional<std::string>, db::DbError> allow_negative_stock_text(db::Connection& conn,
                                                                                 std::string_view business_id) {
    // The column type is itself optional, so the result has two layers: the outer one says whether
    // there is a row, the inner one whether its value is NULL. The caller sees both cases as none.
    auto row = conn.query_one<std::optional<std::string>>(
        "SELECT value FROM settings WHERE business_id = ? AND key = 'allow_negative_stock'", business_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::string>{};
    return **row;
}

std::expected<std::vector<HeldLineRow>, db::DbError> held_line_rows(db::Connection& conn, std::string_view business_id,
                                                                    std::string_view outlet_id,
                                                                    const std::vector<std::string>* item_ids,
                                                                    const std::optional<std::string>& daily_item_date,
                                                                    SystemTime now) {
    // Each text is built once, on the first call. The listed form takes one more parameter than
    // the other, the ids, which must be bound last.
    static const std::string kListed = held_lines_query(true);
    static const std::string kEvery = held_lines_query(false);
    const std::string from = base::format_rfc3339_millis(now);
    // The window moves with now: a keep that ends beyond its far end can come into it later with
    // no write, which is what hold_enters in stock_time_bounds looks for.
    const std::string until = base::format_rfc3339_millis(now + kHeldKeepWindow);
    if (item_ids == nullptr)
        return conn.query_all<HeldLineRow>(kEvery, business_id, outlet_id, from, until, daily_item_date);
    return conn.query_all<HeldLineRow>(kListed, business_id, outlet_id, from, until, daily_item_date,
                                       id_list(*item_ids));
}

// Row picks both the statement and the shape of the result: HolderSumRow asks for the form that
// also names the holder, anything else for the sum per item. The statics belong to each
// instantiation, so the two texts never mix.
template <typename Row>
std::expected<std::vector<Row>, db::DbError> reserved_rows(db::Connection& conn, std::string_view business_id,
                                                           std::string_view outlet_id,
                                                           const std::vector<std::string>* item_ids,
                                                           const std::optional<std::string>& daily_item_date,
                                                           SystemTime now) {
    const SystemTime cutoff = now - kJustPaidWindow;
    static const std::string kListed = held_quantity_query(std::is_same_v<Row, HolderSumRow>, true);
    static const std::string kEvery = held_quantity_query(std::is_same_v<Row, HolderSumRow>, false);
    // The same cutoff in two forms, an exact time and a plain date. Both come from one value, so
    // they cannot disagree about the moment.
    const std::string since = base::format_rfc3339_offset(cutoff);
    const std::string cutoff_date = base::format_date(cutoff);
    if (item_ids == nullptr) {
        // Business and outlet are bound three times and the exact time twice, because each
        // placeholder takes its own value. A change to the placeholders of held_quantity_query has
        // to be repeated in this call and in the listed one below.
        return conn.query_all<Row>(kEvery, business_id, outlet_id, business_id, outlet_id, business_id, outlet_id,
                                   cutoff_date, since, since, daily_item_date);
    }
    return conn.query_all<Row>(kListed, business_id, outlet_id, business_id, outlet_id, business_id, outlet_id,
                               cutoff_date, since, since, daily_item_date, id_list(*item_ids));
}

std::expected<std::vector<HoldingLineRow>, db::DbError> holding_line_rows(
    db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
    const std::optional<std::string>& daily_item_date, SystemTime now) {
    static const std::string kLines = holding_lines_query();
    const SystemTime cutoff = now - kJustPaidWindow;
    const std::string since = base::format_rfc3339_offset(cutoff);
    const std::string cutoff_date = base::format_date(cutoff);
    // Binds the same sequence as the unlisted form of reserved_rows and takes no ids, so its lines
    // cover all items.
    return conn.query_all<HoldingLineRow>(kLines, business_id, outlet_id, business_id, outlet_id, business_id,
                                          outlet_id, cutoff_date, since, since, daily_item_date);
}

// The header only declares the template and the body lives here, so another Row type needs its own
// instantiation beside these two or the program will not link.
template std::expected<std::vector<HeldSumRow>, db::DbError> reserved_rows<HeldSumRow>(
    db::Connection&, std::string_view, std::string_view, const std::vector<std::string>*,
    const std::optional<std::string>&, SystemTime);
template std::expected<std::vector<HolderSumRow>, db::DbError> reserved_rows<HolderSumRow>(
    db::Connection&, std::string_view, std::string_view, const std::vector<std::string>*,
    const std::optional<std::string>&, SystemTime);

namespace {

// A MIN over no rows is NULL, so an empty member means that nothing of that kind is due to change.
struct TimeBoundRow {
    std::optional<std::string> hold_ends;
    std::optional<std::string> hold_enters;
    std::optional<double> paid_from;  // a Julian day
};
BOOST_DESCRIBE_STRUCT(TimeBoundRow, (), (hold_ends, hold_enters, paid_from))

}  // namespace

// Reads the three earliest moments in one statement, with numbered parameters so that a value can
// be used repeatedly but is bound once. With the clock at 12:00 and the far end at 12:00 tomorrow,
// an order keeping stock until 15:00 today counts for hold_ends. One keeping it until 13:00
// tomorrow counts for hold_enters, as it is still outside the window.
std::expected<StockTimeBounds, db::DbError> stock_time_bounds(db::Connection& conn, std::string_view business_id,
                                                              std::string_view outlet_id, const StockClock& clock) {
    // The held orders as the held-order lines compare their keep, and the
    // paid bills and payments as the holding statement takes them in: every
    // row that would drop out (or come in) as the clock moves on.
    static constexpr std::string_view kSql =
        "SELECT (SELECT MIN(keeps_stock_until) FROM held_orders WHERE business_id = ?1 AND outlet_id = ?2 "
        "AND released_at IS NULL AND resumed_at IS NULL AND keeps_stock_until > ?3 AND keeps_stock_until <= ?4) "
        "AS hold_ends, "
        "(SELECT MIN(keeps_stock_until) FROM held_orders WHERE business_id = ?1 AND outlet_id = ?2 "
        "AND released_at IS NULL AND resumed_at IS NULL AND keeps_stock_until > ?4) AS hold_enters, "
        "(SELECT MIN(j) FROM (SELECT julianday(b.updated_at) AS j FROM bills b WHERE b.business_id = ?1 "
        "AND b.outlet_id = ?2 AND b.status = 'paid' AND b.updated_at >= ?5 AND julianday(b.updated_at) >= "
        "julianday(?6) "
        "UNION ALL SELECT julianday(p.created_at) FROM bills b JOIN bill_payments p ON p.bill_id = b.id "
        "WHERE b.business_id = ?1 AND b.outlet_id = ?2 AND b.status = 'paid' AND b.updated_at >= ?5 "
        "AND julianday(b.updated_at) >= julianday(?6) AND p.deleted_at IS NULL "
        "AND julianday(p.created_at) >= julianday(?6))) AS paid_from";
    // The statement filters twice: the cutoff date is a plain text comparison that narrows the
    // bills, and julianday then compares the exact time, whatever offset a timestamp is written
    // with.
    const std::string since = base::format_rfc3339_offset(clock.now - kJustPaidWindow);
    auto row = conn.query_one<TimeBoundRow>(kSql, business_id, outlet_id, clock.now_text, clock.day_ahead_text,
                                            clock.cutoff_date, since);
    if (!row) return std::unexpected(std::move(row.error()));
    StockTimeBounds bounds;
    if (!*row) return bounds;
    bounds.hold_ends = std::move((*row)->hold_ends);
    bounds.hold_enters = std::move((*row)->hold_enters);
    // The earliest of the bill and payment times still inside the window, so it is the first to
    // drop out.
    if (const auto day = (*row)->paid_from) {
        // Unix milliseconds of the Julian day; the row leaves the two minutes
        // once they have passed it, a second early here against the rounding
        // of either form.
        const double unix_ms = (*day - 2440587.5) * 86400000.0;
        const auto at = SystemTime(
            std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double, std::milli>(unix_ms)));
        // A bill paid at 12:00:00 gives 12:01:59.
        bounds.paid_window_ends = at + kJustPaidWindow - std::chrono::seconds(1);
    }
    return bounds;
}

// Anything short of a clear "cloud" counts as no: a missing outlet, NULL settings, broken JSON, or
// an entry of another type. Only a failed query is an error.
std::expected<bool, db::DbError> outlet_stock_in_cloud(db::Connection& conn, std::string_view outlet_id) {
    auto row = conn.query_one<std::optional<std::string>>("SELECT settings FROM outlets WHERE id = ?", outlet_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || !**row) return false;
    // With exceptions turned off, broken text gives a discarded value, which is not an object and
    // so ends at the next test.
    const auto parsed = nlohmann::json::parse(***row, nullptr, false);
    if (!parsed.is_object()) return false;
    const auto it = parsed.find("stock_entry");
    // The type is tested before get, which would throw on a value that is not a string.
    return it != parsed.end() && it->is_string() && it->get<std::string>() == "cloud";
}

std::expected<std::optional<std::string>, db::DbError> item_name(db::Connection& conn, std::string_view item_id,
                                                                 std::string_view business_id) {
    // Deleted items are not filtered out, so an item removed since it was ordered can still be
    // named. A NULL name and a missing item both give none.
    auto row = conn.query_one<std::optional<std::string>>("SELECT name FROM items WHERE id = ? AND business_id = ?",
                                                          item_id, business_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::string>{};
    return **row;
}

std::expected<std::string, db::DbError> upsert_item_stock(db::Connection& conn, const ItemStockWrite& row) {
    // The WHERE after the conflict columns repeats the condition of the partial unique index;
    // SQLite needs it to match the clause to that index. On a repeat the stored id and created_at
    // stay, and RETURNING gives the stored id, not the one passed in.
    return conn.query_scalar<std::string>(
        "INSERT INTO item_stock (id, business_id, outlet_id, item_id, date, in_stock, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (business_id, outlet_id, item_id, date) WHERE outlet_id IS NOT NULL "
        "DO UPDATE SET in_stock = excluded.in_stock, updated_at = excluded.updated_at RETURNING id",
        row.id, row.business_id, row.outlet_id, row.item_id, row.date, std::int64_t{row.in_stock ? 1 : 0},
        row.written_at, row.written_at);
}

std::expected<std::optional<std::string>, db::DbError> item_business(db::Connection& conn, std::string_view item_id) {
    return conn.query_one<std::string>("SELECT business_id FROM items WHERE id = ?", item_id);
}

std::expected<HolderDetail, db::DbError> holder_detail(db::Connection& conn, std::string_view holder_id) {
    // The caller need not know whether the id is a bill or an order, as it is tried as both. An
    // order id leaves bill_number empty. A bill with several orders gives the table of any one of
    // them, as LIMIT 1 has no ordering.
    auto row = conn.query_one<HolderDetail>(
        "SELECT (SELECT b.bill_number FROM bills b WHERE b.id = ?1) AS bill_number, "
        "(SELECT t.table_number FROM orders o JOIN venue_tables t ON t.id = o.table_id "
        "WHERE o.id = ?1 OR o.bill_id = ?1 LIMIT 1) AS table_number",
        holder_id);
    if (!row) return std::unexpected(std::move(row.error()));
    return row->value_or(HolderDetail{});
}

}  // namespace plivon::availability::store

namespace plivon::availability {

std::expected<outbox::Merged, db::DbError> merge_cloud_item_stock(db::Connection& conn, const CloudItemStock& s) {
    // Two partial unique indexes: rows without an outlet never collide in
    // one index over the nullable column.
    static const auto every_outlet = common::newer_upsert<CloudItemStock>(
        {.table = "item_stock",
         .conflict = "(business_id, item_id, date) WHERE outlet_id IS NULL",
         .tail = common::pulled_row_wins("item_stock")});
    static const auto one_outlet = common::newer_upsert<CloudItemStock>(
        {.table = "item_stock",
         .conflict = "(business_id, outlet_id, item_id, date) WHERE outlet_id IS NOT NULL",
         .tail = common::pulled_row_wins("item_stock")});
    // The row's own outlet picks the statement. With the wrong one, a repeated row would break the
    // other index's uniqueness instead of updating the stored row.
    return common::newer_merged(conn, "item_stock", s.id, s.business_id,
                                common::upsert_row(conn, s.outlet_id ? one_outlet : every_outlet, s));
}

}  // namespace plivon::availability
