/*
 * Runs the SQL behind the printer and printer group rows, on a connection the caller supplies, so
 * several calls can share one transaction. The single-row lookups, updates and deletes by id match
 * business_id as well, so another business's id looks just like a missing row. The two ownership
 * checks instead search by id alone and return the comparison, which tells a foreign row from an
 * absent one. A null outlet_id marks a row shared by all outlets. Database errors go back as they
 * came, except from the pool lookup, which turns them into the area's error type.
 */
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/common/cloud_statement.hpp"
#include "areas/common/error.hpp"
#include "areas/common/owner.hpp"
#include "areas/common/pulled_merge.hpp"
#include "areas/printers/records.hpp"
#include "areas/printers/service.hpp"
#include "areas/printers/store.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "drivers/printer.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::printers {

namespace {

// Builds the SELECT once, on first use, and hands out a reference to it; callers append their own
// WHERE. The column list is the one the INSERT uses too, so reordering it means reordering the
// values bound there.
const std::string& select_printers_sql() {
    static const std::string sql = "SELECT " + std::string(kPrinterColumns) + " FROM outlet_printers";
    return sql;
}

// The column list has to fit how a PrinterGroup is read from a row, so change the two together.
constexpr std::string_view kGroupColumns =
    "SELECT id, business_id, outlet_id, counter_id, name, printer_id, created_at, updated_at FROM printer_groups";

}  // namespace

// The outer optional tells whether a group matched, the inner one whether that group names a
// printer. A group with a null printer_id therefore gives a filled outer and an empty inner value,
// while an unknown group gives an empty outer one.
std::expected<std::optional<std::optional<std::string>>, db::DbError> select_group_printer_id(
    db::Connection& conn, std::string_view business_id, std::string_view group_id,
    std::optional<std::string_view> outlet_id) {
    // Only the outlet's own group matches here, with no fallback to a shared one. A caller that
    // wants the fallback asks again without an outlet.
    if (outlet_id) {
        return conn.query_one<std::optional<std::string>>(
            "SELECT printer_id FROM printer_groups WHERE id = ? AND outlet_id = ? AND business_id = ?", group_id,
            *outlet_id, business_id);
    }
    // No outlet means the shared group, not any group. The test has to be IS NULL, because in SQL
    // a comparison with = to null is never true.
    return conn.query_one<std::optional<std::string>>(
        "SELECT printer_id FROM printer_groups WHERE id = ? AND outlet_id IS NULL AND business_id = ?", group_id,
        business_id);
}

// An inactive printer gives an empty result, the same as an unknown id; select_printer finds it
// whatever its flags.
std::expected<std::optional<drivers::OutletPrinter>, db::DbError> select_active_printer(db::Connection& conn,
                                                                                        std::string_view business_id,
                                                                                        std::string_view printer_id) {
    static const std::string sql = select_printers_sql() + " WHERE id = ? AND is_active = 1 AND business_id = ?";
    return conn.query_one<drivers::OutletPrinter>(sql, printer_id, business_id);
}

std::expected<std::optional<drivers::OutletPrinter>, db::DbError> select_kot_printer(
    db::Connection& conn, std::string_view business_id, std::optional<std::string_view> outlet_id) {
    if (outlet_id) {
        // The parentheses matter: AND binds tighter than OR, so without them the shared printers
        // of every business would match, active or not.
        static const std::string sql =
            select_printers_sql() +
            " WHERE business_id = ? AND is_kot_printer = 1 AND is_active = 1 AND (outlet_id = ? OR outlet_id IS NULL) "
            "LIMIT 1";
        return conn.query_one<drivers::OutletPrinter>(sql, business_id, *outlet_id);
    }
    // Without an outlet there is no outlet condition at all, so a printer tied to any one outlet
    // can be returned. This differs from the group lookup above, where no outlet means shared rows
    // only.
    static const std::string sql = select_printers_sql() +
                                   " WHERE business_id = ? AND is_kot_printer = 1 AND is_active = 1 LIMIT 1";
    return conn.query_one<drivers::OutletPrinter>(sql, business_id);
}

