/*
 * Brings a database's schema up to a given list of migrations and records each one in the
 * applied_migrations table. run_migrations borrows a connection, takes the writer lock, turns
 * foreign keys off and hands over to migrate, which creates the ledger, has check_ledger compare
 * it with the list, and then runs apply on what is not yet recorded. A migration's identity is its
 * version plus the SHA-384 of its SQL, so an edit to an applied script shows up as a changed
 * checksum. The ledger is the only record of progress: a run that stops half way is taken up from
 * its rows by the next.
 */
#include "db/migrations.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/describe/class.hpp>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/embedded_migrations.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"

namespace plivon::db {

// SHA-384 writes 48 bytes straight into `out`, so Checksum must hold at least that many.
Checksum sha384(std::string_view bytes) {
    Checksum out{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha384(), nullptr);
    return out;
}

// Two lowercase digits per byte, high half first: 0xa7 gives 10 and 7, so "a7".
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

SchemaMigration make_migration(std::int64_t version, std::string description, std::string sql, MigrationKind kind,
                               bool no_tx) {
    SchemaMigration m;
    m.version = version;
    m.description = std::move(description);
    // Hashed before the move on the next line, which would leave `sql` without its text.
    m.checksum = sha384(sql);
    m.sql = std::move(sql);
    m.kind = kind;
    m.no_tx = no_tx;
    return m;
}

// Built on the first call and kept until the program ends, so spans into the list stay valid.
// Later calls return the same vector.
const std::vector<SchemaMigration>& embedded_migrations() {
    static const std::vector<SchemaMigration> list = [] {
        std::vector<SchemaMigration> out;
        for (const auto& f : embedded_migration_files()) {
            out.push_back(make_migration(f.version, std::string(f.description), std::string(f.sql)));
        }
        return out;
    }();
    return list;
}

// Returns the prefix that ends before the first version above `version`, which relies on the list
// being in ascending order. With versions 1, 2, 5 and an argument of 3 it gives 1 and 2; an
// argument below 1 gives an empty span.
std::span<const SchemaMigration> embedded_migrations_up_to(std::int64_t version) {
    const auto& all = embedded_migrations();
    const auto end = std::find_if(all.begin(), all.end(), [&](const auto& m) { return m.version > version; });
    return {all.data(), static_cast<std::size_t>(end - all.begin())};
}

namespace {

// One ledger row as check_ledger selects it; the column aliases there match these members in name
// and order. `partial` is 1 for a row whose success is false or NULL.
struct LedgerRow {
    std::int64_t version;
    std::int64_t partial;
    Bytes checksum;
};
BOOST_DESCRIBE_STRUCT(LedgerRow, (), (version, partial, checksum))

constexpr std::string_view kCreateLedger =
    "CREATE TABLE IF NOT EXISTS applied_migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ");";

}  // namespace

std::string_view ledger_table_sql() { return kCreateLedger; }

namespace {

std::string procedure_error(const DbError& e) { return "while executing migrations: " + e.text(); }

// The result is dropped because the callers already hold the error they will return.
void rollback(Connection& c) { (void)c.execute_batch("ROLLBACK"); }

// Runs one migration and records it. In a transaction the script and its ledger row commit
// together or not at all. With no_tx, a script that fails midway keeps the statements that already
// took effect and leaves no row.
std::expected<void, std::string> apply(Connection& c, const SchemaMigration& m) {
    const auto started = std::chrono::steady_clock::now();
    if (!m.no_tx) {
        if (auto ok = c.execute_batch("BEGIN"); !ok) return std::unexpected(procedure_error(ok.error()));
    }
    if (auto ok = c.execute_batch(m.sql); !ok) {
        if (!m.no_tx) rollback(c);
        return std::unexpected(fmt::format("while executing migration {}: {}", m.version, ok.error().text()));
    }
    // execution_time starts at -1 because the duration, which includes the commit, is not known
    // yet.
    auto inserted = c.execute(
        "INSERT INTO applied_migrations ( version, description, success, checksum, execution_time ) "
        "VALUES ( ?1, ?2, TRUE, ?3, -1 )",
        m.version, m.description, Blob(m.checksum.data(), m.checksum.size()));
    if (!inserted) {
        if (!m.no_tx) rollback(c);
        return std::unexpected(procedure_error(inserted.error()));
    }
    if (!m.no_tx) {
        if (auto ok = c.execute_batch("COMMIT"); !ok) {
            // A COMMIT that fails, for instance because the database is busy, can leave the
            // transaction open.
            rollback(c);
            return std::unexpected(procedure_error(ok.error()));
        }
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                              started);
    // Runs after the commit, so an error here is reported although the migration stays applied;
    // its row keeps -1 and the next run skips it.
    if (auto ok = c.execute("UPDATE applied_migrations SET execution_time = ?1 WHERE version = ?2",
                            static_cast<std::int64_t>(elapsed.count()), m.version);
        !ok) {
        return std::unexpected(procedure_error(ok.error()));
    }
    return {};
}

std::expected<void, std::string> migrate(Connection& c, std::span<const SchemaMigration> migrations) {
    if (auto ok = c.execute_batch(kCreateLedger); !ok) return std::unexpected(procedure_error(ok.error()));

    // Any fault below stops the run before a migration is applied. `missing` is not among them:
    // those migrations are applied by the loop further down.
    auto faults = check_ledger(c, migrations);
    if (!faults) return std::unexpected(procedure_error(faults.error()));
    if (!faults->malformed.empty()) {
        const std::string version = faults->malformed.front().value_or("NULL");
        return std::unexpected(
            fmt::format("a migration is recorded in `{}` under the version {}, which is not a whole number",
                        kLedgerTable, version));
    }
    if (!faults->partial.empty()) {
        return std::unexpected(fmt::format("migration {} is partially applied; fix and remove row from `{}` table",
                                           faults->partial.front(), kLedgerTable));
    }
    if (!faults->unknown.empty()) {
        return std::unexpected(fmt::format(
            "migration {} was previously applied but is missing in the resolved migrations", faults->unknown.front()));
    }
    if (!faults->modified.empty()) {
        return std::unexpected(
            fmt::format("migration {} was previously applied but has been modified", faults->modified.front()));
    }

    auto applied = c.query_all<std::int64_t>("SELECT version FROM applied_migrations");
    if (!applied) return std::unexpected(procedure_error(applied.error()));
    const std::unordered_set<std::int64_t> done(applied->begin(), applied->end());
    for (const auto& m : migrations) {
        // Down scripts are never run from here.
        if (m.kind == MigrationKind::reversible_down || done.contains(m.version)) continue;
        // Stops at the first failure; the migrations applied before it stay recorded.
        if (auto ok = apply(c, m); !ok) return ok;
    }
    return {};
}

}  // namespace

