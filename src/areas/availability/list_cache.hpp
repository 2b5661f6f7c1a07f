#pragma once
// The encoded availability list (GET /items/availability), kept per
// database, business and outlet, so that tills polling it between sales do
// not read and encode every counted item each time.
//
// A kept list answers only while all of these still stand:
//  - the database's stock version it was read at: every write of the rows
//    the list is made of (items, recipes, manual marks, levels, movements,
//    orders, lines, bills, payments, held orders, the outlets' stock entry,
//    the oversell setting) raises it in its own transaction, whoever writes;
//  - the outlet's business date;
//  - the clock has not passed the next moment the same rows would read
//    differently: a held order's keep running out or coming within the day,
//    a just-paid bill leaving the minutes it still holds stock for.
// A list read across a write is answered but not kept. What is kept is the
// bytes the plain listing encodes, with an entity tag of them and, once a
// till asks for it, their gzip form, and the map they were encoded from: the
// menu list's stock fields are that same map, so the menu takes it from here
// under the same conditions (kept_outlet_stock in service.hpp) rather than
// reading it for every request.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "http/conditional.hpp"
#include "runtime/app_state.hpp"

namespace plivon::availability {

// The list in both codings (gzip only once a request asks for it).
std::expected<http::CodedReply, common::Error> cached_availability_list(runtime::AppState& state,
                                                                        const access::Claims& caller, bool want_gzip);

// The same when the kept list still answers, found from memory alone (no
// connection, nothing read); none when cached_availability_list must answer.
std::shared_ptr<const http::CodedReply> kept_availability_list(runtime::AppState& state, const access::Claims& caller,
                                                               bool want_gzip);

struct AvailabilityListCacheStats {
    std::uint64_t builds = 0;  // lists read and encoded since the start (or the last clear)
    std::uint64_t hits = 0;    // requests answered with kept bytes
};
AvailabilityListCacheStats availability_list_cache_stats();
// Drops every kept list and sets the counts to zero.
void clear_availability_list_cache();
// How many business and outlet lists are kept at most (past it the cache
// starts empty); 0 keeps none, and every request reads its list afresh.
inline constexpr std::size_t kDefaultListSlots = 256;
void set_availability_list_slots(std::size_t slots);

}  // namespace plivon::availability
