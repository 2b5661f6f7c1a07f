/*
 * Reads and changes rows of venue_tables on a connection the caller supplies, so the caller's
 * transaction decides whether the writes stay. Whole-row reads fill a TableWithOrder: floor joins
 * in the open order, the other reads leave its fields NULL. Lookups and changes by id ignore
 * deleted_at, while floor and live_table_by_number skip deleted rows. merge_cloud_table instead
 * builds its SQL from CloudTable and hands the outcome to the shared merge helpers.
 */
#include "areas/tables/store.hpp"
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "areas/common/cloud_statement.hpp"
#include "areas/common/pulled_merge.hpp"
#include "areas/tables/records.hpp"
#include "areas/tables/service.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::tables::store {
namespace {

// Drops the row count and keeps only the error, so a statement that matched no row counts as
// success.
Result<void> done(Result<std::int64_t> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// A plain read of the nine stored columns; the active-order fields are NULL.
constexpr std::string_view kSelectTable =
    "SELECT id, business_id, outlet_id, table_number, seats, status, active, created_at, updated_at, "
    "NULL AS active_order_id, NULL AS active_order_total, NULL AS active_minutes, NULL AS guest_count "
    "FROM venue_tables ";

}  // namespace

// The subquery yields at most one order, so a table with several open orders still appears once.
// An open order turns 'vacant' or 'available' into 'occupied' in the result only, not in the row;
// other statuses are shown as stored. The age is in whole minutes by SQLite's clock: 150 seconds
// give 2. As text, number '10' sorts before '2'.
Result<std::vector<TableWithOrder>> floor(db::Connection& conn, std::string_view business_id,
                                          const std::optional<std::string>& outlet_id) {
    // Without an outlet the two outlet conditions are true for every row.
    return conn.query_all<TableWithOrder>(
        "SELECT t.id, t.business_id, t.outlet_id, t.table_number, t.seats, "
        "CASE WHEN o.id IS NOT NULL AND t.status IN ('vacant', 'available') THEN 'occupied' ELSE t.status END "
        "AS status, t.active, t.created_at, t.updated_at, o.id AS active_order_id, "
        "o.total_amount AS active_order_total, "
        "CAST((strftime('%s','now') - strftime('%s', o.created_at)) / 60 AS INTEGER) AS active_minutes, "
        "o.guest_count AS guest_count "
        "FROM venue_tables t LEFT JOIN orders o ON o.id = ("
        "SELECT id FROM orders WHERE table_id = t.id AND (?1 IS NULL OR outlet_id = ?1) AND deleted_at IS NULL "
        "AND bill_id IS NULL AND status NOT IN ('cancelled', 'completed') ORDER BY created_at DESC LIMIT 1) "
        "WHERE t.business_id = ?2 AND (?1 IS NULL OR t.outlet_id = ?1) AND t.deleted_at IS NULL "
        "ORDER BY t.table_number ASC",
        outlet_id, business_id);
}

Result<std::optional<TableWithOrder>> table_by_id(db::Connection& conn, std::string_view id,
                                                  std::string_view business_id) {
    return conn.query_one<TableWithOrder>(std::string(kSelectTable) + "WHERE id = ? AND business_id = ?", id,
                                          business_id);
}

// The id alone selects the row and the business is only compared, so another business's table
// gives false instead of looking like a missing one.
Result<std::optional<bool>> table_in_business(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.query_one<bool>("SELECT business_id = ? FROM venue_tables WHERE id = ?", business_id, id);
}

Result<std::optional<TableWithOrder>> live_table_by_number(db::Connection& conn, std::string_view number,
                                                           std::string_view business_id) {
    return conn.query_one<TableWithOrder>(std::string(kSelectTable) +
                                              "WHERE table_number = ? AND business_id = ? AND deleted_at IS NULL",
                                          number, business_id);
}

// The inner optional is empty when the row exists but its outlet_id is NULL.
Result<std::optional<std::optional<std::string>>> table_outlet(db::Connection& conn, std::string_view id,
                                                               std::string_view business_id) {
    return conn.query_one<std::optional<std::string>>(
        "SELECT outlet_id FROM venue_tables WHERE id = ? AND business_id = ?", id, business_id);
}

Result<std::optional<std::string>> table_with_number(db::Connection& conn, std::string_view business_id,
                                                     std::string_view outlet_id, std::string_view number) {
    return conn.query_one<std::string>(
        "SELECT id FROM venue_tables WHERE business_id = ? AND outlet_id = ? AND table_number = ?", business_id,
        outlet_id, number);
}

// The row keeps its id, number, outlet and created_at. The WHERE names no business, so the id must
// come from a lookup that did, such as table_with_number.
Result<void> revive_table(db::Connection& conn, std::string_view id, std::int32_t seats, std::string_view now) {
    return done(conn.execute(
        "UPDATE venue_tables SET active = 1, status = 'vacant', seats = ?, updated_at = ?, deleted_at = NULL "
        "WHERE id = ?",
        seats, now, id));
}

Result<void> insert_table(db::Connection& conn, const NewTable& t) {
    return done(conn.execute(
        "INSERT INTO venue_tables (id, business_id, outlet_id, table_number, seats, status, active, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, 'vacant', ?, ?, ?)",
        t.id, t.business_id, t.outlet_id, t.table_number, t.seats, t.active ? 1 : 0, t.now, t.now));
}

// An absent field is bound as NULL and COALESCE falls back to the column: a change with only seats
// = 6 rewrites seats and updated_at. For the same reason an outlet can be changed here but not
// cleared to NULL.
Result<std::int64_t> update_table(db::Connection& conn, std::string_view id, std::string_view business_id,
                                  const UpdateTableRequest& c, const std::optional<std::string>& outlet_id,
                                  std::string_view now) {
    // An explicit false must arrive as 0, not as NULL, or COALESCE would keep the table switched
    // on.
    std::optional<std::int64_t> active;
    if (c.active) active = *c.active ? 1 : 0;
    return conn.execute(
        "UPDATE venue_tables SET updated_at = ?, table_number = COALESCE(?, table_number), "
        "seats = COALESCE(?, seats), status = COALESCE(?, status), active = COALESCE(?, active), "
        "outlet_id = COALESCE(?, outlet_id) WHERE id = ? AND business_id = ?",
        now, c.table_number, c.seats, c.status, active, outlet_id, id, business_id);
}

// Status and active stay as they were; a second delete moves both times again.
Result<std::int64_t> delete_table(db::Connection& conn, std::string_view id, std::string_view business_id,
                                  std::string_view now) {
    return conn.execute("UPDATE venue_tables SET deleted_at = ?, updated_at = ? WHERE id = ? AND business_id = ?", now,
                        now, id, business_id);
}

Result<void> insert_imported_table(db::Connection& conn, std::string_view id, std::string_view business_id,
                                   std::string_view outlet_id, std::string_view table_number, std::int32_t seats) {
    return done(
        conn.execute("INSERT INTO venue_tables (id, business_id, outlet_id, table_number, seats, status, active) "
                     "VALUES (?, ?, ?, ?, ?, 'vacant', 1)",
                     id, business_id, outlet_id, table_number, seats));
}

// The '-' may stand anywhere: '12-1' ends with active 0, while '12' keeps the value it had, so a
// switched-off table stays off.
Result<std::int64_t> vacate_table(db::Connection& conn, std::string_view business_id, std::string_view id,
                                  std::string_view now) {
    return conn.execute(
        "UPDATE venue_tables SET status = 'vacant', "
        "active = CASE WHEN table_number LIKE '%-%' THEN 0 ELSE active END, updated_at = ? "
        "WHERE business_id = ? AND id = ?",
        now, business_id, id);
}

}  // namespace plivon::tables::store

namespace plivon::tables {

std::expected<outbox::Merged, db::DbError> merge_cloud_table(db::Connection& conn, const CloudTable& r,
                                                             outbox::MergeMode mode) {
    if (mode == outbox::MergeMode::replace) {
        // The snapshot passes over a table without its id.
        if (!r.id) return outbox::Merged::of(outbox::Merged::Change::skipped);
        // Nor may its outlet be another business's.
        static const auto replace = common::replace_insert<CloudTable>({.table = "venue_tables"});
        // The id is known to be present here. The write goes in as a callable, so replace_guarded
        // controls whether it runs.
        return common::replace_guarded(conn, "venue_tables", *r.id, r.business_id.value_or(""),
                                       {{"outlets", r.outlet_id}}, [&] { return common::write_row(conn, replace, r); });
    }
    // Built once, on the first call that gets here, so nothing in it may depend on r.
    static const auto newer = common::newer_upsert<CloudTable>(
        {.table = "venue_tables", .tail = common::pulled_row_wins("venue_tables")});
    // The upsert is an argument, so it has already run when newer_merged receives its result along
    // with the ids.
    return common::newer_merged(conn, "venue_tables", r.id, r.business_id, common::upsert_row(conn, newer, r));
}

}  // namespace plivon::tables
