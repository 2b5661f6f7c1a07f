/*
 * Reads key-value rows with failures kept apart from missing keys. Single reads go straight to the
 * pool or through an in-memory copy; reads of several keys pack them with key_list, run one
 * statement and turn the rows into a map with by_key.
 */
#include "runtime/kv_reads.hpp"

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/kept.hpp"
#include "db/pool.hpp"
#include "runtime/kv.hpp"

namespace plivon::runtime {
namespace {

// The members carry the names of the columns that kReadKeys selects, and the Boost description
// below exposes them at compile time; keep the three in step.
struct StateRow {
    std::string key;
    std::string value;
};
BOOST_DESCRIBE_STRUCT(StateRow, (), (key, value))

// One statement text whatever the number of keys: they travel as one JSON
// array, so the prepared statement is reused.
constexpr std::string_view kReadKeys =
    "SELECT key, value FROM cloud_sync_state WHERE key IN (SELECT value FROM json_each(?))";

// Two keys become ["device_id","app_mode"]. No keys become [], which matches no row and gives an
// empty map. Invalid UTF-8 is replaced, where the default handler would throw.
std::string key_list(std::initializer_list<std::string_view> keys) {
    nlohmann::json list = nlohmann::json::array();
    for (const std::string_view key : keys) list.push_back(std::string(key));
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Takes the rows by value so that their strings can be moved into the map. A key asked for twice
// still yields one row, because IN tests each row once.
std::expected<StateValues, db::DbError> by_key(std::expected<std::vector<StateRow>, db::DbError> rows) {
    if (!rows) return std::unexpected(std::move(rows.error()));
    StateValues out;
    for (StateRow& row : *rows) out.emplace(std::move(row.key), std::move(row.value));
    return out;
}

}  // namespace

std::expected<std::optional<std::string>, db::DbError> cloud_state_read(db::DbPool& pool, std::string_view key) {
    return pool.query_one<std::string>("SELECT value FROM cloud_sync_state WHERE key = ?", key);
}

std::expected<std::optional<std::string>, db::DbError> app_setting_read(db::DbPool& pool, std::string_view key) {
    // The device's flags are read by every request (the terminal guard's
    // de-authorisation) and written a few times a day.
    static db::KeptValues<std::optional<std::string>> kept(256);
    // The static is shared by all callers in the process; the lambda is the read to run when the
    // kept value no longer stands.
    return kept.get(pool, key, [key](db::Connection& conn) { return app_setting_get(conn, key); });
}

std::expected<StateValues, db::DbError> cloud_state_read_keys(db::Connection& conn,
                                                              std::initializer_list<std::string_view> keys) {
    // On the caller's connection the read also sees that transaction's own uncommitted writes.
    return by_key(conn.query_all<StateRow>(kReadKeys, key_list(keys)));
}

std::expected<StateValues, db::DbError> cloud_state_read_keys(db::DbPool& pool,
                                                              std::initializer_list<std::string_view> keys) {
    return by_key(pool.query_all<StateRow>(kReadKeys, key_list(keys)));
}

}  // namespace plivon::runtime
