#include "areas/backups/store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::backups::store {

std::expected<bool, db::DbError> table_exists(db::Connection& conn, std::string_view name) {
    auto row = conn.query_one<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type='table' AND name = ?", name);
    // Finding no row is the answer false, not an error; a view of that name does not count.
    if (!row) return std::unexpected(std::move(row.error()));
    return row->has_value();
}

std::expected<std::vector<SchemaObject>, db::DbError> schema_objects(db::Connection& conn) {
    // The underscore is escaped because LIKE takes a bare one as any character, which would also
    // drop a table named "sqlitex1".
    return conn.query_all<SchemaObject>(
        "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE type IN ('table', 'index', 'trigger', 'view') "
        "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY type, name");
}

std::expected<std::vector<TableColumn>, db::DbError> table_columns(db::Connection& conn, std::string_view table) {
    return conn.query_all<TableColumn>(
        "SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?) ORDER BY cid", table);
}

std::expected<std::vector<TableIndex>, db::DbError> table_indexes(db::Connection& conn, std::string_view table) {
    // The filter key = 1 leaves out the columns SQLite appends to reach the row. An index on (a, b
    // DESC) reads "a 0 BINARY, b 1 BINARY".
    return conn.query_all<TableIndex>(
        "SELECT l.name AS name, l.\"unique\" AS is_unique, l.origin AS origin, l.partial AS partial, "
        "(SELECT group_concat(coalesce(c.name, '<expr>') || ' ' || c.\"desc\" || ' ' || coalesce(c.coll, ''), ', ') "
        "FROM (SELECT * FROM pragma_index_xinfo(l.name) WHERE key = 1 ORDER BY seqno) AS c) AS columns "
        "FROM pragma_index_list(?) AS l ORDER BY l.name",
        table);
}

std::expected<std::vector<IssuedBill>, db::DbError> issued_bill_numbers(db::Connection& conn) {
    return conn.query_all<IssuedBill>("SELECT outlet_id, bill_number FROM bills");
}

std::expected<std::optional<std::string>, db::DbError> last_bill_number(db::Connection& conn,
                                                                        std::string_view outlet_id,
                                                                        std::string_view prefix) {
    // Counted in characters, not bytes, because substr counts a text that way.
    const auto length = static_cast<std::int64_t>(base::utf8_char_count(prefix));
    // With the prefix "A-" the third character must be a digit. Length sorts first so that "A-10"
    // beats "A-9", which byte order alone would reverse.
    return conn.query_one<std::string>(
        "SELECT bill_number FROM bills WHERE outlet_id = ? AND substr(bill_number, 1, ?) = ? "
        "AND substr(bill_number, ?, 1) GLOB '[0-9]' ORDER BY LENGTH(bill_number) DESC, bill_number DESC LIMIT 1",
        outlet_id, length, prefix, length + 1);
}

}  // namespace plivon::backups::store
