#pragma once
// Every entity this server exchanges with the cloud, in one table: the type an
// outbox row stores, the table the row lives in and its key, the push's rank,
// the key the pull's reply carries it under and where in the pull's order it
// is applied, and whether the outlet snapshot carries it and the business
// wipe empties it. The push's ranks, its type-to-table map, the pull's apply
// order and the snapshot's owner checks are derived from it, and the wipe's
// own list (which also empties tables that are never synced) is checked
// against it when it compiles. A name missing here fails the build where a
// writer names it, instead of a row that silently never reaches the cloud.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace plivon::outbox {

// What the push does with an outbox row of the entity.
enum class Push {
    none,     // nothing records it: the cloud sends it, this server does not
    row,      // sends the row read by its key `id`
    pair,     // sends the row read by its two key columns
    dropped,  // recorded for the cloud, but the push has no payload for it: dropped with a warning
};

struct SyncedEntity {
    std::string_view type;                 // the outbox's entity type; empty when nothing records it
    std::string_view table;                // where the rows live
    // The key columns; the second empty for a one-column key. Both are given
    // (kId for `id`): GCC 12 cannot read an omitted one at compile time.
    std::array<std::string_view, 2> key;
    int push_rank = 0;                     // lower goes first; 0: unranked (kUnlistedRank)
    Push push = Push::none;
    std::string_view pull_key;             // the pull reply's key; empty when the pull does not carry it
    int pull_step = 0;                     // 1-based place in the pull's apply order; 0 when not pulled
    bool bootstrap = false;                // the outlet snapshot writes it
    bool wiped = false;                    // the business wipe empties its table
};

inline constexpr int kUnlistedRank = 99;

// The key of most entities, and those of the per-outlet overrides.
inline constexpr std::array<std::string_view, 2> kId{"id", ""};
inline constexpr std::array<std::string_view, 2> kItemOutlet{"item_id", "outlet_id"};
inline constexpr std::array<std::string_view, 2> kVariantOutlet{"variant_id", "outlet_id"};
inline constexpr std::array<std::string_view, 2> kAddonOutlet{"addon_id", "outlet_id"};

