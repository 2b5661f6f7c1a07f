/*
 * Applies the catalogue's rules between the routes and the store: it checks input, keeps ids to
 * the caller's business, and reads or writes rows. A row change runs its store call, outbox entry
 * and any read-back in one transaction, so that the change and its entry stand or fall together,
 * while plain reads use a pooled connection. Creating, updating or deleting an item then publishes
 * a live event, after the commit. Variants and add-ons share the ItemOptions template, which finds
 * its price rules through overloads on the body type. Item lists gain stock and options in
 * separate steps once the rows are read.
 */
#include "areas/catalogue/service.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "access/claims.hpp"
#include "access/outlet_guards.hpp"
#include "areas/availability/service.hpp"
#include "areas/catalogue/listing.hpp"
#include "areas/catalogue/records.hpp"
#include "areas/catalogue/store.hpp"
#include "areas/common/error.hpp"
#include "areas/common/outlet_refusal.hpp"
#include "areas/common/owner.hpp"
#include "areas/printers/service.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/same_named.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"  // IWYU pragma: keep (members used through AppState::pool)
#include "db/transaction.hpp"
#include "outbox/entities.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "runtime/live_events.hpp"

namespace plivon::catalogue {
namespace {

constexpr std::string_view kCatalogueServiceTarget = log::target::kItems;

using common::Error;

// Rewraps a store failure for a function whose own Result holds another type; T is deduced and
// then dropped. Call it only once r is known to hold no value, since error() on a successful
// expected is undefined behaviour.
template <typename T>
std::unexpected<Error> fail(const std::expected<T, db::DbError>& r) {
    return std::unexpected(Error::database(r.error()));
}

// One transaction (or one pooled connection for reads), database errors as failures.
template <typename F>
auto in_transaction(runtime::AppState& s, F&& f) {
    // Error::database goes along as the converter, so that a failure of the pool or of the
    // transaction itself comes back as the same Error type that the callback returns.
    return db::run_in_transaction(*s.pool, Error::database, f);
}
template <typename F>
auto with_connection(runtime::AppState& s, F&& f) {
    return db::run_on_connection(*s.pool, Error::database, f);
}

// Records that a row has to be sent on. Pass the connection of the open transaction, not another
// one: only then is the entry committed together with the row change it describes. The id is the
// row's own, or the joined id for an outlet override.
Result<void> queue(db::Connection& conn, outbox::EntityType type, std::string_view id, std::string_view operation) {
    auto r = outbox::record_sync_operation(conn, type, id, operation);
    if (!r) return std::unexpected(Error::database(r.error()));
    return {};
}

// Call this only after the commit. A listener that reloads as soon as it hears the event could
// otherwise still read the old rows, and no second event would correct it.
void announce_items_changed(runtime::AppState& state, const access::Claims& caller) {
    state.publish(runtime::LiveEvent::entities_changed(caller.business_id));
}

// The outlet of the caller's token; an empty claim counts as none.
std::optional<std::string> caller_outlet(const access::Claims& caller) {
    if (caller.outlet_id && !caller.outlet_id->empty()) return caller.outlet_id;
    return std::nullopt;
}

// A category named by a request must be one of the caller's business.
Result<void> check_category(db::Connection& conn, const std::optional<std::string>& category_id,
                            std::string_view business_id) {
    // An absent category and an empty one both pass without a query, so a request may leave the
    // category out.
    if (!category_id || category_id->empty()) return {};
    auto exists = store::category_exists(conn, *category_id, business_id);
    if (!exists) return fail(exists);
    // The lookup is limited to the business, so another business's category gets the same answer
    // as an id that does not exist.
    if (!*exists) return std::unexpected(Error::not_found("Category not found"));
    return {};
}

// Prices are never below zero: money off goes through a discount, and money
// given back through a credit note. Absent prices pass.
Result<void> check_price(std::optional<double> price, std::string_view text) {
    // Zero passes and -0.01 is refused. Because the test asks for >= 0 rather than rejecting < 0,
    // a NaN is refused too: every ordered comparison with it is false.
    if (!price || *price >= 0) return {};
    return std::unexpected(Error::invalid(text));
}

constexpr std::string_view kNegativeBasePrice = "Base price cannot be negative";
constexpr std::string_view kNegativeVariantPrice = "Variant price cannot be negative";

// The printer group a category sends its tickets to must not be another
// business's. The empty text names none; an id that names no group is kept
// as sent (the group may reach this server later).
Result<void> check_printer_group(db::Connection& conn, const std::optional<std::string>& group_id,
                                 std::string_view business_id) {
    // The early return covers updates that leave the printer group alone as well as those that
    // send the empty text; neither needs an ownership lookup.
    if (!group_id || group_id->empty()) return {};
    auto owner = printers::printer_group_owner(conn, *group_id, business_id);
    if (!owner) return fail(owner);
    if (*owner == common::Owner::other) return std::unexpected(Error::not_found("Printer group not found"));
    return {};
}

}  // namespace

// The stored fields by name; `allow_oversell` converts NULL, 0 and any other
// value into absent, false and true.
Item item_from_row(ItemRow row) {
    Item item;
    // The order matters. The flag is read before the row is moved from, and it is assigned after
    // the same-named fields have been moved, so that this converted value is the one that stays. A
    // stored 2 gives true, just as 1 does.
    std::optional<bool> oversell;
    if (row.allow_oversell) oversell = *row.allow_oversell != 0;
    base::move_same_named(item, std::move(row));
    item.allow_oversell = oversell;
    return item;
}

// Pads to at least six digits and never cuts: 42 gives "P000042" and 1234567 gives "P1234567".
// Longer numbers therefore make longer barcodes.
std::string barcode_text(std::int64_t number) { return fmt::format("P{:06}", number); }

// Writes the date and time to the second, then the fraction with none, three, six or nine digits,
// whichever is the shortest that loses nothing. Half a second gives ".500", 250 microseconds give
// ".000250", and a whole second gets no point at all.
std::string item_update_time(base::SystemTime t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    std::string out = base::format_sqlite_datetime(secs);
    std::int64_t frac = ns % 1'000'000'000;
    // The remainder of a negative number is negative in C++. A quarter second before the epoch
    // leaves -250000000, which becomes 750000000; that fits secs, which was rounded down to the
    // second before, so the two parts still add up.
    if (frac < 0) frac += 1'000'000'000;
    if (frac == 0) return out;
    // The coarsest unit is tried first. With the tests in another order, a whole number of
    // milliseconds would also pass the microsecond test and be written with six digits.
    if (frac % 1'000'000 == 0) return out + fmt::format(".{:03}", frac / 1'000'000);
    if (frac % 1'000 == 0) return out + fmt::format(".{:06}", frac / 1'000);
    return out + fmt::format(".{:09}", frac);
}

// --- categories ----------------------------------------------------------------

Result<std::vector<Category>> list_categories(runtime::AppState& state, const access::Claims& caller) {
    return with_connection(state, [&](db::Connection& conn) -> Result<std::vector<Category>> {
        auto rows = store::list_categories(conn, caller.business_id);
        if (!rows) return fail(rows);
        return std::move(*rows);
    });
}

Result<Category> get_category(runtime::AppState& state, const access::Claims& caller, std::string_view id) {
    return with_connection(state, [&](db::Connection& conn) -> Result<Category> {
        auto row = store::find_category(conn, id, caller.business_id, true);
        if (!row) return fail(row);
        if (!*row) return std::unexpected(Error::not_found("Category not found"));
        return std::move(**row);
    });
}

Result<Category> create_category(runtime::AppState& state, const access::Claims& caller,
                                 const CreateCategoryRequest& body) {
    return in_transaction(state, [&](db::Connection& conn) -> Result<Category> {
        if (auto r = check_printer_group(conn, body.printer_group_id, caller.business_id); !r)
            return std::unexpected(r.error());
        const std::string id = base::new_uuid_v4();
        // A position sent by the caller is used as it is, up to the cap below. Without one, the
        // category goes to the end: if the highest order so far is 4 it gets 5, and the first
        // category of a business gets 0.
        std::int64_t order = 0;
        if (body.display_order) {
            order = *body.display_order;
        } else if (auto max = store::max_category_order(conn, caller.business_id); max && *max) {
            order = **max + 1;
        }
        // The next position must still read back as a 32-bit order.
        if (order > std::numeric_limits<std::int32_t>::max()) order = std::numeric_limits<std::int32_t>::max();
        if (auto r = store::insert_category(conn, id, caller.business_id, body, order); !r) return fail(r);
        if (auto r = queue(conn, outbox::Entity::kCategory, id, outbox::Op::kUpsert); !r)
            return std::unexpected(r.error());
        // The row is read back so that the caller sees what was stored rather than what was sent.
        // It was inserted a moment ago on this connection, so its absence counts as a database
        // error and not as a missing category.
        auto row = store::find_category(conn, id, caller.business_id, false);
        if (!row) return fail(row);
        if (!*row) return std::unexpected(Error::database(db::DbError::row_not_found()));
        return std::move(**row);
    });
}

Result<Category> update_category(runtime::AppState& state, const access::Claims& caller, std::string_view id,
                                 const UpdateCategoryRequest& body) {
    return in_transaction(state, [&](db::Connection& conn) -> Result<Category> {
        // This read settles whether the business has the category before the printer group is
        // checked or anything is written. Nothing else in it is used; the reply comes from the
        // second read, after the update.
        auto before = store::find_category(conn, id, caller.business_id, false);
        if (!before) return fail(before);
        if (!*before) return std::unexpected(Error::not_found("Category not found"));
        if (auto r = check_printer_group(conn, body.printer_group_id, caller.business_id); !r)
            return std::unexpected(r.error());
        if (auto r = store::update_category(conn, id, caller.business_id, body); !r) return fail(r);
        if (auto r = queue(conn, outbox::Entity::kCategory, id, outbox::Op::kUpsert); !r)
            return std::unexpected(r.error());
        auto row = store::find_category(conn, id, caller.business_id, false);
        if (!row) return fail(row);
        if (!*row) return std::unexpected(Error::database(db::DbError::row_not_found()));
        return std::move(**row);
    });
}

Result<void> delete_category(runtime::AppState& state, const access::Claims& caller, std::string_view id) {
    return in_transaction(state, [&](db::Connection& conn) -> Result<void> {
        auto changed = store::soft_delete_category(conn, id, caller.business_id);
        if (!changed) return fail(changed);
        if (*changed == 0) return std::unexpected(Error::not_found("Category not found"));
        // Queued as an upsert because a soft delete keeps the row: what has to be sent is its
        // changed state. Options and modifiers, whose rows are removed, queue a delete instead.
        return queue(conn, outbox::Entity::kCategory, id, outbox::Op::kUpsert);
    });
}

Result<void> reorder_categories(runtime::AppState& state, const access::Claims& caller, const ReorderRequest& body) {
    return in_transaction(state, [&](db::Connection& conn) -> Result<void> {
        // Positions count from 0 in the order sent, and an unknown id uses one up: for a, unknown,
        // c the stored orders are 0 for a and 2 for c. An id sent twice ends up at its later
        // position. Categories left out of the list are not touched, and one failure ends the
        // whole reorder.
        std::int64_t position = 0;
        for (const std::string& id : body.ids) {
            auto changed = store::set_category_order(conn, id, caller.business_id, position++);
            if (!changed) return fail(changed);
            // An id of no category of the business keeps its position but is
            // not queued: there is nothing of it to send.
            if (*changed == 0) continue;
            if (auto r = queue(conn, outbox::Entity::kCategory, id, outbox::Op::kUpsert); !r) return r;
        }
        return {};
    });
}

// --- items ---------------------------------------------------------------------

Result<Item> create_item(runtime::AppState& state, const access::Claims& caller, const CreateItemRequest& body) {
    log::info(kCatalogueServiceTarget, "Creating item: {} (category: {}, business: {})", body.name,
              body.category_id ? "Some(" + base::debug_quoted(*body.category_id) + ")" : std::string("None"),
              base::debug_quoted(caller.business_id));
    // A bad price is refused before a transaction is opened, so it costs no database work.
    if (auto r = check_price(body.base_price, kNegativeBasePrice); !r) return std::unexpected(r.error());
    // This transaction is driven by hand instead of through in_transaction, which lets each
    // failing step write its own log line. Nothing is kept until the commit near the end, and
    // every return before it leaves the transaction uncommitted. A new step that writes must
    // therefore come before the commit.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) {
        log::error(kCatalogueServiceTarget, "Failed to begin transaction: {}", tx.error().text());
        return std::unexpected(Error::database(tx.error()));
    }
    if (auto r = check_category(tx->conn(), body.category_id, caller.business_id); !r)
        return std::unexpected(r.error());
    const std::string id = base::new_uuid_v4();
    log::info(kCatalogueServiceTarget, "Generated item ID: {}", id);
    if (auto r = store::insert_item(tx->conn(), id, caller.business_id, body); !r) {
        log::error(kCatalogueServiceTarget, "Failed to insert item: {}", r.error().text());
        return fail(r);
    }
    log::info(kCatalogueServiceTarget, "Item inserted into items table");
    if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kItem, id, outbox::Op::kUpsert); !r) {
        log::error(kCatalogueServiceTarget, "Failed to record sync operation: {}", r.error().text());
        return fail(r);
    }
    log::info(kCatalogueServiceTarget, "Sync operation recorded for item {}", id);
    auto row = store::find_item(tx->conn(), id, caller.business_id, false);
    // Two cases meet here: the read failed, or it worked but found no row. The text must be chosen
    // by testing row first, because row.error() may only be read in the first case. Since the
    // commit is still to come, the insert is given up as well.
    if (!row || !*row) {
        const std::string text = row ? db::DbError::row_not_found().text() : row.error().text();
        log::error(kCatalogueServiceTarget, "Failed to fetch created item: {}", text);
        return std::unexpected(Error::internal(text));
    }
    if (auto c = tx->commit(); !c) {
        log::error(kCatalogueServiceTarget, "❌ Failed to commit transaction: {}", c.error().text());
        return fail(c);
    }
    log::info(kCatalogueServiceTarget, "✅ Transaction committed for item {}", id);
    // The log still needs the item's name, so the row may be moved from only afterwards, in the
    // return.
    log::info(kCatalogueServiceTarget, "Item created successfully: {} ({})", (*row)->name, id);
    announce_items_changed(state, caller);
    return item_from_row(std::move(**row));
}

