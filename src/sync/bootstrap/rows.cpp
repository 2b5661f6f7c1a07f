#include "sync/bootstrap/rows.hpp"

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "areas/auth/snapshot_store.hpp"
#include "areas/catalogue/records.hpp"
#include "areas/catalogue/snapshot_store.hpp"
#include "areas/customers/snapshot_store.hpp"
#include "areas/inventory/snapshot_store.hpp"
#include "areas/outlets/snapshot_store.hpp"
#include "areas/roles/snapshot_store.hpp"
#include "areas/staff/snapshot_store.hpp"
#include "areas/tables/snapshot_store.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/entities.hpp"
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

// A row of another business under the same id is never taken over: the
// snapshot's row fails instead. `table` comes from the writers' fixed list.
WriteResult guard_owner(db::Connection& conn, std::string_view table, std::string_view id, const RunIds& ids) {
    // One text per table, made once: the statement cache is keyed by it.
    static const std::map<std::string, std::string, std::less<>> kSql = [] {
        std::map<std::string, std::string, std::less<>> m;
        // The tables the snapshot writes that are keyed on `id`.
        for (const auto& e : outbox::kSyncedEntities) {
            if (!e.bootstrap || e.key[0] != "id" || !e.key[1].empty()) continue;
            m.emplace(e.table, fmt::format("SELECT business_id FROM {} WHERE id = ?", e.table));
        }
        return m;
    }();
    const auto sql = kSql.find(table);
    if (sql == kSql.end()) return std::unexpected(fmt::format("no owner check for {}", table));
    auto owner = conn.query_one<std::optional<std::string>>(sql->second, id);
    if (!owner) return std::unexpected(owner.error().text());
    if (owner->has_value() && owner->value().has_value() && **owner != ids.business_id) {
        return std::unexpected(fmt::format("{} {} belongs to another business", table, base::debug_quoted(id)));
    }
    return {};
}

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
        if (auto r = db_result(
                auth::snapshot::insert_organization_if_absent(conn, *seed_org, "Organization", std::nullopt));
            !r) {
            return r;
        }
        if (auto r = db_result(outlets::snapshot::seed_business(conn, ids.business_id, *seed_org)); !r) return r;
    }
    if (!matches) return {};
    failed_prefix = "Business error: ";
    if (org) {
        if (auto r = db_result(auth::snapshot::insert_organization_if_absent(conn, *org, "Organization", std::nullopt));
            !r) {
            return r;
        }
    }
    outlets::snapshot::BusinessUpdate u;
    u.id = ids.business_id;
    u.name = trimmed_text(*business, "name");
    u.business_type = trimmed_text(*business, "business_type");
    u.gstin = trimmed_text(*business, "gstin");
    u.state_code = trimmed_text(*business, "state_code");
    u.address = trimmed_text(*business, "address");
    u.organization_id = org;
    u.updated_at = now_millis(ids);
    return db_result(outlets::snapshot::update_business(conn, u));
}

WriteResult write_outlet(db::Connection& conn, const json& row, const RunIds& ids) {
    const auto o = cloud_rows::outlet(row, snapshot_of(ids)).row;
    if (auto g = guard_owner(conn, "outlets", o.id.value_or(""), ids); !g) return g;
    if (auto r = db_result(outlets::snapshot::upsert_outlet(conn, o)); !r) return r;
    return db_result(catalogue::snapshot::delete_outlet_overrides(conn, o.id.value_or("")));
}

WriteResult write_category(db::Connection& conn, const json& row, const RunIds& ids) {
    const auto c = cloud_rows::category(row, snapshot_of(ids)).row;
    if (auto g = guard_owner(conn, "categories", c.id.value_or(""), ids); !g) return g;
    return db_result(catalogue::snapshot::replace_category(conn, c));
}

WriteResult write_item(db::Connection& conn, const json& row, const RunIds& ids) {
    const auto i = cloud_rows::item(row, snapshot_of(ids)).row;
    if (auto g = guard_owner(conn, "items", i.id.value_or(""), ids); !g) return g;
    return db_result(catalogue::snapshot::upsert_item(conn, i));
}

// A variant or an add-on, and the item it belongs to, of the run's business.
template <class Record>
WriteResult guard_child(db::Connection& conn, std::string_view table, const Record& child, const RunIds& ids) {
    if (auto g = guard_owner(conn, table, child.id.value_or(""), ids); !g) return g;
    if (child.item_id) return guard_owner(conn, "items", *child.item_id, ids);
    return {};
}

WriteResult write_variant(db::Connection& conn, const json& row, const RunIds& ids) {
    const auto v = cloud_rows::variant(row, snapshot_of(ids)).row;
    if (auto g = guard_child(conn, "item_variants", v, ids); !g) return g;
    return db_result(catalogue::snapshot::upsert_variant(conn, v));
}

