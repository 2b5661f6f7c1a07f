#include "sync/bootstrap/rows.hpp"
#include "outbox/cloud_merge.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "areas/auth/service.hpp"
#include "areas/catalogue/service.hpp"
#include "areas/customers/service.hpp"
#include "areas/inventory/service.hpp"
#include "areas/outlets/service.hpp"
#include "areas/roles/service.hpp"
#include "areas/staff/service.hpp"
#include "areas/tables/service.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "sync/cloud_rows/convert.hpp"
#include "sync/cloud_rows/reader.hpp"

namespace plivon::sync::bootstrap {
namespace {

using nlohmann::json;

std::optional<std::string> text(const json& row, std::string_view key) { return cloud_rows::text_of(row, key); }

std::optional<std::string> nonempty_text(const json& row, std::string_view key) {
    auto t = text(row, key);
    if (t && t->empty()) return std::nullopt;
    return t;
}

std::optional<std::string> trimmed_text(const json& row, std::string_view key) {
    auto t = text(row, key);
    if (!t) return std::nullopt;
    const std::string_view trimmed = base::trim_white_space(*t);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

WriteResult db_result(const std::expected<void, db::DbError>& r) {
    if (!r) return std::unexpected(r.error().text());
    return {};
}

// What a merge in replace mode did, as the snapshot takes it: a row held
// here by another business (or naming one such) fails the snapshot.
WriteResult replaced(const std::expected<outbox::Merged, db::DbError>& r) {
    if (!r) return std::unexpected(r.error().text());
    if (r->change == outbox::Merged::Change::foreign) {
        return std::unexpected(
            fmt::format("{} {} belongs to another business", r->held_table, base::debug_quoted(r->held_id)));
    }
    return {};
}

constexpr auto kReplace = outbox::MergeMode::replace;

std::string now_millis(const RunIds& ids) {
    return base::format_rfc3339_millis(ids.clock != nullptr ? ids.clock->now() : base::Clock().now());
}

std::string now_offset(const RunIds& ids) {
    return base::format_rfc3339_offset(ids.clock != nullptr ? ids.clock->now() : base::Clock().now());
}

// The snapshot's rows go to the run's business and outlet; the shared
// converters take them from there.
cloud_rows::Target snapshot_of(const RunIds& ids) {
    return cloud_rows::Target::outlet_snapshot(ids.business_id, ids.outlet_id);
}

}  // namespace

WriteResult write_business(db::Connection& conn, const std::optional<json>& business, const RunIds& ids,
                           const std::optional<std::string>& fallback_org, std::string& failed_prefix) {
    const bool matches = business && text(*business, "id") == ids.business_id;
    std::optional<std::string> org = matches ? nonempty_text(*business, "organization_id") : std::nullopt;
    // The seed needs an organisation (the business row requires one): the
    // record's, else the one the cloud's token names.
    const std::optional<std::string> seed_org = org ? org : fallback_org;
    failed_prefix = "Business seed error: ";
    if (seed_org) {
        if (auto r = db_result(auth::insert_organization_if_absent(conn, *seed_org, "Organization", std::nullopt));
            !r) {
            return r;
        }
        if (auto r = db_result(outlets::seed_business(conn, ids.business_id, *seed_org)); !r) return r;
    }
    if (!matches) return {};
    failed_prefix = "Business error: ";
    if (org) {
        if (auto r = db_result(auth::insert_organization_if_absent(conn, *org, "Organization", std::nullopt)); !r) {
            return r;
        }
    }
    outlets::CloudBusiness u;
    u.id = ids.business_id;
    u.name = trimmed_text(*business, "name");
    u.business_type = trimmed_text(*business, "business_type");
    u.gstin = trimmed_text(*business, "gstin");
    u.state_code = trimmed_text(*business, "state_code");
    u.address = trimmed_text(*business, "address");
    u.organization_id = org;
    u.updated_at = now_millis(ids);
    return db_result(outlets::update_cloud_business(conn, u));
}

WriteResult write_outlet(db::Connection& conn, const json& row, const RunIds& ids) {
    const auto o = cloud_rows::outlet(row, snapshot_of(ids)).row;
    if (auto r = replaced(outlets::merge_cloud_outlet(conn, o, kReplace)); !r) return r;
    // The snapshot's overrides of the outlet take the place of those held.
    return db_result(catalogue::delete_outlet_overrides(conn, o.id.value_or("")));
}

WriteResult write_category(db::Connection& conn, const json& row, const RunIds& ids) {
    return replaced(catalogue::merge_cloud_category(conn, cloud_rows::category(row, snapshot_of(ids)).row, kReplace));
}

WriteResult write_item(db::Connection& conn, const json& row, const RunIds& ids) {
    return replaced(catalogue::merge_cloud_item(conn, cloud_rows::item(row, snapshot_of(ids)).row, kReplace));
}

WriteResult write_variant(db::Connection& conn, const json& row, const RunIds& ids) {
    return replaced(catalogue::merge_cloud_variant(conn, cloud_rows::variant(row, snapshot_of(ids)).row, kReplace));
}

WriteResult write_addon(db::Connection& conn, const json& row, const RunIds& ids) {
    return replaced(catalogue::merge_cloud_addon(conn, cloud_rows::addon(row, snapshot_of(ids)).row, kReplace));
}

WriteResult prune_item_children(db::Connection& conn, const CarriedIds& carried) {
    return db_result(catalogue::delete_children_not_carried(conn, carried.items.dump(), carried.variants.dump(),
                                                            carried.addons.dump()));
}

WriteResult write_modifier(db::Connection& conn, const json& row, const RunIds& ids) {
    return replaced(catalogue::merge_cloud_modifier(conn, cloud_rows::modifier(row, snapshot_of(ids)).row, kReplace));
}

WriteResult write_venue_table(db::Connection& conn, const json& row, const RunIds& ids) {
    return replaced(tables::merge_cloud_table(conn, cloud_rows::venue_table(row, snapshot_of(ids)).row, kReplace));
}

namespace {

WriteResult write_override(db::Connection& conn, const json& row, const RunIds& ids, catalogue::OverrideTable table,
                           std::string_view parent_key) {
    const auto o = cloud_rows::outlet_override(row, parent_key, snapshot_of(ids)).row;
    return replaced(catalogue::merge_cloud_override(conn, table, o, kReplace));
}

}  // namespace

WriteResult write_item_override(db::Connection& conn, const json& row, const RunIds& ids) {
    return write_override(conn, row, ids, catalogue::OverrideTable::item_outlets, "item_id");
}

WriteResult write_variant_override(db::Connection& conn, const json& row, const RunIds& ids) {
    return write_override(conn, row, ids, catalogue::OverrideTable::variant_outlets, "variant_id");
}

WriteResult write_addon_override(db::Connection& conn, const json& row, const RunIds& ids) {
    return write_override(conn, row, ids, catalogue::OverrideTable::addon_outlets, "addon_id");
}

WriteResult write_role(db::Connection& conn, const json& row, const RunIds& ids) {
    return replaced(roles::merge_cloud_role(conn, cloud_rows::role(row, snapshot_of(ids)).row, kReplace));
}

WriteResult write_staff(db::Connection& conn, const json& row, const RunIds& ids) {
    return replaced(
        staff::merge_cloud_staff_member(conn, cloud_rows::staff_member(row, snapshot_of(ids)).row, kReplace));
}

WriteResult write_setting(db::Connection& conn, const json& row, const RunIds& ids) {
    auto s = cloud_rows::setting(row, snapshot_of(ids)).row;
    s.id = base::new_uuid_v4();
    s.created_at = now_offset(ids);
    s.updated_at = now_offset(ids);
    return replaced(outlets::merge_cloud_setting(conn, s, kReplace));
}

WriteResult write_customer(db::Connection& conn, const json& row, const RunIds& ids) {
    return replaced(customers::merge_cloud_customer(conn, cloud_rows::customer(row, snapshot_of(ids)).row, kReplace));
}

WriteResult write_stock_level(db::Connection& conn, const json& row, const RunIds& ids) {
    return replaced(inventory::merge_cloud_level(conn, cloud_rows::stock_level(row, snapshot_of(ids)).row));
}

}  // namespace plivon::sync::bootstrap