Result<Item> update_item(runtime::AppState& state, const access::Claims& caller, std::string_view id,
                         const UpdateItemRequest& body, bool allow_oversell_null) {
    if (auto r = check_price(body.base_price, kNegativeBasePrice); !r) return std::unexpected(r.error());
    // The stamp is made once, from the clock in the state, and handed to the store as finished
    // text.
    const std::string updated_at = item_update_time(state.clock.now());
    auto result = in_transaction(state, [&](db::Connection& conn) -> Result<Item> {
        if (auto r = check_category(conn, body.category_id, caller.business_id); !r) return std::unexpected(r.error());
        // A lower price must leave every variant's own price (the item's
        // price with its modifier) at zero or above, as a new variant must.
        if (body.base_price) {
            // Checking the lowest modifier is enough, because every other variant's price lies at
            // or above that one. With modifiers of -2.00 and 1.50, a new base price of 1.00 gives
            // -1.00 and is refused, while 2.00 gives 0 and passes. An item without a lowest
            // modifier has nothing to compare.
            auto lowest = store::lowest_variant_modifier(conn, id, caller.business_id);
            if (!lowest) return fail(lowest);
            if (*lowest) {
                if (auto r = check_price(*body.base_price + **lowest, kNegativeVariantPrice); !r)
                    return std::unexpected(r.error());
            }
        }
        auto changed = store::update_item(conn, id, caller.business_id, body, allow_oversell_null, updated_at);
        if (!changed) return fail(changed);
        // No changed row means that the business has no such item to update. The check comes
        // before the outbox entry, so that nothing is queued for an item that was not written.
        if (*changed == 0) return std::unexpected(Error::not_found("Item not found"));
        if (auto r = queue(conn, outbox::Entity::kItem, id, outbox::Op::kUpsert); !r) return std::unexpected(r.error());
        auto row = store::find_item(conn, id, caller.business_id, false);
        if (!row) return fail(row);
        if (!*row) return std::unexpected(Error::database(db::DbError::row_not_found()));
        return item_from_row(std::move(**row));
    });
    // The transaction has ended by this point, so a value here means that the change is committed.
    // A refused or failed update publishes nothing.
    if (result) announce_items_changed(state, caller);
    return result;
}

