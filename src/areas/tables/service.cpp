#include "areas/tables/service.hpp"
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "access/outlet_guards.hpp"
#include "areas/common/error.hpp"
#include "areas/common/outlet_refusal.hpp"
#include "areas/common/owner.hpp"
#include "areas/tables/records.hpp"
#include "areas/tables/store.hpp"
#include "base/ids.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"

namespace plivon::tables {
namespace {

constexpr std::string_view kTableNotFound = "Table not found";

// A table is placed only in an outlet of the caller's business.
std::expected<void, common::Error> refuse_other_outlet(db::Connection& conn, std::string_view outlet_id,
                                                       std::string_view business_id) {
    auto own = access::is_business_outlet(conn, outlet_id, business_id);
    if (!own) return std::unexpected(common::Error::database(own.error()));
    if (!*own) return std::unexpected(common::Error::invalid(access::kUnknownOutletText));
    return {};
}

// The nine stored columns, read after the commit.
std::expected<TableWithOrder, common::Error> read_back(runtime::AppState& state, std::string_view id,
                                                       std::string_view business_id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto row = store::table_by_id(**conn, id, business_id);
    if (!row) return std::unexpected(common::Error::database(row.error()));
    if (!*row) return std::unexpected(common::Error::database(db::DbError::row_not_found()));
    return std::move(**row);
}

}  // namespace

std::expected<std::vector<TableWithOrder>, common::Error> list_tables(runtime::AppState& state,
                                                                      const access::Claims& caller,
                                                                      const TableListParams& params) {
    const std::optional<std::string> outlet = params.outlet_id ? params.outlet_id : caller.outlet_id;
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto rows = store::floor(**conn, caller.business_id, outlet);
    if (!rows) return std::unexpected(common::Error::database(rows.error()));
    return std::move(*rows);
}

std::expected<TableWithOrder, common::Error> get_table(runtime::AppState& state, const access::Claims& caller,
                                                       std::string_view id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto row = store::table_by_id(**conn, id, caller.business_id);
    if (!row) return std::unexpected(common::Error::database(row.error()));
    if (!*row) return std::unexpected(common::Error::not_found(kTableNotFound));
    return std::move(**row);
}

std::expected<TableWithOrder, common::Error> get_table_by_number(runtime::AppState& state, const access::Claims& caller,
                                                                 std::string_view number) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto row = store::live_table_by_number(**conn, number, caller.business_id);
    if (!row) return std::unexpected(common::Error::database(row.error()));
    if (!*row) return std::unexpected(common::Error::not_found(kTableNotFound));
    return std::move(**row);
}

std::expected<void, common::Error> ensure_table_outlet(runtime::AppState& state, const access::Claims& caller,
                                                       std::string_view id) {
    std::optional<std::string> outlet;
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::database(conn.error()));
        auto row = store::table_outlet(**conn, id, caller.business_id);
        if (!row) return std::unexpected(common::Error::database(row.error()));
        if (*row) outlet = **row;
    }
    if (auto ok = access::ensure_own_outlet_if_given(state, outlet); !ok)
        return std::unexpected(common::outlet_refusal(ok.error()));
    return {};
}

