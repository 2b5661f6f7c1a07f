/*
 * Writes a bulk menu import in one transaction. import_data checks the outlet and the row limit
 * first, then has an Importer work through categories, items, variants, add-ons and tables in that
 * order, because each pass looks up ids that an earlier one stored by name. A problem with a
 * single row usually becomes a text in the result and the import goes on, while a returned
 * database error ends it before the commit. Outbox rows are recorded on the same connection as the
 * data they describe. The live event goes out only after the commit.
 */
#include "areas/menu_import/service.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "access/claims.hpp"
#include "access/outlet_guards.hpp"
#include "areas/catalogue/service.hpp"
#include "areas/common/error.hpp"
#include "areas/common/outlet_refusal.hpp"
#include "areas/menu_import/records.hpp"
#include "areas/menu_import/store.hpp"
#include "areas/tables/service.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "outbox/entities.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "runtime/live_events.hpp"

namespace plivon::menu_import {
namespace {

// The figures of an imported item as the catalogue stores them.
catalogue::ImportedItem imported(const ImportItem& item) {
    // Filled by position, so the order here must follow the members of ImportedItem. The barcode
    // is passed separately because it is trimmed and checked first.
    return {item.name,     item.description,  item.base_price,   item.mrp,
            item.tax_rate, item.tax_category, item.tax_inclusive};
}

constexpr std::string_view kMenuImportServiceTarget = log::target::kImport;
// Large imports report their progress every this many rows.
constexpr std::size_t kProgressEvery = 1000;

using Aborted = std::expected<void, db::DbError>;
using NameMap = std::unordered_map<std::string, std::string>;

// Carries the state of one import: the counts and the name maps shared between passes. It keeps a
// reference to the connection, so it must not outlive the transaction that owns it. Passes that
// return Aborted can end the whole import; the void ones only report rows.
class Importer {
public:
    Importer(db::Connection& conn, std::string_view business_id, bool update_mode, std::size_t total_rows)
        : conn_(conn), business_id_(business_id), update_(update_mode), total_(total_rows) {}

    // Handed out as a reference so that import_data can move the result out after the commit.
    ImportResult& result() { return result_; }

    Aborted categories(const std::vector<ImportCategory>& rows) {
        for (const ImportCategory& c : rows) {
            // An error here skips all remaining rows and passes; a row that was merely refused
            // returns success.
            if (auto ok = category(c); !ok) return ok;
            progress();
        }
        return {};
    }

    Aborted items(const std::vector<ImportItem>& rows) {
        // Stored barcodes are read once; an unreadable list compares nothing.
        if (auto stored = store::live_barcodes(conn_, business_id_)) {
            // Maps each barcode to its item's name. Should two stored rows share a barcode, the
            // one read last is kept.
            for (auto& row : *stored) existing_barcodes_[std::move(row.barcode)] = std::move(row.name);
        }
        for (const ImportItem& item : rows) {
            // this-> is needed because the loop variable hides the method of the same name.
            if (auto ok = this->item(item); !ok) return ok;
            progress();
        }
        return {};
    }

    void variants(const std::vector<ImportVariant>& rows) {
        for (const ImportVariant& v : rows) {
            child(v.item_name, v.name, v.price_modifier, Child::variant);
            progress();
        }
    }

    void addons(const std::vector<ImportAddon>& rows) {
        for (const ImportAddon& a : rows) {
            child(a.item_name, a.name, a.price, Child::addon);
            progress();
        }
    }

    void tables(const std::vector<ImportTable>& rows, const std::optional<std::string>& outlet) {
        if (!outlet) {
            // One text stands for all the tables, and none is added when the request had no
            // tables.
            if (!rows.empty())
                result_.errors.emplace_back(
                    "tables skipped: outlet could not be determined (select a specific outlet and retry)");
            return;
        }
        for (const ImportTable& t : rows) {
            table(t, *outlet);
            progress();
        }
    }

private:
    enum class Child { variant, addon };

    // Called once per row handled, whether it was written, skipped or refused. With 2500 rows it
    // logs at 1000 and 2000; with fewer than 1000 it stays silent.
    void progress() {
        ++done_;
        if (total_ >= kProgressEvery && done_ % kProgressEvery == 0)
            log::info(kMenuImportServiceTarget, "Import progress: {} of {} rows", done_, total_);
    }

