// PLACEHOLDER, to be deleted at merge: the arms that another branch builds,
// defined here only so that this branch links. Each arm fails with "not
// built in this branch".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "runtime/app_state.hpp"
#include "sync/pull/arms.hpp"

namespace plivon::sync::pull {
namespace {

constexpr std::string_view kNotBuilt = "not built in this branch";

bool placeholder_key(std::string_view key) {
    for (std::string_view k :
         {"outlets", "settings", "tables", "counters", "outlet_printers", "barcode_scanners", "staff_roles",
          "staff_members", "customers", "business_sessions", "petty_cash_transactions"}) {
        if (k == key) return true;
    }
    return false;
}

}  // namespace

std::optional<ArmResult> apply_outlet_people_row(db::Connection& /*conn*/, std::string_view entity_key,
                                                 const nlohmann::json& /*row*/) {
    if (!placeholder_key(entity_key)) return std::nullopt;
    return ArmResult(std::unexpected(std::string(kNotBuilt)));
}

ArmResult upsert_cloud_bill(db::Connection& /*conn*/, const nlohmann::json& /*row*/) {
    return std::unexpected(std::string(kNotBuilt));
}
ArmResult upsert_cloud_order(db::Connection& /*conn*/, const nlohmann::json& /*row*/) {
    return std::unexpected(std::string(kNotBuilt));
}
ArmResult upsert_cloud_order_item(db::Connection& /*conn*/, const nlohmann::json& /*row*/,
                                  runtime::AppState& /*state*/) {
    return std::unexpected(std::string(kNotBuilt));
}
ArmResult upsert_cloud_bill_payment(db::Connection& /*conn*/, const nlohmann::json& /*row*/) {
    return std::unexpected(std::string(kNotBuilt));
}
}  // namespace plivon::sync::pull
