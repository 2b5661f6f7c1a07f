/*
 * Runs the customer operations of a request, turning database errors and missing rows into the
 * area's `Error`. Reads borrow a pooled connection for a single query, while writes open an
 * immediate transaction, change the row, record the change in the outbox and commit. A live event
 * goes out only after a successful commit, so whoever reacts to it can already read the new state.
 * The business id comes from the caller's claims, so an id belonging to another business is
 * answered as not found.
 */
#include "areas/customers/service.hpp"
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "access/permissions.hpp"
#include "areas/common/owner.hpp"
#include "areas/customers/records.hpp"
#include "areas/customers/store.hpp"
#include "base/ids.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "runtime/live_events.hpp"

namespace plivon::customers {

namespace {

Error db_failure(const db::DbError& e) { return Error::database(e); }
Error not_found() { return Error::not_found("Customer not found"); }

// The role is tested first, so an owner or admin passes whatever their permission list holds; for
// other roles the effective set is worked out from role and list together.
bool may_edit_phone(const access::Claims& caller) {
    if (access::is_owner_or_admin(caller.role)) return true;
    return access::effective_permissions(caller.role, caller.permissions).contains("customers:edit_phone");
}

}  // namespace

std::expected<std::vector<Customer>, Error> list_customers(runtime::AppState& state, const access::Claims& caller,
                                                           const CustomerSearchParams& params) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto rows = search_customers(conn->get(), caller.business_id, params);
    if (!rows) return std::unexpected(db_failure(rows.error()));
    // `*rows` is an lvalue, so without the move the whole vector would be copied into the returned
    // value. No match gives an empty vector, not an error.
    return std::move(*rows);
}

std::expected<Customer, Error> get_customer_by_phone(runtime::AppState& state, const access::Claims& caller,
                                                     std::string_view phone) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto row = find_live_by_phone(conn->get(), caller.business_id, phone);
    if (!row) return std::unexpected(db_failure(row.error()));
    // Two layers: the outer `expected` fails when the query does, the inner optional is empty when
    // no live customer has the phone.
    if (!*row) return std::unexpected(not_found());
    return std::move(**row);
}

std::expected<Customer, Error> get_customer(runtime::AppState& state, const access::Claims& caller,
                                            std::string_view id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    // Unlike the look-up by phone, this one also answers with a removed customer.
    auto row = find_customer(conn->get(), caller.business_id, id);
    if (!row) return std::unexpected(db_failure(row.error()));
    if (!*row) return std::unexpected(not_found());
    return std::move(**row);
}

std::expected<Customer, Error> create_customer(runtime::AppState& state, const access::Claims& caller,
                                               const CreateCustomerRequest& body) {
    // The id is made here because the insert, the outbox entry and the read-back must all name the
    // same row.
    const std::string id = base::new_uuid_v4();
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    std::optional<Customer> created;
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(db_failure(tx.error()));
        if (auto ok = insert_customer(tx->conn(), id, caller.business_id, body, now); !ok) {
            return std::unexpected(db_failure(ok.error()));
        }
        if (auto ok = outbox::record_sync_operation(tx->conn(), outbox::Entity::kCustomer, id, outbox::Op::kUpsert);
            !ok) {
            return std::unexpected(db_failure(ok.error()));
        }
        auto row = find_customer(tx->conn(), caller.business_id, id);
        if (!row) return std::unexpected(db_failure(row.error()));
        // The row was inserted a moment ago in this transaction, so its absence is reported as a
        // database failure rather than as not found.
        if (!*row) return std::unexpected(db_failure(db::DbError::row_not_found()));
        if (auto ok = tx->commit(); !ok) return std::unexpected(db_failure(ok.error()));
        created = std::move(**row);
    }
    state.publish(runtime::LiveEvent::entities_changed(caller.business_id));
    return std::move(*created);
}

std::expected<Customer, Error> update_customer(runtime::AppState& state, const access::Claims& caller,
                                               std::string_view id, const CreateCustomerRequest& body) {
    std::optional<Customer> updated;
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(db_failure(tx.error()));
        // The check shares the transaction with the update: the write lock is held from the start,
        // so no other writer can change the phone in between.
        if (!may_edit_phone(caller)) {
            auto phone = stored_phone(tx->conn(), caller.business_id, id);
            if (!phone) return std::unexpected(db_failure(phone.error()));
            // The outer optional tells whether the row exists, the inner one whether its phone is
            // NULL. An unknown id is thus answered as not found before any phone is compared.
            if (!*phone) return std::unexpected(not_found());
            // The request replaces the whole row, so a restricted caller must send the stored
            // phone back: with "100" stored, "100" goes on to the update and "200" is forbidden.
            if (**phone != body.phone) return std::unexpected(Error::forbidden());
        }
        const std::string now = base::format_rfc3339_offset(state.clock.now());
        auto changed = replace_customer(tx->conn(), caller.business_id, id, body, now);
        if (!changed) return std::unexpected(db_failure(changed.error()));
        if (*changed == 0) return std::unexpected(not_found());
        if (auto ok = outbox::record_sync_operation(tx->conn(), outbox::Entity::kCustomer, id, outbox::Op::kUpsert);
            !ok) {
            return std::unexpected(db_failure(ok.error()));
        }
        auto row = find_customer(tx->conn(), caller.business_id, id);
        if (!row) return std::unexpected(db_failure(row.error()));
        if (!*row) return std::unexpected(not_found());
        if (auto ok = tx->commit(); !ok) return std::unexpected(db_failure(ok.error()));
        updated = std::move(**row);
    }
    state.publish(runtime::LiveEvent::entities_changed(caller.business_id));
    return std::move(*updated);
}

std::expected<void, Error> delete_customer(runtime::AppState& state, const access::Claims& caller,
                                           std::string_view id) {
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(db_failure(tx.error()));
        const std::string now = base::format_rfc3339_offset(state.clock.now());
        auto changed = mark_customer_deleted(tx->conn(), caller.business_id, id, now);
        if (!changed) return std::unexpected(db_failure(changed.error()));
        // The update does not test `deleted_at`, so removing a customer twice still counts one row
        // and stamps it anew; zero means the business has no such id.
        if (*changed == 0) return std::unexpected(not_found());
        if (auto ok = outbox::record_sync_operation(tx->conn(), outbox::Entity::kCustomer, id, outbox::Op::kDelete);
            !ok) {
            return std::unexpected(db_failure(ok.error()));
        }
        if (auto ok = tx->commit(); !ok) return std::unexpected(db_failure(ok.error()));
    }
    // Reached only once the transaction's scope has closed, so the event is never sent while the
    // transaction is still open.
    state.publish(runtime::LiveEvent::entities_changed(caller.business_id));
    return {};
}

std::expected<common::Owner, db::DbError> customer_owner(db::Connection& conn, std::string_view customer_id,
                                                         std::string_view business_id) {
    // The two ids swap places in this call. Both are string views, so a wrong order would still
    // compile.
    return common::owner_from(customer_in_business(conn, business_id, customer_id));
}

}  // namespace plivon::customers