// The ranked entities come first, in the order of the push's CASE arms; the
// rest follow. The pull's steps put parents before the rows that refer to
// them.
inline constexpr auto kSyncedEntities = std::to_array<SyncedEntity>({
    // type, table, key, rank, push, pull key, pull step, bootstrap, wiped
    {"category", "categories", kId, 1, Push::row, "categories", 5, true, true},
    {"item", "items", kId, 2, Push::row, "items", 6, true, true},
    {"item_variant", "item_variants", kId, 3, Push::row, "item_variants", 7, true, true},
    {"item_addon", "item_addons", kId, 4, Push::row, "item_addons", 8, true, true},
    {"item_ingredient", "item_ingredients", kId, 5, Push::dropped, "", 0, false, true},
    {"venue_table", "venue_tables", kId, 6, Push::row, "tables", 13, true, true},
    {"customer", "customers", kId, 7, Push::row, "customers", 22, true, true},
    {"setting", "settings", kId, 8, Push::row, "settings", 2, true, true},
    {"item_stock", "item_stock", kId, 9, Push::row, "item_stock", 15, false, true},
    {"inventory_transaction", "inventory_transactions", kId, 9, Push::row, "inventory_movements", 17, false, true},
    {"inventory_level", "inventory_levels", kId, 10, Push::row, "", 0, true, true},
    {"staff_member", "staff_members", kId, 9, Push::dropped, "staff_members", 21, true, true},
    {"business_session", "business_sessions", kId, 9, Push::row, "business_sessions", 23, false, true},
    {"staff_cash_shift", "staff_cash_shifts", kId, 10, Push::row, "", 0, false, true},
    {"bill", "bills", kId, 11, Push::row, "bills", 24, false, true},
    {"order", "orders", kId, 12, Push::row, "orders", 25, false, true},
    {"order_item", "order_items", kId, 13, Push::row, "order_items", 26, false, true},
    {"order_item_addon", "order_item_addons", kId, 14, Push::row, "", 0, false, true},
    {"payment", "bill_payments", kId, 15, Push::row, "payments", 27, false, true},
    // The bill routes record payments under this name: the same rows as
    // "payment", which is the name the cloud knows them by.
    {"bill_payment", "bill_payments", kId, 15, Push::row, "", 0, false, true},
    {"petty_cash_transaction", "petty_cash_transactions", kId, 16, Push::row, "petty_cash_transactions", 28, false,
     true},
    {"credit_note", "credit_notes", kId, 17, Push::row, "", 0, false, true},
    {"credit_note_item", "credit_note_items", kId, 18, Push::row, "", 0, false, true},

    {"outlet", "outlets", kId, 0, Push::row, "outlets", 1, true, true},
    {"printer", "outlet_printers", kId, 0, Push::row, "outlet_printers", 18, false, true},
    {"barcode_scanner", "barcode_scanners", kId, 0, Push::row, "barcode_scanners", 19, false, true},
    {"supplier_receipt", "supplier_receipts", kId, 0, Push::row, "", 0, false, true},
    {"staff_login_event", "staff_login_events", kId, 0, Push::row, "", 0, false, true},
    {"item_outlet", "item_outlets", kItemOutlet, 0, Push::pair, "item_outlets", 10, true, true},
    {"variant_outlet", "variant_outlets", kVariantOutlet, 0, Push::pair, "variant_outlets", 11, true, true},
    {"addon_outlet", "addon_outlets", kAddonOutlet, 0, Push::pair, "addon_outlets", 12, true, true},
    {"role", "roles", kId, 0, Push::dropped, "staff_roles", 20, true, true},
    {"item_modifier", "item_modifiers", kId, 0, Push::dropped, "item_modifiers", 9, true, true},
    {"supplier", "suppliers", kId, 0, Push::dropped, "suppliers", 4, false, true},
    {"purchase_order", "purchase_orders", kId, 0, Push::dropped, "", 0, false, true},
    {"purchase_order_payment", "purchase_order_payments", kId, 0, Push::dropped, "", 0, false, true},
    {"loyalty_account", "loyalty_accounts", kId, 0, Push::dropped, "", 0, false, true},
    {"loyalty_transaction", "loyalty_transactions", kId, 0, Push::dropped, "", 0, false, true},
    {"coupon", "coupons", kId, 0, Push::dropped, "", 0, false, true},
    {"coupon_redemption", "coupon_redemptions", kId, 0, Push::dropped, "", 0, false, true},

    {"", "expense_categories", kId, 0, Push::none, "expense_categories", 3, false, true},
    {"", "counters", kId, 0, Push::none, "counters", 14, false, false},
    {"", "item_suppliers", kId, 0, Push::none, "item_suppliers", 16, false, true},
});

// The place in the table of the entity an outbox type names; the table's
// size when it names none. The checks made when the code compiles go by
// this place, not by a pointer into the table: GCC cannot compare such a
// pointer while it evaluates a constant in a sanitizer build.
constexpr std::size_t place_of_type(std::string_view type) {
    if (type.empty()) return kSyncedEntities.size();
    for (std::size_t i = 0; i < kSyncedEntities.size(); ++i) {
        if (kSyncedEntities[i].type == type) return i;
    }
    return kSyncedEntities.size();
}

// The entity an outbox type names; none when it names none.
constexpr const SyncedEntity* entity_of_type(std::string_view type) {
    const std::size_t at = place_of_type(type);
    return at < kSyncedEntities.size() ? &kSyncedEntities[at] : nullptr;
}

// An outbox type, checked when it compiles: a type the table does not hold
// fails the build here.
consteval std::string_view stored_type(std::string_view type) {
    if (place_of_type(type) == kSyncedEntities.size()) throw "not an outbox type of kSyncedEntities";
    return type;
}

// The type of an outbox row as a writer records it: made only from a
// constant that the table holds, so a writer cannot queue a type the push
// and the pull know nothing of.
class EntityType {
public:
    // Implicit, so that a writer passes the constant as it stands.
    consteval EntityType(std::string_view type) : type_(stored_type(type)) {}  // NOLINT(google-explicit-constructor)
    template <std::size_t N>
    consteval EntityType(const char (&type)[N])  // NOLINT(google-explicit-constructor)
        : type_(stored_type(std::string_view(type, N - 1))) {}
    constexpr std::string_view name() const { return type_; }

private:
    std::string_view type_;
};

