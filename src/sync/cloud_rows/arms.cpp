#include "sync/cloud_rows/arms.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "areas/catalogue/service.hpp"
#include "areas/outlets/service.hpp"
#include "areas/petty_cash/service.hpp"
#include "base/ids.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "outbox/cloud_merge.hpp"
#include "sync/cloud_rows/business.hpp"
#include "sync/cloud_rows/convert.hpp"
#include "sync/cloud_rows/movements.hpp"
#include "sync/cloud_rows/reader.hpp"
#include "sync/cloud_rows/registry.hpp"
#include "sync/cloud_rows/sales.hpp"

namespace plivon::sync::cloud_rows::arms {
namespace {

// A row keyed on a pair of ids (a per-outlet override) must carry both as
// strings: without one its conflict clause could never match.
std::optional<std::string> missing_key(const nlohmann::json& row, std::string_view key) {
    if (text_of(row, key)) return std::nullopt;
    return "the row has no string \"" + std::string(key) + "\"";
}

// An override has its business through its parent row and its outlet: a
// pulled override never ties this till to another business's item, variant,
// add-on or outlet. A parent or outlet not held here is left to the
// statement, which fails on it as on any missing parent.
Applied pull_override(db::Connection& conn, const nlohmann::json& row, catalogue::OverrideTable table,
                      std::string_view parent_key) {
    for (const std::string_view key : {parent_key, std::string_view("outlet_id")}) {
        if (auto missing = missing_key(row, key)) return std::unexpected(*missing);
    }
    const auto o = outlet_override(row, parent_key, Target::pull());
    if (o.problem) return std::unexpected(*o.problem);
    if (o.row.parent_id && o.row.outlet_id) {
        auto owners = catalogue::pulled_override_owners(conn, table, *o.row.parent_id, *o.row.outlet_id);
        if (!owners) return std::unexpected(owners.error().text());
        const auto expected = selected_business(conn);
        for (const auto& owner : {owners->parent, owners->outlet}) {
            if (auto refused = foreign_business_refusal(owner, expected)) return std::unexpected(*refused);
        }
    }
    return applied(catalogue::merge_cloud_override(conn, table, o.row, outbox::MergeMode::newer));
}

Applied write_override(db::Connection& conn, const nlohmann::json& row, const SnapshotRun& run,
                       catalogue::OverrideTable table, std::string_view parent_key) {
    const auto o = outlet_override(row, parent_key, Target::outlet_snapshot(run.business_id, run.outlet_id));
    return snapshot_outcome(catalogue::merge_cloud_override(conn, table, o.row, outbox::MergeMode::replace));
}

base::SystemTime now_of(const SnapshotRun& run) {
    return run.clock != nullptr ? run.clock->now() : base::Clock().now();
}

}  // namespace

Applied pull_item_override(db::Connection& conn, const nlohmann::json& row, const PullContext& /*context*/) {
    return pull_override(conn, row, catalogue::OverrideTable::item_outlets, "item_id");
}
Applied pull_variant_override(db::Connection& conn, const nlohmann::json& row, const PullContext& /*context*/) {
    return pull_override(conn, row, catalogue::OverrideTable::variant_outlets, "variant_id");
}
Applied pull_addon_override(db::Connection& conn, const nlohmann::json& row, const PullContext& /*context*/) {
    return pull_override(conn, row, catalogue::OverrideTable::addon_outlets, "addon_id");
}

Applied pull_stock_movement(db::Connection& conn, const nlohmann::json& row, const PullContext& /*context*/) {
    return apply_stock_movements(conn, row, false);
}

Applied pull_bill(db::Connection& conn, const nlohmann::json& row, const PullContext& /*context*/) {
    return upsert_cloud_bill(conn, row);
}
Applied pull_order(db::Connection& conn, const nlohmann::json& row, const PullContext& /*context*/) {
    return upsert_cloud_order(conn, row);
}
Applied pull_order_item(db::Connection& conn, const nlohmann::json& row, const PullContext& context) {
    return upsert_cloud_order_item(conn, row, context.orders);
}
Applied pull_payment(db::Connection& conn, const nlohmann::json& row, const PullContext& /*context*/) {
    return upsert_cloud_bill_payment(conn, row);
}

// The cloud's decision on a voucher: only "approved" and "rejected" are
// taken, and only by a voucher of this till's business.
Applied pull_voucher_decision(db::Connection& conn, const nlohmann::json& row, const PullContext& /*context*/) {
    auto c = voucher_decision(row);
    if (c.row.status != "approved" && c.row.status != "rejected") {
        return outbox::Merged::of(outbox::Merged::Change::skipped);
    }
    if (!c.row.id) return std::unexpected(c.problem ? *c.problem : std::string("the row has no text \"id\""));
    if (c.problem) return std::unexpected(*c.problem);
    const auto business = selected_business(conn);
    if (auto refused = foreign_business_refusal(c.row.business_id, business)) return std::unexpected(*refused);
    c.row.business_id = business;
    return applied(petty_cash::merge_cloud_voucher_decision(conn, c.row));
}

// The snapshot's outlet; its overrides of the outlet then go, so that the
// snapshot's own take their place.
Applied write_outlet(db::Connection& conn, const nlohmann::json& row, const SnapshotRun& run) {
    const auto o = outlet(row, Target::outlet_snapshot(run.business_id, run.outlet_id)).row;
    auto merged = snapshot_outcome(outlets::merge_cloud_outlet(conn, o, outbox::MergeMode::replace));
    if (!merged) return merged;
    if (auto gone = catalogue::delete_outlet_overrides(conn, o.id.value_or("")); !gone) {
        return std::unexpected(gone.error().text());
    }
    return merged;
}

// The snapshot's setting goes in under a new id, stamped with the time of
// its run: the cloud's id and times are not read.
Applied write_setting(db::Connection& conn, const nlohmann::json& row, const SnapshotRun& run) {
    auto s = setting(row, Target::outlet_snapshot(run.business_id, run.outlet_id)).row;
    s.id = base::new_uuid_v4();
    const std::string now = base::format_rfc3339_offset(now_of(run));
    s.created_at = now;
    s.updated_at = now;
    return snapshot_outcome(outlets::merge_cloud_setting(conn, s, outbox::MergeMode::replace));
}

Applied write_item_override(db::Connection& conn, const nlohmann::json& row, const SnapshotRun& run) {
    return write_override(conn, row, run, catalogue::OverrideTable::item_outlets, "item_id");
}
Applied write_variant_override(db::Connection& conn, const nlohmann::json& row, const SnapshotRun& run) {
    return write_override(conn, row, run, catalogue::OverrideTable::variant_outlets, "variant_id");
}
Applied write_addon_override(db::Connection& conn, const nlohmann::json& row, const SnapshotRun& run) {
    return write_override(conn, row, run, catalogue::OverrideTable::addon_outlets, "addon_id");
}

}  // namespace plivon::sync::cloud_rows::arms
