#pragma once
// The order in which the outbox is sent: every view of the queue (the push's
// selection, the worker's list of waiting rows, the export of unsynced rows)
// sorts by this rank, then by the row's `updated_at`, so a bill goes up before
// its orders, an order before its lines, and payments after them.

#include <string>
#include <string_view>

#include "outbox/entities.hpp"

namespace plivon::outbox {

// The ranks are kPushEntityPriority (outbox/entities.hpp): (entity type,
// rank), lower first; a type not listed ranks kUnlistedRank. Its entries, in
// their order, are the arms of
// "CASE <column> WHEN 'category' THEN 1 ... ELSE 99 END". The column is a
// fixed name of the caller's statement (for example "ps.entity_type").
std::string push_priority_case(std::string_view column);

}  // namespace plivon::outbox
