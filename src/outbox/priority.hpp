#pragma once
// The order in which the outbox is sent: every view of the queue (the push's
// selection, the worker's list of waiting rows, the export of unsynced rows)
// sorts by this rank, then by the row's `updated_at`, so a bill goes up before
// its orders, an order before its lines, and payments after them.

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace plivon::outbox {

// (entity type, rank), lower first; a type not listed ranks kUnlistedRank.
// The order of the entries is the order of the arms push_priority_case writes.
inline constexpr std::array<std::pair<std::string_view, int>, 23> kPushEntityPriority{{
    {"category", 1},
    {"item", 2},
    {"item_variant", 3},
    {"item_addon", 4},
    {"item_ingredient", 5},
    {"venue_table", 6},
    {"customer", 7},
    {"setting", 8},
    {"item_stock", 9},
    {"inventory_transaction", 9},
    {"inventory_level", 10},
    {"staff_member", 9},
    {"business_session", 9},
    {"staff_cash_shift", 10},
    {"bill", 11},
    {"order", 12},
    {"order_item", 13},
    {"order_item_addon", 14},
    {"payment", 15},
    {"bill_payment", 15},
    {"petty_cash_transaction", 16},
    {"credit_note", 17},
    {"credit_note_item", 18},
}};
inline constexpr int kUnlistedRank = 99;

// "CASE <column> WHEN 'category' THEN 1 ... ELSE 99 END". The column is a
// fixed name of the caller's statement (for example "ps.entity_type").
std::string push_priority_case(std::string_view column);

}  // namespace plivon::outbox