Result<void> delete_item(runtime::AppState& state, const access::Claims& caller, std::string_view id) {
    auto result = in_transaction(state, [&](db::Connection& conn) -> Result<void> {
        auto changed = store::soft_delete_item(conn, id, caller.business_id);
        if (!changed) return fail(changed);
        if (*changed == 0) return std::unexpected(Error::not_found("Item not found"));
        // Sent as an upsert, since the soft-deleted row still exists and carries the change.
        return queue(conn, outbox::Entity::kItem, id, outbox::Op::kUpsert);
    });
    if (result) announce_items_changed(state, caller);
    return result;
}

// Fills the variants and add-ons of the items (both always present).
void attach_options(db::Connection& conn, std::vector<Item>& items) {
    std::vector<std::string> ids;
    ids.reserve(items.size());
    // Maps each item's id to its position, so that options of many items, read in one go per kind,
    // find their item without a search through the list. Positions stay valid because the vector
    // is not resized here.
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < items.size(); ++i) {
        ids.push_back(items[i].id);
        index.emplace(items[i].id, i);
        // An optional list is made present but empty for every item before any read. Without this
        // the push_back calls below would go through an empty optional.
        items[i].variants.emplace();
        items[i].addons.emplace();
    }
    // A failed read leaves the lists empty.
    if (auto variants = store::options_of_items<ItemVariant>(conn, store::kVariants, ids)) {
        for (auto& v : *variants) {
            // An option whose item is not in the list is dropped. The lookup by item_id has to
            // come before the move, which empties v.
            if (auto it = index.find(v.item_id); it != index.end()) items[it->second].variants->push_back(std::move(v));
        }
    }
    if (auto addons = store::options_of_items<ItemAddon>(conn, store::kAddons, ids)) {
        for (auto& a : *addons) {
            if (auto it = index.find(a.item_id); it != index.end()) items[it->second].addons->push_back(std::move(a));
        }
    }
}

