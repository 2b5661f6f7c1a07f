#include "sync/bootstrap/rows.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "areas/auth/service.hpp"
#include "areas/catalogue/service.hpp"
#include "areas/outlets/service.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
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

std::string now_millis(const RunIds& ids) {
    return base::format_rfc3339_millis(ids.clock != nullptr ? ids.clock->now() : base::Clock().now());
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

WriteResult prune_item_children(db::Connection& conn, const CarriedIds& carried) {
    return db_result(catalogue::delete_children_not_carried(conn, carried.items.dump(), carried.variants.dump(),
                                                            carried.addons.dump()));
}

}  // namespace plivon::sync::bootstrap
