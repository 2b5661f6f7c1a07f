/*
 * Holds the SQL that reads, writes and merges barcode scanner rows. The functions work on the
 * connection they are given and begin no transaction, so the caller decides which statements
 * belong together. Whole-row reads share one SELECT prefix, while update and remove return the
 * number of rows changed, from which the service tells a missing scanner.
 */
#include "areas/scanners/store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/common/cloud_statement.hpp"
#include "areas/common/pulled_merge.hpp"
#include "areas/scanners/records.hpp"
#include "areas/scanners/service.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::scanners::store {
namespace {

const std::string& select_scanners() {
    // The text ends in a space because callers append their WHERE clause directly. It is built on
    // the first call and reused.
    static const std::string sql = "SELECT " + std::string(kScannerColumns) + " FROM barcode_scanners ";
    return sql;
}

}  // namespace

Result<std::vector<BarcodeScanner>> list(db::Connection& conn, std::string_view business_id,
                                         const std::optional<std::string>& outlet_id) {
    // The numbered ?2 lets one argument serve both places. Without an outlet it is NULL and the
    // bracket holds for every row of the business; with one, only rows of that outlet remain.
    return conn.query_all<BarcodeScanner>(
        select_scanners() + "WHERE business_id = ?1 AND (?2 IS NULL OR outlet_id = ?2)", business_id, outlet_id);
}

Result<std::optional<BarcodeScanner>> by_id(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.query_one<BarcodeScanner>(select_scanners() + "WHERE id = ? AND business_id = ?", id, business_id);
}

Result<std::optional<std::string>> outlet_of(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.query_one<std::string>("SELECT outlet_id FROM barcode_scanners WHERE id = ? AND business_id = ?", id,
                                       business_id);
}

Result<std::vector<BarcodeScanner>> active_of_outlet(db::Connection& conn, std::string_view outlet_id) {
    return conn.query_all<BarcodeScanner>(select_scanners() + "WHERE outlet_id = ? AND active = 1", outlet_id);
}

Result<void> insert(db::Connection& conn, const BarcodeScanner& s) {
    // Values are bound by position, so the column list and the argument list must change together.
    auto r = conn.execute(
        "INSERT INTO barcode_scanners (id, business_id, outlet_id, name, connection_type, address, cooldown_ms, "
        "auto_add, active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        s.id, s.business_id, s.outlet_id, s.name, s.connection_type, s.address, s.cooldown_ms, s.auto_add, s.active,
        s.created_at, s.updated_at);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

Result<std::int64_t> update(db::Connection& conn, const BarcodeScanner& s) {
    // The order differs from insert: id and business_id come last, for the WHERE clause. A row of
    // another business does not match and gives a count of 0.
    return conn.execute(
        "UPDATE barcode_scanners SET outlet_id = ?, name = ?, connection_type = ?, address = ?, cooldown_ms = ?, "
        "auto_add = ?, active = ?, updated_at = ? WHERE id = ? AND business_id = ?",
        s.outlet_id, s.name, s.connection_type, s.address, s.cooldown_ms, s.auto_add, s.active, s.updated_at, s.id,
        s.business_id);
}

Result<std::int64_t> remove(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.execute("DELETE FROM barcode_scanners WHERE id = ? AND business_id = ?", id, business_id);
}

}  // namespace plivon::scanners::store

namespace plivon::scanners {

// A barcode scanner pulled from the cloud, in the statement's column order.
std::expected<outbox::Merged, db::DbError> merge_cloud_scanner(db::Connection& conn, const CloudScanner& s) {
    // The statement is built once and serves every later pulled row.
    static const auto sql = common::newer_upsert<CloudScanner>(
        {.table = "barcode_scanners", .tail = common::pulled_row_wins("barcode_scanners")});
    // The upsert runs first, as an argument. Its result then goes to newer_merged with the table,
    // id and business, which yields the outcome for the caller.
    return common::newer_merged(conn, "barcode_scanners", s.id, s.business_id, common::upsert_row(conn, sql, s));
}

}  // namespace plivon::scanners
