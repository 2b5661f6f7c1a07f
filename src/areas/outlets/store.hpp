#pragma once
// The SQL of outlet, business and settings administration. Every statement
// is bound to the caller's business.

#include <cstdint>
#include <expected>

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "areas/outlets/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::outlets::store {

template <typename T>
using DbResult = std::expected<T, db::DbError>;

// An outlet's business, time zone column and settings text; none for no
// such outlet.
struct OutletSettingsRow {
    std::string business_id;
    std::optional<std::string> timezone;
    std::optional<std::string> settings;
};
BOOST_DESCRIBE_STRUCT(OutletSettingsRow, (), (business_id, timezone, settings))
DbResult<std::optional<OutletSettingsRow>> outlet_settings_row(db::Connection& conn, std::string_view outlet_id);

DbResult<std::vector<OutletRow>> list_outlets(db::Connection& conn, std::string_view business_id);
DbResult<std::optional<OutletRow>> find_outlet(db::Connection& conn, std::string_view id, std::string_view business_id);
DbResult<bool> slug_taken(db::Connection& conn, std::string_view business_id, std::string_view slug);
// `operating_hours` and `settings` as compact JSON text.
DbResult<void> insert_outlet(db::Connection& conn, std::string_view id, std::string_view business_id,
                             const CreateOutletRequest& body, std::string_view operating_hours,
                             std::string_view settings, std::string_view now);
DbResult<std::int64_t> deactivate_outlet(db::Connection& conn, std::string_view id, std::string_view business_id,
                                         std::string_view now);

// updated_at of every outlet (or of one of the business) set to `stamp`;
// the number of outlets changed.
DbResult<std::int64_t> stamp_outlets(db::Connection& conn, std::string_view stamp);
DbResult<std::int64_t> stamp_outlet(db::Connection& conn, std::string_view id, std::string_view business_id,
                                    std::string_view stamp);
// A local set-up's active outlet, with its billing code.
DbResult<void> insert_first_outlet(db::Connection& conn, std::string_view id, std::string_view business_id,
                                   std::string_view name, std::string_view bill_number_prefix);
// An outlet whose id is already here is left as it stands.
DbResult<void> insert_outlet_if_absent(db::Connection& conn, const MirroredOutlet& outlet);

DbResult<std::optional<Business>> find_business(db::Connection& conn, std::string_view id);
DbResult<void> insert_business(db::Connection& conn, std::string_view id, std::string_view organization_id,
                               std::string_view name, std::string_view business_type);
// Inserted, or its name and type replaced (updated_at stamped now).
DbResult<void> upsert_business(db::Connection& conn, std::string_view id, std::string_view organization_id,
                               std::string_view name, std::string_view business_type);
DbResult<std::int64_t> update_business(db::Connection& conn, std::string_view id, const UpdateBusinessRequest& body,
                                       std::string_view now);

DbResult<std::vector<SettingRow>> list_settings(db::Connection& conn, std::string_view business_id);
DbResult<std::optional<SettingRow>> find_setting(db::Connection& conn, std::string_view business_id,
                                                 std::string_view key);
// Inserts or replaces the value of a key; the row's id.
DbResult<std::string> put_setting(db::Connection& conn, std::string_view business_id, std::string_view key,
                                  std::string_view value, std::string_view now);
DbResult<std::int64_t> delete_setting(db::Connection& conn, std::string_view business_id, std::string_view key);

}  // namespace plivon::outlets::store
