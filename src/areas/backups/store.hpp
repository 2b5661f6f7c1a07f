#pragma once
// The reads of backups and restores: on the live database (through a
// borrowed connection) and on a backup copy (through its own connection).
// The copy's key-value rows are written through runtime/kv.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::backups::store {

struct IssuedBill {
    std::string outlet_id;
    std::string bill_number;
};
BOOST_DESCRIBE_STRUCT(IssuedBill, (), (outlet_id, bill_number))

// One table, trigger or view of a schema.
struct SchemaObject {
    std::string type;
    std::string name;
    std::optional<std::string> sql;
};
BOOST_DESCRIBE_STRUCT(SchemaObject, (), (type, name, sql))

// The tables, triggers and views of the database, SQLite's own left out.
std::expected<std::vector<SchemaObject>, db::DbError> schema_objects(db::Connection& conn);

// Whether a table of that name exists.
std::expected<bool, db::DbError> table_exists(db::Connection& conn, std::string_view name);
// The version of every row of the migrations ledger, failed ones included.
std::expected<std::vector<std::int64_t>, db::DbError> migration_versions(db::Connection& conn);
// Every bill's outlet and number, whatever its status.
std::expected<std::vector<IssuedBill>, db::DbError> issued_bill_numbers(db::Connection& conn);
// The greatest number of an outlet's series: the prefix followed by a digit,
// longest first, then by bytes.
std::expected<std::optional<std::string>, db::DbError> last_bill_number(db::Connection& conn,
                                                                        std::string_view outlet_id,
                                                                        std::string_view prefix);

}  // namespace plivon::backups::store
