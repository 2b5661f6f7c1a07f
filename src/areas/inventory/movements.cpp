// The stock movement write: one ledger row and the change it describes on
// the level, recorded in the outbox as the writer asks.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "areas/common/pulled_merge.hpp"
#include "areas/inventory/records.hpp"
#include "areas/inventory/service.hpp"
#include "areas/inventory/store.hpp"
#include "base/ids.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"
#include "outbox/recorder.hpp"

namespace plivon::inventory {

namespace {

// Writes the level as the movement asks; its id, none when it is not written.
std::expected<std::optional<std::string>, db::DbError> write_level(db::Connection& conn, const StockMovement& m,
                                                                   const MovedStock& moved) {
    // A movement without an outlet gets the same fallback here as in the reads and adds of
    // move_stock, so they all address one level row.
    const std::string outlet = m.outlet_id.value_or("");
    // The cases below dereference item_id unchecked; move_stock calls in only when the movement
    // has an item.
    switch (m.level) {
        case LevelWrite::none: return std::nullopt;
        case LevelWrite::set: {
            auto id = store::upsert_level_quantity(conn, m.business_id, outlet, *m.item_id, moved.after, m.unit,
                                                   m.level_updated_at);
            if (!id) return std::unexpected(std::move(id.error()));
            return std::move(*id);
        }
        // Both the resulting quantity and the change go to the store, where set passes the result
        // alone.
        case LevelWrite::add: {
            auto id = store::upsert_level_add(conn, m.business_id, outlet, *m.item_id, moved.after, moved.change,
                                              m.unit, m.level_updated_at);
            if (!id) return std::unexpected(std::move(id.error()));
            return std::move(*id);
        }
        // Nothing is created here: an empty result from the store becomes row_not_found, which
        // fails the whole movement.
        case LevelWrite::add_to_existing: {
            auto level = store::add_to_level(conn, m.business_id, outlet, *m.item_id, moved.change, m.level_updated_at);
            if (!level) return std::unexpected(std::move(level.error()));
            if (!*level) return std::unexpected(db::DbError::row_not_found());
            return std::move((*level)->id);
        }
        // The row is addressed by its own id, so business, outlet and item play no part; a
        // movement that names no level id fails before any update.
        case LevelWrite::set_existing: {
            if (!m.level_id) return std::unexpected(db::DbError::row_not_found());
            if (auto r = store::set_level_by_id(conn, *m.level_id, moved.after, m.level_updated_at); !r)
                return std::unexpected(std::move(r.error()));
            return *m.level_id;
        }
    }
    // Each case above returns, so this is reached only for a value that no case names.
    return std::nullopt;
}

}  // namespace

// An empty optional in a successful result reaches the caller as it is, while move_stock counts it
// as 0.
std::expected<std::optional<double>, db::DbError> stock_level(db::Connection& conn, std::string_view business_id,
                                                              std::string_view outlet_id, std::string_view item_id) {
    return store::level_quantity(conn, business_id, outlet_id, item_id);
}

// Settles before, change and after first, then writes the ledger row, the level and the outbox
// records on the caller's connection. No transaction is opened here, and an error can come after
// some of these writes, so undoing them is up to the caller.
std::expected<MovedStock, db::DbError> move_stock(db::Connection& conn, const StockMovement& m) {
    MovedStock moved;
    // An id given by the writer is kept, which lets a repeated movement be recognised under
    // keep_existing; a fresh one would always count as new.
    moved.movement_id = m.id ? *m.id : base::new_uuid_v4();
    // A row without an item has no level to follow it.
    const bool levelled = m.item_id.has_value() && m.level != LevelWrite::none;

    switch (m.stated) {
        case StatedLevel::read: {
            if (m.item_id) {
                auto level = store::level_quantity(conn, m.business_id, m.outlet_id.value_or(""), *m.item_id);
                if (!level) return std::unexpected(std::move(level.error()));
                // No stored level counts as 0. A movement without an item skips the read and keeps
                // the default before.
                moved.before = level->value_or(0.0);
            }
            // With 10 held, a new_level of 7 gives change -3 and after 7; without new_level, a
            // change of -3 gives the same after of 7.
            if (m.new_level) {
                moved.after = *m.new_level;
                moved.change = moved.after - moved.before;
            } else {
                moved.change = m.change;
                moved.after = moved.before + m.change;
            }
            break;
        }
        // The writer's three figures are taken as they stand, with no check that before plus
        // change equals after.
        case StatedLevel::given:
            moved.before = m.before;
            moved.change = m.change;
            moved.after = m.after;
            break;
        case StatedLevel::before_returned:
        // Before and after stay open until the update below reports the quantity it left.
        case StatedLevel::after_returned: moved.change = m.change; break;
    }

    // The update that states the level it found comes before the ledger row.
    const bool level_first = m.stated == StatedLevel::before_returned || m.stated == StatedLevel::after_returned;
    if (level_first) {
        // These two modes take their figures from the updated row, so they need an item and an add
        // to an existing level; other combinations are refused before anything is written.
        if (!m.item_id || m.level != LevelWrite::add_to_existing) return std::unexpected(db::DbError::row_not_found());
        auto level = store::add_to_level(conn, m.business_id, m.outlet_id.value_or(""), *m.item_id, moved.change,
                                         m.level_updated_at);
        if (!level) return std::unexpected(std::move(level.error()));
        if (!*level) return std::unexpected(db::DbError::row_not_found());
        const double now_held = (*level)->current_quantity;
        // The quantity before is worked back from the one now held: 7.5 held after a change of
        // -2.5 gives before 10 and after 7.5. This mode leaves before unrounded and rounds after;
        // the other rounds both.
        if (m.stated == StatedLevel::before_returned) {
            moved.before = now_held - moved.change;
            moved.after = round3(moved.before + moved.change);
        } else {
            moved.before = round3(now_held - moved.change);
            moved.after = round3(now_held);
        }
        // Kept for the outbox step, since write_level is skipped when the level went first.
        moved.level_id = std::move((*level)->id);
    }

    InventoryTransaction row;
    row.id = moved.movement_id;
    row.business_id = std::string(m.business_id);
    row.outlet_id = m.outlet_id;
    row.item_id = m.item_id;
    row.item_name = m.item_name;
    row.transaction_type = std::string(m.type);
    row.reference_id = m.reference_id;
    row.reference_type = m.reference_type;
    // The quantities come from moved, not m, because the read and returned modes derive some of
    // them above.
    row.quantity_change = moved.change;
    row.quantity_before = moved.before;
    row.quantity_after = moved.after;
    row.unit = m.unit;
    row.unit_cost = m.unit_cost;
    row.notes = m.notes;
    row.created_at = m.created_at;
    if (m.keep_existing) {
        // The ledger row comes before the level here, so a movement met again
        // changes nothing.
        auto inserted = store::insert_movement_if_new(conn, row);
        if (!inserted) return std::unexpected(std::move(inserted.error()));
        // This early return skips the later level write and both outbox records;
        // kept_movement_outcome reads the cleared flag.
        if (!*inserted) {
            moved.recorded = false;
            return moved;
        }
    } else if (auto r = store::insert_movement(conn, row, {m.supplier_id, m.entered_by, m.price_changed}); !r) {
        return std::unexpected(std::move(r.error()));
    }

    // A level already updated above must not have the change applied twice.
    if (levelled && !level_first) {
        auto id = write_level(conn, m, moved);
        if (!id) return std::unexpected(std::move(id.error()));
        moved.level_id = std::move(*id);
    }

    // Without a level id there is no row to name, so only the movement is recorded.
    if (m.records == StockRecords::level_and_movement && moved.level_id) {
        if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kInventoryLevel, *moved.level_id,
                                                   outbox::Op::kUpsert);
            !r)
            return std::unexpected(std::move(r.error()));
    }
    // The movement goes out under the operation its writer chose, whereas the level is always an
    // upsert.
    if (m.records != StockRecords::none) {
        if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kInventoryTransaction, moved.movement_id,
                                                   m.movement_operation);
            !r)
            return std::unexpected(std::move(r.error()));
    }
    return moved;
}

// Turns the result of a keep_existing movement into a merge outcome: inserted when the row was
// new, otherwise refused or skipped depending on whose row holds the id.
std::expected<outbox::Merged, db::DbError> kept_movement_outcome(db::Connection& conn, const MovedStock& moved,
                                                                 std::string_view business_id) {
    if (moved.recorded) return outbox::Merged::of(outbox::Merged::Change::inserted);
    auto held = common::held_business(conn, "inventory_transactions", moved.movement_id);
    if (!held) return std::unexpected(std::move(held.error()));
    // Refused only when a business is found and differs from the caller's; if either optional
    // layer is empty, the movement counts as skipped.
    if (*held && **held && ***held != business_id) {
        return outbox::Merged::refused("inventory_transactions", moved.movement_id);
    }
    return outbox::Merged::of(outbox::Merged::Change::skipped);
}

}  // namespace plivon::inventory