void apply_stock(Item& item, const availability::ItemAvailability& a) {
    item.in_stock = a.in_stock;
    // Both flags are given the same answer, so a reader of either one sees the same stock state.
    item.in_stock_today = a.in_stock;
    item.stock_reason = a.reason;
    item.quantity = a.quantity;
    // A held amount of zero is not written: the field keeps what it had, so an item with nothing
    // held need not show it.
    if (a.held != 0.0) item.held = a.held;
    item.available = a.available;
}

Result<Item> get_item(runtime::AppState& state, const access::Claims& caller, std::string_view id) {
    return with_connection(state, [&](db::Connection& conn) -> Result<Item> {
        // The caller's outlet goes into the lookup, so that the row can be read as it applies
        // there; a token without an outlet passes none.
        auto row = store::find_item_at_outlet(conn, id, caller.business_id, caller_outlet(caller));
        if (!row) return fail(row);
        if (!*row) return std::unexpected(Error::not_found("Item not found"));
        // The single item is put into a vector so that attach_options, which works on lists, can
        // serve both this call and list_items. It is moved out again at the end.
        std::vector<Item> items{item_from_row(std::move(**row))};
        attach_options(conn, items);
        return std::move(items.front());
    });
}

Result<ItemList> list_items(runtime::AppState& state, const access::Claims& caller, const ItemListParams& params) {
    return with_connection(state, [&](db::Connection& conn) -> Result<ItemList> {
        ItemList list;
        std::optional<store::Paging> paging;
        // Either parameter switches paging on, and the other gets its default: ?limit=50 means
        // page 1, and ?page=2 means 20 items a page. With neither, paging stays empty and
        // list.paged keeps its default.
        if (params.page || params.limit) {
            list.paged = true;
            list.limit = params.limit.value_or(20);
            list.page = params.page.value_or(1);
            // Page 0 is read as page 1, so that the offset does not become negative for it.
            // list.page itself keeps the 0 that was asked for.
            const std::int64_t page = list.page == 0 ? 1 : list.page;
            // The offset counts the items on the pages before: page 3 with limit 50 skips 100. The
            // limit is widened first, so that the product is worked out in 64 bits.
            paging = store::Paging{list.limit, static_cast<std::int64_t>(list.limit) * (page - 1)};
        }
        const auto outlet = caller_outlet(caller);
        auto page = store::list_items(conn, caller.business_id, outlet, params, paging);
        if (!page) return fail(page);
        list.total = page->total;
        list.items.reserve(page->rows.size());
        for (ItemRow& row : page->rows) list.items.push_back(item_from_row(std::move(row)));

        // One reading of the clock serves both the business date and the stock lookup. Two
        // readings could fall on either side of a change of date and contradict each other.
        const auto now = state.clock.now();
        const std::string business_date = availability::outlet_business_date_or_default(conn, caller.business_id,
                                                                                        outlet, now);
        auto stock = availability::menu_availability(conn, outlet, caller.business_id, business_date, now);
        // A failed stock lookup is logged but does not fail the list; the items keep the stock
        // fields they got from their rows, and the menu can still be shown.
        if (!stock) {
            log::error(kCatalogueServiceTarget, "availability lookup failed; listing items as sellable: {}",
                       stock.error().text());
        } else {
            for (Item& item : list.items) {
                auto it = stock->find(item.id);
                // An item that the stock result does not mention is left as it came from its row,
                // in the same way as after a failed lookup.
                if (it == stock->end()) continue;
                apply_stock(item, it->second);
            }
        }
        // Comes last and covers the whole list at once, so there is one store call for variants
        // and one for add-ons, however many items there are.
        attach_options(conn, list.items);
        return list;
    });
}

