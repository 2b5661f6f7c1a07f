#pragma once
// The registry of the cloud's rows: for every entity of the synced-entity
// table (outbox/entities.hpp) that the pull carries or the outlet snapshot
// writes, one row saying how a row of it is read (its converter), merged (its
// owner's merge_cloud_x), checked before the pull's transaction (the NOT NULL
// columns its converter may leave empty, from its record's description) and
// where the snapshot writes it.
// The pull's arms, its precheck, the snapshot's stages and the tests of the
// pulled tables are all derived from it, and the build checks it against the
// synced-entity table: a new synced entity is one row in registry.cpp, plus
// its owner's record and merge and its converter.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "db/connection.hpp"
#include "sync/bootstrap/snapshot.hpp"
#include "sync/cloud_rows/columns.hpp"
#include "sync/cloud_rows/sales.hpp"

namespace plivon::sync::cloud_rows {

// What a pulled row is applied with: the orders its lines may need, fetched
// before the pull's transaction began.
struct PullContext {
    const PrefetchedOrders& orders;
};

// The outlet snapshot's run: its rows go to this business and outlet, and
// what it stamps itself carries this clock's time (none: the system's).
struct SnapshotRun {
    std::string business_id;
    std::string outlet_id;
    base::Clock* clock = nullptr;
};

using PullArm = Applied (*)(db::Connection&, const nlohmann::json&, const PullContext&);
using SnapshotArm = Applied (*)(db::Connection&, const nlohmann::json&, const SnapshotRun&);

// The ids of the rows written that a stage gathers, for the prune after it.
enum class Carried { none, items, variants, addons };

// One list of the snapshot that a stage writes, with its progress label and
// the prefix of its error.
struct SnapshotList {
    std::string_view label;
    std::string_view error_prefix;
    const bootstrap::Rows& (*rows)(const bootstrap::SyncBootstrapResponse&) = nullptr;
};

// Where the outlet snapshot writes an entity.
struct SnapshotStage {
    int order = 0;  // 1-based place among the stages; 0: the snapshot does not write it
    // One list, or two written one after the other (the business's venue
    // tables, then the outlet's).
    SnapshotList first = {};
    SnapshotList second = {};
    Carried carried = Carried::none;
    // The variants and add-ons of the carried items that the snapshot left
    // out go once this stage is written.
    bool prune_after = false;
    // Written only when the run replaces the stock levels.
    bool stock_levels = false;
};

struct CloudRowKind {
    std::string_view table;     // the entity's table, as the synced-entity table names it
    std::string_view pull_key;  // the pull's key; empty when only the snapshot writes it
    PullArm pull = nullptr;     // converts and merges a pulled row (newer wins)
    // The precheck: the columns the pull may bind empty (nullable_columns of
    // the record), of which it checks the table's NOT NULL ones; none when
    // the key's rows are not prechecked (a converter that fills one of them
    // on the pull's path must not be).
    std::span<const NullableColumn> not_null = {};
    SnapshotStage snapshot = {};
    SnapshotArm write = nullptr;  // converts and merges a snapshot row (replace)
};

// Every row of the registry.
std::span<const CloudRowKind> cloud_row_kinds();
// The row of a pull key or of a table; none when the registry has none.
const CloudRowKind* pulled_kind(std::string_view pull_key);
const CloudRowKind* kind_of_table(std::string_view table);
// The rows the snapshot writes, in the order of its stages.
std::vector<const CloudRowKind*> snapshot_stages();

// One pulled row through its key's arm; none when no row of the registry is
// the pull's for that key.
std::optional<Applied> apply_pulled_row(db::Connection& conn, std::string_view pull_key, const nlohmann::json& row,
                                        const PrefetchedOrders& orders = {});

// What a snapshot row's merge answered, as the snapshot takes it: a row
// held here by another business (or naming one such) is an error,
// "<table> \"<id>\" belongs to another business".
Applied snapshot_outcome(const std::expected<outbox::Merged, db::DbError>& merged);

}  // namespace plivon::sync::cloud_rows
