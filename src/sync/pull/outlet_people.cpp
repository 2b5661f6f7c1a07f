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
#include "areas/outlets/records.hpp"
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
#include "sync/cloud_rows/convert.hpp"
#include "sync/pull/arms.hpp"
#include "sync/pull/cloud_dates.hpp"
#include "sync/pull/row_values.hpp"

namespace plivon::sync::pull {
namespace {

using rows::RowValues;
using Values = std::vector<db::SqlValue>;
using Merge = std::expected<outbox::Merged, db::DbError> (*)(db::Connection&, std::span<const db::SqlValue>);

// The checks every keyed row passes before its statement: a text id, values
// within bounds, and the till's own business.
std::optional<std::string> refusal(db::Connection& conn, RowValues& row, const db::SqlValue& id,
                                   const std::optional<std::string>& business) {
    if (row.problem()) return row.problem();
    if (!std::holds_alternative<std::string>(id)) return std::string("the row has no text \"id\"");
    return rows::foreign_business_refusal(business, rows::selected_business(conn));
}

ArmResult run(db::Connection& conn, Merge merge, const Values& values) {
    auto done = merge(conn, values);
    if (!done) return std::unexpected(done.error().text());
    return *done;
}

// A row keyed on "id" whose business is "business_id", merged by one
// statement.
ArmResult merge_keyed(db::Connection& conn, RowValues& row, Merge merge, const Values& values) {
    if (auto refused = refusal(conn, row, values.front(), row.string("business_id"))) {
        return std::unexpected(*refused);
    }
    return run(conn, merge, values);
}

// A row converted by the shared converters, merged by its owner: refused
// first for a text out of bounds, a missing text id, or another business.
template <class Record>
ArmResult merge_converted(db::Connection& conn, const cloud_rows::Converted<Record>& c,
                          std::expected<outbox::Merged, db::DbError> (*merge)(db::Connection&, const Record&)) {
    if (c.problem) return std::unexpected(*c.problem);
    if (!c.row.id) return std::unexpected(std::string("the row has no text \"id\""));
    if (auto refused = rows::foreign_business_refusal(c.row.business_id, rows::selected_business(conn))) {
        return std::unexpected(*refused);
    }
    auto done = merge(conn, c.row);
    if (!done) return std::unexpected(done.error().text());
    return *done;
}

// The table keeps one row per business and key: a pulled setting first
// removes the local row that holds it under another id, whatever its time.
ArmResult settings_arm(db::Connection& conn, const nlohmann::json& json) {
    const auto c = cloud_rows::setting(json, cloud_rows::Target::pull());
    return merge_converted(
        conn, c, +[](db::Connection& conn, const outlets::CloudSetting& s) {
            if (s.business_id && s.key) {
                if (auto gone = outlets::delete_setting_twins(conn, *s.business_id, *s.key, *s.id); !gone) {
                    return std::expected<outbox::Merged, db::DbError>(std::unexpected(std::move(gone.error())));
                }
            }
            return outlets::merge_pulled_setting(conn, s);
        });
}

ArmResult outlets_arm(db::Connection& conn, const nlohmann::json& json) {
    return merge_converted(conn, cloud_rows::outlet(json, cloud_rows::Target::pull()), &outlets::merge_pulled_outlet);
}

ArmResult tables_arm(db::Connection& conn, const nlohmann::json& json) {
    return merge_converted(conn, cloud_rows::venue_table(json, cloud_rows::Target::pull()),
                           &tables::merge_pulled_table);
}

ArmResult counters_arm(db::Connection& conn, const nlohmann::json& json) {
    RowValues r(json);
    Values v{r.text("id"),     r.text("business_id"),       r.text("outlet_id"),  r.text("name"),
             r.text("prefix"), r.text("current_device_id"), r.text("created_at"), r.text("updated_at")};
    return merge_keyed(conn, r, &counters::merge_pulled_counter, v);
}

ArmResult printers_arm(db::Connection& conn, const nlohmann::json& json) {
    RowValues r(json);
    Values v{r.text("id"),
             r.text("business_id"),
             r.text("outlet_id"),
             r.text("name"),
             r.text("connection_type"),
             r.text("address"),
             r.text_or("paper_size", "80mm"),
             r.boolean("is_kot_printer", 0),
             r.boolean("is_receipt_printer", 0),
             r.boolean("is_active", 1),
             r.boolean("show_unit_price", 1),
             r.text("created_at"),
             r.text("updated_at")};
    return merge_keyed(conn, r, &printers::merge_pulled_printer, v);
}

ArmResult scanners_arm(db::Connection& conn, const nlohmann::json& json) {
    RowValues r(json);
    Values v{r.text("id"),
             r.text("business_id"),
             r.text("outlet_id"),
             r.text("name"),
             r.text("connection_type"),
             r.text("address"),
             r.integer("cooldown_ms", 1500),
             r.boolean("auto_add", 1),
             r.boolean("active", 1),
             r.text("created_at"),
             r.text("updated_at")};
    return merge_keyed(conn, r, &scanners::merge_pulled_scanner, v);
}

ArmResult roles_arm(db::Connection& conn, const nlohmann::json& json) {
    return merge_converted(conn, cloud_rows::role(json, cloud_rows::Target::pull()), &roles::merge_pulled_role);
}

ArmResult staff_arm(db::Connection& conn, const nlohmann::json& json) {
    const auto member = cloud_rows::staff_member(json, cloud_rows::Target::pull());
    auto merged = merge_converted(conn, member, &staff::merge_pulled_staff_member);
    if (!merged) return merged;
    // A deactivation in the cloud takes effect even when the rest of the row
    // is older than the member held here.
    if (!member.row.is_active) {
        auto done = staff::deactivate_pulled_staff_member(conn, *member.row.id, member.row.business_id.value_or(""));
        if (!done) return std::unexpected(done.error().text());
        if (*done > 0 && merged->change == outbox::Merged::Change::skipped) {
            return outbox::Merged::of(outbox::Merged::Change::updated);
        }
    }
    return merged;
}

ArmResult customers_arm(db::Connection& conn, const nlohmann::json& json) {
    return merge_converted(conn, cloud_rows::customer(json, cloud_rows::Target::pull()),
                           &customers::merge_pulled_customer);
}

ArmResult business_sessions_arm(db::Connection& conn, const nlohmann::json& json) {
    RowValues r(json);
    const auto date = r.string("business_date");
    const auto opened = r.string("opened_at");
    Values v{r.text("id"),         r.text("business_id"),
             r.text("outlet_id"),  r.checked("business_date", ymd_date_text(date, opened)),
             r.text("shift_name"), r.text_or("status", "open"),
             r.text("opened_at"),  r.text("closed_at"),
             r.text("opened_by"),  r.text("closed_by")};
    return merge_keyed(conn, r, &business_day::merge_pulled_business_session, v);
}

// An RFC 3339 time (space, 'T' or 't' between date and time) as UTC with
// milliseconds; none when it is not one.
std::optional<std::string> decision_time(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    if (text->size() > 10 && ((*text)[10] == ' ' || (*text)[10] == 't')) (*text)[10] = 'T';
    auto parsed = base::parse_timestamp(*text);
    if (!parsed) return std::nullopt;
    return base::format_rfc3339_millis(*parsed);
}

ArmResult petty_cash_arm(db::Connection& conn, const nlohmann::json& json) {
    RowValues r(json);
    const std::string status = r.string("status").value_or("");
    if (status != "approved" && status != "rejected") return outbox::Merged::of(outbox::Merged::Change::skipped);
    const auto id = r.string("id");
    if (!id) return std::unexpected(r.problem() ? *r.problem() : std::string("the row has no text \"id\""));
    const auto approved_at = decision_time(r.string("approved_at"));
    db::SqlValue approver = r.text("approved_by");
    if (r.problem()) return std::unexpected(*r.problem());
    const auto business = rows::selected_business(conn);
    if (auto refused = rows::foreign_business_refusal(r.string("business_id"), business)) {
        return std::unexpected(*refused);
    }
    const db::SqlValue expected = business ? db::SqlValue(*business) : db::SqlValue(nullptr);
    Values v{status,
             std::move(approver),
             approved_at ? db::SqlValue(*approved_at) : db::SqlValue(nullptr),
             utc_now_text(),
             *id,
             expected,
             expected};
    return run(conn, &petty_cash::apply_pulled_voucher_decision, v);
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