    // Looks the name up, inserts when it is absent, then looks it up again to learn which id
    // really holds the name. Only a failed first lookup or a failed outbox record aborts the
    // import.
    Aborted category(const ImportCategory& c) {
        auto found = store::category_id(conn_, business_id_, c.name);
        if (!found) return std::unexpected(std::move(found.error()));
        if (*found) {
            ++result_.categories_skipped;
            // A skipped category is still remembered, so that items naming it find its id.
            categories_[c.name] = std::move(**found);
            return {};
        }
        const std::string id = base::new_uuid_v4();
        std::int64_t order = c.display_order;
        if (order < 0) {
            auto max = store::max_display_order(conn_, business_id_);
            // With a highest stored order of 4 the new category gets 5. Without any category, or
            // when the read fails, it gets 0.
            order = (max && *max) ? **max + 1 : 0;
        }
        // A failed insert is noted but does not return yet: the lookup below decides what became
        // of the row.
        if (auto inserted = catalogue::import_category(conn_, id, business_id_, c.name, order); !inserted)
            result_.errors.push_back(fmt::format("category {}: {}", c.name, inserted.error().text()));
        auto again = store::category_id(conn_, business_id_, c.name);
        // No row holds the name, so nothing is counted or remembered, and items naming this
        // category are imported without one.
        if (!again || !*again) return {};
        // Another row holds the name, so the id generated here is not the one in use. Its id is
        // remembered for the items, and no outbox row is recorded for the unused id.
        if (**again != id) {
            ++result_.categories_skipped;
            categories_[c.name] = std::move(**again);
            return {};
        }
        // For new categories and new items a failed outbox record ends the import, so neither is
        // committed without its outbox row.
        if (auto r = outbox::record_sync_operation(conn_, outbox::Entity::kCategory, id, outbox::Op::kUpsert); !r)
            return std::unexpected(std::move(r.error()));
        ++result_.categories_created;
        categories_[c.name] = id;
        return {};
    }

    // The name that already claims the barcode, when it is not this item's.
    static std::optional<std::string> other_claim(const NameMap& claims, const std::string& barcode,
                                                  const std::string& name) {
        // Names are compared in lower case, so an item may repeat its own barcode: if "Tea" holds
        // it, a row named "TEA" is no clash, while "Coffee" gets "Tea" back.
        const auto it = claims.find(barcode);
        if (it == claims.end() || base::unicode_lower(it->second) == base::unicode_lower(name)) return std::nullopt;
        return it->second;
    }

    // Checks the price, then the barcode, then finds the category and the item, and finally
    // updates, skips or inserts. Refused rows return success so that the loop continues.
    Aborted item(const ImportItem& item) {
        // Prices are never below zero; the row is not written, and its
        // variants and add-ons find no item.
        if (!(item.base_price >= 0)) {
            // The test is written as a negation so that NaN is refused too; it compares false with
            // everything, and a plain "< 0" would let it through.
            result_.errors.push_back(fmt::format("item {}: base price cannot be negative", item.name));
            return {};
        }
        std::optional<std::string> barcode;
        if (item.barcode) {
            // The trimmed view points into the request's text, so it is copied before being kept.
            const std::string_view trimmed = base::trim_white_space(*item.barcode);
            if (!trimmed.empty()) barcode = std::string(trimmed);
        }
        if (barcode) {
            // Claims made by earlier rows of this import are checked before the stored ones, so a
            // barcode taken in both is reported as a clash within the file.
            if (auto other = other_claim(file_barcodes_, *barcode, item.name)) {
                result_.errors.push_back(fmt::format(
                    "item {}: skipped (not imported), duplicate barcode '{}' already used by '{}' in this import file",
                    item.name, *barcode, *other));
                ++result_.items_skipped;
                return {};
            }
            if (auto other = other_claim(existing_barcodes_, *barcode, item.name)) {
                result_.errors.push_back(fmt::format(
                    "item {}: skipped (not imported), duplicate barcode '{}' already used by existing item '{}'",
                    item.name, *barcode, *other));
                ++result_.items_skipped;
                return {};
            }
            // Claimed before the item is looked up or written. A later row with another name is
            // therefore refused this barcode even if the present row ends up skipped or fails.
            file_barcodes_[*barcode] = item.name;
        }

        std::optional<std::string> category;
        if (!base::trim_white_space(item.category_name).empty()) {
            // The key is the exact text from the category row; a name that differs in case or
            // spacing is not found and leaves the category empty.
            if (const auto it = categories_.find(item.category_name); it != categories_.end()) category = it->second;
        }
        auto found = store::item_id(conn_, business_id_, category, item.name);
        if (!found) return std::unexpected(std::move(found.error()));
        if (*found) {
            const std::string id = std::move(**found);
            // Stored before the skip check, so variants and add-ons can be attached to an existing
            // item even in skip mode. When two rows share an item name, the later id replaces the
            // earlier one, and children go to that item.
            items_[item.name] = id;
            if (!update_) {
                ++result_.items_skipped;
                return {};
            }
            // A failed rewrite is a row that did not import: say so, and
            // queue nothing for the cloud.
            if (auto changed = catalogue::import_update_item(conn_, id, business_id_, imported(item), barcode);
                !changed) {
                result_.errors.push_back(fmt::format("item {}: {}", item.name, changed.error().text()));
                return {};
            }
            (void)outbox::record_sync_operation(conn_, outbox::Entity::kItem, id, outbox::Op::kUpsert);
            ++result_.items_updated;
            return {};
        }

        const std::string id = base::new_uuid_v4();
        // The default applies to inserts only; an update passes the text of the row as it came.
        const std::string_view tax_category = item.tax_category.empty() ? "Food" : std::string_view(item.tax_category);
        if (auto inserted = catalogue::import_insert_item(conn_, id, business_id_, category, imported(item), barcode,
                                                          tax_category);
            !inserted) {
            result_.errors.push_back(fmt::format("item {}: {}", item.name, inserted.error().text()));
            return {};
        }
        if (auto r = outbox::record_sync_operation(conn_, outbox::Entity::kItem, id, outbox::Op::kUpsert); !r)
            return std::unexpected(std::move(r.error()));
        // Set only after the insert succeeded, so the children of an item that failed are reported
        // as having no item.
        items_[item.name] = id;
        ++result_.items_created;
        return {};
    }

