#include "areas/printing/store.hpp"

#include <fmt/format.h>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/printers/records.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"

namespace plivon::printing::store {

namespace {

std::string printers_where(std::string_view condition) {
    return "SELECT " + std::string(printers::kPrinterColumns) + " FROM outlet_printers WHERE " + std::string(condition);
}

// A list bound as one JSON array text and read back with json_each, so a
// list of any length is still one bound value.
template <typename T>
std::string json_list(const std::vector<T>& values) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& v : values) list.push_back(v);
    return list.dump();
}

struct OutletRow {
    std::optional<std::string> outlet_id;
};
BOOST_DESCRIBE_STRUCT(OutletRow, (), (outlet_id))

struct PrinterBrief {
    std::string name;
    std::string connection_type;
    std::int64_t is_kot_printer = 0;
};
BOOST_DESCRIBE_STRUCT(PrinterBrief, (), (name, connection_type, is_kot_printer))

}  // namespace

DbResult<std::optional<std::optional<std::string>>> order_outlet_in_business(db::Connection& conn,
                                                                             std::string_view order_id,
                                                                             std::string_view business_id) {
    auto row = conn.query_one<OutletRow>("SELECT outlet_id FROM orders WHERE id = ? AND business_id = ?", order_id,
                                         business_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::optional<std::string>>{};
    return std::optional<std::optional<std::string>>{(*row)->outlet_id};
}

DbResult<bool> order_exists_in_business(db::DbPool& pool, std::string_view order_id, std::string_view business_id) {
    return pool.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM orders WHERE id = ? AND business_id = ?)", order_id,
                                   business_id);
}

DbResult<bool> bill_exists_in_business(db::DbPool& pool, std::string_view bill_id, std::string_view business_id) {
    return pool.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM bills WHERE id = ? AND business_id = ?)", bill_id,
                                   business_id);
}

std::optional<std::string> order_outlet(db::Connection& conn, std::string_view order_id) {
    auto row = conn.query_one<OutletRow>("SELECT outlet_id FROM orders WHERE id = ?", order_id);
    if (!row || !*row) return std::nullopt;
    return (*row)->outlet_id;
}

std::optional<std::string> order_outlet(db::DbPool& pool, std::string_view order_id) {
    auto conn = pool.acquire();
    if (!conn) return std::nullopt;
    return order_outlet(conn->get(), order_id);
}

DbResult<std::vector<KotLineDbRow>> unsent_lines(db::Connection& conn, std::string_view order_id) {
    return conn.query_all<KotLineDbRow>(
        "SELECT oi.id, oi.item_name, oi.variant_name, oi.quantity, c.printer_group_id, oi.notes, "
        "COALESCE(oi.unit_price, 0.0) AS unit_price, oi.batch_number,\n"
        "             NULL AS original_quantity, NULL AS cancelled_at\n"
        "             FROM order_items oi\n"
        "             LEFT JOIN items i ON oi.item_id = i.id\n"
        "             LEFT JOIN categories c ON i.category_id = c.id\n"
        "             WHERE oi.order_id = ? AND oi.kot_sent = 0",
        order_id);
}

DbResult<std::vector<KotLineDbRow>> batch_lines(db::Connection& conn, std::string_view order_id,
                                                const std::vector<std::int64_t>& batches) {
    return conn.query_all<KotLineDbRow>(
        "SELECT oi.id, oi.item_name, oi.variant_name, oi.quantity, oi.original_quantity,\n"
        "                oi.cancelled_at, COALESCE(oi.unit_price, 0.0) as unit_price, c.printer_group_id,\n"
        "                oi.notes, oi.batch_number\n"
        "         FROM order_items oi\n"
        "         LEFT JOIN items i ON oi.item_id = i.id\n"
        "         LEFT JOIN categories c ON i.category_id = c.id\n"
        "         WHERE oi.order_id = ? AND oi.batch_number IN (SELECT value FROM json_each(?))\n"
        "         ORDER BY oi.created_at ASC",
        order_id, json_list(batches));
}

std::vector<std::string> addon_names(db::Connection& conn, std::string_view line_id) {
    auto rows = conn.query_all<std::optional<std::string>>(
        "SELECT addon_name FROM order_item_addons WHERE order_item_id = ?", line_id);
    std::vector<std::string> names;
    if (!rows) return names;
    for (auto& name : *rows) {
        if (name) names.push_back(std::move(*name));
    }
    return names;
}

std::optional<KotHeader> kot_header(db::Connection& conn, std::string_view order_id) {
    auto row = conn.query_one<KotHeader>(
        "SELECT ord.order_number AS order_number, COALESCE(t.table_number, '') AS table_number\n"
        "         FROM orders ord\n"
        "         JOIN businesses b ON ord.business_id = b.id\n"
        "         LEFT JOIN outlets o ON ord.outlet_id = o.id\n"
        "         LEFT JOIN venue_tables t ON ord.table_id = t.id\n"
        "         WHERE ord.id = ?",
        order_id);
    if (!row || !*row) return std::nullopt;
    return *row;
}

std::string outlet_printer_summary(db::Connection& conn, std::string_view business_id, std::string_view outlet_id) {
    auto rows = conn.query_all<PrinterBrief>(
        "SELECT name, connection_type, is_kot_printer FROM outlet_printers WHERE business_id = ? AND (outlet_id = ? "
        "OR outlet_id IS NULL)",
        business_id, outlet_id);
    std::string out = "[";
    if (rows) {
        bool first = true;
        for (const auto& r : *rows) {
            if (!first) out += ", ";
            first = false;
            out += fmt::format("(\"{}\", \"{}\", {})", r.name, r.connection_type,
                               r.is_kot_printer != 0 ? "true" : "false");
        }
    }
    out += "]";
    return out;
}

std::optional<OutletPrinter> find_receipt_printer(db::DbPool& pool, std::string_view business_id,
                                                  std::optional<std::string_view> outlet_id) {
    if (outlet_id) {
        static const std::string sql = printers_where(
            "business_id = ? AND is_receipt_printer = 1 AND is_active = 1 AND (outlet_id = ? OR outlet_id IS NULL) "
            "LIMIT 1");
        auto r = pool.query_one<OutletPrinter>(sql, business_id, *outlet_id);
        if (r && *r) return *r;
    }
    static const std::string sql = printers_where(
        "business_id = ? AND is_receipt_printer = 1 AND is_active = 1 LIMIT 1");
    auto r = pool.query_one<OutletPrinter>(sql, business_id);
    if (r && *r) return *r;
    return std::nullopt;
}

DbResult<std::optional<OutletPrinter>> drawer_receipt_printer(db::DbPool& pool, std::string_view business_id,
                                                              std::optional<std::string_view> outlet_id) {
    if (outlet_id) {
        static const std::string sql = printers_where(
            "business_id = ?\n               AND is_receipt_printer = 1\n               AND is_active = 1\n"
            "               AND (outlet_id = ? OR outlet_id IS NULL)\n             LIMIT 1");
        return pool.query_one<OutletPrinter>(sql, business_id, *outlet_id);
    }
    static const std::string sql = printers_where(
        "business_id = ?\n           AND is_receipt_printer = 1\n           AND is_active = 1\n         LIMIT 1");
    return pool.query_one<OutletPrinter>(sql, business_id);
}

}  // namespace plivon::printing::store