std::expected<std::vector<drivers::OutletPrinter>, db::DbError> select_printers(
    db::Connection& conn, std::string_view business_id, const std::optional<std::string>& outlet_filter) {
    if (!outlet_filter) {
        return conn.query_all<drivers::OutletPrinter>(select_printers_sql() + " WHERE business_id = ?", business_id);
    }
    // With filter A, rows of outlet A and rows with a null outlet come back, and rows of outlet B
    // do not. The parentheses keep the business condition on both halves of the OR.
    return conn.query_all<drivers::OutletPrinter>(select_printers_sql() +
                                                      " WHERE business_id = ? AND (outlet_id = ? OR outlet_id IS NULL)",
                                                  business_id, *outlet_filter);
}

std::expected<std::optional<drivers::OutletPrinter>, db::DbError> select_printer(db::Connection& conn,
                                                                                 std::string_view business_id,
                                                                                 std::string_view id) {
    return conn.query_one<drivers::OutletPrinter>(select_printers_sql() + " WHERE id = ? AND business_id = ?", id,
                                                  business_id);
}

// Reads just the outlet, in two layers: an empty outer optional is no such printer in the
// business, an empty inner one is a shared printer. Collapsing the layers would make an unknown id
// look shared.
std::expected<std::optional<std::optional<std::string>>, db::DbError> select_printer_outlet(
    db::Connection& conn, std::string_view business_id, std::string_view id) {
    return conn.query_one<std::optional<std::string>>(
        "SELECT outlet_id FROM outlet_printers WHERE id = ? AND business_id = ?", id, business_id);
}

