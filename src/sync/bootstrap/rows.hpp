#pragma once
// The business rows of the outlet bootstrap and the prune of the items'
// children it no longer carries. The snapshot's entity rows are written by
// the arms of the registry of the cloud's rows (sync/cloud_rows/registry.hpp),
// through the converters the pull shares, each by its owner's merge in
// replace mode. A row is never refused for its shape; only the database can
// fail it, and so can a row whose id names a row of another business (the
// snapshot never takes over another business's rows).
//
// Reading rules, shared by every writer:
// - a key is looked up only in a JSON object; null and a value of another
//   kind than the column reads count as absent;
// - text is a JSON string taken as it stands; a flag is a JSON boolean
//   (stored 1 or 0); an integer is a JSON integer without fraction or
//   exponent within the signed 64-bit range; a number is any JSON number;
// - a time the cloud did not send, or sent empty, is stored as the epoch
//   "1970-01-01T00:00:00Z", which any later pulled row replaces;
// - JSON stored as text is compact, with an object's members sorted by key.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "sync/cloud_rows/registry.hpp"

namespace plivon::sync::bootstrap {

// Success, or the text that follows the step's error prefix.
using WriteResult = std::expected<void, std::string>;

// The run's business and outlet, and its clock.
using RunIds = cloud_rows::SnapshotRun;

// The business step: the seed (under `organization_id` when one is known),
// then, when the snapshot's business record is the run's business, its
// organisation and the update of the stored row. `fallback_org` is the
// organisation to seed the business under when the record names none.
WriteResult write_business(db::Connection& conn, const std::optional<nlohmann::json>& business, const RunIds& ids,
                           const std::optional<std::string>& fallback_org, std::string& failed_prefix);

// The ids of the items, variants and add-ons a snapshot carries (JSON arrays),
// gathered as their rows are written.
struct CarriedIds {
    nlohmann::json items = nlohmann::json::array();
    nlohmann::json variants = nlohmann::json::array();
    nlohmann::json addons = nlohmann::json::array();
};
// Once the variants and add-ons are written: deletes those of the carried
// items that the snapshot no longer carries. The ones it carries were
// updated in place, so the overrides other outlets keep of them stay.
WriteResult prune_item_children(db::Connection& conn, const CarriedIds& carried);
}  // namespace plivon::sync::bootstrap
