#pragma once
// The versioned schema migrations and their runner.
//
// run_migrations brings a database up to the newest migration of a list (the
// embedded one by default), keeping the ledger table `applied_migrations`:
// each missing version runs in its own transaction together with its ledger
// row; applied versions must keep their SHA-384 checksum. Foreign keys are
// off on the migrating connection (and only there) while it runs.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"

namespace plivon::db {

class DbPool;

inline constexpr std::string_view kLedgerTable = "applied_migrations";
// The statement that makes the ledger table (the runner's own, before any
// migration).
std::string_view ledger_table_sql();

enum class MigrationKind : int { simple = 0, reversible_up = 1, reversible_down = 2 };

using Checksum = std::array<std::uint8_t, 48>;

struct SchemaMigration {
    std::int64_t version = 0;
    std::string description;
    std::string sql;
    Checksum checksum{};  // SHA-384 of `sql`
    MigrationKind kind = MigrationKind::simple;
    bool no_tx = false;  // run the script outside a transaction
};

// A migration with its checksum computed from `sql`.
SchemaMigration make_migration(std::int64_t version, std::string description, std::string sql,
                               MigrationKind kind = MigrationKind::simple, bool no_tx = false);

// The compiled-in migrations, in ascending version order.
const std::vector<SchemaMigration>& embedded_migrations();
// The embedded migrations up to and including `version` (to build a database
// at an older schema).
std::span<const SchemaMigration> embedded_migrations_up_to(std::int64_t version);

// Applies the missing migrations of `migrations` (ascending versions) on one
// borrowed connection. Returns the failure text on error; see the texts below.
//   "a migration is recorded in `applied_migrations` under the version V, which is not a whole number"
//   "migration N is partially applied; fix and remove row from `applied_migrations` table"
//   "migration N was previously applied but is missing in the resolved migrations"
//   "migration N was previously applied but has been modified"
//   "while executing migration N: <database error>"
//   "while executing migrations: <database error>"
std::expected<void, std::string> run_migrations(DbPool& pool,
                                                std::span<const SchemaMigration> migrations = embedded_migrations());
std::expected<void, std::string> run_migrations(const std::shared_ptr<DbPool>& pool,
                                                std::span<const SchemaMigration> migrations = embedded_migrations());

// What a database's ledger holds that the runner would not keep as it is,
// against the list of `migrations` (ascending versions); each list ascending.
struct LedgerFaults {
    // Versions that are no whole number (a real, a text), as text; none for
    // a version that is NULL. In the order of the rows.
    std::vector<std::optional<std::string>> malformed;
    std::vector<std::int64_t> partial;   // recorded as not applied successfully
    std::vector<std::int64_t> unknown;   // applied, but not among the migrations
    std::vector<std::int64_t> modified;  // applied with another checksum than the migration's
    // Below the latest applied version, among the migrations, never applied
    // (the runner would apply it after the later ones; not one of its refusals).
    std::vector<std::int64_t> missing;
    bool refused() const { return !malformed.empty() || !partial.empty() || !unknown.empty() || !modified.empty(); }
    bool any() const { return refused() || !missing.empty(); }
};
// Reads the ledger of `conn` (which must have one) and compares it with the
// migrations, as the runner does before it applies any.
std::expected<LedgerFaults, DbError> check_ledger(Connection& conn,
                                                  std::span<const SchemaMigration> migrations = embedded_migrations());

// The schema version: the largest ledger version applied successfully, or
// nullopt when none is.
std::expected<std::optional<std::int64_t>, DbError> schema_version(Connection& conn);

Checksum sha384(std::string_view bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace plivon::db
