// The pull's arms for the outlet's own configuration, its venue tables, till
// counters, printers and scanners, roles and staff, customers, business days
// and the cloud's petty cash decisions. Each reads its row by the shared
// conversion rules and merges it through the owning area, on the pull's
// transaction.

#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <variant>

#include "areas/business_day/service.hpp"
#include "areas/counters/service.hpp"
#include "areas/customers/service.hpp"
#include "areas/outlets/service.hpp"
#include "areas/petty_cash/service.hpp"
#include "areas/printers/service.hpp"
#include "areas/roles/service.hpp"
#include "areas/scanners/service.hpp"
#include "areas/staff/service.hpp"
#include "areas/tables/service.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"
#include "sync/cloud_rows/convert.hpp"
#include "sync/pull/arms.hpp"
#include "sync/pull/row_values.hpp"

namespace plivon::sync::pull {
namespace {

// A merge with a mode as the pull calls it: a newer row wins.
template <class Record>
auto newer(std::expected<outbox::Merged, db::DbError> (*merge)(db::Connection&, const Record&, outbox::MergeMode)) {
    return [merge](db::Connection& conn, const Record& r) { return merge(conn, r, outbox::MergeMode::newer); };
}

// A row converted by the shared converters, merged by its owner: refused
// first for a text out of bounds, a missing text id, or another business.
template <class Record, class Merge>
ArmResult merge_converted(db::Connection& conn, const cloud_rows::Converted<Record>& c, Merge merge) {
    if (c.problem) return std::unexpected(*c.problem);
    if (!c.row.id) return std::unexpected(std::string("the row has no text \"id\""));
    if (auto refused = rows::foreign_business_refusal(c.row.business_id, rows::selected_business(conn))) {
        return std::unexpected(*refused);
    }
    auto done = merge(conn, c.row);
    if (!done) return std::unexpected(done.error().text());
    return *done;
}

ArmResult settings_arm(db::Connection& conn, const nlohmann::json& json) {
    return merge_converted(conn, cloud_rows::setting(json, cloud_rows::Target::pull()),
                           newer(&outlets::merge_cloud_setting));
}

ArmResult outlets_arm(db::Connection& conn, const nlohmann::json& json) {
    return merge_converted(conn, cloud_rows::outlet(json, cloud_rows::Target::pull()),
                           newer(&outlets::merge_cloud_outlet));
}

ArmResult tables_arm(db::Connection& conn, const nlohmann::json& json) {
    return merge_converted(conn, cloud_rows::venue_table(json, cloud_rows::Target::pull()),
                           newer(&tables::merge_cloud_table));
}

ArmResult counters_arm(db::Connection& conn, const nlohmann::json& json) {
    return merge_converted(conn, cloud_rows::counter(json), &counters::merge_cloud_counter);
}

ArmResult printers_arm(db::Connection& conn, const nlohmann::json& json) {
    return merge_converted(conn, cloud_rows::printer(json), &printers::merge_cloud_printer);
}

ArmResult scanners_arm(db::Connection& conn, const nlohmann::json& json) {
    return merge_converted(conn, cloud_rows::scanner(json), &scanners::merge_cloud_scanner);
}

ArmResult roles_arm(db::Connection& conn, const nlohmann::json& json) {
    return merge_converted(conn, cloud_rows::role(json, cloud_rows::Target::pull()), newer(&roles::merge_cloud_role));
}

ArmResult staff_arm(db::Connection& conn, const nlohmann::json& json) {
    return merge_converted(conn, cloud_rows::staff_member(json, cloud_rows::Target::pull()),
                           newer(&staff::merge_cloud_staff_member));
}

ArmResult customers_arm(db::Connection& conn, const nlohmann::json& json) {
    return merge_converted(conn, cloud_rows::customer(json, cloud_rows::Target::pull()),
                           newer(&customers::merge_cloud_customer));
}

ArmResult business_sessions_arm(db::Connection& conn, const nlohmann::json& json) {
    return merge_converted(conn, cloud_rows::business_session(json), &business_day::merge_cloud_business_session);
}

// The cloud's decision on a voucher: only "approved" and "rejected" are
// taken, and only by a voucher of this till's business.
ArmResult petty_cash_arm(db::Connection& conn, const nlohmann::json& json) {
    auto c = cloud_rows::voucher_decision(json);
    if (c.row.status != "approved" && c.row.status != "rejected") {
        return outbox::Merged::of(outbox::Merged::Change::skipped);
    }
    if (!c.row.id) return std::unexpected(c.problem ? *c.problem : std::string("the row has no text \"id\""));
    if (c.problem) return std::unexpected(*c.problem);
    const auto business = rows::selected_business(conn);
    if (auto refused = rows::foreign_business_refusal(c.row.business_id, business)) return std::unexpected(*refused);
    c.row.business_id = business;
    auto done = petty_cash::merge_cloud_voucher_decision(conn, c.row);
    if (!done) return std::unexpected(done.error().text());
    return *done;
}

struct Arm {
    std::string_view key;
    ArmResult (*apply)(db::Connection&, const nlohmann::json&);
};

constexpr Arm kArms[] = {
    {"outlets", outlets_arm},
    {"settings", settings_arm},
    {"tables", tables_arm},
    {"counters", counters_arm},
    {"outlet_printers", printers_arm},
    {"barcode_scanners", scanners_arm},
    {"staff_roles", roles_arm},
    {"staff_members", staff_arm},
    {"customers", customers_arm},
    {"business_sessions", business_sessions_arm},
    {"petty_cash_transactions", petty_cash_arm},
};

}  // namespace

std::vector<std::string_view> outlet_people_arm_keys() {
    std::vector<std::string_view> keys;
    keys.reserve(std::size(kArms));
    for (const Arm& arm : kArms) keys.push_back(arm.key);
    return keys;
}

std::optional<ArmResult> apply_outlet_people_row(db::Connection& conn, std::string_view entity_key,
                                                 const nlohmann::json& row) {
    for (const Arm& arm : kArms) {
        if (arm.key == entity_key) return arm.apply(conn, row);
    }
    return std::nullopt;
}

}  // namespace plivon::sync::pull