Result<BarcodeResponse> generate_barcode(runtime::AppState& state, const access::Claims& caller) {
    // The number is taken inside a transaction rather than on a plain read connection. It is only
    // formatted and returned: no item is given the barcode here, so the caller has to send it with
    // a later create or update.
    return in_transaction(state, [&](db::Connection& conn) -> Result<BarcodeResponse> {
        auto number = store::next_barcode_number(conn, caller.business_id);
        if (!number) return fail(number);
        return BarcodeResponse{barcode_text(*number)};
    });
}

// --- variants and add-ons ------------------------------------------------------

namespace {

// Fills in what a body leaves out: active becomes true and is_default false. Updates pass through
// here too, so a left-out field is handed to the store as its default and not as "unchanged". The
// price comes in separately because the two body types name it differently.
template <typename Body>
store::OptionValues option_values(const Body& body, double price) {
    return {body.name, price, body.active.value_or(true), body.is_default.value_or(false)};
}

// Gives the variant's modifier, not its final price; an absent one counts as 0, which leaves the
// item's price as it is.
double variant_price(const CreateVariantRequest& b) { return b.price_modifier.value_or(0.0); }
double addon_price(const CreateAddonRequest& b) { return b.price.value_or(0.0); }

// An add-on's price is a price; a variant's modifier may take money off the
// item's price (a smaller size), so it may be below zero.
Result<void> check_option(const CreateVariantRequest&) { return {}; }
Result<void> check_option(const CreateAddonRequest& b) {
    return check_price(b.price, "Add-on price cannot be negative");
}

// ... but never more than the item costs: the variant's own price, the item's
// price with the modifier, is a price like any other. Only a modifier below
// zero can take it there.
bool may_take_below_zero(const CreateVariantRequest& b) { return b.price_modifier && *b.price_modifier < 0; }
bool may_take_below_zero(const CreateAddonRequest&) { return false; }

// Call this only when may_take_below_zero(b) is true, because the modifier is dereferenced without
// a test. For an item at 5.00, a modifier of -5.00 gives 0 and passes, while -7.00 gives -2.00 and
// is refused.
Result<void> check_option_price(db::Connection& conn, const CreateVariantRequest& b, std::string_view item_id,
                                std::string_view business_id) {
    auto item = store::find_item(conn, item_id, business_id, false);
    if (!item) return fail(item);
    // Without an item there is no price to compare, so the check passes. Whether a missing item is
    // an error is for the calling method to decide; create has already refused that case.
    if (!*item) return {};
    return check_price((*item)->base_price + *b.price_modifier, kNegativeVariantPrice);
}
// Add-ons never need this check, but the templates name it for both body types, so the overload
// must exist for them to compile.
Result<void> check_option_price(db::Connection&, const CreateAddonRequest&, std::string_view, std::string_view) {
    return {};
}

}  // namespace