    // A variant (price modifier) or an add-on (price) of an item of this import.
    void child(const std::string& item_name, const std::string& name, double amount, Child kind) {
        const bool variant = kind == Child::variant;
        const std::string_view label = variant ? "variant" : "addon";
        // Only items handled by this import can be parents. An item that is stored but not listed
        // in the request is not found, and the row is reported, for example as "item not found for
        // variant: Tea - Large".
        const auto parent = items_.find(item_name);
        if (parent == items_.end()) {
            result_.errors.push_back(fmt::format("item not found for {}: {} - {}", label, item_name, name));
            return;
        }
        // An add-on's price is a price; a variant's modifier may take money
        // off the item's price.
        if (!variant && !(amount >= 0)) {
            // As with the base price, NaN ends up here as well.
            result_.errors.push_back(fmt::format("{} {} - {}: price cannot be negative", label, item_name, name));
            return;
        }
        const std::string& item_id = parent->second;
        const outbox::EntityType entity = variant ? outbox::EntityType(outbox::Entity::kItemVariant)
                                                  : outbox::EntityType(outbox::Entity::kItemAddon);
        // A failed lookup counts as not found.
        auto found = variant ? store::variant_id(conn_, item_id, name) : store::addon_id(conn_, item_id, name);
        if (found && *found) {
            // In skip mode an existing child is left as it is, with neither a count nor a text.
            if (!update_) return;
            // Only the amount is rewritten; the name already matched in the lookup.
            auto changed = variant ? catalogue::import_update_variant(conn_, **found, amount)
                                   : catalogue::import_update_addon(conn_, **found, amount);
            if (!changed) {
                result_.errors.push_back(fmt::format("{} {} - {}: {}", label, item_name, name, changed.error().text()));
                return;
            }
            (void)outbox::record_sync_operation(conn_, entity, **found, outbox::Op::kUpsert);
            return;
        }
        // Reached when the lookup found nothing or failed; in the second case the insert itself
        // shows whether the row can be written.
        const std::string id = base::new_uuid_v4();
        auto inserted = variant ? catalogue::import_insert_variant(conn_, id, business_id_, item_id, name, amount)
                                : catalogue::import_insert_addon(conn_, id, business_id_, item_id, name, amount);
        if (!inserted) {
            result_.errors.push_back(fmt::format("{} {} - {}: {}", label, item_name, name, inserted.error().text()));
            return;
        }
        (void)outbox::record_sync_operation(conn_, entity, id, outbox::Op::kUpsert);
        // The conditional yields the counter itself, not a copy, so the increment lands in the
        // result.
        ++(variant ? result_.variants_created : result_.addons_created);
    }

