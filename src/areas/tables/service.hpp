#pragma once
// Venue tables of a business: the floor list with each table's open order,
// single reads, and creation (reusing the outlet's row of the same number),
// change and soft deletion, each write with its outbox row.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/common/owner.hpp"
#include "areas/tables/records.hpp"  // IWYU pragma: export
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"
#include "runtime/app_state.hpp"

namespace plivon::tables {

std::expected<std::vector<TableWithOrder>, common::Error> list_tables(runtime::AppState& state,
                                                                      const access::Claims& caller,
                                                                      const TableListParams& params);
std::expected<TableWithOrder, common::Error> get_table(runtime::AppState& state, const access::Claims& caller,
                                                       std::string_view id);
std::expected<TableWithOrder, common::Error> get_table_by_number(runtime::AppState& state, const access::Claims& caller,
                                                                 std::string_view number);

// A paired terminal may change only the tables of its own outlet (and those
// recorded without one). An unknown id passes.
std::expected<void, common::Error> ensure_table_outlet(runtime::AppState& state, const access::Claims& caller,
                                                       std::string_view id);

// Whose venue table an id from a request names (deleted ones count), on the
// caller's connection; see areas/common/owner.hpp.
std::expected<common::Owner, db::DbError> table_owner(db::Connection& conn, std::string_view table_id,
                                                      std::string_view business_id);
std::expected<TableWithOrder, common::Error> create_table(runtime::AppState& state, const access::Claims& caller,
                                                          const CreateTableRequest& request);
std::expected<TableWithOrder, common::Error> update_table(runtime::AppState& state, const access::Claims& caller,
                                                          std::string_view id, const UpdateTableRequest& request);
std::expected<void, common::Error> delete_table(runtime::AppState& state, const access::Claims& caller,
                                                std::string_view id);

// A vacant, active table of the bulk import, on the import's transaction.
std::expected<void, db::DbError> import_table(db::Connection& conn, std::string_view id, std::string_view business_id,
                                              std::string_view outlet_id, std::string_view table_number,
                                              std::int32_t seats);

// For a bill being settled, on its transaction: the business's tables among
// `table_ids` set vacant (a table numbered with a '-', set up for one
// sitting, is switched off too); the ids of the tables changed.
std::expected<std::vector<std::string>, db::DbError> free_tables(db::Connection& conn, std::string_view business_id,
                                                                 const std::vector<std::string>& table_ids,
                                                                 std::string_view now);

// The cloud's row, merged on the caller's transaction (outbox/cloud_merge.hpp);
// a row held here by another business is never changed, and nothing is
// recorded in the outbox.
// The pull stores a table newer than the one held here; the snapshot's
// replaces the row that collides with it (on its id or a unique key) unless
// its outlet is another business's, and a snapshot table without its id is
// skipped.
std::expected<outbox::Merged, db::DbError> merge_cloud_table(db::Connection& conn, const CloudTable& r,
                                                             outbox::MergeMode mode);

}  // namespace plivon::tables