// Each object binds the shared methods to one kind of option: the outbox entity its changes are
// queued under, the table it lives in, and the function that takes its price from a body. The
// three must belong together, or changes would be queued as the wrong kind.
const ItemOptions<ItemVariant, CreateVariantRequest> item_variants{outbox::Entity::kItemVariant, &store::kVariants,
                                                                   variant_price};
const ItemOptions<ItemAddon, CreateAddonRequest> item_addons{outbox::Entity::kItemAddon, &store::kAddons, addon_price};

template <typename Row, typename Body>
Result<std::vector<Row>> ItemOptions<Row, Body>::list(runtime::AppState& state, const access::Claims& caller,
                                                      std::string_view item_id) const {
    return with_connection(state, [&](db::Connection& conn) -> Result<std::vector<Row>> {
        auto rows = store::list_options<Row>(conn, *table, item_id, caller.business_id);
        if (!rows) return std::vector<Row>{};  // a failed read lists nothing
        return std::move(*rows);
    });
}

template <typename Row, typename Body>
Result<Row> ItemOptions<Row, Body>::get(runtime::AppState& state, const access::Claims& caller,
                                        std::string_view id) const {
    return with_connection(state, [&](db::Connection& conn) -> Result<Row> {
        auto row = store::find_option<Row>(conn, *table, id, caller.business_id);
        // A failed read and a missing row give the same answer here, unlike in read_option, where
        // a failed read is reported as a database error.
        if (!row || !*row) return std::unexpected(Error::not_found({}));
        return std::move(**row);
    });
}

namespace {

// The read-back shared by create, update and set_default. It runs after a write in the same
// transaction, so the row should be there; if it is not, that counts as a database error rather
// than as a wrong id.
template <typename Row>
Result<Row> read_option(db::Connection& conn, const store::OptionTable& table, const access::Claims& caller,
                        std::string_view id) {
    auto row = store::find_option<Row>(conn, table, id, caller.business_id);
    if (!row) return fail(row);
    if (!*row) return std::unexpected(Error::database(db::DbError::row_not_found()));
    return std::move(**row);
}

}  // namespace

template <typename Row, typename Body>
Result<Row> ItemOptions<Row, Body>::create(runtime::AppState& state, const access::Claims& caller,
                                           std::string_view item_id, const Body& body) const {
    // The rule that needs only the body is checked before the transaction; the one that needs the
    // item's price has to wait until a connection is open.
    if (auto r = check_option(body); !r) return std::unexpected(r.error());
    return in_transaction(state, [&](db::Connection& conn) -> Result<Row> {
        // The item must be found in the caller's business before an option is attached to it. This
        // is also what stops an option from being created under another business's item.
        auto item = store::find_item(conn, item_id, caller.business_id, false);
        if (!item) return fail(item);
        if (!*item) return std::unexpected(Error::not_found({}));
        if (may_take_below_zero(body)) {
            if (auto r = check_option_price(conn, body, item_id, caller.business_id); !r)
                return std::unexpected(r.error());
        }
        const std::string id = base::new_uuid_v4();
        auto inserted = store::insert_option(conn, *table, id, caller.business_id, item_id,
                                             option_values(body, price_of(body)));
        if (!inserted) return fail(inserted);
        if (auto r = queue(conn, entity, id, outbox::Op::kUpsert); !r) return std::unexpected(r.error());
        return read_option<Row>(conn, *table, caller, id);
    });
}

template <typename Row, typename Body>
Result<Row> ItemOptions<Row, Body>::update(runtime::AppState& state, const access::Claims& caller, std::string_view id,
                                           const Body& body) const {
    if (auto r = check_option(body); !r) return std::unexpected(r.error());
    return in_transaction(state, [&](db::Connection& conn) -> Result<Row> {
        // Only a negative modifier needs the stored row, because the request names the option and
        // not its item; item_id is read from the row to find the price to compare with. Other
        // updates skip this read and learn from the changed count below whether the option exists.
        if (may_take_below_zero(body)) {
            auto row = store::find_option<Row>(conn, *table, id, caller.business_id);
            if (!row) return fail(row);
            if (!*row) return std::unexpected(Error::not_found({}));
            if (auto r = check_option_price(conn, body, (*row)->item_id, caller.business_id); !r)
                return std::unexpected(r.error());
        }
        auto changed = store::update_option(conn, *table, id, caller.business_id, option_values(body, price_of(body)));
        if (!changed) return fail(changed);
        // For updates that skipped the lookup above, this is the only place where an unknown id is
        // noticed, so it must stay ahead of the outbox entry.
        if (*changed == 0) return std::unexpected(Error::not_found({}));
        if (auto r = queue(conn, entity, id, outbox::Op::kUpsert); !r) return std::unexpected(r.error());
        return read_option<Row>(conn, *table, caller, id);
    });
}

