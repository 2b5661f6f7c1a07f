#include "areas/customers/store.hpp"
#include <cstddef>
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
#include "base/text.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::customers {

namespace {
constexpr std::string_view kColumns =
    "SELECT id, business_id, name, phone, email, address, created_at, updated_at FROM customers";
}

std::optional<std::string> trigram_query(std::string_view q) {
    // Text that is not UTF-8 may be read as other characters by the index
    // than by LIKE; a NUL ends the text for one of them and not the other.
    if (!base::is_valid_utf8(q) || q.find('\0') != std::string_view::npos) return std::nullopt;
    std::string query;
    std::string run;
    std::size_t characters = 0;
    const auto close_run = [&] {
        if (characters >= 3) {
            if (!query.empty()) query += ' ';
            query += '"';
            for (char ch : run) {
                if (ch == '"') query += '"';
                query += ch;
            }
            query += '"';
        }
        run.clear();
        characters = 0;
    };
    for (char ch : q) {
        if (ch == '%' || ch == '_') {
            close_run();
            continue;
        }
        run += ch;
        // A character starts at every byte that does not continue one.
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++characters;
    }
    close_run();
    if (query.empty()) return std::nullopt;
    return query;
}

std::expected<std::vector<Customer>, db::DbError> search_customers(db::Connection& conn, std::string_view business_id,
                                                                   const CustomerSearchParams& params) {
    // Ties of a name come in the order the name index holds them.
    constexpr std::string_view kOrder = " ORDER BY name ASC, rowid ASC LIMIT 50";
    if (params.phone) {
        std::string sql(kColumns);
        sql += " WHERE business_id = ? AND deleted_at IS NULL AND phone = ?";
        sql += kOrder;
        return conn.query_all<Customer>(sql, business_id, *params.phone);
    }
    if (params.q && !params.q->empty()) {
        // The text is a LIKE pattern as sent: '%' and '_' act as wildcards.
        const std::string pattern = "%" + *params.q + "%";
        if (const auto match = trigram_query(*params.q)) {
            // The rows that hold every run of the text, from the trigram
            // index, and of them those that LIKE matches (the index folds the
            // case of letters LIKE does not, and cannot tell where a
            // wildcard stood); the index's rows come first, so the business's
            // other customers are never walked.
            static const std::string kByIndex =
                "SELECT c.id AS id, c.business_id AS business_id, c.name AS name, c.phone AS phone, c.email AS email, "
                "c.address AS address, c.created_at AS created_at, c.updated_at AS updated_at "
                "FROM (SELECT rowid AS found FROM customers_search WHERE customers_search MATCH ?) AS m "
                "CROSS JOIN customers c ON c.rowid = m.found "
                "WHERE c.business_id = ? AND c.deleted_at IS NULL AND (c.name LIKE ? OR c.phone LIKE ?) "
                "ORDER BY c.name ASC, c.rowid ASC LIMIT 50";
            return conn.query_all<Customer>(kByIndex, *match, business_id, pattern, pattern);
        }
        // No run of three characters: the index cannot narrow it down.
        std::string sql(kColumns);
        sql += " WHERE business_id = ? AND deleted_at IS NULL AND (name LIKE ? OR phone LIKE ?)";
        sql += kOrder;
        return conn.query_all<Customer>(sql, business_id, pattern, pattern);
    }
    std::string sql(kColumns);
    sql += " WHERE business_id = ? AND deleted_at IS NULL";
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

namespace plivon::customers {
namespace {

// The outlet snapshot's write, after its guard (merge_cloud_x).

std::expected<void, db::DbError> snapshot_customer(db::Connection& conn, const CloudCustomer& r) {
    // The whole row as the snapshot has it, as a replace would leave it (a
    // time it lacks is the column's default), but updated in place: a
    // replace deletes the old row without its delete triggers, and the
    // search index would keep it.
    auto done = conn.execute(
        "INSERT INTO customers (id, business_id, name, phone, email, address, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, COALESCE(?, datetime('now')), COALESCE(?, datetime('now'))) "
        "ON CONFLICT(id) DO UPDATE SET business_id = excluded.business_id, "
        "name = excluded.name, phone = excluded.phone, email = excluded.email, address = excluded.address, "
        "created_at = excluded.created_at, updated_at = excluded.updated_at, deleted_at = NULL",
        r.id, r.business_id, r.name, r.phone, r.email, r.address, r.created_at, r.updated_at);
    if (!done) return std::unexpected(done.error());
    return {};
}

}  // namespace
}  // namespace plivon::customers
namespace plivon::customers {

std::expected<outbox::Merged, db::DbError> merge_cloud_customer(db::Connection& conn, const CloudCustomer& r,
                                                                outbox::MergeMode mode) {
    if (mode == outbox::MergeMode::replace) {
        return common::replace_guarded(conn, "customers", r.id.value_or(""), r.business_id.value_or(""), {},
                                       [&] { return snapshot_customer(conn, r); });
    }

    static const std::string kSql =
        std::string(
            "INSERT INTO customers (id, business_id, name, phone, email, address, created_at, "
            "updated_at, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
            "name = excluded.name, phone = excluded.phone, email = excluded.email, address = "
            "excluded.address, updated_at = excluded.updated_at, deleted_at = excluded.deleted_at") +
        common::pulled_row_wins("customers");
    auto done = conn.upsert(kSql, r.id, r.business_id, r.name, r.phone, r.email, r.address, r.created_at, r.updated_at,
                            r.deleted_at);
    if (!done) return std::unexpected(std::move(done.error()));
    return common::newer_outcome(conn, *done, "customers", r.id, r.business_id);
}

}  // namespace plivon::customers
