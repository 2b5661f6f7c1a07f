#pragma once
// The cloud's outlet snapshot (the reply of GET /api/v1/sync/bootstrap) as
// decoded records. Only the outer shape is typed: every row stays JSON text,
// which the row writers read key by key, so an odd row never fails the
// decoding; only the containers can.
//
// The decoder checks the whole body in one pass before anything is written:
// JSON syntax, valid UTF-8, no key twice in one object (in the records and in
// every row), nesting, and the bounds below. A row is kept as the byte range
// of its text inside the body the record owns, so the decoded snapshot takes
// little more memory than the body itself.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plivon::sync::bootstrap {

// The byte range of one JSON value inside the snapshot's body.
struct Span {
    std::size_t begin = 0;
    std::size_t size = 0;
};
using Rows = std::vector<Span>;

struct GlobalSyncData {
    Rows categories, items, item_variants, item_addons, item_modifiers, roles, settings, tables, suppliers, customers;
};

struct OutletSyncData {
    Rows outlet, tables, item_outlets, variant_outlets, addon_outlets, inventory_levels, open_session, recent_orders,
        staff_members;
};

struct SyncBootstrapResponse {
    std::string body;  // the rows' text lives here
    GlobalSyncData global;
    OutletSyncData outlet;
    std::optional<Span> business;  // none when absent or null
    std::int64_t snapshot_at = 0;
    std::string server_time;

    std::string_view text(const Span& s) const { return std::string_view(body).substr(s.begin, s.size); }
};

// What a snapshot may hold at most; a larger one is refused whole.
struct SnapshotLimits {
    std::size_t max_rows = 1'000'000;                // all lists together
    std::size_t max_string_bytes = std::size_t{1024} * 1024;      // one JSON string, after unescaping
    std::size_t max_depth = 64;                      // nesting of arrays and objects
};

// Decodes the whole body. The error text names what broke and at which byte.
std::expected<SyncBootstrapResponse, std::string> decode_snapshot(std::string body, const SnapshotLimits& limits = {});

}  // namespace plivon::sync::bootstrap
