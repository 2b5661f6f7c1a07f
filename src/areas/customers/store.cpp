#include "areas/customers/store.hpp"
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "areas/common/pulled_merge.hpp"
#include "areas/customers/records.hpp"
#include "areas/customers/service.hpp"
#include "areas/customers/snapshot_store.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::customers {

namespace {
constexpr std::string_view kColumns =
    "SELECT id, business_id, name, phone, email, address, created_at, updated_at FROM customers";
}

std::expected<std::vector<Customer>, db::DbError> search_customers(db::Connection& conn, std::string_view business_id,
                                                                   const CustomerSearchParams& params) {
    std::string sql(kColumns);
    sql += " WHERE business_id = ? AND deleted_at IS NULL";
    constexpr std::string_view kOrder = " ORDER BY name ASC LIMIT 50";
    if (params.phone) {
        sql += " AND phone = ?";
        sql += kOrder;
        return conn.query_all<Customer>(sql, business_id, *params.phone);
    }
    if (params.q && !params.q->empty()) {
        // The text is a LIKE pattern as sent: '%' and '_' act as wildcards.
        sql += " AND (name LIKE ? OR phone LIKE ?)";
        sql += kOrder;
        const std::string pattern = "%" + *params.q + "%";
        return conn.query_all<Customer>(sql, business_id, pattern, pattern);
    }
    sql += kOrder;
    return conn.query_all<Customer>(sql, business_id);
}

std::expected<std::optional<Customer>, db::DbError> find_live_by_phone(db::Connection& conn,
                                                                       std::string_view business_id,
                                                                       std::string_view phone) {
    return conn.query_one<Customer>(
        std::string(kColumns) + " WHERE business_id = ? AND phone = ? AND deleted_at IS NULL", business_id, phone);
}

std::expected<std::optional<Customer>, db::DbError> find_customer(db::Connection& conn, std::string_view business_id,
                                                                  std::string_view id) {
    return conn.query_one<Customer>(std::string(kColumns) + " WHERE id = ? AND business_id = ?", id, business_id);
}

std::expected<std::optional<bool>, db::DbError> customer_in_business(db::Connection& conn, std::string_view business_id,
                                                                     std::string_view id) {
    return conn.query_one<bool>("SELECT business_id = ? FROM customers WHERE id = ?", business_id, id);
}

std::expected<std::optional<std::optional<std::string>>, db::DbError> stored_phone(db::Connection& conn,
                                                                                   std::string_view business_id,
                                                                                   std::string_view id) {
    return conn.query_one<std::optional<std::string>>("SELECT phone FROM customers WHERE id = ? AND business_id = ?",
                                                      id, business_id);
}

std::expected<void, db::DbError> insert_customer(db::Connection& conn, std::string_view id,
                                                 std::string_view business_id, const CreateCustomerRequest& body,
                                                 std::string_view now) {
    auto done = conn.execute(
        "INSERT INTO customers (id, business_id, name, phone, email, address, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        id, business_id, body.name, body.phone, body.email, body.address, now, now);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

std::expected<std::int64_t, db::DbError> replace_customer(db::Connection& conn, std::string_view business_id,
                                                          std::string_view id, const CreateCustomerRequest& body,
                                                          std::string_view now) {
    return conn.execute(
        "UPDATE customers SET name = ?, phone = ?, email = ?, address = ?, updated_at = ?"
        " WHERE id = ? AND business_id = ?",
        body.name, body.phone, body.email, body.address, now, id, business_id);
}

std::expected<std::int64_t, db::DbError> mark_customer_deleted(db::Connection& conn, std::string_view business_id,
                                                               std::string_view id, std::string_view now) {
    return conn.execute("UPDATE customers SET deleted_at = ?, updated_at = ? WHERE id = ? AND business_id = ?", now,
                        now, id, business_id);
}

}  // namespace plivon::customers

namespace plivon::customers::snapshot {

std::expected<void, db::DbError> replace_customer(db::Connection& conn, const CloudCustomer& r) {
    auto done = conn.execute(
        "INSERT OR REPLACE INTO customers (id, business_id, name, phone, email, address, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        r.id, r.business_id, r.name, r.phone, r.email, r.address, r.created_at, r.updated_at);
    if (!done) return std::unexpected(done.error());
    return {};
}

}  // namespace plivon::customers::snapshot
namespace plivon::customers {

std::expected<std::int64_t, db::DbError> merge_pulled_customer(db::Connection& conn, const CloudCustomer& r) {
    static const std::string kSql =
        std::string(
            "INSERT INTO customers (id, business_id, name, phone, email, address, created_at, "
            "updated_at, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
            "name = excluded.name, phone = excluded.phone, email = excluded.email, address = "
            "excluded.address, updated_at = excluded.updated_at, deleted_at = excluded.deleted_at") +
        common::pulled_row_wins("customers");
    return conn.execute(kSql, r.id, r.business_id, r.name, r.phone, r.email, r.address, r.created_at, r.updated_at,
                        r.deleted_at);
}

}  // namespace plivon::customers
