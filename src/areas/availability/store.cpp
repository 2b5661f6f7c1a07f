#include "areas/availability/store.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>
#include <vector>
#include "areas/availability/service.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::availability::store {
namespace {

using Value = std::variant<std::monostate, std::string, std::int64_t>;

// Runs a statement whose number of parameters depends on a list of ids, so
// the values come as a list. Such statements are prepared per call.
template <typename Row>
std::expected<std::vector<Row>, db::DbError> query_values(db::Connection& conn, const std::string& sql,
                                                          const std::vector<Value>& values) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn.raw(), sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
        return std::unexpected(conn.last_error());
    }
    struct Finalize {
        sqlite3_stmt* st;
        ~Finalize() { sqlite3_finalize(st); }
    } finalize{st};
    int i = 1;
    for (const Value& v : values) {
        if (const auto* text = std::get_if<std::string>(&v)) {
            sqlite3_bind_text64(st, i, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
            sqlite3_bind_int64(st, i, *n);
        } else {
            sqlite3_bind_null(st, i);
        }
        ++i;
    }
    db::detail::RowReader<Row> reader;
    if (auto ok = reader.prepare(st); !ok) return std::unexpected(std::move(ok.error()));
    std::vector<Row> rows;
    for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(conn.last_error());
        auto row = reader.read(st);
        if (!row) return std::unexpected(std::move(row.error()));
        rows.push_back(std::move(*row));
    }
    return rows;
}

Value opt(const std::optional<std::string>& v) { return v ? Value(*v) : Value(std::monostate{}); }

std::string placeholders(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
    return s;
}

}  // namespace

std::expected<std::vector<AvailabilityRow>, db::DbError> availability_rows(
    db::Connection& conn, const std::optional<std::string>& outlet_id, std::string_view business_id,
    std::string_view business_date, const std::optional<std::vector<std::string>>& item_ids) {
    // The manual statement: the latest applicable row, the outlet's own
    // beating a business-wide one of the same date; a daily item's statement
    // lasts its one business day. A level stamped at the epoch is a
    // placeholder the cloud wrote, not a count.
    std::string sql =
        "SELECT i.id AS id, "
        "(SELECT s.in_stock FROM item_stock s WHERE s.business_id = i.business_id AND s.item_id = i.id "
        "AND (s.outlet_id = ? OR s.outlet_id IS NULL) AND s.date <= ? AND (i.daily_item = 0 OR s.date = ?) "
        "ORDER BY s.date DESC, (s.outlet_id IS NULL) LIMIT 1) AS manual_flag, "
        "(SELECT l.current_quantity FROM inventory_levels l WHERE l.business_id = i.business_id AND l.outlet_id = ? "
        "AND l.item_id = i.id AND l.updated_at > '1970-01-01T00:00:00Z') AS quantity, "
        "i.allow_oversell AS allow_oversell "
        "FROM items i WHERE i.business_id = ? AND i.deleted_at IS NULL";
    std::vector<Value> values{opt(outlet_id), std::string(business_date), std::string(business_date), opt(outlet_id),
                              std::string(business_id)};
    if (item_ids) {
        sql += " AND i.id IN (" + placeholders(item_ids->size()) + ")";
        for (const auto& id : *item_ids) values.emplace_back(id);
    }
    return query_values<AvailabilityRow>(conn, sql, values);
}

std::expected<std::optional<std::string>, db::DbError> allow_negative_stock_text(db::Connection& conn,
                                                                                 std::string_view business_id) {
    auto row = conn.query_one<std::optional<std::string>>(
        "SELECT value FROM settings WHERE business_id = ? AND key = 'allow_negative_stock'", business_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::string>{};
    return **row;
}

std::expected<std::vector<HeldLineRow>, db::DbError> held_line_rows(db::Connection& conn, std::string_view business_id,
                                                                    std::string_view outlet_id,
                                                                    const std::vector<std::string>& item_ids,
                                                                    const std::optional<std::string>& daily_item_date,
                                                                    SystemTime now) {
    std::vector<Value> values{std::string(business_id), std::string(outlet_id), base::format_rfc3339_millis(now),
                              base::format_rfc3339_millis(now + std::chrono::seconds(86400)), opt(daily_item_date)};
    for (const auto& id : item_ids) values.emplace_back(id);
    return query_values<HeldLineRow>(conn, held_lines_query(item_ids.size()), values);
}

template <typename Row>
std::expected<std::vector<Row>, db::DbError> reserved_rows(db::Connection& conn, std::string_view business_id,
                                                           std::string_view outlet_id,
                                                           const std::vector<std::string>& item_ids,
                                                           const std::optional<std::string>& daily_item_date,
                                                           SystemTime now) {
    const SystemTime cutoff = now - std::chrono::seconds(120);
    std::vector<Value> values;
    for (int k = 0; k < 3; ++k) {
        values.emplace_back(std::string(business_id));
        values.emplace_back(std::string(outlet_id));
    }
    values.emplace_back(base::format_date(cutoff));
    values.emplace_back(base::format_rfc3339_offset(cutoff));
    values.emplace_back(base::format_rfc3339_offset(cutoff));
    values.push_back(opt(daily_item_date));
    for (const auto& id : item_ids) values.emplace_back(id);
    constexpr bool per_holder = std::is_same_v<Row, HolderSumRow>;
    return query_values<Row>(conn, held_quantity_query(item_ids.size(), per_holder), values);
}

template std::expected<std::vector<HeldSumRow>, db::DbError> reserved_rows<HeldSumRow>(
    db::Connection&, std::string_view, std::string_view, const std::vector<std::string>&,
    const std::optional<std::string>&, SystemTime);
template std::expected<std::vector<HolderSumRow>, db::DbError> reserved_rows<HolderSumRow>(
    db::Connection&, std::string_view, std::string_view, const std::vector<std::string>&,
    const std::optional<std::string>&, SystemTime);

std::expected<bool, db::DbError> outlet_stock_in_cloud(db::Connection& conn, std::string_view outlet_id) {
    auto row = conn.query_one<std::optional<std::string>>("SELECT settings FROM outlets WHERE id = ?", outlet_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || !**row) return false;
    const auto parsed = nlohmann::json::parse(***row, nullptr, false);
    if (!parsed.is_object()) return false;
    const auto it = parsed.find("stock_entry");
    return it != parsed.end() && it->is_string() && it->get<std::string>() == "cloud";
}

std::expected<std::optional<std::string>, db::DbError> item_name(db::Connection& conn, std::string_view item_id,
                                                                 std::string_view business_id) {
    auto row = conn.query_one<std::optional<std::string>>("SELECT name FROM items WHERE id = ? AND business_id = ?",
                                                          item_id, business_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::string>{};
    return **row;
}

std::expected<std::string, db::DbError> upsert_item_stock(db::Connection& conn, const ItemStockWrite& row) {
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
    auto row = conn.query_one<HolderDetail>(
        "SELECT (SELECT b.bill_number FROM bills b WHERE b.id = ?1) AS bill_number, "
        "(SELECT t.table_number FROM orders o JOIN venue_tables t ON t.id = o.table_id "
        "WHERE o.id = ?1 OR o.bill_id = ?1 LIMIT 1) AS table_number",
        holder_id);
    if (!row) return std::unexpected(std::move(row.error()));
    return row->value_or(HolderDetail{});
}

}  // namespace plivon::availability::store
