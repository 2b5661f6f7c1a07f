/*
 * Lists, writes and deletes the ingredient lines of an item, within the business named in the
 * caller's claims. A write first checks the ids it refers to, then changes the line and records
 * the sync operation in one transaction, so that neither is kept without the other. The changed
 * line is read back after the commit. Failures of the database become area errors, some of them
 * logged on the way with the step that failed.
 */
#include "areas/recipes/service.hpp"
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/catalogue/service.hpp"
#include "areas/common/error.hpp"
#include "areas/common/owner.hpp"
#include "areas/recipes/records.hpp"
#include "areas/recipes/store.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"

namespace plivon::recipes {
namespace {

constexpr std::string_view kRecipesServiceTarget = log::target::kItemIngredients;
constexpr std::string_view kEntity = outbox::Entity::kItemIngredient;

// The log gets the step and the database's text; the caller gets the matching database error to
// return.
common::Error logged(std::string_view what, const db::DbError& e) {
    log::error(kRecipesServiceTarget, "{}{}", what, e.text());
    return common::Error::database(e);
}

}  // namespace

// The item itself is not looked up, so an unknown id gets no "Item not found" here, unlike in the
// upsert.
std::expected<std::vector<ItemIngredient>, common::Error> list_item_ingredients(runtime::AppState& state,
                                                                                const access::Claims& caller,
                                                                                std::string_view item_id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto lines = store::lines_of_item(conn->get(), item_id, caller.business_id);
    if (!lines) return std::unexpected(common::Error::database(lines.error()));
    return std::move(*lines);
}

std::expected<ItemIngredient, common::Error> upsert_item_ingredient(runtime::AppState& state,
                                                                    const access::Claims& caller,
                                                                    std::string_view item_id,
                                                                    const CreateIngredientRequest& request) {
    {
        // The checks have a scope of their own so that this connection is released before
        // `begin_immediate` draws on the same pool; otherwise one request would hold two at once.
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::database(conn.error()));
        auto item = store::item_exists(conn->get(), item_id, caller.business_id);
        if (!item) return std::unexpected(logged("Failed to check item existence: ", item.error()));
        if (!*item) return std::unexpected(common::Error::invalid("Item not found"));
        // An ingredient is itself an item, so the same check serves, again limited to the caller's
        // business.
        auto ingredient = store::item_exists(conn->get(), request.ingredient_id, caller.business_id);
        if (!ingredient) return std::unexpected(logged("Failed to check ingredient existence: ", ingredient.error()));
        if (!*ingredient) return std::unexpected(common::Error::invalid("Ingredient not found"));
        // A line of a variant: never a variant of another business, or of
        // another item. An id that names no variant is kept as sent.
        if (request.variant_id && !request.variant_id->empty()) {
            auto owner = catalogue::variant_owner(conn->get(), *request.variant_id, caller.business_id, item_id);
            if (!owner) return std::unexpected(logged("Failed to check variant existence: ", owner.error()));
            if (*owner == common::Owner::other) return std::unexpected(common::Error::invalid("Variant not found"));
        }
    }
    // The default fills in for an absent value alone; a 0 that was sent stays 0.
    const double yield = request.yield_percentage.value_or(100.0);
    // These four values identify a line; quantity, unit and yield are what an upsert may change.
    // The same key serves the update, the insert and the lookup of the id, so all three mean the
    // same line.
    const store::LineKey key{caller.business_id, item_id, request.variant_id, request.ingredient_id};
    std::string id;
    {
        // An immediate transaction takes SQLite's write lock at its start, so no other writer can
        // add the same line between the update that finds nothing and the insert.
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        auto updated = store::update_line(tx->conn(), key, request.quantity, request.unit, yield);
        if (!updated) return std::unexpected(logged("Failed to update existing ingredient: ", updated.error()));
        // No row updated means that the line does not exist yet. Sending quantity 200 and then 250
        // for the same key inserts once and updates once, leaving one line with 250.
        if (*updated == 0) {
            log::info(kRecipesServiceTarget, "Inserting new ingredient: item_id={}, ingredient_id={}, business_id={}",
                      log::untrusted(item_id), log::untrusted(request.ingredient_id), caller.business_id);
            if (auto r = store::insert_line(tx->conn(), base::new_uuid_v4(), key, request.quantity, request.unit,
                                            yield);
                !r)
                return std::unexpected(logged("Failed to insert ingredient: ", r.error()));
        }
        // The id is looked up by key because an update keeps the line's existing id; the new UUID
        // applies to an insert alone. The sync record and the final read both need the id that is
        // really stored.
        auto stored = store::line_id(tx->conn(), key);
        if (!stored) return std::unexpected(common::Error::database(stored.error()));
        id = std::move(*stored);
        if (auto r = outbox::record_sync_operation(tx->conn(), kEntity, id, outbox::Op::kUpsert); !r)
            return std::unexpected(logged("Failed to record sync operation: ", r.error()));
        if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    }
    // Reads the line again so that the reply carries the ingredient's joined name, unit and price,
    // which the request does not contain.
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto line = store::line(conn->get(), id);
    if (!line) return std::unexpected(common::Error::database(line.error()));
    // The transaction is over by now, so another request may have deleted the line in between;
    // that is reported as a missing row.
    if (!*line) return std::unexpected(common::Error::database(db::DbError::row_not_found()));
    return std::move(**line);
}

std::expected<void, common::Error> delete_item_ingredient(runtime::AppState& state, const access::Claims& caller,
                                                          std::string_view line_id) {
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(common::Error::database(tx.error()));
    // The business is part of the condition, so the id of another business's line deletes nothing
    // and ends as not found.
    auto deleted = store::delete_line(tx->conn(), line_id, caller.business_id);
    if (!deleted) return std::unexpected(common::Error::database(deleted.error()));
    // A line the business does not have is not "deleted": nothing is queued.
    if (*deleted == 0) return std::unexpected(common::Error::not_found());
    // Recorded before the commit, so a failure here returns without committing and the line stays.
    if (auto r = outbox::record_sync_operation(tx->conn(), kEntity, line_id, outbox::Op::kDelete); !r)
        return std::unexpected(common::Error::database(r.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    return {};
}

}  // namespace plivon::recipes
