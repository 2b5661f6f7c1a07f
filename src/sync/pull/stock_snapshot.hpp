#pragma once
// Stock entered in the cloud. At an outlet whose `stock_entry` setting is
// "cloud" the till only sells: it takes the cloud's levels once as its
// starting point (a snapshot), then follows the cloud's stock movements,
// which the pull brings as "inventory_movements" rows from the cursor the
// snapshot left.
//
// Three rules hold the levels true. They are never taken while this till has
// sales the cloud has not received (the cloud's levels would lack them); a
// sale recorded while the snapshot is on its way defers it to the next
// cycle; and a movement is written at most once, by its id, so one this till
// recorded and pushed itself changes nothing when it comes back.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "areas/inventory/service.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/entities.hpp"
#include "runtime/app_state.hpp"

namespace plivon::sync::pull {

// The outbox entity types that make up a sale, bound in this order.
inline constexpr std::string_view kSaleEntityTypes[] = {outbox::stored_type("order"),
                                                        outbox::stored_type("order_item"),
                                                        outbox::stored_type("bill"),
                                                        outbox::stored_type("payment"),
                                                        outbox::stored_type("credit_note"),
                                                        outbox::stored_type("credit_note_item"),
                                                        outbox::stored_type("inventory_transaction")};

// The snapshot was written: its time (the new cursor), the level rows
// written (repeats of an item counted), and the sale records the push has
// quarantined, which the levels just taken do not include.
struct StockSnapshotApplied {
    std::string server_timestamp;
    std::int64_t levels_written = 0;
    std::int64_t quarantined_sales = 0;
};
// Unsent sales were found inside the write transaction; nothing written.
struct WaitingForSales {};
// The outlet's stock mark moved between the fetch and the write; nothing
// written.
struct SaleDuringFetch {};
using StockSnapshotOutcome = std::variant<StockSnapshotApplied, WaitingForSales, SaleDuringFetch>;

// The stock step of the pull cycle, run before its pull-state request: the
// cursor of "inventory_movements" to send, none to leave the type out. It
// throws away a starting point that no longer holds (the outlet left cloud
// entry, another outlet is selected, its `stock_entry_since` changed) and,
// at a cloud outlet without one, fetches and applies a snapshot. It never
// fails: problems are logged (warnings under the stock pull's target, the
// rest in the sync log) and give none. No connection is held while the
// cloud answers. `cancelled` cuts the fetch short (the server is stopping).
std::optional<std::string> resolve_stock_cursor(runtime::AppState& state, std::string_view outlet_id,
                                                std::string_view token, const std::function<bool()>& cancelled = {});

// GET <cloud>/api/v1/sync/stock-snapshot?outlet_id=<outlet>: the parsed
// reply, or the failure text ("Network failure ..." without an answer,
// "<status> <reason> <first 200 bytes of the body>" for a status outside
// 2xx, "parse stock snapshot: ..." for a body that is not JSON).
std::expected<nlohmann::json, std::string> fetch_stock_snapshot(runtime::AppState& state, std::string_view outlet_id,
                                                                std::string_view token,
                                                                const std::function<bool()>& cancelled = {});

// Writes a snapshot in one write transaction, or nothing: the levels it
// lists (every other level of the outlet is deleted), its movements into the
// ledger (the levels already hold them), the cursor and the outlet it was
// taken for. `mark_before` is the outlet's stock mark taken before the fetch.
std::expected<StockSnapshotOutcome, std::string> apply_stock_snapshot(runtime::AppState& state,
                                                                      std::string_view outlet_id,
                                                                      const nlohmann::json& snapshot,
                                                                      const inventory::StockMark& mark_before);

// Drops the starting point: the cursor back to the epoch, then the two keys
// of the seeded outlet deleted (not after a failed update). On a pooled
// connection the two are separate writes; in a transaction they commit
// with it.
std::expected<void, db::DbError> reset_stock_cursor(db::Connection& conn);

// The outbox rows of sales, less those the push has quarantined and nobody
// has resolved.
std::expected<std::int64_t, db::DbError> count_unsent_sales(db::Connection& conn);

}  // namespace plivon::sync::pull