// Clearing one item's defaults to set another item's would leave both wrong,
// so the option must belong to the path's item.
template <typename Row, typename Body>
Result<Row> ItemOptions<Row, Body>::set_default(runtime::AppState& state, const access::Claims& caller,
                                                std::string_view item_id, std::string_view id) const {
    return in_transaction(state, [&](db::Connection& conn) -> Result<Row> {
        auto row = store::find_option<Row>(conn, *table, id, caller.business_id);
        if (!row) return fail(row);
        // The empty case is tested first, since the second test looks inside the row. An option of
        // another item gets the same answer as one that does not exist.
        if (!*row || (*row)->item_id != item_id) return std::unexpected(Error::not_found({}));
        if (auto r = store::make_default_option(conn, *table, item_id, id, caller.business_id); !r) return fail(r);
        if (auto r = queue(conn, entity, id, outbox::Op::kUpsert); !r) return std::unexpected(r.error());
        return read_option<Row>(conn, *table, caller, id);
    });
}

template <typename Row, typename Body>
Result<void> ItemOptions<Row, Body>::remove(runtime::AppState& state, const access::Claims& caller,
                                            std::string_view id) const {
    return in_transaction(state, [&](db::Connection& conn) -> Result<void> {
        auto changed = store::delete_option(conn, *table, id, caller.business_id);
        if (!changed) return fail(changed);
        if (*changed == 0) return std::unexpected(Error::not_found({}));
        // The row is gone after this, so the entry carries only its id with the delete operation,
        // and there is nothing to read back for the caller.
        return queue(conn, entity, id, outbox::Op::kDelete);
    });
}

// The method bodies live in this file, so the code for both kinds has to be produced here for
// other files to link against. These two lines must stay below every method definition, as an
// explicit instantiation covers only the members defined by then. A third kind of option needs its
// own line, plus its own overloads of the check functions.
template struct ItemOptions<ItemVariant, CreateVariantRequest>;
template struct ItemOptions<ItemAddon, CreateAddonRequest>;

// --- whose row an id names -----------------------------------------------------

std::expected<common::Owner, db::DbError> item_owner(db::Connection& conn, std::string_view item_id,
                                                     std::string_view business_id) {
    // Works on the connection it is given and returns the raw database error instead of an Error,
    // so a caller can use it inside its own transaction and choose its own wording.
    return common::owner_from(store::item_in_business(conn, item_id, business_id));
}

// Takes an optional item id as well, which is passed on to the store, so the question can be put
// about a variant under a particular item. With nullopt only the variant and the business count.
std::expected<common::Owner, db::DbError> variant_owner(db::Connection& conn, std::string_view variant_id,
                                                        std::string_view business_id,
                                                        std::optional<std::string_view> item_id) {
    return common::owner_from(store::option_in_business(conn, store::kVariants, variant_id, business_id, item_id));
}

std::expected<common::Owner, db::DbError> addon_owner(db::Connection& conn, std::string_view addon_id,
                                                      std::string_view business_id) {
    // The same store query as for variants, but add-ons are never tied to an item here, hence the
    // fixed nullopt.
    return common::owner_from(store::option_in_business(conn, store::kAddons, addon_id, business_id, std::nullopt));
}

// --- modifiers -----------------------------------------------------------------

Result<std::vector<ItemModifier>> list_modifiers(runtime::AppState& state, const access::Claims& caller) {
    return with_connection(state, [&](db::Connection& conn) -> Result<std::vector<ItemModifier>> {
        auto rows = store::list_modifiers(conn, caller.business_id);
        if (!rows) return std::vector<ItemModifier>{};  // a failed read lists nothing
        return std::move(*rows);
    });
}

Result<ItemModifier> create_modifier(runtime::AppState& state, const access::Claims& caller,
                                     const CreateModifierRequest& body) {
    return in_transaction(state, [&](db::Connection& conn) -> Result<ItemModifier> {
        const std::string id = base::new_uuid_v4();
        if (auto r = store::insert_modifier(conn, id, caller.business_id, body); !r) return fail(r);
        if (auto r = queue(conn, outbox::Entity::kItemModifier, id, outbox::Op::kUpsert); !r)
            return std::unexpected(r.error());
        // No business is named in this read. The id was made a few lines above and inserted under
        // the caller's business, so it can only lead to that new row. The update below is given
        // its id from outside and does name the business.
        auto row = store::find_modifier(conn, id, std::nullopt);
        if (!row) return fail(row);
        if (!*row) return std::unexpected(Error::database(db::DbError::row_not_found()));
        return std::move(**row);
    });
}

Result<ItemModifier> update_modifier(runtime::AppState& state, const access::Claims& caller, std::string_view id,
                                     const CreateModifierRequest& body) {
    return in_transaction(state, [&](db::Connection& conn) -> Result<ItemModifier> {
        auto changed = store::update_modifier(conn, id, caller.business_id, body);
        if (!changed) return fail(changed);
        // The update itself is limited to the caller's business, so another business's modifier
        // changes no row and ends here, before anything is queued.
        if (*changed == 0) return std::unexpected(Error::not_found({}));
        if (auto r = queue(conn, outbox::Entity::kItemModifier, id, outbox::Op::kUpsert); !r)
            return std::unexpected(r.error());
        auto row = store::find_modifier(conn, id, caller.business_id);
        if (!row) return fail(row);
        if (!*row) return std::unexpected(Error::database(db::DbError::row_not_found()));
        return std::move(**row);
    });
}