// Only reads, and needs the ledger table to exist: without it the first query fails.
std::expected<LedgerFaults, DbError> check_ledger(Connection& conn, std::span<const SchemaMigration> migrations) {
    LedgerFaults faults;
    // A version of another type than a whole number (a real, a text, none)
    // names no migration; it is told as it stands, and the rows of whole
    // numbers are compared without it.
    auto malformed = conn.query_all<std::optional<std::string>>(
        "SELECT CAST(version AS TEXT) FROM applied_migrations WHERE typeof(version) <> 'integer' ORDER BY rowid");
    if (!malformed) return std::unexpected(std::move(malformed.error()));
    faults.malformed = std::move(*malformed);
    // A success or checksum of another type reads as a change not applied in
    // full, or applied with another checksum.
    auto rows = conn.query_all<LedgerRow>(
        "SELECT version, IFNULL(success = FALSE, 1) AS partial, IFNULL(CAST(checksum AS BLOB), x'') AS checksum "
        "FROM applied_migrations WHERE typeof(version) = 'integer' ORDER BY version");
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Points into `rows`, which must not change while the map is in use.
    std::unordered_map<std::int64_t, const LedgerRow*> by_version;
    for (const auto& row : *rows) {
        if (row.partial != 0) faults.partial.push_back(row.version);
        by_version.emplace(row.version, &row);
        const bool known = std::any_of(migrations.begin(), migrations.end(),
                                       [&](const SchemaMigration& m) { return m.version == row.version; });
        if (!known) faults.unknown.push_back(row.version);
    }
    // The rows are ordered by version, so the last one is the highest.
    const std::optional<std::int64_t> latest = rows->empty() ? std::nullopt
                                                             : std::optional<std::int64_t>(rows->back().version);
    for (const auto& m : migrations) {
        if (m.kind == MigrationKind::reversible_down) continue;
        const auto it = by_version.find(m.version);
        if (it == by_version.end()) {
            // A gap is a fault only below the highest applied version. With 1 and 3 in the ledger
            // and 1 to 4 in the list, 2 is missing while 4 is merely pending.
            if (latest && m.version < *latest) faults.missing.push_back(m.version);
            continue;
        }
        const Bytes& stored = it->second->checksum;
        // Compares lengths as well, so a shortened checksum counts as modified.
        if (!std::equal(stored.begin(), stored.end(), m.checksum.begin(), m.checksum.end())) {
            faults.modified.push_back(m.version);
        }
    }
    return faults;
}

std::expected<void, std::string> run_migrations(DbPool& pool, std::span<const SchemaMigration> migrations) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    Connection& c = **conn;
    // The schema is written on a pooled connection, queued like any writer.
    std::lock_guard writers(pool.writer_lock());
    // Off on this connection only: a migration that rebuilds a table (copy,
    // drop, rename) must neither fail on references nor cascade through them.
    if (auto ok = c.execute_batch("PRAGMA foreign_keys = OFF"); !ok) {
        conn->discard();
        return std::unexpected(ok.error().text());
    }
    if (auto ok = migrate(c, migrations); !ok) {
        // Never hand a connection without foreign-key enforcement back to the
        // pool: close it instead.
        conn->discard();
        return ok;
    }
    if (auto ok = c.execute_batch("PRAGMA foreign_keys = ON"); !ok) {
        conn->discard();
        return std::unexpected(ok.error().text());
    }
    return {};
}

std::expected<void, std::string> run_migrations(const std::shared_ptr<DbPool>& pool,
                                                std::span<const SchemaMigration> migrations) {
    return run_migrations(*pool, migrations);
}

// MAX over no matching rows is NULL, which comes back as an empty optional, not as an error.
std::expected<std::optional<std::int64_t>, DbError> schema_version(Connection& conn) {
    return conn.query_scalar<std::optional<std::int64_t>>(
        "SELECT MAX(version) FROM applied_migrations WHERE success = TRUE AND typeof(version) = 'integer'");
}

}  // namespace plivon::db
