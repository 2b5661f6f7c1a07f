// Levels, adjustments, the ledger routes and the end-of-day write-off.

#include "areas/inventory/service.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "access/outlet_guards.hpp"
#include "areas/catalogue/service.hpp"
#include "areas/common/error.hpp"
#include "areas/common/outlet_refusal.hpp"
#include "areas/common/owner.hpp"
#include "areas/inventory/records.hpp"
#include "areas/inventory/store.hpp"
#include "areas/outlets/service.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"

namespace plivon::inventory {

using outbox::Entity;
using outbox::Op;
namespace {

// The code goes in the error itself and the text for the user in its "message" field.
// require_stock_outlet returns it when neither the request nor the token names an outlet.
Error outlet_required() {
    return Error::invalid("OUTLET_REQUIRED").with("message", "Select an outlet before recording stock.");
}

// One row of the item query in set_inventory_level. The member names match the selected columns,
// name and unit, and the describe macro below exposes them to generic code, so a renamed member
// has to be renamed there and in the SQL too.
struct ItemNameUnit {
    std::string name;
    std::string unit;
};
BOOST_DESCRIBE_STRUCT(ItemNameUnit, (), (name, unit))

// "Item not found: <error>" for an item id that `items` lacks or cannot read.
Error item_not_found(const db::DbError& e) { return Error::internal("Item not found: " + e.text()); }

// Stock is never kept for another business's item: its id is refused
// before anything is written. An adjustment also refuses an id that names no
// item (it reads the item's name); setting a level or entering a movement
// keeps such an id as sent.
std::optional<Error> refuse_item(db::Connection& conn, std::string_view item_id, std::string_view business_id,
                                 bool must_exist) {
    auto owner = catalogue::item_owner(conn, item_id, business_id);
    if (!owner) return Error::database(owner.error());
    // An item of another business and, with must_exist, an id without an item get the same answer,
    // so the reply does not tell the caller which of the two it met.
    if (*owner == common::Owner::other || (must_exist && *owner == common::Owner::none))
        return Error::not_found("Item not found");
    return std::nullopt;
}

std::expected<std::string, Error> item_name(db::Connection& conn, std::string_view item_id) {
    // An id without a row comes back as a database error, not as an empty name. The callers run
    // refuse_item with must_exist first, so a plain unknown id is already answered with "Item not
    // found" before this query.
    auto name = conn.query_scalar<std::string>("SELECT name FROM items WHERE id = ?", item_id);
    if (!name) return std::unexpected(item_not_found(name.error()));
    return std::move(*name);
}

}  // namespace

// Keeps three decimals: 0.0625 becomes 62.5, rounds to 63 and gives 0.063, and -0.0625 gives
// -0.063.
double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

// ---------------------------------------------------------------------------
// The outlet of a stock write

std::expected<bool, db::DbError> outlet_stock_in_cloud(db::Connection& conn, std::string_view outlet_id) {
    auto settings = outlets::outlet_settings(conn, outlet_id);
    if (!settings) return std::unexpected(std::move(settings.error()));
    // No settings for the outlet means its stock is entered here, so the write may go on.
    if (!*settings) return false;
    // The comparison is between optionals: a missing "stock_entry" is an empty optional and
    // differs from "cloud", as does the same word in other letter case.
    return (*settings)->text("stock_entry") == std::optional<std::string>("cloud");
}

std::optional<Error> refuse_stock_write_when_cloud(db::Connection& conn, std::string_view outlet_id) {
    auto cloud = outlet_stock_in_cloud(conn, outlet_id);
    // A failed read is returned as a refusal, so a caller that only checks for a value stops the
    // write when the setting is unknown.
    if (!cloud) return Error::database(cloud.error());
    if (!*cloud) return std::nullopt;
    return Error::conflict("Stock for this outlet is entered in the cloud")
        .with("code", "stock_entered_in_cloud")
        .with("message", "Stock for this outlet is entered in admin, not on the till. This till only sells.");
}

std::expected<std::string, db::DbError> outlet_stock_entry_since(db::Connection& conn, std::string_view outlet_id) {
    auto settings = outlets::outlet_settings(conn, outlet_id);
    if (!settings) return std::unexpected(std::move(settings.error()));
    if (!*settings) return std::string();
    return (*settings)->text("stock_entry_since").value_or(std::string());
}

std::expected<StockMark, db::DbError> stock_mark(db::Connection& conn, std::string_view outlet_id) {
    // The aggregate query yields one row even for an outlet without movements. MAX is then NULL,
    // which COALESCE turns into 0 so that it fits the integer field. Rows with rowids 3 and 7 give
    // count 2 and last_rowid 7; one more row at rowid 8 gives 3 and 8.
    auto mark = conn.query_one<StockMark>(
        "SELECT COUNT(*) AS count, COALESCE(MAX(rowid), 0) AS last_rowid FROM inventory_transactions "
        "WHERE outlet_id = ?",
        outlet_id);
    if (!mark) return std::unexpected(std::move(mark.error()));
    return mark->value_or(StockMark{});
}

std::expected<void, db::DbError> put_cloud_level(db::Connection& conn, const CloudLevel& level) {
    return store::upsert_cloud_level(conn, base::new_uuid_v4(), level);
}

std::expected<std::int64_t, db::DbError> delete_levels_not_in(db::Connection& conn, std::string_view business_id,
                                                              std::string_view outlet_id,
                                                              std::string_view kept_item_ids) {
    return store::delete_levels_not_in(conn, business_id, outlet_id, kept_item_ids);
}

std::optional<Error> refuse_other_business_outlet(db::Connection& conn, std::string_view outlet_id,
                                                  std::string_view business_id) {
    auto owner = conn.query_one<std::string>("SELECT business_id FROM outlets WHERE id = ?", outlet_id);
    if (!owner) return Error::database(owner.error());
    // The outer test asks whether the outlet has a row here, the inner one compares its business.
    // Without a row there is nothing to compare and the outlet passes.
    if (*owner && **owner != business_id) return Error::not_found("Outlet not found");
    return std::nullopt;
}

std::expected<std::string, Error> require_stock_outlet(const std::optional<std::string>& requested,
                                                       const std::optional<std::string>& token_outlet) {
    if (requested && !requested->empty()) return *requested;
    if (token_outlet && !token_outlet->empty()) return *token_outlet;
    return std::unexpected(outlet_required());
}

std::expected<std::string, Error> guard_stock_write(const runtime::AppState& state,
                                                    const std::optional<std::string>& requested,
                                                    const std::optional<std::string>& token_outlet) {
    // Without a paired outlet the choice is left to the request and then the token. On a paired
    // terminal the token's outlet is not looked at.
    const auto bound = access::device_outlet_id(state);
    if (!bound) return require_stock_outlet(requested, token_outlet);
    // A paired terminal writes only at its own outlet. The request is read as
    // the outlet guards read it: trimmed, and a blank one names no outlet.
    auto own = access::check_requested_outlet(bound, requested);
    if (!own) return std::unexpected(common::outlet_refusal(own.error()));
    // The request is only checked; what goes on to the SQL is the terminal's own outlet id, so
    // spaces around the requested id do not end up in stored rows.
    return *bound;
}

namespace {

// The opening of every stock write: quantities that are numbers, the outlet
// of the write (read before the transaction, so a request holds one pooled
// connection at a time), the transaction, and the refusals for another
// business's outlet and, where the route asks, an outlet whose stock is
// entered in the cloud.
struct StockWrite {
    // The statements of a stock write must run on this transaction's connection. The routes return
    // early on a refusal or an error without a rollback call and rely on this object going out of
    // scope uncommitted, so it has to live until the commit.
    db::ImmediateTransaction tx;
    std::string outlet;
};

// The checks run from cheapest to dearest: the quantities need no database, and the outlet is
// settled before the write transaction opens. The caller gets a transaction that is still open and
// must commit it after its last read.
std::expected<StockWrite, Error> begin_stock_write(runtime::AppState& state, const access::Claims& claims,
                                                   const std::optional<std::string>& requested,
                                                   const std::vector<std::optional<double>>& quantities,
                                                   bool refuse_cloud = true) {
    for (const auto& q : quantities) {
        // An empty entry stands for a quantity the request did not give and is passed over. NaN
        // and both infinities are refused; zero and negative numbers pass here.
        if (q && !std::isfinite(*q)) return std::unexpected(Error::invalid("Quantities must be finite numbers"));
    }
    auto outlet = guard_stock_write(state, requested, claims.outlet_id);
    if (!outlet) return std::unexpected(std::move(outlet.error()));
    // An immediate transaction takes SQLite's write lock at its start, so no other writer can
    // change a level between the moment a route reads it and the moment it writes the new one.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return fail(tx);
    if (auto refusal = refuse_other_business_outlet(tx->conn(), *outlet, claims.business_id)) {
        return std::unexpected(std::move(*refusal));
    }
    // set_min_quantity passes false: it changes no quantity, so a reorder level can be set even
    // where the stock itself is entered in the cloud.
    if (refuse_cloud) {
        if (auto refusal = refuse_stock_write_when_cloud(tx->conn(), *outlet)) {
            return std::unexpected(std::move(*refusal));
        }
    }
    return StockWrite{std::move(*tx), std::move(*outlet)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Levels

std::expected<std::vector<InventoryLevel>, Error> list_inventory_levels(runtime::AppState& state,
                                                                        const access::Claims& claims,
                                                                        const InventoryLevelQuery& query) {
    // An outlet in the query wins even when it is empty, unlike in require_stock_outlet, which
    // then falls back to the token's. The business id comes from the claims alone, so naming
    // another business's outlet does not list that business's levels.
    const std::string outlet = query.outlet_id ? *query.outlet_id : claims.outlet_id.value_or("");
    auto rows = query.item_id
                    ? state.pool->query_all<InventoryLevel>(
                          "SELECT * FROM inventory_levels WHERE business_id = ? AND outlet_id = ? AND item_id = ?",
                          claims.business_id, outlet, *query.item_id)
                    : state.pool->query_all<InventoryLevel>(
                          "SELECT * FROM inventory_levels WHERE business_id = ? AND outlet_id = ?", claims.business_id,
                          outlet);
    if (!rows) return fail(rows);
    return std::move(*rows);
}

// Writes the level first, then books the difference in the ledger, then queues the level for sync,
// all in one transaction. If a later step fails, the earlier ones are not committed either.
std::expected<InventoryLevel, Error> set_inventory_level(runtime::AppState& state, const access::Claims& claims,
                                                         const UpdateInventoryLevelRequest& body,
                                                         std::optional<std::optional<double>> min_quantity) {
    // Both "leave the reorder level alone" and "clear it" flatten to an empty entry here, which
    // the finite check skips. The two stay apart in min_quantity itself, which is handed on with
    // both layers.
    auto write = begin_stock_write(state, claims, body.outlet_id,
                                   {body.current_quantity, min_quantity ? *min_quantity : std::nullopt});
    if (!write) return std::unexpected(std::move(write.error()));
    auto& conn = write->tx.conn();
    const std::string* outlet = &write->outlet;
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    // With must_exist false, an id that names no item is kept as sent; only another business's
    // item is refused.
    if (auto refusal = refuse_item(conn, body.item_id, claims.business_id, false))
        return std::unexpected(std::move(*refusal));

    // The level is written by its id (a new one names no unit), not through
    // the movement, which only books the change.
    auto existing = store::level_row(conn, claims.business_id, *outlet, body.item_id);
    if (!existing) return fail(existing);
    std::string level_id;
    // A missing level counts as 0, so a first level of 5 is booked as a change of +5.
    double old = 0;
    if (*existing) {
        level_id = (*existing)->id;
        old = (*existing)->current_quantity;
        if (auto r = store::set_level_directly(conn, level_id, body.current_quantity, min_quantity, now); !r)
            return fail(r);
    } else {
        level_id = base::new_uuid_v4();
        // A new row has no earlier reorder level to leave alone, so "not given" and "cleared" both
        // become an empty value.
        const std::optional<double> min = min_quantity ? *min_quantity : std::nullopt;
        if (auto r = store::insert_level_directly(conn, level_id, claims.business_id, *outlet, body.item_id,
                                                  body.current_quantity, min, now);
            !r)
            return fail(r);
    }
    const double change = body.current_quantity - old;
    // Setting the quantity it already has writes no ledger row. The level is still stored and
    // queued for sync below, since its reorder level may have changed.
    if (change != 0) {
        // The item may be missing here, so the query allows for no row, and the movement then gets
        // an empty name and the unit "pcs".
        auto item = conn.query_one<ItemNameUnit>("SELECT name, unit FROM items WHERE id = ?", body.item_id);
        if (!item) return fail(item);
        // The level is already written, so the movement leaves LevelWrite at none and states its
        // figures itself: a level going from 12 to 9.5 is booked as before 12, change -2.5, after
        // 9.5. Reading the level inside move_stock would find 9.5 as the level before. Only the
        // movement is recorded in the outbox here because the level's own row follows below.
        auto moved = move_stock(conn, {.business_id = claims.business_id,
                                       .outlet_id = *outlet,
                                       .item_id = body.item_id,
                                       .item_name = *item ? (*item)->name : "",
                                       .type = "adjustment",
                                       .change = change,
                                       .stated = StatedLevel::given,
                                       .before = old,
                                       .after = body.current_quantity,
                                       .unit = *item ? (*item)->unit : "pcs",
                                       .notes = "Level set directly",
                                       .created_at = now,
                                       .records = StockRecords::movement,
                                       .movement_operation = "create"});
        if (!moved) return fail(moved);
    }
    if (auto r = outbox::record_sync_operation(conn, Entity::kInventoryLevel, level_id, Op::kUpsert); !r)
        return fail(r);
    // The reply is read back before the commit, on the same connection, so it shows exactly the
    // row being committed. If this read fails, the request reports an error and nothing is stored.
    auto level = store::level_by_id(conn, level_id);
    if (!level) return fail(level);
    if (auto r = write->tx.commit(); !r) return fail(r);
    return std::move(*level);
}

std::expected<InventoryLevel, Error> set_min_quantity(runtime::AppState& state, const access::Claims& claims,
                                                      std::string_view item_id, const SetMinQuantityRequest& body) {
    auto write = begin_stock_write(state, claims, body.outlet_id, {body.min_quantity}, false);
    if (!write) return std::unexpected(std::move(write.error()));
    auto& conn = write->tx.conn();
    const std::string* outlet = &write->outlet;
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    // The lookup is by business as well as by outlet and item, so another business's item simply
    // finds no level and needs no refuse_item call.
    auto id = conn.query_one<std::string>(
        "SELECT id FROM inventory_levels WHERE business_id = ? AND outlet_id = ? AND item_id = ?", claims.business_id,
        *outlet, item_id);
    if (!id) return fail(id);
    // No level is created here: a new row would have to state a quantity that the request does not
    // give.
    if (!*id) {
        return std::unexpected(Error::not_found("LEVEL_NOT_FOUND")
                                   .with("message",
                                         "Record stock for this item at this outlet before setting a reorder "
                                         "level."));
    }
    // The quantity stays as it is, so no ledger row is written; the changed level is only queued
    // for sync.
    if (auto r = store::set_level_min_quantity(conn, **id, body.min_quantity, now); !r) return fail(r);
    if (auto r = outbox::record_sync_operation(conn, Entity::kInventoryLevel, **id, Op::kUpsert); !r) return fail(r);
    auto level = store::level_by_id(conn, **id);
    if (!level) return fail(level);
    if (auto r = write->tx.commit(); !r) return fail(r);
    return std::move(*level);
}

// ---------------------------------------------------------------------------
// Adjustments

std::expected<InventoryLevel, Error> adjust_inventory(runtime::AppState& state, const access::Claims& claims,
                                                      const AdjustInventoryRequest& body) {
    // A level is a count of the shelf: a quantity that is not a number would
    // poison every later sum, so such a request is refused.
    auto write = begin_stock_write(state, claims, body.outlet_id, {body.new_quantity});
    if (!write) return std::unexpected(std::move(write.error()));
    auto& conn = write->tx.conn();
    const std::string* outlet = &write->outlet;
    const std::string now = base::format_rfc3339_offset(state.clock.now());

    // The item must exist, since its name and unit are copied into the ledger row below.
    if (auto refusal = refuse_item(conn, body.item_id, claims.business_id, true))
        return std::unexpected(std::move(*refusal));
    auto name = item_name(conn, body.item_id);
    if (!name) return std::unexpected(std::move(name.error()));
    auto unit = conn.query_scalar<std::string>("SELECT unit FROM items WHERE id = ?", body.item_id);
    if (!unit) return std::unexpected(item_not_found(unit.error()));
    auto before = store::level_quantity(conn, claims.business_id, *outlet, body.item_id);
    if (!before) return fail(before);
    // An item without a level at this outlet is adjusted from 0, and the set below then creates
    // the level.
    const double old = before->value_or(0.0);
    const double change = body.new_quantity - old;
    // The comparison is exact. Adjusting a missing level to 0 is also refused here, so that
    // request creates no level.
    if (change == 0) return std::unexpected(Error::invalid("No adjustment needed"));

    // The figures can be given because the level was read in this same transaction: from 10 to 7.5
    // is booked as before 10, change -2.5, after 7.5. LevelWrite::set puts 7.5 itself on the level
    // instead of adding the change, so no floating-point remainder is left on it.
    auto moved = move_stock(conn, {.business_id = claims.business_id,
                                   .outlet_id = *outlet,
                                   .item_id = body.item_id,
                                   .item_name = std::move(*name),
                                   .type = "adjustment",
                                   .change = change,
                                   .stated = StatedLevel::given,
                                   .before = old,
                                   .after = body.new_quantity,
                                   .unit = *unit,
                                   .notes = body.reason,
                                   .created_at = now,
                                   .level = LevelWrite::set,
                                   .level_updated_at = now,
                                   .records = StockRecords::level_and_movement});
    if (!moved) return fail(moved);
    // The level id can be dereferenced because LevelWrite::set writes the level and move_stock
    // then fills it in; with LevelWrite::none it would be empty.
    auto level = store::level_by_id(conn, *moved->level_id);
    if (!level) return fail(level);
    if (auto r = write->tx.commit(); !r) return fail(r);
    return std::move(*level);
}

// The entries succeed or fail together: an error or a refusal on one of them returns before the
// commit, so the earlier entries are dropped with it.
std::expected<BulkAdjustResult, Error> bulk_stock_update(runtime::AppState& state, const access::Claims& claims,
                                                         const BulkAdjustInventoryRequest& body) {
    std::vector<std::optional<double>> quantities;
    quantities.reserve(body.updates.size());
    // The new quantities are collected first so that one that is not finite refuses the request
    // before a transaction is opened.
    for (const auto& entry : body.updates) quantities.emplace_back(entry.new_quantity);
    auto write = begin_stock_write(state, claims, body.outlet_id, quantities);
    if (!write) return std::unexpected(std::move(write.error()));
    auto& conn = write->tx.conn();
    const std::string* outlet = &write->outlet;

    const auto base_time = state.clock.now();
    std::int64_t updated = 0;
    // Only this exact reason lets an unchanged level be written to the ledger as a count.
    const bool stock_count = body.reason && *body.reason == "stock_count";
    for (std::size_t i = 0; i < body.updates.size(); ++i) {
        const BulkAdjustItem& entry = body.updates[i];
        // The entries are stamped one millisecond apart, by their place in the request: entry 3 is
        // 3 ms after base_time, even if entry 2 was skipped. The ledger list sorts by created_at
        // first, so equal stamps would leave their order to the row ids.
        const std::string at = base::format_rfc3339_offset(base_time + std::chrono::milliseconds(i));
        if (auto refusal = refuse_item(conn, entry.item_id, claims.business_id, true))
            return std::unexpected(std::move(*refusal));
        auto name = item_name(conn, entry.item_id);
        if (!name) return std::unexpected(std::move(name.error()));
        // The level is read anew for every entry, after the earlier entries were written. An item
        // sent twice therefore chains: from 10, entries of 8 and then 5 are booked as -2 and -3.
        auto before = store::level_quantity(conn, claims.business_id, *outlet, entry.item_id);
        if (!before) return fail(before);
        const double old = before->value_or(0.0);
        const double change = entry.new_quantity - old;
        // A confirmation needs an existing level. Counting 0 for an item without one leaves both
        // the ledger and the levels untouched.
        const bool confirmation = change == 0 && before->has_value() && stock_count;
        if (change == 0 && !confirmation) continue;

        // A count that found the level right: the ledger row confirms it,
        // the level stays as it was.
        const std::string type = body.reason ? *body.reason : (change < 0 ? "wastage" : "adjustment");
        // Without a reason the sign picks the type: 10 to 8 is "wastage", 8 to 10 is "adjustment".
        // The change cannot be 0 in that case, because a confirmation needs a reason. For a
        // confirmation the level is not written, so although level_and_movement is asked for, only
        // the movement reaches the outbox.
        auto moved = move_stock(conn, {.business_id = claims.business_id,
                                       .outlet_id = *outlet,
                                       .item_id = entry.item_id,
                                       .item_name = std::move(*name),
                                       .type = type,
                                       .change = change,
                                       .stated = StatedLevel::given,
                                       .before = old,
                                       .after = entry.new_quantity,
                                       .unit = entry.unit,
                                       .notes = body.notes ? *body.notes : std::string("Bulk stock update"),
                                       .created_at = at,
                                       .level = confirmation ? LevelWrite::none : LevelWrite::set,
                                       .level_updated_at = at,
                                       .records = StockRecords::level_and_movement});
        if (!moved) return fail(moved);
        // Counts levels that changed. Of three entries where one is skipped and one only confirms
        // a count, the result says 1.
        if (!confirmation) ++updated;
    }
    if (auto r = write->tx.commit(); !r) return fail(r);
    return BulkAdjustResult{"Bulk adjustment successful", updated};
}

// ---------------------------------------------------------------------------
// The ledger

namespace {

// A limit outside 1 to 500 is treated as not given, not brought to the nearest bound: 600 becomes
// 50 on a paged request and no limit on an unpaged one.
std::optional<std::int64_t> valid_limit(const std::optional<std::int64_t>& limit) {
    if (limit && *limit >= 1 && *limit <= 500) return limit;
    return std::nullopt;
}

}  // namespace

std::expected<TransactionList, Error> list_inventory_transactions(runtime::AppState& state,
                                                                  const access::Claims& claims,
                                                                  const InventoryTransactionListParams& query) {
    const std::string outlet = query.outlet_id ? *query.outlet_id : claims.outlet_id.value_or("");
    // Every filter value is bound; only the fixed fragments enter the text.
    std::string filter;
    // The values must be added in the order in which their question marks enter the filter,
    // because they are later matched by position alone.
    std::vector<std::string> values;
    if (query.item_id) {
        filter += " AND item_id = ?";
        values.push_back(*query.item_id);
    }
    if (query.transaction_type) {
        std::vector<std::string> types;
        std::string_view rest = *query.transaction_type;
        // Splits on commas and drops blank pieces, so "sale, ,wastage" gives two types.
        for (;;) {
            const auto comma = rest.find(',');
            const std::string_view piece = base::trim_white_space(rest.substr(0, comma));
            if (!piece.empty()) types.emplace_back(piece);
            // The loop must end before the prefix is removed: npos + 1 wraps to 0, which would
            // remove nothing and repeat the last piece without end.
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        // A list of nothing but commas and spaces sets no type filter, where an empty IN () would
        // match no row.
        if (!types.empty()) {
            filter += " AND transaction_type IN (";
            for (std::size_t i = 0; i < types.size(); ++i) filter += i == 0 ? "?" : ", ?";
            filter += ")";
            for (auto& t : types) values.push_back(std::move(t));
        }
    }
    // Both bounds are inclusive and compared with created_at as sent, without parsing, so they
    // need the form in which the stamps are stored.
    if (query.start_date) {
        filter += " AND created_at >= ?";
        values.push_back(*query.start_date);
    }
    if (query.end_date) {
        filter += " AND created_at <= ?";
        values.push_back(*query.end_date);
    }

    std::optional<std::int64_t> limit;
    std::int64_t offset = 0;
    std::int64_t page = 0;
    if (query.page) {
        // The upper bound keeps the product below small: at most 999999 * 500 rows are skipped.
        // Page 3 with a limit of 50 starts at offset 100. A paged request ignores the query's own
        // offset.
        page = std::clamp<std::int64_t>(*query.page, 1, 1000000);
        limit = valid_limit(query.limit).value_or(50);
        offset = (page - 1) * *limit;
    } else {
        limit = valid_limit(query.limit);
        // A negative offset counts as 0.
        offset = query.offset && *query.offset > 0 ? *query.offset : 0;
    }

    // The filter values go in one JSON array, expanded by position, so the
    // statement binds a fixed number of parameters whatever the filters.
    nlohmann::json bound = nlohmann::json::array();
    for (const auto& v : values) bound.push_back(v);
    // The replace handler puts the replacement character in place of invalid UTF-8. The default
    // handler would throw from dump, and a malformed filter value would escape the function as an
    // exception.
    const std::string bound_text = bound.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string where;
    {
        // Rewrite each "?" of the filter into a lookup of its position.
        std::string rewritten;
        std::size_t index = 0;
        for (char c : filter) {
            // Works because the filter consists of fixed fragments whose only question marks are
            // placeholders. An item id and two types turn into lookups of $[0], $[1] and $[2] in
            // the array bound as ?3.
            if (c == '?') {
                rewritten += "json_extract(?3, '$[" + std::to_string(index++) + "]')";
            } else {
                rewritten += c;
            }
        }
        where = " WHERE business_id = ?1 AND outlet_id = ?2" + rewritten;
    }

    auto conn = state.pool->acquire();
    if (!conn) return fail(conn);
    TransactionList out;
    // The total is counted with the same conditions as the rows but without limit and offset, so
    // it covers all pages.
    if (query.page) {
        const std::string sql = "SELECT COUNT(*) FROM inventory_transactions" + where;
        // Without filter values the statement contains no ?3, so the array is not bound; the row
        // query below makes the same choice.
        auto total = values.empty() ? (*conn)->query_scalar<std::int64_t>(sql, claims.business_id, outlet)
                                    : (*conn)->query_scalar<std::int64_t>(sql, claims.business_id, outlet, bound_text);
        if (!total) return fail(total);
        // The page reported is the clamped one, which may differ from the number requested. The
        // rows are filled in at the end.
        out.page = InventoryTransactionPage{{}, *limit, page, *total};
    }
    // The id settles the order of rows with equal stamps, so a row does not move between pages
    // from one request to the next.
    std::string sql = "SELECT * FROM inventory_transactions" + where + " ORDER BY created_at DESC, id DESC";
    if (limit) sql += " LIMIT " + std::to_string(*limit);
    if (offset > 0) {
        // SQLite accepts OFFSET only after a LIMIT, and a negative limit means no limit.
        if (!limit) sql += " LIMIT -1";
        sql += " OFFSET " + std::to_string(offset);
    }
    auto rows = values.empty() ? (*conn)->query_all<InventoryTransaction>(sql, claims.business_id, outlet)
                               : (*conn)->query_all<InventoryTransaction>(sql, claims.business_id, outlet, bound_text);
    if (!rows) return fail(rows);
    // Exactly one of the two forms is filled: a caller that finds page empty reads rows.
    if (out.page) out.page->data = std::move(*rows);
    else out.rows = std::move(*rows);
    return out;
}

// Unlike the adjustments, this route takes a change and not a new quantity, and move_stock reads
// the level before it: at 4, a change of -1.5 is booked as before 4, after 2.5. A change of 0 is
// not refused here.
std::expected<InventoryTransaction, Error> create_inventory_transaction(runtime::AppState& state,
                                                                        const access::Claims& claims,
                                                                        const CreateInventoryTransactionRequest& body) {
    auto write = begin_stock_write(state, claims, body.outlet_id, {body.quantity_change});
    if (!write) return std::unexpected(std::move(write.error()));
    auto& conn = write->tx.conn();
    const std::string* outlet = &write->outlet;
    const std::string now = base::format_rfc3339_offset(state.clock.now());

    // A movement without an item has no owner to check. An id that names no item is let through,
    // since the item name and unit come from the request.
    if (body.item_id) {
        if (auto refusal = refuse_item(conn, *body.item_id, claims.business_id, false))
            return std::unexpected(std::move(*refusal));
    }
    // The change as sent; a row without an item moves no level.
    auto moved = move_stock(conn, {.business_id = claims.business_id,
                                   .outlet_id = *outlet,
                                   .item_id = body.item_id,
                                   .item_name = body.item_name,
                                   .type = body.transaction_type,
                                   .reference_id = body.reference_id,
                                   .reference_type = body.reference_type,
                                   .change = body.quantity_change,
                                   .unit = body.unit,
                                   .unit_cost = body.unit_cost,
                                   .notes = body.notes,
                                   .created_at = now,
                                   .level = LevelWrite::add,
                                   .level_updated_at = now,
                                   .records = StockRecords::level_and_movement});
    if (!moved) return fail(moved);
    // The row is read back by the id move_stock returned, before the commit, so a failed read
    // leaves no movement behind.
    auto row = store::movement_by_id(conn, moved->movement_id);
    if (!row) return fail(row);
    if (auto r = write->tx.commit(); !r) return fail(r);
    return std::move(*row);
}

}  // namespace plivon::inventory