std::expected<TableWithOrder, common::Error> create_table(runtime::AppState& state, const access::Claims& caller,
                                                          const CreateTableRequest& request) {
    std::optional<std::string> requested;
    if (!request.outlet_id.empty()) requested = request.outlet_id;
    auto chosen = access::check_requested_outlet_pair(state, requested, caller.outlet_id.value_or(""));
    if (!chosen) return std::unexpected(common::outlet_refusal(chosen.error()));
    const std::string outlet = chosen->value_or("");
    // A table is always placed in an outlet of the caller: with none asked
    // for and none on the token there is nothing sound to choose.
    if (outlet.empty()) return std::unexpected(common::Error::invalid("outlet_id is required"));

    const std::int32_t seats = request.seats.value_or(2);
    std::string id = base::new_uuid_v4();
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        if (auto r = refuse_other_outlet(tx->conn(), outlet, caller.business_id); !r) return std::unexpected(r.error());
        const std::string now = base::format_rfc3339_offset(state.clock.now());
        // Read and write under one write lock: nothing else keeps a number
        // to one row per outlet.
        auto existing = store::table_with_number(tx->conn(), caller.business_id, outlet, request.table_number);
        if (!existing) return std::unexpected(common::Error::database(existing.error()));
        if (*existing) {
            id = **existing;
            if (auto r = store::revive_table(tx->conn(), id, seats, now); !r)
                return std::unexpected(common::Error::database(r.error()));
        } else {
            store::NewTable table{
                id, caller.business_id, outlet, request.table_number, seats, request.active.value_or(true), now};
            if (auto r = store::insert_table(tx->conn(), table); !r)
                return std::unexpected(common::Error::database(r.error()));
        }
        if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kVenueTable, id, outbox::Op::kUpsert);
            !r)
            return std::unexpected(common::Error::database(r.error()));
        if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    }
    return read_back(state, id, caller.business_id);
}

std::expected<TableWithOrder, common::Error> update_table(runtime::AppState& state, const access::Claims& caller,
                                                          std::string_view id, const UpdateTableRequest& request) {
    if (auto ok = ensure_table_outlet(state, caller, id); !ok) return std::unexpected(ok.error());
    std::optional<std::string> outlet;
    if (request.outlet_id) {
        auto checked = access::check_requested_outlet(state, request.outlet_id);
        if (!checked) return std::unexpected(common::outlet_refusal(checked.error()));
        // An unpaired terminal writes the text it was given, the empty one too.
        outlet = checked->value_or("");
    }
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        if (outlet && !outlet->empty()) {
            if (auto r = refuse_other_outlet(tx->conn(), *outlet, caller.business_id); !r)
                return std::unexpected(r.error());
        }
        const std::string now = base::format_rfc3339_offset(state.clock.now());
        auto changed = store::update_table(tx->conn(), id, caller.business_id, request, outlet, now);
        if (!changed) return std::unexpected(common::Error::database(changed.error()));
        if (*changed == 0) return std::unexpected(common::Error::not_found(kTableNotFound));
        if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kVenueTable, id, outbox::Op::kUpsert);
            !r)
            return std::unexpected(common::Error::database(r.error()));
        if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    }
    return read_back(state, id, caller.business_id);
}

std::expected<void, common::Error> delete_table(runtime::AppState& state, const access::Claims& caller,
                                                std::string_view id) {
    if (auto ok = ensure_table_outlet(state, caller, id); !ok) return std::unexpected(ok.error());
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(common::Error::database(tx.error()));
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    auto changed = store::delete_table(tx->conn(), id, caller.business_id, now);
    if (!changed) return std::unexpected(common::Error::database(changed.error()));
    if (*changed == 0) return std::unexpected(common::Error::not_found(kTableNotFound));
    if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kVenueTable, id, outbox::Op::kDelete); !r)
        return std::unexpected(common::Error::database(r.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    return {};
}

std::expected<common::Owner, db::DbError> table_owner(db::Connection& conn, std::string_view table_id,
                                                      std::string_view business_id) {
    return common::owner_from(store::table_in_business(conn, table_id, business_id));
}

std::expected<void, db::DbError> import_table(db::Connection& conn, std::string_view id, std::string_view business_id,
                                              std::string_view outlet_id, std::string_view table_number,
                                              std::int32_t seats) {
    return store::insert_imported_table(conn, id, business_id, outlet_id, table_number, seats);
}

std::expected<std::vector<std::string>, db::DbError> free_tables(db::Connection& conn, std::string_view business_id,
                                                                 const std::vector<std::string>& table_ids,
                                                                 std::string_view now) {
    std::vector<std::string> freed;
    for (const std::string& id : table_ids) {
        auto changed = store::vacate_table(conn, business_id, id, now);
        if (!changed) return std::unexpected(std::move(changed.error()));
        if (*changed > 0) freed.push_back(id);
    }
    return freed;
}

}  // namespace plivon::tables
