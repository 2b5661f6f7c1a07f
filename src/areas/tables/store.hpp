#pragma once
// The SQL of the venue tables. Every statement keyed by a request id is
// scoped to the caller's business.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "areas/tables/records.hpp"
#include "db/connection.hpp"

namespace plivon::tables::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

// The live tables (of the outlet, when one is given) by number as text, each
// with its newest open order.
Result<std::vector<TableWithOrder>> floor(db::Connection& conn, std::string_view business_id,
                                          const std::optional<std::string>& outlet_id);
// Deleted tables too.
Result<std::optional<TableWithOrder>> table_by_id(db::Connection& conn, std::string_view id,
                                                  std::string_view business_id);
// Whether the table of that id (a deleted one too) is of the business; none
// when no table has it.
Result<std::optional<bool>> table_in_business(db::Connection& conn, std::string_view id, std::string_view business_id);
Result<std::optional<TableWithOrder>> live_table_by_number(db::Connection& conn, std::string_view number,
                                                           std::string_view business_id);
// The table's outlet (outer none: no such table of the business).
Result<std::optional<std::optional<std::string>>> table_outlet(db::Connection& conn, std::string_view id,
                                                               std::string_view business_id);
// Any row of the outlet with that number, deleted or switched off included.
Result<std::optional<std::string>> table_with_number(db::Connection& conn, std::string_view business_id,
                                                     std::string_view outlet_id, std::string_view number);
Result<void> revive_table(db::Connection& conn, std::string_view id, std::int32_t seats, std::string_view now);
struct NewTable {
    std::string id;
    std::string business_id;
    std::string outlet_id;
    std::string table_number;
    std::int32_t seats = 2;
    bool active = true;
    std::string now;
};
Result<void> insert_table(db::Connection& conn, const NewTable& table);
// Absent fields keep their values.
Result<std::int64_t> update_table(db::Connection& conn, std::string_view id, std::string_view business_id,
                                  const UpdateTableRequest& change, const std::optional<std::string>& outlet_id,
                                  std::string_view now);
Result<std::int64_t> delete_table(db::Connection& conn, std::string_view id, std::string_view business_id,
                                  std::string_view now);

Result<void> insert_imported_table(db::Connection& conn, std::string_view id, std::string_view business_id,
                                   std::string_view outlet_id, std::string_view table_number, std::int32_t seats);

// A table of the business set vacant (a one-sitting table switched off);
// the number of rows changed.
Result<std::int64_t> vacate_table(db::Connection& conn, std::string_view business_id, std::string_view id,
                                  std::string_view now);

}  // namespace plivon::tables::store