// An outbox type the push sends, or one it drops, checked when it compiles.
consteval std::string_view sent_type(std::string_view type) {
    const std::size_t at = place_of_type(type);
    if (at == kSyncedEntities.size() ||
        (kSyncedEntities[at].push != Push::row && kSyncedEntities[at].push != Push::pair)) {
        throw "not a type the push sends";
    }
    return type;
}
consteval std::string_view dropped_type(std::string_view type) {
    const std::size_t at = place_of_type(type);
    if (at == kSyncedEntities.size() || kSyncedEntities[at].push != Push::dropped) throw "not a type the push drops";
    return type;
}

// The table of an outbox type, checked when it compiles.
consteval std::string_view table_of(std::string_view type) {
    const std::size_t at = place_of_type(type);
    if (at == kSyncedEntities.size()) throw "not an outbox type of kSyncedEntities";
    return kSyncedEntities[at].table;
}

// The table a type's push reads one row of by `id`; none when the push does
// not read the type that way.
constexpr std::optional<std::string_view> pushed_table(std::string_view type) {
    const std::size_t at = place_of_type(type);
    if (at == kSyncedEntities.size() || kSyncedEntities[at].push != Push::row) return std::nullopt;
    return kSyncedEntities[at].table;
}

// Whether some entity lives in `table`.
constexpr bool is_synced_table(std::string_view table) {
    for (const auto& e : kSyncedEntities) {
        if (e.table == table) return true;
    }
    return false;
}

// Whether the business wipe empties `table`, as the entity table says.
constexpr bool wipe_clears(std::string_view table) {
    for (const auto& e : kSyncedEntities) {
        if (e.table == table && e.wiped) return true;
    }
    return false;
}

namespace detail {

constexpr std::size_t ranked_count() {
    std::size_t n = 0;
    for (const auto& e : kSyncedEntities) n += e.push_rank > 0 ? 1 : 0;
    return n;
}

constexpr std::size_t pulled_count() {
    std::size_t n = 0;
    for (const auto& e : kSyncedEntities) n += e.pull_step > 0 ? 1 : 0;
    return n;
}

// The table's own rules, checked once when it compiles.
consteval bool well_formed() {
    for (std::size_t i = 0; i < kSyncedEntities.size(); ++i) {
        const SyncedEntity& e = kSyncedEntities[i];
        if (e.table.empty() || e.key[0].empty()) return false;
        // What the push does follows from whether anything records it.
        if (e.type.empty() != (e.push == Push::none)) return false;
        if (e.push_rank > 0 && e.type.empty()) return false;
        // Only the two-column keys are read by their pair.
        if ((e.push == Push::pair) != !e.key[1].empty()) return false;
        // The push reads a row by `id`.
        if (e.push == Push::row && e.key[0] != "id") return false;
        if (e.pull_key.empty() != (e.pull_step == 0)) return false;
        for (std::size_t j = 0; j < i; ++j) {
            const SyncedEntity& o = kSyncedEntities[j];
            if (!e.type.empty() && e.type == o.type) return false;
            if (!e.pull_key.empty() && (e.pull_key == o.pull_key || e.pull_step == o.pull_step)) return false;
            // Two types of one table: the same rows, kept and wiped alike.
            if (e.table == o.table &&
                (e.key[0] != o.key[0] || e.key[1] != o.key[1] || e.wiped != o.wiped || e.bootstrap != o.bootstrap)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(well_formed(), "kSyncedEntities breaks one of its rules");

}  // namespace detail

// (entity type, rank) of the ranked entities, in the table's order: the
// arms of push_priority_case.
inline constexpr auto kPushEntityPriority = [] {
    std::array<std::pair<std::string_view, int>, detail::ranked_count()> out{};
    std::size_t i = 0;
    for (const auto& e : kSyncedEntities) {
        if (e.push_rank > 0) out[i++] = {e.type, e.push_rank};
    }
    return out;
}();

// The pull keys in the order the pull applies a reply's rows.
inline constexpr auto kPullApplyOrder = [] {
    std::array<std::string_view, detail::pulled_count()> out{};
    for (const auto& e : kSyncedEntities) {
        if (e.pull_step == 0) continue;
        const auto at = static_cast<std::size_t>(e.pull_step - 1);
        // A step out of range or taken twice is no constant expression.
        if (at >= out.size() || !out[at].empty()) throw "pull steps must number the pulled entities 1..n once each";
        out[at] = e.pull_key;
    }
    return out;
}();

}  // namespace plivon::outbox
