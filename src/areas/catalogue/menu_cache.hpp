#pragma once
// The encoded menu list (GET /items without paging), kept per database,
// business, outlet and query so that tills polling the menu do not read and
// encode thousands of items each time.
//
// What is kept is only the catalogue part of each item: its stored fields
// resolved at the outlet, its variants and its add-ons. That part changes
// only with a write of the catalogue's tables, and every such write raises
// the database's menu version in its own transaction; an entry answers only
// for the version it was read at. The stock part of each item (in stock,
// counted, held, available) moves with every order: it is the availability
// list's map, kept under the database's stock version, the business date and
// the next moment the clock alone changes what is held, and read afresh once
// one of them moved on. It is spliced in, so the reply is byte for byte the
// one the plain listing encodes; the reply last made from an entry is kept
// with the read of the stock it was made from, so a request that finds both
// unchanged (or its 304) is answered without reading or encoding anything.
//
// Memory is bounded twice: the entries together stay under a byte budget
// (the least recently used go first), and at most a few requests read and
// encode a menu at once; requests that find the same bytes share one copy.

#include <cstddef>
#include <expected>
#include <optional>

#include "access/claims.hpp"
#include "areas/catalogue/records.hpp"
#include "areas/common/error.hpp"
#include "http/conditional.hpp"
#include "runtime/app_state.hpp"

namespace plivon::catalogue {

// The unpaged menu list in both codings (gzip only when `want_gzip`).
std::expected<http::CodedReply, common::Error> cached_item_list(runtime::AppState& state, const access::Claims& caller,
                                                                const ItemListParams& params, bool want_gzip);

// The same when the reply last made for this query still stands, found from
// memory alone (the kept versions, business date and stock; no connection,
// nothing read or encoded); none when cached_item_list must answer.
std::shared_ptr<const http::CodedReply> kept_item_list(runtime::AppState& state, const access::Claims& caller,
                                                       const ItemListParams& params, bool want_gzip);

struct MenuCacheStats {
    std::size_t entries = 0;
    std::size_t bytes = 0;
    std::size_t builds = 0;  // catalogue reads since the start (or the last clear)
};
MenuCacheStats menu_cache_stats();
// Drops every entry and sets the build count to zero.
void clear_menu_cache();
// The byte budget of the entries (a default of 64 MiB).
void set_menu_cache_budget(std::size_t bytes);

}  // namespace plivon::catalogue