std::expected<void, db::DbError> insert_printer(db::Connection& conn, std::string_view id, std::string_view business_id,
                                                const PrinterValues& v, std::string_view now) {
    // The values are bound by position, so they must follow the order of kPrinterColumns, one for
    // each placeholder. The last two are the creation and update times, which start out equal.
    auto done = conn.execute("INSERT INTO outlet_printers (" + std::string(kPrinterColumns) +
                                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             id, business_id, v.outlet_id, v.name, v.connection_type, v.address, v.paper_size,
                             v.is_kot_printer, v.is_receipt_printer, v.is_active, v.show_unit_price, v.receipt_layout,
                             v.label_language.value_or("browser"), v.dpi.value_or(203), v.drawer_pin.value_or("none"),
                             v.drawer_pulse_on.value_or(25), v.drawer_pulse_off.value_or(250), now, now);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// Returns the number of rows changed; zero means the id names no printer of this business, which
// is not reported as an error.
std::expected<std::int64_t, db::DbError> update_printer_row(db::Connection& conn, std::string_view business_id,
                                                            std::string_view id, const PrinterValues& v,
                                                            std::string_view now) {
    // COALESCE takes its first non-null argument: with a stored dpi of 300, an absent dpi leaves
    // 300 and a sent 203 replaces it. The columns without COALESCE are overwritten, so an empty
    // outlet_id turns the printer into a shared one. The bound values follow the placeholders,
    // with the two WHERE values last.
    return conn.execute(
        "UPDATE outlet_printers SET outlet_id = ?, name = ?, connection_type = ?, address = ?, paper_size = ?, "
        "is_kot_printer = ?, is_receipt_printer = ?, is_active = ?, show_unit_price = ?, receipt_layout = ?, "
        "label_language = COALESCE(?, label_language), dpi = COALESCE(?, dpi), drawer_pin = COALESCE(?, drawer_pin), "
        "drawer_pulse_on = COALESCE(?, drawer_pulse_on), drawer_pulse_off = COALESCE(?, drawer_pulse_off), "
        "updated_at = ? WHERE id = ? AND business_id = ?",
        v.outlet_id, v.name, v.connection_type, v.address, v.paper_size, v.is_kot_printer, v.is_receipt_printer,
        v.is_active, v.show_unit_price, v.receipt_layout, v.label_language, v.dpi, v.drawer_pin, v.drawer_pulse_on,
        v.drawer_pulse_off, now, id, business_id);
}

std::expected<std::int64_t, db::DbError> delete_printer_row(db::Connection& conn, std::string_view business_id,
                                                            std::string_view id) {
    return conn.execute("DELETE FROM outlet_printers WHERE id = ? AND business_id = ?", id, business_id);
}

// The comparison sits in the SELECT list, not in the WHERE, which gives three answers: true for
// the business's own printer, false for another business's, empty when no row has the id.
std::expected<std::optional<bool>, db::DbError> printer_in_business_flag(db::Connection& conn,
                                                                         std::string_view business_id,
                                                                         std::string_view id) {
    return conn.query_one<bool>("SELECT business_id = ? FROM outlet_printers WHERE id = ?", business_id, id);
}

std::expected<std::vector<PrinterGroup>, db::DbError> select_printer_groups(
    db::Connection& conn, std::string_view business_id, const std::optional<std::string>& outlet_filter) {
    if (!outlet_filter)
        return conn.query_all<PrinterGroup>(std::string(kGroupColumns) + " WHERE business_id = ?", business_id);
    // Like the printer list, this adds the shared groups to the outlet's own, and the parentheses
    // keep both within the business.
    return conn.query_all<PrinterGroup>(std::string(kGroupColumns) +
                                            " WHERE business_id = ? AND (outlet_id = ? OR outlet_id IS NULL)",
                                        business_id, *outlet_filter);
}

std::expected<std::optional<PrinterGroup>, db::DbError> select_printer_group(db::Connection& conn,
                                                                             std::string_view business_id,
                                                                             std::string_view id) {
    return conn.query_one<PrinterGroup>(std::string(kGroupColumns) + " WHERE id = ? AND business_id = ?", id,
                                        business_id);
}

std::expected<void, db::DbError> insert_printer_group(db::Connection& conn, std::string_view id,
                                                      std::string_view business_id,
                                                      const CreatePrinterGroupRequest& body, std::string_view now) {
    auto done = conn.execute(
        "INSERT INTO printer_groups (id, business_id, outlet_id, counter_id, name, printer_id, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        id, business_id, body.outlet_id, body.counter_id, body.name, body.printer_id, now, now);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// Each listed column is replaced, with no COALESCE: an absent outlet, counter or printer in the
// request clears the stored one. Zero rows means the business has no such group.
std::expected<std::int64_t, db::DbError> update_printer_group_row(db::Connection& conn, std::string_view business_id,
                                                                  std::string_view id,
                                                                  const CreatePrinterGroupRequest& body,
                                                                  std::string_view now) {
    return conn.execute(
        "UPDATE printer_groups SET outlet_id = ?, counter_id = ?, name = ?, printer_id = ?, updated_at = ? "
        "WHERE id = ? AND business_id = ?",
        body.outlet_id, body.counter_id, body.name, body.printer_id, now, id, business_id);
}

std::expected<std::int64_t, db::DbError> delete_printer_group_row(db::Connection& conn, std::string_view business_id,
                                                                  std::string_view id) {
    return conn.execute("DELETE FROM printer_groups WHERE id = ? AND business_id = ?", id, business_id);
}

// Takes the pool, not a connection, for callers that hold none. A missing printer is a success
// with an empty optional; only a failed query becomes an error.
std::expected<std::optional<drivers::OutletPrinter>, common::Error> printer_in_business(db::DbPool& pool,
                                                                                        std::string_view business_id,
                                                                                        std::string_view printer_id) {
    static const std::string sql = "SELECT " + std::string(kPrinterColumns) +
                                   " FROM outlet_printers WHERE id = ? AND business_id = ?";
    auto printer = pool.query_one<drivers::OutletPrinter>(sql, printer_id, business_id);
    if (!printer) return std::unexpected(common::Error::database(printer.error()));
    return std::move(*printer);
}

std::expected<common::Owner, db::DbError> printer_group_owner(db::Connection& conn, std::string_view group_id,
                                                              std::string_view business_id) {
    // The query gives true, false or no row, and owner_from turns that, or the database error,
    // into the shared Owner answer.
    return common::owner_from(
        conn.query_one<bool>("SELECT business_id = ? FROM printer_groups WHERE id = ?", business_id, group_id));
}

}  // namespace plivon::printers

namespace plivon::printers {

// A printer pulled from the cloud, in the statement's column order.
std::expected<outbox::Merged, db::DbError> merge_cloud_printer(db::Connection& conn, const CloudPrinter& p) {
    // The statement is generated from the CloudPrinter type once and reused for later rows. Its
    // tail decides on a conflict whether the pulled row replaces the stored one.
    static const auto sql = common::newer_upsert<CloudPrinter>(
        {.table = "outlet_printers", .tail = common::pulled_row_wins("outlet_printers")});
    // The upsert is an argument, so it has run before newer_merged starts; that call then turns
    // its outcome, with the row's id and business, into the Merged result.
    return common::newer_merged(conn, "outlet_printers", p.id, p.business_id, common::upsert_row(conn, sql, p));
}

}  // namespace plivon::printers
