#pragma once
// The catalogue's writes of the cloud's outlet snapshot, each on the
// bootstrap's open transaction: categories, items, variants, add-ons (the
// items' variants and add-ons the snapshot no longer carries deleted after),
// modifiers and the per-outlet overrides. The snapshot is the cloud's, so nothing here
// records an outbox row.

#include <expected>
#include <string_view>

#include "areas/catalogue/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::catalogue::snapshot {

using Result = std::expected<void, db::DbError>;

Result replace_category(db::Connection& conn, const CloudCategory& c);

// Inserts the item or updates the stored one in place (live again, with the
// snapshot's creation time). Of an existing item, the snapshot keeps all four
// columns with a `has_` flag when the row lacks their key.
Result upsert_item(db::Connection& conn, const CloudItem& i);

// Inserts the variant or updates the stored one in place (live again); its
// outlets' overrides stay. Its times are not written: it carries the time of
// the run, so any change the cloud makes after it wins.
Result upsert_variant(db::Connection& conn, const CloudVariant& v);

// As upsert_variant, for an add-on.
Result upsert_addon(db::Connection& conn, const CloudAddon& a);

// Deletes the variants and add-ons of the items named that are not among
// those named (every argument a JSON array of ids), with their overrides.
Result delete_children_not_carried(db::Connection& conn, std::string_view item_ids, std::string_view variant_ids,
                                   std::string_view addon_ids);

// The modifier's times are not written: a replaced modifier carries the time
// of the run, so any change the cloud makes after it wins.
Result replace_modifier(db::Connection& conn, const CloudModifier& m);

Result replace_override(db::Connection& conn, OverrideTable table, const CloudOverride& o);
// Deletes the outlet's item, variant and add-on overrides.
Result delete_outlet_overrides(db::Connection& conn, std::string_view outlet_id);

}  // namespace plivon::catalogue::snapshot
