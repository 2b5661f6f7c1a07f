// The supplier records: create, change, list, the pick list, one supplier
// with its balance, delete. Prices are in prices.cpp.

#include "areas/suppliers/service.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/suppliers/records.hpp"
#include "areas/suppliers/store.hpp"
#include "base/ids.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"

namespace plivon::suppliers {
namespace {

using common::Error;

constexpr std::string_view kNotFound = "Supplier not found";

// Turns a failed store result of whatever value type into the service's error, in a form that
// converts to every std::expected returned here. Call it only after the result has tested false:
// reading error() from one that holds a value is undefined.
template <class T>
std::unexpected<Error> db_failure(const std::expected<T, db::DbError>& r) {
    return std::unexpected(Error::database(r.error()));
}

// Takes the caller's connection rather than one of its own, so inside a transaction the outbox
// entry is committed or rolled back together with the supplier change it announces.
std::expected<void, Error> queue(db::Connection& conn, std::string_view id, std::string_view op) {
    if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kSupplier, id, op); !r) return db_failure(r);
    return {};
}

// The supplier as committed, read on the pool after the write.
std::expected<Supplier, Error> read_back(runtime::AppState& state, std::string_view id, std::string_view business_id) {
    // Call this only once the transaction has returned, as it takes a separate connection from the
    // pool and must see committed data.
    auto conn = state.pool->acquire();
    if (!conn) return db_failure(conn);
    auto row = store::supplier_by_id(**conn, id, business_id);
    if (!row) return db_failure(row);
    // The write has just succeeded, so a row missing now is reported as a database error and not
    // as the 404 of an unknown supplier.
    if (!*row) return std::unexpected(Error::database(db::DbError::row_not_found()));
    return std::move(**row);
}

// Tests whether a key was given, not what it holds: `active: false` or an empty string counts. A
// field added to UpdateSupplierRequest must be added here too, or a request with only that field
// would take the existence check in update_supplier and its change would be dropped.
bool gives_any(const UpdateSupplierRequest& r) {
    return r.name || r.phone || r.email || r.address || r.contact_person || r.payment_terms || r.notes || r.active;
}

struct Balance {
    double outstanding = 0;
    std::int64_t orders_due = 0;
};
using BalanceMap = std::unordered_map<std::string, Balance>;

// Without a supplier_id it loads the balances of the whole business, with one only that
// supplier's. A supplier with no due orders gets no entry, so a missing key means zero and not a
// failure.
std::expected<BalanceMap, Error> load_supplier_outstanding(db::Connection& conn, std::string_view business_id,
                                                           std::optional<std::string_view> supplier_id) {
    auto rows = store::outstanding_by_supplier(conn, business_id, supplier_id);
    if (!rows) return db_failure(rows);
    BalanceMap map;
    map.reserve(rows->size());
    // The query groups by supplier, so no id comes twice and emplace never has to drop a row.
    for (auto& row : *rows) map.emplace(std::move(row.supplier_id), Balance{row.outstanding, row.orders_due});
    return map;
}

SupplierOutstanding with_balance(Supplier supplier, const BalanceMap& balances) {
    SupplierOutstanding out;
    // Fills only the base part, leaving both balance fields at zero. The argument is moved from
    // after this line, which is why the look-up below uses out.id.
    static_cast<Supplier&>(out) = std::move(supplier);
    if (auto it = balances.find(out.id); it != balances.end()) {
        out.outstanding = it->second.outstanding;
        out.orders_due = it->second.orders_due;
    }
    return out;
}

}  // namespace

// The insert and its outbox entry share one transaction, so neither is kept without the other. The
// row holds only a pointer to the request, which is valid because the insert runs before this call
// returns.
std::expected<Supplier, Error> create_supplier(runtime::AppState& state, const access::Claims& caller,
                                               const CreateSupplierRequest& request) {
    // Both stamps in the column default's form ("2025-03-14 10:00:00").
    const store::NewSupplier row{base::new_uuid_v4(), caller.business_id, &request,
                                 base::format_sqlite_datetime(state.clock.now())};
    auto written = db::run_in_transaction(*state.pool, Error::database,
                                          [&](db::Connection& conn) -> std::expected<void, Error> {
                                              if (auto r = store::insert_supplier(conn, row); !r) return db_failure(r);
                                              return queue(conn, row.id, outbox::Op::kUpsert);
                                          });
    if (!written) return std::unexpected(std::move(written.error()));
    // The reply is the stored row, so it shows what the insert filled in, such as active = true
    // when the request gave none.
    return read_back(state, row.id, caller.business_id);
}

