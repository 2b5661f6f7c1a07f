#pragma once
// The SQL of this terminal's business data as a whole: the reads of the
// outbox drain before a switch to another business, and the two writes that
// empty the business data: the business wipe before the switch, and the
// demo seeding that then writes a demo business of its own. The writes reach
// the tables of every area at once, on one connection, so their statements
// stand here together (the owner map lets this file do so, as it lets the
// database rebuild); nothing else may use them.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"

namespace plivon::business_data::store {

// --- The outbox drain ---------------------------------------------------------

// Rows waiting in the outbox.
std::expected<std::int64_t, db::DbError> count_pending_sync(db::DbPool& pool);
// The earliest retry still ahead, each outbox row with its unresolved push
// dead letter, and the names of a business and an outlet (none when absent).
std::expected<std::optional<std::string>, db::DbError> next_retry_at(db::DbPool& pool);

struct DrainRow {
    std::string entity_type;
    std::string entity_id;
    std::int64_t batch_refusals = 0;
    std::optional<std::string> last_error;
    std::optional<std::int64_t> refusals;
    std::optional<std::string> refusal;
    std::optional<std::string> refused_payload;
};
BOOST_DESCRIBE_STRUCT(DrainRow, (),
                      (entity_type, entity_id, batch_refusals, last_error, refusals, refusal, refused_payload))
std::expected<std::vector<DrainRow>, db::DbError> drain_rows(db::DbPool& pool);

std::optional<std::string> business_name(db::DbPool& pool, const std::string& business_id);
std::optional<std::string> outlet_name(db::DbPool& pool, const std::string& outlet_id);

// --- The business wipe --------------------------------------------------------

// The tables a wipe empties, in the order it empties them (children before
// their parents); each with its statement.
struct BusinessTable {
    std::string_view name;
    std::string_view delete_all;
};
// The table a wipe could not empty, and why.
struct TableNotCleared {
    std::string_view table;
    db::DbError error;
};
// A table a wipe emptied, and how many rows it held.
struct TableCleared {
    std::string_view table;
    std::int64_t rows = 0;
};
// Empties every business table, in that order, on the caller's transaction;
// stops at the first that cannot be emptied.
std::expected<std::vector<TableCleared>, TableNotCleared> delete_business_tables(db::Connection& conn);

// The cloud_sync_state keys a business wipe keeps.
inline constexpr std::array<std::string_view, 3> kKeptStateKeys{"app_mode", "jwt_secret", "device_install_id"};

// Every pull cursor back to the beginning.
std::expected<std::int64_t, db::DbError> reset_pull_cursors(db::Connection& conn);
// Deletes every cloud_sync_state key but kKeptStateKeys.
std::expected<std::int64_t, db::DbError> delete_unkept_state(db::Connection& conn);
// Stores the owner's sign-in token again after the wipe.
std::expected<std::int64_t, db::DbError> keep_owner_token(db::Connection& conn, std::string_view token);
// The stored `cloud_auth_token`; none when absent.
std::expected<std::optional<std::string>, db::DbError> stored_cloud_token(db::Connection& conn);

struct QueuedKey {
    std::string entity_type;
    std::string entity_id;
    std::string operation;
};
BOOST_DESCRIBE_STRUCT(QueuedKey, (), (entity_type, entity_id, operation))
std::expected<std::vector<QueuedKey>, db::DbError> queued_keys(db::Connection& conn);

// --- The demo seeding ---------------------------------------------------------

// Deletes every cloud_sync_state key but the signing secret.
std::expected<std::int64_t, db::DbError> delete_state_but_secret(db::Connection& conn);
// app_mode = 'local'.
std::expected<std::int64_t, db::DbError> store_local_mode(db::Connection& conn);

struct DemoAccount {
    std::string organization_id;
    std::string business_id;
    std::string outlet_id;
    std::string user_id;
    std::string email;
    std::string password_hash;
    std::string name;  // of the organisation, business and outlet
    std::string user_name;
};
// The organisation, business, outlet, owner user and membership, in that
// order; the first failure ends it.
std::expected<void, db::DbError> insert_demo_account(db::Connection& conn, const DemoAccount& account);

std::expected<std::int64_t, db::DbError> insert_role(db::Connection& conn, std::string_view id,
                                                     std::string_view business_id, std::string_view name,
                                                     std::string_view slug, std::string_view permissions);
std::expected<std::int64_t, db::DbError> insert_venue_table(db::Connection& conn, std::string_view id,
                                                            std::string_view business_id, std::string_view outlet_id,
                                                            std::string_view table_number, std::int32_t seats);
std::expected<std::int64_t, db::DbError> insert_category(db::Connection& conn, std::string_view id,
                                                         std::string_view business_id, std::string_view name,
                                                         std::int64_t display_order);

struct DemoItem {
    std::string id;
    std::string business_id;
    std::string category_id;
    std::string name;
    std::string description;
    double base_price = 0;
    double tax_rate = 0;
    std::string tax_category;
    bool tax_inclusive = true;
};
std::expected<std::int64_t, db::DbError> insert_item(db::Connection& conn, const DemoItem& item);
std::expected<std::int64_t, db::DbError> insert_variant(db::Connection& conn, std::string_view id,
                                                        std::string_view business_id, std::string_view item_id,
                                                        std::string_view name, double price_modifier);
std::expected<std::int64_t, db::DbError> insert_addon(db::Connection& conn, std::string_view id,
                                                      std::string_view business_id, std::string_view item_id,
                                                      std::string_view name, double price);

}  // namespace plivon::business_data::store
