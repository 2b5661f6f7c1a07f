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

// One table, index, trigger or view of a schema.
struct SchemaObject {
    std::string type;
    std::string name;
    std::string tbl_name;
    std::optional<std::string> sql;
};
BOOST_DESCRIBE_STRUCT(SchemaObject, (), (type, name, tbl_name, sql))

// The tables, indexes, triggers and views of the database, SQLite's own
// tables (sqlite_sequence, sqlite_stat1, ...) and the indexes SQLite makes
// for a table's constraints left out (table_indexes lists those).
std::expected<std::vector<SchemaObject>, db::DbError> schema_objects(db::Connection& conn);

// A table's columns, hidden ones included, in their order.
struct TableColumn {
    std::int64_t cid = 0;
    std::string name;
    std::string type;
    std::int64_t notnull = 0;
    std::optional<std::string> dflt_value;
    std::int64_t pk = 0;
    std::int64_t hidden = 0;
};
BOOST_DESCRIBE_STRUCT(TableColumn, (), (cid, name, type, notnull, dflt_value, pk, hidden))
std::expected<std::vector<TableColumn>, db::DbError> table_columns(db::Connection& conn, std::string_view table);

// A table's indexes, those of its constraints included, with the columns
// each one keys on (name or expression mark, order, collation) as one text.
struct TableIndex {
    std::string name;
    std::int64_t is_unique = 0;
    std::string origin;
    std::int64_t partial = 0;
    std::string columns;
};
BOOST_DESCRIBE_STRUCT(TableIndex, (), (name, is_unique, origin, partial, columns))
std::expected<std::vector<TableIndex>, db::DbError> table_indexes(db::Connection& conn, std::string_view table);

// Whether a table of that name exists.
std::expected<bool, db::DbError> table_exists(db::Connection& conn, std::string_view name);
// Every bill's outlet and number, whatever its status.
std::expected<std::vector<IssuedBill>, db::DbError> issued_bill_numbers(db::Connection& conn);
// The greatest number of an outlet's series: the prefix followed by a digit,
// longest first, then by bytes.
std::expected<std::optional<std::string>, db::DbError> last_bill_number(db::Connection& conn,
                                                                        std::string_view outlet_id,
                                                                        std::string_view prefix);

}  // namespace plivon::backups::store