Result<void> delete_modifier(runtime::AppState& state, const access::Claims& caller, std::string_view id) {
    return in_transaction(state, [&](db::Connection& conn) -> Result<void> {
        auto changed = store::delete_modifier(conn, id, caller.business_id);
        if (!changed) return fail(changed);
        if (*changed == 0) return std::unexpected(Error::not_found({}));
        // Deleted for good rather than marked, so the outbox is told to delete. If queueing fails,
        // the error is returned from inside the transaction.
        return queue(conn, outbox::Entity::kItemModifier, id, outbox::Op::kDelete);
    });
}

// --- per-outlet overrides ------------------------------------------------------

namespace {

// Refuses an item that is deleted or not of the business. The override calls depend on it: the
// store functions that write or delete an override take no business id, so this check must come
// first in the same transaction.
Result<void> check_live_item(db::Connection& conn, std::string_view item_id, std::string_view business_id) {
    auto exists = store::live_item_exists(conn, item_id, business_id);
    if (!exists) return fail(exists);
    if (!*exists) return std::unexpected(Error::not_found("Item not found"));
    return {};
}

// Translates a refusal by the outlet guard into this service's Error. It needs no connection, so
// the override writes call it before opening a transaction.
Result<void> guard_outlet(runtime::AppState& state, std::string_view outlet_id) {
    auto guard = access::ensure_own_outlet_if_given(state, outlet_id);
    if (!guard) return std::unexpected(common::outlet_refusal(guard.error()));
    return {};
}

// An override has no id of its own, so the outbox knows it by its two ids joined with a colon:
// item "a1" at outlet "b2" is "a1:b2". Upsert and delete must build it in the same way, or a
// delete would not name the row that was sent earlier.
std::string override_id(std::string_view item_id, std::string_view outlet_id) {
    return std::string(item_id) + ":" + std::string(outlet_id);
}

}  // namespace

Result<std::vector<ItemOutletOverride>> list_item_outlets(runtime::AppState& state, const access::Claims& caller,
                                                          std::string_view item_id) {
    // The outlet this device is bound to is looked up before a connection is taken, and then
    // handed to the store along with the item and the business.
    const auto bound = access::device_outlet_id(state);
    return with_connection(state, [&](db::Connection& conn) -> Result<std::vector<ItemOutletOverride>> {
        if (auto r = check_live_item(conn, item_id, caller.business_id); !r) return std::unexpected(r.error());
        auto rows = store::list_item_outlets(conn, item_id, caller.business_id, bound);
        if (!rows) return fail(rows);
        return std::move(*rows);
    });
}

Result<void> upsert_item_outlet(runtime::AppState& state, const access::Claims& caller, std::string_view item_id,
                                std::string_view outlet_id, const UpsertOutletOverrideRequest& body) {
    // The checks go from cheap to costly: outlet and price need no connection, while the item and
    // the outlet's business do. The order also decides which refusal a request with several faults
    // receives. Here r can be returned as it is, because the helpers give the same Result<void> as
    // this function.
    if (auto r = guard_outlet(state, outlet_id); !r) return r;
    if (auto r = check_price(body.price_override, "Price override cannot be negative"); !r) return r;
    return in_transaction(state, [&](db::Connection& conn) -> Result<void> {
        if (auto r = check_live_item(conn, item_id, caller.business_id); !r) return r;
        // The outlet must be one of the caller's business.
        auto own = store::outlet_of_business(conn, outlet_id, caller.business_id);
        if (!own) return fail(own);
        if (!*own) return std::unexpected(Error::not_found("Outlet not found"));
        // An upsert, so a second request for the same item and outlet replaces the first override
        // instead of failing as a duplicate.
        if (auto r = store::upsert_item_outlet(conn, item_id, outlet_id, body); !r) return fail(r);
        return queue(conn, outbox::Entity::kItemOutlet, override_id(item_id, outlet_id), outbox::Op::kUpsert);
    });
}

Result<void> delete_item_outlet(runtime::AppState& state, const access::Claims& caller, std::string_view item_id,
                                std::string_view outlet_id) {
    if (auto r = guard_outlet(state, outlet_id); !r) return r;
    return in_transaction(state, [&](db::Connection& conn) -> Result<void> {
        // Ties the delete to the caller's business through the item. It also means that the
        // overrides of a deleted item cannot be removed through this call.
        if (auto r = check_live_item(conn, item_id, caller.business_id); !r) return r;
        auto changed = store::delete_item_outlet(conn, item_id, outlet_id);
        if (!changed) return fail(changed);
        // The item exists but has no override at this outlet. A repeated delete ends here as well,
        // so a second outbox entry is not written.
        if (*changed == 0) return std::unexpected(Error::not_found("Not found"));
        return queue(conn, outbox::Entity::kItemOutlet, override_id(item_id, outlet_id), outbox::Op::kDelete);
    });
}

}  // namespace plivon::catalogue