    // An existing table is skipped in update mode too. The lookup goes by business and number
    // without the outlet, so a number used in another outlet of the business also counts as
    // existing.
    void table(const ImportTable& t, const std::string& outlet) {
        auto found = store::table_id(conn_, business_id_, t.table_number);
        if (found && *found) {
            ++result_.tables_skipped;
            return;
        }
        const std::string id = base::new_uuid_v4();
        // Seats of 0 or -2 become 4, while 6 stays 6.
        const std::int32_t seats = t.seats > 0 ? t.seats : 4;
        if (auto inserted = tables::import_table(conn_, id, business_id_, outlet, t.table_number, seats); !inserted) {
            result_.errors.push_back(fmt::format("table {}: {}", t.table_number, inserted.error().text()));
            return;
        }
        (void)outbox::record_sync_operation(conn_, outbox::Entity::kVenueTable, id, outbox::Op::kUpsert);
        ++result_.tables_created;
    }

    db::Connection& conn_;
    std::string business_id_;
    bool update_;
    std::size_t total_;
    std::size_t done_ = 0;
    ImportResult result_;
    // Category name, as written in the request, to id; filled by the category pass and read by the
    // item pass.
    NameMap categories_;
    // Item name to id; filled by the item pass and read for variants and add-ons.
    NameMap items_;
    // Barcode to the name of the stored item, read once before the first item row.
    NameMap existing_barcodes_;
    // Barcode to the name of the row in this import that claimed it.
    NameMap file_barcodes_;
};

}  // namespace

// Everything that can refuse the request as a whole is checked before the transaction begins, so
// such a refusal writes nothing.
std::expected<ImportResult, common::Error> import_data(runtime::AppState& state, const access::Claims& caller,
                                                       const ImportRequest& request) {
    // The match is exact: "Update" or an unknown word means skip.
    const bool update_mode = request.duplicate_action == "update";
    std::optional<std::string> requested;
    // An empty outlet id is handled like an absent one.
    if (request.outlet_id && !request.outlet_id->empty()) requested = *request.outlet_id;
    auto outlet = access::check_requested_outlet(state, requested);
    if (!outlet) return std::unexpected(common::outlet_refusal(outlet.error()));
    // Tables go only into an outlet of the caller's own business.
    if (*outlet && !request.tables.empty()) {
        // This connection belongs to the inner block and is given up before the transaction takes
        // one from the same pool.
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::database(conn.error()));
        auto own = access::is_business_outlet(**conn, **outlet, caller.business_id);
        if (!own) return std::unexpected(common::Error::database(own.error()));
        if (!*own) return std::unexpected(common::Error::invalid(access::kUnknownOutletText));
    }

    const std::size_t total = request.categories.size() + request.items.size() + request.variants.size() +
                              request.addons.size() + request.tables.size();
    // A total equal to the limit still passes. All five lists count together, even tables that
    // will be skipped for want of an outlet.
    if (total > kMaxImportRows) {
        return std::unexpected(
            common::Error::invalid(fmt::format("An import can hold at most {} rows (categories, items, variants, "
                                               "add-ons and tables together); this one has {}. Import it in parts.",
                                               kMaxImportRows, total))
                .with("max_rows", kMaxImportRows)
                .with("rows", total));
    }
    if (total >= kProgressEvery) log::info(kMenuImportServiceTarget, "Import started: {} rows", total);

    // Declared outside the block so that it outlives the transaction and the importer.
    ImportResult result;
    {
        // An immediate transaction takes the write lock at the start, so no other writer can add a
        // row between a lookup and the insert that relies on it.
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        Importer importer(tx->conn(), caller.business_id, update_mode, total);
        if (auto ok = importer.categories(request.categories); !ok)
            return std::unexpected(common::Error::database(ok.error()));
        if (auto ok = importer.items(request.items); !ok) return std::unexpected(common::Error::database(ok.error()));
        // The item pass has to be finished by now, since children are found through its name map.
        // The remaining passes cannot abort the import.
        importer.variants(request.variants);
        importer.addons(request.addons);
        importer.tables(request.tables, *outlet);
        // On a failed commit the function returns here, so no event is published and the counts
        // are dropped.
        if (auto committed = tx->commit(); !committed)
            return std::unexpected(common::Error::internal("Import commit failed: " + committed.error().text()));
        result = std::move(importer.result());
    }
    // Sent after the commit, so a listener that reads at once finds the new rows. It is sent even
    // when every row was skipped.
    state.publish(runtime::LiveEvent::entities_changed(caller.business_id));
    log::info(kMenuImportServiceTarget,
              "Import done: categories {} created {} skipped, items {} created {} skipped {} updated, variants {}, "
              "addons {}, tables {} created {} skipped, {} errors",
              result.categories_created, result.categories_skipped, result.items_created, result.items_skipped,
              result.items_updated, result.variants_created, result.addons_created, result.tables_created,
              result.tables_skipped, result.errors.size());
    return result;
}

}  // namespace plivon::menu_import
