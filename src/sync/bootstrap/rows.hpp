#pragma once
// The row writers of the outlet bootstrap: each reads one row of the cloud's
// snapshot key by key (through the converters the pull shares, in
// sync/cloud_rows, but for the business and the settings), with a fixed
// fallback for every column, and hands the row to the owner of its table. A row is never refused for its shape; only
// the database can fail it, and so can a row whose id names a row of another
// business (the snapshot never takes over another business's rows).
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

#include "base/clock.hpp"
#include "db/connection.hpp"

namespace plivon::sync::bootstrap {

// Success, or the text that follows the step's error prefix.
using WriteResult = std::expected<void, std::string>;

struct RunIds {
    std::string business_id;
    std::string outlet_id;
    base::Clock* clock = nullptr;
};

// The business step: the seed (under `organization_id` when one is known),
// then, when the snapshot's business record is the run's business, its
// organisation and the update of the stored row. `fallback_org` is the
// organisation to seed the business under when the record names none.
WriteResult write_business(db::Connection& conn, const std::optional<nlohmann::json>& business, const RunIds& ids,
                           const std::optional<std::string>& fallback_org, std::string& failed_prefix);

WriteResult write_outlet(db::Connection& conn, const nlohmann::json& row, const RunIds& ids);
WriteResult write_category(db::Connection& conn, const nlohmann::json& row, const RunIds& ids);
WriteResult write_item(db::Connection& conn, const nlohmann::json& row, const RunIds& ids);
WriteResult write_variant(db::Connection& conn, const nlohmann::json& row, const RunIds& ids);
WriteResult write_addon(db::Connection& conn, const nlohmann::json& row, const RunIds& ids);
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
WriteResult write_modifier(db::Connection& conn, const nlohmann::json& row, const RunIds& ids);
// `upsert_bootstrap_tables`: nothing is written for a row without a text id.
WriteResult write_venue_table(db::Connection& conn, const nlohmann::json& row, const RunIds& ids);
WriteResult write_item_override(db::Connection& conn, const nlohmann::json& row, const RunIds& ids);
WriteResult write_variant_override(db::Connection& conn, const nlohmann::json& row, const RunIds& ids);
WriteResult write_addon_override(db::Connection& conn, const nlohmann::json& row, const RunIds& ids);
WriteResult write_role(db::Connection& conn, const nlohmann::json& row, const RunIds& ids);
WriteResult write_staff(db::Connection& conn, const nlohmann::json& row, const RunIds& ids);
WriteResult write_setting(db::Connection& conn, const nlohmann::json& row, const RunIds& ids);
WriteResult write_customer(db::Connection& conn, const nlohmann::json& row, const RunIds& ids);
WriteResult write_stock_level(db::Connection& conn, const nlohmann::json& row, const RunIds& ids);

}  // namespace plivon::sync::bootstrap