std::expected<Supplier, Error> update_supplier(runtime::AppState& state, const access::Claims& caller,
                                               std::string_view id, const UpdateSupplierRequest& request) {
    // This is the RFC 3339 form, while create_supplier stamps in SQLite's form. After an update
    // one row can hold both, so code that compares stamps must accept either.
    const std::string now = base::format_rfc3339_millis(state.clock.now());
    auto written = db::run_in_transaction(
        *state.pool, Error::database, [&](db::Connection& conn) -> std::expected<void, Error> {
            // Another business's supplier, or none: nothing changes and
            // nothing is queued for the cloud.
            if (gives_any(request)) {
                auto changed = store::update_supplier(conn, id, caller.business_id, request, now);
                if (!changed) return db_failure(changed);
                // SQLite counts the rows the WHERE matched, even when the new values equal the old
                // ones, so zero means no such supplier and not an update without effect.
                if (*changed == 0) return std::unexpected(Error::not_found(kNotFound));
            } else {
                // A request with no keys still has to answer 404 for an unknown supplier, but it
                // writes nothing, so updated_at stays as it was.
                auto known = store::supplier_exists(conn, id, caller.business_id);
                if (!known) return db_failure(known);
                if (!*known) return std::unexpected(Error::not_found(kNotFound));
            }
            // Reached by both branches: an empty request for a known supplier is queued as well.
            return queue(conn, id, outbox::Op::kUpsert);
        });
    if (!written) return std::unexpected(std::move(written.error()));
    return read_back(state, id, caller.business_id);
}

std::expected<std::vector<SupplierOutstanding>, Error> list_suppliers(runtime::AppState& state,
                                                                      const access::Claims& caller) {
    auto conn = state.pool->acquire();
    if (!conn) return db_failure(conn);
    auto rows = store::suppliers_of(**conn, caller.business_id);
    if (!rows) return db_failure(rows);
    // One grouped query serves the whole list, instead of one query per supplier; with_balance
    // then finds each supplier's share in the map.
    auto balances = load_supplier_outstanding(**conn, caller.business_id, std::nullopt);
    if (!balances) return std::unexpected(std::move(balances.error()));
    std::vector<SupplierOutstanding> out;
    out.reserve(rows->size());
    for (auto& row : *rows) out.push_back(with_balance(std::move(row), *balances));
    return out;
}

std::expected<std::vector<SupplierPickEntry>, Error> pick_suppliers(runtime::AppState& state,
                                                                    const access::Claims& caller) {
    auto conn = state.pool->acquire();
    if (!conn) return db_failure(conn);
    auto rows = store::pick_list(**conn, caller.business_id);
    if (!rows) return db_failure(rows);
    // The store's result has a different error type, so the vector is moved out into a new result.
    return std::move(*rows);
}

std::expected<SupplierOutstanding, Error> get_supplier(runtime::AppState& state, const access::Claims& caller,
                                                       std::string_view id) {
    auto conn = state.pool->acquire();
    if (!conn) return db_failure(conn);
    auto row = store::supplier_by_id(**conn, id, caller.business_id);
    if (!row) return db_failure(row);
    auto balances = load_supplier_outstanding(**conn, caller.business_id, id);
    if (!balances) return std::unexpected(std::move(balances.error()));
    // Tested after the balances are loaded, so a failure of that query wins over the 404. Purchase
    // orders keep the id of a deleted supplier, so a balance may have been found without a
    // supplier; it is dropped here.
    if (!*row) return std::unexpected(Error::not_found(kNotFound));
    return with_balance(std::move(**row), *balances);
}

std::expected<void, Error> delete_supplier(runtime::AppState& state, const access::Claims& caller,
                                           std::string_view id) {
    return db::run_in_transaction(*state.pool, Error::database,
                                  [&](db::Connection& conn) -> std::expected<void, Error> {
                                      auto deleted = store::delete_supplier(conn, id, caller.business_id);
                                      if (!deleted) return db_failure(deleted);
                                      if (*deleted == 0) return std::unexpected(Error::not_found(kNotFound));
                                      // The outbox call needs only the id, so it can follow the
                                      // delete. It comes after the count check, so an unknown
                                      // supplier queues nothing.
                                      return queue(conn, id, outbox::Op::kDelete);
                                  });
}

// Passes the database error on unconverted, so a caller running its own transaction can handle it
// like its other statements.
std::expected<std::optional<std::string>, db::DbError> active_supplier_name(db::Connection& conn, std::string_view id,
                                                                            std::string_view business_id) {
    return store::active_supplier_name(conn, id, business_id);
}

}  // namespace plivon::suppliers