WriteResult write_addon(db::Connection& conn, const json& row, const RunIds& ids) {
    const auto a = cloud_rows::addon(row, snapshot_of(ids)).row;
    if (auto g = guard_child(conn, "item_addons", a, ids); !g) return g;
    return db_result(catalogue::snapshot::upsert_addon(conn, a));
}

WriteResult prune_item_children(db::Connection& conn, const CarriedIds& carried) {
    return db_result(catalogue::snapshot::delete_children_not_carried(conn, carried.items.dump(),
                                                                      carried.variants.dump(), carried.addons.dump()));
}

WriteResult write_modifier(db::Connection& conn, const json& row, const RunIds& ids) {
    const auto m = cloud_rows::modifier(row, snapshot_of(ids)).row;
    if (auto g = guard_owner(conn, "item_modifiers", m.id.value_or(""), ids); !g) return g;
    return db_result(catalogue::snapshot::replace_modifier(conn, m));
}

WriteResult write_venue_table(db::Connection& conn, const json& row, const RunIds& ids) {
    auto t = cloud_rows::venue_table(row, snapshot_of(ids)).row;
    if (!t.id) return {};
    if (auto g = guard_owner(conn, "venue_tables", *t.id, ids); !g) return g;
    if (t.outlet_id != ids.outlet_id) {
        if (auto g = guard_owner(conn, "outlets", t.outlet_id.value_or(""), ids); !g) return g;
    }
    return db_result(tables::snapshot::replace_table(conn, t));
}

namespace {

WriteResult write_override(db::Connection& conn, const json& row, const RunIds& ids, catalogue::OverrideTable table,
                           std::string_view parent_key, std::string_view parent_table) {
    const auto o = cloud_rows::outlet_override(row, parent_key, snapshot_of(ids)).row;
    if (auto g = guard_owner(conn, parent_table, o.parent_id.value_or(""), ids); !g) return g;
    if (auto g = guard_owner(conn, "outlets", o.outlet_id.value_or(""), ids); !g) return g;
    return db_result(catalogue::snapshot::replace_override(conn, table, o));
}

}  // namespace

WriteResult write_item_override(db::Connection& conn, const json& row, const RunIds& ids) {
    return write_override(conn, row, ids, catalogue::OverrideTable::item_outlets, "item_id", "items");
}

WriteResult write_variant_override(db::Connection& conn, const json& row, const RunIds& ids) {
    return write_override(conn, row, ids, catalogue::OverrideTable::variant_outlets, "variant_id", "item_variants");
}

WriteResult write_addon_override(db::Connection& conn, const json& row, const RunIds& ids) {
    return write_override(conn, row, ids, catalogue::OverrideTable::addon_outlets, "addon_id", "item_addons");
}

WriteResult write_role(db::Connection& conn, const json& row, const RunIds& ids) {
    const auto r = cloud_rows::role(row, snapshot_of(ids)).row;
    if (auto g = guard_owner(conn, "roles", r.id.value_or(""), ids); !g) return g;
    return db_result(roles::snapshot::replace_role(conn, r));
}

WriteResult write_staff(db::Connection& conn, const json& row, const RunIds& ids) {
    const auto s = cloud_rows::staff_member(row, snapshot_of(ids)).row;
    if (auto g = guard_owner(conn, "staff_members", s.id.value_or(""), ids); !g) return g;
    return db_result(staff::snapshot::replace_staff_member(conn, s));
}

WriteResult write_setting(db::Connection& conn, const json& row, const RunIds& ids) {
    auto s = cloud_rows::setting(row, snapshot_of(ids)).row;
    s.id = base::new_uuid_v4();
    s.created_at = now_offset(ids);
    s.updated_at = now_offset(ids);
    return db_result(outlets::snapshot::replace_setting(conn, s));
}

WriteResult write_customer(db::Connection& conn, const json& row, const RunIds& ids) {
    const auto c = cloud_rows::customer(row, snapshot_of(ids)).row;
    if (auto g = guard_owner(conn, "customers", c.id.value_or(""), ids); !g) return g;
    return db_result(customers::snapshot::replace_customer(conn, c));
}

WriteResult write_stock_level(db::Connection& conn, const json& row, const RunIds& ids) {
    const auto l = cloud_rows::stock_level(row, snapshot_of(ids)).row;
    if (auto g = guard_owner(conn, "inventory_levels", l.id.value_or(""), ids); !g) return g;
    if (l.item_id) {
        if (auto g = guard_owner(conn, "items", *l.item_id, ids); !g) return g;
    }
    return db_result(inventory::snapshot::replace_level(conn, l));
}

}  // namespace plivon::sync::bootstrap
